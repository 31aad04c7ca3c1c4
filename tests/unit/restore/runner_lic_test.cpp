// Our row-parallel line integration against the library's
// blur_anisotropic(G, ...): same bytes for every option, thread count and
// kernel (the portable steps and, where the processor has it, AVX2).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "restore/lic.h"
#include "runner_fixtures.h"
#include "support/threaded_test.h"

namespace vorlix {
namespace {

const char* name(IntegrationKernel k) { return k == IntegrationKernel::avx2 ? "avx2" : "portable"; }

// Runs the body once per kernel this processor has, and leaves the default.
class EveryKernel : public testing::Test {
 protected:
  void TearDown() override {
    if (!use_integration_kernel(IntegrationKernel::avx2)) use_integration_kernel(IntegrationKernel::portable);
  }
  template <class F>
  void for_each_kernel(F&& body) {
    for (IntegrationKernel k : {IntegrationKernel::portable, IntegrationKernel::avx2}) {
      SCOPED_TRACE(name(k));
      if (!use_integration_kernel(k)) {
        std::printf("[  NOTE    ] this processor has no %s kernel\n", name(k));
        continue;
      }
      body();
    }
  }
};

struct Case {
  int w, h, channels;
  unsigned interpolation;
  bool fast;
  float amplitude, dl, da, gauss_prec;
};

testing::Message describe(const Case& c) {
  return testing::Message() << c.w << "x" << c.h << "x" << c.channels << " interpolation " << c.interpolation
                            << (c.fast ? " fast" : " exact") << " amplitude " << c.amplitude << " da " << c.da;
}

Image source(const Case& c) {
  Image src = test::photo_like(c.w, c.h);
  while (src.spectrum() < c.channels) src.append(test::photo_like(c.w, c.h).get_mirror('x'), 'c');
  src.channels(0, c.channels - 1);
  return src;
}

template <class T>
bool same_bytes(const cimg_library::CImg<T>& a, const cimg_library::CImg<T>& b) {
  return a.is_sameXYZC(b) && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

THREADED_TEST_F(EveryKernel, SameBytesAsTheLibrary) {
  const Case cases[] = {
      {300, 40, 3, 0, true, 40.0f, 0.8f, 30.0f, 2.0f},  {300, 40, 3, 0, false, 40.0f, 0.8f, 30.0f, 2.0f},
      {300, 40, 3, 1, true, 25.0f, 0.5f, 45.0f, 2.0f},  {300, 40, 3, 1, false, 25.0f, 0.5f, 45.0f, 3.0f},
      {300, 40, 3, 2, true, 40.0f, 0.8f, 7.0f, 2.0f},   {300, 40, 3, 2, false, 40.0f, 0.8f, 30.0f, 1.0f},
      {300, 40, 3, 3, true, 60.0f, 1.2f, 30.0f, 2.0f},  {37, 23, 1, 0, true, 40.0f, 0.8f, 30.0f, 2.0f},
      {37, 23, 2, 2, false, 10.0f, 0.8f, 100.0f, 2.0f}, {1, 1, 3, 0, true, 40.0f, 0.8f, 30.0f, 2.0f},
      // Every channel count of the vectorised steps, rows narrower than and
      // just as wide as its eight lanes, and lines that end at once.
      {61, 17, 1, 0, false, 30.0f, 0.8f, 30.0f, 2.0f},  {61, 17, 2, 0, true, 30.0f, 0.8f, 30.0f, 2.0f},
      {61, 17, 4, 0, true, 30.0f, 0.8f, 30.0f, 2.0f},   {61, 17, 4, 0, false, 30.0f, 0.8f, 45.0f, 2.0f},
      {7, 9, 3, 0, true, 40.0f, 0.8f, 30.0f, 2.0f},     {8, 9, 3, 0, true, 40.0f, 0.8f, 30.0f, 2.0f},
      {9, 3, 1, 0, true, 40.0f, 0.8f, 30.0f, 2.0f},     {40, 12, 3, 0, true, 0.0f, 0.8f, 30.0f, 2.0f},
      // Taller than a band of rows and the rows its lines reach below it,
      // whose field one thread builds just ahead of them, in a ring of rows
      // (the vectorised steps) while the lines are short enough for it, and
      // whole once they are not.
      {45, 120, 3, 0, true, 40.0f, 0.8f, 15.0f, 2.0f}, {45, 120, 2, 0, false, 60.0f, 0.5f, 30.0f, 3.0f},
      // Lines too long for the step bound of integer sums: float sums.
      {29, 13, 3, 0, true, 2e9f, 0.8f, 90.0f, 2.0f},
      // More channels than the specialised steps take: the general row.
      {41, 19, 5, 0, false, 40.0f, 0.8f, 30.0f, 2.0f},  {41, 19, 5, 1, true, 25.0f, 0.5f, 45.0f, 2.0f},
      {41, 19, 6, 2, false, 40.0f, 0.8f, 30.0f, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c));
    const Image src = source(c);
    const TensorField g = restoration_geometry(src, 0.8f, 0.6f, 0.6f, 1.1f, c.interpolation != 3);
    Image expected(src);
    expected.blur_anisotropic(g, c.amplitude, c.dl, c.da, c.gauss_prec, c.interpolation, c.fast);
    for_each_kernel([&] {
      for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        Image got(src);
        blur_anisotropic_rows(got, g, c.amplitude, c.dl, c.da, c.gauss_prec, c.interpolation, c.fast, threads);
        EXPECT_TRUE(same_bytes(got, expected));
      }
    });
  }
}

// Smooth pictures, whose lines run their whole length: one thread builds
// each angle's field just ahead of them, in a ring of rows while the
// lines' reach leaves each row they read its own place in it, and whole
// from the band on where it does not.
THREADED_TEST_F(EveryKernel, LongLinesSameBytesAsTheLibrary) {
  Image src(40, 200, 1, 3);
  cimg_forXYC(src, x, y, c) src(x, y, 0, c) = static_cast<unsigned char>(
      100 + 60 * std::sin(0.05f * x + 0.03f * y + c) + (y > 150 ? 40 : 0) * std::cos(0.02f * y));
  const TensorField g = restoration_geometry(src, 0.8f, 0.6f, 0.6f, 1.1f, true);
  for (float amplitude : {20.0f, 300.0f, 2000.0f}) {
    SCOPED_TRACE(testing::Message() << "amplitude " << amplitude);
    for (bool fast : {true, false}) {
      Image expected(src);
      expected.blur_anisotropic(g, amplitude, 0.8f, 30.0f, 2.0f, 0, fast);
      for_each_kernel([&] {
        Image got(src);
        blur_anisotropic_rows(got, g, amplitude, 0.8f, 30.0f, 2.0f, 0, fast, 1);
        EXPECT_TRUE(same_bytes(got, expected));
      });
    }
  }
}

// A smooth picture, whose lines run their whole length.
Image smooth(int w, int h, int channels) {
  Image src(w, h, 1, channels);
  cimg_forXYC(src, x, y, c) src(x, y, 0, c) = static_cast<unsigned char>(
      100 + 60 * std::sin(0.05f * x + 0.03f * y + c) + (y > 150 ? 40 : 0) * std::cos(0.02f * y));
  return src;
}

// A team of several on the vectorised steps cuts the rows into pieces that
// its members claim, each doing every angle of a piece from field rows it
// builds into a ring of its own: pieces whose lines reach into the pieces
// above and below, images no taller than a band of rows, a piece or the
// ring, more members than bands, and lines too long for the rings, which go
// back to whole fields between barriers.
THREADED_TEST_F(EveryKernel, TeamPiecesSameBytesAsTheLibrary) {
  struct Pieced {
    int w, h, channels;
    bool photo, fast;
    float amplitude;
  } cases[] = {
      {45, 150, 3, false, true, 150.0f},  {45, 150, 1, false, false, 150.0f}, {70, 130, 2, true, true, 400.0f},
      {40, 12, 3, true, true, 40.0f},     {40, 16, 3, false, true, 150.0f},   {40, 17, 3, false, false, 150.0f},
      {23, 70, 4, true, false, 40.0f},    {40, 90, 3, false, true, 2000.0f},  {40, 90, 1, false, false, 900.0f},
      // Fewer rows than a band.
      {40, 5, 3, true, true, 40.0f},      {33, 2, 1, true, false, 40.0f},
  };
  for (const Pieced& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.channels << (c.photo ? " photo" : " smooth")
                                    << (c.fast ? " fast" : " exact") << " amplitude " << c.amplitude);
    Image src = c.photo ? test::photo_like(c.w, c.h) : smooth(c.w, c.h, 3);
    while (src.spectrum() < c.channels) src.append(src.get_channel(0).get_mirror('y'), 'c');
    src.channels(0, c.channels - 1);
    const TensorField g = restoration_geometry(src, 0.8f, 0.6f, 0.6f, 1.1f, true);
    Image expected(src);
    expected.blur_anisotropic(g, c.amplitude, 0.8f, 30.0f, 2.0f, 0, c.fast);
    DeepImage deep(src), deep_expected(src);
    deep_expected.blur_anisotropic(g, c.amplitude, 0.8f, 30.0f, 2.0f, 0, c.fast);
    for_each_kernel([&] {
      for (unsigned threads : {2u, 3u, 8u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        Image got(src);
        blur_anisotropic_rows(got, g, c.amplitude, 0.8f, 30.0f, 2.0f, 0, c.fast, threads);
        EXPECT_TRUE(same_bytes(got, expected));
        DeepImage deep_got(deep);
        blur_anisotropic_rows(deep_got, g, c.amplitude, 0.8f, 30.0f, 2.0f, 0, c.fast, threads);
        EXPECT_TRUE(same_bytes(deep_got, deep_expected)) << "float";
      }
    });
  }
}

// Several images on one team, all of them on pieces of rows: the members'
// runs go on from one image into the next, a piece across the images'
// border is a piece of each, and images of one band or less lie inside a
// run; 8 and 16 members have fewer bands each than a piece, or none.
THREADED_TEST_F(EveryKernel, TeamPiecesAcrossImagesSameBytesAsTheLibrary) {
  const std::vector<Image> frames[] = {
      // The planes of a 4:2:0 frame.
      {test::photo_like(64, 50).get_channel(0), test::photo_like(32, 25).get_channel(1),
       test::photo_like(32, 25).get_channel(2)},
      {test::photo_like(30, 7), smooth(40, 3, 1), test::photo_like(50, 41).get_channels(0, 1), smooth(20, 9, 3)},
  };
  for (const std::vector<Image>& sources : frames) {
    SCOPED_TRACE(testing::Message() << sources.size() << " images, the first " << sources[0].height() << " rows");
    std::vector<TensorField> fields;
    std::vector<Image> expected;
    for (const Image& src : sources) {
      fields.push_back(restoration_geometry(src, 0.8f, 0.6f, 0.6f, 1.1f, true));
      expected.push_back(src);
      expected.back().blur_anisotropic(fields.back(), 40.0f, 0.8f, 30.0f, 2.0f, 0, true);
    }
    for_each_kernel([&] {
      for (unsigned threads : {2u, 3u, 8u, 16u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        std::vector<Image> got(sources);
        std::vector<std::unique_ptr<LineIntegration<unsigned char>>> lines;
        std::vector<LineIntegration<unsigned char>*> all;
        for (size_t i = 0; i < got.size(); ++i) {
          lines.push_back(std::make_unique<LineIntegration<unsigned char>>(got[i], fields[i], 40.0f, 0.8f, 30.0f,
                                                                           2.0f, 0, true, nullptr, threads));
          all.push_back(lines.back().get());
        }
        run_team(threads, [&](TeamMember& m) { run_integrations_on_team(m, all.data(), all.size()); });
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same_bytes(got[i], expected[i])) << "image " << i;
      }
    });
  }
}

// Several images on one team, the pieces of some claimed among the angles
// of others whose lines are too long for the rings: each image's bytes are
// the library's.
THREADED_TEST_F(EveryKernel, TeamMixesPiecesAndWholeFields) {
  const Image sources[] = {test::photo_like(64, 100), smooth(40, 90, 3), test::photo_like(30, 9).get_channel(1),
                           smooth(50, 70, 1)};
  constexpr size_t kImages = sizeof sources / sizeof sources[0];
  const float amplitude = 1500.0f;
  std::vector<TensorField> fields;
  std::vector<Image> expected;
  for (const Image& src : sources) {
    fields.push_back(restoration_geometry(src, 0.8f, 0.6f, 0.6f, 1.1f, true));
    expected.push_back(src);
    expected.back().blur_anisotropic(fields.back(), amplitude, 0.8f, 30.0f, 2.0f, 0, true);
  }
  for_each_kernel([&] {
    for (unsigned threads : {2u, 7u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      std::vector<Image> got(sources, sources + kImages);
      std::vector<std::unique_ptr<LineIntegration<unsigned char>>> lines;
      std::vector<LineIntegration<unsigned char>*> all;
      for (size_t i = 0; i < kImages; ++i) {
        lines.push_back(std::make_unique<LineIntegration<unsigned char>>(got[i], fields[i], amplitude, 0.8f, 30.0f,
                                                                         2.0f, 0, true, nullptr, threads));
        all.push_back(lines.back().get());
      }
      run_team(threads, [&](TeamMember& m) { run_integrations_on_team(m, all.data(), all.size()); });
      for (size_t i = 0; i < kImages; ++i) EXPECT_TRUE(same_bytes(got[i], expected[i])) << "image " << i;
    }
  });
}

// A whole pass on a team, where the integration's reach is bounded by the
// norms its geometry found while building the field: lines short enough for
// the members' rings of rows, and long ones that are not, against the
// library's integration on the same geometry.
THREADED_TEST_F(EveryKernel, TeamPassBoundedByItsGeometrySameBytesAsTheLibrary) {
  const Image sources[] = {test::photo_like(64, 100), smooth(50, 70, 1)};
  for (const Image& src : sources)
    for (float amplitude : {20.0f, 300.0f, 1500.0f}) {
      SCOPED_TRACE(testing::Message() << src.width() << "x" << src.height() << " amplitude " << amplitude);
      RestorationParams p = test::blur_defaults();
      p.dt = amplitude;
      Image expected = src;
      expected.blur_anisotropic(restoration_geometry(src, p.p, p.a, p.alpha, p.sigma, true), p.dt, p.dl, p.da,
                                p.prec, p.interp, p.fast);
      for_each_kernel([&] {
        for (int threads : {2, 7}) {
          SCOPED_TRACE(testing::Message() << threads << " threads");
          p.threads = threads;
          EXPECT_TRUE(same_bytes(test::restored(src, Image(), p), expected));
        }
      });
    }
}

// The float work images of deeper samples: the same arithmetic without the
// final truncation to bytes, fraction bits included.
THREADED_TEST_F(EveryKernel, DeepImagesSameBitsAsTheLibrary) {
  const Case cases[] = {
      {70, 21, 1, 0, true, 40.0f, 0.8f, 30.0f, 2.0f}, {70, 21, 3, 0, false, 40.0f, 0.8f, 30.0f, 2.0f},
      {70, 21, 4, 0, true, 25.0f, 0.5f, 45.0f, 2.0f}, {70, 21, 2, 1, true, 25.0f, 0.5f, 45.0f, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c));
    DeepImage src(source(c));
    // Fractions the 8-bit path never sees.
    cimg_forXYC(src, x, y, ch) src(x, y, 0, ch) += 0.25f * ((x * 7 + y * 3 + ch) % 4);
    const TensorField g = restoration_geometry(src, 0.8f, 0.6f, 0.6f, 1.1f, true);
    DeepImage expected(src);
    expected.blur_anisotropic(g, c.amplitude, c.dl, c.da, c.gauss_prec, c.interpolation, c.fast);
    for_each_kernel([&] {
      for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        DeepImage got(src);
        blur_anisotropic_rows(got, g, c.amplitude, c.dl, c.da, c.gauss_prec, c.interpolation, c.fast, threads);
        EXPECT_TRUE(same_bytes(got, expected));
      }
    });
  }
}

}  // namespace
}  // namespace vorlix
