// Clips shared by the tests, the fuzz targets and the benchmarks.
#pragma once

#include <utility>

#include "host/avisynth.h"
#include "media/source_clip.h"

namespace vorlix::test {

using media::SourceClip;

inline VideoInfo video_info(int pixel_type, int w, int h, int frames = 1) {
  VideoInfo vi;
  vi.width = w;
  vi.height = h;
  vi.pixel_type = pixel_type;
  vi.num_frames = frames;
  return vi;
}

// A new, blank frame of its format for every request.
class StillClip : public SourceClip {
 public:
  explicit StillClip(int pixel_type = CS_BGR24, int w = 4, int h = 4, int frames = 10)
      : SourceClip(video_info(pixel_type, w, h, frames)) {}
  PVideoFrame GetFrame(int, IScriptEnvironment* env) override { return env->NewVideoFrame(vi); }
};

// The same frame for every request.
class FrameClip : public SourceClip {
 public:
  FrameClip(const VideoInfo& info, PVideoFrame frame) : SourceClip(info), frame_(std::move(frame)) {}
  PVideoFrame GetFrame(int, IScriptEnvironment*) override { return frame_; }

 private:
  PVideoFrame frame_;
};

// A clip of no size that answers every request with a null frame: for
// argument values and binding, where no frame is ever read.
class NullClip : public SourceClip {
 public:
  PVideoFrame GetFrame(int, IScriptEnvironment*) override { return {}; }
};

}  // namespace vorlix::test
