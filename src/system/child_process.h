// Other programs, always started with an argument vector (never through a
// shell): those we feed (ChildProcess: ffmpeg writing an output) and those
// whose output we read (run_program, ChildReader: ffmpeg's decoded frames,
// sbatch's job ids, scontrol's job states).
//
// A program we feed runs in its own process group so that a Ctrl-C reaches
// only us and we decide its fate. Its standard input is a stream we write,
// its standard output /dev/null; a thread reads its standard error and keeps
// the last lines for our messages.
//
//   us --socket (bytes)--> child's standard input
//   us <--pipe (stderr)--- child
//
// The input channel is a socket pair rather than a pipe so that writes can
// use MSG_NOSIGNAL: a dead child is an EPIPE error here, never a SIGPIPE,
// whatever the process does with that signal.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorlix::sys {

// The absolute path of `name` on PATH (empty entries, the current folder,
// skipped), or "" when it is not there.
std::string find_on_path(const std::string& name);

// "exit status 1", "killed by signal 9 (Killed)".
std::string describe_status(int status);

// Starts `program` with `args` (args[0] included), the default signal
// dispositions and no signal blocked; its standard input, output and error
// are the descriptors given (-1: /dev/null), and with `own_group` it leads a
// process group of its own. Throws std::runtime_error.
pid_t spawn_program(const std::string& program, const std::vector<std::string>& args, int in_fd, int out_fd,
                    int err_fd, bool own_group);

// Ends a child whose work is abandoned: told to stop (SIGTERM), killed if it
// has not within a short grace, and always reaped.
void end_child(pid_t pid);

class ChildProcess {
 public:
  // Starts `program` with `args` (args[0] included) in its own process
  // group. Throws std::runtime_error.
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  // A child still running is abandoned (end_child).
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all of `data` to its standard input: 0, or the errno of a write
  // that failed (EPIPE, ECONNRESET: it stopped reading).
  int send(const void* data, std::size_t size);
  // Closes its standard input (the end of what it reads) and waits for it to
  // exit: its wait status (the same again on a later call).
  int finish();
  // The last lines it wrote to its standard error, for the end of a
  // one-line message: ": FIRST | SECOND | ...", escaped; "" for none.
  std::string error_lines();

 private:
  class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    int get() const { return fd_; }
    void reset();

   private:
    int fd_ = -1;
  };

  void read_errors();
  void feed_errors(const char* data, std::size_t size);
  void push_partial();  // error mutex held
  int wait();

  pid_t pid_ = -1;
  int status_ = 0;  // once reaped
  Fd input_;
  Fd errors_fd_;
  std::thread reader_;
  std::mutex errors_mutex_;
  std::deque<std::string> error_lines_;
  std::string partial_;
};

struct ChildResult {
  int status = 0;    // as waitpid reports it
  std::string out;   // standard output
  std::string err;   // standard error
  bool cancelled = false;  // stopped because `cancel` was set
  bool timed_out = false;  // stopped because it took longer than allowed
  bool ok() const;   // exited with status 0
  std::string describe() const;  // "exit status 1", "killed by signal 9 (Killed)"
};

// Runs argv[0] (a path, or a name looked up on PATH) with standard input from
// /dev/null and waits for it, collecting both outputs. Once `cancel` is set
// (it is looked at every tenth of a second), or after `limit` (zero: no
// limit), the program is killed and the result says so. Throws
// std::runtime_error when the program is not found or cannot start.
ChildResult run_program(const std::vector<std::string>& argv, const std::atomic<bool>* cancel = nullptr,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(0));

// A program whose standard output is read as it comes (frames from ffmpeg);
// its standard error is kept for the error message. Destroying it before
// finish() stops the program and reaps it; so does a run ended by a signal
// (abandon_outputs).
class ChildReader {
 public:
  explicit ChildReader(const std::vector<std::string>& argv);
  ~ChildReader();
  ChildReader(const ChildReader&) = delete;
  ChildReader& operator=(const ChildReader&) = delete;

  // Reads exactly `size` bytes; false at the end of the output (a partial
  // read at the end is also false). Throws std::runtime_error on a read error.
  bool read_exact(void* data, std::size_t size);
  // Closes our end, waits for the program and returns its result (standard
  // output is not collected here).
  ChildResult finish();

 private:
  void stop();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string err_;
  std::thread err_reader_;
};

}  // namespace vorlix::sys
