// The pool of pass buffers: a buffer handed back is taken again by the next
// pass of about its size, never by one much smaller; small ones are not kept.
#include <gtest/gtest.h>

#include <cstring>

#include "restore/buffer_pool.h"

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

}  // namespace
}  // namespace vorlix
