// RGB24 <-> 4:2:0 conversion: full-range BT.601, checked against the
// matrix computed here, and exact for greys and binary masks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frameserver/environment.h"
#include "media/colour/convert.h"
#include "video_test_support.h"
#include "support/clips.h"
#include "support/threaded_test.h"

namespace vorlix::media {
namespace {

using testing::FramesClip;
using testing::plane_bytes;
using vorlix::test::video_info;

struct Rgb {
  int r, g, b;
};


// An RGB24 clip of one frame; pixel(x, y) with y counted from the top of the
// picture (RGB24 frames store the bottom row first).
PClip rgb_clip(int width, int height, const std::function<Rgb(int, int)>& pixel, IScriptEnvironment* env) {
  const VideoInfo vi = video_info(CS_BGR24, width, height);
  PVideoFrame f = env->NewVideoFrame(vi);
  for (int y = 0; y < height; ++y) {
    unsigned char* row = f->GetWritePtr() + static_cast<std::ptrdiff_t>(height - 1 - y) * f->GetPitch();
    for (int x = 0; x < width; ++x) {
      const Rgb p = pixel(x, y);
      row[3 * x] = static_cast<unsigned char>(p.b);
      row[3 * x + 1] = static_cast<unsigned char>(p.g);
      row[3 * x + 2] = static_cast<unsigned char>(p.r);
    }
  }
  return new FramesClip(vi, {f});
}

// A 4:2:0 clip of one frame from per-plane pixel functions.
PClip yuv_clip(int pixel_type, int width, int height, const std::function<int(int, int, int)>& sample,
               IScriptEnvironment* env) {
  const VideoInfo vi = video_info(pixel_type, width, height);
  PVideoFrame f = env->NewVideoFrame(vi);
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V})
    for (int y = 0; y < f->GetHeight(plane); ++y)
      for (int x = 0; x < f->GetRowSize(plane); ++x)
        f->GetWritePtr(plane)[y * f->GetPitch(plane) + x] = static_cast<unsigned char>(sample(plane, x, y));
  return new FramesClip(vi, {f});
}

Rgb rgb_at(const PVideoFrame& f, int x, int y) {
  const unsigned char* p = f->GetReadPtr() + static_cast<std::ptrdiff_t>(f->GetHeight() - 1 - y) * f->GetPitch() + 3 * x;
  return {p[2], p[1], p[0]};
}

int sample_at(const PVideoFrame& f, int plane, int x, int y) {
  return f->GetReadPtr(plane)[y * f->GetPitch(plane) + x];
}

class ConvertTest : public ::testing::Test {
 protected:
  fs::Environment env_;
};

// Every grey level tried, through both 4:2:0 layouts: Y is the grey, U and V
// are 128, and back to RGB gives the grey exactly.
TEST_F(ConvertTest, GreysAreExactBothWays) {
  struct Case {
    int grey;
  } cases[] = {{0}, {1}, {127}, {128}, {254}, {255}};
  for (int yuv_format : {CS_YV12, CS_I420}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("grey " + std::to_string(c.grey) + (yuv_format == CS_YV12 ? " YV12" : " I420"));
      PClip rgb = rgb_clip(6, 4, [&](int, int) { return Rgb{c.grey, c.grey, c.grey}; }, &env_);
      PClip yuv = convert_clip(rgb, yuv_format);
      ASSERT_EQ(yuv->GetVideoInfo().pixel_type, yuv_format);
      PVideoFrame f = yuv->GetFrame(0, &env_);
      EXPECT_EQ(plane_bytes(f, PLANAR_Y), std::vector<unsigned char>(6 * 4, static_cast<unsigned char>(c.grey)));
      EXPECT_EQ(plane_bytes(f, PLANAR_U), std::vector<unsigned char>(3 * 2, 128));
      EXPECT_EQ(plane_bytes(f, PLANAR_V), std::vector<unsigned char>(3 * 2, 128));
      PVideoFrame back = convert_clip(yuv, CS_BGR24)->GetFrame(0, &env_);
      EXPECT_EQ(plane_bytes(back, 0), plane_bytes(rgb->GetFrame(0, &env_), 0));
    }
  }
}

// Uniform colours (so that chroma subsampling has nothing to average) against
// the full-range BT.601 matrix computed here.
TEST_F(ConvertTest, ColoursFollowFullRangeBt601) {
  struct Case {
    Rgb rgb;
  } cases[] = {{{255, 0, 0}}, {{0, 255, 0}}, {{0, 0, 255}}, {{200, 100, 50}}, {{12, 240, 130}}, {{255, 255, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rgb.r) + "," + std::to_string(c.rgb.g) + "," + std::to_string(c.rgb.b));
    const double y = 0.299 * c.rgb.r + 0.587 * c.rgb.g + 0.114 * c.rgb.b;
    const double u = std::clamp(128 + (c.rgb.b - y) / 1.772, 0.0, 255.0);
    const double v = std::clamp(128 + (c.rgb.r - y) / 1.402, 0.0, 255.0);
    PClip rgb = rgb_clip(4, 4, [&](int, int) { return c.rgb; }, &env_);
    PClip yuv = convert_clip(rgb, CS_YV12);
    PVideoFrame f = yuv->GetFrame(0, &env_);
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(sample_at(f, PLANAR_Y, i, i), y, 1.0);
      EXPECT_NEAR(sample_at(f, PLANAR_U, i / 2, i / 2), u, 1.0);
      EXPECT_NEAR(sample_at(f, PLANAR_V, i / 2, i / 2), v, 1.0);
    }
    // Back through 8-bit YUV: within the rounding of three quantised values.
    PVideoFrame back = convert_clip(yuv, CS_BGR24)->GetFrame(0, &env_);
    const Rgb p = rgb_at(back, 1, 2);
    EXPECT_NEAR(p.r, c.rgb.r, 2);
    EXPECT_NEAR(p.g, c.rgb.g, 2);
    EXPECT_NEAR(p.b, c.rgb.b, 2);
  }
}

// A mask: black and white areas whose edges cut through 2x2 chroma blocks.
// Luma keeps exactly 0 and 255, top row first; a YUV mask turns into the
// same RGB mask.
TEST_F(ConvertTest, BinaryMasksStayBinaryAndUpright) {
  const int w = 10, h = 6;
  auto white = [](int x, int y) { return (x >= 3 && x < 8 && y >= 1 && y < 4) || (x == 0 && y == 0); };
  PClip rgb = rgb_clip(w, h, [&](int x, int y) { return white(x, y) ? Rgb{255, 255, 255} : Rgb{0, 0, 0}; }, &env_);
  PVideoFrame yuv = convert_clip(rgb, CS_YV12)->GetFrame(0, &env_);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(sample_at(yuv, PLANAR_Y, x, y), white(x, y) ? 255 : 0) << x << "," << y;
  for (int plane : {PLANAR_U, PLANAR_V})
    EXPECT_EQ(plane_bytes(yuv, plane), std::vector<unsigned char>(5 * 3, 128));

  PClip yuv_mask = yuv_clip(CS_I420, w, h, [&](int plane, int x, int y) {
    return plane == PLANAR_Y ? (white(x, y) ? 255 : 0) : 128;
  }, &env_);
  PVideoFrame back = convert_clip(yuv_mask, CS_BGR24)->GetFrame(0, &env_);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb p = rgb_at(back, x, y);
      const int e = white(x, y) ? 255 : 0;
      ASSERT_TRUE(p.r == e && p.g == e && p.b == e) << x << "," << y;
    }
}

// A grey ramp down the picture and a colour ramp across it: which row and
// which channel lands where.
TEST_F(ConvertTest, OrientationAndChannelsAreKept) {
  const int w = 8, h = 8;
  PClip ramp = rgb_clip(w, h, [](int, int y) { return Rgb{30 * y, 30 * y, 30 * y}; }, &env_);
  PVideoFrame f = convert_clip(ramp, CS_YV12)->GetFrame(0, &env_);
  for (int y = 0; y < h; ++y) EXPECT_EQ(sample_at(f, PLANAR_Y, 5, y), 30 * y) << "row " << y;

  // Red gives V (Cr) far above 128, blue gives U (Cb) far above 128.
  for (int format : {CS_YV12, CS_I420}) {
    SCOPED_TRACE(format == CS_YV12 ? "YV12" : "I420");
    PVideoFrame red = convert_clip(rgb_clip(4, 4, [](int, int) { return Rgb{255, 0, 0}; }, &env_), format)
                          ->GetFrame(0, &env_);
    EXPECT_GT(sample_at(red, PLANAR_V, 0, 0), 250);
    EXPECT_LT(sample_at(red, PLANAR_U, 0, 0), 90);
    // And back: the reddest channel is red.
    PClip yuv_red = yuv_clip(format, 4, 4, [](int plane, int, int) {
      return plane == PLANAR_Y ? 76 : plane == PLANAR_U ? 85 : 255;
    }, &env_);
    const Rgb p = rgb_at(convert_clip(yuv_red, CS_BGR24)->GetFrame(0, &env_), 2, 3);
    EXPECT_NEAR(p.r, 255, 2);
    EXPECT_NEAR(p.g, 0, 2);
    EXPECT_NEAR(p.b, 0, 2);
  }
}

// YV12 and I420 hold the same picture in two layouts: converting between them
// moves planes only, and RGB gives the same picture through either.
TEST_F(ConvertTest, Yv12AndI420AreTheSamePicture) {
  std::mt19937 rng(7);
  std::vector<int> values(3 * 12 * 10);
  for (int& v : values) v = static_cast<int>(rng() & 0xff);
  PClip yv12 = yuv_clip(CS_YV12, 12, 10, [&](int plane, int x, int y) {
    return values[(plane == PLANAR_Y ? 0 : plane == PLANAR_U ? 1 : 2) * 120 + y * 12 + x];
  }, &env_);
  PClip i420 = convert_clip(yv12, CS_I420);
  ASSERT_EQ(i420->GetVideoInfo().pixel_type, CS_I420);
  PVideoFrame a = yv12->GetFrame(0, &env_), b = i420->GetFrame(0, &env_);
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) EXPECT_EQ(plane_bytes(a, plane), plane_bytes(b, plane));
  EXPECT_EQ(plane_bytes(convert_clip(yv12, CS_BGR24)->GetFrame(0, &env_), 0),
            plane_bytes(convert_clip(i420, CS_BGR24)->GetFrame(0, &env_), 0));
  PClip back = convert_clip(i420, CS_YV12);
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V})
    EXPECT_EQ(plane_bytes(back->GetFrame(0, &env_), plane), plane_bytes(a, plane));
  EXPECT_EQ(convert_clip(yv12, CS_YV12).get(), yv12.get()) << "no conversion, no wrapper";
}

TEST_F(ConvertTest, ImpossibleConversionsAreRefused) {
  struct Case {
    int width, height, from, to;
  } cases[] = {
      {4, 4, CS_BGR24, CS_YUY2},   // a format we do not convert to
      {4, 4, CS_YUY2, CS_BGR24},   // nor from
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    PClip clip = new FramesClip(video_info(c.from, c.width, c.height), {PVideoFrame()});
    EXPECT_THROW(convert_clip(clip, c.to), std::runtime_error);
  }
}

// Odd sizes (a logo mask, say) convert too: the luma of a binary picture
// stays 0/255 at every pixel, the last column and row included, and greys
// come back exactly.
TEST_F(ConvertTest, OddSizesConvertWithExactLuma) {
  struct Case {
    int width, height, to;
  } cases[] = {{5, 4, CS_YV12}, {4, 3, CS_I420}, {7, 5, CS_YV12}, {1, 1, CS_YV12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto white = [](int x, int y) { return (x + 2 * y) % 3 == 0; };
    PClip rgb = rgb_clip(c.width, c.height, [&](int x, int y) {
      const int v = white(x, y) ? 255 : 0;
      return Rgb{v, v, v};
    }, &env_);
    PClip yuv = convert_clip(rgb, c.to);
    PVideoFrame f = yuv->GetFrame(0, &env_);
    ASSERT_EQ(f->GetRowSize(PLANAR_U), c.width / 2);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) EXPECT_EQ(sample_at(f, PLANAR_Y, x, y), white(x, y) ? 255 : 0) << x << "," << y;
    for (int plane : {PLANAR_U, PLANAR_V})
      for (int y = 0; y < f->GetHeight(plane); ++y)
        for (int x = 0; x < f->GetRowSize(plane); ++x) EXPECT_EQ(sample_at(f, plane, x, y), 128);

    PClip grey = yuv_clip(c.to, c.width, c.height, [](int plane, int x, int y) {
      return plane == PLANAR_Y ? (37 * x + 11 * y) & 255 : 128;
    }, &env_);
    PVideoFrame back = convert_clip(grey, CS_BGR24)->GetFrame(0, &env_);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const Rgb p = rgb_at(back, x, y);
        EXPECT_EQ(p.r, (37 * x + 11 * y) & 255);
        EXPECT_EQ(p.g, (37 * x + 11 * y) & 255);
        EXPECT_EQ(p.b, (37 * x + 11 * y) & 255);
      }
  }
}

// One converting clip serves several threads at once, each getting the same
// bytes as a lone request.
THREADED_TEST_F(ConvertTest, ConcurrentRequestsGiveTheSameFrame) {
  std::mt19937 rng(99);
  std::vector<Rgb> pixels(64 * 48);
  for (Rgb& p : pixels) p = {static_cast<int>(rng() & 0xff), static_cast<int>(rng() & 0xff), static_cast<int>(rng() & 0xff)};
  PClip rgb = rgb_clip(64, 48, [&](int x, int y) { return pixels[y * 64 + x]; }, &env_);
  for (int to : {CS_YV12, CS_BGR24}) {
    PClip clip = to == CS_YV12 ? convert_clip(rgb, CS_YV12) : convert_clip(convert_clip(rgb, CS_YV12), CS_BGR24);
    const std::vector<unsigned char> alone =
        to == CS_YV12 ? testing::yuv420p_bytes(clip->GetFrame(0, &env_)) : plane_bytes(clip->GetFrame(0, &env_), 0);
    std::vector<int> mismatches(6, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          PVideoFrame f = clip->GetFrame(0, &env_);
          if ((to == CS_YV12 ? testing::yuv420p_bytes(f) : plane_bytes(f, 0)) != alone) ++mismatches[t];
        }
      });
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
  }
}

// A mask keeps black 0 and lit pixels lit both ways, also those the matrix
// rounds to 0 (a blue of 1 has a luma of 0.114; a luma of 1 a blue of 1 at
// best), and whatever colour the clip has.
TEST_F(ConvertTest, MasksKeepBlackAndEveryLitPixel) {
  const int w = 4, h = 2;
  const Rgb pixels[] = {{0, 0, 0}, {0, 0, 1}, {0, 0, 3}, {255, 255, 255}, {0, 0, 0}, {1, 1, 1}, {200, 0, 1}, {0, 0, 0}};
  PClip rgb = rgb_clip(w, h, [&](int x, int y) { return pixels[y * w + x]; }, &env_);
  PVideoFrame yuv = convert_mask_clip(rgb, CS_YV12)->GetFrame(0, &env_);
  for (int i = 0; i < w * h; ++i) {
    SCOPED_TRACE(i);
    const int luma = sample_at(yuv, PLANAR_Y, i % w, i / w);
    if (pixels[i].b == 0) EXPECT_EQ(luma, 0);
    else EXPECT_GT(luma, 0);
  }
  const int lumas[] = {0, 1, 2, 255, 0, 17, 1, 0};
  PClip yuv_mask = yuv_clip(CS_YV12, w, h, [&](int plane, int x, int y) {
    return plane == PLANAR_Y ? lumas[y * w + x] : 128;
  }, &env_);
  PVideoFrame back = convert_mask_clip(yuv_mask, CS_BGR24)->GetFrame(0, &env_);
  for (int i = 0; i < w * h; ++i) {
    SCOPED_TRACE(i);
    const Rgb p = rgb_at(back, i % w, i / w);
    if (lumas[i] == 0) EXPECT_EQ(p.b, 0);
    else EXPECT_GT(p.b, 0);
  }
}

// Limited range puts black at 16 and white at 235, as video has them.
TEST_F(ConvertTest, LimitedRangeVideoHasBlackAt16) {
  Colour c = conversion_colour({}, ColourDefaults::video, 480);
  PClip rgb = rgb_clip(4, 2, [](int x, int) { return x < 2 ? Rgb{0, 0, 0} : Rgb{255, 255, 255}; }, &env_);
  PVideoFrame yuv = convert_clip(rgb, CS_YV12, c)->GetFrame(0, &env_);
  EXPECT_EQ(sample_at(yuv, PLANAR_Y, 0, 0), 16);
  EXPECT_EQ(sample_at(yuv, PLANAR_Y, 3, 1), 235);
  const Rgb black = rgb_at(convert_clip(convert_clip(rgb, CS_YV12, c), CS_BGR24, c)->GetFrame(0, &env_), 0, 0);
  EXPECT_EQ(black.r + black.g + black.b, 0);
}

}  // namespace
}  // namespace vorlix::media
