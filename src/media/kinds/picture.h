// Still pictures between the file codecs and RGB24 frames. Decoders work on
// the whole file held in memory, so a header can be checked against the
// bytes that are really there before anything is allocated for its pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/avisynth.h"

namespace vorlix::media {

// Pictures (and frames) with more pixels are refused before allocation.
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

// The budget check_picture_size applies, kMaxPixels unless lowered: a fuzz
// target runs under a smaller allocation limit than the program.
uint64_t picture_budget();
void set_picture_budget(uint64_t max_pixels);

// A vector whose resize leaves new elements uninitialised, for picture
// buffers that are written whole right after: a big one's pages are then
// first touched by the threads that fill it, in parallel, rather than all
// by one thread clearing it.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using PictureSamples = std::vector<T, UninitialisedAllocator<T>>;

// A picture file's bytes as an encoder makes them.
using EncodedPicture = PictureSamples<uint8_t>;

// A picture as image files store it: top row first, R, G, B per pixel.
struct Picture {
  int width = 0;
  int height = 0;
  PictureSamples<uint8_t> rgb;  // width * height * 3
  // A 16-bit picture (PNG) instead: `channels` samples per pixel, R, G, B or
  // grey alone, top row first; `rgb` is then empty.
  PictureSamples<uint16_t> deep;
  int channels = 3;
  bool is_deep() const { return !deep.empty(); }
  // The file's bits per sample where fewer than `deep` holds (a 10-bit DPX,
  // its samples scaled to 16 bits), else 0: an encoder that can writes a
  // picture back at that depth.
  int bits = 0;
  // Set by the decoders: the EXIF orientation the file gives (1: as stored),
  // and what the decoding to 8-bit RGB dropped ("16-bit depth, alpha channel"), ""
  // when nothing.
  int orientation = 1;
  std::string reduced;
  // The EXIF block (TIFF structure, from "II*\0" or "MM\0*"), empty when
  // none: a decoder keeps it, an encoder writes it (JPEG APP1, PNG eXIf).
  std::vector<uint8_t> exif;
};

// Throws std::runtime_error naming `name` when the picture has no pixels or
// more than picture_budget().
void check_picture_size(uint64_t width, uint64_t height, const std::string& name);

// A file's bytes, read whole. The buffer is not cleared before it is read
// into: each page is touched once, by the thread that reads it.
class FileBytes {
 public:
  // Never null, even for an empty file.
  const uint8_t* data() const { return bytes_ ? bytes_.get() : &kNone; }
  std::size_t size() const { return size_; }

 private:
  friend FileBytes read_whole_file(const std::string& path);
  std::unique_ptr<uint8_t[]> bytes_;
  std::size_t size_ = 0;
  static constexpr uint8_t kNone = 0;
};

// The whole file, a regular one read in parts on several threads; throws
// std::runtime_error naming it.
FileBytes read_whole_file(const std::string& path);

// One warning line naming what the decoding dropped, if anything.
void warn_if_reduced(const Picture& picture, const std::string& path);

// RGB24 frames are stored bottom row first, B, G, R: these turn R, G, B
// round, through the frame's planes in picture order (media/raw_planes.h).
// A 16-bit picture is an RGBP16 frame (planes G, B, R, top row first), or
// Y16 for grey; frames of those formats give 16-bit pictures back.
PVideoFrame picture_to_frame(const Picture& picture, IScriptEnvironment* env);
Picture frame_to_picture(const PVideoFrame& frame, const VideoInfo& vi);
// The same for 8-bit R, G, B rows held elsewhere (a PPM file's own bytes,
// an encoder's buffer), with no Picture between: `rgb` is width * 3 bytes a
// row, top row first. frame_to_rgb_rows throws as frame_to_picture does.
PVideoFrame rgb_rows_to_frame(const uint8_t* rgb, int width, int height, IScriptEnvironment* env);
void frame_to_rgb_rows(const PVideoFrame& frame, const VideoInfo& vi, uint8_t* rgb);
// The same rows, after `prefix`, handed to `out` in parts of about
// `part_bytes` from one buffer; throws as frame_to_rgb_rows does, before
// anything is handed.
void frame_to_rgb_parts(const PVideoFrame& frame, const VideoInfo& vi, const std::string& prefix,
                        std::size_t part_bytes, const std::function<void(const uint8_t*, std::size_t)>& out);

VideoInfo rgb24_info(int width, int height, int num_frames);
// The clip format of a picture: RGB24, RGBP16 or Y16.
VideoInfo picture_info(const Picture& picture, int num_frames);

}  // namespace vorlix::media
