// The machine's cores shared among the restorations of this process: an
// untiled pass takes the cores nobody else uses (its `threads` at least), so
// a single picture, the last frames of a clip or --jobs 1 keep every core
// busy, while many frames in flight get about one core each.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorlix {

// The cores this process may keep busy: the CPUs of its affinity mask, fewer
// when a cgroup's CPU quota (v2 cpu.max, v1 cpu.cfs_quota_us over
// cpu.cfs_period_us, in its group or any above) allows less, rounded up. The
// program's processor count (system/resources.h) follows the same rule; the
// plugin reads it itself, since a host of the API cannot tell it.
unsigned available_cores();

// The least processor count the CPU quotas allow the groups `self_cgroup`
// (the form of /proc/self/cgroup) names under `cgroup_root`; 0 for none.
unsigned cpu_quota_cores(const std::string& self_cgroup, const std::string& cgroup_root);

// Held by a frame request of the plugin while it is in flight: the cores are
// shared fairly among the requests in flight, also those that have not yet
// reached their restoration. Demands nested on one thread (a chain of our
// filters, each asking the next for its frame) count as one request.
class RestorationDemand {
 public:
  RestorationDemand();
  ~RestorationDemand();
  RestorationDemand(const RestorationDemand&) = delete;
  RestorationDemand& operator=(const RestorationDemand&) = delete;
};

// The requests in flight now.
unsigned restoration_requests();

// A core part for a pass whose cores its caller already holds in a share
// of its own (the lanes of a frame): the pass runs on exactly `least` and
// takes nothing from the budget.
inline constexpr float kCoresHeldByCaller = -1.0f;

// The cores one pass runs on, taken at its start and given back at its end:
// `part` (0 to 1) of a request's fair share (the free cores over the
// requests in flight that hold none yet, rounded up, and no more than the
// cores over the requests in flight, rounded up), no more than are free,
// and never fewer than `least` (nor than 1). A part of 0 takes exactly
// `least`; kCoresHeldByCaller takes none and runs on `least`. The planes of
// a frame share one.
//
// Where the share's cores are all free and the process may use every CPU
// of its affinity mask (no lower CPU quota), the share holds particular
// CPUs of the mask, none of them held by another share: slot k of the
// share is CPU cpu(k). A pass started on them (run_on_cpus) keeps its
// threads on them, so the frames in flight do not pile their teams onto
// the same cores while others idle. Otherwise cpu() is -1 and the share is
// a count only.
class CoreShare {
 public:
  // At most `most` cores (but never fewer than `least`).
  CoreShare(unsigned least, float part, unsigned most = UINT_MAX);
  ~CoreShare();
  CoreShare(const CoreShare&) = delete;
  CoreShare& operator=(const CoreShare&) = delete;
  // The cores held now.
  unsigned cores() const { return cores_; }
  // The CPU of slot k (from 0, below the share's first cores()), -1 when
  // the share holds no particular CPUs.
  int cpu(unsigned slot) const { return slot < cpus_.size() ? cpus_[slot] : -1; }
  // Hands `n` of the cores (at most those held; the highest held slots)
  // back to the budget before the share ends, for the requests that start
  // meanwhile.
  void give_back(unsigned n);
  // Hands back the cores of these slots (each held one once).
  void give_back_slots(const std::vector<unsigned>& slots);

 private:
  void release(const std::vector<unsigned>& slots);
  unsigned cores_;
  bool taken_;             // counted in the budget
  std::vector<int> cpus_;  // per slot; empty: a count only
  std::vector<bool> held_;  // per slot of a share counted in the budget
};

// Cores of the budget that a lane of a frame holds from its start to its
// end: a count, and the CPUs where the budget hands out particular ones.
struct LaneCores {
  unsigned count = 0;
  std::vector<int> cpus;  // empty: a count only
};

// Runs start(cores) with up to `wanted` of the budget's free cores (at
// least one; none beyond the cores): at once, on this thread, when a core is
// free and no lane waits before it; else, in the order asked, on the thread
// that hands cores back (return_lane_cores(), or a CoreShare's end) as soon
// as one is free. So a core handed back mid-frame goes at once to the lane
// that waits longest, whichever frame it belongs to. `start` must not throw;
// it owns the cores until it hands them back with return_lane_cores().
void start_with_cores(unsigned wanted, std::function<void(LaneCores)> start);
void return_lane_cores(const LaneCores& cores);

// Runs `start` on this thread while it may use only `cpus` (the CPUs of
// some of a share's slots), so that a thread it starts (a pass and its
// team) begins on them and keeps to them; then this thread gets back the
// CPUs it had. Runs it as it is when `cpus` is empty or holds a -1.
void run_on_cpus(const std::vector<int>& cpus, const std::function<void()>& start);

// The most cores a pass over `samples` samples in all is worth: on a
// small frame a team's start and barriers cost more than its members'
// share of the work (100 passes over a 16x16 4:2:0 frame took 0.5 s on one
// core and 4 s on 15; a 64x64 one was fastest on 4 cores).
unsigned cores_worth(uint64_t samples);

// The count of cores a pass would take now, without taking them: the rule
// above, from the counts given (`holders`: the passes holding `held`).
unsigned core_share(unsigned total, unsigned held, unsigned holders, unsigned requests, unsigned least, float part);

// A group of images restored at the same time as others (the planes of a
// frame), one after another on a team of `threads`.
struct CoreLane {
  std::vector<std::size_t> images;  // in the order given
  unsigned threads;
};

// How `cores` threads (at least 1) go to images of `samples` each, restored
// at the same time: the largest images each in a lane of their own and the
// rest together in one, threads to the lanes in proportion to their samples,
// so that the lanes end about together, or all in one lane when that ends
// first, or the largest image on all of them and then the others each on
// one as they come free, when that ends first: lanes start in order, each
// once as many of the frame's cores as it has threads are free, so the
// threads of all the lanes may add up to more than `cores`. A team's helper is counted as kHelperGain of a thread alone: with
// it a 4:2:0 frame on 3 cores gets the Y plane on 2 threads and U and V on
// one (100 frames of 640x480 took 2.7-3.5 s against 5.1-5.6 s with each
// plane on a thread of its own), on 2 Y on both and then U and V beside
// each other, and on 4 or more one team for all (on 4, 2.3-2.7 s against
// 2.7-3.1 s with Y on 3 and U and V on one). Every
// image is in exactly one lane; lanes with the largest images come first.
std::vector<CoreLane> plan_lanes(const std::vector<uint64_t>& samples, unsigned cores);
inline constexpr double kHelperGain = 0.8;

}  // namespace vorlix
