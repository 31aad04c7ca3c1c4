/*
 * Checks the steps that prepare an image for inpainting: reducing a three-channel mask to one
 * channel, then filling the masked pixels with starting values. The fill tests build small images
 * from lists in planar order (all of channel 0 row by row, then channel 1, and so on), run the
 * fill in place and compare the samples. Modes 0 to 3 of initial_fill are fixed values, random
 * draws or no change, and any other mode tried goes to the smart fill, which works inwards from
 * the unmasked surround. The random generator keeps its state per thread, so tests that depend on
 * its sequence use a fresh thread, reset it or set its state first.
 */
#include "restore/inpaint_prep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "unit/restore/sample_images.h"

namespace vorlix {
namespace {

using test::make_image;
using test::samples_of;

// --- mask reduction -------------------------------------------------------

TEST(ReduceMask, OnlyTheBlueByteMarksAPixel) {
  struct Case {
    const char* name;
    int blue, green, red;
    bool masked;
  } cases[] = {
      {"blue 0, green and red 255", 0, 255, 255, false},
      {"blue 1, green and red 0", 1, 0, 0, true},
      {"blue 255", 255, 0, 0, true},
      {"all 0", 0, 0, 0, false},
      {"green only", 0, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pixel under test sits between two unmasked ones in a 3 x 2 image,
    // so a mixed-up row or column would show.
    Image mask3(3, 2, 1, 3, 0);
    // Channel 0 is blue, 1 green and 2 red. The value 1 in the cases shows that there is no
    // threshold: any blue above zero masks the pixel.
    mask3(1, 1, 0, 0) = static_cast<unsigned char>(c.blue);
    mask3(1, 1, 0, 1) = static_cast<unsigned char>(c.green);
    mask3(1, 1, 0, 2) = static_cast<unsigned char>(c.red);
    const Image mask = reduce_mask(mask3);
    ASSERT_EQ(mask.width(), 3);
    ASSERT_EQ(mask.height(), 2);
    ASSERT_EQ(mask.depth(), 1);
    ASSERT_EQ(mask.spectrum(), 1);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) {
        // Only zero or nonzero is checked, so the value that stands for a masked pixel in the
        // reduced mask is left open.
        const bool expect = c.masked && x == 1 && y == 1;
        EXPECT_EQ(mask(x, y) != 0, expect) << "at " << x << "," << y;
      }
    }
  }
}

// An empty mask is a valid input, not an error; the fills take the empty result as nothing masked.
TEST(ReduceMask, EmptyMaskImageGivesAnEmptyMask) {
  EXPECT_TRUE(reduce_mask(Image()).is_empty());
}

// --- initial fill: fixed modes ----------------------------------------------

// 3 x 2, three channels; pixels (1,0) and (0,1) masked.
const std::vector<int> kFixture = {
    11, 12, 13, 14, 15, 16,        // channel 0
    21, 22, 23, 24, 25, 26,        // channel 1
    31, 32, 33, 34, 35, 36,        // channel 2
};
// The marks 9 and 1 differ on purpose: any nonzero value masks. They sit at indices 1 and 3 of
// each plane, so in channel 0 the samples 12 and 14 are the ones replaced.
const std::vector<int> kFixtureMask = {0, 9, 0,
                                       1, 0, 0};

// Mode 0 writes 0, mode 1 writes 255 and mode 3 leaves the image as it is. The mask is compared as
// well, since a fill must not use it up.
TEST(InitialFill, FixedModesWriteOnlyMaskedPixels) {
  struct Case {
    uint32_t mode;
    std::vector<int> expected;
  } cases[] = {
      {0, {11, 0, 13, 0, 15, 16, 21, 0, 23, 0, 25, 26, 31, 0, 33, 0, 35, 36}},
      {1, {11, 255, 13, 255, 15, 16, 21, 255, 23, 255, 25, 26, 31, 255, 33, 255, 35, 36}},
      {3, kFixture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("init_mode " + std::to_string(c.mode));
    Image img = make_image(3, 2, 3, kFixture);
    const Image mask = make_image(3, 2, 1, kFixtureMask);
    initial_fill(img, mask, c.mode);
    EXPECT_EQ(samples_of(img), c.expected);
    EXPECT_EQ(samples_of(mask), kFixtureMask);
  }
}

// A masked centre whose neighbours are, per channel:
// left/right/up/down 10, 20, 30, 41 -> 101 / 4 = 25; 0, 0, 0, 3 -> 0;
// 255, 255, 255, 254 -> 1019 / 4 = 254.
Image four_neighbour_fixture() {
  // The centre 99 and the zero corners are there to be ignored. In channel 0, counting the centre
  // would give 200 / 5 = 40 and counting the corners 101 / 8 = 12, not 25.
  return make_image(3, 3, 3,
                    {
                        0, 30, 0, 10, 99, 20, 0, 41, 0,       //
                        0, 0, 0, 0, 99, 0, 0, 3, 0,           //
                        0, 255, 0, 255, 99, 255, 0, 254, 0,   //
                    });
}

TEST(InitialFill, EveryOtherModeSelectsTheSmartFill) {
  // The mode is unsigned, so -1 arrives as 4294967295 and must not be taken for one of the low
  // modes.
  const uint32_t modes[] = {static_cast<uint32_t>(-1), 4, 7, 1000};
  const Image mask = make_image(3, 3, 1, {0, 0, 0, 0, 255, 0, 0, 0, 0});
  for (const uint32_t mode : modes) {
    SCOPED_TRACE("init_mode " + std::to_string(mode));
    Image img = four_neighbour_fixture();
    initial_fill(img, mask, mode);
    EXPECT_EQ(img(1, 1, 0, 0), 25);
    EXPECT_EQ(img(1, 1, 0, 1), 0);
    EXPECT_EQ(img(1, 1, 0, 2), 254);
    // With the centre put back to 99, one comparison of the whole image shows that no other pixel
    // changed.
    img(1, 1, 0, 0) = img(1, 1, 0, 1) = img(1, 1, 0, 2) = 99;
    EXPECT_EQ(samples_of(img), samples_of(four_neighbour_fixture()));
  }
}

// --- initial fill: random mode ----------------------------------------------

// The generator's recurrence worked by hand from state 1: the draws are
// 41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, and each value
// is floor(r * 255 / 32767) in double: 0, 143, 49, 206, 149, 122, 89, 228, 209.
TEST(InitialFill, RandomModeOnAFreshThreadDrawsTheKnownSequence) {
  // Draws on this thread must not shift the new thread's sequence.
  fill_random_draw();
  fill_random_draw();

  std::vector<int> result;
  // A new thread starts its generator at state 1 whatever this thread has drawn. The samples are
  // copied out because the image ends with the lambda, and result may be read only after the join.
  std::thread worker([&result] {
    // 3 x 2, masked (1,0), (0,1), (2,1): visited in that order per channel.
    Image img = make_image(3, 2, 3, kFixture);
    const Image mask = make_image(3, 2, 1, {0, 1, 0,
                                            1, 0, 7});
    // One draw is taken per masked sample, going through all of one channel before the next, so
    // channel 0 gets draws 1 to 3 (0, 143, 49) and channel 1 goes on with 206.
    initial_fill(img, mask, 2);
    result = samples_of(img);
  });
  worker.join();
  const std::vector<int> expected = {
      11, 0, 13, 143, 15, 49,      //
      21, 206, 23, 149, 25, 122,   //
      31, 89, 33, 228, 35, 209,    //
  };
  EXPECT_EQ(result, expected);
}

// Without the reset, the draw after the first would be 18467 instead of 41.
TEST(InitialFill, GeneratorResetsToItsInitialState) {
  fill_random_draw();
  fill_random_reset();
  EXPECT_EQ(fill_random_draw(), 41);
  EXPECT_EQ(fill_random_draw(), 18467);
  EXPECT_EQ(fill_random_draw(), 6334);
}

// Jumping ahead lands where drawing one by one does: the known sequence
// above for the first steps, and a long run drawn here for the far ones.
TEST(InitialFill, GeneratorJumpsAheadToTheStateOfThatManyDraws) {
  const int known[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962};
  for (uint64_t n = 0; n < 9; ++n) {
    SCOPED_TRACE(n);
    // The state after n draws makes the next draw number n counted from zero: n = 0 gives 41, n =
    // 2 gives 6334.
    fill_random_set_state(fill_random_state_after(n));
    EXPECT_EQ(fill_random_draw(), known[n]);
  }
  // The loop above leaves the state nine draws in. Without this reset, drawn[n] would not be draw
  // n from the initial state.
  fill_random_reset();
  std::vector<int> drawn;
  for (int i = 0; i < 100000; ++i) drawn.push_back(fill_random_draw());
  for (uint64_t n : {uint64_t{100}, uint64_t{4095}, uint64_t{4096}, uint64_t{65537}, uint64_t{99999}}) {
    SCOPED_TRACE(n);
    fill_random_set_state(fill_random_state_after(n));
    EXPECT_EQ(fill_random_draw(), drawn[n]);
  }
  // The state has 2^32 values and the step is a full-period generator.
  EXPECT_EQ(fill_random_state_after(uint64_t{1} << 32), 1u);
  // Leaves this thread's generator at its initial state for whatever draws next.
  fill_random_reset();
}

// --- smart fill -----------------------------------------------------------

TEST(SmartFill, WorkedExamples) {
  struct Case {
    const char* name;
    int w, h;
    std::vector<int> image;
    std::vector<int> mask;
    std::vector<int> expected;
    // The value smart_fill returns: the number of sweeps that filled something. A scan that can
    // fill nothing is not counted, hence 0 for the fully masked image.
    int sweeps;
  } cases[] = {
      {"four neighbours 10, 20, 30, 41 give 101 / 4", 3, 3,
       {0, 30, 0,
        10, 99, 20,
        0, 41, 0},
       {0, 0, 0,
        0, 1, 0,
        0, 0, 0},
       {0, 30, 0,
        10, 25, 20,
        0, 41, 0},
       1},
      {"left column: the missing neighbour does not count, 31 / 3", 2, 3,
       {10, 0,
        77, 11,
        10, 0},
       {0, 0,
        1, 0,
        0, 0},
       {10, 0,
        10, 11,
        10, 0},
       1},
      {"one-pixel line: each from the rows beside it, one sweep", 4, 3,
       {10, 20, 30, 40,
        99, 99, 99, 99,
        12, 23, 35, 47},
       {0, 0, 0, 0,
        255, 255, 255, 255,
        0, 0, 0, 0},
       {10, 20, 30, 40,
        11, 21, 32, 43,
        12, 23, 35, 47},
       1},
      {"3 x 3 block in constant 77: all 77 in two sweeps", 5, 5,
       {77, 77, 77, 77, 77,
        77, 0, 0, 0, 77,
        77, 0, 0, 0, 77,
        77, 0, 0, 0, 77,
        77, 77, 77, 77, 77},
       {0, 0, 0, 0, 0,
        0, 1, 1, 1, 0,
        0, 1, 1, 1, 0,
        0, 1, 1, 1, 0,
        0, 0, 0, 0, 0},
       {77, 77, 77, 77, 77,
        77, 77, 77, 77, 77,
        77, 77, 77, 77, 77,
        77, 77, 77, 77, 77,
        77, 77, 77, 77, 77},
       2},
      // Corners from two neighbours ((10+21)/2, (50+61)/2, (100+111)/2,
      // (130+141)/2), edge centres from one, centre (40+80+90+120)/4 in sweep 2.
      {"3 x 3 block, varied surround", 5, 5,
       {0, 10, 40, 50, 0,
        21, 0, 0, 0, 61,
        80, 0, 0, 0, 90,
        111, 0, 0, 0, 141,
        0, 100, 120, 130, 0},
       {0, 0, 0, 0, 0,
        0, 1, 1, 1, 0,
        0, 1, 1, 1, 0,
        0, 1, 1, 1, 0,
        0, 0, 0, 0, 0},
       {0, 10, 40, 50, 0,
        21, 15, 40, 55, 61,
        80, 80, 82, 90, 90,
        111, 105, 120, 135, 141,
        0, 100, 120, 130, 0},
       2},
      {"5-wide band: three sweeps, middle column last", 7, 2,
       {10, 0, 0, 0, 0, 0, 70,
        11, 0, 0, 0, 0, 0, 80},
       {0, 1, 1, 1, 1, 1, 0,
        0, 1, 1, 1, 1, 1, 0},
       {10, 10, 10, 40, 70, 70, 70,
        11, 11, 11, 45, 80, 80, 80},
       3},
      {"fully masked: no sweep fills, values stay", 3, 2,
       {1, 2, 3,
        4, 5, 6},
       {1, 1, 1,
        1, 1, 1},
       {1, 2, 3,
        4, 5, 6},
       0},
      {"nothing masked", 2, 1, {5, 6}, {0, 0}, {5, 6}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img = make_image(c.w, c.h, 1, c.image);
    const Image mask = make_image(c.w, c.h, 1, c.mask);
    // The fill has to run before the samples are compared, as it changes img in place. Means are
    // truncated: in the one-pixel line (20 + 23) / 2 gives 21, and in the band's lower row (11 +
    // 80) / 2 gives 45.
    EXPECT_EQ(smart_fill(img, mask), c.sweeps);
    EXPECT_EQ(samples_of(img), c.expected);
    EXPECT_EQ(samples_of(mask), c.mask);
  }
}

// The fill as first described: full scans against a snapshot, neighbours
// clamped to the image, until nothing is pending or a sweep fills nothing.
int literal_smart_fill(Image& img, const Image& mask) {
  const int w = img.width(), h = img.height();
  Image pending = mask;
  // Nonzero means still to be filled. The scan reads the snapshot and clears pending, so a pixel
  // filled in this sweep cannot feed its neighbours until the next one. Reading pending directly
  // would let the left value run across the 5-wide band in a single sweep.
  Image snapshot = pending;
  int sweeps = 0;
  for (;;) {
    if (pending.max() == 0) return sweeps;
    bool any = false;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (snapshot(x, y) == 0) continue;
        // At a border the clamped neighbour is the pixel itself, which is masked in the snapshot,
        // so a missing neighbour adds nothing to the sum or the count.
        const int nx[4] = {std::max(x - 1, 0), std::min(x + 1, w - 1), x, x};
        const int ny[4] = {y, y, std::max(y - 1, 0), std::min(y + 1, h - 1)};
        for (int c = 0; c < img.spectrum(); ++c) {
          int s = 0, n = 0;
          for (int k = 0; k < 4; ++k) {
            if (snapshot(nx[k], ny[k]) == 0) {
              s += img(nx[k], ny[k], 0, c);
              ++n;
            }
          }
          // The count depends on the mask alone and is the same for every channel, so this leaves
          // at the first channel or not at all, and a pixel is never half filled.
          if (n == 0) break;
          // Writing into the image being read does no harm, because only pixels unmasked in the
          // snapshot are read and those are not written in this sweep. The cast truncates: 31 over
          // 3 neighbours gives 10.
          img(x, y, 0, c) = static_cast<unsigned char>(static_cast<int>(s * (1.0f / n)));
          pending(x, y) = 0;
          any = true;
        }
      }
    }
    // Ends the loop when pixels remain but none has a known neighbour, as in a fully masked image,
    // which would otherwise be scanned forever.
    if (!any) return sweeps;
    ++sweeps;
    snapshot = pending;
  }
}

// The fill only looks at the neighbours of what the last sweep filled; on
// irregular masks it must still match the sweep-by-sweep description.
TEST(SmartFill, MatchesFullSweepsOnRandomMasks) {
  // The fixed seed gives the same 40 trials on every run, so a failing trial number can be
  // reproduced.
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 40; ++trial) {
    const int w = 1 + static_cast<int>(rng() % 23), h = 1 + static_cast<int>(rng() % 17);
    const int channels = trial % 2 == 0 ? 3 : 1;
    const unsigned density = rng() % 100;
    Image img(w, h, 1, channels), mask(w, h, 1, 1);
    for (auto& v : img) v = static_cast<unsigned char>(rng());
    // Density is a percentage from 0 to 99; at 0 only the blob below is masked. Marks range from 1
    // to 255, so the fill cannot rely on one particular value.
    for (auto& v : mask) v = rng() % 100 < density ? static_cast<unsigned char>(1 + rng() % 255) : 0;
    // Blobs, so that some sweeps go deep.
    const int bx = static_cast<int>(rng() % w), by = static_cast<int>(rng() % h);
    for (int y = by; y < std::min(h, by + 8); ++y)
      for (int x = bx; x < std::min(w, bx + 11); ++x) mask(x, y) = 255;
    SCOPED_TRACE("trial " + std::to_string(trial) + ": " + std::to_string(w) + "x" + std::to_string(h));
    // Copied before either fill runs, so both start from the same samples.
    Image expected = img;
    const int expected_sweeps = literal_smart_fill(expected, mask);
    EXPECT_EQ(smart_fill(img, mask), expected_sweeps);
    EXPECT_EQ(samples_of(img), samples_of(expected));
  }
}

TEST(SmartFill, EmptyImageOrMaskIsNothingToDo) {
  Image empty;
  EXPECT_EQ(smart_fill(empty, Image()), 0);
  EXPECT_NO_THROW(initial_fill(empty, Image(), 4));
  EXPECT_NO_THROW(initial_fill(empty, Image(), 2));
  EXPECT_TRUE(empty.is_empty());

  Image img = make_image(2, 1, 1, {5, 6});
  EXPECT_EQ(smart_fill(img, Image()), 0);
  // Mode 0 would write zeros into masked pixels. That 5 and 6 survive shows an empty mask counts
  // as nothing masked, not as a mask of the wrong size.
  initial_fill(img, Image(), 0);
  EXPECT_EQ(samples_of(img), (std::vector<int>{5, 6}));
}

// One mask differs only in width, the other only in height, so both dimensions have to be
// compared. The second goes through mode 0, which shows that the check is not limited to the smart
// fill.
TEST(SmartFill, MaskOfAnotherSizeIsRefused) {
  Image img(3, 2, 1, 1, 0);
  const Image wrong_width(2, 2, 1, 1, 1);
  const Image wrong_height(3, 3, 1, 1, 1);
  EXPECT_THROW(smart_fill(img, wrong_width), std::invalid_argument);
  EXPECT_THROW(initial_fill(img, wrong_height, 0), std::invalid_argument);
}

}  // namespace
}  // namespace vorlix
