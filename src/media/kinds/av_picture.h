// TIFF and DPX pictures (film scans), coded by libavcodec on the whole file
// in memory and brought to and from the picture layout by libswscale.
#pragma once

#include "media/kinds/kinds.h"
#include "media/kinds/picture.h"

namespace vorlix::media {

// Any layout the decoder gives: up to 8 bits as 8-bit RGB, deeper as 16-bit
// RGB (grey as 16-bit grey), alpha dropped and said. Throws
// std::runtime_error naming the file (not the codec's, damaged, over the
// picture budget).
DecodePictureFunc decode_tiff;
DecodePictureFunc decode_dpx;

// 8-bit or 16-bit RGB, or 16-bit grey, as the picture holds; RGB at the
// picture's `bits` where the codec takes that depth (DPX at 10 and 12).
EncodePictureFunc encode_tiff;
EncodePictureFunc encode_dpx;

}  // namespace vorlix::media
