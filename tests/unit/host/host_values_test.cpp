// The argument values and counted references of the API header, as the frame
// server relies on them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/avisynth.h"
#include "support/clips.h"
#include "support/threaded_test.h"

namespace {

// Counts destructor runs of CountedClip. It is atomic because the last release can happen on a
// worker thread, and it is shared by the tests, so each one that checks it resets it first.
std::atomic<int> g_destroyed{0};

class CountedClip : public vorlix::test::NullClip {
 public:
  ~CountedClip() override { g_destroyed.fetch_add(1); }
};

TEST(AVSValue, AccessorsReturnTheirDefaultForOtherTypes) {
  PClip clip(new CountedClip);
  struct Case {
    const char* what;
    AVSValue value;
    char type;
    bool defined;
    int as_int;       // AsInt(7)
    double as_float;  // AsFloat(7.5)
    bool as_bool;     // AsBool(true)
    bool is_clip;
  };
  // Conversion goes one way: an int also reads as a float, but 2.5 does not read as an int, and
  // the string "12" is not parsed as a number.
  const Case cases[] = {
      {"undefined", AVSValue(), 'v', false, 7, 7.5, true, false},
      {"int", AVSValue(3), 'i', true, 3, 3.0, true, false},
      {"float", AVSValue(2.5f), 'f', true, 7, 2.5, true, false},
      {"bool false", AVSValue(false), 'b', true, 7, 7.5, false, false},
      {"string", AVSValue("12"), 's', true, 7, 7.5, true, false},
      {"clip", AVSValue(clip), 'c', true, 7, 7.5, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.value.Type(), c.type);
    EXPECT_EQ(c.value.Defined(), c.defined);
    EXPECT_EQ(c.value.AsInt(7), c.as_int);
    EXPECT_EQ(c.value.AsFloat(7.5), c.as_float);
    EXPECT_EQ(c.value.AsBool(true), c.as_bool);
    EXPECT_EQ(c.value.IsClip(), c.is_clip);
    EXPECT_EQ(static_cast<bool>(c.value.AsClip()), c.is_clip);
    EXPECT_STREQ(c.value.AsString("d"), c.type == 's' ? "12" : "d");
  }
}

TEST(AVSValue, IndexingAtOrPastTheEndYieldsTheArrayItself) {
  const AVSValue items[] = {AVSValue(1), AVSValue(), AVSValue(2.0f)};
  const AVSValue args(items, 3);
  EXPECT_EQ(args.ArraySize(), 3);
  EXPECT_EQ(args[0].AsInt(9), 1);
  // An undefined element within the array is returned as itself. It yields the default as well,
  // but unlike an index past the end it is not an array.
  EXPECT_FALSE(args[1].Defined());
  EXPECT_EQ(args[1].AsInt(9), 9);
  // A negative index is treated like one past the end.
  for (int index : {3, 4, 100, -1}) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(args[index].IsArray());
    EXPECT_EQ(args[index].ArraySize(), 3);
    // So the default applies for an argument past the end.
    EXPECT_EQ(args[index].AsInt(42), 42);
    EXPECT_FLOAT_EQ(static_cast<float>(args[index].AsFloat(0.8f)), 0.8f);
    EXPECT_TRUE(args[index].AsBool(true));
  }
  // A value that is no array indexes to itself.
  const AVSValue single(5);
  EXPECT_EQ(single[0].AsInt(), 5);
  EXPECT_EQ(single[3].AsInt(), 5);
}

TEST(CountedReferences, ClipIsDestroyedOnceThroughItsVirtualDestructor) {
  g_destroyed = 0;
  {
    PClip root(new CountedClip);
    // Eight threads each hold their own copy of root and repeat copy, wrap, unwrap and move 2000
    // times. A lost count update would destroy the clip early or never.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([root] {
        for (int i = 0; i < 2000; ++i) {
          PClip copy = root;
          AVSValue held(copy);
          PClip again = held.AsClip();
          PClip moved = std::move(again);
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(g_destroyed.load(), 0);
    // The array keeps its own reference after the last PClip is gone.
    const AVSValue items[] = {AVSValue(root)};
    AVSValue args(items, 1);
    root.reset();
    EXPECT_EQ(g_destroyed.load(), 0);
    EXPECT_TRUE(args[0].AsClip());
  }
  // The element of items was the last reference and went with the block.
  EXPECT_EQ(g_destroyed.load(), 1);
}

THREADED_TEST(CountedReferences, LastReleaseFromAnyThreadDestroysOnce) {
  g_destroyed = 0;
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> threads;
    {
      // The main thread's reference ends with this inner block, before the joins, so it competes
      // with the four threads' copies to be the last release.
      PClip clip(new CountedClip);
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([copy = clip]() mutable { copy = PClip(); });
    }
    // Joining first ensures that all releases of this round are done before the next one starts.
    for (auto& th : threads) th.join();
  }
  // One destruction per round: a higher total means a double delete, a lower one a leak.
  EXPECT_EQ(g_destroyed.load(), 50);
}

}  // namespace
