/*
 * Turns size texts into byte counts and back, and weighs a memory budget against the frames in
 * flight. The cost of one job is its working bytes plus two output frames, on top of a fixed base.
 * Both the need and the number of frames that fit use this formula, so they must change together.
 */
#include "frameserver/memory_budget.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vorlix::fs {

bool parse_memory_size(const std::string& text, uint64_t* bytes) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (...) {
    return false;
  }
  std::string unit = text.substr(used);
  // The B goes only when something precedes it: "4GB" leaves "G", while a lone "B" stays and is
  // refused below.
  if (!unit.empty() && (unit.back() == 'B' || unit.back() == 'b') && unit.size() > 1) unit.pop_back();
  double scale = 1;
  if (unit.empty()) {
    scale = 1;
  } else if (unit == "k" || unit == "K") {
    scale = 1024.0;
  } else if (unit == "m" || unit == "M") {
    scale = 1024.0 * 1024;
  } else if (unit == "g" || unit == "G") {
    scale = 1024.0 * 1024 * 1024;
  } else if (unit == "t" || unit == "T") {
    scale = 1024.0 * 1024 * 1024 * 1024;
  } else {
    return false;
  }
  const double b = value * scale;
  // std::stod also accepts "inf" and "nan". The upper bound lies below 2^64, beyond which the cast
  // would be undefined.
  if (!std::isfinite(b) || b < 1 || b >= 1.8e19) return false;
  *bytes = static_cast<uint64_t>(b);
  return true;
}

std::string memory_text(uint64_t bytes, bool round_up) {
  const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char text[32];
  // Settled before rounding, so the unit stays too: 1537 bytes rounded up read "1.6 KB", otherwise
  // "1.5 KB".
  const bool whole = u == 0 || v >= 100;
  // A need stated rounded up never reads as less than it is.
  if (round_up) v = whole ? std::ceil(v) : std::ceil(v * 10) / 10;
  if (whole) std::snprintf(text, sizeof text, "%.0f %s", v, units[u]);
  else std::snprintf(text, sizeof text, "%.1f %s", v, units[u]);
  return text;
}

uint64_t frame_bytes(const VideoInfo& vi) {
  const PixelLayout* layout = vi.Layout();
  if (!layout || vi.width <= 0 || vi.height <= 0) return 0;
  uint64_t bytes = 0;
  for (int p = 0; p < layout->num_planes; ++p)
    bytes += static_cast<uint64_t>(layout->plane_row_size(p, vi.width)) *
             static_cast<uint64_t>(layout->plane_height(p, vi.height));
  return bytes;
}

uint64_t memory_needed(uint64_t per_frame, uint64_t out_frame, int jobs) {
  return kBaseMemory + static_cast<uint64_t>(std::max(jobs, 1)) * (per_frame + 2 * out_frame);
}

int frames_that_fit(uint64_t budget, uint64_t per_frame, uint64_t out_frame, int jobs) {
  // Past this test the subtraction below cannot wrap and at least one frame fits.
  if (budget <= kBaseMemory || budget < memory_needed(per_frame, out_frame, 1)) return 0;
  const uint64_t each = per_frame + 2 * out_frame;
  if (each == 0) return std::max(jobs, 1);
  // With 256 MB, 20 MB per frame and 6 MB per output frame, (256 - 64) / 32 gives 6, so 8 jobs
  // become 6 and 4 stay 4.
  const uint64_t fit = (budget - kBaseMemory) / each;
  return static_cast<int>(std::min<uint64_t>(fit, static_cast<uint64_t>(std::max(jobs, 1))));
}

}  // namespace vorlix::fs
