#include "frameserver/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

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

}  // namespace

uint64_t usable_memory() {
  uint64_t memory = kUnlimited;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) memory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
  memory = std::min({memory, cgroup_limit(), rlimit(RLIMIT_AS), rlimit(RLIMIT_DATA)});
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

std::string memory_text(uint64_t bytes) {
  const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char text[32];
  if (u == 0 || v >= 100) std::snprintf(text, sizeof text, "%.0f %s", v, units[u]);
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

int frames_that_fit(uint64_t budget, uint64_t per_frame, uint64_t out_frame, int jobs) {
  if (budget <= kBaseMemory) return 0;
  const uint64_t each = per_frame + 2 * out_frame;
  if (each == 0) return std::max(jobs, 1);
  const uint64_t fit = (budget - kBaseMemory) / each;
  return static_cast<int>(std::min<uint64_t>(fit, static_cast<uint64_t>(std::max(jobs, 1))));
}

}  // namespace vorlix::fs
