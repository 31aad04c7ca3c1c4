// Video files: in through FFMS2 (frame-accurate random access, decoded
// straight into the clip's format), out through the ffmpeg program (frames
// piped to it as Y4M or raw BGR24, never through a shell).
#pragma once

#include <memory>
#include <string>

#include "host/avisynth.h"
#include "media/kinds/kinds.h"
#include "media/media.h"

namespace vorlix::media {

// The first video track of `path`, delivered as options.pixel_type (any
// format of formats.h; by default the one that keeps what the file stores,
// see pixel_type_holding, else the kind's default with a warning). The file is indexed first, or its index read
// from options.index_cache when that is set and still belongs to the file (a
// path, or an existing folder holding NAME.ffindex); no index is ever written
// elsewhere. Frames past the end give the last frame. Throws
// std::runtime_error naming the file for anything FFmpeg cannot read.
OpenSourceFunc open_video_source;

// A sink that pipes frames to `ffmpeg`, which writes `path` (its container
// chosen by the extension; options.encoder_args passed before the output).
// ffmpeg writes a temporary beside `path`, renamed over it by finish(). Throws
// std::runtime_error when ffmpeg is not on PATH, cannot start, or fails
// (its exit status and its last lines of error output).
OpenSinkFunc open_video_sink;

}  // namespace vorlix::media
