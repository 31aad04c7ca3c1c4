#include "restore/lic.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <limits>
#include <type_traits>

#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
// The header spells bool as C's _Bool, which g++ takes in C++ and clang++
// does not.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#define VORLIX_GLIBC_CPU_FEATURES 1
#endif

#include "restore/lic_rows.h"

namespace vorlix {

namespace {

using Tfloat = float;

// The per-step pieces below are forced inline: as calls, the two
// streamlines' state would go through memory at every step.
using FloatImage = cimg_library::CImg<Tfloat>;

// The floats of a cache line: what keeps the members' norms of their rings
// apart.
constexpr int kLineFloats = 16;

// The most strips of rows in one piece of a team's integration (24 rows).
// Longer pieces build fewer rows above and below them again, but every
// angle of a piece goes over its rows of the sums in turn, which should stay
// in the member's caches: 24 rows came out ahead of 16 and of 32, at 640x480
// and at 1080p.
constexpr long kLongestPiece = 6;

// What every streamline of one angle reads.
template <class T>
struct AngleView {
  const cimg_library::CImg<T>* img;
  const FloatImage* W;  // the angle's field of steps: u, v, n
  Tfloat* res;
  int width, height, dx1, dy1;
  size_t whd;
  float sqrt2amplitude, dl, gauss_prec;
  bool first;  // the first angle stores where the others add
};

// One streamline being integrated. The accumulators are members of a local
// object, so they stay in registers (a pointer into memory would make every
// load of the field a possible alias of them).
// Acc is int for the unweighted 8-bit steps: the sums are the same integers
// as the library's float ones while the step count is bounded (see
// sums_as_integers()), and integer additions are shorter.
template <int C, class Acc>
struct Line {
  float X, Y, l, length, fsigma2;
  Acc S;
  Acc val[C];
  int x, y;
};

// The library's per-pixel integration, expression for expression, for C
// channels and one interpolation type; two streamlines of a row are kept in
// flight so that the latency of one step hides behind the other.
template <class T, int C, unsigned Interp, bool Fast, class Acc = Tfloat>
struct Integrator {
  static_assert(std::is_same_v<Acc, Tfloat> || (Fast && Interp == 0 && std::is_same_v<T, unsigned char>));
  const AngleView<T> a;  // by value: stores to the sums cannot alias it
  const float* const W0;
  const float* const W1;
  const float* const W2;
  const T* const src;

  explicit Integrator(const AngleView<T>& view)
      : a(view),
        W0(view.W->data()),
        W1(W0 + view.whd),
        W2(W1 + view.whd),
        src(view.img->data()) {}

  [[gnu::always_inline]] void begin(Line<C, Acc>& s, int x, int y) const {
    for (int c = 0; c < C; ++c) s.val[c] = 0;
    const float n = (float)W2[static_cast<size_t>(y) * a.width + x], fsigma = (float)(n * a.sqrt2amplitude);
    s.fsigma2 = 2 * fsigma * fsigma;
    s.length = a.gauss_prec * fsigma;
    s.S = 0;
    s.X = (float)x;
    s.Y = (float)y;
    s.l = 0;
    s.x = x;
    s.y = y;
  }

  [[gnu::always_inline]] bool alive(const Line<C, Acc>& s) const {
    return s.l < s.length && s.X >= 0 && s.X <= a.dx1 && s.Y >= 0 && s.Y <= a.dy1;
  }

  [[gnu::always_inline]] void step(Line<C, Acc>& s) const {
    float u, v;
    if constexpr (Interp == 0) {
      const int cx = (int)(s.X + 0.5f), cy = (int)(s.Y + 0.5f);
      const size_t i = static_cast<size_t>(cy) * a.width + cx;
      u = (float)W0[i];
      v = (float)W1[i];
      const T* const p = src + i;
      if constexpr (Fast) {
        for (int c = 0; c < C; ++c) s.val[c] += (Acc)p[a.whd * c];
        ++s.S;
      } else {
        const float coef = (float)std::exp(-s.l * s.l / s.fsigma2);
        for (int c = 0; c < C; ++c) s.val[c] += (Tfloat)(coef * p[a.whd * c]);
        s.S += coef;
      }
    } else {
      const FloatImage& W = *a.W;
      if constexpr (Interp == 1) {
        u = (float)(W._linear_atXY(s.X, s.Y, 0, 0));
        v = (float)(W._linear_atXY(s.X, s.Y, 0, 1));
      } else {
        const float u0 = (float)(0.5f * W._linear_atXY(s.X, s.Y, 0, 0)),
                    v0 = (float)(0.5f * W._linear_atXY(s.X, s.Y, 0, 1));
        u = (float)(W._linear_atXY(s.X + u0, s.Y + v0, 0, 0));
        v = (float)(W._linear_atXY(s.X + u0, s.Y + v0, 0, 1));
      }
      const cimg_library::CImg<T>& img = *a.img;
      if constexpr (Fast) {
        for (int c = 0; c < C; ++c) s.val[c] += (Tfloat)img._linear_atXY(s.X, s.Y, 0, c);
        ++s.S;
      } else {
        const float coef = (float)std::exp(-s.l * s.l / s.fsigma2);
        for (int c = 0; c < C; ++c) s.val[c] += (Tfloat)(coef * img._linear_atXY(s.X, s.Y, 0, c));
        s.S += coef;
      }
    }
    s.X += u;
    s.Y += v;
    s.l += a.dl;
  }

  [[gnu::always_inline]] void finish(const Line<C, Acc>& s) const {
    const size_t i = static_cast<size_t>(s.y) * a.width + s.x;
    Tfloat* ptrd = a.res + i;
    // The first angle adds to the library's zero-filled sum: 0 + v is v for
    // the non-negative values here, so it stores instead.
    if (s.S > 0)
      for (int c = 0; c < C; ++c) {
        const Tfloat v = (Tfloat)s.val[c] / (Tfloat)s.S;
        if (a.first)
          *ptrd = v;
        else
          *ptrd += v;
        ptrd += a.whd;
      }
    else
      for (int c = 0; c < C; ++c) {
        const Tfloat v = (Tfloat)(src[i + a.whd * c]);
        if (a.first)
          *ptrd = v;
        else
          *ptrd += v;
        ptrd += a.whd;
      }
  }

  // Starts the next pixel of the row that has a step to take; pixels with
  // none are finished on the way. False at the end of the row.
  [[gnu::always_inline]] bool next(Line<C, Acc>& s, int& x, int y) const {
    while (x < a.width) {
      begin(s, x++, y);
      if (alive(s)) return true;
      finish(s);
    }
    return false;
  }

  void row(int y) const {
    Line<C, Acc> p, q;
    int x = 0;
    bool on_p = next(p, x, y), on_q = next(q, x, y);
    while (on_p && on_q) {
      step(p);
      step(q);
      if (!alive(p)) {
        finish(p);
        on_p = next(p, x, y);
      }
      if (!alive(q)) {
        finish(q);
        on_q = next(q, x, y);
      }
    }
    if (on_q) {
      p = q;
      on_p = true;
    }
    while (on_p) {
      step(p);
      if (!alive(p)) {
        finish(p);
        on_p = next(p, x, y);
      }
    }
  }
};

// Any channel count: the accumulators live in a per-thread row of `vals`.
template <class T>
void generic_row(const AngleView<T>& a, unsigned interpolation_type, bool is_fast_approx, Tfloat* const val, int y) {
  const int width = a.width, spectrum = a.img->spectrum();
  const size_t whd = a.whd;
  const float dl = a.dl;
  const int dx1 = a.dx1, dy1 = a.dy1;
  const FloatImage& W = *a.W;
  const cimg_library::CImg<T>& img = *a.img;
  const T* const src = img.data();
  for (int x = 0; x < width; ++x) {
    std::fill(val, val + spectrum, Tfloat(0));
    const float n = (float)W(x, y, 0, 2), fsigma = (float)(n * a.sqrt2amplitude), fsigma2 = 2 * fsigma * fsigma,
                length = a.gauss_prec * fsigma;
    float S = 0, X = (float)x, Y = (float)y;
    // The linear and Runge-Kutta steps sample the image alike.
    auto add_linear = [&](float l) {
      if (is_fast_approx) {
        for (int c = 0; c < spectrum; ++c) val[c] += (Tfloat)img._linear_atXY(X, Y, 0, c);
        ++S;
      } else {
        const float coef = (float)std::exp(-l * l / fsigma2);
        for (int c = 0; c < spectrum; ++c) val[c] += (Tfloat)(coef * img._linear_atXY(X, Y, 0, c));
        S += coef;
      }
    };
    switch (interpolation_type) {
      case 0: {  // Nearest neighbour
        for (float l = 0; l < length && X >= 0 && X <= dx1 && Y >= 0 && Y <= dy1; l += dl) {
          const int cx = (int)(X + 0.5f), cy = (int)(Y + 0.5f);
          const float u = (float)W(cx, cy, 0, 0), v = (float)W(cx, cy, 0, 1);
          const T* const p = src + static_cast<size_t>(cy) * width + cx;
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
          add_linear(l);
          X += u;
          Y += v;
        }
      } break;
      default: {  // Second-order Runge-Kutta
        for (float l = 0; l < length && X >= 0 && X <= dx1 && Y >= 0 && Y <= dy1; l += dl) {
          const float u0 = (float)(0.5f * W._linear_atXY(X, Y, 0, 0)), v0 = (float)(0.5f * W._linear_atXY(X, Y, 0, 1)),
                      u = (float)(W._linear_atXY(X + u0, Y + v0, 0, 0)),
                      v = (float)(W._linear_atXY(X + u0, Y + v0, 0, 1));
          add_linear(l);
          X += u;
          Y += v;
        }
      }
    }
    Tfloat* ptrd = a.res + static_cast<size_t>(y) * width + x;
    for (int c = 0; c < spectrum; ++c) {
      const Tfloat v = S > 0 ? val[c] / S : (Tfloat)(src[static_cast<size_t>(y) * width + x + whd * c]);
      if (a.first)
        *ptrd = v;
      else
        *ptrd += v;
      ptrd += whd;
    }
  }
}

template <class T, int C, unsigned Interp>
void typed_row(const AngleView<T>& a, bool fast, bool integer, int y) {
  if constexpr (Interp == 0 && std::is_same_v<T, unsigned char>)
    if (fast && integer) return Integrator<T, C, Interp, true, int>(a).row(y);
  if (fast)
    Integrator<T, C, Interp, true>(a).row(y);
  else
    Integrator<T, C, Interp, false>(a).row(y);
}

template <class T, int C>
void channel_row(const AngleView<T>& a, unsigned interpolation_type, bool fast, bool integer, int y) {
  switch (interpolation_type) {
    case 0: typed_row<T, C, 0>(a, fast, integer, y); break;
    case 1: typed_row<T, C, 1>(a, fast, integer, y); break;
    default: typed_row<T, C, 2>(a, fast, integer, y);
  }
}

// The most unweighted steps whose 8-bit sums stay exact in float: every
// partial sum is an integer below 2^24.
constexpr long kMaxExactSteps = ((1L << 24) - 1) / 255;

// The most steps a streamline no longer than `length` takes: the library
// steps while l < length, l going 0, dl, dl + dl, ... in float, the same for
// every pixel. Past `limit` (also where l stops growing), limit + 1.
long step_bound(float length, float dl, long limit) {
  long steps = 0;
  for (float l = 0; l < length; l += dl)
    if (++steps > limit) break;
  return steps;
}

std::atomic<IntegrationKernel> chosen_kernel{integration_kernel_supported(IntegrationKernel::avx2)
                                                 ? IntegrationKernel::avx2
                                                 : IntegrationKernel::portable};

}  // namespace

bool integration_kernel_supported(IntegrationKernel kernel) {
  if (kernel == IntegrationKernel::portable) return true;
#if defined(VORLIX_GLIBC_CPU_FEATURES)
  // What the C library found when the process started (before any static
  // initialisation), processor and system support both: probing again, as
  // __builtin_cpu_supports does once per library that uses it, costs about
  // 70 us of CPUID traps to the hypervisor in a virtual machine.
  return CPU_FEATURE_ACTIVE(AVX2);
#elif defined(__x86_64__)
  // Also from static initialisation, which may run before the library's own.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

IntegrationKernel integration_kernel() { return chosen_kernel.load(std::memory_order_relaxed); }

bool use_integration_kernel(IntegrationKernel kernel) {
  if (!integration_kernel_supported(kernel)) return false;
  chosen_kernel.store(kernel, std::memory_order_relaxed);
  return true;
}

template <class T>
LineIntegration<T>::LineIntegration(Img& img, const TensorField& G, float amplitude, float dl, float da,
                                    float gauss_prec, unsigned interpolation_type, bool is_fast_approx,
                                    const Image* keep_mask, unsigned team)
    : img_(img),
      G_(G),
      dl_(dl),
      da_(da),
      gauss_prec_(gauss_prec),
      interpolation_(interpolation_type),
      fast_(is_fast_approx),
      mask_(keep_mask && !keep_mask->is_empty() ? keep_mask : nullptr) {
  active_ = !img.is_empty() && dl >= 0;
  if (!active_) return;
  const float namplitude = amplitude >= 0 ? amplitude : -amplitude * std::max(img.width(), img.height()) / 100;
  sqrt2amplitude_ = (float)std::sqrt(2 * namplitude);
  // The angles, as the library steps through them.
  for (float theta = cimg_library::cimg::mod(360.f, da) / 2.f; theta < 360; theta += da) {
    const float thetar = (float)(theta * cimg_library::cimg::PI / 180);
    angles_.push_back({(float)(std::cos(thetar)), (float)(std::sin(thetar))});
  }
  // The first angle fills the sum; with no angle it stays the library's zero.
  const size_t wh = static_cast<size_t>(img.width()) * img.height();
  // The sums and the field buffers come from the pool of buffers of earlier
  // passes; the images are views onto them.
  const auto take = [&](PooledBuffer& buffer, FloatImage& view, int channels) {
    buffer = PooledBuffer(wh * channels * sizeof(float));
    view.assign(buffer.as<float>(), img.width(), img.height(), 1, channels, true);
  };
  // The vectorised steps index pixels with 32-bit lanes, and read the
  // field in entries of four words a pixel.
  vector_field_ = chosen_kernel.load(std::memory_order_relaxed) == IntegrationKernel::avx2;
  vectorised_ = vector_field_ && interpolation_type == 0 &&
                img.spectrum() <= 4 && wh <= static_cast<size_t>(INT_MAX);
  const int field_words = vectorised_ ? 4 : 3;
  take(buffers_[0], res_, img.spectrum());
  if (angles_.empty()) res_.fill(0);
  take(buffers_[1], W_[0], field_words);
  team = std::max(1u, team);
  if (angles_.size() > 1 && team > 1) take(buffers_[2], W_[1], field_words);
  // A nearest-neighbour line's reads of the field are bounded by its length.
  banded_ = team == 1 && interpolation_type == 0;
  if (banded_) row_norm_.assign(img.height(), 0.0f);
  // A team of several on the vectorised steps: a ring of rows for each
  // member (every row its own place where the image is no taller). The
  // whole fields stay for lines too long for the rings; untouched, they
  // cost no memory.
  ring_candidate_ = team > 1 && vectorised_ && !angles_.empty();
  if (ring_candidate_) {
    ring_rows_ = std::min(kRing, img.height());
    buffers_[3] = PooledBuffer(team * static_cast<size_t>(ring_rows_) * img.width() * 4 * sizeof(float));
    ring_norm_.assign(team * static_cast<size_t>(kRing + kLineFloats), 0.0f);
    square_bound_.assign(team, 0.0f);
  }
  ranges_.assign(team, Range{});
  if (img.spectrum() > 4) vals_.assign((img.spectrum() + 15) / 16 * 16 + 16, static_cast<int>(team));
  for (std::vector<float>& largest : largest_norm_) largest.assign(team, 0.0f);
}

template <class T>
bool LineIntegration<T>::handles(const Img& img, const TensorField& G, float da) {
  return da > 0 && img.depth() == 1 && G.spectrum() == 3 && img.is_sameXYZ(G);
}

template <class T>
float LineIntegration<T>::field_row(size_t angle, FloatImage& W, int y, int at) const {
  using cimg_library::cimg::hypot;
  const int width = img_.width(), height = img_.height();
  const size_t whd = static_cast<size_t>(width) * height;
  const float vx = angles_[angle].vx, vy = angles_[angle].vy, dl = dl_;
  const size_t row = static_cast<size_t>(y) * width;
  const float *pa = G_.data() + row, *pb = pa + whd, *pc = pb + whd;
  Tfloat *pd0 = W.data() + row, *pd1 = pd0 + whd, *pd2 = pd1 + whd;
  if (vectorised_) return entry_row(angle, W.data() + static_cast<size_t>(at) * width * 4, y);
  if (vector_field_) return lic_detail::field_row_avx2(pa, pb, pc, pd0, pd1, pd2, width, vx, vy, dl);
  float largest = 0;
  for (int x = 0; x < width; ++x) {
    const float a = pa[x], b = pb[x], c = pc[x];
    const float u = (float)(a * vx + b * vy), v = (float)(b * vx + c * vy), n = std::max(1e-5f, hypot(u, v)),
                dln = dl / n;
    pd0[x] = (Tfloat)(u * dln);
    pd1[x] = (Tfloat)(v * dln);
    pd2[x] = (Tfloat)n;
    largest = std::max(largest, n);
  }
  return largest;
}

template <class T>
float LineIntegration<T>::entry_row(size_t angle, float* out, int y) const {
  const int width = img_.width();
  const size_t whd = static_cast<size_t>(width) * img_.height(), row = static_cast<size_t>(y) * width;
  const float* const pa = G_.data() + row;
  const unsigned char* bytes = nullptr;
  if constexpr (std::is_same_v<T, unsigned char>) bytes = img_.data() + row;
  return lic_detail::field_entries_avx2(pa, pa + whd, pa + 2 * whd, bytes, whd, img_.spectrum(), out, width,
                                        angles_[angle].vx, angles_[angle].vy, dl_);
}

template <class T>
void LineIntegration<T>::build_field(TeamMember& team, size_t angle, FloatImage& W) {
  float largest = 0;
  // Each member its band (the rows it integrates next), so threads done
  // with the previous angle's integration take the rest; no wait at the end.
  team.for_bands(0, img_.height(), 8,
                 [&](long y) { largest = std::max(largest, field_row(angle, W, static_cast<int>(y), static_cast<int>(y))); });
  largest_norm_[angle % 2][team.index()] = largest;
}

// Whether the unweighted 8-bit steps of `angle` may sum as integers: the
// longest line of its field (the length grows with the norm, rounding
// included) takes few enough steps. Read once the field is built.
template <class T>
bool LineIntegration<T>::sums_as_integers(size_t angle) const {
  const std::vector<float>& norms = largest_norm_[angle % 2];
  return sums_as_integers(*std::max_element(norms.begin(), norms.end()));
}

// The same for lines started at pixels whose norms are at most `largest`.
template <class T>
bool LineIntegration<T>::sums_as_integers(float largest) const {
  if (!std::is_same_v<T, unsigned char> || !fast_ || interpolation_ != 0) return false;
  const float fsigma = (float)(largest * sqrt2amplitude_), length = gauss_prec_ * fsigma;
  return step_bound(length, dl_, kMaxExactSteps) <= kMaxExactSteps;
}

// How many rows above or below its pixel a nearest-neighbour line started at
// a pixel whose norm is at most `largest` may read the field at: each step
// moves it by dl at most, give or take the rounding of the step ((u, v)
// scaled to dl, a few units in the last place) and of the sum (half a unit
// of the position, below 2 * height), and it reads at the nearest row. The
// image's height where the steps are too many to count.
template <class T>
int LineIntegration<T>::reach(float largest) const {
  const int height = img_.height();
  const float fsigma = (float)(largest * sqrt2amplitude_), length = gauss_prec_ * fsigma;
  const long steps = step_bound(length, dl_, height);
  if (steps > height) return height;
  const double per_step = dl_ * (1 + 1e-6) + 2.0 * height * 0x1p-24;
  return static_cast<int>(std::min<double>(height, std::ceil(steps * per_step) + 2));
}

template <class T>
void LineIntegration<T>::begin_on_team(TeamMember& team) {
  if (!active_) return;
  const long total = static_cast<long>(img_.size());
  T* const data = img_.data();

  // The value range, for the final clamp: each thread its share, merged by
  // every thread once a later barrier has passed (the final rows come after
  // one).
  {
    T lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::lowest();
    team.for_static(0, total, [&](long i) {
      lo = std::min(lo, data[i]);
      hi = std::max(hi, data[i]);
    });
    ranges_[team.index()] = {lo, hi};
  }
  if (ring_candidate_ && !geometry_) {
    // Every norm of every angle's field is at most the tensor's Frobenius
    // norm (rounding aside): what tells, before any field is built, whether
    // the lines' reach fits the rings. A NaN tensor gives the floor norm,
    // and is skipped.
    const long wh = static_cast<long>(img_.width()) * img_.height();
    const float *const a = G_.data(), *const b = a + wh, *const c = b + wh;
    float largest = 0;
    team.for_static(0, wh, [&](long i) {
      const float f = tensor_bound_square(a[i], b[i], c[i]);
      if (f > largest) largest = f;
    });
    square_bound_[team.index()] = largest;
  } else if (!ring_candidate_ && !angles_.empty() && !banded_) {
    build_field(team, 0, field_of(0));
  }
}

template <class T>
bool LineIntegration<T>::begin_shared() const {
  if (!active_) return false;
  if (ring_candidate_) return !geometry_;
  return !angles_.empty() && !banded_;
}

template <class T>
bool LineIntegration<T>::on_pieces() const {
  if (!active_ || !ring_candidate_) return false;
  const float squares =
      geometry_ ? geometry_->largest_square() : *std::max_element(square_bound_.begin(), square_bound_.end());
  // The rounding of the steps' products and of hypot is a few units in the
  // last place; the margin covers it.
  const float bound = std::max(1e-5f, std::sqrt(squares) * (1 + 1e-5f));
  return kBand + 2 * reach(bound) <= kRing;
}

template <class T>
void LineIntegration<T>::first_field_on_team(TeamMember& team) {
  if (needs_first_field()) build_field(team, 0, field_of(0));
}

template <class T>
void LineIntegration<T>::piece_on_team(TeamMember& team, int c0, int c1) {
  const int width = img_.width(), height = img_.height();
  c1 = std::min(c1, height);
  const size_t row_floats = static_cast<size_t>(width) * 4;
  float* const ring = buffers_[3].as<float>() + team.index() * static_cast<size_t>(ring_rows_) * row_floats;
  float* const norm = ring_norm_.data() + team.index() * static_cast<size_t>(kRing + kLineFloats);
  T* const data = img_.data();
  lic_detail::NearestView lanes{ring, kRing - 1,
                                std::is_same_v<T, float> ? reinterpret_cast<const float*>(data) : nullptr,
                                res_.data(), width, height, img_.spectrum(), static_cast<size_t>(width) * height,
                                sqrt2amplitude_, dl_, gauss_prec_, true, fast_, false};
  // As the one-thread path: each band of rows with the rows its lines may
  // reach above and below, the rows above the piece and below it built
  // again by every piece that reads them. The lines' reach bounded from the
  // tensors leaves each row they read its own place in the ring.
  for (size_t k = 0; k < angles_.size(); ++k) {
    const auto build = [&](int y) {
      norm[y & (kRing - 1)] = entry_row(k, ring + static_cast<size_t>(y & (kRing - 1)) * row_floats, y);
    };
    int lo = c0, hi = c0;  // the rows in the ring
    for (int b0 = c0; b0 < c1; b0 += kBand) {
      const int b1 = std::min(c1, b0 + kBand);
      for (; hi < b1; ++hi) build(hi);
      float largest = 0;
      for (int y = b0; y < b1; ++y) largest = std::max(largest, norm[y & (kRing - 1)]);
      const int r = reach(largest), from = std::max(0, b0 - r), until = std::min(height, b1 + r);
      while (lo > from) build(--lo);
      for (; hi < until; ++hi) build(hi);
      lo = std::max(lo, hi - kRing);
      lanes.first = k == 0;
      lanes.integer = sums_as_integers(largest);
      lic_detail::nearest_rows_avx2(lanes, b0, b1);
    }
  }
}

template <class T>
void LineIntegration<T>::angle_on_team(TeamMember& team, size_t k) {
  if (!active_ || k >= angles_.size() || on_pieces()) return;
  const int width = img_.width(), height = img_.height(), spectrum = img_.spectrum();
  T* const data = img_.data();
  AngleView<T> view{&img_, &field_of(k), res_.data(), width, height, width - 1, height - 1,
                    static_cast<size_t>(width) * height, sqrt2amplitude_, dl_, gauss_prec_, k == 0};
  Tfloat* const val = vals_.is_empty() ? nullptr : vals_.data(0, static_cast<int>(team.index()));
  const bool integer = sums_as_integers(k);
  const float* const field = field_of(k).data();
  const size_t wh = static_cast<size_t>(width) * height;
  const lic_detail::NearestView lanes{field, -1,
                                      std::is_same_v<T, float> ? reinterpret_cast<const float*>(data) : nullptr,
                                      res_.data(), width, height, spectrum, wh, sqrt2amplitude_, dl_, gauss_prec_,
                                      k == 0, fast_, integer};
  const auto integrate = [&](int y, const lic_detail::NearestView& lanes, bool integer) {
    if (vectorised_) return lic_detail::nearest_rows_avx2(lanes, y, y + 1);
    switch (spectrum) {
      case 1: channel_row<T, 1>(view, interpolation_, fast_, integer, y); break;
      case 2: channel_row<T, 2>(view, interpolation_, fast_, integer, y); break;
      case 3: channel_row<T, 3>(view, interpolation_, fast_, integer, y); break;
      case 4: channel_row<T, 4>(view, interpolation_, fast_, integer, y); break;
      default: generic_row(view, interpolation_, fast_, val, y);
    }
  };
  if (banded_) {
    // A team of one builds the field a band of rows at a time, just ahead
    // of the lines that read it, so its rows are still in the caches: each
    // band of rows with the rows below it that its lines may reach. The
    // rows above were built before, this angle's. The vectorised steps keep
    // the rows in a ring of kRing rows while the lines' reach leaves every
    // row they read its own place in it (most of the buffer then stays
    // untouched), else the whole field from then on.
    constexpr int kBand = 8, kRing = 64;
    FloatImage& W = field_of(k);
    bool ring = vectorised_ && height > kRing;
    const auto at = [&](int y) { return ring ? y & (kRing - 1) : y; };
    int built = 0;
    for (int y0 = 0; y0 < height; y0 += kBand) {
      const int y1 = std::min(height, y0 + kBand);
      float largest = 0;
      for (; built < y1; ++built) row_norm_[built] = field_row(k, W, built, at(built));
      for (int y = y0; y < y1; ++y) largest = std::max(largest, row_norm_[y]);
      const int r = reach(largest);
      if (ring && kBand + 2 * r > kRing) {
        // Every row at its own place, those built so far again.
        ring = false;
        for (int y = 0; y < built; ++y) field_row(k, W, y, y);
      }
      const int until = std::min(height, y1 + r);
      for (; built < until; ++built) row_norm_[built] = field_row(k, W, built, at(built));
      lic_detail::NearestView band = lanes;
      band.field_rows = ring ? kRing - 1 : -1;
      band.integer = sums_as_integers(largest);
      for (int y = y0; y < y1; ++y) integrate(y, band, band.integer);
    }
    return;
  }
  // Rows vary in cost with the geometry: each member its band of rows (its
  // streamlines then read the field rows its caches hold), row by row, the
  // rest of the others' bands once its own is done.
  team.for_bands(0, height, 1, [&](long row) { integrate(static_cast<int>(row), lanes, integer); });
  // The other buffer's angle was integrated before the last barrier; a team
  // of one has only this buffer, and is done with it.
  if (k + 1 < angles_.size()) build_field(team, k + 1, field_of(k + 1));
}

template <class T>
void LineIntegration<T>::end_on_team(TeamMember& team) {
  if (!active_) return;
  if (on_pieces()) return;  // by end_rows(), from run_integrations_on_team()
  team.for_static(0, img_.height(), [&](long y) { end_rows(team, static_cast<int>(y), static_cast<int>(y) + 1); });
}

template <class T>
void LineIntegration<T>::end_rows(TeamMember& team, int y0, int y1) {
  const int width = img_.width(), height = img_.height();
  y1 = std::min(y1, height);
  if (y0 >= y1) return;
  const long total = static_cast<long>(img_.size());
  T* const data = img_.data();
  const int N = static_cast<int>(angles_.size());
  const Tfloat* const ptrs = res_.data();
  T vmin = std::numeric_limits<T>::max(), vmax = std::numeric_limits<T>::lowest();
  for (size_t t = 0; t < team.size(); ++t) {
    vmin = std::min(vmin, ranges_[t].lo);
    vmax = std::max(vmax, ranges_[t].hi);
  }
  const unsigned char* const keep = mask_ ? mask_->data() : nullptr;
  const long wh = static_cast<long>(width) * height, i0 = static_cast<long>(y0) * width, i1 = static_cast<long>(y1) * width;
  // A pixel the mask keeps is left as it came in (it is still in the image).
  // Plane by plane, so that the loop without a mask is vectorised.
  for (long c = 0; c < total; c += wh) {
    T* const out = data + c;
    const Tfloat* const in = ptrs + c;
    const auto put = [&](long i) {
      const Tfloat _val = in[i] / N;
      out[i] = _val < vmin ? vmin : (_val > vmax ? vmax : (T)_val);
    };
    if (keep) {
      for (long i = i0; i < i1; ++i)
        if (keep[i]) put(i);
    } else {
      for (long i = i0; i < i1; ++i) put(i);
    }
  }
}

template <class T>
void LineIntegration<T>::run_on_team(TeamMember& team) {
  LineIntegration* self = this;
  run_integrations_on_team(team, &self, 1);
}

template <class T>
void run_integrations_on_team(TeamMember& team, LineIntegration<T>* const* lines, size_t count) {
  // Every member takes the same barriers: after the first step where the
  // others read what it leaves (a bound of the norms not had from the
  // geometry, the first fields of whole-field steps), after the first
  // fields of integrations that turn out not to take pieces of rows, after
  // each angle any of the others has (or once after the pieces), and none
  // after the last step.
  bool active = false;
  for (size_t i = 0; i < count; ++i) active = active || lines[i]->active();
  if (!active) return;
  // No barrier between the images: a member done with one image's share
  // takes work of the next.
  bool shared = false;
  for (size_t i = 0; i < count; ++i) {
    lines[i]->begin_on_team(team);
    shared = shared || lines[i]->begin_shared();
  }
  if (shared) team.barrier();
  size_t angles = 0, strips = 0;
  bool first_fields = false;
  for (size_t i = 0; i < count; ++i) {
    const size_t n = lines[i]->strips();
    strips += n;
    if (!n) angles = std::max(angles, lines[i]->angles());
    first_fields = first_fields || lines[i]->needs_first_field();
  }
  for (size_t i = 0; i < count; ++i) lines[i]->first_field_on_team(team);
  // Strips first .. last - 1 of all the images in one row, as f(image, y0,
  // y1) for the rows of each image they span.
  const auto by_image = [&](long first, long last, auto&& f) {
    constexpr int kStrip = LineIntegration<T>::kStrip;
    size_t i = 0, b = static_cast<size_t>(first), e = static_cast<size_t>(last);
    for (size_t n; b >= (n = lines[i]->strips()); ++i) b -= n, e -= n;
    for (; e > 0; ++i) {
      const size_t n = lines[i]->strips();
      if (b < n) f(*lines[i], static_cast<int>(b) * kStrip, static_cast<int>(std::min(e, n)) * kStrip);
      b = b > n ? b - n : 0;
      e = e > n ? e - n : 0;
    }
  };
  // The strips cut into pieces the members claim: each reads only its image
  // and the tensors, and writes only its own rows of the sums, so the angles
  // need no barrier between them. A piece that spans two images is one
  // piece of each.
  if (strips)
    team.for_runs(0, static_cast<long>(strips), kLongestPiece, [&](long first, long last) {
      by_image(first, last, [&](LineIntegration<T>& l, int y0, int y1) { l.piece_on_team(team, y0, y1); });
    });
  if (first_fields || (strips && !angles)) team.barrier();
  for (size_t k = 0; k < angles; ++k) {
    for (size_t i = 0; i < count; ++i) lines[i]->angle_on_team(team, k);
    team.barrier();
  }
  // The final division and clamp. The images on pieces by the members'
  // runs of strips, whose sums each member's caches hold most of (it walked
  // its run from the front); the others a share of rows each.
  if (strips)
    team.for_static(0, static_cast<long>(strips), [&](long s) {
      by_image(s, s + 1, [&](LineIntegration<T>& l, int y0, int y1) { l.end_rows(team, y0, y1); });
    });
  for (size_t i = 0; i < count; ++i) lines[i]->end_on_team(team);
}

// The arithmetic mirrors the library's 2D line-integral branch expression by
// expression (types included), so the bytes come out the same. Nothing
// inside the team allocates or throws.
template <class T>
void blur_anisotropic_rows(cimg_library::CImg<T>& img, const TensorField& G, float amplitude, float dl, float da,
                           float gauss_prec, unsigned interpolation_type, bool is_fast_approx, unsigned threads) {
  if (!LineIntegration<T>::handles(img, G, da)) {
    img.blur_anisotropic(G, amplitude, dl, da, gauss_prec, interpolation_type, is_fast_approx);
    return;
  }
  LineIntegration<T> lic(img, G, amplitude, dl, da, gauss_prec, interpolation_type, is_fast_approx, nullptr,
                         threads);
  run_team(threads, [&](TeamMember& team) { lic.run_on_team(team); });
}

template class LineIntegration<unsigned char>;
template class LineIntegration<float>;
template void run_integrations_on_team(TeamMember&, LineIntegration<unsigned char>* const*, size_t);
template void run_integrations_on_team(TeamMember&, LineIntegration<float>* const*, size_t);
template void blur_anisotropic_rows(Image&, const TensorField&, float, float, float, float, unsigned, bool, unsigned);
template void blur_anisotropic_rows(DeepImage&, const TensorField&, float, float, float, float, unsigned, bool, unsigned);

}  // namespace vorlix
