// Binary PPM (P6) and PGM (P5), 8-bit: our own parser with a size budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/kinds/kinds.h"
#include "media/kinds/picture.h"

namespace vorlix::media {

// Comments allowed between header fields; maxval 1..255, scaled to 0..255
// with rounding below 255; grey becomes three equal channels. Throws
// std::runtime_error naming `name` for a bad header, a size over the budget or
// more pixels than the file holds (checked before allocating), or a sample
// above maxval.
DecodePictureFunc decode_pnm;

// P6; for a .pgm `name`, P5 of the red channel, refused (std::runtime_error)
// for a picture with colour.
EncodePictureFunc encode_pnm;

DecodeFrameFunc decode_pnm_frame;

EncodeFrameFunc encode_pnm_frame;

// A regular file of 8-bit colour at maxval 255, read row by row into the
// frame's rows on several threads.
ReadFrameFunc read_pnm_frame;

// encode_pnm_frame's bytes, in parts.
WriteFrameFunc write_pnm_frame;

}  // namespace vorlix::media
