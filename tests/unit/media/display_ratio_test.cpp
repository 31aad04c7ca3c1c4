// A resize keeps the display aspect: the new sample aspect ratio is what
// libavutil's rational arithmetic gives (as ffmpeg's scale computes it),
// whether the result is exact in 16-bit terms or must be approximated.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/rational.h>
}

#include "media/media.h"

namespace vorlix::media {
namespace {

VideoInfo sized(int width, int height) {
  VideoInfo vi{};
  vi.width = width;
  vi.height = height;
  return vi;
}

TEST(DisplayAspect, ResizedSampleAspectIsLibavutilsRational) {
  struct Case {
    unsigned sar_num, sar_den;
    int from_w, from_h, to_w, to_h;
  };
  const Case cases[] = {
      {16, 15, 720, 576, 1440, 1080},          // PAL DV to square pixels
      {10, 11, 720, 480, 360, 240},            // halved: the ratio stays
      {1, 1, 1920, 1080, 1280, 1080},          // squeezed
      {65521, 65519, 3, 1, 1, 1},              // exact in 32 bits, not in 16: approximated
      {65521, 65519, 1919, 1079, 1000, 999},   // not even in 32 bits
      {4000000, 3999999, 7919, 7907, 13, 11},  // past INT_MAX in the first step
      {3000000000u, 7, 640, 480, 320, 240},    // a term past INT_MAX
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sar_num << ":" << c.sar_den << " " << c.from_w << "x" << c.from_h << " -> "
                                    << c.to_w << "x" << c.to_h);
    AVRational sar = av_mul_q(AVRational{static_cast<int>(c.sar_num), static_cast<int>(c.sar_den)},
                              av_make_q(c.from_w, c.from_h));
    sar = av_div_q(sar, av_make_q(c.to_w, c.to_h));
    int num = 0, den = 0;
    av_reduce(&num, &den, sar.num, sar.den, 65535);
    const bool changes = num > 0 && den > 0;

    StreamMeta meta;
    meta.sar_num = c.sar_num;
    meta.sar_den = c.sar_den;
    keep_display_aspect(&meta, sized(c.from_w, c.from_h), sized(c.to_w, c.to_h));
    EXPECT_EQ(meta.sar_num, changes ? static_cast<unsigned>(num) : c.sar_num);
    EXPECT_EQ(meta.sar_den, changes ? static_cast<unsigned>(den) : c.sar_den);
  }
}

}  // namespace
}  // namespace vorlix::media
