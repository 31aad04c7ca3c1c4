// The line-integral smoothing of the library's blur_anisotropic(G, ...), with
// its per-angle steps made row-parallel too.
#pragma once

#include "restore/geometry.h"

namespace vorlix {

// Does exactly what the library's img.blur_anisotropic(G, amplitude, dl, da,
// gauss_prec, interpolation_type, is_fast_approx) does on a two-dimensional
// 8-bit image, byte for byte: every pixel's integration, the order in which
// the angles are summed and the final rounding are the library's. What
// differs is only the sharing of work on the calling thread's OpenMP team:
// the field of steps of every angle is built in parallel (the library builds
// it on one thread), and the rows of the integration are handed out in small
// chunks, since their cost varies with the geometry. Cases outside the
// two-dimensional line integration (da <= 0, depth > 1) go to the library.
void blur_anisotropic_rows(Image& img, const TensorField& G, float amplitude, float dl, float da,
                           float gauss_prec, unsigned interpolation_type, bool is_fast_approx);

}  // namespace vorlix
