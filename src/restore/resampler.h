// Resizing of work images and masks with the interpolation codes the filters use.
#pragma once

#include "restore/cimg_config.h"

namespace vorlix {

enum InterpolationCode : int {
  kNearest = 1,
  kLinear = 3,
  kGridPlacement = 4,
  kCubicBSpline = 5,
};

// Resizes `img` in place to w x h x d x c. A size of 0 in any dimension
// empties the image; -p stands for p percent of the current size
// (floor(p * N / 100), unsigned); an unchanged size leaves the image
// untouched; an empty image asked for a non-zero size becomes that size,
// filled with 0. Only depth 1 is resampled (std::invalid_argument otherwise);
// a changed channel count maps target channel k to source channel
// floor(k * C / C'). Codes other than 1, 3, 4 and 5 raise
// std::invalid_argument, whatever the sizes. 8-bit samples (Image) are
// truncated toward zero where the codes interpolate; floating-point ones
// (DeepImage) keep their fractions.
template <class T>
void resize_image(cimg_library::CImg<T>& img, int w, int h, int d, int c, int code);

// True for the codes resize_image knows: 1, 3, 4 and 5.
bool is_interpolation_code(int code);

// The target size a requested size resolves to (the percentage rule).
unsigned resolve_size(int requested, unsigned current);

}  // namespace vorlix
