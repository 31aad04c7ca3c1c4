// The team that shares a pass: its barrier holds every member until all have
// arrived, phase after phase, also with more members than cores (where they
// sleep); its loops hand out every index once; a member that throws releases
// the others and its exception comes out of run_team; no helper outlives its
// team, also when teams run at once; helpers' stacks, kept between teams,
// are whole; a team started as its helpers are made hands out the same
// indices, also where the system refuses some of its threads.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "restore/team.h"
#include "support/address_space.h"
#include "support/threaded_test.h"

namespace vorlix {
namespace {

const TeamStart kStarts[] = {TeamStart::all_made, TeamStart::as_made};

const char* name_of(TeamStart start) { return start == TeamStart::all_made ? "all made" : "as made"; }

THREADED_TEST(Team, BarrierHoldsEveryMemberUntilAllArrive) {
  // 3 members, as many as the cores of a small machine, and far more than
  // this one has (members lose their cores and sleep at the barrier).
  const unsigned team_sizes[] = {1, 3, 8, 4 * std::max(1u, std::thread::hardware_concurrency())};
  constexpr int kPhases = 300;
  for (TeamStart start : kStarts)
  for (unsigned threads : team_sizes) {
    SCOPED_TRACE(testing::Message() << threads << " threads, " << name_of(start));
    // Each phase, every member writes its slot of one of two rows and, past
    // the barrier, reads every slot of that row: a member let through early
    // reads a slot not yet written (the other row is the next phase's, so no
    // member overwrites a row another may still read).
    std::vector<int> rows[2] = {std::vector<int>(threads, -1), std::vector<int>(threads, -1)};
    std::atomic<int> early{0};
    std::atomic<unsigned> size{0};
    run_team(threads, [&](TeamMember& team) {
      if (team.index() == 0) size = team.size();
      for (int phase = 0; phase < kPhases; ++phase) {
        std::vector<int>& row = rows[phase % 2];
        row[team.index()] = phase;
        team.barrier();
        for (unsigned j = 0; j < team.size(); ++j)
          if (row[j] != phase) early.fetch_add(1, std::memory_order_relaxed);
      }
    }, start);
    EXPECT_EQ(size.load(), threads);
    EXPECT_EQ(early.load(), 0);
  }
}

THREADED_TEST(Team, LoopsHandOutEveryIndexOnce) {
  // Ranges empty, shorter than the team, of one index a member, not a
  // multiple of the chunk; and more loops in one phase than the team has
  // counters for.
  struct Range {
    long begin, end, chunk;
  } ranges[] = {{0, 0, 1}, {5, 7, 4}, {0, 1000, 1}, {-30, 977, 7}, {3, 64, 64}, {0, 9, 3}};
  const int loops_per_phase = 2 * team_detail::kLoopsPerPhase + 3;
  for (TeamStart start : kStarts)
  for (unsigned threads : {1u, 4u, 9u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads, " << name_of(start));
    for (const Range& r : ranges) {
      SCOPED_TRACE(testing::Message() << r.begin << " .. " << r.end << " by " << r.chunk);
      const long n = r.end - r.begin;
      std::vector<std::atomic<int>> dynamic_hits(static_cast<size_t>(n) * loops_per_phase);
      std::vector<std::atomic<int>> band_hits(static_cast<size_t>(n) * loops_per_phase);
      std::vector<std::atomic<int>> run_hits(static_cast<size_t>(n) * loops_per_phase);
      std::atomic<int> bad_pieces{0};
      std::vector<std::atomic<int>> static_hits(n);
      std::vector<std::atomic<unsigned>> static_owner(n);
      run_team(threads, [&](TeamMember& team) {
        for (int phase = 0; phase < 2; ++phase) {
          for (int loop = 0; loop < loops_per_phase; ++loop)
            team.for_dynamic(r.begin, r.end, r.chunk,
                             [&](long i) { dynamic_hits[(i - r.begin) * loops_per_phase + loop]++; });
          team.barrier();
          // Bands, with a member slowed so the others take the rest of its
          // band from the back.
          for (int loop = 0; loop < loops_per_phase; ++loop)
            team.for_bands(r.begin, r.end, r.chunk, [&](long i) {
              if (team.index() == 0 && threads > 1) std::this_thread::sleep_for(std::chrono::microseconds(50));
              band_hits[(i - r.begin) * loops_per_phase + loop]++;
            });
          team.barrier();
          // Runs, `chunk` the longest piece, the same slowed member: the
          // others walk into its run from the back while it walks on from
          // the front.
          for (int loop = 0; loop < loops_per_phase; ++loop)
            team.for_runs(r.begin, r.end, r.chunk, [&](long first, long last) {
              if (first < r.begin || last > r.end || last <= first || last - first > r.chunk) bad_pieces++;
              if (team.index() == 0 && threads > 1) std::this_thread::sleep_for(std::chrono::microseconds(50));
              for (long i = first; i < last; ++i) run_hits[(i - r.begin) * loops_per_phase + loop]++;
            });
          team.barrier();
        }
        team.for_static(r.begin, r.end, [&](long i) {
          static_hits[i - r.begin]++;
          static_owner[i - r.begin] = team.index();
        });
      }, start);
      for (const std::atomic<int>& h : dynamic_hits) ASSERT_EQ(h.load(), 2);
      for (const std::atomic<int>& h : band_hits) ASSERT_EQ(h.load(), 2);
      for (const std::atomic<int>& h : run_hits) ASSERT_EQ(h.load(), 2);
      EXPECT_EQ(bad_pieces.load(), 0);
      for (long i = 0; i < n; ++i) ASSERT_EQ(static_hits[i].load(), 1) << i;
      // One contiguous share per member, in member order.
      for (long i = 1; i < n; ++i) ASSERT_LE(static_owner[i - 1].load(), static_owner[i].load()) << i;
    }
  }
}

THREADED_TEST(Team, ThrowingMemberReleasesTheOthersAndItsErrorComesOut) {
  // The member that throws: the caller's own (0) or a helper; before the
  // first barrier, or after some phases while the others wait at one.
  struct Case {
    unsigned thrower;
    int phase;
  } cases[] = {{0, 0}, {0, 5}, {2, 0}, {3, 7}};
  for (TeamStart start : kStarts)
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "member " << c.thrower << " throws in phase " << c.phase << ", "
                                    << name_of(start));
    std::atomic<int> finished{0};
    try {
      run_team(4, [&](TeamMember& team) {
        for (int phase = 0; phase < 10; ++phase) {
          if (team.index() == c.thrower && phase == c.phase) throw std::runtime_error("member failed");
          team.for_dynamic(0, 100, 3, [](long) {});
          team.barrier();
        }
        finished++;
      }, start);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "member failed");
    }
    // The three others ran to their end past the barriers the thrower never reached.
    EXPECT_EQ(finished.load(), 3);
  }
}

// A team of 8 asked for where the system gives 2 of its 7 helpers (their
// stacks: the third finds no address space left), in a death-test child;
// reports what its members saw.
constexpr unsigned kPlanned = 8, kGiven = 3;

[[noreturn]] void run_refused_team(TeamStart start) {
  constexpr long kIndices = 1000;
  std::vector<std::atomic<int>> hits(3 * kIndices), static_hits(kIndices);
  std::vector<int> rows[2] = {std::vector<int>(kPlanned, -1), std::vector<int>(kPlanned, -1)};
  std::atomic<unsigned> members{0}, wrong_size{0};
  std::atomic<int> early{0};
  const size_t stack = team_detail::HelperStacks::bytes() + static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (!test::limit_address_space((kGiven - 1) * stack + stack / 2)) std::_Exit(2);
  run_team(kPlanned, [&](TeamMember& team) {
    members++;
    if (team.size() != (start == TeamStart::as_made ? kPlanned : kGiven)) wrong_size++;
    team.for_dynamic(0, kIndices, 7, [&](long i) { hits[i]++; });
    team.for_bands(0, kIndices, 5, [&](long i) { hits[kIndices + i]++; });
    team.for_runs(0, kIndices, 9, [&](long first, long last) {
      for (long i = first; i < last; ++i) hits[2 * kIndices + i]++;
    });
    for (int phase = 0; phase < 50; ++phase) {
      team.barrier();
      if (team.size() != kGiven) wrong_size++;
      std::vector<int>& row = rows[phase % 2];
      row[team.index()] = phase;
      team.barrier();
      for (unsigned j = 0; j < team.size(); ++j)
        if (row[j] != phase) early++;
    }
    team.for_static(0, kIndices, [&](long i) { static_hits[i]++; });
  }, start);
  int lost = 0;
  for (const std::atomic<int>& h : hits) lost += h.load() != 1;
  for (const std::atomic<int>& h : static_hits) lost += h.load() != 1;
  std::fprintf(stderr, "members %u, wrong sizes %u, early %d, indices not done once %d", members.load(),
               wrong_size.load(), early.load(), lost);
  std::_Exit(0);
}

// The team is the members there are, at every barrier, whichever way it
// starts. Started as the helpers are made, its loops before the first
// barrier hand out the indices of the 8 planned, and the 5 missing members'
// are taken by the others.
THREADED_TEST(TeamDeathTest, RefusedHelpersLeaveATeamOfTheMembersThereAre) {
  if (!test::kAddressSpaceLimits) GTEST_SKIP() << "no address-space limit under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (TeamStart start : kStarts) {
    SCOPED_TRACE(name_of(start));
    EXPECT_EXIT(run_refused_team(start), testing::ExitedWithCode(0),
                "^members 3, wrong sizes 0, early 0, indices not done once 0$");
  }
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The process's threads, waiting a moment for one that has returned from
// join but is not yet gone from /proc.
std::size_t threads_after_teams(std::size_t expected) {
  std::size_t n = threads_of_this_process();
  for (int i = 0; i < 100 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = threads_of_this_process();
  }
  return n;
}

THREADED_TEST(Team, NoHelperOutlivesItsTeam) {
  // A sanitizer's own thread starts with the process's first other thread.
  run_team(2, [](TeamMember&) {});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::size_t before = threads_of_this_process();
  std::atomic<std::size_t> during{0};
  for (int pass = 0; pass < 20; ++pass)
    run_team(4, [&](TeamMember& team) {
      team.barrier();
      if (team.index() == 0) during = threads_of_this_process();
      team.barrier();
    });
  EXPECT_EQ(during.load(), before + 3);
  EXPECT_EQ(threads_after_teams(before), before);
}

// Helpers run on stacks kept from the teams before: each as deep as the
// stack of a thread started the usual way, team after team (a helper
// touching 2 MB of its stack would overrun a small one).
THREADED_TEST(Team, HelpersHaveWholeStacksTeamAfterTeam) {
  std::atomic<int> wrong{0};
  for (int pass = 0; pass < 3; ++pass)
    run_team(4, [&](TeamMember& team) {
      constexpr size_t kDeep = size_t{2} << 20;
      volatile unsigned char deep[kDeep];
      for (size_t i = 0; i < kDeep; i += 1024) deep[i] = static_cast<unsigned char>(i / 1024 + team.index());
      team.barrier();
      for (size_t i = 0; i < kDeep; i += 1024)
        if (deep[i] != static_cast<unsigned char>(i / 1024 + team.index())) wrong++;
    });
  EXPECT_EQ(wrong.load(), 0);
}

// Helpers start on cores of their own, but none stays held to one: each
// member may run on every core its caller may.
THREADED_TEST(Team, MembersMayUseEveryCoreOfTheCaller) {
  cpu_set_t caller;
  CPU_ZERO(&caller);
  ASSERT_EQ(sched_getaffinity(0, sizeof(caller), &caller), 0);
  std::atomic<int> narrowed{0};
  run_team(4, [&](TeamMember& team) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof(mine), &mine) != 0 || !CPU_EQUAL(&mine, &caller)) narrowed++;
    team.barrier();
  });
  EXPECT_EQ(narrowed.load(), 0);
  cpu_set_t after;
  CPU_ZERO(&after);
  ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&after, &caller));
}

THREADED_TEST(Team, TeamsRunningAtOnceDoNotMix) {
  // Teams of different sizes started from several threads at once, over and
  // over: each member serves its own team only. Each team checks its barrier
  // as the first test does.
  run_team(2, [](TeamMember&) {});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::size_t before = threads_of_this_process();
  constexpr int kCallers = 4, kTeamsEach = 40;
  std::atomic<int> early{0}, wrong_size{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      for (int t = 0; t < kTeamsEach; ++t) {
        const unsigned threads = 1 + (c + t) % 5;
        std::vector<int> rows[2] = {std::vector<int>(threads, -1), std::vector<int>(threads, -1)};
        run_team(threads, [&](TeamMember& team) {
          if (team.size() != threads) wrong_size++;
          for (int phase = 0; phase < 20; ++phase) {
            std::vector<int>& row = rows[phase % 2];
            row[team.index()] = phase;
            team.barrier();
            for (unsigned j = 0; j < team.size(); ++j)
              if (row[j] != phase) early.fetch_add(1, std::memory_order_relaxed);
          }
        });
      }
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(wrong_size.load(), 0);
  EXPECT_EQ(threads_after_teams(before), before);
}

}  // namespace
}  // namespace vorlix
