// Clips turned a quarter, half or three quarters round, as a rotated
// source (a phone clip's display matrix) is turned upright when it is read.
#pragma once

#include "host/avisynth.h"
#include "media/colour/colour.h"

namespace vorlix::media {

// `clip` turned `degrees` counter-clockwise (0, 90, 180, 270; others throw
// std::invalid_argument), in its own format. A quarter turn swaps width and
// height, so a format whose chroma is subsampled one way only (4:2:2) is
// turned at 4:4:4 and brought back, its chroma converted with `yuv` (what its
// samples mean, as convert_clip takes it).
PClip turn_clip(const PClip& clip, int degrees, const Colour& yuv);

}  // namespace vorlix::media
