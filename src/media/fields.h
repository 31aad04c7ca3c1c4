// Interlaced frames as their two fields and back, as AviSynth's
// SeparateFields and Weave: a clip restored by field, each field a picture of
// its own through the whole chain, so that the two never bleed into each
// other.
#pragma once

#include "host/avisynth.h"

namespace vorlix::media {

// Frame n of `clip` as frames 2n (the first field: the top one when
// `top_first`) and 2n + 1, each of every other picture row (the chroma rows
// of 4:2:0 alternate the same way), at twice the rate. Throws
// std::runtime_error for a height the fields cannot share (odd; for 4:2:0
// not a multiple of 4).
PClip separate_fields(const PClip& clip, bool top_first);

// The inverse: fields 2n and 2n + 1 woven into frame n, at half the rate.
PClip weave_fields(const PClip& fields, bool top_first);

}  // namespace vorlix::media
