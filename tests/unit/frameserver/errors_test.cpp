/*
 * Checks the exact text that describe_exception makes from a captured exception and a frame
 * number. One table pairs an exception_ptr for each kind of error with a frame and the string
 * expected, and one loop compares them. A frame of -1 gives the bare message and a frame of 0 or
 * more puts "frame N: " in front, except for a FrameError, whose text already names its frame.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "frameserver/errors.h"
#include "host/avisynth.h"

namespace {

using vorlix::fs::describe_exception;
using vorlix::fs::HostError;

// Wraps a value without throwing it. E is deduced from the argument, so make(42) holds a plain
// int, which no handler for std::exception can catch.
template <class E>
std::exception_ptr make(E e) {
  return std::make_exception_ptr(std::move(e));
}

TEST(DescribeException, OneMessagePerExceptionKind) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    // -1 stands for no frame; 0 is a real one and gets its "frame 0: " prefix.
    int frame;
    const char* expected;
  };
  const Case cases[] = {
      {"host error", make(HostError("VorlixResize: init must be 1,3,5")), -1, "VorlixResize: init must be 1,3,5"},
      {"host error at a frame", make(HostError("bad")), 12, "frame 12: bad"},
      // ThrowError("") makes one; a bare "frame 2: " would tell nothing.
      {"host error without a message", make(HostError("")), 2, "frame 2: unknown error"},
      {"interface error", make(AvisynthError("VorlixBlur: out of memory")), 7, "frame 7: VorlixBlur: out of memory"},
      {"interface error without a message", make(AvisynthError(nullptr)), -1, "unknown error"},
      {"function not found", make(IScriptEnvironment::NotFound()), -1, "a function was called that does not exist"},
      {"script error", make(vorlix::fs::ScriptError("unknown function X")), -1, "unknown function X"},
      {"plugin error", make(vorlix::fs::PluginError("cannot load plugin p")), -1, "cannot load plugin p"},
      {"frame error keeps its own frame", make(vorlix::fs::FrameError(4, "frame 4: boom")), 4, "frame 4: boom"},
      {"out of memory", make(std::bad_alloc()), 3, "frame 3: out of memory"},
      {"library exception", make(std::invalid_argument("CImg<unsigned char>::resize(): bad")), 0,
       "frame 0: CImg<unsigned char>::resize(): bad"},
      {"not an exception class", make(42), -1, "unknown error"},
      {"no exception", std::exception_ptr(), 1, "frame 1: unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe_exception(c.error, c.frame), c.expected);
  }
}

}  // namespace
