// Files from anywhere through decode_jpeg: a picture of the size its header
// declares, or an error; never a crash, never an allocation over the budget.
#include <cstddef>
#include <cstdint>

#include "media/kinds/jpeg_io.h"
#include "picture_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vorlix::fuzz::fuzz_picture(vorlix::media::decode_jpeg, data, size);
}
