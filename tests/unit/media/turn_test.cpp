// Turned clips: each sample lands where a counter-clockwise turn puts it, in
// every layout (bottom-up RGB24, odd 4:2:0, 16-bit words), and four quarter
// turns give the frame back.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frameserver/environment.h"
#include "media/turn.h"
#include "support/clips.h"
#include "video_test_support.h"

namespace vorlix::media {
namespace {

using testing::FramesClip;
using testing::plane_bytes;
using vorlix::test::video_info;

// A frame whose every sample byte is distinct (modulo 251) per plane.
PClip numbered_clip(int pixel_type, int width, int height, IScriptEnvironment* env) {
  const VideoInfo vi = video_info(pixel_type, width, height);
  PVideoFrame f = env->NewVideoFrame(vi);
  const PixelLayout& l = *vi.Layout();
  for (int i = 0; i < l.num_planes; ++i) {
    const int plane = l.planes[i].selector;
    for (int y = 0; y < f->GetHeight(plane); ++y)
      for (int x = 0; x < f->GetRowSize(plane); ++x)
        f->GetWritePtr(plane)[y * f->GetPitch(plane) + x] = static_cast<unsigned char>((i * 97 + y * 31 + x) % 251);
  }
  return new FramesClip(vi, {f});
}

// The bytes of the sample at picture position (x, y) of plane i, counting
// rows from the picture's top (RGB24 is stored bottom row first).
std::vector<uint8_t> sample(const PVideoFrame& f, const VideoInfo& vi, int i, int x, int y) {
  const PixelLayout& l = *vi.Layout();
  const int plane = l.planes[i].selector;
  const int bytes = l.planes[i].pixel_bytes;
  const int row = l.bottom_up ? f->GetHeight(plane) - 1 - y : y;
  const unsigned char* p = f->GetReadPtr(plane) + row * f->GetPitch(plane) + x * bytes;
  return {p, p + bytes};
}

TEST(Turn, SamplesLandWhereACounterClockwiseTurnPutsThem) {
  fs::Environment env;
  struct Case {
    const char* what;
    int pixel_type, width, height;
  } cases[] = {
      {"RGB24, bottom row first", CS_BGR24, 5, 3},
      {"4:2:0 of odd size", CS_YV12, 7, 5},
      {"10-bit 4:2:0", CS_YUV420P10, 6, 4},
      {"planar RGB 16", CS_RGBP16, 3, 2},
      {"grey", CS_Y8, 1, 4},
  };
  for (const Case& c : cases) {
    for (int degrees : {90, 180, 270}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(degrees));
      const PClip source = numbered_clip(c.pixel_type, c.width, c.height, &env);
      const PClip turned = turn_clip(source, degrees, {});
      const VideoInfo& in = source->GetVideoInfo();
      const VideoInfo& out = turned->GetVideoInfo();
      ASSERT_EQ(out.pixel_type, in.pixel_type);
      ASSERT_EQ(out.width, degrees == 180 ? in.width : in.height);
      ASSERT_EQ(out.height, degrees == 180 ? in.height : in.width);
      const PVideoFrame a = source->GetFrame(0, &env), b = turned->GetFrame(0, &env);
      const PixelLayout& l = *in.Layout();
      for (int i = 0; i < l.num_planes; ++i) {
        const int iw = l.plane_width(i, in.width), ih = l.plane_height(i, in.height);
        for (int y = 0; y < l.plane_height(i, out.height); ++y)
          for (int x = 0; x < l.plane_width(i, out.width); ++x) {
            const int sx = degrees == 90 ? iw - 1 - y : degrees == 180 ? iw - 1 - x : y;
            const int sy = degrees == 90 ? x : degrees == 180 ? ih - 1 - y : ih - 1 - x;
            ASSERT_EQ(sample(b, out, i, x, y), sample(a, in, i, sx, sy)) << "plane " << i << " at " << x << "," << y;
          }
      }
      // Turned on round to a whole turn, the frame comes back.
      PClip round = turned;
      for (int t = degrees; t % 360 != 0; t += degrees) round = turn_clip(round, degrees, {});
      const PVideoFrame back = round->GetFrame(0, &env);
      for (int i = 0; i < l.num_planes; ++i)
        EXPECT_EQ(plane_bytes(back, l.planes[i].selector), plane_bytes(a, l.planes[i].selector));
    }
  }
}

// 4:2:2 turned a quarter would be 4:4:0: it is turned at 4:4:4 and comes
// back in its own format, its luma moved exactly.
TEST(Turn, ChromaSubsampledOneWayKeepsItsFormat) {
  fs::Environment env;
  const PClip source = numbered_clip(CS_YV16, 6, 4, &env);
  const PClip turned = turn_clip(source, 90, picture_colour());
  const VideoInfo& out = turned->GetVideoInfo();
  EXPECT_EQ(out.pixel_type, CS_YV16);
  EXPECT_EQ(out.width, 4);
  EXPECT_EQ(out.height, 6);
  const PVideoFrame a = source->GetFrame(0, &env), b = turned->GetFrame(0, &env);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(b->GetReadPtr(PLANAR_Y)[y * b->GetPitch(PLANAR_Y) + x],
                a->GetReadPtr(PLANAR_Y)[x * a->GetPitch(PLANAR_Y) + (5 - y)]);
  EXPECT_THROW(turn_clip(source, 45, {}), std::invalid_argument);
}

}  // namespace
}  // namespace vorlix::media
