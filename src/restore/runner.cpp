#include "restore/runner.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#ifdef VORLIX_USE_OPENMP
#include <omp.h>
#endif

#include "restore/core_budget.h"
#include "restore/geometry.h"
#include "restore/lic.h"

namespace vorlix {

using cimg_library::CImgArgumentException;
using cimg_library::CImgInstanceException;

// The state of one pass: its coordinating worker, the running flag and what
// the pass raised. Created by restore_start, dropped by restore_finish.
class RestorationRun {
 public:
  std::atomic<bool> running{false};
  std::exception_ptr error;  // written by the pass before `running` clears
  std::thread thread;
  // Wakes a caller waiting for the end of the pass.
  std::mutex lock;
  std::condition_variable ended;
};

std::vector<TileRect> tile_grid(unsigned width, unsigned height, unsigned tile) {
  std::vector<TileRect> grid;
  if (!width || !height || !tile) return grid;
  for (uint64_t y = 0; y < height; y += tile)
    for (uint64_t x = 0; x < width; x += tile)
      grid.push_back({static_cast<unsigned>(x), static_cast<unsigned>(y),
                      static_cast<unsigned>(std::min<uint64_t>(tile, width - x)),
                      static_cast<unsigned>(std::min<uint64_t>(tile, height - y))});
  return grid;
}

namespace {

void set_team_size(unsigned threads) {
#ifdef VORLIX_USE_OPENMP
  omp_set_num_threads(static_cast<int>(threads));
#else
  (void)threads;
#endif
}

bool is_nonnegative(float v) { return v >= 0; }  // false for NaN

// The worker's checks. Returns false when the pass leaves the image as it is
// (no positive amplitude, or a zero step that would never advance the
// integration); raises the argument exception for a rejected value.
bool pass_restores(const RestorationParams& p) {
  if (!(p.dt > 0)) return false;
  const bool admissible = is_nonnegative(p.p) && p.a >= 0 && p.a <= 1 && is_nonnegative(p.alpha) &&
                          is_nonnegative(p.sigma) && is_nonnegative(p.dl) && is_nonnegative(p.da) &&
                          is_nonnegative(p.prec);
  if (!admissible)
    throw CImgArgumentException(
        "CImg<uint8>::blur_anisotropic(): Invalid arguments (amplitude=%g, sharpness=%g, anisotropy=%g, "
        "alpha=%g, sigma=%g, dl=%g, da=%g, gauss_prec=%g); admissible: sharpness>=0, 0<=anisotropy<=1, "
        "alpha>=0, sigma>=0, dl>=0, da>=0, gauss_prec>=0.",
        p.dt, p.p, p.a, p.alpha, p.sigma, p.dl, p.da, p.prec);
  return p.dl != 0;
}

bool all_zero(const Image& img) {
  return std::all_of(img.begin(), img.end(), [](unsigned char v) { return v == 0; });
}

// The library's integration, for what LineIntegration does not cover: the
// geometry on the team, then blur_anisotropic(); where the one-channel
// `mask` is 0 the pixels are put back as they were.
template <class T>
void restore_by_library(cimg_library::CImg<T>& img, const Image& mask, const RestorationParams& p, unsigned team) {
  const unsigned interpolation = static_cast<unsigned>(p.interp);
  GeometryEstimate geometry(img, p.p, p.a, p.alpha, p.sigma, interpolation != 3);
  geometry.prepare(nullptr, team);
  run_team(team, [&](TeamMember& m) { geometry.run_on_team(m); });
  geometry.rethrow();
  cimg_library::CImg<T> original;
  if (!mask.is_empty()) original = img;
  img.blur_anisotropic(geometry.field(), p.dt, p.dl, p.da, p.prec, interpolation, p.fast);
  if (original.is_empty()) return;
  const size_t wh = static_cast<size_t>(img.width()) * img.height();
  const unsigned char* const m = mask.data();
  for (int c = 0; c < img.spectrum(); ++c) {
    T* const dst = img.data(0, 0, 0, c);
    const T* const src = original.data(0, 0, 0, c);
    for (size_t i = 0; i < wh; ++i)
      if (!m[i]) dst[i] = src[i];
  }
}

// Restores each of `imgs` in one piece, all on one team of `team` threads
// that shares every step of them (the planes of a frame end together), or
// with no more threads than images each image on a thread of its own;
// where an image's one-channel mask is 0 its pixels are put back as they
// were. Each image's bytes are those it gets alone. Rethrows the first
// image's error.
template <class T>
void restore_pieces(const std::vector<cimg_library::CImg<T>*>& imgs, const std::vector<const Image*>& masks,
                    const RestorationParams& p, unsigned team) {
  const unsigned interpolation = static_cast<unsigned>(p.interp);
  std::vector<size_t> chosen;
  for (size_t i = 0; i < imgs.size(); ++i)
    if (!imgs[i]->is_empty() && (masks[i]->is_empty() || !all_zero(*masks[i]))) chosen.push_back(i);
  if (chosen.empty()) return;
  if (chosen.size() > 1 && team <= chosen.size()) {
    // No more threads than images (a 4:2:0 frame on 1, 2 or 3): each image
    // alone on one thread, the largest first to the least loaded, takes the
    // one-thread path, which reads its fields from rows its caches hold and
    // was measured well ahead of a small team sharing every step. One
    // thread also loses the caches' hold on one image's buffers when it goes
    // through the others' between two steps (measured 12-15% slower on a
    // 4:2:0 frame); its images go one after another, each reusing the
    // buffers the one before gave back.
    std::vector<size_t> order = chosen;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return imgs[a]->size() > imgs[b]->size(); });
    std::vector<std::vector<size_t>> share(team);
    std::vector<size_t> load(team, 0);
    for (size_t i : order) {
      const size_t k = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
      share[k].push_back(i);
      load[k] += imgs[i]->size();
    }
    std::vector<std::exception_ptr> errors(imgs.size());
    // A smaller team than asked (the system gave fewer threads) takes the
    // shares of the missing members too.
    run_team(team, [&](TeamMember& m) {
      for (size_t k = m.index(); k < share.size(); k += m.size())
        for (size_t i : share[k]) {
          try {
            restore_pieces<T>({imgs[i]}, {masks[i]}, p, 1);
          } catch (...) {
            errors[i] = std::current_exception();
          }
        }
    });
    for (const std::exception_ptr& e : errors)
      if (e) std::rethrow_exception(e);
    return;
  }
  std::vector<std::unique_ptr<GeometryEstimate<T>>> geometries;
  bool library = false;
  for (size_t i : chosen) {
    geometries.push_back(
        std::make_unique<GeometryEstimate<T>>(*imgs[i], p.p, p.a, p.alpha, p.sigma, interpolation != 3));
    library = library || !LineIntegration<T>::handles(*imgs[i], geometries.back()->field(), p.da);
  }
  if (library) {
    // The same parameters for every image: in practice all or none.
    geometries.clear();
    for (size_t i : chosen) restore_by_library(*imgs[i], *masks[i], p, team);
    return;
  }
  std::vector<std::unique_ptr<LineIntegration<T>>> lines;
  std::vector<GeometryEstimate<T>*> g;
  std::vector<LineIntegration<T>*> l;
  for (size_t j = 0; j < chosen.size(); ++j) {
    cimg_library::CImg<T>& img = *imgs[chosen[j]];
    lines.push_back(std::make_unique<LineIntegration<T>>(img, geometries[j]->field(), p.dt, p.dl, p.da, p.prec,
                                                         interpolation, p.fast, masks[chosen[j]], team));
    // The float copy of the geometry lives in the integration's buffer of
    // sums, which it needs only later.
    geometries[j]->prepare(lines[j]->scratch(), team);
    lines[j]->bound_by(*geometries[j]);
    g.push_back(geometries[j].get());
    l.push_back(lines[j].get());
  }
  run_team(team, [&](TeamMember& m) {
    run_geometries_on_team(m, g.data(), g.size());
    // Every member sees the same errors once the geometries' last barrier
    // has passed.
    for (const GeometryEstimate<T>* e : g)
      if (e->failed()) return;
    run_integrations_on_team(m, l.data(), l.size());
  }, TeamStart::as_made);
  for (const GeometryEstimate<T>* e : g) e->rethrow();
}

// Restores `img` in one piece on a team of `team` threads that shares the
// whole pass; where the one-channel `mask` is 0 the pixels are put back
// as they were.
template <class T>
void restore_piece(cimg_library::CImg<T>& img, const Image& mask, const RestorationParams& p, unsigned team) {
  restore_pieces<T>({&img}, {&mask}, p, team);
}

bool centre_protected(const Image& mask, const TileRect& r) {
  if (mask.is_empty()) return false;
  for (unsigned y = r.y; y < r.y + r.h; ++y) {
    const unsigned char* row = mask.data(r.x, static_cast<int>(y));
    if (std::any_of(row, row + r.w, [](unsigned char v) { return v != 0; })) return false;
  }
  return true;
}

// Restores square `r` of `source` with its margin and puts its centre into
// `result` at the same place.
template <class T>
void restore_tile(const cimg_library::CImg<T>& source, const Image& mask, cimg_library::CImg<T>& result,
                  const TileRect& r, unsigned border, const RestorationParams& p) {
  if (centre_protected(mask, r)) return;  // `result` already holds these pixels
  const int64_t b = border;
  const int64_t x0 = r.x - b, y0 = r.y - b, x1 = int64_t{r.x} + r.w - 1 + b, y1 = int64_t{r.y} + r.h - 1 + b;
  if (x0 < INT_MIN || y0 < INT_MIN || x1 > INT_MAX || y1 > INT_MAX)
    throw CImgArgumentException("CImg<uint8>::restore_start(): Tile border %u is too large.", border);
  // A border wider than the image adds only more copies of its edges: cut
  // to the image's larger side, so the work stays bounded by the image (the
  // result for borders up to that side is unchanged).
  const unsigned cut = std::min(border, static_cast<unsigned>(std::max(source.width(), source.height())));
  const int64_t c0x = r.x - int64_t{cut}, c0y = r.y - int64_t{cut};
  const int64_t c1x = int64_t{r.x} + r.w - 1 + cut, c1y = int64_t{r.y} + r.h - 1 + cut;
  constexpr unsigned repeat_edges = 1;
  cimg_library::CImg<T> piece = source.get_crop(int(c0x), int(c0y), int(c1x), int(c1y), repeat_edges);
  const Image piece_mask =
      mask.is_empty() ? Image() : mask.get_crop(int(c0x), int(c0y), int(c1x), int(c1y), repeat_edges);
  restore_piece(piece, piece_mask, p, 1);
  for (int c = 0; c < source.spectrum(); ++c)
    for (unsigned y = 0; y < r.h; ++y)
      std::memcpy(result.data(r.x, r.y + y, 0, c), piece.data(cut, cut + y, 0, c), r.w * sizeof(T));
}

// The images of one pass started together: one share of the cores, one
// team for all of them.
template <class T>
void run_pieces_together(const std::vector<cimg_library::CImg<T>*>& imgs, const std::vector<Image>& masks,
                         const RestorationParams& p, unsigned threads, float part) {
  if (!pass_restores(p)) return;
  uint64_t samples = 0;
  for (const cimg_library::CImg<T>* img : imgs) samples += img->size();
  const CoreShare share(threads, part, cores_worth(samples));
  set_team_size(share.cores());
  std::vector<const Image*> views;
  for (const Image& m : masks) views.push_back(&m);
  // The team keeps to the share's CPUs, apart from other frames' teams.
  std::vector<int> cpus;
  for (unsigned k = 0; k < share.cores(); ++k) cpus.push_back(share.cpu(k));
  run_on_cpus(cpus, [&] { restore_pieces(imgs, views, p, share.cores()); });
}

template <class T>
void run_tiled(cimg_library::CImg<T>& img, const Image& mask, const RestorationParams& p, unsigned workers) {
  if (!pass_restores(p)) return;
  std::vector<TileRect> tiles = tile_grid(img.width(), img.height(), static_cast<unsigned>(p.tile));
  // Larger squares first: the short ones at the right and bottom edges then
  // fill the gaps at the end, so the workers finish closer together. Each
  // square is computed on its own, so the order does not change the result.
  std::stable_sort(tiles.begin(), tiles.end(),
                   [](const TileRect& a, const TileRect& b) { return uint64_t{a.w} * a.h > uint64_t{b.w} * b.h; });
  workers = static_cast<unsigned>(std::min<size_t>(workers, tiles.size()));
  cimg_library::CImg<T> result(img);
  std::atomic<size_t> next{0};
  std::vector<std::exception_ptr> errors(workers);
  auto work = [&](unsigned k) {
    try {
      set_team_size(1);
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < tiles.size();)
        restore_tile(img, mask, result, tiles[i], static_cast<unsigned>(p.btile), p);
    } catch (...) {
      errors[k] = std::current_exception();
      next.store(tiles.size(), std::memory_order_relaxed);  // the others stop at their next square
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(workers);
  try {
    for (unsigned k = 1; k < workers; ++k) helpers.emplace_back(work, k);
  } catch (...) {
    errors[0] = std::current_exception();
    next.store(tiles.size(), std::memory_order_relaxed);
  }
  if (!errors[0]) work(0);
  for (std::thread& t : helpers) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  img.swap(result);
}

}  // namespace

uint64_t restoration_working_set(unsigned width, unsigned height, unsigned channels, unsigned sample_bytes,
                                 const RestorationParams& p) {
  // Per pixel of a piece restored at once: the geometry's float images and
  // tensor field, the integration's buffers and the channels' copies.
  // Measured on one-piece passes of 1024x1024 and 2048x2048 images: about 54
  // bytes a pixel with 3 8-bit channels, 42 with 1, and 69 with 1 float
  // channel, frames included; taken with a margin.
  const uint64_t per_channel = 4 + 4 * uint64_t{sample_bytes};
  const auto piece_bytes = [=](uint64_t pixels) { return pixels * (44 + per_channel * channels); };
  const uint64_t pixels = uint64_t{width} * height;
  const unsigned tile = static_cast<unsigned>(p.tile);
  if (tile == 0 || (tile >= width && tile >= height)) return piece_bytes(pixels);
  // Tiled: the image, its result and mask, and a square with its border on
  // each worker.
  const uint64_t border = std::min(static_cast<unsigned>(p.btile), std::max(width, height));
  const uint64_t side_w = std::min(tile, width) + 2 * border, side_h = std::min(tile, height) + 2 * border;
  const uint64_t tiles = uint64_t{(width + tile - 1) / tile} * ((height + tile - 1) / tile);
  const uint64_t workers = std::min<uint64_t>(
      tiles, std::clamp<unsigned>(p.threads ? static_cast<unsigned>(p.threads) : 1, 1, max_restoration_workers));
  return pixels * (4 * uint64_t{sample_bytes} * channels + 2) + workers * piece_bytes(side_w * side_h);
}

template <class T>
void BasicRestorableImage<T>::RunDeleter::operator()(RestorationRun* run) const {
  delete run;
}

template <class T>
BasicRestorableImage<T>::~BasicRestorableImage() {
  if (run_ && run_->thread.joinable()) run_->thread.join();
}

template <class T>
void BasicRestorableImage<T>::restore_start(const Image& mask, const RestorationParams& params) {
  restore_start(mask, params, {});
}

template <class T>
void BasicRestorableImage<T>::drop_ended_run() {
  if (run_ && run_->thread.joinable()) run_->thread.join();
  run_.reset();
}

template <class T>
void BasicRestorableImage<T>::check_startable(const Image& mask) const {
  const unsigned width = this->width(), height = this->height(), depth = this->depth(),
                 spectrum = this->spectrum();
  if (is_restoring())
    throw CImgInstanceException("CImg<uint8>::restore_start(): A restoration is already running on image (%u,%u,%u,%u).",
                                width, height, depth, spectrum);
  if (!mask.is_empty() && (mask.width() != this->width() || mask.height() != this->height()))
    throw CImgArgumentException(
        "CImg<uint8>::restore_start(): Mask (%u,%u) and image (%u,%u) differ in size.", mask.width(),
        mask.height(), width, height);
  if (depth > 1)
    throw CImgInstanceException("CImg<uint8>::restore_start(): Image (%u,%u,%u,%u) is not two-dimensional.",
                                width, height, depth, spectrum);
}

template <class T>
void BasicRestorableImage<T>::restore_start(const Image& mask, const RestorationParams& params,
                                            const std::vector<PassJob<T>>& others) {
  unsigned threads = params.threads ? static_cast<unsigned>(params.threads) : 1;
  if (threads > max_restoration_workers) {
    cimg_library::cimg::warn("CImg<uint8>::restore_start(): %u threads requested, %u are used.", threads,
                             max_restoration_workers);
    threads = max_restoration_workers;
  }
  check_startable(mask);
  for (const PassJob<T>& o : others) {
    if (o.image == this) throw CImgInstanceException("CImg<uint8>::restore_start(): An image is given twice.");
    o.image->check_startable(*o.mask);
  }
  // Finished passes nobody collected.
  drop_ended_run();
  for (const PassJob<T>& o : others) o.image->drop_ended_run();

  std::unique_ptr<RestorationRun, RunDeleter> run(new RestorationRun);
  // The workers own their copies of the masks: only channel 0 counts.
  std::vector<cimg_library::CImg<T>*> imgs{this};
  std::vector<Image> masks;
  masks.push_back(mask.is_empty() ? Image() : mask.get_channel(0));
  for (const PassJob<T>& o : others) {
    imgs.push_back(o.image);
    masks.push_back(o.mask->is_empty() ? Image() : o.mask->get_channel(0));
  }
  const auto tiled = [&params](const cimg_library::CImg<T>& img) {
    const unsigned tile = static_cast<unsigned>(params.tile);
    return tile != 0 && (tile < static_cast<unsigned>(img.width()) || tile < static_cast<unsigned>(img.height()));
  };
  const bool any_tiled = std::any_of(imgs.begin(), imgs.end(), [&](const auto* img) { return tiled(*img); });
  RestorationRun* const state = run.get();
  state->running.store(true, std::memory_order_relaxed);
  const float part = core_part_;
  state->thread = std::thread([imgs = std::move(imgs), masks = std::move(masks), state, params, threads, any_tiled,
                               part, tiled, pass_end = pass_end_] {
    try {
      if (!any_tiled) {
        run_pieces_together(imgs, masks, params, threads, part);
      } else {
        // Each image on its own `threads` workers, all at the same time, as
        // if each had been started alone.
        std::vector<std::exception_ptr> errors(imgs.size());
        const auto one = [&](size_t i) {
          try {
            if (tiled(*imgs[i]))
              run_tiled(*imgs[i], masks[i], params, threads);
            else
              run_pieces_together<T>({imgs[i]}, {masks[i]}, params, threads, part);
          } catch (...) {
            errors[i] = std::current_exception();
          }
        };
        std::vector<std::thread> helpers;
        size_t i = 1;
        try {
          for (; i < imgs.size(); ++i) helpers.emplace_back(one, i);
        } catch (...) {
          // The images left without a thread run on this one.
        }
        one(0);
        for (; i < imgs.size(); ++i) one(i);
        for (std::thread& t : helpers) t.join();
        for (const std::exception_ptr& e : errors)
          if (e) std::rethrow_exception(e);
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    if (pass_end) pass_end(static_cast<bool>(state->error));
    {
      // Under the lock, so a waiter between its check and its sleep is woken.
      std::lock_guard<std::mutex> hold(state->lock);
      state->running.store(false, std::memory_order_release);
    }
    state->ended.notify_all();
  });
  run_ = std::move(run);
}

template <class T>
bool BasicRestorableImage<T>::is_restoring() const { return run_ && run_->running.load(std::memory_order_acquire); }

template <class T>
void BasicRestorableImage<T>::await_end_until(std::chrono::steady_clock::time_point deadline) const {
  if (!run_) return;
  std::unique_lock<std::mutex> hold(run_->lock);
  run_->ended.wait_until(hold, deadline, [&] { return !run_->running.load(std::memory_order_acquire); });
}

template <class T>
void BasicRestorableImage<T>::restore_finish() {
  if (!run_) return;
  if (run_->thread.joinable()) run_->thread.join();
  const std::exception_ptr error = run_->error;
  run_.reset();
  if (error) std::rethrow_exception(error);
}

template class BasicRestorableImage<unsigned char>;
template class BasicRestorableImage<float>;

}  // namespace vorlix
