// Rows split across threads: every row done once, whatever the split, and a
// part's failure reported as a run in row order would report it, after all
// the other parts have ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/threaded_test.h"
#include "system/row_split.h"

namespace {

using vorlix::sys::kRowSplitBytes;
using vorlix::sys::split_rows;

struct SplitCase {
  const char* what;
  int rows;
  std::size_t row_bytes;
  unsigned threads;
};

const SplitCase kSplits[] = {
    {"one row", 1, kRowSplitBytes * 8, 8},
    {"fewer rows than threads", 3, kRowSplitBytes, 8},
    {"small work stays in one part", 1000, 16, 8},
    {"an odd count of rows in uneven parts", 1081, kRowSplitBytes / 64, 7},
    {"one thread", 500, kRowSplitBytes, 1},
    {"the usable processors", 4321, kRowSplitBytes / 128, 0},
};

THREADED_TEST(RowSplit, EveryRowIsDoneOnceInContiguousParts) {
  for (const SplitCase& c : kSplits) {
    SCOPED_TRACE(c.what);
    std::vector<std::atomic<int>> done(static_cast<std::size_t>(c.rows));
    std::atomic<int> parts{0};
    split_rows(c.rows, c.row_bytes, [&](int begin, int end) {
      ASSERT_LT(begin, end);
      ++parts;
      for (int y = begin; y < end; ++y) ++done[static_cast<std::size_t>(y)];
    }, c.threads);
    for (int y = 0; y < c.rows; ++y) ASSERT_EQ(done[static_cast<std::size_t>(y)].load(), 1) << "row " << y;
    if (c.threads > 0) {
      EXPECT_LE(parts.load(), static_cast<int>(c.threads));
    }
  }
  bool called = false;
  split_rows(0, kRowSplitBytes, [&](int, int) { called = true; }, 4);
  EXPECT_FALSE(called);
}

// Parts fail at chosen rows; the failure reported is the lowest row's, and
// it comes only once every part has returned (nothing still writes into
// what the caller frees as the exception unwinds).
THREADED_TEST(RowSplit, LowestFailingPartIsReportedAfterAllParts) {
  const int rows = 64;
  for (const std::vector<int>& failing : std::vector<std::vector<int>>{{63}, {0}, {40, 10, 63}, {17, 18}}) {
    SCOPED_TRACE(testing::PrintToString(failing));
    std::atomic<int> running{0}, ended{0}, started{0};
    std::string message;
    try {
      split_rows(rows, kRowSplitBytes, [&](int begin, int end) {
        ++started;
        ++running;
        std::this_thread::sleep_for(std::chrono::milliseconds(begin == 0 ? 1 : 20));
        --running;
        ++ended;
        for (int y = begin; y < end; ++y)
          if (std::find(failing.begin(), failing.end(), y) != failing.end())
            throw std::runtime_error("row " + std::to_string(y));
      }, 4);
      ADD_FAILURE() << "no failure reported";
    } catch (const std::runtime_error& e) {
      message = e.what();
      EXPECT_EQ(running.load(), 0) << "a part still ran when the failure was reported";
      EXPECT_EQ(ended.load(), started.load());
    }
    // Within a part the first failing row throws, so the lowest one is it.
    EXPECT_EQ(message, "row " + std::to_string(*std::min_element(failing.begin(), failing.end())));
  }
}

// Splits running at once (frames converted in parallel) share one set of
// helpers: with a limit of 3, two helpers at most besides the callers.
THREADED_TEST(RowSplit, SplitsAtOnceShareTheHelpers) {
  std::atomic<int> active{0}, most{0};
  const int callers = 4;
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&] {
      split_rows(30, kRowSplitBytes, [&](int, int) {
        const int now = ++active;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --active;
      }, 3);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), callers + 2);
}

}  // namespace
