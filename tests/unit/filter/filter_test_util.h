// Clips, frames and environments for the filter tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filter/vorlix_filter.h"
#include "frameserver/environment.h"
#include "host/avisynth.h"

namespace vorlix::test {

inline VideoInfo video_info(int pixel_type, int w, int h, int frames = 1) {
  VideoInfo vi;
  vi.width = w;
  vi.height = h;
  vi.pixel_type = pixel_type;
  vi.num_frames = frames;
  return vi;
}

// A clip that hands out the frames it was given and, when asked, records its
// destruction under its name.
class TestClip : public SourceClip {
 public:
  TestClip(VideoInfo info, std::vector<PVideoFrame> frames, std::string name = {},
           std::shared_ptr<std::vector<std::string>> log = {})
      : SourceClip(info), frames_(std::move(frames)), name_(std::move(name)), log_(std::move(log)) {}
  ~TestClip() override {
    if (log_) log_->push_back(name_);
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment*) override {
    if (frames_.empty()) return {};
    return frames_[static_cast<std::size_t>(n) % frames_.size()];
  }

 private:
  std::vector<PVideoFrame> frames_;
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
};

// A clip with the right format and size but no frames: for construction.
inline PClip blank_clip(int pixel_type, int w, int h, std::string name = {},
                        std::shared_ptr<std::vector<std::string>> log = {}) {
  return new TestClip(video_info(pixel_type, w, h), {}, std::move(name), std::move(log));
}

// The planes of a frame of `pixel_type`, as (selector, bytes per row factor).
inline std::vector<int> planes_of(int pixel_type) {
  if (pixel_type == CS_YV12 || pixel_type == CS_I420) return {PLANAR_Y, PLANAR_U, PLANAR_V};
  return {PLANAR_Y};
}

// Picture coordinates (rows from the top). RGB24 buffers are bottom row
// first; `c` is the byte within the pixel (0 blue, 1 green, 2 red).
using PixelFn = std::function<uint8_t(int x, int y, int c)>;

inline PVideoFrame make_rgb24(IScriptEnvironment& env, int w, int h, const PixelFn& f) {
  PVideoFrame frame = env.NewVideoFrame(video_info(CS_BGR24, w, h));
  for (int y = 0; y < h; ++y) {
    unsigned char* row = frame->GetWritePtr() + std::ptrdiff_t{h - 1 - y} * frame->GetPitch();
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) row[3 * x + c] = f(x, y, c);
  }
  return frame;
}

inline uint8_t rgb24_at(const VideoFrame& f, int x, int y, int c) {
  return f.GetReadPtr()[std::ptrdiff_t{f.GetHeight() - 1 - y} * f.GetPitch() + 3 * x + c];
}

// Plane index 0 Y, 1 U, 2 V; rows from the top.
using SampleFn = std::function<uint8_t(int plane, int x, int y)>;

inline int selector(int index) { return index == 0 ? PLANAR_Y : index == 1 ? PLANAR_U : PLANAR_V; }

inline PVideoFrame make_yuv(IScriptEnvironment& env, int pixel_type, int w, int h, const SampleFn& f) {
  PVideoFrame frame = env.NewVideoFrame(video_info(pixel_type, w, h));
  for (int i = 0; i < 3; ++i) {
    const int p = selector(i);
    for (int y = 0; y < frame->GetHeight(p); ++y)
      for (int x = 0; x < frame->GetRowSize(p); ++x)
        frame->GetWritePtr(p)[std::ptrdiff_t{y} * frame->GetPitch(p) + x] = f(i, x, y);
  }
  return frame;
}

inline uint8_t plane_at(const VideoFrame& f, int plane, int x, int y) {
  return f.GetReadPtr(plane)[std::ptrdiff_t{y} * f.GetPitch(plane) + x];
}

// The picture bytes of one plane, row size bytes per row, top buffer row first.
inline std::vector<uint8_t> plane_bytes(const VideoFrame& f, int plane) {
  std::vector<uint8_t> out;
  for (int y = 0; y < f.GetHeight(plane); ++y) {
    const unsigned char* row = f.GetReadPtr(plane) + std::ptrdiff_t{y} * f.GetPitch(plane);
    out.insert(out.end(), row, row + f.GetRowSize(plane));
  }
  return out;
}

// The padding bytes (row size up to pitch) of one plane.
inline std::vector<uint8_t> padding_bytes(const VideoFrame& f, int plane) {
  std::vector<uint8_t> out;
  for (int y = 0; y < f.GetHeight(plane); ++y) {
    const unsigned char* row = f.GetReadPtr(plane) + std::ptrdiff_t{y} * f.GetPitch(plane);
    out.insert(out.end(), row + f.GetRowSize(plane), row + f.GetPitch(plane));
  }
  return out;
}

// An environment whose new frames hold `picture` in every picture byte and
// `padding` in every byte between row size and pitch, so a test can see
// which bytes a filter wrote.
class SentinelEnv : public fs::Environment {
 public:
  SentinelEnv(uint8_t picture, uint8_t padding) : picture_(picture), padding_(padding) {}
  PVideoFrame NewVideoFrame(const VideoInfo& vi, int align = 16) override {
    PVideoFrame f = fs::Environment::NewVideoFrame(vi, align);
    for (int p : planes_of(vi.pixel_type))
      for (int y = 0; y < f->GetHeight(p); ++y) {
        unsigned char* row = f->GetWritePtr(p) + std::ptrdiff_t{y} * f->GetPitch(p);
        std::memset(row, picture_, static_cast<std::size_t>(f->GetRowSize(p)));
        std::memset(row + f->GetRowSize(p), padding_, static_cast<std::size_t>(f->GetPitch(p) - f->GetRowSize(p)));
      }
    return f;
  }

 private:
  uint8_t picture_, padding_;
};

// VorlixFilter's constructor parameters, defaulting to VorlixInpaint's
// script defaults.
struct FilterArgs {
  int x = 0, y = 0, init = 4;
  bool anchor = true;
  float dt = 20.0f;
  int iter = 1;
  float p = 0.3f, a = 1.0f, alpha = 0.8f, sigma = 2.0f;
  bool fast = true;
  float prec = 2.0f, dl = 0.8f, da = 30.0f;
  int interp = 0, tile = 0, btile = 4, threads = 1;
};

inline VorlixFilter* new_filter(PClip source, PClip mask, const FilterArgs& a, IScriptEnvironment* env,
                                const char* name = "VorlixTest") {
  return new VorlixFilter(std::move(source), std::move(mask), a.x, a.y, a.init, a.anchor, a.dt, a.iter, a.p, a.a, a.alpha,
                          a.sigma, a.fast, a.prec, a.dl, a.da, a.interp, a.tile, a.btile, a.threads, env, name);
}

inline PClip make_filter(PClip source, PClip mask, const FilterArgs& a, IScriptEnvironment* env) {
  return new_filter(std::move(source), std::move(mask), a, env);
}

inline PClip single_frame_clip(PVideoFrame f, int pixel_type) {
  const VideoInfo vi = video_info(pixel_type, pixel_type == CS_BGR24 ? f->GetRowSize() / 3 : f->GetRowSize(),
                                  f->GetHeight());
  return new TestClip(vi, {std::move(f)});
}

// A fixed-seed pattern generator (xorshift), the same on every platform.
struct Noise {
  uint32_t s;
  explicit Noise(uint32_t seed) : s(seed ? seed : 1) {}
  uint8_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return static_cast<uint8_t>(s >> 24);
  }
};

}  // namespace vorlix::test
