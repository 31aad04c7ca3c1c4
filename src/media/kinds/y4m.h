// YUV4MPEG2: planes map byte for byte onto frames of the format its C tag
// names (Y, then Cb to PLANAR_U, Cr to PLANAR_V): 4:2:0 8-bit onto YV12 or
// I420, C420p10 onto YUV420P10 (16-bit little-endian words, as ffmpeg writes
// them), C422 onto YV16, C444p16 onto YUV444P16, Cmono onto Y8, ...
//
// A seekable input (a regular file, or standard input redirected from one) is
// indexed at open: every FRAME line is walked with pread, so the frame count
// is known and a truncated last frame is refused at once. A pipe is read once,
// in order: frames are decoded as requests reach them and the most recent
// ones are kept, so requests a little out of order still work. Its length is
// unknown until its end: num_frames is then INT_MAX, at_end(n) says whether
// frame n exists (reading up to it), and a request past the end throws
// EndOfStream.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/avisynth.h"
#include "media/kinds/kinds.h"
#include "media/media.h"
#include "media/source_clip.h"

namespace vorlix::media {

// Longest header line taken (the format sets no limit).
inline constexpr std::size_t kMaxY4mHeader = 64 * 1024;

struct Y4mHeader {
  int width = 0;
  int height = 0;
  unsigned fps_num = 25, fps_den = 1;  // F, 25:1 when absent
  unsigned sar_num = 0, sar_den = 0;   // A, 0:0 when absent
  std::string chroma;                  // C value, empty when absent (4:2:0)
  int pixel_type = CS_YV12;            // the format the C tag names
  std::string interlace;               // I value, empty when absent
  std::vector<std::string> tags;       // every tag as it came, in order
};

// `line` is the header without its '\n', starting with "YUV4MPEG2". Throws
// std::runtime_error naming `name` for a missing or bad W/H/F, a size its
// subsampling cannot hold, sizes over the budget, a C tag no format has, or
// Im.
Y4mHeader parse_y4m_header(const std::string& line, const std::string& name);

// The header line, '\n' included, for frames of `vi`: the tags of meta kept
// in order (W, H, F, A and XLENGTH rewritten from vi, XLENGTH dropped when
// vi's count is not known), else "W H F Ip A C420jpeg" with
// meta's I and C when given.
std::string y4m_header_line(const VideoInfo& vi, const StreamMeta& meta);

// "C420jpeg", "C420mpeg2 XCOLORRANGE=LIMITED", ...: the chroma siting and
// range of frames with meta's colour (its defaults filling what is unknown).
std::string y4m_colour_tags(const VideoInfo& vi, const StreamMeta& meta);

// One frame of the stream: "FRAME\n" and the planes Y, Cb, Cr (whatever the
// clip's plane order), appended to `out`. False, and nothing appended, for a
// frame smaller than vi says. With y4m_header_line, all that is written as
// Y4M, by the Y4M sink and to ffmpeg alike.
bool append_y4m_frame(const VideoFrame& frame, const VideoInfo& vi, std::vector<unsigned char>& out);

// Where the bytes of a pipe come from; read_some returns 0 only at the end.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual std::size_t read_some(void* dst, std::size_t size) = 0;
};

// read(2) on a descriptor, EINTR retried; closes it when owned.
class FdByteStream : public ByteStream {
 public:
  FdByteStream(int fd, bool owned, std::string name) : fd_(fd), owned_(owned), name_(std::move(name)) {}
  ~FdByteStream() override;
  std::size_t read_some(void* dst, std::size_t size) override;

 private:
  int fd_;
  bool owned_;
  std::string name_;
};

class Y4mByteReader;

class Y4mSource : public SourceClip, public StreamSource {
 public:
  // "-" is standard input. `pixel_type` is CS_YV12 or CS_I420, what a 4:2:0
  // 8-bit stream gives; others give the format of their C tag. A new reader
  // for a PClip to own; throws std::runtime_error naming the file.
  static Y4mSource* open(const std::string& path, int pixel_type);
  // Reads a stream once, in order (what a pipe is read as).
  Y4mSource(std::unique_ptr<ByteStream> stream, std::string name, int pixel_type);
  ~Y4mSource() override;

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override;

  const Y4mHeader& header() const { return header_; }
  StreamMeta meta() const;
  // True when the input was indexed at open; a pipe's count is never known
  // ahead (its vi.num_frames stays INT_MAX).
  bool frame_count_known() const { return indexed_; }
  // Whether frame n lies past the last frame; a pipe is read up to n (the
  // frames read are kept for the requests to come), so this may block.
  bool at_end(int n, IScriptEnvironment* env) override;
  // Frames kept for out-of-order requests on a pipe.
  int window() const override { return window_; }

 private:
  Y4mSource(int fd, std::string name, int pixel_type);  // indexed
  void init_common(int pixel_type);
  void read_next_frame(IScriptEnvironment* env);  // pipe; mutex held
  PVideoFrame read_indexed(int n, IScriptEnvironment* env);
  bool fill_to(int n, IScriptEnvironment* env);   // pipe; mutex held; false past the end

  std::string name_;
  Y4mHeader header_;
  std::size_t frame_bytes_ = 0;
  bool indexed_ = false;

  // Indexed: where each frame's pixels start.
  int fd_ = -1;
  std::vector<uint64_t> offsets_;

  // Pipe.
  std::unique_ptr<ByteStream> stream_;
  std::unique_ptr<Y4mByteReader> reader_;
  std::mutex mutex_;
  std::deque<std::pair<int, PVideoFrame>> recent_;
  int next_ = 0;           // frames read so far
  bool ended_ = false;
  std::string failure_;    // set once the stream went bad
  int window_ = 1;
};

// The stream kind's reader: a Y4mSource in options.pixel_type when that is
// I420, else YV12; a pipe is its Source's stream.
OpenSourceFunc open_y4m_source;

// Writes frames of `vi` (any format with a Y4M C tag) as Y4M to `path` ("-":
// standard output), with the header of options.meta. Throws
// std::runtime_error for another format or a size its subsampling cannot
// hold.
OpenSinkFunc open_y4m_sink;

}  // namespace vorlix::media
