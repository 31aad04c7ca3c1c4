// The table of media kinds, and the generic layer that opens sources and
// sinks through it.
#include "media/kinds/kinds.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <utility>

extern "C" {
#include <libavutil/rational.h>
}

#include "media/colour/convert.h"
#include "media/colour/formats.h"
#include "media/kinds/av_picture.h"
#include "media/kinds/encoder.h"
#include "media/kinds/image_sequence.h"
#include "media/kinds/jpeg_io.h"
#include "system/names.h"
#include "media/kinds/png_io.h"
#include "media/kinds/pnm.h"
#include "media/kinds/video.h"
#include "media/kinds/y4m.h"
#include "media/turn.h"

namespace vorlix::media {

using sys::NamePattern;
using sys::lower_extension;
using sys::parse_name_pattern;
namespace {

// The first row of a form is what "-", a device, a numbered name or an unknown
// extension stands for.
// Y4M carries the formats that have a C tag; ffmpeg takes every format
// media knows (through Y4M, or raw planes).
bool y4m_takes(int pixel_type) {
  const MediaFormat* f = media_format(pixel_type);
  return f && f->y4m;
}
bool video_takes(int pixel_type) { return media_format(pixel_type) != nullptr; }

const MediaKind kKinds[] = {
    // name, form, extensions, default, sink takes, open source, open sink[, decode, encode, sink takes,
    // sink format, decode to a frame, encode a frame, read a frame, write a frame]
    {"Y4M", Form::stream, ".y4m", CS_YV12, {CS_YV12, CS_I420}, open_y4m_source, open_y4m_sink, nullptr, nullptr,
     y4m_takes},
    {"PNM", Form::picture, ".ppm .pgm .pnm", CS_BGR24, {CS_BGR24}, open_picture_source, open_picture_sink,
     decode_pnm, encode_pnm, nullptr, nullptr, decode_pnm_frame, encode_pnm_frame, read_pnm_frame, write_pnm_frame},
    // 16-bit pictures are planar RGB (grey: Y16) at their own depth.
    {"PNG", Form::picture, ".png", CS_BGR24, {CS_BGR24, CS_RGBP16, CS_Y16}, open_picture_source, open_picture_sink,
     decode_png, encode_png},
    {"JPEG", Form::picture, ".jpg .jpeg", CS_BGR24, {CS_BGR24}, open_picture_source, open_picture_sink, decode_jpeg,
     encode_jpeg},
    // Film scans, coded by libavcodec; 16-bit ones (10-bit DPX too) as RGBP16.
    {"TIFF", Form::picture, ".tif .tiff", CS_BGR24, {CS_BGR24, CS_RGBP16, CS_Y16}, open_picture_source,
     open_picture_sink, decode_tiff, encode_tiff},
    {"DPX", Form::picture, ".dpx", CS_BGR24, {CS_BGR24, CS_RGBP16, CS_Y16}, open_picture_source, open_picture_sink,
     decode_dpx, encode_dpx},
    {"picture sequence", Form::sequence, "", CS_BGR24, {CS_BGR24}, open_sequence_source, open_sequence_sink},
    {"video", Form::video, "", CS_YV12, {CS_YV12, CS_I420, CS_BGR24}, open_video_source, open_video_sink, nullptr,
     nullptr, video_takes, video_sink_pixel_type},
};

const MediaKind& first_of(Form form) {
  for (const MediaKind& kind : kKinds)
    if (kind.form == form) return kind;
  throw std::logic_error("no media kind of that form");
}

bool has_extension(const MediaKind& kind, const std::string& ext) {
  if (ext.empty()) return false;
  const std::string list = std::string(" ") + kind.extensions + " ";
  return list.find(" " + ext + " ") != std::string::npos;
}

const MediaKind* kind_of_extension(const std::string& ext) {
  for (const MediaKind& kind : kKinds)
    if (has_extension(kind, ext)) return &kind;
  return nullptr;
}

bool takes(const MediaKind& kind, int pixel_type) {
  for (int t : kind.sink_pixel_types)
    if (t != 0 && t == pixel_type) return true;
  return kind.sink_takes && kind.sink_takes(pixel_type);
}

void check_requested_format(const std::string& path, int pixel_type) {
  if (pixel_type != 0 && !media_format(pixel_type))
    throw std::runtime_error(path + ": clips are delivered as " + format_names() + ", not " + FormatName(pixel_type));
}

// A mask marks a pixel where its first plane is not 0, whatever its depth:
// one the converter cannot bring to the clip's format serves in the 8-bit
// format of the clip's family, whose first plane marks the same pixels.
int mask_format_for(int wanted) {
  const PixelLayout* l = FindPixelLayout(wanted);
  if (!l || !l->deep()) return wanted;
  return l->rgb ? CS_BGR24 : CS_YV12;
}

// num/den in lowest terms, when both then fit `max`: what av_reduce gives
// for such a fraction.
bool reduce_exactly(int64_t* num, int64_t* den, int64_t max) {
  const int64_t g = std::gcd(*num, *den);
  if (g == 0) return false;
  *num /= g;
  *den /= g;
  return *num <= max && *den <= max;
}

}  // namespace

const MediaKind& kind_of(const std::string& path) {
  if (path == "-") return first_of(Form::stream);
  NamePattern pattern;
  if (parse_name_pattern(path, &pattern)) return first_of(Form::sequence);
  const std::string ext = lower_extension(path);
  if (const MediaKind* kind = kind_of_extension(ext)) return *kind;
  // A device or FIFO without an extension (/dev/null, a named pipe) carries
  // the frame-server stream format, as "-" does.
  struct stat st {};
  if (ext.empty() && ::stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)))
    return first_of(Form::stream);
  return first_of(Form::video);
}

const MediaKind* picture_kind_of(const std::string& path) {
  const MediaKind* kind = kind_of_extension(lower_extension(path));
  return kind && kind->form == Form::picture ? kind : nullptr;
}

std::string picture_extensions() {
  std::string list;
  for (const MediaKind& kind : kKinds) {
    if (kind.form != Form::picture) continue;
    if (!list.empty()) list += ' ';
    list += kind.extensions;
  }
  return list;
}

Source open_source(const std::string& path, const SourceOptions& options, IScriptEnvironment* env) {
  check_requested_format(path, options.pixel_type);
  const MediaKind& kind = kind_of(path);
  Source source = kind.open_source(kind, path, options, env);
  source.origin = source.clip;
  // Upright as shown (ffmpeg's autorotate): the filters, masks and every
  // output see the picture as players show it, and it carries no rotation.
  int turn = options.turn;
  if (options.autorotate && source.meta.rotation != 0) {
    turn += source.meta.rotation;
    source.meta.turned = source.meta.rotation;
    source.meta.rotation = 0;
  }
  turn = ((turn % 360) + 360) % 360;
  if (turn != 0) {
    const VideoInfo& read = source.clip->GetVideoInfo();
    source.clip = turn_clip(source.clip, turn,
                            conversion_colour(source.meta.colour, source.meta.colour_defaults, read.height));
    if (turn != 180) std::swap(source.meta.sar_num, source.meta.sar_den);
  }
  // Unless asked for another, a clip keeps the format its reader gives: a
  // file's own where media has it.
  const int wanted = options.pixel_type ? options.pixel_type : source.clip->GetVideoInfo().pixel_type;
  if (options.mask) {
    try {
      source.clip = convert_mask_clip(source.clip, wanted);
    } catch (const std::runtime_error&) {
      if (mask_format_for(wanted) == wanted) throw;
      source.clip = convert_mask_clip(source.clip, mask_format_for(wanted));
    }
  } else {
    const Colour colour =
        conversion_colour(source.meta.colour, source.meta.colour_defaults, source.clip->GetVideoInfo().height);
    source.clip = convert_clip(source.clip, wanted, colour);
  }
  return source;
}

void keep_display_aspect(StreamMeta* meta, const VideoInfo& from, const VideoInfo& to) {
  if (meta->sar_num == 0 || meta->sar_den == 0 || from.width <= 0 || from.height <= 0 || to.width <= 0 ||
      to.height <= 0 || (from.width == to.width && from.height == to.height))
    return;
  // Codecs hold each term in 16 bits. Where every step of libavutil's
  // arithmetic below is exact, the same result without loading libavutil (a
  // picture or Y4M run does not map it); else libavutil's approximations.
  if (meta->sar_num <= INT_MAX && meta->sar_den <= INT_MAX) {
    int64_t num = int64_t{meta->sar_num} * from.width, den = int64_t{meta->sar_den} * from.height;
    if (reduce_exactly(&num, &den, INT_MAX)) {
      num *= to.height;
      den *= to.width;
      if (reduce_exactly(&num, &den, 65535)) {
        meta->sar_num = static_cast<unsigned>(num);
        meta->sar_den = static_cast<unsigned>(den);
        return;
      }
    }
  }
  AVRational sar = av_mul_q(AVRational{static_cast<int>(meta->sar_num), static_cast<int>(meta->sar_den)},
                            av_make_q(from.width, from.height));
  sar = av_div_q(sar, av_make_q(to.width, to.height));
  int num = 0, den = 0;
  av_reduce(&num, &den, sar.num, sar.den, 65535);
  if (num <= 0 || den <= 0) return;
  meta->sar_num = static_cast<unsigned>(num);
  meta->sar_den = static_cast<unsigned>(den);
}

bool source_at_end(const Source& source, int n, IScriptEnvironment* env) {
  if (source.stream) return source.stream->at_end(n, env);
  return n >= source.clip->GetVideoInfo().num_frames;
}

int sink_pixel_type(const std::string& path, int clip_pixel_type, const SinkOptions& options) {
  const MediaKind* named = &kind_of(path);
  // A sequence takes what its pictures' codec takes.
  NamePattern pattern;
  if (named->form == Form::sequence && parse_name_pattern(path, &pattern))
    if (const MediaKind* codec = picture_kind_of(pattern.suffix)) named = codec;
  const MediaKind& kind = *named;
  if (kind.sink_format)
    if (const int chosen = kind.sink_format(path, clip_pixel_type, options)) return chosen;
  if (takes(kind, clip_pixel_type)) return clip_pixel_type;
  // A deeper clip goes to the deepest the kind takes: 16-bit planar RGB or
  // 4:4:4, or 16-bit grey.
  const PixelLayout* layout = FindPixelLayout(clip_pixel_type);
  if (layout && layout->deep()) {
    const int own = layout->num_components == 1 ? CS_Y16 : layout->rgb ? CS_RGBP16 : CS_YUV444P16;
    for (int deep : {own, int{CS_RGBP16}, int{CS_YUV444P16}})
      if (takes(kind, deep)) return deep;
  }
  return kind.sink_pixel_types[0];
}

std::unique_ptr<FrameSink> open_sink(const std::string& path, const VideoInfo& vi, const SinkOptions& options,
                                     IScriptEnvironment* env) {
  if (vi.pixel_type != sink_pixel_type(path, vi.pixel_type, options))
    throw std::runtime_error((path == "-" ? std::string("standard output") : path) +
                             ": the clip must be converted to the output's format first");
  const MediaKind& kind = kind_of(path);
  return kind.open_sink(kind, path, vi, options, env);
}

}  // namespace vorlix::media
