#include "restore/resize_prep.h"

#include <cstddef>
#include <stdexcept>
#include <string>

#include "restore/resampler.h"

namespace vorlix {

template <class T>
void prepare_resize(cimg_library::CImg<T>& image, Image& mask, int w, int h, bool anchor, int init_mode) {
  if (!is_interpolation_code(init_mode)) {
    throw std::invalid_argument("prepare_resize: unknown interpolation code " +
                                std::to_string(init_mode) + " (1, 3, 4 or 5)");
  }
  // Nothing to interpolate from: no mask, and the image stays as it is.
  if (image.is_empty()) {
    mask.assign();
    return;
  }
  mask.assign(image.width(), image.height(), 1, 1, 255);
  if (anchor) {
    // The grid placement leaves 255 exactly where source samples land; the
    // negation turns those into 0 (kept) and every other position into 1.
    resize_image(mask, w, h, 1, 1, kGridPlacement);
    unsigned char* m = mask.data();
    const std::size_t n = mask.size();
    for (std::size_t i = 0; i < n; ++i) m[i] = m[i] == 0 ? 1 : 0;
  } else {
    resize_image(mask, w, h, 1, 1, kNearest);
  }
  resize_image(image, w, h, 1, -100, init_mode);
}

template void prepare_resize(Image&, Image&, int, int, bool, int);
template void prepare_resize(DeepImage&, Image&, int, int, bool, int);

}  // namespace vorlix
