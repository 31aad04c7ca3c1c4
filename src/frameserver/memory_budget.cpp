#include "frameserver/memory_budget.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

namespace vorlix::fs {
namespace {

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

// A number a cgroup file holds, or kUnlimited ("max", missing, unreadable).
uint64_t read_limit(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return kUnlimited;
  try {
    return std::stoull(word);
  } catch (...) {
    return kUnlimited;
  }
}

// The memory limit of this process's cgroup and of those above it.
uint64_t cgroup_limit() {
  uint64_t limit = kUnlimited;
  std::ifstream cgroups("/proc/self/cgroup");
  for (std::string line; std::getline(cgroups, line);) {
    // "0::/path" (v2) or "4:memory:/path" (v1).
    const std::size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    std::string root, file;
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      root = "/sys/fs/cgroup";
      file = "memory.max";
    } else if (controllers == "memory" || controllers.find("memory,") == 0 ||
               controllers.find(",memory") != std::string::npos) {
      root = "/sys/fs/cgroup/memory";
      file = "memory.limit_in_bytes";
    } else {
      continue;
    }
    // From the process's own group up to the root: any of them may limit.
    for (;;) {
      limit = std::min(limit, read_limit(root + (path == "/" ? "" : path) + "/" + file));
      if (path.empty() || path == "/") break;
      const std::size_t slash = path.find_last_of('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return limit;
}

uint64_t rlimit(int resource) {
  struct rlimit r {};
  if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return static_cast<uint64_t>(r.rlim_cur);
}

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
// the stack every thread of the run reserves (one per processor for the
// frames and the restoration's workers, and a few of the program's own),
// come off it before frames are made.
uint64_t address_space_left() {
  const uint64_t limit = rlimit(RLIMIT_AS);
  if (limit == kUnlimited) return kUnlimited;
  uint64_t stack = rlimit(RLIMIT_STACK);
  if (stack == kUnlimited || stack == 0) stack = uint64_t{8} << 20;
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  const uint64_t threads = static_cast<uint64_t>(std::max(processors, 1L)) + 4;
  const uint64_t taken = mapped_now() + threads * stack;
  return limit > taken ? limit - taken : 0;
}

}  // namespace

void fit_allocator_to_address_space() {
  // Under an address-space limit, malloc's per-thread arenas (64 MB of
  // address space each, one per thread that allocates) would take most of
  // it: two are shared by all threads instead.
  if (rlimit(RLIMIT_AS) != kUnlimited) ::mallopt(M_ARENA_MAX, 2);
}

uint64_t usable_memory() {
  uint64_t memory = kUnlimited;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) memory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
  memory = std::min({memory, cgroup_limit(), address_space_left(), rlimit(RLIMIT_DATA)});
  // Nothing known at all: a machine of modest size.
  return memory == kUnlimited ? uint64_t{4} << 30 : memory;
}

bool parse_memory_size(const std::string& text, uint64_t* bytes) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (...) {
    return false;
  }
  std::string unit = text.substr(used);
  if (!unit.empty() && (unit.back() == 'B' || unit.back() == 'b') && unit.size() > 1) unit.pop_back();
  double scale = 1;
  if (unit.empty()) {
    scale = 1;
  } else if (unit == "k" || unit == "K") {
    scale = 1024.0;
  } else if (unit == "m" || unit == "M") {
    scale = 1024.0 * 1024;
  } else if (unit == "g" || unit == "G") {
    scale = 1024.0 * 1024 * 1024;
  } else if (unit == "t" || unit == "T") {
    scale = 1024.0 * 1024 * 1024 * 1024;
  } else {
    return false;
  }
  const double b = value * scale;
  if (!std::isfinite(b) || b < 1 || b >= 1.8e19) return false;
  *bytes = static_cast<uint64_t>(b);
  return true;
}

std::string memory_text(uint64_t bytes, bool round_up) {
  const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char text[32];
  const bool whole = u == 0 || v >= 100;
  // A need stated rounded up never reads as less than it is.
  if (round_up) v = whole ? std::ceil(v) : std::ceil(v * 10) / 10;
  if (whole) std::snprintf(text, sizeof text, "%.0f %s", v, units[u]);
  else std::snprintf(text, sizeof text, "%.1f %s", v, units[u]);
  return text;
}

uint64_t frame_bytes(const VideoInfo& vi) {
  const PixelLayout* layout = vi.Layout();
  if (!layout || vi.width <= 0 || vi.height <= 0) return 0;
  uint64_t bytes = 0;
  for (int p = 0; p < layout->num_planes; ++p)
    bytes += static_cast<uint64_t>(layout->plane_row_size(p, vi.width)) *
             static_cast<uint64_t>(layout->plane_height(p, vi.height));
  return bytes;
}

uint64_t memory_needed(uint64_t per_frame, uint64_t out_frame, int jobs) {
  return kBaseMemory + static_cast<uint64_t>(std::max(jobs, 1)) * (per_frame + 2 * out_frame);
}

int frames_that_fit(uint64_t budget, uint64_t per_frame, uint64_t out_frame, int jobs) {
  if (budget <= kBaseMemory || budget < memory_needed(per_frame, out_frame, 1)) return 0;
  const uint64_t each = per_frame + 2 * out_frame;
  if (each == 0) return std::max(jobs, 1);
  const uint64_t fit = (budget - kBaseMemory) / each;
  return static_cast<int>(std::min<uint64_t>(fit, static_cast<uint64_t>(std::max(jobs, 1))));
}

}  // namespace vorlix::fs
