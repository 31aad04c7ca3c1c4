// Thread-count independence of the one-piece restoration and its geometry,
// and the cap on workers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef VORLIX_USE_OPENMP
#include <omp.h>
#endif

#include "restore/core_budget.h"
#include "restore/geometry.h"
#include "restore/lic.h"
#include "restore/team.h"
#include "runner_fixtures.h"
#include "support/address_space.h"
#include "support/threaded_test.h"

namespace vorlix {
namespace {

using test::blur_defaults;
using test::photo_like;
using test::restored;
using test::same_bytes;

// Wide enough (>= 256 columns) for the library's own row loops to split.
THREADED_TEST(OnePieceThreads, SameBytesAtOneTwoAndFourThreads) {
  const Image src = photo_like(320, 240);
  for (unsigned interpolation : {0u, 1u, 2u}) {
    SCOPED_TRACE(testing::Message() << "interpolation " << interpolation);
    RestorationParams p = blur_defaults();
    p.interp = interpolation;
    p.fast = interpolation != 2;
    p.threads = 1;
    const Image one = restored(src, Image(), p);
    EXPECT_FALSE(same_bytes(one, src));
    for (unsigned threads : {2u, 4u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      p.threads = threads;
      EXPECT_TRUE(same_bytes(restored(src, Image(), p), one));
    }
  }
}

// Small and odd sizes, where rows, the blocks of the blurs and the two
// streamlines in flight run out: the same bytes at every team size, with and
// without a mask, for every interpolation and with fast on and off; a pass
// that takes the idle cores too gives them as well.
THREADED_TEST(OnePieceThreads, SameBytesOnSmallAndOddSizes) {
  struct Case {
    int w, h;
    int interp;
    bool fast, masked;
  } cases[] = {{1, 1, 0, true, false}, {2, 2, 1, false, true}, {3, 1, 2, true, false}, {1, 5, 3, false, false},
               {17, 9, 0, false, true}, {33, 7, 1, true, false}, {31, 20, 2, false, true}, {19, 40, 3, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " interp " << c.interp << (c.fast ? " fast" : " exact")
                                    << (c.masked ? " masked" : ""));
    const Image src = photo_like(c.w, c.h);
    const Image mask = c.masked ? test::random_mask(c.w, c.h, 0.6) : Image();
    RestorationParams p = blur_defaults();
    p.interp = c.interp;
    p.fast = c.fast;
    p.threads = 1;
    const Image one = restored(src, mask, p);
    for (int threads : {2, 3, 5}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      p.threads = threads;
      EXPECT_TRUE(same_bytes(restored(src, mask, p), one));
    }
    p.threads = 1;
    EXPECT_TRUE(same_bytes(restored(src, mask, p, 1.0f), one)) << "with the idle cores";
  }
}

// A pass on 8 threads where the system gives only `given` of the helpers
// (their stacks), in a death-test child: the bytes of one thread, for every
// interpolation. The team's members begin as they are made, and those the
// system refused leave their part of the first steps to the others; with
// none given, the caller's thread does every step alone.
[[noreturn]] void restore_with_refused_helpers(unsigned given) {
  const Image src = photo_like(128, 96);
  int wrong = 0;
  std::vector<Image> one;
  RestorationParams p = blur_defaults();
  for (unsigned interpolation : {0u, 1u, 2u}) {
    p.interp = interpolation;
    p.threads = 1;
    one.push_back(restored(src, Image(), p));
  }
  const size_t stack = team_detail::HelperStacks::bytes() + static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (!test::limit_address_space(given * stack + stack / 2)) std::_Exit(2);
  for (unsigned interpolation : {0u, 1u, 2u}) {
    p.interp = interpolation;
    p.threads = 8;
    wrong += !same_bytes(restored(src, Image(), p), one[interpolation]);
  }
  std::fprintf(stderr, "%d of 3 differ", wrong);
  std::_Exit(0);
}

THREADED_TEST(OnePieceThreadsDeathTest, SameBytesWhereTheSystemRefusesHelpers) {
  if (!test::kAddressSpaceLimits) GTEST_SKIP() << "no address-space limit under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (unsigned given : {2u, 0u}) {
    SCOPED_TRACE(testing::Message() << given << " helpers given");
    EXPECT_EXIT(restore_with_refused_helpers(given), testing::ExitedWithCode(0), "^0 of 3 differ$");
  }
}

// The planes of a frame on one team: each plane's bytes are those it gets
// alone, at every team size; a plane whose mask keeps every pixel, one
// row high, or of another size (4:2:0 chroma) among them; tiled passes one
// after another. A start with an image given twice, or a companion whose
// mask does not fit, is refused before anything runs.
THREADED_TEST(PlanesTogether, EachPlaneGetsTheBytesItGetsAlone) {
  struct Plane {
    int w, h, channels;
    double marked;  // masked fraction; 0: no mask; < 0: a mask that keeps all
  } planes[] = {{97, 61, 1, 0}, {49, 31, 1, 0.2}, {49, 31, 1, -1}, {33, 1, 1, 0}, {40, 22, 3, 0.1}};
  for (int interp : {0, 2}) {
    for (int tile : {0, 24}) {
      SCOPED_TRACE(testing::Message() << "interpolation " << interp << ", tile " << tile);
      RestorationParams p = blur_defaults();
      p.interp = interp;
      p.tile = tile;
      p.btile = 4;
      std::vector<Image> sources, masks, alone;
      for (const Plane& k : planes) {
        sources.push_back(photo_like(k.w, std::max(k.h, 2)).get_crop(0, 0, k.w - 1, k.h - 1).get_channels(
            0, k.channels - 1));
        masks.push_back(k.marked > 0    ? test::random_mask(k.w, k.h, k.marked)
                        : k.marked < 0 ? Image(k.w, k.h, 1, 1, 0)
                                       : Image());
        p.threads = 1;
        alone.push_back(restored(sources.back(), masks.back(), p));
      }
      for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        p.threads = threads;
        std::vector<std::unique_ptr<RestorableImage>> works;
        std::vector<PassJob<unsigned char>> others;
        for (size_t i = 0; i < sources.size(); ++i) {
          works.push_back(std::make_unique<RestorableImage>(sources[i]));
          works.back()->set_core_part(0.0f);
          if (i > 0) others.push_back({works[i].get(), &masks[i]});
        }
        works[0]->restore_start(masks[0], p, others);
        works[0]->restore_finish();
        for (size_t i = 0; i < sources.size(); ++i) EXPECT_TRUE(same_bytes(Image(*works[i]), alone[i])) << "plane " << i;
      }
    }
  }
  RestorationParams p = blur_defaults();
  RestorableImage a(photo_like(16, 16)), b(photo_like(16, 16));
  const Image none, wrong(8, 8, 1, 1, 255);
  EXPECT_THROW(a.restore_start(none, p, {{&a, &none}}), cimg_library::CImgInstanceException);
  EXPECT_THROW(a.restore_start(none, p, {{&b, &wrong}}), cimg_library::CImgArgumentException);
  EXPECT_FALSE(a.is_restoring());
}

// A chain of filters asks for its frames on one thread: one request. Other
// threads' requests count on their own.
THREADED_TEST(CoreBudget, NestedDemandsOnOneThreadAreOneRequest) {
  const unsigned before = restoration_requests();
  {
    const RestorationDemand outer;
    {
      const RestorationDemand inner;
      EXPECT_EQ(restoration_requests(), before + 1);
      std::thread other([&] {
        const RestorationDemand theirs;
        EXPECT_EQ(restoration_requests(), before + 2);
      });
      other.join();
    }
    EXPECT_EQ(restoration_requests(), before + 1);
  }
  EXPECT_EQ(restoration_requests(), before);
}

// The share of the cores a pass takes.
TEST(CoreBudget, ShareOfTheIdleCores) {
  struct Case {
    unsigned total, held, holders, requests, least;
    float part;
    unsigned expected;
  } cases[] = {
      {8, 0, 0, 1, 1, 1.0f, 8},    // a single picture takes every core
      {8, 0, 0, 0, 1, 1.0f, 8},    // no request counted: as one
      {8, 0, 0, 4, 1, 1.0f, 2},    // four frames in flight: a quarter each
      {8, 0, 0, 16, 1, 1.0f, 1},   // more frames than cores: one each
      {8, 0, 0, 3, 1, 1.0f, 3},    // three frames: 3, 3 and 2, none idle
      {8, 3, 1, 3, 1, 1.0f, 3},
      {8, 6, 2, 3, 1, 1.0f, 2},
      {8, 4, 2, 5, 1, 1.0f, 2},    // five frames: 2, 2, 2, 1, 1
      {8, 6, 3, 5, 1, 1.0f, 1},
      {8, 5, 2, 3, 1, 1.0f, 3},    // a frame after one that ended takes its cores
      // The first frame of a clip took every core before the second was
      // counted, which got one: the next frame takes half, not the 7 free,
      // so the split does not stay 7 and 1.
      {8, 1, 1, 2, 1, 1.0f, 4},
      {8, 4, 1, 2, 1, 1.0f, 4},    // two frames: 4 and 4
      {8, 6, 1, 1, 1, 1.0f, 2},    // no more than are free
      {8, 8, 1, 1, 1, 1.0f, 1},    // none free: still one
      {8, 8, 1, 1, 3, 1.0f, 3},    // and never fewer than `threads`
      {8, 0, 0, 1, 12, 1.0f, 12},  // `threads` above the cores
      {8, 0, 0, 1, 3, 0.0f, 3},    // part 0: exactly `threads`
      {12, 0, 0, 1, 1, 4.0f / 6, 8},
      {12, 0, 0, 1, 1, 0.01f, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(core_share(c.total, c.held, c.holders, c.requests, c.least, c.part), c.expected)
        << c.total << " cores, " << c.held << " held by " << c.holders << ", " << c.requests << " requests, least "
        << c.least << ", part " << c.part;
}

// The geometry against the library's own pieces: per-channel structure
// tensors added in channel order, then its 2x2 eigen-decomposition. Sizes
// around the blocks of rows and columns the blurs work on (16 rows, lines
// four at a time, rows taken eight samples at a time), and blurs of every
// kind (none below 0.1, the library's Deriche filter below 0.5, the
// recursion above), with the portable blurs and, where the processor has
// them, the AVX2 ones; one thread takes the sweeps over blocks of rows, a
// team the steps between barriers.
THREADED_TEST(Geometry, MatchesTheLibraryPieces) {
  using FloatImage = cimg_library::CImg<float>;
  struct Case {
    int w, h, channels;
    float alpha, sigma;
  } cases[] = {{300, 260, 3, 0.6f, 1.1f}, {1, 1, 3, 0.6f, 1.1f}, {2, 2, 1, 0.6f, 1.1f}, {1, 37, 3, 0.8f, 2.0f},
               {37, 1, 3, 0.8f, 2.0f},  {17, 9, 2, 0.3f, 0.05f}, {33, 19, 1, 0.05f, 0.3f}, {41, 23, 3, 4.0f, 0.0f},
               {64, 16, 1, 0.6f, 1.1f}, {3, 40, 2, 0.6f, 1.1f},  {150, 33, 3, 30.0f, 20.0f},
               // more channels than the vectorised tensors' rows take at once
               {45, 18, 5, 0.6f, 1.1f}, {29, 17, 9, 0.6f, 1.1f}};
  const float sharpness = 0.8f, anisotropy = 0.8f;
  for (const Case& k : cases) {
    Image all;
    for (uint32_t seed = 7; all.spectrum() < k.channels; ++seed)
      all.append(photo_like(std::max(k.w, 2), std::max(k.h, 2), seed), 'c');
    const Image src = all.get_crop(0, 0, k.w - 1, k.h - 1).get_channels(0, k.channels - 1);
    for (bool is_sqrt : {true, false}) {
      SCOPED_TRACE(testing::Message() << k.w << "x" << k.h << "x" << k.channels << " alpha " << k.alpha << " sigma "
                                      << k.sigma << (is_sqrt ? " square root" : " tensors"));
      FloatImage blurred(src);
      blurred.blur(k.alpha);
      FloatImage tensors(src.width(), src.height(), 1, 3, 0.0f);
      for (int c = 0; c < k.channels; ++c) tensors += blurred.get_channel(c).get_structure_tensors();
      tensors.blur(k.sigma);
      const float power1 = (is_sqrt ? 0.5f : 1) * sharpness, power2 = power1 / (1e-7f + 1 - anisotropy);
      FloatImage expected(src.width(), src.height(), 1, 3);
      FloatImage val, vec;
      cimg_forXY(tensors, x, y) {
        tensors.get_tensor_at(x, y).symmetric_eigen(val, vec);
        const float l1 = std::max(val[1], 0.0f), l2 = std::max(val[0], 0.0f);
        const float ux = vec(1, 0), uy = vec(1, 1), vx = vec(0, 0), vy = vec(0, 1);
        const float n1 = std::pow(1 + l1 + l2, -power1), n2 = std::pow(1 + l1 + l2, -power2);
        expected(x, y, 0, 0) = n1 * ux * ux + n2 * vx * vx;
        expected(x, y, 0, 1) = n1 * ux * uy + n2 * vx * vy;
        expected(x, y, 0, 2) = n1 * uy * uy + n2 * vy * vy;
      }
      for (IntegrationKernel kernel : {IntegrationKernel::portable, IntegrationKernel::avx2}) {
        if (!use_integration_kernel(kernel)) continue;
        for (unsigned threads : {1u, 3u, 4u}) {
          SCOPED_TRACE(testing::Message() << threads << " threads, kernel " << static_cast<int>(kernel));
          const FloatImage got =
              restoration_geometry(src, sharpness, anisotropy, k.alpha, k.sigma, is_sqrt, threads);
          ASSERT_TRUE(got.is_sameXYZC(expected));
          EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
        }
      }
      // Back to the default, the fastest.
      if (!use_integration_kernel(IntegrationKernel::avx2)) use_integration_kernel(IntegrationKernel::portable);
    }
  }
}

// The geometry is taken at the image's own scale: a low-contrast copy gets
// weaker tensors, where renormalising to 0..255 would make them alike.
TEST(Geometry, NotRenormalised) {
  Image strong(64, 64, 1, 1), weak(64, 64, 1, 1);
  cimg_forXY(strong, x, y) {
    strong(x, y) = x < 32 ? 0 : 200;
    weak(x, y) = x < 32 ? 100 : 110;
  }
  const TensorField gs = restoration_geometry(strong, 0.8f, 0.8f, 0.6f, 1.1f, true);
  const TensorField gw = restoration_geometry(weak, 0.8f, 0.8f, 0.6f, 1.1f, true);
  // Across the edge the diffusion (entry a, along x) is weaker for the strong edge.
  EXPECT_LT(gs(32, 32, 0, 0), gw(32, 32, 0, 0));
  EXPECT_GT(gw(32, 32, 0, 0), 0.0f);
}

THREADED_TEST(WorkerCap, MoreThanSixteenWarnsOncePerPassAndCaps) {
  const Image src = photo_like(100, 50);
  RestorationParams p = blur_defaults();
  p.tile = 16;
  p.btile = 2;
  p.threads = 16;
  const Image sixteen = restored(src, Image(), p);
  struct Case {
    const char* name;
    unsigned tile, threads;
  } cases[] = {{"tiled, 20", 16, 20}, {"tiled, 2^32-1", 16, 0xFFFFFFFFu}, {"one piece, 20", 0, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p.tile = c.tile;
    p.threads = c.threads;
    RestorableImage work(src);
    testing::internal::CaptureStderr();
    for (int pass = 0; pass < 2; ++pass) {
      work.restore_start(Image(), p);
      work.restore_finish();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "[CImg] *** Warning ***";
    size_t count = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << err;
    EXPECT_NE(err.find(std::to_string(c.threads)), std::string::npos) << err;
    if (c.tile) {
      p.threads = 16;
      EXPECT_TRUE(same_bytes(work, restored(sixteen, Image(), p)));
    }
  }
}

TEST(WorkerCap, SixteenOrFewerIsSilent) {
  const Image src = photo_like(64, 32);
  RestorationParams p = blur_defaults();
  p.tile = 16;
  for (unsigned threads : {0u, 1u, 16u}) {
    p.threads = threads;
    testing::internal::CaptureStderr();
    restored(src, Image(), p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << threads;
  }
}

}  // namespace
}  // namespace vorlix
