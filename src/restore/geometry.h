// The restoration geometry: the field of diffusion tensors that steers the
// anisotropic smoothing, estimated from the image at its own value scale.
#pragma once

#include "restore/cimg_config.h"

namespace vorlix {

using TensorField = cimg_library::CImg<float>;

// Returns a width x height field with three channels (the tensor entries
// a, b, c of [[a b] [b c]] at every pixel), computed as the library's
// diffusion_tensors(sharpness, anisotropy, alpha, sigma, is_sqrt) does, with
// two differences that make it independent of the piece it is computed on
// and of the thread count:
//  - the alpha-blurred image is not renormalised to 0..255; its values are
//    multiplied by `value_scale` instead (1: taken as they are);
//  - the structure tensors are summed over the channels in channel order
//    (the library's multi-channel path adds them with atomics in whatever
//    order its threads arrive).
// Rows are computed in parallel on the calling thread's OpenMP team; every
// row's arithmetic is the same whatever the team size, so the field is
// byte-identical for every thread count. `img` must have depth 1.
TensorField restoration_geometry(const Image& img, float sharpness, float anisotropy, float alpha, float sigma,
                                 float value_scale, bool is_sqrt);

// The structure tensors of `img` (depth 1): for every pixel, the sum over the
// channels, in channel order, of (ix*ix, ix*iy, iy*iy) with centred
// differences and edge pixels repeated. Row-parallel like the above.
TensorField summed_structure_tensors(const cimg_library::CImg<float>& img);

}  // namespace vorlix
