#include "system/resources.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace vorlix::sys {
namespace {

// A whole number a cgroup file holds at its start ("200000 100000", "-1");
// false for "max", a missing file or anything else.
bool read_number(std::istream& in, long long* out) {
  std::string word;
  if (!(in >> word) || word.empty() || word.find_first_not_of("-0123456789") != std::string::npos) return false;
  try {
    *out = std::stoll(word);
  } catch (...) {
    return false;
  }
  return true;
}

bool read_number(const std::string& path, long long* out) {
  std::ifstream in(path);
  return read_number(in, out);
}

bool lists(const std::string& controllers, const std::string& controller) {
  std::size_t start = 0;
  while (start <= controllers.size()) {
    std::size_t end = controllers.find(',', start);
    if (end == std::string::npos) end = controllers.size();
    if (controllers.compare(start, end - start, controller) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Calls `visit` with each folder of the process's groups that may limit
// `controller`, from its own group up to the root, and whether it is v2.
void for_each_group(const CgroupFiles& files, const std::string& controller,
                    const std::function<void(const std::string& dir, bool v2)>& visit) {
  std::ifstream cgroups(files.self_cgroup);
  for (std::string line; std::getline(cgroups, line);) {
    const std::size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const bool v2 = line.compare(0, a, "0") == 0 && controllers.empty();
    if (!v2 && !lists(controllers, controller)) continue;
    const std::string root = v2 ? files.root : files.root + "/" + controller;
    for (std::string path = line.substr(b + 1);;) {
      visit(root + (path == "/" ? "" : path), v2);
      if (path.empty() || path == "/") break;
      const std::size_t slash = path.find_last_of('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
}

uint64_t rlimit(int resource) {
  struct rlimit r {};
  if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kNoLimit;
  return static_cast<uint64_t>(r.rlim_cur);
}

}  // namespace

unsigned cgroup_cpu_limit(const CgroupFiles& files) {
  unsigned limit = 0;
  for_each_group(files, "cpu", [&limit](const std::string& dir, bool v2) {
    long long quota = 0, period = 0;
    if (v2) {
      std::ifstream in(dir + "/cpu.max");
      if (!read_number(in, &quota) || !read_number(in, &period)) return;
    } else if (!read_number(dir + "/cpu.cfs_quota_us", &quota) || !read_number(dir + "/cpu.cfs_period_us", &period)) {
      return;
    }
    if (quota <= 0 || period <= 0) return;  // -1: no quota
    const unsigned cpus = static_cast<unsigned>(std::max(1LL, (quota + period - 1) / period));
    limit = limit == 0 ? cpus : std::min(limit, cpus);
  });
  return limit;
}

unsigned usable_processors(const CgroupFiles& files) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  unsigned cpus = ::sched_getaffinity(0, sizeof mask, &mask) == 0 ? static_cast<unsigned>(CPU_COUNT(&mask))
                                                                  : std::thread::hardware_concurrency();
  if (const unsigned quota = cgroup_cpu_limit(files); quota > 0) cpus = std::min(cpus, quota);
  return std::max(1u, cpus);
}

uint64_t cgroup_memory_limit(const CgroupFiles& files) {
  uint64_t limit = kNoLimit;
  for_each_group(files, "memory", [&limit](const std::string& dir, bool v2) {
    long long bytes = 0;
    if (read_number(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"), &bytes) && bytes >= 0)
      limit = std::min(limit, static_cast<uint64_t>(bytes));
  });
  return limit;
}

namespace {

// The address space this process has mapped now (its libraries, the
// plugin, the decoders), from /proc/self/status; 0 when unknown.
uint64_t mapped_now() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  return 0;
}

// RLIMIT_AS counts address space, not memory: what is mapped already, and
// the stack every thread of the run reserves, come off it before frames are
// made. Up to one thread per processor restores and as many again decode a
// video (libavcodec's frame threads), besides a few of the program's own.
uint64_t address_space_left(const CgroupFiles& files) {
  const uint64_t limit = rlimit(RLIMIT_AS);
  if (limit == kNoLimit) return kNoLimit;
  uint64_t stack = rlimit(RLIMIT_STACK);
  if (stack == kNoLimit || stack == 0) stack = uint64_t{8} << 20;
  const uint64_t threads = 2 * uint64_t{usable_processors(files)} + 4;
  const uint64_t taken = mapped_now() + threads * stack;
  return limit > taken ? limit - taken : 0;
}

}  // namespace

void fit_allocator_to_address_space() {
  // Under an address-space limit, malloc's per-thread arenas (64 MB of
  // address space each, one per thread that allocates) would take most of
  // it: two are shared by all threads instead.
  if (rlimit(RLIMIT_AS) != kNoLimit) ::mallopt(M_ARENA_MAX, 2);
}

uint64_t usable_memory(const CgroupFiles& files) {
  uint64_t memory = kNoLimit;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) memory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
  memory = std::min({memory, cgroup_memory_limit(files), address_space_left(files), rlimit(RLIMIT_DATA)});
  // Nothing known at all: a machine of modest size.
  return memory == kNoLimit ? uint64_t{4} << 30 : memory;
}

}  // namespace vorlix::sys
