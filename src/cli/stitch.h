// The segments of a split run joined into one clip, for the output to be
// encoded once.
#pragma once

#include <string>
#include <vector>

#include "cli/segments.h"
#include "host/avisynth.h"
#include "media/media.h"

namespace vorlix::cli {

// The frames of every segment in `set`, in order, numbered as in the source
// (set.run.first to set.run.last; nothing is served before): ffmpeg's
// concat demuxer reads the segment files one after another and hands over the
// decoded frames raw, in the clip's own format. The frames come once, in
// order: the clip serves each frame number once, the next after the last.
// Throws std::runtime_error when ffmpeg cannot start; a frame that does not
// come (ffmpeg failed, a segment decodes short) throws when requested.
// The segments' sample aspect ratio goes to `meta`.
PClip open_joined_segments(const SegmentSet& set, media::StreamMeta* meta);

}  // namespace vorlix::cli
