// What a clip's YUV samples mean: the matrix, range, chroma siting and the
// primaries and transfer they were made with. Code points are those of ITU-T
// H.273, which FFmpeg's AVCOL_* enumerations and zimg share; range and
// chroma location use FFmpeg's numbering (0 always "unknown").
#pragma once

#include <string>

namespace vorlix::media {

struct Colour {
  int matrix = 2;           // AVCOL_SPC: 1 BT.709, 5/6 BT.601, 9 BT.2020 NCL, 2 unknown
  int transfer = 2;         // AVCOL_TRC, 2 unknown
  int primaries = 2;        // AVCOL_PRI, 2 unknown
  int range = 0;            // AVColorRange: 1 limited, 2 full, 0 unknown
  int chroma_location = 0;  // AVChromaLocation: 1 left, 2 centre, 3 top-left, ..., 0 unknown
  bool operator==(const Colour&) const = default;
};

// HDR10's static metadata: the mastering display (chromaticities x, y of
// red, green, blue and white; luminance in cd/m2) and the content light
// levels (cd/m2).
struct Hdr10 {
  bool has_primaries = false;
  double red[2] = {}, green[2] = {}, blue[2] = {}, white[2] = {};
  bool has_luminance = false;
  double min_luminance = 0, max_luminance = 0;
  bool has_light_level = false;
  unsigned max_cll = 0, max_fall = 0;
  bool any() const { return has_primaries || has_luminance || has_light_level; }
};

inline constexpr int kRangeLimited = 1, kRangeFull = 2;
inline constexpr int kChromaLeft = 1, kChromaCenter = 2, kChromaTopLeft = 3;

// Where a clip's tags are silent, what its samples are taken to mean.
enum class ColourDefaults {
  picture,  // still pictures: full-range BT.601, centred chroma (the JPEG convention)
  video,    // video: limited range, BT.601 below 720 lines, BT.709 from 720, left-sited chroma
};

// The colour a conversion of a clip `height` lines high uses: its tags, the
// defaults filling what they leave unknown.
Colour conversion_colour(const Colour& tags, ColourDefaults defaults, int height);

// Full-range BT.601 with centred chroma: pictures, and masks whatever the clip.
Colour picture_colour();

// "bt709/limited" and the like, for messages and tests.
std::string describe(const Colour& c);

}  // namespace vorlix::media
