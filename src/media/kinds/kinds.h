// The kinds of media, one row each, as libavformat lists its muxers and
// demuxers: how a kind's names look, the clip format its reader gives unless
// asked for another, the formats its writer takes, and how both open. Which
// kind a name stands for is one lookup (kind_of); the generic layer
// (media/media.h) knows no kind by name.
//
// Adding a kind is one row in kinds.cpp and one file with its reader and
// writer (and, for a picture format, its codec).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/avisynth.h"
#include "media/media.h"
#include "media/kinds/picture.h"

namespace vorlix::media {

// What a name of the kind stands for, and so how names are matched to it.
enum class Form {
  stream,    // a frame-server stream: its extensions, "-" (standard input or
             // output), and a device or FIFO whose name has no extension
  picture,   // one picture file, by its extensions
  sequence,  // numbered picture files: a name with one %d-style conversion
  video,     // a video file: any name no other kind claims
};

struct MediaKind;

// What a kind's file declares for its row, as `OpenSourceFunc open_x_source;`.
// A reader is handed the kind's own row (a picture reader finds its codec
// there) and the options as asked (pixel_type 0: the row's default): it gives
// that format or its nearest, and the generic layer converts the rest.
using OpenSourceFunc = Source(const MediaKind& kind, const std::string& path, const SourceOptions& options,
                              IScriptEnvironment* env);
// A writer is handed a clip already in one of the formats it takes.
using OpenSinkFunc = std::unique_ptr<FrameSink>(const MediaKind& kind, const std::string& path, const VideoInfo& vi,
                                                const SinkOptions& options, IScriptEnvironment* env);
// A picture codec works on the whole file in memory; `name` is for messages.
using DecodePictureFunc = Picture(const uint8_t* data, std::size_t size, const std::string& name);
using EncodePictureFunc = EncodedPicture(const Picture& picture, const std::string& name);
// The same between a file and a frame with no Picture between, for the
// pictures a codec holds as the frame does (8-bit colour PNM): null, or an
// empty result, for one it does not, which goes the Picture's way. The
// frame's writer is given only frames that nothing turns (orientation 1),
// and keeps no EXIF: it is for codecs that hold none.
using DecodeFrameFunc = PVideoFrame(const uint8_t* data, std::size_t size, const std::string& name,
                                    IScriptEnvironment* env);
using EncodeFrameFunc = EncodedPicture(const PVideoFrame& frame, const VideoInfo& vi, const std::string& name);
// A frame read from the file at `path` straight into its rows, with no copy
// of the whole file between; null for a file it does not read so (not a
// regular file, too small to gain, a picture the codec's frame path does not
// hold, anything it finds wrong), which then goes the whole file's way, and
// that way's messages.
using ReadFrameFunc = PVideoFrame(const std::string& path, IScriptEnvironment* env);
// The bytes of encode_frame's file handed to `out` a part at a time, from a
// buffer of a few hundred KB that each part reuses, rather than made whole
// first; false, and nothing handed, for a frame encode_frame leaves to the
// Picture's way.
using FileBytesOut = std::function<void(const uint8_t* data, std::size_t size)>;
using WriteFrameFunc = bool(const PVideoFrame& frame, const VideoInfo& vi, const std::string& name,
                            const FileBytesOut& out);
// Whether a writer takes frames of `pixel_type` besides those its row lists.
using SinkTakesFunc = bool(int pixel_type);
// The format a writer that chooses by more than the clip's format (video: by
// its encoder) takes a clip of `pixel_type` in; 0 for the general rule.
using SinkFormatFunc = int(const std::string& path, int pixel_type, const SinkOptions& options);

struct MediaKind {
  const char* name;        // as messages name it
  Form form;
  const char* extensions;  // lower case, space-separated (".ppm .pgm .pnm"); "" for none
  // What the reader gives when SourceOptions asks for no format.
  int default_pixel_type;
  // What the writer takes, the first for a clip in any other format (0: no
  // more entries).
  int sink_pixel_types[3];
  OpenSourceFunc* open_source;
  OpenSinkFunc* open_sink;
  // Pictures only.
  DecodePictureFunc* decode = nullptr;
  EncodePictureFunc* encode = nullptr;
  // Writers of many formats (Y4M, video): the rest of what they take.
  SinkTakesFunc* sink_takes = nullptr;
  SinkFormatFunc* sink_format = nullptr;
  // Pictures, where the codec has them: the paths with no Picture between.
  DecodeFrameFunc* decode_frame = nullptr;
  EncodeFrameFunc* encode_frame = nullptr;
  ReadFrameFunc* read_frame = nullptr;
  WriteFrameFunc* write_frame = nullptr;
};

// The kind `path` stands for: "-" and a device or FIFO without an extension
// the stream kind; a name holding one %d-style conversion a sequence; else
// the kind of its extension (compared case-insensitively), else video.
const MediaKind& kind_of(const std::string& path);

// The picture kind of `path`'s extension; null when it is not a picture's.
const MediaKind* picture_kind_of(const std::string& path);

// Every picture extension, for messages: ".ppm .pgm .pnm .png .jpg .jpeg".
std::string picture_extensions();

}  // namespace vorlix::media
