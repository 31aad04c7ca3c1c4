// The region, modes and refusals fixed when a filter is built, and the
// clip references it holds. The range of each argument alone is refused by
// the create functions (tests/unit/plugin).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "filter_test_util.h"

namespace vorlix::test {
namespace {

// The expected region is the mask rectangle cut to the frame, with x1 and y1 exclusive. mask_dx
// and mask_dy count the mask columns and rows lost at the left and top. A mask 100 wide at x -10
// covers columns 0 to 90 and is read from its column 10; one 700 wide at -20 would end at 680 and
// is cut to 640.
TEST(WorkRegion, MaskPlacementOn640x480) {
  struct Case {
    int mw, mh, x, y;
    WorkRegion expected;  // x0, x1, region_w, y0, y1, region_h, mask_dx, mask_dy
  } cases[] = {
      {640, 480, 0, 0, {0, 640, 640, 0, 480, 480, 0, 0}},
      {100, 50, -10, 5, {0, 90, 90, 5, 55, 50, 10, 0}},
      {50, 50, 100, 0, {100, 150, 50, 0, 50, 50, 0, 0}},
      {100, 100, 600, 440, {600, 640, 40, 440, 480, 40, 0, 0}},
      {700, 500, -20, -10, {0, 640, 640, 0, 480, 480, 20, 10}},
  };
  fs::Environment env;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mw) + "x" + std::to_string(c.mh) + " at " + std::to_string(c.x) + "," +
                 std::to_string(c.y));
    // None of these values is 1, 3 or 5, the ones resize mode insists on. With a mask, x and y are
    // a position and not a target size, so they must build and leave the region unchanged.
    for (int init : {-1, 0, 2, 4, 7}) {
      PClip f = make_filter(blank_clip(CS_BGR24, 640, 480), blank_clip(CS_BGR24, c.mw, c.mh),
                            {{"x", c.x}, {"y", c.y}, {"init", init}}, &env);
      // The cast borrows the pointer, and f keeps the filter alive while vf is used.
      auto* vf = static_cast<VorlixFilter*>(f.get());
      EXPECT_TRUE(vf->has_mask());
      EXPECT_FALSE(vf->is_resize());
      EXPECT_EQ(vf->region(), c.expected);
      // The output keeps the source size even where the mask is larger than the frame, as in the
      // 700 x 500 case.
      EXPECT_EQ(vf->output_info().width, 640);
      EXPECT_EQ(vf->output_info().height, 480);
    }
  }
}

// Offset and length are each multiplied by chroma size over luma size and rounded down. Columns 3
// to 8 of 16 give x0 = 3 * 8 / 16 = 1 and width 5 * 8 / 16 = 2, whereas subtracting scaled edges
// would give 4 - 1 = 3. A single luma column gives width 0, so callers must accept an empty chroma
// region.
TEST(WorkRegion, ChromaRegionScalesEachValueOnItsOwn) {
  struct Case {
    const char* what;
    int w, h, x0, region_w, y0, region_h;
    ChromaRegion expected;  // x0, w, y0, h
  } cases[] = {
      {"odd offset and width, odd top and height", 16, 8, 3, 5, 2, 3, {1, 2, 1, 1}},
      {"right and bottom edges", 16, 12, 10, 6, 8, 4, {5, 3, 4, 2}},
      {"whole frame", 16, 12, 0, 16, 0, 12, {0, 8, 0, 6}},
      {"one luma column", 16, 12, 5, 1, 0, 12, {2, 0, 0, 6}},
      {"odd frame: 15 x 9 has 7 x 4 chroma", 15, 9, 14, 1, 8, 1, {6, 0, 3, 0}},
      {"odd frame, whole", 15, 9, 0, 15, 0, 9, {0, 7, 0, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WorkRegion region{c.x0, c.x0 + c.region_w, c.region_w, c.y0, c.y0 + c.region_h, c.region_h, 0, 0};
    // Integer halving makes the chroma plane of a 15 x 9 frame 7 x 4. Scaling by the real plane
    // sizes puts column 14 at 14 * 7 / 15 = 6, the last chroma column; plain halving would give 7,
    // one past it.
    EXPECT_EQ(chroma_region(region, c.w, c.h, c.w / 2, c.h / 2), c.expected);
  }
}

TEST(FilterModes, FollowFromTheValues) {
  fs::Environment env;
  {  // no mask, no size: whole frames, any init
    // Resize mode refuses init 4, so building here also shows that the check does not apply
    // without a target size.
    PClip f = make_filter(blank_clip(CS_BGR24, 640, 480), {}, {{"init", 4}}, &env);
    auto* vf = static_cast<VorlixFilter*>(f.get());
    EXPECT_FALSE(vf->has_mask());
    EXPECT_FALSE(vf->is_resize());
    EXPECT_EQ(vf->region(), (WorkRegion{0, 640, 640, 0, 480, 480, 0, 0}));
    EXPECT_EQ(vf->output_info().width, 640);
  }
  {  // a new size: resize, the region stays the source frame
    PClip f = make_filter(blank_clip(CS_YV12, 640, 480), {}, {{"x", 1280}, {"y", 960}, {"init", 3}}, &env);
    auto* vf = static_cast<VorlixFilter*>(f.get());
    EXPECT_FALSE(vf->has_mask());
    EXPECT_TRUE(vf->is_resize());
    // The region is in source coordinates; the target size appears only in output_info.
    EXPECT_EQ(vf->region(), (WorkRegion{0, 640, 640, 0, 480, 480, 0, 0}));
    EXPECT_EQ(vf->output_info().width, 1280);
    EXPECT_EQ(vf->output_info().height, 960);
    EXPECT_EQ(vf->output_info().pixel_type, CS_YV12);
  }
}

// A negative size is a percentage of the source dimension, rounded down, and a positive one is in
// pixels. Each axis is resolved on its own: -150 of 640 is 960 while the height stays 100.
TEST(FilterModes, PercentSizesResolveAtConstruction) {
  struct Case {
    int w, h, ew, eh;
  } cases[] = {
      {-50, -50, 320, 240},   // half
      {-100, 480, 640, 480},  // -100 keeps the size
      {-1, -1, 6, 4},         // floor(640/100), floor(480/100)
      {-150, 100, 960, 100},
  };
  fs::Environment env;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    PClip f = make_filter(blank_clip(CS_BGR24, 640, 480), {}, {{"x", c.w}, {"y", c.h}, {"init", 5}}, &env);
    auto* vf = static_cast<VorlixFilter*>(f.get());
    // This holds for -100 x 480 too, where the result equals the source size: giving a size
    // selects resize mode, not a difference from the source.
    EXPECT_TRUE(vf->is_resize());
    EXPECT_EQ(vf->output_info().width, c.ew);
    EXPECT_EQ(vf->output_info().height, c.eh);
  }
}

// Returns the text of the refusal, or an empty string if the filter was built. Only AvisynthError
// is caught, so another exception fails the calling test. The text is copied into the result
// before env is destroyed.
std::string construction_error(PClip source, const std::vector<Arg>& a, PClip mask = {}) {
  fs::Environment env;
  try {
    PClip f = make_filter(std::move(source), std::move(mask), a, &env);
  } catch (const AvisynthError& e) {
    return e.msg;
  }
  return "";
}

TEST(FilterRefusals, InitMustBe135InResizeMode) {
  for (int init : {4, 0, 2, -1, 6}) {
    SCOPED_TRACE(init);
    // The whole message is compared, and it starts with VorlixResize although make_filter passes
    // the name VorlixTest.
    EXPECT_EQ(construction_error(blank_clip(CS_BGR24, 640, 480), {{"x", 1280}, {"y", 960}, {"init", init}}),
              "VorlixResize: init must be 1,3,5");
  }
  for (int init : {1, 3, 5}) {
    SCOPED_TRACE(init);
    EXPECT_EQ(construction_error(blank_clip(CS_BGR24, 640, 480), {{"x", 1280}, {"y", 960}, {"init", init}}), "");
  }
}

// The placement rows sit on the exact boundaries: x 640 is the first column past the frame, a 50
// wide mask at -50 ends at column 0, and x 639 still shares one column. The dl rows show that its
// minimum of 0.01 applies only when dt is not 0.
TEST(FilterRefusals, EachNamesTheFilterAndWhatIsAccepted) {
  struct Case {
    const char* what;
    int source_type, mask_type;  // mask_type 0: no mask
    int mw, mh;
    std::vector<Arg> args;
    std::vector<std::string> words;  // all in the message; none: accepted
  } cases[] = {
      {"mask right of the frame", CS_BGR24, CS_BGR24, 50, 50, {{"x", 640}}, {"VorlixTest", "overlaps no pixel"}},
      {"mask left of the frame", CS_BGR24, CS_BGR24, 50, 50, {{"x", -50}}, {"overlaps no pixel"}},
      {"mask below the frame", CS_BGR24, CS_BGR24, 50, 50, {{"y", 480}}, {"overlaps no pixel"}},
      {"mask above the frame", CS_BGR24, CS_BGR24, 50, 50, {{"y", -50}}, {"overlaps no pixel"}},
      {"mask touching the last column", CS_BGR24, CS_BGR24, 50, 50, {{"x", 639}}, {}},
      // A mask of any format marks a pixel where its first plane is not 0.
      {"YV12 mask on RGB24", CS_BGR24, CS_YV12, 64, 48, {}, {}},
      {"RGB24 mask on I420", CS_I420, CS_BGR24, 64, 48, {}, {}},
      {"RGB32 mask on RGB24", CS_BGR24, CS_BGR32, 64, 48, {}, {}},
      {"YUY2 mask on YV12", CS_YV12, CS_YUY2, 64, 48, {}, {}},
      {"I420 mask on YV12", CS_YV12, CS_I420, 64, 48, {}, {}},
      {"Y16 mask on YUV420P10", CS_YUV420P10, CS_Y16, 64, 48, {}, {}},
      {"mask of no known format", CS_YV12, 0x12345, 64, 48, {}, {"VorlixTest", "mask", "colour format 0x00012345"}},
      {"RGB32 source", CS_BGR32, 0, 0, 0, {}, {"VorlixTest", "RGB32", "RGB24, YV12, I420", "YUV420P10", "RGBP16"}},
      {"YUY2 source", CS_YUY2, 0, 0, 0, {}, {"YUY2", "RGB24, YV12, I420"}},
      {"source of no known format", 0x12345, 0, 0, 0, {}, {"colour format 0x00012345", "RGB24, YV12, I420"}},
      {"10-bit 4:2:0 source", CS_YUV420P10, 0, 0, 0, {}, {}},
      {"16-bit planar RGB source", CS_RGBP16, 0, 0, 0, {}, {}},
      {"grey source", CS_Y12, 0, 0, 0, {}, {}},
      {"dl 0.009 with dt 20", CS_BGR24, 0, 0, 0, {{"dl", 0.009f}}, {"VorlixTest", "dl", "0.01"}},
      {"dl 0 with dt 20", CS_BGR24, 0, 0, 0, {{"dl", 0.0f}}, {"dl", "0.01"}},
      {"dl 0 with dt 0", CS_BGR24, 0, 0, 0, {{"dt", 0.0f}, {"dl", 0.0f}}, {}},
      {"dl 0.01 with dt 20", CS_BGR24, 0, 0, 0, {{"dl", 0.01f}}, {}},
      {"width alone", CS_BGR24, 0, 0, 0, {{"x", 1280}, {"init", 5}}, {"VorlixTest", "width", "height"}},
      {"height alone", CS_BGR24, 0, 0, 0, {{"y", 960}, {"init", 5}}, {"width", "height"}},
      {"a percentage that comes out 0", CS_BGR24, 0, 0, 0, {{"x", -1}, {"y", 100}, {"init", 5}}, {"VorlixTest", "0x100"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // mw and mh are read only here, so their zeros in the rows without a mask have no effect.
    const PClip mask = c.mask_type ? blank_clip(c.mask_type, c.mw, c.mh) : PClip();
    // A 640 x 480 source; 50 wide for the percentage case.
    const int w = std::string(c.what).find("percentage") != std::string::npos ? 50 : 640;
    // With a 50 wide source, -1 percent is 50 / 100 = 0, which gives the size 0x100 expected in
    // the message.
    const std::string message = construction_error(blank_clip(c.source_type, w, 480), c.args, mask);
    if (c.words.empty()) {
      EXPECT_EQ(message, "");
      continue;
    }
    // Words are matched as substrings in no set order, so the sentence around them can change.
    for (const std::string& word : c.words) EXPECT_NE(message.find(word), std::string::npos) << message;
  }
}

TEST(FilterReferences, MaskIsReleasedBeforeTheSource) {
  auto log = std::make_shared<std::vector<std::string>>();
  fs::Environment env;
  PClip f = make_filter(blank_clip(CS_BGR24, 64, 48, "source", log), blank_clip(CS_BGR24, 16, 16, "mask", log),
                        {{"x", 4}, {"y", 4}}, &env);
  EXPECT_TRUE(log->empty());  // the filter holds both
  // Both clips were passed as temporaries, so the filter has the last references and dropping it
  // destroys them at once. Each writes its name to the log from its destructor.
  f = PClip();
  EXPECT_EQ(*log, (std::vector<std::string>{"mask", "source"}));
}

// When a constructor throws, the object's own destructor does not run; only the members and bases
// already built are destroyed. A reference held in another way would leak, and its clip would be
// missing from the log.
TEST(FilterReferences, FailedConstructionReleasesWhatItTook) {
  struct Case {
    const char* what;
    bool with_mask;
    std::vector<Arg> args;
  } cases[] = {
      {"init refused", false, {{"x", 100}, {"y", 100}, {"init", 4}}},
      {"mask outside", true, {{"x", 1000}}},
      {"dl refused", true, {{"dl", 0.0f}}},
      {"wrong source format", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = std::make_shared<std::vector<std::string>>();
    fs::Environment env;
    const int source_type = std::string(c.what) == "wrong source format" ? CS_BGR32 : CS_BGR24;
    // The clips are created inside the statement, so the test keeps no reference of its own when
    // the log is read.
    EXPECT_THROW(make_filter(blank_clip(source_type, 64, 48, "source", log),
                             c.with_mask ? blank_clip(CS_BGR24, 16, 16, "mask", log) : PClip(), c.args, &env),
                 AvisynthError);
    // Nothing else holds them now: a reference kept by the failed filter
    // would keep its clip alive.
    std::vector<std::string> gone = *log;
    // Sorted because only the set of released clips matters here, not the order, unlike in the
    // test above.
    std::sort(gone.begin(), gone.end());
    const std::vector<std::string> expected =
        c.with_mask ? std::vector<std::string>{"mask", "source"} : std::vector<std::string>{"source"};
    // Comparing whole vectors also catches a clip logged twice or an unexpected name.
    EXPECT_EQ(gone, expected);
  }
}

}  // namespace
}  // namespace vorlix::test
