// Child processes through media's spawn_program: standard input from
// /dev/null, outputs collected or read as they come.
#include "cli/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "system/child_process.h"
#include "system/output_file.h"

namespace vorlix::cli {
namespace {

// Of a program's error output only this much of the end is kept.
constexpr std::size_t kKeptError = 4096;

void keep_tail(std::string& s, const char* data, std::size_t n) {
  s.append(data, n);
  if (s.size() > 2 * kKeptError) s.erase(0, s.size() - kKeptError);
}

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  int take_read() { return std::exchange(fd[0], -1); }
};

int wait_for(pid_t pid) {
  int status = 0;
  media::wait_for_child(pid, &status, true);
  return status;
}

// Starts argv with stdout and stderr on the write ends of the given pipes.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd, bool own_group) {
  if (argv.empty()) throw std::logic_error("spawn: no program");
  const std::string program = argv[0].find('/') != std::string::npos ? argv[0] : media::find_on_path(argv[0]);
  if (program.empty()) throw std::runtime_error(argv[0] + " not found on PATH");
  return media::spawn_program(program, argv, -1, out_fd, err_fd, own_group);
}

}  // namespace

bool ChildResult::ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string ChildResult::describe() const { return media::describe_status(status); }

ChildResult run_program(const std::vector<std::string>& argv, const std::atomic<bool>* cancel,
                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const bool watched = cancel || limit.count() > 0;
  Pipe out, err;
  const pid_t pid = spawn(argv, out.fd[1], err.fd[1], false);
  ::close(std::exchange(out.fd[1], -1));
  ::close(std::exchange(err.fd[1], -1));
  ChildResult result;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    const bool cancelled = cancel && cancel->load();
    if (cancelled || (limit.count() > 0 && std::chrono::steady_clock::now() >= deadline)) {
      // Only asked for an answer: nothing of it needs an orderly end.
      ::kill(pid, SIGKILL);
      result.status = wait_for(pid);
      result.cancelled = cancelled;
      result.timed_out = !cancelled;
      return result;
    }
    const int ready = ::poll(fds, 2, watched ? 100 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      if (i == 0) sinks[0]->append(buffer, static_cast<std::size_t>(n));
      else keep_tail(*sinks[1], buffer, static_cast<std::size_t>(n));
    }
  }
  result.status = wait_for(pid);
  return result;
}

ChildReader::ChildReader(const std::vector<std::string>& argv) {
  Pipe out, err;
  // Registered: a run stopped by a signal kills it with the outputs' writers,
  // rather than leave it to an EPIPE it may never meet (a reader stopped or
  // deep in a frame).
  pid_ = media::start_registered_child([&] { return spawn(argv, out.fd[1], err.fd[1], true); });
  out_fd_ = out.take_read();
  err_fd_ = err.take_read();
  // The write ends close with the pipes here: the child's exit gives us EOF.
  try {
    err_reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(err_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        keep_tail(err_, buffer, static_cast<std::size_t>(n));
      }
    });
  } catch (...) {
    stop();
    throw;
  }
}

ChildReader::~ChildReader() {
  if (pid_ > 0) stop();
  if (err_reader_.joinable()) err_reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool ChildReader::read_exact(void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(out_fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("cannot read from a child process: ") + std::strerror(errno));
    if (n == 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ChildResult ChildReader::finish() {
  ChildResult result;
  ::close(std::exchange(out_fd_, -1));
  result.status = wait_for(std::exchange(pid_, -1));
  if (err_reader_.joinable()) err_reader_.join();
  result.err = err_;
  return result;
}

// Without finish() the program's work is abandoned.
void ChildReader::stop() {
  if (out_fd_ >= 0) ::close(std::exchange(out_fd_, -1));
  media::end_child(std::exchange(pid_, -1));
}

}  // namespace vorlix::cli
