// vorlix --suggest on real files: video made by ffmpeg from the sample with
// noise of a known sigma, at 8, 10 and 16 bits, and the clean sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "cli/suggested_calls.h"
#include "media/noise_level.h"
#include "e2e/e2e_util.h"

namespace {

using e2e::TempDir;
namespace fs = std::filesystem;

struct Suggestion {
  double sigma = -1;
  std::string call;
};

// The two lines, exactly, and nothing on standard error.
Suggestion parse(const e2e::RunResult& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  static const std::regex lines(R"(noise sigma: ([0-9]+\.[0-9])\ncall: (VorlixBlur\([^\n]*\))\n)");
  if (!std::regex_match(r.out, m, lines)) {
    ADD_FAILURE() << "not the two lines: '" << r.out << "'";
    return {};
  }
  return {std::stod(m[1]), m[2]};
}

using vorlix::media::NoiseKind;

std::span<const vorlix::cli::SuggestedCall> table(bool deep) {
  if (deep) return vorlix::cli::kSuggestedDeepCalls;
  return vorlix::cli::kSuggestedCalls;
}

std::string row_call(NoiseKind kind, double sigma = 0, bool deep = false) {
  for (const auto& row : table(deep))
    if (row.kind == kind && (sigma == 0 || row.sigma == sigma)) return row.call;
  ADD_FAILURE() << "no row for " << vorlix::media::noise_kind_name(kind) << " sigma " << sigma;
  return "";
}

std::vector<std::string> listing(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Frames 0-2 the sample as it is, frames 3-5 with Gaussian noise of sigma
// 15 on every component, through ffmpeg into a lossless video of `pix_fmt`
// (ffmpeg scales the 8-bit levels to the depth), FFV1 in Matroska unless
// `coding` says otherwise.
std::string make_video(const TempDir& dir, const std::string& pix_fmt,
                       const std::vector<std::string>& coding = {"-c:v", "ffv1"}, const std::string& ext = ".mkv") {
  const e2e::Rgb photo = e2e::decode_rgb(e2e::sample_png());
  std::mt19937 gen(11);
  std::normal_distribution<double> noise(0.0, 15.0);
  std::string raw;
  for (int f = 0; f < 6; ++f)
    for (uint8_t v : photo.px)
      raw.push_back(static_cast<char>(f < 3 ? v : static_cast<uint8_t>(std::clamp(std::round(v + noise(gen)), 0.0, 255.0))));
  e2e::write_file(dir / "frames.rgb", raw);
  const std::string path = (dir / ("noisy-" + pix_fmt + ext)).string();
  std::vector<std::string> args = {"-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                                   std::to_string(photo.width) + "x" + std::to_string(photo.height), "-r", "25", "-i",
                                   (dir / "frames.rgb").string()};
  args.insert(args.end(), coding.begin(), coding.end());
  args.insert(args.end(), {"-pix_fmt", pix_fmt, path});
  const auto r = e2e::ffmpeg(args);
  EXPECT_EQ(r.status, 0) << r.err;
  fs::remove(dir / "frames.rgb");
  return path;
}

TEST(Suggest, MeasuresTheRangeOfAVideoOnTheEightBitScale) {
  // A YUV clip is measured on its luma, which carries the RGB noise through
  // BT.601's weights at limited range: 15 * |(0.299, 0.587, 0.114)| * 219 / 255.
  const double luma_sigma = 15.0 * std::sqrt(0.299 * 0.299 + 0.587 * 0.587 + 0.114 * 0.114) * 219.0 / 255.0;
  const struct {
    const char* pix_fmt;
    double sigma;
    bool deep;  // restored in floating point: the calls tuned at 16 bits
  } cases[] = {{"gbrp", 15.0, false}, {"gbrp10le", 15.0, true}, {"gbrp16le", 15.0, true}, {"yuv420p", luma_sigma, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pix_fmt);
    TempDir dir;
    const std::string video = make_video(dir, c.pix_fmt);
    const std::vector<std::string> before = listing(dir);

    const Suggestion noisy = parse(e2e::vorlix({"--suggest", "-i", video, "--start", "3"}));
    EXPECT_NEAR(noisy.sigma, c.sigma, 0.1 * c.sigma);
    if (c.sigma == 15.0) {
      EXPECT_EQ(noisy.call, row_call(NoiseKind::gaussian, 15, c.deep));
    }

    const Suggestion clean = parse(e2e::vorlix({"--suggest", "-i", video, "--end", "2"}));
    EXPECT_LT(clean.sigma, 2.5);
    EXPECT_EQ(clean.call, table(c.deep)[0].call);
    // No output, no index left behind.
    EXPECT_EQ(listing(dir), before);
  }
}

// An MP4 is measured on frames found by seeking, without FFMS2's index:
// lossless H.264 with B-frames and a keyframe every other frame, so that
// frame 3, noisy, is decoded from frame 2, clean. It finds the
// frames the indexed reader does (--format makes the run take that reader).
TEST(Suggest, SeeksAVideoToTheFramesTheIndexGives) {
  const double luma_sigma = 15.0 * std::sqrt(0.299 * 0.299 + 0.587 * 0.587 + 0.114 * 0.114) * 219.0 / 255.0;
  TempDir dir;
  const std::string video =
      make_video(dir, "yuv420p", {"-c:v", "libx264", "-qp", "0", "-g", "2", "-keyint_min", "2", "-bf", "2"}, ".mp4");
  const std::vector<std::string> before = listing(dir);
  const struct {
    std::vector<std::string> range;
    double low, high;
  } cases[] = {{{"--start", "3"}, 0.9 * luma_sigma, 1.1 * luma_sigma},
               {{"--start", "4", "--end", "5"}, 0.9 * luma_sigma, 1.1 * luma_sigma},
               // Its one keyframe is its last frame.
               {{"--start", "3", "--end", "4"}, 0.9 * luma_sigma, 1.1 * luma_sigma},
               {{"--end", "2"}, 0, 2.5},
               {{"--start", "1", "--end", "2"}, 0, 2.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range[0] + " " + c.range[1] + (c.range.size() > 2 ? " " + c.range[2] + " " + c.range[3] : ""));
    std::vector<std::string> args = {"--suggest", "-i", video};
    args.insert(args.end(), c.range.begin(), c.range.end());
    const e2e::RunResult sought = e2e::vorlix(args);
    const Suggestion s = parse(sought);
    EXPECT_GE(s.sigma, c.low);
    EXPECT_LE(s.sigma, c.high);
    args.insert(args.end(), {"--format", "yv12"});
    EXPECT_EQ(sought.out, e2e::vorlix(args).out);
  }
  EXPECT_EQ(listing(dir), before);
  // The container's count bounds the range, as the index's does.
  const auto past = e2e::vorlix({"--suggest", "-i", video, "--end", "6"});
  EXPECT_EQ(past.status, 2);
  EXPECT_NE(past.err.find("last frame 5"), std::string::npos) << past.err;
}

// A phone clip's display matrix: the quick look measures the frames upright,
// as the filters get them, or as stored under --no-autorotate, and so reads
// what the full reader (--format) does. The fixture tells the two apart:
// its quieter strip down the stored picture's right side lies past the
// last whole 16x16 block across, so it counts only once the picture is
// turned upright.
TEST(Suggest, ARotatedClipIsMeasuredAsTheFiltersSeeIt) {
  TempDir dir;
  for (const char* format : {"yv12", "yv16"}) {
    SCOPED_TRACE(format);
    const std::string pix_fmt = std::string(format) == "yv12" ? "yuv420p" : "yuv422p";
    const std::string stored = (dir / (pix_fmt + ".mp4")).string(), phone = (dir / (pix_fmt + "-phone.mp4")).string();
    ASSERT_EQ(e2e::ffmpeg({"-f", "lavfi", "-i",
                           "color=c=gray:s=160x120:r=25:d=0.2,format=" + pix_fmt + ",noise=alls=24:allf=t[a];"
                           "color=c=gray:s=14x120:r=25:d=0.2,format=" + pix_fmt + ",noise=alls=4:allf=t[b];"
                           "[a][b]overlay=x=146:y=0",
                           "-c:v", "libx264", "-qp", "0", "-preset", "ultrafast", stored})
                  .status,
              0);
    ASSERT_EQ(e2e::ffmpeg({"-i", stored, "-c", "copy", "-metadata:s:v:0", "rotate=90", phone}).status, 0);
    const auto info = e2e::vorlix({"-i", phone, "--info"});
    ASSERT_NE(info.out.find("Rotation: 90 (turned upright as it is read)"), std::string::npos) << info.out;
    std::string upright, as_stored;
    for (const bool autorotate : {true, false}) {
      SCOPED_TRACE(autorotate ? "upright" : "--no-autorotate");
      std::vector<std::string> args = {"--suggest", "-i", phone};
      if (!autorotate) args.push_back("--no-autorotate");
      const auto sought = e2e::vorlix(args);
      parse(sought);
      args.insert(args.end(), {"--format", format});
      EXPECT_EQ(sought.out, e2e::vorlix(args).out);
      (autorotate ? upright : as_stored) = sought.out;
    }
    EXPECT_NE(upright, as_stored);
  }
}

// A clean photo reads low, and the call for it barely changes it; the call
// for the most noise changes it far more.
TEST(Suggest, CleanPictureGivesAMildCall) {
  TempDir dir;
  const Suggestion s = parse(e2e::vorlix({"--suggest", "-i", e2e::sample_png()}));
  EXPECT_LT(s.sigma, 2.5);
  EXPECT_EQ(s.call, vorlix::cli::kSuggestedCalls[0].call);
  const e2e::Rgb original = e2e::decode_rgb(e2e::sample_png());
  auto change = [&](const std::string& call) {
    const std::string out = (dir / "out.png").string();
    const auto r = e2e::vorlix({"-q", "-i", e2e::sample_png(), "-o", out, call});
    EXPECT_EQ(r.status, 0) << r.err;
    return e2e::psnr(original, e2e::decode_rgb(out));
  };
  const double mild = change(s.call);
  EXPECT_GT(mild, 34.0);
  EXPECT_GT(mild, change(row_call(NoiseKind::gaussian, 35)) + 3.0);
}

// The sample with white noise, with film grain (noise a little over a pixel
// wide, mostly shared by the three planes, as the quality study makes it),
// and coded by ffmpeg's JPEG encoder as coarsely as libjpeg's quality 20
// (-q:v 12 gives its size): each gets its own kind's call.
TEST(Suggest, TellsTheKindOfNoise) {
  const e2e::Rgb photo = e2e::decode_rgb(e2e::sample_png());
  const int w = photo.width, h = photo.height;
  std::mt19937 gen(23);
  std::normal_distribution<double> white(0.0, 1.0);
  auto grain_field = [&] {
    // [1 3 1] / 5 both ways, scaled back to unit variance.
    std::vector<double> f(photo.px.size() / 3), t(f.size());
    for (double& v : f) v = white(gen);
    auto at = [&](const std::vector<double>& g, int x, int y) {
      return g[static_cast<size_t>(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)];
    };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) t[y * w + x] = (at(f, x - 1, y) + 3 * at(f, x, y) + at(f, x + 1, y)) / 5;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) f[y * w + x] = (at(t, x, y - 1) + 3 * at(t, x, y) + at(t, x, y + 1)) / 5 / 0.44;
    return f;
  };
  const std::vector<double> shared = grain_field();
  std::vector<double> own[3] = {grain_field(), grain_field(), grain_field()};
  std::string noisy, grainy;
  for (size_t i = 0; i < photo.px.size(); ++i) {
    const double v = photo.px[i];
    noisy.push_back(static_cast<char>(static_cast<uint8_t>(std::clamp(std::round(v + 15 * white(gen)), 0.0, 255.0))));
    const double g = 0.8 * shared[i / 3] + 0.6 * own[i % 3][i / 3];
    grainy.push_back(static_cast<char>(static_cast<uint8_t>(std::clamp(std::round(v + 16 * g), 0.0, 255.0))));
  }
  TempDir dir;
  auto picture = [&](const std::string& name, const std::string& raw, std::vector<std::string> coding) {
    e2e::write_file(dir / "frame.rgb", raw);
    std::vector<std::string> args = {"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", std::to_string(w) + "x" + std::to_string(h),
                                     "-i", (dir / "frame.rgb").string()};
    args.insert(args.end(), coding.begin(), coding.end());
    args.push_back((dir / name).string());
    const auto r = e2e::ffmpeg(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return (dir / name).string();
  };
  const std::string clean(photo.px.begin(), photo.px.end());
  const struct {
    std::string file;
    NoiseKind kind;
    double row_sigma, low, high;  // the row expected, the sigma printed
  } cases[] = {
      {picture("white.png", noisy, {}), NoiseKind::gaussian, 15, 13.5, 16.5},
      {picture("grain.png", grainy, {}), NoiseKind::grain, 0, 8, 24},
      {picture("q20.jpg", clean, {"-q:v", "12", "-pix_fmt", "yuvj420p"}), NoiseKind::blocks, 0, 0, 1.5},
      {picture("noisy-q20.jpg", noisy, {"-q:v", "12", "-pix_fmt", "yuvj420p"}), NoiseKind::blocks, 0, 0, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Suggestion s = parse(e2e::vorlix({"--suggest", "-i", c.file}));
    EXPECT_EQ(s.call, row_call(c.kind, c.row_sigma));
    EXPECT_GE(s.sigma, c.low);
    EXPECT_LE(s.sigma, c.high);
  }
}

// A clip deeper than 8 bits, a 16-bit file or one that --format makes deep,
// is restored in floating point: it gets the call tuned at 16 bits, and the
// same noise at 8 bits the 8-bit call. Shown at a level whose two rows
// differ.
TEST(Suggest, ChoosesTheTableOfTheDepthTheFiltersRunAt) {
  double sigma = 0;
  for (const auto& row : vorlix::cli::kSuggestedCalls)
    if (row.kind == NoiseKind::gaussian && row.sigma >= 5 && sigma == 0 && row_call(NoiseKind::gaussian, row.sigma, true) != row.call)
      sigma = row.sigma;
  if (sigma == 0) GTEST_SKIP() << "the two tables hold the same calls";
  const e2e::Rgb photo = e2e::decode_rgb(e2e::sample_png());
  std::mt19937 gen(5);
  std::normal_distribution<double> noise(0.0, sigma);
  std::string raw;
  for (uint8_t v : photo.px) raw.push_back(static_cast<char>(static_cast<uint8_t>(std::clamp(std::round(v + noise(gen)), 0.0, 255.0))));
  TempDir dir;
  e2e::write_file(dir / "frame.rgb", raw);
  auto picture = [&](const std::string& name, const std::string& pix_fmt) {
    const auto r = e2e::ffmpeg({"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", std::to_string(photo.width) + "x" + std::to_string(photo.height),
                                "-i", (dir / "frame.rgb").string(), "-pix_fmt", pix_fmt, (dir / name).string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return (dir / name).string();
  };
  const std::string png8 = picture("noisy8.png", "rgb24"), png16 = picture("noisy16.png", "rgb48be");
  const struct {
    std::string file;
    std::vector<std::string> format;
    bool deep;
  } cases[] = {{png8, {}, false},
               {png8, {"--format", "rgbp16"}, true},
               {png8, {"--format", "rgbp10"}, true},
               {png16, {}, true},
               {png16, {"--format", "rgb24"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fs::path(c.file).filename().string() + (c.format.empty() ? "" : " --format " + c.format[1]));
    std::vector<std::string> args = {"--suggest", "-i", c.file};
    args.insert(args.end(), c.format.begin(), c.format.end());
    const Suggestion s = parse(e2e::vorlix(args));
    EXPECT_NEAR(s.sigma, sigma, 0.1 * sigma);
    EXPECT_EQ(s.call, row_call(NoiseKind::gaussian, sigma, c.deep));
  }
}

TEST(Suggest, RefusesWhatItWouldNotDo) {
  TempDir dir;
  const std::string out = (dir / "out.png").string();
  const std::vector<std::vector<std::string>> cases = {
      {"--suggest", "-i", e2e::sample_png(), "-o", out},
      {"--suggest", "-i", e2e::sample_png(), "VorlixBlur()"},
      {"--suggest", "-i", e2e::sample_png(), "--start", "1"},
      {"--suggest"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size() > 3 ? args[3] : "no input");
    const auto r = e2e::vorlix(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("vorlix: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// The README's guide shows the rows --suggest prints from, both tables'.
TEST(Suggest, ReadmeShowsTheSameCalls) {
  const std::string readme = e2e::read_file(fs::path(VORLIX_DATA_DIR) / ".." / "README.md");
  const std::size_t guide = readme.find("## Choosing settings");
  ASSERT_NE(guide, std::string::npos);
  const std::string section = readme.substr(guide, readme.find("\n## ", guide + 1) - guide);
  for (const bool deep : {false, true})
    for (const auto& row : table(deep)) {
      SCOPED_TRACE(row.call);
      EXPECT_NE(section.find(std::string("`") + row.call + "`"), std::string::npos);
    }
}

}  // namespace
