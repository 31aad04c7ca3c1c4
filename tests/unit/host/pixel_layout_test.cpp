// The pixel layouts: every entry must describe a frame the allocator, the
// host's checks and the frame path can all read, and every format has one name.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "host/avisynth.h"

namespace {

TEST(PixelLayouts, EveryEntryIsSelfConsistent) {
  std::set<int> types;
  for (const PixelLayout& f : kPixelLayouts) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(types.insert(f.pixel_type).second) << "two entries for one format";
    EXPECT_EQ(FindPixelLayout(f.pixel_type), &f);
    EXPECT_EQ(FormatName(f.pixel_type), f.name);
    ASSERT_GE(f.num_planes, 1);
    ASSERT_LE(f.num_planes, kMaxPlanes);
    ASSERT_GE(f.num_components, 1);
    ASSERT_LE(f.num_components, kMaxComponents);
    EXPECT_TRUE(f.bytes_per_sample == 1 || f.bytes_per_sample == 2);
    EXPECT_LE(f.bits_per_sample, 8 * f.bytes_per_sample);
    EXPECT_GT(f.bits_per_sample, 8 * (f.bytes_per_sample - 1));
    // The first plane is the one the accessors' default reaches, unsubsampled.
    EXPECT_TRUE(f.planes[0].selector == 0 || f.planes[0].selector == PLANAR_Y);
    EXPECT_EQ(f.planes[0].log2_w, 0);
    EXPECT_EQ(f.planes[0].log2_h, 0);
    std::set<int> selectors;
    for (int i = 0; i < f.num_planes; ++i) {
      const int s = f.planes[i].selector == 0 ? PLANAR_Y : f.planes[i].selector;
      EXPECT_TRUE(selectors.insert(s).second) << "two planes behind one selector";
      EXPECT_EQ(f.plane_index(f.planes[i].selector), i);
      EXPECT_GE(f.planes[i].pixel_bytes, f.bytes_per_sample);
    }
    std::set<int> used_planes;
    for (int i = 0; i < f.num_components; ++i) {
      SCOPED_TRACE("component " + std::to_string(i));
      const PixelComponent& c = f.components[i];
      ASSERT_GE(c.plane, 0);
      ASSERT_LT(c.plane, f.num_planes);
      used_planes.insert(c.plane);
      // A sample lies wholly inside its step, and the step is whole pixels.
      EXPECT_GE(c.offset, 0);
      EXPECT_LE(c.offset + f.bytes_per_sample, c.step);
      EXPECT_EQ(c.step % f.planes[c.plane].pixel_bytes, 0);
    }
    EXPECT_EQ(used_planes.size(), static_cast<std::size_t>(f.num_planes)) << "a plane without a component";
  }
}

TEST(PixelLayouts, PlaneShapesOfTheClassicFormats) {
  struct Case {
    int pixel_type, width, height, plane;
    int64_t row_size;
    int rows;
  } cases[] = {
      {CS_BGR24, 7, 5, PLANAR_Y, 21, 5},  {CS_BGR32, 7, 5, 0, 28, 5},       {CS_YUY2, 6, 2, 0, 12, 2},
      {CS_YV12, 9, 7, PLANAR_Y, 9, 7},    {CS_YV12, 9, 7, PLANAR_U, 4, 3},  {CS_YV12, 9, 7, PLANAR_V, 4, 3},
      {CS_I420, 1, 1, PLANAR_U, 0, 0},    {CS_I420, 2, 3, PLANAR_V, 1, 1},
      // A packed row of a huge width needs 64 bits.
      {CS_BGR32, 1 << 30, 1, 0, int64_t{4} << 30, 1},
  };
  for (const Case& c : cases) {
    const PixelLayout* f = FindPixelLayout(c.pixel_type);
    ASSERT_NE(f, nullptr);
    SCOPED_TRACE(std::string(f->name) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    const int i = f->plane_index(c.plane);
    ASSERT_GE(i, 0);
    EXPECT_EQ(f->plane_row_size(i, c.width), c.row_size);
    EXPECT_EQ(f->plane_height(i, c.height), c.rows);
  }
  EXPECT_EQ(FindPixelLayout(CS_BGR24)->plane_index(PLANAR_U), -1);
  EXPECT_EQ(FindPixelLayout(CS_YUY2)->plane_index(PLANAR_V), -1);
}

TEST(PixelLayouts, AFormatWithoutALayoutIsNamedByItsValue) {
  EXPECT_EQ(FindPixelLayout(CS_UNKNOWN), nullptr);
  EXPECT_EQ(FindPixelLayout(0x12345), nullptr);
  EXPECT_EQ(FormatName(0x12345), "colour format 0x00012345");
  EXPECT_EQ(FormatName(CS_UNKNOWN), "colour format 0x00000000");
  EXPECT_EQ(FormatName(-1), "colour format 0xFFFFFFFF");
  // Planar bits alone are not YV12.
  EXPECT_EQ(FormatName(CS_PLANAR | CS_YUV), "colour format 0xA0000000");
  VideoInfo vi;
  vi.pixel_type = 0x12345;
  vi.width = 10;
  EXPECT_EQ(vi.Layout(), nullptr);
  EXPECT_EQ(vi.RowSize(), 10);
  vi.pixel_type = CS_BGR24;
  EXPECT_EQ(vi.RowSize(), 30);
}

}  // namespace
