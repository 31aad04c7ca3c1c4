/*
 * Prints a running frame count with speed and time left, then a summary, to a stdio stream.
 * Updates that come too soon after the last printed one are dropped, so callers may report every
 * frame. A flag remembers whether a rewritten line is still open; the summary and the early-exit
 * path use it to end that line just once.
 */
#include "frameserver/progress.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace vorlix::fs {
namespace {

constexpr auto kInterval = std::chrono::milliseconds(500);

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

ProgressReporter::ProgressReporter(int total, bool enabled, std::FILE* out, ProgressStyle style,
                                   std::chrono::milliseconds log_interval)
    : total_(total),
      enabled_(enabled && out),
      style_(style),
      log_interval_(log_interval),
      out_(out),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

void ProgressReporter::update(int done) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // On a terminal the first update prints at once, since printed_ is still false.
  const bool log = style_ == ProgressStyle::log;
  // A log's first line comes after one interval too: a short run leaves
  // only its summary.
  if (log ? now - last_ < log_interval_ : (printed_ && now - last_ < kInterval)) return;
  last_ = now;
  // A log line ends with its own newline, so it leaves nothing open for abandon to end.
  printed_ = !log;
  // The floor keeps the division below from dividing by zero when no time has measurably passed.
  const double elapsed = std::max(seconds_between(start_, now), 1e-6);
  const double fps = done / elapsed;
  char eta[32] = "--:--";
  if (total_ <= 0) {
    // A stream whose length is unknown until its end.
    if (log) std::fprintf(out_, "frame %d  %.1f fps\n", done, fps);
    else std::fprintf(out_, "\rframe %d  %.1f fps   ", done, fps);
    std::fflush(out_);
    return;
  }
  if (fps > 0 && total_ >= done) {
    // 100 of 400 frames in 4 s is 25 fps, so 300 / 25 gives 12 s, shown as "0:12". Minutes run
    // past 59: 3700 s reads "61:40".
    const long left = std::lround((total_ - done) / fps);
    std::snprintf(eta, sizeof eta, "%ld:%02ld", left / 60, left % 60);
  }
  // Trailing spaces wipe what a longer earlier line left behind.
  if (log) std::fprintf(out_, "frame %d/%d  %.1f fps  ETA %s\n", done, total_, fps, eta);
  else std::fprintf(out_, "\rframe %d/%d  %.1f fps  ETA %s   ", done, total_, fps, eta);
  // A terminal line has no newline, so without the flush it could sit in the stream's buffer.
  std::fflush(out_);
}

void ProgressReporter::finish(int done) {
  if (!enabled_) return;
  const double elapsed = seconds_between(start_, std::chrono::steady_clock::now());
  const double fps = elapsed > 0 ? done / elapsed : 0.0;
  std::string line = std::to_string(done) + (done == 1 ? " frame in " : " frames in ");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f s (%.1f fps)", elapsed, fps);
  line += buf;
  // The summary replaces the progress line, padded to cover it.
  if (printed_) std::fprintf(out_, "\r%-40s\n", line.c_str());
  else std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
  // Keeps the destructor's abandon from adding an empty line after the summary.
  printed_ = false;
}

void ProgressReporter::abandon() {
  if (!enabled_ || !printed_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  printed_ = false;
}

}  // namespace vorlix::fs
