// The table of media kinds, and the generic layer that opens sources and
// sinks through it.
#include "media/kinds.h"

#include <sys/stat.h>

#include <stdexcept>

#include "media/convert.h"
#include "media/image_sequence.h"
#include "media/jpeg_io.h"
#include "media/names.h"
#include "media/png_io.h"
#include "media/pnm.h"
#include "media/video.h"
#include "media/y4m.h"

namespace vorlix::media {
namespace {

// The first row of a form is what "-", a device, a numbered name or an unknown
// extension stands for.
const MediaKind kKinds[] = {
    // name, form, extensions, default, sink takes, open source, open sink[, decode, encode]
    {"Y4M", Form::stream, ".y4m", CS_YV12, {CS_YV12, CS_I420}, open_y4m_source, open_y4m_sink},
    {"PNM", Form::picture, ".ppm .pgm .pnm", CS_BGR24, {CS_BGR24}, open_picture_source, open_picture_sink,
     decode_pnm, encode_pnm},
    {"PNG", Form::picture, ".png", CS_BGR24, {CS_BGR24}, open_picture_source, open_picture_sink, decode_png,
     encode_png},
    {"JPEG", Form::picture, ".jpg .jpeg", CS_BGR24, {CS_BGR24}, open_picture_source, open_picture_sink, decode_jpeg,
     encode_jpeg},
    {"picture sequence", Form::sequence, "", CS_BGR24, {CS_BGR24}, open_sequence_source, open_sequence_sink},
    {"video", Form::video, "", CS_YV12, {CS_YV12, CS_I420, CS_BGR24}, open_video_source, open_video_sink},
};

// Table order decides: Form::picture gives the PNM row. The throw is reached only if a form has no
// row at all.
const MediaKind& first_of(Form form) {
  for (const MediaKind& kind : kKinds)
    if (kind.form == form) return kind;
  throw std::logic_error("no media kind of that form");
}

// Spaces around both sides make only whole entries match, so ".jp" is not found in ".jpg .jpeg".
// The empty extension must be turned away first: between its spaces it would match the rows whose
// list is empty, and a name without extension would pass for a picture sequence.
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

// A zero entry is an unfilled slot and not a format, so it matches nothing.
bool takes(const MediaKind& kind, int pixel_type) {
  for (int t : kind.sink_pixel_types)
    if (t != 0 && t == pixel_type) return true;
  return false;
}

// Zero means no request; open_source then uses the kind's default.
void check_requested_format(const std::string& path, int pixel_type) {
  if (pixel_type != 0 && pixel_type != CS_BGR24 && pixel_type != CS_YV12 && pixel_type != CS_I420)
    throw std::runtime_error(path + ": clips are delivered as RGB24, YV12 or I420");
}

}  // namespace

// The order of the tests matters. "frame%04d.png" ends in .png but must be a sequence, so the
// pattern is tried before the extension. A known extension wins over the file's type on disk, and
// whatever is left, a missing file included, goes to the video kind.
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

// Looks at the extension alone, so "frame%04d.png" gives the PNG row here where kind_of gives the
// sequence. The pointer is into the static table and must not be freed.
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
  // origin keeps the clip as opened, while clip is replaced by the converted one below.
  source.origin = source.clip;
  const int wanted = options.pixel_type ? options.pixel_type : kind.default_pixel_type;
  // A mask has its own conversion, which is given no colour description; the other branch works
  // one out from the metadata and the picture height.
  if (options.mask) {
    source.clip = convert_mask_clip(source.clip, wanted);
  } else {
    const Colour colour =
        conversion_colour(source.meta.colour, source.meta.colour_defaults, source.clip->GetVideoInfo().height);
    source.clip = convert_clip(source.clip, wanted, colour);
  }
  return source;
}

// A stream is asked directly, as its length may not be known beforehand. Otherwise frames count
// from 0, so a clip of 10 ends at n = 10.
bool source_at_end(const Source& source, int n, IScriptEnvironment* env) {
  if (source.stream) return source.stream->at_end(n, env);
  return n >= source.clip->GetVideoInfo().num_frames;
}

int sink_pixel_type(const std::string& path, int clip_pixel_type, const SinkOptions& options) {
  const MediaKind& kind = kind_of(path);
  if (kind.form == Form::video && clip_pixel_type == CS_BGR24 && options.rgb_as_yuv) {
    // An rfind from position 0 tests for a prefix, so "-pix_fmt:v" counts as well. Once the caller
    // has chosen the encoder's pixel format, the clip stays RGB24.
    for (const std::string& arg : options.encoder_args)
      if (arg.rfind("-pix_fmt", 0) == 0) return CS_BGR24;
    return CS_YV12;
  }
  // A format the sink takes is kept, else its first one is used: for Y4M, I420 stays I420 and
  // RGB24 becomes YV12.
  return takes(kind, clip_pixel_type) ? clip_pixel_type : kind.sink_pixel_types[0];
}

std::unique_ptr<FrameSink> open_sink(const std::string& path, const VideoInfo& vi, const SinkOptions& options,
                                     IScriptEnvironment* env) {
  // Callers ask sink_pixel_type, convert the clip and then open the sink with the same options.
  // Its answer maps to itself, so a converted clip passes: RGB24 for Y4M is refused here, the YV12
  // made from it is not.
  if (vi.pixel_type != sink_pixel_type(path, vi.pixel_type, options))
    throw std::runtime_error((path == "-" ? std::string("standard output") : path) +
                             ": the clip must be converted to the output's format first");
  const MediaKind& kind = kind_of(path);
  return kind.open_sink(kind, path, vi, options, env);
}

}  // namespace vorlix::media
