// Still pictures between the file codecs and RGB24 frames. Decoders work on
// the whole file held in memory, so a header can be checked against the
// bytes that are really there before anything is allocated for its pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/avisynth.h"

namespace vorlix::media {

// Pictures (and frames) with more pixels are refused before allocation.
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

// The budget check_picture_size applies, kMaxPixels unless lowered: a fuzz
// target runs under a smaller allocation limit than the program.
uint64_t picture_budget();
void set_picture_budget(uint64_t max_pixels);

// A picture as image files store it: top row first, R, G, B per pixel.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3
  // A 16-bit picture (PNG) instead: `channels` samples per pixel, R, G, B or
  // grey alone, top row first; `rgb` is then empty.
  std::vector<uint16_t> deep;
  int channels = 3;
  bool is_deep() const { return !deep.empty(); }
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

// The whole file; throws std::runtime_error naming it.
std::vector<uint8_t> read_whole_file(const std::string& path);

// One warning line naming what the decoding dropped, if anything.
void warn_if_reduced(const Picture& picture, const std::string& path);

// RGB24 frames are stored bottom row first, B, G, R: these turn R, G, B
// round, through the frame's planes in picture order (media/raw_planes.h).
// A 16-bit picture is an RGBP16 frame (planes G, B, R, top row first), or
// Y16 for grey; frames of those formats give 16-bit pictures back.
PVideoFrame picture_to_frame(const Picture& picture, IScriptEnvironment* env);
Picture frame_to_picture(const PVideoFrame& frame, const VideoInfo& vi);

VideoInfo rgb24_info(int width, int height, int num_frames);
// The clip format of a picture: RGB24, RGBP16 or Y16.
VideoInfo picture_info(const Picture& picture, int num_frames);

}  // namespace vorlix::media
