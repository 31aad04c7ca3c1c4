// One VorlixBlur frame with the defaults through the filter (frame request,
// extraction, runner, pacing, write-back) beside the bare restoration on the
// same work image: the geometry estimate and the line integration called
// directly, on as many threads as the filter's one frame in flight takes
// (every core of the process). Prints the ratio; the aim is at most 1.05x.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "filter/vorlix_filter.h"
#include "frameserver/environment.h"
#include "support/clips.h"
#include "plugin/filter_table.h"
#include "restore/core_budget.h"
#include "restore/geometry.h"
#include "restore/lic.h"
#include "restore/cimg_config.h"
#ifdef VORLIX_USE_OPENMP
#include <omp.h>
#endif

namespace {

const vorlix::FilterArgs kBlurDefaults = vorlix::plugin::defaults(vorlix::plugin::kBlur);

// A smooth picture with fixed-seed noise: the restoration has edges and
// noise to follow, as in a photo.
PVideoFrame test_frame(IScriptEnvironment& env, const VideoInfo& vi) {
  PVideoFrame f = env.NewVideoFrame(vi);
  uint32_t s = 12345;
  for (int y = 0; y < vi.height; ++y) {
    unsigned char* row = f->GetWritePtr() + std::ptrdiff_t{y} * f->GetPitch();
    for (int x = 0; x < 3 * vi.width; ++x) {
      s = s * 1664525u + 1013904223u;
      const int base = ((x / 3) / 40 + y / 40) % 2 ? 180 : 60;
      row[x] = static_cast<unsigned char>(base + static_cast<int>(s >> 27) - 16);
    }
  }
  return f;
}

// The work image of a frame: channels in byte order, buffer row order.
vorlix::Image work_image(const VideoFrame& f, int w, int h) {
  vorlix::Image img(w, h, 1, 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) img(x, y, 0, c) = f.GetReadPtr()[std::ptrdiff_t{y} * f.GetPitch() + 3 * x + c];
  return img;
}

std::map<std::string, double> seconds_per_frame;

void record(benchmark::State& state, const std::string& key, double seconds) {
  seconds_per_frame[key] = seconds / static_cast<double>(state.iterations());
}

std::string key_of(const char* what, int w, int h) {
  return std::string(what) + " " + std::to_string(w) + "x" + std::to_string(h);
}

void BM_FilterFrame(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  vorlix::fs::Environment env;
  VideoInfo vi;
  vi.width = w;
  vi.height = h;
  vi.pixel_type = CS_BGR24;
  vi.num_frames = 1;
  const PClip source = new vorlix::test::FrameClip(vi, test_frame(env, vi));
  const PClip filter = new vorlix::VorlixFilter(source, kBlurDefaults, &env, "VorlixBlur");
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    PVideoFrame out = filter->GetFrame(0, &env);
    benchmark::DoNotOptimize(out->GetReadPtr());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  record(state, key_of("filter", w, h), total);
}

void BM_BareRestoration(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  vorlix::fs::Environment env;
  VideoInfo vi;
  vi.width = w;
  vi.height = h;
  vi.pixel_type = CS_BGR24;
  const PVideoFrame frame = test_frame(env, vi);
  const vorlix::Image work = work_image(*frame, w, h);
  const vorlix::RestorationParams& p = kBlurDefaults;
  const unsigned threads = vorlix::available_cores();
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vorlix::Image img(work);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const vorlix::TensorField G =
        vorlix::restoration_geometry(img, p.p, p.a, p.alpha, p.sigma, p.interp != 3, threads);
    vorlix::blur_anisotropic_rows(img, G, p.dt, p.dl, p.da, p.prec, static_cast<unsigned>(p.interp), p.fast,
                                  threads);
    benchmark::DoNotOptimize(img.data());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  record(state, key_of("bare", w, h), total);
}

BENCHMARK(BM_BareRestoration)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FilterFrame)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* size : {"640x480", "1920x1080"}) {
    const auto f = seconds_per_frame.find(std::string("filter ") + size);
    const auto b = seconds_per_frame.find(std::string("bare ") + size);
    if (f == seconds_per_frame.end() || b == seconds_per_frame.end() || b->second <= 0) continue;
    std::printf("VorlixBlur %s: filter %.1f ms, bare %.1f ms, ratio %.3fx (aim <= 1.05x)\n", size, f->second * 1e3,
                b->second * 1e3, f->second / b->second);
  }
  return 0;
}
