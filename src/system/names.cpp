/*
 * Splits file names: one function takes the extension, the other turns a numbered pattern such as
 * "f_%05d.png" into a NamePattern, whose format() then puts a number between the parsed prefix and
 * suffix.
 */
#include "system/names.h"

#include <cctype>

namespace vorlix::sys {

std::string lower_extension(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "v1.2/clip" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool parse_name_pattern(const std::string& path, NamePattern* out) {
  NamePattern p;
  bool found = false;
  std::string* side = &p.prefix;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      side->push_back(path[i]);
      continue;
    }
    if (i + 1 < path.size() && path[i + 1] == '%') {
      side->push_back('%');
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool zero = false;
    if (j < path.size() && path[j] == '0') {
      zero = true;
      ++j;
    }
    int width = 0;
    const std::size_t digits_start = j;
    while (j < path.size() && std::isdigit(static_cast<unsigned char>(path[j]))) width = width * 10 + (path[j++] - '0');
    // Rejects a second number, more than two width digits, or anything but 'd'. "%05d" gives zero
    // padding and width 5.
    if (j >= path.size() || path[j] != 'd' || found || j - digits_start > 2) return false;
    found = true;
    p.width = width;
    p.zero_pad = zero;
    side = &p.suffix;
    i = j;
  }
  if (!found) return false;
  *out = std::move(p);
  return true;
}

std::string NamePattern::format(long long number) const {
  std::string digits = std::to_string(number);
  // Pads but does not cut: at width 3, 7 becomes "007" and 12345 stays whole.
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), zero_pad ? '0' : ' ');
  return prefix + digits + suffix;
}

}  // namespace vorlix::sys
