// The colour formats media carries, one row each: the host's format, the
// name ffmpeg gives it, and the Y4M colour-space tag that stands for it.
// Readers deliver a file's own format when it has a row, writers take every
// row their file can hold, and --format names them.
#pragma once

#include <string>

namespace vorlix::media {

struct MediaFormat {
  int pixel_type;
  const char* pix_fmt;  // ffmpeg's name ("yuv420p10le")
  const char* y4m;      // the Y4M C tag's value ("420p10"); null: Y4M cannot carry it
  const char* xyscss;   // the XYSCSS tag ffmpeg writes beside it; null: none
};

// The row of `pixel_type`, or null.
const MediaFormat* media_format(int pixel_type);

// The host format of ffmpeg's `pix_fmt` name, 0 when no row has it.
int pixel_type_of_pix_fmt(const std::string& pix_fmt);

// The host format a Y4M C tag's value stands for: 4:2:0 8-bit at any siting
// (C420jpeg, C420paldv, C420mpeg2, C420) is YV12; 0 for a tag no row has.
int pixel_type_of_y4m(const std::string& c_value);

// The sitings of 4:2:0 8-bit, each a Y4M C tag of its own: where chroma
// lies (colour.h's kChroma*) and the range a stream of it is in unless it
// says otherwise.
struct Y4mSiting {
  const char* y4m;  // "420mpeg2"
  int chroma_location;
  bool full_range;
};

// The siting a C tag's value names, or null (another format's tag).
const Y4mSiting* y4m_siting(const std::string& c_value);

// The siting written for chroma at `chroma_location`: the first row that has
// it, else C420jpeg's.
const Y4mSiting& y4m_siting_of(int chroma_location);

// "C420jpeg C420paldv C420mpeg2 C420 C420p10 ...": every C tag taken, for
// messages.
std::string y4m_tags_taken();

// How a decoder's pictures are stored: their family, chroma subsampling
// and depth.
struct StoredShape {
  bool rgb = false;
  bool grey = false;    // one component (and perhaps alpha)
  bool planar = true;   // an RGB picture's planes apart (ffmpeg's gbrp)
  int log2_chroma_w = 0, log2_chroma_h = 0;
  int bits = 8;
};

// The format that keeps everything a picture of `shape` holds, alpha aside:
// the same family and subsampling at the next depth media has (9 bits in
// 10; 8-bit RGB in RGB24 unless planar). 0 when none does (4:1:1, 4:4:0,
// more than 16 bits).
int pixel_type_holding(const StoredShape& shape);

// The format --format names by `name`: the host's name in lower case
// ("yuv420p10", "rgbp16") or ffmpeg's ("yuv420p10le"); 0 for none.
int pixel_type_of_name(const std::string& name);

// Every name --format takes, for messages: "rgb24, yv12, i420, ...".
std::string format_names();

}  // namespace vorlix::media
