// The host polices the plugin: a frame that does not have the size and format
// its clip declares fails the run, naming the frame, before anything is
// written.
#include <gtest/gtest.h>

#include <string>

#include "frameserver/environment.h"
#include "frameserver/errors.h"
#include "frameserver/scheduler.h"
#include "media/source_clip.h"
#include "support/clips.h"
#include "support/threaded_test.h"

namespace {

using vorlix::media::SourceClip;

// Clips of three frames.
VideoInfo info(int pixel_type, int width, int height) { return vorlix::test::video_info(pixel_type, width, height, 3); }

// Declares one VideoInfo and returns frames allocated for another from frame
// `from` on.
class LyingClip : public SourceClip {
 public:
  LyingClip(VideoInfo declared, VideoInfo made, int from) : SourceClip(declared), made_(made), from_(from) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override { return env->NewVideoFrame(n >= from_ ? made_ : vi); }

 private:
  VideoInfo made_;
  int from_;
};

THREADED_TEST(FrameShape, FramesUnlikeTheDeclaredClipFailTheRunNamingTheFrame) {
  struct Case {
    const char* what;
    VideoInfo declared, made;
    bool ok;
  } cases[] = {
      {"same YV12", info(CS_YV12, 8, 4), info(CS_YV12, 8, 4), true},
      {"I420 for YV12 (same layout)", info(CS_YV12, 8, 4), info(CS_I420, 8, 4), true},
      {"same RGB24", info(CS_BGR24, 5, 3), info(CS_BGR24, 5, 3), true},
      {"narrower YV12", info(CS_YV12, 8, 4), info(CS_YV12, 6, 4), false},
      {"shorter YV12", info(CS_YV12, 8, 4), info(CS_YV12, 8, 2), false},
      {"RGB24 for YV12", info(CS_YV12, 8, 4), info(CS_BGR24, 8, 4), false},
      {"YV12 for RGB24", info(CS_BGR24, 8, 4), info(CS_YV12, 8, 4), false},
      {"RGB32 for RGB24", info(CS_BGR24, 8, 4), info(CS_BGR32, 8, 4), false},
      {"larger RGB24", info(CS_BGR24, 8, 4), info(CS_BGR24, 9, 4), false},
      // Planar RGB's B and R planes sit where U and V do.
      {"same RGBP16", info(CS_RGBP16, 5, 3), info(CS_RGBP16, 5, 3), true},
      {"same YUV422P10", info(CS_YUV422P10, 6, 3), info(CS_YUV422P10, 6, 3), true},
      {"same Y12", info(CS_Y12, 6, 3), info(CS_Y12, 6, 3), true},
      {"YV12 for YUV420P10 (half the bytes)", info(CS_YUV420P10, 8, 4), info(CS_YV12, 8, 4), false},
      {"YV16 for YV12 (taller chroma)", info(CS_YV12, 8, 4), info(CS_YV16, 8, 4), false},
      {"YV24 for RGBP (B and R are U and V)", info(CS_RGBP, 8, 4), info(CS_YV24, 8, 4), true},
      {"Y8 for YV24 (no chroma)", info(CS_YV24, 8, 4), info(CS_Y8, 8, 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vorlix::fs::Environment env;
    PClip clip(new LyingClip(c.declared, c.made, 1));
    vorlix::fs::ScheduleOptions o;
    o.first = 0;
    o.last = 2;
    o.jobs = 2;
    int written = 0;
    try {
      vorlix::fs::run_frames(clip, &env, o, [&](int, const PVideoFrame&) { ++written; }, {});
      EXPECT_TRUE(c.ok) << "a frame of the wrong shape was delivered";
      EXPECT_EQ(written, 3);
    } catch (const vorlix::fs::FrameError& e) {
      EXPECT_FALSE(c.ok) << e.what();
      const std::string what = e.what();
      EXPECT_NE(what.find("frame 1"), std::string::npos) << what;
      EXPECT_NE(what.find("declared"), std::string::npos) << what;
      // Nothing of the bad frame goes out.
      EXPECT_LE(written, 1);
    }
  }
}

}  // namespace
