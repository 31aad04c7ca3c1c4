// Video out through the ffmpeg program, checked with ffprobe and with
// ffmpeg's own decode of what it wrote.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "frameserver/environment.h"
#include "media/media.h"
#include "media/kinds/kinds.h"
#include "media/kinds/video.h"
#include "video_test_support.h"

namespace vorlix::media {
namespace {

using testing::probe;
using testing::read_file;
using testing::ScratchDir;

// Drives the ffmpeg-backed frame writer end to end: noise frames go in through write(), finish()
// completes the file, and ffprobe or a second ffmpeg decode judges the result. The tests also pin
// the conduct around the encoder: which names appear in the output folder, what a failure reports,
// what happens to an existing file, and that no child process remains. A sink dropped without
// finish() counts as abandoned, so the tests inspect an output as complete only after finish().
// Two guards restore process-wide state, PATH and the working directory, for the tests that
// follow.
constexpr int kFrames = 5;

// Width and height are even, so the 4:2:0 chroma planes come out at a whole 32x24. The frame count
// set here is what noise_frames() later produces.
VideoInfo clip_info(int pixel_type, unsigned num, unsigned den) {
  VideoInfo vi;
  vi.width = 64;
  vi.height = 48;
  vi.pixel_type = pixel_type;
  vi.num_frames = kFrames;
  vi.SetFPS(num, den);
  return vi;
}

// Noise, so that a swapped plane, a flipped row order or a lost frame shows.
std::vector<PVideoFrame> noise_frames(const VideoInfo& vi, IScriptEnvironment* env) {
  // The fixed seed restarts on each call, so equal clip properties give the same picture bytes on
  // every run and a failure can be repeated.
  std::mt19937 rng(4242);
  std::vector<PVideoFrame> frames;
  // RGB24 is one interleaved plane, addressed as 0, with 64 * 3 = 192 bytes a row. YV12 and I420
  // store chroma in opposite orders, but naming the planes hides that here.
  const std::vector<int> planes = vi.IsRGB24() ? std::vector<int>{0} : std::vector<int>{PLANAR_Y, PLANAR_U, PLANAR_V};
  for (int n = 0; n < vi.num_frames; ++n) {
    PVideoFrame f = env->NewVideoFrame(vi);
    // Rows are stepped by pitch but filled only to the row size, since a pitch may be wider than
    // the picture.
    for (int plane : planes)
      for (int y = 0; y < f->GetHeight(plane); ++y)
        for (int x = 0; x < f->GetRowSize(plane); ++x)
          f->GetWritePtr(plane)[y * f->GetPitch(plane) + x] = static_cast<unsigned char>(rng() & 0xff);
    frames.push_back(f);
  }
  return frames;
}

// Leaves finish() to the caller, because some tests drop the sink instead.
void write_all(FrameSink& sink, const std::vector<PVideoFrame>& frames) {
  for (const PVideoFrame& f : frames) sink.write(f);
}

// No child process left, running or zombie.
bool no_children() {
  int status = 0;
  // With WNOHANG, a running child gives 0 and a zombie gives its pid, so only -1 with ECHILD means
  // there is none. It looks at the whole process, so sinks must be finished or destroyed before it
  // is asked.
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The video kind's writer, whatever the name says: ffmpeg writes .y4m too.
std::unique_ptr<FrameSink> ffmpeg_sink(const std::string& path, const VideoInfo& vi, const SinkOptions& options,
                                       IScriptEnvironment* env) {
  const MediaKind& video = kind_of("video.mkv");
  return video.open_sink(video, path, vi, options, env);
}

// Puts an environment variable back on scope exit, also when an exception ends the test. Construct
// it before changing the variable, or it saves the changed value.
class EnvVarGuard {
 public:
  explicit EnvVarGuard(const char* name) : name_(name) {
    // The value is copied because a later setenv may invalidate getenv's pointer. The flag keeps a
    // variable that was unset apart from one set to an empty string.
    if (const char* v = std::getenv(name)) saved_ = v, had_ = true;
  }
  ~EnvVarGuard() {
    if (had_) ::setenv(name_, saved_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; a string literal does.
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

class CwdGuard {
 public:
  // The old directory is saved before the change. If the change throws, the destructor does not
  // run, and none is needed.
  explicit CwdGuard(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CwdGuard() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

// Written in ffprobe's "N/D" form and compared as text, so it matches only when both sides hold
// the fraction in the same terms, such as 24000/1001.
std::string rate_of(const VideoInfo& vi) {
  return std::to_string(vi.fps_numerator) + "/" + std::to_string(vi.fps_denominator);
}

class VideoSinkTest : public ::testing::Test {
 protected:
  fs::Environment env_;
  ScratchDir dir_;
};

TEST_F(VideoSinkTest, WritesAFileFfprobeReadsWithTheFramesAndRate) {
  struct Case {
    const char* name;
    int pixel_type;
    unsigned num, den;
  } cases[] = {
      {"out.mkv", CS_YV12, 25, 1},
      {"out.mp4", CS_YV12, 24000, 1001},
      {"out.mp4", CS_I420, 30, 1},
      {"rgb.mkv", CS_BGR24, 25, 1},
      {"rgb.avi", CS_BGR24, 30000, 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.pixel_type));
    const VideoInfo vi = clip_info(c.pixel_type, c.num, c.den);
    const std::string out = dir_ / c.name;
    auto sink = ffmpeg_sink(out, vi, {}, &env_);
    write_all(*sink, noise_frames(vi, &env_));
    sink->finish();
    // Counting makes ffprobe decode the stream, so this is the number of frames really there, not
    // one claimed by a header.
    EXPECT_EQ(probe(out, "nb_read_frames", true), std::to_string(kFrames));
    EXPECT_EQ(probe(out, "r_frame_rate"), rate_of(vi));
    EXPECT_EQ(probe(out, "width"), "64");
    EXPECT_EQ(probe(out, "height"), "48");
  }
  // Five cases leave four files because out.mp4 is written twice, the second replacing the first.
  // An extra name would be a leftover temporary.
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"out.mkv", "out.mp4", "rgb.avi", "rgb.mkv"}));
  EXPECT_TRUE(no_children());
}

// Through a lossless codec, ffmpeg's decode gives back exactly the frames
// sent: planes in Y, U, V order whatever the clip's layout, RGB the right
// way up.
TEST_F(VideoSinkTest, LosslessRoundTripGivesTheFramesBack) {
  struct Case {
    int pixel_type;
    const char* raw_format;
  } cases[] = {{CS_YV12, "yuv420p"}, {CS_I420, "yuv420p"}, {CS_BGR24, "bgr24"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw_format + std::string(" ") + std::to_string(c.pixel_type));
    const VideoInfo vi = clip_info(c.pixel_type, 25, 1);
    const std::vector<PVideoFrame> frames = noise_frames(vi, &env_);
    SinkOptions options;
    options.encoder_args = {"-c:v", "ffv1"};
    const std::string out = dir_ / "lossless.mkv";
    auto sink = ffmpeg_sink(out, vi, options, &env_);
    write_all(*sink, frames);
    sink->finish();
    // The helper passes -y, so each case overwrites the back.raw of the one before.
    testing::ffmpeg({"-i", out, "-f", "rawvideo", "-pix_fmt", c.raw_format, dir_ / "back.raw"});
    std::vector<unsigned char> expected;
    for (const PVideoFrame& f : frames) {
      // RGB24 frames hold the bottom row first while rawvideo bgr24 starts at the top, so the
      // helper reverses the rows.
      const std::vector<unsigned char> bytes = vi.IsRGB24() ? testing::bgr24_top_first(f) : testing::yuv420p_bytes(f);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print the bytes: 64 * 48 * 3/2 * 5 =
    // 23040 for 4:2:0, twice that for RGB.
    EXPECT_TRUE(read_file(dir_ / "back.raw") == expected);
  }
}

// The Y4M header carries the source's chroma siting and sample aspect; ffmpeg
// writing a .y4m file repeats them.
TEST_F(VideoSinkTest, Y4mHeaderCarriesChromaTagAndAspect) {
  struct Case {
    const char* chroma;
    unsigned sar_num, sar_den;
    const char* expect_c;
    const char* expect_a;
  } cases[] = {
      {"", 0, 0, " C420jpeg", " A0:0"},
      {"420mpeg2", 4, 3, " C420mpeg2", " A4:3"},
      {"420paldv", 1, 1, " C420paldv", " A1:1"},
      {"444", 0, 0, " C420jpeg", " A0:0"},  // not a tag of 4:2:0 planes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chroma);
    VideoInfo vi = clip_info(CS_YV12, 25, 1);
    SinkOptions options;
    options.meta.sar_num = c.sar_num;
    options.meta.sar_den = c.sar_den;
    options.meta.y4m_chroma = c.chroma;
    const std::string out = dir_ / "out.y4m";
    auto sink = ffmpeg_sink(out, vi, options, &env_);
    write_all(*sink, noise_frames(vi, &env_));
    sink->finish();
    const std::vector<unsigned char> bytes = read_file(out);
    const std::string text(bytes.begin(), bytes.end());
    // The header is the first line; the noise after it could hold any bytes, so the searches stay
    // within this part. The leading space in each expected text ties it to the start of a field.
    const std::string header = text.substr(0, text.find('\n'));
    EXPECT_NE(header.find(c.expect_c), std::string::npos) << header;
    EXPECT_NE(header.find(c.expect_a), std::string::npos) << header;
    EXPECT_NE(header.find(" W64 H48 F25:1"), std::string::npos) << header;
  }
}

// Names that look like options, protocols or shell syntax are files.
TEST_F(VideoSinkTest, OddOutputNamesAreTheFilesWritten) {
  struct Case {
    const char* name;
  } cases[] = {{"-y.mkv"}, {"-i.mkv"}, {"a:b.mkv"}, {"pipe:1.mkv"}, {"with space.mkv"}, {"it's $(echo x);|&.mkv"}};
  const VideoInfo vi = clip_info(CS_YV12, 25, 1);
  const std::vector<PVideoFrame> frames = noise_frames(vi, &env_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An absolute path starts with a slash, which hides a leading dash or a "pipe:" prefix. The
    // relative round passes the bare name.
    for (bool relative : {true, false}) {
      SCOPED_TRACE(relative ? "relative" : "absolute");
      ScratchDir dir;
      {
        // Declared before the sink, so the sink is destroyed while the working directory is still
        // the scratch folder, and the directory is restored before that folder is removed.
        CwdGuard cwd(dir.path());
        auto sink = ffmpeg_sink(relative ? c.name : dir / c.name, vi, {}, &env_);
        write_all(*sink, frames);
        sink->finish();
      }
      EXPECT_EQ(dir.entries(), std::vector<std::string>{c.name});
      EXPECT_EQ(probe(dir / c.name, "nb_read_frames", true), std::to_string(kFrames));
    }
  }
  EXPECT_TRUE(no_children());
}

TEST_F(VideoSinkTest, MissingFfmpegSaysHowToInstallIt) {
  ScratchDir empty;
  // Must come before the setenv, so that the real PATH is what gets restored.
  EnvVarGuard guard("PATH");
  ::setenv("PATH", empty.path().c_str(), 1);
  try {
    // The error is expected from opening, before any frame is written.
    ffmpeg_sink(dir_ / "out.mkv", clip_info(CS_YV12, 25, 1), {}, &env_);
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ffmpeg not found on PATH: install it (Debian: apt-get install ffmpeg)");
  }
  EXPECT_TRUE(dir_.entries().empty());
}

// Whatever goes wrong, an existing output is untouched, no temporary is left
// and ffmpeg is reaped.
TEST_F(VideoSinkTest, FailureOrAbandonLeavesTheOldFileAndNoProcess) {
  const VideoInfo vi = clip_info(CS_YV12, 25, 1);
  const std::vector<PVideoFrame> short_clip = noise_frames(vi, &env_);
  VideoInfo big = vi;
  big.width = 640;
  big.height = 480;
  // 640 * 480 * 3/2 = 460800 bytes a frame, times 40 is 18432000. The short clip is 23040 bytes in
  // all, which fits in a default 64 KiB Linux pipe, so there the failure may not show until
  // finish().
  big.num_frames = 40;  // 18 MB
  const std::vector<PVideoFrame> long_clip = noise_frames(big, &env_);
  const std::string out = dir_ / "out.mkv";
  { std::ofstream(out) << "old contents"; }

  struct Case {
    const char* what;
    std::vector<std::string> encoder_args;
    int abandon_after;            // frames written before the sink is dropped; -1: all, then finish()
    const char* expect_in_error;  // nullptr: no error expected
    bool long_clip;               // more than a pipe holds: ffmpeg dies while we write
  } cases[] = {
      {"unknown codec", {"-c:v", "nosuchcodec"}, -1, "nosuchcodec", false},
      {"unknown codec, long clip", {"-c:v", "nosuchcodec"}, -1, "nosuchcodec", true},
      {"unknown option", {"-nosuchoption", "1"}, -1, "nosuchoption", false},
      {"abandoned after two frames", {}, 2, nullptr, false},
      {"abandoned mid-stream of a long clip", {}, 20, nullptr, true},
      {"abandoned before any frame", {}, 0, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SinkOptions options;
    options.encoder_args = c.encoder_args;
    const std::vector<PVideoFrame>& frames = c.long_clip ? long_clip : short_clip;
    std::string error;
    try {
      // The sink lives inside the try block, so it is destroyed before the checks below, whether
      // by an exception or by simply leaving the block. That second way is how a case abandons it.
      auto sink = ffmpeg_sink(out, c.long_clip ? big : vi, options, &env_);
      if (c.abandon_after < 0) {
        write_all(*sink, frames);
        sink->finish();
      } else {
        for (int n = 0; n < c.abandon_after; ++n) sink->write(frames[n]);
      }
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (c.expect_in_error) {
      // The message must carry ffmpeg's own complaint, its exit status and the output path.
      EXPECT_NE(error.find(c.expect_in_error), std::string::npos) << error;
      EXPECT_NE(error.find("exit status"), std::string::npos) << error;
      EXPECT_NE(error.find(out), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, "");
    }
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"out.mkv"});
    const std::vector<unsigned char> kept = read_file(out);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "old contents");
    EXPECT_TRUE(no_children());
  }
}

TEST_F(VideoSinkTest, MissingOutputFolderIsAnErrorNamingIt) {
  // The missing folders must not be created either, as the empty listing below checks.
  const std::string out = dir_ / "no/such/folder/out.mkv";
  try {
    ffmpeg_sink(out, clip_info(CS_YV12, 25, 1), {}, &env_);
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir_ / "no/such/folder"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(dir_.entries().empty());
  EXPECT_TRUE(no_children());
}

// A replaced file keeps its permissions; a new one gets the usual mode, not
// the private mode of a temporary.
TEST_F(VideoSinkTest, OutputModeIsThatOfANewOrReplacedFile) {
  const VideoInfo vi = clip_info(CS_YV12, 25, 1);
  const std::vector<PVideoFrame> frames = noise_frames(vi, &env_);
  // The umask belongs to the whole process, so the old one is kept and put back at the end. With
  // 022 a new file gets 0666 & ~022 = 0644.
  const mode_t mask = ::umask(022);
  struct Case {
    const char* name;
    int existing_mode;  // -1: no file before
    unsigned expected;
  } cases[] = {{"new.mkv", -1, 0644}, {"shared.mkv", 0664, 0664}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ / c.name;
    if (c.existing_mode >= 0) {
      std::ofstream(out) << "x";
      // Set explicitly, since creating the file applies the umask but changing its permissions
      // does not.
      std::filesystem::permissions(out, static_cast<std::filesystem::perms>(c.existing_mode));
    }
    auto sink = ffmpeg_sink(out, vi, {}, &env_);
    write_all(*sink, frames);
    sink->finish();
    EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(out).permissions()), c.expected);
  }
  ::umask(mask);
}

}  // namespace
}  // namespace vorlix::media
