// Whole-program throughput with frames in parallel: a 100-frame 640x480 YV12
// clip through VorlixBlur() on one core, on two at --jobs 1, and at --jobs 1
// to the number of cores of this process's mask and at the default, in one
// run: each against the one-core run per core, with the peak memory of each
// run against the frame size. The machine's own ceiling comes first: one
// copy of the program per core, each pinned to its core with its share of
// the frames, all at once, against the one-core run; a pure arithmetic loop
// the same way shows what the cores lose when all are busy without any
// memory traffic. The sweep over --jobs is made kRounds times, each round
// the other way round, so that every setting has a spread of its own: a
// setting counts as slower than a smaller one only when even its fastest
// run is slower than that one's slowest.
//
// bench_jobs_bench --before OTHER_VORLIX: every run is made with that
// program too, right after this build's, so that the two builds meet the
// same load; each build's figures are against its own one-core runs, and
// the time of this build over the other's is given per setting (the median
// of the ratios of runs side by side).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Seconds until every one of the programs, started together, has ended.
double run_together(const std::vector<std::vector<std::string>>& argvs) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  for (const auto& argv : argvs) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      std::fprintf(stderr, "%s failed to start\n", args[0]);
      std::exit(1);
    }
    pids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!ok) {
    std::fprintf(stderr, "a run of the ceiling failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A dependent chain of floating-point steps: arithmetic only, no memory.
double spin_seconds() {
  const auto t0 = std::chrono::steady_clock::now();
  volatile double sink = 0;
  double y = 1.0000001;
  for (long i = 0; i < 300000000L; ++i) y = y * 1.0000001 + 1e-9;
  sink = y;
  (void)sink;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double load_average() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  // bench_jobs_bench --spin: the arithmetic loop alone.
  if (argc > 1 && std::string(argv[1]) == "--spin") {
    spin_seconds();
    return 0;
  }
  std::vector<std::string> builds = {VORLIX_BIN};
  if (argc > 2 && std::string(argv[1]) == "--before") builds.push_back(argv[2]);
  const std::size_t nb = builds.size();
  const char* const names[] = {"this build", "before"};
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
  const auto vorlix = [&](std::size_t b, const std::string& cpu_list, const std::string& jobs) {
    std::vector<std::string> argv = {"taskset", "-c", cpu_list, builds[b], "-q"};
    if (!jobs.empty()) argv.insert(argv.end(), {"--jobs", jobs});
    argv.insert(argv.end(), {"-i", clip, "-o", "/dev/null", "VorlixBlur()"});
    return run(argv);
  };
  const std::string all_cpus = bench::cpu_list(cpus);
  std::printf("VorlixBlur() on %d frames of %dx%d YV12 (%.2f MiB a frame), %d cores\n", kFrames, kW, kH, frame_mib,
              cores);
  // Per core: the one-core run's time over the run's time times the cores
  // (1.0: every core as fast as one core alone).
  // The machine's speed moves from minute to minute: the one-core run is
  // taken again at the end, and every ratio is against the mean of the two.
  std::vector<bench::ProgramRun> first_one(nb), one(nb);
  for (std::size_t b = 0; b < nb; ++b) {
    first_one[b] = one[b] = vorlix(b, std::to_string(cpus[0]), "1");
    std::printf("%s: one core, --jobs 1: %.2f s (load %.1f)\n", names[b], one[b].wall, load_average());
    std::fflush(stdout);
  }
  double split = 0, spin_one = 0, spin_all = 0;
  std::vector<bench::ProgramRun> two(nb);
  if (cores >= 2) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::vector<std::string>> parts, spins;
    for (int k = 0; k < cores; ++k) {
      const int first = kFrames * k / cores, last = kFrames * (k + 1) / cores - 1;
      parts.push_back({"taskset", "-c", std::to_string(cpus[k]), VORLIX_BIN, "-q", "--jobs", "1", "--start",
                       std::to_string(first), "--end", std::to_string(last), "-i", clip, "-o", "/dev/null",
                       "VorlixBlur()"});
      spins.push_back({"taskset", "-c", std::to_string(cpus[k]), self, "--spin"});
    }
    split = run_together(parts);
    spin_one = run_together({spins[0]});
    spin_all = run_together(spins);
    for (std::size_t b = 0; b < nb; ++b)
      two[b] = vorlix(b, std::to_string(cpus[0]) + "," + std::to_string(cpus[1]), "1");
  }
  constexpr int kRounds = 3;
  // by_jobs[b][j - 1]: build b's runs of --jobs j, in the order made.
  std::vector<std::vector<std::vector<bench::ProgramRun>>> by_jobs(
      nb, std::vector<std::vector<bench::ProgramRun>>(static_cast<std::size_t>(cores)));
  std::vector<std::vector<bench::ProgramRun>> defaults(nb);  // one a round
  for (int round = 0; round < kRounds; ++round)
    for (int i = 1; i <= cores; ++i) {
      const int j = round % 2 == 0 ? i : cores + 1 - i;
      for (std::size_t b = 0; b < nb; ++b)
        by_jobs[b][static_cast<std::size_t>(j - 1)].push_back(vorlix(b, all_cpus, std::to_string(j)));
      if (i == cores)
        for (std::size_t b = 0; b < nb; ++b) defaults[b].push_back(vorlix(b, all_cpus, ""));
    }
  const double load_after = load_average();
  for (std::size_t b = 0; b < nb; ++b) {
    const bench::ProgramRun last_one = vorlix(b, std::to_string(cpus[0]), "1");
    one[b].wall = (first_one[b].wall + last_one.wall) / 2;
    std::printf("%s: one core again: %.2f s; its figures below are against the mean, %.2f s\n", names[b],
                last_one.wall, one[b].wall);
  }
  if (cores >= 2) {
    std::printf("ceiling: %d one-core copies at once, each on its own core with 1/%d of the frames: %.2f s, %.2f per "
                "core\n",
                cores, cores, split, one[0].wall / split / cores);
    std::printf("arithmetic loop, one core alone / on every core at once: %.2f / %.2f s, %.2f per core\n", spin_one,
                spin_all, spin_one / spin_all);
    for (std::size_t b = 0; b < nb; ++b)
      std::printf("%s: two cores, --jobs 1: %.2f s, %.2f x one core, %.2f per core (cpu %.2f s)\n", names[b],
                  two[b].wall, one[b].wall / two[b].wall, one[b].wall / two[b].wall / 2, two[b].cpu);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (std::size_t b = 0; b < nb; ++b) {
    std::printf("%s: --jobs 1 to %d, %d rounds each: the median run, the spread of the rounds (slowest over fastest)\n",
                names[b], cores, kRounds);
    std::printf("%6s %10s %10s %10s %12s %10s %14s\n", "jobs", "seconds", "spread", "fps", "speed-up", "per core",
                "peak MiB");
    double below = 0;  // of the smaller --jobs, the least slowest run
    double widest = 0;
    for (int j = 1; j <= cores; ++j) {
      std::vector<bench::ProgramRun> runs = by_jobs[b][static_cast<std::size_t>(j - 1)];
      std::sort(runs.begin(), runs.end(), [](const auto& x, const auto& y) { return x.wall < y.wall; });
      const bench::ProgramRun& r = runs[runs.size() / 2];
      const double fastest = runs.front().wall, slowest = runs.back().wall;
      const bool slower = below > 0 && fastest > below;
      below = below > 0 ? std::min(below, slowest) : slowest;
      widest = std::max(widest, slowest / fastest);
      std::printf("%6d %10.2f %9.2fx %10.2f %11.2fx %10.2f %9.1f (%.0f frames)%s\n", j, r.wall, slowest / fastest,
                  kFrames / r.wall, one[b].wall / r.wall, one[b].wall / r.wall / cores, r.peak_kib / 1024.0,
                  r.peak_kib / 1024.0 / frame_mib, slower ? "  slower than a smaller --jobs beyond both spreads" : "");
    }
    std::printf("the widest spread of one setting: %.2fx\n", widest);
    std::vector<bench::ProgramRun> d = defaults[b];
    std::sort(d.begin(), d.end(), [](const auto& x, const auto& y) { return x.wall < y.wall; });
    const bench::ProgramRun& m = d[d.size() / 2];
    std::printf("%s: default --jobs, the median of %d: %.2f s (spread %.2fx), %.2f per core against %d x one core, peak "
                "%.1f MiB (load %.1f)\n",
                names[b], kRounds, m.wall, d.back().wall / d.front().wall, one[b].wall / m.wall / cores, cores,
                m.peak_kib / 1024.0, load_after);
  }
  if (nb == 2) {
    std::printf("this build's time over the one before, runs side by side (median of %d):", kRounds);
    for (int j = 1; j <= cores; ++j) {
      std::vector<double> ratios;
      for (int k = 0; k < kRounds; ++k)
        ratios.push_back(by_jobs[0][static_cast<std::size_t>(j - 1)][static_cast<std::size_t>(k)].wall /
                         by_jobs[1][static_cast<std::size_t>(j - 1)][static_cast<std::size_t>(k)].wall);
      std::printf(" %d: %.2f", j, median(ratios));
    }
    std::vector<double> ratios;
    for (std::size_t k = 0; k < defaults[0].size(); ++k) ratios.push_back(defaults[0][k].wall / defaults[1][k].wall);
    std::printf("; default: %.2f\n", median(ratios));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
