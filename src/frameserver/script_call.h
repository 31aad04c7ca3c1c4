// The script calls of the command line: Name(arg, ..., name=value, ...),
// alone or chained as Name(...).Other(...).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorlix::fs {

// A literal: int, float (finite, representable as a 32-bit float), bool or
// string.
using Literal = std::variant<int, float, bool, std::string>;

struct ScriptArg {
  std::optional<std::string> name;
  Literal value;
};

struct ScriptCall {
  std::string name;
  std::vector<ScriptArg> args;
};

// Throws ScriptError with the position of the fault: unbalanced parentheses,
// a bad literal, a number that overflows, trailing text.
ScriptCall parse_script_call(const std::string& text);

// One call or a chain of them, F(...).G(...), each applied to the result of
// the one before; the same faults.
std::vector<ScriptCall> parse_script_chain(const std::string& text);

}  // namespace vorlix::fs
