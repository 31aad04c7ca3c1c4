// Pictures as clips: a still picture (one frame that serves every frame
// number) and numbered picture sequences ("frame%04d.png"), in and out,
// through the codec of the picture kind their extension names. All frames are
// RGB24.
#pragma once

#include <memory>
#include <string>

#include "host/avisynth.h"
#include "media/kinds/kinds.h"
#include "media/media.h"

namespace vorlix::media {

// A clip of one frame, decoded at open with kind's codec. Throws
// std::runtime_error naming the file.
OpenSourceFunc open_picture_source;

// The first number present (0, else 1, else the lowest that matches in the
// directory, kept as meta.first_number) and the files that follow it without
// a gap, with a warning naming the first missing file when later ones exist;
// each frame decoded on request, by the extension. Every frame must have the first one's size
// (else an error naming the file). The clip runs at options.fps_num/fps_den
// frames a second (0/0: 25). Throws std::runtime_error when no file matches.
OpenSourceFunc open_sequence_source;

// One picture file; a clip of more than one frame is refused (a picture holds
// one frame: use a %04d pattern). `vi` must be RGB24.
OpenSinkFunc open_picture_sink;

// One file per frame, numbered by source frame as frame servers' image
// writers do, from the source's own first number (meta.first_number): the
// frames come in order from options.first_frame on, so
// segments of one clip written to one pattern never overwrite each other.
// Each file is written through its own OutputFile. `vi` must be RGB24.
OpenSinkFunc open_sequence_sink;

}  // namespace vorlix::media
