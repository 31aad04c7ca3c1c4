// Function signatures such as "c[dt]f[iter]i": types c (clip), i (int),
// f (float), b (bool), s (string); a bracketed name makes the next parameter
// optional and passable by name.
#pragma once

#include <string>
#include <vector>

namespace vorlix::fs {

struct Param {
  char type = 'c';
  std::string name;  // empty for unnamed (positional-only) parameters
  bool optional = false;
  // What the function's plugin says of it, for the help: its default as a
  // script literal and the values it takes, in words. Empty: not said.
  std::string default_value;
  std::string range;
};

// Throws ScriptError on a malformed signature.
std::vector<Param> parse_signature(const std::string& signature);

// Whether two script names (of functions or parameters) are the same; case
// does not count.
bool same_name(const std::string& a, const std::string& b);

}  // namespace vorlix::fs
