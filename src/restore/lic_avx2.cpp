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

// The field entries of the eight lanes' pixels i (those in `on`; the others
// read pixel 0 and come out 0): the steps along x and y, and the fourth word.
struct Entries {
  __m256 u, v, word;
  [[gnu::always_inline]] void load(const float* field, __m256i i, __m256 on) {
    alignas(32) int at[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), _mm256_and_si256(i, _mm256_castps_si256(on)));
    const auto entry = [&](int j) { return _mm_loadu_ps(field + static_cast<size_t>(at[j]) * 4); };
    const __m256 r0 = _mm256_insertf128_ps(_mm256_castps128_ps256(entry(0)), entry(4), 1),
                 r1 = _mm256_insertf128_ps(_mm256_castps128_ps256(entry(1)), entry(5), 1),
                 r2 = _mm256_insertf128_ps(_mm256_castps128_ps256(entry(2)), entry(6), 1),
                 r3 = _mm256_insertf128_ps(_mm256_castps128_ps256(entry(3)), entry(7), 1);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1), t2 = _mm256_unpacklo_ps(r2, r3),
                 t3 = _mm256_unpackhi_ps(r2, r3);
    u = _mm256_and_ps(_mm256_shuffle_ps(t0, t2, 0x44), on);
    v = _mm256_and_ps(_mm256_shuffle_ps(t0, t2, 0xee), on);
    word = _mm256_and_ps(_mm256_shuffle_ps(t1, t3, 0xee), on);
  }
};

// The sample of channel c of every lane's pixel i, as the library reads it
// (8-bit: the byte, converted to float where it is used as one).
template <bool Bytes>
struct Samples;

template <>
struct Samples<true> {
  __m256i word;
  [[gnu::always_inline]] void clear() { word = _mm256_setzero_si256(); }
  [[gnu::always_inline]] void take(const Entries& e) { word = _mm256_castps_si256(e.word); }
  // The eight pixels from i on (those in `mask`), whose field entries are
  // from `entry` on.
  [[gnu::always_inline]] void load(const NearestView& a, size_t, size_t entry, __m256i mask) {
    word = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(a.field + entry * 4 + 3),
                                       _mm256_slli_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), 2), mask, 4);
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
  [[gnu::always_inline]] void load(const NearestView& a, size_t i, size_t, __m256i mask) {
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
  __m256i width, lane_index, entry_index, field_rows;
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
        lane_index(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)),
        entry_index(_mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28)),
        field_rows(_mm256_set1_epi32(a.field_rows)) {}
};

// The norms (third words) of the eight entries from `entry` on: four loads
// and four moves, where a gather waits long for its loads.
[[gnu::always_inline]] inline __m256 norms(const float* entry) {
  const __m256 e01 = _mm256_loadu_ps(entry), e23 = _mm256_loadu_ps(entry + 8), e45 = _mm256_loadu_ps(entry + 16),
               e67 = _mm256_loadu_ps(entry + 24);
  // [n0 n0 n2 n2 | n1 n1 n3 n3] and [n4 n4 n6 n6 | n5 n5 n7 n7], then
  // [n0 n4 n2 n6 | n1 n5 n3 n7], then in order.
  const __m256 low = _mm256_shuffle_ps(e01, e23, 0xaa), high = _mm256_shuffle_ps(e45, e67, 0xaa);
  return _mm256_permutevar8x32_ps(_mm256_blend_ps(low, high, 0xaa), _mm256_setr_epi32(0, 4, 2, 6, 1, 5, 3, 7));
}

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
  size_t entry;  // its field entry
  bool whole;    // all eight lanes are pixels of the row

  // Begins the pixels x .. x + 7 of row y (those of the row) as the library
  // does.
  [[gnu::always_inline]] void begin(const NearestView& a, const Constants& k, int x, int y) {
    first = static_cast<size_t>(y) * a.width + x;
    entry = static_cast<size_t>(y & a.field_rows) * a.width + x;
    const int left = a.width - x;
    whole = left >= 8;
    valid = _mm256_cmpgt_epi32(_mm256_set1_epi32(left), k.lane_index);
    const __m256 n = whole ? norms(a.field + entry * 4)
                           : _mm256_mask_i32gather_ps(k.zero, a.field + entry * 4 + 2, k.entry_index,
                                                      _mm256_castsi256_ps(valid), 4);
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
    // Ended lanes read zeros: their position, sums and weight stay.
    Entries e;
    e.load(a.field, _mm256_add_epi32(_mm256_mullo_epi32(_mm256_and_si256(cy, k.field_rows), k.width), cx), on);
    const __m256 u = e.u, v = e.v;
    Samples<Bytes> p;
    if constexpr (Bytes)
      p.take(e);
    else {
      p.count = C;
      p.gather(a, i, mask);
    }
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
    if (_mm256_movemask_ps(weighed) != 0xff) own.load(a, first, entry, valid);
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

// The steps of one angle's field, eight pixels at a time: the tensor (a, b,
// c) times the direction, its norm floored at 1e-5, and the step of length
// dl along it, as the scalar field_row() computes them.
struct FieldSteps {
  FieldSteps(float vx, float vy, float dl)
      : x_dir(_mm256_set1_ps(vx)), y_dir(_mm256_set1_ps(vy)), step(_mm256_set1_ps(dl)),
        least(_mm256_set1_ps(1e-5f)) {}
  // The steps along x and y into su, sv; the norm into n.
  void operator()(__m256 a, __m256 b, __m256 c, __m256& su, __m256& sv, __m256& n) const {
    const __m256 u = _mm256_add_ps(_mm256_mul_ps(a, x_dir), _mm256_mul_ps(b, y_dir)),
                 v = _mm256_add_ps(_mm256_mul_ps(b, x_dir), _mm256_mul_ps(c, y_dir));
    // max(hypot, 1e-5): the floor where the norm is not above it.
    n = _mm256_max_ps(_mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(u, u), _mm256_mul_ps(v, v))), least);
    const __m256 dln = _mm256_div_ps(step, n);
    su = _mm256_mul_ps(u, dln);
    sv = _mm256_mul_ps(v, dln);
  }
  __m256 x_dir, y_dir, step, least;
};

float largest_lane(__m256 v) {
  alignas(32) float l[8];
  _mm256_store_ps(l, v);
  float m = l[0];
  for (int j = 1; j < 8; ++j) m = m < l[j] ? l[j] : m;
  return m;
}

}  // namespace

float field_row_avx2(const float* pa, const float* pb, const float* pc, float* pu, float* pv, float* pn, int width,
                     float vx, float vy, float dl) {
  const FieldSteps steps(vx, vy, dl);
  const __m256i lane_index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256 largest = _mm256_setzero_ps();
  for (int x = 0; x < width; x += 8) {
    const __m256i in = _mm256_cmpgt_epi32(_mm256_set1_epi32(width - x), lane_index);
    __m256 su, sv, n;
    steps(_mm256_maskload_ps(pa + x, in), _mm256_maskload_ps(pb + x, in), _mm256_maskload_ps(pc + x, in), su, sv, n);
    _mm256_maskstore_ps(pu + x, in, su);
    _mm256_maskstore_ps(pv + x, in, sv);
    _mm256_maskstore_ps(pn + x, in, n);
    largest = _mm256_max_ps(largest, _mm256_and_ps(n, _mm256_castsi256_ps(in)));
  }
  return largest_lane(largest);
}

float field_entries_avx2(const float* pa, const float* pb, const float* pc, const unsigned char* bytes, size_t whd,
                         int channels, float* out, int width, float vx, float vy, float dl) {
  const FieldSteps steps(vx, vy, dl);
  const __m256i lane_index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256 largest = _mm256_setzero_ps();
  for (int x = 0; x < width; x += 8) {
    const int left = width - x;
    const __m256i in = _mm256_cmpgt_epi32(_mm256_set1_epi32(left), lane_index);
    // Masked loads only at the end of the row: they are slow on some
    // processors.
    const bool whole = left >= 8;
    const __m256 a = whole ? _mm256_loadu_ps(pa + x) : _mm256_maskload_ps(pa + x, in),
                 b = whole ? _mm256_loadu_ps(pb + x) : _mm256_maskload_ps(pb + x, in),
                 c = whole ? _mm256_loadu_ps(pc + x) : _mm256_maskload_ps(pc + x, in);
    __m256 su, sv, n;
    steps(a, b, c, su, sv, n);
    __m256i word = _mm256_setzero_si256();
    if (bytes) {
      for (int ch = 0; ch < channels; ++ch) {
        const unsigned char* p = bytes + whd * ch + x;
        __m128i eight;
        if (whole)
          eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        else {
          alignas(8) unsigned char row[8] = {};
          for (int j = 0; j < left; ++j) row[j] = p[j];
          eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
        }
        word = _mm256_or_si256(word, _mm256_slli_epi32(_mm256_cvtepu8_epi32(eight), 8 * ch));
      }
    }
    const __m256 sw = _mm256_castsi256_ps(word);
    // Four words a lane: (u, v, n, word) of lanes 0..7.
    const __m256 t0 = _mm256_unpacklo_ps(su, sv), t1 = _mm256_unpackhi_ps(su, sv), t2 = _mm256_unpacklo_ps(n, sw),
                 t3 = _mm256_unpackhi_ps(n, sw);
    const __m256 r0 = _mm256_shuffle_ps(t0, t2, 0x44), r1 = _mm256_shuffle_ps(t0, t2, 0xee),
                 r2 = _mm256_shuffle_ps(t1, t3, 0x44), r3 = _mm256_shuffle_ps(t1, t3, 0xee);
    const __m256 e01 = _mm256_permute2f128_ps(r0, r1, 0x20), e23 = _mm256_permute2f128_ps(r2, r3, 0x20),
                 e45 = _mm256_permute2f128_ps(r0, r1, 0x31), e67 = _mm256_permute2f128_ps(r2, r3, 0x31);
    float* const d = out + static_cast<size_t>(x) * 4;
    if (whole) {
      _mm256_storeu_ps(d, e01);
      _mm256_storeu_ps(d + 8, e23);
      _mm256_storeu_ps(d + 16, e45);
      _mm256_storeu_ps(d + 24, e67);
    } else {
      alignas(32) float e[32];
      _mm256_store_ps(e, e01);
      _mm256_store_ps(e + 8, e23);
      _mm256_store_ps(e + 16, e45);
      _mm256_store_ps(e + 24, e67);
      for (int j = 0; j < left * 4; ++j) d[j] = e[j];
    }
    largest = _mm256_max_ps(largest, _mm256_and_ps(n, _mm256_castsi256_ps(in)));
  }
  return largest_lane(largest);
}

void nearest_rows_avx2(const NearestView& view, int y0, int y1) {
  if (!view.planes)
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
float field_entries_avx2(const float*, const float*, const float*, const unsigned char*, size_t, int, float*, int, float,
                         float, float) {
  return 0;
}
void nearest_rows_avx2(const NearestView&, int, int) {}
}  // namespace vorlix::lic_detail

#endif
