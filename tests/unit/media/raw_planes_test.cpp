// The planes of a frame as files store a picture: component order, top row
// first, for every layout.
#include "media/colour/raw_planes.h"

#include "media_test_util.h"

namespace vorlix::media::test {
namespace {

// Every sample numbered by its plane selector, picture row and column, written
// through the frame's own accessors in buffer order.
PVideoFrame numbered_frame(const VideoInfo& vi) {
  PVideoFrame f = env().NewVideoFrame(vi);
  const PixelLayout& layout = *vi.Layout();
  for (int p = 0; p < layout.num_planes; ++p) {
    const int sel = layout.planes[p].selector;
    const int h = f->GetHeight(sel);
    for (int y = 0; y < h; ++y) {
      const int picture_row = layout.bottom_up ? h - 1 - y : y;
      unsigned char* row = f->GetWritePtr(sel) + static_cast<std::ptrdiff_t>(y) * f->GetPitch(sel);
      for (int x = 0; x < f->GetRowSize(sel); ++x) row[x] = static_cast<unsigned char>(sel * 40 + picture_row * 8 + x);
    }
  }
  return f;
}

TEST(RawPlanes, ComponentOrderTopRowFirstForEveryFormat) {
  struct Case {
    int pixel_type, width, height;
    std::vector<int> selectors;  // the planes in file order
  } cases[] = {
      {CS_BGR24, 3, 4, {0}},
      {CS_YV12, 6, 4, {PLANAR_Y, PLANAR_U, PLANAR_V}},  // the buffer holds Y, V, U
      {CS_I420, 6, 4, {PLANAR_Y, PLANAR_U, PLANAR_V}},
      {CS_YV12, 5, 3, {PLANAR_Y, PLANAR_U, PLANAR_V}},  // odd: chroma rounded down
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatName(c.pixel_type) + std::string(" ") + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    VideoInfo vi;
    vi.width = c.width;
    vi.height = c.height;
    vi.pixel_type = c.pixel_type;
    const PVideoFrame f = numbered_frame(vi);
    RawPlanes planes;
    ASSERT_TRUE(raw_planes(*f, vi, &planes));
    ASSERT_EQ(planes.count, static_cast<int>(c.selectors.size()));
    Bytes expected;
    for (int i = 0; i < planes.count; ++i) {
      const int sel = c.selectors[i];
      EXPECT_EQ(planes.plane[i].row_size, f->GetRowSize(sel));
      EXPECT_EQ(planes.plane[i].height, f->GetHeight(sel));
      for (int y = 0; y < f->GetHeight(sel); ++y) {
        for (int x = 0; x < f->GetRowSize(sel); ++x) {
          EXPECT_EQ(planes.plane[i].row(y)[x], sel * 40 + y * 8 + x) << "plane " << i << " row " << y;
          expected.push_back(static_cast<unsigned char>(sel * 40 + y * 8 + x));
        }
      }
    }
    Bytes appended = {0xAA};
    ASSERT_TRUE(append_raw_picture(*f, vi, appended));
    expected.insert(expected.begin(), 0xAA);
    EXPECT_EQ(appended, expected);
  }
}

TEST(RawPlanes, AFrameSmallerThanItsClipIsRefused) {
  VideoInfo small;
  small.width = 4;
  small.height = 2;
  small.pixel_type = CS_BGR24;
  const PVideoFrame f = env().NewVideoFrame(small);
  VideoInfo big = small;
  big.height = 3;
  RawPlanes planes;
  EXPECT_FALSE(raw_planes(*f, big, &planes));
  Bytes out = {1, 2};
  EXPECT_FALSE(append_raw_picture(*f, big, out));
  EXPECT_EQ(out, (Bytes{1, 2}));
}

}  // namespace
}  // namespace vorlix::media::test
