// Sources and sinks of clips. A source is a clip; a sink takes frames in
// order. Both are chosen by the kind the name stands for (media/kinds/kinds.h).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/avisynth.h"
#include "media/colour/colour.h"

namespace vorlix::media {

struct Footage;

// What a source knows about its stream beyond VideoInfo, handed on to the
// sink so that a round trip keeps it.
struct StreamMeta {
  std::string y4m_chroma;   // the C tag of a Y4M input ("420jpeg", ...), empty otherwise
  std::string y4m_interlace;  // the I tag, empty when absent
  // A Y4M input's header tags as they came ("W640", "F25:1", "XYSCSS=420JPEG",
  // ...), so that a Y4M output keeps their order and the X tags; W, H, F and A
  // are rewritten from the output's VideoInfo.
  std::vector<std::string> y4m_tags;
  // What the samples mean: the source's tags (unknown where it says
  // nothing), and the defaults that fill them for a conversion.
  Colour colour;
  ColourDefaults colour_defaults = ColourDefaults::picture;
  Hdr10 hdr;
  // Degrees counter-clockwise the picture is turned for display (a phone
  // clip's display matrix).
  int rotation = 0;
  // Degrees counter-clockwise it was turned upright as it was read
  // (SourceOptions::autorotate); 0 when not.
  int turned = 0;
  // A picture sequence's number of its first file ("film_001001.png":
  // 1001): an output sequence is numbered as the source was.
  long long first_number = 0;
  // A picture's EXIF block (TIFF structure), its orientation set to 1 once
  // applied: picture outputs that hold EXIF (JPEG, PNG) keep it.
  std::vector<uint8_t> exif;
  // A picture source's bits per sample where fewer than its 16-bit frames
  // hold (Picture::bits), else 0: a picture output of the same depth keeps
  // them unless --format chose the format.
  int picture_bits = 0;
  // The sample aspect ratio, carried from the source to the sink (filters
  // leave it as it is); 0:0 is unknown.
  unsigned sar_num = 0, sar_den = 0;
  // A video file's other streams and frame times (media/footage.h); null
  // for other sources.
  std::shared_ptr<const Footage> footage;
};

struct SourceOptions {
  // Clip format to deliver (CS_BGR24, CS_YV12, CS_I420); 0: the kind's
  // default (images RGB24, Y4M and video YV12).
  int pixel_type = 0;
  // Video files: where to keep the index ("" : nowhere; kept in memory).
  std::string index_cache;
  // Files an index must never be written over (the input, the clip
  // arguments, the output), besides the video itself.
  std::vector<std::string> index_keep_off;
  bool show_progress = false;
  // Turn a rotated video upright as it is read (its display matrix; ffmpeg's
  // autorotate), leaving meta.rotation 0; false keeps the stored picture and
  // its rotation.
  bool autorotate = true;
  // Degrees counter-clockwise to turn the clip besides (a mask drawn on the
  // upright picture, brought to a stored one).
  int turn = 0;
  // Picture sequences: the frame rate (0/0: 25 fps).
  unsigned fps_num = 0, fps_den = 0;
  // A mask for a filter: a format change keeps black 0 and lit pixels lit
  // (convert_mask_clip) instead of following the picture's colour.
  bool mask = false;
};

// A source read once, in order, whose length is known only at its end (a Y4M
// pipe): its clip's num_frames is INT_MAX, and a frame past its end throws
// EndOfStream (also through filters and conversions).
class StreamSource {
 public:
  // Whether frame n lies past the last frame. Reads up to frame n (the frames
  // read are kept for the requests that follow), so it may block; throws for
  // a stream that goes bad on the way.
  virtual bool at_end(int n, IScriptEnvironment* env) = 0;
  // How many of the most recent frames it keeps: frames further back can no
  // longer be had, so no more than this many may be taken and not yet
  // delivered.
  virtual int window() const = 0;

 protected:
  ~StreamSource() = default;
};

struct Source {
  PClip clip;
  StreamMeta meta;
  // The reader itself, before any conversion.
  PClip origin;
  // The reader as a stream when its length is unknown until its end, else
  // null; `origin` keeps it alive. Ask source_at_end() before requesting.
  StreamSource* stream = nullptr;

  bool frame_count_known() const { return stream == nullptr; }
};

// A name given on the command line that cannot be used as asked (a kind of
// picture a sequence does not take, an index cache that cannot be kept where
// asked): known before any frame is made, it is a bad command line.
class NameRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request past the end of a stream whose length was unknown.
class EndOfStream : public std::runtime_error {
 public:
  EndOfStream(const std::string& name, int frames)
      : std::runtime_error(name + ": the stream ended after " + std::to_string(frames) + " frames"),
        frames_(frames) {}
  int frames() const { return frames_; }

 private:
  int frames_;
};

// A picture resized from `from` to `to` (a filter that fills the new frame)
// is shown at the same display aspect: its SAR becomes the source's SAR x
// (from.width x to.height) / (from.height x to.width), reduced. An unknown
// SAR (0:0) stays unknown.
void keep_display_aspect(StreamMeta* meta, const VideoInfo& from, const VideoInfo& to);

// What --info tells of a source beyond its size, length, rate and format, as
// "Key: value" lines: rotation, aspect ratio, field order, colour (matrix,
// range, primaries, transfer as ffmpeg names them), sound and subtitle
// streams and duration (seconds).
std::vector<std::string> source_info_lines(const Source& source);

// Whether frame n lies past the source's last frame (StreamSource::at_end for
// a stream).
bool source_at_end(const Source& source, int n, IScriptEnvironment* env);

// Opens INPUT as the kind its name stands for (kind_of in media/kinds/kinds.h), in
// options.pixel_type, converted when the kind's reader gives another format.
// Throws std::runtime_error with a message naming the file.
Source open_source(const std::string& path, const SourceOptions& options, IScriptEnvironment* env);

struct SinkOptions {
  StreamMeta meta;
  std::vector<std::string> encoder_args;  // extra ffmpeg arguments
  // The source frame number of the first frame written: a picture sequence
  // is numbered by source frame (--start 100 writes ...0100 first).
  long long first_frame = 0;
  // The last source frame written (-1: to the end): a video output takes the
  // source's sound over the same span.
  long long last_frame = -1;
  // False (--no-audio): a video output takes no sound or subtitles.
  bool keep_streams = true;
  // An RGB clip goes to video as its encoder takes it (YUV for the players'
  // codecs); false keeps it RGB (lossless intermediates).
  bool rgb_as_yuv = true;
};

// Takes the frames of a clip in order. A regular output file is written to a
// temporary beside it and renamed by finish(); destroying a sink without
// finish() removes the temporary and leaves any existing file untouched.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void write(const PVideoFrame& frame) = 0;
  virtual void finish() = 0;
};

// The colour format a sink for `path` takes frames in, given the clip's: the
// clip's own when the kind takes it, else for a deeper clip the deepest the
// kind takes of 16-bit planar RGB, 4:4:4 or grey, else the kind's first
// (RGB24 for pictures; for Y4M every format with a Y4M tag in the table of
// formats, else YV12; for video files every format of the table). An RGB clip goes to video as its encoder takes
// it (video_sink_pixel_type in media/kinds/encoder.h: RGB for a lossless RGB
// encoder, else 4:2:0, 10-bit from a deeper clip where the encoder takes it)
// unless options.rgb_as_yuv is false or options.encoder_args choose a
// -pix_fmt. The caller converts the clip (convert_clip) before handing its
// frames to the sink.
int sink_pixel_type(const std::string& path, int clip_pixel_type, const SinkOptions& options = {});

// Throws std::runtime_error for a clip the sink cannot take (a format other
// than sink_pixel_type's, several frames for one picture file, a directory
// that does not exist).
std::unique_ptr<FrameSink> open_sink(const std::string& path, const VideoInfo& vi, const SinkOptions& options,
                                     IScriptEnvironment* env);

}  // namespace vorlix::media
