// Binds a script call to a registered signature: the AVSValue array the
// function's create call receives, the source clip at position 0.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "frameserver/function_table.h"
#include "frameserver/script_call.h"
#include "host/avisynth.h"

namespace vorlix::fs {

// Opens a file named by a string given for a clip parameter.
using ClipResolver = std::function<PClip(const std::string& path)>;

// The argument array of one call: the values, and the texts of its strings
// unless an environment keeps them. value() is a view of the values (an
// array value holds no copy), valid as long as this object.
class BoundArgs {
 public:
  BoundArgs() = default;
  BoundArgs(std::vector<AVSValue> values, std::deque<std::string> strings)
      : values_(std::move(values)), strings_(std::move(strings)) {}
  BoundArgs(BoundArgs&&) = default;
  BoundArgs& operator=(BoundArgs&&) = default;
  AVSValue value() const { return AVSValue(values_.data(), static_cast<int>(values_.size())); }

 private:
  std::vector<AVSValue> values_;
  std::deque<std::string> strings_;
};

// Positional arguments fill the parameters after the source clip in order,
// then named ones; absent optional parameters stay undefined; an int is
// taken where a float is expected. Throws ScriptError naming the function and
// the argument for unknown names, wrong types, duplicates, too many
// positional arguments and missing required ones. String values are saved
// by `env` (they then live as long as it, as a plugin may expect) or else
// kept by the result.
BoundArgs bind_call(const Function& fn, const PClip& source, const ScriptCall& call, const ClipResolver& open_clip,
                    IScriptEnvironment* env = nullptr);

}  // namespace vorlix::fs
