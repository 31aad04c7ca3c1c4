// Colour-format conversion of clips where the host must change format:
// between RGB24, planar RGB, planar YUV of any subsampling and grey, at any
// depth, following the clip's colour (matrix, range, chroma siting); YV12 <->
// I420 moves planes only.
#pragma once

#include "host/avisynth.h"
#include "media/colour/colour.h"

namespace vorlix::media {

// A clip that delivers `clip`'s frames in `pixel_type` (any format with a
// layout but packed RGB32 and YUY2); `clip` itself when it already has that
// format. `yuv` is what the
// YUV side's samples mean (conversion_colour: no unknowns). Throws
// std::runtime_error for a format it cannot convert.
PClip convert_clip(const PClip& clip, int pixel_type, const Colour& yuv = picture_colour());

// A mask is not a picture: converted full-range BT.601 whatever the clip's
// colour, so black stays 0, and every lit pixel stays lit by the filters'
// rule (a non-zero first-plane sample: blue in RGB24, G in planar RGB, Y in
// YUV and grey).
PClip convert_mask_clip(const PClip& clip, int pixel_type);

}  // namespace vorlix::media
