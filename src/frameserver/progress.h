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
  // A run that stops early leaves no half line for its error message to follow.
  ~ProgressReporter() { abandon(); }
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;
  void update(int done);
  void finish(int done);
  // Ends a progress line left without a summary; later calls do nothing.
  void abandon();

 private:
  int total_;
  bool enabled_;
  std::FILE* out_;
  std::chrono::steady_clock::time_point start_, last_;
  bool printed_ = false;  // a progress line is shown and not yet ended
};

}  // namespace vorlix::fs
