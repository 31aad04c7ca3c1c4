// Deeper samples, 4:2:2, 4:4:4, grey and planar RGB through the filter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "filter_test_util.h"
#include "restore/inpaint_prep.h"

namespace vorlix::test {
namespace {

// Component `c` (0 Y or B, 1 U or G, 2 V or R, in the layout's channel order)
// at plane sample (x, y), rows from the top; 16-bit words little-endian.
using WordFn = std::function<unsigned(int c, int x, int y)>;

struct Place {
  const unsigned char* p;
  int bytes;
};

int component_selector(const PixelLayout& l, int c) { return l.planes[l.components[c].plane].selector; }

PVideoFrame make_frame(IScriptEnvironment& env, int pixel_type, int w, int h, const WordFn& f) {
  const PixelLayout& l = *FindPixelLayout(pixel_type);
  PVideoFrame frame = env.NewVideoFrame(video_info(pixel_type, w, h));
  for (int c = 0; c < l.num_components; ++c) {
    const int s = component_selector(l, c);
    const int pw = frame->GetRowSize(s) / l.bytes_per_sample, ph = frame->GetHeight(s);
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x) {
        unsigned char* p = frame->GetWritePtr(s) + std::ptrdiff_t{y} * frame->GetPitch(s) + x * l.bytes_per_sample;
        const unsigned v = f(c, x, y);
        p[0] = static_cast<unsigned char>(v & 0xFF);
        if (l.deep()) p[1] = static_cast<unsigned char>(v >> 8);
      }
  }
  return frame;
}

unsigned sample(const VideoFrame& f, int pixel_type, int c, int x, int y) {
  const PixelLayout& l = *FindPixelLayout(pixel_type);
  const int s = component_selector(l, c);
  const unsigned char* p = f.GetReadPtr(s) + std::ptrdiff_t{y} * f.GetPitch(s) + x * l.bytes_per_sample;
  return l.deep() ? p[0] | (unsigned{p[1]} << 8) : p[0];
}

struct Size {
  int w, h;
};
Size component_size(const VideoFrame& f, int pixel_type, int c) {
  const PixelLayout& l = *FindPixelLayout(pixel_type);
  const int s = component_selector(l, c);
  return {f.GetRowSize(s) / l.bytes_per_sample, f.GetHeight(s)};
}

PClip clip_of(PVideoFrame f, int pixel_type, int w, int h) { return new TestClip(video_info(pixel_type, w, h), {std::move(f)}); }

uint8_t pattern8(int c, int x, int y) {
  Noise n(static_cast<uint32_t>(1 + c * 1000 + y * 37 + x));
  return static_cast<uint8_t>((60 * c + 5 * x + 7 * y) % 200 + 20 + n.next() % 24);
}

// The same picture as 8-bit samples and as 16-bit words v * 257, which the
// path scales back to exactly v: each filter must then give the 16-bit
// result within one 8-bit step of the 8-bit one, since the only difference is
// that the deeper path keeps the fractions the 8-bit one truncates.
TEST(DeepPath, SixteenBitsMeanWhatEightBitsMean) {
  constexpr int W = 24, H = 16;
  struct Case {
    const char* what;
    int type8, type16;
    std::vector<Arg> args;
    bool with_mask;
  } cases[] = {
      {"blur 4:2:0", CS_YV12, CS_YUV420P16, {{"dt", 30}}, false},
      {"blur 4:4:4", CS_YV24, CS_YUV444P16, {{"dt", 30}}, false},
      {"blur planar RGB", CS_RGBP, CS_RGBP16, {{"dt", 30}}, false},
      {"blur grey, tiled", CS_Y8, CS_Y16, {{"dt", 30}, {"tile", 8}, {"btile", 2}, {"threads", 2}}, false},
      {"inpaint 4:2:2", CS_YV16, CS_YUV422P16, {{"x", 6}, {"y", 4}}, true},
      {"inpaint planar RGB, init 2", CS_RGBP, CS_RGBP16, {{"x", 6}, {"y", 4}, {"init", 2}}, true},
      {"resize 4:2:0, cubic", CS_YV12, CS_YUV420P16, {{"x", 37}, {"y", 21}, {"init", 5}}, false},
      {"resize 4:2:2, linear", CS_YV16, CS_YUV422P16, {{"x", 48}, {"y", 32}, {"init", 3}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::Environment env;
    auto w8 = [](int k, int x, int y) { return unsigned{pattern8(k, x, y)}; };
    auto w16 = [](int k, int x, int y) { return 257u * pattern8(k, x, y); };
    auto mask_bit = [](int x, int y) { return (x >= 3 && x < 9 && y >= 2 && y < 6) || (x == 1 && y == 7); };
    PClip m8, m16;
    if (c.with_mask) {
      // Every component marked alike, so the first plane is (G of planar RGB, Y).
      m8 = clip_of(make_frame(env, c.type8, 12, 8, [&](int, int x, int y) { return mask_bit(x, y) ? 255u : 0u; }),
                   c.type8, 12, 8);
      m16 = clip_of(make_frame(env, c.type16, 12, 8, [&](int, int x, int y) { return mask_bit(x, y) ? 65535u : 0u; }),
                    c.type16, 12, 8);
    }
    fill_random_reset();
    const PVideoFrame o8 =
        make_filter(clip_of(make_frame(env, c.type8, W, H, w8), c.type8, W, H), m8, c.args, &env)->GetFrame(0, &env);
    fill_random_reset();
    const PVideoFrame o16 =
        make_filter(clip_of(make_frame(env, c.type16, W, H, w16), c.type16, W, H), m16, c.args, &env)->GetFrame(0, &env);
    int changed = 0, fractions = 0;
    for (int k = 0; k < 3; ++k) {
      const Size s8 = component_size(*o8, c.type8, k), s16 = component_size(*o16, c.type16, k);
      ASSERT_EQ(s8.w, s16.w);
      ASSERT_EQ(s8.h, s16.h);
      if (c.type8 == CS_Y8 && k > 0) break;
      for (int y = 0; y < s8.h; ++y)
        for (int x = 0; x < s8.w; ++x) {
          const int v8 = static_cast<int>(sample(*o8, c.type8, k, x, y));
          const unsigned v16 = sample(*o16, c.type16, k, x, y);
          // 8-bit steps truncate (the resize, the fill, the integration's
          // last step), so the deeper result mostly lies a little above; the
          // geometry then follows slightly different values.
          ASSERT_GE(static_cast<int>(v16) - 257 * v8, -257) << k << " " << x << "," << y;
          ASSERT_LE(static_cast<int>(v16) - 257 * v8, 3 * 257) << k << " " << x << "," << y;
          changed += v8 != pattern8(k, x, y) && s8.w == W;
          fractions += v16 % 257 != 0;
        }
    }
    if (std::string(c.what).find("resize") == std::string::npos) {
      EXPECT_GT(changed, 0);
    }
    // Written at full precision: most restored words are between 8-bit steps.
    EXPECT_GT(fractions, 0);
  }
}

// Without a restoring pass the words come back as they went in: no rounding
// to 8 bits on the way, at every depth. The large frames are copied to and
// from their work images on a team, each member its own rows.
TEST(DeepPath, WordsComeBackExactlyWithoutAPass) {
  struct Case {
    int type, bits, w, h;
  } cases[] = {{CS_YUV420P10, 10, 20, 10}, {CS_YUV422P12, 12, 20, 10}, {CS_YUV444P14, 14, 20, 10},
               {CS_Y16, 16, 20, 10},       {CS_RGBP16, 16, 20, 10},     {CS_RGBP10, 10, 20, 10},
               {CS_RGBP16, 16, 701, 503},  {CS_YUV420P10, 10, 1202, 901}};
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatName(c.type) + std::string(" ") + std::to_string(c.w) + "x" + std::to_string(c.h));
    fs::Environment env;
    const unsigned max = (1u << c.bits) - 1;
    auto words = [&](int k, int x, int y) { return (k * 7919u + x * 331u + y * 1237u) % (max + 1); };
    const PClip source = clip_of(make_frame(env, c.type, c.w, c.h, words), c.type, c.w, c.h);
    for (const std::vector<Arg>& args : {std::vector<Arg>{{"iter", 0}}, std::vector<Arg>{{"dt", 0}}}) {
      const PVideoFrame out = make_filter(source, {}, args, &env)->GetFrame(0, &env);
      const int components = FindPixelLayout(c.type)->num_components;
      for (int k = 0; k < components; ++k) {
        const Size s = component_size(*out, c.type, k);
        for (int y = 0; y < s.h; ++y)
          for (int x = 0; x < s.w; ++x) ASSERT_EQ(sample(*out, c.type, k, x, y), words(k, x, y)) << k << " " << x << "," << y;
      }
    }
  }
}

// A smooth 10-bit ramp keeps its levels through a gentle blur: restored at
// 8 bits it would come back with a quarter of them.
TEST(DeepPath, ATenBitRampKeepsItsLevels) {
  constexpr int W = 256, H = 8;
  fs::Environment env;
  auto ramp = [](int k, int x, int) { return k == 0 ? 64u + 3u * static_cast<unsigned>(x) : 512u; };
  const PClip source = clip_of(make_frame(env, CS_YUV420P10, W, H, ramp), CS_YUV420P10, W, H);
  const PVideoFrame out = make_filter(source, {}, {{"dt", 5}}, &env)->GetFrame(0, &env);
  std::set<unsigned> levels;
  for (int x = 0; x < W; ++x) levels.insert(sample(*out, CS_YUV420P10, 0, x, H / 2));
  EXPECT_GT(levels.size(), static_cast<std::size_t>(W / 2));
  for (int x = 8; x < W - 8; ++x)
    EXPECT_NEAR(static_cast<double>(sample(*out, CS_YUV420P10, 0, x, H / 2)), 64.0 + 3 * x, 3.0) << x;
}

// 4:2:2 and 4:4:4 divide the region, the mask and the resize targets by their
// own subsampling. A single masked luma sample at (4, 2) of a region at
// (6, 2): the chroma region starts at 6 >> log2_w, 2 >> log2_h.
TEST(DeepPath, ChromaRegionsFollowTheSubsampling) {
  struct Case {
    int type;
    int log2_w, log2_h;
  } cases[] = {{CS_YV12, 1, 1}, {CS_YV16, 1, 0}, {CS_YV24, 0, 0}, {CS_YUV422P10, 1, 0}, {CS_YUV444P16, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatName(c.type));
    fs::Environment env;
    const bool deep = FindPixelLayout(c.type)->deep();
    const unsigned scale = deep ? 257u : 1u;
    const int bits = FindPixelLayout(c.type)->bits_per_sample;
    auto src = [&](int k, int x, int y) {
      // Values in the 8-bit range times the scale at 16 bits; at 10 bits a
      // plain ramp (exact through the round trip).
      const unsigned v = 40u * k + 5u * x + 9u * y + 3u;
      return bits == 10 ? v : v * scale;
    };
    const PClip source = clip_of(make_frame(env, c.type, 16, 8, src), c.type, 16, 8);
    const PClip mask = clip_of(make_frame(env, c.type, 8, 4, [](int k, int x, int y) { return k == 0 && x == 4 && y == 2 ? 1u : 0u; }),
                               c.type, 8, 4);
    const PVideoFrame out = make_filter(source, mask, {{"x", 6}, {"y", 2}, {"init", 0}, {"iter", 0}}, &env)->GetFrame(0, &env);
    // Luma: the one masked sample is 0 (init 0). Chroma: the region is the
    // luma region scaled by the plane sizes; its mask takes luma mask sample
    // (x * 8 / cw, y * 4 / ch), and a marked sample is smart-filled from its
    // neighbours inside the region.
    const int pw = 16 >> c.log2_w, ph = 8 >> c.log2_h;
    const int rx0 = 6 * pw / 16, rw = pw * 8 / 16, ry0 = 2 * ph / 8, rh = ph * 4 / 8;
    int mx = -1, my = -1;
    for (int y = 0; y < rh; ++y)
      for (int x = 0; x < rw; ++x)
        if (x * 8 / rw == 4 && y * 4 / rh == 2) mx = rx0 + x, my = ry0 + y;
    for (int k = 0; k < 3; ++k) {
      const Size s = component_size(*out, c.type, k);
      ASSERT_EQ(s.w, k ? pw : 16);
      ASSERT_EQ(s.h, k ? ph : 8);
      for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
          unsigned expected = src(k, x, y);
          if (k == 0 && x == 10 && y == 4) expected = 0;
          if (k > 0 && x == mx && y == my) {
            unsigned sum = 0, n = 0;
            const int nb[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
            for (const auto& q : nb)
              if (q[0] >= rx0 && q[0] < rx0 + rw && q[1] >= ry0 && q[1] < ry0 + rh) sum += src(k, q[0], q[1]), ++n;
            expected = sum / n;
          }
          // Deeper means are exact, then rounded to the word: within one.
          ASSERT_NEAR(static_cast<double>(sample(*out, c.type, k, x, y)), static_cast<double>(expected), deep ? 1.0 : 0.0)
              << k << " at " << x << "," << y;
        }
    }
    const bool chroma_marked = mx >= 0;
    if (c.log2_w == 0) {
      EXPECT_TRUE(chroma_marked);  // 4:4:4: the chroma mask is the luma mask
    }
  }
}

// Resize targets: the output's chroma plane size, of each layout's own shape.
TEST(DeepPath, ResizeGivesEachPlaneItsOwnTarget) {
  struct Case {
    int type;
    int cw, ch;  // chroma size of a 21 x 11 output
  } cases[] = {{CS_YV16, 10, 11}, {CS_YV24, 21, 11}, {CS_YUV420P10, 10, 5}, {CS_YUV444P12, 21, 11}, {CS_RGBP16, 21, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatName(c.type));
    for (uint8_t fillv : {uint8_t{0x00}, uint8_t{0xFF}}) {
      SentinelEnv env(fillv, 0xAA);
      const PClip source =
          clip_of(make_frame(env, c.type, 8, 6, [](int k, int x, int y) { return 100u + 10u * k + x + y; }), c.type, 8, 6);
      const PVideoFrame out = make_filter(source, {}, {{"x", 21}, {"y", 11}, {"init", 1}, {"iter", 0}}, &env)->GetFrame(0, &env);
      const Size s = component_size(*out, c.type, 1);
      EXPECT_EQ(s.w, c.cw);
      EXPECT_EQ(s.h, c.ch);
      // Nearest neighbour of the source's own plane, whatever the allocator left.
      const Size in = component_size(*source->GetFrame(0, &env), c.type, 1);
      for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
          const unsigned v = sample(*out, c.type, 1, x, y);
          const unsigned want = 100u + 10u + static_cast<unsigned>(x * in.w / s.w + y * in.h / s.h);
          ASSERT_NEAR(static_cast<double>(v), static_cast<double>(want), 0.0) << x << "," << y;
        }
    }
  }
}

// A source one pixel wide has no chroma to resize from: neutral at the
// layout's depth.
TEST(DeepPath, NeutralChromaAtTheLayoutsDepth) {
  SentinelEnv env(0xFF, 0xAA);
  const PClip source = clip_of(make_frame(env, CS_YUV420P10, 1, 6, [](int, int, int) { return 300u; }), CS_YUV420P10, 1, 6);
  const PVideoFrame out = make_filter(source, {}, {{"x", 8}, {"y", 12}, {"init", 1}, {"iter", 0}}, &env)->GetFrame(0, &env);
  for (int k = 1; k < 3; ++k)
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 4; ++x) ASSERT_EQ(sample(*out, CS_YUV420P10, k, x, y), 512u);
}

// A mask of any format marks a pixel where its first plane is not 0, read in
// its own row order: RGB24 (blue, bottom row first), a 16-bit grey mask, and
// planar RGB (G) mark the same pixels of a YV12 and a 10-bit source.
TEST(DeepPath, MasksOfAnyFormatMarkTheSamePixels) {
  auto marked = [](int x, int y) { return (x + 2 * y) % 5 == 0; };
  fs::Environment env;
  const PClip y8mask = clip_of(make_frame(env, CS_Y8, 10, 6, [&](int, int x, int y) { return marked(x, y) ? 9u : 0u; }),
                               CS_Y8, 10, 6);
  const PClip y16mask =
      clip_of(make_frame(env, CS_Y16, 10, 6, [&](int, int x, int y) { return marked(x, y) ? 256u : 0u; }), CS_Y16, 10, 6);
  const PClip rgbpmask = clip_of(
      make_frame(env, CS_RGBP, 10, 6, [&](int k, int x, int y) { return k == 1 && marked(x, y) ? 1u : k == 1 ? 0u : 7u; }),
      CS_RGBP, 10, 6);
  const PClip rgbmask = single_frame_clip(
      make_rgb24(env, 10, 6, [&](int x, int y, int c) -> uint8_t { return c == 0 ? (marked(x, y) ? 3 : 0) : 99; }),
      CS_BGR24);
  for (int type : {CS_YV12, CS_YUV420P10, CS_Y12}) {
    SCOPED_TRACE(FormatName(type));
    const PClip source =
        clip_of(make_frame(env, type, 20, 12, [](int k, int x, int y) { return 200u + 10u * k + x + y; }), type, 20, 12);
    for (const PClip& mask : {y8mask, y16mask, rgbpmask, rgbmask}) {
      SCOPED_TRACE(FormatName(mask->GetVideoInfo().pixel_type));
      const PVideoFrame out = make_filter(source, mask, {{"x", 3}, {"y", 2}, {"init", 0}, {"iter", 0}}, &env)->GetFrame(0, &env);
      for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 20; ++x) {
          const bool m = x >= 3 && x < 13 && y >= 2 && y < 8 && marked(x - 3, y - 2);
          ASSERT_EQ(sample(*out, type, 0, x, y), m ? 0u : 200u + x + y) << x << "," << y;
        }
    }
  }
}

}  // namespace
}  // namespace vorlix::test
