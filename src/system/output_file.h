// An output that never clobbers: a regular file (or a name not yet taken) is
// written to a temporary beside it and renamed over it by commit(); an
// existing non-regular file (/dev/null, a FIFO, a terminal) is written in
// place. Destroying without commit() removes the temporary.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vorlix::sys {

// A private temporary beside `path`, in which `path` is written whole before
// it is renamed over it: DIR/.NAME.vorlix-XXXXXX followed by `suffix`, opened
// close-on-exec, given the mode of the file it replaces (`replaced`, or null
// for a new file: the mode a new file gets), and registered for removal by
// abandon_outputs(). Throws std::runtime_error naming `path` (a missing
// folder, a name that is a directory).
struct Temporary {
  int fd = -1;
  std::string path;
};
Temporary create_temporary_beside(const std::string& path, const std::string& suffix, const struct stat* replaced);

class OutputFile {
 public:
  // "-" is standard output. Throws std::runtime_error naming the file.
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Throws std::runtime_error (a full disk, a closed pipe).
  void write(const void* data, std::size_t size);
  void commit();
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // Temporaries made elsewhere (by ffmpeg, say) that abandon_outputs()
  // removes too, until they are unregistered.
  static void register_temporary(const std::string& path);
  static void unregister_temporary(const std::string& path);

 private:
  std::string path_, temp_;
  int fd_ = -1;
  bool committed_ = false;
  bool in_place_ = false;
};

// What a run has on disk before it succeeds, known in one place so that a
// signal can end the run at once, at any point, and leave what was there
// before: the temporaries of every output alive and the programs (ffmpeg)
// writing them. A temporary reaches its final name only through these
// renames, which take the same lock as abandon_outputs(); once that has
// begun none can happen.

// Removes a temporary and unregisters it: from the folder it was made in,
// even when that folder has been moved or renamed since.
void remove_temporary(const std::string& path);
// Whether the folder a temporary was made in no longer stands at its name
// (moved, renamed or removed while the output was written).
bool folder_moved(const std::string& temp);

// Renames `temp` over `path`; 0, or the errno of the failure. Blocks for good
// once abandon_outputs() has begun. A large file the rename frees is freed
// on a thread of its own, which the process's exit waits for.
int rename_into_place(const std::string& temp, const std::string& path);
// Renames each pair's temporary over its path, in order, as one step that an
// abandon_outputs() never interrupts: it comes before or after all of them.
// Stops at the first failure: returns how many were renamed, and its errno in
// `*error` (0 when all were).
std::size_t rename_all_into_place(const std::vector<std::pair<std::string, std::string>>& renames, int* error);
// A child process writing an output, ended by abandon_outputs(). It stays
// registered until it has exited and before it is reaped (see
// wait_for_child), so the pid abandon_outputs() kills is never a stranger's.
void register_child(pid_t pid);
// Runs `spawn` (which starts a child and returns its pid, or throws) and
// registers the child, as one step that abandon_outputs() comes before or
// after: a child is never running unknown to it.
pid_t start_registered_child(const std::function<pid_t()>& spawn);
// Waits for a registered child to exit (with WNOHANG: only if it has), then
// unregisters and reaps it. Returns true with its status once it has exited.
bool wait_for_child(pid_t pid, int* status, bool hang);
// Kills every registered child, removes every registered temporary and
// keeps every rename from happening; for a run that ends now (_exit follows).
// Returns how many outputs were renamed into place before, so a message can
// say what is on disk.
std::size_t abandon_outputs();

}  // namespace vorlix::sys
