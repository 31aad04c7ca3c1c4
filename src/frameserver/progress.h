// Progress on standard error in the frame-server pipe style: one line
// rewritten in place at most twice a second, and a closing summary line.
#pragma once

#include <chrono>
#include <cstdio>

namespace vorlix::fs {

class ProgressReporter {
 public:
  // `enabled` false prints nothing (not a terminal, or --quiet).
  ProgressReporter(int total, bool enabled, std::FILE* out = stderr);
  void update(int done);
  void finish(int done);

 private:
  int total_;
  bool enabled_;
  std::FILE* out_;
  std::chrono::steady_clock::time_point start_, last_;
  bool printed_ = false;
};

}  // namespace vorlix::fs
