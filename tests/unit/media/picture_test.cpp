// PNM, PNG and JPEG pictures: decoding to the RGB24 clip layout, writing,
// and refusing malformed files.
// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <csetjmp>
#include <sys/stat.h>
#include <thread>
#include <random>

#include "media/kinds/image_sequence.h"
#include "media/media.h"
#include "media/kinds/jpeg_io.h"
#include "media/kinds/png_io.h"
#include "media/kinds/picture.h"
#include "media/kinds/pnm.h"
#include "media_test_util.h"
#include "support/threaded_test.h"

namespace vorlix::media::test {
namespace {

// A 3x2 picture with distinct colours, top row first.
const Rgb kPicture[2][3] = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, {{10, 20, 30}, {200, 100, 50}, {1, 2, 3}}};

// The comment line in the header is there for the reader to skip. The 3 x 2 x 3 = 18 sample bytes
// come last, which other tests rely on when they cut them off the end.
Bytes ppm_of_picture() {
  Bytes b = bytes("P6\n# made by hand\n3 2\n255\n");
  for (const auto& row : kPicture)
    for (const Rgb& c : row) b.insert(b.end(), {c.r, c.g, c.b});
  return b;
}

TEST(Pnm, FrameIsBottomRowFirstBgr) {
  TempDir dir;
  write_file(dir.file("p.ppm"), ppm_of_picture());
  PClip clip = open_source(dir.file("p.ppm"), {}, &env()).clip;
  const VideoInfo& vi = clip->GetVideoInfo();
  ASSERT_EQ(vi.width, 3);
  ASSERT_EQ(vi.height, 2);
  EXPECT_EQ(vi.pixel_type, CS_BGR24);
  EXPECT_EQ(vi.num_frames, 1);
  PVideoFrame f = clip->GetFrame(0, &env());
  // The first bytes of the buffer are the bottom picture row, blue first.
  const unsigned char* row0 = f->GetReadPtr();
  // The bottom row of kPicture starts with {10, 20, 30}, which in blue, green, red order is 30,
  // 20, 10.
  EXPECT_EQ(row0[0], 30);
  EXPECT_EQ(row0[1], 20);
  EXPECT_EQ(row0[2], 10);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(pixel(f, 2, x, y), kPicture[y][x]) << x << "," << y;
  // A still picture serves every frame number.
  EXPECT_EQ(pixel(clip->GetFrame(1000, &env()), 2, 2, 1), kPicture[1][2]);
  // A number below zero is served like one past the end.
  EXPECT_EQ(pixel(clip->GetFrame(-1, &env()), 2, 0, 0), kPicture[0][0]);
}

// The rows of an 8-bit colour file are read straight into the frame; a file
// that way does not take is read whole, with that way's pictures and messages.
TEST(Pnm, FilesNotReadByRowsGoTheWholeFilesWay) {
  const Bytes whole = ppm_of_picture();
  // The 18 sample bytes without their header, to be joined to another header below.
  const Bytes pixels(whole.end() - 18, whole.end());
  struct Case {
    const char* what;
    Bytes data;
    const char* message;  // null: read, as kPicture
  } cases[] = {
      {"a comment longer than the header's first read",
       bytes("P6\n#" + std::string(5000, 'x') + "\n3 2\n255\n") + pixels, nullptr},
      {"truncated pixel data", bytes("P6\n3 2\n255\n") + Bytes(17, 9), "truncated pixel data: 17 bytes of 18"},
      {"over the budget", bytes("P6\n65536 65536\n255\n") + Bytes(80, 0), "budget"},
      {"maxval 100 with a sample above it", bytes("P6\n1 1\n100\n") + Bytes{1, 2, 101}, "above maxval"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("p.ppm");
    write_file(path, c.data);
    // An empty frame is the sign that the row reader leaves the file to the other way. It must not
    // throw, even for a file that is malformed, since the messages come from the second reader.
    EXPECT_FALSE(read_pnm_frame(path, &env()));
    // For a malformed file the error has to come through open_source, with the reason and the
    // path. 65536 x 65536 pixels of 3 bytes would need 12884901888 bytes, which the budget refuses
    // before the missing samples matter.
    if (c.message) {
      const std::string e = error_of([&] { open_source(path, {}, &env()); });
      EXPECT_NE(e.find(c.message), std::string::npos) << e;
      EXPECT_NE(e.find(path), std::string::npos) << e;
      continue;
    }
    // A good file that the row reader declined must still open, with the same pixels as any other.
    const PVideoFrame f = open_source(path, {}, &env()).clip->GetFrame(0, &env());
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(pixel(f, 2, x, y), kPicture[y][x]) << x << "," << y;
  }
  // What it does take, it reads as the whole file's way does.
  write_file(dir.file("q.ppm"), ppm_of_picture());
  // Both readers get the same bytes, one from the file and one from memory, and the planes must
  // agree byte for byte.
  const PVideoFrame rows = read_pnm_frame(dir.file("q.ppm"), &env());
  ASSERT_TRUE(rows);
  const PVideoFrame decoded = decode_pnm_frame(whole.data(), whole.size(), "q.ppm", &env());
  EXPECT_TRUE(plane_bytes(rows, PLANAR_Y) == plane_bytes(decoded, PLANAR_Y));
}

TEST(Pnm, RoundTripsByteForByte) {
  TempDir dir;
  const Bytes pgm = bytes("P5\n4 1\n255\n") + Bytes{0, 77, 128, 255};
  const Bytes hand_made = ppm_of_picture();
  // The header is rebuilt without its comment line: a writer cannot give back a comment the clip
  // does not carry, so only a file in the writer's own form can come back unchanged.
  const Bytes ppm = bytes("P6\n3 2\n255\n") + Bytes(hand_made.end() - 18, hand_made.end());
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {{"p.ppm", ppm},
               {"g.pgm", pgm}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file(c.name), c.data);
    PClip clip = open_source(dir.file(c.name), {}, &env()).clip;
    // The output keeps the extension, because that decides between a grey and a colour file.
    const std::string out = dir.file(std::string("out-") + c.name);
    auto sink = open_sink(out, clip->GetVideoInfo(), {}, &env());
    sink->write(clip->GetFrame(0, &env()));
    sink->finish();
    EXPECT_EQ(read_file(out), c.data);
  }
}

// Pictures large enough to be read, converted and written in parts on
// several threads: every sample lands where one pass in order puts it, and a
// bad sample is reported as that pass reports the first one.
THREADED_TEST(Pnm, LargePicturesAreReadAndWrittenWholeInParts) {
  // 1283 x 917 is 1176511 pixels, or 3529533 bytes in colour. Both sides are odd, so parts of
  // equal size do not fall evenly on the picture.
  const int w = 1283, h = 917;
  struct Case {
    const char* name;
    int channels, maxval;
  } cases[] = {{"colour.ppm", 3, 255}, {"grey.pgm", 1, 255}, {"scaled.ppm", 3, 200}};
  TempDir dir;
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uniform_int_distribution<int> sample(0, c.maxval);
    const Bytes header = bytes((c.channels == 3 ? "P6\n" : "P5\n") + std::to_string(w) + " " + std::to_string(h) +
                               "\n" + std::to_string(c.maxval) + "\n");
    Bytes body(static_cast<std::size_t>(w) * h * c.channels);
    for (uint8_t& b : body) b = static_cast<uint8_t>(sample(rng));
    write_file(dir.file(c.name), header + body);
    PClip clip = open_source(dir.file(c.name), {}, &env()).clip;
    const PVideoFrame f = clip->GetFrame(0, &env());
    // Wrong pixels are counted and checked once, instead of one expectation for each of more than
    // a million pixels.
    long wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Index of the pixel's first sample in the file, which has the top row first and no
        // padding between rows.
        const std::size_t i = (static_cast<std::size_t>(y) * w + x) * c.channels;
        const auto scaled = [&](int k) {
          // The reference scaling to 0..255 with rounding: under maxval 200 a sample of 100 gives
          // 127.5 and becomes 128, and under 255 it stays as it is. A grey file has one sample for
          // each pixel, which is used for all three channels.
          return static_cast<uint8_t>(std::lround(body[i + (c.channels == 3 ? k : 0)] * 255.0 / c.maxval));
        };
        wrong += pixel(f, h, x, y) != Rgb{scaled(0), scaled(1), scaled(2)};
      }
    EXPECT_EQ(wrong, 0) << "pixels not as in the file";
    // From a pipe, whose size is not known before it ends: the same picture.
    const std::string fifo = dir.file(std::string("fifo-") + c.name);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Feeding needs its own thread: opening a FIFO waits for the other end, and the pipe holds far
    // less than the file, so writer and reader must run together.
    std::thread feeder([&] { write_file(fifo, header + body); });
    const PVideoFrame piped = open_source(fifo, {}, &env()).clip->GetFrame(0, &env());
    // Joined only after the frame has been read; before that the feeder may still be waiting for
    // the pipe to drain.
    feeder.join();
    EXPECT_TRUE(plane_bytes(piped, PLANAR_Y) == plane_bytes(f, PLANAR_Y)) << "read from a pipe differently";
    // Only a file with maxval 255 can come back byte for byte. The samples of the one with 200
    // have been stretched to 255, so that file is used for the error cases instead.
    if (c.maxval == 255) {
      const std::string out = dir.file(std::string("out-") + c.name);
      auto sink = open_sink(out, clip->GetVideoInfo(), {}, &env());
      sink->write(f);
      sink->finish();
      EXPECT_TRUE(read_file(out) == header + body) << "written back differently";
    } else {
      struct Bad {
        std::vector<std::pair<int, uint8_t>> at;  // row, sample
        const char* message;
      } bad[] = {{{{h - 1, 230}}, "sample 230 is above maxval 200"},
                 {{{h - 1, 230}, {90, 250}, {400, 240}}, "sample 250 is above maxval 200"},
                 {{{0, 201}, {h / 2, 255}}, "sample 201 is above maxval 200"}};
      // The sample reported must be the first in file order, whichever part finds its own first.
      // In the second case rows 916, 90 and 400 are bad, and the answer has to be row 90's 250.
      for (const Bad& b : bad) {
        SCOPED_TRACE(b.message);
        Bytes broken = header + body;
        // Sample 5 of the row is the blue of its second pixel. The factor 3 is right because the
        // one file that gets here is a colour file.
        for (const auto& [row, v] : b.at) broken[header.size() + static_cast<std::size_t>(row) * w * 3 + 5] = v;
        const std::string e = error_of([&] { decode_pnm(broken.data(), broken.size(), "bad.ppm"); });
        EXPECT_NE(e.find(b.message), std::string::npos) << e;
      }
    }
  }
}

// A frame written a part at a time gives the file encode_pnm_frame makes
// whole; what that leaves to the Picture's way, or refuses, hands nothing.
TEST(Pnm, FrameWrittenInPartsIsTheEncodedFile) {
  // Uses a picture large enough to be handed over in several pieces and compares them, joined,
  // with the input file, whose header already has the form the writer uses.
  const int w = 1283, h = 917;
  std::mt19937 rng(11);
  Bytes file = bytes("P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n");
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h * 3; ++i) file.push_back(static_cast<uint8_t>(rng()));
  const PVideoFrame frame = decode_pnm_frame(file.data(), file.size(), "in.ppm", &env());
  ASSERT_TRUE(frame);
  struct Case {
    const char* what;
    const char* name;
    VideoInfo vi;
    // The value write_pnm_frame must return: false means that nothing was written and the caller
    // has to use the other way.
    bool written;
    const char* error;
  } cases[] = {{"colour", "out.ppm", rgb24_info(w, h, 1), true, nullptr},
               {"grey file", "out.pgm", rgb24_info(w, h, 1), false, nullptr},
               {"a frame smaller than the clip", "out.ppm", rgb24_info(w, h + 1, 1), false, "smaller than the clip"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes handed;
    int parts = 0;
    // Collects the pieces in the order they are handed over. Order matters, since a callback gets
    // no offset with the bytes.
    const auto out = [&](const uint8_t* data, std::size_t size) {
      handed.insert(handed.end(), data, data + size);
      ++parts;
    };
    // The last case describes a clip of 918 rows while the frame has 917; writing it would read
    // past the frame, so it must throw.
    if (c.error) {
      const std::string e = error_of([&] { write_pnm_frame(frame, c.vi, c.name, out); });
      EXPECT_NE(e.find(c.error), std::string::npos) << e;
    } else {
      EXPECT_EQ(write_pnm_frame(frame, c.vi, c.name, out), c.written);
    }
    // Neither a refusal nor an error may come after some bytes have gone out, or the caller would
    // be left with half a file.
    if (!c.written) {
      EXPECT_TRUE(handed.empty());
      continue;
    }
    // Guards the test itself: with a single piece the comparison below would pass without showing
    // that the parts join correctly.
    ASSERT_GT(parts, 1) << "the picture fits one part: it shows nothing of the parts";
    EXPECT_TRUE(handed == file) << "not the file's bytes";
    // The function that encodes in one go must give the same bytes, so either way can be used for
    // the same output.
    EXPECT_TRUE(encode_pnm_frame(frame, c.vi, c.name) == EncodedPicture(file.begin(), file.end()));
  }
}

TEST(Pnm, GreyAndSmallMaxvalBecomeEqualChannelsOf0To255) {
  struct Case {
    int maxval;
    std::vector<int> samples;
  } cases[] = {{255, {0, 1, 128, 255}}, {1, {0, 1}}, {15, {0, 7, 8, 15}}, {100, {0, 1, 50, 99, 100}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxval);
    // The samples form a single row, so their count is the width.
    Bytes data = bytes("P5 " + std::to_string(c.samples.size()) + " 1 " + std::to_string(c.maxval) + "\n");
    for (int s : c.samples) data.push_back(static_cast<uint8_t>(s));
    const Picture img = decode_pnm(data.data(), data.size(), "g.pgm");
    ASSERT_EQ(img.width, static_cast<int>(c.samples.size()));
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      // Rounding to the nearest level: under maxval 15 a 7 becomes 119 and an 8 becomes 136; under
      // 100 a 1 becomes 3 and a 50 becomes 128. The largest sample gives 255 for each maxval.
      const auto expected = static_cast<uint8_t>(std::lround(c.samples[i] * 255.0 / c.maxval));
      EXPECT_EQ(img.rgb[3 * i], expected) << "sample " << c.samples[i];
      EXPECT_EQ(img.rgb[3 * i + 1], expected);
      EXPECT_EQ(img.rgb[3 * i + 2], expected);
    }
  }
}

TEST(Pnm, MalformedFilesAreRefused) {
  struct Case {
    const char* what;
    Bytes data;
    const char* message;
  } cases[] = {
      {"65536x65536 on a 100-byte file", bytes("P6\n65536 65536\n255\n") + Bytes(80, 0), "budget"},
      // 2^32 x 2^32 is 2^64 pixels, which a 64-bit product wraps to 0.
      {"4294967296x4294967296", bytes("P6\n4294967296 4294967296\n255\n") + Bytes(80, 0), "budget"},
      {"within the budget but far more than the file holds", bytes("P6\n16000 16000\n255\n") + Bytes(80, 0),
       "truncated pixel data"},
      {"truncated pixel data", bytes("P6\n3 2\n255\n") + Bytes(17, 9), "truncated pixel data: 17 bytes of 18"},
      {"maxval 0", bytes("P5\n1 1\n0\n") + Bytes{0}, "maxval 0"},
      {"maxval 256", bytes("P5\n1 1\n256\n") + Bytes{0, 0}, "maxval 256"},
      {"maxval 65535", bytes("P6\n1 1\n65535\n") + Bytes(6, 0), "maxval 65535"},
      {"sample above maxval", bytes("P5\n2 1\n100\n") + Bytes{100, 101}, "above maxval"},
      {"zero width", bytes("P5\n0 1\n255\n"), "no pixels"},
      {"header cut short", bytes("P6\n3 "), "end of file before the height"},
      {"letters for a size", bytes("P6\nab 2\n255\n"), "width is not a number"},
      {"ASCII PPM", bytes("P3\n1 1\n255\n0 0 0\n"), "P3"},
      {"not PNM", bytes("GIF89a"), "not a PNM"},
  };
  // Every case must throw with its own reason and the name passed in. The decoder works on bytes
  // in memory and the name serves for the message, so no file is made. The 16000 x 16000 case
  // would need 768000000 bytes: the budget lets it pass, and the comparison with the bytes present
  // has to stop it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string e = error_of([&] { decode_pnm(c.data.data(), c.data.size(), "bad.ppm"); });
    EXPECT_NE(e.find(c.message), std::string::npos) << e;
    EXPECT_NE(e.find("bad.ppm"), std::string::npos) << e;
  }
}

// ----------------------------------------------------------------------------
// PNG fixtures written with libpng here, pixel by pixel.
struct PngSpec {
  // The label a failure is reported under; it does not reach the PNG.
  const char* what;
  int color_type, bit_depth;
  bool interlaced;
};

// Writes a w x h PNG whose samples are `samples` (per row, per channel, 16-bit
// big endian when bit_depth 16, packed for depths below 8).
// `trns`: a tRNS chunk, the palette's alpha values or the one transparent
// colour of a grey or RGB picture.
struct Transparency {
  // Goes by palette index. PNG treats entries beyond the end of this list as opaque, so it may be
  // shorter than the palette.
  std::vector<png_byte> palette_alpha;
  // The members are in the order index, red, green, blue, grey, so {0, 4, 5, 6, 0} is the RGB
  // colour 4, 5, 6 and {0, 0, 0, 0, 50} is grey 50.
  png_color_16 colour{};
  // A flag of its own is needed because an all-zero colour is a real choice: it makes black
  // transparent.
  bool present = false;
};

// Builds the file in memory with libpng and returns it, or returns no bytes after a recorded
// failure. Interlacing, palette and transparency are options; filters and compression stay at
// libpng's defaults, which the encoder comparison further down depends on.
Bytes write_png(const PngSpec& s, int w, int h, const std::vector<Bytes>& rows,
                const std::vector<png_color>& palette = {}, const Transparency& trns = {}) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With no error handler given, libpng reports a failure by jumping back to this point, where
  // setjmp then returns a value other than zero. The structures are released here because the
  // normal path is never reached again.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the fixture";
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        // The pointer registered along with this callback, that is, the address of out.
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), d, d + n);
      },
      nullptr);
  // The header has to be set first, since the palette and transparency calls go by its colour
  // type.
  png_set_IHDR(png, info, w, h, s.bit_depth, s.color_type, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (trns.present) {
    png_color_16 colour = trns.colour;
    // One of the two forms is passed and the other is null: the alpha list for a palette picture,
    // the single colour otherwise.
    png_set_tRNS(png, info, trns.palette_alpha.empty() ? nullptr : trns.palette_alpha.data(),
                 static_cast<int>(trns.palette_alpha.size()), trns.palette_alpha.empty() ? &colour : nullptr);
  }
  png_write_info(png, info);
  std::vector<png_bytep> ptrs;
  // libpng takes row pointers that are not const, though writing leaves the rows as they are.
  for (const Bytes& r : rows) ptrs.push_back(const_cast<png_bytep>(r.data()));
  // Makes all the passes of an interlaced picture itself, so the rows are given once, in normal
  // order, in both cases.
  png_write_image(png, ptrs.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// 8-bit pictures decode to RGB24; 16-bit ones keep their samples (RGBP16, or
// Y16 for grey) and mean, asked for RGB24, what they mean in 8 bits.
TEST(Png, EveryColourTypeDecodesToItsFormat) {
  // Five pixels do not fill whole bytes at low depths: at 2 bits a row takes 10 bits, so its
  // second byte ends in padding.
  const int w = 5, h = 3;
  std::mt19937 rng(42);
  const std::vector<png_color> palette = {{0, 0, 0}, {255, 128, 1}, {9, 99, 199}, {255, 255, 255}};
  const PngSpec specs[] = {
      {"grey 8", PNG_COLOR_TYPE_GRAY, 8, false},         {"grey 1", PNG_COLOR_TYPE_GRAY, 1, false},
      {"grey 16", PNG_COLOR_TYPE_GRAY, 16, false},       {"grey+alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
      {"palette", PNG_COLOR_TYPE_PALETTE, 8, false},     {"palette 2-bit", PNG_COLOR_TYPE_PALETTE, 2, false},
      {"rgb", PNG_COLOR_TYPE_RGB, 8, false},             {"rgb 16", PNG_COLOR_TYPE_RGB, 16, false},
      {"rgba", PNG_COLOR_TYPE_RGB_ALPHA, 8, false},      {"rgba 16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false},
      {"rgb interlaced", PNG_COLOR_TYPE_RGB, 8, true},   {"grey 16 interlaced", PNG_COLOR_TYPE_GRAY, 16, true},
  };
  for (const PngSpec& s : specs) {
    SCOPED_TRACE(s.what);
    const bool is_palette = s.color_type == PNG_COLOR_TYPE_PALETTE;
    // The palette type also carries the colour bit, but it stores one index for each pixel, so it
    // has to be excluded before that bit is taken to mean three channels.
    const int colour_channels = (s.color_type & PNG_COLOR_MASK_COLOR) && !is_palette ? 3 : 1;
    const int channels = colour_channels + ((s.color_type & PNG_COLOR_MASK_ALPHA) ? 1 : 0);
    // The largest value a sample may take. For a palette it is the last index, 3, so that no pixel
    // points outside the four entries; otherwise it follows from the depth, such as 65535 for 16
    // bits.
    const int max = is_palette ? static_cast<int>(palette.size()) - 1 : (1 << s.bit_depth) - 1;
    std::vector<Bytes> rows;
    std::vector<Rgb> expected;
    std::vector<std::vector<int>> samples;  // 16-bit: the colour samples as stored
    for (int y = 0; y < h; ++y) {
      Bytes row;
      int bit_pos = 0;
      for (int x = 0; x < w; ++x) {
        int v[4];
        for (int c = 0; c < channels; ++c) v[c] = static_cast<int>(rng() % (max + 1));
        // Keeps the colour samples only. Alpha is written to the file but must not show up in the
        // clip.
        samples.push_back(std::vector<int>(v, v + colour_channels));
        for (int c = 0; c < channels; ++c) {
          if (s.bit_depth == 16) {
            // PNG stores 16-bit samples with the high byte first, the reverse of the order the
            // frame is checked for below.
            row.push_back(static_cast<uint8_t>(v[c] >> 8));
            row.push_back(static_cast<uint8_t>(v[c] & 255));
          } else if (s.bit_depth == 8) {
            row.push_back(static_cast<uint8_t>(v[c]));
          } else {
            // A new byte starts whenever the last one is full. bit_pos begins at 0 for each row,
            // since PNG rows start on a byte boundary.
            if (bit_pos % 8 == 0) row.push_back(0);
            // The leftmost pixel takes the highest bits: at depth 2 the third pixel has bit_pos 4
            // and is shifted by 8 - 2 - 4 = 2.
            row.back() |= static_cast<uint8_t>(v[c] << (8 - s.bit_depth - bit_pos % 8));
            bit_pos += s.bit_depth;
          }
        }
        // What the picture means in 8 bits: a palette entry, or each sample
        // scaled from its depth with rounding; alpha dropped.
        auto to8 = [&](int sample) { return static_cast<uint8_t>(std::lround(sample * 255.0 / max)); };
        if (is_palette)
          expected.push_back({palette[v[0]].red, palette[v[0]].green, palette[v[0]].blue});
        else if (colour_channels == 1)
          expected.push_back({to8(v[0]), to8(v[0]), to8(v[0])});
        else
          expected.push_back({to8(v[0]), to8(v[1]), to8(v[2])});
      }
      rows.push_back(row);
    }
    TempDir dir;
    write_file(dir.file("f.png"), write_png(s, w, h, rows, is_palette ? palette : std::vector<png_color>{}));
    PClip clip = open_source(dir.file("f.png"), {}, &env()).clip;
    ASSERT_EQ(clip->GetVideoInfo().width, w);
    ASSERT_EQ(clip->GetVideoInfo().height, h);
    PVideoFrame f = clip->GetFrame(0, &env());
    // At 16 bits the stored samples are compared first, exactly and plane by plane; only then is
    // the file opened again for the 8-bit comparison that all cases share.
    if (s.bit_depth == 16) {
      ASSERT_EQ(clip->GetVideoInfo().pixel_type, colour_channels == 1 ? CS_Y16 : CS_RGBP16);
      // Planes G, B, R (grey: Y), 16-bit little-endian words, top row first.
      const int planes[3] = {PLANAR_R, PLANAR_G, PLANAR_B};
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          for (int c = 0; c < colour_channels; ++c) {
            const int plane = colour_channels == 1 ? PLANAR_Y : planes[c];
            // The pitch is in bytes and a sample takes two of them, hence 2 * x.
            const unsigned char* p = f->GetReadPtr(plane) + y * f->GetPitch(plane) + 2 * x;
            EXPECT_EQ(p[0] | (p[1] << 8), samples[y * w + x][c]) << x << "," << y << " channel " << c;
          }
      SourceOptions rgb;
      // Asking for RGB24 makes the source convert, so clip and frame are replaced and the check
      // after this block serves both depths.
      rgb.pixel_type = CS_BGR24;
      clip = open_source(dir.file("f.png"), rgb, &env()).clip;
      f = clip->GetFrame(0, &env());
    }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) EXPECT_EQ(pixel(f, h, x, y), expected[y * w + x]) << x << "," << y;
  }
}

// A tRNS chunk makes some pixels (partly) transparent without an alpha
// channel; like alpha, it is dropped and the colours are kept.
TEST(Png, TransparencyChunkIsDroppedLikeAlpha) {
  const std::vector<png_color> palette = {{0, 0, 0}, {255, 128, 1}, {9, 99, 199}};
  struct Case {
    PngSpec spec;
    Bytes row;  // one row of 3 pixels, packed as the depth says
    Transparency trns;
    Rgb expected[3];
  };
  // The expected colours are the plain ones from the file, with nothing blended in where a pixel
  // is transparent. In the 2-bit row the byte 01 00 10 00 holds the entries 1, 0 and 2, with two
  // bits of padding at the end.
  const Case cases[] = {
      {{"palette, alpha per entry", PNG_COLOR_TYPE_PALETTE, 8, false},
       {2, 0, 1},
       {{0, 77}, {}, true},
       {{9, 99, 199}, {0, 0, 0}, {255, 128, 1}}},
      {{"palette 2-bit, one entry transparent", PNG_COLOR_TYPE_PALETTE, 2, false},
       {0b01001000},  // entries 1, 0, 2
       {{255, 0, 255}, {}, true},
       {{255, 128, 1}, {0, 0, 0}, {9, 99, 199}}},
      {{"grey 8, grey 50 transparent", PNG_COLOR_TYPE_GRAY, 8, false},
       {50, 200, 0},
       {{}, {0, 0, 0, 0, 50}, true},
       {{50, 50, 50}, {200, 200, 200}, {0, 0, 0}}},
      {{"grey 1, black transparent", PNG_COLOR_TYPE_GRAY, 1, false},
       {0b01000000},  // 0, 1, 0
       {{}, {0, 0, 0, 0, 0}, true},
       {{0, 0, 0}, {255, 255, 255}, {0, 0, 0}}},
      {{"rgb, one colour transparent", PNG_COLOR_TYPE_RGB, 8, false},
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       {{}, {0, 4, 5, 6, 0}, true},
       {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.what);
    const bool is_palette = c.spec.color_type == PNG_COLOR_TYPE_PALETTE;
    TempDir dir;
    write_file(dir.file("t.png"), write_png(c.spec, 3, 1, {c.row}, is_palette ? palette : std::vector<png_color>{},
                                            c.trns));
    PClip clip;
    // An empty text means that nothing was thrown. The check has to be fatal, because after an
    // error clip is unset and the next line would use it.
    ASSERT_EQ(error_of([&] { clip = open_source(dir.file("t.png"), {}, &env()).clip; }), "");
    PVideoFrame f = clip->GetFrame(0, &env());
    for (int x = 0; x < 3; ++x) EXPECT_EQ(pixel(f, 1, x, 0), c.expected[x]) << x;
  }
}

TEST(Png, WrittenPngReadsBackExactly) {
  Picture img;
  img.width = 3;
  img.height = 2;
  for (const auto& row : kPicture)
    for (const Rgb& c : row) img.rgb.insert(img.rgb.end(), {c.r, c.g, c.b});
  const EncodedPicture png = encode_png(img, "o.png");
  // Read back with libpng itself, not with our reader.
  png_image pi{};
  // The simplified libpng interface requires the version to be set before the first call and the
  // rest of the structure to be zero.
  pi.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&pi, png.data(), png.size()));
  // After the first call this field tells what the file itself holds, so this check shows that the
  // writer made plain 8-bit RGB without alpha. The next line sets the same field to the form
  // wanted from the read.
  EXPECT_EQ(pi.format, static_cast<png_uint_32>(PNG_FORMAT_RGB));
  pi.format = PNG_FORMAT_RGB;
  Bytes back(PNG_IMAGE_SIZE(pi));
  // A row stride of 0 means rows packed without gaps, top row first, which is the layout of
  // Picture::rgb.
  ASSERT_TRUE(png_image_finish_read(&pi, nullptr, back.data(), 0, nullptr));
  EXPECT_EQ(back, Bytes(img.rgb.begin(), img.rgb.end()));
}

// The encoder chooses each row's filter ahead, on several threads, as libpng
// would: its file is byte for byte the one libpng writes by itself, for
// pictures whose rows favour each filter, pictures split in parts, 16-bit
// ones, and those one pixel wide or high (where libpng narrows its filters).
THREADED_TEST(Png, EncoderWritesLibpngsOwnBytes) {
  struct Case {
    const char* what;
    int w, h, channels;
    bool deep;
  } cases[] = {{"tiny", 3, 2, 3, false},        {"one column", 1, 9, 3, false},   {"one row", 9, 1, 3, false},
               {"odd size", 37, 23, 3, false},  {"in parts", 1200, 900, 3, false}, {"16-bit", 301, 211, 3, true},
               {"16-bit grey", 64, 40, 1, true}, {"16-bit in parts", 700, 500, 3, true}};
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Picture img;
    img.width = c.w;
    img.height = c.h;
    img.channels = c.channels;
    // Samples in one row, so that i / channels gives the column in the loop below.
    const std::size_t samples = static_cast<std::size_t>(c.w) * c.channels;
    std::vector<Bytes> rows(c.h);
    for (int y = 0; y < c.h; ++y) {
      for (std::size_t i = 0; i < samples; ++i) {
        const int x = static_cast<int>(i / c.channels);
        // Bands of rows where flat, horizontal, vertical and diagonal ramps
        // and noise each make another filter the smallest.
        int v = 0;
        // The pattern changes every 3 rows and every 50 columns. At x = 60, y = 4 the selector is
        // 1 + 1 = 2, a vertical ramp with the value 20. Small pictures see few of the patterns;
        // those in parts see all five.
        switch ((y / 3 + x / 50) % 5) {
          case 0: v = 90; break;
          case 1: v = x * 3; break;
          case 2: v = y * 5; break;
          case 3: v = x + 2 * y; break;
          default: v = static_cast<int>(rng() % 256); break;
        }
        // Multiplying by 257 repeats the byte in both halves, 90 becoming 0x5A5A, and the small
        // random term makes the low byte differ from the high one. The masks let ramps wrap round
        // when they pass the largest sample.
        const int sample = c.deep ? (v * 257 + static_cast<int>(rng() % 7)) & 0xFFFF : v & 0xFF;
        if (c.deep) {
          img.deep.push_back(static_cast<uint16_t>(sample));
          // The same sample goes to the Picture as a number and to libpng's rows as two bytes,
          // high byte first, as PNG wants them.
          rows[y].insert(rows[y].end(), {static_cast<uint8_t>(sample >> 8), static_cast<uint8_t>(sample & 0xFF)});
        } else {
          img.rgb.push_back(static_cast<uint8_t>(sample));
          rows[y].push_back(static_cast<uint8_t>(sample));
        }
      }
    }
    const PngSpec spec{c.what, c.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, c.deep ? 16 : 8, false};
    // The reference is made at run time, so the expected bytes follow the libpng and zlib this
    // test is linked with and need no stored file.
    const Bytes libpng = write_png(spec, c.w, c.h, rows);
    const EncodedPicture ours = encode_png(img, "o.png");
    EXPECT_TRUE(Bytes(ours.begin(), ours.end()) == libpng) << "not libpng's bytes";
  }
}

// 16-bit pictures large enough to be moved in parts on several threads:
// each sample reaches its plane (G, B, R; or Y) as a little-endian word, and
// comes back as it was.
THREADED_TEST(Png, LargeDeepPicturesMoveToFramesAndBack) {
  // 1111 x 733 is 814363 pixels, each of up to three 16-bit samples.
  const int w = 1111, h = 733;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> sample(0, 65535);
  for (const int channels : {3, 1}) {
    SCOPED_TRACE(channels);
    Picture img;
    img.width = w;
    img.height = h;
    img.channels = channels;
    img.deep.resize(static_cast<std::size_t>(w) * h * channels);
    for (uint16_t& v : img.deep) v = static_cast<uint16_t>(sample(rng));
    const PVideoFrame f = picture_to_frame(img, &env());
    // For grey the first entry is Y and the loop below stops after it; otherwise the entries
    // follow the Picture's order of red, green, blue.
    const int planes[3] = {channels == 1 ? PLANAR_Y : PLANAR_R, PLANAR_G, PLANAR_B};
    long wrong = 0;
    for (int c = 0; c < channels; ++c)
      for (int y = 0; y < h; ++y) {
        // The row index is widened first, so that the byte offset is worked out in pointer width
        // and not in int.
        const unsigned char* row = f->GetReadPtr(planes[c]) + static_cast<std::ptrdiff_t>(y) * f->GetPitch(planes[c]);
        for (int x = 0; x < w; ++x)
          wrong += (row[2 * x] | (row[2 * x + 1] << 8)) != img.deep[(static_cast<std::size_t>(y) * w + x) * channels + c];
      }
    EXPECT_EQ(wrong, 0) << "samples not in their planes";
    // The way back gets the clip description made from the original picture, since the frame alone
    // does not tell its pixel type here.
    const Picture back = frame_to_picture(f, picture_info(img, 1));
    EXPECT_EQ(back.channels, channels);
    EXPECT_TRUE(back.deep == img.deep) << "not the same samples back";
  }
}

TEST(Png, DamagedFilesAreRefused) {
  // 40 rows of 40 pixels with 3 bytes each. The values set below vary along both directions, which
  // gives the compressed data some length to damage.
  std::vector<Bytes> rows(40, Bytes(40 * 3));
  for (std::size_t y = 0; y < rows.size(); ++y)
    for (std::size_t i = 0; i < rows[y].size(); ++i) rows[y][i] = static_cast<uint8_t>(y * 31 + i * 7);
  const Bytes good = write_png({"rgb", PNG_COLOR_TYPE_RGB, 8, false}, 40, 40, rows);
  // The undamaged file must decode, so that the errors expected below can come from the damage
  // alone.
  ASSERT_NO_THROW(decode_png(good.data(), good.size(), "good.png"));
  // Where the IDAT chunk's data lies.
  std::size_t idat = 8;
  // Walks the chunks. Each is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so the
  // next one lies 12 bytes plus the length further on: from 8, past the signature, the 13 data
  // bytes of IHDR lead to 33. Afterwards idat is the offset of the length field, not of the data.
  while (idat + 8 <= good.size() && std::memcmp(good.data() + idat + 4, "IDAT", 4) != 0)
    idat += 12 + (std::size_t{good[idat]} << 24 | std::size_t{good[idat + 1]} << 16 | std::size_t{good[idat + 2]} << 8 |
                  good[idat + 3]);
  // Also guards the search: had no IDAT been found, the offsets used for the damage would point
  // outside the file.
  ASSERT_LT(idat + 20, good.size());

  const std::size_t idat_length = std::size_t{good[idat]} << 24 | std::size_t{good[idat + 1]} << 16 |
                                  std::size_t{good[idat + 2]} << 8 | good[idat + 3];
  Bytes bad_crc = good;
  // The first CRC byte follows the length field, the type and the data. XOR with a value other
  // than zero is sure to change it.
  bad_crc[idat + 8 + idat_length] ^= 0x55;
  Bytes bad_data = good;
  // The eleventh byte of the compressed data. The chunk's CRC no longer fits either, so the case
  // asks only for a message that speaks of PNG.
  bad_data[idat + 8 + 10] ^= 0x55;
  // An IHDR of another size, with a valid CRC so that only the size is
  // wrong, on a file cut to 100 bytes.
  auto resized = [&good](uint16_t w, uint16_t h) {
    // Width and height are big-endian fields of four bytes at offsets 16 and 20. Their upper
    // halves are cleared, since the sizes fit 16 bits.
    Bytes b = good;
    b[16] = b[17] = b[20] = b[21] = 0;
    b[18] = static_cast<uint8_t>(w >> 8);
    b[19] = static_cast<uint8_t>(w);
    b[22] = static_cast<uint8_t>(h >> 8);
    b[23] = static_cast<uint8_t>(h);
    // A chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes from offset 12.
    // It is stored at offset 29, high byte first.
    const auto crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), b.data() + 12, 17));
    for (int i = 0; i < 4; ++i) b[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    b.resize(100);
    return b;
  };

  struct Case {
    const char* what;
    Bytes data;
    const char* message;
  } cases[] = {
      {"bad CRC of IDAT", bad_crc, "CRC"},
      {"damaged IDAT data", bad_data, "PNG"},
      {"cut inside IDAT", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(idat + 30)), "PNG"},
      {"cut after IDAT", Bytes(good.begin(), good.end() - 12), "PNG"},
      {"65535x65535 on 100 bytes", resized(65535, 65535), "budget"},
      {"16000x16000 on 100 bytes", resized(16000, 16000), "cannot be held by a file of 100 bytes"},
      {"signature only", Bytes(good.begin(), good.begin() + 8), "PNG"},
      {"not PNG", bytes("P6\n1 1\n255\nabc"), "not a PNG"},
  };
  // The cut of 12 bytes removes exactly the empty IEND chunk, so all the pixels are there and only
  // the end is missing. 16000 x 16000 fits the budget, but its 768 million bytes cannot come out
  // of 100, as deflate shrinks data by little more than 1000 to 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string e = error_of([&] { decode_png(c.data.data(), c.data.size(), "bad.png"); });
    EXPECT_NE(e.find(c.message), std::string::npos) << e;
    EXPECT_NE(e.find("bad.png"), std::string::npos) << e;
  }
}

// ----------------------------------------------------------------------------
// JPEG fixtures written with libjpeg here.
Bytes write_grey_jpeg(int w, int h, uint8_t level) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // Starting from a null buffer and length 0 makes jpeg_mem_dest allocate the memory itself. It
  // belongs to the caller afterwards and is freed once the bytes are copied.
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  // The defaults depend on the input colour space, so that is set before; the quality comes after,
  // or the defaults would overwrite it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  Bytes row(w, level);
  // jpeg_write_scanlines moves next_scanline on, which is what ends this loop. The same row buffer
  // serves for each line because the picture is flat.
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // The buffer's address and length are final only after jpeg_finish_compress, as the buffer may
  // have been replaced while it grew.
  Bytes out(buf, buf + len);
  std::free(buf);
  return out;
}

TEST(Jpeg, GreyAndColourDecode) {
  // A flat grey JPEG decodes to that grey in all three channels.
  const Bytes grey = write_grey_jpeg(16, 8, 100);
  const Picture g = decode_jpeg(grey.data(), grey.size(), "g.jpg");
  ASSERT_EQ(g.width, 16);
  ASSERT_EQ(g.height, 8);
  // One level of tolerance allows for rounding in the transform; a flat picture at quality 100
  // loses nothing more. The assertion stops at the first bad sample instead of reporting them all.
  for (std::size_t i = 0; i < g.rgb.size(); ++i) ASSERT_NEAR(g.rgb[i], 100, 1) << i;

  // Our colour writer: a flat colour survives within JPEG's error.
  Picture flat;
  flat.width = 24;
  flat.height = 16;
  for (int i = 0; i < 24 * 16; ++i) flat.rgb.insert(flat.rgb.end(), {200, 60, 30});
  const EncodedPicture colour = encode_jpeg(flat, "c.jpg");
  const Picture back = decode_jpeg(colour.data(), colour.size(), "c.jpg");
  ASSERT_EQ(back.rgb.size(), flat.rgb.size());
  // Colour gets a wider tolerance than grey, since it also passes through YCbCr and back, and each
  // step rounds.
  for (std::size_t i = 0; i < back.rgb.size(); ++i) ASSERT_NEAR(back.rgb[i], flat.rgb[i], 3) << i;
}

// libjpeg's standard error handler ends the process on a fatal error, so a decoder that left it in
// place would take the whole test program down here instead of failing one case.
TEST(Jpeg, CorruptFilesAreErrorsNotExits) {
  const Bytes good = write_grey_jpeg(64, 64, 77);
  Bytes garbage_scan = good;
  // Overwrites the second half of the file but leaves the last two bytes, the end marker, so the
  // file still looks complete.
  for (std::size_t i = garbage_scan.size() / 2; i < garbage_scan.size() - 2; ++i) garbage_scan[i] = 0xFF;
  Bytes bad_marker = good;
  bad_marker[3] = 0x01;  // the first marker after SOI is no marker
  Bytes huge = good;     // SOF0 size 65000x65000 (past the budget)
  // Starts behind the two bytes of the start marker and looks for FF C0. The bound keeps the
  // writes at up to i + 8 inside the file.
  for (std::size_t i = 2; i + 9 < huge.size(); ++i)
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      // After the marker come two bytes of length and one of precision, so the height is at i + 5
      // and the width at i + 7, high byte first: 0xFDE8 is 65000.
      huge[i + 5] = huge[i + 7] = 0xFD;
      huge[i + 6] = huge[i + 8] = 0xE8;
      break;
    }
  struct Case {
    const char* what;
    Bytes data;
    const char* message;
  } cases[] = {
      {"truncated", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)), "JPEG"},
      {"garbage in the scan", garbage_scan, "JPEG"},
      {"bad marker", bad_marker, "JPEG"},
      {"huge size", huge, "budget"},
      {"SOI only", Bytes{0xFF, 0xD8, 0xFF}, "JPEG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // As with the other formats, the damage must come out as an exception that carries the name
    // passed in.
    const std::string e = error_of([&] { decode_jpeg(c.data.data(), c.data.size(), "bad.jpg"); });
    EXPECT_NE(e.find(c.message), std::string::npos) << e;
    EXPECT_NE(e.find("bad.jpg"), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace vorlix::media::test
