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
    EXPECT_EQ(PlaneSlot(f.planes[0].selector), 0);
    EXPECT_EQ(f.planes[0].log2_w, 0);
    EXPECT_EQ(f.planes[0].log2_h, 0);
    std::set<int> slots;
    for (int i = 0; i < f.num_planes; ++i) {
      EXPECT_TRUE(slots.insert(PlaneSlot(f.planes[i].selector)).second) << "two planes behind one slot";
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
      // Deeper samples take two bytes; 4:2:2 halves the width only, 4:4:4 nothing.
      {CS_YUV420P10, 9, 7, PLANAR_Y, 18, 7}, {CS_YUV420P10, 9, 7, PLANAR_U, 8, 3},
      {CS_YV16, 9, 7, PLANAR_V, 4, 7},       {CS_YUV422P16, 9, 7, PLANAR_U, 8, 7},
      {CS_YV24, 9, 7, PLANAR_U, 9, 7},       {CS_YUV444P12, 9, 7, PLANAR_V, 18, 7},
      {CS_Y8, 9, 7, 0, 9, 7},                {CS_Y16, 9, 7, PLANAR_Y, 18, 7},
      // Planar RGB: G first, B and R where U and V sit.
      {CS_RGBP, 9, 7, PLANAR_G, 9, 7},       {CS_RGBP16, 9, 7, PLANAR_B, 18, 7}, {CS_RGBP16, 9, 7, PLANAR_R, 18, 7},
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
  EXPECT_EQ(FindPixelLayout(CS_Y10)->plane_index(PLANAR_U), -1);
}

// The values later frame servers of this family give these formats, so that
// a plugin built for one of them reads them alike; the five of the first
// generation keep theirs.
TEST(PixelLayouts, FormatValuesAreTheFamilys) {
  struct Case {
    int pixel_type;
    unsigned value;
    const char* name;
    int bits, size, components;
  } cases[] = {
      {CS_BGR24, 0x50000001u, "RGB24", 8, 1, 3},         {CS_YV12, 0xA0000008u, "YV12", 8, 1, 3},
      {CS_I420, 0xA0000010u, "I420", 8, 1, 3},           {CS_YV16, 0xA0000308u, "YV16", 8, 1, 3},
      {CS_YV24, 0xA000030Bu, "YV24", 8, 1, 3},           {CS_Y8, 0xE0000000u, "Y8", 8, 1, 1},
      {CS_YUV420P10, 0xA0050008u, "YUV420P10", 10, 2, 3}, {CS_YUV420P12, 0xA0060008u, "YUV420P12", 12, 2, 3},
      {CS_YUV420P14, 0xA0070008u, "YUV420P14", 14, 2, 3}, {CS_YUV420P16, 0xA0010008u, "YUV420P16", 16, 2, 3},
      {CS_YUV422P10, 0xA0050308u, "YUV422P10", 10, 2, 3}, {CS_YUV444P16, 0xA001030Bu, "YUV444P16", 16, 2, 3},
      {CS_Y10, 0xE0050000u, "Y10", 10, 2, 1},            {CS_Y16, 0xE0010000u, "Y16", 16, 2, 1},
      {CS_RGBP, 0x90000001u, "RGBP", 8, 1, 3},           {CS_RGBP16, 0x90010001u, "RGBP16", 16, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<unsigned>(c.pixel_type), c.value);
    EXPECT_EQ(FormatName(c.pixel_type), c.name);
    VideoInfo vi;
    vi.pixel_type = c.pixel_type;
    EXPECT_EQ(vi.BitsPerComponent(), c.bits);
    EXPECT_EQ(vi.ComponentSize(), c.size);
    EXPECT_EQ(vi.NumComponents(), c.components);
  }
}

TEST(PixelLayouts, FormatQuestionsTellTheDeeperFormatsApart) {
  auto info = [](int pixel_type) {
    VideoInfo vi;
    vi.pixel_type = pixel_type;
    return vi;
  };
  // Every 4:2:0, 4:2:2 and 4:4:4 value holds YV12's bits; only 8-bit 4:2:0 is YV12.
  EXPECT_TRUE(info(CS_YV12).IsYV12());
  EXPECT_TRUE(info(CS_I420).IsYV12());
  for (int t : {CS_YUV420P10, CS_YV16, CS_YV24, CS_YUV444P16}) EXPECT_FALSE(info(t).IsYV12()) << FormatName(t);
  EXPECT_TRUE(info(CS_YUV420P10).Is420());
  EXPECT_TRUE(info(CS_YV12).Is420());
  EXPECT_TRUE(info(CS_YUV422P12).Is422());
  EXPECT_FALSE(info(CS_YUV422P12).Is420());
  EXPECT_TRUE(info(CS_YV24).Is444());
  EXPECT_FALSE(info(CS_RGBP).Is444());
  EXPECT_TRUE(info(CS_Y12).IsY());
  EXPECT_FALSE(info(CS_Y12).Is444());
  EXPECT_FALSE(info(CS_YV12).IsY());
  EXPECT_TRUE(info(CS_RGBP16).IsPlanarRGB());
  EXPECT_FALSE(info(CS_RGBP16).IsRGB24());
  EXPECT_FALSE(info(CS_BGR24).IsPlanarRGB());
  EXPECT_EQ(info(CS_YV16).GetPlaneWidthSubsampling(PLANAR_U), 1);
  EXPECT_EQ(info(CS_YV16).GetPlaneHeightSubsampling(PLANAR_U), 0);
  EXPECT_EQ(info(CS_YUV420P16).GetPlaneHeightSubsampling(PLANAR_V), 1);
  EXPECT_EQ(info(CS_YUV420P16).BytesPerPixel(), 2);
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
