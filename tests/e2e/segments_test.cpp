// A run split into segments (--segment K/N) and joined (--stitch DIR), on one
// machine: the same frames as a run in one piece, resumption, and the errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "e2e/split_util.h"

namespace {

namespace fs = std::filesystem;
using e2e::TempDir;

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string segment_name(int k, int n) { return "segment-" + std::to_string(k) + "-of-" + std::to_string(n) + ".mkv"; }

// Every segment in turn, then the stitch, give the bytes of a one-machine
// run: for YUV into Y4M, for RGB24 into a PNG sequence, with a frame range
// that does not divide evenly (the last segment takes the remainder).
TEST(Segments, StitchedOutputEqualsARunInOnePiece) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int segments;
    const char* output;  // in the folder; a %d pattern is a sequence
    int frames;          // the output's frame count
  };
  const Case cases[] = {
      {"yv12 whole clip", {}, 4, "out.y4m", 12},
      {"i420 range, remainder", {"--format", "i420", "--start", "1", "--end", "10"}, 3, "out.y4m", 10},
      {"rgb24 as pictures", {"--format", "rgb24", "--start", "2"}, 2, "f%03d.png", 10},
      {"one segment", {}, 1, "out.y4m", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string clip = e2e::make_clip_with_sound(dir, "clip.mkv", 12);
    const std::vector<std::string> calls = {"VorlixBlur(dt=30)", "VorlixResize(width=48, height=36)"};
    fs::create_directories(dir / "one");
    fs::create_directories(dir / "split");
    const auto one =
        e2e::vorlix(with(with({"-q", "-i", clip, "-o", (dir / "one" / c.output).string()}, c.options), calls));
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string segments = (dir / "segments").string();
    for (int k = 1; k <= c.segments; ++k) {
      const std::string spec = std::to_string(k) + "/" + std::to_string(c.segments);
      const auto r = e2e::vorlix(with(with({"-q", "--segment", spec, "--segment-dir", segments, "-i", clip},
                                           c.options), calls));
      ASSERT_EQ(r.status, 0) << spec << ": " << r.err;
    }
    const auto stitched = e2e::vorlix({"-q", "--stitch", segments, "-o", (dir / "split" / c.output).string()});
    ASSERT_EQ(stitched.status, 0) << stitched.err;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "one")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names.size(), std::string(c.output).find('%') == std::string::npos ? 1u : std::size_t(c.frames));
    for (const std::string& name : names)
      EXPECT_EQ(e2e::read_file(dir / "split" / name), e2e::read_file(dir / "one" / name)) << name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "split"), fs::directory_iterator()),
              static_cast<long>(names.size()));
  }
}

// A video output: the stitch encodes once; its decoded frames, its sound
// and its title are those of the one-machine run, for the whole clip and for
// a range (whose sound is the range's).
TEST(Segments, StitchedVideoHasTheFramesAndSoundOfARunInOnePiece) {
  TempDir dir;
  const std::string clip = e2e::make_clip_with_sound(dir, "clip.mkv", 9);
  struct Case {
    const char* name;
    std::vector<std::string> range;
  };
  const Case cases[] = {{"whole clip", {}}, {"frames 3 to 8", {"--start", "3", "--end", "8"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string one = (dir / "one.mkv").string(), split = (dir / "split.mkv").string();
    const std::string segments = (dir / "s").string();
    fs::remove_all(segments);
    ASSERT_EQ(e2e::vorlix(with(with({"-q", "-i", clip, "-o", one}, c.range), {"VorlixBlur()"})).status, 0);
    for (const char* spec : {"1/2", "2/2"})
      ASSERT_EQ(e2e::vorlix(with(with({"-q", "--segment", spec, "--segment-dir", segments, "-i", clip}, c.range),
                                 {"VorlixBlur()"})).status, 0);
    const auto r = e2e::vorlix({"-q", "--stitch", segments, "-o", split});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::video_frame_hashes(split), e2e::video_frame_hashes(one));
    EXPECT_EQ(e2e::video_frame_hashes(split).size(), c.range.empty() ? 9u : 6u);
    EXPECT_EQ(e2e::stream_kinds(split), "video\naudio\n");
    const std::vector<std::string> sound = e2e::frame_hashes(split, "0:a:0");
    EXPECT_FALSE(sound.empty());
    EXPECT_EQ(sound, e2e::frame_hashes(one, "0:a:0"));
    EXPECT_EQ(e2e::title_of(split), "Test reel\n");
  }
  // --no-audio reaches the stitch as it does a one-machine run.
  const std::string quiet = (dir / "quiet.mkv").string();
  ASSERT_EQ(e2e::vorlix({"-q", "--no-audio", "--stitch", (dir / "s").string(), "-o", quiet}).status, 0);
  EXPECT_EQ(e2e::stream_kinds(quiet), "video\n");
}

// Segments keep the clip's own format, deep and planar RGB ones too, and the
// stitch reads each back: the same output as a run in one piece.
TEST(Segments, EveryFormatStitchesLikeARunInOnePiece) {
  const char* formats[] = {"yuv420p10le", "yuv422p", "yuv444p12le", "gray10le", "gbrp10le"};
  for (const char* format : formats) {
    SCOPED_TRACE(format);
    TempDir dir;
    const std::string clip = (dir / "clip.mkv").string();
    const auto made = e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-frames:v", "5", "-pix_fmt",
                                   format, "-c:v", "ffv1", clip});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string one = (dir / "one.mkv").string(), split = (dir / "split.mkv").string();
    ASSERT_EQ(e2e::vorlix({"-q", "-i", clip, "-o", one, "VorlixBlur(dt=30)"}).status, 0);
    for (const char* spec : {"1/2", "2/2"}) {
      const auto r = e2e::vorlix({"-q", "--segment", spec, "--segment-dir", (dir / "s").string(), "-i", clip,
                                  "VorlixBlur(dt=30)"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    const auto probe = e2e::run({"ffprobe", "-v", "error", "-show_entries", "stream=pix_fmt", "-of", "csv=p=0",
                                 (dir / "s" / segment_name(1, 2)).string()});
    EXPECT_EQ(probe.out, std::string(format) + "\n");
    const auto r = e2e::vorlix({"-q", "--stitch", (dir / "s").string(), "-o", split});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::video_frame_hashes(split), e2e::video_frame_hashes(one));
    EXPECT_EQ(e2e::video_frame_hashes(split).size(), 5u);
  }
}

// A complete segment of the same call is left alone; one of another call, or
// one cut short, is made again.
TEST(Segments, ARerunSkipsCompleteSegmentsOnly) {
  TempDir dir;
  const std::string clip = e2e::make_clip_with_sound(dir, "clip.mkv", 8);
  const std::string segments = (dir / "segments").string();
  const std::string file = segments + "/" + segment_name(2, 2);
  auto segment = [&](const std::string& call) {
    return e2e::vorlix({"-q", "--segment", "2/2", "--segment-dir", segments, "-i", clip, call});
  };
  ASSERT_EQ(segment("VorlixBlur()").status, 0);
  const e2e::FileStamp made = e2e::stamp(file);

  const auto same = segment("VorlixBlur()");
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.err.find("segment 2/2 (frames 4 to 7) is complete"), std::string::npos) << same.err;
  EXPECT_EQ(e2e::stamp(file), made);

  const auto other = segment("VorlixBlur(dt=10)");
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_NE(other.err.find("segment 2/2: frames 4 to 7 ->"), std::string::npos) << other.err;
  EXPECT_FALSE(e2e::stamp(file) == made);

  // Cut short: the file's first half.
  const std::string bytes = e2e::read_file(file);
  e2e::write_file(file, bytes.substr(0, bytes.size() / 2));
  const auto cut = segment("VorlixBlur(dt=10)");
  ASSERT_EQ(cut.status, 0) << cut.err;
  EXPECT_NE(cut.err.find("frames 4 to 7 ->"), std::string::npos) << cut.err;
  EXPECT_EQ(e2e::read_file(file).size(), bytes.size());
}

// The MD5 of a file's decoded video frames by ffmpeg's md5 muxer (rawvideo
// of the stream's own format): what a segment's VORLIX_FRAMES_MD5 says.
std::string frames_md5(const std::string& file) {
  const auto r = e2e::ffmpeg({"-i", file, "-map", "0:v:0", "-f", "md5", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(r.out.find('=') + 1, 32);
}

// Completeness rests on the frames: a segment with one byte flipped inside a
// frame (which the decoder conceals, logging a slice CRC mismatch), and a
// last segment cut short whose tags were rewritten to match (its frame count
// and checksum forged), are neither stitched nor skipped by a rerun; made
// again, the stitch gives the frames of a one-machine run.
TEST(Segments, DamagedOrForgedSegmentsAreNeverStitchedOrSkipped) {
  TempDir dir;
  // Noise changes every pixel from frame to frame, so the slice the decoder
  // conceals with the frame before differs.
  const std::string clip = (dir / "clip.mkv").string();
  ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25,noise=alls=80:allf=t+u", "-frames:v", "16",
                         "-pix_fmt", "yuv420p", "-c:v", "ffv1", clip}).status, 0);
  const std::string one = (dir / "one.y4m").string();
  ASSERT_EQ(e2e::vorlix({"-q", "-i", clip, "-o", one, "VorlixBlur(dt=30)"}).status, 0);
  const fs::path segments = dir / "segments";
  auto segment = [&](const char* spec) {
    return e2e::vorlix({"--segment", spec, "--segment-dir", segments.string(), "-i", clip, "VorlixBlur(dt=30)"});
  };
  for (const char* spec : {"1/2", "2/2"}) ASSERT_EQ(segment(spec).status, 0) << spec;
  const std::string first = (segments / segment_name(1, 2)).string(), last = (segments / segment_name(2, 2)).string();
  // Our checksum is the one ffmpeg computes for the frames.
  EXPECT_EQ(e2e::run({"ffprobe", "-v", "error", "-show_entries", "format_tags=VORLIX_FRAMES_MD5", "-of", "csv=p=0",
                      first}).out,
            frames_md5(first) + "\n");
  const std::string good_first = e2e::read_file(first), good_last = e2e::read_file(last);

  struct Case {
    const char* name;
    const char* spec;  // the segment damaged
    void (*damage)(const std::string& first, const std::string& last, const TempDir& dir);
    const char* frames;  // what its rerun says it makes
  };
  const Case cases[] = {
      {"a flipped byte in frame 7", "1/2",
       [](const std::string& f, const std::string&, const TempDir&) {
         const auto probe = e2e::run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                      "packet=pos,size", "-of", "csv=p=0", f});
         std::istringstream lines(probe.out);
         std::string line;
         for (int i = 0; i <= 7; ++i) std::getline(lines, line);
         const long pos = std::stol(line.substr(0, line.find(','))), size = std::stol(line.substr(line.find(',') + 1));
         std::string bytes = e2e::read_file(f);
         bytes[pos + size / 2] ^= 0x10;
         e2e::write_file(f, bytes);
         const auto decoded = e2e::ffmpeg({"-loglevel", "error", "-i", f, "-f", "null", "-"});
         EXPECT_EQ(decoded.status, 0) << "ffmpeg conceals it";
         EXPECT_NE(decoded.err.find("slice CRC mismatch"), std::string::npos) << decoded.err;
       },
       "frames 0 to 7 ->"},
      {"the last cut short, its tags forged", "2/2",
       [](const std::string&, const std::string& l, const TempDir& d) {
         const std::string cut = (d / "cut.mkv").string(), forged = (d / "forged.mkv").string();
         ASSERT_EQ(e2e::ffmpeg({"-i", l, "-map", "0", "-c", "copy", "-frames:v", "5", cut}).status, 0);
         ASSERT_EQ(e2e::ffmpeg({"-i", cut, "-map", "0", "-c", "copy", "-metadata", "VORLIX_FRAMES=5", "-metadata",
                                "VORLIX_FRAMES_MD5=" + frames_md5(cut), forged}).status, 0);
         fs::rename(forged, l);
       },
       "frames 8 to 15 ->"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::write_file(first, good_first);
    e2e::write_file(last, good_last);
    c.damage(first, last, dir);
    const std::string out = (dir / "out.y4m").string();
    const auto stitched = e2e::vorlix({"-q", "--stitch", segments.string(), "-o", out});
    EXPECT_EQ(stitched.status, 1) << stitched.err;
    EXPECT_NE(stitched.err.find(std::string("segment ") + c.spec + " is not complete: "), std::string::npos)
        << stitched.err;
    EXPECT_FALSE(fs::exists(out));
    const auto again = segment(c.spec);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find(c.frames), std::string::npos) << again.err;
    ASSERT_EQ(e2e::vorlix({"-q", "--stitch", segments.string(), "-o", out}).status, 0);
    EXPECT_TRUE(e2e::read_file(out) == e2e::read_file(one)) << "the stitch differs from a one-machine run";
    fs::remove(out);
  }
}

// The stitch refuses, naming the segment, whatever is wrong with one.
TEST(Segments, StitchRefusesIncompleteSets) {
  TempDir dir;
  const std::string clip = e2e::make_clip_with_sound(dir, "clip.mkv", 9);
  const fs::path made = dir / "made";
  for (const char* spec : {"1/3", "2/3", "3/3"})
    ASSERT_EQ(e2e::vorlix({"-q", "--segment", spec, "--segment-dir", made.string(), "-i", clip, "VorlixBlur()"})
                  .status, 0);
  for (int k : {1, 2})
    ASSERT_EQ(e2e::vorlix({"-q", "--segment", std::to_string(k) + "/2", "--segment-dir", (dir / "halves").string(),
                           "-i", clip, "VorlixBlur()"}).status, 0);
  struct Case {
    const char* name;
    void (*damage)(const fs::path& segments, const fs::path& halves);
    const char* message;
  };
  const Case cases[] = {
      {"missing", [](const fs::path& s, const fs::path&) { fs::remove(s / segment_name(2, 3)); },
       "segment 2/3 is missing: "},
      {"cut short",
       [](const fs::path& s, const fs::path&) {
         const std::string b = e2e::read_file(s / segment_name(3, 3));
         e2e::write_file(s / segment_name(3, 3), b.substr(0, b.size() * 2 / 3));
       },
       "segment 3/3 is not complete: "},
      {"not a segment",
       [](const fs::path& s, const fs::path&) { fs::copy_file(s / "../clip.mkv", s / segment_name(1, 3), fs::copy_options::overwrite_existing); },
       "segment 1/3 is not complete: "},
      {"another call's segment",
       [](const fs::path& s, const fs::path& h) {
         fs::copy_file(h / segment_name(2, 2), s / segment_name(2, 3), fs::copy_options::overwrite_existing);
       },
       "segment 2/3 is not complete: "},
      {"two splits", [](const fs::path& s, const fs::path& h) { fs::copy_file(h / segment_name(1, 2), s / segment_name(1, 2)); },
       "holds segments of several splits (of 2, 3)"},
      {"no segments", [](const fs::path& s, const fs::path&) { for (int k = 1; k <= 3; ++k) fs::remove(s / segment_name(k, 3)); },
       "no segment files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path segments = dir / "segments";
    fs::remove_all(segments);
    fs::copy(made, segments);
    c.damage(segments, dir / "halves");
    const std::string out = (dir / "out.y4m").string();
    const auto r = e2e::vorlix({"-q", "--stitch", segments.string(), "-o", out});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(Segments, CommandLineErrors) {
  TempDir dir;
  const std::string clip = e2e::make_clip_with_sound(dir, "clip.mkv", 3);
  const std::string segs = (dir / "segs").string();
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--segment", "0/4", "--segment-dir", segs, "-i", clip}, "is not K/N"},
      {{"--segment", "5/4", "--segment-dir", segs, "-i", clip}, "K must lie between 1 and N=4"},
      {{"--segment", "a/b", "--segment-dir", segs, "-i", clip}, "is not K/N"},
      {{"--segment", "3", "--segment-dir", segs, "-i", clip}, "is not K/N"},
      {{"--segment", "1/4", "-i", clip}, "need --segment-dir DIR"},
      {{"--segment", "1/4", "--segment-dir", segs, "-i", "-"}, "not standard input"},
      {{"--segment", "1/4", "--segment-dir", segs, "-i", clip, "-o", "x.y4m"}, "the output is written by --stitch"},
      {{"--segment", "1/4", "--segment-dir", segs, "-i", clip}, "4 segments need at least as many frames; the run has 3"},
      {{"--slurm", "4", "--segment-dir", segs, "-i", clip, "-o", "x.y4m"}, "--slurm: 4 segments need at least"},
      {{"--slurm", "2", "--segment-dir", segs, "-i", clip}, "--slurm needs -o OUTPUT"},
      {{"--slurm", "2", "--segment", "1/2", "--segment-dir", segs, "-i", clip, "-o", "x.y4m"}, "without --segment"},
      {{"--stitch", segs, "-i", clip, "-o", "x.y4m"}, "--stitch takes no input"},
      {{"--stitch", segs}, "--stitch DIR needs -o OUTPUT"},
      {{"--wait", "-i", clip, "-o", "x.y4m"}, "go with --slurm N"},
      {{"--segment-dir", segs, "-i", clip, "-o", "x.y4m"}, "--segment-dir goes with"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto r = e2e::vorlix(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(segs));
}

// --slurm refuses an output the stitch job could not write (a kind ffmpeg
// does not know, a folder that does not exist), with the error and status of
// a one-machine run, before any job script is written or task submitted.
TEST(Segments, SlurmRefusesAnOutputTheStitchCouldNotWrite) {
  TempDir dir;
  const std::string clip = e2e::make_clip_with_sound(dir, "clip.mkv", 3);
  const fs::path segs = dir / "segs";
  for (const char* name : {"out.badext", "nodir/out.mkv", "nodir/out.y4m", "nodir/f%02d.png"}) {
    SCOPED_TRACE(name);
    const std::string out = (dir / name).string();
    const auto one = e2e::vorlix({"-q", "-i", clip, "-o", out, "VorlixBlur()"});
    ASSERT_NE(one.status, 0);
    const auto slurm = e2e::vorlix({"--slurm", "2", "--segment-dir", segs.string(), "-i", clip, "-o", out, "VorlixBlur()"});
    EXPECT_EQ(slurm.status, one.status);
    EXPECT_EQ(slurm.err, one.err);
    EXPECT_TRUE(slurm.out.empty()) << slurm.out;
    EXPECT_FALSE(fs::exists(segs / "vorlix-segment.sh"));
    EXPECT_FALSE(fs::exists(segs / "vorlix-stitch.sh"));
  }
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(dir / ""))
    if (e.path().filename().string().find(".vorlix-") != std::string::npos) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

// A line break (or any control character) in what a job script would carry
// could end the line it is quoted on and run the rest as shell code on every
// node: --slurm refuses it before anything is written or submitted, naming
// the argument.
TEST(Segments, SlurmRefusesControlCharactersInWhatGoesIntoAJobScript) {
  TempDir dir;
  const std::string clip = e2e::make_clip_with_sound(dir, "clip.mkv", 3);
  const std::string segs = (dir / "segs").string();
  const std::string marker = (dir / "ran").string();
  const std::string injected = "\ntouch " + marker + "\n";
  struct Case {
    const char* name;  // the argument named in the message
    std::vector<std::string> args;
  };
  const std::string out = (dir / "out.y4m").string();
  const Case cases[] = {
      {"--segment-dir", {"--segment-dir", segs + injected, "-i", clip, "-o", out}},
      {"-i", {"--segment-dir", segs, "-i", clip + injected, "-o", out}},
      {"-o", {"--segment-dir", segs, "-i", clip, "-o", (dir / ("o" + injected + ".y4m")).string()}},
      {"--encoder-args", {"--segment-dir", segs, "-i", clip, "-o", out, "--encoder-args", "-an\r"}},
      {"--sbatch-args", {"--segment-dir", segs, "-i", clip, "-o", out, "--sbatch-args", "--comment=a\nb"}},
      {"call 1", {"--segment-dir", segs, "-i", clip, "-o", out, "VorlixBlur(dt=30)\x1b[2J"}},
      {"call 2", {"--segment-dir", segs, "-i", clip, "-o", out, "VorlixBlur()", "VorlixBlur(dt=30)\x7f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = e2e::vorlix(with({"--slurm", "1"}, c.args));
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string("--slurm: ") + c.name + " '"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("holds a control character"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_FALSE(fs::exists(marker));
  for (const auto& e : fs::directory_iterator(dir / ""))
    EXPECT_EQ(e.path().filename().string().rfind("segs", 0), std::string::npos) << e.path();
}

}  // namespace
