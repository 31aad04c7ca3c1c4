// Frames requested in parallel and delivered in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "frameserver/environment.h"
#include "frameserver/errors.h"
#include "frameserver/scheduler.h"
#include "media/source_clip.h"
#include "support/threaded_test.h"

namespace {

using vorlix::fs::Environment;
using vorlix::media::SourceClip;
using vorlix::fs::FrameError;
using vorlix::fs::HostError;
using vorlix::fs::run_frames;
using vorlix::fs::ScheduleOptions;

// Frames the test makes itself, in the interface's layout. A release only
// lowers a frame's count, so the frames alive (count not 0), wherever they
// are held, are counted by looking at them; their number grows only when a
// frame is made, so its peak is seen there.
struct CountedFrame {
  VideoFrame frame{};  // first: a frame's address is its CountedFrame's
  VideoFrameBuffer buffer{};
  unsigned char data[16]{};
  int number = 0;
};

class FramePool {
 public:
  PVideoFrame make(int n, std::atomic<int>& max_live) {
    std::lock_guard lock(m_);
    CountedFrame& f = frames_.emplace_back();
    f.number = n;
    f.buffer.data = f.data;
    f.buffer.data_size = sizeof f.data;
    f.buffer.refcount = 1;
    f.frame.vfb = &f.buffer;
    f.frame.pitch = f.frame.row_size = 16;
    f.frame.height = 1;
    f.frame.pixel_type = CS_BGR32;
    PVideoFrame frame(&f.frame);
    const int now = count_locked();
    int seen = max_live.load();
    while (now > seen && !max_live.compare_exchange_weak(seen, now)) {
    }
    return frame;
  }
  // The frames alive now.
  int load() const {
    std::lock_guard lock(m_);
    return count_locked();
  }

 private:
  int count_locked() const {
    int n = 0;
    for (const CountedFrame& f : frames_) n += avs_abi::load_ref(f.frame.refcount) != 0;
    return n;
  }
  mutable std::mutex m_;
  std::deque<CountedFrame> frames_;
};

// A clip whose requests take a seeded random time, may fail, and record how
// many run at once.
class TestClip : public SourceClip {
 public:
  explicit TestClip(int frames) { vi.num_frames = frames; vi.width = 4; vi.height = 1; vi.pixel_type = CS_BGR32; }

  PVideoFrame GetFrame(int n, IScriptEnvironment*) override {
    const int now = ++in_flight;
    raise(max_in_flight, now);
    raise(max_requested, n);
    ++requests;
    struct Leave {
      std::atomic<int>& c;
      ~Leave() { --c; }
    } leave{in_flight};
    if (rendezvous > 0 && n < rendezvous) wait_for_all(n);
    std::mt19937 rng(static_cast<unsigned>(n) * 2654435761u);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
    if (failing.count(n)) throw HostError("broken frame");
    if (n == throw_int_at) throw 7;
    if (n == null_at) return PVideoFrame();
    return live.make(n, max_live);
  }

  std::set<int> failing;
  int throw_int_at = -1;
  int null_at = -1;
  // Frames below this number wait until this many requests run at once.
  int rendezvous = 0;
  std::atomic<bool> rendezvous_failed{false};

  std::atomic<int> in_flight{0}, max_in_flight{0}, max_requested{-1}, requests{0};
  FramePool live;
  std::atomic<int> max_live{0};

 private:
  static void raise(std::atomic<int>& a, int v) {
    int seen = a.load();
    while (v > seen && !a.compare_exchange_weak(seen, v)) {
    }
  }
  void wait_for_all(int) {
    std::unique_lock lock(m_);
    ++arrived_;
    cv_.notify_all();
    // The timeout only keeps a broken scheduler from hanging the test.
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= rendezvous; }))
      rendezvous_failed = true;
  }
  std::mutex m_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

int frame_number(const PVideoFrame& f) { return reinterpret_cast<const CountedFrame*>(f.get())->number; }

struct Observed {
  std::vector<int> delivered;
  std::vector<int> progress;
  bool on_calling_thread = true;
};

void run(TestClip* clip_raw, PClip& clip, const ScheduleOptions& o, Observed& r,
         const std::function<void(int)>& extra = {}) {
  (void)clip_raw;
  static Environment env;
  const auto caller = std::this_thread::get_id();
  run_frames(
      clip, &env, o,
      [&](int n, const PVideoFrame& f) {
        if (std::this_thread::get_id() != caller) r.on_calling_thread = false;
        EXPECT_EQ(frame_number(f), n);
        r.delivered.push_back(n);
        if (extra) extra(n);
      },
      [&](int done, int total) {
        EXPECT_EQ(total, o.last - o.first + 1);
        r.progress.push_back(done);
      });
}

std::vector<int> range(int first, int last) {
  std::vector<int> v;
  for (int i = first; i <= last; ++i) v.push_back(i);
  return v;
}

THREADED_TEST(Scheduler, DeliversEveryFrameInOrderOnTheCallingThread) {
  struct Case {
    int first, last, jobs;
  };
  const Case cases[] = {{0, 39, 1}, {0, 39, 2}, {0, 59, 4}, {0, 59, 8}, {5, 9, 3}, {3, 3, 4}, {0, 2, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE("frames " + std::to_string(c.first) + ".." + std::to_string(c.last) + ", jobs " +
                 std::to_string(c.jobs));
    auto* raw = new TestClip(c.last + 1);
    PClip clip(raw);
    ScheduleOptions o;
    o.first = c.first;
    o.last = c.last;
    o.jobs = c.jobs;
    Observed r;
    run(raw, clip, o, r);
    EXPECT_EQ(r.delivered, range(c.first, c.last));
    EXPECT_EQ(r.progress, range(1, c.last - c.first + 1));
    EXPECT_TRUE(r.on_calling_thread);
    EXPECT_LE(raw->max_in_flight.load(), c.jobs);
    EXPECT_EQ(raw->requests.load(), c.last - c.first + 1);
    EXPECT_EQ(raw->live.load(), 0);
  }
}

THREADED_TEST(Scheduler, EmptyRangeRequestsNothing) {
  auto* raw = new TestClip(10);
  PClip clip(raw);
  ScheduleOptions o;
  o.first = 5;
  o.last = 4;
  o.jobs = 4;
  Observed r;
  run(raw, clip, o, r);
  EXPECT_TRUE(r.delivered.empty());
  EXPECT_EQ(raw->requests.load(), 0);
}

THREADED_TEST(Scheduler, KeepsJobsRequestsInFlight) {
  for (int jobs : {2, 4, 6}) {
    SCOPED_TRACE(jobs);
    auto* raw = new TestClip(30);
    raw->rendezvous = jobs;  // frames 0..jobs-1 only return once all of them run
    PClip clip(raw);
    ScheduleOptions o;
    o.last = 29;
    o.jobs = jobs;
    Observed r;
    run(raw, clip, o, r);
    EXPECT_FALSE(raw->rendezvous_failed.load());
    EXPECT_EQ(raw->max_in_flight.load(), jobs);
  }
}

// --jobs comes from the command line unchecked above: a count far beyond the
// range (or near INT_MAX, where twice it overflows) still runs every frame.
THREADED_TEST(Scheduler, HugeJobCountsStillRunEveryFrame) {
  for (int jobs : {1 << 30, 2000000000, std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(jobs);
    auto* raw = new TestClip(5);
    PClip clip(raw);
    ScheduleOptions o;
    o.last = 4;
    o.jobs = jobs;
    // Only keeps a deadlocked scheduler from hanging the test.
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::thread watchdog([&] {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return finished; })) {
        std::fprintf(stderr, "the scheduler did not finish 5 frames with --jobs %d in 20 s\n", jobs);
        std::_Exit(1);
      }
    });
    Observed r;
    run(raw, clip, o, r);
    {
      std::lock_guard lock(m);
      finished = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_EQ(r.delivered, range(0, 4));
    EXPECT_LE(raw->max_in_flight.load(), 5);
  }
}

THREADED_TEST(Scheduler, BoundsFramesWaitingForASlowConsumer) {
  struct Case {
    int jobs, max_waiting, bound;  // bound: frames alive at once
  };
  // The window of frames taken and not yet delivered is max_waiting (2 x jobs
  // by default); the consumer holds one more.
  const Case cases[] = {{2, 3, 4}, {4, 4, 5}, {3, 0, 7}, {1, 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("jobs " + std::to_string(c.jobs) + ", max_waiting " + std::to_string(c.max_waiting));
    auto* raw = new TestClip(40);
    PClip clip(raw);
    ScheduleOptions o;
    o.last = 39;
    o.jobs = c.jobs;
    o.max_waiting = c.max_waiting;
    Observed r;
    const auto slow = [](int n) {
      if (n % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    };
    run(raw, clip, o, r, slow);
    EXPECT_EQ(r.delivered, range(0, 39));
    EXPECT_LE(raw->max_live.load(), c.bound);
    EXPECT_LE(raw->max_in_flight.load(), c.jobs);
  }
}

THREADED_TEST(Scheduler, FirstFailingFrameStopsTheRunAndIsNamed) {
  struct Case {
    const char* what;
    std::set<int> failing;
    int throw_int_at, null_at;
    int jobs;
    int frame;
    const char* message;
  };
  const Case cases[] = {
      {"one failing frame", {17}, -1, -1, 4, 17, "frame 17: broken frame"},
      {"two failing frames", {23, 17}, -1, -1, 4, 17, "frame 17: broken frame"},
      {"adjacent failures", {5, 6, 7}, -1, -1, 8, 5, "frame 5: broken frame"},
      {"serial", {0}, -1, -1, 1, 0, "frame 0: broken frame"},
      {"not an exception class", {}, 3, -1, 2, 3, "frame 3: unknown error"},
      {"no frame returned", {}, -1, 9, 3, 9, "frame 9: the clip returned no frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* raw = new TestClip(60);
    raw->failing = c.failing;
    raw->throw_int_at = c.throw_int_at;
    raw->null_at = c.null_at;
    PClip clip(raw);
    ScheduleOptions o;
    o.last = 59;
    o.jobs = c.jobs;
    Observed r;
    try {
      run(raw, clip, o, r);
      ADD_FAILURE() << "no error";
    } catch (const FrameError& e) {
      EXPECT_EQ(e.frame(), c.frame);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Delivered frames are an in-order prefix before the failing one.
    EXPECT_EQ(r.delivered, range(0, static_cast<int>(r.delivered.size()) - 1));
    EXPECT_LT(static_cast<int>(r.delivered.size()), c.frame + 1);
    // No new requests after the failure beyond the window; none still running.
    EXPECT_LT(raw->max_requested.load(), c.frame + 2 * c.jobs + 1);
    EXPECT_EQ(raw->in_flight.load(), 0);
    EXPECT_EQ(raw->live.load(), 0);
  }
}

THREADED_TEST(Scheduler, ConsumerErrorPassesThroughAfterWorkersStop) {
  auto* raw = new TestClip(50);
  PClip clip(raw);
  ScheduleOptions o;
  o.last = 49;
  o.jobs = 4;
  Observed r;
  try {
    run(raw, clip, o, r, [](int n) {
      if (n == 6) throw std::runtime_error("disk full");
    });
    ADD_FAILURE() << "no error";
  } catch (const FrameError&) {
    ADD_FAILURE() << "the consumer's error was wrapped";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "disk full");
  }
  EXPECT_EQ(r.delivered, range(0, 6));
  EXPECT_EQ(raw->in_flight.load(), 0);
  EXPECT_EQ(raw->live.load(), 0);
  EXPECT_LT(raw->max_requested.load(), 6 + 2 * 4 + 1);
}

THREADED_TEST(Scheduler, FramesFromTheEnvironmentAcrossThreads) {
  // Real frames from the allocator, made concurrently and checked in order.
  class Numbered : public SourceClip {
   public:
    PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
      PVideoFrame f = env->NewVideoFrame(vi);
      std::memset(f->GetWritePtr(PLANAR_Y), n & 0xFF, f->GetRowSize(PLANAR_Y));
      return f;
    }
    Numbered() {
      vi.width = 64;
      vi.height = 48;
      vi.pixel_type = CS_YV12;
      vi.num_frames = 100;
    }
  };
  Environment env;
  PClip clip(new Numbered);
  ScheduleOptions o;
  o.last = 99;
  o.jobs = 6;
  int expected = 0;
  run_frames(clip, &env, o, [&](int n, const PVideoFrame& f) {
    EXPECT_EQ(n, expected++);
    EXPECT_EQ(f->GetReadPtr(PLANAR_Y)[0], n & 0xFF);
    EXPECT_EQ(f->GetReadPtr(PLANAR_U)[0], 0);
  });
  EXPECT_EQ(expected, 100);
}

}  // namespace
