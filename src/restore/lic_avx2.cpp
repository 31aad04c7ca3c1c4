// The nearest-neighbour integration in the eight lanes of AVX2 registers.
// Built with -mavx2 and without FMA: every lane's arithmetic is the
// library's, operation for operation. Only plain data crosses into this file
// (see lic_rows.h); everything here has internal linkage.
#include "restore/lic_rows.h"

#if defined(__x86_64__)

#include <immintrin.h>
#include <math.h>

namespace vorlix::lic_detail {

namespace {

// The sample of channel c of every lane's pixel i, as the library reads it
// (8-bit: the byte, converted to float where it is used as one).
template <bool Bytes>
struct Samples;

template <>
struct Samples<true> {
  __m256i word;
  [[gnu::always_inline]] void clear() { word = _mm256_setzero_si256(); }
  [[gnu::always_inline]] void gather(const NearestView& a, __m256i i, __m256i mask) {
    word = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(a.packed), i, mask, 4);
  }
  // The eight pixels from i on (those in `mask`).
  [[gnu::always_inline]] void load(const NearestView& a, size_t i, __m256i mask) {
    word = _mm256_maskload_epi32(reinterpret_cast<const int*>(a.packed + i), mask);
  }
  [[gnu::always_inline]] __m256i integer(int c) const {
    return _mm256_and_si256(_mm256_srli_epi32(word, 8 * c), _mm256_set1_epi32(0xff));
  }
  [[gnu::always_inline]] __m256 value(int c) const { return _mm256_cvtepi32_ps(integer(c)); }
};

template <>
struct Samples<false> {
  __m256 plane[4];
  int count;
  [[gnu::always_inline]] void clear() {
    for (__m256& p : plane) p = _mm256_setzero_ps();
  }
  [[gnu::always_inline]] void gather(const NearestView& a, __m256i i, __m256i mask) {
    for (int c = 0; c < count; ++c)
      plane[c] = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), a.planes + a.whd * c, i, _mm256_castsi256_ps(mask), 4);
  }
  [[gnu::always_inline]] void load(const NearestView& a, size_t i, __m256i mask) {
    for (int c = 0; c < count; ++c) plane[c] = _mm256_maskload_ps(a.planes + a.whd * c + i, mask);
  }
  [[gnu::always_inline]] __m256 value(int c) const { return plane[c]; }
};

// The accumulators of one channel, or of the weight: integers for the
// unweighted 8-bit steps, floats otherwise.
template <bool Int>
struct Sum;

template <>
struct Sum<true> {
  __m256i s = _mm256_setzero_si256();
  [[gnu::always_inline]] __m256 as_float() const { return _mm256_cvtepi32_ps(s); }
};

template <>
struct Sum<false> {
  __m256 s = _mm256_setzero_ps();
  [[gnu::always_inline]] __m256 as_float() const { return s; }
};

// What every lane of one angle reads, by value in registers.
struct Constants {
  __m256 zero, half, dl, dx1, dy1, s2a, gp, two, lane;
  __m256i width, lane_index;
  explicit Constants(const NearestView& a)
      : zero(_mm256_setzero_ps()),
        half(_mm256_set1_ps(0.5f)),
        dl(_mm256_set1_ps(a.dl)),
        dx1(_mm256_set1_ps(static_cast<float>(a.width - 1))),
        dy1(_mm256_set1_ps(static_cast<float>(a.height - 1))),
        s2a(_mm256_set1_ps(a.sqrt2amplitude)),
        gp(_mm256_set1_ps(a.gauss_prec)),
        two(_mm256_set1_ps(2.0f)),
        lane(_mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7)),
        width(_mm256_set1_epi32(a.width)),
        lane_index(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)) {}
};

// The streamlines of eight neighbouring pixels of a row, in step: a lane
// whose line has ended stays ended (its position no longer moves, or its
// distance has passed its length) and adds nothing more. Lines of
// neighbouring pixels are alike in length, so few lanes wait long.
template <int C, bool Bytes, bool Fast, bool Int>
struct Lanes {
  __m256 X, Y, L, length, fsigma2;
  Sum<Int> val[C], S;
  __m256i valid;
  size_t first;  // the pixel of lane 0
  bool whole;    // all eight lanes are pixels of the row

  // Begins the pixels x .. x + 7 of row y (those of the row) as the library
  // does.
  [[gnu::always_inline]] void begin(const NearestView& a, const Constants& k, int x, int y) {
    first = static_cast<size_t>(y) * a.width + x;
    const int left = a.width - x;
    whole = left >= 8;
    valid = _mm256_cmpgt_epi32(_mm256_set1_epi32(left), k.lane_index);
    const __m256 n = whole ? _mm256_loadu_ps(a.n + first) : _mm256_maskload_ps(a.n + first, valid);
    const __m256 fsigma = _mm256_mul_ps(n, k.s2a);
    fsigma2 = _mm256_mul_ps(_mm256_mul_ps(k.two, fsigma), fsigma);
    length = _mm256_mul_ps(k.gp, fsigma);
    // Lanes past the row start outside the image, and so have ended.
    X = _mm256_blendv_ps(_mm256_set1_ps(-1.0f), _mm256_add_ps(_mm256_set1_ps(static_cast<float>(x)), k.lane),
                         _mm256_castsi256_ps(valid));
    Y = _mm256_set1_ps(static_cast<float>(y));
    L = k.zero;
    S = {};
    for (int c = 0; c < C; ++c) val[c] = {};
  }

  // One step of the lanes still on their line; false when none is.
  [[gnu::always_inline]] bool advance(const NearestView& a, const Constants& k) {
    const __m256 on = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(L, length, _CMP_LT_OQ),
                      _mm256_and_ps(_mm256_cmp_ps(X, k.zero, _CMP_GE_OQ), _mm256_cmp_ps(X, k.dx1, _CMP_LE_OQ))),
        _mm256_and_ps(_mm256_cmp_ps(Y, k.zero, _CMP_GE_OQ), _mm256_cmp_ps(Y, k.dy1, _CMP_LE_OQ)));
    const unsigned lanes_on = static_cast<unsigned>(_mm256_movemask_ps(on));
    if (!lanes_on) return false;
    const __m256i mask = _mm256_castps_si256(on);
    const __m256i cx = _mm256_cvttps_epi32(_mm256_add_ps(X, k.half)),
                  cy = _mm256_cvttps_epi32(_mm256_add_ps(Y, k.half));
    const __m256i i = _mm256_add_epi32(_mm256_mullo_epi32(cy, k.width), cx);
    // Ended lanes gather zeros: their position, sums and weight stay.
    const __m256 u = _mm256_mask_i32gather_ps(k.zero, a.u, i, on, 4), v = _mm256_mask_i32gather_ps(k.zero, a.v, i, on, 4);
    Samples<Bytes> p;
    if constexpr (!Bytes) p.count = C;
    p.gather(a, i, mask);
    if constexpr (Fast) {
      if constexpr (Int) {
        static_assert(Bytes);
        for (int c = 0; c < C; ++c) val[c].s = _mm256_add_epi32(val[c].s, p.integer(c));
        S.s = _mm256_sub_epi32(S.s, mask);
      } else {
        for (int c = 0; c < C; ++c) val[c].s = _mm256_add_ps(val[c].s, p.value(c));
        S.s = _mm256_add_ps(S.s, _mm256_and_ps(on, _mm256_set1_ps(1.0f)));
      }
    } else {
      alignas(32) float e[8];
      const __m256 minus_l = _mm256_xor_ps(L, _mm256_set1_ps(-0.0f));
      _mm256_store_ps(e, _mm256_div_ps(_mm256_mul_ps(minus_l, L), fsigma2));
      for (int j = 0; j < 8; ++j) e[j] = lanes_on >> j & 1 ? expf(e[j]) : 0.0f;
      const __m256 coef = _mm256_load_ps(e);
      for (int c = 0; c < C; ++c) val[c].s = _mm256_add_ps(val[c].s, _mm256_mul_ps(coef, p.value(c)));
      S.s = _mm256_add_ps(S.s, coef);
    }
    X = _mm256_add_ps(X, u);
    Y = _mm256_add_ps(Y, v);
    L = _mm256_add_ps(L, k.dl);
    return true;
  }

  // Every pixel gets the mean along its line, or keeps its value where the
  // weights summed to nothing.
  [[gnu::always_inline]] void finish(const NearestView& a, const Constants& k) const {
    const __m256 s = S.as_float();
    const __m256 weighed = _mm256_cmp_ps(s, k.zero, _CMP_GT_OQ);
    Samples<Bytes> own;
    if constexpr (!Bytes) own.count = C;
    own.clear();
    if (_mm256_movemask_ps(weighed) != 0xff) own.load(a, first, valid);
    float* d = a.res + first;
    for (int c = 0; c < C; ++c, d += a.whd) {
      __m256 out = _mm256_blendv_ps(own.value(c), _mm256_div_ps(val[c].as_float(), s), weighed);
      if (whole) {
        if (!a.first) out = _mm256_add_ps(_mm256_loadu_ps(d), out);
        _mm256_storeu_ps(d, out);
      } else {
        if (!a.first) out = _mm256_add_ps(_mm256_maskload_ps(d, valid), out);
        _mm256_maskstore_ps(d, valid, out);
      }
    }
  }
};

// Two sets of lanes take turns, so the latency of one set's gathers hides
// behind the other's work.
template <int C, bool Bytes, bool Fast, bool Int>
void rows(const NearestView& a, int y0, int y1) {
  const Constants k(a);
  int x = 0, y = y0;
  auto start = [&](Lanes<C, Bytes, Fast, Int>& g) {
    if (y >= y1) return false;
    g.begin(a, k, x, y);
    x += 8;
    if (x >= a.width) {
      x = 0;
      ++y;
    }
    return true;
  };
  Lanes<C, Bytes, Fast, Int> p, q;
  bool on_p = start(p), on_q = start(q);
  while (on_p && on_q) {
    if (!p.advance(a, k)) {
      p.finish(a, k);
      on_p = start(p);
    }
    if (!q.advance(a, k)) {
      q.finish(a, k);
      on_q = start(q);
    }
  }
  if (on_q) {
    p = q;
    on_p = true;
  }
  while (on_p)
    if (!p.advance(a, k)) {
      p.finish(a, k);
      on_p = start(p);
    }
}

template <int C, bool Bytes>
void typed_rows(const NearestView& a, int y0, int y1) {
  if (!a.fast)
    rows<C, Bytes, false, false>(a, y0, y1);
  else if constexpr (Bytes) {
    if (a.integer)
      rows<C, true, true, true>(a, y0, y1);
    else
      rows<C, true, true, false>(a, y0, y1);
  } else
    rows<C, false, true, false>(a, y0, y1);
}

template <bool Bytes>
void channel_rows(const NearestView& a, int y0, int y1) {
  switch (a.channels) {
    case 1: typed_rows<1, Bytes>(a, y0, y1); break;
    case 2: typed_rows<2, Bytes>(a, y0, y1); break;
    case 3: typed_rows<3, Bytes>(a, y0, y1); break;
    default: typed_rows<4, Bytes>(a, y0, y1);
  }
}

}  // namespace

float field_row_avx2(const float* pa, const float* pb, const float* pc, float* pu, float* pv, float* pn, int width,
                     float vx, float vy, float dl) {
  const __m256 x_dir = _mm256_set1_ps(vx), y_dir = _mm256_set1_ps(vy), step = _mm256_set1_ps(dl),
               least = _mm256_set1_ps(1e-5f);
  const __m256i lane_index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256 largest = _mm256_setzero_ps();
  for (int x = 0; x < width; x += 8) {
    const __m256i in = _mm256_cmpgt_epi32(_mm256_set1_epi32(width - x), lane_index);
    const __m256 a = _mm256_maskload_ps(pa + x, in), b = _mm256_maskload_ps(pb + x, in),
                 c = _mm256_maskload_ps(pc + x, in);
    const __m256 u = _mm256_add_ps(_mm256_mul_ps(a, x_dir), _mm256_mul_ps(b, y_dir)),
                 v = _mm256_add_ps(_mm256_mul_ps(b, x_dir), _mm256_mul_ps(c, y_dir));
    // max(hypot, 1e-5): the floor where the norm is not above it.
    const __m256 n = _mm256_max_ps(_mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(u, u), _mm256_mul_ps(v, v))), least),
                 dln = _mm256_div_ps(step, n);
    _mm256_maskstore_ps(pu + x, in, _mm256_mul_ps(u, dln));
    _mm256_maskstore_ps(pv + x, in, _mm256_mul_ps(v, dln));
    _mm256_maskstore_ps(pn + x, in, n);
    largest = _mm256_max_ps(largest, _mm256_and_ps(n, _mm256_castsi256_ps(in)));
  }
  alignas(32) float l[8];
  _mm256_store_ps(l, largest);
  float m = l[0];
  for (int j = 1; j < 8; ++j) m = m < l[j] ? l[j] : m;
  return m;
}

void nearest_rows_avx2(const NearestView& view, int y0, int y1) {
  if (view.packed)
    channel_rows<true>(view, y0, y1);
  else
    channel_rows<false>(view, y0, y1);
}

}  // namespace vorlix::lic_detail

#else

namespace vorlix::lic_detail {
float field_row_avx2(const float*, const float*, const float*, float*, float*, float*, int, float, float, float) {
  return 0;
}
void nearest_rows_avx2(const NearestView&, int, int) {}
}  // namespace vorlix::lic_detail

#endif
