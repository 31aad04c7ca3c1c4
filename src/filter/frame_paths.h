// The per-format halves of a frame request (internal to the filter room).
#pragma once

#include "filter/vorlix_filter.h"
#include "restore/runner.h"

namespace vorlix {

// The frames of one request: fetched and allocated by GetFrame, checked
// against the sizes the geometry was built for.
struct FrameSet {
  int n;
  const VideoFrame& source;
  VideoFrame& output;
  const VideoFrame* mask;  // null unless the filter has a mask clip
  IScriptEnvironment* env;
};

// Interleaved RGB24: the region, bottom picture row first, as one
// three-channel work image.
void restore_rgb24_frame(const VorlixFilter& filter, const FrameSet& frames);

// Planar 4:2:0 (YV12 and I420): Y, then U, then V, each a one-channel work
// image in the picture's own row order.
void restore_planar_frame(const VorlixFilter& filter, const FrameSet& frames);

// The restoration passes; an empty work image has nothing to restore.
void run_passes(const VorlixFilter& filter, RestorableImage& work, const Image& mask);

}  // namespace vorlix
