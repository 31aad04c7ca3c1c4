// What kind of medium a name stands for, by its form (see open_source).
#pragma once

#include <string>

namespace vorlix::media {

enum class PathForm { y4m_stdio, y4m, picture, sequence, video };

// "-": Y4M on standard input/output; .y4m; .ppm .pgm .pnm .png .jpg .jpeg;
// a name holding one %d-style conversion; an existing device or FIFO without
// an extension Y4M; anything else a video file.
// Extensions are compared case-insensitively.
PathForm path_form(const std::string& path);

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

}  // namespace vorlix::media
