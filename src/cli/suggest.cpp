#include "cli/suggest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "frameserver/environment.h"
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

void suggest(const SuggestRequest& r) {
  vorlix::fs::Environment env;
  const media::Source source = media::open_source(r.input, r.source, &env);
  const VideoInfo& vi = source.clip->GetVideoInfo();
  int last = r.end;
  if (source.frame_count_known()) {
    const int last_frame = vi.num_frames - 1;
    if (r.start > last_frame)
      throw std::invalid_argument("--start " + std::to_string(r.start) + " is outside the clip's frames 0 to " +
                                  std::to_string(last_frame));
    if (last < 0) last = last_frame;
    if (last < r.start || last > last_frame)
      throw std::invalid_argument("--end " + std::to_string(last) + " must lie between --start " +
                                  std::to_string(r.start) + " and the clip's last frame " + std::to_string(last_frame));
  } else {
    // A stream is read in order: its first frames from --start.
    if (last >= 0 && last < r.start)
      throw std::invalid_argument("--end " + std::to_string(last) + " must not lie before --start " + std::to_string(r.start));
    const int wanted = last >= 0 ? last : r.start + kFramesMeasured - 1;
    last = -1;
    for (int n = r.start; n <= wanted && !media::source_at_end(source, n, &env); ++n) last = n;
    if (last < 0) throw std::runtime_error("the input has no frames from --start " + std::to_string(r.start) + " on");
  }
  const media::NoiseLevel level = media::clip_noise_level(source.clip, r.start, last, &env, kFramesMeasured);
  std::printf("noise sigma: %.1f\ncall: %s\n", level.sigma, suggested_call(level.sigma).call);
}

}  // namespace vorlix::cli
