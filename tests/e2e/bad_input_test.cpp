// Bad input from anywhere, through the program as a user runs it: every case
// ends within a time limit with a non-zero status and a "vorlix: " message,
// leaves an existing output as it was and no temporaries behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "support/sanitizer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using e2e::TempDir;

// Far more than any case needs; a hang is killed and fails the case.
constexpr int kLimit = 60;

struct BadCase {
  const char* what;
  std::vector<std::string> args;  // IN, OUT and DIR are replaced
  std::string input;              // the bytes of IN (written only when given)
  const char* message;            // expected in standard error
  std::vector<std::string> env = {};
};

// Runs every case against a fresh "precious" output of the given extension.
void expect_refused(const TempDir& dir, const std::vector<BadCase>& cases, const std::string& out_name,
                    const std::string& in_name) {
  const std::string out = (dir / out_name).string();
  const std::string in = (dir / in_name).string();
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::write_file(out, "precious");
    if (!c.input.empty()) e2e::write_file(in, c.input);
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      if (a == "IN") a = in;
      if (a == "OUT") a = out;
      if (a == "DIR") a = dir.path().string();
      if (a.rfind("DIR/", 0) == 0) a = (dir / a.substr(4)).string();
    }
    const auto r = e2e::vorlix(args, "", kLimit, c.env);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.status, 128 + 9) << "hung: " << r.err;
    // A filter's run-time refusal is reported by CImg itself first (its
    // verbosity, chosen by the restoration code); our message follows.
    std::string err = r.err;
    while (err.rfind("\n", 0) == 0 || err.rfind("[CImg] ", 0) == 0) err = err.substr(err.find('\n') + 1);
    EXPECT_EQ(err.rfind("vorlix: ", 0), 0u) << r.err;
    // One line, and nothing from outside reaches the terminal raw.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << r.err;
    for (const char ch : err)
      EXPECT_TRUE(ch == '\n' || (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f))
          << "control byte " << int(ch) << " in: " << r.err;
    EXPECT_NE(err.find(c.message), std::string::npos) << "want '" << c.message << "' in: " << r.err;
    EXPECT_EQ(e2e::read_file(out), "precious");
    for (const auto& entry : fs::directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().filename().string().find(".vorlix-"), std::string::npos) << entry.path();
  }
}

// 2 frames of 8x6 4:2:0 (72 bytes each), every byte distinct from its
// neighbours so a shifted or padded frame shows.
std::string y4m_frames(int frames, const std::string& frame_line = "FRAME\n") {
  std::string s;
  for (int f = 0; f < frames; ++f) {
    s += frame_line;
    for (int i = 0; i < 72; ++i) s.push_back(static_cast<char>(f * 72 + i + 1));
  }
  return s;
}
const std::string kY4mHeader = "YUV4MPEG2 W8 H6 F25:1 Ip A1:1 C420jpeg\n";

// The pixel bytes of an 8x6 Y4M stream, FRAME lines and header left out.
std::string y4m_pixels(const std::string& y4m) {
  std::string px;
  std::size_t pos = y4m.find('\n') + 1;
  while (pos < y4m.size()) {
    pos = y4m.find('\n', pos) + 1;
    px += y4m.substr(pos, 72);
    pos += 72;
  }
  return px;
}

TEST(BadInput, Y4mStreamsAreRefused) {
  TempDir dir;
  const std::string long_x(200, 'x');
  const std::vector<BadCase> cases = {
      {"EOF inside the header", {"-i", "IN", "-o", "OUT"}, "YUV4MPEG2 W8 H6 F25:1", "Y4M"},
      {"no width", {"-i", "IN", "-o", "OUT"}, "YUV4MPEG2 H6 F25:1\n" + y4m_frames(1), "width"},
      {"no height", {"-i", "IN", "-o", "OUT"}, "YUV4MPEG2 W8 F25:1\n" + y4m_frames(1), "height"},
      {"zero width", {"-i", "IN", "-o", "OUT"}, "YUV4MPEG2 W0 H6 F25:1\n" + y4m_frames(1), "zero"},
      {"huge size", {"-i", "IN", "-o", "OUT"}, "YUV4MPEG2 W100000 H100000 F25:1\nFRAME\nxx", "budget"},
      {"size beyond 32 bits", {"-i", "IN", "-o", "OUT"}, "YUV4MPEG2 W99999999999 H6\nFRAME\n", "width"},
      {"unknown C tag", {"-i", "IN", "-o", "OUT"}, "YUV4MPEG2 W8 H6 C411\n" + y4m_frames(1), "C411"},
      {"mixed interlacing", {"-i", "IN", "-o", "OUT"}, "YUV4MPEG2 W8 H6 Im\n" + y4m_frames(1), "Im"},
      {"FRAME without newline", {"-i", "IN", "-o", "OUT"}, kY4mHeader + y4m_frames(1) + "FRAME", "frame 1"},
      {"truncated last frame", {"-i", "IN", "-o", "OUT"}, kY4mHeader + y4m_frames(3).substr(0, 2 * 78 + 40),
       "2 complete frames"},
      {"truncated frame through a pipe", {"-i", "-", "-o", "OUT"}, "", "1 complete frame"},
      {"not Y4M at all", {"-i", "IN", "-o", "OUT"}, std::string("\x89PNG\r\n") + long_x, "YUV4MPEG2"},
      {"tag with terminal controls", {"-i", "IN", "-o", "OUT"},
       std::string("YUV4MPEG2 W8 H6 C\x1b[2J\x1b]0;owned\x07\rok\0z\xc2\x9b\n", 39) + y4m_frames(1),
       "C\\e[2J\\e]0;owned\\x07\\rok\\x00z\\xc2\\x9b"},
      {"file name with controls", {"-i", "DIR/a\x1b[1A\nb.y4m", "-o", "OUT"}, "", "a\\e[1A\\nb.y4m"},
  };
  // The pipe case reads the same truncated stream from standard input.
  for (const BadCase& c : cases) {
    if (c.args[1] != "-") {
      expect_refused(dir, {c}, "out.y4m", "in.y4m");
      continue;
    }
    SCOPED_TRACE(c.what);
    e2e::write_file(dir / "out.y4m", "precious");
    const auto r = e2e::vorlix({"-i", "-", "-o", (dir / "out.y4m").string()},
                               kY4mHeader + y4m_frames(2).substr(0, 78 + 30), kLimit);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("vorlix: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(e2e::read_file(dir / "out.y4m"), "precious");
  }
}

// What the format allows is taken, and the frames come out unchanged.
TEST(BadInput, Y4mOddButValidStreamsAreTaken) {
  TempDir dir;
  const std::string tags = " X" + std::string(120, 'a') + " XYSCSS=420JPEG";
  struct Case {
    const char* what;
    std::string data;
    bool one_byte_pipe;
  } cases[] = {
      {"header over 80 bytes with X tags", "YUV4MPEG2 W8 H6 F25:1" + tags + "\n" + y4m_frames(2), false},
      {"FRAME lines with parameters", kY4mHeader + y4m_frames(2, "FRAME Ixyz XFOO=1\n"), false},
      {"a pipe written one byte at a time", kY4mHeader + y4m_frames(3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::write_file(dir / "in.y4m", c.data);
    const std::string out = (dir / "out.y4m").string();
    e2e::RunResult r;
    if (c.one_byte_pipe) {
      // dd bs=1 writes every byte on its own, so reads see 1-byte pieces.
      r = e2e::run({"sh", "-c", "dd if=\"$1\" bs=1 status=none | \"$2\" -q -i - -o \"$3\"", "sh",
                    (dir / "in.y4m").string(), VORLIX_BIN, out},
                   "", kLimit);
    } else {
      r = e2e::vorlix({"-q", "-i", (dir / "in.y4m").string(), "-o", out}, "", kLimit);
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(y4m_pixels(e2e::read_file(out)), y4m_pixels(c.data));
  }
}

std::string with_byte_flipped(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x55);
  return s;
}

TEST(BadInput, PicturesAreRefused) {
  TempDir dir;
  // Valid pictures from ffmpeg (an independent writer) to damage.
  for (const char* name : {"ok.png", "ok.jpg"}) {
    const auto r = e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x24", "-frames:v", "1", (dir / name).string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string png = e2e::read_file(dir / "ok.png");
  const std::string jpg = e2e::read_file(dir / "ok.jpg");
  std::string huge_png = png;
  // IHDR's width and height at bytes 16..23: 65536 x 65536; the CRC after it
  // no longer matches, so the check of the size must not depend on it: the
  // CRC row below covers a damaged CRC alone.
  huge_png.replace(16, 8, std::string("\x00\x01\x00\x00\x00\x01\x00\x00", 8));
  std::string huge_jpg = jpg;
  const std::size_t sof = huge_jpg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  huge_jpg.replace(sof + 5, 4, "\xff\xdc\xff\xdc");  // 65500 x 65500
  std::string corrupt_jpg = jpg;
  for (std::size_t i = jpg.size() / 2; i < jpg.size() / 2 + 64; ++i) corrupt_jpg[i] = static_cast<char>(0xff - i);

  struct Row {
    const char* what;
    const char* name;
    std::string data;
    const char* message;
  } rows[] = {
      {"PPM 65536x65536 in 100 bytes", "in.ppm", "P6\n65536 65536\n255\n" + std::string(80, 'x'), "budget"},
      {"PPM truncated pixels", "in.ppm", "P6\n4 4\n255\n" + std::string(20, 'x'), "in.ppm"},
      {"PPM maxval 0", "in.ppm", "P6\n1 1\n0\nabc", "maxval"},
      {"PPM maxval 256", "in.ppm", "P6\n1 1\n256\nabcdef", "maxval"},
      {"PGM maxval 65535", "in.pgm", "P5\n1 1\n65535\nab", "maxval"},
      {"PNG 65536x65536 on a small file", "in.png", huge_png, "in.png"},
      {"PNG truncated", "in.png", png.substr(0, png.size() / 2), "in.png"},
      {"PNG bad CRC", "in.png", with_byte_flipped(png, 30), "in.png"},
      {"JPEG 65500x65500 header", "in.jpg", huge_jpg, "in.jpg"},
      {"JPEG truncated", "in.jpg", jpg.substr(0, jpg.size() / 2), "in.jpg"},
      {"JPEG corrupt", "in.jpg", corrupt_jpg, "in.jpg"},
      {"empty file", "in.png", std::string(), "in.png"},
  };
  for (const Row& row : rows) {
    e2e::write_file(dir / row.name, row.data);
    expect_refused(dir, {{row.what, {"-i", (dir / row.name).string(), "-o", "OUT"}, "", row.message}}, "out.png",
                   "unused");
    fs::remove(dir / row.name);
  }
}

TEST(BadInput, ScriptCallsAreRefused) {
  TempDir dir;
  e2e::write_file(dir / "in.y4m", kY4mHeader + y4m_frames(1));
  auto call = [](const char* c) { return std::vector<std::string>{"-i", "IN", "-o", "OUT", c}; };
  const std::vector<BadCase> cases = {
      {"wrong type", call("VorlixBlur(fast=1.5)"), "", "fast"},
      {"string for a number", call("VorlixBlur(iter=\"3\")"), "", "iter"},
      {"unknown name", call("VorlixBlur(nosuch=1)"), "", "nosuch"},
      {"unknown function", call("VorlixSharpen()"), "", "VorlixSharpen"},
      {"duplicate name", call("VorlixBlur(dt=1, dt=2)"), "", "dt"},
      {"too many positional", call("VorlixBlur(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20)"), "", "VorlixBlur"},
      {"clip from a missing file", call("VorlixInpaint(mask=\"DIR/nomask.png\")"), "", "nomask.png"},
      {"a clip where a number belongs", call("VorlixBlur(dt=\"DIR/in.y4m\")"), "", "dt"},
      {"unbalanced open", call("VorlixBlur(dt=1"), "", "VorlixBlur"},
      {"unbalanced close", call("VorlixBlur(dt=1))"), "", ")"},
      {"integer overflow", call("VorlixBlur(iter=99999999999999999999)"), "", "99999999999999999999"},
      {"float overflow", call("VorlixBlur(dt=1e999)"), "", "1e999"},
      {"unterminated string", call("VorlixInpaint(mask=\"x.png)"), "", "VorlixInpaint"},
      {"argument with controls", call("VorlixBlur(no\x1b[8msuch=1)"), "", "no\\e[8msuch"},
      {"option with controls", {"--no\x1b[8msuch", "-i", "IN", "-o", "OUT"}, "", "no\\e[8msuch"},
      {"a chain ending in a dot", call("VorlixBlur()."), "", "expected a function name"},
      {"a bad call inside a chain", call("VorlixBlur().VorlixBlur(dt=1e999).VorlixBlur()"), "", "1e999"},
  };
  // DIR inside a call is replaced by hand: the helper replaces whole words.
  std::vector<BadCase> fixed = cases;
  // A chain too long for the stack its frame requests nest on.
  BadCase chain{"1001 chained calls", call("VorlixBlur()"), "", "at most 1000"};
  chain.args.insert(chain.args.end(), 1000, "VorlixBlur()");
  fixed.push_back(chain);
  // The same chained within one call, or over a few.
  std::string text = "VorlixBlur()";
  for (int i = 0; i < 500; ++i) text += ".VorlixBlur()";
  fixed.push_back({"1002 calls in two chains", call(text.c_str()), "", "at most 1000"});
  fixed.back().args.push_back(text);
  fixed.push_back({"1002 calls in one chain", call((text + "." + text).c_str()), "", "at most 1000"});
  for (auto& c : fixed)
    for (auto& a : c.args)
      for (std::size_t p; (p = a.find("DIR")) != std::string::npos;) a.replace(p, 3, dir.path().string());
  expect_refused(dir, fixed, "out.y4m", "in.y4m");
}

TEST(BadInput, PluginsThatCannotLoadAreRefused) {
  TempDir dir;
  e2e::write_file(dir / "in.y4m", kY4mHeader + y4m_frames(1));
  // The plugin cut short: its headers are whole, its segments reach past the
  // end (mapping them would end in SIGBUS).
  e2e::write_file(dir / "cut.so", e2e::read_file(VORLIX_PLUGIN_PATH).substr(0, 65536));
  const std::vector<BadCase> cases = {
      {"missing file", {"--plugin", "DIR/nosuch.so", "-i", "IN", "-o", "OUT"}, "", "nosuch.so"},
      {"not a library", {"--plugin", "IN", "-i", "IN", "-o", "OUT"}, "", "in.y4m"},
      {"no entry point", {"--plugin", "/lib/x86_64-linux-gnu/libm.so.6", "-i", "IN", "-o", "OUT"}, "", "libm.so.6"},
      {"entry point throws", {"--plugin", VORLIX_THROWING_PLUGIN_PATH, "-i", "IN", "-o", "OUT"}, "",
       "throwing_plugin"},
      {"entry point throws, listing", {"--plugin", VORLIX_THROWING_PLUGIN_PATH, "--list"}, "", "throwing_plugin"},
      {"truncated library, listing", {"--plugin", "DIR/cut.so", "--list"}, "", "cut.so: truncated"},
      {"truncated library", {"--plugin", "DIR/cut.so", "-i", "IN", "-o", "OUT"}, "", "cut.so: truncated"},
      // A path, never a name looked for on the library path (which holds it).
      {"a name without a slash", {"--plugin", "libz.so.1", "-i", "IN", "-o", "OUT"}, "",
       "cannot load plugin libz.so.1: No such file or directory"},
      // Opened, a FIFO would wait for a writer for good.
      {"a FIFO", {"--plugin", "DIR/fifo.so", "-i", "IN", "-o", "OUT"}, "", "fifo.so: it is not a regular file"},
      {"a folder", {"--plugin", "DIR", "--list"}, "", "it is a folder"},
  };
  ASSERT_EQ(::mkfifo((dir / "fifo.so").c_str(), 0644), 0);
  std::vector<BadCase> fixed = cases;
  for (auto& c : fixed)
    for (auto& a : c.args)
      if (a.rfind("DIR/", 0) == 0) a = (dir / a.substr(4)).string();
  expect_refused(dir, fixed, "out.y4m", "in.y4m");
}

// --plugin NAME without a slash is the file NAME in the current folder.
TEST(Plugins, ANameWithoutASlashIsInTheCurrentFolder) {
  const fs::path plugin = VORLIX_PLUGIN_PATH;
  const auto r = e2e::run({"sh", "-c", "cd \"$1\" && exec \"$2\" --plugin \"$3\" --list", "sh",
                           plugin.parent_path().string(), VORLIX_BIN, plugin.filename().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("VorlixBlur "), std::string::npos) << r.out;
}

TEST(BadInput, OutputsThatCannotBeWritten) {
  TempDir dir;
  e2e::write_file(dir / "in.y4m", kY4mHeader + y4m_frames(2));
  const std::vector<BadCase> cases = {
      {"missing folder (Y4M)", {"-i", "IN", "-o", "DIR/nosuch/out.y4m"}, "", "nosuch"},
      {"missing folder (picture)", {"-i", "IN", "-o", "DIR/nosuch/out.png"}, "", "nosuch"},
      {"missing folder (video)", {"-i", "IN", "-o", "DIR/nosuch/out.mkv"}, "", "nosuch"},
      // Named before ffmpeg starts, by the name given, not its temporary.
      {"no container for the extension", {"-i", "IN", "-o", "DIR/out.xyz"}, "", "out.xyz': ffmpeg knows no video file ending in '.xyz'"},
      {"no extension", {"-i", "IN", "-o", "DIR/noext"}, "", "without an extension"},
      // A border no square can have: refused when the filter is built.
      {"refused call over an existing output", {"-i", "IN", "-o", "OUT", "VorlixBlur(tile=4, btile=2147483647)"}, "",
       "VorlixBlur: btile=2147483647 around tiles of 4"},
  };
  std::vector<BadCase> fixed = cases;
  for (auto& c : fixed)
    for (auto& a : c.args)
      if (a.rfind("DIR/", 0) == 0) a = (dir / a.substr(4)).string();
  expect_refused(dir, fixed, "out.y4m", "in.y4m");
  EXPECT_FALSE(fs::exists(dir / "nosuch"));
  EXPECT_FALSE(fs::exists(dir / "out.xyz"));
  EXPECT_FALSE(fs::exists(dir / "noext"));
}

// A full disk: standard output on /dev/full.
TEST(BadInput, FullDiskIsAWriteError) {
  TempDir dir;
  e2e::write_file(dir / "in.y4m", kY4mHeader + y4m_frames(2));
  const auto r = e2e::run({"sh", "-c", "exec \"$1\" -q -i \"$2\" -o - >/dev/full", "sh", VORLIX_BIN,
                           (dir / "in.y4m").string()},
                          "", kLimit);
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.status, 128 + 9) << r.err;
  EXPECT_EQ(r.err.rfind("vorlix: ", 0), 0u) << r.err;
}

// Root writes into a read-only folder regardless of its mode, so the program
// runs as an unprivileged user there.
TEST(BadInput, ReadOnlyFolderIsRefused) {
  TempDir dir;
  const bool root = geteuid() == 0;
  if (root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv: a read-only folder cannot stop root";
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  e2e::write_file(dir / "in.y4m", kY4mHeader + y4m_frames(1));
  fs::permissions(dir / "in.y4m", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_directory(dir / "ro");
  e2e::write_file(dir / "ro" / "out.y4m", "precious");
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                  fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec);
  std::vector<std::string> argv;
  if (root) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  argv.insert(argv.end(), {VORLIX_BIN, "-q", "-i", (dir / "in.y4m").string(), "-o", (dir / "ro" / "out.y4m").string()});
  const auto r = e2e::run(argv, "", kLimit);
  if (root && r.err.find("setpriv") != std::string::npos) GTEST_SKIP() << "setpriv cannot drop privileges here: " << r.err;
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("vorlix: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("ro"), std::string::npos) << r.err;
  EXPECT_EQ(e2e::read_file(dir / "ro" / "out.y4m"), "precious");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "ro"), fs::directory_iterator()), 1);
}

// What is refused before the first frame because of a name on the command
// line (a picture sequence of a kind not taken (GIF), an index cache that cannot be
// kept where asked) exits 2, as a bad command line does.
TEST(BadInput, EarlyRefusalsOfNamesExitTwo) {
  TempDir dir;
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x24:rate=5", "-frames:v", "2", "-pix_fmt", "yuv420p",
                         (dir / "in.mp4").string()}).status, 0);
  e2e::write_file(dir / "notes.txt", "my notes");
  const std::string in = (dir / "in.mp4").string(), out = (dir / "out.y4m").string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"a GIF pattern in", {"-i", (dir / "f%03d.gif").string(), "-o", out}, "picture sequences take"},
      {"a GIF pattern out", {"-i", in, "-o", (dir / "f%03d.gif").string()}, "picture sequences take"},
      {"an index cache in a missing folder", {"-i", in, "--index-cache", (dir / "nosuch" / "x.ffindex").string(), "-o", out},
       "does not exist"},
      {"an index cache over another file", {"-i", in, "--index-cache", (dir / "notes.txt").string(), "-o", out},
       "not an FFMS2 index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = e2e::vorlix(c.args, "", kLimit);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(e2e::read_file(dir / "notes.txt"), "my notes");
  EXPECT_FALSE(fs::exists(out));
}

// The index cache is written only to a name not yet taken or over an FFMS2
// index, never over the input or another file of the run, whatever name it
// goes by; a refusal leaves every file as it was.
TEST(BadInput, IndexCacheNeverDestroysAFile) {
  TempDir dir;
  const auto made = e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x24:rate=5", "-frames:v", "2", "-pix_fmt",
                                 "yuv420p", (dir / "in.mp4").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string video = e2e::read_file(dir / "in.mp4");
  e2e::write_file(dir / "notes.txt", "my notes");
  fs::create_hard_link(dir / "in.mp4", dir / "linked.ffindex");
  fs::create_symlink(dir / "in.mp4", dir / "sym.ffindex");
  e2e::write_file(dir / "mask.png", e2e::read_file(e2e::sample_png()));
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto run = [&](const std::string& cache, const std::vector<std::string>& calls = {}) {
    std::vector<std::string> args = {"-i", (dir / "in.mp4").string(), "--index-cache", cache, "-o", "OUT"};
    args.insert(args.end(), calls.begin(), calls.end());
    return args;
  };
  const std::vector<BadCase> cases = {
      {"the input itself", run((dir / "in.mp4").string()), "", "in.mp4"},
      {"the input by another name", run(dir.path().string() + "/./in.mp4"), "", "in.mp4"},
      {"a hard link to the input", run((dir / "linked.ffindex").string()), "", "linked.ffindex"},
      {"a symbolic link to the input", run((dir / "sym.ffindex").string()), "", "sym.ffindex"},
      {"a file that is not an index", run((dir / "notes.txt").string()), "", "not an FFMS2 index"},
      {"a clip argument", run((dir / "mask.png").string(), {"VorlixInpaint(mask=\"" + (dir / "mask.png").string() + "\")"}),
       "", "mask.png"},
      {"the output", run("OUT"), "", "out.mkv"},
      {"a FIFO", run((dir / "fifo").string()), "", "not a regular file"},
  };
  expect_refused(dir, cases, "out.mkv", "unused");
  EXPECT_EQ(e2e::read_file(dir / "in.mp4"), video);
  EXPECT_EQ(e2e::read_file(dir / "notes.txt"), "my notes");
  EXPECT_EQ(e2e::read_file(dir / "mask.png"), e2e::read_file(e2e::sample_png()));

  // A name not yet taken gets the index; a stale index (of another video)
  // is replaced; either is then used as it is.
  const std::string out = (dir / "ok.y4m").string();
  auto r = e2e::vorlix({"-q", "-i", (dir / "in.mp4").string(), "--index-cache", (dir / "a.ffindex").string(), "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string index = e2e::read_file(dir / "a.ffindex");
  EXPECT_FALSE(index.empty());
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x24:rate=5", "-frames:v", "3", "-pix_fmt", "yuv420p",
                         (dir / "other.mp4").string()}).status, 0);
  r = e2e::vorlix({"-q", "-i", (dir / "other.mp4").string(), "--index-cache", (dir / "a.ffindex").string(), "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(e2e::read_file(dir / "a.ffindex"), index);
}

// A pipe's length is unknown, so the range does not bound the threads; the
// frames a stream keeps do.
TEST(BadInput, HugeJobsOnAPipeAreClamped) {
  const std::string data = kY4mHeader + y4m_frames(3);
  const auto r = e2e::vorlix({"-q", "--jobs", "2147483647", "-i", "-", "-o", "-"}, data, kLimit);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(y4m_pixels(r.out), y4m_pixels(data));
}

// Names ffmpeg could take for options, protocols or shell words are the files
// written, and nothing else is.
TEST(BadInput, OddVideoNamesAreTheFilesWritten) {
  TempDir dir;
  e2e::write_file(dir / "in.y4m", kY4mHeader + y4m_frames(2));
  const char* names[] = {"-out.mkv", "file:out.mkv", "with space.mkv", "a;b$(touch pwned)`x`&|'\".mkv"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // Run in the folder, so the name is given exactly as written.
    const auto r = e2e::run({"sh", "-c", "cd \"$1\" && exec \"$2\" -q -i in.y4m \"--output=$3\"", "sh",
                             dir.path().string(), VORLIX_BIN, name},
                            "", kLimit);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(dir / name));
    const auto probe = e2e::ffmpeg({"-i", "file:" + (dir / name).string(), "-f", "null", "-"});
    EXPECT_EQ(probe.status, 0) << probe.err;
    fs::remove(dir / name);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"in.y4m"});
  }
}

TEST(BadInput, FfmpegMissingOrFailing) {
  TempDir dir;
  e2e::write_file(dir / "in.y4m", kY4mHeader + y4m_frames(2));
  // An "ffmpeg" that takes a little of the stream and fails.
  fs::create_directory(dir / "fake");
  e2e::write_file(dir / "fake" / "ffmpeg", "#!/bin/sh\nhead -c 100 >/dev/null\nprintf '\\033[2Jfake ffmpeg: broken\\r\\nsecond line\\n' >&2\nexit 1\n");
  fs::permissions(dir / "fake" / "ffmpeg", fs::perms::owner_all);
  // ffmpegs that read every frame, exit 0, and leave nothing: an empty file,
  // no file at all (the last argument is file:NAME).
  fs::create_directory(dir / "empty");
  e2e::write_file(dir / "empty" / "ffmpeg", "#!/bin/sh\ncat >/dev/null\nexit 0\n");
  fs::permissions(dir / "empty" / "ffmpeg", fs::perms::owner_all);
  fs::create_directory(dir / "gone");
  e2e::write_file(dir / "gone" / "ffmpeg",
                  "#!/bin/sh\ncat >/dev/null\nfor a; do last=$a; done\nrm -f \"${last#file:}\"\nexit 0\n");
  fs::permissions(dir / "gone" / "ffmpeg", fs::perms::owner_all);
  // ffmpegs that exit 0 over what is not the video sent: bytes that are no
  // video file, and a real file with fewer frames than it took.
  fs::create_directory(dir / "garbage");
  e2e::write_file(dir / "garbage" / "ffmpeg",
                  "#!/bin/sh\ncat >/dev/null\nfor a; do last=$a; done\necho garbage >\"${last#file:}\"\nexit 0\n");
  fs::permissions(dir / "garbage" / "ffmpeg", fs::perms::owner_all);
  fs::create_directory(dir / "short");
  e2e::write_file(dir / "short" / "ffmpeg",
                  "#!/bin/bash\nargs=(\"$@\")\nlast=${args[-1]}\nunset 'args[-1]'\n"
                  "exec /usr/bin/ffmpeg \"${args[@]}\" -frames:v 1 \"$last\"\n");
  fs::permissions(dir / "short" / "ffmpeg", fs::perms::owner_all);
  const std::vector<BadCase> cases = {
      {"ffmpeg writing garbage", {"-i", "IN", "-o", "OUT"}, "", "ffmpeg reported success, but what it wrote for",
       {"PATH=" + (dir / "garbage").string() + ":/usr/bin:/bin"}},
      {"ffmpeg keeping fewer frames", {"-i", "IN", "-o", "OUT"}, "", "holds 1 of the 2 frames sent",
       {"PATH=" + (dir / "short").string() + ":/usr/bin:/bin"}},
      {"ffmpeg missing", {"-i", "IN", "-o", "OUT"}, "", "ffmpeg", {"PATH=" + (dir / "nothing").string()}},
      {"ffmpeg writing an empty file", {"-i", "IN", "-o", "OUT"}, "", "ffmpeg wrote nothing",
       {"PATH=" + (dir / "empty").string() + ":/usr/bin:/bin"}},
      {"ffmpeg removing its file", {"-i", "IN", "-o", "OUT"}, "", "its file is gone",
       {"PATH=" + (dir / "gone").string() + ":/usr/bin:/bin"}},
      {"ffmpeg failing mid-stream", {"-i", "IN", "-o", "OUT"}, "", "ffmpeg", {"PATH=" + (dir / "fake").string() + ":/usr/bin:/bin"}},
  };
  expect_refused(dir, cases, "out.mkv", "in.y4m");
}

// The memory budget (--max-memory, else three quarters of what the process
// may use): a frame whose restoration alone does not fit is refused before
// anything is made, and so is a picture header that declares more pixels
// than the budget holds (before they are allocated).
TEST(BadInput, OverTheMemoryBudgetIsRefusedUpFront) {
  TempDir dir;
  e2e::write_file(dir / "in.y4m", kY4mHeader + y4m_frames(1));
  const std::string png = e2e::read_file(e2e::sample_png());
  std::string big_png = png;
  // IHDR: 16000 x 16000, under the fixed 2^28-pixel limit, over 1 GB's;
  // its CRC made right, so only the size is wrong.
  big_png.replace(16, 8, std::string("\x00\x00\x3e\x80\x00\x00\x3e\x80", 8));
  uint32_t crc = 0xffffffffu;
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<unsigned char>(big_png[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  for (int k = 0; k < 4; ++k) big_png[29 + k] = static_cast<char>(crc >> (24 - 8 * k));
  e2e::write_file(dir / "big.png", big_png);
  e2e::write_file(dir / "big.y4m", "YUV4MPEG2 W16000 H16000 F25:1\nFRAME\n" + std::string(1000, 'x'));
  e2e::write_file(dir / "big.ppm", "P6\n16000 16000\n255\n" + std::string(1000, 'x'));
  const std::vector<std::string> gig = {"--max-memory", "1G"};
  auto args = [&](std::vector<std::string> a) {
    a.insert(a.begin(), gig.begin(), gig.end());
    return a;
  };
  const std::vector<BadCase> cases = {
      {"resize far over the budget", args({"-i", "IN", "-o", "OUT", "VorlixResize(width=8000, height=8000)"}), "",
       "8000x8000 frame needs about"},
      {"the budget named", args({"-i", "IN", "-o", "OUT", "VorlixResize(width=8000, height=8000)"}), "",
       "the memory budget is 1.0 GB"},
      {"PNG header over the budget", args({"-i", "DIR/big.png", "-o", "OUT"}), "", "16000x16000 is over the budget"},
      {"Y4M header over the budget", args({"-i", "DIR/big.y4m", "-o", "OUT"}), "", "16000x16000 is over the budget"},
      {"PPM header over the budget", args({"-i", "DIR/big.ppm", "-o", "OUT"}), "", "16000x16000 is over the budget"},
      {"a mask over the budget", args({"-i", "IN", "-o", "OUT", "VorlixInpaint(mask=\"" + (dir / "big.png").string() + "\")"}),
       "", "16000x16000 is over the budget"},
      {"not a size", {"--max-memory", "lots", "-i", "IN", "-o", "OUT"}, "", "--max-memory"},
  };
  expect_refused(dir, cases, "out.y4m", "in.y4m");
}

// Within the budget, fewer frames are made at once when they do not all
// fit; a tile border wider than the frame costs no more than one as wide.
TEST(BadInput, TheMemoryBudgetLowersTheFramesInFlight) {
  TempDir dir;
  const auto made = e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=256x256:rate=5", "-frames:v", "2", "-pix_fmt",
                                 "yuv420p", (dir / "in.y4m").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string out = (dir / "out.y4m").string();
  auto r = e2e::vorlix({"-q", "--jobs", "64", "--max-memory", "100M", "-i", (dir / "in.y4m").string(), "-o", out,
                        "VorlixBlur()"},
                       "", kLimit);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("vorlix: warning: --jobs 64 lowered to"), std::string::npos) << r.err;
  // Unbounded, this border would make squares of 10008 x 10008 pixels.
  e2e::write_file(dir / "small.ppm", "P6\n64 48\n255\n" + std::string(64 * 48 * 3, 'x'));
  for (const char* btile : {"5000", "64"}) {
    r = e2e::vorlix({"-q", "--max-memory", "200M", "-i", (dir / "small.ppm").string(), "-o",
                     (dir / (std::string("b") + btile + ".ppm")).string(),
                     std::string("VorlixBlur(tile=8, btile=") + btile + ")"},
                    "", kLimit);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(e2e::read_file(dir / "b5000.ppm"), e2e::read_file(dir / "b64.ppm"));
}

// The program run with stdout and stderr into files; its exit status and its
// peak resident memory (bytes), as the kernel counted it.
struct Measured {
  int status = -1;
  uint64_t peak = 0;
  std::string err;
};
Measured run_measured(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), VORLIX_BIN);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string err = (dir / "measured-err.txt").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  Measured m;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return m;
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) return m;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  m.peak = static_cast<uint64_t>(ru.ru_maxrss) * 1024;
  m.err = e2e::read_file(err);
  return m;
}

// The budget holds for every format family: the planes a frame restores at
// the same time all count, so a run either stays within --max-memory or is
// refused before it starts, stating a need above the budget (and so the
// refusal is right). A larger budget takes every family.
TEST(BadInput, TheMemoryBudgetHoldsForEveryFormat) {
  if (vorlix::test::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer adds to every allocation";
  TempDir dir;
  const char* formats[] = {"yuv420p", "yuv444p", "yuv444p10le", "gray", "gbrp"};
  for (const char* format : formats) {
    SCOPED_TRACE(format);
    const std::string clip = (dir / (std::string(format) + ".mkv")).string();
    ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=960x540:rate=25", "-frames:v", "4", "-pix_fmt", format,
                           "-c:v", "ffv1", clip}).status, 0);
    for (const int mb : {150, 250}) {
      SCOPED_TRACE(std::to_string(mb) + "M");
      const Measured m = run_measured(dir, {"-q", "--max-memory", std::to_string(mb) + "M", "-i", clip, "-o",
                                            (dir / "out.y4m").string(), "VorlixBlur()"});
      const uint64_t budget = uint64_t(mb) << 20;
      if (m.status == 2 && mb == 150) {
        std::smatch need;
        ASSERT_TRUE(std::regex_search(m.err, need, std::regex(R"(needs about ([0-9.]+) (MB|GB))"))) << m.err;
        EXPECT_GT(std::stod(need[1].str()) * (need[2] == "GB" ? 1024 : 1), mb) << m.err;
        continue;
      }
      EXPECT_EQ(m.status, 0) << m.err;
      EXPECT_LE(m.peak, budget) << "peak " << (m.peak >> 20) << " MB";
    }
  }
}

// Under an address-space limit (ulimit -v) a run is refused up front or fits:
// it never fails mid-frame on an allocation.
TEST(BadInput, AnAddressSpaceLimitIsRespected) {
  if (vorlix::test::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's shadow memory takes terabytes of address space";
  TempDir dir;
  const std::string clip = (dir / "clip.mkv").string();
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=25", "-frames:v", "2", "-pix_fmt",
                         "yuv420p", "-c:v", "ffv1", clip}).status, 0);
  for (const char* limit : {"500000", "900000"}) {
    SCOPED_TRACE(limit);
    const auto r = e2e::run({"sh", "-c", std::string("ulimit -v ") + limit + " && exec \"$@\"", "sh", VORLIX_BIN, "-q",
                             "-i", clip, "-o", (dir / "out.y4m").string(), "VorlixBlur()"});
    EXPECT_TRUE(r.status == 0 || (r.status == 2 && r.err.find("nothing was read or written") != std::string::npos))
        << r.status << ": " << r.err;
    EXPECT_EQ(r.err.find("allocate"), std::string::npos) << r.err;
  }
}

// Budgets: a frame over the allocator's budget is a clean error, not an
// attempt to allocate it.
TEST(BadInput, FramesOverTheBudgetAreRefusedBeforeAllocation) {
  TempDir dir;
  e2e::write_file(dir / "in.y4m", kY4mHeader + y4m_frames(1));
  const std::vector<BadCase> cases = {
      {"huge resize", {"-i", "IN", "-o", "OUT", "VorlixResize(width=100000, height=100000)"}, "", "budget"},
  };
  expect_refused(dir, cases, "out.y4m", "in.y4m");
}

}  // namespace
