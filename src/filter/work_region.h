// The processed rectangle of a source frame and where it lies in the mask
// clip's frames; the chroma rectangle derived from it for 4:2:0 planes.
#pragma once

#include <cstdint>

namespace vorlix {

// Pixels of the source frame (of its luma plane for planar YUV); columns from
// the left, rows from the top of the picture; upper bounds exclusive.
struct WorkRegion {
  int32_t x0 = 0;
  int32_t x1 = 0;
  int32_t region_w = 0;
  int32_t y0 = 0;
  int32_t y1 = 0;
  int32_t region_h = 0;
  int32_t mask_dx = 0;  // mask column over source column x0
  int32_t mask_dy = 0;  // mask row over source row y0
  bool operator==(const WorkRegion&) const = default;
};

// The region a mask clip of mask_w x mask_h placed with its top-left corner
// at (x, y) covers in a width x height frame. A mask that misses the frame
// gives a region_w or region_h of 0 or below.
WorkRegion mask_work_region(int32_t width, int32_t height, int32_t x, int32_t y, int32_t mask_w, int32_t mask_h);

// The whole frame.
WorkRegion whole_frame_region(int32_t width, int32_t height);

// The part of the U and V planes that belongs to a luma region.
struct ChromaRegion {
  int32_t x0 = 0;
  int32_t w = 0;
  int32_t y0 = 0;
  int32_t h = 0;
  bool operator==(const ChromaRegion&) const = default;
};

// Scales `luma` by the plane sizes, multiplication first, each value
// truncated on its own (so x0 + w may stop one chroma column short of the
// last column the luma region touches). Luma sizes must be positive.
ChromaRegion chroma_region(const WorkRegion& luma, int32_t luma_row_size, int32_t luma_height,
                           int32_t chroma_row_size, int32_t chroma_height);

}  // namespace vorlix
