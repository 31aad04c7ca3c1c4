#include "restore/resampler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "unit/restore/sample_images.h"

namespace vorlix {
namespace {

using test::make_image;
using test::samples_of;

Image checkerboard(int w, int h, int channels) {
  Image img(w, h, 1, channels);
  for (int c = 0; c < channels; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) img(x, y, 0, c) = static_cast<unsigned char>(((x + y) % 2) * 200 + c);
  return img;
}

const int kCodes[] = {kNearest, kLinear, kGridPlacement, kCubicBSpline};

// --- the resize contract ------------------------------------------------

TEST(ResolveSize, PercentagesInUnsigned32BitArithmetic) {
  struct Case {
    int requested;
    unsigned current;
    unsigned expected;
  } cases[] = {
      {100, 640, 100},
      {0, 640, 0},
      {-50, 640, 320},
      {-100, 3, 3},
      {-33, 10, 3},     // 330 / 100
      {-150, 3, 4},     // 450 / 100
      {-1, 99, 0},      // 99 / 100
      // 100 * 50000000 wraps to 705032704 in 32 bits.
      {-100, 50000000, 7050327},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.requested) + " of " + std::to_string(c.current));
    EXPECT_EQ(resolve_size(c.requested, c.current), c.expected);
  }
}

TEST(ResizeContract, UnchangedSizeLeavesTheImageUntouchedForEveryCode) {
  const Image original = checkerboard(5, 4, 3);
  struct Case {
    int w, h, d, c;
  } sizes[] = {{5, 4, 1, 3}, {-100, -100, -100, -100}, {5, -100, 1, -100}};
  for (const int code : kCodes) {
    for (const Case& s : sizes) {
      SCOPED_TRACE("code " + std::to_string(code) + " request " + std::to_string(s.w) + "x" +
                   std::to_string(s.h));
      Image img = original;
      resize_image(img, s.w, s.h, s.d, s.c, code);
      EXPECT_EQ(img.width(), 5);
      EXPECT_EQ(img.height(), 4);
      EXPECT_EQ(img.spectrum(), 3);
      EXPECT_EQ(samples_of(img), samples_of(original));
    }
  }
}

TEST(ResizeContract, ZeroInAnyDimensionEmptiesTheImage) {
  struct Case {
    int w, h, d, c;
  } cases[] = {{0, 4, 1, 3}, {5, 0, 1, 3}, {5, 4, 0, 3}, {6, 4, 1, 0}, {-10, 4, 1, 3}};
  for (const int code : kCodes) {
    for (const Case& s : cases) {
      SCOPED_TRACE("code " + std::to_string(code) + " " + std::to_string(s.w) + "x" +
                   std::to_string(s.h) + "x" + std::to_string(s.d) + "x" + std::to_string(s.c));
      Image img = checkerboard(5, 4, 3);
      resize_image(img, s.w, s.h, s.d, s.c, code);
      EXPECT_TRUE(img.is_empty());
    }
  }
}

TEST(ResizeContract, NegativeSizesArePercentagesAndChannelsCanBeKept) {
  // 4 x 2 at 150 % x 50 %, channels at 100 %: 6 x 1 x 1 x 3.
  for (const int code : kCodes) {
    SCOPED_TRACE("code " + std::to_string(code));
    Image img = checkerboard(4, 2, 3);
    resize_image(img, -150, -50, 1, -100, code);
    EXPECT_EQ(img.width(), 6);
    EXPECT_EQ(img.height(), 1);
    EXPECT_EQ(img.depth(), 1);
    EXPECT_EQ(img.spectrum(), 3);
  }
  // Code 1 at 200 %: each source column twice.
  Image img = make_image(2, 1, 1, {10, 20});
  resize_image(img, -200, -100, -100, -100, kNearest);
  EXPECT_EQ(samples_of(img), (std::vector<int>{10, 10, 20, 20}));
}

TEST(ResizeContract, CodesOutsideTheSetAreRefused) {
  const int codes[] = {0, 2, 6, -1, 100};
  for (const int code : codes) {
    SCOPED_TRACE("code " + std::to_string(code));
    Image img = checkerboard(3, 2, 1);
    EXPECT_THROW(resize_image(img, 6, 4, 1, 1, code), std::invalid_argument);
    // Also when nothing would change: the code is a programming error.
    EXPECT_THROW(resize_image(img, 3, 2, 1, 1, code), std::invalid_argument);
    EXPECT_EQ(samples_of(img), samples_of(checkerboard(3, 2, 1)));
  }
}

TEST(ResizeContract, DepthOtherThanOneIsRefused) {
  Image img = checkerboard(3, 2, 1);
  EXPECT_THROW(resize_image(img, 6, 4, 2, 1, kNearest), std::invalid_argument);
}

// --- the interpolation codes on small cases ----------------------------------

struct ResizeCase {
  const char* name;
  int code;
  int w, h, c;
  std::vector<int> src;
  int w2, h2, c2;
  std::vector<int> expected;
};

void run_cases(const std::vector<ResizeCase>& cases) {
  for (const ResizeCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    Image img = make_image(rc.w, rc.h, rc.c, rc.src);
    resize_image(img, rc.w2, rc.h2, 1, rc.c2, rc.code);
    ASSERT_EQ(img.width(), rc.w2);
    ASSERT_EQ(img.height(), rc.h2);
    ASSERT_EQ(img.spectrum(), rc.c2);
    EXPECT_EQ(samples_of(img), rc.expected);
  }
}

TEST(ResizeCodes, Nearest) {
  run_cases({
      {"3 -> 4 takes columns 0, 0, 1, 2", kNearest, 3, 1, 1, {10, 20, 30}, 4, 1, 1, {10, 10, 20, 30}},
      {"4 -> 3 takes columns 0, 1, 2", kNearest, 4, 1, 1, {10, 20, 30, 40}, 3, 1, 1, {10, 20, 30}},
      {"rows 3 -> 4 take rows 0, 0, 1, 2", kNearest, 1, 3, 1, {10, 20, 30}, 1, 4, 1, {10, 10, 20, 30}},
      {"2 x 2 doubled into blocks", kNearest, 2, 2, 1, {1, 2, 3, 4}, 4, 4, 1,
       {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}},
      {"channels keep their index", kNearest, 2, 1, 2, {1, 2, 5, 6}, 3, 1, 2, {1, 1, 2, 5, 5, 6}},
      {"channels 2 -> 3 take channels 0, 0, 1", kNearest, 1, 1, 2, {7, 9}, 1, 1, 3, {7, 7, 9}},
  });
}

TEST(ResizeCodes, GridPlacement) {
  run_cases({
      {"3 -> 7 places at 0, 2, 4", kGridPlacement, 3, 1, 1, {10, 20, 30}, 7, 1, 1,
       {10, 0, 20, 0, 30, 0, 0}},
      {"2 -> 3 places at 0, 1", kGridPlacement, 2, 1, 1, {10, 20}, 3, 1, 1, {10, 20, 0}},
      {"5 -> 2: columns 0,0,0,1,1, last writer stays", kGridPlacement, 5, 1, 1, {10, 20, 30, 40, 50}, 2,
       1, 1, {30, 50}},
      {"rows 3 -> 2: rows 0,0,1, last writer stays", kGridPlacement, 1, 3, 1, {10, 20, 30}, 1, 2, 1,
       {20, 30}},
      {"2 x 2 doubled: even columns of even rows", kGridPlacement, 2, 2, 1, {1, 2, 3, 4}, 4, 4, 1,
       {1, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4, 0, 0, 0, 0, 0}},
  });
}

TEST(ResizeCodes, Linear) {
  run_cases({
      {"a, b -> 3", kLinear, 2, 1, 1, {10, 21}, 3, 1, 1, {10, 15, 21}},
      {"a, b, c -> 5", kLinear, 3, 1, 1, {10, 21, 100}, 5, 1, 1, {10, 15, 21, 60, 100}},
      {"column a, b -> 3", kLinear, 1, 2, 1, {10, 21}, 1, 3, 1, {10, 15, 21}},
      // x pass: rows (1, 1, 2) and (2, 2, 3), truncated; y pass then gives a
      // middle row (1, 1, 2): the centre is 1, not 2.
      {"2 x 2 -> 3 x 3 goes through the 8-bit intermediate", kLinear, 2, 2, 1, {1, 2, 2, 3}, 3, 3, 1,
       {1, 1, 2, 1, 1, 2, 2, 2, 3}},
      {"5 -> 3 with step 2", kLinear, 5, 1, 1, {0, 10, 20, 30, 40}, 3, 1, 1, {0, 20, 40}},
      {"a single sample is repeated", kLinear, 1, 1, 1, {77}, 3, 2, 1, {77, 77, 77, 77, 77, 77}},
      {"3 -> 1 keeps the first sample", kLinear, 3, 1, 1, {5, 6, 7}, 1, 1, 1, {5}},
      // Step 1/3 in single precision is 0.333333343; 1 - f rounds to
      // 0.666666627, and 0.666666627 * 255 is 169.99998 in single precision.
      {"single-precision weights: 255, 0 -> 4", kLinear, 2, 1, 1, {255, 0}, 4, 1, 1, {255, 169, 84, 0}},
      // Step 1/12 added up twelve times in single precision falls short of 1:
      // the last target is 254, and the ninth 169 (8 * step would give 170).
      {"cumulative single-precision positions: 0, 255 -> 13", kLinear, 2, 1, 1, {0, 255}, 13, 1, 1,
       {0, 21, 42, 63, 85, 106, 127, 148, 169, 191, 212, 233, 254}},
  });
}

TEST(ResizeCodes, CubicBSplineOnAUniformImageGivesVOrVMinusOne) {
  const int values[] = {0, 1, 128, 254, 255};
  struct Size {
    int w2, h2;
  } sizes[] = {{13, 9}, {4, 3}, {7, 9}, {20, 1}};
  for (const int v : values) {
    for (const Size& s : sizes) {
      SCOPED_TRACE("v " + std::to_string(v) + " to " + std::to_string(s.w2) + "x" + std::to_string(s.h2));
      Image img(7, 5, 1, 2, static_cast<unsigned char>(v));
      resize_image(img, s.w2, s.h2, 1, -100, kCubicBSpline);
      ASSERT_EQ(img.width(), s.w2);
      ASSERT_EQ(img.height(), s.h2);
      ASSERT_EQ(img.spectrum(), 2);
      for (const unsigned char out : img) {
        EXPECT_TRUE(out == v || out == v - 1) << "got " << int(out);
      }
    }
  }
}

// Weights at fraction 0: 1/6, 2/3, 1/6, 0; at fraction 1/2: 1/48, 23/48,
// 23/48, 1/48; indices clamped to the image.
TEST(ResizeCodes, CubicBSplineSmallCases) {
  run_cases({
      // Positions 0, .5, 1, 1.5, 2 over (12, 100, 203):
      // (5*12 + 100)/6 = 26.7; (24*12 + 23*100 + 203)/48 = 58.1;
      // (12 + 400 + 203)/6 = 102.5; (12 + 2300 + 24*203)/48 = 149.7;
      // (100 + 5*203)/6 = 185.8.
      {"one row 3 -> 5", kCubicBSpline, 3, 1, 1, {12, 100, 203}, 5, 1, 1, {26, 58, 102, 149, 185}},
      // Positions 0, 2, 4 over (3, 61, 120, 180, 250):
      // (5*3 + 61)/6 = 12.7; (61 + 480 + 180)/6 = 120.2; (180 + 5*250)/6 = 238.3.
      {"one row 5 -> 3", kCubicBSpline, 5, 1, 1, {3, 61, 120, 180, 250}, 3, 1, 1, {12, 120, 238}},
  });

  // 3 x 3 -> 5 x 5 and -> 5 x 3 (height unchanged, still smoothed). The source:
  //    0 10 20
  //   30 40 50
  //   60 70 95
  struct Point {
    const char* name;
    int w2, h2, x, y, expected;
  } points[] = {
      // [1 4 1] x [1 4 1] / 36 around (1,1): 1455 / 36 = 40.4.
      {"centre on sample (1,1)", 5, 5, 2, 2, 40},
      // Corner: weights (5/6, 1/6) on each axis: (50 + 150 + 40) / 36 = 6.7.
      {"corner on sample (0,0)", 5, 5, 0, 0, 6},
      {"unchanged height still smoothed, (1,1)", 5, 3, 2, 1, 40},
      // Column weights (5/6, 1/6), rows (1, 4, 1)/6:
      // (10 + 4*190 + 370) / 36 = 31.7.
      {"unchanged height still smoothed, (0,1)", 5, 3, 0, 1, 31},
  };
  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    Image img = make_image(3, 3, 1, {0, 10, 20, 30, 40, 50, 60, 70, 95});
    resize_image(img, p.w2, p.h2, 1, 1, kCubicBSpline);
    ASSERT_EQ(img.width(), p.w2);
    ASSERT_EQ(img.height(), p.h2);
    EXPECT_EQ(img(p.x, p.y), p.expected);
  }
}

TEST(ResizeCodes, EmptySourceGivesAZeroImageOfTheTargetSize) {
  for (const int code : kCodes) {
    SCOPED_TRACE("code " + std::to_string(code));
    Image img;
    resize_image(img, 3, 2, 1, 1, code);
    ASSERT_EQ(img.width(), 3);
    ASSERT_EQ(img.height(), 2);
    EXPECT_EQ(samples_of(img), (std::vector<int>(6, 0)));
  }
}

// A single target sample sits at position 0 for both codes; for code 5 the
// step (N - 1)/(N' - 1) would divide by zero, but the sum of no steps is 0.
TEST(ResizeCodes, ASingleTargetSampleIsAtSourcePositionZero) {
  run_cases({
      {"linear 3 -> 1", kLinear, 3, 1, 1, {12, 100, 203}, 1, 1, 1, {12}},
      {"linear 3 x 3 -> 2 x 1", kLinear, 3, 3, 1, {0, 10, 20, 30, 40, 50, 60, 70, 95}, 2, 1, 1, {0, 20}},
      // Weights 5/6, 1/6 (the clamped left neighbour is sample 0 again):
      // (5*12 + 100)/6 = 26.7.
      {"cubic 3 -> 1", kCubicBSpline, 3, 1, 1, {12, 100, 203}, 1, 1, 1, {26}},
      // (25*0 + 5*10 + 5*30 + 40)/36 = 6.7.
      {"cubic 3 x 3 -> 1 x 1", kCubicBSpline, 3, 3, 1, {0, 10, 20, 30, 40, 50, 60, 70, 95}, 1, 1, 1, {6}},
      // Target row 1 sits on source row 2: rows 1 and 2 give (5*30 + 40)/6
      // = 31.7 and (5*60 + 70)/6 = 61.7, then (31.7 + 5*61.7)/6 = 56.7.
      {"cubic 3 x 3 -> 1 x 2", kCubicBSpline, 3, 3, 1, {0, 10, 20, 30, 40, 50, 60, 70, 95}, 1, 2, 1, {6, 56}},
  });
}

// Cases where the truncated result hangs on every rounding step of the
// single-precision definitions. The expected bytes come from a float32 model
// that rounds each step; the alternative each case catches is noted.
TEST(ResizeCodes, SinglePrecisionArithmeticDecidesTheTruncatedBytes) {
  run_cases({
      // Products (1 - f)*a and f*b in double give 156, 130, 78 and 26 at
      // targets 1, 2, 4 and 6.
      {"linear: products rounded to single", kLinear, 3, 1, 1, {183, 14, 238}, 14, 1, 1,
       {183, 157, 131, 104, 79, 52, 27, 31, 65, 100, 134, 169, 203, 238}},
      // A fused multiply-add (f*b unrounded) gives 203 at target 5 ...
      {"linear: no fused f*b", kLinear, 2, 1, 1, {190, 232}, 16, 1, 1,
       {190, 192, 195, 198, 201, 204, 206, 209, 212, 215, 218, 220, 223, 226, 229, 232}},
      // ... and with (1 - f)*a unrounded 221 at target 1.
      {"linear: no fused (1 - f)*a", kLinear, 2, 1, 1, {232, 122}, 11, 1, 1,
       {232, 220, 210, 199, 188, 177, 166, 155, 143, 132, 122}},
      // Weights and sums in double give 253 at most targets.
      {"cubic: weights and sum in single", kCubicBSpline, 3, 1, 1, {254, 254, 254}, 12, 1, 1,
       {254, 254, 254, 254, 254, 254, 254, 254, 254, 254, 254, 254}},
      // Positions i*step instead of the running sum give 2 at the last target.
      {"cubic: cumulative positions", kCubicBSpline, 4, 1, 1, {3, 3, 3, 3}, 10, 1, 1,
       {2, 3, 3, 2, 3, 3, 2, 3, 3, 3}},
      // |t| = 1 takes the first branch: 2/3 - 1 + 1/2 rounds to 0.16666669,
      // above 1/6 in single precision; the second branch there gives 5 at
      // target 6 (through the one-row axis, whose weights sit at t = 1, 0, 1, 2).
      {"cubic: k(1) from the first branch", kCubicBSpline, 2, 1, 1, {6, 6}, 12, 1, 1,
       {5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 5}},
  });
}

}  // namespace
}  // namespace vorlix
