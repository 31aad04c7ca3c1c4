// Clips deeper than 8 bits, 4:2:2, 4:4:4, grey and RGB video, made with
// ffmpeg from the sample, through the program and back: each keeps its own
// format, and ffmpeg (not our readers) says what came out.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"

namespace {

using e2e::TempDir;

// The sample cropped and scaled at the target depth, so that the clip has
// the in-between levels a real deep source has.
std::string make_clip(const TempDir& dir, const std::string& name, const std::string& pix_fmt,
                      const std::vector<std::string>& extra = {}, int frames = 2) {
  const std::string path = (dir / name).string();
  std::vector<std::string> args = {"-loop", "1", "-i", e2e::sample_png(), "-vf",
                                   "crop=320:240:100:60,scale=96:64:flags=bicubic,format=" + pix_fmt, "-frames:v",
                                   std::to_string(frames)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-strict", "-1", path});
  const auto r = e2e::ffmpeg(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

std::string pix_fmt_of(const std::string& path) {
  const auto r = e2e::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=pix_fmt", "-of",
                           "csv=p=0", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The distinct values of plane 0's 16-bit samples in the first frame,
// decoded by ffmpeg to `pix_fmt` (little-endian words).
std::set<unsigned> levels(const TempDir& dir, const std::string& path, const std::string& pix_fmt, std::size_t samples,
                          int plane_offset = 0) {
  const std::string raw = (dir / "levels.raw").string();
  const auto r = e2e::ffmpeg({"-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", pix_fmt, raw});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string bytes = e2e::read_file(raw);
  std::set<unsigned> out;
  for (std::size_t i = 0; i < samples && 2 * (plane_offset + i) + 1 < bytes.size(); ++i) {
    const std::size_t k = 2 * (plane_offset + i);
    out.insert(static_cast<unsigned char>(bytes[k]) | (static_cast<unsigned>(static_cast<unsigned char>(bytes[k + 1])) << 8));
  }
  return out;
}

std::string header_line(const std::string& y4m) {
  const std::string data = e2e::read_file(y4m);
  return data.substr(0, data.find('\n'));
}

// A 10-bit clip restored gently keeps its fine levels and goes out at 10
// bits, through Y4M and through video; at 8 bits it would keep at most 256.
TEST(Depth, TenBitClipsKeepTheirLevels) {
  TempDir dir;
  const std::string y4m = make_clip(dir, "in.y4m", "yuv420p10le");
  const std::string mkv = make_clip(dir, "in.mkv", "yuv420p10le", {"-c:v", "ffv1"});
  const std::size_t luma = 96 * 64;
  const std::set<unsigned> in_levels = levels(dir, y4m, "yuv420p10le", luma);
  ASSERT_GT(in_levels.size(), 300u);
  struct Case {
    const char* what;
    std::string input, output;
  } cases[] = {
      {"Y4M to Y4M", y4m, (dir / "out.y4m").string()},
      {"video to video", mkv, (dir / "out.mkv").string()},
      {"video to Y4M", mkv, (dir / "out2.y4m").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = e2e::vorlix({"-q", "-i", c.input, "-o", c.output, "VorlixBlur(dt=5)"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // nothing reduced, nothing to warn about
    EXPECT_EQ(pix_fmt_of(c.output), "yuv420p10le");
    if (c.output.size() > 4 && c.output.substr(c.output.size() - 4) == ".y4m") {
      EXPECT_NE(header_line(c.output).find(" C420p10"), std::string::npos) << header_line(c.output);
    }
    const std::set<unsigned> out_levels = levels(dir, c.output, "yuv420p10le", luma);
    EXPECT_GT(out_levels.size(), in_levels.size() / 2) << "of " << in_levels.size();
    EXPECT_LE(*out_levels.rbegin(), 1023u);
  }
  // Asked for 8 bits, the clip says so and keeps no more than 8 bits hold.
  const auto r = e2e::vorlix({"-q", "--format", "yv12", "-i", mkv, "-o", (dir / "8.y4m").string(), "VorlixBlur(dt=5)"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("10-bit depth"), std::string::npos) << r.err;
  EXPECT_LE(levels(dir, (dir / "8.y4m").string(), "yuv420p10le", luma).size(), 256u);
}

// A 16-bit PNG comes back a 16-bit PNG with its fine levels; a grey one grey.
TEST(Depth, SixteenBitPicturesComeBackAtSixteenBits) {
  TempDir dir;
  struct Case {
    const char* pix_fmt;
    const char* call;
  } cases[] = {
      {"rgb48be", "VorlixBlur(dt=10)"},
      {"gray16be", "VorlixBlur(dt=10)"},
      {"rgb48be", "VorlixResize(width=144, height=96)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pix_fmt) + " " + c.call);
    const std::string in = make_clip(dir, "in.png", c.pix_fmt, {}, 1);
    const std::string out = (dir / "out.png").string();
    const auto r = e2e::vorlix({"-q", "-i", in, "-o", out, c.call});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(pix_fmt_of(out), c.pix_fmt);
    // gbrp16le: planes G, B, R; the first is green.
    const bool grey = std::string(c.pix_fmt) == "gray16be";
    const std::size_t pixels = std::string(c.call).find("Resize") != std::string::npos ? 144 * 96 : 96 * 64;
    for (int plane = 0; plane < (grey ? 1 : 3); ++plane) {
      const std::set<unsigned> l =
          levels(dir, out, grey ? "gray16le" : "gbrp16le", pixels, static_cast<int>(plane * pixels));
      EXPECT_GT(l.size(), 1000u) << "plane " << plane;
    }
  }
}

// 4:4:4, 4:2:2 and grey clips, 8 bits and deeper, come back in their own
// layout from every filter, a mask picture converted to their format.
TEST(Depth, FullChromaClipsKeepTheirLayout) {
  TempDir dir;
  const std::string mask = (dir / "mask.png").string();
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "color=black:s=96x64", "-vf", "drawbox=x=40:y=20:w=12:h=10:color=white:t=fill",
                         "-frames:v", "1", mask}).status, 0);
  struct Case {
    const char* pix_fmt;
    const char* tag;  // in the Y4M header
  } cases[] = {{"yuv444p", " C444"},         {"yuv422p", " C422"}, {"yuv444p10le", " C444p10"},
               {"yuv422p10le", " C422p10"}, {"gray", " Cmono"},   {"gray16le", " Cmono16"}};
  const char* calls[] = {"VorlixBlur()", "VorlixInpaint(mask=\"MASK\")", "VorlixResize(width=144, height=96)"};
  for (const Case& c : cases) {
    const std::string y4m = make_clip(dir, std::string(c.pix_fmt) + ".y4m", c.pix_fmt);
    const std::string mkv = make_clip(dir, std::string(c.pix_fmt) + ".mkv", c.pix_fmt, {"-c:v", "ffv1"});
    for (std::string call : calls) {
      SCOPED_TRACE(std::string(c.pix_fmt) + " " + call);
      if (const std::size_t m = call.find("MASK"); m != std::string::npos) call.replace(m, 4, mask);
      const std::string out_y4m = (dir / "out.y4m").string(), out_mkv = (dir / "out.mkv").string();
      auto r = e2e::vorlix({"-q", "-i", y4m, "-o", out_y4m, call});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(header_line(out_y4m).find(c.tag), std::string::npos) << header_line(out_y4m);
      EXPECT_EQ(pix_fmt_of(out_y4m), c.pix_fmt);
      // FFV1 takes every one of these formats (H.264 has no grey).
      r = e2e::vorlix({"-q", "-i", mkv, "-o", out_mkv, "--encoder-args", "-c:v ffv1", call});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(pix_fmt_of(out_mkv), c.pix_fmt);
    }
  }
}

// The inpainting of a 4:4:4 clip touches only the masked box, in every plane:
// its chroma mask is the luma mask itself.
TEST(Depth, InpaintingOf444ChangesOnlyTheMaskedBox) {
  TempDir dir;
  const std::string mask = (dir / "mask.png").string();
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "color=black:s=96x64", "-vf", "drawbox=x=40:y=20:w=12:h=10:color=white:t=fill",
                         "-frames:v", "1", mask}).status, 0);
  const std::string in = make_clip(dir, "in.y4m", "yuv444p10le", {}, 1);
  const std::string out = (dir / "out.y4m").string();
  const auto r = e2e::vorlix({"-q", "-i", in, "-o", out, "VorlixInpaint(mask=\"" + mask + "\", init=0, iter=0)"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto planes = [&](const std::string& path) {
    const std::string raw = (dir / "p.raw").string();
    EXPECT_EQ(e2e::ffmpeg({"-i", path, "-f", "rawvideo", "-pix_fmt", "yuv444p10le", raw}).status, 0);
    return e2e::read_file(raw);
  };
  const std::string a = planes(in), b = planes(out);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size(), std::size_t{96 * 64 * 3 * 2});
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 96; ++x) {
        const std::size_t k = 2 * ((std::size_t(p) * 64 + y) * 96 + x);
        const bool boxed = x >= 40 && x < 52 && y >= 20 && y < 30;
        const unsigned va = uint8_t(a[k]) | (uint8_t(a[k + 1]) << 8), vb = uint8_t(b[k]) | (uint8_t(b[k + 1]) << 8);
        // init=0 sets the luma of the box to 0; its chroma is smart-filled
        // from the box's edge; everything else is the source's.
        if (!boxed) {
          ASSERT_EQ(vb, va) << p << " " << x << "," << y;
        } else if (p == 0) {
          ASSERT_EQ(vb, 0u) << x << "," << y;
        }
      }
}

// Deep RGB and grey video stay RGB and grey (8-bit RGB goes to video as
// yuv420p, what players take); --format converts to any format by
// name and refuses an unknown one naming what it takes.
TEST(Depth, RgbAndGreyVideoAndFormatNames) {
  TempDir dir;
  struct Case {
    const char* pix_fmt;
    std::vector<std::string> options;
    const char* out_fmt;
  } cases[] = {
      {"gbrp16le", {}, "gbrp16le"},
      {"gray10le", {}, "gray10le"},
      {"yuv420p", {"--format", "yuv444p16"}, "yuv444p16le"},
      {"yuv420p10le", {"--format", "rgbp16"}, "gbrp16le"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pix_fmt) + " to " + c.out_fmt);
    const std::string in = make_clip(dir, "in.mkv", c.pix_fmt, {"-c:v", "ffv1"});
    const std::string out = (dir / "out.mkv").string();
    std::vector<std::string> args = {"-q", "-i", in, "-o", out, "--encoder-args", "-c:v ffv1", "VorlixBlur()"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = e2e::vorlix(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pix_fmt_of(out), c.out_fmt);
  }
  const auto r = e2e::vorlix({"-q", "--format", "yuv411p", "-i", e2e::sample_png(), "-o", (dir / "x.png").string()});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("yuv411p"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("yuv420p10"), std::string::npos) << r.err;
}

}  // namespace
