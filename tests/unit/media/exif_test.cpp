/*
 * Checks how an image's orientation is read from an Exif block, rewritten in place and applied to
 * pixels. Blocks are built in memory as byte strings, so each malformed case differs from a good
 * one in a single detail. The rewriting test reads its result back through the same reader as the
 * first test, while the pixel test works on a small picture alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/kinds/exif.h"

namespace vorlix::media::test {
namespace {

// Little-endian TIFF with one IFD0 entry: tag, type, count, value.
std::string tiff(unsigned tag, unsigned type, unsigned count, unsigned value, unsigned ifd_offset = 8) {
  // Takes values up to 0xffff, since the high byte is not masked; u32 splits its value in two to
  // keep to that.
  auto u16 = [](unsigned v) { return std::string{char(v & 255), char(v >> 8)}; };
  auto u32 = [&](unsigned v) { return u16(v & 0xffff) + u16(v >> 16); };
  // The directory always sits at byte 8, right after the header, so another ifd_offset changes
  // only the pointer to it. The entry fills bytes 10 to 21, its value starting at 18, which is
  // where a cut to 18 bytes ends.
  return std::string("II*\0", 4) + u32(ifd_offset) + u16(1) + u16(tag) + u16(type) + u32(count) + u32(value) + u32(0);
}

int orientation_of(const std::string& b) {
  return exif_orientation(reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

// Malformed blocks must read as 1, so the good ones hold 6 or 8 to tell a real read from the
// fallback. The wrapping offset matters because 0xfffffff0 plus the directory's 18 bytes is 2 in
// 32-bit arithmetic, which would pass a plain bounds check.
TEST(Exif, OrientationIsReadOnlyWhenWellFormed) {
  const std::string good = tiff(0x0112, 3, 1, 6);
  struct Case {
    const char* what;
    std::string block;
    int want;
  } cases[] = {
      {"little-endian", good, 6},
      {"behind a JPEG's Exif prefix", std::string("Exif\0\0", 6) + good, 6},
      {"big-endian", std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x08\0\0\0\0\0\0", 26), 8},
      {"another tag only", tiff(0x0110, 3, 1, 6), 1},
      {"not a SHORT", tiff(0x0112, 4, 1, 6), 1},
      {"two values", tiff(0x0112, 3, 2, 6), 1},
      {"out of range", tiff(0x0112, 3, 1, 9), 1},
      {"zero", tiff(0x0112, 3, 1, 0), 1},
      {"IFD beyond the block", tiff(0x0112, 3, 1, 6, 4000), 1},
      {"IFD offset wrapping", tiff(0x0112, 3, 1, 6, 0xfffffff0u), 1},
      {"entry cut short", good.substr(0, 18), 1},
      {"no TIFF header", "JFIF" + good.substr(4), 1},
      {"empty", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(orientation_of(c.block), c.want);
  }
}

// Rewriting the orientation touches its two bytes only, in the block's own
// byte order, and leaves a block without a well-formed one as it was.
TEST(Exif, OrientationIsRewrittenInPlaceOnlyWhereWellFormed) {
  struct Case {
    const char* what;
    std::string block;
    bool rewritten;
  } cases[] = {
      {"little-endian", tiff(0x0112, 3, 1, 6), true},
      {"big-endian", std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x08\0\0\0\0\0\0", 26), true},
      {"another tag only", tiff(0x0110, 3, 1, 6), false},
      {"not a SHORT", tiff(0x0112, 4, 1, 6), false},
      {"entry cut short", tiff(0x0112, 3, 1, 6).substr(0, 18), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> block(c.block.begin(), c.block.end());
    EXPECT_EQ(set_exif_orientation(block, 1), c.rewritten);
    const std::string after(block.begin(), block.end());
    // Reading these back would prove nothing, as they give 1 either way; the bytes are compared
    // instead.
    if (!c.rewritten) {
      EXPECT_EQ(after, c.block);
      continue;
    }
    EXPECT_EQ(orientation_of(after), 1);
    int changed = 0;
    for (std::size_t i = 0; i < after.size(); ++i) changed += after[i] != c.block[i];
    EXPECT_EQ(changed, 1);  // 6 or 8 to 1: the low byte alone
  }
}

TEST(Exif, TurnsAreTheirInversesAndKeepEveryPixel) {
  // A 3x2 picture of distinct pixels.
  Picture image;
  image.width = 3;
  image.height = 2;
  // 3 x 2 pixels of 3 bytes, all 18 values different, so a misplaced pixel or swapped channel
  // shows.
  for (int i = 0; i < 18; ++i) image.rgb.push_back(static_cast<uint8_t>(i));
  // The orientation that undoes each one.
  const int inverse[] = {0, 1, 2, 3, 4, 5, 8, 7, 6};
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    Picture turned = image;
    apply_orientation(turned, o);
    // Orientations 5 to 8 swap the sides, so 3x2 becomes 2x3.
    EXPECT_EQ(turned.width, o >= 5 ? 2 : 3);
    EXPECT_EQ(turned.rgb.size(), image.rgb.size());
    if (o > 1) {
      EXPECT_NE(turned.rgb, image.rgb);
    }
    apply_orientation(turned, inverse[o]);
    EXPECT_EQ(turned.width, 3);
    EXPECT_EQ(turned.rgb, image.rgb);
  }
}

}  // namespace
}  // namespace vorlix::media::test
