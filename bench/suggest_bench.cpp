// vorlix --suggest on 1080p, median of three runs: 10 s H.264 clips made by
// ffmpeg, one at an ordinary rate (light noise, x264's default keyframes),
// one as noisy as footage that needs the filter (about 100 Mbit/s, a
// keyframe every 50 frames), with the wall and processor time of the whole
// program (opening and indexing the file included).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.h"

namespace {

bench::ProgramRun median3(const std::vector<std::string>& argv) {
  std::vector<bench::ProgramRun> runs;
  for (int i = 0; i < 3; ++i) {
    runs.push_back(bench::run_program(argv));
    if (!runs.back().ok) return runs.back();
  }
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.wall < b.wall; });
  return runs[1];
}

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vorlix-suggest-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const struct {
    const char* name;
    const char* noise;
    const char* crf;
    const char* gop;
  } clips[] = {{"1080p, light noise", "4", "23", "250"}, {"1080p, heavy noise", "12", "20", "50"}};
  int status = 0;
  for (const auto& c : clips) {
    const std::string clip = (dir / (std::string("clip-") + c.noise + ".mp4")).string();
    const bench::ProgramRun made = bench::run_program(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         std::string("testsrc2=size=1920x1080:rate=25,noise=alls=") + c.noise + ":allf=t", "-t", "10", "-c:v", "libx264",
         "-preset", "veryfast", "-crf", c.crf, "-g", c.gop, clip});
    if (!made.ok) {
      std::printf("%s: ffmpeg could not make the clip\n", c.name);
      status = 1;
      continue;
    }
    // Its two lines are not this program's output.
    const bench::ProgramRun r = median3({"sh", "-c", "exec \"$0\" \"$@\" >/dev/null", VORLIX_BIN, "--suggest", "-i", clip});
    if (!r.ok) {
      std::printf("%s: vorlix --suggest failed\n", c.name);
      status = 1;
      continue;
    }
    std::printf("%-36s --suggest: %.2f s wall, %.2f s processor (%.0f MB file)\n", c.name, r.wall, r.cpu,
                std::filesystem::file_size(clip) / 1e6);
  }
  std::filesystem::remove_all(dir);
  return status;
}
