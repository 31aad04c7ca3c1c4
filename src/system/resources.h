// What this process may use of the machine: processors and memory, as far as
// the affinity mask, its cgroup (and the groups above it) and its resource
// limits allow. The plugin's core budget (restore/core_budget.h) reads the
// processors by the same rule: it runs in any host, so it cannot be told.
#pragma once

#include <cstdint>
#include <string>

namespace vorlix::sys {

// Where the cgroup limits are read from; tests point these at fixture files.
struct CgroupFiles {
  std::string self_cgroup = "/proc/self/cgroup";  // "0::/path" (v2), "4:memory:/path" (v1)
  std::string root = "/sys/fs/cgroup";            // v2's tree; v1's controllers below it
};

// The processors a CPU quota allows the process's cgroup and every group
// above it: the least of quota / period, rounded up (cgroup v2 cpu.max; v1
// cpu.cfs_quota_us over cpu.cfs_period_us). 0 when none is limited.
unsigned cgroup_cpu_limit(const CgroupFiles& files);

// The CPUs of the affinity mask (taskset, a Slurm task's binding, a
// container's cpuset), limited by cgroup_cpu_limit; at least 1.
unsigned usable_processors(const CgroupFiles& files = {});

inline constexpr uint64_t kNoLimit = UINT64_MAX;

// The least memory limit of the process's cgroup and every group above it
// (v2 memory.max, v1 memory.limit_in_bytes); kNoLimit when none is limited.
uint64_t cgroup_memory_limit(const CgroupFiles& files);

// The memory this process may use: the least of the machine's memory, the
// cgroup limit, the RLIMIT_DATA limit, and what the RLIMIT_AS limit leaves
// once the address space mapped now and the threads' stacks are taken off.
uint64_t usable_memory(const CgroupFiles& files = {});

// Under an RLIMIT_AS limit, keeps malloc from reserving address space per
// thread (its arenas); called once at start, before threads allocate.
void fit_allocator_to_address_space();

}  // namespace vorlix::sys
