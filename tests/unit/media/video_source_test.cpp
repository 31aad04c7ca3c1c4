// Video in through FFMS2, checked against what the ffmpeg program itself
// reports (ffprobe) and decodes (raw yuv420p / bgr24 files).
#include <gtest/gtest.h>

#include <cmath>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frameserver/environment.h"
#include "media/media.h"
#include "media/kinds/video.h"
#include "video_test_support.h"

namespace vorlix::media {
namespace {

using testing::ffmpeg;
using testing::probe;
using testing::read_file;
using testing::ScratchDir;

constexpr int kFrames = 10;
constexpr int kW = 128, kH = 96;
constexpr const char* kRgbScaler = "bicubic+accurate_rnd+full_chroma_int";

// Clips made once for the whole suite: H.264 with B-frames and a short GOP,
// so random access really has to seek and reorder.
class VideoSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    const std::string src = "testsrc=size=128x96:rate=25";
    for (const char* ext : {"mp4", "mkv"})
      ffmpeg({"-f", "lavfi", "-i", src, "-frames:v", std::to_string(kFrames), "-c:v", "libx264", "-pix_fmt", "yuv420p",
              "-g", "4", "-bf", "2", path(std::string("clip.") + ext)});
    // 24000/1001 and a 4:3 sample aspect ratio, from a different picture. In
    // MP4: Matroska's millisecond timestamps cannot tell 24000/1001 from 24
    // over a few frames, so FFMS2 (which has only the timestamps) rounds.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=24000/1001", "-vf", "setsar=4/3", "-frames:v", "7",
            "-c:v", "libx264", "-pix_fmt", "yuv420p", path("ntsc.mp4")});
    // ffmpeg's own decode: the reference pictures.
    ffmpeg({"-i", path("clip.mp4"), "-f", "rawvideo", "-pix_fmt", "yuv420p", path("clip.yuv")});
    // ffmpeg's accurate conversion, told that x264's chroma is left-sited
    // (its scaler takes centred chroma unless told).
    ffmpeg({"-i", path("clip.mp4"), "-vf", std::string("scale=in_h_chr_pos=0:in_v_chr_pos=128:flags=") + kRgbScaler,
            "-f", "rawvideo", "-pix_fmt", "bgr24", path("clip.bgr")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return *dir_ / name; }

  // Frame n of the reference decode.
  static std::vector<unsigned char> reference(const std::string& file, std::size_t frame_size, int n) {
    const std::vector<unsigned char> all = read_file(path(file));
    EXPECT_EQ(all.size(), frame_size * kFrames);
    return {all.begin() + static_cast<std::ptrdiff_t>(frame_size * n),
            all.begin() + static_cast<std::ptrdiff_t>(frame_size * (n + 1))};
  }

  static SourceOptions as(int pixel_type) {
    SourceOptions o;
    o.pixel_type = pixel_type;
    return o;
  }

  static ScratchDir* dir_;
  fs::Environment env_;
};

ScratchDir* VideoSourceTest::dir_ = nullptr;

// Parses ffprobe's "N/D".
std::pair<unsigned, unsigned> rational(const std::string& s) {
  const std::size_t slash = s.find('/');
  if (slash == std::string::npos) return {0, 0};
  return {static_cast<unsigned>(std::stoul(s.substr(0, slash))), static_cast<unsigned>(std::stoul(s.substr(slash + 1)))};
}

TEST_F(VideoSourceTest, PropertiesMatchFfprobe) {
  struct Case {
    const char* file;
  } cases[] = {{"clip.mp4"}, {"clip.mkv"}, {"ntsc.mp4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = path(c.file);
    Source s = open_source(file, {}, &env_);
    const VideoInfo& vi = s.clip->GetVideoInfo();
    EXPECT_EQ(vi.pixel_type, CS_YV12);  // the default
    EXPECT_EQ(std::to_string(vi.width), probe(file, "width"));
    EXPECT_EQ(std::to_string(vi.height), probe(file, "height"));
    EXPECT_EQ(std::to_string(vi.num_frames), probe(file, "nb_read_frames", true));
    // Compared as fractions: 25/1 and 50/2 are one rate.
    const auto [num, den] = rational(probe(file, "avg_frame_rate"));
    ASSERT_GT(den, 0u);
    EXPECT_EQ(uint64_t{vi.fps_numerator} * den, uint64_t{num} * vi.fps_denominator)
        << vi.fps_numerator << "/" << vi.fps_denominator;
    std::string sar = probe(file, "sample_aspect_ratio");
    std::replace(sar.begin(), sar.end(), ':', '/');
    const auto [sn, sd] = rational(sar);
    if (sn > 0 && sd > 0 && sn != sd) {
      EXPECT_EQ(uint64_t{s.meta.sar_num} * sd, uint64_t{sn} * s.meta.sar_den) << s.meta.sar_num << ":" << s.meta.sar_den;
    }
  }
  // The one clip with a non-square sample was made so on purpose.
  Source ntsc = open_source(path("ntsc.mp4"), {}, &env_);
  EXPECT_EQ(ntsc.meta.sar_num * 3, ntsc.meta.sar_den * 4);
}

// Every frame equals ffmpeg's own decode, in order, in a shuffled order and
// from several threads at once, for both 4:2:0 plane orders. Random access on
// a B-frame stream is where a seek that lands on the wrong frame shows.
TEST_F(VideoSourceTest, FramesMatchFfmpegDecodeInAnyOrder) {
  const std::size_t frame_size = kW * kH * 3 / 2;
  std::vector<std::vector<unsigned char>> ref;
  for (int n = 0; n < kFrames; ++n) ref.push_back(reference("clip.yuv", frame_size, n));

  std::vector<int> in_order(kFrames);
  std::iota(in_order.begin(), in_order.end(), 0);
  std::vector<int> shuffled;
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3; ++round) {
    std::vector<int> r = in_order;
    std::shuffle(r.begin(), r.end(), rng);
    shuffled.insert(shuffled.end(), r.begin(), r.end());
  }
  const std::vector<int> backwards(in_order.rbegin(), in_order.rend());

  struct Case {
    const char* file;
    int pixel_type;
    const char* order_name;
    const std::vector<int>* order;
  } cases[] = {
      {"clip.mp4", CS_YV12, "in order", &in_order},  {"clip.mp4", CS_YV12, "shuffled", &shuffled},
      {"clip.mp4", CS_YV12, "backwards", &backwards}, {"clip.mp4", CS_I420, "shuffled", &shuffled},
      {"clip.mkv", CS_YV12, "in order", &in_order},  {"clip.mkv", CS_YV12, "shuffled", &shuffled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + (c.pixel_type == CS_I420 ? "I420 " : "YV12 ") + c.order_name);
    Source s = open_source(path(c.file), as(c.pixel_type), &env_);
    ASSERT_EQ(s.clip->GetVideoInfo().num_frames, kFrames);
    ASSERT_EQ(s.clip->GetVideoInfo().pixel_type, c.pixel_type);
    for (int n : *c.order) {
      SCOPED_TRACE("frame " + std::to_string(n));
      ASSERT_EQ(testing::yuv420p_bytes(s.clip->GetFrame(n, &env_)), ref[n]);
    }
  }

  // Four threads on one source, each walking its own shuffled order.
  Source s = open_source(path("clip.mp4"), {}, &env_);
  std::vector<std::vector<int>> wrong(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 local(100 + t);
      for (int round = 0; round < 5; ++round) {
        std::vector<int> order = in_order;
        std::shuffle(order.begin(), order.end(), local);
        for (int n : order)
          if (testing::yuv420p_bytes(s.clip->GetFrame(n, &env_)) != ref[n]) wrong[t].push_back(n);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(wrong[t].empty()) << "thread " << t << " got wrong frames";
}

// RGB24 is converted by the host in the clip's colour (untagged and below
// 720 lines: limited-range BT.601, left-sited chroma), as ffmpeg's own bgr24
// output is: the same picture within two converters' rounding and chroma
// filters (bilinear here, bicubic there: the test picture's sharp colour bars
// keep that below 40 dB), stored bottom row first.
TEST_F(VideoSourceTest, Rgb24FramesAreFfmpegsPictureBottomRowFirst) {
  const std::size_t frame_size = kW * kH * 3;
  Source s = open_source(path("clip.mp4"), as(CS_BGR24), &env_);
  ASSERT_EQ(s.clip->GetVideoInfo().pixel_type, CS_BGR24);
  for (int n : {0, 7, 3}) {
    SCOPED_TRACE("frame " + std::to_string(n));
    const std::vector<unsigned char> ref = reference("clip.bgr", frame_size, n);
    const std::vector<unsigned char> got = testing::bgr24_top_first(s.clip->GetFrame(n, &env_));
    ASSERT_EQ(got.size(), ref.size());
    double se = 0;
    for (std::size_t i = 0; i < got.size(); ++i) se += (double(got[i]) - ref[i]) * (double(got[i]) - ref[i]);
    const double psnr = se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(got.size()) / se);
    EXPECT_GT(psnr, 35.0);
  }
}

TEST_F(VideoSourceTest, FramesOutsideTheClipGiveTheNearestEnd) {
  const std::size_t frame_size = kW * kH * 3 / 2;
  Source s = open_source(path("clip.mp4"), {}, &env_);
  EXPECT_EQ(testing::yuv420p_bytes(s.clip->GetFrame(kFrames + 5, &env_)), reference("clip.yuv", frame_size, kFrames - 1));
  EXPECT_EQ(testing::yuv420p_bytes(s.clip->GetFrame(kFrames, &env_)), reference("clip.yuv", frame_size, kFrames - 1));
  EXPECT_EQ(testing::yuv420p_bytes(s.clip->GetFrame(-3, &env_)), reference("clip.yuv", frame_size, 0));
}

TEST_F(VideoSourceTest, UnreadableFilesAreErrorsNamingThem) {
  ScratchDir dir;
  // A truncated MP4 (its index, the moov box, is at the end: cut off).
  const std::vector<unsigned char> whole = read_file(path("clip.mp4"));
  {
    std::ofstream out(dir / "cut.mp4", std::ios::binary);
    out.write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(whole.size() / 2));
  }
  { std::ofstream(dir / "notes.mp4") << "these are not the frames you are looking for\n"; }
  { std::ofstream(dir / "empty.mkv"); }
  struct Case {
    const char* name;
  } cases[] = {{"cut.mp4"}, {"notes.mp4"}, {"empty.mkv"}, {"missing.mp4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / c.name;
    try {
      open_source(file, {}, &env_);
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"cut.mp4", "empty.mkv", "notes.mp4"}))
      << "nothing (an index) written beside the inputs";
}

TEST_F(VideoSourceTest, OddSizesAreRefusedFor420AndKeptForRgb) {
  ScratchDir dir;
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=63x47:rate=25", "-frames:v", "3", "-c:v", "ffv1", "-pix_fmt", "yuv444p",
          dir / "odd.mkv"});
  struct Case {
    int pixel_type;
  } cases[] = {{CS_YV12}, {CS_I420}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pixel_type);
    try {
      open_source(dir / "odd.mkv", as(c.pixel_type), &env_);
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("63x47"), std::string::npos) << e.what();
    }
  }
  ffmpeg({"-i", dir / "odd.mkv", "-sws_flags", kRgbScaler, "-f", "rawvideo", "-pix_fmt", "bgr24", dir / "odd.bgr"});
  const std::vector<unsigned char> ref = read_file(dir / "odd.bgr");
  Source s = open_source(dir / "odd.mkv", as(CS_BGR24), &env_);
  ASSERT_EQ(s.clip->GetVideoInfo().width, 63);
  ASSERT_EQ(s.clip->GetVideoInfo().height, 47);
  const std::vector<unsigned char> got = testing::bgr24_top_first(s.clip->GetFrame(2, &env_));
  ASSERT_EQ(got.size() * 3, ref.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), ref.begin() + static_cast<std::ptrdiff_t>(2 * got.size())));
}

// The index goes only where asked; a cached index that does not belong to
// the file (stale, foreign) is rebuilt, never trusted; a file that is not an
// index is never written over.
TEST_F(VideoSourceTest, IndexCacheIsUsedOnlyWhereAskedAndCheckedAgainstTheFile) {
  const std::size_t frame_size = kW * kH * 3 / 2;
  ScratchDir media, cache;
  std::filesystem::copy_file(path("clip.mp4"), media / "clip.mp4");
  std::filesystem::copy_file(path("ntsc.mp4"), media / "ntsc.mp4");

  SourceOptions options;
  options.index_cache = cache / "clip.idx";
  {
    Source s = open_source(media / "clip.mp4", options, &env_);
    EXPECT_EQ(s.clip->GetVideoInfo().num_frames, kFrames);
  }
  EXPECT_EQ(cache.entries(), std::vector<std::string>{"clip.idx"});
  const std::vector<unsigned char> clip_index = read_file(cache / "clip.idx");
  EXPECT_FALSE(clip_index.empty());

  struct Case {
    const char* what;
    std::vector<unsigned char> cache_content;
  } cases[] = {
      {"the file's own index", clip_index},
      {"an empty file", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::ofstream out(cache / "clip.idx", std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(c.cache_content.data()),
                static_cast<std::streamsize>(c.cache_content.size()));
    }
    Source s = open_source(media / "clip.mp4", options, &env_);
    ASSERT_EQ(s.clip->GetVideoInfo().num_frames, kFrames);
    EXPECT_EQ(testing::yuv420p_bytes(s.clip->GetFrame(6, &env_)), reference("clip.yuv", frame_size, 6));
    EXPECT_EQ(read_file(cache / "clip.idx").empty(), false);
  }

  // Anything else is left as it is.
  {
    std::ofstream out(cache / "clip.idx", std::ios::binary | std::ios::trunc);
    out << std::string(100, 'x');
  }
  EXPECT_THROW(open_source(media / "clip.mp4", options, &env_), std::runtime_error);
  EXPECT_EQ(read_file(cache / "clip.idx"), std::vector<unsigned char>(100, 'x'));

  // clip.mp4's index offered for another file.
  {
    std::ofstream out(cache / "clip.idx", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(clip_index.data()), static_cast<std::streamsize>(clip_index.size()));
  }
  Source other = open_source(media / "ntsc.mp4", options, &env_);
  EXPECT_EQ(std::to_string(other.clip->GetVideoInfo().num_frames), probe(media / "ntsc.mp4", "nb_read_frames", true));
  EXPECT_EQ(other.clip->GetVideoInfo().width, 64);

  // A folder as the cache holds NAME.ffindex.
  SourceOptions in_folder;
  in_folder.index_cache = cache.path();
  open_source(media / "clip.mp4", in_folder, &env_);
  EXPECT_TRUE(std::filesystem::exists(cache / "clip.mp4.ffindex"));
  // Written like every output: the mode a new file gets, and a rewritten
  // index keeps the mode it had.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode_of(cache / "clip.mp4.ffindex"), 0666 & ~mask);
  ::chmod((cache / "clip.idx").c_str(), 0640);
  {
    std::ofstream out(cache / "clip.idx", std::ios::binary | std::ios::trunc);
  }
  open_source(media / "clip.mp4", options, &env_);
  EXPECT_EQ(mode_of(cache / "clip.idx"), 0640u);
  EXPECT_EQ(cache.entries(), (std::vector<std::string>{"clip.idx", "clip.mp4.ffindex"}));

  // And without a cache, nothing is written anywhere near the media.
  open_source(media / "clip.mp4", {}, &env_);
  EXPECT_EQ(media.entries(), (std::vector<std::string>{"clip.mp4", "ntsc.mp4"}));
}

TEST_F(VideoSourceTest, IndexingProgressOnlyWhenAsked) {
  SourceOptions quiet, loud;
  loud.show_progress = true;
  ::testing::internal::CaptureStderr();
  open_source(path("clip.mkv"), quiet, &env_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  open_source(path("clip.mkv"), loud, &env_);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("indexing clip.mkv: "), std::string::npos) << said;
  EXPECT_NE(said.find('%'), std::string::npos) << said;
}

}  // namespace
}  // namespace vorlix::media
