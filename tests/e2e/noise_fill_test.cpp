// The noise fill (VorlixInpaint init=2) draws from a generator that goes on
// from frame to frame; every --jobs gives the frames one thread making the
// run in order gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "support/threaded_test.h"

namespace {

namespace fs = std::filesystem;
using e2e::TempDir;

std::string ppm(int width, int height, const std::vector<int>& lit = {}) {
  std::string px(static_cast<std::size_t>(width * height * 3), '\x40');
  for (int i : lit) px.replace(static_cast<std::size_t>(i) * 3, 3, "\xff\xff\xff");
  return "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" + px;
}

THREADED_TEST(NoiseFill, EveryJobsCountGivesTheOneThreadFrames) {
  TempDir dir;
  // Six identical 16x12 frames, as pictures (RGB) and as Y4M (YUV 4:2:0).
  for (int i = 0; i < 6; ++i) e2e::write_file(dir / ("in0" + std::to_string(i) + ".ppm"), ppm(16, 12));
  ASSERT_EQ(e2e::ffmpeg({"-i", (dir / "in%02d.ppm").string(), "-pix_fmt", "yuv420p", (dir / "in.y4m").string()}).status,
            0);
  // A mask whose lit area grows from frame to frame, and a fixed one.
  for (int i = 0; i < 6; ++i) {
    std::vector<int> lit;
    for (int k = 0; k <= 3 * i; ++k) lit.push_back(16 * 3 + 2 + k);
    e2e::write_file(dir / ("m0" + std::to_string(i) + ".ppm"), ppm(16, 12, lit));
  }
  e2e::write_file(dir / "fixed.ppm", ppm(6, 4, {0, 7, 8, 9, 14, 23}));
  // dt=0: no pass changes the fill, so the frames show the drawn values.
  const std::string grow = "VorlixInpaint(mask=\"" + (dir / "m%02d.ppm").string() + "\", init=2, dt=0)";
  const std::string fixed = "VorlixInpaint(mask=\"" + (dir / "fixed.ppm").string() + "\", x=3, y=2, init=2, dt=0)";
  const std::string blur_fixed = "VorlixInpaint(mask=\"" + (dir / "fixed.ppm").string() + "\", x=9, y=6, init=2)";
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> calls;
    std::vector<std::string> range;
  } cases[] = {
      {"RGB, growing mask", "in%02d.ppm", {grow}, {}},
      {"YUV, growing mask", "in.y4m", {grow}, {}},
      {"RGB, two noise fills chained", "in%02d.ppm", {fixed, blur_fixed}, {}},
      {"YUV, two chained, from frame 2", "in.y4m", {grow, blur_fixed}, {"--start", "2"}},
      {"RGB, frames 1 to 4", "in%02d.ppm", {fixed}, {"--start", "1", "--end", "4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> outputs;
    for (const char* jobs : {"1", "3", "6"}) {
      const std::string out = (dir / (std::string("out") + jobs + ".y4m")).string();
      std::vector<std::string> args = {"-q", "--jobs", jobs, "-i", (dir / c.input).string(), "-o", out};
      args.insert(args.end(), c.range.begin(), c.range.end());
      args.insert(args.end(), c.calls.begin(), c.calls.end());
      const auto r = e2e::vorlix(args);
      ASSERT_EQ(r.status, 0) << r.err;
      outputs.push_back(e2e::read_file(out));
    }
    EXPECT_EQ(outputs[1], outputs[0]) << "--jobs 3";
    EXPECT_EQ(outputs[2], outputs[0]) << "--jobs 6";
  }
  // The generator goes on from frame to frame: identical frames under a
  // fixed mask get different noise.
  const auto r = e2e::vorlix({"-q", "--jobs", "4", "-i", (dir / "in%02d.ppm").string(), "-o",
                              (dir / "f%02d.ppm").string(), fixed});
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 1; i < 6; ++i)
    EXPECT_NE(e2e::read_file(dir / ("f0" + std::to_string(i) + ".ppm")), e2e::read_file(dir / "f00.ppm")) << i;
}

}  // namespace
