#include "system/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace vorlix::sys {
namespace {

struct Registry {
  std::mutex mutex;
  std::set<std::string> temporaries;
  // The folder each temporary was made in, held open: a folder moved or
  // renamed meanwhile still loses its temporary, found through this.
  std::map<std::string, int> folders;
  std::set<pid_t> children;
  std::size_t renamed = 0;
};
// Never destroyed: abandon_outputs() may run while the program exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void register_temp(const std::string& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.temporaries.insert(path);
}

// The registry's lock held.
void forget_folder(Registry& r, const std::string& path) {
  if (const auto it = r.folders.find(path); it != r.folders.end()) {
    ::close(it->second);
    r.folders.erase(it);
  }
}

void unregister_temp(const std::string& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.temporaries.erase(path);
  forget_folder(r, path);
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The registry's lock held: the temporary removed from the folder it was
// made in, wherever that folder is now.
void unlink_temp(Registry& r, const std::string& path) {
  if (const auto it = r.folders.find(path); it != r.folders.end()) ::unlinkat(it->second, base_name(path).c_str(), 0);
  else ::unlink(path.c_str());
}

// The mode a new file gets. umask() can only be read by setting it, which
// would race other threads creating files; the kernel reports it here.
mode_t new_file_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return 0666 & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 0644;
}

std::string errno_text(int e) { return std::strerror(e); }

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A regular file that a rename over its name frees (its last link) is
// evicted inside rename(): its page cache dropped and its blocks freed, and
// on a file system mounted with `discard` the disk's discard of those blocks
// waited for; 4-6 ms of a 6 MB picture's rename here, mostly that wait. Held
// open (O_PATH: not opened for reading, no side effect on what the name
// holds), it is freed when that descriptor is closed instead, on a thread of
// its own while the program goes on and ends. Below a few MB that was not
// shown to pay (a 640x480 picture's 0.9 MB). -1 when nothing is held.
constexpr off_t kReleasedAside = 4 << 20;
constexpr std::size_t kMostHeld = 8;

int hold_replaced(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size < kReleasedAside) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One thread for all the files of a set of renames (a sequence's frames), in
// turn. The process's exit waits for its closes to finish.
void release_aside(std::vector<int> fds) {
  if (fds.empty()) return;
  const auto close_all = [](const std::vector<int>& held) {
    for (const int fd : held) ::close(fd);
  };
  try {
    std::thread(close_all, fds).detach();
  } catch (const std::system_error&) {
    close_all(fds);
  }
}

}  // namespace

Temporary create_temporary_beside(const std::string& path, const std::string& suffix, const struct stat* replaced) {
  if (path.empty() || path.back() == '/')
    throw std::runtime_error("cannot write '" + path + "': it names a directory");
  const std::string dir = directory_of(path);
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0)
    throw std::runtime_error("cannot write '" + path + "': directory '" + dir + "' " +
                             (errno == ENOENT ? std::string("does not exist") : errno_text(errno)));
  if (!S_ISDIR(dst.st_mode)) throw std::runtime_error("cannot write '" + path + "': '" + dir + "' is not a directory");

  Temporary temp;
  temp.path = (dir == "." && path.find('/') == std::string::npos ? std::string() : dir + "/") + "." +
              base_of(path) + ".vorlix-XXXXXX" + suffix;
  {
    // Made and registered under the lock, so a stop that takes it meanwhile
    // either finds the file or keeps it from being made.
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Close-on-exec: a child started meanwhile by another thread (ffmpeg)
    // must not inherit it.
    temp.fd = ::mkostemps(temp.path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (temp.fd < 0) throw std::runtime_error("cannot write '" + path + "': " + errno_text(errno));
    r.temporaries.insert(temp.path);
    const int folder = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) r.folders[temp.path] = folder;
  }
  // mkostemps makes the file private; the result gets the mode of the file it
  // replaces, or the mode a new file would get.
  ::fchmod(temp.fd, replaced ? (replaced->st_mode & 07777) : new_file_mode());
  return temp;
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
  if (path.empty()) throw std::runtime_error("output name is empty");
  if (path == "-") {
    fd_ = 1;
    in_place_ = true;
    return;
  }
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) throw std::runtime_error("cannot write '" + path + "': it is a directory");
  if (exists && !S_ISREG(st.st_mode)) {
    // A device, a FIFO or a terminal is written where it is: it cannot be
    // replaced, and truncating it means nothing.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) throw std::runtime_error("cannot open '" + path + "' for writing: " + errno_text(errno));
    in_place_ = true;
    return;
  }
  Temporary temp = create_temporary_beside(path, "", exists ? &st : nullptr);
  fd_ = temp.fd;
  temp_ = std::move(temp.path);
}

OutputFile::~OutputFile() {
  if (!temp_.empty() && !committed_) {
    ::close(fd_);
    remove_temporary(temp_);
  } else if (in_place_ && fd_ > 2) {
    ::close(fd_);
  }
}

void OutputFile::write(const void* data, std::size_t size) {
  if (committed_) throw std::logic_error("OutputFile::write after commit");
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot write '" + path_ + "': " + errno_text(errno));
    }
    if (n == 0) throw std::runtime_error("cannot write '" + path_ + "': nothing written");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void OutputFile::commit() {
  if (committed_) return;
  if (in_place_) {
    committed_ = true;
    return;
  }
  // close() reports write errors some file systems only find then.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int e = errno;
    remove_temporary(temp_);
    committed_ = true;
    throw std::runtime_error("cannot write '" + path_ + "': " + errno_text(e));
  }
  if (const int e = rename_into_place(temp_, path_); e != 0) {
    remove_temporary(temp_);
    committed_ = true;
    throw std::runtime_error("cannot replace '" + path_ + "': " + errno_text(e));
  }
  committed_ = true;
}

void remove_temporary(const std::string& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  unlink_temp(r, path);
  r.temporaries.erase(path);
  forget_folder(r, path);
}

bool folder_moved(const std::string& temp) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.folders.find(temp);
  if (it == r.folders.end()) return false;
  struct stat held {}, named {};
  if (::fstat(it->second, &held) != 0) return false;
  return ::stat(directory_of(temp).c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino;
}

void OutputFile::register_temporary(const std::string& path) { register_temp(path); }
void OutputFile::unregister_temporary(const std::string& path) { unregister_temp(path); }

int rename_into_place(const std::string& temp, const std::string& path) {
  int error = 0;
  rename_all_into_place({{temp, path}}, &error);
  return error;
}

std::size_t rename_all_into_place(const std::vector<std::pair<std::string, std::string>>& renames, int* error) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  *error = 0;
  std::size_t done = 0;
  std::vector<int> replaced;
  for (const auto& [temp, path] : renames) {
    // A few at most: each holds a descriptor until its turn to be closed.
    const int held = replaced.size() < kMostHeld ? hold_replaced(path) : -1;
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      *error = errno;
      if (held >= 0) ::close(held);
      break;
    }
    if (held >= 0) replaced.push_back(held);
    r.temporaries.erase(temp);
    forget_folder(r, temp);
    ++done;
  }
  if (done > 0) ++r.renamed;
  release_aside(std::move(replaced));
  return done;
}

void register_child(pid_t pid) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.children.insert(pid);
}

pid_t start_registered_child(const std::function<pid_t()>& spawn) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const pid_t pid = spawn();
  r.children.insert(pid);
  return pid;
}

bool wait_for_child(pid_t pid, int* status, bool hang) {
  // Waited for without reaping: until it is unregistered, the pid stays
  // ours (a zombie) and cannot be handed to another process.
  siginfo_t info {};
  for (;;) {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (hang ? 0 : WNOHANG)) == 0) break;
    if (errno != EINTR) {
      // Not our child, or already reaped: nothing to wait for.
      Registry& r = registry();
      std::lock_guard lock(r.mutex);
      r.children.erase(pid);
      *status = 0xff00;  // exit status 255: we cannot know
      return true;
    }
  }
  if (info.si_pid == 0) return false;  // still running
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.children.erase(pid);
  }
  while (::waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) {
      *status = 0xff00;
      break;
    }
  }
  return true;
}

std::size_t abandon_outputs() {
  Registry& r = registry();
  // Taken for good: no rename, registration or reaping happens after this.
  r.mutex.lock();
  for (const pid_t pid : r.children) ::kill(pid, SIGKILL);
  // Reaped before the temporaries go: a child that was opening its file
  // when it was killed cannot make it again afterwards.
  for (const pid_t pid : r.children) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (const std::string& temp : r.temporaries) unlink_temp(r, temp);
  return r.renamed;
}

}  // namespace vorlix::sys
