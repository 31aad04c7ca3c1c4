// The geometry's recursions in AVX2 registers, four lines of doubles each.
// Built with -mavx2 and without FMA: every lane's arithmetic is the
// library's, operation for operation (see geometry_rows.h); everything here
// but the two entry points has internal linkage.
#include "restore/geometry_rows.h"

#if defined(__x86_64__)

#include <immintrin.h>
#include <math.h>

#include <type_traits>

namespace vorlix::geometry_detail {

namespace {

struct Constants {
  __m256d sumsq, sum, f1, f2, f3, denominator, M[9];
  explicit Constants(const RecursionCoefficients& f) {
    const double s = f.filter[0];
    sumsq = _mm256_set1_pd(s);
    sum = _mm256_set1_pd(s * s);
    f1 = _mm256_set1_pd(f.filter[1]);
    f2 = _mm256_set1_pd(f.filter[2]);
    f3 = _mm256_set1_pd(f.filter[3]);
    denominator = _mm256_set1_pd(1. - f.filter[1] - f.filter[2] - f.filter[3]);
    for (int i = 0; i < 9; ++i) M[i] = _mm256_set1_pd(f.M[i]);
  }
};

// G groups of four lines, whose samples at one position lie side by side.
template <int G>
struct Lines {
  __m256d v1[G], v2[G], v3[G];

  static void load(const float* p, __m256d* x) {
    for (int g = 0; g < G; ++g) x[g] = _mm256_cvtps_pd(_mm_loadu_ps(p + 4 * g));
  }
  static void store(float* p, const __m256d* x) {
    for (int g = 0; g < G; ++g) _mm_storeu_ps(p + 4 * g, _mm256_cvtpd_ps(x[g]));
  }

  // The history kept between two strips of rows: the last three outputs of
  // each line, 4G doubles apiece.
  void load_state(const LineState& st) {
    for (int g = 0; g < G; ++g) {
      v1[g] = _mm256_loadu_pd(st.v1 + 4 * g);
      v2[g] = _mm256_loadu_pd(st.v2 + 4 * g);
      v3[g] = _mm256_loadu_pd(st.v3 + 4 * g);
    }
  }
  void store_state(const LineState& st) const {
    for (int g = 0; g < G; ++g) {
      _mm256_storeu_pd(st.v1 + 4 * g, v1[g]);
      _mm256_storeu_pd(st.v2 + 4 * g, v2[g]);
      _mm256_storeu_pd(st.v3 + 4 * g, v3[g]);
    }
  }

  // The history before the first sample: the first sample over B.
  [[gnu::always_inline]] void start(const float* first, const Constants& k) {
    __m256d x[G];
    load(first, x);
    for (int g = 0; g < G; ++g) v1[g] = v2[g] = v3[g] = _mm256_div_pd(x[g], k.sumsq);
  }

  // One sample: forward as it is, backward scaled by B^2 first.
  template <bool Scaled>
  [[gnu::always_inline]] void step(float* p, const Constants& k) {
    __m256d x[G];
    load(p, x);
    for (int g = 0; g < G; ++g) {
      __m256d v0 = x[g];
      if constexpr (Scaled) v0 = _mm256_mul_pd(v0, k.sum);
      v0 = _mm256_add_pd(v0, _mm256_mul_pd(v1[g], k.f1));
      v0 = _mm256_add_pd(v0, _mm256_mul_pd(v2[g], k.f2));
      v0 = _mm256_add_pd(v0, _mm256_mul_pd(v3[g], k.f3));
      x[g] = v0;
      v3[g] = v2[g];
      v2[g] = v1[g];
      v1[g] = v0;
    }
    store(p, x);
  }

  // Triggs' boundary at the last sample, from its value before the forward
  // pass (`last_in`); stores the new last sample to `last_out`.
  [[gnu::always_inline]] void turn(const float* last_in, float* last_out, const Constants& k) {
    __m256d iplus[G], out[G];
    load(last_in, iplus);
    for (int g = 0; g < G; ++g) {
      const __m256d uplus = _mm256_div_pd(iplus[g], k.denominator), vplus = _mm256_div_pd(uplus, k.denominator),
                    unp = _mm256_sub_pd(v1[g], uplus), unp1 = _mm256_sub_pd(v2[g], uplus),
                    unp2 = _mm256_sub_pd(v3[g], uplus);
      const auto row = [&](int r) {
        __m256d s = _mm256_add_pd(_mm256_mul_pd(k.M[3 * r], unp), _mm256_mul_pd(k.M[3 * r + 1], unp1));
        s = _mm256_add_pd(s, _mm256_mul_pd(k.M[3 * r + 2], unp2));
        return _mm256_mul_pd(_mm256_add_pd(s, vplus), k.sum);
      };
      const __m256d v0 = row(0), w1 = row(1), w2 = row(2);
      out[g] = v0;
      v3[g] = w2;
      v2[g] = w1;
      v1[g] = v0;
    }
    store(last_out, out);
  }
};

// The whole recursion on lines whose samples at one position are the 4G
// floats from data + n * off.
template <int G>
void columns(float* data, int N, size_t off, const Constants& k) {
  Lines<G> lines;
  float last[4 * G];
  for (int j = 0; j < 4 * G; ++j) last[j] = data[static_cast<size_t>(N - 1) * off + j];
  lines.start(data, k);
  for (int n = 0; n < N; ++n) lines.template step<false>(data + n * off, k);
  lines.turn(last, data + static_cast<size_t>(N - 1) * off, k);
  for (int n = N - 2; n >= 0; --n) lines.template step<true>(data + n * off, k);
}

// A strip of `rows` samples of the lines whose samples at one position are
// the 4G floats from data + n * off, resumed from and left in `st` (offset
// to these lines): forward from data down (`start`: the first of all,
// whose history is set from it), or backward from data up (`iplus`: the
// last of all, which takes Triggs' boundary from these inputs first).
template <int G>
void forward_strip(float* data, int rows, size_t off, const LineState& st, bool start, const Constants& k) {
  Lines<G> lines;
  if (start)
    lines.start(data, k);
  else
    lines.load_state(st);
  for (int n = 0; n < rows; ++n) lines.template step<false>(data + n * off, k);
  lines.store_state(st);
}

template <int G>
void backward_strip(float* data, int rows, size_t off, const LineState& st, const float* iplus, const Constants& k) {
  Lines<G> lines;
  lines.load_state(st);
  int n = 0;
  if (iplus) {
    lines.turn(iplus, data, k);
    n = 1;
  }
  for (; n < rows; ++n) lines.template step<true>(data - n * off, k);
  lines.store_state(st);
}

template <bool Forward>
int strip_columns(float* data, int count, int rows, size_t off, const LineState& st, bool first, const float* iplus,
                  const RecursionCoefficients& f) {
  const Constants k(f);
  int j = 0;
  const auto one = [&](auto groups) {
    constexpr int G = decltype(groups)::value;
    const LineState at{st.v1 + j, st.v2 + j, st.v3 + j};
    if constexpr (Forward)
      forward_strip<G>(data + j, rows, off, at, first, k);
    else
      backward_strip<G>(data + j, rows, off, at, iplus ? iplus + j : nullptr, k);
    j += 4 * G;
  };
  while (j + 16 <= count) one(std::integral_constant<int, 4>{});
  while (j + 8 <= count) one(std::integral_constant<int, 2>{});
  while (j + 4 <= count) one(std::integral_constant<int, 1>{});
  return j;
}

// Eight rows of eight floats, row r at in + r * in_stride, into eight
// columns, column c at out + c * out_stride (and back, with the strides
// swapped).
inline void transpose8(const float* in, size_t in_stride, float* out, size_t out_stride) {
  __m256 r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(in + i * in_stride);
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]),
               t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]),
               t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]),
               t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xee),
               s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xee),
               s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xee),
               s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xee);
  _mm256_storeu_ps(out + 0 * out_stride, _mm256_permute2f128_ps(s0, s4, 0x20));
  _mm256_storeu_ps(out + 1 * out_stride, _mm256_permute2f128_ps(s1, s5, 0x20));
  _mm256_storeu_ps(out + 2 * out_stride, _mm256_permute2f128_ps(s2, s6, 0x20));
  _mm256_storeu_ps(out + 3 * out_stride, _mm256_permute2f128_ps(s3, s7, 0x20));
  _mm256_storeu_ps(out + 4 * out_stride, _mm256_permute2f128_ps(s0, s4, 0x31));
  _mm256_storeu_ps(out + 5 * out_stride, _mm256_permute2f128_ps(s1, s5, 0x31));
  _mm256_storeu_ps(out + 6 * out_stride, _mm256_permute2f128_ps(s2, s6, 0x31));
  _mm256_storeu_ps(out + 7 * out_stride, _mm256_permute2f128_ps(s3, s7, 0x31));
}

constexpr int kChunk = 64;  // samples of the 16 rows turned into columns at once

// Samples c0 .. c0 + len - 1 of the 16 rows into columns of `chunk` (sample
// c0 + i of row j at chunk[i * 16 + j]), and back.
void rows_to_chunk(const float* data, size_t jstep, int c0, int len, float* chunk) {
  int i = 0;
  for (; i + 8 <= len; i += 8)
    for (int half = 0; half < 2; ++half)
      transpose8(data + half * 8 * jstep + c0 + i, jstep, chunk + i * 16 + half * 8, 16);
  for (; i < len; ++i)
    for (int j = 0; j < 16; ++j) chunk[i * 16 + j] = data[j * jstep + c0 + i];
}

void chunk_to_rows(const float* chunk, float* data, size_t jstep, int c0, int len) {
  int i = 0;
  for (; i + 8 <= len; i += 8)
    for (int half = 0; half < 2; ++half)
      transpose8(chunk + i * 16 + half * 8, 16, data + half * 8 * jstep + c0 + i, jstep);
  for (; i < len; ++i)
    for (int j = 0; j < 16; ++j) data[j * jstep + c0 + i] = chunk[i * 16 + j];
}

}  // namespace

int recursive_columns_avx2(float* data, int count, int N, size_t off, const RecursionCoefficients& f) {
  const Constants k(f);
  int j = 0;
  // Four groups keep the additions' latency covered; fewer at the edges.
  for (; j + 16 <= count; j += 16) columns<4>(data + j, N, off, k);
  for (; j + 8 <= count; j += 8) columns<2>(data + j, N, off, k);
  for (; j + 4 <= count; j += 4) columns<1>(data + j, N, off, k);
  return j;
}

int forward_columns_avx2(float* data, int count, int rows, size_t off, const LineState& st, bool start,
                         const RecursionCoefficients& f) {
  return strip_columns<true>(data, count, rows, off, st, start, nullptr, f);
}

int backward_columns_avx2(float* data, int count, int rows, size_t off, const LineState& st, const float* iplus,
                          const RecursionCoefficients& f) {
  return strip_columns<false>(data, count, rows, off, st, false, iplus, f);
}

void recursive_rows_avx2(float* data, int N, size_t jstep, const RecursionCoefficients& f) {
  const Constants k(f);
  Lines<4> lines;
  alignas(32) float chunk[kChunk * 16];
  float first[16], last[16], turned[16];
  for (int j = 0; j < 16; ++j) {
    first[j] = data[j * jstep];
    last[j] = data[j * jstep + N - 1];
  }
  lines.start(first, k);
  for (int c0 = 0; c0 < N; c0 += kChunk) {
    const int len = N - c0 < kChunk ? N - c0 : kChunk;
    rows_to_chunk(data, jstep, c0, len, chunk);
    for (int i = 0; i < len; ++i) lines.template step<false>(chunk + i * 16, k);
    chunk_to_rows(chunk, data, jstep, c0, len);
  }
  lines.turn(last, turned, k);
  for (int j = 0; j < 16; ++j) data[j * jstep + N - 1] = turned[j];
  for (int c1 = N - 1; c1 > 0;) {
    const int c0 = c1 - kChunk > 0 ? c1 - kChunk : 0, len = c1 - c0;
    rows_to_chunk(data, jstep, c0, len, chunk);
    for (int i = len - 1; i >= 0; --i) lines.template step<true>(chunk + i * 16, k);
    chunk_to_rows(chunk, data, jstep, c0, len);
    c1 = c0;
  }
}

int tensors_from_eigen_avx2(float* p0, float* p1, float* p2, int count, float power1, float power2) {
  const __m256d zero = _mm256_setzero_pd(), half = _mm256_set1_pd(0.5), four = _mm256_set1_pd(4);
  const __m128 zero_f = _mm_setzero_ps(), one_f = _mm_set1_ps(1.0f);
  // A run of tensors at a time: first every eigen-decomposition (independent
  // chains of square roots and divisions the processor overlaps), then the
  // powers, then the tensors; with the powers' calls between them each
  // decomposition waited for the one before.
  constexpr int kRun = 64;
  alignas(32) float s[kRun], vec0s[kRun], vec2s[kRun], n1[kRun], n2[kRun];
  int x = 0;
  for (; x + 4 <= count; x += kRun) {
    const int run = count - x < kRun ? (count - x) & ~3 : kRun;
    for (int i = 0; i < run; i += 4) {
      const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(p0 + x + i)), b = _mm256_cvtps_pd(_mm_loadu_ps(p1 + x + i)),
                    d = _mm256_cvtps_pd(_mm_loadu_ps(p2 + x + i));
      const __m256d e = _mm256_add_pd(a, d),
                    disc = _mm256_sub_pd(_mm256_mul_pd(e, e),
                                         _mm256_mul_pd(four, _mm256_sub_pd(_mm256_mul_pd(a, d), _mm256_mul_pd(b, b))));
      // std::max(disc, 0.0): disc unless it is below 0.
      const __m256d f = _mm256_sqrt_pd(_mm256_max_pd(zero, disc));
      const __m256d l1d = _mm256_mul_pd(half, _mm256_sub_pd(e, f)), l2d = _mm256_mul_pd(half, _mm256_add_pd(e, f));
      const __m256d t = _mm256_sub_pd(l2d, a),
                    n = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(t, t), _mm256_mul_pd(b, b)));
      const __m128 positive = _mm256_cvtpd_ps(_mm256_cmp_pd(n, zero, _CMP_GT_OQ));
      const __m128 val0 = _mm256_cvtpd_ps(l2d), val1 = _mm256_cvtpd_ps(l1d);
      // A lane whose n is 0 takes (1, 0); its quotients are not used.
      _mm_store_ps(vec0s + i, _mm_blendv_ps(one_f, _mm256_cvtpd_ps(_mm256_div_pd(b, n)), positive));
      _mm_store_ps(vec2s + i, _mm_blendv_ps(zero_f, _mm256_cvtpd_ps(_mm256_div_pd(t, n)), positive));
      // x > 0 ? x : 0, NaN to 0 as there.
      const __m128 l1 = _mm_max_ps(val1, zero_f), l2 = _mm_max_ps(val0, zero_f);
      _mm_store_ps(s + i, _mm_add_ps(_mm_add_ps(one_f, l1), l2));
    }
    for (int i = 0; i < run; ++i) {
      n1[i] = powf(s[i], -power1);
      n2[i] = powf(s[i], -power2);
    }
    for (int i = 0; i < run; i += 4) {
      const __m128 vec0 = _mm_load_ps(vec0s + i), vec2 = _mm_load_ps(vec2s + i);
      const __m128 vec1 = _mm_xor_ps(vec2, _mm_set1_ps(-0.0f)), vec3 = vec0;
      const __m128 ux = vec1, uy = vec3, vx = vec0, vy = vec2;
      const __m128 m1 = _mm_load_ps(n1 + i), m2 = _mm_load_ps(n2 + i);
      _mm_storeu_ps(p0 + x + i, _mm_add_ps(_mm_mul_ps(_mm_mul_ps(m1, ux), ux), _mm_mul_ps(_mm_mul_ps(m2, vx), vx)));
      _mm_storeu_ps(p1 + x + i, _mm_add_ps(_mm_mul_ps(_mm_mul_ps(m1, ux), uy), _mm_mul_ps(_mm_mul_ps(m2, vx), vy)));
      _mm_storeu_ps(p2 + x + i, _mm_add_ps(_mm_mul_ps(_mm_mul_ps(m1, uy), uy), _mm_mul_ps(_mm_mul_ps(m2, vy), vy)));
    }
    if (run < kRun) return x + run;
  }
  return x;
}

int structure_tensors_avx2(const float* const* rows, int channels, int w, float* rxx, float* rxy, float* ryy) {
  const __m256 half = _mm256_set1_ps(0.5f);
  int x = 1;
  for (; x + 8 <= w - 1; x += 8) {
    __m256 xx = _mm256_setzero_ps(), xy = _mm256_setzero_ps(), yy = _mm256_setzero_ps();
    for (int c = 0; c < channels; ++c) {
      const float* const above = rows[3 * c];
      const float* const row = rows[3 * c + 1];
      const float* const below = rows[3 * c + 2];
      // Halving is exact, so it gives the bytes of a division by 2.
      const __m256 ix = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(row + x + 1), _mm256_loadu_ps(row + x - 1)), half);
      const __m256 iy = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(below + x), _mm256_loadu_ps(above + x)), half);
      xx = _mm256_add_ps(xx, _mm256_mul_ps(ix, ix));
      xy = _mm256_add_ps(xy, _mm256_mul_ps(ix, iy));
      yy = _mm256_add_ps(yy, _mm256_mul_ps(iy, iy));
    }
    _mm256_storeu_ps(rxx + x, xx);
    _mm256_storeu_ps(rxy + x, xy);
    _mm256_storeu_ps(ryy + x, yy);
  }
  return x - 1;
}

}  // namespace vorlix::geometry_detail

#else

namespace vorlix::geometry_detail {
int recursive_columns_avx2(float*, int, int, size_t, const RecursionCoefficients&) { return 0; }
void recursive_rows_avx2(float*, int, size_t, const RecursionCoefficients&) {}
int tensors_from_eigen_avx2(float*, float*, float*, int, float, float) { return 0; }
int structure_tensors_avx2(const float* const*, int, int, float*, float*, float*) { return 0; }
int forward_columns_avx2(float*, int, int, size_t, const LineState&, bool, const RecursionCoefficients&) { return 0; }
int backward_columns_avx2(float*, int, int, size_t, const LineState&, const float*, const RecursionCoefficients&) {
  return 0;
}
}  // namespace vorlix::geometry_detail

#endif
