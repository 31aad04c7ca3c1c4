/*
 * Reads and writes YUV4MPEG2 streams: a line of header tags, then for each frame a FRAME line and
 * its raw planes. A regular file is indexed when opened, so its frames can be read in any order;
 * other input is read once, forward, under a mutex, with the latest frames kept in a window.
 * Either way the header is parsed first and the frame size worked out from it, since the index and
 * the window both depend on that size. The header's tags travel in StreamMeta to the writer, which
 * repeats them with the output clip's own values.
 */
#include "media/kinds/y4m.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "media/colour/formats.h"
#include "media/kinds/footage.h"
#include "media/kinds/picture.h"
#include "system/output_file.h"
#include "system/printable.h"
#include "media/colour/raw_planes.h"
#include "system/warning.h"

namespace vorlix::media {

using sys::OutputFile;
using sys::printable;
using sys::warn;

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------
namespace {

// A header's tags may hold any byte, a NUL too, which would end the
// message's text early: escaped here, where they are quoted.
[[noreturn]] void fail(const std::string& name, const std::string& why) {
  throw std::runtime_error(name + ": Y4M: " + printable(why));
}

// Takes decimal digits alone: no sign, no space, not empty. The limit is tested after each digit,
// so with the 32-bit limits used here v never gets near wrapping 64 bits. On failure *out is left
// as it was.
bool parse_uint(const std::string& s, uint64_t limit, uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > limit) return false;
  }
  *out = v;
  return true;
}

// Zero passes on either side, because A0:0 is how an unknown aspect is written; the F tag's caller
// refuses zeros itself. A second colon fails, as it lands in the denominator's digits.
bool parse_ratio(const std::string& s, unsigned* num, unsigned* den) {
  const std::size_t colon = s.find(':');
  if (colon == std::string::npos) return false;
  uint64_t n = 0, d = 0;
  if (!parse_uint(s.substr(0, colon), UINT32_MAX, &n) || !parse_uint(s.substr(colon + 1), UINT32_MAX, &d))
    return false;
  *num = static_cast<unsigned>(n);
  *den = static_cast<unsigned>(d);
  return true;
}

// Takes the whole tag, letter included, to name the right dimension in its message. The INT32_MAX
// limit makes the cast to int lossless.
int parse_size(const std::string& tag, const std::string& name) {
  uint64_t v = 0;
  const char* what = tag[0] == 'W' ? "width" : "height";
  if (!parse_uint(tag.substr(1), INT32_MAX, &v))
    fail(name, std::string("bad ") + what + " '" + tag + "' (a positive whole number)");
  if (v == 0) fail(name, std::string(what) + " is zero");
  return static_cast<int>(v);
}

}  // namespace

// Expects the line without its newline. When a tag is repeated the later value wins, while both
// copies stay in h.tags.
Y4mHeader parse_y4m_header(const std::string& line, const std::string& name) {
  static const char kMagic[] = "YUV4MPEG2";
  // The byte after the magic must be a space, so "YUV4MPEG20" is refused; the magic alone passes
  // here and fails later for want of a width.
  if (line.compare(0, 9, kMagic) != 0 || (line.size() > 9 && line[9] != ' '))
    fail(name, "not a YUV4MPEG2 stream");
  Y4mHeader h;
  bool have_w = false, have_h = false;
  std::size_t pos = 9;
  while (pos < line.size()) {
    if (line[pos] == ' ') {
      ++pos;
      continue;
    }
    std::size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    const std::string tag = line.substr(pos, end - pos);
    pos = end;
    // pos stands on a byte that is not a space, so the tag has at least its letter and both tag[0]
    // and substr(1) are valid.
    const std::string value = tag.substr(1);
    switch (tag[0]) {
      case 'W':
        h.width = parse_size(tag, name);
        have_w = true;
        break;
      case 'H':
        h.height = parse_size(tag, name);
        have_h = true;
        break;
      case 'F':
        if (!parse_ratio(value, &h.fps_num, &h.fps_den) || h.fps_num == 0 || h.fps_den == 0)
          fail(name, "bad frame rate '" + tag + "' (F<num>:<den>, both positive)");
        break;
      case 'A':
        if (!parse_ratio(value, &h.sar_num, &h.sar_den)) fail(name, "bad aspect '" + tag + "' (A<num>:<den>)");
        break;
      case 'I':
        if (value == "m")
          fail(name, "mixed interlacing (Im) is not taken: frames must all be progressive or all interlaced");
        if (value != "p" && value != "t" && value != "b" && value != "?")
          fail(name, "bad interlace tag '" + tag + "' (Ip, It, Ib or I?)");
        h.interlace = value;
        break;
      case 'C':
        h.pixel_type = pixel_type_of_y4m(value);
        if (!h.pixel_type)
          fail(name, "colour space '" + tag + "' is not taken: " + y4m_tags_taken() +
                         " are; convert it with ffmpeg's -pix_fmt, e.g. ffmpeg -i IN -pix_fmt yuv444p10le -strict -1 "
                         "-f yuv4mpegpipe -");
        h.chroma = value;
        break;
      default:  // X tags and tags of later versions: skipped
        break;
    }
    // Tags are kept in order, skipped ones included, so that y4m_header_line can repeat them in
    // the output.
    h.tags.push_back(tag);
  }
  if (!have_w) fail(name, "the header has no width (W tag)");
  if (!have_h) fail(name, "the header has no height (H tag)");
  // Done before init_common multiplies these numbers into a frame size.
  check_picture_size(static_cast<uint64_t>(h.width), static_cast<uint64_t>(h.height), name);
  return h;
}

namespace {

// The 4:2:0 8-bit tags are sitings of one format; every other C tag is its
// own format.
bool same_y4m_format(const std::string& c_value, int pixel_type) {
  // An unknown C value gives 0 and matches nothing. A clip in I420 counts as YV12 here, since Y4M
  // has the same tags for both.
  const int named = pixel_type_of_y4m(c_value);
  const bool yv12 = pixel_type == CS_YV12 || pixel_type == CS_I420;
  return named != 0 && (named == pixel_type || (yv12 && named == CS_YV12));
}

}  // namespace

// The result starts at the C with no space before it; callers add one. The clip's format must be
// one media_format knows with a Y4M tag, which open_y4m_sink checks before a header is made.
std::string y4m_colour_tags(const VideoInfo& vi, const StreamMeta& meta) {
  const Colour c = conversion_colour(meta.colour, meta.colour_defaults, vi.height);
  // Full range is what C420jpeg means without a word; ffmpeg's XCOLORRANGE
  // says the rest.
  const std::string range = c.range == kRangeLimited ? " XCOLORRANGE=LIMITED" : "";
  if (!vi.IsYV12()) {
    const MediaFormat& f = *media_format(vi.pixel_type);
    return "C" + std::string(f.y4m) + (f.xyscss ? std::string(" XYSCSS=") + f.xyscss : "") +
           (c.range == kRangeLimited ? " XCOLORRANGE=LIMITED" : " XCOLORRANGE=FULL");
  }
  // The source's own siting tag is kept only while it still names this 8-bit format. An empty tag,
  // "422" or a deeper format such as "420p10" gives way to the tag for the clip's chroma location.
  std::string chroma = meta.y4m_chroma;
  if (chroma.rfind("420", 0) != 0 || !same_y4m_format(chroma, vi.pixel_type))
    chroma = y4m_siting_of(c.chroma_location).y4m;
  return "C" + chroma + range;
}

// Without source tags the line is built in a fixed order, such as "YUV4MPEG2 W640 H480 F25:1 Ip
// A0:0" and then the colour tags. With them, the source's tags are repeated in their own order,
// with size, rate and aspect taken from the output.
std::string y4m_header_line(const VideoInfo& vi, const StreamMeta& meta) {
  std::string line = "YUV4MPEG2";
  auto add = [&line](char tag, const std::string& value) {
    line.push_back(' ');
    line.push_back(tag);
    line.append(value);
  };
  auto ratio = [](unsigned num, unsigned den) { return std::to_string(num) + ':' + std::to_string(den); };
  const std::string f = ratio(vi.fps_numerator, vi.fps_denominator);
  const std::string a = ratio(meta.sar_num, meta.sar_den);
  if (meta.y4m_tags.empty()) {
    add('W', std::to_string(vi.width));
    add('H', std::to_string(vi.height));
    add('F', f);
    add('I', meta.y4m_interlace.empty() ? std::string("p") : meta.y4m_interlace);
    add('A', a);
    line += ' ' + y4m_colour_tags(vi, meta);
    line.push_back('\n');
    return line;
  }
  bool have_f = false, have_a = false, same_format = true;
  for (const std::string& tag : meta.y4m_tags) {
    have_f |= tag[0] == 'F';
    have_a |= tag[0] == 'A';
    // The last C tag decides, as it does in parse_y4m_header.
    if (tag[0] == 'C') same_format = same_y4m_format(tag.substr(1), vi.pixel_type);
  }
  // An input without a C tag is 4:2:0 8-bit.
  if (same_format && !vi.IsYV12()) {
    // With no C tag the loop above left same_format true. Left so, a 10-bit clip made from an
    // untagged stream would be written untagged too, and be read back as 8-bit 4:2:0.
    same_format = false;
    for (const std::string& tag : meta.y4m_tags) same_format |= tag[0] == 'C';
  }
  // Absent stays absent while it means the same (25:1, unknown aspect).
  const bool add_f = !have_f && !(vi.fps_numerator == 25 && vi.fps_denominator == 1);
  const bool add_a = !have_a && !(meta.sar_num == 0 && meta.sar_den == 0);
  for (const std::string& tag : meta.y4m_tags) {
    switch (tag[0]) {
      case 'W': add('W', std::to_string(vi.width)); break;
      case 'H':
        // A missing F or A is put in right after H, a tag that parse_y4m_header insists on.
        add('H', std::to_string(vi.height));
        if (add_f) add('F', f);
        if (add_a) add('A', a);
        break;
      case 'F': add('F', f); break;
      case 'A': add('A', a); break;
      case 'C':
        // Dropped here: the clip's own C tag is appended after the loop, and two C tags would
        // contradict each other.
        if (!same_format) break;
        add('C', tag.substr(1));
        break;
      default:
        // The siting and range tags of another format are the clip's own.
        if (!same_format && (tag.rfind("XYSCSS=", 0) == 0 || tag.rfind("XCOLORRANGE=", 0) == 0)) break;
        // The length is the output's: dropped where it is not known yet.
        if (tag.rfind("XLENGTH=", 0) == 0) {
          // INT_MAX is the count a piped source reports while its length is unknown, so it must
          // not be written as a length.
          if (vi.num_frames > 0 && vi.num_frames < INT_MAX) add('X', "LENGTH=" + std::to_string(vi.num_frames));
          break;
        }
        // Interlacing and other X tags pass through unchanged.
        add(tag[0], tag.substr(1));
        break;
    }
  }
  if (!same_format) line += ' ' + y4m_colour_tags(vi, meta);
  line.push_back('\n');
  return line;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

FdByteStream::~FdByteStream() {
  // Standard input is passed in as not owned and stays open.
  if (owned_) ::close(fd_);
}

// Returns what one read gives, which on a pipe is often less than asked for; 0 means the end. A
// read interrupted by a signal is tried again.
std::size_t FdByteStream::read_some(void* dst, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, dst, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw std::runtime_error("cannot read '" + name_ + "': " + std::strerror(errno));
  }
}

namespace {

// pread(2) from an offset on; the descriptor's position is never moved.
class PreadStream : public ByteStream {
 public:
  PreadStream(int fd, uint64_t offset, const std::string& name) : fd_(fd), offset_(offset), name_(name) {}
  std::size_t read_some(void* dst, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::pread(fd_, dst, size, static_cast<off_t>(offset_));
      if (n >= 0) {
        // Moves by the bytes really read, so a short read carries on from the right place.
        offset_ += static_cast<uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) throw std::runtime_error("cannot read '" + name_ + "': " + std::strerror(errno));
    }
  }

 private:
  int fd_;
  uint64_t offset_;
  // A reference, not a copy: the string must outlive the stream. The indexing constructor passes
  // its own name_ member.
  const std::string& name_;
};

// Reads exactly `size` bytes at `offset`; false when the file ends first.
bool pread_full(int fd, void* dst, std::size_t size, uint64_t offset, const std::string& name) {
  // One pread may return less than asked, so it loops until size reaches 0. A size of 0 succeeds
  // without touching the file.
  auto* p = static_cast<unsigned char*>(dst);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot read '" + name + "': " + std::strerror(errno));
    }
    if (n == 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Frames count from 0, so the index of the broken frame is also the number of whole ones before
// it: index 1 gives "frame 1 is truncated (1 complete frame before it)".
std::string truncated_message(const std::string& name, int complete) {
  return name + ": Y4M: frame " + std::to_string(complete) + " is truncated (" + std::to_string(complete) +
         " complete frame" + (complete == 1 ? "" : "s") + " before it)";
}

}  // namespace

// Buffers a ByteStream for byte-wise header parsing and bulk plane reads. The stream underneath
// may be ahead of what was handed out, so consumed() and not the stream's position tells where
// parsing has got to. The stream is held by reference and must outlive the reader.
class Y4mByteReader {
 public:
  Y4mByteReader(ByteStream& stream, std::size_t buffer_size) : stream_(stream), buf_(buffer_size) {}

  // -1 at the end.
  int get() {
    if (pos_ == len_ && !refill()) return -1;
    ++consumed_;
    return buf_[pos_++];
  }

  // Bytes copied; fewer than `size` only at the end.
  std::size_t read(unsigned char* dst, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      // Buffered bytes go first, or the data would come out of order.
      if (pos_ < len_) {
        const std::size_t n = std::min(size - done, len_ - pos_);
        std::memcpy(dst + done, buf_.data() + pos_, n);
        pos_ += n;
        done += n;
      } else if (size - done >= buf_.size()) {
        // A remainder at least as large as the buffer is read straight into dst, which saves a
        // copy. With a 65536-byte buffer holding 30000 bytes and 100000 wanted, 30000 are copied
        // and the other 70000 read directly; if that read gives only 50000, the last 20000 go
        // through refill().
        const std::size_t n = stream_.read_some(dst + done, size - done);
        if (n == 0) break;
        done += n;
      } else if (!refill()) {
        break;
      }
    }
    consumed_ += done;
    return done;
  }

  uint64_t consumed() const { return consumed_; }

 private:
  bool refill() {
    // Overwrites the buffer, so it is called only once the buffer is used up.
    pos_ = 0;
    len_ = stream_.read_some(buf_.data(), buf_.size());
    return len_ > 0;
  }

  ByteStream& stream_;
  std::vector<unsigned char> buf_;
  std::size_t pos_ = 0, len_ = 0;
  uint64_t consumed_ = 0;
};

// The header line, without its '\n'.
static std::string read_header_line(Y4mByteReader& in, const std::string& name) {
  std::string line;
  for (;;) {
    const int c = in.get();
    if (c < 0) {
      if (line.empty()) fail(name, "empty input: no YUV4MPEG2 header");
      fail(name, "the input ends inside the header");
    }
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
    // Tested as soon as nine bytes are in, so input of another kind is refused at once instead of
    // being read up to the header limit. A shorter line is left to parse_y4m_header.
    if (line.size() == 9 && line != "YUV4MPEG2") fail(name, "not a YUV4MPEG2 stream");
    if (line.size() > kMaxY4mHeader)
      fail(name, "header longer than " + std::to_string(kMaxY4mHeader) + " bytes");
  }
}

// Reads a "FRAME[ params]\n" line. False at a clean end (no byte left);
// throws for anything else that is not a frame line.
static bool read_frame_line(Y4mByteReader& in, const std::string& name, int index) {
  static const char kFrame[] = "FRAME";
  for (int i = 0; i < 5; ++i) {
    const int c = in.get();
    if (c < 0) {
      // The end of input before the first byte is the stream's normal end; after it, the frame is
      // cut short.
      if (i == 0) return false;
      throw std::runtime_error(truncated_message(name, index));
    }
    if (c != kFrame[i]) fail(name, "frame " + std::to_string(index) + " does not start with FRAME");
  }
  int c = in.get();
  if (c == '\n') return true;
  if (c != ' ') {
    if (c < 0) throw std::runtime_error(truncated_message(name, index));
    fail(name, "frame " + std::to_string(index) + ": FRAME is not followed by a space or a new line");
  }
  // Frame parameters are skipped.
  for (std::size_t n = 0;; ++n) {
    c = in.get();
    if (c == '\n') return true;
    if (c < 0) throw std::runtime_error(truncated_message(name, index));
    // Bounds the search for a newline, which in damaged data might be very far away.
    if (n > kMaxY4mHeader)
      fail(name, "frame " + std::to_string(index) + ": FRAME line without end");
  }
}

// Chooses the reading mode by the kind of input: an index for a regular file, even one redirected
// to standard input, and a single forward pass for pipes and the like. pixel_type must be YV12 or
// I420. The caller takes over the returned object.
Y4mSource* Y4mSource::open(const std::string& path, int pixel_type) {
  int fd = 0;
  bool owned = false;
  if (path != "-") {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open '" + path + "': " + std::strerror(errno));
    owned = true;
  }
  const std::string name = path == "-" ? std::string("standard input") : path;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved because close() may change errno before the message is built.
    const int e = errno;
    if (owned) ::close(fd);
    throw std::runtime_error("cannot read '" + name + "': " + std::strerror(e));
  }
  if (S_ISDIR(st.st_mode)) {
    if (owned) ::close(fd);
    throw std::runtime_error("cannot read '" + name + "': it is a directory");
  }
  if (S_ISREG(st.st_mode)) {
    if (!owned) {
      // Standard input redirected from a file: indexed through a descriptor
      // of our own, so its position stays where it was.
      fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) throw std::runtime_error("cannot read standard input: " + std::string(std::strerror(errno)));
    }
    // When a constructor throws, the object's destructor does not run, so the descriptor it would
    // have closed is closed here.
    try {
      return new Y4mSource(fd, name, pixel_type);
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  // The byte stream takes over the descriptor, closing it only if it was opened here, also when
  // the constructor throws.
  return new Y4mSource(std::make_unique<FdByteStream>(fd, owned, name), name, pixel_type);
}

Source open_y4m_source(const MediaKind&, const std::string& path, const SourceOptions& options,
                       IScriptEnvironment*) {
  // The format a 4:2:0 8-bit stream is read in; other streams give the
  // format of their C tag.
  Y4mSource* y4m = Y4mSource::open(path, options.pixel_type == CS_I420 ? CS_I420 : CS_YV12);
  Source source;
  source.clip = y4m;
  source.meta = y4m->meta();
  // Set only when the frame count is unknown, pointing at the same object as source.clip.
  if (!y4m->frame_count_known()) source.stream = y4m;
  return source;
}

namespace {

// The bytes of a frame's planes: Y, Cb, Cr are the layout's components in
// channel order, each alone on its plane.
// A plane in the file and in the frame. The file's subsampled planes are
// rounded up (a 101x75 picture has 51x38 chroma samples in Y4M, as every
// reader expects); the frame's are rounded down (50x37), so reading drops the
// last chroma column and row of an odd size and writing repeats the frame's.
struct Y4mPlaneShape {
  int file_row_size, file_height;  // bytes, rows
  int sample_bytes;
};

// Gives one shape per plane in the order the components first name them, counting a plane once
// even if several components share it. Adding (1 << log2) - 1 before the shift rounds up: a
// 101-pixel width gives 51 chroma samples, or 102 bytes at two bytes a sample.
std::vector<Y4mPlaneShape> y4m_plane_shapes(const VideoInfo& vi) {
  const PixelLayout& layout = *vi.Layout();
  std::vector<Y4mPlaneShape> shapes;
  bool seen[kMaxPlanes] = {};
  for (int c = 0; c < layout.num_components; ++c) {
    const int p = layout.components[c].plane;
    if (seen[p]) continue;
    seen[p] = true;
    const PixelPlane& plane = layout.planes[p];
    const int w = (vi.width + (1 << plane.log2_w) - 1) >> plane.log2_w;
    const int h = (vi.height + (1 << plane.log2_h) - 1) >> plane.log2_h;
    shapes.push_back({w * plane.pixel_bytes, h, plane.pixel_bytes});
  }
  return shapes;
}

// Plane data alone, without the FRAME line. For 101x75 in 8-bit 4:2:0 that is 7575 + 2 * 51 * 38 =
// 11451 bytes.
std::size_t y4m_frame_bytes(const VideoInfo& vi) {
  std::size_t bytes = 0;
  for (const Y4mPlaneShape& s : y4m_plane_shapes(vi)) bytes += static_cast<std::size_t>(s.file_row_size) * s.file_height;
  return bytes;
}

}  // namespace

// Needs header_ filled in first. Both constructors call it before they use frame_bytes_.
void Y4mSource::init_common(int pixel_type) {
  if (pixel_type != CS_YV12 && pixel_type != CS_I420)
    throw std::runtime_error(name_ + ": Y4M gives 4:2:0 8-bit streams as YV12 or I420 frames");
  vi.width = header_.width;
  vi.height = header_.height;
  // The caller's choice applies to 8-bit 4:2:0 alone; other streams keep the format of their C
  // tag.
  vi.pixel_type = header_.pixel_type == CS_YV12 ? pixel_type : header_.pixel_type;
  vi.SetFPS(header_.fps_num, header_.fps_den);
  frame_bytes_ = y4m_frame_bytes(vi);
}

// Builds the index by hopping from one FRAME line to the next without reading whole pictures. Each
// entry in offsets_ is where a frame's first plane starts, past its FRAME line, whose length may
// vary with its parameters.
Y4mSource::Y4mSource(int fd, std::string name, int pixel_type) : name_(std::move(name)), indexed_(true), fd_(fd) {
  const off_t here = ::lseek(fd, 0, SEEK_CUR);  // a query: nothing moves
  // Standard input may already stand partway into its file; reading starts there. A failed query
  // counts as 0.
  const uint64_t base = here > 0 ? static_cast<uint64_t>(here) : 0;
  struct stat st {};
  ::fstat(fd, &st);
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  uint64_t offset;
  {
    PreadStream stream(fd, base, name_);
    Y4mByteReader in(stream, 4096);
    header_ = parse_y4m_header(read_header_line(in, name_), name_);
    // Counted by consumed(), because the reader has usually fetched bytes beyond the header's
    // newline.
    offset = base + in.consumed();
  }
  init_common(pixel_type);
  for (;;) {
    const int index = static_cast<int>(offsets_.size());
    PreadStream stream(fd, offset, name_);
    // A small buffer, as a FRAME line is usually 6 bytes and whatever follows it is picture data
    // to be skipped. A longer line just refills it.
    Y4mByteReader in(stream, 64);
    if (!read_frame_line(in, name_, index)) break;
    const uint64_t data = offset + in.consumed();
    // The first test keeps the unsigned subtraction from wrapping; comparing the remainder avoids
    // a sum that could overflow. A cut-off last frame thus fails at opening, not when it is first
    // asked for.
    if (file_size < data || file_size - data < frame_bytes_) throw std::runtime_error(truncated_message(name_, index));
    if (offsets_.size() >= static_cast<std::size_t>(INT32_MAX - 1)) fail(name_, "too many frames");
    offsets_.push_back(data);
    offset = data + frame_bytes_;
  }
  if (offsets_.empty()) fail(name_, "the stream has no frames");
  vi.num_frames = static_cast<int>(offsets_.size());
}

// The header is read through the same buffered reader as the frames: bytes it fetched beyond the
// header cannot be read from a pipe again.
Y4mSource::Y4mSource(std::unique_ptr<ByteStream> stream, std::string name, int pixel_type)
    : name_(std::move(name)), stream_(std::move(stream)), reader_(std::make_unique<Y4mByteReader>(*stream_, 64 * 1024)) {
  header_ = parse_y4m_header(read_header_line(*reader_, name_), name_);
  init_common(pixel_type);
  // Means the length is unknown; GetFrame and at_end find the real end.
  vi.num_frames = INT_MAX;
  // Enough frames for every request in flight to arrive out of order, within
  // a bounded amount of memory.
  constexpr std::size_t kWindowBytes = std::size_t{256} << 20;
  // At 1920x1080 in 8-bit 4:2:0 a frame is 3110400 bytes, 86 of them fit, and the clamp makes it
  // 64. At 3840x2160 in 16-bit-word 4:4:4 a frame is 49766400 bytes and 5 fit. For larger frames
  // the minimum of 4 can exceed the 256 MiB.
  window_ = static_cast<int>(std::clamp<std::size_t>(kWindowBytes / frame_bytes_, 4, 64));
}

Y4mSource::~Y4mSource() {
  if (fd_ >= 0) ::close(fd_);
}

StreamMeta Y4mSource::meta() const {
  StreamMeta m;
  m.y4m_chroma = header_.chroma;
  m.y4m_interlace = header_.interlace;
  m.y4m_tags = header_.tags;
  m.sar_num = header_.sar_num;
  m.sar_den = header_.sar_den;
  // C420jpeg (the default) is full range, the other sitings the limited
  // range of the video they come from, unless ffmpeg's XCOLORRANGE says.
  m.colour_defaults = ColourDefaults::video;
  // No C tag is C420jpeg.
  const Y4mSiting* siting = header_.chroma.empty() ? y4m_siting("420jpeg") : y4m_siting(header_.chroma);
  // A C tag with no siting of its own, such as 4:4:4, falls back to centred chroma and limited
  // range.
  m.colour.chroma_location = siting ? siting->chroma_location : kChromaCenter;
  m.colour.range = siting && siting->full_range ? kRangeFull : kRangeLimited;
  // Runs after the siting's default so that an explicit range wins: C420jpeg with
  // XCOLORRANGE=LIMITED ends up limited.
  for (const std::string& tag : header_.tags) {
    if (tag == "XCOLORRANGE=FULL") m.colour.range = kRangeFull;
    if (tag == "XCOLORRANGE=LIMITED") m.colour.range = kRangeLimited;
  }
  return m;
}

// Takes no lock: pread leaves the descriptor's position alone and the index does not change after
// construction, so several threads may read at once. n must already be within the index.
PVideoFrame Y4mSource::read_indexed(int n, IScriptEnvironment* env) {
  PVideoFrame frame = env->NewVideoFrame(vi, 16);
  RawPlanes planes;
  raw_planes(*frame, vi, &planes);
  const std::vector<Y4mPlaneShape> shapes = y4m_plane_shapes(vi);
  uint64_t offset = offsets_[static_cast<std::size_t>(n)];
  for (int i = 0; i < planes.count; ++i) {
    const RawPlane& p = planes.plane[i];
    const Y4mPlaneShape& s = shapes[static_cast<std::size_t>(i)];
    bool ok = true;
    // One read does for the whole plane when rows lie back to back both in memory and in the file.
    // Otherwise each row is read on its own, stepping by the file's row size to pass over the
    // extra chroma column.
    if (p.pitch == p.row_size && s.file_row_size == p.row_size) {
      ok = pread_full(fd_, p.top, static_cast<std::size_t>(p.row_size) * p.height, offset, name_);
    } else {
      for (int y = 0; y < p.height && ok; ++y)
        ok = pread_full(fd_, p.row(y), p.row_size, offset + static_cast<uint64_t>(y) * s.file_row_size, name_);
    }
    // The file is shorter than when it was indexed: it shrank since.
    if (!ok) throw std::runtime_error(truncated_message(name_, n));
    // Steps by the file's height, not the frame's: for 75 rows of 4:2:0, 37 chroma rows were read
    // but 38 must be passed to reach the next plane.
    offset += static_cast<uint64_t>(s.file_row_size) * s.file_height;
  }
  return frame;
}

// Reads one frame into the window, or sets ended_ at a clean end. next_ is both the index of the
// frame about to be read and the number read so far.
void Y4mSource::read_next_frame(IScriptEnvironment* env) {
  if (!read_frame_line(*reader_, name_, next_)) {
    ended_ = true;
    return;
  }
  PVideoFrame frame = env->NewVideoFrame(vi, 16);
  RawPlanes planes;
  raw_planes(*frame, vi, &planes);
  const std::vector<Y4mPlaneShape> shapes = y4m_plane_shapes(vi);
  std::vector<unsigned char> row;
  for (int i = 0; i < planes.count; ++i) {
    const RawPlane& p = planes.plane[i];
    const Y4mPlaneShape& s = shapes[static_cast<std::size_t>(i)];
    row.resize(static_cast<std::size_t>(s.file_row_size));
    for (int y = 0; y < s.file_height; ++y) {
      // Rows and columns the frame has no place for are read all the same: a pipe cannot skip, and
      // the next plane starts right after them.
      if (reader_->read(row.data(), row.size()) != row.size()) throw std::runtime_error(truncated_message(name_, next_));
      if (y < p.height) std::memcpy(p.row(y), row.data(), static_cast<std::size_t>(p.row_size));
    }
  }
  recent_.emplace_back(next_, std::move(frame));
  // Drops the oldest frame; one still held by a caller lives on through its reference count.
  if (recent_.size() > static_cast<std::size_t>(window_)) recent_.pop_front();
  ++next_;
}

// Reads on until frame n has been read or the stream ends, and tells whether n exists. With 10
// frames, n = 9 gives true and n = 10 false. The caller must hold mutex_.
bool Y4mSource::fill_to(int n, IScriptEnvironment* env) {
  // An error is remembered and thrown again on later calls: the pipe may have stopped in the
  // middle of a frame, and going on would take picture bytes for a FRAME line.
  if (!failure_.empty()) throw std::runtime_error(failure_);
  try {
    while (next_ <= n && !ended_) read_next_frame(env);
    if (ended_ && next_ == 0) fail(name_, "the stream has no frames");
  } catch (const std::exception& e) {
    failure_ = e.what();
    throw;
  }
  return n < next_;
}

// On a pipe this may block, as it has to read frame n to know. The frame goes into the window, so
// a GetFrame(n) soon after finds it there.
bool Y4mSource::at_end(int n, IScriptEnvironment* env) {
  if (n < 0) n = 0;
  if (indexed_) return n >= vi.num_frames;
  std::lock_guard<std::mutex> lock(mutex_);
  return !fill_to(n, env);
}

// Past the end the two modes differ: an indexed file repeats its last frame, while a pipe throws
// EndOfStream with the number of frames it had. Negative numbers give frame 0 in both.
PVideoFrame Y4mSource::GetFrame(int n, IScriptEnvironment* env) {
  if (n < 0) n = 0;
  if (indexed_) return read_indexed(std::min(n, vi.num_frames - 1), env);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fill_to(n, env)) throw EndOfStream(name_, next_);
  // Frame n was read at some time but may have left the window: with 64 kept and 100 read, 36 to
  // 99 are found and 35 is refused below.
  for (const auto& [index, frame] : recent_)
    if (index == n) return frame;
  fail(name_, "frame " + std::to_string(n) + " was requested after frame " + std::to_string(next_ - 1) +
                  ": a pipe is read once, in order, and only the last " + std::to_string(window_) +
                  " frames are kept");
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

bool append_y4m_frame(const VideoFrame& frame, const VideoInfo& vi, std::vector<unsigned char>& out) {
  // Adds to the end of out without clearing it. On a format mismatch it returns false before
  // adding anything.
  static constexpr char kFrame[] = "FRAME\n";
  RawPlanes planes;
  if (!raw_planes(frame, vi, &planes)) return false;
  // The -1 leaves out the literal's closing NUL.
  out.insert(out.end(), kFrame, kFrame + sizeof kFrame - 1);
  const std::vector<Y4mPlaneShape> shapes = y4m_plane_shapes(vi);
  for (int i = 0; i < planes.count; ++i) {
    const RawPlane& p = planes.plane[i];
    const Y4mPlaneShape& s = shapes[static_cast<std::size_t>(i)];
    for (int y = 0; y < s.file_height; ++y) {
      if (p.height == 0 || p.row_size == 0) {
        // No sample to repeat (a picture one pixel wide or high): neutral,
        // the middle of the range at the format's depth.
        const unsigned neutral = 128u << (vi.BitsPerComponent() - 8);
        // Two-byte samples are written low byte first: at 10 bits neutral is 128 << 2 = 512, so
        // the bytes are 0 and 2.
        for (int x = 0; x < s.file_row_size; x += s.sample_bytes) {
          out.push_back(static_cast<unsigned char>(neutral & 0xFF));
          if (s.sample_bytes == 2) out.push_back(static_cast<unsigned char>(neutral >> 8));
        }
        continue;
      }
      if (y >= p.height) {
        // The last row again (copied first: inserting may move the buffer).
        const std::vector<unsigned char> last(out.end() - s.file_row_size, out.end());
        out.insert(out.end(), last.begin(), last.end());
        continue;
      }
      const unsigned char* r = p.row(y);
      // Copies row_size bytes, not the pitch, so padding between rows in memory stays out of the
      // file.
      out.insert(out.end(), r, r + p.row_size);
      // The last column again.
      for (int x = p.row_size; x < s.file_row_size; x += s.sample_bytes)
        out.insert(out.end(), r + p.row_size - s.sample_bytes, r + p.row_size);
    }
  }
  return true;
}

namespace {

// Writes the header on construction, so it comes before any frame, then one frame per write() in
// the order given.
class Y4mSink : public FrameSink {
 public:
  Y4mSink(const std::string& path, const VideoInfo& vi, const StreamMeta& meta) : out_(path), vi_(vi) {
    const std::string header = y4m_header_line(vi, meta);
    out_.write(header.data(), header.size());
    // The 6 is the length of "FRAME\n"; with the planes that is exactly one frame, so the buffer
    // need not grow while it is filled.
    buffer_.reserve(6 + y4m_frame_bytes(vi));
  }

  void write(const PVideoFrame& frame) override {
    // Keeps the capacity, so one allocation serves from frame to frame.
    buffer_.clear();
    if (!append_y4m_frame(*frame, vi_, buffer_))
      throw std::runtime_error(out_.path() + ": a frame does not match the clip's " + std::to_string(vi_.width) +
                               "x" + std::to_string(vi_.height) + " " + FormatName(vi_.pixel_type) + " format");
    out_.write(buffer_.data(), buffer_.size());
  }

  // The output is committed only here, once the caller has written its last frame.
  void finish() override { out_.commit(); }

 private:
  OutputFile out_;
  VideoInfo vi_;
  std::vector<unsigned char> buffer_;
};

}  // namespace

// Checks format and size before the sink opens its output. What Y4M cannot carry, a rotation or
// varying frame times, gives a warning and not an error, as the frames themselves can still be
// written.
std::unique_ptr<FrameSink> open_y4m_sink(const MediaKind&, const std::string& path, const VideoInfo& vi,
                                         const SinkOptions& options, IScriptEnvironment*) {
  const std::string name = path == "-" ? std::string("standard output") : path;
  const MediaFormat* format = media_format(vi.pixel_type);
  // A known format may still have no Y4M tag. y4m_colour_tags relies on this test when it uses the
  // format's entry unchecked.
  if (!format || !format->y4m)
    throw std::runtime_error(name + ": Y4M takes " + y4m_tags_taken() + " frames (YV12, I420, YV16, YV24, Y8, "
                             "YUV420P10, ...), not " + FormatName(vi.pixel_type));
  if (vi.width <= 0 || vi.height <= 0) throw std::runtime_error(name + ": the clip has no picture");
  // Y4M has no display matrix: said, as for a video container without one.
  if (options.meta.rotation % 360 != 0)
    warn((path == "-" ? name : "'" + path + "'") + " cannot hold the source's display rotation (" + std::to_string(options.meta.rotation) +
         " degrees): it will play unturned; an .mp4 or .mov output keeps it");
  // Y4M has one rate for every frame: a phone clip's own times are lost.
  if (options.meta.footage && options.meta.footage->variable_rate(vi.fps_numerator, vi.fps_denominator))
    warn((path == "-" ? name : "'" + path + "'") + " cannot hold the source's frame times (its rate varies): it is written at " +
         std::to_string(vi.fps_numerator) + "/" + std::to_string(vi.fps_denominator) + " fps; a video output keeps them");
  return std::make_unique<Y4mSink>(path, vi, options.meta);
}

}  // namespace vorlix::media
