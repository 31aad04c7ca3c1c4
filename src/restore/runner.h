// The restoration runner: starts a tensor-directed anisotropic restoration of
// an image on worker threads and returns at once; the image reports whether a
// restoration is still running on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "restore/cimg_config.h"
#include "restore/restoration_params.h"

namespace vorlix {

// One square of the tile grid: columns x .. x+w-1, rows y .. y+h-1.
struct TileRect {
  unsigned x = 0, y = 0, w = 0, h = 0;
  bool operator==(const TileRect&) const = default;
};

// The squares of `tile` x `tile` pixels covering a width x height image, row
// by row from the top-left, cut short at the right and bottom edges. Empty
// when the image is empty or `tile` is 0.
std::vector<TileRect> tile_grid(unsigned width, unsigned height, unsigned tile);

// The most workers a tiled restoration starts; more threads are capped here
// with a warning.
inline constexpr unsigned max_restoration_workers = 16;

// About how many bytes one restoration pass of a width x height image with
// `channels` channels of `sample_bytes` each (1, or 4 for the float images of
// deeper samples) holds at its peak: what a host budgets for each frame it
// has in flight.
uint64_t restoration_working_set(unsigned width, unsigned height, unsigned channels, unsigned sample_bytes,
                                 const RestorationParams& p);

class RestorationRun;

template <class T>
class BasicRestorableImage;

// An image and its mask, restored in one pass with others.
template <class T>
struct PassJob {
  BasicRestorableImage<T>* image;
  const Image* mask;
};

// A work image that carries the runner's per-image state. While a
// restoration runs, its samples belong to the workers. T is unsigned char
// for 8-bit work images, float for deeper ones (in the 8-bit range).
template <class T>
class BasicRestorableImage : public cimg_library::CImg<T> {
  using Base = cimg_library::CImg<T>;

 public:
  using Base::Base;
  BasicRestorableImage() = default;
  explicit BasicRestorableImage(const Base& img) : Base(img) {}
  BasicRestorableImage(const BasicRestorableImage&) = delete;
  BasicRestorableImage& operator=(const BasicRestorableImage&) = delete;
  BasicRestorableImage& operator=(const Base& img) {
    Base::operator=(img);
    return *this;
  }
  ~BasicRestorableImage();  // waits for a running restoration

  // Starts one restoration with `mask` (empty: every pixel may change; else
  // its channel 0 must be 0 where pixels must stay). Returns at once. Raises
  // CImgInstanceException if a restoration is still running on this image,
  // CImgArgumentException if a non-empty mask differs in width or height.
  // `params.iter` is not read: one call is one pass. The integer fields reach
  // the runner with their bits kept, so a negative one is a huge unsigned.
  void restore_start(const Image& mask, const RestorationParams& params);

  // The same on this image and on `others` (the planes of one frame) at
  // once: untiled, all of them on one team that shares every step, so they
  // end together on the cores of one share; tiled, each on its own workers
  // at the same time. This
  // image reports the pass (is_restoring(), restore_finish(), which rethrows
  // the first image's error); the others must be left alone, and outlive
  // it, until it has ended. Each image's bytes are those it gets alone; this
  // image's core part counts for all.
  void restore_start(const Image& mask, const RestorationParams& params, const std::vector<PassJob<T>>& others);

  // The part (0 to 1) of the idle cores an untiled pass of this image may
  // take besides its `threads`, which it always gets: 1 (the default) for an
  // image restored alone, its share of the samples for images restored at
  // the same time, 0 for exactly `threads`. The bytes do not depend on it.
  void set_core_part(float part) { core_part_ = part; }

  // Called by each pass of this image, started from then on, on the pass's
  // own thread once its work is done, just before is_restoring() turns false:
  // with true when the pass failed. It must not throw. Cores that the pass
  // held go on from there to whoever waits, without waking its caller first.
  void set_pass_end(std::function<void(bool failed)> hook) { pass_end_ = std::move(hook); }

  // True from restore_start's return until the whole result is in the image
  // (acquire order: once false, the samples may be read).
  bool is_restoring() const;

  // Returns once the restoration has ended (is_restoring() false), or at
  // `deadline` if it is still running then; at once if none runs.
  void await_end_until(std::chrono::steady_clock::time_point deadline) const;

  // After is_restoring() turned false: joins the workers and rethrows an
  // exception a worker raised (a rejected parameter, for instance).
  void restore_finish();

 private:
  // Out of line, so the constructors above need no complete RestorationRun.
  void check_startable(const Image& mask) const;  // raises as restore_start() does
  void drop_ended_run();
  struct RunDeleter {
    void operator()(RestorationRun* run) const;
  };
  std::unique_ptr<RestorationRun, RunDeleter> run_;
  float core_part_ = 1.0f;
  std::function<void(bool)> pass_end_;
};

using RestorableImage = BasicRestorableImage<unsigned char>;
using DeepRestorableImage = BasicRestorableImage<float>;

extern template class BasicRestorableImage<unsigned char>;
extern template class BasicRestorableImage<float>;

}  // namespace vorlix
