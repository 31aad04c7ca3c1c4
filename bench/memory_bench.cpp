// The memory budget against what a run takes: for each format family at
// 1920x1080 (4:2:0, 4:4:4, 4:4:4 at 10 bits, grey, planar RGB, packed RGB
// from pictures), the peak resident memory of VorlixBlur() over 4 frames
// under --max-memory 300M, 500M and 1G, against that budget. A run the
// budget refuses up front shows as "refused" (its stated need above the
// budget); a peak above the budget is marked OVER.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.h"

int main() {
  const std::string dir = std::filesystem::temp_directory_path() / ("vorlix-memory-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Family {
    const char* name;
    const char* pix_fmt;
    const char* file;  // the input, made by ffmpeg
  } families[] = {
      {"4:2:0 8-bit", "yuv420p", "yuv420p.mkv"},   {"4:4:4 8-bit", "yuv444p", "yuv444p.mkv"},
      {"4:4:4 10-bit", "yuv444p10le", "yuv444p10.mkv"}, {"grey 8-bit", "gray", "gray.mkv"},
      {"planar RGB 8-bit", "gbrp", "gbrp.mkv"},    {"RGB24 pictures", "rgb24", "rgb%02d.ppm"},
  };
  for (const Family& f : families) {
    const std::string in = dir + "/" + f.file;
    std::vector<std::string> make = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                     "-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=25,noise=alls=10:allf=t",
                                     "-frames:v", "4", "-pix_fmt", f.pix_fmt};
    if (std::string(f.file).find(".mkv") != std::string::npos) make.insert(make.end(), {"-c:v", "ffv1"});
    make.push_back(in);
    bench::must_run(make);
  }
  std::printf("%-18s %8s %12s %8s\n", "format", "budget", "peak RSS", "");
  for (const Family& f : families) {
    const std::string in = dir + "/" + f.file;
    const bool pictures = std::string(f.file).find('%') != std::string::npos;
    const std::string out = dir + (pictures ? "/out%02d.ppm" : "/out.y4m");
    for (const int mb : {300, 500, 1024}) {
      const bench::ProgramRun r =
          bench::run_program({VORLIX_BIN, "-q", "--max-memory", std::to_string(mb) + "M", "-i", in, "-o", out,
                              "VorlixBlur()"});
      const double peak = r.peak_kib / 1024.0;
      if (!r.ok) {
        std::printf("%-18s %6d M %12s\n", f.name, mb, "refused");
        continue;
      }
      std::printf("%-18s %6d M %9.0f MB %8s\n", f.name, mb, peak, peak > mb ? "OVER" : "");
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
