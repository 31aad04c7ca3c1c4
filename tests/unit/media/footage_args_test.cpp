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

bool has_words(const std::vector<std::string>& args, const std::vector<std::string>& words) {
  return std::search(args.begin(), args.end(), words.begin(), words.end()) != args.end();
}

// Cover art is copied only where the muxer writes it as cover art, after the
// user's arguments and from before a cut; attached files go into Matroska.
// Elsewhere each is said to be left out, whatever the user's arguments say.
TEST(FootageArgs, CoverArtAndAttachedFilesGoWhereTheContainerHoldsThem) {
  Footage f;
  f.path = "source.mkv";
  f.frame_times = {0.0, 0.04, 0.08};
  f.end_time = 0.12;
  f.covers = {{3, AV_CODEC_ID_PNG}};
  f.attachments = {{4, AV_CODEC_ID_TTF}, {5, AV_CODEC_ID_OTF}};
  const struct {
    const char* output;
    bool cover_kept, files_kept;
  } cases[] = {{"out.mp4", true, false}, {"out.m4v", true, false}, {"out.mkv", false, true},
               {"out.mov", false, false}, {"out.avi", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Frames 1 to 2: a cut.
    const FootageArgs a = footage_args(f, 1, 2, c.output, true);
    EXPECT_EQ(has_words(a.covers, {"-map", "1:3", "-c:v:1", "copy", "-copypriorss:v:1", "1"}), c.cover_kept);
    EXPECT_EQ(a.covers.empty(), !c.cover_kept);
    EXPECT_EQ(maps(a, "1:4") && maps(a, "1:5") && has_words(a.output, {"-c:t", "copy"}), c.files_kept);
    std::vector<std::string> notes;
    for (const FootageArgs::Note& n : a.notes) {
      EXPECT_TRUE(n.attached);
      notes.push_back(n.text);
    }
    std::vector<std::string> expected;
    if (!c.cover_kept)
      expected.push_back("the source's cover art (png) cannot go into '" + std::string(c.output) + "': it is left out");
    if (!c.files_kept)
      expected.push_back("the source's attached files (ttf, otf) cannot go into '" + std::string(c.output) +
                         "': they are left out");
    EXPECT_EQ(notes, expected);
  }
  // --no-audio takes none of them, and says nothing.
  const FootageArgs quiet = footage_args(f, 0, 2, "out.mp4", false);
  EXPECT_TRUE(quiet.covers.empty());
  EXPECT_TRUE(quiet.notes.empty());
}

}  // namespace
}  // namespace vorlix::media
