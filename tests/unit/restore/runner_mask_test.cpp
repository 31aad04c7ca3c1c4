// What the runner leaves alone: protected pixels, zero amplitude, all-zero
// masks, flat images.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runner_fixtures.h"

namespace vorlix {
namespace {

using test::blur_defaults;
using test::photo_like;
using test::random_mask;
using test::restored;
using test::same_bytes;

// One way of splitting the work. The tests below repeat their checks under each mode, because
// which pixels stay untouched must not depend on tiles or thread count.
struct Mode {
  const char* name;
  unsigned tile, btile, threads;
};
const Mode modes[] = {
    {"one piece", 0, 0, 1},
    {"one piece, 4 threads", 0, 0, 4},
    {"tiled 16+3, 3 workers", 16, 3, 3},
};

// Takes the parameters by value, so the caller's set keeps its own tiling and thread count.
RestorationParams with_mode(RestorationParams p, const Mode& m) {
  p.tile = m.tile;
  p.btile = m.btile;
  p.threads = m.threads;
  return p;
}

TEST(RunnerMask, ZeroPixelsComeOutAsTheyWentIn) {
  const Image src = photo_like(60, 40);
  // Channel 1 is all zero and channel 0 random: only channel 0 counts.
  Image mask(60, 40, 1, 2, 0);
  const Image ch0 = random_mask(60, 40, 0.5);
  mask.draw_image(0, 0, 0, 0, ch0);
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    const Image out = restored(src, mask, with_mode(blur_defaults(), m));
    int changed = 0;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 60; ++x)
        for (int c = 0; c < 3; ++c) {
          // The assertion ends the whole test at the first altered sample, rather than reporting
          // thousands of them.
          if (!ch0(x, y)) {
            ASSERT_EQ(out(x, y, 0, c), src(x, y, 0, c)) << "protected pixel " << x << "," << y << " changed";
          } else {
            changed += out(x, y, 0, c) != src(x, y, 0, c);
          }
        }
    // Counts samples, not pixels: about half of 2400 pixels are marked, with three channels each,
    // so some 3600 could change. The bound leaves room for those that come out equal.
    EXPECT_GT(changed, 1000) << "the masked pixels were not restored";
  }
}

TEST(RunnerMask, NothingChanges) {
  const Image src = photo_like(50, 34);
  const Image zeros(50, 34, 1, 1, 0);
  // A null mask stands for an empty image. NaN has its own row because it compares false with
  // everything, so a check for `dt <= 0` alone would let it through.
  struct Case {
    const char* name;
    float amplitude;
    const Image* mask;
  } cases[] = {
      {"dt 0", 0.0f, nullptr},
      {"dt -5", -5.0f, nullptr},
      {"dt NaN", std::numeric_limits<float>::quiet_NaN(), nullptr},
      {"all-zero mask", 40.0f, &zeros},
  };
  for (const Mode& m : modes)
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << m.name << ", " << c.name);
      RestorationParams p = with_mode(blur_defaults(), m);
      p.dt = c.amplitude;
      testing::internal::CaptureStderr();
      const Image out = restored(src, c.mask ? *c.mask : Image(), p);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      EXPECT_TRUE(same_bytes(out, src));
    }
}

// Averaging equal values must give exactly 137: a weighted mean of 136.99 truncated to a byte
// would show as 136.
TEST(RunnerMask, ConstantImageStaysConstant) {
  const Image flat(64, 48, 1, 3, 137);
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    EXPECT_TRUE(same_bytes(restored(flat, Image(), with_mode(blur_defaults(), m)), flat));
  }
}

TEST(RunnerMask, EmptyImageIsNoError) {
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    EXPECT_TRUE(restored(Image(), Image(), with_mode(blur_defaults(), m)).is_empty());
  }
}

}  // namespace
}  // namespace vorlix
