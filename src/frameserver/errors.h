// Error types of the frame server. Script errors (bad calls, bad arguments,
// plugin loading) end the program with status 2; errors while frames are made
// with status 1.
#pragma once

#include <stdexcept>
#include <string>

namespace vorlix::fs {

// An error of the host itself (a frame it cannot allocate, a frame a clip
// returned that does not match its format). At the interface it becomes an
// AvisynthError with the same text.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PluginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A frame could not be made; the message already names the frame.
class FrameError : public std::runtime_error {
 public:
  FrameError(int frame, const std::string& what) : std::runtime_error(what), frame_(frame) {}
  int frame() const { return frame_; }

 private:
  int frame_;
};

// The one place that turns any exception into a user-facing message (without
// the "vorlix: " prefix). `frame` >= 0 adds the frame number.
std::string describe_exception(std::exception_ptr e, int frame = -1);

}  // namespace vorlix::fs
