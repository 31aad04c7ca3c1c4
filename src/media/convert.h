// Colour-format conversion of clips where the host must change between RGB
// and YUV: full-range BT.601 (black stays 0, white 255, grey levels exact),
// 4:2:0 chroma; YV12 <-> I420 moves planes only.
#pragma once

#include "host/avisynth.h"

namespace vorlix::media {

// A clip that delivers `clip`'s frames in `pixel_type` (CS_BGR24, CS_YV12 or
// CS_I420); `clip` itself when it already has that format. Throws
// std::runtime_error for a format it cannot convert (odd sizes to 4:2:0 are
// refused with a message).
PClip convert_clip(const PClip& clip, int pixel_type);

}  // namespace vorlix::media
