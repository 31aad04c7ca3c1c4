// The one EXIF field the host applies: the orientation of a picture (a phone
// photo taken sideways is stored sideways with orientation 6 or 8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/kinds/picture.h"

namespace vorlix::media {

// The orientation tag (0x0112) of IFD0 in a TIFF-structured EXIF block
// ("II*\0" or "MM\0*" first, as in a PNG eXIf chunk; a JPEG APP1 block starts
// "Exif\0\0" before it). 1 (as stored) when absent or malformed; 1 to 8
// otherwise.
int exif_orientation(const uint8_t* data, std::size_t size);

// Sets the orientation tag of IFD0 in `block` (TIFF structure) to
// `orientation`, where the block has one; false, and the block untouched,
// where it has none or is malformed.
bool set_exif_orientation(std::vector<uint8_t>& block, int orientation);

// Turns `image` upright for an EXIF orientation of 1 to 8 (2 mirrored, 3
// turned half round, 4 flipped, 5 transposed, 6 to be turned clockwise, 7
// transversed, 8 to be turned anticlockwise). Other values change nothing.
void apply_orientation(Picture& image, int orientation);

}  // namespace vorlix::media
