// The machine's cores shared among the restorations of this process: an
// untiled pass takes the cores nobody else uses (its `threads` at least), so
// a single picture, the last frames of a clip or --jobs 1 keep every core
// busy, while many frames in flight get about one core each.
#pragma once

#include <atomic>
#include <string>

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

// The cores one pass runs on, taken at its start and given back at its end:
// `part` (0 to 1) of a request's fair share (the free cores over the
// requests in flight that hold none yet, rounded up), no more than are free,
// and never fewer than `least` (nor than 1). A part of 0 takes exactly
// `least`. The planes of a frame share one.
class CoreShare {
 public:
  CoreShare(unsigned least, float part);
  ~CoreShare();
  CoreShare(const CoreShare&) = delete;
  CoreShare& operator=(const CoreShare&) = delete;
  unsigned cores() const { return cores_; }

 private:
  unsigned cores_;
};

// The count of cores a pass would take now, without taking them: the rule
// above, from the counts given (`holders`: the passes holding `held`).
unsigned core_share(unsigned total, unsigned held, unsigned holders, unsigned requests, unsigned least, float part);

}  // namespace vorlix
