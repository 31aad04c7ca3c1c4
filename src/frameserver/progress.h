// Progress on standard error in the frame-server pipe style. On a terminal:
// one line rewritten in place at most twice a second; in a log (standard
// error not a terminal): a plain line every 10 s or so. Both end with a
// closing summary line.
#pragma once

#include <chrono>
#include <cstdio>

namespace vorlix::fs {

enum class ProgressStyle { terminal, log };

class ProgressReporter {
 public:
  // `enabled` false prints nothing (--quiet). A log gets a line at most
  // every `log_interval`.
  ProgressReporter(int total, bool enabled, std::FILE* out = stderr, ProgressStyle style = ProgressStyle::terminal,
                   std::chrono::milliseconds log_interval = std::chrono::seconds(10));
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
  ProgressStyle style_;
  std::chrono::milliseconds log_interval_;
  std::FILE* out_;
  std::chrono::steady_clock::time_point start_, last_;
  bool printed_ = false;  // a progress line is shown and not yet ended
};

}  // namespace vorlix::fs
