// Helpers of the media tests: a scratch directory, whole-file I/O, and
// pixel access that reads frames the way the clip layout defines them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frameserver/environment.h"
#include "host/avisynth.h"
#include "support/temp_dir.h"

namespace vorlix::media::test {

using Bytes = std::vector<uint8_t>;

using vorlix::test::TempDir;

inline void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline void write_file(const std::string& path, const std::string& data) {
  write_file(path, Bytes(data.begin(), data.end()));
}

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Guard bytes make a reader that writes outside its frame's rows fail loudly.
inline fs::Environment& env() {
  static fs::Environment e(fs::AllocatorOptions{uint64_t{1} << 28, true});
  return e;
}

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}

// Pixel (x, y) counted from the top-left of the picture, of an RGB24 frame
// (stored bottom row first, B G R).
inline Rgb pixel(const PVideoFrame& f, int height, int x, int y) {
  const unsigned char* p = f->GetReadPtr() + static_cast<std::ptrdiff_t>(height - 1 - y) * f->GetPitch() + 3 * x;
  return {p[2], p[1], p[0]};
}

// The samples of one plane, row after row, without padding.
inline Bytes plane_bytes(const PVideoFrame& f, int plane) {
  Bytes out;
  for (int y = 0; y < f->GetHeight(plane); ++y) {
    const unsigned char* r = f->GetReadPtr(plane) + static_cast<std::ptrdiff_t>(y) * f->GetPitch(plane);
    out.insert(out.end(), r, r + f->GetRowSize(plane));
  }
  return out;
}

// Runs `body` and returns the message of the std::exception it throws ("" if
// none).
template <class F>
std::string error_of(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace vorlix::media::test
