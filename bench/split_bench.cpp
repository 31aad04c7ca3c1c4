// A split run against a run in one piece: the same 240-frame clip through
// VorlixBlur() once with --jobs at all cores, and once as 4 segments on a
// single-node Slurm cluster (started and stopped here, as the end-to-end
// tests do) with their stitch. The split run's overhead (the lossless
// intermediates, the stitch, the scheduler's latency) is its extra time; the
// target is at most 10% of its whole time. Also timed: the stitch alone, and
// the processor time of both (the segments then run here, one by one), which
// a busy machine disturbs far less than the wall time.
// Needs root (a Slurm node runs as root) and slurm-wlm, munge.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/program_run.h"

namespace {

using Timing = bench::ProgramRun;
using vorlix::test::free_port;

Timing timed(std::vector<std::string> argv, bool must_succeed = true) {
  return must_succeed ? bench::must_run(std::move(argv)) : bench::run_program(std::move(argv));
}

double run(std::vector<std::string> argv, bool must_succeed = true) { return timed(std::move(argv), must_succeed).wall; }

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::printf("split_bench: skipped, a Slurm node runs as root\n");
    return 0;
  }
  constexpr int kFrames = 240, kW = 640, kH = 360;
  namespace fs = std::filesystem;
  const std::string dir = fs::temp_directory_path() / ("vorlix-split-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string cluster_script = std::string(VORLIX_DATA_DIR) + "/../tests/e2e/slurm-cluster";
  const std::string cluster = dir + "/cluster";
  const std::string clip = dir + "/clip.mkv";
  run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=" + std::to_string(kW) + "x" + std::to_string(kH) + ":rate=24", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000", "-frames:v", std::to_string(kFrames), "-t", "10", "-pix_fmt",
       "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", clip});
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const std::string call = "VorlixBlur()";
  const std::string bin = VORLIX_BIN;

  const Timing one_t = timed({bin, "-q", "--jobs", std::to_string(cores), "-i", clip, "-o", dir + "/one.mkv", call});
  const double one = one_t.wall;
  // The same work as the cluster's, on this machine one segment after the
  // other: processor time is what the split adds, whatever else the machine
  // runs meanwhile.
  double split_cpu = 0;
  for (int k = 1; k <= 4; ++k)
    split_cpu += timed({bin, "-q", "--jobs", std::to_string(cores), "--segment", std::to_string(k) + "/4",
                        "--segment-dir", dir + "/local", "-i", clip, call})
                     .cpu;
  const Timing local_stitch = timed({bin, "-q", "--stitch", dir + "/local", "-o", dir + "/local.mkv"});
  split_cpu += local_stitch.cpu;

  ::setenv("SLURM_CONF", (cluster + "/slurm.conf").c_str(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  run({cluster_script, "start", cluster, std::to_string(free_port()), std::to_string(free_port())});
  const double bring_up = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double split = run({bin, "--slurm", "4", "--wait", "--segment-dir", dir + "/segments", "-i", clip, "-o",
                            dir + "/split.mkv", call},
                           false);
  const double stitch = run({bin, "-q", "--stitch", dir + "/segments", "-o", dir + "/stitch-again.mkv"}, false);
  run({cluster_script, "stop", cluster}, false);

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  const double overhead = split - one;
  std::printf("split_bench: %d frames %dx%d YV12, %s; load average %.1f on %d cores\n", kFrames, kW, kH,
              call.c_str(), load[0], cores);
  std::printf("  one piece, --jobs %d:            %8.2f s\n", cores, one);
  std::printf("  4 segments on Slurm + stitch:    %8.2f s  (cluster bring-up %.2f s, not counted)\n", split,
              bring_up);
  std::printf("  the stitch alone:                %8.2f s\n", stitch);
  std::printf("  overhead: %.2f s = %.1f%% of the split run (target: at most 10%%)\n", overhead,
              100.0 * overhead / split);
  std::printf("  processor time: one piece %.1f s; 4 segments + stitch %.1f s (the stitch %.1f s): %+.1f%% of the split\n",
              one_t.cpu, split_cpu, local_stitch.cpu, 100.0 * (split_cpu - one_t.cpu) / split_cpu);
  fs::remove_all(dir);
  return 0;
}
