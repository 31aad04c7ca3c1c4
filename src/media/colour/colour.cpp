/*
 * Fills the gaps in a clip's colour tags so that a conversion gets a definite matrix, range and
 * chroma location, and puts a colour into words. Transfer and primaries pass through unchanged,
 * even when unknown.
 */
#include "media/colour/colour.h"

namespace vorlix::media {

// Untagged video 576 lines high gets matrix 5, limited range and left-sited chroma; at 720 lines
// the matrix is 1.
Colour conversion_colour(const Colour& tags, ColourDefaults defaults, int height) {
  Colour c = tags;
  const bool picture = defaults == ColourDefaults::picture;
  // Reserved, unknown and RGB code points say nothing about YUV samples.
  if (c.matrix == 0 || c.matrix == 2 || c.matrix == 3) c.matrix = (picture || height < 720) ? 5 : 1;
  if (c.range != kRangeLimited && c.range != kRangeFull) c.range = picture ? kRangeFull : kRangeLimited;
  // Keeps the result within 1 to 6, since the zimg conversion subtracts one to get its own
  // numbering.
  if (c.chroma_location <= 0 || c.chroma_location > 6) c.chroma_location = picture ? kChromaCenter : kChromaLeft;
  return c;
}

// The height of 0 has no effect, as the picture defaults never look at it.
Colour picture_colour() { return conversion_colour({}, ColourDefaults::picture, 0); }

std::string describe(const Colour& c) {
  std::string m;
  switch (c.matrix) {
    case 1: m = "bt709"; break;
    case 5: case 6: m = "bt601"; break;
    case 9: m = "bt2020"; break;
    default: m = "matrix " + std::to_string(c.matrix); break;
  }
  return m + (c.range == kRangeFull ? "/full" : c.range == kRangeLimited ? "/limited" : "/unknown range");
}

}  // namespace vorlix::media
