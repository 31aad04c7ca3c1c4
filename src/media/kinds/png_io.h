// PNG through libpng, with an error handler that turns libpng's errors into
// exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/kinds/kinds.h"
#include "media/kinds/picture.h"

namespace vorlix::media {

// Any colour type, 1 to 16 bits, interlaced or not; 16-bit reduced to 8,
// alpha and tRNS transparency dropped, grey to three equal channels. Throws
// std::runtime_error naming `name` (bad CRC, truncated data, size over the
// budget).
DecodePictureFunc decode_png;

// 8-bit RGB.
EncodePictureFunc encode_png;

}  // namespace vorlix::media
