/*
 * Checks Y4M reading and writing against streams built in memory, whose planes are known byte for
 * byte. make_stream() joins a header line with seeded random frames; the result goes to a
 * temporary file for Y4mSource::open(), or through ChunkedStream, which plays the part of a pipe.
 * A file has its frame count at open, while a pipe reports INT_MAX, so the pipe tests find the end
 * with at_end() before they call GetFrame(). The writing tests give frames to a sink, call
 * finish() and then read the output file back.
 */
#include "media/kinds/y4m.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <thread>

#include "media/kinds/kinds.h"
#include "media_test_util.h"
#include "support/threaded_test.h"

namespace vorlix::media::test {
namespace {

// The planes of one frame as a Y4M file holds them: Y, Cb, Cr.
struct Planes {
  Bytes y, u, v;
  Bytes joined() const { return y + u + v; }
};

// Builds one 8-bit 4:2:0 frame, so w and h should be even: 4 x 2 gives 8 bytes of luma and 2 for
// each chroma plane, 12 in total. The same size and seed give the same bytes again.
Planes make_planes(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  // The generator is captured by reference so that the planes continue one sequence. A copy per
  // call would start each plane with the same bytes, and a swap of U and V would go unnoticed.
  auto fill = [&rng](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  Planes p;
  p.y = fill(static_cast<std::size_t>(w) * h);
  p.u = fill(static_cast<std::size_t>(w / 2) * (h / 2));
  p.v = fill(static_cast<std::size_t>(w / 2) * (h / 2));
  return p;
}

// A stream: `header` (without '\n'), then `frames` frames of w x h, the
// i-th preceded by frame_lines[i] when given, else "FRAME\n".
struct Stream {
  Bytes data;
  std::vector<Planes> frames;
};

// Unlike `header`, an entry of `frame_lines` must bring its own newline. The list may be shorter
// than `frames`: one entry for three frames sets the first line and leaves two plain ones.
Stream make_stream(const std::string& header, int w, int h, int frames,
                   const std::vector<std::string>& frame_lines = {}) {
  Stream s;
  s.data = bytes(header + "\n");
  for (int i = 0; i < frames; ++i) {
    // A seed per frame makes the frames differ, so a reader that returns the wrong frame number
    // fails the comparison.
    s.frames.push_back(make_planes(w, h, 1000u + static_cast<unsigned>(i)));
    const std::string line = i < static_cast<int>(frame_lines.size()) ? frame_lines[i] : "FRAME\n";
    s.data = s.data + bytes(line) + s.frames.back().joined();
  }
  return s;
}

// Gives the bytes in chunks of 1 to `max_chunk` bytes, a pipe's worst case.
class ChunkedStream : public ByteStream {
 public:
  // `max_chunk` must not be 0, since read_some() takes a remainder by it.
  ChunkedStream(Bytes data, std::size_t max_chunk) : data_(std::move(data)), max_chunk_(max_chunk) {}
  std::size_t read_some(void* dst, std::size_t size) override {
    // The smallest of the room asked for, the bytes left and a random 1 to max_chunk_. With 5
    // bytes left and a limit of 13, at most 5 are given. For a non-zero size the result is 0 only
    // at the end of the data, which is how the end is signalled.
    const std::size_t n = std::min({size, data_.size() - pos_, 1 + rng_() % max_chunk_});
    if (n == 0) return 0;  // an empty stream's data() may be null, which memcpy must not get
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  Bytes data_;
  std::size_t max_chunk_;
  std::size_t pos_ = 0;
  // A fixed seed cuts the same data at the same places in each run, as long as the reader asks for
  // the same sizes.
  std::mt19937 rng_{7};
};

// The default limit of 13 is shorter than the 16 bytes of a minimal header line such as "YUV4MPEG2
// W8 H6", so even that line takes at least two reads.
PClip open_pipe(const Bytes& data, std::size_t max_chunk = 13, int pixel_type = CS_YV12) {
  return new Y4mSource(std::make_unique<ChunkedStream>(data, max_chunk), "pipe", pixel_type);
}

// The cast is unchecked: pass only clips that are a Y4mSource. The reference does not keep the
// clip alive.
Y4mSource& y4m(const PClip& c) { return *static_cast<Y4mSource*>(c.get()); }

// YV12 keeps V before U in memory while the file has Cb first, so the planes are compared by name
// to catch a swap.
void expect_frame(const PVideoFrame& f, const Planes& p) {
  EXPECT_EQ(plane_bytes(f, PLANAR_Y), p.y);
  EXPECT_EQ(plane_bytes(f, PLANAR_U), p.u) << "U must hold the file's Cb";
  EXPECT_EQ(plane_bytes(f, PLANAR_V), p.v) << "V must hold the file's Cr";
}

// Every frame a pipe gives, until it says it has no more.
std::vector<PVideoFrame> drain(const PClip& clip) {
  std::vector<PVideoFrame> frames;
  // The frame count cannot bound this loop, because a pipe reports INT_MAX. For three frames,
  // at_end(3) stops it. An exception from either call passes through to the caller, which the
  // tests of bad streams rely on.
  for (int n = 0; !y4m(clip).at_end(n, &env()); ++n) frames.push_back(clip->GetFrame(n, &env()));
  return frames;
}

TEST(Y4m, RoundTripKeepsEveryByteAndTheTags) {
  struct Case {
    const char* header;
    int w, h;
  } cases[] = {
      {"YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg XYSCSS=420JPEG", 64, 48},
      {"YUV4MPEG2 W6 H4", 6, 4},  // no C, F, I, A: absent stays absent
      {"YUV4MPEG2 C420mpeg2 H4 W6 It F30000:1001 A0:0 XCOLORRANGE=FULL", 6, 4},
      {"YUV4MPEG2 W10 H2 C420paldv Ib F24:1", 10, 2},
  };
  for (const Case& c : cases) {
    // Both layouts are read from the same file and must write the same file again: the pixel type
    // changes the order of planes in memory, not in the stream.
    for (int pixel_type : {CS_YV12, CS_I420}) {
      SCOPED_TRACE(std::string(c.header) + (pixel_type == CS_I420 ? " as I420" : " as YV12"));
      TempDir dir;
      const Stream s = make_stream(c.header, c.w, c.h, 3);
      write_file(dir.file("in.y4m"), s.data);
      PClip clip = Y4mSource::open(dir.file("in.y4m"), pixel_type);
      const VideoInfo& vi = clip->GetVideoInfo();
      ASSERT_EQ(vi.num_frames, 3);
      EXPECT_EQ(vi.pixel_type, pixel_type);
      // The source's meta carries the header tags to the sink. The whole file is compared below,
      // so the order of the tags counts too, as in the case with H before W.
      auto sink = open_sink(dir.file("out.y4m"), vi, {y4m(clip).meta(), {}}, &env());
      for (int n = 0; n < 3; ++n) {
        PVideoFrame f = clip->GetFrame(n, &env());
        expect_frame(f, s.frames[n]);
        sink->write(f);
      }
      // finish() must come before the file is read back, so that the comparison sees completed
      // output.
      sink->finish();
      EXPECT_EQ(read_file(dir.file("out.y4m")), s.data);
    }
  }
}

// The headers ffmpeg writes for its deeper and less subsampled formats (seen
// from ffmpeg -pix_fmt ... -strict -1 -f yuv4mpegpipe): each gives its own
// format, file and pipe alike, and the planes and header come back byte for
// byte. Samples above 8 bits are 16-bit little-endian words, as in the file.
TEST(Y4m, DeeperFormatsRoundTripInTheirOwnLayout) {
  struct Case {
    const char* header;
    int pixel_type;
    // Sizes are in samples, and `bytes` is the size of one sample. For C420p10 that makes 6 * 4 *
    // 2 = 48 bytes of luma and 3 * 2 * 2 = 12 per chroma plane, 72 per frame.
    int chroma_w, chroma_h;  // of a 6 x 4 picture; 0 x 0: grey
    int bytes;
  } cases[] = {
      {"YUV4MPEG2 W6 H4 F25:1 Ip A1:1 C420p10 XYSCSS=420P10 XCOLORRANGE=LIMITED", CS_YUV420P10, 3, 2, 2},
      {"YUV4MPEG2 W6 H4 F25:1 Ip A1:1 C420p16 XYSCSS=420P16 XCOLORRANGE=LIMITED", CS_YUV420P16, 3, 2, 2},
      {"YUV4MPEG2 W6 H4 F25:1 Ip A1:1 C422 XYSCSS=422 XCOLORRANGE=LIMITED", CS_YV16, 3, 4, 1},
      {"YUV4MPEG2 W6 H4 F25:1 Ip A1:1 C422p12 XYSCSS=422P12 XCOLORRANGE=LIMITED", CS_YUV422P12, 3, 4, 2},
      {"YUV4MPEG2 W6 H4 F25:1 Ip A1:1 C444 XYSCSS=444 XCOLORRANGE=LIMITED", CS_YV24, 6, 4, 1},
      {"YUV4MPEG2 W6 H4 F25:1 Ip A1:1 C444p14 XYSCSS=444P14 XCOLORRANGE=LIMITED", CS_YUV444P14, 6, 4, 2},
      {"YUV4MPEG2 W6 H4 F25:1 Ip A1:1 Cmono XCOLORRANGE=FULL", CS_Y8, 0, 0, 1},
      {"YUV4MPEG2 W6 H4 F25:1 Ip A1:1 Cmono10 XCOLORRANGE=FULL", CS_Y10, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::mt19937 rng(5);
    Bytes data = bytes(std::string(c.header) + "\n");
    std::vector<Bytes> planes;
    for (int f = 0; f < 2; ++f) {
      data = data + bytes("FRAME\n");
      for (int p = 0; p < (c.chroma_w ? 3 : 1); ++p) {
        Bytes plane(static_cast<std::size_t>(p ? c.chroma_w * c.chroma_h : 6 * 4) * c.bytes);
        // Random bytes also fill the bits above the nominal depth, so a 10-bit sample may hold
        // more than 1023. The comparison expects such words back unchanged, neither masked nor
        // clamped.
        for (auto& b : plane) b = static_cast<uint8_t>(rng());
        data = data + plane;
        // The planes of both frames lie in one flat list in file order: six entries for colour,
        // two for grey. The index k below walks it in that order.
        planes.push_back(plane);
      }
    }
    TempDir dir;
    write_file(dir.file("in.y4m"), data);
    // The file is opened with CS_YV12, yet the header decides the format here. The pipe's pass
    // writes to the same out.y4m, so the sink must replace the earlier output, and it must accept
    // two frames although a pipe's VideoInfo promises INT_MAX.
    for (const PClip& clip : {PClip(Y4mSource::open(dir.file("in.y4m"), CS_YV12)), open_pipe(data)}) {
      const VideoInfo& vi = clip->GetVideoInfo();
      ASSERT_EQ(vi.pixel_type, c.pixel_type) << FormatName(vi.pixel_type);
      auto sink = open_sink(dir.file("out.y4m"), vi, {y4m(clip).meta(), {}}, &env());
      std::size_t k = 0;
      for (int n = 0; n < 2; ++n) {
        PVideoFrame f = clip->GetFrame(n, &env());
        EXPECT_EQ(plane_bytes(f, PLANAR_Y), planes[k++]);
        if (c.chroma_w) {
          EXPECT_EQ(plane_bytes(f, PLANAR_U), planes[k++]) << "U must hold the file's Cb";
          EXPECT_EQ(plane_bytes(f, PLANAR_V), planes[k++]) << "V must hold the file's Cr";
        }
        sink->write(f);
      }
      sink->finish();
      EXPECT_EQ(read_file(dir.file("out.y4m")), data);
    }
  }
}

// A clip of a deeper format written as Y4M without a Y4M input's tags gets
// the tags ffmpeg writes for it.
TEST(Y4m, SinkNamesTheDeeperFormatsAsFfmpegDoes) {
  struct Case {
    int pixel_type;
    const char* tags;
  } cases[] = {
      {CS_YUV420P10, " C420p10 XYSCSS=420P10 "}, {CS_YUV422P16, " C422p16 XYSCSS=422P16 "},
      {CS_YV24, " C444 XYSCSS=444 "},           {CS_Y16, " Cmono16 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatName(c.pixel_type));
    TempDir dir;
    VideoInfo vi;
    vi.width = 4;
    vi.height = 2;
    vi.num_frames = 1;
    vi.pixel_type = c.pixel_type;
    // With empty meta there are no tags to copy, so the sink has to derive them from the pixel
    // type.
    auto sink = open_sink(dir.file("o.y4m"), vi, {}, &env());
    sink->write(env().NewVideoFrame(vi));
    sink->finish();
    const Bytes out = read_file(dir.file("o.y4m"));
    // The header ends at the first newline; the bytes after it are the frame, whose samples are
    // left unset and not checked.
    const std::string header(out.begin(), std::find(out.begin(), out.end(), '\n'));
    // The added space lets a tag at the very end of the header match. The spaces around each
    // expected tag keep " C444 " from matching a longer name such as C444p14.
    EXPECT_NE((header + " ").find(c.tags), std::string::npos) << header;
  }
}

TEST(Y4m, HeaderFieldsReachTheClip) {
  struct Case {
    const char* header;
    int w, h;
    // Where the header has no F the clip runs at 25:1, and where it has no A the aspect ratio
    // reads as 0:0, meaning not given.
    unsigned fps_num, fps_den, sar_num, sar_den;
    const char* chroma;
    const char* interlace;
  } cases[] = {
      {"YUV4MPEG2 W8 H6", 8, 6, 25, 1, 0, 0, "", ""},
      {"YUV4MPEG2 A10:11 F30000:1001 I? C420 H6 W8", 8, 6, 30000, 1001, 10, 11, "420", "?"},
      // Longer than 80 bytes, X tags anywhere, runs of spaces.
      {"YUV4MPEG2 XFIRST=1 W8  H6 F24:1 XYSCSS=420JPEG XCOLORRANGE=LIMITED XSOME_VENDOR_TAG=0123456789abcdef Ip",
       8, 6, 24, 1, 0, 0, "", "p"},
      {"YUV4MPEG2 W8 H6 C420paldv Ib", 8, 6, 25, 1, 0, 0, "420paldv", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const Stream s = make_stream(c.header, c.w, c.h, 1);
    PClip clip = open_pipe(s.data);
    const VideoInfo& vi = clip->GetVideoInfo();
    EXPECT_EQ(vi.width, c.w);
    EXPECT_EQ(vi.height, c.h);
    EXPECT_EQ(vi.fps_numerator, c.fps_num);
    EXPECT_EQ(vi.fps_denominator, c.fps_den);
    EXPECT_EQ(y4m(clip).meta().sar_num, c.sar_num);
    EXPECT_EQ(y4m(clip).meta().sar_den, c.sar_den);
    EXPECT_EQ(y4m(clip).meta().y4m_chroma, c.chroma);
    EXPECT_EQ(y4m(clip).meta().y4m_interlace, c.interlace);
    expect_frame(clip->GetFrame(0, &env()), s.frames[0]);
  }
}

TEST(Y4m, BadStreamsAreRefusedWithAClearMessage) {
  const Bytes frame = make_planes(4, 2, 1).joined();  // 12 bytes
  // `message` is a fragment that both the file's and the pipe's error must contain. 65536 fits an
  // int, but 65536 x 65536 is 2^32 pixels, so that case needs a check of the product, while
  // 99999999999 already fails as a number. The truncation messages count the complete frames
  // before the break: two whole frames and 5 of the next 12 bytes give "frame 2" and "2 complete
  // frames".
  struct Case {
    const char* what;
    Bytes data;
    const char* message;
  } cases[] = {
      {"empty", {}, "empty input"},
      {"not y4m", bytes("RIFF1234WAVEfmt \n"), "not a YUV4MPEG2"},
      {"EOF in header", bytes("YUV4MPEG2 W4 H2 F25:1"), "ends inside the header"},
      {"no W", bytes("YUV4MPEG2 H2\nFRAME\n") + frame, "no width"},
      {"no H", bytes("YUV4MPEG2 W4\nFRAME\n") + frame, "no height"},
      {"zero W", bytes("YUV4MPEG2 W0 H2\nFRAME\n"), "width is zero"},
      {"zero H", bytes("YUV4MPEG2 W4 H0\nFRAME\n"), "height is zero"},
      {"W not a number", bytes("YUV4MPEG2 W4x H2\n"), "bad width"},
      {"huge W and H", bytes("YUV4MPEG2 W65536 H65536\nFRAME\n"), "budget"},
      {"W past int", bytes("YUV4MPEG2 W99999999999 H2\n"), "bad width"},
      // Formats no row has: 4:1:1, alpha, 9 bits, 14-bit grey.
      {"C411", bytes("YUV4MPEG2 W4 H2 C411\n"), "'C411'"},
      {"C444alpha", bytes("YUV4MPEG2 W4 H2 C444alpha\n"), "'C444alpha'"},
      {"C420p9", bytes("YUV4MPEG2 W4 H2 C420p9\n"), "'C420p9'"},
      {"Cmono14", bytes("YUV4MPEG2 W4 H2 Cmono14\n"), "'Cmono14'"},
      {"Im", bytes("YUV4MPEG2 W4 H2 Im\n"), "(Im)"},
      {"bad F", bytes("YUV4MPEG2 W4 H2 F25:0\n"), "frame rate"},
      {"header over the cap", bytes("YUV4MPEG2 W4 H2 X" + std::string(kMaxY4mHeader, 'x') + "\n"), "longer than"},
      {"no frames", bytes("YUV4MPEG2 W4 H2\n"), "no frames"},
      {"FRAME without newline", bytes("YUV4MPEG2 W4 H2\nFRAME"), "frame 0 is truncated (0 complete frames"},
      {"FRAME params without newline", bytes("YUV4MPEG2 W4 H2\nFRAME Ixyz"), "frame 0 is truncated"},
      {"not FRAME", bytes("YUV4MPEG2 W4 H2\nFRAMX\n") + frame, "does not start with FRAME"},
      {"FRAME glued to data", bytes("YUV4MPEG2 W4 H2\nFRAMEx") + frame, "not followed by a space"},
      {"truncated last frame",
       bytes("YUV4MPEG2 W4 H2\nFRAME\n") + frame + bytes("FRAME\n") + frame + bytes("FRAME\n") +
           Bytes(frame.begin(), frame.begin() + 5),
       "frame 2 is truncated (2 complete frames"},
      {"frame line cut short", bytes("YUV4MPEG2 W4 H2\nFRAME\n") + frame + bytes("FRA"),
       "frame 1 is truncated (1 complete frame before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A file is indexed at open, so the whole stream is checked then.
    TempDir dir;
    write_file(dir.file("bad.y4m"), c.data);
    // No frame is requested: opening alone has to throw, even for a fault in the last frame.
    const std::string file_error = error_of([&] { Y4mSource::open(dir.file("bad.y4m"), CS_YV12); });
    EXPECT_NE(file_error.find(c.message), std::string::npos) << file_error;
    EXPECT_NE(file_error.find(dir.file("bad.y4m")), std::string::npos) << "the message names the file";
    // A pipe meets the same fault when it reads that far.
    const std::string pipe_error = error_of([&] { drain(open_pipe(c.data)); });
    EXPECT_NE(pipe_error.find(c.message), std::string::npos) << pipe_error;
  }
}

TEST(Y4m, FrameParametersAreSkipped) {
  // The frame lines are 11, 6 and 16 bytes long, so frames do not lie at a constant distance.
  // After the 16-byte header, with 36 bytes per frame, the pixels start at 27, 69 and 121; an
  // index that assumed plain FRAME lines would miss them.
  const Stream s = make_stream("YUV4MPEG2 W6 H4", 6, 4, 3, {"FRAME Ixyz\n", "FRAME\n", "FRAME Xa=b XC=d\n"});
  TempDir dir;
  write_file(dir.file("p.y4m"), s.data);
  PClip file = Y4mSource::open(dir.file("p.y4m"), CS_YV12);
  ASSERT_EQ(file->GetVideoInfo().num_frames, 3);
  std::vector<PVideoFrame> piped = drain(open_pipe(s.data));
  // Must stop the test on failure, since the loop below indexes `piped`.
  ASSERT_EQ(piped.size(), 3u);
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    expect_frame(file->GetFrame(n, &env()), s.frames[n]);
    expect_frame(piped[n], s.frames[n]);
  }
}

TEST(Y4m, FileFrameNumbersOutsideTheClipGiveTheNearestFrame) {
  const Stream s = make_stream("YUV4MPEG2 W4 H2", 4, 2, 2);
  TempDir dir;
  write_file(dir.file("c.y4m"), s.data);
  PClip clip = Y4mSource::open(dir.file("c.y4m"), CS_YV12);
  // Numbers are clamped to 0 and 1 here: -5 gives frame 0, while 2 and INT_MAX give frame 1. A
  // pipe differs, as it throws EndOfStream past its end.
  expect_frame(clip->GetFrame(-5, &env()), s.frames[0]);
  expect_frame(clip->GetFrame(2, &env()), s.frames[1]);
  expect_frame(clip->GetFrame(INT_MAX, &env()), s.frames[1]);
}

TEST(Y4m, PipeReadOneByteAtATime) {
  const Stream s = make_stream("YUV4MPEG2 W8 H4 F30:1 XYSCSS=420JPEG", 8, 4, 3, {"FRAME Ip\n"});
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Writes from a second thread so that the reader can meet a pipe that is still being filled.
  // Closing the write end is what lets the reader see the end of the stream.
  std::thread writer([&] {
    for (uint8_t b : s.data)
      if (::write(fds[1], &b, 1) != 1) break;
    ::close(fds[1]);
  });
  {
    PClip clip = new Y4mSource(std::make_unique<FdByteStream>(fds[0], true, "pipe"), "pipe", CS_YV12);
    EXPECT_FALSE(y4m(clip).frame_count_known());
    // INT_MAX stands for an unknown length, so it must not be used as a real count.
    EXPECT_EQ(clip->GetVideoInfo().num_frames, INT_MAX);
    EXPECT_EQ(clip->GetVideoInfo().fps_numerator, 30u);
    std::vector<PVideoFrame> frames = drain(clip);
    ASSERT_EQ(frames.size(), 3u);
    for (int n = 0; n < 3; ++n) expect_frame(frames[n], s.frames[n]);
    try {
      clip->GetFrame(3, &env());
      ADD_FAILURE() << "a frame past the end of a pipe must throw EndOfStream";
    } catch (const EndOfStream& e) {
      // The exception carries the number of frames the stream held, which is also the first number
      // past its end.
      EXPECT_EQ(e.frames(), 3);
    }
  }
  // The writer uses `s` and `fds` by reference, so it has to finish before they go out of scope.
  writer.join();
}

TEST(Y4m, PipeServesRequestsOutOfOrderWithinItsWindow) {
  const int count = 80;
  const Stream s = make_stream("YUV4MPEG2 W4 H2", 4, 2, count);
  PClip clip = open_pipe(s.data);
  const int window = y4m(clip).window();
  // At least 4 keeps window / 2 apart from both 0 and window - 1. The upper bound leaves frames
  // beyond the window, so that frame 0 can be pushed out and the last request still has to read
  // ahead.
  ASSERT_GE(window, 4);
  ASSERT_LT(window, count - 2);
  // A later frame first, then earlier ones still in the window.
  expect_frame(clip->GetFrame(window - 1, &env()), s.frames[window - 1]);
  // Asking for window - 1 first made the source read everything before it, so this frame comes
  // from the window and not from the stream, which cannot go back.
  expect_frame(clip->GetFrame(0, &env()), s.frames[0]);
  expect_frame(clip->GetFrame(window / 2, &env()), s.frames[window / 2]);
  // Frame 0 has left the window once `window` later frames were read.
  expect_frame(clip->GetFrame(window, &env()), s.frames[window]);
  const std::string e = error_of([&] { clip->GetFrame(0, &env()); });
  EXPECT_NE(e.find("read once, in order"), std::string::npos) << e;
  // Finding that frame 80 does not exist must not cost the frames already read: frame 79 is still
  // requested afterwards.
  EXPECT_FALSE(y4m(clip).at_end(count - 1, &env()));
  EXPECT_TRUE(y4m(clip).at_end(count, &env()));
  expect_frame(clip->GetFrame(count - 1, &env()), s.frames[count - 1]);
}

THREADED_TEST(Y4m, ConcurrentRequestsGiveTheRightFrames) {
  const int count = 24;
  const Stream s = make_stream("YUV4MPEG2 W16 H8", 16, 8, count);
  TempDir dir;
  write_file(dir.file("t.y4m"), s.data);
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "file");
    PClip clip = pipe ? open_pipe(s.data, 7) : Y4mSource::open(dir.file("t.y4m"), CS_YV12);
    std::vector<std::thread> threads;
    // Each thread counts in its own element, and the vector keeps its size while they run, so no
    // lock is needed. The counts are read after the joins.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
      // `t` is captured by value because the loop changes it while the threads run. The rest is
      // shared by reference and outlives them, as they are joined in the same scope.
      threads.emplace_back([&, t] {
        // Interleaved in order, as a scheduler with four jobs asks.
        for (int n = t; n < count; n += 4) {
          PVideoFrame f = clip->GetFrame(n, &env());
          if (plane_bytes(f, PLANAR_Y) != s.frames[n].y || plane_bytes(f, PLANAR_V) != s.frames[n].v) ++wrong[t];
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  }
}

TEST(Y4m, SinkHeaderFollowsTheFramesItIsGiven) {
  VideoInfo vi;
  vi.width = 8;
  vi.height = 6;
  vi.pixel_type = CS_YV12;
  vi.num_frames = 1;
  // W and H come from the VideoInfo and replace the values in the tags. A missing F or A is added
  // when the clip's value differs from 25:1 or 0:0; in the last case both go in after the first
  // tag, before W8. Without tags a full default header is written.
  struct Case {
    const char* what;
    std::vector<std::string> tags;
    unsigned fps_num, fps_den, sar_num, sar_den;
    const char* header;
  } cases[] = {
      {"no Y4M input", {}, 25, 1, 0, 0, "YUV4MPEG2 W8 H6 F25:1 Ip A0:0 C420jpeg\n"},
      {"resized: W and H rewritten, the rest kept",
       {"W4", "H2", "F25:1", "Ip", "A1:1", "C420mpeg2", "XYSCSS=420JPEG"}, 25, 1, 1, 1,
       "YUV4MPEG2 W8 H6 F25:1 Ip A1:1 C420mpeg2 XYSCSS=420JPEG\n"},
      {"absent F and A added once they differ from their defaults", {"H2", "W4", "Xa"}, 30, 1, 4, 3,
       "YUV4MPEG2 H6 F30:1 A4:3 W8 Xa\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    vi.SetFPS(c.fps_num, c.fps_den);
    StreamMeta meta;
    meta.sar_num = c.sar_num;
    meta.sar_den = c.sar_den;
    meta.y4m_tags = c.tags;
    auto sink = open_sink(dir.file("o.y4m"), vi, {meta, {}}, &env());
    sink->write(env().NewVideoFrame(vi));
    sink->finish();
    const Bytes out = read_file(dir.file("o.y4m"));
    const std::string header(c.header);
    // Guards the slice below, which would run past the end of a shorter file.
    ASSERT_GE(out.size(), header.size());
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
    // The 6 bytes are "FRAME\n" and the picture takes 8 * 6 * 3 / 2 = 72, so the file holds
    // exactly one frame and nothing after it.
    EXPECT_EQ(out.size(), header.size() + 6 + 8 * 6 * 3 / 2);
  }
}

TEST(Y4m, SinkRefusesWhatY4mCannotCarry) {
  TempDir dir;
  VideoInfo vi;
  vi.width = 8;
  vi.height = 6;
  vi.num_frames = 1;
  vi.pixel_type = CS_BGR24;
  // The generic layer refuses a clip not yet converted; the writer itself
  // refuses it too.
  EXPECT_NE(error_of([&] { open_sink(dir.file("a.y4m"), vi, {}, &env()); }).find("converted"), std::string::npos);
  // This local hides the y4m() helper for the rest of the test. Calling the kind's own open_sink
  // goes around the generic check and reaches the writer's.
  const MediaKind& y4m = kind_of("a.y4m");
  EXPECT_NE(error_of([&] { y4m.open_sink(y4m, dir.file("a.y4m"), vi, {}, &env()); }).find("not RGB24"),
            std::string::npos);
  // The format is made valid again so that the zero width is the reason for the refusal.
  vi.pixel_type = CS_YV12;
  vi.width = 0;
  EXPECT_NE(error_of([&] { open_sink(dir.file("a.y4m"), vi, {}, &env()); }).find("no picture"), std::string::npos);
  // A refusal has to come before output is created: after three failed attempts the directory
  // holds no file, not even a partial one.
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
}  // namespace vorlix::media::test
