// vorlix --suggest on real files: video made by ffmpeg from the sample with
// noise of a known sigma, at 8, 10 and 16 bits, and the clean sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "cli/suggested_calls.h"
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

std::string row_call(double sigma) {
  for (const auto& row : vorlix::cli::kSuggestedCalls)
    if (row.sigma == sigma) return row.call;
  ADD_FAILURE() << "no row for sigma " << sigma;
  return "";
}

std::vector<std::string> listing(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Frames 0-2 the sample as it is, frames 3-5 with Gaussian noise of sigma
// 15 on every component, through ffmpeg into a lossless RGB video of
// `pix_fmt` (ffmpeg scales the 8-bit levels to the depth).
std::string make_video(const TempDir& dir, const std::string& pix_fmt) {
  const e2e::Rgb photo = e2e::decode_rgb(e2e::sample_png());
  std::mt19937 gen(11);
  std::normal_distribution<double> noise(0.0, 15.0);
  std::string raw;
  for (int f = 0; f < 6; ++f)
    for (uint8_t v : photo.px)
      raw.push_back(static_cast<char>(f < 3 ? v : static_cast<uint8_t>(std::clamp(std::round(v + noise(gen)), 0.0, 255.0))));
  e2e::write_file(dir / "frames.rgb", raw);
  const std::string path = (dir / ("noisy-" + pix_fmt + ".mkv")).string();
  const auto r = e2e::ffmpeg({"-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                              std::to_string(photo.width) + "x" + std::to_string(photo.height), "-r", "25", "-i",
                              (dir / "frames.rgb").string(), "-c:v", "ffv1", "-pix_fmt", pix_fmt, path});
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
  } cases[] = {{"gbrp", 15.0}, {"gbrp10le", 15.0}, {"gbrp16le", 15.0}, {"yuv420p", luma_sigma}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pix_fmt);
    TempDir dir;
    const std::string video = make_video(dir, c.pix_fmt);
    const std::vector<std::string> before = listing(dir);

    const Suggestion noisy = parse(e2e::vorlix({"--suggest", "-i", video, "--start", "3"}));
    EXPECT_NEAR(noisy.sigma, c.sigma, 0.1 * c.sigma);
    if (c.sigma == 15.0) {
      EXPECT_EQ(noisy.call, row_call(15));
    }

    const Suggestion clean = parse(e2e::vorlix({"--suggest", "-i", video, "--end", "2"}));
    EXPECT_LT(clean.sigma, 2.5);
    EXPECT_EQ(clean.call, vorlix::cli::kSuggestedCalls[0].call);
    // No output, no index left behind.
    EXPECT_EQ(listing(dir), before);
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
  EXPECT_GT(mild, change(std::end(vorlix::cli::kSuggestedCalls)[-1].call) + 3.0);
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

// The README's guide shows the rows --suggest prints from.
TEST(Suggest, ReadmeShowsTheSameCalls) {
  const std::string readme = e2e::read_file(fs::path(VORLIX_DATA_DIR) / ".." / "README.md");
  const std::size_t guide = readme.find("## Choosing settings");
  ASSERT_NE(guide, std::string::npos);
  const std::string section = readme.substr(guide, readme.find("\n## ", guide + 1) - guide);
  for (const auto& row : vorlix::cli::kSuggestedCalls) {
    SCOPED_TRACE(row.call);
    EXPECT_NE(section.find(std::string("`") + row.call + "`"), std::string::npos);
  }
}

}  // namespace
