// The environment's slots beyond registration and frames: saved strings,
// Invoke (the host functions and registered ones), variables, MakeWritable,
// Subframe, CheckVersion and AtExit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frameserver/environment.h"
#include "host/extensions.h"
#include "support/clips.h"

namespace {

using vorlix::fs::Environment;
using vorlix::test::video_info;

TEST(EnvironmentSlots, SavedStringsAreCopiesThatLast) {
  Environment env;
  char text[] = "VorlixBlur";
  const char* whole = env.SaveString(text);
  // The length limits the copy: 6 characters of VorlixBlur give Vorlix, with a terminator added.
  const char* part = env.SaveString(text, 6);
  // Changing the buffer after both calls shows that neither result points into it.
  text[0] = 'X';
  EXPECT_STREQ(whole, "VorlixBlur");
  EXPECT_STREQ(part, "Vorlix");
  EXPECT_STREQ(env.Sprintf("%s: %d of %.1f", "frame", 3, 2.5), "frame: 3 of 2.5");
  EXPECT_EQ(env.SaveString(nullptr), nullptr);
}

// Notes how many arguments arrived and doubles the first. It is also registered as F below, where
// only the signature is used and it is not called.
AVSValue twice(AVSValue args, void* seen, IScriptEnvironment*) {
  *static_cast<int*>(seen) = args.ArraySize();
  return AVSValue(2 * args[0].AsInt());
}

TEST(EnvironmentSlots, InvokeReachesHostFunctionsAndRegisteredOnes) {
  Environment env;
  int seen = 0;
  env.AddFunction("Twice", "i", twice, &seen);
  // The host functions exist for FunctionExists, not for scripts.
  EXPECT_TRUE(env.FunctionExists(VORLIX_HOST_DECLARE_WORKING_SET));
  EXPECT_TRUE(env.FunctionExists(VORLIX_HOST_DESCRIBE_PARAM));
  // Only Twice is counted: host functions are answered by name without taking an entry in the
  // table.
  EXPECT_EQ(env.functions().size(), 1u);

  // The size comes as two ints, high half first: 1 and 5 stand for 4294967296 + 5 = 4294967301.
  const AVSValue halves[] = {1, 5};
  env.Invoke(VORLIX_HOST_DECLARE_WORKING_SET, AVSValue(halves, 2));
  EXPECT_EQ(env.last_declared_working_set(), (uint64_t{1} << 32) + 5);
  const AVSValue negative_low[] = {0, -1};  // the low half is unsigned
  env.Invoke(VORLIX_HOST_DECLARE_WORKING_SET, AVSValue(negative_low, 2));
  // If the low half were widened with its sign, -1 would set the upper 32 bits as well.
  EXPECT_EQ(env.last_declared_working_set(), 0xFFFFFFFFu);

  env.AddFunction("F", "c[x]i", twice, &seen);
  // The order is function, parameter, default, range, all as strings.
  const AVSValue description[] = {"F", "x", "7", "0 or more"};
  env.Invoke(VORLIX_HOST_DESCRIBE_PARAM, AVSValue(description, 4));
  EXPECT_EQ(env.functions().find("F")->params[1].default_value, "7");
  EXPECT_EQ(env.functions().find("F")->params[1].range, "0 or more");
  const AVSValue unknown_param[] = {"F", "y", "7", ""};
  EXPECT_THROW(env.Invoke(VORLIX_HOST_DESCRIBE_PARAM, AVSValue(unknown_param, 4)), AvisynthError);
  // Four strings in place of two ints must be refused, not read as numbers.
  EXPECT_THROW(env.Invoke(VORLIX_HOST_DECLARE_WORKING_SET, AVSValue(description, 4)), AvisynthError);

  const AVSValue one[] = {21};
  EXPECT_EQ(env.Invoke("twice", AVSValue(one, 1)).AsInt(), 42);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(env.Invoke("Twice", AVSValue(4)).AsInt(), 8);  // a lone value is one argument
  const char* const names[] = {"x"};
  EXPECT_THROW(env.Invoke("Twice", AVSValue(one, 1), names), AvisynthError);
  // A name that nobody registered has its own exception type, so a caller can tell it from a
  // function that failed.
  EXPECT_THROW(env.Invoke("Nothing", AVSValue(one, 1)), IScriptEnvironment::NotFound);
}

TEST(EnvironmentSlots, Variables) {
  Environment env;
  EXPECT_THROW(env.GetVar("n"), IScriptEnvironment::NotFound);
  EXPECT_EQ(env.GetVarDef("n", AVSValue(4)).AsInt(), 4);
  // True means the variable is new. The GetVarDef call before it returned its default without
  // storing it, or this would be false.
  EXPECT_TRUE(env.SetVar("n", AVSValue(1)));
  EXPECT_FALSE(env.SetGlobalVar("n", AVSValue(2)));  // one scope: the same variable
  EXPECT_EQ(env.GetVar("n").AsInt(), 2);
}

TEST(EnvironmentSlots, MakeWritableCopiesAFrameHeldTwice) {
  Environment env;
  for (int format : {CS_BGR24, CS_YV12, CS_YUV420P10}) {
    SCOPED_TRACE(FormatName(format));
    PVideoFrame f = env.NewVideoFrame(video_info(format, 10, 6));
    EXPECT_FALSE(env.MakeWritable(&f));  // writable already: left as it is
    std::memset(f->GetWritePtr(), 0x5A, static_cast<std::size_t>(f->GetPitch()) * f->GetHeight());
    // A second holder makes the frame shared. GetWritePtr then returns null, so nobody can change
    // pixels that another holder still reads.
    const PVideoFrame held = f;
    EXPECT_EQ(f->GetWritePtr(), nullptr);
    // Puts a fresh copy into f and leaves held on the old frame, with the same content in both.
    ASSERT_TRUE(env.MakeWritable(&f));
    EXPECT_NE(f.get(), held.get());
    ASSERT_NE(f->GetWritePtr(), nullptr);
    EXPECT_EQ(f->GetRowSize(PLANAR_U), held->GetRowSize(PLANAR_U));
    // Compared row by row with each frame's own pitch, and only up to the row size, since padding
    // is not part of the picture.
    for (int y = 0; y < f->GetHeight(); ++y)
      EXPECT_EQ(std::memcmp(f->GetReadPtr() + y * f->GetPitch(), held->GetReadPtr() + y * held->GetPitch(),
                            f->GetRowSize()),
                0);
  }
}

TEST(EnvironmentSlots, SubframeIsAViewThatKeepsTheBuffer) {
  Environment env;
  PVideoFrame f = env.NewVideoFrame(video_info(CS_Y8, 16, 8));
  // Each pixel holds 16 * y + x, from 0 to 127 without repeats, so a value read through the view
  // gives away its position.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) f->GetWritePtr()[y * f->GetPitch() + x] = static_cast<unsigned char>(16 * y + x);
  // The offset skips 2 rows and 4 bytes, so the view starts at the pixel with value 36 and covers
  // 8 bytes in each of 3 rows. It keeps the pitch of the whole frame to step from row to row.
  PVideoFrame view = env.Subframe(f, 2 * f->GetPitch() + 4, f->GetPitch(), 8, 3);
  EXPECT_EQ(view->GetRowSize(), 8);
  EXPECT_EQ(view->GetHeight(), 3);
  EXPECT_EQ(view->GetReadPtr()[0], 2 * 16 + 4);
  // Two views of one buffer: neither is writable.
  EXPECT_EQ(view->GetWritePtr(), nullptr);
  // Drops the first holder. Had the buffer been freed with it, the frame allocated next could take
  // it over and zero it.
  f = PVideoFrame();
  // The buffer outlives the frame it came from while the view holds it.
  env.NewVideoFrame(video_info(CS_Y8, 16, 8));
  EXPECT_EQ(view->GetReadPtr()[view->GetPitch()], 3 * 16 + 4);
  // The view is now the only holder left, so writing is allowed again.
  EXPECT_NE(view->GetWritePtr(), nullptr);
}

void note_exit(void* order, IScriptEnvironment*) { static_cast<std::string*>(order)->push_back('x'); }
void note_other(void* order, IScriptEnvironment*) { static_cast<std::string*>(order)->push_back('o'); }

TEST(EnvironmentSlots, VersionAndExit) {
  // Declared outside the block because the callbacks write to it while the environment is being
  // destroyed.
  std::string order;
  {
    Environment env;
    EXPECT_NO_THROW(env.CheckVersion(2));
    EXPECT_NO_THROW(env.CheckVersion(AVISYNTH_INTERFACE_VERSION));
    EXPECT_THROW(env.CheckVersion(8), AvisynthError);
    env.AtExit(note_exit, &order);
    env.AtExit(note_other, &order);
    // Registering must not run anything; both callbacks wait for the closing brace.
    EXPECT_EQ(order, "");
  }
  EXPECT_EQ(order, "ox");  // last registered first
}

}  // namespace
