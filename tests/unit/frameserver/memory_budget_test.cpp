// The memory budget's sizes and the frames that fit in it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "frameserver/memory_budget.h"

namespace {

using namespace vorlix::fs;

TEST(MemoryBudget, SizesAreReadInPowersOf1024) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t bytes;
  } cases[] = {
      {"1073741824", true, uint64_t{1} << 30}, {"4G", true, uint64_t{4} << 30}, {"4GB", true, uint64_t{4} << 30},
      {"512M", true, uint64_t{512} << 20},     {"300k", true, 300 * 1024},      {"1.5G", true, uint64_t{3} << 29},
      {"2T", true, uint64_t{2} << 40},         {"0", false, 0},                 {"-1G", false, 0},
      {"lots", false, 0},                      {"4X", false, 0},                {"", false, 0},
      {"1e30", false, 0},                      {"nan", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t bytes = 0;
    EXPECT_EQ(parse_memory_size(c.text, &bytes), c.ok);
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

TEST(MemoryBudget, FramesThatFit) {
  const uint64_t mb = uint64_t{1} << 20;
  // Besides the base, each frame in flight takes its work and two waiting
  // output frames.
  EXPECT_EQ(frames_that_fit(kBaseMemory + 100 * mb, 8 * mb, 1 * mb, 64), 10);
  EXPECT_EQ(frames_that_fit(kBaseMemory + 100 * mb, 8 * mb, 1 * mb, 4), 4);
  EXPECT_EQ(frames_that_fit(kBaseMemory + 9 * mb, 8 * mb, 1 * mb, 4), 0);
  EXPECT_EQ(frames_that_fit(kBaseMemory, 0, 0, 4), 0);
}

}  // namespace
