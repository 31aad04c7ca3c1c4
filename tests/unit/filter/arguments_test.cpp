// The create functions: which array position feeds which constructor
// parameter, the per-filter defaults and fixed values, and how values of
// other types read. Positions and defaults are those of the three filters'
// documented argument tables, written out here by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_test_util.h"
#include "plugin/filter_args.h"

namespace vorlix::test {
namespace {

using plugin::create_blur;
using plugin::create_inpaint;
using plugin::create_resize;

// What a created filter should report, written by hand for each case so that a shifted position
// shows up as a wrong field.
struct Expected {
  bool has_mask, is_resize;
  // With a mask, x and y are a position (-10 and 5 in one case) and the output keeps the source's
  // size. Without one, a non-zero x or y is a size, as in 1280 by 960. Blur has no init argument
  // and reports -1.
  int x_or_width, y_or_height, init_mode;
  // Only Resize takes this from its array, at position 4; Blur and Inpaint are expected to report
  // a fixed true.
  bool anchor;
  RestorationParams params;
  int out_w, out_h;
};

// The ASSERT checks return from this helper alone, so after a fatal mismatch the caller's loop
// still goes on to its next case.
void expect_filter(const AVSValue& result, const Expected& e) {
  ASSERT_TRUE(result.IsClip());
  // The pointer is borrowed: it is usable only while the result keeps the clip alive.
  auto* f = dynamic_cast<VorlixFilter*>(result.AsClip().get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->has_mask(), e.has_mask);
  EXPECT_EQ(f->is_resize(), e.is_resize);
  EXPECT_EQ(f->x_or_width(), e.x_or_width);
  EXPECT_EQ(f->y_or_height(), e.y_or_height);
  EXPECT_EQ(f->init_mode(), e.init_mode);
  EXPECT_EQ(f->anchor(), e.anchor);
  const RestorationParams& p = f->params();
  const RestorationParams& q = e.params;
  // Exact comparisons: every float is a 32-bit narrowing of its decimal value.
  EXPECT_EQ(p.dt, q.dt);
  EXPECT_EQ(p.iter, q.iter);
  EXPECT_EQ(p.p, q.p);
  EXPECT_EQ(p.a, q.a);
  EXPECT_EQ(p.alpha, q.alpha);
  EXPECT_EQ(p.sigma, q.sigma);
  EXPECT_EQ(p.fast, q.fast);
  EXPECT_EQ(p.prec, q.prec);
  EXPECT_EQ(p.dl, q.dl);
  EXPECT_EQ(p.da, q.da);
  EXPECT_EQ(p.interp, q.interp);
  EXPECT_EQ(p.tile, q.tile);
  EXPECT_EQ(p.btile, q.btile);
  EXPECT_EQ(p.threads, q.threads);
  EXPECT_EQ(f->output_info().width, e.out_w);
  EXPECT_EQ(f->output_info().height, e.out_h);
}

// Defaults of each filter (dt, iter, p, a, alpha, sigma, fast, prec, dl, da,
// interp, tile, btile, threads).
constexpr RestorationParams kBlurDefaults{40.0f, 1, 0.8f, 0.8f, 0.6f, 1.1f, true, 2.0f, 0.8f, 30.0f, 0, 0, 4, 1};
// The three sets differ only in dt, p, a, alpha and sigma. A filter that took another's defaults
// would therefore fail on one of those, never on iter or on anything from fast onwards.
constexpr RestorationParams kInpaintDefaults{20.0f, 1, 0.3f, 1.0f, 0.8f, 2.0f, true, 2.0f, 0.8f, 30.0f, 0, 0, 4, 1};
constexpr RestorationParams kResizeDefaults{20.0f, 1, 0.2f, 0.9f, 0.1f, 1.5f, true, 2.0f, 0.8f, 30.0f, 0, 0, 4, 1};

// Index 0 is the source clip, so a filter's own arguments start at 1. Taking the vector by value
// lets callers pass a braced list or a named vector they go on using.
AVSValue args_of(std::vector<AVSValue> v) { return AVSValue(std::move(v)); }

// Runs the create functions on hand-built arrays and compares everything the filter reports. An
// array that ends early must read like one filled with undefined values. An int is accepted for a
// float (30 gives dt 30.0f), but other mismatches fall back: in the last case fast is given the
// int 0 and stays true.
TEST(CreateFunctions, PositionsDefaultsAndFixedValues) {
  fs::Environment env;
  const PClip src = blank_clip(CS_BGR24, 640, 480);
  // Sized unlike the source, so an output size taken from the mask by mistake would not pass as
  // 640 by 480.
  const PClip mask = blank_clip(CS_BGR24, 100, 50);
  const AVSValue u;  // undefined: an absent optional argument
  struct Case {
    const char* what;
    ApplyFunc create;
    AVSValue args;
    Expected e;
  } cases[] = {
      {"Blur, source only", create_blur, args_of({src}), {false, false, 0, 0, -1, true, kBlurDefaults, 640, 480}},
      {"Blur, every argument undefined", create_blur, args_of({src, u, u, u, u, u, u, u, u, u, u, u, u, u, u}),
       {false, false, 0, 0, -1, true, kBlurDefaults, 640, 480}},
      {"Blur, every position",
       create_blur,
       args_of({src, 30, 3, 0.25, 0.5, 0.7, 1.3, false, 1.5, 0.6, 45.0, 2, 64, 8, 3}),
       {false, false, 0, 0, -1, true, {30.0f, 3, 0.25f, 0.5f, 0.7f, 1.3f, false, 1.5f, 0.6f, 45.0f, 2, 64, 8, 3}, 640,
        480}},
      {"Inpaint, source only", create_inpaint, args_of({src}),
       {false, false, 0, 0, 4, true, kInpaintDefaults, 640, 480}},
      {"Inpaint, every position",
       create_inpaint,
       args_of({src, mask, -10, 5, 0, 25, 2, 0.1, 0.2, 0.3, 0.4, false, 3.0, 0.5, 15.0, 1, 32, 2, 4}),
       {true, false, -10, 5, 0, true, {25.0f, 2, 0.1f, 0.2f, 0.3f, 0.4f, false, 3.0f, 0.5f, 15.0f, 1, 32, 2, 4}, 640,
        480}},
      {"Inpaint, mask undefined and x, y 0: whole frames with Inpaint's defaults", create_inpaint,
       args_of({src, u, 0, 0}), {false, false, 0, 0, 4, true, kInpaintDefaults, 640, 480}},
      {"Inpaint without mask, x and y and init 3: a resize", create_inpaint, args_of({src, u, 1280, 960, 3}),
       {false, true, 1280, 960, 3, true, kInpaintDefaults, 1280, 960}},
      {"Resize, source only: whole frames", create_resize, args_of({src}),
       {false, false, 0, 0, 5, true, kResizeDefaults, 640, 480}},
      {"Resize without sizes accepts any init", create_resize, args_of({src, 0, 0, 4}),
       {false, false, 0, 0, 4, true, kResizeDefaults, 640, 480}},
      {"Resize, every position",
       create_resize,
       args_of({src, 1280, 960, 3, false, 10, 0, 0.45, 0.55, 0.65, 0.75, true, 1.0, 0.9, 60.0, 3, 128, 16, 2}),
       {false, true, 1280, 960, 3, false, {10.0f, 0, 0.45f, 0.55f, 0.65f, 0.75f, true, 1.0f, 0.9f, 60.0f, 3, 128, 16, 2},
        1280, 960}},
      {"values of another type read as the default", create_blur,
       args_of({src, true, 2.5, "x", 1, u, u, 0}),  // dt bool, iter float, p string, fast int
       {false, false, 0, 0, -1, true, {40.0f, 1, 0.8f, 1.0f, 0.6f, 1.1f, true, 2.0f, 0.8f, 30.0f, 0, 0, 4, 1}, 640,
        480}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_filter(c.create(c.args, nullptr, &env), c.e);
  }
}

// The array has the shape of a valid Resize call, so reading it with Resize's positions would give
// a 1280 by 960 output instead of dt 1280 and iter 960.
TEST(CreateFunctions, BlurNeverMasksOrResizes) {
  // Blur has no mask, x or y argument: whatever lies in the array, the
  // positions are read as dt, iter, ...
  fs::Environment env;
  const PClip src = blank_clip(CS_BGR24, 64, 48);
  // The value is kept in a named variable because f below points into the clip it holds.
  AVSValue r = create_blur(args_of({src, 1280, 960, 3}), nullptr, &env);
  auto* f = dynamic_cast<VorlixFilter*>(r.AsClip().get());
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->has_mask());
  EXPECT_FALSE(f->is_resize());
  EXPECT_EQ(f->output_info().width, 64);
  EXPECT_EQ(f->params().dt, 1280.0f);
  EXPECT_EQ(f->params().iter, 960u);
  EXPECT_EQ(f->params().p, 3.0f);
}

// Either size alone is enough to enter resize mode: the last case has x 0 and y 960. Inpaint's
// default init, 4, is not among the accepted modes, so leaving init out is refused too.
TEST(CreateFunctions, InitErrorInResizeMode) {
  fs::Environment env;
  const PClip src = blank_clip(CS_BGR24, 640, 480);
  const AVSValue u;
  struct Case {
    const char* what;
    ApplyFunc create;
    AVSValue args;
  } cases[] = {
      {"Resize with init 4", create_resize, args_of({src, 1280, 960, 4})},
      {"Resize with init 0", create_resize, args_of({src, 1280, 960, 0})},
      {"Inpaint without mask, x non-zero, default init", create_inpaint, args_of({src, u, 1280, 960})},
      {"Inpaint without mask, y non-zero, init 2", create_inpaint, args_of({src, u, 0, 960, 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.create(c.args, nullptr, &env);
      // Reached only if nothing was thrown. The failure is not fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const HostError& e) {
      // The text names VorlixResize even when create_inpaint was called, unlike the threads
      // refusal tested below.
      EXPECT_STREQ(e.what(), "VorlixResize: init must be 1,3,5");
    }
  }
}

TEST(CreateFunctions, RefusalsNameTheFilter) {
  fs::Environment env;
  const PClip src = blank_clip(CS_BGR24, 640, 480);
  struct Case {
    ApplyFunc create;
    const char* name;
  } cases[] = {{create_blur, "VorlixBlur"}, {create_inpaint, "VorlixInpaint"}, {create_resize, "VorlixResize"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // threads at its position in each filter's array: 14 for Blur, 18 else.
    std::vector<AVSValue> v(c.create == create_blur ? 15 : 19);
    // The other elements stay undefined. With no x or y, Inpaint and Resize stay out of resize
    // mode, so the init check cannot refuse the call before threads does.
    v[0] = src;
    // Threads is the last argument in all three arrays, so the vector's length decides its index.
    v.back() = -1;
    try {
      c.create(args_of(v), nullptr, &env);
      ADD_FAILURE() << "accepted";
    } catch (const HostError& e) {
      // Searching backwards from index 0 can match only at the start, so 0 means the message
      // begins with, say, "VorlixBlur: threads". The rest of the wording is left open.
      EXPECT_EQ(std::string(e.what()).rfind(std::string(c.name) + ": threads", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace vorlix::test
