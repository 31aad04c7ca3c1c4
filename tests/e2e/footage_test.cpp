// Real footage in, real footage out: what an input has beyond its frames
// reaches the output, and the user's files are never damaged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"

namespace {

using e2e::TempDir;
namespace stdfs = std::filesystem;

// A short H.264 clip made by ffmpeg from the sample photo.
std::string make_clip(const TempDir& dir, const std::string& name, int frames = 6, const std::string& size = "64x48") {
  const std::string path = (dir / name).string();
  const auto r = e2e::ffmpeg({"-loop", "1", "-framerate", "25", "-i", e2e::sample_png(), "-vf",
                              "crop=" + size.substr(0, size.find('x')) + ":" + size.substr(size.find('x') + 1) +
                                  ":x='100+3*n':y=120,format=yuv420p",
                              "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

void expect_no_temporaries(const TempDir& dir) {
  for (const auto& entry : stdfs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".vorlix-"), std::string::npos) << entry.path();
}

TEST(Footage, OutputThatIsASourceIsRefusedBeforeAnythingIsRead) {
  TempDir dir;
  const std::string clip = make_clip(dir, "same.mp4");
  const std::string original = e2e::read_file(clip);
  stdfs::create_symlink(clip, dir / "link.mp4");
  stdfs::create_hard_link(clip, dir / "hard.mp4");
  stdfs::create_directory(dir / "sub");
  ASSERT_EQ(e2e::ffmpeg({"-i", e2e::sample_png(), "-vf", "crop=64:48", (dir / "f0000.png").string()}).status, 0);
  ASSERT_EQ(e2e::ffmpeg({"-i", e2e::sample_png(), "-vf", "crop=64:48", (dir / "f0001.png").string()}).status, 0);
  const std::string picture = e2e::read_file(dir / "f0000.png");
  const std::string d = dir.path().string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string kept;  // the file that must stay as it was
    const std::string* bytes;
  } cases[] = {
      {"the same path", {"-i", clip, "-o", clip, "--end", "3"}, clip, &original},
      {"another spelling", {"-i", clip, "-o", d + "/sub/../same.mp4"}, clip, &original},
      {"a symbolic link", {"-i", d + "/link.mp4", "-o", clip}, clip, &original},
      {"a hard link", {"-i", clip, "-o", d + "/hard.mp4"}, clip, &original},
      {"a clip argument", {"-i", clip, "-o", d + "/f0000.png", "--end", "0", "VorlixInpaint(mask=\"" + d + "/f0000.png\")"},
       d + "/f0000.png", &picture},
      {"a sequence writing over its input", {"-i", d + "/f0000.png", "-o", d + "/f%04d.png"}, d + "/f0000.png", &picture},
      {"a sequence over the same sequence", {"-i", d + "/f%04d.png", "-o", d + "/sub/../f%04d.png"}, d + "/f0000.png",
       &picture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = e2e::vorlix(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.rfind("vorlix: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("is the same file as the input"), std::string::npos) << r.err;
    EXPECT_TRUE(e2e::read_file(c.kept) == *c.bytes);
  }
  expect_no_temporaries(dir);
  // Other names in the same places are written as usual.
  const auto ok = e2e::vorlix({"-q", "-i", d + "/f%04d.png", "-o", d + "/g%04d.png"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(stdfs::exists(dir / "g0001.png"));
}

// How many pixels of the box at (x, y, w, h) are still white.
int white_pixels(const e2e::Rgb& img, int x0, int y0, int w, int h) {
  int n = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) n += img.at(x, y, 0) > 240 && img.at(x, y, 1) > 240 && img.at(x, y, 2) > 240;
  return n;
}

TEST(Footage, MaskWithoutMarginWarnsAndOneWithAMarginRebuildsTheLogo) {
  TempDir dir;
  const std::string d = dir.path().string();
  // A white 16x16 "logo" at (40, 30) on a detail of the photo.
  ASSERT_EQ(e2e::ffmpeg({"-i", e2e::sample_png(), "-vf",
                         "crop=128:96:100:100,drawbox=x=40:y=30:w=16:h=16:color=white:t=fill", d + "/logo.png"})
                .status, 0);
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "color=white:s=16x16", "-frames:v", "1", "-pix_fmt", "rgb24",
                         d + "/tight.png"}).status, 0);
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "color=black:s=24x24", "-vf",
                         "drawbox=x=4:y=4:w=16:h=16:color=white:t=fill,format=rgb24", "-frames:v", "1",
                         d + "/margin.png"}).status, 0);
  struct Case {
    const char* what;
    std::string input, output, call;
    bool warns;
  } cases[] = {
      {"no margin, picture", d + "/logo.png", d + "/a.png", "VorlixInpaint(mask=\"" + d + "/tight.png\", x=40, y=30)", true},
      {"no margin, YUV", d + "/logo.png", d + "/b.png", "VorlixInpaint(mask=\"" + d + "/tight.png\", x=40, y=30)", true},
      {"a margin of 4", d + "/logo.png", d + "/c.png", "VorlixInpaint(mask=\"" + d + "/margin.png\", x=36, y=26)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"-q", "-i", c.input, "-o", c.output, c.call};
    if (c.output == d + "/b.png") args.insert(args.begin(), {"--format", "yv12"});
    const auto r = e2e::vorlix(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const bool warned = r.err.find("vorlix: warning: the mask") != std::string::npos &&
                        r.err.find("black margin") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << r.err;
    const int white = white_pixels(e2e::decode_rgb(c.output), 40, 30, 16, 16);
    if (c.warns) {
      EXPECT_GT(white, 200);  // the logo is still there
    } else {
      EXPECT_EQ(white, 0);    // rebuilt from the margin's pixels
    }
  }
}

// Standard error here is a pipe, as in a log: the summary line is there, with
// no carriage return; --quiet silences it. (The 10 s lines are shown by the
// progress unit tests: no test waits 10 s.)
TEST(Footage, ProgressInALogIsPlainLines) {
  TempDir dir;
  const std::string clip = make_clip(dir, "clip.mp4", 3);
  const auto loud = e2e::vorlix({"-i", clip, "-o", (dir / "a.y4m").string()});
  ASSERT_EQ(loud.status, 0) << loud.err;
  EXPECT_TRUE(std::regex_search(loud.err, std::regex("^3 frames in [0-9]+\\.[0-9] s \\([0-9.]+ fps\\)\n$"))) << loud.err;
  EXPECT_EQ(loud.err.find('\r'), std::string::npos);
  const auto quiet = e2e::vorlix({"-q", "-i", clip, "-o", (dir / "b.y4m").string()});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

TEST(Footage, SequencesAreNumberedBySourceFrameAndTakeAFrameRate) {
  TempDir dir;
  const std::string d = dir.path().string();
  const std::string clip = make_clip(dir, "clip.mp4", 6);
  ASSERT_EQ(e2e::vorlix({"-q", "-i", clip, "-o", d + "/all%04d.png"}).status, 0);
  // Two segments to one pattern: each file is its source frame's.
  for (const auto& [start, end] : {std::pair{"2", "3"}, std::pair{"4", "5"}}) {
    const auto r = e2e::vorlix({"-q", "-i", clip, "-o", d + "/f%04d.png", "--start", start, "--end", end});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_FALSE(stdfs::exists(dir / "f0000.png"));
  EXPECT_FALSE(stdfs::exists(dir / "f0001.png"));
  EXPECT_FALSE(stdfs::exists(dir / "f0006.png"));
  for (int n = 2; n <= 5; ++n) {
    SCOPED_TRACE(n);
    const std::string name = "f000" + std::to_string(n) + ".png";
    ASSERT_TRUE(stdfs::exists(dir / name));
    EXPECT_TRUE(e2e::read_file(dir / name) == e2e::read_file(dir / ("all000" + std::to_string(n) + ".png")));
  }

  struct Case {
    const char* what;
    std::vector<std::string> fps;
    const char* rate;
  } cases[] = {{"default", {}, "25/1"}, {"whole", {"--fps", "30"}, "30/1"}, {"a ratio", {"--fps", "30000/1001"}, "30000/1001"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"-q", "-i", d + "/f%04d.png", "-o", d + "/seq.mkv"};
    args.insert(args.end(), c.fps.begin(), c.fps.end());
    const auto r = e2e::vorlix(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto p = e2e::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=r_frame_rate", "-of", "default=nw=1:nk=1", d + "/seq.mkv"});
    EXPECT_EQ(p.out, std::string(c.rate) + "\n");
  }
  for (const auto& bad : std::vector<std::vector<std::string>>{{"-i", d + "/f%04d.png", "--fps", "0"},
                                                               {"-i", d + "/f%04d.png", "--fps", "2.5x"},
                                                               {"-i", clip, "--fps", "30"}}) {
    std::vector<std::string> args = bad;
    args.insert(args.end(), {"-o", d + "/bad.mkv"});
    const auto r = e2e::vorlix(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("--fps"), std::string::npos) << r.err;
  }
}

}  // namespace
