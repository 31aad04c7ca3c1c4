// Planar 4:2:0 frames: every plane is reached through its own accessors, so
// YV12 and I420 (which differ only in where U and V lie) share this path.
// Planes are stored top row first and are not turned.
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "filter/frame_paths.h"
#include "restore/inpaint_prep.h"
#include "restore/resampler.h"
#include "restore/resize_prep.h"

namespace vorlix {
namespace {

struct Rect {
  int x0, y0, w, h;
};

void extract_plane(const VideoFrame& source, int plane, const Rect& g, Image& work) {
  const unsigned char* base = source.GetReadPtr(plane);
  const std::ptrdiff_t pitch = source.GetPitch(plane);
  for (int r = 0; r < g.h; ++r)
    std::memcpy(work.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(g.w),
                base + (g.y0 + r) * pitch + g.x0, static_cast<std::size_t>(g.w));
}

// Row size bytes of each row only: the padding up to the pitch stays as it is.
void write_plane(const Image& work, int plane, const Rect& g, VideoFrame& output) {
  const int W = static_cast<int>(work.width()), R = static_cast<int>(work.height());
  if (g.x0 + W > output.GetRowSize(plane) || g.y0 + R > output.GetHeight(plane))
    throw std::logic_error("planar write-back outside the output plane");
  unsigned char* base = output.GetWritePtr(plane);
  const std::ptrdiff_t pitch = output.GetPitch(plane);
  for (int r = 0; r < R; ++r)
    std::memcpy(base + (g.y0 + r) * pitch + g.x0, work.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(W),
                static_cast<std::size_t>(W));
}

void fill_plane(VideoFrame& output, int plane, unsigned char value) {
  for (int r = 0; r < output.GetHeight(plane); ++r)
    std::memset(output.GetWritePtr(plane) + std::ptrdiff_t{r} * output.GetPitch(plane), value,
                static_cast<std::size_t>(output.GetRowSize(plane)));
}

// The Y restoration mask: one byte of the mask frame's first plane per
// sample, whatever the mask's format; its U and V planes are never read.
Image read_luma_mask(const VideoFrame& mask, const WorkRegion& g) {
  Image m(g.region_w, g.region_h, 1, 1);
  const unsigned char* base = mask.GetReadPtr();
  const std::ptrdiff_t pitch = mask.GetPitch();
  for (int r = 0; r < g.region_h; ++r)
    std::memcpy(m.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(g.region_w),
                base + (g.mask_dy + r) * pitch + g.mask_dx, static_cast<std::size_t>(g.region_w));
  return m;
}

}  // namespace

void restore_planar_frame(const VorlixFilter& filter, const FrameSet& frames) {
  const WorkRegion& g = filter.region();
  const VideoFrame& source = frames.source;
  VideoFrame& output = frames.output;

  const int luma_row_size = source.GetRowSize(PLANAR_Y);
  const int luma_height = source.GetHeight(PLANAR_Y);
  const int chroma_row_size = source.GetRowSize(PLANAR_U);
  const int chroma_height = source.GetHeight(PLANAR_U);
  const ChromaRegion cr = chroma_region(g, luma_row_size, luma_height, chroma_row_size, chroma_height);
  // The luma test decides for every plane.
  const bool pass_through = filter.has_mask() && (g.region_w < luma_row_size || g.region_h < luma_height);

  // Inpainting hands the mask from plane to plane: Y reads it, U shrinks it
  // to the chroma region, V takes it as U left it.
  Image mask;

  struct PlaneStep {
    int plane;
    Rect rect;
    int copy_row_size, copy_height;
  };
  const PlaneStep steps[] = {
      {PLANAR_Y, {g.x0, g.y0, g.region_w, g.region_h}, luma_row_size, luma_height},
      {PLANAR_U, {cr.x0, cr.y0, cr.w, cr.h}, chroma_row_size, chroma_height},
      {PLANAR_V, {cr.x0, cr.y0, cr.w, cr.h}, chroma_row_size, chroma_height},
  };
  for (const PlaneStep& step : steps) {
    const bool luma = step.plane == PLANAR_Y;
    if (pass_through)
      frames.env->BitBlt(output.GetWritePtr(step.plane), output.GetPitch(step.plane), source.GetReadPtr(step.plane),
                         source.GetPitch(step.plane), step.copy_row_size, step.copy_height);

    // A luma region one column wide or one row high has no chroma region:
    // U and V keep their copy, the Y plane has been inpainted.
    RestorableImage work(step.rect.w, step.rect.h, 1, 1);
    if (work.is_empty()) {
      // A source one pixel wide or high has no chroma to resize: the output's
      // chroma is neutral rather than the allocator's zeros (green).
      if (filter.is_resize() && !luma) fill_plane(output, step.plane, 128);
      continue;
    }
    extract_plane(source, step.plane, step.rect, work);

    if (filter.has_mask()) {
      if (luma) {
        mask = read_luma_mask(*frames.mask, g);
        initial_fill(work, mask, static_cast<uint32_t>(filter.init_mode()));
      } else {
        // Nearest neighbour: chroma sample (x, y) takes luma mask sample
        // (x * region_w / chroma_w, y * region_h / chroma_h). V finds the
        // size already right, which leaves the mask as it is.
        resize_image(mask, step.rect.w, step.rect.h, 1, 1, kNearest);
        // The init modes act on Y only.
        smart_fill(work, mask);
      }
    } else if (filter.is_resize()) {
      const int tw = luma ? filter.output_info().width : output.GetRowSize(step.plane);
      const int th = luma ? filter.output_info().height : output.GetHeight(step.plane);
      prepare_resize(work, mask, tw, th, filter.anchor(), filter.init_mode());
    }

    run_passes(filter, work, mask);
    // In resize mode the region is the whole plane: the result lands at 0, 0.
    write_plane(work, step.plane, step.rect, output);
  }
}

}  // namespace vorlix
