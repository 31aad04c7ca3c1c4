// The three filters on planar YUV clips made from the sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "e2e/e2e_util.h"

namespace {

using e2e::TempDir;

constexpr int kW = 256, kH = 192, kFrames = 3;
// One 4:2:0 frame is 73728 bytes: 49152 of luma, then two chroma planes of 128 x 96, 12288 bytes
// each. Frame f of a raw clip starts at f * kFrameBytes.
constexpr size_t kFrameBytes = kW * kH * 3 / 2;

// Frames of the sample as raw yuv420p, decoded by ffmpeg from a Y4M file.
std::string raw_frames(const TempDir& dir, const std::string& y4m) {
  // Calls within one test share this file name, so the frames are handed back as bytes; a returned
  // path would come to name the latest clip decoded.
  const std::string raw = (dir / "frames.yuv").string();
  const auto r = e2e::ffmpeg({"-i", y4m, "-f", "rawvideo", "-pix_fmt", "yuv420p", raw});
  // ASSERT_EQ needs a function returning void, so a failed ffmpeg run is recorded here and the
  // caller goes on.
  EXPECT_EQ(r.status, 0) << r.err;
  return e2e::read_file(raw);
}

// extra_filter is pasted straight after the crop, so it must be empty or begin with a comma. The
// crop starts at (120, 40), which needs a sample of at least 376 x 232.
std::string make_y4m(const TempDir& dir, const std::string& name, const std::string& extra_filter) {
  const std::string path = (dir / name).string();
  const std::string vf = "crop=" + std::to_string(kW) + ":" + std::to_string(kH) + ":120:40" + extra_filter +
                         ",format=yuv420p";
  // -loop 1 repeats the still picture without end; -frames:v is what stops the run.
  const auto r = e2e::ffmpeg({"-loop", "1", "-i", e2e::sample_png(), "-vf", vf, "-frames:v", std::to_string(kFrames),
                              "-strict", "-1", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

double psnr_bytes(const std::string& a, const std::string& b, size_t from = 0, size_t count = std::string::npos) {
  // Only a's length limits count: from must not exceed a.size(), or the subtraction wraps, and b
  // must reach from + count.
  count = std::min(count, a.size() - from);
  double se = 0;
  for (size_t i = from; i < from + count; ++i) {
    // char may be signed: without the cast a sample of 200 could read as -56.
    const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
    se += d * d;
  }
  // The floor of 1e-9 keeps equal inputs from dividing by zero; they score about 138 dB.
  return 10.0 * std::log10(255.0 * 255.0 / std::max(se / double(count), 1e-9));
}

TEST(Planar, BlurRaisesThePsnrOfEveryFrame) {
  TempDir dir;
  const std::string clean = raw_frames(dir, make_y4m(dir, "clean.y4m", ""));
  // Converting to yuv420p first puts the noise on the YUV planes. It varies from frame to frame,
  // and the fixed seed makes it repeatable.
  const std::string noisy_y4m = make_y4m(dir, "noisy.y4m", ",format=yuv420p,noise=alls=20:allf=t:all_seed=7");
  const std::string noisy = raw_frames(dir, noisy_y4m);
  const auto r = e2e::vorlix({"-q", "-i", noisy_y4m, "-o", (dir / "out.y4m").string(), "VorlixBlur()"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = raw_frames(dir, (dir / "out.y4m").string());
  ASSERT_EQ(out.size(), kFrames * kFrameBytes);
  for (int f = 0; f < kFrames; ++f) {
    // The count of kW * kH stops at the end of the luma plane: frame 1 is compared over bytes
    // 73728 to 122879.
    const double before = psnr_bytes(noisy, clean, f * kFrameBytes, kW * kH);
    const double after = psnr_bytes(out, clean, f * kFrameBytes, kW * kH);
    std::printf("frame %d, luma PSNR %.2f dB -> %.2f dB\n", f, before, after);
    // A gain of 1.5 dB means the mean squared error falls to about 71% or less.
    EXPECT_GT(after, before + 1.5) << "frame " << f;
  }
}

TEST(Planar, InpaintRebuildsAMaskedBoxOnEveryFrame) {
  TempDir dir;
  const std::string clean_y4m = make_y4m(dir, "clean.y4m", "");
  const std::string clean = raw_frames(dir, clean_y4m);
  // The damage: a white box at (100, 60), 40 x 24, and a mask marking it.
  const std::string box = ",drawbox=x=100:y=60:w=40:h=24:color=white:t=fill";
  const std::string damaged_y4m = make_y4m(dir, "damaged.y4m", box);
  const std::string damaged = raw_frames(dir, damaged_y4m);
  // substr(1) drops the comma that joins the box to a preceding filter, since here it comes first.
  // The size is written out and must match kW x kH.
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "color=black:s=256x192", "-vf", box.substr(1) + ",format=rgb24",
                         "-frames:v", "1", (dir / "mask.png").string()})
                .status,
            0);
  const std::string call = "VorlixInpaint(mask=\"" + (dir / "mask.png").string() + "\")";
  const auto r = e2e::vorlix({"-q", "-i", damaged_y4m, "-o", (dir / "out.y4m").string(), call});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = raw_frames(dir, (dir / "out.y4m").string());
  ASSERT_EQ(out.size(), kFrames * kFrameBytes);
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE(f);
    double se_damaged = 0, se_out = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const size_t i = f * kFrameBytes + static_cast<size_t>(y) * kW + x;
        // These bounds repeat the box by hand, ends excluded: 100 + 40 = 140 and 60 + 24 = 84.
        // Change them together with the drawbox string.
        const bool masked = x >= 100 && x < 140 && y >= 60 && y < 84;
        if (!masked) {
          // Stopping at the first difference avoids up to 48192 failure messages for a frame.
          ASSERT_EQ(out[i], damaged[i]) << "luma changed outside the mask at " << x << "," << y;
          continue;
        }
        se_damaged += std::pow(double(uint8_t(damaged[i])) - uint8_t(clean[i]), 2);
        se_out += std::pow(double(uint8_t(out[i])) - uint8_t(clean[i]), 2);
      }
    std::printf("frame %d, masked luma squared error %.0f -> %.0f\n", f, se_damaged, se_out);
    // A fifth of the squared error over the 960 masked samples is a gain of about 7 dB.
    EXPECT_LT(se_out, se_damaged / 5);
  }
}

TEST(Planar, ResizeGivesTheRequestedSizeForEveryFormat) {
  TempDir dir;
  const std::string in = make_y4m(dir, "clean.y4m", "");
  // Negative sizes are percentages: -50 turns 256 x 192 into 128 x 96. The 202 x 150 case has
  // chroma planes of 101 x 75, odd in both directions.
  struct Case {
    const char* format;
    const char* call;
    int width, height;
  } cases[] = {
      {"yv12", "VorlixResize(width=512, height=384)", 512, 384},
      {"i420", "VorlixResize(width=512, height=384)", 512, 384},
      {"yv12", "VorlixResize(width=-50, height=-50)", 128, 96},
      {"yv12", "VorlixResize(width=202, height=150, init=3)", 202, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.call);
    const auto r = e2e::vorlix({"-q", "--format", c.format, "-i", in, "-o", (dir / "out.y4m").string(), c.call});
    // The cases share out.y4m, and the first two expect the same size, so going on after a failed
    // run could check the previous case's file.
    ASSERT_EQ(r.status, 0) << r.err;
    const auto info = e2e::vorlix({"--info", "-i", (dir / "out.y4m").string()});
    // The line break in the search text keeps 512 from matching a longer number such as 5120.
    EXPECT_NE(info.out.find("Width: " + std::to_string(c.width) + "\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Height: " + std::to_string(c.height) + "\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Frames: 3\n"), std::string::npos) << info.out;
  }
}

// The same picture as YV12 and as I420 gives the same output.
TEST(Planar, Yv12AndI420GiveTheSameBytes) {
  TempDir dir;
  const std::string in = make_y4m(dir, "clean.y4m", "");
  for (const char* call : {"VorlixBlur()", "VorlixResize(width=300, height=220)"}) {
    SCOPED_TRACE(call);
    // YV12 stores V before U and I420 the reverse, so a mix-up of the planes shows as differing
    // bytes wherever U and V differ.
    ASSERT_EQ(e2e::vorlix({"-q", "--format", "yv12", "-i", in, "-o", (dir / "a.y4m").string(), call}).status, 0);
    ASSERT_EQ(e2e::vorlix({"-q", "--format", "i420", "-i", in, "-o", (dir / "b.y4m").string(), call}).status, 0);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both binary files.
    EXPECT_TRUE(e2e::read_file(dir / "a.y4m") == e2e::read_file(dir / "b.y4m"));
  }
}

}  // namespace
