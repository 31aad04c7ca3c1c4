// Which ffmpeg encoder writes a video output, at what settings, and the clip
// format it is handed: the one --encoder-args name; else the source's own
// codec where the container takes it and ffmpeg has an encoder, at settings
// that keep the picture visually transparent; else the container's usual.
#pragma once

#include <string>
#include <vector>

#include "media/media.h"

namespace vorlix::media {

struct VideoEncoder {
  std::string name;               // "libx264"; "" when not known
  std::vector<std::string> args;  // ours, before the user's: "-c:v libx265 -crf 18 ..."; empty for the others
};

// By the last "-c:v NAME" (or -vcodec, -codec:v, -c) of options.encoder_args;
// else by the codec of options.meta.footage (H.264 libx264, HEVC libx265,
// ProRes prores_ks at the source's profile, FFV1, VP9 libvpx-vp9, AV1 an AV1
// encoder the machine has) where the container `-f` names or `path`'s
// extension gives takes it; else that container's default. libx265, chosen
// either way, is given the source's HDR10 metadata (options.meta.hdr).
VideoEncoder video_encoder(const std::string& path, const SinkOptions& options);

// The format a video output takes a clip of `clip_pixel_type` in, or 0 for
// the kind's general rule. An RGB clip stays RGB for an encoder that holds
// RGB losslessly (FFV1, PNG, QuickTime Animation, libx264rgb), reduced to
// RGB24 where it holds no more than 8 bits; for any other encoder it becomes
// 4:2:0, 10-bit from a deeper clip where the encoder takes it, so that the
// conversion (and its tags) is ours and not ffmpeg's silent choice.
int video_sink_pixel_type(const std::string& path, int clip_pixel_type, const SinkOptions& options);

}  // namespace vorlix::media
