// The frame path of a request (internal to the filter room).
#pragma once

#include "filter/vorlix_filter.h"
#include "restore/runner.h"

namespace vorlix {

// The frames of one request: fetched and allocated by GetFrame, checked
// against the sizes the region was worked out for.
struct FrameSet {
  int n;
  const VideoFrame& source;
  VideoFrame& output;
  const VideoFrame* mask;  // null unless the filter has a mask clip
  IScriptEnvironment* env;
};

// True for the formats the frame path restores: 8-bit samples, three colour
// components, each at its plane's pixel step (no alpha, no samples shared
// between pixels). RGB24, YV12 and I420.
bool frame_path_takes(const PixelLayout& layout);

// True when a mask clip in `mask` reads like one in `source`: the same
// components at the same steps, offsets, subsampling and row order (YV12 and
// I420 differ only in where U and V lie, so either serves the other).
bool mask_reads_like(const PixelLayout& mask, const PixelLayout& source);

// Restores one frame of a format the path takes.
void restore_frame(const VorlixFilter& filter, const FrameSet& frames);

// The restoration passes; an empty work image has nothing to restore.
void run_passes(const VorlixFilter& filter, RestorableImage& work, const Image& mask);

}  // namespace vorlix
