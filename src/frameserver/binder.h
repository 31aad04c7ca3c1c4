// Binds a script call to a registered signature: the AVSValue array the
// function's create call receives, the source clip at position 0.
#pragma once

#include <functional>
#include <string>

#include "frameserver/function_table.h"
#include "frameserver/script_call.h"
#include "host/avisynth.h"

namespace vorlix::fs {

// Opens a file named by a string given for a clip parameter.
using ClipResolver = std::function<PClip(const std::string& path)>;

// Positional arguments fill the parameters after the source clip in order,
// then named ones; absent optional parameters stay undefined; an int is
// taken where a float is expected. Throws ScriptError naming the function and
// the argument for unknown names, wrong types, duplicates, too many
// positional arguments and missing required ones.
AVSValue bind_call(const Function& fn, const PClip& source, const ScriptCall& call, const ClipResolver& open_clip);

}  // namespace vorlix::fs
