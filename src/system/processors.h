// How many processors this process may keep busy: the CPUs of its affinity
// mask (taskset, a Slurm task's binding, a container's cpuset), fewer when a
// cgroup's CPU quota gives it less time than that. The plugin's core budget
// (restore/core_budget.h) reads the same two limits by the same rule: it
// runs in any host, so it cannot be told.
#pragma once

#include <string>

namespace vorlix::sys {

// Where the limits are read from; tests point these at fixture files.
struct ProcessorSources {
  std::string self_cgroup = "/proc/self/cgroup";
  std::string cgroup_root = "/sys/fs/cgroup";
};

// The processors a CPU quota allows this process's cgroup and every group
// above it: the least of quota / period, rounded up (cgroup v2 cpu.max; v1
// cpu.cfs_quota_us over cpu.cfs_period_us). 0 when none is limited.
unsigned cgroup_cpu_limit(const ProcessorSources& sources);

// The CPUs of the affinity mask, limited by cgroup_cpu_limit; at least 1.
unsigned usable_processors(const ProcessorSources& sources = {});

}  // namespace vorlix::sys
