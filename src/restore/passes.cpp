#include "restore/passes.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "restore/core_budget.h"

namespace vorlix {

namespace {

// The process-wide pacing timestamp in milliseconds, 0 until first used.
// Read and written without a lock: a lost update only moves the next check.
std::atomic<uint32_t> pacing_stamp{0};

uint32_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

PacingTick pacing_tick(uint32_t stamp, uint32_t now) {
  if (stamp == 0) stamp = now;
  // Signed distance, so a wrap of the 32-bit clock or a stamp another thread
  // has just advanced past `now` still gives a short, bounded wait.
  const int32_t elapsed = static_cast<int32_t>(now - stamp);
  if (elapsed >= 10) return {0, now};
  return {static_cast<uint32_t>(10 - elapsed), stamp + 10};
}

namespace {

// The wait of pacing_wait_10ms(), cut short where `ended(deadline)` (which
// sleeps until the deadline at most) reports that what the caller waits for
// has ended. A wait cut short leaves the timestamp as it was: the others
// still aim at the same tick, and no sleep gets longer than 10 ms.
template <class Ended>
void pacing_wait(Ended&& ended) {
  uint32_t stamp = pacing_stamp.load(std::memory_order_relaxed);
  if (stamp == 0) {
    stamp = now_ms();
    pacing_stamp.store(stamp, std::memory_order_relaxed);
  }
  // The new stamp is stored after the sleep, so waiters meanwhile aim at the
  // same tick.
  const PacingTick tick = pacing_tick(stamp, now_ms());
  if (tick.sleep_ms &&
      ended(std::chrono::steady_clock::now() + std::chrono::milliseconds(tick.sleep_ms)))
    return;
  pacing_stamp.store(tick.stamp, std::memory_order_relaxed);
}

}  // namespace

void pacing_wait_10ms() {
  pacing_wait([](std::chrono::steady_clock::time_point deadline) {
    std::this_thread::sleep_until(deadline);
    return false;
  });
}

namespace {

// `image` carries the pass of itself and of `others`.
template <class T>
void run_passes(BasicRestorableImage<T>& image, const Image& mask, const RestorationParams& params,
                const std::vector<PassJob<T>>& others) {
  for (uint32_t pass = 0; pass < params.iter; ++pass) {
    image.restore_start(mask, params, others);
    // The caller sleeps between checks instead of spinning, woken when the
    // pass ends; 10 ms bounds each sleep.
    do pacing_wait([&](std::chrono::steady_clock::time_point deadline) {
      image.await_end_until(deadline);
      return !image.is_restoring();
    });
    while (image.is_restoring());
    image.restore_finish();
  }
}

}  // namespace

template <class T>
void run_restoration_passes(BasicRestorableImage<T>& image, const Image& mask, const RestorationParams& params) {
  run_passes(image, mask, params, {});
}

template void run_restoration_passes(RestorableImage&, const Image&, const RestorationParams&);
template void run_restoration_passes(DeepRestorableImage&, const Image&, const RestorationParams&);

namespace {

// What the runner tiles: a tile smaller than the image along one side.
template <class T>
bool tiled(const BasicRestorableImage<T>& img, const RestorationParams& p) {
  const unsigned tile = static_cast<unsigned>(p.tile);
  return tile != 0 && (tile < static_cast<unsigned>(img.width()) || tile < static_cast<unsigned>(img.height()));
}

// Images that go through their passes together on threads of their own;
// the first image carries the pass of the others. Its fields after the start
// are written under the frame's lock, by whichever thread starts or ends one
// of its passes.
template <class T>
struct Lane {
  std::vector<PassJob<T>> jobs;
  std::size_t first = 0;  // the index of its first image among the frame's
  unsigned wanted = 1;    // the threads planned for it
  RestorationParams params;
  LaneCores cores;        // held from its start until its last pass ends
  uint32_t passes = 0;    // ended
  bool launched = false;  // a pass was started and its start has returned
  bool pass_over = false;  // that pass has ended, not yet finished
  bool done = false;       // no further pass; its cores are handed back
  std::exception_ptr error;
};

template <class T>
struct LaneFrame {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Lane<T>> lanes;  // fixed before the first lane starts
  uint32_t iter = 0;
  bool failed = false;
};

// Starts the lane's next pass on `cpus` (its cores').
template <class T>
void start_pass(Lane<T>& l, const std::vector<int>& cpus) {
  run_on_cpus(cpus, [&] {
    l.jobs[0].image->restore_start(*l.jobs[0].mask, l.params,
                                   std::vector<PassJob<T>>(l.jobs.begin() + 1, l.jobs.end()));
  });
}

// A lane's first pass, with the cores the budget gave it, on whichever
// thread gave them. Nothing of `frame` is touched after its last unlock:
// the caller may return as soon as every lane is done.
template <class T>
void begin_lane(LaneFrame<T>& frame, Lane<T>& l, LaneCores cores) {
  bool go;
  {
    std::lock_guard<std::mutex> hold(frame.lock);
    go = !frame.failed;
    if (go) {
      l.params.threads = static_cast<int32_t>(std::min(cores.count, max_restoration_workers));
      l.cores = cores;
    }
  }
  std::exception_ptr error;
  if (go) {
    try {
      start_pass(l, cores.cpus);
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (!go || error) {
    return_lane_cores(cores);
    std::lock_guard<std::mutex> hold(frame.lock);
    if (error) {
      l.error = error;
      frame.failed = true;
    }
    l.cores = {};
    l.done = true;
    frame.changed.notify_all();
    return;
  }
  std::lock_guard<std::mutex> hold(frame.lock);
  l.launched = true;
  frame.changed.notify_all();
}

// On the pass's thread as it ends: after the lane's last pass (or a
// failure) its cores go at once to the lanes that wait for them.
template <class T>
void end_lane_pass(LaneFrame<T>& frame, Lane<T>& l, bool failed) {
  LaneCores give;
  {
    std::lock_guard<std::mutex> hold(frame.lock);
    ++l.passes;
    if (failed) frame.failed = true;
    if (frame.failed || l.passes >= frame.iter) std::swap(give, l.cores);
  }
  if (give.count > 0) return_lane_cores(give);
  std::lock_guard<std::mutex> hold(frame.lock);
  l.pass_over = true;
  frame.changed.notify_all();
}

// The frame's lanes planned for `cores` threads: one that would hold every
// image on one thread is split into a lane per image, largest first, so
// that the smaller ones can start on cores that come free meanwhile.
std::vector<CoreLane> frame_lanes(const std::vector<uint64_t>& samples, unsigned cores) {
  std::vector<CoreLane> plans = plan_lanes(samples, cores);
  unsigned planned = 0;
  for (const CoreLane& plan : plans) planned += plan.threads;
  // Lanes of one thread each, all at once, are what the runner itself does
  // with no more threads than images, on one team whose threads it places:
  // measured faster here (a 4:2:0 frame on 2 cores, 6.7-7.5 s against
  // 8.7-8.8 s for 100 frames).
  if (plans.size() > 1 && planned <= cores &&
      std::all_of(plans.begin(), plans.end(), [](const CoreLane& l) { return l.threads == 1; })) {
    CoreLane all{{}, cores};
    for (std::size_t i = 0; i < samples.size(); ++i) all.images.push_back(i);
    return {all};
  }
  if (plans.size() == 1 && plans[0].threads == 1 && plans[0].images.size() > 1) {
    std::vector<std::size_t> order = plans[0].images;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return samples[a] > samples[b]; });
    plans.clear();
    for (std::size_t i : order) plans.push_back({{i}, 1});
  }
  return plans;
}

template <class T>
void run_in_lanes(const std::vector<PassJob<T>>& jobs, const RestorationParams& params) {
  if (params.iter == 0) return;
  const unsigned least = params.threads > 0 ? static_cast<unsigned>(params.threads) : 1;
  std::vector<uint64_t> samples;
  uint64_t all_samples = 0;
  for (const PassJob<T>& j : jobs) {
    samples.push_back(j.image->size());
    all_samples += j.image->size();
  }
  // The frame's fair part of the cores: the cores over the requests in
  // flight, rounded up. Its lanes take what is free of it when they start,
  // and wait for the rest no longer than a core takes to come free.
  const unsigned total = available_cores(), requests = std::max(1u, restoration_requests());
  const unsigned share = std::max(least, std::min((total + requests - 1) / requests, cores_worth(all_samples)));

  LaneFrame<T> frame;
  frame.iter = params.iter;
  for (const CoreLane& plan : frame_lanes(samples, share)) {
    Lane<T>& l = frame.lanes.emplace_back();
    for (std::size_t i : plan.images) l.jobs.push_back(jobs[i]);
    l.first = plan.images.front();
    l.params = params;
    l.wanted = std::min(plan.threads, max_restoration_workers);
  }
  for (Lane<T>& l : frame.lanes) {
    l.jobs[0].image->set_core_part(kCoresHeldByCaller);
    l.jobs[0].image->set_pass_end([&frame, &l](bool failed) { end_lane_pass(frame, l, failed); });
  }
  // In order: a lane waits behind those asked for before it.
  for (Lane<T>& l : frame.lanes)
    start_with_cores(l.wanted, [&frame, &l](LaneCores cores) { begin_lane(frame, l, std::move(cores)); });

  std::unique_lock<std::mutex> hold(frame.lock);
  const auto ended = [&] {
    return std::any_of(frame.lanes.begin(), frame.lanes.end(),
                       [](const Lane<T>& l) { return l.launched && l.pass_over; });
  };
  const auto all_done = [&] {
    return std::all_of(frame.lanes.begin(), frame.lanes.end(), [](const Lane<T>& l) { return l.done; });
  };
  while (!all_done()) {
    if (!ended()) {
      // The caller sleeps between checks, woken when a lane's pass ends;
      // 10 ms bounds each sleep.
      pacing_wait([&](std::chrono::steady_clock::time_point deadline) {
        frame.changed.wait_until(hold, deadline, [&] { return ended() || all_done(); });
        return ended() || all_done();
      });
      continue;
    }
    for (Lane<T>& l : frame.lanes) {
      if (!(l.launched && l.pass_over)) continue;
      l.launched = l.pass_over = false;
      hold.unlock();
      std::exception_ptr error;
      try {
        l.jobs[0].image->restore_finish();
      } catch (...) {
        error = std::current_exception();
      }
      hold.lock();
      if (error) {
        l.error = error;
        frame.failed = true;
      }
      if (l.cores.count == 0) {
        l.done = true;
        continue;
      }
      // Its next pass, on the same cores; or, once another lane failed, its
      // cores go back.
      LaneCores cores = l.cores;
      const bool next = !frame.failed;
      if (!next) l.cores = {};
      hold.unlock();
      if (!next) {
        return_lane_cores(cores);
      } else {
        try {
          start_pass(l, cores.cpus);
        } catch (...) {
          error = std::current_exception();
          return_lane_cores(cores);
        }
      }
      hold.lock();
      if (!next) {
        l.done = true;
      } else if (error) {
        l.error = error;
        l.cores = {};
        l.done = true;
        frame.failed = true;
      } else {
        l.launched = true;
      }
    }
  }
  hold.unlock();
  for (Lane<T>& l : frame.lanes) l.jobs[0].image->set_pass_end({});
  const Lane<T>* first_failed = nullptr;
  for (const Lane<T>& l : frame.lanes)
    if (l.error && (!first_failed || l.first < first_failed->first)) first_failed = &l;
  if (first_failed) std::rethrow_exception(first_failed->error);
}

}  // namespace

template <class T>
void run_restoration_passes(const std::vector<PassJob<T>>& jobs, const RestorationParams& params) {
  if (jobs.empty()) return;
  const bool any_tiled =
      std::any_of(jobs.begin(), jobs.end(), [&](const PassJob<T>& j) { return tiled(*j.image, params); });
  // More threads than the runner starts: its own start caps them and says so.
  const bool capped = params.threads > 0 && static_cast<unsigned>(params.threads) > max_restoration_workers;
  if (!any_tiled && !capped) {
    run_in_lanes(jobs, params);
    return;
  }
  run_passes(*jobs[0].image, *jobs[0].mask, params, std::vector<PassJob<T>>(jobs.begin() + 1, jobs.end()));
}

template void run_restoration_passes(const std::vector<PassJob<unsigned char>>&, const RestorationParams&);
template void run_restoration_passes(const std::vector<PassJob<float>>&, const RestorationParams&);

}  // namespace vorlix
