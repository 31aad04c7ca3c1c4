// The command line as a user meets it: listing, round trips, errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "frameserver/environment.h"

namespace {

using e2e::TempDir;

// A small Y4M clip made by ffmpeg (an independent writer).
std::string make_y4m(const TempDir& dir, const std::string& name, int frames, const std::string& size = "64x48") {
  const std::string path = (dir / name).string();
  const auto r = e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25", "-frames:v",
                              std::to_string(frames), "-pix_fmt", "yuv420p", "-strict", "-1", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

// A standard stream closed when the program starts takes no file's or
// pipe's place: no message lands in the output (the runner's warning comes on
// every pass, while ffmpeg's input is open), which holds the frames of a run
// with all three open.
TEST(Cli, ClosedStandardStreamsLetNothingIntoTheOutput) {
  TempDir dir;
  const std::string clip = e2e::read_file(make_y4m(dir, "in.y4m", 3));
  const std::string call = "VorlixBlur(threads=20)";
  // The frames an output holds, decoded by ffmpeg.
  auto frames_of = [](const std::string& file) {
    const auto r = e2e::ffmpeg({"-i", file, "-f", "framemd5", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t frames = r.out.find("\n0,");  // after the header
    return frames == std::string::npos ? r.out : r.out.substr(frames);
  };
  struct Case {
    const char* what;
    const char* redirect;
    const char* output;  // "-": standard output
  } cases[] = {
      {"standard error closed, video through ffmpeg", "2>&-", "out.mkv"},
      {"standard error closed, Y4M on standard output", "2>&-", "-"},
      {"standard error closed, Y4M file", "2>&-", "out.y4m"},
      {"standard output closed, video through ffmpeg", ">&-", "out.mkv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = c.output == std::string("-") ? "-" : (dir / c.output).string();
    const std::string ref = (dir / (std::string("ref-") + (out == "-" ? "out.y4m" : c.output))).string();
    const auto reference = e2e::vorlix({"-i", "-", "-o", ref, call}, clip);
    ASSERT_EQ(reference.status, 0) << reference.err;
    ASSERT_NE(reference.err.find("16"), std::string::npos) << "the warning: " << reference.err;
    std::filesystem::remove(out);
    const auto r = e2e::run({"sh", "-c", std::string("exec \"$@\" ") + c.redirect, "sh", VORLIX_BIN, "-i", "-", "-o",
                             out, call}, clip);
    EXPECT_EQ(r.status, 0) << r.err;
    if (out == "-") {
      EXPECT_TRUE(r.out == e2e::read_file(ref)) << "the output differs";
    } else {
      EXPECT_EQ(frames_of(out), frames_of(ref));
    }
  }
}

// One line per function the plugin registers, in its order; the plugin's
// own tests check what it registers.
TEST(Cli, ListPrintsEachRegisteredFunctionWithItsSignature) {
  vorlix::fs::Environment env;
  env.load_plugin(VORLIX_PLUGIN_PATH);
  std::string expected;
  for (const auto& f : env.functions().all()) expected += f.name + " " + f.signature + "\n";
  ASSERT_EQ(env.functions().size(), 3u);
  const auto r = e2e::vorlix({"--list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}

// The help lists every filter's arguments with their defaults and ranges, as
// the plugin describes them; a plugin that cannot load still leaves the
// usage printed, and fails.
TEST(Cli, HelpListsTheFiltersWithTheirDefaults) {
  const auto r = e2e::vorlix({"--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("-i,--input"), std::string::npos) << r.out;
  const std::size_t blur = r.out.find("\nVorlixBlur\n"), inpaint = r.out.find("\nVorlixInpaint\n"),
                    resize = r.out.find("\nVorlixResize\n");
  ASSERT_NE(blur, std::string::npos) << r.out;
  ASSERT_NE(inpaint, std::string::npos) << r.out;
  ASSERT_NE(resize, std::string::npos) << r.out;
  EXPECT_LT(blur, inpaint);
  EXPECT_LT(inpaint, resize);
  const std::string blur_part = r.out.substr(blur, inpaint - blur);
  const std::string resize_part = r.out.substr(resize);
  for (const char* line : {"  dt       float   40\n", "  a        float   0.8     from 0 to 1\n",
                           "  fast     bool    true\n", "  threads  int     1       0 or more\n"})
    EXPECT_NE(blur_part.find(line), std::string::npos) << line << " in:\n" << blur_part;
  for (const char* line : {"  width    int     0\n", "  anchor   bool    true\n", "  a        float   0.9     from 0 to 1\n"})
    EXPECT_NE(resize_part.find(line), std::string::npos) << line << " in:\n" << resize_part;
  EXPECT_NE(r.out.find("  mask     clip    none\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");

  const auto bad = e2e::vorlix({"--plugin", VORLIX_THROWING_PLUGIN_PATH, "--help"});
  EXPECT_EQ(bad.status, 2) << bad.err;
  EXPECT_NE(bad.out.find("-i,--input"), std::string::npos) << bad.out;
  EXPECT_EQ(bad.err.rfind("vorlix: ", 0), 0u) << bad.err;
}

TEST(Cli, PngWithoutCallsReproducesThePixels) {
  TempDir dir;
  const auto r = e2e::vorlix({"-i", e2e::sample_png(), "-o", (dir / "out.png").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const e2e::Rgb in = e2e::decode_rgb(e2e::sample_png());
  const e2e::Rgb out = e2e::decode_rgb(dir / "out.png");
  EXPECT_EQ(out.width, in.width);
  EXPECT_EQ(out.height, in.height);
  EXPECT_TRUE(out.px == in.px);
}

// A chain in one CALL, F(...).G(...), is its calls given one after another:
// a mask named inside it is read too.
TEST(Cli, AChainedCallIsItsCallsInTurn) {
  TempDir dir;
  const std::string first = "VorlixBlur(dt=20, iter=1, p=0.7, a=0.3, alpha=0.3, sigma=1.7)";
  const std::string second = "VorlixInpaint(mask=\"" + e2e::sample_png() + "\", dt=5)";
  const auto apart = e2e::vorlix({"-q", "-i", e2e::sample_png(), "-o", (dir / "apart.png").string(), first, second});
  ASSERT_EQ(apart.status, 0) << apart.err;
  const auto chained =
      e2e::vorlix({"-q", "-i", e2e::sample_png(), "-o", (dir / "chained.png").string(), first + " . " + second});
  ASSERT_EQ(chained.status, 0) << chained.err;
  EXPECT_TRUE(e2e::read_file(dir / "chained.png") == e2e::read_file(dir / "apart.png"));
  EXPECT_FALSE(e2e::decode_rgb(dir / "apart.png").px == e2e::decode_rgb(e2e::sample_png()).px);
}

TEST(Cli, Y4mWithoutCallsIsCopiedByteForByte) {
  TempDir dir;
  const std::string in = make_y4m(dir, "in.y4m", 5);
  for (const char* fmt : {"yv12", "i420"}) {
    SCOPED_TRACE(fmt);
    const auto r = e2e::vorlix({"--format", fmt, "-i", in, "-o", (dir / "out.y4m").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::read_file(dir / "out.y4m"), e2e::read_file(in));
  }
}

TEST(Cli, Y4mThroughPipesIsCopiedByteForByte) {
  TempDir dir;
  const std::string in = make_y4m(dir, "in.y4m", 3);
  const std::string data = e2e::read_file(in);
  const auto r = e2e::vorlix({"-q", "-i", "-", "-o", "-"}, data);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, data);
}

// A stream's length is known only at its end: one frame piped into a
// picture is written, a second one refuses the picture and leaves no file.
TEST(Cli, AStreamIntoAPictureFileTakesOneFrame) {
  TempDir dir;
  for (const int frames : {1, 3}) {
    SCOPED_TRACE(frames);
    const std::string out = (dir / ("out" + std::to_string(frames) + ".png")).string();
    const auto r = e2e::vorlix({"-q", "-i", "-", "-o", out}, e2e::read_file(make_y4m(dir, "in.y4m", frames)));
    if (frames == 1) {
      ASSERT_EQ(r.status, 0) << r.err;
      const auto probe = e2e::ffmpeg({"-i", out, "-f", "framemd5", "-"});
      EXPECT_EQ(probe.status, 0) << probe.err;
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("a picture file holds one frame"), std::string::npos) << r.err;
      EXPECT_FALSE(std::filesystem::exists(out));
    }
  }
}

TEST(Cli, InfoPrintsTheClipProperties) {
  TempDir dir;
  const std::string in = make_y4m(dir, "in.y4m", 4, "64x48");
  const auto r = e2e::vorlix({"--info", "-i", in});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Width: 64\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Height: 48\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Frames: 4\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FrameRate: 25/1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Format: yv12\n"), std::string::npos) << r.out;
}

// Every failure: a "vorlix: " message, the right status, an existing output
// left as it was.
TEST(Cli, FailuresReportAndLeaveAnExistingOutputUntouched) {
  TempDir dir;
  const std::string y4m = make_y4m(dir, "in.y4m", 2);
  e2e::write_file(dir / "bad.y4m", "YUV4MPEG2 W64 H48 F25:1 C420jpeg\nFRAME\nshort");
  // An MP4 whose recording stopped before its index (moov) was written.
  e2e::write_file(dir / "cut.mp4", std::string("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2\0\0\0\x10mdat", 32) +
                                       std::string(8, '\0'));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* message;  // expected in standard error
  } cases[] = {
      {"unknown function", {"-i", y4m, "-o", "OUT", "NoSuchFilter()"}, 2, "NoSuchFilter"},
      {"bad call syntax", {"-i", y4m, "-o", "OUT", "VorlixBlur(dt=1"}, 2, ""},
      {"unknown argument", {"-i", y4m, "-o", "OUT", "VorlixBlur(nosuch=1)"}, 2, "nosuch"},
      {"wrong type", {"-i", y4m, "-o", "OUT", "VorlixBlur(dt=\"x\")"}, 2, "dt"},
      {"construction error", {"-i", y4m, "-o", "OUT", "VorlixResize(width=128, height=96, init=4)"}, 2,
       "VorlixResize: init must be 1,3,5"},
      {"value out of range, refused before any frame", {"-i", y4m, "-o", "OUT", "VorlixBlur(a=2)"}, 2,
       "vorlix: VorlixBlur: a must be from 0 to 1, not 2\n"},
      {"missing input", {"-i", (dir / "missing.png").string(), "-o", "OUT"}, 1, "missing.png"},
      {"missing video", {"-i", (dir / "missing.mp4").string(), "-o", "OUT"}, 1,
       "missing.mp4': No such file or directory\n"},
      {"video cut short", {"-i", (dir / "cut.mp4").string(), "-o", "OUT"}, 1,
       "cut.mp4': Invalid data found when processing input"},
      {"malformed y4m", {"-i", (dir / "bad.y4m").string(), "-o", "OUT"}, 1, ""},
      {"bad option", {"-i", y4m, "-o", "OUT", "--jobs", "many"}, 2, ""},
      {"unknown format", {"--format", "rgb48", "-i", y4m, "-o", "OUT"}, 2, "rgb48"},
      {"end before start", {"--start", "1", "--end", "0", "-i", y4m, "-o", "OUT"}, 2, "--end"},
  };
  const std::string out = (dir / "existing.y4m").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::write_file(out, "precious");
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      if (a == "OUT") a = out;
    }
    const auto r = e2e::vorlix(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.rfind("vorlix: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(e2e::read_file(out), "precious");
  }
  // No temporaries left beside the output.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".vorlix-"), std::string::npos) << entry.path();
  }
}

// A mistyped option is said in the program's words: which option, what it
// takes, what it got; the numbers' help shows no internal type names.
TEST(Cli, BadOptionsSayWhatTheOptionTakes) {
  struct Case {
    std::vector<std::string> args;
    const char* message;  // the whole of standard error
  } cases[] = {
      {{"--jobs", "many"}, "vorlix: --jobs takes a whole number, 0 or more, not 'many'\n"},
      {{"--jobs", "-1"}, "vorlix: --jobs takes a whole number, 0 or more, not '-1'\n"},
      {{"--start", "1.5"}, "vorlix: --start takes a whole number, 0 or more, not '1.5'\n"},
      {{"--end", "99999999999"}, "vorlix: --end takes a whole number, 0 or more, not '99999999999'\n"},
      {{"--slurm", "0"}, "vorlix: --slurm takes a whole number from 1 to 1000000, not '0'\n"},
      {{"--end"}, "vorlix: --end needs a value (vorlix --help shows the options)\n"},
      {{"-o", "x.png", "-i"}, "vorlix: --input needs a value (vorlix --help shows the options)\n"},
      {{"--frobnicate"}, "vorlix: unknown option --frobnicate (vorlix --help shows the options)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto r = e2e::vorlix(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.message);
  }
  const auto help = e2e::vorlix({"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("-j,--jobs N "), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("INT:INT"), std::string::npos) << help.out;
}

// A user who types `-o -` at a terminal would get the frames' bytes on the
// screen, escape sequences and all, and `-i -` would wait for ever for
// frames nobody types: both are refused as a bad command line, before any
// file is read or made. util-linux's `script` runs the program on a
// pseudo-terminal; the same commands through pipes are the other tests'.
TEST(Cli, FramesAreNeitherWrittenToNorReadFromATerminal) {
  TempDir dir;
  const std::string out = (dir / "out.y4m").string();
  const struct {
    const char* what;
    std::string args;
    const char* message;
  } cases[] = {
      {"-o - on a terminal", "-i '" + e2e::sample_png() + "' -o -",
       "vorlix: -o -: standard output is a terminal: Y4M frames are not written there"},
      {"-i - on a terminal", "-i - -o '" + out + "'", "vorlix: -i -: standard input is a terminal, not a Y4M stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = e2e::run({"script", "-qec", std::string("'") + VORLIX_BIN + "' " + c.args, "/dev/null"}, "", 30);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("YUV4MPEG2"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

}  // namespace
