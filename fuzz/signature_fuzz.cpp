// Signatures from anywhere: parsed or refused, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frameserver/errors.h"
#include "frameserver/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exception other than ScriptError escapes and counts as a crash.
  try {
    const auto params = vorlix::fs::parse_signature(std::string(reinterpret_cast<const char*>(data), size));
    for (const auto& p : params) {
      // find does not match the string's terminator, so a NUL type traps like any other unlisted
      // character.
      if (std::string("cifbs.").find(p.type) == std::string::npos) __builtin_trap();
    }
  } catch (const vorlix::fs::ScriptError&) {
  }
  return 0;
}
