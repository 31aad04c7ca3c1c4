// Real footage in, real footage out: what an input has beyond its frames
// reaches the output, and the user's files are never damaged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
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

// ffprobe's "key=value" lines for the streams (and format) of a file.
std::string probe(const std::string& file, const std::string& entries, const std::string& streams = "") {
  std::vector<std::string> args{"ffprobe", "-v", "error", "-show_entries", entries, "-of", "default=nw=1"};
  if (!streams.empty()) args.insert(args.end(), {"-select_streams", streams});
  args.push_back(file);
  const auto r = e2e::run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

bool has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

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

// An EXIF block (TIFF structure) holding only IFD0's orientation.
std::string exif_block(int orientation, bool big_endian) {
  auto u16 = [&](unsigned v) {
    return big_endian ? std::string{char(v >> 8), char(v & 255)} : std::string{char(v & 255), char(v >> 8)};
  };
  auto u32 = [&](unsigned v) { return big_endian ? u16(v >> 16) + u16(v & 0xffff) : u16(v & 0xffff) + u16(v >> 16); };
  std::string b = big_endian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
  b += u32(8) + u16(1) + u16(0x0112) + u16(3) + u32(1) + u16(static_cast<unsigned>(orientation)) + u16(0) + u32(0);
  return b;
}

uint32_t crc32_of(const std::string& bytes) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string be32(uint32_t v) { return {char(v >> 24), char((v >> 16) & 255), char((v >> 8) & 255), char(v & 255)}; }

// The picture with an eXIf chunk after IHDR (PNG) or an APP1 segment after
// SOI (JPEG).
std::string with_exif(const std::string& file, bool png, int orientation, bool big_endian) {
  const std::string block = exif_block(orientation, big_endian);
  if (png) {
    const std::string body = "eXIf" + block;
    return file.substr(0, 33) + be32(static_cast<uint32_t>(block.size())) + body + be32(crc32_of(body)) + file.substr(33);
  }
  const std::string payload = std::string("Exif\0\0", 6) + block;
  const std::size_t length = payload.size() + 2;
  return file.substr(0, 2) + std::string{char(0xff), char(0xe1), char(length >> 8), char(length & 255)} + payload +
         file.substr(2);
}

TEST(Footage, ExifOrientationTurnsPicturesUpright) {
  TempDir dir;
  const std::string d = dir.path().string();
  // Neither square nor symmetric: every orientation gives another picture.
  ASSERT_EQ(e2e::ffmpeg({"-i", e2e::sample_png(), "-vf", "crop=24:16:200:150", d + "/plain.png"}).status, 0);
  ASSERT_EQ(e2e::ffmpeg({"-i", e2e::sample_png(), "-vf", "crop=32:24:200:150", "-q:v", "2", d + "/plain.jpg"}).status, 0);
  // ffmpeg's own filter for each orientation, on the file without EXIF.
  const char* turn[] = {nullptr, "null", "hflip", "hflip,vflip", "vflip", "transpose=0", "transpose=1", "transpose=3", "transpose=2"};
  for (const bool png : {true, false}) {
    const std::string plain = d + (png ? "/plain.png" : "/plain.jpg");
    // The turns are one function for both: JPEG shows its EXIF segment is read.
    for (int o : png ? std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8} : std::vector<int>{3, 6, 8}) {
      SCOPED_TRACE(std::string(png ? "PNG" : "JPEG") + " orientation " + std::to_string(o));
      const std::string in = d + "/turned" + (png ? ".png" : ".jpg");
      e2e::write_file(in, with_exif(e2e::read_file(plain), png, o, o % 2 == 0));
      const auto r = e2e::vorlix({"-q", "-i", in, "-o", d + "/out.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(e2e::ffmpeg({"-i", plain, "-vf", turn[o], d + "/want.png"}).status, 0);
      const e2e::Rgb got = e2e::decode_rgb(d + "/out.png"), want = e2e::decode_rgb(d + "/want.png");
      ASSERT_EQ(got.width, want.width);
      ASSERT_EQ(got.height, want.height);
      // JPEG: two decoders' rounding apart; PNG: the same pixels.
      if (png) EXPECT_TRUE(got.px == want.px);
      else EXPECT_GT(e2e::psnr(got, want), 40.0);
    }
  }
}

// A camera's EXIF, little-endian: Make, Model, Orientation, DateTime and a
// GPS IFD with the latitude's hemisphere.
std::string camera_exif(int orientation) {
  auto u16 = [](unsigned v) { return std::string{char(v & 255), char(v >> 8)}; };
  auto u32 = [&](unsigned v) { return u16(v & 0xffff) + u16(v >> 16); };
  const std::string make("Vorlix Cam\0", 11), model("X1\0", 3), date("2024:05:01 12:34:56\0", 20);
  // IFD0 at 8 with 5 entries (2 + 5 * 12 + 4 bytes), then its values, then the GPS IFD.
  const unsigned values = 8 + 2 + 5 * 12 + 4;
  const unsigned make_at = values, date_at = make_at + 11, gps_at = date_at + 20;
  std::string b("II*\0", 4);
  b += u32(8) + u16(5);
  b += u16(0x010F) + u16(2) + u32(11) + u32(make_at);
  b += u16(0x0110) + u16(2) + u32(3) + model + std::string(1, '\0');
  b += u16(0x0112) + u16(3) + u32(1) + u16(static_cast<unsigned>(orientation)) + u16(0);
  b += u16(0x0132) + u16(2) + u32(20) + u32(date_at);
  b += u16(0x8825) + u16(4) + u32(1) + u32(gps_at);
  b += u32(0) + make + date;
  b += u16(1) + u16(0x0001) + u16(2) + u32(2) + std::string("N\0\0\0", 4) + u32(0);
  return b;
}

// A photo's EXIF reaches picture outputs that hold one, its orientation 1
// once applied; ffprobe reads the tags back.
TEST(Footage, PhotosKeepTheirExif) {
  TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(e2e::ffmpeg({"-i", e2e::sample_png(), "-vf", "crop=32:24:200:150", "-q:v", "2", d + "/plain.jpg"}).status, 0);
  const std::string plain = e2e::read_file(dir / "plain.jpg");
  const std::string block = camera_exif(6);
  const std::string payload = std::string("Exif\0\0", 6) + block;
  const std::size_t length = payload.size() + 2;
  e2e::write_file(dir / "photo.jpg", plain.substr(0, 2) +
                                         std::string{char(0xff), char(0xe1), char(length >> 8), char(length & 255)} +
                                         payload + plain.substr(2));
  const auto tags_of = [&](const std::string& file) {
    const auto r = e2e::run({"ffprobe", "-v", "error", "-show_frames", "-show_entries",
                             "frame=width,height:frame_tags=Make,Model,Orientation,DateTime,GPSLatitudeRef", "-of",
                             "default=nw=1", file});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const std::string source = tags_of(d + "/photo.jpg");
  ASSERT_TRUE(has(source, "TAG:Make=Vorlix Cam")) << source;
  ASSERT_TRUE(has(source, "TAG:Orientation=    6")) << source;
  for (const char* out : {"out.jpg", "out.png", "blurred.jpg"}) {
    SCOPED_TRACE(out);
    std::vector<std::string> args{"-q", "-i", d + "/photo.jpg", "-o", d + "/" + out};
    if (std::string(out) == "blurred.jpg") args.push_back("VorlixBlur(dt=5)");
    const auto r = e2e::vorlix(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // ffmpeg 5 reads no PNG eXIf chunk: that one is read back through a JPEG
    // written from it.
    std::string probed = d + "/" + out;
    if (std::string(out) == "out.png") {
      probed = d + "/from-png.jpg";
      const auto back = e2e::vorlix({"-q", "-i", d + "/out.png", "-o", probed});
      ASSERT_EQ(back.status, 0) << back.err;
    }
    const std::string got = tags_of(probed);
    // Turned upright: 24 wide, 32 high, and said so.
    for (const char* line : {"width=24", "height=32", "TAG:Make=Vorlix Cam", "TAG:Model=X1",
                             "TAG:DateTime=2024:05:01 12:34:56", "TAG:GPSLatitudeRef=N", "TAG:Orientation=    1"})
      EXPECT_TRUE(has(got, line)) << got;
  }
  // A picture without EXIF gets none.
  const auto r = e2e::vorlix({"-q", "-i", d + "/plain.jpg", "-o", d + "/none.jpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tags_of(d + "/none.jpg").find("TAG:"), std::string::npos);
}

// What the filters cannot take yet is said, not dropped silently.
TEST(Footage, ReducedInputsAreWarnedAbout) {
  TempDir dir;
  const std::string d = dir.path().string();
  struct Case {
    const char* what;
    std::vector<std::string> make;  // ffmpeg arguments before the output name
    const char* file;
    std::vector<std::string> options;
    const char* warning;  // "" for none
  } cases[] = {
      // Depth, 4:2:2, 4:4:4 and RGB are kept as they are.
      {"10-bit 4:2:2 video", {"-pix_fmt", "yuv422p10le", "-c:v", "ffv1"}, "a.mkv", {}, ""},
      {"4:4:4 video", {"-pix_fmt", "yuv444p", "-c:v", "ffv1"}, "b.mkv", {}, ""},
      {"4:4:4 video asked as RGB", {"-pix_fmt", "yuv444p", "-c:v", "ffv1"}, "c.mkv", {"--format", "rgb24"}, ""},
      {"10-bit video asked as 8-bit", {"-pix_fmt", "yuv420p10le", "-c:v", "ffv1"}, "j.mkv", {"--format", "yv12"},
       "lost: 10-bit depth"},
      {"4:1:1 video", {"-pix_fmt", "yuv411p", "-c:v", "ffv1"}, "k.mkv", {}, "lost: yuv411p chroma"},
      {"RGB video", {"-pix_fmt", "gbrp", "-c:v", "ffv1"}, "d.mkv", {}, ""},
      {"video with alpha", {"-pix_fmt", "yuva420p", "-c:v", "ffv1"}, "e.mkv", {}, "lost: alpha channel"},
      {"4:2:0 video", {"-pix_fmt", "yuv420p", "-c:v", "ffv1"}, "f.mkv", {}, ""},
      {"16-bit PNG", {"-pix_fmt", "rgb48be"}, "g.png", {}, ""},
      {"PNG with alpha", {"-pix_fmt", "rgba"}, "h.png", {}, "lost: alpha channel"},
      {"8-bit PNG", {"-pix_fmt", "rgb24"}, "i.png", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> make{"-f", "lavfi", "-i", "testsrc2=s=32x24", "-frames:v", "1"};
    make.insert(make.end(), c.make.begin(), c.make.end());
    make.push_back(d + "/" + c.file);
    ASSERT_EQ(e2e::ffmpeg(make).status, 0);
    std::vector<std::string> args{"-q", "-i", d + "/" + c.file, "-o", d + "/out.y4m"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = e2e::vorlix(args);
    ASSERT_EQ(r.status, 0) << r.err;
    if (*c.warning) {
      EXPECT_EQ(r.err.rfind("vorlix: warning: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
  // Y4M in a colour space no format has: refused, with the ffmpeg option that converts it.
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=32x24:d=0.08", "-pix_fmt", "yuv411p", "-f", "yuv4mpegpipe",
                         d + "/411.y4m"}).status, 0);
  const auto r = e2e::vorlix({"-q", "-i", d + "/411.y4m", "-o", d + "/out.y4m"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("C411"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-pix_fmt"), std::string::npos) << r.err;
}

// A frame written as a picture has the colours ffmpeg's own conversion of
// that frame has: the clip's matrix and range, not full-range BT.601.
TEST(Footage, PicturesOfVideoFollowTheClipsColour) {
  TempDir dir;
  const std::string d = dir.path().string();
  struct Case {
    const char* what;
    std::vector<std::string> make;  // ffmpeg arguments making the clip from the photo
    const char* file;
    // ffmpeg's scaler takes an untagged clip as BT.601 at every size: told
    // BT.709 for HD, as players take it.
    std::vector<std::string> reference = {};
  } cases[] = {
      {"HD tagged BT.709 limited",
       {"-vf", "scale=1280:720,format=yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "12", "-colorspace",
        "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"},
       "hd.mp4"},
      {"HD untagged: BT.709 limited by its size",
       {"-vf", "scale=1280:720,format=yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "12"}, "hd-untagged.mkv",
       {"-vf", "scale=in_color_matrix=bt709:in_range=tv"}},
      {"SD untagged: BT.601 limited", {"-vf", "scale=320:240,format=yuv420p", "-c:v", "libx264", "-crf", "12"}, "sd.mp4"},
      {"Y4M of limited range", {"-vf", "scale=320:240,format=yuv420p", "-color_range", "tv", "-f", "yuv4mpegpipe"}, "tv.y4m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> make{"-i", e2e::sample_png(), "-frames:v", "1"};
    make.insert(make.end(), c.make.begin(), c.make.end());
    make.push_back(d + "/" + c.file);
    ASSERT_EQ(e2e::ffmpeg(make).status, 0);
    const auto r = e2e::vorlix({"-q", "-i", d + "/" + c.file, "-o", d + "/ours.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> theirs{"-i", d + "/" + c.file, "-frames:v", "1"};
    theirs.insert(theirs.end(), c.reference.begin(), c.reference.end());
    theirs.push_back(d + "/theirs.png");
    ASSERT_EQ(e2e::ffmpeg(theirs).status, 0);
    EXPECT_GE(e2e::psnr(e2e::decode_rgb(d + "/ours.png"), e2e::decode_rgb(d + "/theirs.png")), 38.0);
  }
}


// A clip of 25 frames (1 s) with a tone and a subtitle, as a camera and an
// editor make them.
std::string make_clip_with_sound(const TempDir& dir) {
  e2e::write_file(dir / "subs.srt", "1\n00:00:00,000 --> 00:00:00,900\nhello\n");
  const std::string path = (dir / "sound.mkv").string();
  const auto r = e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1", "-f", "lavfi", "-i",
                              "sine=f=440:r=48000:d=1", "-i", (dir / "subs.srt").string(), "-map", "0", "-map", "1",
                              "-map", "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-c:s", "srt", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

TEST(Footage, SoundAndSubtitlesReachVideoOutputsCutToTheFrames) {
  TempDir dir;
  const std::string d = dir.path().string();
  const std::string clip = make_clip_with_sound(dir);
  struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* output;
    const char* audio_codec;  // "" for none
    double seconds;           // of the sound, within a frame's length
    bool subtitles;
  } cases[] = {
      {"whole clip, copied", {}, "a.mkv", "aac", 1.0, true},
      {"frames 5 to 14, copied", {"--start", "5", "--end", "14"}, "b.mp4", "aac", 0.4, true},
      {"a container that takes other codecs", {"--end", "9"}, "c.webm", "opus", 0.4, true},
      {"--no-audio", {"--no-audio"}, "d.mkv", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"-q", "-i", clip, "-o", d + "/" + c.output};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = e2e::vorlix(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = d + "/" + c.output;
    const std::string audio = probe(out, "stream=codec_name", "a");
    if (*c.audio_codec) {
      EXPECT_TRUE(has(audio, std::string("codec_name=") + c.audio_codec)) << audio;
      // Decoded, so that containers without stream durations answer too.
      const auto dur = e2e::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                 "packet=pts_time,duration_time", "-of", "csv=p=0", out});
      double end = 0, begin = 1e9;
      std::istringstream lines(dur.out);
      for (std::string line; std::getline(lines, line);) {
        // A packet without a duration has no second field.
        const std::size_t comma = line.find(',');
        const double t = std::atof(line.c_str()), len = comma == std::string::npos ? 0 : std::atof(line.c_str() + comma + 1);
        begin = std::min(begin, t);
        end = std::max(end, t + len);
      }
      EXPECT_NEAR(end - std::max(0.0, begin), c.seconds, 0.04);
    } else {
      EXPECT_EQ(audio, "");
    }
    EXPECT_EQ(probe(out, "stream=codec_type", "s") != "", c.subtitles);
  }
  // Outputs that hold no sound are as before.
  const auto y4m = e2e::vorlix({"-q", "-i", clip, "-o", d + "/e.y4m"});
  EXPECT_EQ(y4m.status, 0) << y4m.err;
}

// PCM sound of a cut spans exactly its frames' time, sample for sample the
// source's (a copy would cut it between packets of 1024 samples, 5 ms late
// and 8 ms long here); a whole clip keeps every sample. Matroska times its
// packets to the millisecond, so there the cut may start up to half of one
// (24 samples) off.
TEST(Footage, PcmSoundOfACutSpansItsFramesToTheSample) {
  TempDir dir;
  const std::string d = dir.path().string();
  const auto samples = [&](const std::string& file) {
    const std::string raw = d + "/sound.raw";
    const auto r = e2e::ffmpeg({"-y", "-i", file, "-map", "0:a:0", "-f", "s16le", "file:" + raw});
    EXPECT_EQ(r.status, 0) << r.err;
    return e2e::read_file(raw);
  };
  struct Case {
    const char* container;
    std::vector<std::string> options;
    long first_sample, samples;  // of the source's 4 s at 48 kHz, 25 fps
    long slack;                  // samples the start may be off
  } cases[] = {
      {"mov", {"--start", "10", "--end", "34"}, 19200, 48000, 0},
      {"mkv", {"--start", "10", "--end", "34"}, 19200, 48000, 24},
      {"mov", {"--start", "90", "--end", "99"}, 172800, 19200, 0},
      {"mkv", {}, 0, 192000, 0},
      {"mov", {}, 0, 192000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.container) + " from sample " + std::to_string(c.first_sample));
    const std::string clip = d + "/noise." + c.container, out = d + "/cut." + c.container;
    if (!std::filesystem::exists(clip)) {
      ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=4", "-f", "lavfi", "-i",
                             "anoisesrc=r=48000:d=4:seed=7", "-c:v", "ffv1", "-c:a", "pcm_s16le", clip})
                    .status,
                0);
    }
    std::vector<std::string> args{"-q", "-i", clip, "-o", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = e2e::vorlix(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(probe(out, "stream=codec_name", "a"), "codec_name=pcm_s16le"));
    const std::string source = samples(clip), cut = samples(out);
    ASSERT_EQ(static_cast<long>(cut.size()), 2 * c.samples);
    long found = -1;
    for (long at = std::max(0L, c.first_sample - c.slack); at <= c.first_sample + c.slack && found < 0; ++at)
      if (source.compare(static_cast<std::size_t>(2 * at), cut.size(), cut) == 0) found = at;
    EXPECT_GE(found, 0) << "the cut's samples are not the source's from sample " << c.first_sample;
  }
}

// A cut of a clip whose sound beeps half a second into every second: picture
// and sound both start at 0, and the first beep comes half a second in. (A
// copied stream once kept the sound from the seek's keyframe on, which put
// Matroska's picture a second late after a second of sound.)
TEST(Footage, ACutStartsPictureAndSoundTogether) {
  TempDir dir;
  const std::string d = dir.path().string();
  const std::string clip = d + "/beeps.mp4";
  const auto made = e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=3", "-f", "lavfi", "-i",
                                 "aevalsrc='if(between(mod(t,1),0.5,0.6),sin(6283*t),0)':s=48000:d=3", "-c:v",
                                 "libx264", "-preset", "ultrafast", "-c:a", "aac", clip});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto first_time = [](const std::string& file, const char* stream) {
    const auto r = e2e::run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "packet=pts_time",
                             "-of", "csv=p=0", file});
    EXPECT_EQ(r.status, 0) << r.err;
    double first = 1e9;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) first = std::min(first, std::atof(line.c_str()));
    return first;
  };
  for (const char* output : {"cut.mkv", "cut.mp4"}) {
    SCOPED_TRACE(output);
    const std::string out = d + "/" + output;
    const auto r = e2e::vorlix({"-q", "-i", clip, "-o", out, "--start", "25", "--end", "49"});
    ASSERT_EQ(r.status, 0) << r.err;
    const double video = first_time(out, "v:0"), audio = first_time(out, "a:0");
    EXPECT_NEAR(video, 0, 0.03);
    EXPECT_NEAR(audio, video, 0.03);
    const auto beeps = e2e::ffmpeg({"-nostats", "-loglevel", "info", "-i", out, "-af", "silencedetect=n=-30dB:d=0.2",
                                    "-f", "null", "-"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(beeps.err, m, std::regex("silence_end: ([0-9.]+)"))) << beeps.err;
    EXPECT_NEAR(std::stod(m[1]) - video, 0.5, 0.03);
  }
}

TEST(Footage, ColourTagsAspectRotationAndFieldOrderReachTheOutput) {
  TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=0.4", "-vf", "setsar=4/3", "-c:v", "libx264",
                         "-preset", "ultrafast", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc",
                         "bt709", "-color_range", "tv", "-flags", "+ildct+ilme", "-field_order", "tt",
                         d + "/plain.mp4"}).status, 0);
  // A phone's display matrix, set as phones do: on the stream, not the pixels.
  ASSERT_EQ(e2e::ffmpeg({"-i", d + "/plain.mp4", "-c", "copy", "-metadata:s:v:0", "rotate=90", d + "/phone.mp4"}).status, 0);
  const std::string source = probe(d + "/phone.mp4", "stream=color_space,color_primaries,color_transfer,color_range,"
                                                     "sample_aspect_ratio,field_order:stream_side_data=rotation", "v:0");
  // ffmpeg turns the clip upright as it reads it, and so do we by default.
  ASSERT_EQ(e2e::ffmpeg({"-i", d + "/phone.mp4", "-c:v", "libx264", "-preset", "ultrafast", d + "/theirs.mkv"}).status, 0);
  const std::string upright = probe(d + "/theirs.mkv", "stream=width,height,sample_aspect_ratio", "v:0");
  EXPECT_EQ(upright, "width=48\nheight=64\nsample_aspect_ratio=3:4\n");
  for (const bool stored : {false, true}) {
    for (const char* out : {"out.mp4", "out.mkv"}) {
      SCOPED_TRACE(std::string(out) + (stored ? " --no-autorotate" : ""));
      std::vector<std::string> args{"-q", "-i", d + "/phone.mp4", "-o", d + "/" + out, "VorlixBlur(dt=5)"};
      if (stored) args.push_back("--no-autorotate");
      const auto r = e2e::vorlix(args);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string got = probe(d + "/" + out, "stream=color_space,color_primaries,color_transfer,color_range,"
                                                   "sample_aspect_ratio,field_order:stream_side_data=rotation", "v:0");
      for (const char* line : {"color_space=bt709", "color_primaries=bt709", "color_transfer=bt709", "color_range=tv",
                               "field_order=tt"}) {
        EXPECT_TRUE(has(source, line)) << source;
        EXPECT_TRUE(has(got, line)) << got;
      }
      EXPECT_TRUE(has(source, "sample_aspect_ratio=4:3")) << source;
      if (!stored) {
        EXPECT_EQ(probe(d + "/" + out, "stream=width,height,sample_aspect_ratio", "v:0"), upright);
        EXPECT_EQ(got.find("rotation="), std::string::npos) << got;
        // The one line said is the interlacing's.
        EXPECT_EQ(r.err.find("warning"), r.err.rfind("warning")) << r.err;
        EXPECT_NE(r.err.find("is taken as interlaced (top field first)"), std::string::npos) << r.err;
        continue;
      }
      // Kept as stored: Matroska holds no display matrix in this ffmpeg, and the user is told.
      EXPECT_TRUE(has(got, "sample_aspect_ratio=4:3")) << got;
      const bool keeps = std::string(out) == "out.mp4";
      EXPECT_EQ(has(got, "rotation=90"), keeps) << got;
      EXPECT_EQ(r.err.find("cannot hold the source's display rotation (90 degrees)") != std::string::npos, !keeps)
          << r.err;
    }
  }
}

// A mask drawn on the upright picture, as the program and players show a
// phone clip, marks what it was drawn on: the same as ffmpeg turning the
// clip first and the filter running on that; kept as stored too.
TEST(Footage, AMaskOfARotatedClipIsTakenAsDrawnUpright) {
  TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(e2e::ffmpeg({"-loop", "1", "-i", e2e::sample_png(), "-vf", "crop=64:48:150:200,format=yuv420p",
                         "-frames:v", "2", "-c:v", "libx264", "-qp", "0", d + "/plain.mp4"}).status, 0);
  ASSERT_EQ(e2e::ffmpeg({"-i", d + "/plain.mp4", "-c", "copy", "-metadata:s:v:0", "rotate=90", d + "/phone.mp4"}).status, 0);
  // Upright the clip is 48x64; the box lies in its lower left.
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "color=black:s=48x64", "-vf",
                         "drawbox=x=6:y=40:w=12:h=10:color=white:t=fill,format=rgb24", "-frames:v", "1",
                         d + "/mask.png"}).status, 0);
  const std::string call = "VorlixInpaint(mask=\"" + d + "/mask.png\")";
  ASSERT_EQ(e2e::ffmpeg({"-i", d + "/phone.mp4", "-f", "yuv4mpegpipe", d + "/upright.y4m"}).status, 0);
  auto r = e2e::vorlix({"-q", "-i", d + "/upright.y4m", "-o", d + "/theirs.y4m", call});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto raw = [&](const std::string& file) {
    const std::string out = file + ".yuv";
    EXPECT_EQ(e2e::ffmpeg({"-i", file, "-f", "rawvideo", "-pix_fmt", "yuv420p", out}).status, 0);
    return e2e::read_file(out);
  };
  const std::string theirs = raw(d + "/theirs.y4m");
  ASSERT_EQ(theirs.size(), 2u * 48 * 64 * 3 / 2);
  r = e2e::vorlix({"-q", "-i", d + "/phone.mp4", "-o", d + "/ours.y4m", call});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(raw(d + "/ours.y4m") == theirs);
  // Kept as stored (and so turned only by the player), the mask is turned to it.
  r = e2e::vorlix({"-q", "-i", d + "/phone.mp4", "-o", d + "/stored.mp4", "--no-autorotate", "--encoder-args",
                   "-c:v libx264 -qp 0", call});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(raw(d + "/stored.mp4") == theirs);
}

// A resize keeps the picture's display aspect, as ffmpeg's scale filter
// does: the new sample aspect ratio makes up for the new shape.
TEST(Footage, ResizeKeepsTheDisplayAspect) {
  TempDir dir;
  const std::string d = dir.path().string();
  // PAL DV's shape at half size: 4:3 shown, SAR 16:15.
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=360x288:r=25:d=0.08", "-vf", "setsar=16/15", "-c:v",
                         "libx264", "-preset", "ultrafast", d + "/pal.mkv"}).status, 0);
  struct Case {
    const char* output;
    int width, height;
  } cases[] = {{"wide.mkv", 720, 540}, {"anamorphic.mkv", 360, 270}, {"tall.y4m", 180, 288}, {"same.mkv", 360, 288}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string size = "width=" + std::to_string(c.width) + ", height=" + std::to_string(c.height);
    const auto r = e2e::vorlix({"-q", "-i", d + "/pal.mkv", "-o", d + "/" + c.output, "VorlixResize(" + size + ")"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string theirs = d + "/theirs-" + c.output;
    ASSERT_EQ(e2e::ffmpeg({"-i", d + "/pal.mkv", "-vf", "scale=" + std::to_string(c.width) + ":" +
                           std::to_string(c.height), theirs}).status, 0);
    const char* entries = "stream=width,height,sample_aspect_ratio,display_aspect_ratio";
    const std::string want = probe(theirs, entries, "v:0");
    EXPECT_TRUE(has(want, "display_aspect_ratio=4:3")) << want;
    EXPECT_EQ(probe(d + "/" + c.output, entries, "v:0"), want);
  }
}

// A phone clip's frame written as a picture (or a sequence of them, or Y4M)
// is upright, as ffmpeg's own is.
TEST(Footage, PicturesOfARotatedClipAreUpright) {
  TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(e2e::ffmpeg({"-i", e2e::sample_png(), "-vf", "crop=64:48:150:200,format=yuv420p", "-c:v", "libx264",
                         "-preset", "ultrafast", "-crf", "10", d + "/plain.mp4"}).status, 0);
  for (const char* rotate : {"90", "180", "270"}) {
    SCOPED_TRACE(rotate);
    const std::string phone = d + "/phone" + rotate + ".mp4";
    ASSERT_EQ(e2e::ffmpeg({"-i", d + "/plain.mp4", "-c", "copy", "-metadata:s:v:0", std::string("rotate=") + rotate,
                           phone}).status, 0);
    ASSERT_EQ(e2e::ffmpeg({"-i", phone, d + "/theirs.png"}).status, 0);
    const e2e::Rgb theirs = e2e::decode_rgb(d + "/theirs.png");
    ASSERT_EQ(theirs.width, std::string(rotate) == "180" ? 64 : 48);
    for (const std::string out : {"ours.png", "ours%d.png", "kept.png"}) {
      // A picture has no display matrix: kept as stored, it is turned as it is written.
      std::vector<std::string> args{"-q", "-i", phone, "-o", d + "/" + (out == "kept.png" ? "ours.png" : out)};
      if (out == "kept.png") args.push_back("--no-autorotate");
      const auto r = e2e::vorlix(args);
      ASSERT_EQ(r.status, 0) << r.err;
      const e2e::Rgb ours = e2e::decode_rgb(d + (out == "ours%d.png" ? "/ours0.png" : "/ours.png"));
      ASSERT_EQ(ours.width, theirs.width);
      ASSERT_EQ(ours.height, theirs.height);
      EXPECT_GE(e2e::psnr(ours, theirs), 38.0) << out;
      EXPECT_EQ(r.err.find("display rotation"), std::string::npos) << r.err;
    }
    // Y4M is upright too; kept as stored, it has no place for the rotation: said.
    const auto y4m = e2e::vorlix({"-q", "-i", phone, "-o", d + "/ours.y4m"});
    ASSERT_EQ(y4m.status, 0) << y4m.err;
    EXPECT_EQ(y4m.err, "");
    ASSERT_EQ(e2e::ffmpeg({"-i", d + "/ours.y4m", d + "/ours-y4m.png"}).status, 0);
    EXPECT_GE(e2e::psnr(e2e::decode_rgb(d + "/ours-y4m.png"), theirs), 38.0);
    const auto stored = e2e::vorlix({"-q", "-i", phone, "-o", d + "/stored.y4m", "--no-autorotate"});
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_NE(stored.err.find("cannot hold the source's display rotation (" + std::string(rotate) + " degrees)"),
              std::string::npos) << stored.err;
  }
}

// An RGB clip written to video gets what players take: yuv420p, limited
// range, the matrix by its size, tagged so; --encoder-args may choose.
TEST(Footage, RgbToVideoIsYuv420pTagged) {
  TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(e2e::ffmpeg({"-i", e2e::sample_png(), "-vf", "crop=320:240:100:100", d + "/photo.png"}).status, 0);
  // Nearly lossless coding, so that what is left is the conversion's.
  const auto r = e2e::vorlix({"-q", "-i", d + "/photo.png", "-o", d + "/photo.mkv", "--encoder-args", "-crf 4"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string got = probe(d + "/photo.mkv", "stream=pix_fmt,color_space,color_range", "v:0");
  for (const char* line : {"pix_fmt=yuv420p", "color_space=bt470bg", "color_range=tv"}) EXPECT_TRUE(has(got, line)) << got;
  // ffmpeg, reading the tags, gets the photo back.
  EXPECT_GE(e2e::psnr(e2e::decode_rgb(d + "/photo.mkv"), e2e::decode_rgb(d + "/photo.png")), 35.0);

  const auto chosen = e2e::vorlix({"-q", "-i", d + "/photo.png", "-o", d + "/chosen.mkv", "--encoder-args",
                                   "-c:v ffv1 -pix_fmt bgr0"});
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_TRUE(has(probe(d + "/chosen.mkv", "stream=pix_fmt", "v:0"), "pix_fmt=bgr0"));
}

// An RGB clip of any depth meets a YUV encoder converted by us and tagged,
// 10-bit from a deeper clip; an encoder that holds RGB losslessly gets RGB.
TEST(Footage, RgbIntoVideoFollowsTheEncoder) {
  TempDir dir;
  const std::string d = dir.path().string();
  // (30,180,60) in 16 bits, and at 720 lines, where BT.709 applies.
  std::string pixels;
  for (int i = 0; i < 1280 * 720; ++i)
    for (int v : {30, 180, 60}) pixels += {char(v), char(v)};  // v * 257, big-endian
  e2e::write_file(dir / "deep.rgb", pixels);
  ASSERT_EQ(e2e::ffmpeg({"-f", "rawvideo", "-pix_fmt", "rgb48be", "-s", "1280x720", "-i", d + "/deep.rgb", "-frames:v",
                         "1", d + "/deep.png"}).status, 0);
  const auto r = e2e::vorlix({"-q", "-i", d + "/deep.png", "-o", d + "/deep.mkv", "--encoder-args", "-crf 4"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string got = probe(d + "/deep.mkv", "stream=pix_fmt,color_space,color_range", "v:0");
  for (const char* line : {"pix_fmt=yuv420p10le", "color_space=bt709", "color_range=tv"}) EXPECT_TRUE(has(got, line)) << got;
  // ffmpeg, reading the tags and rounding with care, gets the colour back.
  ASSERT_EQ(e2e::ffmpeg({"-i", d + "/deep.mkv", "-vf", "scale=flags=accurate_rnd+full_chroma_int", "-frames:v", "1",
                         "-f", "rawvideo", "-pix_fmt", "rgb24", d + "/deep.raw"}).status, 0);
  const std::string back = e2e::read_file(dir / "deep.raw");
  ASSERT_EQ(back.size(), 1280u * 720 * 3);
  const int want[3] = {30, 180, 60};
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(static_cast<uint8_t>(back[(360 * 1280 + 640) * 3 + c]), want[c], 1) << c;

  // Lossless RGB encoders: the decoded pictures are the source's, bit for bit.
  ASSERT_EQ(e2e::ffmpeg({"-i", e2e::sample_png(), "-vf", "crop=64:48:150:200", d + "/photo.png"}).status, 0);
  ASSERT_EQ(e2e::ffmpeg({"-i", e2e::sample_png(), "-vf", "crop=64:48:150:200", "-pix_fmt", "rgb48be",
                         d + "/photo16.png"}).status, 0);
  struct Case {
    const char* source;
    const char* output;
    const char* encoder_args;
    const char* decoded_as;  // what ffmpeg decodes both to for the comparison
  } cases[] = {
      {"photo.png", "ffv1.mkv", "-c:v ffv1", "rgb24"},
      {"photo.png", "png.mkv", "-c:v png", "rgb24"},
      {"photo.png", "qtrle.mov", "-c:v qtrle", "rgb24"},
      {"photo.png", "x264rgb.mkv", "-c:v libx264rgb -qp 0", "rgb24"},
      {"photo16.png", "ffv1-16.mkv", "-c:v ffv1", "rgb48le"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const auto run = e2e::vorlix({"-q", "-i", d + "/" + c.source, "-o", d + "/" + c.output, "--encoder-args", c.encoder_args});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string& file : {std::string(c.source), std::string(c.output)})
      ASSERT_EQ(e2e::ffmpeg({"-i", d + "/" + file, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", c.decoded_as,
                             d + "/" + file + ".raw"}).status, 0);
    const std::string a = e2e::read_file(dir / (std::string(c.source) + ".raw"));
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(a == e2e::read_file(dir / (std::string(c.output) + ".raw")));
  }
}

// Odd sizes in 4:2:0: Y4M with chroma planes rounded up, as ffmpeg (the
// reader here) writes and expects them.
TEST(Footage, OddSized420InAndOut) {
  TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(e2e::ffmpeg({"-i", e2e::sample_png(), "-vf", "crop=128:96:100:100,format=yuv420p", "-f", "yuv4mpegpipe",
                         d + "/even.y4m"}).status, 0);
  ASSERT_EQ(e2e::ffmpeg({"-i", e2e::sample_png(), "-vf", "crop=101:75:100:100,format=yuv420p", "-f", "yuv4mpegpipe",
                         d + "/odd.y4m"}).status, 0);
  const std::size_t odd_frame = 101 * 75 + 2 * 51 * 38;

  // Made odd by a filter, written out, read back by ffmpeg.
  auto r = e2e::vorlix({"-q", "-i", d + "/even.y4m", "-o", d + "/resized.y4m", "VorlixResize(width=101, height=75)"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(e2e::ffmpeg({"-i", d + "/resized.y4m", "-f", "rawvideo", d + "/resized.yuv"}).status, 0);
  EXPECT_EQ(stdfs::file_size(dir / "resized.yuv"), odd_frame);
  EXPECT_EQ(probe(d + "/resized.y4m", "stream=width,height"), "width=101\nheight=75\n");

  // Read and written again: the luma as it was; the chroma too but for its
  // last column and row, which repeat the ones before.
  r = e2e::vorlix({"-q", "-i", d + "/odd.y4m", "-o", d + "/copy.y4m"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(e2e::ffmpeg({"-i", d + "/odd.y4m", "-f", "rawvideo", d + "/odd.yuv"}).status, 0);
  ASSERT_EQ(e2e::ffmpeg({"-i", d + "/copy.y4m", "-f", "rawvideo", d + "/copy.yuv"}).status, 0);
  const std::string a = e2e::read_file(dir / "odd.yuv"), b = e2e::read_file(dir / "copy.yuv");
  ASSERT_EQ(a.size(), odd_frame);
  ASSERT_EQ(b.size(), odd_frame);
  EXPECT_TRUE(a.compare(0, 101 * 75, b, 0, 101 * 75) == 0);
  for (int plane = 0; plane < 2; ++plane) {
    const std::size_t base = 101 * 75 + static_cast<std::size_t>(plane) * 51 * 38;
    for (int y = 0; y < 38; ++y)
      for (int x = 0; x < 51; ++x) {
        const int sy = std::min(y, 36), sx = std::min(x, 49);
        ASSERT_EQ(b[base + y * 51 + x], a[base + sy * 51 + sx]) << plane << " " << x << "," << y;
      }
  }

  // To video: where the encoder takes the size, and a line saying so where not.
  r = e2e::vorlix({"-q", "-i", d + "/odd.y4m", "-o", d + "/odd.mkv", "--encoder-args", "-c:v ffv1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probe(d + "/odd.mkv", "stream=width,height", "v:0"), "width=101\nheight=75\n");
  r = e2e::vorlix({"-q", "-i", d + "/odd.y4m", "-o", d + "/odd.mp4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("VorlixResize(width=102, height=76)"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(stdfs::exists(dir / "odd.mp4"));
}

double probe_seconds(const std::string& file) {
  const std::string out = probe(file, "format=duration");
  const std::size_t eq = out.find('=');
  return eq == std::string::npos ? -1.0 : std::atof(out.c_str() + eq + 1);
}

// The presentation times of a file's video frames, sorted.
std::vector<double> frame_times(const std::string& file) {
  const auto r = e2e::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                           "-of", "csv=p=0", file});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<double> t;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) t.push_back(std::atof(line.c_str()));
  std::sort(t.begin(), t.end());
  return t;
}

// A variable-rate clip (a phone slows its rate in the dark) keeps each
// frame's time, so its length too; a cut starts at its first frame.
TEST(Footage, VariableRateClipsKeepTheirFrameTimes) {
  TempDir dir;
  const std::string d = dir.path().string();
  // Ten frames 0.04 s apart, then ten 0.12 s apart: 1.6 s. And slow frames
  // first, from which ffmpeg would guess a rate too low for the later ones.
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25", "-vf",
                         "setpts='if(lt(N,10),N*0.04,0.4+(N-10)*0.12)/TB'", "-frames:v", "20", "-fps_mode",
                         "passthrough", "-c:v", "libx264", "-preset", "ultrafast", d + "/vfr.mkv"}).status, 0);
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25", "-vf",
                         "setpts='if(lt(N,25),2*N,N+25)'", "-frames:v", "50", "-fps_mode",
                         "passthrough", "-c:v", "libx264", "-preset", "ultrafast", d + "/slow-first.mkv"}).status, 0);
  // And two frames of one time, as a damaged source may have.
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25", "-vf",
                         "setpts='if(lt(N,10),2*N,if(eq(N,12),N+9,N+10))'", "-frames:v", "20", "-fps_mode",
                         "passthrough", "-c:v", "libx264", "-preset", "ultrafast", d + "/twice.mkv"}).status, 0);
  for (const char* in : {"vfr.mkv", "slow-first.mkv", "twice.mkv"}) {
    const std::vector<double> source = frame_times(d + "/" + in);
    ASSERT_EQ(source.size(), std::string(in) == "slow-first.mkv" ? 50u : 20u);
    for (const char* out : {"out.mkv", "out.mp4"}) {
      SCOPED_TRACE(std::string(in) + " to " + out);
      const auto r = e2e::vorlix({"-q", "-i", d + "/" + in, "-o", d + "/" + out});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::vector<double> got = frame_times(d + "/" + out);
      ASSERT_EQ(got.size(), source.size());
      // Matroska counts in milliseconds.
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i] - got[0], source[i] - source[0], 0.002) << i;
      EXPECT_NEAR(probe_seconds(d + "/" + out), probe_seconds(d + "/" + in), 0.12);
    }
  }
  const std::vector<double> source = frame_times(d + "/vfr.mkv");
  const auto cut = e2e::vorlix({"-q", "-i", d + "/vfr.mkv", "-o", d + "/cut.mkv", "--start", "8", "--end", "13"});
  ASSERT_EQ(cut.status, 0) << cut.err;
  const std::vector<double> got = frame_times(d + "/cut.mkv");
  ASSERT_EQ(got.size(), 6u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i] - got[0], source[8 + i] - source[8], 0.04) << i;
  // Y4M has one rate for all frames: the times it loses are said, and only
  // where the source's rate varies.
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25", "-frames:v", "5", "-c:v", "libx264", "-preset",
                         "ultrafast", d + "/constant.mkv"}).status, 0);
  struct Case {
    const char* in;
    const char* out;
    bool warned;
  } cases[] = {{"vfr.mkv", "out.y4m", true}, {"vfr.mkv", "-", true}, {"constant.mkv", "out.y4m", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " to " + c.out);
    const std::string out = std::string(c.out) == "-" ? c.out : d + "/" + c.out;
    const auto r = e2e::vorlix({"-q", "-i", d + "/" + c.in, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("vorlix: warning: ") != std::string::npos &&
                  r.err.find("cannot hold the source's frame times") != std::string::npos,
              c.warned) << r.err;
  }
}

// Frame times are kept in every format the clip has, not only 8-bit 4:2:0:
// forty frames at 1/30 s and then 1/15 s, with two seconds of sound, stay
// with the sound.
TEST(Footage, VariableRateHoldsInEveryFormat) {
  TempDir dir;
  const std::string d = dir.path().string();
  struct Case {
    const char* what;
    std::vector<std::string> encode;  // ffmpeg's video options for the source
    std::vector<std::string> options;
    const char* pix_fmt;  // of the output
  } cases[] = {
      {"10-bit 4:2:0", {"-pix_fmt", "yuv420p10le", "-c:v", "libx264"}, {}, "yuv420p10le"},
      {"4:4:4", {"-pix_fmt", "yuv444p", "-c:v", "libx264"}, {}, "yuv444p"},
      {"4:2:2", {"-pix_fmt", "yuv422p", "-c:v", "libx264"}, {}, "yuv422p"},
      {"8-bit as --format yuv420p10", {"-pix_fmt", "yuv420p", "-c:v", "libx264"}, {"--format", "yuv420p10"},
       "yuv420p10le"},
      {"RGB", {"-pix_fmt", "gbrp", "-c:v", "ffv1"}, {"--encoder-args", "-c:v ffv1 -pix_fmt bgr0"}, "bgr0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = d + "/vfr.mkv", out = d + "/out.mkv";
    std::vector<std::string> make{"-f", "lavfi", "-i", "testsrc2=s=64x48:r=30", "-f", "lavfi", "-i",
                                  "sine=r=48000:d=2", "-vf", "setpts='if(lt(N,20),N/30,20/30+(N-20)/15)/TB'",
                                  "-frames:v", "40", "-fps_mode", "passthrough"};
    make.insert(make.end(), c.encode.begin(), c.encode.end());
    make.insert(make.end(), {"-preset", "ultrafast", "-c:a", "flac", in});
    ASSERT_EQ(e2e::ffmpeg(make).status, 0);
    std::vector<std::string> args{"-q", "-i", in, "-o", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = e2e::vorlix(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(probe(out, "stream=pix_fmt", "v:0"), std::string("pix_fmt=") + c.pix_fmt));
    const std::vector<double> source = frame_times(in), got = frame_times(out);
    ASSERT_EQ(source.size(), 40u);
    ASSERT_EQ(got.size(), source.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i] - got[0], source[i] - source[0], 0.002) << i;
    // Where the sound is: a constant rate would have ended the picture at 1.3 s.
    EXPECT_NEAR(got.back(), source.back(), 0.002);
  }
}

// A film scan's numbers go on into the output; a missing file ends the clip
// with a warning naming it and the files not read.
TEST(Footage, SequencesKeepTheirNumbersAndSayWhereAGapEndsThem) {
  TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=32x24:r=25", "-frames:v", "4", "-start_number", "1001",
                         d + "/film_%06d.png"}).status, 0);
  auto r = e2e::vorlix({"-q", "-i", d + "/film_%06d.png", "-o", d + "/out_%06d.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (int n = 1001; n <= 1004; ++n) {
    SCOPED_TRACE(n);
    const std::string name = "_00" + std::to_string(n) + ".png";
    ASSERT_TRUE(stdfs::exists(dir / ("out" + name)));
    EXPECT_TRUE(e2e::decode_rgb(dir / ("out" + name)).px == e2e::decode_rgb(dir / ("film" + name)).px);
  }
  EXPECT_FALSE(stdfs::exists(dir / "out_000000.png"));
  // --start and --end count the clip's frames from 0; the names stay the source's.
  r = e2e::vorlix({"-q", "-i", d + "/film_%06d.png", "-o", d + "/cut_%06d.png", "--start", "1", "--end", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(stdfs::exists(dir / "cut_001002.png"));
  EXPECT_TRUE(stdfs::exists(dir / "cut_001003.png"));
  EXPECT_FALSE(stdfs::exists(dir / "cut_001001.png"));
  EXPECT_FALSE(stdfs::exists(dir / "cut_000001.png"));

  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=32x24:r=25", "-frames:v", "5", d + "/g%04d.png"}).status, 0);
  // ffmpeg numbers from 1.
  stdfs::remove(dir / "g0003.png");
  r = e2e::vorlix({"-q", "-i", d + "/g%04d.png", "-o", d + "/g.mkv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("'" + d + "/g0003.png' is missing, so the clip ends after 2 frames; 2 files after it are not "
                       "read ('" + d + "/g0004.png' to '" + d + "/g0005.png')"),
            std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(frame_times(d + "/g.mkv").size(), 2u);
}

// Film scans as TIFF and DPX sequences are read and written at their depth
// (16-bit; a 10-bit DPX held in 16 bits as it is restored, written back at
// 10), numbered as the scan was: ffmpeg
// decodes the same samples from ours as from the source.
TEST(Footage, TiffAndDpxSequencesKeepTheirDepth) {
  TempDir dir;
  const std::string d = dir.path().string();
  struct Case {
    const char* what;
    const char* pix_fmt;  // of the source
    const char* source;
    const char* output;
    const char* first_out;
    const char* format;  // --info's
  } cases[] = {
      {"16-bit TIFF", "rgb48le", "film_%06d.tif", "out_%06d.tif", "out_001001.tif", "rgbp16"},
      {"8-bit TIFF", "rgb24", "film8_%06d.tiff", "out8_%06d.tiff", "out8_001001.tiff", "rgb24"},
      {"10-bit DPX", "gbrp10le", "scan_%06d.dpx", "out_%06d.dpx", "out_001001.dpx", "rgbp16"},
      {"16-bit grey TIFF", "gray16le", "grey_%06d.tif", "outg_%06d.tif", "outg_001001.tif", "y16"},
  };
  const auto samples = [&](const std::string& file, const char* pix_fmt) {
    EXPECT_EQ(e2e::ffmpeg({"-i", file, "-f", "rawvideo", "-pix_fmt", pix_fmt, file + ".raw"}).status, 0);
    return e2e::read_file(file + ".raw");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25", "-frames:v", "3", "-pix_fmt", c.pix_fmt,
                           "-start_number", "1001", d + "/" + c.source}).status, 0);
    auto r = e2e::vorlix({"-i", d + "/" + c.source, "--info"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& line : {std::string("Frames: 3"), std::string("FirstNumber: 1001"),
                                   std::string("Format: ") + c.format})
      EXPECT_TRUE(has(r.out, line)) << r.out;
    r = e2e::vorlix({"-q", "-i", d + "/" + c.source, "-o", d + "/" + c.output});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string deep = std::string(c.format) == "y16" ? "gray16le" : std::string(c.format) == "rgb24" ? "rgb24" : "rgb48le";
    std::string first_in = c.source;
    first_in.replace(first_in.find("%06d"), 4, "001001");
    const std::string want = samples(d + "/" + first_in, deep.c_str());
    EXPECT_FALSE(want.empty());
    EXPECT_TRUE(samples(d + "/" + c.first_out, deep.c_str()) == want);
  }
  // And through a filter, to a single picture.
  const auto r = e2e::vorlix({"-q", "-i", d + "/film_%06d.tif", "-o", d + "/one.tif", "--start", "1", "--end", "1",
                              "VorlixBlur(dt=5)"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(probe(d + "/one.tif", "stream=pix_fmt,width"), "pix_fmt=rgb48le"));
  // A 10-bit DPX stays 10-bit, through a filter too, unless --format names a depth.
  EXPECT_TRUE(has(probe(d + "/out_001001.dpx", "stream=pix_fmt"), "pix_fmt=gbrp10le"));
  struct Written {
    std::vector<std::string> options;
    const char* pix_fmt;
  } written[] = {{{"VorlixBlur(dt=5)"}, "gbrp10le"}, {{"--format", "rgbp16"}, "rgb48le"}};
  for (const Written& w : written) {
    SCOPED_TRACE(w.pix_fmt);
    std::vector<std::string> args{"-q", "-i", d + "/scan_%06d.dpx", "-o", d + "/one.dpx", "--start", "1", "--end", "1"};
    args.insert(args.end(), w.options.begin(), w.options.end());
    const auto run = e2e::vorlix(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(probe(d + "/one.dpx", "stream=pix_fmt"), std::string("pix_fmt=") + w.pix_fmt));
  }
}

// A Y4M length tag tells the output's length, or goes; a mask that cannot
// serve as given is said: a clip shorter than the input, a shape drawn only
// in alpha.
TEST(Footage, LengthTagsAndMasksThatCannotServeAreSaid) {
  TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25", "-frames:v", "10", "-pix_fmt", "yuv420p",
                         "-f", "yuv4mpegpipe", d + "/plain.y4m"}).status, 0);
  std::string y4m = e2e::read_file(dir / "plain.y4m");
  y4m.insert(y4m.find('\n'), " XLENGTH=10");
  e2e::write_file(dir / "in.y4m", y4m);
  const auto header = [&](const std::string& file) {
    const std::string all = e2e::read_file(dir / file);
    return all.substr(0, all.find('\n'));
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const std::string input;  // on standard input
    const char* tag;          // "" for none
  } cases[] = {
      {"whole", {"-i", d + "/in.y4m"}, "", "XLENGTH=10"},
      {"three frames", {"-i", d + "/in.y4m", "--start", "2", "--end", "4"}, "", "XLENGTH=3"},
      {"a pipe cut", {"-i", "-", "--end", "2"}, y4m, "XLENGTH=3"},
      {"a pipe of unknown length", {"-i", "-"}, y4m, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"-q", "-o", d + "/out.y4m"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = e2e::vorlix(args, c.input);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string h = header("out.y4m");
    EXPECT_EQ(h.find("XLENGTH=10") != std::string::npos, std::string(c.tag) == "XLENGTH=10") << h;
    if (*c.tag) EXPECT_NE(h.find(c.tag), std::string::npos) << h;
    else EXPECT_EQ(h.find("XLENGTH"), std::string::npos) << h;
  }

  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "color=black:s=64x48", "-vf",
                         "drawbox=x=20:y=10:w=10:h=10:color=white:t=fill,format=rgb24", "-frames:v", "3",
                         d + "/m%d.png"}).status, 0);
  auto r = e2e::vorlix({"-q", "-i", d + "/in.y4m", "-o", d + "/masked.y4m", "VorlixInpaint(mask=\"" + d + "/m%d.png\")"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "vorlix: warning: the mask \"" + d + "/m%d.png\" has 3 frames and the clip 10: frames 3 to 9 take "
                   "its last frame\n");
  // A still picture serves every frame, as ever.
  r = e2e::vorlix({"-q", "-i", d + "/in.y4m", "-o", d + "/masked.y4m", "VorlixInpaint(mask=\"" + d + "/m1.png\")"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // Transparent black with an opaque black box: the shape is in alpha only.
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "color=black:s=64x48", "-vf",
                         "format=rgba,geq=r=0:g=0:b=0:a='255*between(X,20,29)*between(Y,10,19)'", "-frames:v", "1",
                         d + "/alpha.png"}).status, 0);
  r = e2e::vorlix({"-q", "-i", d + "/in.y4m", "-o", d + "/masked.y4m", "VorlixInpaint(mask=\"" + d + "/alpha.png\")"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\"" + d + "/alpha.png\" is black everywhere but has an alpha channel"), std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A clip its encoder cannot take is reduced by ffmpeg to what it takes:
// where that loses bits or chroma samples, it is said; the user's -pix_fmt
// chooses without a word, and the source's own codec holds the bits it held.
TEST(Footage, WhatTheEncoderCannotTakeIsSaid) {
  TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25", "-frames:v", "3", "-pix_fmt", "yuv444p", "-c:v",
                         "libx264", "-preset", "ultrafast", d + "/in.mkv"}).status, 0);
  struct Case {
    std::vector<std::string> options;
    const char* pix_fmt;  // of the output
    std::string warning;  // "" for none
  } cases[] = {
      {{"--format", "yuv444p16", "--encoder-args", "-c:v libx264"}, "yuv444p10le",
       "vorlix: warning: '" + d + "/out.mkv' is written as yuv444p10le, what libx264 takes; the clip is yuv444p16le\n"},
      // Coded as the source was: it held no more.
      {{"--format", "yuv444p16"}, "yuv444p10le", ""},
      {{"--format", "yuv444p16", "--encoder-args", "-c:v ffv1"}, "yuv444p16le", ""},
      {{"--encoder-args", "-c:v mpeg4"}, "yuv420p",
       "vorlix: warning: '" + d + "/out.mkv' is written as yuv420p, what mpeg4 takes; the clip is yuv444p\n"},
      {{"--encoder-args", "-c:v mpeg4 -pix_fmt yuv420p"}, "yuv420p", ""},
      {{}, "yuv444p", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-q", "-i", d + "/in.mkv", "-o", d + "/out.mkv"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(args.back());
    const auto r = e2e::vorlix(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.warning);
    EXPECT_TRUE(has(probe(d + "/out.mkv", "stream=pix_fmt", "v:0"), std::string("pix_fmt=") + c.pix_fmt));
  }
}

// The output is coded as the source was, where the container takes that
// codec and ffmpeg has its encoder; the user's -c:v still chooses.
TEST(Footage, TheCodecFollowsTheSource) {
  TempDir dir;
  const std::string d = dir.path().string();
  struct Case {
    const char* what;
    std::vector<std::string> encode;  // ffmpeg's options for the source
    const char* source;
    const char* output;
    std::vector<std::string> options;
    const char* probed;  // ffprobe's lines the output has
  } cases[] = {
      {"HEVC", {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"}, "hevc.mkv", "hevc.mp4", {},
       "codec_name=hevc\ncodec_tag_string=hvc1\n"},
      {"ProRes 422", {"-c:v", "prores_ks", "-profile:v", "2"}, "prores.mov", "prores-out.mov", {},
       "codec_name=prores\nprofile=Standard\n"},
      {"ProRes 4444", {"-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuv444p10le"}, "prores4.mov",
       "prores4-out.mov", {}, "codec_name=prores\nprofile=4444\n"},
      {"FFV1", {"-c:v", "ffv1"}, "ffv1.mkv", "ffv1-out.mkv", {}, "codec_name=ffv1\n"},
      {"VP9", {"-c:v", "libvpx-vp9", "-deadline", "realtime"}, "vp9.webm", "vp9.mp4", {}, "codec_name=vp9\n"},
      {"AV1", {"-c:v", "libaom-av1", "-cpu-used", "8", "-crf", "40"}, "av1.mkv", "av1-out.mkv", {}, "codec_name=av1\n"},
      {"a container without it", {"-c:v", "prores_ks"}, "prores.mov", "prores.mp4", {}, "codec_name=h264\n"},
      {"the user's choice", {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"}, "hevc.mkv",
       "chosen.mkv", {"--encoder-args", "-c:v ffv1"}, "codec_name=ffv1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = d + "/" + c.source, out = d + "/" + c.output;
    std::vector<std::string> make{"-f", "lavfi", "-i", "testsrc2=s=64x64:r=25:d=0.4"};
    make.insert(make.end(), c.encode.begin(), c.encode.end());
    make.push_back(in);
    ASSERT_EQ(e2e::ffmpeg(make).status, 0);
    std::vector<std::string> args{"-q", "-i", in, "-o", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = e2e::vorlix(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string got = probe(out, "stream=codec_name,codec_tag_string,profile", "v:0");
    std::istringstream lines(c.probed);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(has(got, line)) << got;
    // Every frame decodes, and the picture is the source's to the eye.
    const auto counted = e2e::run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                   "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", out});
    EXPECT_EQ(counted.out, "10\n") << counted.err;
    // (The container's default, libx264 at CRF 23, is the weak one.)
    EXPECT_GE(e2e::psnr(e2e::decode_rgb(out), e2e::decode_rgb(in)), std::string(c.output) == "prores.mp4" ? 30.0 : 37.0);
  }
}

// HDR10's mastering display and light levels go on with the picture where
// the encoder carries them (x265, as the source's codec), and their loss is
// said where it does not.
TEST(Footage, Hdr10MetadataIsKept) {
  TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x64:r=25:d=0.4", "-pix_fmt", "yuv420p10le", "-c:v",
                         "libx265", "-preset", "ultrafast", "-x265-params",
                         "log-level=error:hdr10=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)"
                         "WP(15635,16450)L(10000000,1):max-cll=1000,400",
                         "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc",
                         d + "/hdr.mkv"}).status, 0);
  // The first frame's side data and the stream's transfer, as ffprobe reads them.
  const auto hdr_of = [](const std::string& file) {
    const auto r = e2e::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                             "-show_frames", "-show_entries", "frame=color_transfer,side_data_list", "-of",
                             "default=nw=1", file});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string kept;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (line.find("User Data Unregistered") == std::string::npos) kept += line + "\n";
    return kept;
  };
  const std::string source = hdr_of(d + "/hdr.mkv");
  ASSERT_TRUE(has(source, "max_content=1000")) << source;
  ASSERT_TRUE(has(source, "red_x=34000/50000")) << source;
  for (const char* out : {"out.mkv", "out.mp4"}) {
    SCOPED_TRACE(out);
    const auto r = e2e::vorlix({"-q", "-i", d + "/hdr.mkv", "-o", d + "/" + out, "VorlixBlur(dt=5)"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(hdr_of(d + "/" + out), source);
  }
  const auto r = e2e::vorlix({"-q", "-i", d + "/hdr.mkv", "-o", d + "/h264.mkv", "--encoder-args", "-c:v libx264"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("coded with libx264, which takes no HDR10 mastering-display or light-level metadata"),
            std::string::npos) << r.err;
}

// A master's timecode (advanced to the first frame written) and its reel
// name reach the output; sound the container cannot take is converted, and
// said; ffmpeg's own errors come on one line.
TEST(Footage, TimecodeReelAndSoundTheContainerCannotTake) {
  TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1", "-f", "lavfi", "-i", "sine=r=48000:d=1",
                         "-c:v", "prores_ks", "-c:a", "pcm_s16le", "-timecode", "10:00:00:00", "-metadata:s:v:0",
                         "reel_name=REEL7", d + "/master.mov"}).status, 0);
  auto r = e2e::vorlix({"-q", "-i", d + "/master.mov", "-o", d + "/cut.mov", "--start", "5", "--end", "14"});
  ASSERT_EQ(r.status, 0) << r.err;
  // ffmpeg's own cut from frame 5 on gives the same tags.
  ASSERT_EQ(e2e::ffmpeg({"-i", d + "/master.mov", "-vf", "trim=start_frame=5:end_frame=15", "-an", "-c:v",
                         "prores_ks", "-timecode", "10:00:00:05", "-metadata:s:v:0", "reel_name=REEL7",
                         d + "/theirs.mov"}).status, 0);
  for (const std::string& file : {d + "/cut.mov", d + "/theirs.mov"}) {
    SCOPED_TRACE(file);
    const std::string tags = probe(file, "stream_tags=timecode,reel_name");
    EXPECT_TRUE(has(tags, "TAG:timecode=10:00:00:05")) << tags;
    EXPECT_TRUE(has(tags, "TAG:reel_name=REEL7")) << tags;
  }

  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1", "-f", "lavfi", "-i", "sine=r=48000:d=1",
                         "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "flac", d + "/flac.mkv"}).status, 0);
  r = e2e::vorlix({"-q", "-i", d + "/flac.mkv", "-o", d + "/flac.mp4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "vorlix: warning: flac sound cannot go into '" + d + "/flac.mp4' with this ffmpeg: it is converted "
                   "to aac\n");
  EXPECT_TRUE(has(probe(d + "/flac.mp4", "stream=codec_name", "a"), "codec_name=aac"));
  r = e2e::vorlix({"-q", "-i", d + "/flac.mkv", "-o", d + "/flac.mkv2.mkv", "--encoder-args", "-c:a nonesuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("nonesuch"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(" -- \n"), std::string::npos) << r.err;
}

// Sound an output's container cannot hold as the source has it is converted
// to the container's usual codec, or left out where it holds none (a GIF,
// where ffmpeg would fail for want of an encoder), and a warning says so;
// unless the user's encoder arguments choose the sound themselves.
TEST(Footage, SoundTheOutputCannotHoldIsSaid) {
  TempDir dir;
  const std::string d = dir.path().string();
  for (const char* codec : {"pcm_s16le", "aac"})
    ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1", "-f", "lavfi", "-i", "sine=r=48000:d=1",
                           "-c:v", "libx264", "-preset", "ultrafast", "-c:a", codec, d + "/" + codec + ".mkv"})
                  .status,
              0);
  const struct {
    const char* what;
    std::string in, out;
    std::string encoder_args;
    std::string warning;  // the whole of standard error
    const char* sound;    // the output's audio codec, "" none
  } cases[] = {
      {"PCM into MP4", "pcm_s16le.mkv", "pcm.mp4", "",
       "vorlix: warning: pcm_s16le sound cannot go into '" + d + "/pcm.mp4': it is converted to aac\n", "aac"},
      {"PCM into MP4 as the user codes it", "pcm_s16le.mkv", "alac.mp4", "-c:a alac", "", "alac"},
      {"AAC into MP4", "aac.mkv", "aac.mp4", "", "", "aac"},
      {"sound into a GIF", "aac.mkv", "moving.gif", "-pix_fmt rgb8",
       "vorlix: warning: '" + d + "/moving.gif' holds no sound: the source's aac sound is left out\n", ""},
      {"sound into a GIF, -an given", "aac.mkv", "quiet.gif", "-pix_fmt rgb8 -an", "", ""},
      // ffmpeg fills a container it is told of with its own choice.
      {"a container named by -f", "aac.mkv", "out.bin", "-f matroska", "", "vorbis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"-q", "-i", d + "/" + c.in, "-o", d + "/" + c.out};
    if (!c.encoder_args.empty()) args.insert(args.end(), {"--encoder-args", c.encoder_args});
    const auto r = e2e::vorlix(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.warning);
    const std::string sound = probe(d + "/" + c.out, "stream=codec_name", "a");
    EXPECT_EQ(sound, *c.sound ? "codec_name=" + std::string(c.sound) + "\n" : "") << sound;
  }
}

// A clip's cover art and the fonts its subtitles are drawn with reach an
// output that holds them, a cut one too; one that cannot hold them, or a
// video filter of the user's that cannot go with a copy, is said.
TEST(Footage, CoverArtAndAttachedFontsAreKeptOrSaid) {
  TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1", "-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi",
                         "-i", "color=red:s=32x32:d=0.04", "-map", "0:v", "-map", "1:a", "-map", "2:v", "-c:v:0",
                         "libx264", "-preset", "ultrafast", "-c:a", "aac", "-c:v:1", "png", "-frames:v:1", "1",
                         "-disposition:v:1", "attached_pic", d + "/cover.mp4"})
                .status,
            0);
  { std::ofstream(d + "/s.srt") << "1\n00:00:00,000 --> 00:00:00,800\nhello\n"; }
  // Any file will do as the font: it is copied, not read.
  { std::ofstream(d + "/font.ttf") << "not really a font"; }
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1", "-i", d + "/s.srt", "-c:v", "libx264",
                         "-preset", "ultrafast", "-c:s", "ass", "-attach", d + "/font.ttf", "-metadata:s:t",
                         "mimetype=application/x-truetype-font", d + "/fonts.mkv"})
                .status,
            0);
  const struct {
    const char* what;
    std::string in, out;
    std::vector<std::string> extra;
    std::string warning;   // the whole of standard error
    const char* streams;  // the output's codecs, in order
  } cases[] = {
      {"cover into MP4", "cover.mp4", "cover.mp4", {}, "", "h264,aac,png"},
      {"cover into MP4, cut", "cover.mp4", "cut.mp4", {"--start", "5", "--end", "9"}, "", "h264,aac,png"},
      {"cover into MP4, the user's codec", "cover.mp4", "hevc.mp4", {"--encoder-args", "-c:v libx265"}, "", "hevc,aac,png"},
      {"cover into Matroska", "cover.mp4", "cover.mkv", {},
       "vorlix: warning: the source's cover art (png) cannot go into '" + d + "/out/cover.mkv': it is left out\n",
       "h264,aac"},
      {"cover under a video filter", "cover.mp4", "flipped.mp4", {"--encoder-args", "-vf hflip"},
       "vorlix: warning: the source's cover art (png) cannot be kept with a video filter in --encoder-args: it is left "
       "out\n",
       "h264,aac"},
      {"fonts into Matroska, cut", "fonts.mkv", "fonts.mkv", {"--start", "2", "--end", "20"}, "", "h264,ass,ttf"},
      {"fonts into MP4", "fonts.mkv", "fonts.mp4", {},
       "vorlix: warning: the source's attached files (ttf) cannot go into '" + d + "/out/fonts.mp4': they are left out\n",
       "h264,mov_text"},
  };
  std::filesystem::create_directory(d + "/out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"-q", "-i", d + "/" + c.in, "-o", d + "/out/" + c.out};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = e2e::vorlix(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.warning);
    std::string codecs;
    for (char ch : probe(d + "/out/" + c.out, "stream=codec_name")) codecs += ch == '\n' ? ',' : ch;
    std::string expected;
    for (std::string name; const char ch : std::string(c.streams) + ",")
      if (ch == ',') expected += "codec_name=" + name + ",", name.clear();
      else name += ch;
    EXPECT_EQ(codecs, expected);
  }
  // --info says what there is to keep.
  for (const auto& [in, lines] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"cover.mp4", {"CoverArt: png", "Attachments: none"}}, {"fonts.mkv", {"CoverArt: none", "Attachments: ttf"}}}) {
    const auto r = e2e::vorlix({"-i", d + "/" + in, "--info"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& line : lines) EXPECT_TRUE(has(r.out, line)) << r.out;
  }
  // MP4 keeps the picture as cover art, not as a second video.
  EXPECT_EQ(probe(d + "/out/cut.mp4", "stream_disposition=attached_pic", "v"),
            "DISPOSITION:attached_pic=0\nDISPOSITION:attached_pic=1\n");
}

// --info tells what the source has beyond its frames, as ffprobe reads it.
TEST(Footage, InfoTellsWhatTheSourceHas) {
  TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1", "-f", "lavfi", "-i", "sine=r=48000:d=1",
                         "-vf", "setsar=16/15", "-c:v", "libx264", "-preset", "ultrafast", "-colorspace", "bt709",
                         "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv", "-flags",
                         "+ildct+ilme", "-field_order", "tt", "-c:a", "aac", d + "/plain.mp4"}).status, 0);
  ASSERT_EQ(e2e::ffmpeg({"-i", d + "/plain.mp4", "-c", "copy", "-metadata:s:v:0", "rotate=90", d + "/phone.mp4"}).status, 0);
  const std::string theirs = probe(d + "/phone.mp4", "stream=codec_name,color_space,color_primaries,color_transfer,"
                                                     "field_order:stream_side_data=rotation:format=duration");
  for (const char* line : {"color_space=bt709", "field_order=tt", "rotation=90", "codec_name=aac", "duration=1.000000"})
    ASSERT_TRUE(has(theirs, line)) << theirs;
  auto r = e2e::vorlix({"-i", d + "/phone.mp4", "--info"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"Rotation: 90 (turned upright as it is read)", "AspectRatio: 15:16", "FieldOrder: tff", "Matrix: bt709", "Range: limited",
                           "Primaries: bt709", "Transfer: bt709", "Audio: aac", "Subtitles: none", "Duration: 1.000000"})
    EXPECT_TRUE(has(r.out, line)) << r.out;
  EXPECT_EQ(r.out.find("FirstNumber"), std::string::npos);

  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=32x24:r=25", "-frames:v", "3", "-start_number", "1001",
                         d + "/film_%06d.png"}).status, 0);
  r = e2e::vorlix({"-i", d + "/film_%06d.png", "--info", "--fps", "24"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"Frames: 3", "FirstNumber: 1001", "Rotation: 0", "Audio: none", "Duration: 0.125000"})
    EXPECT_TRUE(has(r.out, line)) << r.out;

  // A rate that varies is said beside the container's: its frames keep their times.
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=32x24:r=25", "-vf",
                         "setpts='if(lt(N,5),N*0.04,0.2+(N-5)*0.12)/TB'", "-frames:v", "10", "-fps_mode",
                         "passthrough", "-c:v", "libx264", "-preset", "ultrafast", d + "/vfr.mkv"}).status, 0);
  struct Case {
    std::string input;
    bool variable;
  } cases[] = {{d + "/vfr.mkv", true}, {d + "/plain.mp4", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    r = e2e::vorlix({"-i", c.input, "--info"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("FrameRate: 25/1 (variable: each frame's own time is kept)\n") != std::string::npos,
              c.variable) << r.out;
    EXPECT_TRUE(has(r.out, "Frames: " + std::string(c.variable ? "10" : "25"))) << r.out;
  }
}

// An interlaced clip is restored by field: the same frames as ffmpeg
// separating the fields, the filter restoring them as pictures and ffmpeg
// weaving them back; VorlixResize gives each field half the new height.
TEST(Footage, InterlacedClipsAreRestoredByField) {
  TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=50", "-frames:v", "8", "-vf",
                         "tinterlace=interleave_top,setfield=tff", "-flags", "+ildct+ilme", "-field_order", "tt",
                         "-c:v", "libx264", "-preset", "ultrafast", d + "/tff.mkv"}).status, 0);
  ASSERT_EQ(e2e::ffmpeg({"-i", d + "/tff.mkv", "-vf", "separatefields", "-f", "yuv4mpegpipe", d + "/fields.y4m"}).status, 0);
  const auto raw = [&](const std::string& file, const std::string& filter) {
    const std::string out = file + ".yuv";
    std::vector<std::string> args{"-i", file};
    if (!filter.empty()) args.insert(args.end(), {"-vf", filter});
    args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "yuv420p", out});
    EXPECT_EQ(e2e::ffmpeg(args).status, 0);
    return e2e::read_file(out);
  };
  struct Case {
    const char* call;        // on the interlaced clip
    const char* field_call;  // the same on its fields
  } cases[] = {{"VorlixBlur(dt=30)", "VorlixBlur(dt=30)"},
               {"VorlixResize(width=96, height=72)", "VorlixResize(width=96, height=36)"},
               {"VorlixResize(96, 72, iter=1)", "VorlixResize(96, 36, iter=1)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    auto r = e2e::vorlix({"-q", "-i", d + "/fields.y4m", "-o", d + "/theirs.y4m", "--fields", "off", c.field_call});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string theirs = raw(d + "/theirs.y4m", "weave=first_field=top");
    r = e2e::vorlix({"-q", "-i", d + "/tff.mkv", "-o", d + "/ours.mkv", "--encoder-args", "-c:v ffv1", c.call});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "vorlix: warning: '" + d + "/tff.mkv' is taken as interlaced (top field first): each field is "
                     "restored as a picture of its own and the two are woven back (--fields off restores whole "
                     "frames)\n");
    EXPECT_FALSE(theirs.empty());
    EXPECT_TRUE(raw(d + "/ours.mkv", "") == theirs);
    EXPECT_TRUE(has(probe(d + "/ours.mkv", "stream=field_order", "v:0"), "field_order=tt"));
  }
  // --fields off restores whole frames, as before; --fields tff takes a clip
  // tagged progressive by field.
  auto r = e2e::vorlix({"-q", "-i", d + "/tff.mkv", "-o", d + "/frames.y4m", "--fields", "off", "VorlixBlur(dt=30)"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(e2e::ffmpeg({"-i", d + "/tff.mkv", "-vf", "setfield=prog", "-c:v", "ffv1", d + "/untagged.mkv"}).status, 0);
  r = e2e::vorlix({"-q", "-i", d + "/untagged.mkv", "-o", d + "/forced.y4m", "--fields", "tff", "VorlixBlur(dt=30)"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = e2e::vorlix({"-q", "-i", d + "/fields.y4m", "-o", d + "/blurred.y4m", "--fields", "off", "VorlixBlur(dt=30)"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string by_field = raw(d + "/blurred.y4m", "weave=first_field=top");
  EXPECT_TRUE(raw(d + "/forced.y4m", "") == by_field);
  EXPECT_FALSE(raw(d + "/frames.y4m", "") == by_field);
}

// The README's common jobs, run as written (the program found on PATH) on
// small files of the names they use.
TEST(Footage, TheReadmesCommonJobsRunAsWritten) {
  TempDir dir;
  const std::string d = dir.path().string();
  const std::string readme = e2e::read_file(std::string(VORLIX_DATA_DIR) + "/../README.md");
  const std::size_t section = readme.find("## Common jobs");
  ASSERT_NE(section, std::string::npos);
  const std::size_t begin = readme.find("```sh\n", section);
  const std::size_t end = readme.find("```", begin + 6);
  ASSERT_NE(begin, std::string::npos);
  std::vector<std::string> commands;
  std::istringstream block(readme.substr(begin + 6, end - begin - 6));
  for (std::string line; std::getline(block, line);)
    if (!line.empty() && line[0] != '#') commands.push_back(line);
  ASSERT_GE(commands.size(), 7u);

  const std::string photo = e2e::sample_png();
  const std::vector<std::vector<std::string>> fixtures = {
      {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=10.2", "-f", "lavfi", "-i", "sine=r=48000:d=10.2", "-c:v",
       "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", d + "/holiday.mp4"},
      {"-loop", "1", "-framerate", "25", "-i", photo, "-f", "lavfi", "-i", "sine=r=48000:d=0.04", "-vf",
       "scale=1920:1080,drawbox=x=1700:y=40:w=120:h=60:color=white:t=fill,format=yuv420p", "-frames:v", "1", "-c:v",
       "libx264", "-preset", "ultrafast", "-c:a", "aac", d + "/broadcast.mkv"},
      {"-f", "lavfi", "-i", "color=black:s=1920x1080", "-vf",
       "drawbox=x=1700:y=40:w=120:h=60:color=white:t=fill,format=rgb24", "-frames:v", "1", d + "/logo.png"},
      {"-f", "lavfi", "-i", "color=black:s=128x68", "-vf", "drawbox=x=4:y=4:w=120:h=60:color=white:t=fill,format=rgb24",
       "-frames:v", "1", d + "/logo-small.png"},
      {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=0.12", "-c:v", "libx264", d + "/small.mp4"},
      {"-f", "lavfi", "-i", "testsrc2=s=32x24:r=25:d=8", "-c:v", "libx264", "-preset", "ultrafast", d + "/clip.mp4"},
      {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=0.12", "-c:v", "libx264", d + "/in.mkv"},
  };
  for (const auto& f : fixtures) ASSERT_EQ(e2e::ffmpeg(f).status, 0) << f.back();
  stdfs::create_directory(dir / "bin");
  stdfs::create_symlink(VORLIX_BIN, dir / "bin" / "vorlix");
  const char* path = std::getenv("PATH");
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const auto r = e2e::run({"/bin/sh", "-c", "cd '" + d + "' && " + command}, "", 300,
                            {"PATH=" + d + "/bin:" + (path ? path : "/usr/bin:/bin")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("vorlix: warning"), std::string::npos) << r.err;
  }
  for (const char* out : {"holiday-clean.mkv", "preview.png", "clean.mkv", "large.mkv", "frame0100.png",
                          "frame0199.png", "out.mkv"})
    EXPECT_TRUE(stdfs::exists(dir / out)) << out;
  EXPECT_FALSE(stdfs::exists(dir / "frame0000.png"));
  EXPECT_TRUE(has(probe(d + "/holiday-clean.mkv", "stream=codec_name", "a"), "codec_name=aac"));
  // The logo is gone in the last of the two logo jobs.
  ASSERT_EQ(e2e::ffmpeg({"-i", d + "/clean.mkv", "-vf", "crop=120:60:1700:40", "-frames:v", "1", d + "/box.png"}).status, 0);
  EXPECT_LT(white_pixels(e2e::decode_rgb(d + "/box.png"), 0, 0, 120, 60), 120 * 60 / 20);
}

}  // namespace
