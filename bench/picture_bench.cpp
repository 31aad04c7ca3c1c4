// The whole program around one picture, on the cores this benchmark is
// given (its affinity mask, at most 8 of them), ratios in one run:
//  - one core: the program on a 640x480 picture against the library's
//    blur_anisotropic(G, ...) on the same picture with the same geometry;
//  - start-up: exec to the end of a 16x16 PPM copied by the program, beyond
//    an exec of /bin/true on the same cores;
//  - the serial share: VorlixBlur() on a 1080p and a 4K PPM, a 1080p PNG,
//    16-bit PNG and TIFF, whole program against the bare restoration in this
//    process on as many threads, and the copy alone (no call), with the
//    page faults of one run of each;
//  - per core at 1080p and at 640x480: the program on one core against all
//    of them.
// Medians of several runs, each pair of compared runs taken alternately.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#ifdef VORLIX_USE_OPENMP
#include <omp.h>
#endif

#include "restore/geometry.h"
#include "restore/runner.h"
#include "support/cpus.h"
#include "support/program_run.h"
#include "unit/restore/runner_fixtures.h"

namespace {

using bench::cpu_list;
using bench::mask_cpus;
using vorlix::Image;

void pin_to(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds(const std::function<void()>& body) {
  const auto t0 = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The bare restoration of `src` in this process: the geometry and the
// integration, with the same parameters as the program's call.
double restoration_seconds(const Image& src, const vorlix::RestorationParams& p) {
  vorlix::RestorableImage work(src);
  work.set_core_part(0.0f);
  return seconds([&] {
    work.restore_start(Image(), p);
    work.restore_finish();
  });
}

double run_wall(const std::vector<std::string>& argv) { return bench::must_run(argv).wall; }

// Medians of `runs` of each, taken in turn, so that a change of load
// reaches both alike.
std::vector<double> alternate(int runs, const std::vector<std::function<double()>>& each) {
  std::vector<std::vector<double>> t(each.size());
  for (int r = 0; r < runs; ++r)
    for (std::size_t i = 0; i < each.size(); ++i) t[i].push_back(each[i]());
  std::vector<double> m;
  for (const auto& v : t) m.push_back(median(v));
  return m;
}

void write_ppm(const Image& img, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << img.width() << " " << img.height() << "\n255\n";
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      for (int c = 0; c < 3; ++c) out.put(static_cast<char>(img(x, y, 0, c)));
}

double load_average() {
  double l = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = -1;
    std::fclose(f);
  }
  return l;
}

}  // namespace

int main() {
  const std::string dir = std::filesystem::temp_directory_path() / ("vorlix-picture-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<int> cpus = mask_cpus();
  if (cpus.size() > 8) cpus.resize(8);
  const std::vector<int> one{cpus.front()};
  const std::string all = cpu_list(cpus), first = std::to_string(cpus.front());
  const int n = static_cast<int>(cpus.size());
  std::printf("cores %s (%d), load average %.1f at the start\n", all.c_str(), n, load_average());

  const auto vorlix = [&](const std::string& on, const std::string& in, const std::string& out, bool call) {
    std::vector<std::string> argv{"taskset", "-c", on, VORLIX_BIN, "-q", "-i", in, "-o", out};
    if (call) argv.push_back("VorlixBlur()");
    return argv;
  };

  const std::string vga = dir + "/640x480.ppm";
  write_ppm(vorlix::test::photo_like(640, 480), vga);

  // Start-up: a 16x16 PPM copied, against a bare exec.
  {
    const std::string tiny = dir + "/16.ppm";
    write_ppm(vorlix::test::photo_like(16, 16), tiny);
    const std::vector<double> m = alternate(
        21, {[&] { return run_wall(vorlix(all, tiny, dir + "/t.ppm", false)); },
             [&] { return run_wall(vorlix(all, tiny, dir + "/t.ppm", true)); },
             [&] { return run_wall({"taskset", "-c", all, "/bin/true"}); }});
    std::printf("16x16 PPM: copied %.1f ms, VorlixBlur() %.1f ms, /bin/true %.1f ms: beyond a bare exec %.1f ms "
                "and %.1f ms\n",
                m[0] * 1e3, m[1] * 1e3, m[2] * 1e3, (m[0] - m[2]) * 1e3, (m[1] - m[2]) * 1e3);
  }

  // The serial share on all the cores.
  {
    struct Picture {
      const char* name;
      int w, h;
      const char* ext;
      const char* pix_fmt;  // how ffmpeg writes it from the PPM; null: the PPM itself
    } pictures[] = {{"1080p PPM", 1920, 1080, ".ppm", nullptr},
                    {"4K PPM", 3840, 2160, ".ppm", nullptr},
                    {"1080p PNG", 1920, 1080, ".png", "rgb24"},
                    {"1080p 16-bit PNG", 1920, 1080, ".png", "rgb48be"},
                    {"1080p TIFF", 1920, 1080, ".tif", "rgb24"}};
    vorlix::RestorationParams p = vorlix::test::blur_defaults();
    p.threads = n;
    std::printf("whole program / the bare restoration on %d threads in this process; serial share = "
                "(program - restoration) / program\n", n);
    for (const auto& pic : pictures) {
      const Image src = vorlix::test::photo_like(pic.w, pic.h);
      const std::string ppm = dir + "/" + std::to_string(pic.w) + ".ppm";
      write_ppm(src, ppm);
      std::string in = ppm;
      if (pic.pix_fmt) {
        in = dir + "/in-" + pic.pix_fmt + pic.ext;
        bench::must_run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", ppm, "-pix_fmt",
                         pic.pix_fmt, in});
      }
      const std::string out = dir + "/o" + pic.ext;
      const auto restoration = [&] { return restoration_seconds(src, p); };
      const int runs = pic.w > 2000 ? 3 : 5;
      const std::vector<double> m =
          alternate(runs, {[&] { return run_wall(vorlix(all, in, out, true)); },
                           [&] { return run_wall(vorlix(all, in, out, false)); }, restoration});
      std::printf("%-17s program %7.1f ms, copy alone %6.1f ms, restoration %7.1f ms: program / restoration %.2f, "
                  "serial share %.2f\n",
                  pic.name, m[0] * 1e3, m[1] * 1e3, m[2] * 1e3, m[0] / m[2], (m[0] - m[2]) / m[0]);
      // The fresh pages of one more run of each: every one cost a fault. (A
      // spawned child's peak memory counts this process's from before its
      // exec, so it is not shown.)
      const long blurred = bench::must_run(vorlix(all, in, out, true)).minor_faults,
                 copied = bench::must_run(vorlix(all, in, out, false)).minor_faults;
      std::printf("%-17s page faults: program %ld, copy alone %ld\n", "", blurred, copied);
    }
  }

  // Per core at 1080p and 640x480: one core against all of them.
  for (const auto& [name, in, runs] :
       {std::tuple{"1080p", dir + "/1920.ppm", 3}, std::tuple{"640x480", vga, 7}}) {
    const std::vector<double> m = alternate(runs, {[&] { return run_wall(vorlix(first, in, dir + "/o.ppm", true)); },
                                                   [&] { return run_wall(vorlix(all, in, dir + "/o.ppm", true)); }});
    std::printf("%s PPM, whole program: one core %.1f ms, %d cores %.1f ms: speed-up %.2f, per core %.2f\n", name,
                m[0] * 1e3, n, m[1] * 1e3, m[0] / m[1], m[0] / m[1] / n);
  }
  // Last: a thread that outlived a pass started while this process is
  // pinned to one core would stay on it and hold back the passes above.
  // One core: the program against the library on the same picture and geometry.
  {
    const Image src = vorlix::test::photo_like(640, 480);
    vorlix::RestorationParams p = vorlix::test::blur_defaults();
    p.threads = 1;
    pin_to(one);
#ifdef VORLIX_USE_OPENMP
    // The library's row loops, on this one thread.
    omp_set_num_threads(1);
#endif
    const vorlix::TensorField g = vorlix::restoration_geometry(src, p.p, p.a, p.alpha, p.sigma, true);
    const auto library = [&] {
      Image work(src);
      return seconds([&] { work.blur_anisotropic(g, p.dt, p.dl, p.da, p.prec, p.interp, p.fast); });
    };
    const auto runner = [&] { return restoration_seconds(src, p); };
    const auto program = [&] { return run_wall(vorlix(first, vga, dir + "/o.ppm", true)); };
    const std::vector<double> m = alternate(5, {library, runner, program});
    pin_to(cpus);
    std::printf("640x480 on one core: library blur_anisotropic(G) %.1f ms, the runner (geometry and integration) "
                "%.1f ms, the whole program %.1f ms: program / library %.2f (runner / library %.2f)\n",
                m[0] * 1e3, m[1] * 1e3, m[2] * 1e3, m[2] / m[0], m[1] / m[0]);
  }

  std::printf("load average %.1f at the end\n", load_average());
  std::filesystem::remove_all(dir);
  return 0;
}
