// The restoration passes: pass count, chaining, failures, and what the
// smoothing does to noise and edges.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>

#include "restore/passes.h"
#include "runner_fixtures.h"
#include "support/threaded_test.h"

namespace vorlix {
namespace {

using test::photo_like;
using test::same_bytes;

Image after_passes(const Image& src, const Image& mask, const RestorationParams& p) {
  RestorableImage work(src);
  run_restoration_passes(work, mask, p);
  EXPECT_FALSE(work.is_restoring());
  return Image(work);
}

TEST(Passes, ZeroPassesLeaveTheImage) {
  const Image src = photo_like(40, 30);
  RestorationParams p = test::blur_defaults();
  p.iter = 0;
  p.a = 2.0f;  // never checked: no pass starts
  EXPECT_TRUE(same_bytes(after_passes(src, Image(), p), src));
}

TEST(Passes, EachPassStartsFromThePreviousResult) {
  const Image src = photo_like(60, 40);
  const Image mask = test::random_mask(60, 40, 0.6);
  struct Case {
    const char* name;
    int tile;
    bool masked;
  } cases[] = {{"one piece", 0, false}, {"tiled", 16, false}, {"tiled, masked", 16, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestorationParams p = test::blur_defaults();
    p.tile = c.tile;
    p.threads = 2;
    const Image& m = c.masked ? mask : Image();
    const Image once = after_passes(src, m, p);
    const Image twice_by_hand = after_passes(once, m, p);
    p.iter = 2;
    const Image twice = after_passes(src, m, p);
    EXPECT_TRUE(same_bytes(twice, twice_by_hand));
    EXPECT_FALSE(same_bytes(twice, once));
  }
}

// The waiting request is woken by the end of the pass: a wait with a
// deadline an hour away returns with the result in the image (without the
// wake-up this test would run into its timeout), also for a pass that fails.
THREADED_TEST(Passes, WaitReturnsWhenThePassEnds) {
  const Image src = photo_like(40, 30);
  struct Case {
    const char* name;
    int tile;
    float a;  // anisotropy; above 1 the worker rejects it
  } cases[] = {{"one piece", 0, 0.6f}, {"tiled", 16, 0.6f}, {"rejected", 0, 2.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestorationParams p = test::blur_defaults();
    p.tile = c.tile;
    p.threads = 2;
    p.a = c.a;
    RestorableImage work(src);
    work.restore_start(Image(), p);
    work.await_end_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
    EXPECT_FALSE(work.is_restoring());
    if (c.a > 1)
      EXPECT_THROW(work.restore_finish(), cimg_library::CImgArgumentException);
    else
      work.restore_finish();
    // Nothing running: at once.
    work.await_end_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
  }
}

THREADED_TEST(Passes, RejectedParameterFailsWithoutHanging) {
  const Image src = photo_like(40, 30);
  for (int tile : {0, 16}) {
    SCOPED_TRACE(tile ? "tiled" : "one piece");
    RestorationParams p = test::blur_defaults();
    p.a = 2.0f;
    p.iter = 3;
    p.tile = tile;
    p.threads = 3;
    RestorableImage work(src);
    testing::internal::CaptureStderr();
    try {
      run_restoration_passes(work, Image(), p);
      ADD_FAILURE() << "no exception";
    } catch (const cimg_library::CImgArgumentException& e) {
      EXPECT_NE(std::string(e.what()).find("blur_anisotropic"), std::string::npos) << e.what();
    }
    // The first pass fails: one message, not one per pass.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("blur_anisotropic"), err.rfind("blur_anisotropic")) << err;
    EXPECT_FALSE(work.is_restoring());
    EXPECT_TRUE(same_bytes(work, src));
  }
}

// Flat grey halves at 60 and 180 with Gaussian noise: the restoration must
// lower the noise inside each half and keep the step between them.
TEST(Passes, SmoothsNoiseAndKeepsTheEdge) {
  const int w = 96, h = 64;
  Image noisy(w, h, 1, 3);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 15.0f);
  cimg_forXYC(noisy, x, y, c) {
    const float v = (x < w / 2 ? 60.0f : 180.0f) + noise(rng);
    noisy(x, y, 0, c) = static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L));
  }
  auto stats = [&](const Image& img, int x0, int x1, double& mean, double& var) {
    double s = 0, s2 = 0, n = 0;
    cimg_forYC(img, y, c) for (int x = x0; x < x1; ++x) {
      s += img(x, y, 0, c);
      s2 += double(img(x, y, 0, c)) * img(x, y, 0, c);
      ++n;
    }
    mean = s / n;
    var = s2 / n - mean * mean;
  };
  for (int tile : {0, 32}) {
    SCOPED_TRACE(tile ? "tiled" : "one piece");
    RestorationParams p = test::blur_defaults();
    p.tile = tile;
    p.iter = 2;
    const Image out = after_passes(noisy, Image(), p);
    double m_in_l, v_in_l, m_in_r, v_in_r, m_l, v_l, m_r, v_r;
    stats(noisy, 4, w / 2 - 4, m_in_l, v_in_l);
    stats(noisy, w / 2 + 4, w - 4, m_in_r, v_in_r);
    stats(out, 4, w / 2 - 4, m_l, v_l);
    stats(out, w / 2 + 4, w - 4, m_r, v_r);
    EXPECT_LT(v_l, v_in_l / 4);
    EXPECT_LT(v_r, v_in_r / 4);
    EXPECT_NEAR(m_l, m_in_l, 2.0);
    EXPECT_NEAR(m_r, m_in_r, 2.0);
    // The step stays sharp: the columns beside the edge keep most of it.
    double left = 0, right = 0;
    cimg_forYC(out, y, c) {
      left += out(w / 2 - 2, y, 0, c);
      right += out(w / 2 + 1, y, 0, c);
    }
    EXPECT_GT((right - left) / (h * 3), 100.0);
  }
}

// One tick from the timestamp as read and the current time, in ms: first use
// starts at the current time; a tick already due moves the stamp to now with no
// sleep; otherwise sleep up to stamp + 10 and advance the stamp by exactly 10.
TEST(PacingTimer, TickFollowsTheTimestamp) {
  struct Case {
    const char* name;
    uint32_t stamp, now;
    uint32_t sleep_ms, next_stamp;
  } cases[] = {
      {"first use", 0, 5000, 10, 5010},
      {"3 ms after the stamp", 5000, 5003, 7, 5010},
      {"at the stamp", 5000, 5000, 10, 5010},
      {"exactly due", 5000, 5010, 0, 5010},
      {"long overdue: no catching up", 5000, 5250, 0, 5250},
      {"stamp already advanced past now", 5010, 5005, 15, 5020},
      {"due across the 32-bit wrap", 0xFFFFFFF8u, 2, 0, 2},
      {"not due across the wrap", 0xFFFFFFFCu, 1, 5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PacingTick t = pacing_tick(c.stamp, c.now);
    EXPECT_EQ(t.sleep_ms, c.sleep_ms);
    EXPECT_EQ(t.stamp, c.next_stamp);
  }
}

}  // namespace
}  // namespace vorlix
