// Large buffers on huge pages: every size is usable and released the way it
// was allocated (a sanitizer build reports a mismatch), and one that spans a
// huge page starts on one, so that all its whole 2 MB pages can be huge.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "system/huge_pages.h"

namespace vorlix::sys {
namespace {

TEST(LargeBuffers, EverySizeIsUsableAndOneSpanningAHugePageStartsOnOne) {
  const std::size_t sizes[] = {0, 1, 4096, kHugePageBytes - 1, kHugePageBytes, 6220817};
  for (const std::size_t bytes : sizes) {
    SCOPED_TRACE(bytes);
    void* p = allocate_large(bytes);
    ASSERT_NE(p, nullptr);
    if (bytes >= kHugePageBytes) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kHugePageBytes, 0u);
    }
    if (bytes > 0) {
      auto* b = static_cast<unsigned char*>(p);
      std::memset(b, 0x5a, bytes);
      EXPECT_EQ(b[bytes - 1], 0x5a);
    }
    release_large(p, bytes);
  }
}

TEST(LargeBuffers, AMovedOwnerReleasesItsStorageOnce) {
  LargeBuffer a(3 * kHugePageBytes);
  std::byte* const p = a.get();
  std::memset(p, 1, 3 * kHugePageBytes);
  LargeBuffer b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), p);
  LargeBuffer c(16);
  c = std::move(b);  // the small one is released, the large one taken over
  EXPECT_EQ(c.get(), p);
}

}  // namespace
}  // namespace vorlix::sys
