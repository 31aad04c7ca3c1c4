// JPEG through libjpeg(-turbo), with an error handler that returns control to
// us (the library's default handler exits the process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/image.h"

namespace vorlix::media {

// Grey or colour. Corrupt or truncated data is an error, never a picture the
// library padded out. Throws std::runtime_error naming `name`.
Image decode_jpeg(const uint8_t* data, std::size_t size, const std::string& name);

// Baseline colour JPEG.
std::vector<uint8_t> encode_jpeg(const Image& image, int quality, const std::string& name);

}  // namespace vorlix::media
