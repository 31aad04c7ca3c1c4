/*
 * Checks that prepare_resize resizes an image in place and fills a mask of the same new size. With
 * anchoring, the mask is 0 where a source pixel lands on the target grid and 1 elsewhere; without
 * it, the mask is 255 throughout. The tests build a small image, make one call, then compare sizes
 * and flattened samples. Further cases cover an unchanged size, the interpolation codes, a refused
 * code and an empty image.
 */
#include "restore/resize_prep.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "restore/resampler.h"

namespace vorlix {
namespace {

// CImg stores x fastest, then y, then channel, so expected lists read row after row, one whole
// channel after another. Widening to int makes a failure print numbers instead of characters.
std::vector<int> samples_of(const Image& img) {
  return std::vector<int>(img.begin(), img.end());
}

// Distinct samples so a misplaced or mixed channel shows.
Image ramp(int w, int h, int channels) {
  // The largest use, 5 x 4 with 3 channels, peaks at 40 + 9 + 120 = 169, so nothing wraps in 8
  // bits. Within a channel the values stay below 60, so channels never overlap.
  Image img(w, h, 1, channels);
  for (int c = 0; c < channels; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) img(x, y, 0, c) = static_cast<unsigned char>(10 * x + 3 * y + 60 * c);
  return img;
}

// Source column x lands on target column x * w2 / w in integer division, and rows work alike: 3 ->
// 7 gives 0, 7/3 = 2 and 14/3 = 4. When shrinking, 5 -> 3 gives 0, 0, 1, 1, 2, so every target is
// hit and the mask is all 0.
TEST(PrepareResize, AnchoredPositionsAreZeroInTheMask) {
  struct Case {
    const char* name;
    int w, h, w2, h2;
    std::vector<int> mask;  // row after row
  } cases[] = {
      {"3 -> 7: columns 0, 2, 4 anchored", 3, 1, 7, 1, {0, 1, 0, 1, 0, 1, 1}},
      {"2 -> 3: columns 0, 1 anchored", 2, 1, 3, 1, {0, 0, 1}},
      {"doubling: even columns of even rows", 2, 2, 4, 4,
       {0, 1, 0, 1,
        1, 1, 1, 1,
        0, 1, 0, 1,
        1, 1, 1, 1}},
      {"rows 2 -> 3, columns unchanged", 2, 2, 2, 3,
       {0, 0,
        0, 0,
        1, 1}},
      {"shrinking both: everything anchored", 5, 4, 3, 2, {0, 0, 0, 0, 0, 0}},
      {"shrinking one axis, same other", 4, 2, 2, 2, {0, 0, 0, 0}},
      {"same size: everything anchored", 3, 2, 3, 2, {0, 0, 0, 0, 0, 0}},
      // 150 % of 4 is 6, positions x * 6 / 4 = 0, 1, 3, 4; 50 % of 2 is 1.
      {"percentages -150, -50", 4, 2, -150, -50, {0, 0, 1, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = ramp(c.w, c.h, 3);
    Image mask;
    prepare_resize(image, mask, c.w2, c.h2, true, kNearest);
    // Resolved from the case's source size because the image already has its new one: -150 of 4
    // gives 6, while a positive request passes through.
    const int w2 = static_cast<int>(resolve_size(c.w2, c.w));
    const int h2 = static_cast<int>(resolve_size(c.h2, c.h));
    // Sizes are asserted first, since a flattened list cannot tell 3 x 2 from 2 x 3.
    ASSERT_EQ(mask.width(), w2);
    ASSERT_EQ(mask.height(), h2);
    ASSERT_EQ(mask.spectrum(), 1);
    EXPECT_EQ(samples_of(mask), c.mask);
    EXPECT_EQ(image.width(), w2);
    EXPECT_EQ(image.height(), h2);
    EXPECT_EQ(image.spectrum(), 3);
  }
}

TEST(PrepareResize, WithoutAnchorEveryPixelIsRebuilt) {
  struct Case {
    int w, h, w2, h2;
  } cases[] = {{3, 2, 5, 4}, {3, 2, 3, 2}, {5, 4, 2, 1}, {4, 2, -50, -200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " + std::to_string(c.w2) + "x" +
                 std::to_string(c.h2));
    Image image = ramp(c.w, c.h, 1);
    Image mask;
    prepare_resize(image, mask, c.w2, c.h2, false, kLinear);
    const int w2 = static_cast<int>(resolve_size(c.w2, c.w));
    const int h2 = static_cast<int>(resolve_size(c.h2, c.h));
    ASSERT_EQ(mask.width(), w2);
    ASSERT_EQ(mask.height(), h2);
    // The fill is 255 here, not the 1 of the anchored mask, and it holds even for the case that
    // keeps its size.
    EXPECT_EQ(samples_of(mask), std::vector<int>(static_cast<std::size_t>(w2) * h2, 255));
    EXPECT_EQ(image.width(), w2);
    EXPECT_EQ(image.height(), h2);
  }
}

TEST(PrepareResize, SameSizeLeavesTheImageUntouched) {
  const int codes[] = {kNearest, kLinear, kCubicBSpline};
  for (const int code : codes) {
    for (const bool anchor : {true, false}) {
      SCOPED_TRACE("code " + std::to_string(code) + (anchor ? " anchor" : " no anchor"));
      // A checkerboard, which the B-spline would smooth if it ran.
      Image image(4, 3, 1, 3);
      for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < 4; ++x) image(x, y, 0, c) = static_cast<unsigned char>(((x + y) % 2) * 250);
      const Image original = image;
      Image mask;
      prepare_resize(image, mask, 4, 3, anchor, code);
      EXPECT_EQ(samples_of(image), samples_of(original));
      // The mask still depends on the anchor flag when no resizing happens: 0 keeps all 12 pixels,
      // 255 has them all rebuilt.
      EXPECT_EQ(samples_of(mask), std::vector<int>(12, anchor ? 0 : 255));
    }
  }
}

// The image goes through the chosen code with every channel kept.
TEST(PrepareResize, ImageIsResizedWithTheInitCode) {
  struct Case {
    const char* name;
    int code;
    int w, h, c;
    std::vector<int> src;
    int w2, h2;
    std::vector<int> expected;
  } cases[] = {
      {"code 1, 3 -> 4, two channels", kNearest, 3, 1, 2, {10, 20, 30, 40, 50, 60}, 4, 1,
       {10, 10, 20, 30, 40, 40, 50, 60}},
      {"code 3, a, b -> 3, one channel", kLinear, 2, 1, 1, {10, 21}, 3, 1, {10, 15, 21}},
      // The width stays but is smoothed as the height changes: positions 0, 1, 2
      // give (5*12 + 100)/6, (12 + 400 + 203)/6, (100 + 5*203)/6 on both rows.
      {"code 5, 3 x 1 -> 3 x 2", kCubicBSpline, 3, 1, 1, {12, 100, 203}, 3, 2, {26, 102, 185, 26, 102, 185}},
      {"code 5, 3 -> 5", kCubicBSpline, 3, 1, 1, {12, 100, 203}, 5, 1, {26, 58, 102, 149, 185}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image(c.w, c.h, 1, c.c);
    // The flat index follows the storage order, so the two-channel source is 10, 20, 30 in channel
    // 0 and 40, 50, 60 in channel 1.
    for (std::size_t i = 0; i < c.src.size(); ++i) image[i] = static_cast<unsigned char>(c.src[i]);
    Image mask;
    prepare_resize(image, mask, c.w2, c.h2, true, c.code);
    ASSERT_EQ(image.width(), c.w2);
    ASSERT_EQ(image.height(), c.h2);
    ASSERT_EQ(image.spectrum(), c.c);
    // Results are truncated, not rounded: the linear midpoint of 10 and 21 is 15.5 and gives 15.
    EXPECT_EQ(samples_of(image), c.expected);
  }
}

TEST(PrepareResize, UnknownCodeIsRefused) {
  for (const int code : {0, 2, 6}) {
    SCOPED_TRACE("code " + std::to_string(code));
    Image image = ramp(3, 2, 3);
    Image mask;
    // The requested size is valid, which leaves the code as the only reason to throw.
    EXPECT_THROW(prepare_resize(image, mask, 6, 4, true, code), std::invalid_argument);
  }
}

TEST(PrepareResize, EmptyImageGivesAnEmptyMask) {
  Image image;
  // The mask starts with old content, so the test shows that it is cleared and not merely left
  // alone. Unlike resize_image, which turns an empty source into a zero image of the target size,
  // prepare_resize keeps the image empty.
  Image mask(2, 2, 1, 1, 7);
  prepare_resize(image, mask, 4, 4, true, kNearest);
  EXPECT_TRUE(image.is_empty());
  EXPECT_TRUE(mask.is_empty());
}

}  // namespace
}  // namespace vorlix
