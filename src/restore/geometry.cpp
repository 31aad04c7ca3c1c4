#include "restore/geometry.h"

#include <algorithm>
#include <cmath>

namespace vorlix {

using FloatImage = cimg_library::CImg<float>;

// Nothing inside the parallel loops below allocates or throws, so no
// exception can leave an OpenMP region.

TensorField summed_structure_tensors(const FloatImage& img) {
  const int w = img.width(), h = img.height(), channels = img.spectrum();
  TensorField res(img.width(), img.height(), 1, 3);
  if (img.is_empty()) return res;
  const size_t wh = static_cast<size_t>(w) * h;
  float* const out_xx = res.data(0, 0, 0, 0);
  float* const out_xy = res.data(0, 0, 0, 1);
  float* const out_yy = res.data(0, 0, 0, 2);
#ifdef VORLIX_USE_OPENMP
#pragma omp parallel for schedule(static)
#endif
  for (int y = 0; y < h; ++y) {
    const int yp = y > 0 ? y - 1 : 0, yn = y + 1 < h ? y + 1 : h - 1;
    float* const rxx = out_xx + static_cast<size_t>(y) * w;
    float* const rxy = out_xy + static_cast<size_t>(y) * w;
    float* const ryy = out_yy + static_cast<size_t>(y) * w;
    std::fill(rxx, rxx + w, 0.0f);
    std::fill(rxy, rxy + w, 0.0f);
    std::fill(ryy, ryy + w, 0.0f);
    // Channel by channel, as the library's per-channel tensors added in order.
    for (int c = 0; c < channels; ++c) {
      const float* const plane = img.data() + wh * c;
      const float* const row = plane + static_cast<size_t>(y) * w;
      const float* const above = plane + static_cast<size_t>(yp) * w;
      const float* const below = plane + static_cast<size_t>(yn) * w;
      for (int x = 0; x < w; ++x) {
        const int xp = x > 0 ? x - 1 : 0, xn = x + 1 < w ? x + 1 : w - 1;
        const float ix = (row[xn] - row[xp]) / 2;
        const float iy = (below[x] - above[x]) / 2;
        rxx[x] += ix * ix;
        rxy[x] += ix * iy;
        ryy[x] += iy * iy;
      }
    }
  }
  return res;
}

TensorField restoration_geometry(const Image& img, float sharpness, float anisotropy, float alpha, float sigma,
                                 float value_scale, bool is_sqrt) {
  if (img.is_empty()) return TensorField();
  const float nsharpness = std::max(sharpness, 1e-5f);
  const float power1 = (is_sqrt ? 0.5f : 1) * nsharpness;
  const float power2 = power1 / (1e-7f + 1 - anisotropy);

  FloatImage smoothed(img);
  smoothed.blur(alpha);
  if (value_scale != 1.0f) smoothed *= value_scale;
  TensorField res = summed_structure_tensors(smoothed);
  smoothed.assign();
  res.blur(sigma);

  const int w = res.width(), h = res.height();
  const size_t wh = static_cast<size_t>(w) * h;
  float* const p0 = res.data();
  float* const p1 = p0 + wh;
  float* const p2 = p1 + wh;
#ifdef VORLIX_USE_OPENMP
#pragma omp parallel for schedule(static)
#endif
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      // The library's 2x2 symmetric eigen-decomposition, in the same double
      // arithmetic, with the same narrowing to float.
      const double a = p0[i], b = p1[i], c = p1[i], d = p2[i];
      const double e = a + d, f = std::sqrt(std::max(e * e - 4 * (a * d - b * c), 0.0));
      const double l1d = 0.5 * (e - f), l2d = 0.5 * (e + f);
      const double n = std::sqrt((l2d - a) * (l2d - a) + b * b);
      const float val0 = static_cast<float>(l2d), val1 = static_cast<float>(l1d);
      float vec0, vec2;
      if (n > 0) {
        vec0 = static_cast<float>(b / n);
        vec2 = static_cast<float>((l2d - a) / n);
      } else {
        vec0 = 1;
        vec2 = 0;
      }
      const float vec1 = -vec2, vec3 = vec0;

      const float _l1 = val1, _l2 = val0;
      const float l1 = _l1 > 0 ? _l1 : 0, l2 = _l2 > 0 ? _l2 : 0;
      const float ux = vec1, uy = vec3, vx = vec0, vy = vec2;
      const float n1 = static_cast<float>(std::pow(1 + l1 + l2, -power1));
      const float n2 = static_cast<float>(std::pow(1 + l1 + l2, -power2));
      p0[i] = n1 * ux * ux + n2 * vx * vx;
      p1[i] = n1 * ux * uy + n2 * vx * vy;
      p2[i] = n1 * uy * uy + n2 * vy * vy;
    }
  }
  return res;
}

}  // namespace vorlix
