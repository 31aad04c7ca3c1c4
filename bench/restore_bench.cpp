// The restoration runner against the bare library path, and how it scales
// with threads, tiled and in one piece. Prints the speed-up ratios at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef VORLIX_USE_OPENMP
#include <omp.h>
#endif

#include "restore/geometry.h"
#include "restore/lic.h"
#include "restore/runner.h"

#include "unit/restore/runner_fixtures.h"

namespace {

using vorlix::Image;
using vorlix::RestorableImage;
using vorlix::RestorationParams;

// VorlixBlur's defaults, on one thread.
RestorationParams defaults() {
  RestorationParams p = vorlix::test::blur_defaults();
  p.threads = 1;
  return p;
}

// A photo-like picture: gradients, discs and bars of several sizes, noise.
const Image& picture(int w, int h) {
  static std::map<std::pair<int, int>, Image> cache;
  Image& img = cache[{w, h}];
  if (!img.is_empty()) return img;
  img.assign(w, h, 1, 3);
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 10.0f);
  cimg_forXYC(img, x, y, c) {
    float v = 30.0f + 150.0f * (x + 0.5f * y) / (w + 0.5f * h) + 20.0f * c;
    const float fx = float(x) / w, fy = float(y) / h;
    if (std::sin(fx * 23.0f) * std::cos(fy * 17.0f) > 0.6f) v = 210.0f - 40.0f * c;
    if ((x / 37 + y / 29) % 5 == 0) v *= 0.5f;
    v += noise(rng);
    img(x, y, 0, c) = static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L));
  }
  return img;
}

unsigned all_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

void set_team(int n) {
#ifdef VORLIX_USE_OPENMP
  omp_set_num_threads(n);
#else
  (void)n;
#endif
}

// Geometry estimate plus the library's blur_anisotropic(G, ...), on this thread.
void BM_BareLibrary(benchmark::State& state) {
  const Image& src = picture(int(state.range(0)), int(state.range(1)));
  const RestorationParams p = defaults();
  set_team(1);
  for (auto _ : state) {
    Image work(src);
    const vorlix::TensorField g =
        vorlix::restoration_geometry(work, p.p, p.a, p.alpha, p.sigma, true);
    work.blur_anisotropic(g, p.dt, p.dl, p.da, p.prec, p.interp, p.fast);
    benchmark::DoNotOptimize(work.data());
  }
}

// The integration alone on one geometry: the library's, then ours on one thread.
const vorlix::TensorField& geometry_of(const Image& src) {
  static std::map<const Image*, vorlix::TensorField> cache;
  vorlix::TensorField& g = cache[&src];
  if (g.is_empty()) {
    const RestorationParams p = defaults();
    g = vorlix::restoration_geometry(src, p.p, p.a, p.alpha, p.sigma, true);
  }
  return g;
}

void BM_LibraryIntegration(benchmark::State& state) {
  const Image& src = picture(int(state.range(0)), int(state.range(1)));
  const vorlix::TensorField& g = geometry_of(src);
  const RestorationParams p = defaults();
  set_team(1);
  for (auto _ : state) {
    Image work(src);
    work.blur_anisotropic(g, p.dt, p.dl, p.da, p.prec, p.interp, p.fast);
    benchmark::DoNotOptimize(work.data());
  }
}

// Ours with the portable steps (kernel 0) or the AVX2 ones (1).
void BM_OurIntegration(benchmark::State& state) {
  const Image& src = picture(int(state.range(0)), int(state.range(1)));
  const vorlix::TensorField& g = geometry_of(src);
  const RestorationParams p = defaults();
  const auto kernel = state.range(2) ? vorlix::IntegrationKernel::avx2 : vorlix::IntegrationKernel::portable;
  if (!vorlix::use_integration_kernel(kernel)) {
    state.SkipWithError("this processor lacks the kernel");
    return;
  }
  for (auto _ : state) {
    Image work(src);
    vorlix::blur_anisotropic_rows(work, g, p.dt, p.dl, p.da, p.prec, p.interp, p.fast, 1);
    benchmark::DoNotOptimize(work.data());
  }
}

// The geometry alone on a team of exactly `threads`: its steps timed
// between their barriers on member 0 (counters "phase<k>", ms a pass, from
// the moment every member runs), and
// the time every member spent working rather than waiting ("busy", ms a
// pass, summed over the members), so a team's loss splits into more work
// (busy against one thread's) and waits (threads x time - busy).
void BM_Geometry(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  using Estimate = vorlix::GeometryEstimate<unsigned char>;
  const Image& src = picture(int(state.range(0)), int(state.range(1)));
  const unsigned threads = unsigned(state.range(2));
  const RestorationParams p = defaults();
  std::vector<double> phase(Estimate::kPhases, 0.0), busy(threads, 0.0);
  for (auto _ : state) {
    Estimate g(src, p.p, p.a, p.alpha, p.sigma, true);
    g.prepare(nullptr, threads);
    vorlix::run_team(threads, [&](vorlix::TeamMember& m) {
      // Once every member runs: the start of the team's threads is the
      // pass's, not the geometry's.
      m.barrier();
      for (int k = 0; k < Estimate::kPhases; ++k) {
        if (!g.has_phase(k)) continue;
        const Clock::time_point t0 = Clock::now();
        g.run_phase(m, k, 0);
        const Clock::time_point t1 = Clock::now();
        m.barrier();
        busy[m.index()] += std::chrono::duration<double>(t1 - t0).count();
        if (m.index() == 0) phase[k] += std::chrono::duration<double>(Clock::now() - t0).count();
      }
    });
    g.rethrow();
    benchmark::DoNotOptimize(g.field().data());
  }
  const auto per_pass_ms = [&](double s) {
    return benchmark::Counter(s * 1e3 / double(state.iterations()));
  };
  for (int k = 0; k < Estimate::kPhases; ++k)
    if (phase[k] > 0) state.counters["phase" + std::to_string(k)] = per_pass_ms(phase[k]);
  double all = 0;
  for (double b : busy) all += b;
  state.counters["busy"] = per_pass_ms(all);
  state.counters["threads"] = threads;
}
// The integration alone, AVX2 steps where the processor has them, on a team
// of exactly `threads` (geometry and copies outside the timing): what the
// team loses or gains apart from the geometry.
void BM_TeamIntegration(benchmark::State& state, int w, int h) {
  const Image& src = picture(w, h);
  const vorlix::TensorField& g = geometry_of(src);
  const RestorationParams p = defaults();
  vorlix::use_integration_kernel(vorlix::IntegrationKernel::avx2);
  const unsigned threads = state.range(0) ? unsigned(state.range(0)) : all_threads();
  Image work(src);
  for (auto _ : state) {
    state.PauseTiming();
    work = src;
    state.ResumeTiming();
    vorlix::blur_anisotropic_rows(work, g, p.dt, p.dl, p.da, p.prec, p.interp, p.fast, threads);
    benchmark::DoNotOptimize(work.data());
  }
  state.counters["threads"] = threads;
}
// The integration alone on a team of `threads` against one thread, both in
// every iteration one after the other, so the ratio holds where the speed of
// a core moves between runs (it was seen to move by up to 2x over minutes
// here): "per_core" is the one thread's time over `threads` times the
// team's. Of an 8-bit RGB picture or of the three planes of a 4:2:0 frame
// (Y, then U and V at half the width and height), which the team takes in
// one pass as the filter does. The time shown is the team's.
void BM_TeamPerCore(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int w = int(state.range(0)), h = int(state.range(1));
  const bool planes = state.range(2) != 0;
  const unsigned threads = unsigned(state.range(3));
  const RestorationParams p = defaults();
  vorlix::use_integration_kernel(vorlix::IntegrationKernel::avx2);
  std::vector<Image> sources;
  if (planes)
    sources = {picture(w, h).get_channel(0), picture(w / 2, h / 2).get_channel(1),
               picture(w / 2, h / 2).get_channel(2)};
  else
    sources = {picture(w, h)};
  std::vector<vorlix::TensorField> fields;
  for (const Image& src : sources) fields.push_back(vorlix::restoration_geometry(src, p.p, p.a, p.alpha, p.sigma, true));
  std::vector<Image> work(sources);
  double one = 0, team = 0;
  for (auto _ : state) {
    work = sources;
    const Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i < work.size(); ++i)
      vorlix::blur_anisotropic_rows(work[i], fields[i], p.dt, p.dl, p.da, p.prec, p.interp, p.fast, 1);
    const Clock::time_point t1 = Clock::now();
    work = sources;
    const Clock::time_point t2 = Clock::now();
    {
      std::vector<std::unique_ptr<vorlix::LineIntegration<unsigned char>>> lines;
      std::vector<vorlix::LineIntegration<unsigned char>*> all;
      for (size_t i = 0; i < work.size(); ++i) {
        lines.push_back(std::make_unique<vorlix::LineIntegration<unsigned char>>(
            work[i], fields[i], p.dt, p.dl, p.da, p.prec, p.interp, p.fast, nullptr, threads));
        all.push_back(lines.back().get());
      }
      vorlix::run_team(threads, [&](vorlix::TeamMember& m) { run_integrations_on_team(m, all.data(), all.size()); });
    }
    const Clock::time_point t3 = Clock::now();
    benchmark::DoNotOptimize(work.back().data());
    one += std::chrono::duration<double>(t1 - t0).count();
    team += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(std::chrono::duration<double>(t3 - t2).count());
  }
  state.counters["per_core"] = one / team / threads;
  state.counters["threads"] = threads;
}
// What the cores themselves give at once: an arithmetic loop with no
// memory traffic on one thread, then on `threads` threads at once, in every
// iteration; "per_core" is the one thread's time over the threads' (1 where
// `threads` busy cores each run as fast as one alone). Other work on the
// same cores, or a host that shares their physical cores, shows here as it
// does in the team's figures.
void BM_ArithmeticPerCore(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const unsigned threads = unsigned(state.range(0));
  const auto loop = [] {
    double y = 1.0;
    for (long i = 0; i < 20'000'000; ++i) y = y * 1.0000000001 + 1e-12;
    benchmark::DoNotOptimize(y);
  };
  double one = 0, all = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    loop();
    const Clock::time_point t1 = Clock::now();
    std::vector<std::thread> team;
    for (unsigned k = 0; k < threads; ++k) team.emplace_back(loop);
    for (std::thread& t : team) t.join();
    const Clock::time_point t2 = Clock::now();
    one += std::chrono::duration<double>(t1 - t0).count();
    all += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["per_core"] = one / all;
  state.counters["threads"] = threads;
}
void BM_TeamIntegration1080p(benchmark::State& state) { BM_TeamIntegration(state, 1920, 1080); }
void BM_TeamIntegration640x480(benchmark::State& state) { BM_TeamIntegration(state, 640, 480); }

// One pass of the runner on exactly `threads` threads (no idle cores taken).
void BM_Runner(benchmark::State& state, int w, int h, unsigned tile) {
  const Image& src = picture(w, h);
  RestorationParams p = defaults();
  p.tile = int(tile);
  p.btile = 4;
  p.threads = state.range(0) ? int(state.range(0)) : int(all_threads());
  for (auto _ : state) {
    RestorableImage work(src);
    work.set_core_part(0.0f);
    work.restore_start(Image(), p);
    work.restore_finish();
    benchmark::DoNotOptimize(work.data());
  }
  state.counters["threads"] = p.threads;
}

// `threads` one-thread passes at once, each on its own copy of the picture:
// the same work per core as one pass on a team of `threads`, without the
// team (what independent processes reach, without their start-up).
void BM_Independent(benchmark::State& state, int w, int h) {
  const Image& src = picture(w, h);
  RestorationParams p = defaults();
  p.threads = 1;
  const int threads = state.range(0) ? int(state.range(0)) : int(all_threads());
  for (auto _ : state) {
    std::vector<std::thread> passes;
    for (int t = 0; t < threads; ++t)
      passes.emplace_back([&] {
        RestorableImage work(src);
        work.set_core_part(0.0f);
        work.restore_start(Image(), p);
        work.restore_finish();
        benchmark::DoNotOptimize(work.data());
      });
    for (std::thread& t : passes) t.join();
  }
  state.counters["threads"] = threads;
}

// The three planes of a 640x480 4:2:0 frame (Y, then U and V at 320x240) in
// one pass on one team of exactly `threads`, as the filter restores a frame.
void BM_Frame420(benchmark::State& state) {
  const Image y = picture(640, 480).get_channel(0), u = picture(320, 240).get_channel(1),
              v = picture(320, 240).get_channel(2);
  RestorationParams p = defaults();
  p.threads = state.range(0) ? int(state.range(0)) : int(all_threads());
  const Image none;
  for (auto _ : state) {
    RestorableImage wy(y), wu(u), wv(v);
    wy.set_core_part(0.0f);
    wy.restore_start(none, p, {{&wu, &none}, {&wv, &none}});
    wy.restore_finish();
    benchmark::DoNotOptimize(wv.data());
  }
  state.counters["threads"] = p.threads;
}

void BM_Independent1080p(benchmark::State& state) { BM_Independent(state, 1920, 1080); }
void BM_Independent640x480(benchmark::State& state) { BM_Independent(state, 640, 480); }

void BM_Tiled1080p(benchmark::State& state) { BM_Runner(state, 1920, 1080, 256); }
void BM_Untiled1080p(benchmark::State& state) { BM_Runner(state, 1920, 1080, 0); }
void BM_Untiled640x480(benchmark::State& state) { BM_Runner(state, 640, 480, 0); }

BENCHMARK(BM_BareLibrary)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibraryIntegration)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OurIntegration)
    ->Args({640, 480, 0})
    ->Args({640, 480, 1})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Geometry)
    ->ArgsProduct({{640}, {480}, {1, 2, 3, 8}})
    ->ArgsProduct({{1920}, {1080}, {1, 2, 3, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TeamIntegration1080p)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TeamIntegration640x480)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArithmeticPerCore)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_TeamPerCore)
    ->ArgsProduct({{640}, {480}, {0, 1}, {4, 8}})
    ->ArgsProduct({{1920}, {1080}, {0}, {4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_Tiled1080p)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Untiled1080p)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Untiled640x480)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Frame420)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Independent1080p)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Independent640x480)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Collects the real time of every run to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  std::map<std::string, std::map<std::string, double>> counters;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration) {
        seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
        for (const auto& [name, c] : r.counters) counters[r.benchmark_name()][name] = c.value;
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

void print_scaling(const RatioReporter& rep, const char* family, std::initializer_list<int> args) {
  const auto base = rep.seconds.find(std::string(family) + "/1/real_time");
  if (base == rep.seconds.end()) return;
  for (int a : args) {
    const auto it = rep.seconds.find(std::string(family) + "/" + std::to_string(a) + "/real_time");
    if (it == rep.seconds.end()) continue;
    const unsigned threads = a ? unsigned(a) : all_threads();
    const double speedup = base->second / it->second;
    std::printf("%-18s %2u threads: speed-up %5.2f x, per-thread efficiency %.2f\n", family, threads, speedup,
                speedup / threads);
  }
}

void print_ratio(const RatioReporter& rep, const char* what, const std::string& slow, const std::string& fast) {
  const auto a = rep.seconds.find(slow), b = rep.seconds.find(fast);
  if (a != rep.seconds.end() && b != rep.seconds.end()) std::printf("%s: %.2f x\n", what, a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const char* size : {"640/480", "1920/1080"}) {
    const std::string s = size;
    print_ratio(rep, ("integration, library / ours (portable) on one thread, " + s).c_str(),
                "BM_LibraryIntegration/" + s + "/real_time", "BM_OurIntegration/" + s + "/0/real_time");
    print_ratio(rep, ("integration, library / ours (AVX2) on one thread, " + s).c_str(),
                "BM_LibraryIntegration/" + s + "/real_time", "BM_OurIntegration/" + s + "/1/real_time");
  }
  print_ratio(rep, "geometry + integration, library / runner on one thread, 640x480",
              "BM_BareLibrary/640/480/real_time", "BM_Untiled640x480/1/real_time");
  print_ratio(rep, "geometry + integration, library / runner on one thread, 1080p",
              "BM_BareLibrary/1920/1080/real_time", "BM_Untiled1080p/1/real_time");
  // The geometry: its share of a one-thread pass, and on a team its speed-up,
  // per-core efficiency, its members' work against one thread's and the
  // share of the team's time they waited.
  for (const auto& [size, pass] : {std::pair{"640/480", "BM_Untiled640x480/1/real_time"},
                                   std::pair{"1920/1080", "BM_Untiled1080p/1/real_time"}}) {
    const std::string base = std::string("BM_Geometry/") + size + "/";
    const auto one = rep.seconds.find(base + "1/real_time");
    if (one == rep.seconds.end()) continue;
    const auto whole = rep.seconds.find(pass);
    if (whole != rep.seconds.end())
      std::printf("geometry %s, one thread: %.2f of the runner's one-thread pass\n", size, one->second / whole->second);
    const double busy1 = rep.counters[base + "1/real_time"]["busy"];
    for (int t : {2, 3, 8}) {
      const std::string name = base + std::to_string(t) + "/real_time";
      const auto it = rep.seconds.find(name);
      if (it == rep.seconds.end()) continue;
      const double speedup = one->second / it->second, busy = rep.counters[name]["busy"];
      const double team_ms = it->second * t;  // the table's unit, ms
      std::printf("geometry %s, %d threads: speed-up %.2f x, per core %.2f; work %.2f x one thread's, waits %.2f of "
                  "the team's time\n",
                  size, t, speedup, speedup / t, busy / busy1, (team_ms - busy) / team_ms);
    }
  }
  print_scaling(rep, "BM_TeamIntegration1080p", {2, 4, 8});
  print_scaling(rep, "BM_TeamIntegration640x480", {2, 4, 8});
  for (const auto& [name, c] : rep.counters)
    if (name.rfind("BM_ArithmeticPerCore/", 0) == 0)
      std::printf("arithmetic loop, %d threads against one, alternating: per core %.2f (what the cores give)\n",
                  int(c.at("threads")), c.at("per_core"));
  for (const auto& [name, c] : rep.counters)
    if (name.rfind("BM_TeamPerCore/", 0) == 0) {
      int w = 0, h = 0, planes = 0, threads = 0;
      std::sscanf(name.c_str(), "BM_TeamPerCore/%d/%d/%d/%d", &w, &h, &planes, &threads);
      std::printf("team integration %dx%d %s, %d threads against one, alternating: per core %.2f\n", w, h,
                  planes ? "4:2:0 planes" : "RGB", threads, c.at("per_core"));
    }
  print_scaling(rep, "BM_Tiled1080p", {2, 4, 0});
  print_scaling(rep, "BM_Untiled1080p", {2, 4, 8, 0});
  print_scaling(rep, "BM_Untiled640x480", {2, 4, 8, 0});
  print_scaling(rep, "BM_Frame420", {2, 4, 8});
  // Per core: one one-thread pass over `threads` passes on as many threads.
  for (const char* size : {"1080p", "640x480"}) {
    const auto one = rep.seconds.find(std::string("BM_Untiled") + size + "/1/real_time"),
               team = rep.seconds.find(std::string("BM_Untiled") + size + "/8/real_time"),
               apart = rep.seconds.find(std::string("BM_Independent") + size + "/8/real_time");
    if (one != rep.seconds.end() && team != rep.seconds.end() && apart != rep.seconds.end())
      std::printf("%s, 8 threads, per core: one team %.2f, 8 independent one-thread passes %.2f\n", size,
                  one->second / team->second / 8, one->second / apart->second);
  }
  benchmark::Shutdown();
  return 0;
}
