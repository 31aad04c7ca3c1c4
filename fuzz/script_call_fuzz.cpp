// Script calls from anywhere, parsed and bound to a real signature: bound or
// refused with a script error, never a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "frameserver/binder.h"
#include "frameserver/errors.h"
#include "frameserver/function_table.h"
#include "frameserver/script_call.h"
#include "support/clips.h"

namespace {

using vorlix::test::NullClip;

AVSValue create(AVSValue, void*, IScriptEnvironment*) { return AVSValue(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the whole process, so later inputs only parse and bind.
  static vorlix::fs::FunctionTable* table = [] {
    auto* t = new vorlix::fs::FunctionTable;
    t->add("VorlixInpaint",
           "c[mask]c[x]i[y]i[init]i[dt]f[iter]i[p]f[a]f[alpha]f[sigma]f[fast]b[prec]f[dl]f[da]f[interp]i[tile]i[btile]i"
           "[threads]i",
           create, nullptr);
    return t;
  }();
  PClip source(new NullClip);
  // Any string bound as a clip yields source, so no input opens a file.
  const vorlix::fs::ClipResolver resolve = [&](const std::string&) { return source; };
  try {
    const auto call = vorlix::fs::parse_script_call(std::string(reinterpret_cast<const char*>(data), size));
    for (const auto& a : call.args) {
      // A number too large for a float must be refused, not arrive here as infinity.
      if (const float* f = std::get_if<float>(&a.value); f && !std::isfinite(*f)) __builtin_trap();
    }
    // The name is fixed, whatever name the parsed call carries, so fn is the entry added above.
    const vorlix::fs::Function* fn = table->find("VorlixInpaint");
    const vorlix::fs::BoundArgs bound = vorlix::fs::bind_call(*fn, source, call, resolve);
    const AVSValue args = bound.value();
    // Omitted arguments still take a slot: the array has one value per parameter of the signature.
    if (args.ArraySize() != static_cast<int>(fn->params.size())) __builtin_trap();
  } catch (const vorlix::fs::ScriptError&) {
  }
  return 0;
}
