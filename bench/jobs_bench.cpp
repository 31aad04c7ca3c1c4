// Whole-program throughput with frames in parallel: a 100-frame 640x480 YV12
// clip through VorlixBlur() on one core, on two at --jobs 1, and at --jobs 1
// to the number of cores of this process's mask and at the default, in one
// run: each against the one-core run per core, with the peak memory of each
// run against the frame size.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cpus.h"
#include "support/program_run.h"

namespace {

bench::ProgramRun run(std::vector<std::string> argv) { return bench::must_run(std::move(argv)); }

}  // namespace

int main() {
  constexpr int kFrames = 100, kW = 640, kH = 480;
  const std::string dir = std::filesystem::temp_directory_path() / ("vorlix-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string clip = dir + "/clip.y4m";
  run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-loop", "1", "-i",
       std::string(VORLIX_DATA_DIR) + "/astronaut.png", "-vf",
       "scale=640:640,crop=640:480:0:'2*n',noise=alls=12:allf=t:all_seed=3,format=yuv420p", "-frames:v",
       std::to_string(kFrames), clip});
  // The CPUs this process may use (run it under taskset to pin it).
  const std::vector<int> cpus = bench::mask_cpus();
  const int cores = static_cast<int>(cpus.size());
  const double frame_mib = kW * kH * 1.5 / (1024.0 * 1024.0);
  const auto vorlix = [&](const std::string& cpu_list, const std::string& jobs) {
    std::vector<std::string> argv = {"taskset", "-c", cpu_list, VORLIX_BIN, "-q"};
    if (!jobs.empty()) argv.insert(argv.end(), {"--jobs", jobs});
    argv.insert(argv.end(), {"-i", clip, "-o", "/dev/null", "VorlixBlur()"});
    return run(argv);
  };
  const std::string all_cpus = bench::cpu_list(cpus);
  std::printf("VorlixBlur() on %d frames of %dx%d YV12 (%.2f MiB a frame), %d cores\n", kFrames, kW, kH, frame_mib,
              cores);
  // Per core: the one-core run's time over the run's time times the cores
  // (1.0: every core as fast as one core alone).
  const bench::ProgramRun one = vorlix(std::to_string(cpus[0]), "1");
  std::printf("one core, --jobs 1: %.2f s\n", one.wall);
  if (cores >= 2) {
    const bench::ProgramRun two = vorlix(std::to_string(cpus[0]) + "," + std::to_string(cpus[1]), "1");
    std::printf("two cores, --jobs 1: %.2f s, %.2f x one core, %.2f per core (cpu %.2f s)\n", two.wall,
                one.wall / two.wall, one.wall / two.wall / 2, two.cpu);
  }
  std::printf("%6s %10s %10s %12s %10s %14s\n", "jobs", "seconds", "fps", "speed-up", "per core", "peak MiB");
  double best = 0;
  for (int j = 1; j <= cores; ++j) {
    const bench::ProgramRun r = vorlix(all_cpus, std::to_string(j));
    const bool slower = best > 0 && r.wall > best;
    best = best > 0 ? std::min(best, r.wall) : r.wall;
    std::printf("%6d %10.2f %10.2f %11.2fx %10.2f %9.1f (%.0f frames)%s\n", j, r.wall, kFrames / r.wall,
                one.wall / r.wall, one.wall / r.wall / cores, r.peak_kib / 1024.0, r.peak_kib / 1024.0 / frame_mib,
                slower ? "  slower than a smaller --jobs" : "");
  }
  const bench::ProgramRun d = vorlix(all_cpus, "");
  std::printf("default --jobs: %.2f s, %.2f per core against %d x one core, peak %.1f MiB\n", d.wall,
              one.wall / d.wall / cores, cores, d.peak_kib / 1024.0);
  std::filesystem::remove_all(dir);
  return 0;
}
