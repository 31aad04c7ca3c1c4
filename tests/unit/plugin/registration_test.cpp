// The built plugin, loaded as the frame server loads it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "frameserver/environment.h"
#include "frameserver/script_call.h"
#include "host/avisynth.h"
#include "plugin/filter_table.h"
#include "support/clips.h"

namespace {

using vorlix::FilterArgs;
using vorlix::test::StillClip;

const vorlix::plugin::FilterSpec* const kSpecs[] = {&vorlix::plugin::kBlur, &vorlix::plugin::kInpaint,
                                                    &vorlix::plugin::kResize};

// What the built library registers is what its tables declare: one function
// per table, in order, each argument with its type, default and range.
TEST(PluginEntry, RegistersEachTableInOrder) {
  vorlix::fs::Environment env;
  EXPECT_EQ(env.load_plugin(VORLIX_PLUGIN_PATH), "Quelmar plugin");
  const auto& all = env.functions().all();
  ASSERT_EQ(all.size(), std::size(kSpecs));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const vorlix::plugin::FilterSpec& spec = *kSpecs[i];
    SCOPED_TRACE(spec.name);
    EXPECT_EQ(all[i].name, spec.name);
    EXPECT_EQ(all[i].signature, vorlix::plugin::signature_of(spec));
    EXPECT_EQ(all[i].user_data, nullptr);
    ASSERT_EQ(all[i].params.size(), spec.params.size() + 1);
    EXPECT_EQ(all[i].params[0].type, 'c');  // the source clip
    for (std::size_t k = 0; k < spec.params.size(); ++k) {
      const vorlix::plugin::Param& row = spec.params[k];
      const auto& param = all[i].params[k + 1];
      SCOPED_TRACE(row.name);
      EXPECT_EQ(param.name, row.name);
      EXPECT_EQ(param.type, vorlix::plugin::type_letter(row.field));
      EXPECT_TRUE(param.optional);
      // The help's words: a clip has no default.
      EXPECT_EQ(param.default_value, param.type == 'c' ? "" : vorlix::plugin::default_text(row));
      EXPECT_EQ(param.range, vorlix::plugin::range_text(row));
    }
  }
}

// What `make` refused with, as the host's error or a library exception;
// "" when it was accepted.
std::string refusal_of(const std::function<void()>& make) {
  try {
    make();
  } catch (const AvisynthError& e) {
    return e.msg;
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Through the host's binder and the library's boundary, each bounded
// argument given by name takes its bounds and refuses what lies past them,
// in its own words.
TEST(PluginEntry, EachBoundedArgumentRefusesWhatLiesPastItsRange) {
  vorlix::fs::Environment env;
  env.load_plugin(VORLIX_PLUGIN_PATH);
  const PClip src = new StillClip(CS_BGR24, 32, 24, 1);
  const vorlix::fs::ClipResolver no_files = [](const std::string& path) -> PClip {
    throw std::runtime_error("no file expected: " + path);
  };
  auto literal = [](const vorlix::plugin::Param& row, double v) {
    return std::holds_alternative<float FilterArgs::*>(row.field) ? vorlix::plugin::number_text(v)
                                                                  : std::to_string(static_cast<int>(v));
  };
  auto call = [&](const vorlix::plugin::FilterSpec& spec, const vorlix::plugin::Param& row, double v) {
    return vorlix::fs::parse_script_call(std::string(spec.name) + "(" + row.name + "=" + literal(row, v) + ")");
  };
  int bounds = 0;
  for (const vorlix::plugin::FilterSpec* spec : kSpecs)
    for (const vorlix::plugin::Param& row : spec->params) {
      const bool is_float = std::holds_alternative<float FilterArgs::*>(row.field);
      const double step = is_float ? 0.5 : 1;
      const std::pair<double, double> edges[] = {{row.lowest, row.lowest - step}, {row.highest, row.highest + step}};
      for (const auto& edge : edges) {
        // Plain copies: clang 14 cannot capture a structured binding.
        const double bound = edge.first, past = edge.second;
        if (std::isinf(bound)) continue;
        ++bounds;
        SCOPED_TRACE(testing::Message() << spec->name << " " << row.name << " " << past);
        const std::string refusal = std::string(spec->name) + ": " + row.name + " must be " +
                                    vorlix::plugin::range_text(row) + ", not ";
        // The bound itself is in range (another check, dl with dt, may refuse it).
        const std::string at_bound = refusal_of([&] { env.invoke(call(*spec, row, bound), src, no_files); });
        EXPECT_EQ(at_bound.find(refusal), std::string::npos) << at_bound;
        EXPECT_EQ(refusal_of([&] { env.invoke(call(*spec, row, past), src, no_files); }),
                  refusal + literal(row, past));
      }
    }
  EXPECT_GT(bounds, 0);
}

TEST(PluginEntry, FiltersMadeByThePluginWorkThroughTheHost) {
  vorlix::fs::Environment env;
  env.load_plugin(VORLIX_PLUGIN_PATH);
  const PClip src = new StillClip(CS_BGR24, 64, 48, 1);

  // A resize: the output format says so.
  AVSValue resize_args[] = {src, 128, 96, 1};
  AVSValue made = env.functions().find("VorlixResize")->apply(AVSValue(resize_args, 4), nullptr, &env);
  ASSERT_TRUE(made.IsClip());
  const VideoInfo& vi = made.AsClip()->GetVideoInfo();
  EXPECT_EQ(vi.width, 128);
  EXPECT_EQ(vi.height, 96);
  EXPECT_EQ(vi.pixel_type, CS_BGR24);
  PVideoFrame f = made.AsClip()->GetFrame(0, &env);
  EXPECT_EQ(f->GetRowSize(), 3 * 128);

  // This host gives clip arguments no release after a create call, and the
  // plugin, knowing it by its host functions, takes no reference to make up
  // for one: the source is held by the test, the argument array and the
  // filter, nothing more.
  EXPECT_EQ(src->RefCount(), 3);
  made = AVSValue();
  EXPECT_EQ(src->RefCount(), 2);

  // Errors cross the library boundary as the host's error type.
  AVSValue bad_args[] = {src, 128, 96, 4};
  try {
    env.functions().find("VorlixResize")->apply(AVSValue(bad_args, 4), nullptr, &env);
    ADD_FAILURE() << "accepted";
  } catch (const AvisynthError& e) {
    EXPECT_STREQ(e.msg, "VorlixResize: init must be 1,3,5");
  }
}

}  // namespace
