/*
 * Sends a warning to a replaceable sink or else to stderr, with one mutex serialising output and
 * replacement.
 */
#include "system/warning.h"

#include <cstdio>
#include <mutex>

#include "system/printable.h"

namespace vorlix::sys {
namespace {

std::mutex g_mutex;
std::function<void(const std::string&)> g_sink;

}  // namespace

void warn(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_sink) {
    // Runs with the mutex held, so a sink must not call warn or set_warning_sink itself.
    g_sink(text);
    return;
  }
  std::fprintf(stderr, "vorlix: warning: %s\n", printable(text).c_str());
  std::fflush(stderr);
}

void set_warning_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Under the lock, no warning is still running in the old sink.
  g_sink = std::move(sink);
}

}  // namespace vorlix::sys
