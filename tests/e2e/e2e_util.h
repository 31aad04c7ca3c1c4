// Helpers of the end-to-end tests: run the program (or ffmpeg) as a user
// would, in a temporary folder, and read what it wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace e2e {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `argv` (argv[0] looked up on PATH unless it has a '/'), feeding
// `input` to its standard input, with a time limit after which it is killed
// (status then 128 + SIGKILL). The environment is this process's with
// VORLIX_GUARD_FRAMES=1 (every frame guarded, checked when it is freed) and then
// each "NAME=value" of `env` set over it.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "", int timeout_s = 300,
              const std::vector<std::string>& env = {});

// The program under test with these arguments.
RunResult vorlix(const std::vector<std::string>& args, const std::string& input = "", int timeout_s = 300,
                 const std::vector<std::string>& env = {});

// ffmpeg with -hide_banner -loglevel error -nostdin -y prepended.
RunResult ffmpeg(const std::vector<std::string>& args, int timeout_s = 300);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& data);

// An image decoded by ffmpeg (not by our readers) to packed RGB, top row first.
struct Rgb {
  int width = 0, height = 0;
  std::vector<uint8_t> px;  // width * height * 3
  uint8_t at(int x, int y, int c) const { return px[(static_cast<size_t>(y) * width + x) * 3 + c]; }
};
Rgb decode_rgb(const std::filesystem::path& image);

// PSNR of two equally sized images over the pixels where `select` is true
// (all pixels when empty).
double psnr(const Rgb& a, const Rgb& b, const std::vector<bool>& select = {});

using TempDir = vorlix::test::TempDir;

std::string sample_png();  // data/astronaut.png

}  // namespace e2e
