// A run that fails or is stopped leaves what was on disk before it: signals
// end it at once (mid-frame too), a failed sequence keeps its old frames, a
// write over the file-size limit is an error naming the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/background.h"
#include "e2e/e2e_util.h"
#include "support/threaded_test.h"

namespace {

using e2e::Background;
using e2e::wait_until;

namespace fs = std::filesystem;
using e2e::TempDir;

// An 8x6 RGB picture in PPM, every byte `seed` plus its offset.
std::string ppm(int width, int height, int seed) {
  std::string s = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (int i = 0; i < width * height * 3; ++i) s.push_back(static_cast<char>(seed + i));
  return s;
}

// "07" of 7: the names of a %02d pattern.
std::string two_digits(int i) { return std::string(i < 10 ? 1 : 0, '0') + std::to_string(i); }

std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".vorlix-") != std::string::npos) found.push_back(e.path().string());
  return found;
}

// Every stop signal, to every kind of output, while a frame is being made
// (one that would take hours): the run ends at once with 128 + the signal,
// the old output as it was, no temporary and no ffmpeg left.
THREADED_TEST(Stop, FirstSignalEndsTheRunMidFrame) {
  // A sequence's first temporary appears when its first frame is made. A
  // pass takes from a fraction of a millisecond to tens of them with the
  // machine's load, so the sequence is long rather than each frame slow: the
  // signal comes while a later frame is made, the first ones in temporaries.
  struct Output {
    const char* what;
    const char* name;     // in the output folder
    const char* checked;  // the old file that must stay as it was
    const char* call;
  } outputs[] = {
      {"Y4M file", "out.y4m", "out.y4m", "VorlixBlur(iter=2000000000)"},
      {"video through ffmpeg", "out.mkv", "out.mkv", "VorlixBlur(iter=2000000000)"},
      // Long enough to outlast the wait before the signal on a loaded machine.
      {"picture sequence", "f%02d.ppm", "f01.ppm", "VorlixBlur(iter=500)"},
  };
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  TempDir dir;
  for (int i = 0; i < 24; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "in%02d.ppm", i);
    e2e::write_file(dir / name, ppm(16, 16, i + 1));
  }
  for (const Output& o : outputs) {
    for (const int sig : signals) {
      SCOPED_TRACE(std::string(o.what) + ", signal " + std::to_string(sig));
      const fs::path out_dir = dir / "out";
      fs::remove_all(out_dir);
      fs::create_directory(out_dir);
      e2e::write_file(out_dir / o.checked, "precious");
      Background run({"-q", "--jobs", "1", "-i", (dir / "in%02d.ppm").string(), "-o", (out_dir / o.name).string(),
                      o.call},
                     dir / "err.txt");
      // The output's temporary (or ffmpeg's) exists: frames are being made.
      ASSERT_TRUE(wait_until([&] { return !temporaries_in(out_dir).empty(); }, 60)) << e2e::read_file(dir / "err.txt");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      kill(run.pid(), sig);
      const int status = run.wait(10);
      ASSERT_EQ(status, 128 + sig) << e2e::read_file(dir / "err.txt");
      const std::string err = e2e::read_file(dir / "err.txt");
      EXPECT_EQ(err.rfind("vorlix: interrupted", 0), 0u) << err;
      EXPECT_NE(err.find("no output written"), std::string::npos) << err;
      EXPECT_EQ(e2e::read_file(out_dir / o.checked), "precious");
      EXPECT_EQ(temporaries_in(out_dir), std::vector<std::string>{});
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(out_dir)) left.push_back(e.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{o.checked});
      const auto ps = e2e::run({"pgrep", "-f", out_dir.string()});
      EXPECT_NE(ps.status, 0) << "still running: " << ps.out;
    }
  }
}

// Frames sent down a pipe before the signal are out of our hands: the
// message says they were written.
TEST(Stop, InterruptedPipeSaysWhatWasWritten) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) e2e::write_file(dir / ("in0" + std::to_string(i) + ".ppm"), ppm(16, 16, i));
  Background run({"-q", "--jobs", "1", "-i", (dir / "in%02d.ppm").string(), "-o", "-", "VorlixBlur(iter=100)"},
                 dir / "err.txt", dir / "out.y4m");
  // The stream header and one 16x16 4:2:0 frame.
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "out.y4m") && fs::file_size(dir / "out.y4m") > 384; }, 60));
  kill(run.pid(), SIGINT);
  ASSERT_EQ(run.wait(10), 128 + SIGINT);
  const std::string err = e2e::read_file(dir / "err.txt");
  // At least the first frame; a slow machine may have sent the next too.
  EXPECT_NE(err.find("already written to the output"), std::string::npos) << err;
  EXPECT_EQ(err.find("; 0 frames"), std::string::npos) << err;
}

// A sequence written over an earlier one fails at its sixth frame: the ten
// old frames stay as they were, none of the new ones appear.
TEST(Stop, FailedSequenceKeepsTheOldFrames) {
  TempDir dir;
  for (int i = 0; i < 10; ++i) {
    const std::string n = two_digits(i);
    // Frame 5 is of another size: the run fails there.
    e2e::write_file(dir / ("in" + n + ".ppm"), i == 5 ? ppm(4, 4, i) : ppm(8, 6, i));
  }
  fs::create_directory(dir / "A");
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    for (int i = 0; i < 10; ++i) e2e::write_file(dir / "A" / ("f0" + std::to_string(i) + ".ppm"), "old " + std::to_string(i));
    const auto r = e2e::vorlix({"-q", "--jobs", jobs, "-i", (dir / "in%02d.ppm").string(), "-o",
                                (dir / "A" / "f%02d.ppm").string(), "VorlixBlur()"},
                               "", 120);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("frame 5"), std::string::npos) << r.err;
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(e2e::read_file(dir / "A" / ("f0" + std::to_string(i) + ".ppm")), "old " + std::to_string(i)) << i;
    EXPECT_EQ(temporaries_in(dir / "A"), std::vector<std::string>{});
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "A"), fs::directory_iterator()), 10);
  }
}

// Under a file-size limit a write fails with EFBIG instead of the process
// dying of SIGXFSZ: an error line naming the file, the temporary removed,
// the old output kept.
TEST(Stop, FileSizeLimitIsAnErrorNamingTheFile) {
  TempDir dir;
  // 20 frames of 64x48 RGB: 184 KB of PPM, far over a 16-block limit.
  for (int i = 0; i < 20; ++i) {
    const std::string n = two_digits(i);
    e2e::write_file(dir / ("in" + n + ".ppm"), ppm(64, 48, i));
  }
  const struct {
    const char* what;
    const char* out;
    const char* checked;
    const char* message;
  } cases[] = {
      {"Y4M file", "out.y4m", "out.y4m", "out.y4m"},
      {"picture sequence", "f%02d.ppm", "f03.ppm", "/out/f0"},
      {"video through ffmpeg", "out.mkv", "out.mkv", "out.mkv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    e2e::write_file(dir / "out" / c.checked, "precious");
    const auto r = e2e::run({"sh", "-c", "ulimit -f 16 && exec \"$@\"", "sh", VORLIX_BIN, "-q", "-i",
                             (dir / "in%02d.ppm").string(), "-o", (dir / "out" / c.out).string(), "--encoder-args",
                             "-c:v rawvideo"},
                            "", 120);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("vorlix: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(e2e::read_file(dir / "out" / c.checked), "precious");
    EXPECT_EQ(temporaries_in(dir / "out"), std::vector<std::string>{});
  }
}

// A file of /proc, "" once its process is gone.
std::string proc_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The children of `parent` whose command line holds `word`.
std::vector<pid_t> children_running(pid_t parent, const std::string& word) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_file(e.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    if (proc_file(e.path() / "cmdline").find(word) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// The stitch's concat reader ends with the run: frozen, it would never meet
// the broken pipe that ends it otherwise, yet it is gone once the first SIGINT
// has ended the run, and so is its list of the segments.
TEST(Stop, TheStitchsReaderEndsWithTheRun) {
  TempDir dir;
  const std::string clip = (dir / "clip.mkv").string();
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-frames:v", "6", "-c:v", "ffv1", clip})
                .status, 0);
  const std::string segments = (dir / "segments").string();
  for (const char* spec : {"1/2", "2/2"})
    ASSERT_EQ(e2e::vorlix({"-q", "--segment", spec, "--segment-dir", segments, "-i", clip}).status, 0) << spec;
  // The stitch waits to open a FIFO nobody reads, its reader started.
  const fs::path fifo = dir / "out.y4m";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  Background stitch({"-q", "--stitch", segments, "-o", fifo.string()}, dir / "err.txt");
  std::vector<pid_t> reader;
  ASSERT_TRUE(wait_until([&] { return !(reader = children_running(stitch.pid(), "concat")).empty(); }, 30));
  const std::string cmdline = proc_file("/proc/" + std::to_string(reader[0]) + "/cmdline");
  const std::size_t list_at = cmdline.find("file:/");
  ASSERT_NE(list_at, std::string::npos) << cmdline;
  const std::string list = cmdline.substr(list_at + 5, cmdline.find('\0', list_at) - list_at - 5);
  ASSERT_EQ(::kill(reader[0], SIGSTOP), 0);
  ASSERT_EQ(::kill(stitch.pid(), SIGINT), 0);
  EXPECT_EQ(stitch.wait(20), 130) << e2e::read_file(dir / "err.txt");
  const bool left = ::kill(reader[0], 0) == 0;
  EXPECT_FALSE(left) << "the reader is still there";
  if (left) ::kill(reader[0], SIGKILL);
  EXPECT_FALSE(fs::exists(list)) << list;
}

// An output whose folder is moved away while it is written is a failure
// that says so, and no temporary is left in the folder where it now is.
TEST(Stop, AnOutputFolderMovedAwayLeavesNoTemporary) {
  TempDir dir;
  const std::string in = (dir / "in.y4m").string();
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=128x128:rate=25", "-frames:v", "60", "-pix_fmt", "yuv420p",
                         in}).status, 0);
  fs::create_directories(dir / "out");
  // About half a second a frame on one core, a tenth of that on 15:
  // the folder moves while the frames are made, ffmpeg writing into it by
  // then (or, on a loaded machine, not yet having opened its file, which it
  // then cannot).
  Background run({"-q", "--jobs", "1", "--encoder-args", "-c:v ffv1", "-i", in, "-o", (dir / "out" / "out.mkv").string(),
                  "VorlixBlur(iter=100)"},
                 dir / "err.txt");
  ASSERT_TRUE(wait_until([&] { return !temporaries_in(dir / "out").empty(); }, 30));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  fs::rename(dir / "out", dir / "moved");
  EXPECT_EQ(run.wait(180), 1);
  const std::string err = e2e::read_file(dir / "err.txt");
  EXPECT_TRUE(err.find("was moved, renamed or removed while it was written") != std::string::npos ||
              err.find("No such file or directory") != std::string::npos)
      << err;
  EXPECT_EQ(err.find("its file is gone"), std::string::npos) << err;
  EXPECT_TRUE(temporaries_in(dir / "moved").empty()) << temporaries_in(dir / "moved").front();
  EXPECT_FALSE(fs::exists(dir / "moved" / "out.mkv"));
}

}  // namespace
