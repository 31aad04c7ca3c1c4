#include "restore/passes.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>

#include "restore/core_budget.h"
#include "restore/team.h"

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
// the first image carries the pass of the others.
template <class T>
struct Lane {
  std::vector<PassJob<T>> jobs;
  std::size_t first = 0;  // the index of its first image among the frame's
  uint64_t samples = 0;
  unsigned offset = 0;  // its first slot among the frame's cores
  std::vector<unsigned> slots;  // the frame's cores it runs on
  RestorationParams params;
  uint32_t passes = 0;  // ended
  bool running = false;
  std::exception_ptr error;
};

// Where a lane's pass starts. On this kind of virtual machine a thread
// started by another stays on its starter's core for a long while, so the
// lanes' pass threads, all started by one request, would share its core.
// Lane k then starts its pass from a thread of its own on the core a team
// would place its helper `offset` on (a team places its helpers on the
// cores after its own); that thread takes back every allowed core at once,
// so the pass's threads are moved freely.
class LaneStart {
 public:
  // Runs `start` on a thread begun on that core, or here when there is none
  // to go to (or no thread to be had).
  template <class Start>
  void run(unsigned offset, Start&& start) const {
    if (offset == 0 || !placement_.place_here(offset)) return start();
    std::exception_ptr error;
    std::thread starter;
    try {
      starter = std::thread([&] {
        placement_.release();
        try {
          start();
        } catch (...) {
          error = std::current_exception();
        }
      });
    } catch (...) {
    }
    placement_.release();
    if (!starter.joinable()) return start();
    starter.join();
    if (error) std::rethrow_exception(error);
  }

 private:
  const team_detail::Placement placement_{true};
};

template <class T>
void run_in_lanes(const std::vector<PassJob<T>>& jobs, const RestorationParams& params) {
  const unsigned least = params.threads > 0 ? static_cast<unsigned>(params.threads) : 1;
  std::vector<uint64_t> samples;
  uint64_t all_samples = 0;
  for (const PassJob<T>& j : jobs) {
    samples.push_back(j.image->size());
    all_samples += j.image->size();
  }
  CoreShare cores(least, 1.0f, cores_worth(all_samples));
  std::vector<Lane<T>> lanes;
  std::vector<CoreLane> plans = plan_lanes(samples, cores.cores());
  unsigned planned = 0;
  for (const CoreLane& plan : plans) planned += plan.threads;
  // Lanes of one thread each, all at once, are what the runner itself does
  // with no more threads than images, on one team whose threads it places:
  // measured faster here (a 4:2:0 frame on 2 cores, 6.7-7.5 s against
  // 8.7-8.8 s for 100 frames), since the cores a lane's pass thread starts
  // on are the system's choice.
  if (plans.size() > 1 && planned <= cores.cores() &&
      std::all_of(plans.begin(), plans.end(), [](const CoreLane& l) { return l.threads == 1; })) {
    CoreLane all{{}, cores.cores()};
    for (std::size_t i = 0; i < jobs.size(); ++i) all.images.push_back(i);
    plans = {all};
  }
  for (const CoreLane& plan : plans) {
    Lane<T>& l = lanes.emplace_back();
    for (std::size_t i : plan.images) {
      l.jobs.push_back(jobs[i]);
      l.samples += samples[i];
    }
    l.first = plan.images.front();
    l.params = params;
    // No more threads than the runner starts for one pass.
    l.params.threads = static_cast<int32_t>(std::min(plan.threads, max_restoration_workers));
    l.jobs[0].image->set_core_part(kCoresHeldByCaller);
  }

  const LaneStart placement;
  bool failed = false;
  // The frame's cores not in use by a lane: slot k is the core k allowed
  // cores after the request's, where a lane taking it starts.
  std::vector<bool> slot_free(cores.cores(), true);
  unsigned free = cores.cores();
  const auto threads_of = [](const Lane<T>& l) { return static_cast<unsigned>(l.params.threads); };
  const auto take_slots = [&](Lane<T>& l) {
    l.slots.clear();
    for (std::size_t k = 0; k < slot_free.size() && l.slots.size() < threads_of(l); ++k)
      if (slot_free[k]) {
        slot_free[k] = false;
        l.slots.push_back(static_cast<unsigned>(k));
      }
    l.offset = l.slots.empty() ? 0 : l.slots.front();
    free -= threads_of(l);
  };
  const auto free_slots = [&](const Lane<T>& l) {
    for (unsigned k : l.slots) slot_free[k] = true;
    free += threads_of(l);
  };
  // Where the frame's share holds particular CPUs, a lane's pass keeps to
  // those of its slots; else it starts where the lanes' placement puts it.
  const bool on_cpus = cores.cores() > 0 && cores.cpu(0) >= 0;
  const auto start = [&](Lane<T>& l) {
    try {
      const auto restore_start = [&] {
        l.jobs[0].image->restore_start(*l.jobs[0].mask, l.params,
                                       std::vector<PassJob<T>>(l.jobs.begin() + 1, l.jobs.end()));
      };
      if (on_cpus) {
        std::vector<int> cpus;
        for (unsigned k : l.slots) cpus.push_back(cores.cpu(k));
        run_on_cpus(cpus, restore_start);
      } else {
        placement.run(l.offset, restore_start);
      }
      l.running = true;
    } catch (...) {
      l.error = std::current_exception();
      failed = true;
    }
  };
  // Lanes start in order, each once the frame has as many of its cores free
  // as it has threads; cores no lane waits for go back to the budget.
  std::size_t next = 0;
  const auto start_ready = [&] {
    while (next < lanes.size() && !failed && params.iter > 0 && threads_of(lanes[next]) <= free) {
      Lane<T>& l = lanes[next++];
      take_slots(l);
      start(l);
      if (!l.running) free_slots(l);
    }
    if (failed || params.iter == 0) next = lanes.size();
    if (next == lanes.size() && free > 0) {
      std::vector<unsigned> unused;
      for (unsigned k = 0; k < slot_free.size(); ++k)
        if (slot_free[k]) unused.push_back(k);
      cores.give_back_slots(unused);
      free = 0;
      std::fill(slot_free.begin(), slot_free.end(), false);
    }
  };
  start_ready();
  for (;;) {
    // The lane with the most samples normally ends last: the wait follows
    // it, so the frame's end is seen at once, a smaller lane's at the tick.
    Lane<T>* followed = nullptr;
    for (Lane<T>& l : lanes)
      if (l.running && (!followed || l.samples > followed->samples)) followed = &l;
    if (!followed) break;
    const auto ended = [&] {
      return std::any_of(lanes.begin(), lanes.end(),
                         [](const Lane<T>& l) { return l.running && !l.jobs[0].image->is_restoring(); });
    };
    pacing_wait([&](std::chrono::steady_clock::time_point deadline) {
      followed->jobs[0].image->await_end_until(deadline);
      return ended();
    });
    for (Lane<T>& l : lanes) {
      if (!l.running || l.jobs[0].image->is_restoring()) continue;
      l.running = false;
      ++l.passes;
      try {
        l.jobs[0].image->restore_finish();
      } catch (...) {
        l.error = std::current_exception();
        failed = true;
      }
      if (!failed && l.passes < params.iter) start(l);
      if (!l.running) {
        free_slots(l);
        start_ready();
      }
    }
  }
  const Lane<T>* first_failed = nullptr;
  for (const Lane<T>& l : lanes)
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
  if (jobs.size() > 1 && !any_tiled && !capped) {
    run_in_lanes(jobs, params);
    return;
  }
  run_passes(*jobs[0].image, *jobs[0].mask, params, std::vector<PassJob<T>>(jobs.begin() + 1, jobs.end()));
}

template void run_restoration_passes(const std::vector<PassJob<unsigned char>>&, const RestorationParams&);
template void run_restoration_passes(const std::vector<PassJob<float>>&, const RestorationParams&);

}  // namespace vorlix
