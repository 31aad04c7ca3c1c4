#include "restore/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "restore/geometry_rows.h"
#include "restore/lic.h"

namespace vorlix {

using FloatImage = cimg_library::CImg<float>;

namespace {

// Lines of a recursion run side by side: independent chains the processor
// overlaps (and, for adjacent columns, pairs of doubles in one register).
constexpr int kLines = 8;
// Rows (of one channel) per unit of work in the row-wise steps: as many as
// the vectorised recursion runs at once.
constexpr int kRows = 16;
// The images start on a cache line, so that a block of 16 columns of an
// image whose width is a multiple of 16 takes one line a row (two when the
// buffer starts mid-line, which doubles what the vertical recursions touch
// and puts neighbouring blocks, of other members, on one line).
constexpr size_t kAlignFloats = 64 / sizeof(float);
float* line_aligned(float* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p), up = (a + 63) & ~uintptr_t{63};
  return p + (up - a) / sizeof(float);
}
// Channels whose rows the vectorised structure tensors take at once; an
// image with more takes the portable rows.
constexpr int kMaxVectorChannels = 8;

// One step of the recursion on K lines, at the sample p of each: the sample
// (times `sum` on the way back, as the library scales it there) plus the
// three before it, which then shift along.
template <int K, bool Scaled>
inline void recursion_step(float* p, size_t jstep, double sum, double f1, double f2, double f3, double* v1, double* v2,
                           double* v3) {
  for (int j = 0; j < K; ++j) {
    double v0 = p[j * jstep];
    if constexpr (Scaled) v0 *= sum;
    v0 += v1[j] * f1;
    v0 += v2[j] * f2;
    v0 += v3[j] * f3;
    p[j * jstep] = (float)v0;
    v3[j] = v2[j];
    v2[j] = v1[j];
    v1[j] = v0;
  }
}

// The library's order-0 Young-van Vliet recursion with Neumann boundaries
// (_cimg_recursive_apply), on K lines at once: line j starts at
// data + j * jstep, its N samples lie `off` apart. Every line's arithmetic is
// the library's, in its order.
template <int K>
void recursive_lines(float* data, int N, size_t off, size_t jstep, const GaussianRecursion& f) {
  const double sumsq = f.filter[0], sum = sumsq * sumsq, f1 = f.filter[1], f2 = f.filter[2], f3 = f.filter[3];
  const double a1 = f.filter[1], a2 = f.filter[2], a3 = f.filter[3];
  const double* const M = f.M;
  double v1[K], v2[K], v3[K], iplus[K];
  float* p = data;
  for (int j = 0; j < K; ++j) {
    iplus[j] = p[(N - 1) * off + j * jstep];
    v1[j] = v2[j] = v3[j] = p[j * jstep] / sumsq;
  }
  for (int n = 0; n < N; ++n, p += off) recursion_step<K, false>(p, jstep, sum, f1, f2, f3, v1, v2, v3);
  p -= off;
  for (int j = 0; j < K; ++j) {
    const double uplus = iplus[j] / (1. - a1 - a2 - a3), vplus = uplus / (1. - a1 - a2 - a3), unp = v1[j] - uplus,
                 unp1 = v2[j] - uplus, unp2 = v3[j] - uplus;
    const double v0 = (M[0] * unp + M[1] * unp1 + M[2] * unp2 + vplus) * sum;
    const double w1 = (M[3] * unp + M[4] * unp1 + M[5] * unp2 + vplus) * sum;
    const double w2 = (M[6] * unp + M[7] * unp1 + M[8] * unp2 + vplus) * sum;
    p[j * jstep] = (float)v0;
    v3[j] = w2;
    v2[j] = w1;
    v1[j] = v0;
  }
  p -= off;
  for (int n = 1; n < N; ++n, p -= off) recursion_step<K, true>(p, jstep, sum, f1, f2, f3, v1, v2, v3);
}

// `count` lines, kLines at a time; in AVX2 registers when `vectorised`
// (adjacent lines four at a time, blocks of 16 rows with a transposition).
void recursive_block(float* data, int count, int N, size_t off, size_t jstep, const GaussianRecursion& f,
                     bool vectorised) {
  int j = 0;
  if (vectorised) {
    const geometry_detail::RecursionCoefficients k{f.filter, f.M};
    if (jstep == 1)
      j = geometry_detail::recursive_columns_avx2(data, count, N, off, k);
    else if (off == 1 && count == kRows) {
      geometry_detail::recursive_rows_avx2(data, N, jstep, k);
      return;
    }
  }
  for (; j + kLines <= count; j += kLines) recursive_lines<kLines>(data + j * jstep, N, off, jstep, f);
  for (; j < count; ++j) recursive_lines<1>(data + j * jstep, N, off, jstep, f);
}

using geometry_detail::LineState;

// Rows n0 .. rows - 1 of a strip's recursion, `step` floats from one row to
// the next, on columns j0 .. count - 1, each its own chain in the library's
// order; the backward steps scale each sample first.
template <bool kBackward>
void strip_rows(float* data, std::ptrdiff_t step, int n0, int rows, int j0, int count, const LineState& st,
                const GaussianRecursion& f) {
  const double sumsq = f.filter[0], sum = sumsq * sumsq, f1 = f.filter[1], f2 = f.filter[2], f3 = f.filter[3];
  for (int n = n0; n < rows; ++n) {
    float* const p = data + n * step;
    for (int j = j0; j < count; ++j) {
      double v0 = p[j];
      if constexpr (kBackward) v0 *= sum;
      v0 += st.v1[j] * f1;
      v0 += st.v2[j] * f2;
      v0 += st.v3[j] * f3;
      p[j] = (float)v0;
      st.v3[j] = st.v2[j];
      st.v2[j] = st.v1[j];
      st.v1[j] = v0;
    }
  }
}

// A strip of the recursion on `count` adjacent columns (see
// forward_columns_avx2() and backward_columns_avx2(), which do the first
// columns when `vectorised`): row by row, each column its own chain in the
// library's order.
void forward_strip(float* data, int count, int rows, size_t off, const LineState& st, bool start,
                   const GaussianRecursion& f, bool vectorised) {
  int j0 = 0;
  if (vectorised)
    j0 = geometry_detail::forward_columns_avx2(data, count, rows, off, st, start,
                                               geometry_detail::RecursionCoefficients{f.filter, f.M});
  const double sumsq = f.filter[0];
  if (start)
    for (int j = j0; j < count; ++j) st.v1[j] = st.v2[j] = st.v3[j] = data[j] / sumsq;
  strip_rows<false>(data, static_cast<std::ptrdiff_t>(off), 0, rows, j0, count, st, f);
}

void backward_strip(float* data, int count, int rows, size_t off, const LineState& st, const float* iplus,
                    const GaussianRecursion& f, bool vectorised) {
  int j0 = 0;
  if (vectorised)
    j0 = geometry_detail::backward_columns_avx2(data, count, rows, off, st, iplus,
                                                geometry_detail::RecursionCoefficients{f.filter, f.M});
  const double sumsq = f.filter[0], sum = sumsq * sumsq, a1 = f.filter[1], a2 = f.filter[2], a3 = f.filter[3];
  const double* const M = f.M;
  if (iplus) {
    for (int j = j0; j < count; ++j) {
      const double uplus = iplus[j] / (1. - a1 - a2 - a3), vplus = uplus / (1. - a1 - a2 - a3),
                   unp = st.v1[j] - uplus, unp1 = st.v2[j] - uplus, unp2 = st.v3[j] - uplus;
      const double v0 = (M[0] * unp + M[1] * unp1 + M[2] * unp2 + vplus) * sum;
      const double w1 = (M[3] * unp + M[4] * unp1 + M[5] * unp2 + vplus) * sum;
      const double w2 = (M[6] * unp + M[7] * unp1 + M[8] * unp2 + vplus) * sum;
      data[j] = (float)v0;
      st.v3[j] = w2;
      st.v2[j] = w1;
      st.v1[j] = v0;
    }
  }
  strip_rows<true>(data, -static_cast<std::ptrdiff_t>(off), iplus ? 1 : 0, rows, j0, count, st, f);
}

// The library's 2x2 symmetric eigen-decomposition and the tensor built from
// it, in the same double arithmetic, with the same narrowing to float.
inline void tensor_from_eigen(float& p0, float& p1, float& p2, float power1, float power2) {
  const double a = p0, b = p1, c = p1, d = p2;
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
  p0 = n1 * ux * ux + n2 * vx * vx;
  p1 = n1 * ux * uy + n2 * vx * vy;
  p2 = n1 * uy * uy + n2 * vy * vy;
}

// One row of the structure tensors: the sum over the channels, in channel
// order, of (ix*ix, ix*iy, iy*iy); the inner pixels in AVX2 registers when
// `vectorised`.
void tensor_row(const FloatImage& img, FloatImage& res, int y, bool vectorised) {
  const int w = img.width(), h = img.height(), channels = img.spectrum();
  const size_t wh = static_cast<size_t>(w) * h;
  const int yp = y > 0 ? y - 1 : 0, yn = y + 1 < h ? y + 1 : h - 1;
  float* const rxx = res.data(0, y, 0, 0);
  float* const rxy = res.data(0, y, 0, 1);
  float* const ryy = res.data(0, y, 0, 2);
  const auto row_of = [&](int c, int yy) { return img.data() + wh * c + static_cast<size_t>(yy) * w; };
  // Channel by channel, as the library's per-channel tensors added in order.
  const auto pixels = [&](int x0, int x1) {
    std::fill(rxx + x0, rxx + x1, 0.0f);
    std::fill(rxy + x0, rxy + x1, 0.0f);
    std::fill(ryy + x0, ryy + x1, 0.0f);
    for (int c = 0; c < channels; ++c) {
      const float* const row = row_of(c, y);
      const float* const above = row_of(c, yp);
      const float* const below = row_of(c, yn);
      for (int x = x0; x < x1; ++x) {
        const int xp = x > 0 ? x - 1 : 0, xn = x + 1 < w ? x + 1 : w - 1;
        const float ix = (row[xn] - row[xp]) / 2;
        const float iy = (below[x] - above[x]) / 2;
        rxx[x] += ix * ix;
        rxy[x] += ix * iy;
        ryy[x] += iy * iy;
      }
    }
  };
  int inner = 0;
  if (vectorised && channels <= kMaxVectorChannels) {
    const float* rows[3 * kMaxVectorChannels] = {};
    for (int c = 0; c < channels; ++c) {
      rows[3 * c] = row_of(c, yp);
      rows[3 * c + 1] = row_of(c, y);
      rows[3 * c + 2] = row_of(c, yn);
    }
    inner = geometry_detail::structure_tensors_avx2(rows, channels, w, rxx, rxy, ryy);
  }
  if (inner == 0) {
    pixels(0, w);
    return;
  }
  pixels(0, 1);
  pixels(1 + inner, w);
}

}  // namespace

GaussianRecursion::GaussianRecursion(float sigma) {
  // The library's blur(sigma) with Neumann boundaries: nothing below 0.1, its
  // Deriche filter up to 0.5 (and for a negative, relative sigma), the
  // van Vliet recursion from there.
  const double nsigma = sigma;
  if (!(sigma >= 0) || (nsigma >= 0.1f && nsigma < 0.5f)) {
    kind = Kind::library;
    return;
  }
  if (nsigma < 0.1f) {
    kind = Kind::none;
    return;
  }
  kind = Kind::recursive;
  const double nnsigma = nsigma;
  const double m0 = 1.16680, m1 = 1.10783, m2 = 1.40586, m1sq = m1 * m1, m2sq = m2 * m2,
               q = (nnsigma < 3.556 ? -0.2568 + 0.5784 * nnsigma + 0.0561 * nnsigma * nnsigma
                                    : 2.5091 + 0.9804 * (nnsigma - 3.556)),
               qsq = q * q, scale = (m0 + q) * (m1sq + m2sq + 2 * m1 * q + qsq),
               b1 = -q * (2 * m0 * m1 + m1sq + m2sq + (2 * m0 + 4 * m1) * q + 3 * qsq) / scale,
               b2 = qsq * (m0 + 2 * m1 + 3 * q) / scale, b3 = -qsq * q / scale, B = (m0 * (m1sq + m2sq)) / scale;
  filter[0] = B;
  filter[1] = -b1;
  filter[2] = -b2;
  filter[3] = -b3;
  const double a1 = filter[1], a2 = filter[2], a3 = filter[3],
               scaleM = 1. / ((1. + a1 - a2 + a3) * (1. - a1 - a2 - a3) * (1. + a2 + (a1 - a3) * a3));
  M[0] = scaleM * (-a3 * a1 + 1. - a3 * a3 - a2);
  M[1] = scaleM * (a3 + a1) * (a2 + a3 * a1);
  M[2] = scaleM * a3 * (a1 + a3 * a2);
  M[3] = scaleM * (a1 + a3 * a2);
  M[4] = -scaleM * (a2 - 1.) * (a2 + a3 * a1);
  M[5] = -scaleM * a3 * (a3 * a1 + a3 * a3 + a2 - 1.);
  M[6] = scaleM * (a3 * a1 + a2 + a1 * a1 - a2 * a2);
  M[7] = scaleM * (a1 * a2 + a3 * a2 * a2 - a1 * a3 * a3 - a3 * a3 * a3 - a3 * a2 + a3);
  M[8] = scaleM * a3 * (a1 + a3 * a2);
}

template <class T>
GeometryEstimate<T>::GeometryEstimate(const cimg_library::CImg<T>& img, float sharpness, float anisotropy, float alpha,
                                      float sigma, bool is_sqrt)
    : img_(img),
      alpha_(alpha),
      sigma_(sigma),
      vectorised_(integration_kernel() == IntegrationKernel::avx2),
      blur_alpha_(alpha),
      blur_sigma_(sigma) {
  const float nsharpness = std::max(sharpness, 1e-5f);
  power1_ = (is_sqrt ? 0.5f : 1) * nsharpness;
  power2_ = power1_ / (1e-7f + 1 - anisotropy);
  if (img.is_empty()) return;
  const size_t need = img.size() / img.spectrum() * 3;
  field_buffer_ = PooledBuffer((need + kAlignFloats) * sizeof(float));
  field_.assign(line_aligned(field_buffer_.as<float>()), img.width(), img.height(), 1, 3, true);
}

template <class T>
void GeometryEstimate<T>::prepare(FloatImage* scratch, unsigned team) {
  team_ = std::max(1u, team);
  largest_square_.assign(team_, 0.0f);
  if (img_.is_empty()) return;
  const size_t need = img_.size();
  float* data;
  if (scratch && scratch->size() >= need + kAlignFloats)
    data = line_aligned(scratch->data());
  else if (scratch && scratch->size() >= need)
    // Not aligned, rather than a buffer of its own: a fresh one costs its
    // page faults in every one-shot run.
    data = scratch->data();
  else {
    smoothed_buffer_ = PooledBuffer((need + kAlignFloats) * sizeof(float));
    data = line_aligned(smoothed_buffer_.as<float>());
  }
  smoothed_.assign(data, img_.width(), img_.height(), 1, img_.spectrum(), true);
  if (blur_alpha_.kind == GaussianRecursion::Kind::recursive && img_.height() > 1)
    // Three lines of doubles and one of floats per channel.
    state_buffer_ = PooledBuffer(img_.size() / img_.height() * (3 * sizeof(double) + sizeof(float)));
}

template <class T>
void GeometryEstimate<T>::library_blur(TeamMember& team, FloatImage& img, float sigma, unsigned slot) {
  // Once, by one member; the others go on to the next image's work or wait
  // at the barrier that follows.
  if (team.index() != slot % team.size()) return;
  try {
    img.blur(sigma);
  } catch (...) {
    error_ = std::current_exception();
  }
}

template <class T>
bool GeometryEstimate<T>::has_phase(int phase) const {
  if (img_.is_empty()) return false;
  switch (phase) {
    case 1: return blur_alpha_.kind == GaussianRecursion::Kind::library;
    case 2: return blur_alpha_.kind == GaussianRecursion::Kind::recursive && img_.height() > 1;
    case 4: return blur_sigma_.kind == GaussianRecursion::Kind::library;
    default: return phase >= 0 && phase < kPhases;
  }
}

template <class T>
void GeometryEstimate<T>::run_phase(TeamMember& team, int phase, unsigned slot) {
  const int w = img_.width(), h = img_.height(), s = img_.spectrum();
  const size_t wh = static_cast<size_t>(w) * h;
  const bool alpha_x = blur_alpha_.kind == GaussianRecursion::Kind::recursive && w > 1;
  const bool sigma_x = blur_sigma_.kind == GaussianRecursion::Kind::recursive && w > 1;
  const bool sigma_y = blur_sigma_.kind == GaussianRecursion::Kind::recursive && h > 1;
  const int row_blocks = (h + kRows - 1) / kRows, col_blocks = (w + kLines * 2 - 1) / (kLines * 2);
  // A member alone takes the steps up to the blurred tensors' rows in two
  // sweeps over the rows, each block of rows used while its caches hold it.
  // Decided by the team prepared for, not by the members there are: on a
  // team started as its helpers are made, phase 0 runs before the team
  // knows whether the system refused some of them.
  const bool alone = team_ == 1 && blur_alpha_.kind != GaussianRecursion::Kind::library;
  if (alone && (phase == 2 || phase == 3)) return;
  switch (phase) {
    case 0:
      if (alone) {
        sweep_rows();
        break;
      }
      // The float copy, each block of rows blurred along x at once.
      team.for_bands(0, row_blocks * s, 1, [&](long kk) {
        const int k = static_cast<int>(kk), c = k / row_blocks, y0 = (k % row_blocks) * kRows,
                  rows = std::min(kRows, h - y0);
        float* const dst = smoothed_.data(0, y0, 0, c);
        const T* const src = img_.data(0, y0, 0, c);
        for (size_t i = 0; i < static_cast<size_t>(rows) * w; ++i) dst[i] = src[i];
        if (alpha_x) recursive_block(dst, rows, w, 1, static_cast<size_t>(w), blur_alpha_, vectorised_);
      });
      break;
    case 1: library_blur(team, smoothed_, alpha_, slot); break;
    case 2:
      team.for_bands(0, col_blocks * s, 1, [&](long kk) {
        const int k = static_cast<int>(kk), c = k / col_blocks, x0 = (k % col_blocks) * kLines * 2,
                  cols = std::min(kLines * 2, w - x0);
        recursive_block(smoothed_.data(x0, 0, 0, c), cols, h, static_cast<size_t>(w), 1, blur_alpha_, vectorised_);
      });
      break;
    case 3:
      // The structure tensors, each block of rows blurred along x at once.
      team.for_bands(0, row_blocks, 1, [&](long k) {
        const int y0 = static_cast<int>(k) * kRows, rows = std::min(kRows, h - y0);
        for (int y = y0; y < y0 + rows; ++y) tensor_row(smoothed_, field_, y, vectorised_);
        if (sigma_x)
          for (int c = 0; c < 3; ++c)
            recursive_block(field_.data(0, y0, 0, c), rows, w, 1, static_cast<size_t>(w), blur_sigma_, vectorised_);
      });
      break;
    case 4: library_blur(team, field_, sigma_, slot); break;
    case 5: {
      // Blocks of columns blurred along y, then turned into diffusion tensors.
      float* const p0 = field_.data();
      float* const p1 = p0 + wh;
      float* const p2 = p1 + wh;
      team.for_bands(0, col_blocks, 1, [&](long k) {
        const int x0 = static_cast<int>(k) * kLines * 2, cols = std::min(kLines * 2, w - x0);
        if (sigma_y)
          for (int c = 0; c < 3; ++c)
            recursive_block(field_.data(x0, 0, 0, c), cols, h, static_cast<size_t>(w), 1, blur_sigma_, vectorised_);
        for (int y = 0; y < h; ++y) {
          const size_t row = static_cast<size_t>(y) * w;
          int x = x0;
          if (vectorised_)
            x += geometry_detail::tensors_from_eigen_avx2(p0 + row + x0, p1 + row + x0, p2 + row + x0, cols, power1_,
                                                          power2_);
          for (; x < x0 + cols; ++x) tensor_from_eigen(p0[row + x], p1[row + x], p2[row + x], power1_, power2_);
        }
        if (!find_square_) return;
        float& largest = largest_square_[team.index()];
        for (int y = 0; y < h; ++y) {
          const size_t row = static_cast<size_t>(y) * w;
          for (int x = x0; x < x0 + cols; ++x) {
            const float f = tensor_bound_square(p0[row + x], p1[row + x], p2[row + x]);
            if (f > largest) largest = f;
          }
        }
      });
    } break;
  }
}

template <class T>
void GeometryEstimate<T>::sweep_rows() {
  // Down the image, each block of rows: the float copy, its blur along x and
  // the forward steps of the blur along y, the columns' histories carried
  // from block to block. Then up the image: the backward steps down to the
  // row above a block of tensor rows (whose centred differences reach one
  // row either way), the tensors and their blur along x.
  const int w = img_.width(), h = img_.height(), s = img_.spectrum();
  const size_t wh = static_cast<size_t>(w) * h, off = static_cast<size_t>(w);
  const bool alpha_x = blur_alpha_.kind == GaussianRecursion::Kind::recursive && w > 1;
  const bool alpha_y = blur_alpha_.kind == GaussianRecursion::Kind::recursive && h > 1;
  const bool sigma_x = blur_sigma_.kind == GaussianRecursion::Kind::recursive && w > 1;
  const int row_blocks = (h + kRows - 1) / kRows;
  double* const history = alpha_y ? state_buffer_.as<double>() : nullptr;
  float* const last_rows = alpha_y ? reinterpret_cast<float*>(history + 3 * wh / h * s) : nullptr;
  const auto state = [&](int c) {
    double* const v = history + 3 * off * c;
    return LineState{v, v + off, v + 2 * off};
  };
  for (int b = 0; b < row_blocks; ++b) {
    const int y0 = b * kRows, rows = std::min(kRows, h - y0);
    for (int c = 0; c < s; ++c) {
      float* const dst = smoothed_.data(0, y0, 0, c);
      const T* const src = img_.data(0, y0, 0, c);
      for (size_t i = 0; i < static_cast<size_t>(rows) * w; ++i) dst[i] = src[i];
      if (alpha_x) recursive_block(dst, rows, w, 1, off, blur_alpha_, vectorised_);
      if (!alpha_y) continue;
      // The last row's values before the forward steps: Triggs' boundary.
      if (y0 + rows == h) std::copy(dst + (rows - 1) * off, dst + rows * off, last_rows + off * c);
      forward_strip(dst, w, rows, off, state(c), b == 0, blur_alpha_, vectorised_);
    }
  }
  int final_from = h;  // the rows from here down hold their blurred values
  for (int b = row_blocks - 1; b >= 0; --b) {
    const int t0 = b * kRows, t1 = std::min(t0 + kRows, h), need = std::max(t0 - 1, 0);
    if (alpha_y && need < final_from) {
      for (int c = 0; c < s; ++c)
        backward_strip(smoothed_.data(0, final_from - 1, 0, c), w, final_from - need, off, state(c),
                       final_from == h ? last_rows + off * c : nullptr, blur_alpha_, vectorised_);
      final_from = need;
    }
    for (int y = t0; y < t1; ++y) tensor_row(smoothed_, field_, y, vectorised_);
    if (sigma_x)
      for (int c = 0; c < 3; ++c)
        recursive_block(field_.data(0, t0, 0, c), t1 - t0, w, 1, off, blur_sigma_, vectorised_);
  }
}

template <class T>
float GeometryEstimate<T>::largest_square() const {
  return largest_square_.empty() ? 0.0f : *std::max_element(largest_square_.begin(), largest_square_.end());
}

template <class T>
void GeometryEstimate<T>::run_on_team(TeamMember& team) {
  GeometryEstimate* self = this;
  run_geometries_on_team(team, &self, 1);
}

template <class T>
void run_geometries_on_team(TeamMember& team, GeometryEstimate<T>* const* estimates, size_t count) {
  for (int phase = 0; phase < GeometryEstimate<T>::kPhases; ++phase) {
    bool any = false;
    for (size_t i = 0; i < count; ++i)
      if (estimates[i]->has_phase(phase)) {
        // No barrier between the images: a member done with one image's
        // share takes work of the next.
        estimates[i]->run_phase(team, phase, static_cast<unsigned>(i));
        any = true;
      }
    if (any) team.barrier();
  }
}

TensorField summed_structure_tensors(const FloatImage& img) {
  TensorField res(img.width(), img.height(), 1, 3);
  if (img.is_empty()) return res;
#ifdef VORLIX_USE_OPENMP
#pragma omp parallel for schedule(static)
#endif
  for (int y = 0; y < img.height(); ++y) tensor_row(img, res, y, false);
  return res;
}

template <class T>
TensorField restoration_geometry(const cimg_library::CImg<T>& img, float sharpness, float anisotropy, float alpha,
                                 float sigma, bool is_sqrt, unsigned threads) {
  if (img.is_empty()) return TensorField();
  GeometryEstimate geometry(img, sharpness, anisotropy, alpha, sigma, is_sqrt);
  geometry.prepare(nullptr, threads);
  run_team(threads, [&](TeamMember& team) { geometry.run_on_team(team); });
  geometry.rethrow();
  return TensorField(geometry.field(), false);  // a copy: the field's buffer goes back to the pool
}

template class GeometryEstimate<unsigned char>;
template class GeometryEstimate<float>;
template void run_geometries_on_team(TeamMember&, GeometryEstimate<unsigned char>* const*, size_t);
template void run_geometries_on_team(TeamMember&, GeometryEstimate<float>* const*, size_t);
template TensorField restoration_geometry(const Image&, float, float, float, float, bool, unsigned);
template TensorField restoration_geometry(const DeepImage&, float, float, float, float, bool, unsigned);

}  // namespace vorlix
