// The ffmpeg arguments that carry a source's other streams to an output, and
// the notes of what an output's container cannot hold as the source has it.
// Bitmap subtitles are described here rather than made: ffmpeg encodes them
// only from bitmaps, which no source of its own gives.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <algorithm>
#include <string>
#include <vector>

#include "media/kinds/footage.h"

namespace vorlix::media {
namespace {

bool maps(const FootageArgs& a, const std::string& stream) {
  for (std::size_t i = 0; i + 1 < a.output.size(); ++i)
    if (a.output[i] == "-map" && a.output[i + 1] == stream) return true;
  return false;
}

TEST(FootageArgs, SubtitlesAnOutputCannotHoldAreLeftOutAndSaid) {
  Footage f;
  f.path = "source.mkv";
  f.frame_times = {0.0, 0.04};
  f.end_time = 0.08;
  f.streams = {{false, AV_CODEC_ID_HDMV_PGS_SUBTITLE, false, nullptr}, {false, AV_CODEC_ID_SUBRIP, true, nullptr}};
  f.subtitle_streams = 2;
  const struct {
    const char* output;
    bool bitmap_kept;
    std::vector<std::string> notes;
  } cases[] = {
      {"out.mkv", true, {}},
      // MP4 takes text as mov_text, and no Blu-ray bitmaps.
      {"out.mp4", false, {"hdmv_pgs_subtitle subtitles cannot go into 'out.mp4': they are left out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const FootageArgs a = footage_args(f, 0, 1, c.output, true);
    EXPECT_EQ(maps(a, "1:s:0"), c.bitmap_kept);
    EXPECT_TRUE(maps(a, "1:s:1"));
    std::vector<std::string> notes;
    for (const FootageArgs::Note& n : a.notes) {
      EXPECT_FALSE(n.audio);
      notes.push_back(n.text);
    }
    EXPECT_EQ(notes, c.notes);
  }
}

}  // namespace
}  // namespace vorlix::media
