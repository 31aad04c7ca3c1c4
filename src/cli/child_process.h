// Programs whose output the cluster commands read (ffmpeg's frames, sbatch's
// job ids, scontrol's job states): always started with an argument vector,
// never through a shell. (media/child_process.h has the programs we feed.)
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace vorlix::cli {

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

}  // namespace vorlix::cli
