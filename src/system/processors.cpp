/*
 * Works out a processor count by taking the smaller of two figures: the CPUs in the affinity mask
 * and the tightest cgroup CPU quota. The quota comes from walking each relevant line of the
 * process's cgroup list, from the named group up to the root, and turning each group's files into
 * a count. Throughout, 0 means "no limit", so a file that is missing or does not parse drops out
 * instead of lowering the result.
 */
#include "system/processors.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace vorlix::sys {
namespace {

// The whole numbers at the start of a cgroup file: "200000 100000", "max
// 100000" (the first is then not a number), "-1".
bool read_numbers(const std::string& path, long long* first, long long* second) {
  std::ifstream in(path);
  std::string a, b;
  if (!(in >> a)) return false;
  in >> b;
  auto number = [](const std::string& s, long long* out) {
    if (s.empty() || s.find_first_not_of("-0123456789") != std::string::npos) return false;
    // The filter above still lets through "--" or a number too long for long long; stoll throws on
    // these, and they count as unreadable.
    try {
      *out = std::stoll(s);
    } catch (...) {
      return false;
    }
    return true;
  };
  return number(a, first) && (second == nullptr || number(b, second));
}

// quota / period rounded up; 0 for no quota.
unsigned quota_processors(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  // 250000 over 100000 gives 349999 / 100000 = 3; 50000 over 100000 gives 1.
  return static_cast<unsigned>(std::max(1LL, (quota + period - 1) / period));
}

// The limit one group sets: v2 "QUOTA PERIOD" in cpu.max, v1 two files.
unsigned group_limit(const std::string& dir, bool v2) {
  long long quota = 0, period = 0;
  if (v2) return read_numbers(dir + "/cpu.max", &quota, &period) ? quota_processors(quota, period) : 0;
  if (!read_numbers(dir + "/cpu.cfs_quota_us", &quota, nullptr) ||
      !read_numbers(dir + "/cpu.cfs_period_us", &period, nullptr))
    return 0;
  return quota_processors(quota, period);
}

bool names_cpu_controller(const std::string& controllers) {
  std::size_t start = 0;
  while (start <= controllers.size()) {
    std::size_t end = controllers.find(',', start);
    if (end == std::string::npos) end = controllers.size();
    // Whole items are compared, so "cpu,cpuacct" matches by its first item while "cpuset" alone
    // does not.
    if (controllers.compare(start, end - start, "cpu") == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

unsigned cgroup_cpu_limit(const ProcessorSources& sources) {
  unsigned limit = 0;
  auto take = [&limit](unsigned l) {
    // 0 must stay out of the minimum, or one unlimited group would erase a real limit found
    // elsewhere.
    if (l > 0) limit = limit == 0 ? l : std::min(limit, l);
  };
  std::ifstream cgroups(sources.self_cgroup);
  for (std::string line; std::getline(cgroups, line);) {
    // "0::/path" (v2) or "3:cpu,cpuacct:/path" (v1).
    const std::size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const bool v2 = line.compare(0, a, "0") == 0 && controllers.empty();
    if (!v2 && !names_cpu_controller(controllers)) continue;
    const std::string root = v2 ? sources.cgroup_root : sources.cgroup_root + "/cpu";
    // From the process's own group up to the root: any of them may limit.
    for (std::string path = line.substr(b + 1);;) {
      take(group_limit(root + (path == "/" ? "" : path), v2));
      if (path.empty() || path == "/") break;
      const std::size_t slash = path.find_last_of('/');
      // "/a/b" becomes "/a", then "/", which is visited as the bare root before the loop ends.
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return limit;
}

unsigned usable_processors(const ProcessorSources& sources) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  unsigned cpus = ::sched_getaffinity(0, sizeof mask, &mask) == 0 ? static_cast<unsigned>(CPU_COUNT(&mask))
                                                                  : std::thread::hardware_concurrency();
  const unsigned quota = cgroup_cpu_limit(sources);
  if (quota > 0) cpus = std::min(cpus, quota);
  // hardware_concurrency() may return 0 when it cannot tell, hence the floor.
  return std::max(1u, cpus);
}

}  // namespace vorlix::sys
