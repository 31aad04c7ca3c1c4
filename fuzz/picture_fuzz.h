// The body shared by the picture decoders' fuzz targets: a picture of the size
// its header declares (its samples all there), or an error; never a crash, never an allocation over
// the budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "media/kinds/picture.h"

namespace vorlix::fuzz {

// The fuzzer's allocation limit is far below what the program's budget allows.
inline constexpr uint64_t kFuzzPixels = uint64_t{1} << 22;

using PictureDecoder = media::Picture (*)(const uint8_t* data, std::size_t size, const std::string& name);

inline int fuzz_picture(PictureDecoder decode, const uint8_t* data, std::size_t size) {
  static const bool budget_set = [] {
    media::set_picture_budget(kFuzzPixels);
    return true;
  }();
  (void)budget_set;
  try {
    const media::Picture img = decode(data, size, "fuzz");
    const std::size_t pixels = std::size_t(img.width) * std::size_t(img.height);
    // 8-bit RGB, or 16-bit samples of one (grey) or three channels.
    const bool samples_fit = img.is_deep() ? img.rgb.empty() && (img.channels == 1 || img.channels == 3) &&
                                                 img.deep.size() == pixels * std::size_t(img.channels)
                                           : img.rgb.size() == pixels * 3;
    if (img.width <= 0 || img.height <= 0 || uint64_t(img.width) * uint64_t(img.height) > kFuzzPixels || !samples_fit)
      __builtin_trap();
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace vorlix::fuzz
