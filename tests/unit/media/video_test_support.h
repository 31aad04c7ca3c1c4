// Helpers of the video and conversion tests: a scratch folder, running the
// ffmpeg tools (the independent reference) without a shell, in-memory clips.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/avisynth.h"
#include "media/source_clip.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vorlix::media::testing {

using ScratchDir = vorlix::test::TempDir;

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
};

// Runs a program found on PATH with an argument vector; its standard output
// is returned, its standard error discarded. The child is always reaped.
inline RunResult run_program(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  RunResult result;
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot run " + args[0]);
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Runs ffmpeg quietly; throws when it fails (a fixture that could not be made).
inline void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"});
  if (run_program(args).status != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    throw std::runtime_error("fixture command failed: " + line);
  }
}

// One value of ffprobe's first video stream ("nb_read_frames", "r_frame_rate", ...).
inline std::string probe(const std::string& file, const std::string& entry, bool count_frames = false) {
  std::vector<std::string> args = {"ffprobe", "-v", "error", "-select_streams", "v:0"};
  if (count_frames) args.push_back("-count_frames");
  args.insert(args.end(), {"-show_entries", "stream=" + entry, "-of", "default=nw=1:nk=1", "file:" + file});
  std::string out = run_program(args).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A clip over frames held in memory.
class FramesClip : public SourceClip {
 public:
  FramesClip(const VideoInfo& info, std::vector<PVideoFrame> frames) : SourceClip(info), frames_(std::move(frames)) {
    vi.num_frames = static_cast<int>(frames_.size());
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment*) override {
    return frames_[static_cast<std::size_t>(std::clamp(n, 0, vi.num_frames - 1))];
  }

 private:
  std::vector<PVideoFrame> frames_;
};

// The picture of one plane, rows packed.
inline std::vector<unsigned char> plane_bytes(const PVideoFrame& f, int plane) {
  std::vector<unsigned char> out;
  for (int y = 0; y < f->GetHeight(plane); ++y) {
    const unsigned char* row = f->GetReadPtr(plane) + static_cast<std::ptrdiff_t>(y) * f->GetPitch(plane);
    out.insert(out.end(), row, row + f->GetRowSize(plane));
  }
  return out;
}

// A planar 4:2:0 frame as ffmpeg's rawvideo yuv420p lays it out: Y, U, V.
inline std::vector<unsigned char> yuv420p_bytes(const PVideoFrame& f) {
  std::vector<unsigned char> out;
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const std::vector<unsigned char> p = plane_bytes(f, plane);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// An RGB24 frame as rawvideo bgr24: top row first.
inline std::vector<unsigned char> bgr24_top_first(const PVideoFrame& f) {
  std::vector<unsigned char> out;
  for (int y = f->GetHeight() - 1; y >= 0; --y) {
    const unsigned char* row = f->GetReadPtr() + static_cast<std::ptrdiff_t>(y) * f->GetPitch();
    out.insert(out.end(), row, row + f->GetRowSize());
  }
  return out;
}

}  // namespace vorlix::media::testing
