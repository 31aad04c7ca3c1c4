// Lets a test process map only so much more memory from now on, so that the
// system refuses what goes beyond (a thread's stack, say). For death-test
// children: the limit holds until the process ends. The sanitizers map
// their shadow memory as they go, so no test can run under a limit there.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include "support/sanitizer.h"

namespace vorlix::test {

inline constexpr bool kAddressSpaceLimits = !kAddressSanitizer && !kThreadSanitizer;

// False if the process's size could not be read or the limit not set.
inline bool limit_address_space(std::size_t more_bytes) {
  unsigned long pages = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return false;
  const bool read = std::fscanf(f, "%lu", &pages) == 1;
  std::fclose(f);
  if (!read) return false;
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + more_bytes;
  const rlimit r{limit, limit};
  return setrlimit(RLIMIT_AS, &r) == 0;
}

}  // namespace vorlix::test
