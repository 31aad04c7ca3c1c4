#include "frameserver/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "frameserver/errors.h"

namespace vorlix::fs {
namespace {

// The host polices the plugin: a frame whose planes are not those of the
// clip's declared size and format would be written out as garbage (or read
// past its end by the sink), so it fails the run instead.
void check_frame_shape(const PVideoFrame& frame, const VideoInfo& vi) {
  const PixelLayout* format = vi.Layout();
  if (!format) throw HostError("the clip declares " + FormatName(vi.pixel_type) + ", which no frame can have");
  for (int selector : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const int i = format->plane_index(selector);
    // A plane the format lacks must be 0 x 0: a planar frame's Y plane can
    // have a packed frame's shape (YV12 at 3 times the width of RGB24).
    const int64_t row_size = i < 0 ? 0 : format->plane_row_size(i, vi.width);
    const int height = i < 0 ? 0 : format->plane_height(i, vi.height);
    const char* name = i < 0 ? (selector == PLANAR_U ? "U" : "V") : format->planes[i].name;
    const int row = frame->GetRowSize(selector), rows = frame->GetHeight(selector);
    if (row != row_size || rows != height || (row_size > 0 && frame->GetPitch(selector) < row)) {
      throw HostError("the clip returned a frame whose " + std::string(name) + " plane is " + std::to_string(row) +
                      " bytes x " + std::to_string(rows) + " rows; its declared " + std::to_string(vi.width) + "x" +
                      std::to_string(vi.height) + " format needs " + std::to_string(row_size) + " x " +
                      std::to_string(height));
    }
  }
}

class Schedule {
 public:
  // `jobs` is the thread count, already clamped to the range; twice it is
  // taken in 64 bits, as --jobs may be near INT_MAX.
  Schedule(const PClip& clip, IScriptEnvironment* env, const ScheduleOptions& o, int jobs)
      : clip_(clip),
        vi_(clip->GetVideoInfo()),
        env_(env),
        last_(o.last),
        at_end_(o.at_end),
        window_(o.max_waiting > 0 ? o.max_waiting
                                  : static_cast<int>(std::min<long long>(2LL * jobs, std::numeric_limits<int>::max()))),
        next_issue_(o.first),
        next_deliver_(o.first) {}

  // Frames [next_deliver_, next_issue_) are taken and not yet delivered:
  // in flight or finished and waiting. Bounding that window by max_waiting
  // bounds the finished frames held in memory, whatever the consumer's pace.
  void worker() {
    {
      // The first requests start together: one that began alone would be
      // taken for the only one in flight (and given every core).
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return started_ || stop_; });
    }
    while (true) {
      int n;
      {
        std::unique_lock lock(mutex_);
        while (true) {
          if (stop_ || error_ || next_issue_ > last_) return;
          if (next_issue_ - next_deliver_ < window_) break;
          changed_.wait(lock);
        }
        n = next_issue_++;
      }
      if (at_end_) {
        bool end = false;
        std::exception_ptr failure;
        try {
          end = at_end_(n);
        } catch (...) {
          failure = std::current_exception();
        }
        if (end || failure) {
          std::lock_guard lock(mutex_);
          if (failure && (!error_ || n < error_frame_)) {
            error_ = failure;
            error_frame_ = n;
          }
          if (end) last_ = std::min(last_, n - 1);
          changed_.notify_all();
          return;
        }
      }
      PVideoFrame frame;
      std::exception_ptr failure;
      try {
        frame = clip_->GetFrame(n, env_);
        if (!frame) throw HostError("the clip returned no frame");
        check_frame_shape(frame, vi_);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      if (failure) {
        // The lowest failing frame is reported: every lower frame was issued
        // before it and runs to its end, so the choice does not depend on
        // timing.
        if (!error_ || n < error_frame_) {
          error_ = failure;
          error_frame_ = n;
        }
      } else {
        done_.emplace(n, std::move(frame));
      }
      changed_.notify_all();
    }
  }

  // Runs on the calling thread, until every frame is delivered or one has
  // failed.
  void deliver(const FrameConsumer& consume, const ProgressFn& progress, int total) {
    int delivered = 0;
    while (true) {
      PVideoFrame frame;
      int n;
      {
        std::unique_lock lock(mutex_);
        while (true) {
          if (next_deliver_ > last_ || error_) return;
          auto it = done_.find(next_deliver_);
          if (it != done_.end()) {
            frame = std::move(it->second);
            done_.erase(it);
            break;
          }
          changed_.wait(lock);
        }
        n = next_deliver_++;
        changed_.notify_all();
      }
      consume(n, frame);
      ++delivered;
      if (progress) progress(delivered, total);
    }
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }

  // Lets the workers begin, once all have been started.
  void begin() {
    std::lock_guard lock(mutex_);
    started_ = true;
    changed_.notify_all();
  }

  std::exception_ptr error() const { return error_; }
  int error_frame() const { return error_frame_; }

 private:
  const PClip& clip_;
  const VideoInfo vi_;
  IScriptEnvironment* env_;
  int last_;  // lowered when the source turns out to end earlier
  const std::function<bool(int)> at_end_;
  const int window_;

  std::mutex mutex_;
  std::condition_variable changed_;
  int next_issue_;
  int next_deliver_;
  bool stop_ = false;
  bool started_ = false;
  std::exception_ptr error_;
  int error_frame_ = -1;
  std::map<int, PVideoFrame> done_;
};

// Stops and joins the workers on every way out, so none outlives the call.
class Workers {
 public:
  explicit Workers(Schedule& s) : schedule_(s) {}
  ~Workers() { join(); }
  // Fewer threads than asked for when the system gives no more (a thread
  // limit): the frames still all get made, only with less in parallel.
  void start(int count) {
    threads_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([this] { schedule_.worker(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) throw;
        break;
      }
    }
    schedule_.begin();
  }
  void join() {
    schedule_.stop();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  Schedule& schedule_;
  std::vector<std::thread> threads_;
};

}  // namespace

void run_frames(const PClip& clip, IScriptEnvironment* env, const ScheduleOptions& options,
                const FrameConsumer& consume, const ProgressFn& progress) {
  if (options.last < options.first) return;
  if (!clip) throw HostError("no clip to request frames from");
  const long long range = static_cast<long long>(options.last) - options.first + 1;
  // More threads than frames in the range, or than frames that may be taken
  // at once (a stream's window), would only wait.
  long long most = range;
  if (options.max_waiting > 0) most = std::min<long long>(most, options.max_waiting);
  const int jobs = static_cast<int>(std::clamp<long long>(options.jobs, 1, most));
  // With an end found on the way, the total is not known in advance.
  const int total = options.at_end ? 0 : static_cast<int>(range);

  Schedule schedule(clip, env, options, jobs);
  if (range == 1) {
    // One frame (a picture): nothing to overlap with its delivery, and a
    // thread handed it would cost a wake-up each way on a busy machine.
    schedule.begin();
    schedule.worker();
    schedule.deliver(consume, progress, total);
  } else {
    Workers workers(schedule);
    workers.start(jobs);
    schedule.deliver(consume, progress, total);
    workers.join();
  }
  if (schedule.error()) {
    const int n = schedule.error_frame();
    throw FrameError(n, describe_exception(schedule.error(), n));
  }
}

}  // namespace vorlix::fs
