// The one table of formats: what a decoder's stored format is delivered as,
// with the stored formats described by libavutil's own descriptors, and the
// Y4M sitings both ways.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <string>

#include "host/avisynth.h"
#include "media/colour/colour.h"
#include "media/colour/formats.h"

namespace vorlix::media {
namespace {

StoredShape shape_of(const char* av_name) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(av_get_pix_fmt(av_name));
  EXPECT_NE(d, nullptr) << av_name;
  StoredShape s;
  if (!d) return s;
  s.rgb = (d->flags & AV_PIX_FMT_FLAG_RGB) != 0;
  s.grey = d->nb_components <= 2;
  s.planar = (d->flags & AV_PIX_FMT_FLAG_PLANAR) != 0;
  s.log2_chroma_w = d->log2_chroma_w;
  s.log2_chroma_h = d->log2_chroma_h;
  s.bits = d->comp[0].depth;
  return s;
}

TEST(Formats, AStoredFormatIsHeldWithoutLossOrNotAtAll) {
  const struct {
    const char* stored;
    int expected;
  } cases[] = {
      {"yuv420p", CS_YV12},          // the first 4:2:0 8-bit row, not I420
      {"yuvj420p", CS_YV12},         // full-range JPEG chroma is the same planes
      {"yuv420p9le", CS_YUV420P10},  // the next depth up
      {"yuv422p10be", CS_YUV422P10},
      {"yuv444p12le", CS_YUV444P12},
      {"yuv420p16le", CS_YUV420P16},
      {"gray", CS_Y8},
      {"ya8", CS_Y8},                // grey with alpha: alpha is dropped
      {"gray9le", CS_Y10},
      {"gray14le", CS_Y14},
      {"rgb24", CS_BGR24},           // packed 8-bit RGB of any order
      {"bgr0", CS_BGR24},
      {"rgb565le", CS_BGR24},
      {"gbrp", CS_RGBP},             // planar 8-bit RGB stays planar
      {"gbrp10le", CS_RGBP10},
      {"rgb48le", CS_RGBP16},        // deep packed RGB goes planar
      {"gbrap12le", CS_RGBP12},
      {"yuva420p", CS_YV12},
      {"yuv411p", 0},                // subsamplings no row has
      {"yuv440p", 0},
      {"yuv410p", 0},
      {"gbrpf32le", 0},              // deeper than 16 bits (and float, refused before)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(pixel_type_holding(shape_of(c.stored)), c.expected);
  }
}

TEST(Formats, Y4mSitingsReadAndWrittenAlike) {
  const struct {
    const char* tag;
    int location;
    bool full;
  } cases[] = {
      {"420jpeg", kChromaCenter, true},
      {"420", kChromaCenter, true},
      {"420mpeg2", kChromaLeft, false},
      {"420paldv", kChromaTopLeft, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const Y4mSiting* s = y4m_siting(c.tag);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->chroma_location, c.location);
    EXPECT_EQ(s->full_range, c.full);
    EXPECT_EQ(pixel_type_of_y4m(c.tag), CS_YV12);
    // Written back, a location gives a tag that reads as that location.
    EXPECT_EQ(y4m_siting(y4m_siting_of(c.location).y4m)->chroma_location, c.location);
  }
  EXPECT_EQ(y4m_siting("444"), nullptr);
  EXPECT_EQ(y4m_siting(""), nullptr);
  // A location no siting has is written as C420jpeg.
  EXPECT_STREQ(y4m_siting_of(0).y4m, "420jpeg");
  EXPECT_STREQ(y4m_siting_of(kChromaCenter).y4m, "420jpeg");
}

}  // namespace
}  // namespace vorlix::media
