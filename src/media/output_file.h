// An output that never clobbers: a regular file (or a name not yet taken) is
// written to a temporary beside it and renamed over it by commit(); an
// existing non-regular file (/dev/null, a FIFO, a terminal) is written in
// place. Destroying without commit() removes the temporary.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace vorlix::media {

// A private temporary beside `path`, in which `path` is written whole before
// it is renamed over it: DIR/.NAME.vorlix-XXXXXX followed by `suffix`, opened
// close-on-exec, given the mode of the file it replaces (`replaced`, or null
// for a new file: the mode a new file gets), and registered for removal by
// the signal handler. Throws std::runtime_error naming `path` (a missing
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

  // The temporaries of every OutputFile alive, removed by a signal handler
  // (async-signal-safe).
  static void remove_temporaries_from_signal_handler();
  // Temporaries made elsewhere (by ffmpeg, say) that the signal handler
  // removes too, until they are unregistered.
  static void register_temporary(const std::string& path);
  static void unregister_temporary(const std::string& path);

 private:
  std::string path_, temp_;
  int fd_ = -1;
  bool committed_ = false;
  bool in_place_ = false;
};

}  // namespace vorlix::media
