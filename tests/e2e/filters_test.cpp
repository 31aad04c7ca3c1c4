// The filters on the sample photo, judged against the clean photo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "e2e/e2e_util.h"
#include "support/threaded_test.h"

namespace {

using e2e::Rgb;
using e2e::TempDir;

// Writes an RGB image as a binary PPM (top row first).
void write_ppm(const std::filesystem::path& p, const Rgb& img) {
  // A maximum of 255 means one byte per sample, which matches the layout of `px`, so the samples
  // follow the header unconverted.
  std::string d = "P6\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
  d.append(reinterpret_cast<const char*>(img.px.data()), img.px.size());
  e2e::write_file(p, d);
}

Rgb with_gaussian_noise(const Rgb& clean, double sd, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0.0, sd);
  Rgb noisy = clean;
  // Clamped before narrowing: 250 with noise of +20 becomes 255, where a plain cast would wrap to
  // 14. Each channel gets its own noise value.
  for (auto& v : noisy.px) v = static_cast<uint8_t>(std::clamp(std::lround(v + n(rng)), 0l, 255l));
  return noisy;
}

// Mean absolute difference between horizontally neighbouring pixels: a
// measure of fine detail and noise.
double roughness(const Rgb& img) {
  // There is one pair fewer than pixels in a row, hence x from 1 and width - 1 in the divisor; the
  // image must be at least two pixels wide. A row of 10, 14, 12 in one channel gives (4 + 2) / 2 =
  // 3.
  double s = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 1; x < img.width; ++x)
      for (int c = 0; c < 3; ++c) s += std::abs(int(img.at(x, y, c)) - int(img.at(x - 1, y, c)));
  return s / (double(img.height) * (img.width - 1) * 3);
}

TEST(Filters, BlurRaisesThePsnrOfANoisyPhoto) {
  TempDir dir;
  const Rgb clean = e2e::decode_rgb(e2e::sample_png());
  // The fixed seed repeats the same noise on every run. A deviation of 20 means an error near 400,
  // or about 22 dB before the filter.
  const Rgb noisy = with_gaussian_noise(clean, 20.0, 1234);
  write_ppm(dir / "noisy.ppm", noisy);
  const auto r = e2e::vorlix({"-q", "-i", (dir / "noisy.ppm").string(), "-o", (dir / "out.png").string(), "VorlixBlur()"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Rgb out = e2e::decode_rgb(dir / "out.png");
  const double before = e2e::psnr(noisy, clean), after = e2e::psnr(out, clean);
  std::printf("VorlixBlur on sd-20 noise: PSNR %.2f dB -> %.2f dB\n", before, after);
  EXPECT_GT(after, before + 1.5);
}

// Two opposite bounds: roughness must fall by more than a tenth, yet 28 dB allows a root mean
// square change of only about 10 levels. Doing nothing fails the first, and blurring too strongly
// fails the second.
TEST(Filters, BlurSmoothsThePhotoAndKeepsItsEdges) {
  TempDir dir;
  const auto r = e2e::vorlix({"-q", "-i", e2e::sample_png(), "-o", (dir / "out.png").string(), "VorlixBlur()"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Rgb in = e2e::decode_rgb(e2e::sample_png());
  const Rgb out = e2e::decode_rgb(dir / "out.png");
  const double rin = roughness(in), rout = roughness(out);
  std::printf("roughness %.2f -> %.2f, PSNR to the input %.2f dB\n", rin, rout, e2e::psnr(in, out));
  EXPECT_LT(rout, rin * 0.9);
  // Edge-preserving: the result stays close to the photo overall.
  EXPECT_GT(e2e::psnr(in, out), 28.0);
}

// Untiled restoration on several threads gives the bytes of one thread;
// tiled restoration gives the same bytes for every number of workers.
THREADED_TEST(Filters, ThreadCountsGiveTheSameBytesOnThePhoto) {
  TempDir dir;
  struct Case {
    const char* call;
    const char* reference;
  } cases[] = {
      {"VorlixBlur(threads=2)", "VorlixBlur(threads=1)"},
      {"VorlixBlur(threads=4)", "VorlixBlur(threads=1)"},
      {"VorlixBlur(tile=128, threads=3)", "VorlixBlur(tile=128, threads=1)"},
  };
  // The tiled call is held against one thread at the same tile size, not against the untiled
  // result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const auto a = e2e::vorlix({"-q", "-i", e2e::sample_png(), "-o", (dir / "a.ppm").string(), c.call});
    const auto b = e2e::vorlix({"-q", "-i", e2e::sample_png(), "-o", (dir / "b.ppm").string(), c.reference});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    // Compared as a bool, so that a failure does not print two whole binary files.
    EXPECT_TRUE(e2e::read_file(dir / "a.ppm") == e2e::read_file(dir / "b.ppm"));
  }
}

// The damage of the inpainting tests: a logo-sized box and a 3-pixel
// vertical scratch.
bool damaged_at(int x, int y) { return (x >= 330 && x < 450 && y >= 40 && y < 88) || (x >= 160 && x < 163); }

TEST(Filters, InpaintRebuildsALogoAndAScratch) {
  TempDir dir;
  const Rgb clean = e2e::decode_rgb(e2e::sample_png());
  Rgb damaged = clean, mask = clean;
  // Indexed by pixel like the `select` argument of psnr, which receives it below.
  std::vector<bool> masked(static_cast<size_t>(clean.width) * clean.height);
  for (int y = 0; y < clean.height; ++y)
    for (int x = 0; x < clean.width; ++x) {
      const bool m = damaged_at(x, y);
      masked[static_cast<size_t>(y) * clean.width + x] = m;
      for (int c = 0; c < 3; ++c) {
        const size_t i = (static_cast<size_t>(y) * clean.width + x) * 3 + c;
        // Damaged pixels turn white in the picture and in the mask; elsewhere the picture keeps
        // the clean values and the mask is black.
        if (m) damaged.px[i] = 255;
        mask.px[i] = m ? 255 : 0;
      }
    }
  write_ppm(dir / "damaged.ppm", damaged);
  write_ppm(dir / "mask.ppm", mask);
  // The call is left open here: one run closes it with ", iter=0)" to get the initial fill alone,
  // the other with ")" for the default passes.
  const std::string call = "VorlixInpaint(mask=\"" + (dir / "mask.ppm").string() + "\"";
  const auto fill = e2e::vorlix({"-q", "-i", (dir / "damaged.ppm").string(), "-o", (dir / "fill.png").string(), call + ", iter=0)"});
  ASSERT_EQ(fill.status, 0) << fill.err;
  const auto full = e2e::vorlix({"-q", "-i", (dir / "damaged.ppm").string(), "-o", (dir / "out.png").string(), call + ")"});
  ASSERT_EQ(full.status, 0) << full.err;
  const Rgb filled = e2e::decode_rgb(dir / "fill.png"), out = e2e::decode_rgb(dir / "out.png");
  // Measured over the mask only, since the many untouched pixels would otherwise hide the
  // difference between the three.
  const double p_damaged = e2e::psnr(damaged, clean, masked), p_fill = e2e::psnr(filled, clean, masked),
               p_out = e2e::psnr(out, clean, masked);
  std::printf("PSNR over the masked pixels: damaged %.2f dB, initial fill %.2f dB, after the passes %.2f dB\n",
              p_damaged, p_fill, p_out);
  // A gain of 5 dB means the squared error fell to less than a third of the damaged picture's. The
  // passes after the fill may then not make it worse.
  EXPECT_GT(p_fill, p_damaged + 5.0);
  EXPECT_GE(p_out, p_fill);
  for (int y = 0; y < clean.height; ++y) {
    for (int x = 0; x < clean.width; ++x) {
      if (damaged_at(x, y)) continue;
      for (int c = 0; c < 3; ++c) {
        // Exact equality works because both the PPM input and the PNG output are lossless. The
        // test stops at the first changed sample and names its place.
        ASSERT_EQ(out.at(x, y, c), damaged.at(x, y, c)) << "changed outside the mask at " << x << "," << y;
      }
    }
  }
}

TEST(Filters, ResizeDoublesAndKeepsTheAnchoredSamples) {
  TempDir dir;
  const std::string in = e2e::sample_png();
  // With iter=0 this is the interpolated starting image, which serves as the reference for the
  // anchored samples below.
  const auto first = e2e::vorlix({"-q", "-i", in, "-o", (dir / "interp.png").string(), "VorlixResize(width=1024, height=1024, iter=0)"});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto r = e2e::vorlix({"-q", "-i", in, "-o", (dir / "out.png").string(), "VorlixResize(width=1024, height=1024)"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Rgb interp = e2e::decode_rgb(dir / "interp.png"), out = e2e::decode_rgb(dir / "out.png");
  ASSERT_EQ(out.width, 1024);
  ASSERT_EQ(out.height, 1024);
  // RGB24 frames are stored bottom row first, so the anchored (even) rows of
  // the work image are the odd picture rows counted from the top.
  size_t changed_elsewhere = 0;
  for (int y = 0; y < 1024; ++y)
    for (int x = 0; x < 1024; ++x)
      for (int c = 0; c < 3; ++c) {
        // Row r of the work image is picture row 1023 - r, so its row 0 is y = 1023 and even rows
        // land on odd y. One pixel in four is anchored.
        const bool anchored = (x % 2 == 0) && (y % 2 == 1);
        if (anchored) {
          ASSERT_EQ(out.at(x, y, c), interp.at(x, y, c)) << "anchored sample changed at " << x << "," << y;
        } else {
          changed_elsewhere += out.at(x, y, c) != interp.at(x, y, c);
        }
      }
  // Shows that the passes did something, since an output equal to the interpolation would meet the
  // anchor check too. The count is per channel: 262144 of the 2359296 samples that are free to
  // change, or one in nine.
  EXPECT_GT(changed_elsewhere, 1024u * 1024u / 4);
}

}  // namespace
