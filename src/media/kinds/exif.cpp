// Written by hand: only the one SHORT of IFD0 is read (and rewritten once
// applied), every offset checked against the block's size, so no EXIF
// library is needed for it; the rest of the block is kept as it came.
#include "media/kinds/exif.h"

#include <cstring>
#include <utility>

namespace vorlix::media {

namespace {

// Where IFD0's orientation value lies in a TIFF-structured block, and its
// byte order; 0 when the block holds none.
std::size_t orientation_at(const uint8_t* data, std::size_t size, bool* little_out) {
  if (size < 8) return 0;
  bool little;
  if (std::memcmp(data, "II*\0", 4) == 0) {
    little = true;
  } else if (std::memcmp(data, "MM\0*", 4) == 0) {
    little = false;
  } else {
    return 0;
  }
  auto u16 = [&](std::size_t at) {
    return little ? static_cast<unsigned>(data[at] | data[at + 1] << 8)
                  : static_cast<unsigned>(data[at] << 8 | data[at + 1]);
  };
  auto u32 = [&](std::size_t at) {
    return little ? (uint32_t{data[at]} | uint32_t{data[at + 1]} << 8 | uint32_t{data[at + 2]} << 16 |
                     uint32_t{data[at + 3]} << 24)
                  : (uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 |
                     uint32_t{data[at + 3]});
  };
  const uint64_t ifd = u32(4);
  if (ifd + 2 > size) return 0;
  const unsigned entries = u16(static_cast<std::size_t>(ifd));
  for (unsigned i = 0; i < entries; ++i) {
    const uint64_t at = ifd + 2 + uint64_t{i} * 12;
    if (at + 12 > size) return 0;
    const auto e = static_cast<std::size_t>(at);
    if (u16(e) != 0x0112) continue;
    // SHORT, one value, held in the entry itself.
    if (u16(e + 2) != 3 || u32(e + 4) != 1) return 0;
    *little_out = little;
    return e + 8;
  }
  return 0;
}

}  // namespace

int exif_orientation(const uint8_t* data, std::size_t size) {
  if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) {
    data += 6;
    size -= 6;
  }
  bool little = true;
  const std::size_t at = orientation_at(data, size, &little);
  if (at == 0) return 1;
  const unsigned v = little ? static_cast<unsigned>(data[at] | data[at + 1] << 8)
                            : static_cast<unsigned>(data[at] << 8 | data[at + 1]);
  return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
}

bool set_exif_orientation(std::vector<uint8_t>& block, int orientation) {
  bool little = true;
  const std::size_t at = orientation_at(block.data(), block.size(), &little);
  if (at == 0) return false;
  const auto v = static_cast<unsigned>(orientation);
  block[at] = static_cast<uint8_t>(little ? v & 255 : v >> 8);
  block[at + 1] = static_cast<uint8_t>(little ? v >> 8 : v & 255);
  return true;
}

void apply_orientation(Picture& image, int orientation) {
  if (orientation < 2 || orientation > 8) return;
  const int w = image.width, h = image.height;
  const bool swaps = orientation >= 5;
  Picture out;
  out.width = swaps ? h : w;
  out.height = swaps ? w : h;
  out.rgb.resize(image.rgb.size());
  out.deep.resize(image.deep.size());
  const std::size_t n = image.is_deep() ? static_cast<std::size_t>(image.channels) : 3;
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // The stored pixel that is seen at (x, y) once upright.
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: break;
      }
      const std::size_t from = (static_cast<std::size_t>(sy) * w + sx) * n;
      const std::size_t to = (static_cast<std::size_t>(y) * out.width + x) * n;
      if (image.is_deep())
        std::memcpy(&out.deep[to], &image.deep[from], n * sizeof(uint16_t));
      else
        std::memcpy(&out.rgb[to], &image.rgb[from], 3);
    }
  }
  image.width = out.width;
  image.height = out.height;
  image.rgb = std::move(out.rgb);
  image.deep = std::move(out.deep);
}

}  // namespace vorlix::media
