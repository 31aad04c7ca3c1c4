/*
 * Runs child processes and compares images for the end-to-end tests. One function spawns a
 * program, feeds its input and collects both output streams in a single poll loop under a
 * deadline; the wrappers for the tested program and ffmpeg only build an argument list and pass
 * through it. Image decoding goes through ffmpeg too, by way of a temporary PPM that is parsed
 * here. A failing child is reported through its status, while failures to start, read, write or
 * decode throw.
 */
#include "e2e/e2e_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {

namespace {

// environ with `overrides` ("NAME=value") replacing or adding variables.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  for (const std::string& o : overrides) {
    // The key keeps its '=', so "PATH=" replaces PATH but leaves a variable such as PATH_X alone.
    // Each override must therefore contain one.
    const std::string key = o.substr(0, o.find('=') + 1);
    std::erase_if(vars, [&](const std::string& v) { return v.compare(0, key.size(), key) == 0; });
    // Added after the erase, so of two overrides with the same name the later one wins.
    vars.push_back(o);
  }
  return vars;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& input, int timeout_s,
              const std::vector<std::string>& env) {
  // Goes first so that a caller's `env` can replace it.
  std::vector<std::string> overrides{"VORLIX_GUARD_FRAMES=1"};
  overrides.insert(overrides.end(), env.begin(), env.end());
  std::vector<std::string> vars = environment_with(overrides);
  std::vector<char*> envp;
  // These pointers lead into `vars`, which must stay unchanged until the spawn is done.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  int in[2], out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the child, whose dup2 copies on 0, 1 and 2 lose the
  // flag. If it inherited the write end of its own input, it would never see end of file there.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The child has its own copies now. While the parent held out[1] or err[1] open, the reads below
  // would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  RunResult r;
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    // A blocking write could stall on a full pipe while the child itself waits for its output to
    // be read, and neither would move again.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  bool killed = false;
  // Counts the two output pipes only: unwritten input does not keep the loop going once both have
  // ended.
  int open_fds = 2;
  while (open_fds > 0) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    // A closed input is left out by the count; a closed output has descriptor -1, which poll
    // skips.
    const int n = in[1] >= 0 ? 3 : 2;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // The wait is capped at one second, and the deadline is checked again on each turn. If poll
    // fails, revents keep their initial zeros and the turn does nothing.
    poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read as well: what is left in the pipe comes first, and only then the 0 that
      // closes it.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t k = read(fds[i].fd, buf, sizeof buf);
        if (k > 0) {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(k));
        } else if (k == 0 || errno != EINTR) {
          close(fds[i].fd);
          (i == 0 ? out[0] : err[0]) = -1;
          --open_fds;
        }
      }
    }
    if (n == 3 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // A write may take only part of the data; the next one goes on from `written`.
      const ssize_t k = write(in[1], input.data() + written, std::min<size_t>(input.size() - written, 65536));
      if (k > 0) written += static_cast<size_t>(k);
      if (k < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written >= input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  // After a timeout all three may still be open, otherwise at most the input. They are closed
  // before the wait, so a child still reading its input gets end of file.
  for (int fd : {in[1], out[0], err[0]}) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (killed) {
    r.status = 128 + SIGKILL;
    r.err += "\n[test] killed after the time limit of " + std::to_string(timeout_s) + " s";
  } else {
    // For example, exit code 2 stays 2, and death by signal 11 gives 139.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return r;
}

RunResult vorlix(const std::vector<std::string>& args, const std::string& input, int timeout_s,
                 const std::vector<std::string>& env) {
  std::vector<std::string> argv{VORLIX_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input, timeout_s, env);
}

RunResult ffmpeg(const std::vector<std::string>& args, int timeout_s) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, "", timeout_s);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  // An empty file sets the fail bit of `s` only, and the result is an empty string.
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

Rgb decode_rgb(const std::filesystem::path& image) {
  // Size from ffprobe-free means: ask ffmpeg for a PAM-less raw dump plus the
  // size through a second, tiny run of showinfo would be slow; PPM carries it.
  // A file of this process's own: tests run in parallel, and the image may lie
  // in a folder that is not ours to write.
  static std::atomic<int> counter{0};
  const std::filesystem::path tmp = std::filesystem::temp_directory_path() /
      ("vorlix-decoded-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".ppm");
  const RunResult r = ffmpeg({"-i", image.string(), "-frames:v", "1", "-pix_fmt", "rgb24", "-f", "image2",
                              "-c:v", "ppm", tmp.string()});
  if (r.status != 0) throw std::runtime_error("ffmpeg cannot decode " + image.string() + ": " + r.err);
  const std::string d = read_file(tmp);
  std::filesystem::remove(tmp);
  std::istringstream in(d);
  std::string magic;
  int maxval = 0;
  Rgb img;
  in >> magic >> img.width >> img.height >> maxval;
  // Exactly one whitespace byte separates the header from the samples. Skipping more could swallow
  // samples that happen to look like whitespace. For "P6\n512 512\n255\n" the samples start at
  // offset 15.
  in.get();
  const size_t n = static_cast<size_t>(img.width) * img.height * 3;
  const size_t off = static_cast<size_t>(in.tellg());
  if (magic != "P6" || maxval != 255 || d.size() < off + n) throw std::runtime_error("bad PPM from ffmpeg");
  img.px.assign(d.begin() + static_cast<std::ptrdiff_t>(off), d.begin() + static_cast<std::ptrdiff_t>(off + n));
  return img;
}

// `select`, when not empty, needs one entry per pixel, at y * width + x. Each selected pixel adds
// three samples to the mean.
double psnr(const Rgb& a, const Rgb& b, const std::vector<bool>& select) {
  if (a.width != b.width || a.height != b.height) throw std::runtime_error("psnr: sizes differ");
  double se = 0;
  size_t count = 0;
  for (size_t i = 0; i < static_cast<size_t>(a.width) * a.height; ++i) {
    if (!select.empty() && !select[i]) continue;
    for (int c = 0; c < 3; ++c) {
      const double d = double(a.px[i * 3 + c]) - double(b.px[i * 3 + c]);
      se += d * d;
      ++count;
    }
  }
  if (count == 0) throw std::runtime_error("psnr: no pixels selected");
  const double mse = se / double(count);
  // Equal images would give infinity, so 99 stands for them and keeps comparisons and printed
  // values finite. A difference of 1 in every sample gives an error of 1 and about 48.13 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::string sample_png() { return std::string(VORLIX_DATA_DIR) + "/astronaut.png"; }

}  // namespace e2e
