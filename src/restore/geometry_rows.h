// The geometry's Gaussian recursions in the lanes of AVX2 registers, four
// lines of doubles a register: what geometry.cpp hands to the vectorised
// path. Plain data only, for the reason lic_rows.h gives.
#pragma once

#include <cstddef>

namespace vorlix::geometry_detail {

// The library's order-0 Young-van Vliet recursion with Neumann boundaries:
// filter[0..3] (B and the three feedback coefficients) and Triggs' boundary
// matrix M[0..8]. Every lane's arithmetic is the library's, in its order,
// with no fused multiply-add, so the bytes are those of the scalar lines.
struct RecursionCoefficients {
  const double* filter;
  const double* M;
};

// What a recursion carries from one strip of samples to the next: the last
// three outputs of each line, in doubles, line j's at index j.
struct LineState {
  double* v1;
  double* v2;
  double* v3;
};

// A strip of `rows` samples, `off` apart, of the lines data + j (j = 0 ..
// count - 1), in groups of four lines, the state resumed from and left in
// `st`; returns how many lines it did (count rounded down to a multiple of
// 4). Forward: from data on, `start` for the first strip of all (the state
// set from its first sample). Backward: from data back (data - n * off),
// `iplus` (null but for the first strip) the lines' last samples before the
// forward steps, from which the first sample takes Triggs' boundary. Only
// on a processor with AVX2.
int forward_columns_avx2(float* data, int count, int rows, size_t off, const LineState& st, bool start,
                         const RecursionCoefficients& f);
int backward_columns_avx2(float* data, int count, int rows, size_t off, const LineState& st, const float* iplus,
                          const RecursionCoefficients& f);

// The lines data + j (j = 0 .. count - 1), each of N samples `off` apart,
// in groups of four lines; returns how many it did (count rounded down to a
// multiple of 4). Only on a processor with AVX2.
int recursive_columns_avx2(float* data, int count, int N, size_t off, const RecursionCoefficients& f);

// The 16 lines data + j * jstep (j = 0 .. 15) of N contiguous samples each.
// Only on a processor with AVX2.
void recursive_rows_avx2(float* data, int N, size_t jstep, const RecursionCoefficients& f);

// The `count` tensors (a, b, c) at p0, p1, p2 turned into diffusion tensors
// as the library's eigen-decomposition gives them (geometry.cpp's
// tensor_from_eigen()), four at a time in doubles, std::pow lane by lane;
// returns how many it did (count rounded down to a multiple of 4). Only on
// a processor with AVX2.
int tensors_from_eigen_avx2(float* p0, float* p1, float* p2, int count, float power1, float power2);

// One row of the structure tensors at x = 1 .. w - 2 (geometry.cpp's
// tensor_row()): rows[3c], rows[3c + 1], rows[3c + 2] are channel c's rows
// above, at and below it (edges repeated), each pixel's sums taken in
// channel order. Does the pixels from x = 1 on, eight at a time, and
// returns how many (the rest and x = 0 are the caller's). Only on a
// processor with AVX2.
int structure_tensors_avx2(const float* const* rows, int channels, int w, float* rxx, float* rxy, float* ryy);

}  // namespace vorlix::geometry_detail
