// A minimal clip for the frame server's tests.
#pragma once

#include "host/avisynth.h"

namespace vorlix::fs::testing {

class StillClip : public IClip {
 public:
  // The size and length can be left out by tests to which just the pixel format matters.
  explicit StillClip(int pixel_type = CS_BGR24, int w = 4, int h = 4, int frames = 10) {
    vi_.pixel_type = pixel_type;
    vi_.width = w;
    vi_.height = h;
    vi_.num_frames = frames;
  }
  // The frame number is ignored, so even one past num_frames gets a new frame of the declared
  // shape.
  PVideoFrame GetFrame(int, IScriptEnvironment* env) override { return env->NewVideoFrame(vi_); }
  bool GetParity(int) override { return false; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

 private:
  VideoInfo vi_;
};

}  // namespace vorlix::fs::testing
