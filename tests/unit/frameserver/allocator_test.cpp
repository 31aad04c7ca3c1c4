// Frames from the allocator, BitBlt and ThrowError of the environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frameserver/allocator.h"
#include "frameserver/environment.h"
#include "support/clips.h"

namespace {

using vorlix::fs::AllocatorOptions;
using vorlix::fs::Environment;
using vorlix::fs::FrameAllocator;
using vorlix::fs::HostError;
using vorlix::test::video_info;


// Sizes are in bytes and rows, not pixels: a 7 pixel wide RGB24 frame has a row_size of 21. The
// plane value is passed unchanged to GetReadPtr, GetPitch and the other per-plane calls; the
// packed formats use 0.
struct PlaneShape {
  int plane;
  int row_size;
  int height;
};

struct FormatCase {
  const char* what;
  int pixel_type;
  int width, height;
  // Goes to allocate() as it stands, including values that are no usable alignment, such as 0, -8
  // and 20.
  int align_requested;
  // Both the pitch and the start address of each plane must be a multiple of this. A request below
  // 16 is raised to 16, and 20 goes up to the next power of two, 32.
  int align_expected;
  std::vector<PlaneShape> planes;  // in the order they lie in memory
};

// Row sizes and plane order as each format defines them: YV12 stores V before
// U, I420 U before V; chroma is half size, rounded down.
const std::vector<FormatCase>& format_cases() {
  // Built once on first use and never changed, so the returned reference stays valid for the rest
  // of the run.
  static const std::vector<FormatCase> cases = {
      {"RGB24 1x1", CS_BGR24, 1, 1, 16, 16, {{0, 3, 1}}},
      {"RGB24 7x5 align 32", CS_BGR24, 7, 5, 32, 32, {{0, 21, 5}}},
      {"RGB24 odd align rounds up", CS_BGR24, 11, 3, 20, 32, {{0, 33, 3}}},
      {"RGB24 align 0 takes 16", CS_BGR24, 4, 2, 0, 16, {{0, 12, 2}}},
      {"RGB24 negative align takes 16", CS_BGR24, 4, 2, -8, 16, {{0, 12, 2}}},
      {"RGB24 align 8 takes 16", CS_BGR24, 16, 2, 8, 16, {{0, 48, 2}}},
      {"RGB32", CS_BGR32, 3, 3, 16, 16, {{0, 12, 3}}},
      {"YUY2", CS_YUY2, 6, 2, 16, 16, {{0, 12, 2}}},
      {"YV12 2x2", CS_YV12, 2, 2, 16, 16, {{PLANAR_Y, 2, 2}, {PLANAR_V, 1, 1}, {PLANAR_U, 1, 1}}},
      {"YV12 9x7", CS_YV12, 9, 7, 16, 16, {{PLANAR_Y, 9, 7}, {PLANAR_V, 4, 3}, {PLANAR_U, 4, 3}}},
      {"I420 9x7", CS_I420, 9, 7, 16, 16, {{PLANAR_Y, 9, 7}, {PLANAR_U, 4, 3}, {PLANAR_V, 4, 3}}},
      {"I420 640x480 align 64", CS_I420, 640, 480, 64, 64,
       {{PLANAR_Y, 640, 480}, {PLANAR_U, 320, 240}, {PLANAR_V, 320, 240}}},
      {"YV12 33x17 align 32", CS_YV12, 33, 17, 32, 32, {{PLANAR_Y, 33, 17}, {PLANAR_V, 16, 8}, {PLANAR_U, 16, 8}}},
  };
  return cases;
}

// The fatal ASSERT macros return from this function only, so after one bad case the calling test
// still goes on to the next format. They also require the return type to be void.
void check_layout(const FormatCase& c, const PVideoFrame& f, bool guard) {
  ASSERT_TRUE(f);
  // Stays null until the first plane has been checked, because that plane has no predecessor to
  // lie behind.
  const unsigned char* prev_end = nullptr;
  for (const PlaneShape& s : c.planes) {
    SCOPED_TRACE("plane " + std::to_string(s.plane));
    const unsigned char* p = f->GetReadPtr(s.plane);
    ASSERT_NE(p, nullptr);
    // The caller has just allocated the frame and nobody else holds it, so writing must be allowed
    // and must reach the same memory that reading does.
    EXPECT_EQ(f->GetWritePtr(s.plane), p);
    EXPECT_EQ(f->GetRowSize(s.plane), s.row_size);
    EXPECT_EQ(f->GetHeight(s.plane), s.height);
    const int pitch = f->GetPitch(s.plane);
    EXPECT_GE(pitch, s.row_size);
    EXPECT_EQ(pitch % c.align_expected, 0);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.align_expected, 0u);
    // Memory order, no overlap.
    if (prev_end) {
      EXPECT_GE(p, prev_end);
    }
    // The end counts the padding of the last row as part of the plane, so a following plane that
    // began inside that padding would fail the check. A gap between planes is accepted. The cast
    // makes the product a ptrdiff_t instead of an int.
    prev_end = p + static_cast<std::ptrdiff_t>(pitch) * s.height;
    for (int y = 0; y < s.height; ++y) {
      const unsigned char* row = p + static_cast<std::ptrdiff_t>(y) * pitch;
      // Guard mode fills the padding with its pattern; picture bytes are
      // zero in both modes.
      const int checked = guard ? s.row_size : pitch;
      // Fatal on purpose: one wrong row ends the check instead of printing a failure for each of
      // up to 480 rows.
      ASSERT_TRUE(std::all_of(row, row + checked, [](unsigned char b) { return b == 0; })) << "row " << y;
    }
  }
}

TEST(FrameAllocator, LaysOutAlignedZeroedPlanes) {
  for (bool guard : {false, true}) {
    // Options are handed over in the constructor, so each mode needs an allocator of its own, and
    // guard_bytes has to be set before it is built.
    AllocatorOptions opts;
    opts.guard_bytes = guard;
    FrameAllocator alloc(opts);
    for (const FormatCase& c : format_cases()) {
      SCOPED_TRACE(std::string(c.what) + (guard ? " (guard bytes)" : ""));
      // The frame is a temporary that is released as soon as check_layout returns. With guards on,
      // every format therefore also goes through the guard check at release without having been
      // written to, and a false alarm there would abort the test program.
      check_layout(c, alloc.allocate(video_info(c.pixel_type, c.width, c.height), c.align_requested), guard);
    }
  }
}

// 16 pixels of 3 bytes make 48, already a multiple of 16, so alignment alone would allow a pitch
// of 48 with no padding at all. The strict comparison shows that guard mode makes room regardless.
TEST(FrameAllocator, GuardModePadsEveryRow) {
  AllocatorOptions opts;
  opts.guard_bytes = true;
  FrameAllocator alloc(opts);
  // A row that fills its aligned pitch exactly still gets guard bytes after it.
  PVideoFrame f = alloc.allocate(video_info(CS_BGR24, 16, 2), 16);
  EXPECT_GT(f->GetPitch(), f->GetRowSize());
}

TEST(FrameAllocator, FramesAreIndependentAndWritable) {
  Environment env;
  // Both frames are alive at the same time, so the second cannot simply be given the buffer of the
  // first. A write to one must not show in the other.
  PVideoFrame a = env.NewVideoFrame(video_info(CS_YV12, 8, 8));
  PVideoFrame b = env.NewVideoFrame(video_info(CS_YV12, 8, 8));
  // Writes one chroma row only, 4 bytes for a luma width of 8.
  std::memset(a->GetWritePtr(PLANAR_U), 0x7F, a->GetRowSize(PLANAR_U));
  EXPECT_EQ(b->GetReadPtr(PLANAR_U)[0], 0);
  EXPECT_EQ(a->GetReadPtr(PLANAR_U)[0], 0x7F);
}

TEST(FrameAllocator, RefusesBadSizesAndFormats) {
  AllocatorOptions opts;
  // The budget is width times height and is inclusive: 11x10 is 110 and refused, while 10x10 is
  // exactly 100 and passes further down.
  opts.max_pixels = 100;
  FrameAllocator small(opts);
  FrameAllocator normal;
  struct Case {
    const char* what;
    // A reference, so both allocators have to be declared before the table and outlive it. Being
    // const, it also requires that allocate() can be called on a const allocator.
    const FrameAllocator& alloc;
    VideoInfo vi;
    const char* message_part;
  };
  // The sizes are picked for their products. 65536x4097 is 268500992 pixels, too many for the
  // default options. 2147483647 squared would wrap to 1 in 32 bits and slip under the budget, so
  // the product has to be formed in a wider type. Size errors must quote the dimensions as given,
  // even negative ones.
  const Case cases[] = {
      {"zero width", normal, video_info(CS_BGR24, 0, 4), "0x4"},
      {"negative height", normal, video_info(CS_YV12, 4, -2), "4x-2"},
      {"over a small budget", small, video_info(CS_BGR24, 11, 10), "11x10"},
      {"over the default budget", normal, video_info(CS_BGR24, 65536, 4097), "65536x4097"},
      {"huge both ways", normal, video_info(CS_BGR24, 2147483647, 2147483647), "budget"},
      {"unknown format", normal, video_info(0x12345, 4, 4), "colour format"},
      {"no format", normal, video_info(CS_UNKNOWN, 4, 4), "colour format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.alloc.allocate(c.vi, 16);
      // Reached only when allocate() returns normally. An exception of another type is not caught
      // here, and the test framework reports it as a failure of the whole test.
      ADD_FAILURE() << "no error";
    } catch (const HostError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
  // At the budget is fine.
  EXPECT_TRUE(small.allocate(video_info(CS_BGR24, 10, 10), 16));
  // An alignment beyond a page is no alignment a filter needs.
  EXPECT_THROW(normal.allocate(video_info(CS_BGR24, 4, 4), 8192), HostError);
  // 4096 itself is still accepted; twice that, one line earlier, is not.
  EXPECT_TRUE(normal.allocate(video_info(CS_BGR24, 4, 4), 4096));
}

// A frame's offsets and sizes are ints in the interface's layout: a frame of
// more bytes is refused before anything is allocated, naming its size.
TEST(FrameAllocator, FrameBeyondTheInterfacesOffsetsIsAHostError) {
  AllocatorOptions opts;
  // Lifts the pixel budget far above both cases, the larger of which has 2 to the power of 40
  // pixels, so that the refusal can only come from the byte size.
  opts.max_pixels = uint64_t{1} << 62;
  FrameAllocator alloc(opts);
  struct Case {
    const char* what;
    VideoInfo vi;
  };
  // BGR32 takes 4 bytes a pixel, so the first case is 2^20 * 2^20 * 4 = 2^42 bytes. Y8 takes one:
  // 65536 * 32769 = 2147549184, only 65537 more than the largest int, 2147483647.
  const Case cases[] = {
      {"4 TiB", video_info(CS_BGR32, 1 << 20, 1 << 20)},
      {"just over 2 GiB", video_info(CS_Y8, 65536, 32769)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      alloc.allocate(c.vi, 16);
      ADD_FAILURE() << "no error";
    } catch (const HostError& e) {
      const std::string size = std::to_string(c.vi.width) + "x" + std::to_string(c.vi.height);
      EXPECT_NE(std::string(e.what()).find(size), std::string::npos) << e.what();
      // This wording tells the refusal apart from the one for the pixel budget, which would name
      // the same dimensions.
      EXPECT_NE(std::string(e.what()).find("more than a frame can address"), std::string::npos) << e.what();
    }
  }
}

// A write outside the picture rows of a guarded frame aborts when the frame
// is released, naming where it happened.
TEST(FrameAllocatorDeathTest, DamagedGuardAbortsOnRelease) {
  // In this style the child process starts the test program anew and runs this test up to its own
  // death statement, instead of continuing from a fork. The case table must therefore come out the
  // same on every run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    int pixel_type;
    int plane;
    int row;
    int offset;  // from the row start; negative reaches before the plane
    // Matched as a regular expression against what the child writes to stderr.
    const char* message;
  };
  // The frames are 10x10, so a Y row has bytes 0 to 9 and offset 10 is the first one behind it; a
  // chroma row has 5 bytes, so there it is offset 5. Offset -1 from packed row 4 lands in the
  // padding of row 3, and the message has to name row 3. From row 0 the same offset lies in front
  // of the plane.
  const Case cases[] = {
      {"one past a Y row", CS_YV12, PLANAR_Y, 2, 10, "plane Y, row 2"},
      {"one past a U row of YV12", CS_YV12, PLANAR_U, 3, 5, "plane U, row 3"},
      {"one past a V row of I420", CS_I420, PLANAR_V, 0, 5, "plane V, row 0"},
      {"last padding byte of the row before", CS_BGR24, 0, 4, -1, "plane packed, row 3"},
      {"before the Y plane", CS_I420, PLANAR_Y, 0, -1, "before plane Y"},
      {"before the U plane", CS_YV12, PLANAR_U, 0, -1, "before plane U"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The block runs in the child only. At its closing brace the frame is destroyed before the
    // allocator, being declared later, and that release is where the damage must be noticed.
    EXPECT_DEATH(
        {
          AllocatorOptions opts;
          opts.guard_bytes = true;
          FrameAllocator alloc(opts);
          PVideoFrame f = alloc.allocate(video_info(c.pixel_type, 10, 10), 16);
          unsigned char* row = f->GetWritePtr(c.plane) + std::ptrdiff_t{c.row} * f->GetPitch(c.plane);
          row[c.offset] ^= 0xFF;  // whatever the guard pattern, this changes it
        },
        c.message);
  }
}

// Every byte of every row written: the frames are released without a word
// and without an abort (the damaged cases above abort with their message).
TEST(FrameAllocator, GuardedFrameWrittenInsideItsRowsReleasesQuietly) {
  // The pattern is anchored at both ends, so a single extra word on stderr fails the test even if
  // the exit code is 0. Leaving through _Exit skips static destructors and exit handlers, which
  // could otherwise add output.
  EXPECT_EXIT(
      {
        AllocatorOptions opts;
        opts.guard_bytes = true;
        FrameAllocator alloc(opts);
        for (int format : {CS_BGR24, CS_YV12, CS_I420}) {
          // Declared inside the loop, so each frame is released, and its guards checked, before
          // the next format starts and before the closing message is printed.
          PVideoFrame f = alloc.allocate(video_info(format, 9, 7), 16);
          for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
            // The packed format has a single plane, which is reached through PLANAR_Y here; its
            // chroma planes are skipped.
            if (format == CS_BGR24 && plane != PLANAR_Y) continue;
            for (int y = 0; y < f->GetHeight(plane); ++y)
              std::memset(f->GetWritePtr(plane) + std::ptrdiff_t{y} * f->GetPitch(plane), 0xFF,
                          f->GetRowSize(plane));
          }
        }
        std::fprintf(stderr, "all released");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^all released$");
}

TEST(Environment, BitBltCopiesRowsAndNothingElse) {
  Environment env;
  struct Case {
    const char* what;
    int src_pitch, dst_pitch, row_size, height;
    // The table keeps src_pitch positive because it also sizes the source buffer; the sign is
    // changed only for the call.
    bool flip;  // negative pitches: source read bottom-up
  };
  const Case cases[] = {
      {"same pitches", 16, 16, 7, 5, false},
      {"different pitches", 9, 20, 7, 5, false},
      {"tight rows", 7, 7, 7, 5, false},
      {"one row", 32, 8, 8, 1, false},
      {"bottom-up source", 12, 10, 6, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> src(static_cast<std::size_t>(c.src_pitch) * c.height);
    // The step of 7 gives a different value to every byte of a buffer of up to 256 bytes, and the
    // largest here has 80. A copy from the wrong row or column thus cannot match by chance.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7 + 1);
    // The fill value does not occur in the sources used here, so a stray write behind a row is
    // visible.
    std::vector<unsigned char> dst(static_cast<std::size_t>(c.dst_pitch) * c.height, 0xEE);
    const unsigned char* srcp = src.data();
    int src_pitch = c.src_pitch;
    if (c.flip) {
      // Starts at the last row and walks back. With a pitch of 12 and 4 rows, the source offsets
      // are 36, 24, 12 and 0.
      srcp += static_cast<std::ptrdiff_t>(c.height - 1) * c.src_pitch;
      src_pitch = -src_pitch;
    }
    env.BitBlt(dst.data(), c.dst_pitch, srcp, src_pitch, c.row_size, c.height);
    for (int y = 0; y < c.height; ++y) {
      const int sy = c.flip ? c.height - 1 - y : y;
      // Runs over the full pitch, not just row_size, to cover the padding of every row, the last
      // one included.
      for (int x = 0; x < c.dst_pitch; ++x) {
        const unsigned char expected =
            x < c.row_size ? src[static_cast<std::size_t>(sy) * c.src_pitch + x] : static_cast<unsigned char>(0xEE);
        ASSERT_EQ(dst[static_cast<std::size_t>(y) * c.dst_pitch + x], expected) << "row " << y << " byte " << x;
      }
    }
  }
  // Nothing to copy: the pointers are not touched.
  env.BitBlt(nullptr, 0, nullptr, 0, 0, 5);
  env.BitBlt(nullptr, 0, nullptr, 0, 5, 0);
}

TEST(Environment, ThrowErrorFormatsAndThrowsAvisynthError) {
  Environment env;
  struct Case {
    const char* what;
    // A plain function pointer to a lambda without captures: each case passes a different list of
    // variadic arguments, which a table of data could not hold.
    void (*call)(Environment&);
    std::string expected;
  };
  // The 5000 characters check that a long message is not cut off. The string behind them is gone
  // by the time the handler runs, so the exception must not point into the arguments.
  const Case cases[] = {
      {"plain", [](Environment& e) { e.ThrowError("VorlixResize: init must be 1,3,5"); },
       "VorlixResize: init must be 1,3,5"},
      {"formatted",
       [](Environment& e) { e.ThrowError("%s: %s must be %d or more, not %.1f", "VorlixBlur", "iter", 0, -1.5); },
       "VorlixBlur: iter must be 0 or more, not -1.5"},
      {"percent", [](Environment& e) { e.ThrowError("100%% done"); }, "100% done"},
      {"long", [](Environment& e) { e.ThrowError("%s", std::string(5000, 'x').c_str()); },
       std::string(5000, 'x')},
      {"empty", [](Environment& e) { e.ThrowError("%s", ""); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call(env);
      ADD_FAILURE() << "returned";
    } catch (const AvisynthError& e) {
      EXPECT_EQ(e.msg, c.expected);
    }
  }
  // Callers that only know the interface reach the same function.
  IScriptEnvironment* iface = &env;
  // Calls through the base class, the way a plugin does, so the override and not just the member
  // of Environment is covered.
  EXPECT_THROW(iface->ThrowError("x"), AvisynthError);
}

}  // namespace
