// Real footage in, real footage out: what an input has beyond its frames
// reaches the output, and the user's files are never damaged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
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

}  // namespace
