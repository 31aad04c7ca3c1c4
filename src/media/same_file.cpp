#include "media/same_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "media/kinds/kinds.h"
#include "system/names.h"

namespace vorlix::media {

using sys::NamePattern;
using sys::parse_name_pattern;
namespace {

namespace stdfs = std::filesystem;

// The path with its links and dot components resolved as far as it exists.
std::string resolved(const std::string& path) {
  std::error_code ec;
  const stdfs::path p = stdfs::weakly_canonical(stdfs::absolute(path, ec), ec);
  return ec ? path : p.string();
}

// A sequence's pattern with its folder resolved; nullopt when the number
// stands in a folder name (no single folder to compare).
std::optional<NamePattern> resolved_pattern(const std::string& text) {
  NamePattern p;
  if (!parse_name_pattern(text, &p) || p.suffix.find('/') != std::string::npos) return std::nullopt;
  const std::size_t slash = p.prefix.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.prefix.substr(0, slash));
  const std::string name_prefix = slash == std::string::npos ? p.prefix : p.prefix.substr(slash + 1);
  p.prefix = (stdfs::path(resolved(dir)) / name_prefix).string();
  return p;
}

// Whether the pattern writes the file `path` names (already resolved).
bool pattern_names(const NamePattern& p, const std::string& path) {
  if (path.size() <= p.prefix.size() + p.suffix.size()) return false;
  if (path.compare(0, p.prefix.size(), p.prefix) != 0) return false;
  if (path.compare(path.size() - p.suffix.size(), p.suffix.size(), p.suffix) != 0) return false;
  const std::string digits = path.substr(p.prefix.size(), path.size() - p.prefix.size() - p.suffix.size());
  const std::size_t start = digits.find_first_not_of(' ');
  if (start == std::string::npos || digits.size() - start > 18) return false;
  long long number = 0;
  for (std::size_t i = start; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    number = number * 10 + (digits[i] - '0');
  }
  return p.format(number) == path;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  const bool have_a = ::stat(a.c_str(), &sa) == 0, have_b = ::stat(b.c_str(), &sb) == 0;
  if (have_a && have_b) {
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) return false;
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  }
  return resolved(a) == resolved(b);
}

}  // namespace

bool writes_over(const std::string& output, const std::string& input) {
  if (output == "-" || input == "-") return false;
  const bool out_seq = kind_of(output).form == Form::sequence;
  const bool in_seq = kind_of(input).form == Form::sequence;
  if (!out_seq && !in_seq) return same_file(output, input);
  if (out_seq && in_seq) {
    const auto o = resolved_pattern(output), i = resolved_pattern(input);
    if (!o || !i) return output == input;
    // Names of one folder, prefix and suffix meet at some number.
    return o->prefix == i->prefix && o->suffix == i->suffix;
  }
  const auto pattern = resolved_pattern(out_seq ? output : input);
  if (!pattern) return false;
  return pattern_names(*pattern, resolved(out_seq ? input : output));
}

}  // namespace vorlix::media
