// The pool of pass buffers: a buffer handed back is taken again by the next
// pass of about its size, never by one much smaller; small ones are not kept;
// a host going away hands the idle ones back and leaves those in use alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "restore/buffer_pool.h"
#include "support/threaded_test.h"

namespace vorlix {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(BufferPool, NextPassOfTheSameSizeTakesTheBufferAgain) {
  const size_t idle_before = pooled_idle_bytes();
  std::byte* first;
  {
    PooledBuffer b(4 * kMiB);
    first = b.as<std::byte>();
    std::memset(first, 1, 4 * kMiB);  // all of it is usable
  }
  EXPECT_EQ(pooled_idle_bytes(), idle_before + 4 * kMiB);
  {
    PooledBuffer again(3 * kMiB);  // smaller, but more than half
    EXPECT_EQ(again.as<std::byte>(), first);
    EXPECT_EQ(pooled_idle_bytes(), idle_before);
    // A quarter the size (a chroma plane beside the luma one) gets its own.
    PooledBuffer quarter(kMiB);
    EXPECT_NE(quarter.as<std::byte>(), first);
    // Larger than any idle one: its own.
    PooledBuffer larger(5 * kMiB);
    EXPECT_NE(larger.as<std::byte>(), first);
  }
  EXPECT_EQ(pooled_idle_bytes(), idle_before + 10 * kMiB);  // 4 + 1 + 5
}

TEST(BufferPool, MovedBufferIsHandedBackOnce) {
  const size_t idle_before = pooled_idle_bytes();
  {
    PooledBuffer a(64 * kMiB);
    std::byte* const p = a.as<std::byte>();
    PooledBuffer b(std::move(a));
    PooledBuffer c;
    c = std::move(b);
    EXPECT_EQ(c.as<std::byte>(), p);
    EXPECT_EQ(pooled_idle_bytes(), idle_before);
  }
  EXPECT_EQ(pooled_idle_bytes(), idle_before + 64 * kMiB);
}

TEST(BufferPool, SmallBuffersAreNotKept) {
  const size_t idle_before = pooled_idle_bytes();
  { PooledBuffer small(4096); }
  EXPECT_EQ(pooled_idle_bytes(), idle_before);
}

// Older than the age from which release_idle_buffers() drops a buffer.
void let_age() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

THREADED_TEST(BufferPool, ReleaseHandsBackTheIdleBuffersAndLeavesThoseInUse) {
  // What earlier tests left is old now and goes with the rest.
  let_age();
  // Idle buffers of odd sizes, touched wholly or in part (pages nobody
  // touched are not resident), enough of them for a team of several; and
  // one in use, whose bytes must survive.
  struct Case {
    size_t bytes, touched;
  } idle[] = {{24 * kMiB, 24 * kMiB}, {9 * kMiB + 123, 5 * kMiB + 7}, {200001, 200001}, {33 * kMiB, 0},
              {12 * kMiB + 4095, 12 * kMiB + 4095}};
  PooledBuffer held(20 * kMiB);
  std::byte* const held_at = held.as<std::byte>();
  std::memset(held_at, 0x5A, 20 * kMiB);
  {
    std::vector<PooledBuffer> buffers;
    for (const Case& c : idle) {
      buffers.emplace_back(c.bytes);
      std::memset(buffers.back().as<std::byte>(), 0xA5, c.touched);
    }
  }
  ASSERT_GE(pooled_idle_bytes(), 70 * kMiB);
  let_age();
  release_idle_buffers();
  EXPECT_EQ(pooled_idle_bytes(), 0u);
  EXPECT_TRUE(std::all_of(held_at, held_at + 20 * kMiB, [](std::byte b) { return b == std::byte{0x5A}; }));
  // The allocator's heap is whole: small blocks beside the freed buffers
  // come and go.
  {
    std::vector<std::unique_ptr<char[]>> small;
    for (int i = 0; i < 1000; ++i) small.emplace_back(new char[1 + i * 97]());
  }
  { PooledBuffer gone(std::move(held)); }
  EXPECT_EQ(pooled_idle_bytes(), 20 * kMiB);
  PooledBuffer again(20 * kMiB);
  EXPECT_EQ(again.as<std::byte>(), held_at);
  EXPECT_TRUE(std::all_of(held_at, held_at + 20 * kMiB, [](std::byte b) { return b == std::byte{0x5A}; }));
}

}  // namespace
}  // namespace vorlix
