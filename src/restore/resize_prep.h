// The resize preparation: first estimate at the target size and the mask of
// the pixels the restoration rebuilds.
#pragma once

#include "restore/cimg_config.h"

namespace vorlix {

// Makes `mask` the restoration mask for a resize of `image` to w x h (with
// `anchor`: 0 at the anchored positions, 1 elsewhere; without: 255
// everywhere), then resizes `image` with interpolation code `init_mode`,
// keeping its channel count. Positions are in the image's own row order.
// Negative sizes are percentages, resolved alike for mask and image. An
// empty image is left alone and gets an empty mask. Codes other than 1, 3, 4
// and 5 raise std::invalid_argument. For 8-bit and for deeper (DeepImage)
// work images; the mask is 8-bit either way.
template <class T>
void prepare_resize(cimg_library::CImg<T>& image, Image& mask, int w, int h, bool anchor, int init_mode);

}  // namespace vorlix
