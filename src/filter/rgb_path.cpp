// RGB24 frames are stored bottom row first: buffer row k is picture row
// H - 1 - k. The work image keeps the buffer's order, so its row 0 is the
// region's bottom picture row:
//
//   picture row   buffer row      work-image row
//   y0            H - 1 - y0      region_h - 1
//   ...           ...             ...
//   y1 - 1        H - y1          0
//
// Every later step (mask, fill, resize anchors) works in that orientation.
#include <cstddef>
#include <stdexcept>

#include "filter/frame_paths.h"
#include "restore/inpaint_prep.h"
#include "restore/resize_prep.h"

namespace vorlix {
namespace {

// Pixel c of buffer row `row` into column c of work-image row r, channel k
// taking byte k (blue, green, red).
void extract_region(const VideoFrame& source, const WorkRegion& g, Image& work) {
  const int H = source.GetHeight();
  const unsigned char* base = source.GetReadPtr();
  const std::ptrdiff_t pitch = source.GetPitch();
  const std::size_t plane = static_cast<std::size_t>(g.region_w) * static_cast<std::size_t>(g.region_h);
  unsigned char* ch0 = work.data();
  for (int r = 0; r < g.region_h; ++r) {
    const unsigned char* s = base + (H - g.y1 + r) * pitch + 3 * std::ptrdiff_t{g.x0};
    unsigned char* d = ch0 + static_cast<std::size_t>(r) * static_cast<std::size_t>(g.region_w);
    for (int c = 0; c < g.region_w; ++c, s += 3) {
      d[c] = s[0];
      d[c + plane] = s[1];
      d[c + 2 * plane] = s[2];
    }
  }
}

// The mask frame over the region, in the work image's row order: mask row r
// is buffer row MH - mask_dy - region_h + r, i.e. picture row
// mask_dy + region_h - 1 - r, which lies over the work image's row r.
Image read_mask_region(const VideoFrame& mask, const WorkRegion& g) {
  Image mask3(g.region_w, g.region_h, 1, 3);
  const int MH = mask.GetHeight();
  const unsigned char* base = mask.GetReadPtr();
  const std::ptrdiff_t pitch = mask.GetPitch();
  const std::size_t plane = static_cast<std::size_t>(g.region_w) * static_cast<std::size_t>(g.region_h);
  for (int r = 0; r < g.region_h; ++r) {
    const unsigned char* s = base + (MH - g.mask_dy - g.region_h + r) * pitch + 3 * std::ptrdiff_t{g.mask_dx};
    unsigned char* d = mask3.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(g.region_w);
    for (int c = 0; c < g.region_w; ++c, s += 3) {
      d[c] = s[0];
      d[c + plane] = s[1];
      d[c + 2 * plane] = s[2];
    }
  }
  return mask3;
}

// Work-image row r to output buffer row H - y1 + r at pixel x0, with the work
// image's size as the passes left it. Only pixel bytes are written; the
// padding between row size and pitch is never touched.
void write_back(const Image& work, const WorkRegion& g, int source_height, VideoFrame& output) {
  const int W = static_cast<int>(work.width()), R = static_cast<int>(work.height());
  const int first_row = source_height - g.y1;
  if (3 * (g.x0 + W) > output.GetRowSize() || first_row < 0 || first_row + R > output.GetHeight())
    throw std::logic_error("RGB24 write-back outside the output frame");
  unsigned char* base = output.GetWritePtr();
  const std::ptrdiff_t pitch = output.GetPitch();
  const std::size_t plane = static_cast<std::size_t>(W) * static_cast<std::size_t>(R);
  const unsigned char* ch0 = work.data();
  for (int r = 0; r < R; ++r) {
    unsigned char* d = base + (first_row + r) * pitch + 3 * std::ptrdiff_t{g.x0};
    const unsigned char* s = ch0 + static_cast<std::size_t>(r) * static_cast<std::size_t>(W);
    for (int c = 0; c < W; ++c, d += 3) {
      d[0] = s[c];
      d[1] = s[c + plane];
      d[2] = s[c + 2 * plane];
    }
  }
}

}  // namespace

void restore_rgb24_frame(const VorlixFilter& filter, const FrameSet& frames) {
  const WorkRegion& g = filter.region();
  const VideoFrame& source = frames.source;
  const int H = source.GetHeight();

  // Only an inpainting region can leave output pixels unwritten.
  if (filter.has_mask() && (g.region_w < source.GetRowSize() / 3 || g.region_h < H))
    frames.env->BitBlt(frames.output.GetWritePtr(), frames.output.GetPitch(), source.GetReadPtr(), source.GetPitch(),
                       source.GetRowSize(), H);

  RestorableImage work(g.region_w, g.region_h, 1, 3);
  if (work.is_empty()) return;  // nothing to fill or restore: the copy stands
  extract_region(source, g, work);

  Image mask;
  if (filter.has_mask()) {
    mask = reduce_mask(read_mask_region(*frames.mask, g));
    initial_fill(work, mask, static_cast<uint32_t>(filter.init_mode()));
  } else if (filter.is_resize()) {
    const VideoInfo& out = filter.output_info();
    prepare_resize(work, mask, out.width, out.height, filter.anchor(), filter.init_mode());
  }

  run_passes(filter, work, mask);
  write_back(work, g, H, frames.output);
}

}  // namespace vorlix
