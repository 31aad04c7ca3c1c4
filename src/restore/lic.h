// The line-integral smoothing of the library's blur_anisotropic(G, ...), with
// every step of it shared among the threads of one OpenMP team.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "restore/buffer_pool.h"
#include "restore/geometry.h"
#include "restore/team.h"

namespace vorlix {

// The ways the nearest-neighbour steps are run: one streamline at a time, or
// eight in the lanes of AVX2 registers. The bytes are the same.
enum class IntegrationKernel { portable, avx2 };

// Whether this processor runs `kernel`.
bool integration_kernel_supported(IntegrationKernel kernel);

// Chooses the kernel of the integrations, and of the geometries' blurs,
// constructed from now on (by default the fastest this processor runs).
// False, and nothing changes, when the processor lacks it.
bool use_integration_kernel(IntegrationKernel kernel);

// The kernel chosen now.
IntegrationKernel integration_kernel();

// One two-dimensional line integration of an 8-bit image (T unsigned char),
// or of a deeper one in floating point (T float), done exactly as the
// library's img.blur_anisotropic(G, amplitude, dl, da, gauss_prec,
// interpolation_type, is_fast_approx) does it on that type, byte for byte: every pixel's
// integration, the order in which the angles are summed and the final
// rounding are the library's. The constructor allocates every buffer (and
// may throw) for a team of up to `team` threads; run_on_team() allocates
// nothing and throws nothing, and is called by every member of the team.
// On a team of several, the vectorised steps cut the rows into pieces that
// the members claim, each doing every angle of its piece in turn from the
// rows of the field it builds into a ring of its own; where the lines may
// reach too far for that ring, and on the other paths, the team builds each
// angle's whole field and integrates it between two barriers (members done
// early build the next angle's field into a second buffer).
template <class T>
class LineIntegration {
  using Img = cimg_library::CImg<T>;

 public:
  // `keep_mask` (may be null or empty): one channel of img's size; where it
  // is 0 the pixel is left as it came in.
  LineIntegration(Img& img, const TensorField& G, float amplitude, float dl, float da, float gauss_prec,
                  unsigned interpolation_type, bool is_fast_approx, const Image* keep_mask, unsigned team);

  // Whether this integration covers the library's call with these
  // arguments; the others (da <= 0, depth > 1, a field that does not fit)
  // go to the library.
  static bool handles(const Img& img, const TensorField& G, float da);

  void run_on_team(TeamMember& team);

  // Where the pieces of rows need a bound of the field's norms: the one
  // `geometry` (which makes G, prepared for the same team) finds while it
  // builds the field, rather than a step of this integration's own over the
  // field with a barrier after it. Before the team runs.
  void bound_by(GeometryEstimate<T>& geometry) {
    if (!ring_candidate_) return;
    geometry.find_largest_square();
    geometry_ = &geometry;
  }

  // run_on_team() in its steps, for run_integrations_on_team(): the first
  // step, then each angle, then the last, a barrier between each two.
  bool active() const { return active_; }
  size_t angles() const { return active_ ? angles_.size() : 0; }
  // Between the first step and the angles, once the first step's barrier
  // has passed: whether pieces of rows take this integration, how many
  // strips of kStrip rows they are cut from, and every angle of rows y0 ..
  // y1 - 1 (the angles then do nothing). Else the first angle's field, a
  // barrier before the first angle.
  static constexpr int kStrip = 4;
  bool on_pieces() const;
  size_t strips() const { return on_pieces() ? (img_.height() + kStrip - 1) / kStrip : 0; }
  void piece_on_team(TeamMember& team, int y0, int y1);
  bool needs_first_field() const { return ring_candidate_ && !angles_.empty() && !on_pieces(); }
  void first_field_on_team(TeamMember& team);
  void begin_on_team(TeamMember& team);
  // Whether the others read what begin_on_team() leaves before the next
  // barrier the angles or the pieces take (a bound of the norms, a first
  // field): then a barrier follows it.
  bool begin_shared() const;
  void angle_on_team(TeamMember& team, size_t angle);  // nothing past angles() or on pieces
  void end_on_team(TeamMember& team);  // nothing on pieces: end_rows() then
  // The final division and clamp of rows y0 .. y1 - 1, once every angle is
  // done.
  void end_rows(TeamMember& team, int y0, int y1);

  // The buffer of the sums (one float a sample), free until run_on_team()
  // integrates the first angle, which stores into it; null with no angle.
  cimg_library::CImg<float>* scratch() { return angles_.empty() ? nullptr : &res_; }

 private:
  struct Direction {
    float vx, vy;
  };
  // The rows of a band (what the reach is bounded for); the rows of the ring
  // a member builds a piece's field into (a power of two).
  static constexpr int kBand = 8, kRing = 64;
  // Row y of `angle`'s field into the entries at `out` (vectorised only).
  float entry_row(size_t angle, float* out, int y) const;
  void build_field(TeamMember& team, size_t angle, cimg_library::CImg<float>& W);
  // Builds row y of the field into row `at` of W (the vectorised entries;
  // the planes at y); returns the row's largest norm.
  float field_row(size_t angle, cimg_library::CImg<float>& W, int y, int at) const;
  // The field buffer of `angle`: one for a team of one, which builds the
  // next angle's field only once it is done with this one's; else two, so
  // members done early build the next while the others integrate.
  cimg_library::CImg<float>& field_of(size_t angle) { return W_[1].is_empty() ? W_[0] : W_[angle % 2]; }
  bool sums_as_integers(size_t angle) const;
  bool sums_as_integers(float largest) const;
  int reach(float largest) const;

  Img& img_;
  const TensorField& G_;
  float dl_, da_, gauss_prec_, sqrt2amplitude_ = 0;
  unsigned interpolation_;
  bool fast_;
  const Image* mask_;
  const GeometryEstimate<T>* geometry_ = nullptr;
  bool active_ = false;
  bool vectorised_ = false, vector_field_ = false;
  bool banded_ = false;          // a team of one: each angle's field built a band at a time
  bool ring_candidate_ = false;  // a team of several on the vectorised steps: pieces of rows, where they reach
  int ring_rows_ = 0;            // the rows of each member's ring buffer
  // Each member's bound on the square of the field's norms (the largest
  // a^2 + 2b^2 + c^2 of its share of the tensors).
  std::vector<float> square_bound_;
  std::vector<float> ring_norm_;  // each member's norms of its ring's rows
  std::vector<float> row_norm_;  // the largest norm of each row built
  std::vector<Direction> angles_;
  cimg_library::CImg<float> res_, W_[2], vals_;
  struct Range {
    // A thread that got no samples leaves these.
    T lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::lowest();
  };
  std::vector<Range> ranges_;  // one per member of the team
  // The largest norm of each field buffer's steps, one per member of the
  // team: what bounds the step count of an angle.
  std::vector<float> largest_norm_[2];
  // What res_ and W_ view, and the members' rings.
  PooledBuffer buffers_[4];
};

extern template class LineIntegration<unsigned char>;
extern template class LineIntegration<float>;

// The integrations of several images (the planes of one frame) on one team:
// each step's work of every image between the same two barriers, so the
// images finish together.
template <class T>
void run_integrations_on_team(TeamMember& team, LineIntegration<T>* const* lines, size_t count);

// The whole integration on a team of `threads`; cases outside the
// two-dimensional line integration go to the library. For 8-bit images,
// and for floating-point ones (the same arithmetic, without the final
// truncation to bytes).
template <class T>
void blur_anisotropic_rows(cimg_library::CImg<T>& img, const TensorField& G, float amplitude, float dl, float da,
                           float gauss_prec, unsigned interpolation_type, bool is_fast_approx, unsigned threads);

}  // namespace vorlix
