// The noise estimate against Gaussian noise of known sigma added to real
// photos: the sigma is the test's own, the estimate must find it.
#include "media/noise_level.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "media/colour/raw_planes.h"
#include "media/media.h"
#include "media_test_util.h"

namespace vorlix::media {
namespace {

using test::env;

// A photo as 8-bit samples, three interleaved components, top row first.
struct Photo {
  int width = 0, height = 0;
  std::vector<int> samples;
};

Photo load(const std::string& name) {
  const Source source = open_source(std::string(VORLIX_DATA_DIR) + "/" + name, {}, &env());
  const VideoInfo& vi = source.clip->GetVideoInfo();
  const PVideoFrame frame = source.clip->GetFrame(0, &env());
  RawPlanes planes;
  EXPECT_TRUE(raw_planes(*frame, vi, &planes));
  Photo p{vi.width, vi.height, {}};
  for (int y = 0; y < vi.height; ++y)
    for (int x = 0; x < vi.width * 3; ++x) p.samples.push_back(planes.plane[0].row(y)[x]);
  return p;
}

// The photo plus N(0, sigma) on the 8-bit scale, rounded and clipped, held
// at `bits` (a deeper sample is value * max / 255 before the noise).
struct Noisy {
  std::vector<unsigned char> bytes;
  int bytes_per_sample, max_value;
};

Noisy add_noise(const Photo& p, double sigma, int bits, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  const int max_value = (1 << bits) - 1;
  const double scale = max_value / 255.0;
  Noisy n{{}, bits > 8 ? 2 : 1, max_value};
  for (int s : p.samples) {
    const double v = std::clamp(std::round((s + sigma * noise(gen)) * scale), 0.0, double(max_value));
    const int w = static_cast<int>(v);
    n.bytes.push_back(static_cast<unsigned char>(w & 0xff));
    if (bits > 8) n.bytes.push_back(static_cast<unsigned char>(w >> 8));
  }
  return n;
}

// Film grain as the quality study makes it: noise a little over a pixel
// wide (white noise smoothed by [1 3 1] / 5 both ways), mostly shared by the
// three components, strongest in the midtones, at most `strength` levels.
Noisy add_grain(const Photo& p, double strength, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  const int w = p.width, h = p.height;
  auto smooth_field = [&] {
    std::vector<double> f(static_cast<std::size_t>(w) * h), across(f.size());
    for (double& v : f) v = white(gen);
    auto at = [&](const std::vector<double>& g, int x, int y) {
      return g[static_cast<std::size_t>(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)];
    };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) across[y * w + x] = (at(f, x - 1, y) + 3 * at(f, x, y) + at(f, x + 1, y)) / 5;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) f[y * w + x] = (at(across, x, y - 1) + 3 * at(across, x, y) + at(across, x, y + 1)) / 5;
    for (double& v : f) v /= 0.44;  // sum of the squared weights, 11 / 25, both ways: unit variance
    return f;
  };
  const std::vector<double> shared = smooth_field();
  std::vector<double> own[3];
  for (auto& o : own) o = smooth_field();
  Noisy n{{}, 1, 255};
  for (int i = 0; i < w * h; ++i) {
    const double lum = (p.samples[3 * i] + p.samples[3 * i + 1] + p.samples[3 * i + 2]) / (3 * 255.0);
    const double amp = strength * (0.35 + 0.65 * 4 * lum * (1 - lum));
    for (int c = 0; c < 3; ++c)
      n.bytes.push_back(static_cast<unsigned char>(
          std::clamp(std::round(p.samples[3 * i + c] + amp * (0.8 * shared[i] + 0.6 * own[c][i])), 0.0, 255.0)));
  }
  return n;
}

// The mean over the three components, as an RGB clip is measured.
ComponentNoise measure(const Noisy& n, int width, int height) {
  ComponentNoise mean{0, 0, 0};
  for (int c = 0; c < 3; ++c) {
    const SampleGrid grid{n.bytes.data() + c * n.bytes_per_sample, std::ptrdiff_t{width} * 3 * n.bytes_per_sample,
                          width, height, 3 * n.bytes_per_sample, n.bytes_per_sample > 1, n.max_value};
    const std::optional<ComponentNoise> m = component_noise(grid);
    EXPECT_TRUE(m.has_value());
    if (!m) continue;
    mean.sigma += m->sigma / 3;
    mean.coarse_sigma += m->coarse_sigma / 3;
    mean.block_edges += m->block_edges / 3;
  }
  return mean;
}

// The mean of the three components' estimates.
double estimate(const Noisy& n, int width, int height) {
  double sum = 0;
  for (int c = 0; c < 3; ++c) {
    const SampleGrid grid{n.bytes.data() + c * n.bytes_per_sample, std::ptrdiff_t{width} * 3 * n.bytes_per_sample,
                          width, height, 3 * n.bytes_per_sample, n.bytes_per_sample > 1, n.max_value};
    const std::optional<double> s = component_noise_sigma(grid);
    EXPECT_TRUE(s.has_value());
    sum += s.value_or(0);
  }
  return sum / 3;
}

TEST(NoiseLevel, FindsGaussianNoiseOnPhotosWithinTenPercent) {
  for (const char* name : {"astronaut.png", "coffee-crop.png", "chelsea-crop.png", "rocket-crop.png"}) {
    const Photo photo = load(name);
    for (double sigma : {5.0, 10.0, 15.0, 25.0, 35.0}) {
      SCOPED_TRACE(std::string(name) + " sigma " + std::to_string(sigma));
      const double s = estimate(add_noise(photo, sigma, 8, 7), photo.width, photo.height);
      EXPECT_NEAR(s, sigma, 0.1 * sigma);
    }
  }
}

// Samples deeper than 8 bits are measured on the 8-bit scale, as the
// filters take them.
TEST(NoiseLevel, DeepSamplesOnTheEightBitScale) {
  const Photo photo = load("chelsea-crop.png");
  for (int bits : {10, 12, 16}) {
    for (double sigma : {5.0, 20.0}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, sigma " + std::to_string(sigma));
      EXPECT_NEAR(estimate(add_noise(photo, sigma, bits, 3), photo.width, photo.height), sigma, 0.1 * sigma);
    }
  }
}

// White noise reads the same at half size, grain, shared by neighbours,
// far higher; neither lines up on an 8x8 grid, and a clean photo is white
// noise of a low level (JPEG damage: the end-to-end test, through ffmpeg),
// unless it is cut from a JPEG photo.
TEST(NoiseLevel, TellsGrainFromWhiteNoise) {
  const struct {
    const char* noise;
    double sigma;  // white noise's, or the grain's strength
    NoiseKind kind;
  } cases[] = {{"clean", 0, NoiseKind::gaussian},     {"white", 5, NoiseKind::gaussian},
               {"white", 15, NoiseKind::gaussian},    {"white", 35, NoiseKind::gaussian},
               {"grain", 16, NoiseKind::grain},       {"grain", 24, NoiseKind::grain}};
  for (const char* name : {"astronaut.png", "coffee-crop.png", "chelsea-crop.png", "rocket-crop.png"}) {
    const Photo photo = load(name);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.noise + " " + std::to_string(c.sigma));
      const Noisy noisy = std::string(c.noise) == "grain" ? add_grain(photo, c.sigma, 4) : add_noise(photo, c.sigma, 8, 4);
      const ComponentNoise m = measure(noisy, photo.width, photo.height);
      // The rocket is cut from a JPEG photo: clean, its own blocks show.
      const NoiseKind kind = c.sigma == 0 && std::string(name) == "rocket-crop.png" ? NoiseKind::blocks : c.kind;
      EXPECT_STREQ(noise_kind_name(noise_kind(m.sigma, m.coarse_sigma, m.block_edges)), noise_kind_name(kind))
          << "sigma " << m.sigma << ", at half size " << m.coarse_sigma << ", block edges " << m.block_edges;
      if (c.kind == NoiseKind::gaussian && c.sigma > 0) {
        EXPECT_NEAR(m.coarse_sigma, m.sigma, 0.25 * c.sigma + 2);
      }
    }
  }
}

// The 8x8 grid's edges are found at whatever phase a crop left them.
TEST(NoiseLevel, BlockEdgesAtAnyPhase) {
  const int w = 128, h = 96;
  std::mt19937 gen(2);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (int phase : {0, 3, 7}) {
    SCOPED_TRACE("phase " + std::to_string(phase));
    // Each block flat at its own level, as coarse quantising leaves a smooth
    // area, with a little noise.
    std::vector<unsigned char> px(w * h);
    std::uniform_int_distribution<int> level(100, 106);
    std::vector<int> levels(32 * 32);
    for (int& l : levels) l = level(gen);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        px[y * w + x] = static_cast<unsigned char>(levels[((y + phase) / 8) * 32 + (x + phase) / 8] + std::round(noise(gen)));
    const std::optional<ComponentNoise> m = component_noise({px.data(), w, w, h, 1, false, 255});
    ASSERT_TRUE(m.has_value());
    EXPECT_GT(m->block_edges, 1.5);
    EXPECT_EQ(noise_kind(m->sigma, m->coarse_sigma, m->block_edges), NoiseKind::blocks);
  }
}

TEST(NoiseLevel, CleanPhotosReadLowAndAFlatPlaneNone) {
  for (const char* name : {"astronaut.png", "coffee-crop.png", "chelsea-crop.png"}) {
    SCOPED_TRACE(name);
    const Photo photo = load(name);
    EXPECT_LT(estimate(add_noise(photo, 0, 8, 1), photo.width, photo.height), 2.5);
  }
  std::vector<unsigned char> flat(64 * 48, 77);
  EXPECT_EQ(component_noise_sigma({flat.data(), 64, 64, 48, 1, false, 255}), 0.0);
}

// Noise cut off at black reads too low: the dark half of this picture is
// left out, the grey half measured, whether black is 0 (a picture) or 16
// (limited-range video, clipped there by its conversion).
TEST(NoiseLevel, ClippedBlocksAreLeftOut) {
  for (int black : {0, 16}) {
    SCOPED_TRACE("black at " + std::to_string(black));
    const int w = 256, h = 128;
    std::mt19937 gen(5);
    std::normal_distribution<double> noise(0.0, 20.0);
    std::vector<unsigned char> px(w * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        px[y * w + x] = static_cast<unsigned char>(
            std::clamp(std::round((x < w / 2 ? black : 128) + noise(gen)), double(black), 235.0));
    const std::optional<double> s = component_noise_sigma({px.data(), w, w, h, 1, false, 255});
    ASSERT_TRUE(s.has_value());
    EXPECT_NEAR(*s, 20.0, 2.0);
  }
}

// Letterbox bars at a level the picture's noise passes below (limited-range
// video) hold no noise: the picture between them is measured.
TEST(NoiseLevel, ConstantBarsAreLeftOut) {
  const int w = 256, h = 192;
  std::mt19937 gen(9);
  std::normal_distribution<double> noise(0.0, 10.0);
  std::vector<unsigned char> px(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px[y * w + x] = y < 48 || y >= 144 ? 16 : static_cast<unsigned char>(std::clamp(std::round(40 + noise(gen)), 0.0, 255.0));
  const std::optional<double> s = component_noise_sigma({px.data(), w, w, h, 1, false, 255});
  ASSERT_TRUE(s.has_value());
  EXPECT_NEAR(*s, 10.0, 1.0);
}

TEST(NoiseLevel, TooSmallForOneBlock) {
  std::vector<unsigned char> px(17 * 40, 9);
  EXPECT_FALSE(component_noise_sigma({px.data(), 17, 17, 40, 1, false, 255}).has_value());
  EXPECT_TRUE(component_noise_sigma({px.data(), 18, 18, 18, 1, false, 255}).has_value());
}

}  // namespace
}  // namespace vorlix::media
