/*
 * Decides which encoder a video output gets, with which arguments, and which pixel type an RGB
 * clip is converted to before it is sent. video_encoder scans the user's arguments, lets choose
 * try the sources of an answer in order, and adds x265's parameters at the end.
 * video_sink_pixel_type asks video_encoder for the same answer and then looks at the pixel formats
 * that encoder lists. An empty name means that no encoder was found, and callers must expect it.
 */
#include "media/kinds/encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/avisynth.h"
#include "media/kinds/footage.h"

namespace vorlix::media {
namespace {

// Whole words are compared, so "-c:a" does not match. A bare "-c" counts because it covers the
// video stream too.
bool names_video_codec(const std::string& option) {
  return option == "-c:v" || option == "-vcodec" || option == "-codec:v" || option == "-c" || option == "-codec" ||
         option == "-c:v:0" || option == "-codec:v:0";
}

// The deepest RGB the encoder takes (bits per component), 0 for none.
int deepest_rgb(const AVCodec* encoder) {
  int deepest = 0;
  // The format list may be null, which gives 0. Palette formats are passed over, as their depth is
  // not that of separate colour samples.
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

bool have(const char* encoder) { return avcodec_find_encoder_by_name(encoder) != nullptr; }

// The encoder of the source's codec at settings that keep the picture
// visually transparent; no name when ffmpeg has none.
VideoEncoder follow_source(const Footage& source, const AVOutputFormat* container) {
  const std::string muxer = container->name;
  const bool quicktime = muxer == "mp4" || muxer == "mov" || muxer == "ipod";
  switch (source.video_codec_id) {
    case AV_CODEC_ID_H264:
      // Without the encoder, the break leads to the empty result at the end, and choose then falls
      // back to the container's default.
      if (have("libx264")) return {"libx264", {"-c:v", "libx264", "-crf", "17", "-preset", "slow"}};
      break;
    case AV_CODEC_ID_HEVC:
      if (have("libx265")) {
        VideoEncoder e{"libx265", {"-c:v", "libx265", "-crf", "18", "-preset", "slow"}};
        // The tag Apple's players take.
        if (quicktime) e.args.insert(e.args.end(), {"-tag:v", "hvc1"});
        return e;
      }
      break;
    case AV_CODEC_ID_PRORES:
      if (have("prores_ks")) {
        VideoEncoder e{"prores_ks", {"-c:v", "prores_ks"}};
        // A profile outside 0 to 5, such as libavcodec's negative value for unknown, is not passed
        // on; the encoder then picks its own.
        if (source.video_profile >= 0 && source.video_profile <= 5)
          e.args.insert(e.args.end(), {"-profile:v", std::to_string(source.video_profile)});
        e.args.insert(e.args.end(), {"-vendor", "apl0"});
        return e;
      }
      break;
    case AV_CODEC_ID_FFV1:
      return {"ffv1", {"-c:v", "ffv1", "-level", "3"}};
    case AV_CODEC_ID_VP9:
      // With "-b:v 0" the -crf value alone governs quality in libvpx-vp9; a nonzero rate would act
      // as a cap on it. The libaom-av1 arguments below do the same.
      if (have("libvpx-vp9")) return {"libvpx-vp9", {"-c:v", "libvpx-vp9", "-crf", "18", "-b:v", "0", "-row-mt", "1"}};
      break;
    case AV_CODEC_ID_AV1:
      if (have("libsvtav1")) return {"libsvtav1", {"-c:v", "libsvtav1", "-crf", "20", "-preset", "6"}};
      if (have("libaom-av1")) return {"libaom-av1", {"-c:v", "libaom-av1", "-crf", "20", "-b:v", "0", "-cpu-used", "4"}};
      break;
    default:
      break;
  }
  return {};
}

// "log-level=error" and HDR10's metadata in x265's units: chromaticities
// in 0.00002, luminance in 0.0001 cd/m2.
std::string x265_params(const Hdr10& hdr) {
  std::string p = "log-level=error";
  // Rounds to the nearest unit, since a product may fall just under a whole number: a green of
  // 0.265, 0.690 gives "(13250,34500)".
  const auto xy = [](const double* c) {
    char text[48];
    std::snprintf(text, sizeof text, "(%ld,%ld)", std::lround(c[0] * 50000), std::lround(c[1] * 50000));
    return std::string(text);
  };
  // x265 takes primaries and luminance as one value, so it is written only when both are known. A
  // maximum of 1000 cd/m2 becomes 10000000.
  if (hdr.has_primaries && hdr.has_luminance)
    p += ":master-display=G" + xy(hdr.green) + "B" + xy(hdr.blue) + "R" + xy(hdr.red) + "WP" + xy(hdr.white) + "L(" +
         std::to_string(std::lround(hdr.max_luminance * 10000)) + "," +
         std::to_string(std::lround(hdr.min_luminance * 10000)) + ")";
  if (hdr.has_light_level) p += ":max-cll=" + std::to_string(hdr.max_cll) + "," + std::to_string(hdr.max_fall);
  if (hdr.any()) p += ":hdr10=1";
  return p;
}

VideoEncoder choose(const std::string& path, const SinkOptions& options, const std::string& named,
                    const std::string& container) {
  // The user's own arguments already carry the codec and its settings, so none are added here.
  if (!named.empty()) return {named, {}};
  // Either the name or the path is passed, not both, so the extension has no say once -f names a
  // container.
  const AVOutputFormat* format =
      av_guess_format(container.empty() ? nullptr : container.c_str(), container.empty() ? path.c_str() : nullptr, nullptr);
  if (!format) return {};
  const Footage* source = options.meta.footage.get();
  // Only 1 is a yes. The query may also return 0 or a negative "not known", and both lead to the
  // default below.
  if (source && source->video_codec_id != AV_CODEC_ID_NONE &&
      avformat_query_codec(format, static_cast<AVCodecID>(source->video_codec_id), FF_COMPLIANCE_NORMAL) == 1) {
    VideoEncoder e = follow_source(*source, format);
    if (!e.name.empty()) return e;
  }
  const AVCodec* encoder = avcodec_find_encoder(av_guess_codec(format, nullptr, path.c_str(), nullptr, AVMEDIA_TYPE_VIDEO));
  return {encoder ? encoder->name : "", {}};
}

}  // namespace

VideoEncoder video_encoder(const std::string& path, const SinkOptions& options) {
  std::string named, container;
  const std::vector<std::string>& user = options.encoder_args;
  // Stops one short of the end, so an option without a value is ignored. Later ones replace
  // earlier ones: "-c:v libx264 -c:v ffv1" names ffv1.
  for (std::size_t i = 0; i + 1 < user.size(); ++i) {
    if (names_video_codec(user[i])) named = user[i + 1];
    if (user[i] == "-f") container = user[i + 1];
  }
  VideoEncoder chosen = choose(path, options, named, container);
  // x265 is quiet but for errors, and carries HDR10's metadata as SEI.
  if (chosen.name == "libx265") chosen.args.insert(chosen.args.end(), {"-x265-params", x265_params(options.meta.hdr)});
  return chosen;
}

int video_sink_pixel_type(const std::string& path, int clip_pixel_type, const SinkOptions& options) {
  // Only the pixel type is set; the format questions below need nothing else of the clip.
  const VideoInfo clip{.pixel_type = clip_pixel_type};
  if (!clip.IsRGB() || !options.rgb_as_yuv) return 0;
  // The user's -pix_fmt chooses; ffmpeg converts to it.
  for (const std::string& arg : options.encoder_args)
    if (arg.rfind("-pix_fmt", 0) == 0) return clip_pixel_type;
  // An empty or unknown name finds no encoder, and the clip then goes out as 8-bit 4:2:0.
  const AVCodec* encoder = avcodec_find_encoder_by_name(video_encoder(path, options).name.c_str());
  if (!encoder) return CS_YV12;
  const AVCodecDescriptor* codec = avcodec_descriptor_get(encoder->id);
  const int rgb_bits = deepest_rgb(encoder);
  // Both tests are needed: H.264 is marked as able to be lossless, yet libx264 lists no RGB and
  // goes on to 4:2:0, while libx264rgb stays here. A 16-bit clip for an encoder whose RGB stops at
  // 8 bits becomes CS_BGR24.
  if (codec && (codec->props & AV_CODEC_PROP_LOSSLESS) && rgb_bits > 0)
    return clip.BitsPerComponent() <= rgb_bits ? clip_pixel_type : CS_BGR24;
  // An 8-bit clip stays at 8 bits even where the encoder takes 10.
  if (clip.BitsPerComponent() > 8 && takes_pix_fmt(encoder, AV_PIX_FMT_YUV420P10LE)) return CS_YUV420P10;
  return CS_YV12;
}

}  // namespace vorlix::media
