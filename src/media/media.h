// Sources and sinks of clips. A source is a clip; a sink takes frames in
// order. Both are chosen by the form of the name (see open_source/open_sink).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/avisynth.h"

namespace vorlix::media {

// What a source knows about its stream beyond VideoInfo, handed on to the
// sink so that a round trip keeps it.
struct StreamMeta {
  std::string y4m_chroma;   // the C tag of a Y4M input ("420jpeg", ...), empty otherwise
  std::string y4m_interlace;  // the I tag, empty when absent
};

struct SourceOptions {
  // Clip format to deliver (CS_BGR24, CS_YV12, CS_I420); 0: the form's
  // default (images RGB24, Y4M and video YV12).
  int pixel_type = 0;
  // Video files: where to keep the index ("" : nowhere; kept in memory).
  std::string index_cache;
  bool show_progress = false;
};

struct Source {
  PClip clip;
  StreamMeta meta;
};

// Opens INPUT by its form: "-" Y4M on standard input; .y4m; .ppm/.pgm/.pnm;
// .png; .jpg/.jpeg; a name with a %d-style pattern an image sequence; anything
// else a video file. Throws std::runtime_error with a message naming the file.
Source open_source(const std::string& path, const SourceOptions& options, IScriptEnvironment* env);

struct SinkOptions {
  StreamMeta meta;
  std::vector<std::string> encoder_args;  // extra ffmpeg arguments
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

std::unique_ptr<FrameSink> open_sink(const std::string& path, const VideoInfo& vi, const SinkOptions& options,
                                     IScriptEnvironment* env);

}  // namespace vorlix::media
