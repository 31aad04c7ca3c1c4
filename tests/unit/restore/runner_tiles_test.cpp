// The runner's tiling: the grid, the margins with repeated edges, the
// snapshot every square reads from, and worker-count independence.
#include <gtest/gtest.h>

#include <algorithm>

#include "runner_fixtures.h"
#include "support/threaded_test.h"

namespace vorlix {
namespace {

using test::blur_defaults;
using test::photo_like;
using test::random_mask;
using test::restored;
using test::same_bytes;

TEST(TileGrid, HundredByFiftyWithTile32) {
  const std::vector<TileRect> expected = {
      {0, 0, 32, 32},  {32, 0, 32, 32},  {64, 0, 32, 32},  {96, 0, 4, 32},
      {0, 32, 32, 18}, {32, 32, 32, 18}, {64, 32, 32, 18}, {96, 32, 4, 18},
  };
  EXPECT_EQ(tile_grid(100, 50, 32), expected);
}

TEST(TileGrid, DegenerateSizes) {
  struct Case {
    unsigned w, h, tile;
    std::vector<TileRect> expected;
  } cases[] = {
      {0, 10, 4, {}},
      {10, 0, 4, {}},
      {10, 10, 0, {}},
      {1, 1, 1, {{0, 0, 1, 1}}},
      {3, 2, 5, {{0, 0, 3, 2}}},
      {5, 1, 2, {{0, 0, 2, 1}, {2, 0, 2, 1}, {4, 0, 1, 1}}},
      // A tile near the top of the unsigned range must not wrap around.
      {7, 3, 0xFFFFFFF0u, {{0, 0, 7, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " tile " << c.tile);
    EXPECT_EQ(tile_grid(c.w, c.h, c.tile), c.expected);
  }
}

// Repeats edge pixels beyond the image, written independently of the library.
Image padded_crop(const Image& img, int x0, int y0, int w, int h) {
  Image out(w, h, 1, img.spectrum());
  for (int c = 0; c < img.spectrum(); ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        out(x, y, 0, c) = img(std::clamp(x0 + x, 0, img.width() - 1), std::clamp(y0 + y, 0, img.height() - 1), 0, c);
  return out;
}

// The tiled result is every square restored by itself in one piece from the
// original image with its margin, its centre pasted in place.
THREADED_TEST(TiledRestoration, EqualsSquaresRestoredOneByOne) {
  const Image src = photo_like(70, 45);
  const Image full_mask = random_mask(70, 45, 0.7);
  struct Case {
    const char* name;
    unsigned tile, btile;
    bool masked;
  } cases[] = {
      {"tile 32, border 6", 32, 6, false},
      {"tile 16, no border", 16, 0, false},
      {"tile 24, border 40 beyond the image", 24, 40, false},
      {"tile 32, border 4, masked", 32, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image mask = c.masked ? full_mask : Image();
    RestorationParams p = blur_defaults();
    p.tile = c.tile;
    p.btile = c.btile;
    p.threads = 3;
    const Image tiled = restored(src, mask, p);

    Image expected(src);
    RestorationParams one_piece = blur_defaults();
    const int b = static_cast<int>(c.btile);
    for (const TileRect& r : tile_grid(src.width(), src.height(), c.tile)) {
      const int w = int(r.w) + 2 * b, h = int(r.h) + 2 * b;
      const Image piece_mask = c.masked ? padded_crop(mask, int(r.x) - b, int(r.y) - b, w, h) : Image();
      const Image piece = restored(padded_crop(src, int(r.x) - b, int(r.y) - b, w, h), piece_mask, one_piece);
      for (int ch = 0; ch < 3; ++ch)
        for (unsigned y = 0; y < r.h; ++y)
          for (unsigned x = 0; x < r.w; ++x) expected(r.x + x, r.y + y, 0, ch) = piece(b + x, b + y, 0, ch);
    }
    EXPECT_TRUE(same_bytes(tiled, expected));
    EXPECT_FALSE(same_bytes(tiled, src));
  }
}

THREADED_TEST(TiledRestoration, SameBytesForEveryWorkerCount) {
  const Image src = photo_like(100, 50);
  RestorationParams p = blur_defaults();
  p.tile = 32;
  p.btile = 4;
  p.threads = 1;
  const Image one = restored(src, Image(), p);
  for (unsigned threads : {0u, 3u, 8u, 16u}) {
    SCOPED_TRACE(testing::Message() << threads << " workers");
    p.threads = threads;
    EXPECT_TRUE(same_bytes(restored(src, Image(), p), one));
  }
}

// A tile at least as large as the image in both directions means one piece.
TEST(TiledRestoration, LargeTileIsOnePiece) {
  const Image src = photo_like(40, 30);
  RestorationParams p = blur_defaults();
  const Image untiled = restored(src, Image(), p);
  for (unsigned tile : {40u, 41u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << "tile " << tile);
    p.tile = tile;
    p.btile = -1;  // every bit set; unused in one piece
    p.threads = 8;
    EXPECT_TRUE(same_bytes(restored(src, Image(), p), untiled));
  }
  // Narrower than the width only: tiled, so the squares' seams show.
  p.tile = 30;
  p.btile = 0;
  EXPECT_FALSE(same_bytes(restored(src, Image(), p), untiled));
}

}  // namespace
}  // namespace vorlix
