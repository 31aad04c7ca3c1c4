// RGB24 frames through the filter: orientation, pass-through, what is and is
// not written.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "filter_test_util.h"
#include "support/threaded_test.h"

namespace vorlix::test {
namespace {

// A byte that differs between neighbouring pixels, rows and channels.
uint8_t pattern(int x, int y, int c) { return static_cast<uint8_t>(x * 7 + y * 31 + c * 83 + 5); }

PVideoFrame frame_of(const PClip& clip, IScriptEnvironment* env, int n = 0) { return clip->GetFrame(n, env); }

TEST(RgbPipeline, RegionRowsAndBytesKeepTheirPlaces) {
  // A region two rows high starting at column 7 (byte 21). The mask marks
  // picture row 0 of the region except its column 1, and column 3 of row 1;
  // unmarked mask pixels have blue 0 but green and red 255.
  constexpr int W = 16, H = 6, MX = 7, MY = 2, MW = 5, MH = 2;
  auto masked = [](int c, int r) { return (r == 0 && c != 1) || (r == 1 && c == 3); };
  fs::Environment env;
  const PClip source = single_frame_clip(make_rgb24(env, W, H, pattern), CS_BGR24);
  const PClip mask = single_frame_clip(make_rgb24(env, MW, MH,
                                                  [&](int x, int y, int c) -> uint8_t {
                                                    if (c == 0) return masked(x, y) ? 1 : 0;
                                                    return masked(x, y) ? 0 : 255;
                                                  }),
                                       CS_BGR24);
  struct Case {
    int init;
    int masked_value;  // -1: the source's
  } cases[] = {{3, -1}, {0, 0}, {1, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.init);
    PClip f = make_filter(source, mask, {{"x", MX}, {"y", MY}, {"init", c.init}, {"iter", 0}}, &env);
    PVideoFrame out = frame_of(f, &env);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (int k = 0; k < 3; ++k) {
          const bool in = x >= MX && x < MX + MW && y >= MY && y < MY + MH && masked(x - MX, y - MY);
          const int expected = in && c.masked_value >= 0 ? c.masked_value : pattern(x, y, k);
          ASSERT_EQ(rgb24_at(*out, x, y, k), expected) << "x " << x << " y " << y << " byte " << k;
        }
  }
}

// A region of a few MB is copied to and from its work image on a team, each
// member its own rows: every byte still lands at its own place, inside the
// region and around it.
TEST(RgbPipeline, LargeRegionKeepsEveryByteInItsPlace) {
  constexpr int W = 1100, H = 760, MX = 37, MY = 21, MW = 1001, MH = 723;
  auto masked = [](int c, int r) { return (c + 3 * r) % 7 == 0; };
  fs::Environment env;
  const PClip source = single_frame_clip(make_rgb24(env, W, H, pattern), CS_BGR24);
  const PClip mask = single_frame_clip(
      make_rgb24(env, MW, MH, [&](int x, int y, int) -> uint8_t { return masked(x, y) ? 255 : 0; }), CS_BGR24);
  PClip f = make_filter(source, mask, {{"x", MX}, {"y", MY}, {"init", 0}, {"iter", 0}}, &env);
  PVideoFrame out = frame_of(f, &env);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int k = 0; k < 3; ++k) {
        const bool in = x >= MX && x < MX + MW && y >= MY && y < MY + MH && masked(x - MX, y - MY);
        ASSERT_EQ(rgb24_at(*out, x, y, k), in ? 0 : pattern(x, y, k)) << "x " << x << " y " << y << " byte " << k;
      }
}

TEST(RgbPipeline, InpaintingChangesOnlyMaskedPixels) {
  // Real passes: pixels outside the region come through the pass-through
  // copy, unmasked pixels inside it are protected by the mask.
  constexpr int W = 40, H = 30, MX = 9, MY = 6, MW = 20, MH = 14;
  Noise noise(7);
  fs::Environment env;
  std::vector<uint8_t> px(W * H * 3);
  for (auto& v : px) v = noise.next();
  auto src = [&](int x, int y, int c) { return px[(y * W + x) * 3 + c]; };
  auto masked = [](int c, int r) { return c >= 6 && c < 12 && r >= 4 && r < 9; };
  const PClip source = single_frame_clip(make_rgb24(env, W, H, src), CS_BGR24);
  const PClip mask = single_frame_clip(
      make_rgb24(env, MW, MH, [&](int x, int y, int) -> uint8_t { return masked(x, y) ? 255 : 0; }), CS_BGR24);
  PClip f = make_filter(source, mask, {{"x", MX}, {"y", MY}, {"iter", 2}}, &env);
  PVideoFrame out = frame_of(f, &env);
  int changed = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int k = 0; k < 3; ++k) {
        const bool in = x >= MX && x < MX + MW && y >= MY && y < MY + MH && masked(x - MX, y - MY);
        if (in)
          changed += rgb24_at(*out, x, y, k) != src(x, y, k);
        else
          ASSERT_EQ(rgb24_at(*out, x, y, k), src(x, y, k)) << "x " << x << " y " << y << " byte " << k;
      }
  EXPECT_GT(changed, 0);  // the masked block was rebuilt
}

TEST(RgbPipeline, BlurWithoutPassesReturnsTheSource) {
  fs::Environment env;
  const PClip source = single_frame_clip(make_rgb24(env, 13, 9, pattern), CS_BGR24);
  PClip f = make_filter(source, {}, {{"iter", 0}}, &env);
  PVideoFrame out = frame_of(f, &env);
  PVideoFrame in = frame_of(source, &env);
  EXPECT_EQ(plane_bytes(*out, PLANAR_Y), plane_bytes(*in, PLANAR_Y));
}

TEST(RgbPipeline, ResizeWithoutPassesIsTheNearestResizeInBufferOrder) {
  // 3 x 3 -> 4 x 4 with code 1: target index t takes source index
  // floor(3t/4) = 0, 0, 1, 2. Columns count from the left; rows count in the
  // buffer's order (bottom first), so from the top the picture rows are
  // source rows 0, 1, 2, 2.
  fs::Environment env;
  const PClip source = single_frame_clip(make_rgb24(env, 3, 3, pattern), CS_BGR24);
  PClip f = make_filter(source, {}, {{"x", 4}, {"y", 4}, {"init", 1}, {"iter", 0}}, &env);
  PVideoFrame out = frame_of(f, &env);
  ASSERT_EQ(out->GetRowSize(), 12);
  ASSERT_EQ(out->GetHeight(), 4);
  const int col[] = {0, 0, 1, 2}, row[] = {0, 1, 2, 2};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      for (int k = 0; k < 3; ++k) EXPECT_EQ(rgb24_at(*out, x, y, k), pattern(col[x], row[y], k)) << x << "," << y;
}

TEST(RgbPipeline, AnchoredResizeKeepsTheSourceOnOddPictureRows) {
  // Doubling with anchors: the even work-image rows are anchored, which in
  // a bottom-first frame are picture rows 1, 3, 5, ... from the top. With
  // nearest-neighbour doubling, the anchored samples are the source's.
  constexpr int W = 12, H = 8;
  Noise noise(11);
  std::vector<uint8_t> px(W * H * 3);
  for (auto& v : px) v = noise.next();
  auto src = [&](int x, int y, int c) { return px[(y * W + x) * 3 + c]; };
  fs::Environment env;
  const PClip source = single_frame_clip(make_rgb24(env, W, H, src), CS_BGR24);
  PClip f = make_filter(source, {}, {{"x", 2 * W}, {"y", 2 * H}, {"init", 1}, {"iter", 1}}, &env);
  PVideoFrame out = frame_of(f, &env);
  int changed = 0;
  for (int y = 0; y < 2 * H; ++y)
    for (int x = 0; x < 2 * W; ++x)
      for (int k = 0; k < 3; ++k) {
        const int v = rgb24_at(*out, x, y, k);
        if (x % 2 == 0 && y % 2 == 1)
          ASSERT_EQ(v, src(x / 2, y / 2, k)) << x << "," << y;
        else
          changed += v != src(x / 2, y / 2, k);
      }
  EXPECT_GT(changed, 0);
}

TEST(RgbPipeline, PaddingIsNeverWrittenAndEveryPictureByteIs) {
  // Frames of odd width have padding after each row. Two environments
  // pre-fill new frames differently: a byte the filter did not write would
  // show its environment's value.
  struct Case {
    const char* what;
    bool with_mask;
    std::vector<Arg> args;
  } cases[] = {
      {"blur, no passes", false, {{"iter", 0}}},
      {"blur, one pass", false, {{"iter", 1}}},
      {"inpaint, partial region", true, {{"x", 2}, {"y", 1}, {"iter", 1}}},
      {"resize to 7 x 5", false, {{"x", 7}, {"y", 5}, {"init", 3}, {"iter", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> first;
    for (uint8_t fillv : {uint8_t{0x00}, uint8_t{0xFF}}) {
      SentinelEnv env(fillv, 0xAA);
      const PClip source = single_frame_clip(make_rgb24(env, 5, 4, pattern), CS_BGR24);
      const PClip mask =
          c.with_mask ? single_frame_clip(make_rgb24(env, 2, 2, [](int, int, int) { return uint8_t{9}; }), CS_BGR24)
                      : PClip();
      PClip f = make_filter(source, mask, c.args, &env);
      PVideoFrame out = frame_of(f, &env);
      ASSERT_GT(out->GetPitch(), out->GetRowSize());
      for (uint8_t b : padding_bytes(*out, PLANAR_Y)) ASSERT_EQ(b, 0xAA);
      const std::vector<uint8_t> picture = plane_bytes(*out, PLANAR_Y);
      if (first.empty())
        first = picture;
      else
        EXPECT_EQ(picture, first);
    }
  }
}

THREADED_TEST(RgbPipeline, ConcurrentRequestsOnOneFilterGiveTheSequentialBytes) {
  constexpr int W = 32, H = 24, kFrames = 4;
  fs::Environment env;
  std::vector<PVideoFrame> frames;
  for (int n = 0; n < kFrames; ++n) {
    Noise noise(100 + n);
    std::vector<uint8_t> px(W * H * 3);
    for (auto& v : px) v = noise.next();
    frames.push_back(make_rgb24(env, W, H, [&](int x, int y, int c) { return px[(y * W + x) * 3 + c]; }));
  }
  const PClip source = new TestClip(video_info(CS_BGR24, W, H, kFrames), frames);
  const PClip mask = single_frame_clip(
      make_rgb24(env, 10, 10, [](int x, int y, int) -> uint8_t { return (x + y) % 3 ? 255 : 0; }), CS_BGR24);
  PClip f = make_filter(source, mask, {{"x", 5}, {"y", 5}, {"init", 4}, {"iter", 1}}, &env);
  std::vector<std::vector<uint8_t>> expected;
  for (int n = 0; n < kFrames; ++n) expected.push_back(plane_bytes(*f->GetFrame(n, &env), PLANAR_Y));
  std::vector<std::vector<uint8_t>> got(kFrames);
  std::vector<std::thread> threads;
  for (int n = 0; n < kFrames; ++n)
    threads.emplace_back([&, n] { got[n] = plane_bytes(*f->GetFrame(n, &env), PLANAR_Y); });
  for (auto& t : threads) t.join();
  for (int n = 0; n < kFrames; ++n) EXPECT_EQ(got[n], expected[n]) << "frame " << n;
}

}  // namespace
}  // namespace vorlix::test
