// Whole-program throughput with frames in parallel: a 100-frame 640x480 YV12
// clip through VorlixBlur() at --jobs 1 to the number of cores, in one run, with
// the peak memory of each run against the frame size.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> jobs;
  for (int j = 1; j <= cores; ++j) jobs.push_back(j);
  const double frame_mib = kW * kH * 1.5 / (1024.0 * 1024.0);
  std::printf("VorlixBlur() on %d frames of %dx%d YV12 (%.2f MiB a frame), %d cores\n", kFrames, kW, kH, frame_mib,
              cores);
  std::printf("%6s %10s %10s %12s %12s %14s\n", "jobs", "seconds", "fps", "speed-up", "vs 0.8*jobs", "peak MiB");
  double base_fps = 0;
  for (int j : jobs) {
    const bench::ProgramRun r = run({VORLIX_BIN, "-q", "--jobs", std::to_string(j), "-i", clip, "-o", "/dev/null", "VorlixBlur()"});
    const double fps = kFrames / r.wall;
    if (base_fps == 0) base_fps = fps;
    const double speedup = fps / base_fps;
    const int effective = std::min(j, cores);
    std::printf("%6d %10.2f %10.2f %11.2fx %11.2fx %9.1f (%.0f frames)\n", j, r.wall, fps, speedup,
                speedup / (0.8 * effective), r.peak_kib / 1024.0, r.peak_kib / 1024.0 / frame_mib);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
