/*
 * Translates between host pixel types, ffmpeg names, Y4M tags and decoded picture shapes by linear
 * scans of two constant tables, one of formats and one of 4:2:0 8-bit sitings. Where rows share a
 * name, the first one wins, so row order is part of the behaviour. Y4M tags of 4:2:0 8-bit are
 * resolved through the siting table, and the tag functions skip the YV12 and I420 rows. Returned
 * pointers and references point into the static tables, so callers never free them.
 */
#include "media/colour/formats.h"

#include <cctype>

#include "host/avisynth.h"
#include "media/colour/colour.h"

namespace vorlix::media {
namespace {

// YV12 must stay ahead of I420: both are "yuv420p", and the first match is returned. Each pixel
// type here needs a layout, since pixel_type_holding dereferences FindPixelLayout's result
// unchecked.
const MediaFormat kFormats[] = {
    // pixel type, ffmpeg, Y4M, XYSCSS
    {CS_BGR24, "bgr24", nullptr, nullptr},
    {CS_YV12, "yuv420p", "420jpeg", "420JPEG"},
    {CS_I420, "yuv420p", "420jpeg", "420JPEG"},
    {CS_YV16, "yuv422p", "422", "422"},
    {CS_YV24, "yuv444p", "444", "444"},
    {CS_Y8, "gray", "mono", nullptr},
    {CS_YUV420P10, "yuv420p10le", "420p10", "420P10"},
    {CS_YUV420P12, "yuv420p12le", "420p12", "420P12"},
    {CS_YUV420P14, "yuv420p14le", "420p14", "420P14"},
    {CS_YUV420P16, "yuv420p16le", "420p16", "420P16"},
    {CS_YUV422P10, "yuv422p10le", "422p10", "422P10"},
    {CS_YUV422P12, "yuv422p12le", "422p12", "422P12"},
    {CS_YUV422P14, "yuv422p14le", "422p14", "422P14"},
    {CS_YUV422P16, "yuv422p16le", "422p16", "422P16"},
    {CS_YUV444P10, "yuv444p10le", "444p10", "444P10"},
    {CS_YUV444P12, "yuv444p12le", "444p12", "444P12"},
    {CS_YUV444P14, "yuv444p14le", "444p14", "444P14"},
    {CS_YUV444P16, "yuv444p16le", "444p16", "444P16"},
    {CS_Y10, "gray10le", "mono10", nullptr},
    {CS_Y12, "gray12le", "mono12", nullptr},
    {CS_Y14, "gray14le", nullptr, nullptr},
    {CS_Y16, "gray16le", "mono16", nullptr},
    {CS_RGBP, "gbrp", nullptr, nullptr},
    {CS_RGBP10, "gbrp10le", nullptr, nullptr},
    {CS_RGBP12, "gbrp12le", nullptr, nullptr},
    {CS_RGBP14, "gbrp14le", nullptr, nullptr},
    {CS_RGBP16, "gbrp16le", nullptr, nullptr},
};

// The sitings of 4:2:0 8-bit, the first generation's Y4M: C420jpeg (MPEG-1,
// JPEG: centred, full range) is what a stream without a C tag is.
const Y4mSiting k420Sitings[] = {
    {"420jpeg", kChromaCenter, true},
    {"420paldv", kChromaTopLeft, false},
    {"420mpeg2", kChromaLeft, false},
    {"420", kChromaCenter, true},
};

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const MediaFormat* media_format(int pixel_type) {
  for (const MediaFormat& f : kFormats)
    if (f.pixel_type == pixel_type) return &f;
  return nullptr;
}

int pixel_type_of_pix_fmt(const std::string& pix_fmt) {
  for (const MediaFormat& f : kFormats)
    if (pix_fmt == f.pix_fmt) return f.pixel_type;
  return 0;
}

const Y4mSiting* y4m_siting(const std::string& c_value) {
  for (const Y4mSiting& s : k420Sitings)
    if (c_value == s.y4m) return &s;
  return nullptr;
}

const Y4mSiting& y4m_siting_of(int chroma_location) {
  // kChromaCenter has two rows, so it gives 420jpeg, not the bare 420.
  for (const Y4mSiting& s : k420Sitings)
    if (s.chroma_location == chroma_location) return s;
  return k420Sitings[0];
}

int pixel_type_of_y4m(const std::string& c_value) {
  // Sitings go first because tags such as 420mpeg2 appear in no format row.
  if (y4m_siting(c_value)) return CS_YV12;
  for (const MediaFormat& f : kFormats)
    if (f.y4m && f.pixel_type != CS_YV12 && f.pixel_type != CS_I420 && c_value == f.y4m) return f.pixel_type;
  return 0;
}

std::string y4m_tags_taken() {
  std::string list;
  // This loop leaves the list non-empty, so the next can always put a space first.
  for (const Y4mSiting& s : k420Sitings) list += std::string(list.empty() ? "" : " ") + "C" + s.y4m;
  for (const MediaFormat& f : kFormats)
    if (f.y4m && f.pixel_type != CS_YV12 && f.pixel_type != CS_I420) list += std::string(" C") + f.y4m;
  return list;
}

// Keeps the shallowest matching row that is deep enough. For 9-bit 4:2:0, the 8-bit rows are too
// shallow, 10-bit is taken, and 12 to 16 are no improvement.
int pixel_type_holding(const StoredShape& shape) {
  int best = 0, best_bits = 0;
  for (const MediaFormat& f : kFormats) {
    const PixelLayout& l = *FindPixelLayout(f.pixel_type);
    const bool grey = l.num_components == 1;
    if (l.rgb != shape.rgb || grey != (shape.grey && !shape.rgb)) continue;
    if (!l.rgb && !grey) {
      const PixelPlane& chroma = l.planes[l.components[1].plane];
      if (chroma.log2_w != shape.log2_chroma_w || chroma.log2_h != shape.log2_chroma_h) continue;
    }
    // 8-bit RGB comes packed or planar; deeper RGB is planar only.
    if (l.rgb && shape.bits <= 8 && (l.num_planes == 1) == shape.planar) continue;
    // On equal depth the earlier row stays, so 8-bit 4:2:0 gives YV12, not I420.
    if (l.bits_per_sample < shape.bits || (best && l.bits_per_sample >= best_bits)) continue;
    best = f.pixel_type;
    best_bits = l.bits_per_sample;
  }
  return best;
}

// Host names are tried over the whole table before ffmpeg names, so they win any clash.
int pixel_type_of_name(const std::string& name) {
  const std::string n = lower(name);
  for (const MediaFormat& f : kFormats)
    if (n == lower(FormatName(f.pixel_type))) return f.pixel_type;
  // ffmpeg's name of a format the host names otherwise; "yuv420p" is YV12.
  for (const MediaFormat& f : kFormats)
    if (n == f.pix_fmt) return f.pixel_type;
  return 0;
}

std::string format_names() {
  std::string list;
  // Lower-cased just as pixel_type_of_name compares them, so each listed name is accepted there.
  for (const MediaFormat& f : kFormats) list += (list.empty() ? "" : ", ") + lower(FormatName(f.pixel_type));
  return list;
}

}  // namespace vorlix::media
