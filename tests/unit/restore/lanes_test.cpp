// The planes of a frame in lanes: how the cores go to them, the cores a
// lane hands back, and that each plane still gets the bytes it gets alone.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "restore/core_budget.h"
#include "restore/passes.h"
#include "runner_fixtures.h"
#include "support/threaded_test.h"

namespace vorlix {
namespace {

using test::photo_like;
using test::same_bytes;

// Lanes worked out by hand from the model: a lane of t threads takes
// samples / (1 + 0.8 (t - 1)); of the groupings (the k - 1 largest alone,
// the rest together, or the largest on every core and then the others one
// each) the one that ends first, more lanes on a tie.
TEST(PlanLanes, CoresInProportionToTheSamples) {
  const std::vector<uint64_t> yuv420 = {307200, 76800, 76800};
  struct Case {
    const char* name;
    std::vector<uint64_t> samples;
    unsigned cores;
    std::vector<CoreLane> expected;
  } cases[] = {
      {"4:2:0 on one core: all in one lane", yuv420, 1, {{{0, 1, 2}, 1}}},
      {"no core counts as one", yuv420, 0, {{{0, 1, 2}, 1}}},
      {"4:2:0 on 2: Y on both, then U and V beside each other", yuv420, 2, {{{0}, 2}, {{1}, 1}, {{2}, 1}}},
      {"4:2:0 on 3: Y on two beside U and V", yuv420, 3, {{{0}, 2}, {{1, 2}, 1}}},
      {"4:2:0 on 4: one team", yuv420, 4, {{{0, 1, 2}, 4}}},
      {"4:2:0 on 8: one team", yuv420, 8, {{{0, 1, 2}, 8}}},
      {"U largest: the lanes follow the sizes", {76800, 307200, 76800}, 3, {{{1}, 2}, {{0, 2}, 1}}},
      {"4:4:4 on 6: a lane each", {100, 100, 100}, 6, {{{0}, 2}, {{1}, 2}, {{2}, 2}}},
      {"two alike on 2: beside each other", {100, 100}, 2, {{{0}, 1}, {{1}, 1}}},
      {"4:4:4 on 2: the first on both, then the others", {100, 100, 100}, 2, {{{0}, 2}, {{1}, 1}, {{2}, 1}}},
      {"one image takes every core", {5000}, 5, {{{0}, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CoreLane> lanes = plan_lanes(c.samples, c.cores);
    ASSERT_EQ(lanes.size(), c.expected.size());
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      EXPECT_EQ(lanes[i].images, c.expected[i].images) << "lane " << i;
      EXPECT_EQ(lanes[i].threads, c.expected[i].threads) << "lane " << i;
    }
  }
  EXPECT_TRUE(plan_lanes({}, 4).empty());
}

// A share handed back in part, and a pass on cores its caller holds, leave
// the rest to the next request.
TEST(CoreBudget, SharesHandedBackAndHeldByTheCaller) {
  const unsigned total = available_cores();
  if (total < 2) GTEST_SKIP() << "one core";
  CoreShare frame(1, 1.0f);
  ASSERT_EQ(frame.cores(), total);
  {
    const CoreShare lane(3, kCoresHeldByCaller);
    EXPECT_EQ(lane.cores(), 3u);
    const CoreShare next(1, 1.0f);
    EXPECT_EQ(next.cores(), 1u);  // none free: the lane took none of its own
  }
  frame.give_back(total - 1);
  EXPECT_EQ(frame.cores(), 1u);
  const CoreShare next(1, 1.0f);
  EXPECT_EQ(next.cores(), total - 1);
  frame.give_back(5);  // more than held: what is left
  EXPECT_EQ(frame.cores(), 0u);
}

// A small frame's pass takes no more cores than its samples are worth,
// leaving the rest free; a count asked for explicitly still holds.
TEST(CoreBudget, SmallPassesTakeFewCores) {
  const unsigned total = available_cores();
  if (total < 4) GTEST_SKIP() << "fewer than 4 cores";
  EXPECT_EQ(cores_worth(0), 1u);
  EXPECT_EQ(cores_worth(16 * 16 * 3 / 2), 1u);
  EXPECT_EQ(cores_worth(uint64_t{1920} * 1080 * 3), 3037u);
  {
    const CoreShare tiny(1, 1.0f, cores_worth(16 * 16 * 3 / 2));
    EXPECT_EQ(tiny.cores(), 1u);
    const CoreShare next(1, 1.0f);
    EXPECT_EQ(next.cores(), total - 1);
  }
  const CoreShare asked(3, 1.0f, 1);
  EXPECT_EQ(asked.cores(), 3u);
  const CoreShare large(1, 1.0f, cores_worth(uint64_t{1920} * 1080 * 3));
  EXPECT_EQ(large.cores(), total - 3);
}

// The CPUs of this process's affinity mask, in order.
std::vector<int> mask_cpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof mask, &mask) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &mask)) cpus.push_back(c);
  return cpus;
}

std::vector<int> cpus_of(const CoreShare& s) {
  std::vector<int> cpus;
  for (unsigned k = 0; k < s.cores(); ++k) cpus.push_back(s.cpu(k));
  return cpus;
}

// Frames in flight hold CPUs of their own: together every CPU of the mask,
// none twice; a core handed back, or a share that ends, leaves its CPU to
// the next share; a share for which none is free is a count only.
TEST(CoreBudget, SharesHoldCpusOfTheirOwn) {
  const std::vector<int> all = mask_cpus();
  if (all.size() < 2) GTEST_SKIP() << "one CPU";
  if (all.size() != available_cores()) GTEST_SKIP() << "a CPU quota below the mask";
  // Two frame requests in flight (a request is counted per thread).
  const RestorationDemand this_frame;
  std::latch counted(1), done(1);
  std::thread other_frame([&] {
    const RestorationDemand demand;
    counted.count_down();
    done.wait();
  });
  counted.wait();
  auto a = std::make_unique<CoreShare>(1, 1.0f);
  CoreShare b(1, 1.0f);
  EXPECT_EQ(a->cores(), (all.size() + 1) / 2);
  ASSERT_EQ(a->cores() + b.cores(), all.size());
  const std::vector<int> of_a = cpus_of(*a);
  std::vector<int> both = of_a;
  const std::vector<int> of_b = cpus_of(b);
  both.insert(both.end(), of_b.begin(), of_b.end());
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, all);
  {
    const CoreShare none_free(1, 1.0f);
    EXPECT_EQ(none_free.cores(), 1u);
    EXPECT_EQ(none_free.cpu(0), -1);
  }
  a->give_back_slots({0, 0});  // a slot given twice counts once
  EXPECT_EQ(a->cores(), of_a.size() - 1);
  {
    const CoreShare next(1, 1.0f);
    ASSERT_EQ(next.cores(), 1u);
    EXPECT_EQ(next.cpu(0), of_a[0]);
  }
  a.reset();
  const CoreShare after(1, 1.0f);
  std::vector<int> taken = cpus_of(after), expected = of_a;
  std::sort(taken.begin(), taken.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(taken, expected);
  done.count_down();
  other_frame.join();
}

// A lane asks for cores: with none free it waits, behind the lanes that
// asked before it, and starts on the thread that hands a core back, with no
// more than are free then; a lane never holds more than the cores, and the
// lanes' CPUs are particular ones, none held twice.
TEST(CoreBudget, LanesWaitInOrderForCoresThatComeBack) {
  const unsigned total = available_cores();
  struct Started {
    char lane;
    LaneCores cores;
    std::thread::id on;
  };
  std::vector<Started> started;
  const auto lane = [&](char name) {
    return [&started, name](LaneCores cores) { started.push_back({name, std::move(cores), std::this_thread::get_id()}); };
  };
  auto all = std::make_unique<CoreShare>(total, 0.0f);
  ASSERT_EQ(all->cores(), total);
  start_with_cores(total + 5, lane('a'));
  start_with_cores(1, lane('b'));
  EXPECT_TRUE(started.empty()) << "started with no core free";
  std::thread handing_back([&] { all->give_back(1); });
  const std::thread::id giver = handing_back.get_id();
  handing_back.join();
  ASSERT_EQ(started.size(), 1u) << "the second lane started with the one core the first took";
  EXPECT_EQ(started[0].lane, 'a');
  EXPECT_EQ(started[0].cores.count, 1u);
  EXPECT_EQ(started[0].on, giver);
  all.reset();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].lane, 'b');
  EXPECT_EQ(started[1].cores.count, 1u);
  EXPECT_EQ(started[1].on, std::this_thread::get_id());
  {
    const CoreShare rest(1, 1.0f);
    EXPECT_EQ(rest.cores(), total > 2 ? total - 2 : 1u) << "the lanes' cores are held";
  }
  std::vector<int> cpus = started[0].cores.cpus;
  cpus.insert(cpus.end(), started[1].cores.cpus.begin(), started[1].cores.cpus.end());
  return_lane_cores(started[0].cores);
  return_lane_cores(started[1].cores);
  start_with_cores(total + 5, lane('c'));
  ASSERT_EQ(started.size(), 3u) << "a lane with cores free starts at once";
  EXPECT_EQ(started[2].cores.count, total);
  const std::vector<int> mask = mask_cpus();
  if (mask.size() == total && total >= 2) {
    std::sort(cpus.begin(), cpus.end());
    EXPECT_EQ(std::adjacent_find(cpus.begin(), cpus.end()), cpus.end()) << "a CPU held by two lanes";
    std::vector<int> every = started[2].cores.cpus;
    std::sort(every.begin(), every.end());
    EXPECT_EQ(every, mask);
  }
  return_lane_cores(started[2].cores);
  const CoreShare after(1, 1.0f);
  EXPECT_EQ(after.cores(), total) << "every core came back";
}

// A thread started under run_on_cpus() may use those CPUs only; the caller
// gets its own CPUs back, also when the start throws. With a CPU of -1 (a
// share that is a count only) nothing is placed.
TEST(CoreBudget, ThreadsStartedOnTheShareKeepToItsCpus) {
  const std::vector<int> all = mask_cpus();
  if (all.size() < 2) GTEST_SKIP() << "one CPU";
  const auto started_on = [](const std::vector<int>& cpus) {
    std::vector<int> seen;
    run_on_cpus(cpus, [&] { std::thread([&] { seen = mask_cpus(); }).join(); });
    return seen;
  };
  const std::vector<int> last_two(all.end() - 2, all.end());
  EXPECT_EQ(started_on(last_two), last_two);
  EXPECT_EQ(started_on({all.front()}), std::vector<int>{all.front()});
  EXPECT_EQ(mask_cpus(), all);
  EXPECT_EQ(started_on({all.front(), -1}), all);
  EXPECT_EQ(started_on({}), all);
  EXPECT_THROW(run_on_cpus({all.back()}, [] { throw std::runtime_error("no pass"); }), std::runtime_error);
  EXPECT_EQ(mask_cpus(), all);
}

// A 4:2:0 frame's planes, masked and unmasked, through two passes, on 1 to
// 8 free cores (the others held), so one team, Y on two before U and V, and
// Y on two beside them all run: each plane's bytes are those of its own
// passes alone.
THREADED_TEST(Lanes, EachPlaneGetsItsBytesAlone) {
  const int w = 96, h = 64;
  const Image y = photo_like(w, h, 3).get_channel(0);
  const Image u = photo_like(w / 2, h / 2, 5).get_channel(1);
  const Image v = photo_like(w / 2, h / 2, 9).get_channel(2);
  const Image y_mask = test::random_mask(w, h, 0.5);
  const Image uv_mask = test::random_mask(w / 2, h / 2, 0.5, 13);
  const unsigned total = available_cores();
  for (bool masked : {false, true})
    for (unsigned free : {1u, 2u, 3u, 4u, 8u}) {
      if (free > total) continue;
      SCOPED_TRACE(testing::Message() << (masked ? "masked" : "unmasked") << ", " << free << " free cores");
      RestorationParams p = test::blur_defaults();
      p.iter = 2;
      const Image& my = masked ? y_mask : Image();
      const Image& muv = masked ? uv_mask : Image();
      std::vector<Image> alone;
      for (auto [img, mask] : {std::pair{&y, &my}, {&u, &muv}, {&v, &muv}}) {
        RestorableImage work(*img);
        run_restoration_passes(work, *mask, p);
        alone.emplace_back(work);
      }
      RestorableImage wy(y), wu(u), wv(v);
      {
        const std::unique_ptr<CoreShare> others =
            free < total ? std::make_unique<CoreShare>(total - free, 0.0f) : nullptr;
        run_restoration_passes<unsigned char>({{&wy, &my}, {&wu, &muv}, {&wv, &muv}}, p);
      }
      EXPECT_TRUE(same_bytes(wy, alone[0]));
      EXPECT_TRUE(same_bytes(wu, alone[1]));
      EXPECT_TRUE(same_bytes(wv, alone[2]));
      EXPECT_FALSE(wy.is_restoring() || wu.is_restoring() || wv.is_restoring());
    }
}

// Frames in flight at once on few free cores: their lanes wait for the
// cores the others' lanes hand back, started on those lanes' threads. Each
// plane gets its bytes alone, every frame ends, and a frame that fails (a
// plane's mask of another size) fails alone, its waiting lanes handing
// their cores on.
THREADED_TEST(Lanes, FramesInFlightTakeTheCoresOthersHandBack) {
  const int w = 64, h = 48;
  const Image y = photo_like(w, h, 3).get_channel(0);
  const Image u = photo_like(w / 2, h / 2, 5).get_channel(1);
  const Image v = photo_like(w / 2, h / 2, 9).get_channel(2);
  const Image wrong_mask = test::random_mask(w / 2 - 1, h / 2, 0.5);
  RestorationParams p = test::blur_defaults();
  p.iter = 2;
  std::vector<Image> alone;
  for (const Image* img : {&y, &u, &v}) {
    RestorableImage work(*img);
    run_restoration_passes(work, Image(), p);
    alone.emplace_back(work);
  }
  const unsigned total = available_cores();
  struct Case {
    const char* name;
    unsigned free;
    int frames;
    int failing;  // -1: none
  } cases[] = {
      {"three frames on one core", 1, 3, -1},
      {"four frames on two cores", 2, 4, -1},
      {"three frames on two cores, the second failing", 2, 3, 1},
      {"six frames on three cores, the first failing", 3, 6, 0},
  };
  for (const Case& c : cases) {
    if (c.free > total) continue;
    SCOPED_TRACE(c.name);
    const std::unique_ptr<CoreShare> others =
        c.free < total ? std::make_unique<CoreShare>(total - c.free, 0.0f) : nullptr;
    std::vector<std::array<RestorableImage, 3>> planes(static_cast<std::size_t>(c.frames));
    std::vector<int> failed(static_cast<std::size_t>(c.frames), 0);
    std::vector<std::thread> frames;
    for (int f = 0; f < c.frames; ++f)
      frames.emplace_back([&, f] {
        const RestorationDemand demand;
        auto& [wy, wu, wv] = planes[static_cast<std::size_t>(f)];
        wy = y;
        wu = u;
        wv = v;
        const Image none;
        const Image& mask_v = f == c.failing ? wrong_mask : none;
        try {
          run_restoration_passes<unsigned char>({{&wy, &none}, {&wu, &none}, {&wv, &mask_v}}, p);
        } catch (const cimg_library::CImgArgumentException&) {
          failed[static_cast<std::size_t>(f)] = 1;
        }
      });
    for (std::thread& t : frames) t.join();
    for (int f = 0; f < c.frames; ++f) {
      SCOPED_TRACE(testing::Message() << "frame " << f);
      const auto& [wy, wu, wv] = planes[static_cast<std::size_t>(f)];
      EXPECT_EQ(failed[static_cast<std::size_t>(f)], f == c.failing ? 1 : 0);
      EXPECT_FALSE(wy.is_restoring() || wu.is_restoring() || wv.is_restoring());
      if (f == c.failing) {
        EXPECT_TRUE(same_bytes(wv, v));
        continue;
      }
      EXPECT_TRUE(same_bytes(wy, alone[0]));
      EXPECT_TRUE(same_bytes(wu, alone[1]));
      EXPECT_TRUE(same_bytes(wv, alone[2]));
    }
  }
  const CoreShare after(1, 1.0f);
  EXPECT_EQ(after.cores(), total) << "every core came back";
}

// A plane that cannot start (its mask has another size) fails the frame
// with its own error, once the lanes that did start have ended; no further
// pass starts, so no plane gets more than the one pass already running.
THREADED_TEST(Lanes, APlaneThatCannotStartFailsTheFrame) {
  const Image y = photo_like(64, 48, 3).get_channel(0);
  const Image u = photo_like(32, 24, 5).get_channel(1);
  const Image wrong_mask = test::random_mask(31, 24, 0.5);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    RestorationParams p = test::blur_defaults();
    p.iter = 3;
    p.threads = threads;
    RestorableImage once(y);
    once.restore_start(Image(), p);
    once.restore_finish();
    RestorableImage wy(y), wu(u);
    const Image none;
    EXPECT_THROW(run_restoration_passes<unsigned char>({{&wy, &none}, {&wu, &wrong_mask}}, p),
                 cimg_library::CImgArgumentException);
    EXPECT_FALSE(wy.is_restoring());
    EXPECT_TRUE(same_bytes(wy, y) || same_bytes(wy, once));
    EXPECT_TRUE(same_bytes(wu, u));
  }
}

}  // namespace
}  // namespace vorlix
