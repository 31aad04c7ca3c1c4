// Inpainting through the whole frame request: which mask pixels lie over
// which frame pixels (offsets on every side of the frame, both row orders,
// a planar mask of the other 4:2:0 layout), the order in which the random
// fill draws, and the pass-through copy of the pixels outside the region.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "filter_test_util.h"

namespace vorlix::test {
namespace {

// Never 255, so a pixel set to 255 by init 1 is told apart from the source.
uint8_t rgb_source(int x, int y, int c) { return static_cast<uint8_t>((x * 13 + y * 29 + c * 71 + 1) % 250); }
uint8_t yuv_source(int plane, int x, int y) { return static_cast<uint8_t>((plane * 61 + x * 11 + y * 23 + 2) % 250); }

// A fixed irregular mask picture (rows from the top), so that a shift by any
// offset or a flip marks other pixels.
struct MaskPicture {
  int w, h;
  std::vector<bool> marked;
  MaskPicture(int w_, int h_, uint32_t seed) : w(w_), h(h_), marked(static_cast<std::size_t>(w_ * h_)) {
    Noise noise(seed);
    for (std::size_t i = 0; i < marked.size(); ++i) marked[i] = noise.next() < 110;
  }
  bool at(int x, int y) const { return marked[static_cast<std::size_t>(y * w + x)]; }
};

TEST(InpaintMaskPlacement, Rgb24ReadsTheMaskPixelOverEachFramePixel) {
  // Mask pixel (x - X, y - Y) lies over frame pixel (x, y), whatever side the
  // mask overhangs. Unmarked mask pixels have blue 0 and green, red 255.
  constexpr int W = 8, H = 6;
  struct Case {
    const char* what;
    int mw, mh, x, y;
  } cases[] = {
      {"overhangs every side", 12, 9, -2, -1},
      {"overhangs left and top only", 5, 4, -2, -1},
      {"overhangs right and bottom only", 5, 4, 5, 4},
      {"inside, away from the edges", 3, 2, 2, 3},
  };
  fs::Environment env;
  const PClip source = single_frame_clip(make_rgb24(env, W, H, rgb_source), CS_BGR24);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MaskPicture m(c.mw, c.mh, 17);
    const PClip mask = single_frame_clip(make_rgb24(env, c.mw, c.mh,
                                                    [&](int x, int y, int k) -> uint8_t {
                                                      if (k == 0) return m.at(x, y) ? 1 : 0;
                                                      return m.at(x, y) ? 0 : 255;
                                                    }),
                                         CS_BGR24);
    PClip f = make_filter(source, mask, {{"x", c.x}, {"y", c.y}, {"init", 1}, {"iter", 0}}, &env);
    PVideoFrame out = f->GetFrame(0, &env);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int mx = x - c.x, my = y - c.y;
        const bool masked = mx >= 0 && mx < c.mw && my >= 0 && my < c.mh && m.at(mx, my);
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(rgb24_at(*out, x, y, k), masked ? 255 : rgb_source(x, y, k)) << x << "," << y << " byte " << k;
      }
  }
}

TEST(InpaintMaskPlacement, PlanarReadsTheMasksLumaPlaneOverEachFramePixel) {
  // The mask's Y plane, top row first, one byte per sample; its U and V
  // planes hold 255 everywhere and must never be read. The chroma mask is
  // the luma region's mask sampled at (cx * rw / cw, cy * rh / ch): chroma
  // samples whose luma sample is unmarked keep their source values.
  constexpr int W = 8, H = 6;
  struct Case {
    const char* what;
    int source_type, mask_type;
    int mw, mh, x, y;
    int x0, y0, rw, rh;  // the luma region, worked out by hand
    int cx0, cy0, cw, ch;  // and its chroma region (4 x 3 chroma planes)
  } cases[] = {
      {"YV12, I420 mask overhanging every side", CS_YV12, CS_I420, 12, 9, -2, -1, 0, 0, 8, 6, 0, 0, 4, 3},
      {"I420, YV12 mask overhanging every side", CS_I420, CS_YV12, 12, 9, -2, -1, 0, 0, 8, 6, 0, 0, 4, 3},
      {"YV12, I420 mask overhanging left and top", CS_YV12, CS_I420, 6, 5, -2, -1, 0, 0, 4, 4, 0, 0, 2, 2},
      {"YV12, YV12 mask overhanging right and bottom", CS_YV12, CS_YV12, 6, 4, 4, 3, 4, 3, 4, 3, 2, 1, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::Environment env;
    const PClip source = single_frame_clip(make_yuv(env, c.source_type, W, H, yuv_source), c.source_type);
    const MaskPicture m(c.mw, c.mh, 23);
    const PClip mask = single_frame_clip(
        make_yuv(env, c.mask_type, c.mw, c.mh,
                 [&](int p, int x, int y) -> uint8_t { return p == 0 ? (m.at(x, y) ? 200 : 0) : 255; }),
        c.mask_type);
    PClip f = make_filter(source, mask, {{"x", c.x}, {"y", c.y}, {"init", 1}, {"iter", 0}}, &env);
    PVideoFrame out = f->GetFrame(0, &env);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int mx = x - c.x, my = y - c.y;
        const bool masked = mx >= 0 && mx < c.mw && my >= 0 && my < c.mh && m.at(mx, my);
        ASSERT_EQ(plane_at(*out, PLANAR_Y, x, y), masked ? 255 : yuv_source(0, x, y)) << x << "," << y;
      }
    int chroma_masked = 0;
    for (int p : {1, 2})
      for (int cy = 0; cy < H / 2; ++cy)
        for (int cx = 0; cx < W / 2; ++cx) {
          bool masked = false;
          if (cx >= c.cx0 && cx < c.cx0 + c.cw && cy >= c.cy0 && cy < c.cy0 + c.ch) {
            const int lx = c.x0 + (cx - c.cx0) * c.rw / c.cw, ly = c.y0 + (cy - c.cy0) * c.rh / c.ch;
            masked = m.at(lx - c.x, ly - c.y);
          }
          chroma_masked += masked;
          if (!masked) {
            ASSERT_EQ(plane_at(*out, selector(p), cx, cy), yuv_source(p, cx, cy))
                << "plane " << p << " at " << cx << "," << cy;
          }
        }
    EXPECT_GT(chroma_masked, 0);  // the chroma check is not vacuous
  }
}

TEST(InpaintRandomFill, FirstDrawsOfAFreshThreadInWorkImageOrder) {
  // Four masked pixels, picture coordinates: (1, 3) and (4, 3) on the bottom
  // row, (2, 1), (0, 0). The generator (state 1, state * 214013 + 2531011,
  // (state >> 16) & 32767, times 255/32767 truncated) gives, worked out by
  // hand: 0, 143, 49, 206, 149, 122, 89, 228, 209, 190, 44, 219. RGB24
  // draws channel after channel, each from work-image row 0 (the bottom
  // picture row); a plane draws from the top row.
  constexpr int W = 6, H = 4;
  struct Pos {
    int x, y;
  };
  const Pos bottom_first[] = {{1, 3}, {4, 3}, {2, 1}, {0, 0}};
  const Pos top_first[] = {{0, 0}, {2, 1}, {1, 3}, {4, 3}};
  const int draws[12] = {0, 143, 49, 206, 149, 122, 89, 228, 209, 190, 44, 219};
  auto is_masked = [&](int x, int y) {
    for (const Pos& p : bottom_first)
      if (p.x == x && p.y == y) return true;
    return false;
  };

  {
    SCOPED_TRACE("RGB24");
    fs::Environment env;
    const PClip source = single_frame_clip(make_rgb24(env, W, H, rgb_source), CS_BGR24);
    const PClip mask = single_frame_clip(
        make_rgb24(env, W, H, [&](int x, int y, int) -> uint8_t { return is_masked(x, y) ? 255 : 0; }), CS_BGR24);
    PClip f = make_filter(source, mask, {{"init", 2}, {"iter", 0}}, &env);
    PVideoFrame out;
    std::thread([&] { out = f->GetFrame(0, &env); }).join();
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 4; ++i) {
        const Pos p = bottom_first[i];
        EXPECT_EQ(rgb24_at(*out, p.x, p.y, k), draws[4 * k + i]) << p.x << "," << p.y << " byte " << k;
      }
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (int k = 0; k < 3; ++k)
          if (!is_masked(x, y)) {
            ASSERT_EQ(rgb24_at(*out, x, y, k), rgb_source(x, y, k));
          }
  }
  for (int type : {CS_YV12, CS_I420}) {
    SCOPED_TRACE(type == CS_YV12 ? "YV12" : "I420");
    fs::Environment env;
    const PClip source = single_frame_clip(make_yuv(env, type, W, H, yuv_source), type);
    const PClip mask = single_frame_clip(
        make_yuv(env, type, W, H, [&](int p, int x, int y) -> uint8_t { return p == 0 && is_masked(x, y) ? 9 : 0; }),
        type);
    PClip f = make_filter(source, mask, {{"init", 2}, {"iter", 0}}, &env);
    PVideoFrame out;
    std::thread([&] { out = f->GetFrame(0, &env); }).join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(plane_at(*out, PLANAR_Y, top_first[i].x, top_first[i].y), draws[i]);
  }
}

TEST(InpaintPassThrough, RegionShortInOneDirectionOnlyStillCopiesTheRest) {
  // A mask with nothing marked and no passes: every output byte must equal
  // the source, whether it came from the copy or from the write-back. New
  // frames are pre-filled with 0x00 and with 0xFF, so a byte left unwritten
  // shows in one of them.
  constexpr int W = 10, H = 6;
  struct Case {
    const char* what;
    int mw, mh, x, y;
  } cases[] = {
      {"full width, rows 1 to 2", W, 2, 0, 1},
      {"full height, columns 3 to 4", 2, H, 3, 0},
      {"wider than the frame, rows 4 to 5", W + 4, 5, -2, 4},
      {"the whole frame", W, H, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
      SCOPED_TRACE(static_cast<int>(fill));
      SentinelEnv env(fill, 0xAA);
      {
        const PClip source = single_frame_clip(make_rgb24(env, W, H, rgb_source), CS_BGR24);
        const PClip mask =
            single_frame_clip(make_rgb24(env, c.mw, c.mh, [](int, int, int) { return uint8_t{0}; }), CS_BGR24);
        PVideoFrame out = make_filter(source, mask, {{"x", c.x}, {"y", c.y}, {"iter", 0}}, &env)->GetFrame(0, &env);
        EXPECT_EQ(plane_bytes(*out, PLANAR_Y), plane_bytes(*source->GetFrame(0, &env), PLANAR_Y)) << "RGB24";
      }
      {
        const PClip source = single_frame_clip(make_yuv(env, CS_YV12, W, H, yuv_source), CS_YV12);
        const PClip mask =
            single_frame_clip(make_yuv(env, CS_YV12, c.mw, c.mh, [](int, int, int) { return uint8_t{0}; }), CS_YV12);
        PVideoFrame out = make_filter(source, mask, {{"x", c.x}, {"y", c.y}, {"iter", 0}}, &env)->GetFrame(0, &env);
        const PVideoFrame in = source->GetFrame(0, &env);
        for (int p = 0; p < 3; ++p)
          EXPECT_EQ(plane_bytes(*out, selector(p)), plane_bytes(*in, selector(p))) << "YV12 plane " << p;
      }
    }
  }
}

}  // namespace
}  // namespace vorlix::test
