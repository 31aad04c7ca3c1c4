// One run of another program for the whole-program benchmarks: its wall
// time, processor time, peak memory and page faults, started without a shell.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

struct ProgramRun {
  bool ok = false;  // started, and exited with status 0
  double wall = 0;  // seconds
  double cpu = 0;   // user + system of the program and the children it waited for (ffmpeg)
  long peak_kib = 0;  // at least the spawning process's own peak: they share memory until the exec
  long minor_faults = 0;  // of the program and the children it waited for
};

inline ProgramRun run_program(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  ProgramRun r;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return r;
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  r.peak_kib = ru.ru_maxrss;
  r.minor_faults = ru.ru_minflt;
  return r;
}

// A run the benchmark cannot do without: its failure ends the benchmark.
inline ProgramRun must_run(std::vector<std::string> argv) {
  const std::string name = argv.empty() ? "" : argv[0];
  const ProgramRun r = run_program(std::move(argv));
  if (!r.ok) {
    std::fprintf(stderr, "%s failed\n", name.c_str());
    std::exit(1);
  }
  return r;
}

}  // namespace bench
