// The CPUs of this process's affinity mask, for the whole-program
// benchmarks that pin the program with taskset (run them under taskset to
// choose the cores).
#pragma once

#include <sched.h>

#include <string>
#include <vector>

namespace bench {

// In order; the first CPU alone when the mask cannot be read.
inline std::vector<int> mask_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

// As taskset -c takes them: "0,1,5".
inline std::string cpu_list(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) {
    if (!s.empty()) s += ',';
    s += std::to_string(c);
  }
  return s;
}

}  // namespace bench
