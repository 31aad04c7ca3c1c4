// An output that never clobbers: a regular file (or a name not yet taken) is
// written to a temporary beside it and renamed over it by commit(); an
// existing non-regular file (/dev/null, a FIFO, a terminal) is written in
// place. Destroying without commit() removes the temporary.
#pragma once

#include <cstdio>
#include <string>

namespace vorlix::media {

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
