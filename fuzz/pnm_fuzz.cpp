// Files from anywhere through decode_pnm: a picture of the size its header
// declares, or an error; never a crash, never an allocation over the budget.
#include <cstddef>
#include <cstdint>

#include "media/kinds/pnm.h"
#include "picture_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vorlix::fuzz::fuzz_picture(vorlix::media::decode_pnm, data, size);
}
