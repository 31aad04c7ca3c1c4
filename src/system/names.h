// What names of files look like: extensions and numbered patterns. What a
// name stands for (a picture, a video) is for the one who reads it to say.
#pragma once

#include <string>

namespace vorlix::sys {

// ".png" for "a/B.PNG"; "" when the last component has no dot.
std::string lower_extension(const std::string& path);

// A numbered name: prefix, one %d or %0Nd conversion, suffix ("%%" is a
// literal percent sign on either side).
struct NamePattern {
  std::string prefix, suffix;
  int width = 0;       // minimum digits
  bool zero_pad = false;
  std::string format(long long number) const;
};

// False (and `out` untouched) when `path` holds no single %d conversion.
bool parse_name_pattern(const std::string& path, NamePattern* out);

}  // namespace vorlix::sys
