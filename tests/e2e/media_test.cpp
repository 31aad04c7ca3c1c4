// Real media through the program: video files, image sequences, frame
// ranges, frames in parallel, interruption.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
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
  std::filesystem::create_directory(dir / "folder.mp4");
  const struct {
    const char* name;
    const char* why;
  } cases[] = {{"truncated.mp4", "(not a video file, or one cut short)"},
               {"notes.mp4", "(not a video file, or one cut short)"},
               {"empty.mkv", "(not a video file, or one cut short)"},
               {"folder.mp4", "': it is a directory\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::write_file(dir / "out.mkv", "precious");
    const auto r = e2e::vorlix({"-q", "-i", (dir / c.name).string(), "-o", (dir / "out.mkv").string(), "VorlixBlur()"},
                               "", 120);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("vorlix: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(e2e::read_file(dir / "out.mkv"), "precious");
  }
}

// A clip of `seconds` at 24 fps with sound, as a phone or camera writes it:
// H.264 and AAC, `extra` before the name (an MP4 with its index first).
std::string make_clip_with_sound(const TempDir& dir, const std::string& name, int seconds,
                                 const std::vector<std::string>& extra = {}) {
  const std::string path = (dir / name).string();
  std::vector<std::string> args = {"-loop", "1", "-framerate", "24", "-i", e2e::sample_png(), "-f", "lavfi", "-i",
                                   "sine=f=440:r=48000:d=" + std::to_string(seconds), "-vf",
                                   "crop=160:120:x='10+4*n':y='20+2*n',format=yuv420p", "-t", std::to_string(seconds),
                                   "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(path);
  const auto r = e2e::ffmpeg(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

// The MD5 of each video frame as ffmpeg decodes it, in order.
std::vector<std::string> frame_hashes(const std::string& file) {
  const auto r = e2e::ffmpeg({"-i", file, "-map", "0:v:0", "-pix_fmt", "yuv420p", "-f", "framemd5", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> hashes;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
  return hashes;
}

int counted_frames(const std::string& file, const std::string& streams = "v:0") {
  const auto r = e2e::run({"ffprobe", "-v", "quiet", "-count_frames", "-select_streams", streams, "-show_entries",
                           "stream=nb_read_frames", "-of", "csv=p=0", file});
  return r.out.empty() ? -1 : std::atoi(r.out.c_str());
}

// A file cut short (a download broken off, a recording stopped by a full
// card) gives the frames it still has, and the user is told how many of how
// many the container promised: by its count (MP4, AVI, mkvmerge's Matroska)
// or where it ends (ffmpeg's Matroska). ffprobe counts the frames there are.
// Files whose container counts or lasts more than the video holds without
// being cut (an MP4 cut by a stream copy, whose edit list drops the frames
// before the cut; sound that runs on after the picture; a rate that falls
// after the first seconds, as a phone's does in the dark) are not warned
// about.
TEST(Media, AVideoCutShortKeepsWhatItHasAndSaysSo) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string name;
    std::string promise;  // in the warning, up to the frames decoded: a regular expression
    bool counted;
  };
  const std::vector<Case> cut = {
      {"MP4 with its index first", make_clip_with_sound(dir, "clip.mp4", 4, {"-movflags", "+faststart"}),
       "promises 96 frames", true},
      {"Matroska", make_clip_with_sound(dir, "clip.mkv", 4), "promises 4\\.0 s of video \\(about 9[5-7] frames\\)",
       false},
      // The statistics mkvmerge writes, in the track's language.
      {"Matroska that counts its frames",
       make_clip_with_sound(dir, "counted.mkv", 4, {"-metadata:s:v:0", "NUMBER_OF_FRAMES-eng=96"}),
       "promises 96 frames", true},
      {"AVI", make_clip_with_sound(dir, "clip.avi", 4, {"-c:a", "pcm_s16le"}), "promises 96 frames", true},
  };
  for (const Case& c : cut) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(counted_frames(c.name), 96);
    const std::string whole = e2e::read_file(c.name);
    const std::string in = (dir / ("cut-" + std::filesystem::path(c.name).filename().string())).string();
    e2e::write_file(in, whole.substr(0, whole.size() / 2));
    const int there = counted_frames(in);
    ASSERT_GT(there, 10);
    ASSERT_LT(there, 90);
    const std::regex warning("is cut short or damaged: its container " + c.promise + ", " + std::to_string(there) +
                             (c.counted ? "" : " frames \\([0-9]\\.[0-9] s\\)") + " can be decoded, and those are kept\n");
    const std::string out = (dir / "out.mkv").string();
    const auto r = e2e::vorlix({"-q", "-i", in, "-o", out, "VorlixBlur(iter=1)"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("vorlix: warning: '" + in + "' ", 0), 0u) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, warning)) << r.err;
    EXPECT_EQ(counted_frames(out), there);
    EXPECT_GT(counted_frames(out, "a:0"), 0) << "the sound that is there is kept";
    // The frames are ffmpeg's own decode of the file, none repeated in the
    // place of the one the cut went through.
    const std::string frames = (dir / "frames.y4m").string();
    ASSERT_EQ(e2e::vorlix({"-q", "-i", in, "-o", frames}).status, 0);
    EXPECT_EQ(frame_hashes(frames), frame_hashes(in));
    // A look at the file says so too, and measures only frames it has.
    for (const std::vector<std::string>& look : {std::vector<std::string>{"--info"}, {"--suggest", "--start", "5"}}) {
      std::vector<std::string> args = {"-i", in};
      args.insert(args.end(), look.begin(), look.end());
      const auto l = e2e::vorlix(args);
      EXPECT_EQ(l.status, 0) << look[0] << ": " << l.err;
      EXPECT_TRUE(std::regex_search(l.err, warning)) << look[0] << ": " << l.err;
    }
  }

  const std::string falling_rate = (dir / "falling-rate.mkv").string();
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=24:d=11", "-vf",
                         "setpts='if(lt(N,192),N/24,8+(N-192)/8)/TB'", "-fps_mode", "vfr", "-c:v", "libx264",
                         "-preset", "ultrafast", falling_rate}).status, 0);
  const std::string longer_sound = (dir / "longer-sound.mkv").string();
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1", "-f", "lavfi", "-i", "sine=r=48000:d=3",
                         "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", longer_sound}).status, 0);
  const std::string copy_cut = (dir / "copy-cut.mp4").string();
  ASSERT_EQ(e2e::ffmpeg({"-ss", "1.3", "-i", cut[0].name, "-c", "copy", copy_cut}).status, 0);
  for (const std::string& whole :
       {cut[0].name, cut[1].name, cut[2].name, cut[3].name, longer_sound, copy_cut, falling_rate}) {
    SCOPED_TRACE(whole);
    const auto r = e2e::vorlix({"-i", whole, "--info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Frames: " + std::to_string(counted_frames(whole)) + "\n"), std::string::npos) << r.out;
  }
}

// Each library the program loads on first use is mapped only by a run that
// needs it: FFMS2 and libav* by a run that reads or writes a video, libpng
// (and libz with it) by a PNG, libjpeg by a JPEG, zimg by a conversion
// between RGB and YUV. The dynamic linker's own record (LD_DEBUG) of every
// file it maps, for pictures, sequences and Y4M in and out, and for each
// kind read or written as the proof that the record shows it.
TEST(Media, OnlyRunsThatNeedThemLoadTheVideoPictureAndConversionLibraries) {
  TempDir dir;
  const std::string ppm = (dir / "in.ppm").string();
  std::string picture = "P6 16 16 255\n";
  for (int i = 0; i < 16 * 16 * 3; ++i) picture += static_cast<char>(i * 7);
  e2e::write_file(ppm, picture);
  for (const char* made : {"in.png", "in.y4m", "in.jpg"}) {
    const auto r = e2e::vorlix({"-q", "-i", ppm, "-o", (dir / made).string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A resize keeps the display aspect of a clip that declares one.
  std::string aspect = "YUV4MPEG2 W16 H16 F25:1 Ip A16:15 C420jpeg\nFRAME\n";
  for (int i = 0; i < 16 * 16 * 3 / 2; ++i) aspect += static_cast<char>(i * 5);
  e2e::write_file(dir / "aspect.y4m", aspect);
  const std::string clip = make_clip(dir, "clip.mkv", 4);
  enum Needs { video = 1, png = 2, jpeg = 4, zimg = 8 };
  struct Case {
    std::string in, out, call;
    int needs;
  };
  const std::string blur = "VorlixBlur()", resize = "VorlixResize(width=24, height=16, iter=1)";
  const Case cases[] = {
      {"in.ppm", "out.ppm", "", 0},
      {"in.ppm", "out.ppm", blur, 0},
      {"in.ppm", "out.png", blur, png},
      {"in.png", "out.ppm", blur, png},
      {"in.ppm", "out.y4m", blur, zimg},
      {"in.y4m", "-", blur, 0},
      {"in.y4m", "out.ppm", blur, zimg},
      {"in.ppm", "out%02d.jpg", blur, jpeg},
      {"in.jpg", "out.ppm", "", jpeg},
      {"aspect.y4m", "resized.y4m", resize, 0},
      {"clip.mkv", "out.y4m", blur, video},
  };
  const struct {
    int group;
    std::vector<const char*> files;
  } groups[] = {{video, {"file=libavformat", "file=libffms2", "file=libavcodec", "file=libavutil"}},
                {png, {"file=libpng16", "file=libz."}},
                {jpeg, {"file=libjpeg"}},
                {zimg, {"file=libzimg"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + " -> " + c.out + " " + c.call);
    std::vector<std::string> argv{"-q", "-i", (dir / c.in).string(), "-o",
                                  c.out == "-" ? c.out : (dir / c.out).string()};
    if (!c.call.empty()) argv.push_back(c.call);
    const auto r = e2e::vorlix(argv, "", 120, {"LD_DEBUG=files"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& g : groups) {
      // libav* bring in libz, libzimg and more of their own.
      if ((c.needs & video) && g.group != video) continue;
      for (const char* library : g.files)
        EXPECT_EQ(r.err.find(library) != std::string::npos, (c.needs & g.group) != 0) << library;
    }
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
