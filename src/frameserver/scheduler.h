// Requests frames of a clip in parallel and delivers them in order.
#pragma once

#include <functional>

#include "host/avisynth.h"

namespace vorlix::fs {

struct ScheduleOptions {
  int first = 0;          // first frame, inclusive
  int last = 0;           // last frame, inclusive
  int jobs = 1;           // frame requests in flight at once
  // Frames taken and not yet delivered (in flight or finished and waiting),
  // 0: 2 x jobs. It bounds the frames held in memory; a value below `jobs`
  // also lowers the requests in flight.
  int max_waiting = 0;
  // For sources whose length is known only at their end (a pipe): true when
  // frame n lies past the end. Asked before frame n is requested, outside the
  // scheduler's lock (it may block while the source reads ahead); must be
  // monotonic. The range then ends at the first such frame.
  std::function<bool(int n)> at_end;
};

// Called on one thread, in frame order.
using FrameConsumer = std::function<void(int n, const PVideoFrame& frame)>;
// Called after each delivered frame with the number delivered so far.
using ProgressFn = std::function<void(int done, int total)>;

// Runs clip->GetFrame for every frame of the range on `jobs` threads. On the
// first error no new requests start, those in flight finish, and FrameError
// (naming the frame) is thrown; an error of the consumer passes through.
void run_frames(const PClip& clip, IScriptEnvironment* env, const ScheduleOptions& options,
                const FrameConsumer& consume, const ProgressFn& progress = {});

}  // namespace vorlix::fs
