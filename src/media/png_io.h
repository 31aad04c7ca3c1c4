// PNG through libpng, with an error handler that turns libpng's errors into
// exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/image.h"

namespace vorlix::media {

// Any colour type, 1 to 16 bits, interlaced or not; 16-bit reduced to 8,
// alpha and tRNS transparency dropped, grey to three equal channels. Throws
// std::runtime_error naming `name` (bad CRC, truncated data, size over the
// budget).
Image decode_png(const uint8_t* data, std::size_t size, const std::string& name);

// 8-bit RGB.
std::vector<uint8_t> encode_png(const Image& image, const std::string& name);

}  // namespace vorlix::media
