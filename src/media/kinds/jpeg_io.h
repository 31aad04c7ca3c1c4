// JPEG through libjpeg(-turbo), with an error handler that returns control to
// us (the library's default handler exits the process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/kinds/kinds.h"
#include "media/kinds/picture.h"

namespace vorlix::media {

// Grey or colour. Corrupt or truncated data is an error, never a picture the
// library padded out. Throws std::runtime_error naming `name`.
DecodePictureFunc decode_jpeg;

// Baseline colour JPEG, quality 95.
EncodePictureFunc encode_jpeg;

}  // namespace vorlix::media
