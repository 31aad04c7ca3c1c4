/*
 * Reads a function signature from left to right into one Param per type letter, a bracketed name
 * applying to the letter right after it. An empty signature gives an empty list, and the first
 * fault throws ScriptError with its position counted from 1. Names are compared without regard to
 * case, also when looking for duplicates.
 */
#include "frameserver/signature.h"

#include <cctype>
#include <cstring>

#include "frameserver/errors.h"

namespace vorlix::fs {
namespace {

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

[[noreturn]] void fail(const std::string& signature, std::size_t pos, const std::string& what) {
  throw ScriptError("malformed signature \"" + signature + "\" at character " + std::to_string(pos + 1) + ": " + what);
}

}  // namespace

bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::vector<Param> parse_signature(const std::string& signature) {
  std::vector<Param> params;
  std::size_t i = 0;
  while (i < signature.size()) {
    Param p;
    if (signature[i] == '[') {
      const std::size_t open = i++;
      const std::size_t start = i;
      while (i < signature.size() && is_name_char(signature[i])) ++i;
      if (i >= signature.size()) fail(signature, open, "'[' without ']'");
      if (signature[i] != ']') fail(signature, i, std::string("unexpected '") + signature[i] + "' in a name");
      if (i == start) fail(signature, open, "empty name");
      p.name = signature.substr(start, i - start);
      p.optional = true;
      ++i;
      if (i >= signature.size()) fail(signature, open, "name [" + p.name + "] is not followed by a type");
      // "[dt]f[DT]i" is refused at the second bracket. Unnamed parameters cannot clash, as their
      // empty name never equals the non-empty one here.
      for (const Param& q : params)
        if (same_name(q.name, p.name)) fail(signature, open, "name [" + p.name + "] appears twice");
    }
    const char t = signature[i];
    // strchr also finds the terminating NUL, so a NUL inside the signature needs its own test.
    if (t == '\0' || !std::strchr("cifbs.", t))
      fail(signature, i, std::string("unknown type '") + t + "' (types are c, i, f, b, s and .)");
    p.type = t;
    params.push_back(std::move(p));
    ++i;
  }
  return params;
}

}  // namespace vorlix::fs
