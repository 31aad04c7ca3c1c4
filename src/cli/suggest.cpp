#include "cli/suggest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "media/noise_level.h"

namespace vorlix::cli {

namespace {
// Frames measured: enough that a fade or a black frame does not decide,
// few enough for a second on 1080p.
constexpr int kFramesMeasured = 5;
}  // namespace

const SuggestedCall& suggested_call(double sigma) {
  const SuggestedCall* best = &kSuggestedCalls[0];
  const double level = std::log(std::max(sigma, 1e-3));
  for (const SuggestedCall& row : kSuggestedCalls)
    if (std::abs(std::log(row.sigma) - level) < std::abs(std::log(best->sigma) - level)) best = &row;
  return *best;
}

void print_suggestion(const media::Source& source, int first, int last, IScriptEnvironment* env) {
  if (!source.frame_count_known()) {
    const int wanted = std::min(last, first + kFramesMeasured - 1);
    last = -1;
    for (int n = first; n <= wanted && !media::source_at_end(source, n, env); ++n) last = n;
    if (last < 0) throw std::runtime_error("the input has no frames from --start " + std::to_string(first) + " on");
  }
  const media::NoiseLevel level = media::clip_noise_level(source.clip, first, last, env, kFramesMeasured);
  std::printf("noise sigma: %.1f\ncall: %s\n", level.sigma, suggested_call(level.sigma).call);
}

}  // namespace vorlix::cli
