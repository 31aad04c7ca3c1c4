// Sources and sinks chosen by the form of the name.
#include <stdexcept>

#include "media/convert.h"
#include "media/image_sequence.h"
#include "media/media.h"
#include "media/path_form.h"
#include "media/video.h"
#include "media/y4m.h"

namespace vorlix::media {
namespace {

// Zero means no format was asked for and passes, as do the three listed types; anything else
// throws with the path in the message. open_source calls this first, so a bad request fails before
// a reader is opened.
void check_requested_format(const std::string& path, int pixel_type) {
  if (pixel_type != 0 && pixel_type != CS_BGR24 && pixel_type != CS_YV12 && pixel_type != CS_I420)
    throw std::runtime_error(path + ": clips are delivered as RGB24, YV12 or I420");
}

// A reader's clip in the requested format; a reader gives its own format
// without conversion.
PClip in_format(PClip clip, int pixel_type) {
  // Returning the same clip here leaves a source's clip and origin as one object.
  if (pixel_type == 0 || clip->GetVideoInfo().pixel_type == pixel_type) return clip;
  return convert_clip(clip, pixel_type);
}

}  // namespace

Source open_source(const std::string& path, const SourceOptions& options, IScriptEnvironment* env) {
  check_requested_format(path, options.pixel_type);
  Source source;
  switch (path_form(path)) {
    case PathForm::y4m_stdio:
    case PathForm::y4m: {
      // Y4M is 4:2:0: I420 is the same bytes in another plane order.
      source.origin = Y4mSource::open(path, options.pixel_type == CS_I420 ? CS_I420 : CS_YV12);
      // The cast reaches members that the general clip interface lacks; it holds because this
      // branch has just filled origin from Y4mSource::open.
      auto* y4m = static_cast<Y4mSource*>(source.origin.get());
      source.meta = y4m->meta();
      source.frame_count_known = y4m->frame_count_known();
      if (!source.frame_count_known) source.stream_window = y4m->window();
      break;
    }
    case PathForm::picture: source.origin = open_picture_source(path, env); break;
    case PathForm::sequence:
      source.origin = open_sequence_source(path, env, options.fps_num, options.fps_den);
      break;
    case PathForm::video: {
      // The video reader receives the options itself, requested format included, so this branch
      // returns early and skips in_format below.
      Source video = open_video_source(path, options, env);
      if (!video.origin) video.origin = video.clip;
      return video;
    }
  }
  // Only clip is converted; origin stays the bare reader, because source_at_end casts it back to
  // Y4mSource.
  source.clip = in_format(source.origin, options.pixel_type);
  return source;
}

// With a known count, frames run from 0: of 10 frames, n = 9 is not at the end and n = 10 is.
// Otherwise the reader is asked, so a source with an origin may leave frame_count_known false only
// if that origin is a Y4mSource.
bool source_at_end(const Source& source, int n, IScriptEnvironment* env) {
  if (source.frame_count_known || !source.origin) return n >= source.clip->GetVideoInfo().num_frames;
  return static_cast<Y4mSource*>(source.origin.get())->at_end(n, env);
}

// The format a clip must have before open_sink takes it: a CS_BGR24 clip bound for Y4M gives
// CS_YV12, while CS_I420 stays as it is. Video names return the clip's own type, so they pass
// open_sink's check whatever the format.
int sink_pixel_type(const std::string& path, int clip_pixel_type) {
  switch (path_form(path)) {
    case PathForm::y4m_stdio:
    case PathForm::y4m:
      return clip_pixel_type == CS_YV12 || clip_pixel_type == CS_I420 ? clip_pixel_type : CS_YV12;
    case PathForm::picture:
    case PathForm::sequence: return CS_BGR24;
    case PathForm::video: break;
  }
  return clip_pixel_type;
}

std::unique_ptr<FrameSink> open_sink(const std::string& path, const VideoInfo& vi, const SinkOptions& options,
                                     IScriptEnvironment* env) {
  // A clip fits when sink_pixel_type maps its type to itself; the check runs before any sink is
  // opened.
  if (vi.pixel_type != sink_pixel_type(path, vi.pixel_type))
    throw std::runtime_error((path == "-" ? std::string("standard output") : path) +
                             ": the clip must be converted to the output's format first");
  switch (path_form(path)) {
    case PathForm::y4m_stdio:
    case PathForm::y4m: return open_y4m_sink(path, vi, options.meta);
    case PathForm::picture: return open_picture_sink(path, vi);
    case PathForm::sequence: return open_sequence_sink(path, vi, options.first_frame);
    case PathForm::video: break;
  }
  return open_video_sink(path, vi, options, env);
}

}  // namespace vorlix::media
