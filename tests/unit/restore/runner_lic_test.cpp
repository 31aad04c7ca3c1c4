// Our row-parallel line integration against the library's
// blur_anisotropic(G, ...): same bytes for every option and thread count.
#include <gtest/gtest.h>

#include "restore/lic.h"
#include "runner_fixtures.h"
#include "support/threaded_test.h"

namespace vorlix {
namespace {

THREADED_TEST(LineIntegration, SameBytesAsTheLibrary) {
  struct Case {
    int w, h, channels;
    unsigned interpolation;
    bool fast;
    float amplitude, dl, da, gauss_prec;
  } cases[] = {
      {300, 40, 3, 0, true, 40.0f, 0.8f, 30.0f, 2.0f},  {300, 40, 3, 0, false, 40.0f, 0.8f, 30.0f, 2.0f},
      {300, 40, 3, 1, true, 25.0f, 0.5f, 45.0f, 2.0f},  {300, 40, 3, 1, false, 25.0f, 0.5f, 45.0f, 3.0f},
      {300, 40, 3, 2, true, 40.0f, 0.8f, 7.0f, 2.0f},   {300, 40, 3, 2, false, 40.0f, 0.8f, 30.0f, 1.0f},
      {300, 40, 3, 3, true, 60.0f, 1.2f, 30.0f, 2.0f},  {37, 23, 1, 0, true, 40.0f, 0.8f, 30.0f, 2.0f},
      {37, 23, 2, 2, false, 10.0f, 0.8f, 100.0f, 2.0f}, {1, 1, 3, 0, true, 40.0f, 0.8f, 30.0f, 2.0f},
      // More channels than the specialised steps take: the general row.
      {41, 19, 5, 0, false, 40.0f, 0.8f, 30.0f, 2.0f},  {41, 19, 5, 1, true, 25.0f, 0.5f, 45.0f, 2.0f},
      {41, 19, 6, 2, false, 40.0f, 0.8f, 30.0f, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.channels << " interpolation "
                                    << c.interpolation << (c.fast ? " fast" : " exact") << " da " << c.da);
    Image src = test::photo_like(c.w, c.h);
    while (src.spectrum() < c.channels) src.append(test::photo_like(c.w, c.h).get_mirror('x'), 'c');
    src.channels(0, c.channels - 1);
    const TensorField g = restoration_geometry(src, 0.8f, 0.6f, 0.6f, 1.1f, c.interpolation != 3);
    Image expected(src);
    expected.blur_anisotropic(g, c.amplitude, c.dl, c.da, c.gauss_prec, c.interpolation, c.fast);
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      Image got(src);
      blur_anisotropic_rows(got, g, c.amplitude, c.dl, c.da, c.gauss_prec, c.interpolation, c.fast, threads);
      EXPECT_TRUE(test::same_bytes(got, expected));
    }
  }
}

}  // namespace
}  // namespace vorlix
