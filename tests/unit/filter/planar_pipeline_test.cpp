// YV12 and I420 frames through the filter, plane by plane.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "filter_test_util.h"
#include "support/threaded_test.h"

namespace vorlix::test {
namespace {

uint8_t plane_pattern(int plane, int x, int y) { return static_cast<uint8_t>(40 * plane + 9 * x + 17 * y + 3); }

// A luma-only mask clip: Y from `masked`, U and V left 0 (never read).
PClip luma_mask_clip(IScriptEnvironment& env, int pixel_type, int w, int h, bool (*masked)(int, int)) {
  return single_frame_clip(
      make_yuv(env, pixel_type, w, h, [&](int p, int x, int y) -> uint8_t { return p == 0 && masked(x, y) ? 200 : 0; }),
      pixel_type);
}

TEST(PlanarPipeline, OddRegionUsesTruncatedChromaRegion) {
  // Luma columns 3..7 and rows 2..4 give chroma column 1..2, row 1. The
  // chroma mask samples luma mask columns 0 and 2 (floor(x * 5 / 2)) of
  // region row 0: only the first is marked, so chroma (1, 1) is the one
  // masked chroma sample, smart-filled from its one known neighbour, chroma
  // (2, 1) (the others clamp to itself).
  fs::Environment env;
  const PClip source = single_frame_clip(make_yuv(env, CS_YV12, 16, 8, plane_pattern), CS_YV12);
  const PClip mask = luma_mask_clip(env, CS_YV12, 5, 3, [](int x, int y) { return x == 0 && y == 0; });
  PClip f = make_filter(source, mask, {{"x", 3}, {"y", 2}, {"init", 0}, {"iter", 0}}, &env);
  PVideoFrame out = f->GetFrame(0, &env);
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    const int sel = selector(p);
    for (int y = 0; y < out->GetHeight(sel); ++y)
      for (int x = 0; x < out->GetRowSize(sel); ++x) {
        int expected = plane_pattern(p, x, y);
        if (p == 0 && x == 3 && y == 2) expected = 0;              // init 0 on Y
        if (p > 0 && x == 1 && y == 1) expected = plane_pattern(p, 2, 1);
        ASSERT_EQ(plane_at(*out, sel, x, y), expected) << x << "," << y;
      }
  }
}

TEST(PlanarPipeline, ChromaMaskTakesEvenLumaColumnsAndRows) {
  // An 8 x 8 region at the corner: chroma 4 x 4. Luma mask samples at odd
  // columns or rows never reach the chroma mask; (2, 2) becomes chroma (1, 1),
  // filled with the truncated mean of its four neighbours.
  struct Case {
    const char* what;
    bool (*masked)(int, int);
    bool chroma_changes;
  } cases[] = {
      {"odd columns and rows only", [](int x, int y) { return x % 2 == 1 || y % 2 == 1; }, false},
      {"one even sample", [](int x, int y) { return x == 2 && y == 2; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::Environment env;
    const PClip source = single_frame_clip(make_yuv(env, CS_I420, 16, 8, plane_pattern), CS_I420);
    PClip f = make_filter(source, luma_mask_clip(env, CS_I420, 8, 8, c.masked), {{"init", 3}, {"iter", 0}}, &env);
    PVideoFrame out = f->GetFrame(0, &env);
    for (int p = 0; p < 3; ++p) {
      const int sel = selector(p);
      for (int y = 0; y < out->GetHeight(sel); ++y)
        for (int x = 0; x < out->GetRowSize(sel); ++x) {
          int expected = plane_pattern(p, x, y);
          if (p > 0 && c.chroma_changes && x == 1 && y == 1)
            expected = (plane_pattern(p, 0, 1) + plane_pattern(p, 2, 1) + plane_pattern(p, 1, 0) +
                        plane_pattern(p, 1, 2)) / 4;
          ASSERT_EQ(plane_at(*out, sel, x, y), expected) << "plane " << p << " at " << x << "," << y;
        }
    }
  }
}

TEST(PlanarPipeline, InitModesActOnLumaOnly) {
  // A masked 4 x 4 luma block at (4, 2) inside an 8 x 8 region at (2, 0).
  auto masked = [](int x, int y) { return x >= 2 && x < 6 && y >= 2 && y < 6; };
  fs::Environment env;
  const PClip source = single_frame_clip(make_yuv(env, CS_YV12, 16, 8, plane_pattern), CS_YV12);
  const PClip mask = luma_mask_clip(env, CS_YV12, 8, 8, masked);
  auto run = [&](int init) { return make_filter(source, mask, {{"x", 2}, {"init", init}, {"iter", 0}}, &env)->GetFrame(0, &env); };
  const PVideoFrame smart = run(4);
  struct Case {
    int init;
    int luma;  // -1: the source's
  } cases[] = {{0, 0}, {1, 255}, {3, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.init);
    const PVideoFrame out = run(c.init);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x) {
        const bool m = x >= 2 && x < 10 && masked(x - 2, y);
        ASSERT_EQ(plane_at(*out, PLANAR_Y, x, y), m && c.luma >= 0 ? c.luma : plane_pattern(0, x, y)) << x << "," << y;
      }
    EXPECT_EQ(plane_bytes(*out, PLANAR_U), plane_bytes(*smart, PLANAR_U));
    EXPECT_EQ(plane_bytes(*out, PLANAR_V), plane_bytes(*smart, PLANAR_V));
  }
  // The smart fill did reach the chroma planes.
  EXPECT_NE(plane_bytes(*smart, PLANAR_U), plane_bytes(*source->GetFrame(0, &env), PLANAR_U));
}

TEST(PlanarPipeline, OneColumnRegionInpaintsLumaAndKeepsChroma) {
  fs::Environment env;
  const PClip source = single_frame_clip(make_yuv(env, CS_YV12, 16, 8, plane_pattern), CS_YV12);
  const PClip mask = luma_mask_clip(env, CS_YV12, 1, 8, [](int, int) { return true; });
  PClip f = make_filter(source, mask, {{"x", 5}, {"init", 0}, {"iter", 1}}, &env);
  PVideoFrame out = f->GetFrame(0, &env);
  const PVideoFrame in = source->GetFrame(0, &env);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(plane_at(*out, PLANAR_Y, x, y), x == 5 ? 0 : plane_pattern(0, x, y));
  EXPECT_EQ(plane_bytes(*out, PLANAR_U), plane_bytes(*in, PLANAR_U));
  EXPECT_EQ(plane_bytes(*out, PLANAR_V), plane_bytes(*in, PLANAR_V));
}

TEST(PlanarPipeline, OddResizeWritesEveryPlaneSampleAndNoPadding) {
  // 40 x 30 -> 101 x 75: chroma 20 x 15 -> 50 x 37. Two environments fill new
  // frames differently, so an unwritten sample would differ between them.
  std::vector<std::vector<uint8_t>> first;
  for (uint8_t fillv : {uint8_t{0x00}, uint8_t{0xFF}}) {
    SentinelEnv env(fillv, 0xAA);
    const PClip source = single_frame_clip(make_yuv(env, CS_YV12, 40, 30, plane_pattern), CS_YV12);
    PClip f = make_filter(source, {}, {{"x", 101}, {"y", 75}, {"init", 1}, {"iter", 0}}, &env);
    PVideoFrame out = f->GetFrame(0, &env);
    ASSERT_EQ(out->GetRowSize(PLANAR_Y), 101);
    ASSERT_EQ(out->GetHeight(PLANAR_Y), 75);
    ASSERT_EQ(out->GetRowSize(PLANAR_U), 50);
    ASSERT_EQ(out->GetHeight(PLANAR_V), 37);
    std::vector<std::vector<uint8_t>> planes;
    for (int p = 0; p < 3; ++p) {
      const int sel = selector(p);
      for (uint8_t b : padding_bytes(*out, sel)) ASSERT_EQ(b, 0xAA);
      planes.push_back(plane_bytes(*out, sel));
    }
    // Nearest neighbour, rows from the top: (x, y) takes (x*N/N', y*M/M').
    for (int y = 0; y < 37; ++y)
      for (int x = 0; x < 50; ++x) ASSERT_EQ(plane_at(*out, PLANAR_U, x, y), plane_pattern(1, x * 20 / 50, y * 15 / 37));
    for (int y = 0; y < 75; ++y)
      for (int x = 0; x < 101; ++x)
        ASSERT_EQ(plane_at(*out, PLANAR_Y, x, y), plane_pattern(0, x * 40 / 101, y * 30 / 75));
    if (first.empty())
      first = planes;
    else
      EXPECT_EQ(planes, first);
  }
}

// A source one pixel wide has no chroma samples: the enlarged output's chroma
// is neutral grey, written in every sample whatever the allocator left.
TEST(PlanarPipeline, ResizeOfASourceWithoutChromaGivesNeutralChroma) {
  for (uint8_t fillv : {uint8_t{0x00}, uint8_t{0xFF}}) {
    SentinelEnv env(fillv, 0xAA);
    const PClip source = single_frame_clip(make_yuv(env, CS_YV12, 1, 6, plane_pattern), CS_YV12);
    PClip f = make_filter(source, {}, {{"x", 8}, {"y", 12}, {"init", 1}, {"iter", 0}}, &env);
    PVideoFrame out = f->GetFrame(0, &env);
    ASSERT_EQ(out->GetRowSize(PLANAR_U), 4);
    for (int sel : {PLANAR_U, PLANAR_V})
      for (uint8_t v : plane_bytes(*out, sel)) ASSERT_EQ(v, 128);
  }
}

TEST(PlanarPipeline, AnchoredResizeCountsRowsFromTheTop) {
  // Doubling: the anchored samples are the even columns of the even rows
  // from the top in every plane (RGB24 anchors odd rows from the top).
  constexpr int W = 16, H = 12;
  Noise noise(5);
  std::vector<uint8_t> px(3 * W * H);
  for (auto& v : px) v = noise.next();
  auto src = [&](int p, int x, int y) { return px[(p * H + y) * W + x]; };
  fs::Environment env;
  const PClip source = single_frame_clip(make_yuv(env, CS_YV12, W, H, src), CS_YV12);
  PClip f = make_filter(source, {}, {{"x", 2 * W}, {"y", 2 * H}, {"init", 1}, {"iter", 1}}, &env);
  PVideoFrame out = f->GetFrame(0, &env);
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    const int sel = selector(p);
    int changed = 0;
    for (int y = 0; y < out->GetHeight(sel); ++y)
      for (int x = 0; x < out->GetRowSize(sel); ++x) {
        const int v = plane_at(*out, sel, x, y);
        if (x % 2 == 0 && y % 2 == 0)
          ASSERT_EQ(v, src(p, x / 2, y / 2)) << x << "," << y;
        else
          changed += v != src(p, x / 2, y / 2);
      }
    EXPECT_GT(changed, 0);
  }
}

TEST(PlanarPipeline, BlurWithoutPassesReturnsEveryPlane) {
  fs::Environment env;
  const PClip source = single_frame_clip(make_yuv(env, CS_I420, 14, 10, plane_pattern), CS_I420);
  PClip f = make_filter(source, {}, {{"iter", 0}}, &env);
  PVideoFrame out = f->GetFrame(0, &env);
  const PVideoFrame in = source->GetFrame(0, &env);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(plane_bytes(*out, selector(p)), plane_bytes(*in, selector(p))) << p;
}

TEST(PlanarPipeline, Yv12AndI420GiveTheSamePicture) {
  constexpr int W = 24, H = 16;
  Noise noise(3);
  std::vector<uint8_t> px(3 * W * H);
  for (auto& v : px) v = noise.next();
  auto src = [&](int p, int x, int y) { return px[(p * H + y) * W + x]; };
  struct Case {
    const char* what;
    bool with_mask;
    std::vector<Arg> args;
  } cases[] = {
      {"blur", false, {{"dt", 40.0f}}},
      {"inpaint", true, {{"x", 4}, {"y", 2}}},
      {"resize", false, {{"x", 37}, {"y", 29}, {"init", 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<uint8_t>> pictures[2];
    int i = 0;
    for (int type : {CS_YV12, CS_I420}) {
      fs::Environment env;
      const PClip source = single_frame_clip(make_yuv(env, type, W, H, src), type);
      const PClip mask =
          c.with_mask ? luma_mask_clip(env, type, 10, 8, [](int x, int y) { return (x * 3 + y) % 4 == 0; }) : PClip();
      PVideoFrame out = make_filter(source, mask, c.args, &env)->GetFrame(0, &env);
      for (int p = 0; p < 3; ++p) pictures[i].push_back(plane_bytes(*out, selector(p)));
      ++i;
    }
    EXPECT_EQ(pictures[0], pictures[1]);
  }
}

THREADED_TEST(PlanarPipeline, ConcurrentRequestsOnOneFilterGiveTheSequentialBytes) {
  // Each mode keeps its per-plane images in the request: concurrent frames of
  // one instance come out as they do one after another.
  constexpr int W = 24, H = 16, kFrames = 4;
  fs::Environment env;
  std::vector<PVideoFrame> frames;
  for (int n = 0; n < kFrames; ++n) {
    Noise noise(300 + n);
    std::vector<uint8_t> px(3 * W * H);
    for (auto& v : px) v = noise.next();
    frames.push_back(make_yuv(env, CS_YV12, W, H, [&](int p, int x, int y) { return px[(p * H + y) * W + x]; }));
  }
  const PClip source = new TestClip(video_info(CS_YV12, W, H, kFrames), frames);
  const PClip mask = single_frame_clip(
      make_yuv(env, CS_YV12, 12, 10, [](int p, int x, int y) -> uint8_t { return p == 0 && (x + 2 * y) % 3 ? 255 : 0; }),
      CS_YV12);
  struct Case {
    const char* what;
    bool with_mask;
    std::vector<Arg> args;
  } cases[] = {
      {"inpaint", true, {{"x", 5}, {"y", 3}, {"iter", 1}}},
      {"resize", false, {{"x", 37}, {"y", 21}, {"init", 3}, {"iter", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PClip f = make_filter(source, c.with_mask ? mask : PClip(), c.args, &env);
    auto picture = [&](int n) {
      const PVideoFrame out = f->GetFrame(n, &env);
      std::vector<std::vector<uint8_t>> planes;
      for (int p = 0; p < 3; ++p) planes.push_back(plane_bytes(*out, selector(p)));
      return planes;
    };
    std::vector<std::vector<std::vector<uint8_t>>> expected, got(kFrames);
    for (int n = 0; n < kFrames; ++n) expected.push_back(picture(n));
    std::vector<std::thread> threads;
    for (int n = 0; n < kFrames; ++n) threads.emplace_back([&, n] { got[n] = picture(n); });
    for (auto& t : threads) t.join();
    for (int n = 0; n < kFrames; ++n) EXPECT_EQ(got[n], expected[n]) << "frame " << n;
  }
}

}  // namespace
}  // namespace vorlix::test
