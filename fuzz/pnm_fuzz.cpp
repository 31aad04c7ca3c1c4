// Files from anywhere through decode_pnm: a picture of the size its header
// declares, or an error; never a crash, never an allocation over the budget.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "media/pnm.h"

namespace {
// The fuzzer's allocation limit is far below what the program's budget allows.
constexpr uint64_t kFuzzPixels = uint64_t{1} << 22;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool budget_set = [] {
    vorlix::media::set_picture_budget(kFuzzPixels);
    return true;
  }();
  (void)budget_set;
  try {
    const vorlix::media::Image img = vorlix::media::decode_pnm(data, size, "fuzz");
    if (img.width <= 0 || img.height <= 0 || uint64_t(img.width) * uint64_t(img.height) > kFuzzPixels ||
        img.rgb.size() != std::size_t(img.width) * std::size_t(img.height) * 3)
      __builtin_trap();
  } catch (const std::exception&) {
  }
  return 0;
}
