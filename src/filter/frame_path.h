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

// True for the formats the frame path restores: 8-bit samples, or deeper
// ones in 16-bit words; one (grey) or three colour components, each at its
// plane's pixel step (no alpha, no samples shared between pixels).
bool frame_path_takes(const PixelLayout& layout);

// True when a clip in `mask` can serve as a mask: its first plane has a
// sample per pixel. Every format with a layout has.
bool mask_readable(const PixelLayout& mask);

// The draws the noise fill (init 2) takes for a frame whose mask frame is
// `mask_frame`: one per channel of the first work image for each pixel the
// mask marks over the region.
uint64_t noise_fill_draws(const PixelLayout& layout, const WorkRegion& region, const PixelLayout& mask_layout,
                          const VideoFrame& mask_frame);

// Restores one frame of a format the path takes.
void restore_frame(const VorlixFilter& filter, const FrameSet& frames);

}  // namespace vorlix
