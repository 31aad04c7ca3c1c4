// Colour-format conversion of clips where the host must change between RGB
// and YUV, following the clip's colour (matrix, range, chroma siting), 4:2:0
// chroma; YV12 <-> I420 moves planes only.
#pragma once

#include "host/avisynth.h"
#include "media/colour.h"

namespace vorlix::media {

// A clip that delivers `clip`'s frames in `pixel_type` (CS_BGR24, CS_YV12 or
// CS_I420); `clip` itself when it already has that format. `yuv` is what the
// YUV side's samples mean (conversion_colour: no unknowns). Throws
// std::runtime_error for a format it cannot convert.
PClip convert_clip(const PClip& clip, int pixel_type, const Colour& yuv = picture_colour());

// A mask is not a picture: converted full-range BT.601 whatever the clip's
// colour, so black stays 0, and every lit pixel stays lit by the filters'
// rule (a non-zero blue byte in RGB24, a non-zero luma byte in YUV).
PClip convert_mask_clip(const PClip& clip, int pixel_type);

}  // namespace vorlix::media
