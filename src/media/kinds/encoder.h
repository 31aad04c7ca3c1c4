// Which ffmpeg encoder writes a video output, and the clip format it is
// handed: the one --encoder-args name, else the container's usual one.
#pragma once

#include <string>
#include <vector>

#include "media/media.h"

namespace vorlix::media {

// The encoder's name ("libx264"): the last "-c:v NAME" (or -vcodec, -codec:v,
// -c) of `encoder_args`, else the default video codec of the container `-f`
// names or `path`'s extension gives; "" when neither is known.
std::string video_encoder(const std::string& path, const std::vector<std::string>& encoder_args);

// The format a video output takes a clip of `clip_pixel_type` in, or 0 for
// the kind's general rule. An RGB clip stays RGB for an encoder that holds
// RGB losslessly (FFV1, PNG, QuickTime Animation, libx264rgb), reduced to
// RGB24 where it holds no more than 8 bits; for any other encoder it becomes
// 4:2:0, 10-bit from a deeper clip where the encoder takes it, so that the
// conversion (and its tags) is ours and not ffmpeg's silent choice.
int video_sink_pixel_type(const std::string& path, int clip_pixel_type, const SinkOptions& options);

}  // namespace vorlix::media
