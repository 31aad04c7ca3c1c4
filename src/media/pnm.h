// Binary PPM (P6) and PGM (P5), 8-bit: our own parser with a size budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/image.h"

namespace vorlix::media {

// Comments allowed between header fields; maxval 1..255, scaled to 0..255
// with rounding below 255; grey becomes three equal channels. Throws
// std::runtime_error naming `name` for a bad header, a size over the budget or
// more pixels than the file holds (checked before allocating), or a sample
// above maxval.
Image decode_pnm(const uint8_t* data, std::size_t size, const std::string& name);

// P6, or with `grey` P5 of the red channel.
std::vector<uint8_t> encode_pnm(const Image& image, bool grey);

}  // namespace vorlix::media
