// Fields taken apart and woven back: each field holds every other picture
// row (counted from the picture's top, whatever the frame's row order), and
// weaving gives the frames back byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frameserver/environment.h"
#include "media/fields.h"
#include "support/clips.h"
#include "video_test_support.h"

namespace vorlix::media {
namespace {

using testing::FramesClip;
using testing::plane_bytes;
using vorlix::test::video_info;

// Two frames whose every row is numbered: the row's picture index (from the
// top) plus 100 for the second frame, in every sample of it.
PClip numbered_rows(int pixel_type, int width, int height, IScriptEnvironment* env) {
  const VideoInfo vi = video_info(pixel_type, width, height, 2);
  std::vector<PVideoFrame> frames;
  const PixelLayout& l = *vi.Layout();
  for (int n = 0; n < 2; ++n) {
    PVideoFrame f = env->NewVideoFrame(vi);
    for (int i = 0; i < l.num_planes; ++i) {
      const int plane = l.planes[i].selector, rows = f->GetHeight(plane);
      for (int y = 0; y < rows; ++y) {
        unsigned char* row = f->GetWritePtr(plane) + (l.bottom_up ? rows - 1 - y : y) * f->GetPitch(plane);
        for (int x = 0; x < f->GetRowSize(plane); ++x) row[x] = static_cast<unsigned char>(y + 100 * n);
      }
    }
    frames.push_back(f);
  }
  return new FramesClip(vi, frames);
}

TEST(Fields, EachFieldHoldsItsRowsAndWeavingGivesTheFramesBack) {
  fs::Environment env;
  struct Case {
    const char* what;
    int pixel_type, width, height;
  } cases[] = {{"RGB24, bottom row first", CS_BGR24, 3, 6}, {"4:2:0", CS_YV12, 4, 8},
               {"16-bit 4:4:4", CS_YUV444P16, 2, 4}, {"grey", CS_Y8, 1, 2}};
  for (const Case& c : cases) {
    for (const bool top_first : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (top_first ? ", top first" : ", bottom first"));
      const PClip source = numbered_rows(c.pixel_type, c.width, c.height, &env);
      const PClip fields = separate_fields(source, top_first);
      const VideoInfo& fv = fields->GetVideoInfo();
      ASSERT_EQ(fv.height, c.height / 2);
      ASSERT_EQ(fv.num_frames, 4);
      EXPECT_EQ(fv.fps_numerator * source->GetVideoInfo().fps_denominator,
                2 * source->GetVideoInfo().fps_numerator * fv.fps_denominator);
      const PixelLayout& l = *fv.Layout();
      for (int n = 0; n < 4; ++n) {
        // Field 2k + 1 is the later one: the bottom for a top-first clip.
        const int parity = (n % 2 == 0) == top_first ? 0 : 1;
        const PVideoFrame f = fields->GetFrame(n, &env);
        for (int i = 0; i < l.num_planes; ++i) {
          const int plane = l.planes[i].selector, rows = f->GetHeight(plane);
          for (int y = 0; y < rows; ++y) {
            const unsigned char* row = f->GetReadPtr(plane) + (l.bottom_up ? rows - 1 - y : y) * f->GetPitch(plane);
            ASSERT_EQ(row[0], 2 * y + parity + 100 * (n / 2)) << "field " << n << " plane " << i << " row " << y;
          }
        }
      }
      const PClip woven = weave_fields(fields, top_first);
      EXPECT_EQ(woven->GetVideoInfo().height, c.height);
      EXPECT_EQ(woven->GetVideoInfo().num_frames, 2);
      EXPECT_EQ(woven->GetVideoInfo().fps_numerator, source->GetVideoInfo().fps_numerator);
      EXPECT_EQ(woven->GetVideoInfo().fps_denominator, source->GetVideoInfo().fps_denominator);
      for (int n = 0; n < 2; ++n)
        for (int i = 0; i < l.num_planes; ++i)
          EXPECT_EQ(plane_bytes(woven->GetFrame(n, &env), l.planes[i].selector),
                    plane_bytes(source->GetFrame(n, &env), l.planes[i].selector));
    }
  }
  // 4:2:0 fields need whole chroma rows: a height of 6 has none to share.
  EXPECT_THROW(separate_fields(numbered_rows(CS_YV12, 4, 6, &env), true), std::runtime_error);
}

}  // namespace
}  // namespace vorlix::media
