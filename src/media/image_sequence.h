// Pictures as clips: a still picture (one frame that serves every frame
// number) and numbered picture sequences ("frame%04d.png"), in and out. All
// frames are RGB24.
#pragma once

#include <memory>
#include <string>

#include "host/avisynth.h"
#include "media/image.h"
#include "media/media.h"

namespace vorlix::media {

// A clip of one frame, decoded at open. Throws std::runtime_error naming the
// file.
PClip open_picture_source(const std::string& path, IScriptEnvironment* env);

// The first number present (0, else 1, else the lowest that matches in the
// directory) and the files that follow it without a gap; each frame decoded
// on request, by the extension. Every frame must have the first one's size
// (else an error naming the file). The clip runs at fps_num/fps_den frames a
// second (0/0: 25). Throws std::runtime_error when no file matches.
PClip open_sequence_source(const std::string& pattern, IScriptEnvironment* env, unsigned fps_num = 0,
                           unsigned fps_den = 0);

// One picture file; a clip of more than one frame is refused (a picture holds
// one frame: use a %04d pattern). `vi` must be RGB24.
std::unique_ptr<FrameSink> open_picture_sink(const std::string& path, const VideoInfo& vi);

// One file per frame, numbered by source frame as frame servers' image
// writers do: the frames come in order from `first_frame` on, so segments of
// one clip written to one pattern never overwrite each other. Each file is
// written through its own OutputFile. `vi` must be RGB24.
std::unique_ptr<FrameSink> open_sequence_sink(const std::string& pattern, const VideoInfo& vi,
                                              long long first_frame = 0);

// The bytes of a picture file for `image`, by the extension of `path`
// (.pgm only for grey pictures).
std::vector<uint8_t> encode_picture(const Image& image, const std::string& path);

}  // namespace vorlix::media
