// Whole-program timings, median of three runs each, ratios in one run:
//  - a single 2048x2048 picture through VorlixBlur(): all cores of the
//    process against one core (the process pinned with taskset);
//  - the same on a loaded machine (one busy process per core): more threads
//    must not be slower than one;
//  - a 1920x1080 picture: VorlixBlur() against G'MIC's -smooth with the same
//    parameters, both on every core (skipped when gmic is not installed).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/program_run.h"

extern char** environ;

namespace {

pid_t start(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// Seconds the program took, or a negative number if it failed.
double run(const std::vector<std::string>& argv) {
  const bench::ProgramRun r = bench::run_program(argv);
  return r.ok ? r.wall : -1;
}

double median3(const std::vector<std::string>& argv) {
  std::vector<double> t;
  for (int i = 0; i < 3; ++i) {
    const double s = run(argv);
    if (s < 0) return -1;
    t.push_back(s);
  }
  std::sort(t.begin(), t.end());
  return t[1];
}

bool have(const char* program) {
  return run({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}) >= 0;
}

std::vector<std::string> vorlix(const std::string& in, const std::string& out, const std::string& call) {
  return {VORLIX_BIN, "-q", "-i", in, "-o", out, call};
}

std::vector<std::string> pinned(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"taskset", "-c", "0"});
  return argv;
}

}  // namespace

int main() {
  const std::string dir = std::filesystem::temp_directory_path() / ("vorlix-whole-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string photo = std::string(VORLIX_DATA_DIR) + "/astronaut.png";
  // PPM in and out: PNG's compression alone would take longer than the
  // restoration of the picture on all cores.
  const std::string big = dir + "/2048.ppm", hd = dir + "/1080p.ppm", vga = dir + "/640x480.ppm";
  for (const auto& [file, size] : {std::pair{big, "2048:2048"}, {hd, "1920:1080"}, {vga, "640:480"}})
    if (run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", photo, "-vf",
             std::string("scale=") + size + ",noise=alls=10:allf=t", file}) < 0) {
      std::fprintf(stderr, "ffmpeg failed\n");
      return 1;
    }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("%u cores, median of 3 runs, whole program\n", cores);

  const double one = median3(pinned(vorlix(big, dir + "/o.ppm", "VorlixBlur()")));
  const double all = median3(vorlix(big, dir + "/o.ppm", "VorlixBlur()"));
  std::printf("2048x2048 VorlixBlur(): one core %.2f s, all cores %.2f s: %.2f x = %.2f x cores\n", one, all,
              one / all, one / all / cores);

  {
    // One busy process per core for the length of these runs.
    std::vector<pid_t> load;
    for (unsigned i = 0; i < cores; ++i) load.push_back(start({"sh", "-c", "while :; do :; done"}));
    const double l1 = median3(pinned(vorlix(vga, dir + "/o.ppm", "VorlixBlur()")));
    const double lall = median3(vorlix(vga, dir + "/o.ppm", "VorlixBlur()"));
    for (pid_t p : load)
      if (p > 0) kill(p, SIGKILL);
    for (pid_t p : load)
      if (p > 0) waitpid(p, nullptr, 0);
    std::printf("640x480 VorlixBlur() with a busy process per core: one core %.2f s, all cores %.2f s: %.2f x\n",
                l1, lall, l1 / lall);
  }

  if (have("gmic")) {
    const double ours = median3(vorlix(hd, dir + "/o.ppm", "VorlixBlur()"));
    const double gmic = median3({"gmic", "-v", "-", "-input", hd, "-smooth", "40,0.8,0.8,0.6,1.1,0.8,30,2,0,1",
                                 "-output", dir + "/g.ppm"});
    std::printf("1920x1080: G'MIC -smooth %.2f s, VorlixBlur() %.2f s: %.2f x faster\n", gmic, ours, gmic / ours);
  } else {
    std::printf("gmic not installed (scripts/bench installs it): no comparison with G'MIC\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
