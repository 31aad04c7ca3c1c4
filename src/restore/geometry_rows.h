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

}  // namespace vorlix::geometry_detail
