// A frame's planes as files and programs store a picture: in the order of the
// format's components (Y, Cb, Cr; a packed format's one plane), each top row
// first. A bottom-up plane (RGB24) is seen from its last buffer row with a
// negative pitch, so no copy needs a flip loop of its own:
//
//   buffer row:  0 (bottom) ... h-1 (top)
//                                ^ top, and pitch < 0 steps down the picture
#pragma once

#include <cstddef>
#include <vector>

#include "host/avisynth.h"

namespace vorlix::media {

struct RawPlane {
  unsigned char* top;    // the picture's top row
  std::ptrdiff_t pitch;  // from one picture row to the next; negative for a bottom-up plane
  int row_size;          // bytes of a row that hold the picture
  int height;            // rows
  unsigned char* row(int y) const { return top + static_cast<std::ptrdiff_t>(y) * pitch; }
};

struct RawPlanes {
  int count = 0;
  RawPlane plane[kMaxPlanes];
};

// The planes of `frame` for a clip of `vi` (a format with a layout), sized by
// vi. False when a plane of the frame is smaller than vi says.
bool raw_planes(const VideoFrame& frame, const VideoInfo& vi, RawPlanes* out);

// Appends the raw picture (every plane, row by row) to `out`; false, and
// nothing appended, as for raw_planes.
bool append_raw_picture(const VideoFrame& frame, const VideoInfo& vi, std::vector<unsigned char>& out);

// Copies a picture held as ffmpeg holds it (`data`/`linesize`, one entry a
// plane: planar RGB as G, B, R, anything else in the order of raw_planes)
// into `frame`, a writable frame of `vi`.
void copy_ffmpeg_planes(const unsigned char* const* data, const int* linesize, VideoFrame& frame, const VideoInfo& vi,
                        IScriptEnvironment* env);

}  // namespace vorlix::media
