// The runner's checks: rejected parameters come back from the pass with the
// library's argument exception; misuse of the start call is refused at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "restore/core_budget.h"
#include "runner_fixtures.h"
#include "support/threaded_test.h"

namespace vorlix {
namespace {

using cimg_library::CImgArgumentException;
using cimg_library::CImgInstanceException;
using test::blur_defaults;
using test::photo_like;
using test::restored;

struct Rejected {
  const char* name;
  float RestorationParams::*field;
  float value;
  const char* shown;  // how the message gives the value
};
const Rejected rejected[] = {
    {"anisotropy above 1", &RestorationParams::a, 2.0f, "anisotropy=2"},
    {"anisotropy below 0", &RestorationParams::a, -0.5f, "anisotropy=-0.5"},
    {"negative sharpness", &RestorationParams::p, -1.0f, "sharpness=-1"},
    {"negative alpha", &RestorationParams::alpha, -0.25f, "alpha=-0.25"},
    {"negative sigma", &RestorationParams::sigma, -3.0f, "sigma=-3"},
    {"negative dl", &RestorationParams::dl, -0.8f, "dl=-0.8"},
    {"negative da", &RestorationParams::da, -30.0f, "da=-30"},
    {"negative gauss_prec", &RestorationParams::prec, -2.0f, "gauss_prec=-2"},
};

THREADED_TEST(RunnerChecks, RejectedValueFailsThePassWithTheMessage) {
  const Image src = photo_like(40, 30);
  for (unsigned tile : {0u, 16u})
    for (const Rejected& r : rejected) {
      SCOPED_TRACE(testing::Message() << r.name << (tile ? ", tiled" : ", one piece"));
      RestorationParams p = blur_defaults();
      p.*r.field = r.value;
      p.tile = tile;
      p.threads = 4;
      RestorableImage work(src);
      testing::internal::CaptureStderr();
      work.restore_start(Image(), p);
      std::string what;
      try {
        work.restore_finish();
      } catch (const CImgArgumentException& e) {
        what = e.what();
      }
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_FALSE(work.is_restoring());
      EXPECT_NE(what.find("blur_anisotropic"), std::string::npos) << what;
      EXPECT_NE(what.find(r.shown), std::string::npos) << what;
      for (const char* v : {"amplitude=40", "sharpness=", "anisotropy=", "alpha=", "sigma=", "dl=", "da=",
                            "gauss_prec="})
        EXPECT_NE(what.find(v), std::string::npos) << v << " missing in: " << what;
      EXPECT_NE(what.find("0<=anisotropy<=1"), std::string::npos) << what;
      // The library's error reporting puts the text on standard error, once.
      EXPECT_NE(err.find(what), std::string::npos) << err;
      EXPECT_EQ(err.find(what), err.rfind(what)) << err;
      EXPECT_TRUE(test::same_bytes(work, src));
    }
}

TEST(RunnerChecks, ZeroValuesPass) {
  const Image src = photo_like(40, 30);
  float RestorationParams::*fields[] = {&RestorationParams::p, &RestorationParams::a, &RestorationParams::alpha,
                                   &RestorationParams::sigma,     &RestorationParams::prec, &RestorationParams::da};
  for (auto field : fields) {
    RestorationParams p = blur_defaults();
    p.*field = 0.0f;
    EXPECT_NO_THROW(restored(src, Image(), p));
  }
  RestorationParams p = blur_defaults();
  p.a = 1.0f;
  EXPECT_NO_THROW(restored(src, Image(), p));
}

// A zero step would never advance the integration: the pass ends, unchanged.
TEST(RunnerChecks, ZeroStepEndsUnchanged) {
  const Image src = photo_like(40, 30);
  RestorationParams p = blur_defaults();
  p.dl = 0.0f;
  EXPECT_TRUE(test::same_bytes(restored(src, Image(), p), src));
}

TEST(RunnerStart, RefusesASecondStartWhileRunning) {
  RestorableImage work(photo_like(400, 300));
  RestorationParams p = blur_defaults();
  p.dt = 200.0f;  // long enough to be still running at the second call
  work.restore_start(Image(), p);
  ASSERT_TRUE(work.is_restoring());
  EXPECT_THROW(work.restore_start(Image(), p), CImgInstanceException);
  work.restore_finish();
  EXPECT_FALSE(work.is_restoring());
  // Once finished, the image takes a new pass.
  p.dt = 5.0f;
  EXPECT_NO_THROW(work.restore_start(Image(), p));
  work.restore_finish();
}

TEST(RunnerStart, RefusesAMaskOfAnotherSize) {
  const Image src = photo_like(20, 10);
  struct Case {
    int w, h, channels;
    bool accepted;
  } cases[] = {
      {20, 10, 1, true}, {20, 10, 3, true}, {21, 10, 1, false}, {20, 9, 1, false}, {10, 20, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.channels);
    RestorableImage work(src);
    const Image mask(c.w, c.h, 1, c.channels, 255);
    if (c.accepted) {
      EXPECT_NO_THROW(work.restore_start(mask, blur_defaults()));
      work.restore_finish();
    } else {
      testing::internal::CaptureStderr();
      EXPECT_THROW(work.restore_start(mask, blur_defaults()), CImgArgumentException);
      testing::internal::GetCapturedStderr();
      EXPECT_FALSE(work.is_restoring());
    }
  }
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The destructor waits for a pass nobody collected: once it returns, no
// worker of the pass is left. A tiled pass's workers are threads of their own
// (threads the OpenMP runtime keeps from other tests may end meanwhile, never
// start); a one-piece pass holds the cores it runs on until its end.
THREADED_TEST(RunnerStart, DestructionWaitsForTheWorkers) {
  RestorationParams p = blur_defaults();
  p.threads = 4;
  {
    SCOPED_TRACE("tiled");
    p.tile = 64;
    {
      // A pass collected first: threads a runtime starts on first use (a
      // sanitizer's, OpenMP's) are there before the count.
      RestorableImage warm(photo_like(300, 200));
      warm.restore_start(Image(), p);
      warm.restore_finish();
    }
    const std::size_t before = threads_of_this_process();
    {
      RestorableImage work(photo_like(300, 200));
      work.restore_start(Image(), p);
    }
    EXPECT_LE(threads_of_this_process(), before);
  }
  {
    SCOPED_TRACE("one piece");
    p.tile = 0;
    {
      RestorableImage work(photo_like(300, 200));
      work.restore_start(Image(), p);
    }
    const CoreShare all(0, 1.0f);
    EXPECT_EQ(all.cores(), available_cores());
  }
}

}  // namespace
}  // namespace vorlix
