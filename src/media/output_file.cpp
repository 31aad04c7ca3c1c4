#include "media/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vorlix::media {
namespace {

// The temporaries alive, for the signal handler. A slot is 0 free, 1 being
// filled or emptied, 2 holding a path the handler may unlink; the handler
// reads only slots in state 2, so it never sees a half-written path. More
// temporaries at once than slots are still removed by their OutputFile, just
// not from a signal handler.
constexpr int kSlots = 64;
constexpr std::size_t kSlotBytes = 4096;
struct TempSlot {
  std::atomic<int> state{0};
  char path[kSlotBytes];
};
TempSlot g_slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free);

void register_temp(const std::string& path) {
  if (path.size() >= kSlotBytes) return;
  for (TempSlot& slot : g_slots) {
    int expected = 0;
    if (slot.state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      std::memcpy(slot.path, path.c_str(), path.size() + 1);
      slot.state.store(2, std::memory_order_release);
      return;
    }
  }
}

void unregister_temp(const std::string& path) {
  for (TempSlot& slot : g_slots) {
    int expected = 2;
    if (!slot.state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
    if (std::strcmp(slot.path, path.c_str()) == 0) {
      slot.state.store(0, std::memory_order_release);
      return;
    }
    slot.state.store(2, std::memory_order_release);
  }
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
  // Close-on-exec: a child started meanwhile by another thread (ffmpeg) must
  // not inherit it.
  temp.fd = ::mkostemps(temp.path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (temp.fd < 0) throw std::runtime_error("cannot write '" + path + "': " + errno_text(errno));
  register_temp(temp.path);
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
    ::unlink(temp_.c_str());
    unregister_temp(temp_);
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
    ::unlink(temp_.c_str());
    unregister_temp(temp_);
    committed_ = true;
    throw std::runtime_error("cannot write '" + path_ + "': " + errno_text(e));
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp_.c_str());
    unregister_temp(temp_);
    committed_ = true;
    throw std::runtime_error("cannot replace '" + path_ + "': " + errno_text(e));
  }
  unregister_temp(temp_);
  committed_ = true;
}

void OutputFile::remove_temporaries_from_signal_handler() {
  for (TempSlot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) == 2) ::unlink(slot.path);
  }
}

void OutputFile::register_temporary(const std::string& path) { register_temp(path); }
void OutputFile::unregister_temporary(const std::string& path) { unregister_temp(path); }

}  // namespace vorlix::media
