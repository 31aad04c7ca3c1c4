// Joining segments: ffmpeg's concat demuxer decodes the segment files in
// order and writes raw frames to a pipe, which this clip reads.
//
//   segment-1-of-N.mkv ... segment-N-of-N.mkv
//        -> ffmpeg -f concat -i LIST -f rawvideo pipe:1 -> JoinedSegments -> the output's sink
//
// The output is then written by the same sink as a one-machine run, so it is
// encoded once, from the same frames, with the same sound and metadata.
#include "cli/stitch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "system/child_process.h"
#include "media/colour/formats.h"
#include "system/output_file.h"
#include "media/source_clip.h"

namespace vorlix::cli {
namespace {

// The concat list, in a private temporary file removed with the clip.
class ConcatList {
 public:
  explicit ConcatList(const std::vector<std::string>& paths) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorlix-concat-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot make the segment list in " + pattern + ": " + std::strerror(errno));
    path_ = name.data();
    // Removed with the other temporaries when a signal ends the run.
    sys::OutputFile::register_temporary(path_);
    std::string text = "ffconcat version 1.0\n";
    for (const std::string& p : paths) {
      // One entry a line: a newline in a name cannot be written.
      if (p.find('\n') != std::string::npos || p.find('\r') != std::string::npos) {
        ::close(fd);
        remove();
        throw std::runtime_error("cannot join '" + p + "': its name holds a line break");
      }
      // Inside single quotes all is literal; a ' closes, is escaped, reopens.
      std::string quoted = "'";
      for (char c : p) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      text += "file " + quoted + "'\n";
    }
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int e = errno;
        ::close(fd);
        remove();
        throw std::runtime_error("cannot write the segment list " + path_ + ": " + std::strerror(e));
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~ConcatList() { remove(); }
  ConcatList(const ConcatList&) = delete;
  ConcatList& operator=(const ConcatList&) = delete;
  const std::string& path() const { return path_; }

 private:
  void remove() {
    ::unlink(path_.c_str());
    sys::OutputFile::unregister_temporary(path_);
  }
  std::string path_;
};

// ffmpeg's last words on one line, as every message of ours is.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

bool parse_ratio(const std::string& s, char sep, unsigned& num, unsigned& den) {
  const std::size_t at = s.find(sep);
  if (at == std::string::npos) return false;
  try {
    std::size_t used = 0;
    const unsigned long a = std::stoul(s.substr(0, at), &used);
    if (used != at) return false;
    const unsigned long b = std::stoul(s.substr(at + 1), &used);
    if (used != s.size() - at - 1) return false;
    num = static_cast<unsigned>(a);
    den = static_cast<unsigned>(b);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ffmpeg's raw pixel format for one of ours: planes in ffmpeg's order (Y,
// U, V; G, B, R), rows packed, deeper samples as 16-bit little-endian words,
// as our frames hold them. Null for a format media has no row of.
const char* raw_pix_fmt(int pixel_type) {
  const media::MediaFormat* f = media::media_format(pixel_type);
  return f ? f->pix_fmt : nullptr;
}

class JoinedSegments : public media::SourceClip {
 public:
  JoinedSegments(const SegmentSet& set, const VideoInfo& info)
      : media::SourceClip(info), list_(set.paths), next_(set.run.first), first_(set.run.first) {
    const std::string ffmpeg = sys::find_on_path("ffmpeg");
    if (ffmpeg.empty()) throw std::runtime_error("ffmpeg not found on PATH: install it (Debian: apt-get install ffmpeg)");
    // passthrough: every decoded frame once, whatever the timestamps say.
    reader_ = std::make_unique<sys::ChildReader>(std::vector<std::string>{
        ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "concat", "-safe", "0", "-i",
        "file:" + list_.path(), "-map", "0:v:0", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt",
        raw_pix_fmt(vi.pixel_type), "pipe:1"});
    const PixelLayout& layout = *FindPixelLayout(vi.pixel_type);
    std::size_t size = 0;
    for (int p = 0; p < layout.num_planes; ++p)
      size += static_cast<std::size_t>(layout.plane_row_size(p, vi.width)) * layout.plane_height(p, vi.height);
    buffer_.resize(size);
    if (layout.rgb) selectors_ = {PLANAR_G, PLANAR_B, PLANAR_R};
    else if (layout.num_planes == 1) selectors_ = {PLANAR_Y};
    else selectors_ = {PLANAR_Y, PLANAR_U, PLANAR_V};
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (n == next_ - 1 && last_) return last_;
    if (n != next_)
      throw std::runtime_error("joined segments: frame " + std::to_string(n) + " requested after frame " +
                               std::to_string(next_ - 1) + "; they are read once, in order");
    if (!reader_ || !reader_->read_exact(buffer_.data(), buffer_.size())) fail_short();
    PVideoFrame frame = env->NewVideoFrame(vi);
    const unsigned char* src = buffer_.data();
    if (vi.IsRGB24()) {
      // rawvideo is top row first; our RGB24 frames are bottom row first.
      const int row = vi.RowSize();
      for (int y = vi.height - 1; y >= 0; --y, src += row)
        std::memcpy(frame->GetWritePtr() + static_cast<std::ptrdiff_t>(y) * frame->GetPitch(), src, row);
    } else {
      for (int plane : selectors_) {
        const int row = frame->GetRowSize(plane);
        unsigned char* dst = frame->GetWritePtr(plane);
        for (int y = 0; y < frame->GetHeight(plane); ++y, src += row)
          std::memcpy(dst + static_cast<std::ptrdiff_t>(y) * frame->GetPitch(plane), src, row);
      }
    }
    ++next_;
    last_ = frame;
    if (next_ == vi.num_frames) finish_reader();
    return frame;
  }

 private:
  // All frames are here: ffmpeg must end now, and well.
  void finish_reader() {
    const sys::ChildResult r = reader_->finish();
    reader_.reset();
    if (!r.ok())
      throw std::runtime_error("ffmpeg failed joining the segments (" + r.describe() + "): " + one_line(r.err));
  }

  [[noreturn]] void fail_short() {
    std::string why;
    if (reader_) {
      const sys::ChildResult r = reader_->finish();
      reader_.reset();
      if (!r.ok()) why = " (ffmpeg: " + r.describe() + (r.err.empty() ? "" : ", " + one_line(r.err)) + ")";
    }
    throw std::runtime_error("the segments gave only " + std::to_string(next_ - first_) + " of their " +
                             std::to_string(vi.num_frames - first_) + " frames" + why);
  }

  ConcatList list_;
  std::unique_ptr<sys::ChildReader> reader_;
  std::vector<unsigned char> buffer_;
  std::vector<int> selectors_;  // our planes in the order ffmpeg writes them
  std::mutex mutex_;
  int next_;
  const int first_;
  PVideoFrame last_;
};

}  // namespace

PClip open_joined_segments(const SegmentSet& set, media::StreamMeta* meta) {
  const SegmentTags& t = set.first.tags;
  VideoInfo vi;
  vi.width = set.first.width;
  vi.height = set.first.height;
  vi.num_frames = set.run.last + 1;
  vi.pixel_type = media::pixel_type_of_name(t.format);
  if (vi.pixel_type == 0 || !raw_pix_fmt(vi.pixel_type))
    throw std::runtime_error("segment 1 has a VORLIX_FORMAT the stitch cannot read: '" + t.format + "'");
  if (!parse_ratio(t.fps, '/', vi.fps_numerator, vi.fps_denominator) || vi.fps_numerator == 0 ||
      vi.fps_denominator == 0)
    throw std::runtime_error("segment 1 has no valid VORLIX_FPS tag");
  if (!parse_ratio(t.sar, ':', meta->sar_num, meta->sar_den)) meta->sar_num = meta->sar_den = 0;
  return new JoinedSegments(set, vi);
}

}  // namespace vorlix::cli
