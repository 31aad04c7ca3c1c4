// The program against its peers and against itself, on the same pinned cores
// (8, or all the machine has if fewer), ratios in one run, median of three
// runs each:
//  - a 1920x1080 picture: G'MIC's -smooth with VorlixBlur()'s parameters
//    against VorlixBlur() (skipped when gmic is not installed);
//  - 1920x1080 YV12 frames: ffmpeg's bm3d (sigma 8) and nlmeans per frame
//    against VorlixBlur() per frame;
//  - exec to the end of a 16x16 picture (start-up, plugin load, one frame,
//    write): what every picture run pays besides its restoration;
//  - the team against independent processes: one 640x480 or 1080p picture
//    on all the pinned cores against as many one-core processes, each on its
//    own core, each restoring the same picture (per core, 1 would be no
//    loss), also with the start-up taken off.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/program_run.h"

namespace {

double median3(const std::vector<std::string>& argv) {
  std::vector<double> t;
  for (int i = 0; i < 3; ++i) {
    const bench::ProgramRun r = bench::run_program(argv);
    if (!r.ok) return -1;
    t.push_back(r.wall);
  }
  std::sort(t.begin(), t.end());
  return t[1];
}

std::vector<std::string> on(const std::string& cpus, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"taskset", "-c", cpus});
  return argv;
}

bool have(const char* program) {
  return bench::run_program({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}).ok;
}

}  // namespace

int main() {
  const std::string dir = std::filesystem::temp_directory_path() / ("vorlix-peers-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const unsigned cores = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  const std::string cpus = "0-" + std::to_string(cores - 1);
  const std::string photo = std::string(VORLIX_DATA_DIR) + "/astronaut.png";
  const std::string hd = dir + "/1080p.ppm", vga = dir + "/640x480.ppm", tiny = dir + "/16.ppm",
                    clip = dir + "/1080p.y4m";
  constexpr int kFrames = 8;
  for (const auto& [file, size] : {std::pair{hd, "1920:1080"}, {vga, "640:480"}, {tiny, "16:16"}})
    bench::must_run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", photo, "-vf",
                     std::string("scale=") + size + ",noise=alls=10:allf=t", file});
  bench::must_run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-loop", "1", "-i", photo,
                   "-vf", "scale=1920:1080,noise=alls=10:allf=t,format=yuv420p", "-frames:v",
                   std::to_string(kFrames), clip});
  std::printf("taskset -c %s (%u cores), median of 3 runs, whole programs\n", cpus.c_str(), cores);

  const auto vorlix = [&](const std::string& in, const std::string& out) {
    return on(cpus, {VORLIX_BIN, "-q", "-i", in, "-o", out, "VorlixBlur()"});
  };
  const double ours_hd = median3(vorlix(hd, dir + "/o.ppm"));
  if (have("gmic")) {
    const double gmic = median3(on(cpus, {"gmic", "-v", "-", "-input", hd, "-smooth",
                                          "40,0.8,0.8,0.6,1.1,0.8,30,2,0,1", "-output", dir + "/g.ppm"}));
    std::printf("1920x1080 picture: G'MIC -smooth %.3f s, VorlixBlur() %.3f s: %.2f x our time\n", gmic, ours_hd,
                gmic / ours_hd);
  } else {
    std::printf("gmic not installed: no comparison with G'MIC\n");
  }

  const double ours_clip = median3(on(cpus, {VORLIX_BIN, "-q", "-i", clip, "-o", "/dev/null", "VorlixBlur()"}));
  for (const char* filter : {"bm3d=sigma=8", "nlmeans"}) {
    const double peer = median3(on(cpus, {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-threads",
                                          std::to_string(cores), "-filter_threads", std::to_string(cores), "-i",
                                          clip, "-vf", filter, "-f", "null", "-"}));
    std::printf("%d frames 1920x1080 YV12: ffmpeg %s %.3f s a frame, VorlixBlur() %.3f s a frame: %.2f x our time\n",
                kFrames, filter, peer / kFrames, ours_clip / kFrames, peer / ours_clip);
  }

  const double exec = median3(vorlix(tiny, dir + "/t.ppm"));
  const double read = median3(on(cpus, {"sh", "-c", "cat '" + tiny + "' >/dev/null"}));
  std::printf("exec to the end of a 16x16 picture: %.1f ms (a shell's cat of the same file: %.1f ms)\n",
              exec * 1e3, read * 1e3);

  // The team against independent processes, the same work per core; with
  // the 16x16 run's time (start-up) taken off each, the restorations alone.
  for (const auto& [name, picture] : {std::pair{"640x480", vga}, {"1920x1080", hd}}) {
    const double team = median3(vorlix(picture, dir + "/o.ppm"));
    std::string independent;
    for (unsigned c = 0; c < cores; ++c)
      independent += "taskset -c " + std::to_string(c) + " '" + VORLIX_BIN + "' -q -i '" + picture + "' -o '" + dir +
                     "/i" + std::to_string(c) + ".ppm' 'VorlixBlur()' & ";
    independent += "wait";
    const double alone = median3({"sh", "-c", independent});
    const double one = median3(on("0", {VORLIX_BIN, "-q", "-i", picture, "-o", dir + "/o.ppm", "VorlixBlur()"}));
    std::printf(
        "%s picture: one core %.3f s; team of %u %.3f s (per core %.2f, start-up off %.2f); %u one-core processes "
        "at once %.3f s (per core %.2f, start-up off %.2f)\n",
        name, one, cores, team, one / team / cores, (one - exec) / (team - exec) / cores, cores, alone, one / alone,
        (one - exec) / (alone - exec));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
