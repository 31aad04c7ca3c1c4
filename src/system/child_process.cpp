/*
 * Runs other programs through posix_spawn, feeds or reads them over sockets and pipes, and
 * collects their wait status. Every start ends in spawn_program; ChildProcess, ChildReader and
 * run_program differ in the descriptors they hand it. End of file drives the control flow: our
 * copies of the child's ends are closed after the start, so a reader stops once the child's side
 * is gone. Both classes drain standard error on a thread, whose text is complete only after the
 * join. A pid_ of -1 means there is no child left to signal or reap.
 */
#include "system/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "system/output_file.h"
#include "system/printable.h"

extern char** environ;

namespace vorlix::sys {
namespace {

constexpr std::size_t kKeptErrorLines = 20;

std::string errno_text(int e) { return std::strerror(e); }

// Of a program's error output only this much of the end is kept.
constexpr std::size_t kKeptError = 4096;

void keep_tail(std::string& s, const char* data, std::size_t n) {
  // Trims only past twice the limit, so that a long output does not cost an erase at each read. A
  // string of 8200 bytes drops to its last 4096; one of 8192 is left whole.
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
  // Hands the read end to the caller, who must close it; the -1 left behind makes the destructor
  // skip it.
  int take_read() { return std::exchange(fd[0], -1); }
};

int wait_for(pid_t pid) {
  int status = 0;
  wait_for_child(pid, &status, true);
  return status;
}

// Starts argv with stdout and stderr on the write ends of the given pipes.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd, bool own_group) {
  if (argv.empty()) throw std::logic_error("spawn: no program");
  // A name with a slash is taken as given, a bare one is looked up; either way the child sees
  // argv[0] unchanged.
  const std::string program = argv[0].find('/') != std::string::npos ? argv[0] : find_on_path(argv[0]);
  if (program.empty()) throw std::runtime_error(argv[0] + " not found on PATH");
  return spawn_program(program, argv, -1, out_fd, err_fd, own_group);
}


}  // namespace

std::string find_on_path(const std::string& name) {
  const char* env_path = std::getenv("PATH");
  std::string search;
  if (env_path) {
    search = env_path;
  } else {
    search.resize(256);
    const std::size_t n = ::confstr(_CS_PATH, search.data(), search.size());
    // confstr counts the closing NUL in its result, hence n - 1; 0 leaves nothing to search.
    search.resize(n > 0 ? n - 1 : 0);
  }
  std::size_t start = 0;
  // For "/bin:/usr/bin" (13 characters) start goes 0, 5, 14, and 14 ends the loop.
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    const std::string dir = search.substr(start, end - start);
    start = end + 1;
    // An empty entry would mean the current folder: never a place to pick
    // up a program from.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    // The regular-file test matters because a directory can pass the X_OK check too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                                  strsignal(WTERMSIG(status)) + ")";
  return "status " + std::to_string(status);
}

ChildProcess::Fd& ChildProcess::Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void ChildProcess::Fd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

pid_t spawn_program(const std::string& program, const std::vector<std::string>& args, int in_fd, int out_fd,
                    int err_fd, bool own_group) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> actions_owner(
      &actions, posix_spawn_file_actions_destroy);
  const int fds[3] = {in_fd, out_fd, err_fd};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      // The copy dup2 makes is not close-on-exec, unlike the pipes and sockets opened here, so the
      // child keeps 0, 1 and 2 while the originals close at its exec.
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attr_owner(&attr, posix_spawnattr_destroy);
  // Default signal dispositions (we may ignore SIGPIPE; a child should not
  // inherit that) and no signals blocked; in a group of its own, Ctrl-C is
  // ours to handle and we decide the child's fate.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // An attribute takes effect only if its flag is set; setting the value alone does nothing.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  if (own_group) {
    // Group 0 makes the child's own pid its group id.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error("cannot start '" + program + "': " + errno_text(rc));
  return pid;
}

// Polls every 10 ms for up to two seconds, then kills and blocks until the child is reaped. The
// pid must be positive, since kill reads 0 and -1 as whole sets of processes. Only this process is
// signalled, not its group.
void end_child(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  for (;;) {
    if (wait_for_child(pid, &status, false)) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  wait_for_child(pid, &status, true);
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
  // Keeps the last path component: "/usr/bin/ffmpeg" gives "ffmpeg". Without a slash, rfind's npos
  // plus 1 wraps to 0 and the whole name stays.
  const std::string what = "cannot start " + (args.empty() ? program : args[0].substr(args[0].rfind('/') + 1));
  int input[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
    throw std::runtime_error(what + ": " + errno_text(errno));
  // Owned at once, so that a throw further down closes both ends.
  Fd input_ours(input[0]), input_theirs(input[1]);
  // The child only reads its input.
  ::shutdown(input_ours.get(), SHUT_RD);
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) throw std::runtime_error(what + ": " + errno_text(errno));
  Fd errors_ours(errors[0]), errors_theirs(errors[1]);

  // What we feed writes an output: a run that is abandoned ends it too.
  const pid_t pid = start_registered_child(
      [&] { return spawn_program(program, args, input_theirs.get(), -1, errors_theirs.get(), true); });
  pid_ = pid;
  input_ = std::move(input_ours);
  errors_fd_ = std::move(errors_ours);
  // Our copies of the child's ends close here, so its exit gives us EOF/EPIPE.
  try {
    // Started last, because read_errors uses errors_fd_. If this throws, the destructor does not
    // run, so the handler has to end the child itself.
    reader_ = std::thread([this] { read_errors(); });
  } catch (...) {
    input_.reset();
    end_child(std::exchange(pid_, -1));
    throw;
  }
}

// The child must be ended before the join: the reader thread leaves its loop only when the error
// pipe closes. After finish() nothing is left to do here.
ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    input_.reset();
    end_child(std::exchange(pid_, -1));
  }
  if (reader_.joinable()) reader_.join();
}

int ChildProcess::send(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // May take only part of the data: if 65536 of 100000 bytes go out, the next turn sends the
    // other 34464. When an error is returned, earlier parts may already have been delivered.
    const ssize_t n = ::send(input_.get(), p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int ChildProcess::finish() {
  // The order matters: a child reading to the end of its input would not exit while this is open.
  // Joining after the wait lets error_lines() see all that was written.
  input_.reset();
  const int status = wait();
  if (reader_.joinable()) reader_.join();
  return status;
}

std::string ChildProcess::error_lines() {
  std::lock_guard<std::mutex> lock(errors_mutex_);
  // Includes a last line that had no newline. Called while the child is still writing, this cuts
  // the current line in two.
  push_partial();
  // One line, as every error is; escaped here, since a NUL from the child
  // would end the message's text.
  std::string out;
  for (std::string line : error_lines_) {
    // ffmpeg ends some lines with " -- " and a reason it may leave empty.
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // "Conversion failed -- " has lost its space by now and becomes "Conversion failed"; a line of
    // just " -- " ends up empty and is left out.
    if (line.size() >= 3 && line.compare(line.size() - 3, 3, " --") == 0) line.resize(line.size() - 3);
    if (!line.empty()) out += (out.empty() ? ": " : " | ") + printable(line);
  }
  return out;
}

// Body of the reader thread. It alone uses errors_fd_ while it runs, so the mutex covers only the
// collected lines.
void ChildProcess::read_errors() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(errors_fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    feed_errors(buffer, static_cast<std::size_t>(n));
  }
  errors_fd_.reset();
}

void ChildProcess::feed_errors(const char* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(errors_mutex_);
  for (std::size_t i = 0; i < size; ++i) {
    // A carriage return ends a line too, so progress text rewritten in place comes out as separate
    // lines. In "\r\n" the second character finds partial_ empty and adds nothing.
    if (data[i] == '\n' || data[i] == '\r') {
      push_partial();
    } else if (partial_.size() < 4096) {
      partial_ += data[i];
    }
  }
}

void ChildProcess::push_partial() {
  if (partial_.empty()) return;
  error_lines_.push_back(std::move(partial_));
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  partial_.clear();
  if (error_lines_.size() > kKeptErrorLines) error_lines_.pop_front();
}

int ChildProcess::wait() {
  if (pid_ <= 0) return status_;
  wait_for_child(pid_, &status_, true);
  // Once reaped, the number may be given to another process, so it is forgotten here.
  pid_ = -1;
  return status_;
}

bool ChildResult::ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string ChildResult::describe() const { return describe_status(status); }

ChildResult run_program(const std::vector<std::string>& argv, const std::atomic<bool>* cancel,
                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // With neither a flag nor a limit to look at, poll can sleep until output arrives.
  const bool watched = cancel || limit.count() > 0;
  Pipe out, err;
  // Stays in our process group, so a Ctrl-C at the terminal reaches it as well. Our write ends
  // close right after, or the pipes would never report their end.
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
    // Cancelling wins when both apply, so just one of the two result flags is set. With a limit of
    // 250 ms a silent program is checked at about 0, 100, 200 and 300 ms, and killed at the last.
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
        // poll skips negative descriptors. This is a copy, so Pipe still closes the real one.
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      // Standard output is the answer and is kept whole; of standard error just the tail is.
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
  pid_ = start_registered_child([&] { return spawn(argv, out.fd[1], err.fd[1], true); });
  out_fd_ = out.take_read();
  err_fd_ = err.take_read();
  // The write ends close with the pipes here: the child's exit gives us EOF.
  try {
    // Drained on a thread, or a child with a full error pipe would block while we wait for its
    // standard output. err_ needs no lock, as finish() reads it only after the join.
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

// err_fd_ is closed after the join because the thread reads from it until then.
ChildReader::~ChildReader() {
  if (pid_ > 0) stop();
  if (err_reader_.joinable()) err_reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool ChildReader::read_exact(void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    // A pipe may return less than asked: 6000 bytes can come as 4096 and then 1904. At an early
    // end the bytes already read stay in data.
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
  // Our read end is closed by now, so a program still writing gets SIGPIPE, at its default in the
  // child, instead of blocking on a full pipe. To be called once, as it gives up both pid_ and
  // out_fd_.
  result.status = wait_for(std::exchange(pid_, -1));
  if (err_reader_.joinable()) err_reader_.join();
  result.err = err_;
  return result;
}

// Without finish() the program's work is abandoned.
void ChildReader::stop() {
  if (out_fd_ >= 0) ::close(std::exchange(out_fd_, -1));
  end_child(std::exchange(pid_, -1));
}

}  // namespace vorlix::sys
