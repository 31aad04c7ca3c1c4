// Video files out through the ffmpeg program.
//
// ffmpeg is started with an argument vector (no shell), in its own process
// group so that a Ctrl-C reaches only us and we decide its fate. Frames go to
// its standard input as Y4M (YUV clips) or raw BGR24 (RGB24 clips); its
// standard error is read by a thread that keeps the last lines for the error
// message. ffmpeg writes a temporary beside the output that keeps the
// output's extension (ffmpeg picks the container by it); finish() renames it.
//
//   us --socket (frames)--> ffmpeg -i pipe:0 ... file:DIR/.NAME.vorlix-XXXXXX.EXT
//   us <--pipe (stderr)---- ffmpeg
//
// The frame channel is a socket pair rather than a pipe so that writes can
// use MSG_NOSIGNAL: a dead ffmpeg is an EPIPE error here, never a SIGPIPE,
// whatever the process does with that signal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "media/output_file.h"
#include "media/printable.h"
#include "media/video.h"

extern char** environ;

namespace vorlix::media {
namespace {

constexpr std::size_t kKeptErrorLines = 20;

std::string errno_text(int e) { return std::strerror(e); }

// The absolute path of `name` on PATH, or "" when it is not there.
std::string find_on_path(const std::string& name) {
  const char* env_path = std::getenv("PATH");
  std::string search;
  if (env_path) {
    search = env_path;
  } else {
    search.resize(256);
    const std::size_t n = ::confstr(_CS_PATH, search.data(), search.size());
    search.resize(n > 0 ? n - 1 : 0);
  }
  std::size_t start = 0;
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
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}



// ".mkv" of "out.mkv"; "" for "out" or ".hidden".
std::string extension_of(const std::string& base) {
  const std::size_t dot = base.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot);
}


class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// Keeps the last lines ffmpeg wrote to its standard error.
class ErrorTail {
 public:
  void feed(const char* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == '\n' || data[i] == '\r') {
        push_partial();
      } else if (partial_.size() < 4096) {
        partial_ += data[i];
      }
    }
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    push_partial();
    // One line, as every error is; escaped here, since a NUL from ffmpeg
    // would end the message's text.
    std::string out;
    for (const std::string& line : lines_) out += (out.empty() ? ": " : " | ") + printable(line);
    return out;
  }

 private:
  void push_partial() {
    if (partial_.empty()) return;
    lines_.push_back(std::move(partial_));
    partial_.clear();
    if (lines_.size() > kKeptErrorLines) lines_.pop_front();
  }
  std::mutex mutex_;
  std::deque<std::string> lines_;
  std::string partial_;
};

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                                  strsignal(WTERMSIG(status)) + ")";
  return "status " + std::to_string(status);
}

class FfmpegSink : public FrameSink {
 public:
  FfmpegSink(const std::string& path, const VideoInfo& vi, const SinkOptions& options) : path_(path), vi_(vi) {
    if (!vi.IsYV12() && !vi.IsRGB24())
      throw std::runtime_error("cannot write '" + path + "' with ffmpeg: only YV12, I420 and RGB24 clips");
    if (vi.IsYV12() && (vi.width % 2 != 0 || vi.height % 2 != 0))
      throw std::runtime_error("cannot write '" + path + "': a 4:2:0 clip needs an even width and height, not " +
                               std::to_string(vi.width) + "x" + std::to_string(vi.height) +
                               " (an RGB24 clip, --format rgb24, can be written at this size)");
    const std::string ffmpeg = find_on_path("ffmpeg");
    if (ffmpeg.empty()) throw std::runtime_error("ffmpeg not found on PATH: install it (Debian: apt-get install ffmpeg)");

    if (vi.IsYV12()) header_ = y4m_header(options.meta);
    make_target();
    try {
      start(ffmpeg, options);
    } catch (...) {
      remove_temp();
      throw;
    }
  }

  ~FfmpegSink() override {
    if (pid_ > 0) {
      frames_.reset();
      stop_child();
    }
    if (reader_.joinable()) reader_.join();
    remove_temp();
  }

  void write(const PVideoFrame& frame) override {
    if (finished_) throw std::runtime_error("'" + path_ + "': frame written after finish()");
    // A frame of another size would shift every frame after it in the stream.
    if (!frame || frame->GetRowSize() != vi_.RowSize() || frame->GetHeight() != vi_.height)
      throw std::runtime_error("'" + path_ + "': a frame does not match the clip's size");
    // The frame is gathered into one buffer (kept from frame to frame) and
    // sent at once: a send per row would be thousands of system calls a frame.
    buffer_.assign(header_.begin(), header_.end());
    header_.clear();
    auto append = [this](const unsigned char* row, int size) { buffer_.insert(buffer_.end(), row, row + size); };
    if (vi_.IsRGB24()) {
      // Our RGB24 frames are stored bottom row first; rawvideo is top row first.
      for (int y = frame->GetHeight() - 1; y >= 0; --y)
        append(frame->GetReadPtr() + static_cast<std::ptrdiff_t>(y) * frame->GetPitch(), frame->GetRowSize());
    } else {
      static constexpr char kFrame[] = "FRAME\n";
      buffer_.insert(buffer_.end(), kFrame, kFrame + sizeof kFrame - 1);
      // Y4M carries Y, then U (Cb), then V (Cr), whatever the clip's plane order.
      for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
        const unsigned char* p = frame->GetReadPtr(plane);
        for (int y = 0; y < frame->GetHeight(plane); ++y)
          append(p + static_cast<std::ptrdiff_t>(y) * frame->GetPitch(plane), frame->GetRowSize(plane));
      }
    }
    send_all(buffer_.data(), buffer_.size());
  }

  void finish() override {
    if (finished_) return;
    finished_ = true;
    if (!header_.empty()) send_all(header_.data(), header_.size());  // a clip of no frames
    frames_.reset();  // end of input: ffmpeg finishes the file and exits
    const int status = wait_child();
    if (reader_.joinable()) reader_.join();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      remove_temp();
      throw std::runtime_error("ffmpeg failed writing '" + path_ + "' (" + describe_status(status) + ")" +
                               errors_.text());
    }
    if (!temp_.empty()) {
      // An ffmpeg that took every frame and wrote nothing has failed too.
      struct stat st {};
      if (::stat(temp_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        const bool missing = ::stat(temp_.c_str(), &st) != 0;
        remove_temp();
        throw std::runtime_error("ffmpeg wrote nothing for '" + path_ + "' (" + describe_status(status) + ", " +
                                 (missing ? "its file is gone" : "its file is empty") + ")" + errors_.text());
      }
      if (const int e = rename_into_place(temp_, path_); e != 0) {
        remove_temp();
        throw std::runtime_error("cannot rename the temporary of '" + path_ + "' to it: " + errno_text(e));
      }
      temp_.clear();
    }
  }

 private:
  // The file ffmpeg writes: a temporary beside the output, or the output
  // itself when it exists and is not a regular file (/dev/null, a FIFO).
  void make_target() {
    struct stat st {};
    const bool exists = ::stat(path_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) throw std::runtime_error("cannot write '" + path_ + "': it is a directory");
    if (exists && !S_ISREG(st.st_mode)) {
      target_ = path_;
      return;
    }
    const std::size_t slash = path_.find_last_of('/');
    const std::string ext = extension_of(slash == std::string::npos ? path_ : path_.substr(slash + 1));
    // The extension stays last: ffmpeg picks the container by it.
    Temporary temp = create_temporary_beside(path_, ext, exists ? &st : nullptr);
    ::close(temp.fd);
    temp_ = std::move(temp.path);
    target_ = temp_;
  }

  void remove_temp() {
    if (!temp_.empty()) {
      ::unlink(temp_.c_str());
      OutputFile::unregister_temporary(temp_);
    }
    temp_.clear();
  }

  std::vector<std::string> arguments(const std::string& ffmpeg, const SinkOptions& options) const {
    std::vector<std::string> args = {ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    if (vi_.IsRGB24()) {
      const std::string size = std::to_string(vi_.width) + "x" + std::to_string(vi_.height);
      const std::string rate = std::to_string(vi_.fps_numerator) + "/" + std::to_string(vi_.fps_denominator);
      args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "bgr24", "-s", size, "-r", rate});
    } else {
      args.insert(args.end(), {"-f", "yuv4mpegpipe"});
    }
    args.insert(args.end(), {"-i", "pipe:0"});
    args.insert(args.end(), options.encoder_args.begin(), options.encoder_args.end());
    // "file:" makes a name that starts with '-' or holds ':' a plain file.
    args.push_back("file:" + target_);
    return args;
  }

  void start(const std::string& ffmpeg, const SinkOptions& options) {
    int frames[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, frames) != 0)
      throw std::runtime_error("cannot start ffmpeg: " + errno_text(errno));
    Fd frames_ours(frames[0]), frames_theirs(frames[1]);
    // ffmpeg only reads the frame channel.
    ::shutdown(frames_ours.get(), SHUT_RD);
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) throw std::runtime_error("cannot start ffmpeg: " + errno_text(errno));
    Fd errors_ours(errors[0]), errors_theirs(errors[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> actions_owner(
        &actions, posix_spawn_file_actions_destroy);
    posix_spawn_file_actions_adddup2(&actions, frames_theirs.get(), 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors_theirs.get(), 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attr_owner(&attr, posix_spawnattr_destroy);
    // Its own process group (Ctrl-C is ours to handle), default signal
    // dispositions (we may ignore SIGPIPE; ffmpeg should not inherit that),
    // and no signals blocked.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const std::vector<std::string> args = arguments(ffmpeg, options);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, ffmpeg.c_str(), &actions, &attr, argv.data(), environ);
    if (rc != 0) throw std::runtime_error("cannot start '" + ffmpeg + "': " + errno_text(rc));
    register_child(pid);
    pid_ = pid;
    frames_ = std::move(frames_ours);
    errors_fd_ = std::move(errors_ours);
    // Our copies of ffmpeg's ends close here, so its exit gives us EOF/EPIPE.
    try {
      reader_ = std::thread([this] { read_errors(); });
    } catch (...) {
      frames_.reset();
      stop_child();
      throw;
    }
  }

  void read_errors() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(errors_fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      errors_.feed(buffer, static_cast<std::size_t>(n));
    }
    errors_fd_.reset();
  }

  std::string y4m_header(const StreamMeta& meta) const {
    // Only a 4:2:0 tag describes our planes; any other is not this stream's.
    const std::string chroma = meta.y4m_chroma.rfind("420", 0) == 0 ? meta.y4m_chroma : "420jpeg";
    const std::string interlace = meta.y4m_interlace.empty() ? "p" : meta.y4m_interlace;
    std::string header = "YUV4MPEG2 W" + std::to_string(vi_.width) + " H" + std::to_string(vi_.height) + " F" +
                         std::to_string(vi_.fps_numerator) + ":" + std::to_string(vi_.fps_denominator) + " I" +
                         interlace;
    if (vi_.sar_num > 0 && vi_.sar_den > 0)
      header += " A" + std::to_string(vi_.sar_num) + ":" + std::to_string(vi_.sar_den);
    header += " C" + chroma + "\n";
    return header;
  }

  void send_all(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::send(frames_.get(), p, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        fail_while_writing(e);
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  // ffmpeg stopped reading: it failed (or was killed); its status and its
  // own words say why.
  [[noreturn]] void fail_while_writing(int e) {
    finished_ = true;
    frames_.reset();
    const int status = wait_child();
    if (reader_.joinable()) reader_.join();
    remove_temp();
    // EPIPE or ECONNRESET: ffmpeg closed its end, which its status explains.
    const std::string cause = e == EPIPE || e == ECONNRESET ? describe_status(status)
                                                            : errno_text(e) + ", " + describe_status(status);
    const std::string what = "ffmpeg stopped reading frames for '" + path_ + "' (" + cause + ")";
    throw std::runtime_error(what + errors_.text());
  }

  int wait_child() {
    int status = 0;
    wait_for_child(pid_, &status, true);
    pid_ = -1;
    return status;
  }

  // Without finish(), the output is abandoned: ffmpeg is told to stop, then
  // killed if it has not within a short grace, and always reaped.
  void stop_child() {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int status = 0;
    for (;;) {
      if (wait_for_child(pid_, &status, false)) {
        pid_ = -1;
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    wait_child();
  }

  std::string path_;
  VideoInfo vi_;
  std::string temp_;    // "" when there is none (written in place, or renamed)
  std::string target_;  // what ffmpeg writes
  std::string header_;  // Y4M stream header, until sent
  std::vector<unsigned char> buffer_;  // the bytes of one frame
  pid_t pid_ = -1;
  Fd frames_;
  Fd errors_fd_;
  ErrorTail errors_;
  std::thread reader_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<FrameSink> open_video_sink(const std::string& path, const VideoInfo& vi, const SinkOptions& options,
                                           IScriptEnvironment*) {
  return std::make_unique<FfmpegSink>(path, vi, options);
}

}  // namespace vorlix::media
