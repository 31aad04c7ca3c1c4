/*
 * Moves still pictures between files, packed R, G, B or 16-bit samples in memory, and frames.
 * read_whole_file loads the bytes a decoder works on; picture_to_frame and frame_to_picture then
 * choose between an 8-bit path, which swaps red and blue and goes through RawPlanes for the row
 * order, and a 16-bit path, which splits or joins the interleaved channels and the frame's planes.
 * Whole-picture conversions share out rows with split_rows, each thread writing only its own rows,
 * while frame_to_rgb_parts goes through them in order on the calling thread. The pixel budget is
 * the one piece of state shared between calls.
 */
#include "media/kinds/picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "media/colour/raw_planes.h"
#include "system/row_split.h"
#include "system/warning.h"

namespace vorlix::media {

using sys::split_rows;
using sys::warn;

namespace {
// Relaxed loads and stores are enough for it: the number stands alone, and no other data is
// published through it.
std::atomic<uint64_t> g_picture_budget{kMaxPixels};
}

uint64_t picture_budget() { return g_picture_budget.load(std::memory_order_relaxed); }
void set_picture_budget(uint64_t max_pixels) { g_picture_budget.store(max_pixels, std::memory_order_relaxed); }

// The budget itself is still allowed: at the default of 2^28 pixels, 16384x16384 passes and
// 16385x16384 is refused.
void check_picture_size(uint64_t width, uint64_t height, const std::string& name) {
  if (width == 0 || height == 0)
    throw std::runtime_error(name + ": picture size " + std::to_string(width) + "x" + std::to_string(height) +
                             " has no pixels");
  // Below 2^32 each (what a 32-bit header field holds), the product cannot
  // wrap; 2^32 x 2^32 would wrap to 0.
  if (width >= (uint64_t{1} << 32) || height >= (uint64_t{1} << 32) || width * height > picture_budget())
    throw std::runtime_error(name + ": picture size " + std::to_string(width) + "x" + std::to_string(height) +
                             " is over the budget of " + std::to_string(picture_budget()) +
                             " pixels (it follows the memory budget, --max-memory)");
}

FileBytes read_whole_file(const std::string& path) {
  // Larger than any picture within the budget can need.
  constexpr uint64_t kMaxFileBytes = kMaxPixels * 8;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open '" + path + "': " + std::strerror(errno));
  // Closes the descriptor on every way out, the throws included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::runtime_error("cannot read '" + path + "': " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw std::runtime_error("cannot read '" + path + "': it is a directory");
  const auto failed = [&path](int error) {
    return std::runtime_error("cannot read '" + path + "': " + std::strerror(error));
  };
  const auto too_large = [&path] { return std::runtime_error(path + ": file too large for a picture"); };

  FileBytes file;
  std::size_t capacity = 0;
  // A regular file that reports size 0 skips the parallel read and goes to the loop at the end,
  // which reads until end of file, so any bytes it does yield are still found.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) throw too_large();
    capacity = static_cast<std::size_t>(st.st_size);
    file.bytes_.reset(new uint8_t[capacity]);
    // The size fstat gave, in blocks read at their offsets in parallel; a
    // file that is shorter by now ends where its read did.
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    // Rounded up, so a partial last block counts: 150000 bytes make 3 blocks, the last running
    // from 131072 only to 150000, because stop is capped at capacity.
    const int blocks = static_cast<int>((capacity + kBlock - 1) / kBlock);
    std::atomic<std::size_t> shortest{capacity};
    sys::split_rows(blocks, kBlock, [&](int begin, int end) {
      std::size_t at = std::size_t{static_cast<unsigned>(begin)} * kBlock;
      const std::size_t stop = std::min(capacity, std::size_t{static_cast<unsigned>(end)} * kBlock);
      while (at < stop) {
        const ssize_t got = ::pread(fd, file.bytes_.get() + at, stop - at, static_cast<off_t>(at));
        // A signal may interrupt the read before any byte arrives; the same offset is simply tried
        // again. A short read is no error either: the loop goes on from where it ended.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw failed(errno);
        if (got == 0) break;
        at += static_cast<std::size_t>(got);
      }
      if (at < stop) {
        std::size_t now = shortest.load();
        // An atomic minimum: a failed exchange reloads now, and the loop ends once another thread
        // has stored something as low. If parts stop at 70000 and 140000, 70000 stays, so the
        // result never includes a gap that was not read.
        while (at < now && !shortest.compare_exchange_weak(now, at)) {
        }
      }
    });
    file.size_ = shortest.load();
    if (file.size_ < capacity) return file;
    // Whether it grew since, before the buffer is grown for it.
    uint8_t next;
    ssize_t got;
    // The byte read here is only a probe: size_ does not move, so if there is one, the loop below
    // reads it again into the grown buffer.
    do got = ::pread(fd, &next, 1, static_cast<off_t>(capacity));
    while (got < 0 && errno == EINTR);
    if (got < 0) throw failed(errno);
    if (got == 0) return file;
  }
  // The rest (all of a pipe or a device, what a regular file grew by since
  // fstat), in order from where the parts ended.
  for (;;) {
    if (file.size_ == capacity) {
      // One byte past the limit is room enough to tell a file too large.
      if (file.size_ > kMaxFileBytes) throw too_large();
      // Starts at 64 KiB for a pipe, then doubles (65536, 131072, 262144), so the copying stays in
      // proportion to the size of the input.
      const std::size_t grown = std::min<std::size_t>(std::max<std::size_t>(capacity * 2, std::size_t{1} << 16),
                                                      kMaxFileBytes + 1);
      std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
      if (file.size_ > 0) std::memcpy(bigger.get(), file.bytes_.get(), file.size_);
      file.bytes_ = std::move(bigger);
      capacity = grown;
    }
    uint8_t* into = file.bytes_.get() + file.size_;
    // The parallel reads used pread, which leaves the descriptor's own offset at 0, so a plain
    // read would fetch a regular file's beginning again. Pipes cannot seek and need read.
    const ssize_t got = S_ISREG(st.st_mode) ? ::pread(fd, into, capacity - file.size_, static_cast<off_t>(file.size_))
                                            : ::read(fd, into, capacity - file.size_);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw failed(errno);
    }
    if (got == 0) break;
    file.size_ += static_cast<std::size_t>(got);
    if (file.size_ > kMaxFileBytes) throw too_large();
  }
  return file;
}

void warn_if_reduced(const Picture& picture, const std::string& path) {
  if (!picture.reduced.empty()) warn(path + ": reduced to 8-bit RGB, what the filters take; lost: " + picture.reduced);
}

VideoInfo rgb24_info(int width, int height, int num_frames) {
  VideoInfo vi;
  vi.width = width;
  vi.height = height;
  vi.num_frames = num_frames;
  vi.pixel_type = CS_BGR24;
  vi.SetFPS(25, 1);
  return vi;
}

VideoInfo picture_info(const Picture& picture, int num_frames) {
  VideoInfo vi = rgb24_info(picture.width, picture.height, num_frames);
  // Only 16-bit pictures keep grey as a format of its own; 8-bit ones are always RGB24.
  if (picture.is_deep()) vi.pixel_type = picture.channels == 1 ? CS_Y16 : CS_RGBP16;
  return vi;
}

namespace {

// The frame plane of channel c (R, G, B; or grey) of a 16-bit picture.
int deep_plane(int channels, int c) { return channels == 1 ? PLANAR_Y : c == 0 ? PLANAR_R : c == 1 ? PLANAR_G : PLANAR_B; }

PVideoFrame deep_picture_to_frame(const Picture& image, IScriptEnvironment* env) {
  const VideoInfo vi = picture_info(image, 1);
  PVideoFrame frame = env->NewVideoFrame(vi, 16);
  split_rows(image.height, static_cast<std::size_t>(image.width) * image.channels * 2, [&](int begin, int end) {
    for (int c = 0; c < image.channels; ++c) {
      const int plane = deep_plane(image.channels, c);
      unsigned char* base = frame->GetWritePtr(plane);
      for (int y = begin; y < end; ++y) {
        unsigned char* dst = base + static_cast<std::ptrdiff_t>(y) * frame->GetPitch(plane);
        // Samples are interleaved, so channel c starts c samples into the row and recurs every
        // `channels` samples. With width 4 and 3 channels, blue (c = 2) of row 1 starts at 1 * 4 *
        // 3 + 2 = 14.
        const uint16_t* src = image.deep.data() + static_cast<std::size_t>(y) * image.width * image.channels + c;
        for (int x = 0; x < image.width; ++x) {
          const uint16_t v = src[static_cast<std::size_t>(x) * image.channels];
          // Low byte first whatever the host's byte order: 0x1234 is stored as 0x34, 0x12.
          // deep_frame_to_picture joins the bytes the same way.
          dst[2 * x] = static_cast<unsigned char>(v & 0xFF);
          dst[2 * x + 1] = static_cast<unsigned char>(v >> 8);
        }
      }
    }
  });
  return frame;
}

Picture deep_frame_to_picture(const PVideoFrame& frame, const VideoInfo& vi) {
  Picture image;
  image.width = vi.width;
  image.height = vi.height;
  image.channels = vi.pixel_type == CS_Y16 ? 1 : 3;
  for (int c = 0; c < image.channels; ++c) {
    const int plane = deep_plane(image.channels, c);
    // Row sizes are in bytes, two per sample, so a width of 1920 needs 3840. Every plane is
    // checked before the samples are allocated or read.
    if (frame->GetRowSize(plane) < vi.width * 2 || frame->GetHeight(plane) < vi.height)
      throw std::runtime_error("frame is smaller than the clip says (" + std::to_string(vi.width) + "x" +
                               std::to_string(vi.height) + " " + FormatName(vi.pixel_type) + ")");
  }
  image.deep.resize(static_cast<std::size_t>(vi.width) * vi.height * image.channels);
  split_rows(vi.height, static_cast<std::size_t>(vi.width) * image.channels * 2, [&](int begin, int end) {
    for (int c = 0; c < image.channels; ++c) {
      const int plane = deep_plane(image.channels, c);
      const unsigned char* base = frame->GetReadPtr(plane);
      for (int y = begin; y < end; ++y) {
        const unsigned char* src = base + static_cast<std::ptrdiff_t>(y) * frame->GetPitch(plane);
        uint16_t* dst = image.deep.data() + static_cast<std::size_t>(y) * vi.width * image.channels + c;
        for (int x = 0; x < vi.width; ++x)
          dst[static_cast<std::size_t>(x) * image.channels] = static_cast<uint16_t>(src[2 * x] | (src[2 * x + 1] << 8));
      }
    }
  });
  return image;
}

// R, G, B to B, G, R and back: the same swap of the first and third bytes.
void copy_swapping_red_and_blue(uint8_t* dst, const uint8_t* src, int width) {
  // The two buffers must not overlap: in place, the first assignment would overwrite the byte that
  // the third one reads.
  for (int x = 0; x < width; ++x) {
    dst[3 * x + 0] = src[3 * x + 2];
    dst[3 * x + 1] = src[3 * x + 1];
    dst[3 * x + 2] = src[3 * x + 0];
  }
}

}  // namespace

PVideoFrame rgb_rows_to_frame(const uint8_t* rgb, int width, int height, IScriptEnvironment* env) {
  const VideoInfo vi = rgb24_info(width, height, 1);
  PVideoFrame frame = env->NewVideoFrame(vi, 16);
  RawPlanes planes;
  raw_planes(*frame, vi, &planes);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  split_rows(height, row_bytes, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) copy_swapping_red_and_blue(planes.plane[0].row(y), rgb + y * row_bytes, width);
  });
  return frame;
}

namespace {

RawPlanes rgb24_planes(const PVideoFrame& frame, int width, int height) {
  RawPlanes planes;
  // Both 8-bit writers get their planes here, so a frame too small for the clip throws before a
  // row is read or a part handed out.
  if (!raw_planes(*frame, rgb24_info(width, height, 1), &planes))
    throw std::runtime_error("frame is smaller than the clip says (" + std::to_string(width) + "x" +
                             std::to_string(height) + " RGB24)");
  return planes;
}

}  // namespace

// Needs at least one pixel each way, as it divides by the row size and uses the height as the
// clamp's upper bound. The same buffer is refilled for every part, so `out` must be done with the
// bytes when it returns.
void frame_to_rgb_parts(const PVideoFrame& frame, const VideoInfo& vi, const std::string& prefix,
                        std::size_t part_bytes, const std::function<void(const uint8_t*, std::size_t)>& out) {
  const int width = vi.width, height = vi.height;
  const RawPlanes planes = rgb24_planes(frame, width, height);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  // Whole rows only, at least one even when a row is larger than part_bytes: at width 1920 a row
  // is 5760 bytes, and 262144 / 5760 gives 45 rows a part.
  const int rows_a_part = static_cast<int>(std::clamp<std::size_t>(part_bytes / row_bytes, 1, static_cast<std::size_t>(height)));
  std::vector<uint8_t> buffer(prefix.size() + row_bytes * static_cast<std::size_t>(rows_a_part));
  std::memcpy(buffer.data(), prefix.data(), prefix.size());
  std::size_t at = prefix.size();
  for (int y = 0; y < height;) {
    const int end = std::min(height, y + rows_a_part);
    for (; y < end; ++y, at += row_bytes) copy_swapping_red_and_blue(buffer.data() + at, planes.plane[0].row(y), width);
    out(buffer.data(), at);
    // The prefix goes out with the first part alone; later parts start at the front of the buffer,
    // over where it was.
    at = 0;
  }
}

void frame_to_rgb_rows(const PVideoFrame& frame, const VideoInfo& vi, uint8_t* rgb) {
  const int width = vi.width, height = vi.height;
  const RawPlanes planes = rgb24_planes(frame, width, height);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  split_rows(height, row_bytes, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) copy_swapping_red_and_blue(rgb + y * row_bytes, planes.plane[0].row(y), width);
  });
}

PVideoFrame picture_to_frame(const Picture& picture, IScriptEnvironment* env) {
  if (picture.is_deep()) return deep_picture_to_frame(picture, env);
  return rgb_rows_to_frame(picture.rgb.data(), picture.width, picture.height, env);
}

Picture frame_to_picture(const PVideoFrame& frame, const VideoInfo& vi) {
  // Any format other than these two is taken as RGB24, so the caller must have converted the clip
  // already.
  if (vi.pixel_type == CS_RGBP16 || vi.pixel_type == CS_Y16) return deep_frame_to_picture(frame, vi);
  Picture picture;
  picture.width = vi.width;
  picture.height = vi.height;
  picture.rgb.resize(static_cast<std::size_t>(vi.width) * 3 * static_cast<std::size_t>(vi.height));
  frame_to_rgb_rows(frame, vi, picture.rgb.data());
  return picture;
}

}  // namespace vorlix::media
