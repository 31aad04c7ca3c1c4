// Clips, frames and environments for the filter tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "filter/vorlix_filter.h"
#include "frameserver/environment.h"
#include "host/avisynth.h"
#include "plugin/filter_table.h"
#include "support/clips.h"

namespace vorlix::test {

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

// A script argument a test changes, by its VorlixInpaint name.
struct Arg {
  template <class T>
  Arg(const char* n, T v) : name(n), value(static_cast<double>(v)) {}
  const char* name;
  double value;
};

// VorlixInpaint's defaults, from its table, with `changed` set as given:
// unchecked, so the filter's own refusals can be tried.
inline FilterArgs inpaint_args(const std::vector<Arg>& changed) {
  FilterArgs args = plugin::defaults(plugin::kInpaint);
  for (const Arg& c : changed) {
    const auto& rows = plugin::kInpaint.params;
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const plugin::Param& p) { return p.name == std::string(c.name); });
    if (row == rows.end()) throw std::invalid_argument(std::string("VorlixInpaint has no argument ") + c.name);
    std::visit(
        [&](auto field) {
          using T = std::remove_reference_t<decltype(args.*field)>;
          if constexpr (!std::is_same_v<T, PClip>) args.*field = plugin::field_value<T>(c.value);
        },
        row->field);
  }
  return args;
}

inline VorlixFilter* new_filter(PClip source, PClip mask, const std::vector<Arg>& changed, IScriptEnvironment* env,
                                const char* name = "VorlixTest") {
  FilterArgs args = inpaint_args(changed);
  args.mask = std::move(mask);
  return new VorlixFilter(std::move(source), std::move(args), env, name);
}

inline PClip make_filter(PClip source, PClip mask, const std::vector<Arg>& changed, IScriptEnvironment* env) {
  return new_filter(std::move(source), std::move(mask), changed, env);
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
