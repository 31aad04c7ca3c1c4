// The restoration passes of one work image, paced on the process-wide timer.
#pragma once

#include <cstdint>
#include <vector>

#include "restore/restoration_params.h"
#include "restore/runner.h"

namespace vorlix {

// Runs params.iter passes of the restoration on `image` with `mask`, each
// started and then waited for in 10 ms ticks of the pacing timer, a tick cut
// short when the pass ends. Returns when
// the last pass has finished; rethrows what a pass's worker raised.
template <class T>
void run_restoration_passes(BasicRestorableImage<T>& image, const Image& mask, const RestorationParams& params);

// The same on several images at the same time (the planes of one frame).
// Untiled, the frame plans its fair part of the cores (those over the
// requests in flight, rounded up) and its images run in the lanes
// plan_lanes() gives for that many (one image on one thread each, largest
// first, where the plan puts all on one thread; all in one lane where every
// lane would have one thread), each lane on its own threads and through its
// own passes. A lane starts, in the order asked across all frames, with up
// to its planned threads of the cores free then (start_with_cores()), and
// keeps them to its last pass; its cores then go at once, from its pass's
// thread, to the lane that waits longest. Where the budget hands out
// particular CPUs, a lane's pass and its team keep to them.
// Tiled, or with more `threads` than a pass starts, all on one start
// (restore_start with others), pass k of every image once pass k - 1 of all
// has finished. Each image's bytes are those it gets alone. Once one pass
// has failed no further pass starts; rethrows the error of the first image
// that failed once every pass has ended.
template <class T>
void run_restoration_passes(const std::vector<PassJob<T>>& jobs, const RestorationParams& params);

// Waits for the next 10 ms tick of the process-wide pacing timer.
void pacing_wait_10ms();

// One tick of the pacing timer, without the clock: from the timestamp as read
// (0 until first used) and the current time in ms, how long to sleep and the
// timestamp to store once the sleep is over.
struct PacingTick {
  uint32_t sleep_ms;
  uint32_t stamp;
};
PacingTick pacing_tick(uint32_t stamp, uint32_t now);

}  // namespace vorlix
