// OutputFile, picture sequences and the form of names.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "media/kinds/image_sequence.h"
#include "system/output_file.h"
#include "media/kinds/kinds.h"
#include "system/names.h"
#include "media/kinds/pnm.h"
#include "media_test_util.h"

namespace vorlix::media::test {

using sys::NamePattern;
using sys::OutputFile;
using sys::parse_name_pattern;
namespace {

// Runs both ways an OutputFile can end: the first scope is left without commit, the second
// commits. After each one the directory must list out.bin alone, so a temporary left behind fails
// the test just as wrong contents would.
TEST(OutputFile, CommitReplacesAndFailureLeavesTheOldFile) {
  TempDir dir;
  const std::string target = dir.file("out.bin");
  write_file(target, "old");
  {
    OutputFile out(target);
    out.write("new contents", 12);
    // Until commit the old file is whole and the new bytes are elsewhere.
    EXPECT_EQ(read_file(target), bytes("old"));
    // The two entries are out.bin and the file that holds the uncommitted bytes. It lies in the
    // same directory, and a rename works only within one file system.
    EXPECT_EQ(dir.entries().size(), 2u);
  }  // destroyed without commit: a failed run
  EXPECT_EQ(read_file(target), bytes("old"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
  {
    OutputFile out(target);
    out.write("new", 3);
    out.commit();
  }
  EXPECT_EQ(read_file(target), bytes("new"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
}

// Whether any descriptor of this process still refers to the file `old`.
bool still_held(const struct stat& old) {
  // The entries here are links to this process's open descriptors, and stat follows them to the
  // file itself, even when its last name is gone. Device and inode together identify that file; a
  // path would not do, since after a rename it leads to the new one.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    // A descriptor may be closed by another thread between the listing and this call; stat then
    // fails and the entry is passed over.
    if (::stat(e.path().c_str(), &st) == 0 && st.st_dev == old.st_dev && st.st_ino == old.st_ino) return true;
  }
  return false;
}

// A large file the rename frees is freed after it, off the caller's thread:
// the name holds the new bytes at once, what else names the old file keeps
// it, and no descriptor of the old file is left behind.
TEST(OutputFile, CommitOverLargeAndLinkedFilesReplacesOnlyTheName) {
  // 5 << 20 is 5242880 bytes. The small case cuts the first 3 bytes from this same string.
  const std::string large(5 << 20, 'o');
  const struct {
    const char* what;
    std::size_t old_size;
    bool hard_link, through_symlink;
  } cases[] = {{"a large file", large.size(), false, false},
               {"a large file with a second name", large.size(), true, false},
               {"a symbolic link to a large file", large.size(), false, true},
               {"a small file", 3, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string target = dir.file("out.ppm"), other = dir.file("other.ppm");
    // With a symbolic link the old bytes go into other.ppm and out.ppm becomes a link to it below;
    // in the other cases out.ppm holds them itself.
    write_file(c.through_symlink ? other : target, large.substr(0, c.old_size));
    if (c.hard_link) {
      ASSERT_EQ(::link(target.c_str(), other.c_str()), 0);
    }
    if (c.through_symlink) {
      // The link's text is relative, so it resolves against the directory the link lies in,
      // whatever the working directory is.
      ASSERT_EQ(::symlink("other.ppm", target.c_str()), 0);
    }
    struct stat old {};
    // The old file's identity has to be taken before the commit, because afterwards the target's
    // name leads to the new file.
    ASSERT_EQ(::stat(c.through_symlink ? other.c_str() : target.c_str(), &old), 0);
    {
      OutputFile out(target);
      out.write("new", 3);
      out.commit();
    }
    EXPECT_EQ(read_file(target), bytes("new"));
    struct stat now {};
    // lstat does not follow links, so a regular file here means that the commit replaced the link
    // itself and did not write through it into other.ppm.
    ASSERT_EQ(::lstat(target.c_str(), &now), 0);
    EXPECT_TRUE(S_ISREG(now.st_mode));
    if (c.hard_link || c.through_symlink) {
      // The second name, or the link's former target, must still reach the old bytes at full
      // length.
      EXPECT_EQ(read_file(other), bytes(large.substr(0, c.old_size)));
    }
    // The release happens on another thread at a time the test cannot know, so it polls. The
    // deadline turns a descriptor that is never closed into a failure after 20 seconds instead of
    // a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (still_held(old) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Asked once more, because the loop also ends when the time runs out.
    EXPECT_FALSE(still_held(old));
  }
}

// A sequence's frames are renamed over old ones as one step: more large
// files than are freed aside, each name with its new bytes, and every old
// file released.
TEST(OutputFile, RenamesOverManyLargeFilesReleaseEveryOldOne) {
  // Builds ten pairs of a large old file and a small temporary, renames them in one call, then
  // checks contents first and the release of the old files second.
  TempDir dir;
  const std::string large(5 << 20, 'o');
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<struct stat> old;
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i), name = dir.file("f" + n + ".ppm"), temp = dir.file(".t" + n);
    write_file(name, large);
    write_file(temp, "new " + n);
    struct stat st {};
    // Must come before the renames: these records are the only way to recognise the old files once
    // their names lead to new ones.
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    old.push_back(st);
    // The temporary comes first in the pair and the name it is to take second.
    renames.emplace_back(temp, name);
  }
  // Starts at a value that is not success, so the 0 expected below shows that the call has set it.
  int error = -1;
  // The return value counts the renames done, so a full run gives the size of the list, here 10.
  EXPECT_EQ(sys::rename_all_into_place(renames, &error), renames.size());
  EXPECT_EQ(error, 0);
  for (std::size_t i = 0; i < renames.size(); ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(read_file(renames[i].second), bytes("new " + n)) << i;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto any_held = [&] {
    // One old file still open is enough to keep waiting. The descriptors are listed afresh for
    // each record, as they may close in the meantime.
    for (const struct stat& st : old)
      if (still_held(st)) return true;
    return false;
  };
  while (any_held() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(any_held());
}

// The old file's mode is set with chmod, which the umask does not touch, and read back from the
// name after the commit, when it leads to the new file.
TEST(OutputFile, ReplacementKeepsTheModeOfTheFileItReplaces) {
  TempDir dir;
  const std::string target = dir.file("m.bin");
  write_file(target, "x");
  ::chmod(target.c_str(), 0640);
  OutputFile out(target);
  out.write("y", 1);
  out.commit();
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits. 0640 is neither the 0600 usual for temporaries nor the 0644
  // usual for new files, so a mode that was not carried over shows.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(OutputFile, ErrorsNameTheFile) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string path;
    const char* message;
    // True if the constructor is to succeed and the error to come from write or commit; false if
    // the constructor itself must throw.
    bool at_write;
  } cases[] = {
      {"missing directory", dir.file("no/such/dir/out.png"), "does not exist", false},
      {"a directory as output", dir.path(), "directory", false},
      {"full disk", "/dev/full", "No space left", true},
  };
  // /dev/full opens like any device but answers writes with ENOSPC, which gives the disk error
  // without filling a disk. In all three cases the text must hold both the reason and the path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string e = error_of([&] {
      OutputFile out(c.path);
      // Reached only when construction did not throw, which is wrong for the two cases with
      // at_write false.
      EXPECT_TRUE(c.at_write) << "construction should have failed";
      const std::vector<char> block(1 << 16, 'x');
      out.write(block.data(), block.size());
      out.commit();
    });
    EXPECT_NE(e.find(c.message), std::string::npos) << e;
    EXPECT_NE(e.find(c.path), std::string::npos) << e;
  }
  // None of the failures may leave a temporary in the directory.
  EXPECT_TRUE(dir.entries().empty());
}

TEST(OutputFile, WritesAllOfALargeBlockThroughAPipeAndReportsAClosedOne) {
  // A FIFO is written in place; a pipe takes a large write in pieces.
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 3145728 bytes, far more than a Linux pipe holds by default (65536), so the write cannot end
  // before the reader has taken most of it.
  const std::size_t size = 3 << 20;
  std::vector<char> block(size);
  // The pattern repeats every 256 bytes, as 7 is odd, so a piece put down at any other distance
  // from its place shows in the comparison.
  for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<char>(i * 7);
  Bytes received;
  // Opening one end of a FIFO normally waits for the other end, so reader and writer need a thread
  // each. The received bytes may be looked at only after the join.
  std::thread reader([&] { received = read_file(fifo); });
  {
    OutputFile out(fifo);
    out.write(block.data(), block.size());
    out.commit();
  }
  // Joined after the scope above: the reader sees the end of the file only when the write end is
  // closed, which has happened by the time the OutputFile is destroyed.
  reader.join();
  ASSERT_EQ(received.size(), size);
  EXPECT_TRUE(std::equal(received.begin(), received.end(), reinterpret_cast<const uint8_t*>(block.data())));

  // A pipe whose reader is gone: EPIPE is an error, not a death by SIGPIPE.
  struct sigaction ignore {}, old {};
  // By default SIGPIPE ends the process. While it is ignored, a write to a pipe without readers
  // returns EPIPE instead. The former handling is put back after the check.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // Opens the read end just to let the writer's open go through, and closes it at once.
  std::thread closer([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    ::close(fd);
  });
  const std::string e = error_of([&] {
    OutputFile out(fifo);
    // Once this join returns the only reader has closed its end, so the write below is sure to
    // meet a broken pipe. Joining before the construction would hang, since the closer waits for a
    // writer.
    closer.join();
    out.write(block.data(), block.size());
  });
  // Needed when the constructor threw before the join above: destroying a thread that is still
  // joinable ends the program.
  if (closer.joinable()) closer.join();
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_NE(e.find("Broken pipe"), std::string::npos) << e;
}

// What a signal does before the program exits: in a child process, since
// abandon_outputs() keeps every rename from happening for good.
TEST(OutputFile, AbandonRemovesTemporariesAndEndsChildren) {
  TempDir dir;
  write_file(dir.file("keep.bin"), "old");
  const std::string pid_file = dir.file("child.pid");
  // The statement runs in a process of its own and answers by its exit code: 3 if both checks
  // held, 4 if one failed. The four entries it counts are keep.bin, child.pid and the temporaries
  // of a and b; new.bin does not exist before a commit. ECHILD from waitpid means that
  // abandon_outputs() has already collected the child.
  EXPECT_EXIT(
      {
        OutputFile a(dir.file("keep.bin"));
        OutputFile b(dir.file("new.bin"));
        a.write("x", 1);
        pid_t child = ::fork();
        if (child == 0) {
          ::pause();
          // _exit skips destructors and exit handlers, so the forked copy does not clean up files
          // that belong to its parent.
          _exit(0);
        }
        write_file(pid_file, std::to_string(child));
        vorlix::sys::register_child(child);
        const bool all_there = dir.entries().size() == 4u;
        vorlix::sys::abandon_outputs();
        // Reaped: no longer a child of ours.
        const bool reaped = ::waitpid(child, nullptr, WNOHANG) < 0 && errno == ECHILD;
        _exit(all_there && reaped ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
  std::vector<std::string> left = dir.entries();
  // The pid file is the test's own. What remains must be keep.bin alone: no new.bin and no
  // temporary.
  std::erase(left, "child.pid");
  EXPECT_EQ(left, std::vector<std::string>{"keep.bin"});
  EXPECT_EQ(read_file(dir.file("keep.bin")), bytes("old"));
}

// The last extension of the last path component decides, in either case of letters: d.png/clip and
// x.png.mkv are both video. A number pattern before a picture's extension makes a sequence, but %%
// is a literal percent sign, so a%%d.png is a single PNG.
TEST(MediaKinds, NamesMapToTheirKind) {
  struct Case {
    const char* path;
    const char* kind;
  } cases[] = {
      {"-", "Y4M"},          {"a.y4m", "Y4M"},   {"A.Y4M", "Y4M"},          {"/dev/null", "Y4M"},
      {"x.ppm", "PNM"},      {"x.PGM", "PNM"},   {"x.pnm", "PNM"},          {"x.png", "PNG"},
      {"x.JPG", "JPEG"},     {"x.jpeg", "JPEG"}, {"100%.png", "PNG"},       {"a%%d.png", "PNG"},
      {"f%04d.png", "picture sequence"},         {"dir/f%d.ppm", "picture sequence"},
      {"clip.mp4", "video"}, {"noext", "video"}, {"d.png/clip", "video"},   {"/dev/stdout.mkv", "video"},
      {"x.png.mkv", "video"}, {"scan.TIF", "TIFF"}, {"scan.tiff", "TIFF"}, {"scan.dpx", "DPX"},
      {"film_%06d.dpx", "picture sequence"},
  };
  for (const Case& c : cases) EXPECT_STREQ(kind_of(c.path).name, c.kind) << c.path;
  EXPECT_EQ(picture_extensions(), ".ppm .pgm .pnm .png .jpg .jpeg .tif .tiff .dpx");
  // For a pattern the kind is that of its single pictures. Comparing addresses works because
  // kind_of returns the same object for the same kind.
  EXPECT_EQ(picture_kind_of("f%04d.JPEG"), &kind_of("x.jpg"));
  EXPECT_EQ(picture_kind_of("a.y4m"), nullptr);
}

TEST(MediaKinds, SinksTakeTheirFormatsAndConvertTheRest) {
  auto with_args = [](std::vector<std::string> args) {
    SinkOptions o;
    o.encoder_args = std::move(args);
    return o;
  };
  SinkOptions kept_rgb;
  kept_rgb.rgb_as_yuv = false;
  // clip is the pixel type the clip has, sink the one the output must ask for. The two 4:2:0 types
  // pass unchanged to Y4M and video, while pictures take RGB.
  struct Case {
    const char* path;
    int clip, sink;
    SinkOptions options = {};
  } cases[] = {
      {"a.y4m", CS_YV12, CS_YV12},  {"a.y4m", CS_I420, CS_I420},   {"a.y4m", CS_BGR24, CS_YV12},
      {"a.png", CS_YV12, CS_BGR24}, {"f%d.ppm", CS_I420, CS_BGR24}, {"a.mkv", CS_I420, CS_I420},
      // RGB to video: yuv420p, what players take, unless asked otherwise.
      {"a.mkv", CS_BGR24, CS_YV12},
      {"a.mkv", CS_BGR24, CS_BGR24, with_args({"-c:v", "ffv1", "-pix_fmt", "bgr0"})},
      {"a.mkv", CS_BGR24, CS_BGR24, kept_rgb},
  };
  // An encoder pixel format that is itself RGB, or rgb_as_yuv set to false, keeps an RGB clip as
  // it is on the way to video.
  for (const Case& c : cases)
    EXPECT_EQ(sink_pixel_type(c.path, c.clip, c.options), c.sink) << c.path << " " << c.clip;
}

TEST(NamePattern, FormatsLikePrintf) {
  struct Case {
    const char* pattern;
    long long n;
    const char* name;
  } cases[] = {{"f%04d.png", 7, "f0007.png"}, {"f%d.png", 123, "f123.png"}, {"%%a%03d%%.png", 5, "%a005%.png"},
               {"f%2d.png", 12345, "f12345.png"}};
  // Each name is checked twice, against snprintf and against the text written in the table. The
  // width is a minimum: 12345 under %2d keeps its five digits.
  for (const Case& c : cases) {
    NamePattern p;
    ASSERT_TRUE(parse_name_pattern(c.pattern, &p)) << c.pattern;
    char expected[64];
    std::snprintf(expected, sizeof expected, c.pattern, static_cast<int>(c.n));  // printf is the reference
    EXPECT_EQ(p.format(c.n), expected) << c.pattern;
    EXPECT_EQ(p.format(c.n), c.name);
  }
  NamePattern p;
  // A pattern may hold one number, in decimal form; a second one or a string conversion is
  // refused.
  EXPECT_FALSE(parse_name_pattern("f%d%d.png", &p));
  EXPECT_FALSE(parse_name_pattern("f%s.png", &p));
}

// A binary PGM of one grey level: a single newline ends the header and one byte for each pixel
// follows.
Bytes grey_pgm(int w, int h, uint8_t level) { return bytes("P5 " + std::to_string(w) + " " + std::to_string(h) + " 255\n") + Bytes(w * h, level); }

// Each file's grey level is ten times its number, so a pixel tells which file a frame came from.
// With 7, 8, 12 and 13 present the clip has two frames, of levels 70 and 80.
TEST(Sequence, FirstNumberAndCountComeFromTheFilesPresent) {
  struct Case {
    const char* what;
    std::vector<int> numbers;
    int first, count;
  } cases[] = {
      {"from 0", {0, 1, 2}, 0, 3},
      {"from 1", {1, 2, 3, 4}, 1, 4},
      {"from the lowest present", {7, 8, 12, 13}, 7, 2},
      {"stops at the first gap", {0, 1, 3}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (int n : c.numbers) {
      char name[32];
      std::snprintf(name, sizeof name, "f%03d.pgm", n);
      write_file(dir.file(name), grey_pgm(2, 2, static_cast<uint8_t>(n * 10)));
    }
    write_file(dir.file("f5.pgm"), grey_pgm(2, 2, 0));  // other padding: not part of f%03d
    PClip clip = open_source(dir.file("f%03d.pgm"), {}, &env()).clip;
    ASSERT_EQ(clip->GetVideoInfo().num_frames, c.count);
    for (int n = 0; n < c.count; ++n)
      EXPECT_EQ(pixel(clip->GetFrame(n, &env()), 2, 1, 1).g, (c.first + n) * 10) << "frame " << n;
    // Past the end: the last frame.
    EXPECT_EQ(pixel(clip->GetFrame(c.count + 5, &env()), 2, 0, 0).r, (c.first + c.count - 1) * 10);
  }
}

TEST(Sequence, ErrorsNameTheFile) {
  TempDir dir;
  EXPECT_NE(error_of([&] { (void)open_source(dir.file("f%03d.pgm"), {}, &env()).clip; }).find("no file matches"),
            std::string::npos);
  write_file(dir.file("f000.pgm"), grey_pgm(2, 2, 1));
  // Twice as wide as the first file. Opening still succeeds, and the mismatch is reported when
  // frame 1 is asked for, with that file's name and size.
  write_file(dir.file("f001.pgm"), grey_pgm(4, 2, 1));
  PClip clip = open_source(dir.file("f%03d.pgm"), {}, &env()).clip;
  const std::string e = error_of([&] { clip->GetFrame(1, &env()); });
  EXPECT_NE(e.find("f001.pgm"), std::string::npos) << e;
  EXPECT_NE(e.find("4x2"), std::string::npos) << e;
}

TEST(Sequence, SinkNumbersFromZeroAndPictureSinkTakesOneFrame) {
  TempDir dir;
  VideoInfo vi;
  vi.width = 2;
  vi.height = 1;
  vi.pixel_type = CS_BGR24;
  vi.num_frames = 3;
  auto sink = open_sink(dir.file("o%02d.ppm"), vi, {}, &env());
  for (int n = 0; n < 3; ++n) {
    PVideoFrame f = env().NewVideoFrame(vi);
    // Two pixels of three bytes fill the single row. The value n + 1 differs for each frame, so
    // frames written under the wrong number would show.
    std::memset(f->GetWritePtr(), n + 1, 6);
    sink->write(f);
  }
  sink->finish();
  for (int n = 0; n < 3; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "o%02d.ppm", n);
    EXPECT_EQ(read_file(dir.file(name)), bytes("P6\n2 1\n255\n") + Bytes(6, static_cast<uint8_t>(n + 1)));
  }
  // Three frames do not fit one picture, and the error must point to a numbered name by showing
  // %04d.
  const std::string e = error_of([&] { open_sink(dir.file("one.png"), vi, {}, &env()); });
  EXPECT_NE(e.find("%04d"), std::string::npos) << e;
  EXPECT_NE(error_of([&] { open_sink(dir.file("nodir/o%02d.ppm"), vi, {}, &env()); }).find("does not exist"),
            std::string::npos);
  // A colour frame does not go into a grey file.
  vi.num_frames = 1;
  // Opening a grey file for an RGB clip is allowed; whether the colours are grey is known only
  // from the samples, so the refusal comes from write.
  auto pgm = open_sink(dir.file("g.pgm"), vi, {}, &env());
  PVideoFrame f = env().NewVideoFrame(vi);
  f->GetWritePtr()[0] = 9;
  EXPECT_NE(error_of([&] { pgm->write(f); }).find("grey"), std::string::npos);
}

}  // namespace
}  // namespace vorlix::media::test
