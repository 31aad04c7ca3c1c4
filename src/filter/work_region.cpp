#include "filter/work_region.h"

#include <algorithm>

namespace vorlix {
namespace {

// Sums and negations are formed in 64 bits: script offsets may lie anywhere
// in the int range, and x + MW must not overflow. For every offset that keeps
// the mask overlapping the frame the results are those of 32-bit arithmetic.
struct Span {
  int32_t start, end, size, mask_offset;
};

Span overlap(int32_t frame_size, int32_t pos, int32_t mask_size) {
  const int64_t start = pos >= 0 ? pos : 0;
  const int64_t end = std::min<int64_t>(frame_size, int64_t{pos} + mask_size);
  const int64_t mask_offset = pos < 0 ? -int64_t{pos} : 0;
  // A non-overlapping mask is refused by the filter; the wrap of the
  // conversion only matters there.
  return {static_cast<int32_t>(start), static_cast<int32_t>(end), static_cast<int32_t>(end - start),
          static_cast<int32_t>(mask_offset)};
}

// Multiplication first, quotient truncated toward zero. 64 bits only guard
// against overflow for huge planes; the quotient is the 32-bit one otherwise.
int32_t scale(int32_t a, int32_t b, int32_t divisor) {
  return static_cast<int32_t>(int64_t{a} * int64_t{b} / int64_t{divisor});
}

}  // namespace

WorkRegion mask_work_region(int32_t width, int32_t height, int32_t x, int32_t y, int32_t mask_w, int32_t mask_h) {
  const Span h = overlap(width, x, mask_w);
  const Span v = overlap(height, y, mask_h);
  return {h.start, h.end, h.size, v.start, v.end, v.size, h.mask_offset, v.mask_offset};
}

WorkRegion whole_frame_region(int32_t width, int32_t height) { return {0, width, width, 0, height, height, 0, 0}; }

ChromaRegion chroma_region(const WorkRegion& luma, int32_t luma_row_size, int32_t luma_height,
                           int32_t chroma_row_size, int32_t chroma_height) {
  return {scale(luma.x0, chroma_row_size, luma_row_size), scale(chroma_row_size, luma.region_w, luma_row_size),
          scale(luma.y0, chroma_height, luma_height), scale(chroma_height, luma.region_h, luma_height)};
}

}  // namespace vorlix
