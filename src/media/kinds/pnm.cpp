#include "media/kinds/pnm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "media/colour/raw_planes.h"
#include "system/names.h"
#include "system/row_split.h"

namespace vorlix::media {

using sys::lower_extension;
namespace {

class HeaderReader {
 public:
  HeaderReader(const uint8_t* data, std::size_t size, const std::string& name) : d_(data), n_(size), name_(name) {}

  // Whitespace and '#' comments (to the end of the line) may come before
  // every field.
  void skip_space_and_comments() {
    while (pos_ < n_) {
      if (d_[pos_] == '#') {
        while (pos_ < n_ && d_[pos_] != '\n' && d_[pos_] != '\r') ++pos_;
      } else if (std::isspace(d_[pos_])) {
        ++pos_;
      } else {
        return;
      }
    }
  }

  uint64_t number(const char* what) {
    skip_space_and_comments();
    if (pos_ >= n_) fail(std::string("end of file before the ") + what);
    if (!std::isdigit(d_[pos_])) fail(std::string("the ") + what + " is not a number");
    uint64_t v = 0;
    while (pos_ < n_ && std::isdigit(d_[pos_])) {
      v = v * 10 + (d_[pos_++] - '0');
      if (v > (uint64_t{1} << 32)) fail(std::string("the ") + what + " is too large");
    }
    return v;
  }

  // Exactly one whitespace byte separates maxval from the pixels.
  void single_space() {
    if (pos_ >= n_) fail("end of file before the pixel data");
    if (!std::isspace(d_[pos_])) fail("no space after maxval");
    ++pos_;
  }

  [[noreturn]] void fail(const std::string& why) const { throw std::runtime_error(name_ + ": PNM: " + why); }
  std::size_t pos() const { return pos_; }

 private:
  const uint8_t* d_;
  std::size_t n_;
  std::size_t pos_ = 2;  // after the magic
  const std::string& name_;
};

}  // namespace

namespace {

// A checked header: the pixels' size, depth and where they start; what is
// malformed or over the budget is refused before anything is allocated.
struct PnmHeader {
  int channels;
  uint64_t width, height, maxval;
  std::size_t pixels_at;
};

// `data` holds the header, `size` bytes of the file from its start; the
// file has `file_size` bytes in all.
PnmHeader read_header(const uint8_t* data, std::size_t size, const std::string& name, std::size_t file_size) {
  if (size < 2 || data[0] != 'P') throw std::runtime_error(name + ": not a PNM file");
  if (data[1] != '5' && data[1] != '6') {
    if (data[1] >= '1' && data[1] <= '4')
      throw std::runtime_error(name + ": PNM: only binary P5 (grey) and P6 (colour) are taken, not P" +
                               std::string(1, static_cast<char>(data[1])));
    throw std::runtime_error(name + ": not a PNM file");
  }
  const int channels = data[1] == '6' ? 3 : 1;
  HeaderReader in(data, size, name);
  const uint64_t width = in.number("width");
  const uint64_t height = in.number("height");
  const uint64_t maxval = in.number("maxval");
  in.single_space();
  check_picture_size(width, height, name);
  if (maxval == 0 || maxval > 255)
    in.fail("maxval " + std::to_string(maxval) + " is not taken (8-bit only: 1 to 255)");
  const uint64_t needed = width * height * channels;
  const uint64_t available = file_size - in.pos();
  if (available < needed)
    in.fail("truncated pixel data: " + std::to_string(available) + " bytes of " + std::to_string(needed) +
            " for " + std::to_string(width) + "x" + std::to_string(height));
  return {channels, width, height, maxval, in.pos()};
}

// A written file's header: 8-bit grey (P5) or colour (P6).
std::string pnm_header(bool grey, int width, int height) {
  return std::string(grey ? "P5\n" : "P6\n") + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
}

}  // namespace

PVideoFrame decode_pnm_frame(const uint8_t* data, std::size_t size, const std::string& name,
                             IScriptEnvironment* env) {
  const PnmHeader h = read_header(data, size, name, size);
  // Colour at maxval 255: the file's samples are the picture's.
  if (h.channels != 3 || h.maxval != 255) return nullptr;
  return rgb_rows_to_frame(data + h.pixels_at, static_cast<int>(h.width), static_cast<int>(h.height), env);
}

namespace {

// The file ended or failed before the rows were read: the whole file's way
// reads it again and says what is wrong.
struct RowsUnread {};

// Fills the buffers of `iov` from `offset` on, however the reads split.
void read_rows(int fd, iovec* iov, int count, off_t offset) {
  while (count > 0) {
    const ssize_t got = ::preadv(fd, iov, std::min(count, IOV_MAX), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw RowsUnread{};
    offset += got;
    std::size_t left = static_cast<std::size_t>(got);
    for (; count > 0 && left >= iov->iov_len; --count, ++iov) left -= iov->iov_len;
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

}  // namespace

PVideoFrame read_pnm_frame(const std::string& path, IScriptEnvironment* env) {
  // Not opened unless regular: a pipe's writer would be ended by the close
  // that gives it back to the whole file's way. Non-blocking, in case the name
  // became one meanwhile.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return nullptr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  // A header is a few dozen bytes; one with longer comments goes the whole
  // file's way.
  uint8_t head[4096];
  const ssize_t got = ::pread(fd, head, std::min(sizeof head, size), 0);
  if (got <= 0) return nullptr;
  PnmHeader h;
  try {
    h = read_header(head, static_cast<std::size_t>(got), path, size);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
  const int width = static_cast<int>(h.width), height = static_cast<int>(h.height);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  if (h.channels != 3 || h.maxval != 255 || size - h.pixels_at < row_bytes * height) return nullptr;

  const VideoInfo vi = rgb24_info(width, height, 1);
  PVideoFrame frame = env->NewVideoFrame(vi, 16);
  RawPlanes planes;
  raw_planes(*frame, vi, &planes);
  // Each part reads its rows straight into the frame's (and so first touches
  // their pages), then turns R, G, B round to B, G, R while they are cached.
  try {
    sys::split_rows(height, row_bytes, [&](int begin, int end) {
      std::vector<iovec> iov(static_cast<std::size_t>(end - begin));
      for (int y = begin; y < end; ++y) iov[y - begin] = {planes.plane[0].row(y), row_bytes};
      read_rows(fd, iov.data(), end - begin, static_cast<off_t>(h.pixels_at + row_bytes * begin));
      for (int y = begin; y < end; ++y) {
        unsigned char* row = planes.plane[0].row(y);
        for (int x = 0; x < width; ++x) std::swap(row[3 * x], row[3 * x + 2]);
      }
    });
  } catch (const RowsUnread&) {
    return nullptr;
  }
  return frame;
}

bool write_pnm_frame(const PVideoFrame& frame, const VideoInfo& vi, const std::string& name, const FileBytesOut& out) {
  if (lower_extension(name) == ".pgm" || vi.pixel_type != CS_BGR24) return false;
  // A part the caches hold between its conversion and its write.
  constexpr std::size_t kPartBytes = std::size_t{256} << 10;
  frame_to_rgb_parts(frame, vi, pnm_header(false, vi.width, vi.height), kPartBytes, out);
  return true;
}

EncodedPicture encode_pnm_frame(const PVideoFrame& frame, const VideoInfo& vi, const std::string& name) {
  // A PGM holds grey only, which the generic path checks.
  if (lower_extension(name) == ".pgm" || vi.pixel_type != CS_BGR24) return {};
  const std::string header = pnm_header(false, vi.width, vi.height);
  EncodedPicture out(header.size() + static_cast<std::size_t>(vi.width) * 3 * static_cast<std::size_t>(vi.height));
  std::memcpy(out.data(), header.data(), header.size());
  frame_to_rgb_rows(frame, vi, out.data() + header.size());
  return out;
}

Picture decode_pnm(const uint8_t* data, std::size_t size, const std::string& name) {
  const PnmHeader h = read_header(data, size, name, size);
  const int channels = h.channels;
  const uint64_t width = h.width, height = h.height, maxval = h.maxval;
  const HeaderReader in(data, size, name);
  // Scaled with rounding so that maxval maps to 255 and 0 to 0.
  uint8_t scale[256];
  for (unsigned v = 0; v < 256; ++v) scale[v] = v <= maxval ? static_cast<uint8_t>((v * 255 + maxval / 2) / maxval) : 0;

  Picture image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.rgb.resize(width * height * 3);
  const uint8_t* src = data + h.pixels_at;
  uint8_t* dst = image.rgb.data();
  const std::size_t row_samples = width * channels;
  // By rows on several threads; the lowest failing row's message is the one
  // a run in order gives.
  sys::split_rows(static_cast<int>(height), width * 3, [&](int begin, int end) {
    const std::size_t first = row_samples * begin, last = row_samples * end;
    // At maxval 255 colour samples are the bytes themselves, none above.
    if (channels == 3 && maxval == 255) {
      std::memcpy(dst + first, src + first, last - first);
      return;
    }
    for (std::size_t i = first; i < last; ++i) {
      if (src[i] > maxval)
        in.fail("sample " + std::to_string(src[i]) + " is above maxval " + std::to_string(maxval));
      if (channels == 3) {
        dst[i] = scale[src[i]];
      } else {
        dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = scale[src[i]];
      }
    }
  });
  return image;
}

EncodedPicture encode_pnm(const Picture& image, const std::string& name) {
  const bool grey = lower_extension(name) == ".pgm";
  if (grey) {
    for (std::size_t i = 0; i < image.rgb.size(); i += 3)
      if (image.rgb[i] != image.rgb[i + 1] || image.rgb[i] != image.rgb[i + 2])
        throw std::runtime_error(name + ": PGM holds grey pictures only, this one has colour (use .ppm)");
  }
  const std::string header = pnm_header(grey, image.width, image.height);
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  EncodedPicture out(header.size() + (grey ? pixels : image.rgb.size()));
  std::memcpy(out.data(), header.data(), header.size());
  uint8_t* body = out.data() + header.size();
  const std::size_t width = static_cast<std::size_t>(image.width);
  sys::split_rows(image.height, width * 3, [&](int begin, int end) {
    if (grey) {
      for (std::size_t i = width * begin; i < width * end; ++i) body[i] = image.rgb[3 * i];
    } else {
      std::memcpy(body + width * 3 * begin, image.rgb.data() + width * 3 * begin, width * 3 * (end - begin));
    }
  });
  return out;
}

}  // namespace vorlix::media
