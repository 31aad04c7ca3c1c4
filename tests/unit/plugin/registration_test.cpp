// The built plugin, loaded as the frame server loads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frameserver/environment.h"
#include "host/avisynth.h"
#include "support/clips.h"

namespace {

using vorlix::test::StillClip;

TEST(PluginEntry, RegistersTheThreeFiltersInOrderWithTheirSignatures) {
  vorlix::fs::Environment env;
  EXPECT_EQ(env.load_plugin(VORLIX_PLUGIN_PATH), "Quelmar plugin");
  struct Expected {
    const char* name;
    const char* signature;
  } expected[] = {
      {"VorlixBlur", "c[dt]f[iter]i[p]f[a]f[alpha]f[sigma]f[fast]b[prec]f[dl]f[da]f[interp]i[tile]i[btile]i[threads]i"},
      {"VorlixInpaint",
       "c[mask]c[x]i[y]i[init]i[dt]f[iter]i[p]f[a]f[alpha]f[sigma]f[fast]b[prec]f[dl]f[da]f[interp]i[tile]i[btile]i"
       "[threads]i"},
      {"VorlixResize",
       "c[width]i[height]i[init]i[anchor]b[dt]f[iter]i[p]f[a]f[alpha]f[sigma]f[fast]b[prec]f[dl]f[da]f[interp]i[tile]i"
       "[btile]i[threads]i"},
  };
  const auto& all = env.functions().all();
  ASSERT_EQ(all.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(all[i].name, expected[i].name);
    EXPECT_EQ(all[i].signature, expected[i].signature);
    EXPECT_EQ(all[i].user_data, nullptr);
  }
  // Every named parameter is described for the help, clips without a default.
  for (const auto& fn : all)
    for (std::size_t k = 1; k < fn.params.size(); ++k) {
      SCOPED_TRACE(fn.name + " " + fn.params[k].name);
      EXPECT_EQ(fn.params[k].default_value.empty(), fn.params[k].type == 'c');
    }
  EXPECT_EQ(all[0].params[4].name, "a");
  EXPECT_EQ(all[0].params[4].default_value, "0.8");
  EXPECT_EQ(all[0].params[4].range, "from 0 to 1");
  EXPECT_EQ(all[2].params[4].name, "anchor");
  EXPECT_EQ(all[2].params[4].default_value, "true");
  EXPECT_EQ(all[2].params[4].range, "");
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
