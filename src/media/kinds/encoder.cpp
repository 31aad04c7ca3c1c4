#include "media/kinds/encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>

#include "host/avisynth.h"

namespace vorlix::media {
namespace {

bool names_video_codec(const std::string& option) {
  return option == "-c:v" || option == "-vcodec" || option == "-codec:v" || option == "-c" || option == "-codec" ||
         option == "-c:v:0" || option == "-codec:v:0";
}

// The deepest RGB the encoder takes (bits per component), 0 for none.
int deepest_rgb(const AVCodec* encoder) {
  int deepest = 0;
  for (const AVPixelFormat* p = encoder->pix_fmts; p && *p != AV_PIX_FMT_NONE; ++p) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*p);
    if (d && (d->flags & AV_PIX_FMT_FLAG_RGB) && !(d->flags & AV_PIX_FMT_FLAG_PAL) && d->nb_components >= 3)
      deepest = std::max(deepest, d->comp[0].depth);
  }
  return deepest;
}

bool takes_pix_fmt(const AVCodec* encoder, AVPixelFormat format) {
  for (const AVPixelFormat* p = encoder->pix_fmts; p && *p != AV_PIX_FMT_NONE; ++p)
    if (*p == format) return true;
  return false;
}

}  // namespace

std::string video_encoder(const std::string& path, const std::vector<std::string>& encoder_args) {
  std::string named, container;
  for (std::size_t i = 0; i + 1 < encoder_args.size(); ++i) {
    if (names_video_codec(encoder_args[i])) named = encoder_args[i + 1];
    if (encoder_args[i] == "-f") container = encoder_args[i + 1];
  }
  if (!named.empty()) return named;
  const AVOutputFormat* format =
      av_guess_format(container.empty() ? nullptr : container.c_str(), container.empty() ? path.c_str() : nullptr, nullptr);
  if (!format) return "";
  const AVCodec* encoder = avcodec_find_encoder(av_guess_codec(format, nullptr, path.c_str(), nullptr, AVMEDIA_TYPE_VIDEO));
  return encoder ? encoder->name : "";
}

int video_sink_pixel_type(const std::string& path, int clip_pixel_type, const SinkOptions& options) {
  const VideoInfo clip{.pixel_type = clip_pixel_type};
  if (!clip.IsRGB() || !options.rgb_as_yuv) return 0;
  // The user's -pix_fmt chooses; ffmpeg converts to it.
  for (const std::string& arg : options.encoder_args)
    if (arg.rfind("-pix_fmt", 0) == 0) return clip_pixel_type;
  const AVCodec* encoder = avcodec_find_encoder_by_name(video_encoder(path, options.encoder_args).c_str());
  if (!encoder) return CS_YV12;
  const AVCodecDescriptor* codec = avcodec_descriptor_get(encoder->id);
  const int rgb_bits = deepest_rgb(encoder);
  if (codec && (codec->props & AV_CODEC_PROP_LOSSLESS) && rgb_bits > 0)
    return clip.BitsPerComponent() <= rgb_bits ? clip_pixel_type : CS_BGR24;
  if (clip.BitsPerComponent() > 8 && takes_pix_fmt(encoder, AV_PIX_FMT_YUV420P10LE)) return CS_YUV420P10;
  return CS_YV12;
}

}  // namespace vorlix::media
