#include "restore/passes.h"

#include <chrono>
#include <cstdint>
#include <thread>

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

template <class T>
void run_restoration_passes(const std::vector<PassJob<T>>& jobs, const RestorationParams& params) {
  if (jobs.empty()) return;
  run_passes(*jobs[0].image, *jobs[0].mask, params, std::vector<PassJob<T>>(jobs.begin() + 1, jobs.end()));
}

template void run_restoration_passes(const std::vector<PassJob<unsigned char>>&, const RestorationParams&);
template void run_restoration_passes(const std::vector<PassJob<float>>&, const RestorationParams&);

}  // namespace vorlix
