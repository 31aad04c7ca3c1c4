// Real media through the program: video files, image sequences, frame
// ranges, frames in parallel, interruption.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/e2e_util.h"
#include "support/threaded_test.h"

extern char** environ;

namespace {

using e2e::TempDir;

// A short H.264 clip made by ffmpeg from the sample photo, panned so that
// frames differ.
std::string make_clip(const TempDir& dir, const std::string& name, int frames = 12) {
  const std::string path = (dir / name).string();
  const auto r = e2e::ffmpeg({"-loop", "1", "-framerate", "24", "-i", e2e::sample_png(), "-vf",
                              "crop=160:120:x='10+4*n':y='20+2*n',format=yuv420p", "-frames:v",
                              std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

std::string probe(const std::string& file, const std::string& entries) {
  const auto r = e2e::run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                           "stream=" + entries, "-of", "default=nw=1", file});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(Media, VideoFilesKeepTheirFrameCountAndRate) {
  TempDir dir;
  for (const char* ext : {".mp4", ".mkv"}) {
    SCOPED_TRACE(ext);
    const std::string in = make_clip(dir, std::string("clip") + ext);
    const std::string out = (dir / "out.mkv").string();
    const auto r = e2e::vorlix({"-q", "-i", in, "-o", out, "VorlixBlur()"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string info = probe(out, "nb_read_frames,r_frame_rate,width,height");
    EXPECT_NE(info.find("nb_read_frames=12"), std::string::npos) << info;
    EXPECT_NE(info.find("r_frame_rate=24/1"), std::string::npos) << info;
    EXPECT_NE(info.find("width=160"), std::string::npos) << info;
    EXPECT_NE(info.find("height=120"), std::string::npos) << info;
  }
}

THREADED_TEST(Media, JobsDoNotChangeTheOutputBytes) {
  TempDir dir;
  const std::string in = make_clip(dir, "clip.mp4", 10);
  const std::string call = "VorlixBlur(dt=30)";
  const auto one = e2e::vorlix({"-q", "--jobs", "1", "-i", in, "-o", (dir / "one.y4m").string(), call});
  const auto eight = e2e::vorlix({"-q", "--jobs", "8", "-i", in, "-o", (dir / "eight.y4m").string(), call});
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(eight.status, 0) << eight.err;
  const std::string a = e2e::read_file(dir / "one.y4m"), b = e2e::read_file(dir / "eight.y4m");
  EXPECT_GT(a.size(), 10u * 160 * 120);
  EXPECT_TRUE(a == b);
}

TEST(Media, StartAndEndSelectExactlyThatRange) {
  TempDir dir;
  const std::string in = make_clip(dir, "clip.mp4", 12);
  // ffmpeg decodes the reference frames independently of our reader.
  ASSERT_EQ(e2e::ffmpeg({"-i", in, "-pix_fmt", "yuv420p", "-f", "rawvideo", (dir / "all.yuv").string()}).status, 0);
  const std::string all = e2e::read_file(dir / "all.yuv");
  const size_t frame = 160 * 120 * 3 / 2;
  ASSERT_EQ(all.size(), 12 * frame);
  const auto r = e2e::vorlix({"-q", "--start", "3", "--end", "6", "-i", in, "-o", (dir / "part.y4m").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(e2e::ffmpeg({"-i", (dir / "part.y4m").string(), "-f", "rawvideo", (dir / "part.yuv").string()}).status, 0);
  EXPECT_TRUE(e2e::read_file(dir / "part.yuv") == all.substr(3 * frame, 4 * frame));
}

TEST(Media, ImageSequencesInAndOut) {
  TempDir dir;
  ASSERT_EQ(e2e::ffmpeg({"-loop", "1", "-i", e2e::sample_png(), "-vf", "crop=96:64:x='8*n':y=0", "-frames:v", "5",
                         "-start_number", "1", (dir / "in%03d.png").string()})
                .status,
            0);
  const auto r = e2e::vorlix({"-q", "-i", (dir / "in%03d.png").string(), "-o", (dir / "out%04d.png").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    char in_name[32], out_name[32];
    std::snprintf(in_name, sizeof in_name, "in%03d.png", i + 1);
    // Numbered as the source was.
    std::snprintf(out_name, sizeof out_name, "out%04d.png", i + 1);
    EXPECT_TRUE(e2e::decode_rgb(dir / in_name).px == e2e::decode_rgb(dir / out_name).px);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out0000.png"));
  EXPECT_FALSE(std::filesystem::exists(dir / "out0006.png"));
}

// A mask image given to a YUV clip marks the same pixels as on RGB24. With
// init=0 and no passes the marked pixels become black and nothing else
// changes: in RGB24 all three bytes, in YV12 the luma (chroma is smart-filled).
TEST(Media, AnImageMaskMarksTheSamePixelsOnYv12AsOnRgb24) {
  TempDir dir;
  constexpr int W = 128, H = 96;
  ASSERT_EQ(e2e::ffmpeg({"-i", e2e::sample_png(), "-vf", "crop=128:96:200:100", (dir / "pic.png").string()}).status, 0);
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "color=black:s=128x96", "-vf",
                         "drawbox=x=41:y=31:w=23:h=15:color=white:t=fill,format=rgb24", "-frames:v", "1",
                         (dir / "mask.png").string()})
                .status,
            0);
  auto masked = [](int x, int y) { return x >= 41 && x < 64 && y >= 31 && y < 46; };
  const std::string call = "VorlixInpaint(mask=\"" + (dir / "mask.png").string() + "\", init=0, iter=0)";

  const auto rgb = e2e::vorlix({"-q", "-i", (dir / "pic.png").string(), "-o", (dir / "rgb.png").string(), call});
  ASSERT_EQ(rgb.status, 0) << rgb.err;
  const e2e::Rgb in = e2e::decode_rgb(dir / "pic.png"), out = e2e::decode_rgb(dir / "rgb.png");
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(out.at(x, y, c), masked(x, y) ? 0 : in.at(x, y, c)) << x << "," << y;

  // The same picture as YV12, through Y4M so that the luma is read exactly.
  const auto yuv = e2e::vorlix({"-q", "--format", "yv12", "-i", (dir / "pic.png").string(), "-o",
                                (dir / "plain.y4m").string()});
  ASSERT_EQ(yuv.status, 0) << yuv.err;
  const auto yv12 = e2e::vorlix({"-q", "-i", (dir / "plain.y4m").string(), "-o", (dir / "yv12.y4m").string(), call});
  ASSERT_EQ(yv12.status, 0) << yv12.err;
  const std::string before = e2e::read_file(dir / "plain.y4m"), after = e2e::read_file(dir / "yv12.y4m");
  ASSERT_EQ(before.size(), after.size());
  const size_t y0 = before.find("FRAME\n") + 6;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const size_t i = y0 + static_cast<size_t>(y) * W + x;
      ASSERT_EQ(uint8_t(after[i]), masked(x, y) ? 0 : uint8_t(before[i])) << x << "," << y;
    }
}

// Video inputs that cannot be read: a message naming the file, status 1, an
// existing output untouched.
TEST(Media, UnreadableVideoInputsAreReported) {
  TempDir dir;
  const std::string clip = e2e::read_file(make_clip(dir, "clip.mp4", 12));
  e2e::write_file(dir / "truncated.mp4", clip.substr(0, clip.size() / 3));
  e2e::write_file(dir / "notes.mp4", "these are not frames\n");
  e2e::write_file(dir / "empty.mkv", "");
  for (const char* name : {"truncated.mp4", "notes.mp4", "empty.mkv"}) {
    SCOPED_TRACE(name);
    e2e::write_file(dir / "out.mkv", "precious");
    const auto r = e2e::vorlix({"-q", "-i", (dir / name).string(), "-o", (dir / "out.mkv").string(), "VorlixBlur()"},
                               "", 120);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("vorlix: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
    EXPECT_EQ(e2e::read_file(dir / "out.mkv"), "precious");
  }
}

// Ctrl-C while frames are made: no output, no temporary, no child left.
THREADED_TEST(Media, InterruptLeavesNoPartialOutputAndNoProcesses) {
  TempDir dir;
  const std::string in = make_clip(dir, "clip.mp4", 48);
  const std::string out = (dir / "out.mkv").string();
  std::vector<std::string> argv{VORLIX_BIN, "-q", "--jobs", "2", "-i", in, "-o", out, "VorlixBlur(iter=20)"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  // Wait until the output's temporary exists: frames are being made.
  bool started = false;
  for (int i = 0; i < 300 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      started |= e.path().filename().string().find(".vorlix-") != std::string::npos;
  }
  ASSERT_TRUE(started) << "the run never started writing";
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  EXPECT_FALSE(std::filesystem::exists(out));
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".vorlix-"), std::string::npos) << e.path();
  // No ffmpeg of ours is left running.
  const auto ps = e2e::run({"pgrep", "-f", out});
  EXPECT_NE(ps.status, 0) << ps.out;
}

}  // namespace
