// The create functions and their tables: which array position feeds which
// field, the per-filter defaults and fixed values, how values of other types
// read, and the range refusals. The defaults and the cases of positions are
// those of the three filters' documented argument tables, written out here by
// hand; that each row reaches its argument is checked from the tables.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "filter/vorlix_filter.h"
#include "frameserver/environment.h"
#include "plugin/filter_table.h"
#include "support/args.h"
#include "support/clips.h"

namespace vorlix::test {
namespace {

using plugin::create_blur;
using plugin::create_inpaint;
using plugin::create_resize;

struct Expected {
  bool has_mask, is_resize;
  int x_or_width, y_or_height, init_mode;
  bool anchor;
  RestorationParams params;
  int out_w, out_h;
};

// Exact comparisons of every field: every float is a 32-bit narrowing of its
// decimal value.
void expect_params(const RestorationParams& p, const RestorationParams& q) { EXPECT_TRUE(p == q); }

void expect_filter(const AVSValue& result, const Expected& e) {
  ASSERT_TRUE(result.IsClip());
  auto* f = dynamic_cast<VorlixFilter*>(result.AsClip().get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->has_mask(), e.has_mask);
  EXPECT_EQ(f->is_resize(), e.is_resize);
  EXPECT_EQ(f->x_or_width(), e.x_or_width);
  EXPECT_EQ(f->y_or_height(), e.y_or_height);
  EXPECT_EQ(f->init_mode(), e.init_mode);
  EXPECT_EQ(f->anchor(), e.anchor);
  expect_params(f->params(), e.params);
  EXPECT_EQ(f->output_info().width, e.out_w);
  EXPECT_EQ(f->output_info().height, e.out_h);
}

// Defaults of each filter (dt, iter, p, a, alpha, sigma, fast, prec, dl, da,
// interp, tile, btile, threads).
constexpr RestorationParams kBlurDefaults{40.0f, 1, 0.8f, 0.8f, 0.6f, 1.1f, true, 2.0f, 0.8f, 30.0f, 0, 0, 4, 1};
constexpr RestorationParams kInpaintDefaults{20.0f, 1, 0.3f, 1.0f, 0.8f, 2.0f, true, 2.0f, 0.8f, 30.0f, 0, 0, 4, 1};
constexpr RestorationParams kResizeDefaults{20.0f, 1, 0.2f, 0.9f, 0.1f, 1.5f, true, 2.0f, 0.8f, 30.0f, 0, 0, 4, 1};

OwnedArgs args_of(std::vector<AVSValue> v) { return OwnedArgs(std::move(v)); }

PClip blank_clip(int pixel_type, int w, int h) { return new StillClip(pixel_type, w, h, 1); }

TEST(CreateFunctions, PositionsDefaultsAndFixedValues) {
  fs::Environment env;
  const PClip src = blank_clip(CS_BGR24, 640, 480);
  const PClip mask = blank_clip(CS_BGR24, 100, 50);
  const AVSValue u;  // undefined: an absent optional argument
  struct Case {
    const char* what;
    ApplyFunc create;
    OwnedArgs args;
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
       args_of({src, true, 2.5, "x", 1, u, u, 0}),  // dt bool, iter float, p string, a int, fast int
       {false, false, 0, 0, -1, true, {40.0f, 1, 0.8f, 1.0f, 0.6f, 1.1f, true, 2.0f, 0.8f, 30.0f, 0, 0, 4, 1}, 640,
        480}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_filter(c.create(c.args, nullptr, &env), c.e);
  }
}

// The defaults tests and benchmarks take from the tables are the documented ones.
TEST(FilterTables, DefaultsAreTheDocumentedOnes) {
  struct Case {
    const plugin::FilterSpec& spec;
    RestorationParams params;
    int x_or_width, y_or_height, init_mode;
  } cases[] = {{plugin::kBlur, kBlurDefaults, 0, 0, -1},
               {plugin::kInpaint, kInpaintDefaults, 0, 0, 4},
               {plugin::kResize, kResizeDefaults, 0, 0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.name);
    const FilterArgs d = plugin::defaults(c.spec);
    expect_params(d, c.params);
    EXPECT_FALSE(d.mask);
    EXPECT_EQ(d.x_or_width, c.x_or_width);
    EXPECT_EQ(d.y_or_height, c.y_or_height);
    EXPECT_EQ(d.init_mode, c.init_mode);
    EXPECT_TRUE(d.anchor);
    // A default outside its own range would refuse every call that omits it.
    for (const plugin::Param& p : c.spec.params) {
      SCOPED_TRACE(p.name);
      EXPECT_GE(p.value, p.lowest);
      EXPECT_LE(p.value, p.highest);
    }
  }
}

TEST(CreateFunctions, BlurNeverMasksOrResizes) {
  // Blur has no mask, x or y argument: whatever lies in the array, the
  // positions are read as dt, iter, ...
  fs::Environment env;
  const PClip src = blank_clip(CS_BGR24, 64, 48);
  const OwnedArgs args = args_of({src, 1280, 960, 3});
  AVSValue r = create_blur(args, nullptr, &env);
  auto* f = dynamic_cast<VorlixFilter*>(r.AsClip().get());
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->has_mask());
  EXPECT_FALSE(f->is_resize());
  EXPECT_EQ(f->output_info().width, 64);
  EXPECT_EQ(f->params().dt, 1280.0f);
  EXPECT_EQ(f->params().iter, 960u);
  EXPECT_EQ(f->params().p, 3.0f);
}

TEST(CreateFunctions, InitErrorInResizeMode) {
  fs::Environment env;
  const PClip src = blank_clip(CS_BGR24, 640, 480);
  const AVSValue u;
  struct Case {
    const char* what;
    ApplyFunc create;
    OwnedArgs args;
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
      ADD_FAILURE() << "accepted";
    } catch (const AvisynthError& e) {
      EXPECT_STREQ(e.msg, "VorlixResize: init must be 1,3,5");
    }
  }
}

// The argument array of `spec` with the source clip and `value` at the
// position of the argument `name`; every other argument absent.
OwnedArgs with_arg(const plugin::FilterSpec& spec, const PClip& src, const std::string& name, const AVSValue& value) {
  std::vector<AVSValue> v(spec.params.size() + 1);
  v[0] = src;
  for (std::size_t i = 0; i < spec.params.size(); ++i)
    if (spec.params[i].name == name) v[i + 1] = value;
  return args_of(v);
}

// A tile margin that would reach past the largest int position is refused
// when the filter is built, not when a frame is made; untiled, or small
// enough, it is taken.
TEST(CreateFunctions, BorderThatOverflowsIsRefusedWhenBuilt) {
  fs::Environment env;
  const PClip src = blank_clip(CS_BGR24, 64, 48);
  struct Case {
    const char* what;
    int tile, btile;
    const char* message;  // empty: accepted
  } cases[] = {
      {"largest int, tiled", 4, INT_MAX,
       "btile=2147483647 around tiles of 4 in an image of 64 pixels reaches past the largest position; at most "
       "2147483584"},
      {"one past the edge", 4, INT_MAX - 62, "at most 2147483584"},
      {"the edge", 4, INT_MAX - 63, ""},
      {"largest int, one piece", 0, INT_MAX, ""},
      {"largest int, a tile as large as the frame", 64, INT_MAX, ""},
  };
  for (const plugin::FilterSpec* spec : {&plugin::kBlur, &plugin::kInpaint}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << spec->name << " " << c.what);
      std::vector<AVSValue> v(spec->params.size() + 1);
      v[0] = src;
      for (std::size_t i = 0; i < spec->params.size(); ++i) {
        if (std::string(spec->params[i].name) == "tile") v[i + 1] = c.tile;
        if (std::string(spec->params[i].name) == "btile") v[i + 1] = c.btile;
      }
      std::string got;
      try {
        const OwnedArgs args = args_of(v);
        plugin::create_filter(*spec, args, &env);
      } catch (const AvisynthError& e) {
        got = e.msg;
      }
      if (*c.message) EXPECT_NE(got.find(c.message), std::string::npos) << got;
      else EXPECT_EQ(got, "");
    }
  }
}

// Each value alone: refused when the filter is built, with the filter's and
// the argument's names and the values taken; the edges of each range pass.
TEST(CreateFunctions, RangeRefusalsInTheUsersWords) {
  fs::Environment env;
  const PClip src = blank_clip(CS_BGR24, 64, 48);
  struct Case {
    const char* name;
    AVSValue value;
    const char* message;  // empty: accepted
  } cases[] = {
      {"a", 2.0, "a must be from 0 to 1, not 2"},
      {"a", -0.5, "a must be from 0 to 1, not -0.5"},
      {"a", 0, ""},
      {"a", 1, ""},
      {"p", -1, "p must be 0 or more, not -1"},
      {"p", 0, ""},
      {"alpha", -0.25, "alpha must be 0 or more, not -0.25"},
      {"sigma", -3.0, "sigma must be 0 or more, not -3"},
      {"prec", -2.0, "prec must be 0 or more, not -2"},
      {"dl", -0.8, "dl must be 0 or more, not -0.8"},
      {"da", 0.5, "da must be 1 or more, not 0.5"},
      {"da", -30.0, "da must be 1 or more, not -30"},
      {"da", 1, ""},
      {"interp", -1, "interp must be from 0 to 3, not -1"},
      {"interp", 4, "interp must be from 0 to 3, not 4"},
      {"interp", 3, ""},
      {"iter", -1, "iter must be 0 or more, not -1"},
      {"iter", 0, ""},
      {"tile", -1, "tile must be 0 or more, not -1"},
      {"btile", -2, "btile must be 0 or more, not -2"},
      {"threads", -1, "threads must be 0 or more, not -1"},
      {"threads", 20, ""},  // capped with a warning when it runs
      {"dt", -5, ""},       // no pass changes the frame
  };
  for (const plugin::FilterSpec* spec : {&plugin::kBlur, &plugin::kInpaint, &plugin::kResize})
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << spec->name << " " << c.name);
      std::string got;
      try {
        const OwnedArgs args = with_arg(*spec, src, c.name, c.value);
        plugin::create_filter(*spec, args, &env);
      } catch (const AvisynthError& e) {
        got = e.msg;
      }
      EXPECT_EQ(got, *c.message ? std::string(spec->name) + ": " + c.message : "");
    }
}

// A refusal releases the mask clip the arguments held.
TEST(CreateFunctions, RefusalReleasesTheMask) {
  struct WatchedClip : StillClip {
    explicit WatchedClip(bool& gone) : StillClip(CS_BGR24, 16, 16, 1), gone_(gone) {}
    ~WatchedClip() override { gone_ = true; }
    bool& gone_;
  };
  fs::Environment env;
  bool gone = false;
  std::vector<AVSValue> v(plugin::kInpaint.params.size() + 1);
  v[0] = blank_clip(CS_BGR24, 64, 48);
  v[1] = PClip(new WatchedClip(gone));
  v[8] = 3.0;  // a
  auto args = std::make_unique<OwnedArgs>(std::move(v));
  EXPECT_THROW(create_inpaint(*args, nullptr, &env), AvisynthError);
  args.reset();
  EXPECT_TRUE(gone);
}

// A value of row `p` other than its default, within its range.
double other_value(const plugin::Param& p) {
  if (std::holds_alternative<bool FilterArgs::*>(p.field)) return p.value != 0 ? 0 : 1;
  const bool is_float = std::holds_alternative<float FilterArgs::*>(p.field);
  const double step = is_float ? 0.25 : 1;
  return p.value + step <= p.highest ? p.value + step : p.value - step;
}

AVSValue script_value(const plugin::Param& p, double v) {
  return std::visit(
      [&](auto field) -> AVSValue {
        using T = std::remove_reference_t<decltype(FilterArgs().*field)>;
        if constexpr (std::is_same_v<T, bool>) return v != 0;
        else if constexpr (std::is_same_v<T, float>) return v;
        else return static_cast<int>(v);
      },
      p.field);
}

// Every row of every table, given alone at its position, reaches the filter
// as that argument and changes nothing else: a row added to a table is
// covered here as it is.
TEST(FilterTables, EachRowReachesItsArgumentAlone) {
  fs::Environment env;
  const PClip src = blank_clip(CS_BGR24, 64, 48);
  const PClip mask = blank_clip(CS_BGR24, 16, 16);
  for (const plugin::FilterSpec* spec : {&plugin::kBlur, &plugin::kInpaint, &plugin::kResize}) {
    for (std::size_t i = 0; i < spec->params.size(); ++i) {
      const plugin::Param& row = spec->params[i];
      if (std::holds_alternative<PClip FilterArgs::*>(row.field)) continue;
      SCOPED_TRACE(testing::Message() << spec->name << " " << row.name);
      // Inpaint's x and y place its mask; every other row has no mask.
      const bool with_mask = spec == &plugin::kInpaint;
      std::vector<AVSValue> v(spec->params.size() + 1);
      v[0] = src;
      if (with_mask) v[1] = mask;
      FilterArgs expected = plugin::defaults(*spec);
      auto give = [&](std::size_t k, double value) {
        const plugin::Param& r = spec->params[k];
        v[k + 1] = script_value(r, value);
        std::visit(
            [&](auto field) {
              using T = std::remove_reference_t<decltype(expected.*field)>;
              if constexpr (!std::is_same_v<T, PClip>) expected.*field = plugin::field_value<T>(value);
            },
            r.field);
      };
      // A new size is both a width and a height: the other one is given as
      // the source's.
      const std::string name = row.name;
      if (spec == &plugin::kResize && name == "width") give(1, 48);
      if (spec == &plugin::kResize && name == "height") give(0, 64);
      give(i, other_value(row));
      const auto args = args_of(std::move(v));
      const AVSValue made = plugin::create_filter(*spec, args, &env);
      auto* f = dynamic_cast<VorlixFilter*>(made.AsClip().get());
      ASSERT_NE(f, nullptr);
      expect_params(f->params(), expected);
      EXPECT_EQ(f->has_mask(), with_mask);
      EXPECT_EQ(f->x_or_width(), expected.x_or_width);
      EXPECT_EQ(f->y_or_height(), expected.y_or_height);
      EXPECT_EQ(f->init_mode(), expected.init_mode);
      EXPECT_EQ(f->anchor(), expected.anchor);
    }
  }
}

}  // namespace
}  // namespace vorlix::test
