// The restoration geometry: the field of diffusion tensors that steers the
// anisotropic smoothing, estimated from the image at its own value scale.
#pragma once

#include <exception>
#include <vector>

#include "restore/buffer_pool.h"
#include "restore/cimg_config.h"
#include "restore/team.h"

namespace vorlix {

using TensorField = cimg_library::CImg<float>;

// Returns a width x height field with three channels (the tensor entries
// a, b, c of [[a b] [b c]] at every pixel), computed as the library's
// diffusion_tensors(sharpness, anisotropy, alpha, sigma, is_sqrt) does, with
// two differences that make it independent of the piece it is computed on
// and of the thread count:
//  - the alpha-blurred image is not renormalised to 0..255: its values are
//    taken as they are;
//  - the structure tensors are summed over the channels in channel order
//    (the library's multi-channel path adds them with atomics in whatever
//    order its threads arrive).
// Computed on a team of `threads`; every pixel's arithmetic is the same
// whatever the team size, so the field is byte-identical for every thread
// count. `img` must have depth 1.
template <class T>
TensorField restoration_geometry(const cimg_library::CImg<T>& img, float sharpness, float anisotropy, float alpha,
                                 float sigma, bool is_sqrt, unsigned threads = 1);

// The coefficients of the library's blur(sigma) along one axis (Neumann
// boundaries): its van Vliet recursion, or nothing (sigma below 0.1), or the
// library itself for what it does another way (its Deriche filter).
struct GaussianRecursion {
  enum class Kind { none, recursive, library } kind = Kind::none;
  double filter[4] = {};
  double M[9] = {};  // Triggs' boundary matrix
  explicit GaussianRecursion(float sigma);
};

// restoration_geometry() in steps that a whole team shares: the constructor
// and prepare() allocate (and may throw); run_on_team() is called by every
// member of the team, allocates nothing and lets no exception out: the one
// it caught is kept for rethrow(). The blurs run the library's recursion on
// blocks of rows and columns, each line with its own recursion in the
// library's order. T is the work image's sample type (8-bit, or float for
// deeper samples).
// a^2 + 2b^2 + c^2 of a tensor (a, b, c): every norm of every angle's step
// built from it is at most its square root, rounding aside (NaN for a NaN
// tensor, which a largest-so-far comparison skips).
inline float tensor_bound_square(float a, float b, float c) { return a * a + 2 * b * b + c * c; }

template <class T>
class GeometryEstimate {
 public:
  GeometryEstimate(const cimg_library::CImg<T>& img, float sharpness, float anisotropy, float alpha, float sigma,
                   bool is_sqrt);
  // For the team of `team` members that runs it (fewer where the system
  // refuses threads). The float copy goes into `scratch`
  // when it holds enough samples (a buffer the caller needs only
  // afterwards), else into its own.
  void prepare(cimg_library::CImg<float>* scratch, unsigned team);
  void run_on_team(TeamMember& team);  // ends with a barrier
  // The steps between two barriers: phase 0 .. kPhases - 1, those this
  // image has (the same for images of one set of parameters, but for those
  // one row high). run_phase() ends without a barrier; `slot` picks the
  // member that runs a step done by one alone.
  static constexpr int kPhases = 6;
  bool has_phase(int phase) const;
  void run_phase(TeamMember& team, int phase, unsigned slot);
  bool failed() const { return static_cast<bool>(error_); }
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }
  TensorField& field() { return field_; }
  // Asks the last phase to find the largest a^2 + 2b^2 + c^2 of the
  // field's tensors (those with a NaN left out) while each block of tensors
  // is still in its member's caches; after prepare(), before the team runs.
  void find_largest_square() { find_square_ = true; }
  // Once the last phase's barrier has passed: what it found; 0 for an
  // empty image or where it was not asked to.
  float largest_square() const;

 private:
  void library_blur(TeamMember& team, cimg_library::CImg<float>& img, float sigma, unsigned slot);
  void sweep_rows();  // phases 0, 2 and 3 for a member alone

  const cimg_library::CImg<T>& img_;
  float alpha_, sigma_, power1_ = 0, power2_ = 0;
  bool vectorised_;  // the recursions in AVX2 registers
  GaussianRecursion blur_alpha_, blur_sigma_;
  // Views onto buffers of the pool.
  PooledBuffer smoothed_buffer_, field_buffer_;
  PooledBuffer state_buffer_;  // the blur along y's histories, for a member alone
  cimg_library::CImg<float> smoothed_;
  TensorField field_;
  unsigned team_ = 1;  // the members prepared for
  bool find_square_ = false;
  std::vector<float> largest_square_;  // of the blocks each member turned into tensors
  std::exception_ptr error_;
};

extern template class GeometryEstimate<unsigned char>;
extern template class GeometryEstimate<float>;

// The geometries of several images (the planes of one frame) on one team,
// phase by phase: each phase's work of every image between the same two
// barriers, so the images finish together. Ends with a barrier.
template <class T>
void run_geometries_on_team(TeamMember& team, GeometryEstimate<T>* const* estimates, size_t count);

// The structure tensors of `img` (depth 1): for every pixel, the sum over the
// channels, in channel order, of (ix*ix, ix*iy, iy*iy) with centred
// differences and edge pixels repeated. Row-parallel like the above.
TensorField summed_structure_tensors(const cimg_library::CImg<float>& img);

}  // namespace vorlix
