// One 1080p VorlixBlur frame with the defaults through the filter, in 8-bit
// 4:2:0 (YV12), 10-bit 4:2:0 (YUV420P10) and 8-bit 4:4:4 (YV24): the same
// picture and parameters, so the ratios are the cost of the depth and of the
// full-size chroma. Prints them; the aim for 10-bit is at most 1.2x the
// 8-bit frame (4:4:4 restores three full-size planes, so about twice 4:2:0's
// samples).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "filter/vorlix_filter.h"
#include "frameserver/environment.h"
#include "support/clips.h"
#include "plugin/filter_table.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// A checkerboard with fixed-seed noise in every plane: edges and noise to
// follow, as in a photo. The deeper frame holds the same picture, four times
// the 8-bit values.
PVideoFrame test_frame(IScriptEnvironment& env, const VideoInfo& vi) {
  const PixelLayout& layout = *vi.Layout();
  PVideoFrame f = env.NewVideoFrame(vi);
  uint32_t s = 12345;
  for (int p = 0; p < layout.num_planes; ++p) {
    const int sel = layout.planes[p].selector;
    const int w = layout.plane_width(p, vi.width), h = layout.plane_height(p, vi.height);
    const int scale_x = 1 << layout.planes[p].log2_w, scale_y = 1 << layout.planes[p].log2_h;
    for (int y = 0; y < h; ++y) {
      unsigned char* row = f->GetWritePtr(sel) + std::ptrdiff_t{y} * f->GetPitch(sel);
      for (int x = 0; x < w; ++x) {
        s = s * 1664525u + 1013904223u;
        const int base = ((x * scale_x) / 40 + (y * scale_y) / 40) % 2 ? 180 : 60;
        const unsigned v = static_cast<unsigned>(base + static_cast<int>(s >> 27) - 16);
        if (layout.deep()) {
          row[2 * x] = static_cast<unsigned char>((v << 2) & 0xFF);
          row[2 * x + 1] = static_cast<unsigned char>((v << 2) >> 8);
        } else {
          row[x] = static_cast<unsigned char>(v);
        }
      }
    }
  }
  return f;
}

std::map<std::string, double> seconds_per_frame;

void BM_BlurFrame(benchmark::State& state, int pixel_type) {
  vorlix::fs::Environment env;
  VideoInfo vi;
  vi.width = kW;
  vi.height = kH;
  vi.pixel_type = pixel_type;
  vi.num_frames = 1;
  const PClip source = new vorlix::test::FrameClip(vi, test_frame(env, vi));
  const PClip filter = new vorlix::VorlixFilter(source, vorlix::plugin::defaults(vorlix::plugin::kBlur), &env, "bench");
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    PVideoFrame out = filter->GetFrame(0, &env);
    benchmark::DoNotOptimize(out->GetReadPtr());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  seconds_per_frame[FormatName(pixel_type)] = seconds / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(BM_BlurFrame, yv12, int{CS_YV12})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_BlurFrame, yuv420p10, int{CS_YUV420P10})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_BlurFrame, yv24, int{CS_YV24})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double base = seconds_per_frame["YV12"];
  if (base > 0) {
    std::printf("1080p VorlixBlur() per frame: YV12 %.3f s\n", base);
    for (const char* f : {"YUV420P10", "YV24"})
      if (seconds_per_frame.count(f))
        std::printf("  %-10s %.3f s = %.2fx YV12%s\n", f, seconds_per_frame[f], seconds_per_frame[f] / base,
                    std::string(f) == "YUV420P10" ? " (aim: at most 1.2x)" : "");
  }
  return 0;
}
