#include "restore/lic.h"

#include <algorithm>
#include <cmath>

#ifdef VORLIX_USE_OPENMP
#include <omp.h>
#endif

namespace vorlix {

namespace {

int team_size() {
#ifdef VORLIX_USE_OPENMP
  return omp_get_max_threads();
#else
  return 1;
#endif
}

int thread_index() {
#ifdef VORLIX_USE_OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

}  // namespace

// The arithmetic below mirrors the library's 2D line-integral branch
// expression by expression (types included), so the bytes come out the same.
// Nothing inside the parallel loops allocates or throws.
void blur_anisotropic_rows(Image& img, const TensorField& G, float amplitude, float dl, float da,
                           float gauss_prec, unsigned interpolation_type, bool is_fast_approx) {
  using cimg_library::cimg::hypot;
  using Tfloat = float;
  if (da <= 0 || img.depth() > 1 || G.spectrum() != 3 || !img.is_sameXYZ(G)) {
    img.blur_anisotropic(G, amplitude, dl, da, gauss_prec, interpolation_type, is_fast_approx);
    return;
  }
  if (img.is_empty() || dl < 0) return;
  const float namplitude = amplitude >= 0 ? amplitude : -amplitude * std::max(img.width(), img.height()) / 100;
  unsigned char val_min, val_max = img.max_min(val_min);
  const int width = img.width(), height = img.height(), spectrum = img.spectrum();
  const size_t whd = static_cast<size_t>(width) * height;
  const float sqrt2amplitude = (float)std::sqrt(2 * namplitude);
  const int dx1 = width - 1, dy1 = height - 1;
  cimg_library::CImg<Tfloat> res(width, height, 1, spectrum, 0), W(width, height, 1, 3);
  // One accumulator row per thread, padded apart so that no two threads
  // write into the same cache line.
  const int stride = (spectrum + 15) / 16 * 16 + 16;
  cimg_library::CImg<Tfloat> vals(stride, team_size());
  const unsigned char* const src = img.data();
  int N = 0;
  for (float theta = cimg_library::cimg::mod(360.f, da) / 2.f; theta < 360; (theta += da), ++N) {
    const float thetar = (float)(theta * cimg_library::cimg::PI / 180), vx = (float)(std::cos(thetar)),
                vy = (float)(std::sin(thetar));
#ifdef VORLIX_USE_OPENMP
#pragma omp parallel for schedule(static)
#endif
    for (int y = 0; y < height; ++y) {
      const size_t row = static_cast<size_t>(y) * width;
      const float *pa = G.data() + row, *pb = pa + whd, *pc = pb + whd;
      Tfloat *pd0 = W.data() + row, *pd1 = pd0 + whd, *pd2 = pd1 + whd;
      for (int x = 0; x < width; ++x) {
        const float a = *(pa++), b = *(pb++), c = *(pc++);
        const float u = (float)(a * vx + b * vy), v = (float)(b * vx + c * vy), n = std::max(1e-5f, hypot(u, v)),
                    dln = dl / n;
        *(pd0++) = (Tfloat)(u * dln);
        *(pd1++) = (Tfloat)(v * dln);
        *(pd2++) = (Tfloat)n;
      }
    }

#ifdef VORLIX_USE_OPENMP
#pragma omp parallel for schedule(dynamic, 4)
#endif
    for (int y = 0; y < height; ++y) {
      Tfloat* const val = vals.data(0, thread_index());
      for (int x = 0; x < width; ++x) {
        std::fill(val, val + spectrum, Tfloat(0));
        const float n = (float)W(x, y, 0, 2), fsigma = (float)(n * sqrt2amplitude),
                    fsigma2 = 2 * fsigma * fsigma, length = gauss_prec * fsigma;
        float S = 0, X = (float)x, Y = (float)y;
        switch (interpolation_type) {
          case 0: {  // Nearest neighbour
            for (float l = 0; l < length && X >= 0 && X <= dx1 && Y >= 0 && Y <= dy1; l += dl) {
              const int cx = (int)(X + 0.5f), cy = (int)(Y + 0.5f);
              const float u = (float)W(cx, cy, 0, 0), v = (float)W(cx, cy, 0, 1);
              const unsigned char* const p = src + static_cast<size_t>(cy) * width + cx;
              if (is_fast_approx) {
                for (int c = 0; c < spectrum; ++c) val[c] += (Tfloat)p[whd * c];
                ++S;
              } else {
                const float coef = (float)std::exp(-l * l / fsigma2);
                for (int c = 0; c < spectrum; ++c) val[c] += (Tfloat)(coef * p[whd * c]);
                S += coef;
              }
              X += u;
              Y += v;
            }
          } break;
          case 1: {  // Linear interpolation
            for (float l = 0; l < length && X >= 0 && X <= dx1 && Y >= 0 && Y <= dy1; l += dl) {
              const float u = (float)(W._linear_atXY(X, Y, 0, 0)), v = (float)(W._linear_atXY(X, Y, 0, 1));
              if (is_fast_approx) {
                for (int c = 0; c < spectrum; ++c) val[c] += (Tfloat)img._linear_atXY(X, Y, 0, c);
                ++S;
              } else {
                const float coef = (float)std::exp(-l * l / fsigma2);
                for (int c = 0; c < spectrum; ++c) val[c] += (Tfloat)(coef * img._linear_atXY(X, Y, 0, c));
                S += coef;
              }
              X += u;
              Y += v;
            }
          } break;
          default: {  // Second-order Runge-Kutta
            for (float l = 0; l < length && X >= 0 && X <= dx1 && Y >= 0 && Y <= dy1; l += dl) {
              const float u0 = (float)(0.5f * W._linear_atXY(X, Y, 0, 0)),
                          v0 = (float)(0.5f * W._linear_atXY(X, Y, 0, 1)),
                          u = (float)(W._linear_atXY(X + u0, Y + v0, 0, 0)),
                          v = (float)(W._linear_atXY(X + u0, Y + v0, 0, 1));
              if (is_fast_approx) {
                for (int c = 0; c < spectrum; ++c) val[c] += (Tfloat)img._linear_atXY(X, Y, 0, c);
                ++S;
              } else {
                const float coef = (float)std::exp(-l * l / fsigma2);
                for (int c = 0; c < spectrum; ++c) val[c] += (Tfloat)(coef * img._linear_atXY(X, Y, 0, c));
                S += coef;
              }
              X += u;
              Y += v;
            }
          }
        }
        Tfloat* ptrd = res.data(x, y);
        if (S > 0)
          for (int c = 0; c < spectrum; ++c) {
            *ptrd += val[c] / S;
            ptrd += whd;
          }
        else
          for (int c = 0; c < spectrum; ++c) {
            *ptrd += (Tfloat)(src[static_cast<size_t>(y) * width + x + whd * c]);
            ptrd += whd;
          }
      }
    }
  }
  const long total = static_cast<long>(img.size());
  const Tfloat* const ptrs = res.data();
  unsigned char* const ptrd = img.data();
#ifdef VORLIX_USE_OPENMP
#pragma omp parallel for schedule(static)
#endif
  for (long i = 0; i < total; ++i) {
    const Tfloat _val = ptrs[i] / N;
    ptrd[i] = _val < val_min ? val_min : (_val > val_max ? val_max : (unsigned char)_val);
  }
}

}  // namespace vorlix
