#include "restore/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

// Every product and sum of the linear and B-spline codes is rounded to single
// precision on its own; the build turns off fused multiply-adds
// (-ffp-contract=off), which would change truncated bytes.

namespace vorlix {

namespace {

// Index products are formed in 64 bits: for every size below 65536 this is
// the 32-bit result; beyond it a wrapped 32-bit product would still land
// inside the source, but far from the place, scrambling the picture.
inline std::size_t scaled_index(std::size_t i, std::size_t num, std::size_t den) {
  return static_cast<std::size_t>(static_cast<uint64_t>(i) * num / den);
}

std::vector<std::size_t> nearest_table(unsigned from, unsigned to) {
  std::vector<std::size_t> t(to);
  for (unsigned i = 0; i < to; ++i) t[i] = scaled_index(i, from, to);
  return t;
}

template <class T>
void resize_nearest(const cimg_library::CImg<T>& src, cimg_library::CImg<T>& dst, const std::vector<std::size_t>& channel_of) {
  const unsigned W = src.width(), H = src.height();
  const unsigned W2 = dst.width(), H2 = dst.height();
  const auto xs = nearest_table(W, W2);
  const auto ys = nearest_table(H, H2);
  for (unsigned c = 0; c < static_cast<unsigned>(dst.spectrum()); ++c) {
    const T* s = src.data(0, 0, 0, static_cast<unsigned>(channel_of[c]));
    T* d = dst.data(0, 0, 0, c);
    for (unsigned y = 0; y < H2; ++y) {
      const T* row = s + ys[y] * W;
      T* out = d + static_cast<std::size_t>(y) * W2;
      for (unsigned x = 0; x < W2; ++x) out[x] = row[xs[x]];
    }
  }
}

template <class T>
void resize_grid(const cimg_library::CImg<T>& src, cimg_library::CImg<T>& dst, const std::vector<std::size_t>& channel_of) {
  const unsigned W = src.width(), H = src.height();
  const unsigned W2 = dst.width(), H2 = dst.height();
  dst.fill(0);
  const auto xs = nearest_table(W2, W);  // target column of each source column
  const auto ys = nearest_table(H2, H);
  // Row by row, left to right: where source samples meet (shrinking), the
  // last one written stays.
  for (unsigned c = 0; c < static_cast<unsigned>(dst.spectrum()); ++c) {
    const T* s = src.data(0, 0, 0, static_cast<unsigned>(channel_of[c]));
    T* d = dst.data(0, 0, 0, c);
    for (unsigned y = 0; y < H; ++y) {
      const T* row = s + static_cast<std::size_t>(y) * W;
      T* out = d + ys[y] * W2;
      for (unsigned x = 0; x < W; ++x) out[xs[x]] = row[x];
    }
  }
}

// Single-precision step between the first and last samples of both sizes.
float axis_step(unsigned from, unsigned to) {
  if (to <= 1) return 0.0f;  // the single target sample is source sample 0
  return static_cast<float>(from - 1) / static_cast<float>(to - 1);
}

// Per target index of one axis: the source sample j and the fraction f of the
// linear interpolation. Positions accumulate step by step in single precision,
// as the reference positions do, rather than being computed as i * step.
struct LinearTap {
  std::size_t j;
  std::size_t j1;  // j + 1, or j itself at the last sample
  float f;
};

std::vector<LinearTap> linear_table(unsigned from, unsigned to) {
  std::vector<LinearTap> t(to);
  const float step = axis_step(from, to);
  float p = 0.0f;
  for (unsigned i = 0; i < to; ++i) {
    if (i > 0) p += step;
    // The accumulated position may drift past the last sample; it is held
    // there so no read leaves the source.
    std::size_t j = static_cast<std::size_t>(p);
    if (j > from - 1) j = from - 1;
    const float f = p - static_cast<float>(j);
    t[i] = {j, j + 1 < from ? j + 1 : j, f};
  }
  return t;
}

// An interpolated value as a sample: 8-bit samples truncated toward zero,
// floating-point ones as they are.
template <class T>
inline T to_sample(float v) {
  if constexpr (std::is_integral_v<T>)
    return static_cast<T>(static_cast<int>(v));
  else
    return v;
}

template <class T>
inline T lerp_truncated(T a, T b, float f) {
  return to_sample<T>((1.0f - f) * static_cast<float>(a) + f * static_cast<float>(b));
}

// Rows along x into an 8-bit intermediate (already truncated), then columns
// along y. An unchanged axis is copied; a one-sample axis repeats its sample,
// which the table gives as well (j = j1 = 0, f = 0).
template <class T>
void resize_linear(const cimg_library::CImg<T>& src, cimg_library::CImg<T>& dst, const std::vector<std::size_t>& channel_of) {
  const unsigned W = src.width(), H = src.height();
  const unsigned W2 = dst.width(), H2 = dst.height();
  const auto xt = linear_table(W, W2);
  const auto yt = linear_table(H, H2);
  std::vector<T> mid(static_cast<std::size_t>(W2) * H);
  for (unsigned c = 0; c < static_cast<unsigned>(dst.spectrum()); ++c) {
    const T* s = src.data(0, 0, 0, static_cast<unsigned>(channel_of[c]));
    T* d = dst.data(0, 0, 0, c);
    for (unsigned y = 0; y < H; ++y) {
      const T* row = s + static_cast<std::size_t>(y) * W;
      T* out = mid.data() + static_cast<std::size_t>(y) * W2;
      if (W2 == W) {
        std::copy(row, row + W, out);
      } else {
        for (unsigned x = 0; x < W2; ++x) out[x] = lerp_truncated(row[xt[x].j], row[xt[x].j1], xt[x].f);
      }
    }
    for (unsigned y = 0; y < H2; ++y) {
      T* out = d + static_cast<std::size_t>(y) * W2;
      if (H2 == H) {
        const T* in = mid.data() + static_cast<std::size_t>(y) * W2;
        std::copy(in, in + W2, out);
        continue;
      }
      // Whole rows at once keep the column pass cache-friendly.
      const T* a = mid.data() + yt[y].j * W2;
      const T* b = mid.data() + yt[y].j1 * W2;
      const float f = yt[y].f;
      for (unsigned x = 0; x < W2; ++x) out[x] = lerp_truncated(a[x], b[x], f);
    }
  }
}

// The uniform cubic B-spline kernel, in single precision.
inline float bspline(float t) {
  const float a = std::fabs(t);
  if (a <= 1.0f) return 2.0f / 3.0f - a * a + a * a * a / 2.0f;
  if (a <= 2.0f) {
    const float b = 2.0f - a;
    return b * b * b / 6.0f;
  }
  return 0.0f;
}

// Per target index of one axis: the four clamped source indices and their
// weights k(d + 1), k(d), k(1 - d), k(2 - d).
struct CubicTaps {
  std::size_t idx[4];
  float w[4];
};

std::vector<CubicTaps> cubic_table(unsigned from, unsigned to) {
  std::vector<CubicTaps> t(to);
  const float step = axis_step(from, to);
  const float last = static_cast<float>(from - 1);
  float p = 0.0f;
  for (unsigned i = 0; i < to; ++i) {
    if (i > 0) p += step;
    const float q = std::min(std::max(p, 0.0f), last);
    const long base = static_cast<long>(q);
    const float d = q - static_cast<float>(base);
    for (int k = 0; k < 4; ++k) {
      const long n = std::clamp(base - 1 + k, 0L, static_cast<long>(from) - 1);
      t[i].idx[k] = static_cast<std::size_t>(n);
    }
    t[i].w[0] = bspline(d + 1.0f);
    t[i].w[1] = bspline(d);
    t[i].w[2] = bspline(1.0f - d);
    t[i].w[3] = bspline(2.0f - d);
  }
  return t;
}

// Each target sample straight from its 4 x 4 source neighbourhood; the terms
// are (sample * wx) * wy, added in single precision rows first, columns
// within a row, and the sum is truncated without clamping (the weights are
// non-negative and add up to 1).
//
// The products sample * wx depend only on the source row and the target
// column, so they are computed once per source row and kept while target rows
// still need it: the rows a target row reads are four consecutive indices
// (clamped at the edges), so a slot per index modulo 4 never evicts one in
// use. Each target row is then 16 multiply-adds over contiguous arrays, in
// the same order as the direct sum, so the bytes are those of the direct sum.
template <class T>
void resize_cubic(const cimg_library::CImg<T>& src, cimg_library::CImg<T>& dst, const std::vector<std::size_t>& channel_of) {
  const unsigned W = src.width();
  const unsigned W2 = dst.width(), H2 = dst.height();
  const auto xt = cubic_table(W, W2);
  const auto yt = cubic_table(src.height(), H2);
  // products[slot][k][x] = sample(row, xt[x].idx[k]) * xt[x].w[k]
  std::vector<float> products(static_cast<std::size_t>(4) * 4 * W2);
  std::vector<float> acc(W2);
  for (unsigned c = 0; c < static_cast<unsigned>(dst.spectrum()); ++c) {
    const T* s = src.data(0, 0, 0, static_cast<unsigned>(channel_of[c]));
    T* d = dst.data(0, 0, 0, c);
    std::size_t cached_row[4];
    bool cached[4] = {false, false, false, false};
    for (unsigned y = 0; y < H2; ++y) {
      const CubicTaps& ty = yt[y];
      const float* rows[4];
      for (int r = 0; r < 4; ++r) {
        const std::size_t row_index = ty.idx[r];
        const std::size_t slot = row_index & 3u;
        float* p = products.data() + slot * 4 * W2;
        if (!cached[slot] || cached_row[slot] != row_index) {
          const T* row = s + row_index * W;
          for (int k = 0; k < 4; ++k) {
            float* pk = p + static_cast<std::size_t>(k) * W2;
            for (unsigned x = 0; x < W2; ++x) pk[x] = static_cast<float>(row[xt[x].idx[k]]) * xt[x].w[k];
          }
          cached[slot] = true;
          cached_row[slot] = row_index;
        }
        rows[r] = p;
      }
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (int r = 0; r < 4; ++r) {
        const float wy = ty.w[r];
        for (int k = 0; k < 4; ++k) {
          const float* pk = rows[r] + static_cast<std::size_t>(k) * W2;
          for (unsigned x = 0; x < W2; ++x) acc[x] += pk[x] * wy;
        }
      }
      T* out = d + static_cast<std::size_t>(y) * W2;
      for (unsigned x = 0; x < W2; ++x) out[x] = to_sample<T>(acc[x]);
    }
  }
}

}  // namespace

bool is_interpolation_code(int code) {
  return code == kNearest || code == kLinear || code == kGridPlacement || code == kCubicBSpline;
}

unsigned resolve_size(int requested, unsigned current) {
  if (requested >= 0) return static_cast<unsigned>(requested);
  const uint32_t percent = 0u - static_cast<uint32_t>(requested);
  return static_cast<uint32_t>(percent * static_cast<uint32_t>(current)) / 100u;
}

template <class T>
void resize_image(cimg_library::CImg<T>& img, int w, int h, int d, int c, int code) {
  if (!is_interpolation_code(code)) {
    throw std::invalid_argument("resize_image: unknown interpolation code " + std::to_string(code) +
                                " (1, 3, 4 or 5)");
  }
  const unsigned W = img.width(), H = img.height(), D = img.depth(), C = img.spectrum();
  const unsigned W2 = resolve_size(w, W), H2 = resolve_size(h, H), D2 = resolve_size(d, D),
                 C2 = resolve_size(c, C);
  if (W2 == W && H2 == H && D2 == D && C2 == C) return;
  if (W2 == 0 || H2 == 0 || D2 == 0 || C2 == 0) {
    img.assign();
    return;
  }
  if (img.is_empty()) {
    img.assign(W2, H2, D2, C2, 0);
    return;
  }
  if (D != 1 || D2 != 1) {
    throw std::invalid_argument("resize_image: only images of depth 1 are resampled (depth " +
                                std::to_string(D) + " to " + std::to_string(D2) + ")");
  }
  // Channels keep their index when the count stays; otherwise they follow the
  // nearest-neighbour rule, whatever the code.
  const auto channel_of = nearest_table(C, C2);
  cimg_library::CImg<T> out(W2, H2, 1, C2);
  switch (code) {
    case kNearest:
      resize_nearest(img, out, channel_of);
      break;
    case kLinear:
      resize_linear(img, out, channel_of);
      break;
    case kGridPlacement:
      resize_grid(img, out, channel_of);
      break;
    case kCubicBSpline:
      resize_cubic(img, out, channel_of);
      break;
  }
  img.swap(out);
}

template void resize_image(Image&, int, int, int, int, int);
template void resize_image(DeepImage&, int, int, int, int, int);

}  // namespace vorlix
