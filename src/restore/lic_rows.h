// The nearest-neighbour integration of one angle over a block of rows, the
// streamlines of eight neighbouring pixels in the lanes of one vector
// register, and the angle's field of steps: what lic.cpp hands
// to the vectorised path. Plain data only, so the file built for AVX2 shares
// no inline code with the rest of the program (the linker could otherwise
// keep its AVX2 copy of a function for every caller).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlix::lic_detail {

// Every lane runs the library's per-pixel arithmetic in the library's order
// (no fused multiply-add): the bytes are those of the scalar integration.
struct NearestView {
  // The angle's field, four words a pixel: the steps along x and y, the
  // norm, and (8-bit images) the pixel's channels in the bytes of the
  // fourth, channel 0 lowest. A step then loads one 16-byte entry a lane.
  const float* field;
  // Row y's entries are those of row y & field_rows: all of them (-1), or a
  // ring of a power of two rows that holds those the lines read.
  int field_rows;
  // Float images: channel c at planes + c * whd (null for 8-bit ones).
  const float* planes;
  float* res;
  int width, height, channels;  // channels 1 to 4
  size_t whd;                   // at most INT_MAX
  float sqrt2amplitude, dl, gauss_prec;
  bool first;    // the first angle stores where the others add
  bool fast;     // the unweighted steps of is_fast_approx
  bool integer;  // 8-bit fast steps summed as integers: exact, as the step count is bounded
};

// One row of an angle's field of steps from the tensors a, b, c along
// (vx, vy), as the library builds it; returns the row's largest norm. Only on
// a processor with AVX2.
float field_row_avx2(const float* a, const float* b, const float* c, float* u, float* v, float* n, int width,
                     float vx, float vy, float dl);

// The same row in the four-word entries of NearestView::field (`out`, the
// row's first entry), with the channels of the row's pixels from `bytes`
// (channel c at bytes + c * whd; null for float images, which leave the
// word 0).
float field_entries_avx2(const float* a, const float* b, const float* c, const unsigned char* bytes, size_t whd,
                         int channels, float* out, int width, float vx, float vy, float dl);

// Rows y0 .. y1 - 1 of `view`; only on a processor with AVX2.
void nearest_rows_avx2(const NearestView& view, int y0, int y1);

}  // namespace vorlix::lic_detail
