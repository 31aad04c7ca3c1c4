/*
 * Measures the noise in a few frames and prints its level with the call that suits it. Both
 * print_suggestion overloads pick frames through frames_to_measure, pass them to
 * media::clip_noise_level and end in print_level, which gets the call from suggested_call. One
 * overload takes an opened source, whose length may be unknown; the other takes a sample and asks
 * it for just the chosen frames.
 */
#include "cli/suggest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "media/kinds/footage.h"
#include "media/noise_level.h"

namespace vorlix::cli {

namespace {
// Frames measured: enough that a fade or a black frame does not decide,
// few enough for a second on 1080p.
constexpr int kFramesMeasured = 5;

// A deep clip is restored in floating point: its own table's calls.
void print_level(const media::NoiseLevel& level, const VideoInfo& vi) {
  std::printf("noise sigma: %.1f\ncall: %s\n", level.sigma,
              suggested_call(level.kind, level.sigma, vi.BitsPerComponent() > 8).call);
}
}  // namespace

std::vector<int> frames_to_measure(int first, int last, const std::vector<int>& key_frames) {
  const int count = std::min(kFramesMeasured, last - first + 1);
  std::vector<int> spread;
  // Evenly spaced with both ends included: 0 to 99 gives 0, 24, 49, 74, 99. A single frame must
  // bypass the division by count - 1.
  for (int i = 0; i < count; ++i)
    spread.push_back(count == 1 ? first : first + static_cast<int>(static_cast<long long>(last - first) * i / (count - 1)));
  // The binary searches need key_frames in ascending order.
  const auto from = std::lower_bound(key_frames.begin(), key_frames.end(), first);
  const auto to = std::upper_bound(key_frames.begin(), key_frames.end(), last);
  if (from == to) return spread;
  std::set<int> keys;
  for (const int n : spread) {
    // A tie goes to the later key: between keys 40 and 60, frame 50 takes 60. Frames sharing a
    // nearest key collapse into one entry.
    const auto after = std::lower_bound(from, to, n);
    if (after == to) keys.insert(*std::prev(after));
    else if (after == from || *after - n <= n - *std::prev(after)) keys.insert(*after);
    else keys.insert(*std::prev(after));
  }
  std::set<int> chosen = keys;
  // Fills up with the frames just after the keys: a lone key 50 in 0 to 99 gives 50 to 54.
  for (int step = 1; static_cast<int>(chosen.size()) < count; ++step) {
    bool room = false;
    for (const int k : keys)
      if (k + step <= last) {
        room = true;
        if (static_cast<int>(chosen.size()) < count) chosen.insert(k + step);
      }
    if (!room) break;
  }
  // Keyframes only near the range's end: the spread's own frames besides.
  for (const int n : spread)
    if (static_cast<int>(chosen.size()) < count) chosen.insert(n);
  return {chosen.begin(), chosen.end()};
}

const SuggestedCall& suggested_call(media::NoiseKind kind, double sigma, bool deep) {
  using Table = std::span<const SuggestedCall>;
  const Table table = deep ? Table(kSuggestedDeepCalls) : Table(kSuggestedCalls);
  const SuggestedCall* best = nullptr;
  // Levels compare by ratio: sigma 3 is nearer to 4 than to 2. The floor keeps a zero sigma from
  // giving an infinite logarithm.
  const double level = std::log(std::max(sigma, 1e-3));
  auto distance = [&](const SuggestedCall& row) { return std::abs(std::log(std::max(row.sigma, 1e-3)) - level); };
  for (const SuggestedCall& row : table)
    if (row.kind == kind && (!best || distance(row) < distance(*best))) best = &row;
  if (best) return *best;
  // A kind without a row of its own is taken for white noise.
  return kind == media::NoiseKind::gaussian ? table[0] : suggested_call(media::NoiseKind::gaussian, sigma, deep);
}

void print_suggestion(const media::Source& source, int first, int last, IScriptEnvironment* env) {
  if (!source.frame_count_known()) {
    // With no known length, at most five frames from first on are probed, and last becomes the
    // final one found.
    const int wanted = std::min(last, first + kFramesMeasured - 1);
    last = -1;
    for (int n = first; n <= wanted && !media::source_at_end(source, n, env); ++n) last = n;
    if (last < 0) throw std::runtime_error("the input has no frames from --start " + std::to_string(first) + " on");
  }
  const std::vector<int> none;
  const std::vector<int>& keys = source.meta.footage ? source.meta.footage->key_frames : none;
  print_level(media::clip_noise_level(source.clip, frames_to_measure(first, last, keys), env), source.clip->GetVideoInfo());
}

void print_suggestion(media::VideoSample& sample, int first, int last, IScriptEnvironment* env) {
  // The returned clip is measured by position from 0, no longer by source frame number.
  const PClip frames = sample.frames_at(frames_to_measure(first, last, sample.key_frames()), env);
  std::vector<int> all(static_cast<std::size_t>(frames->GetVideoInfo().num_frames));
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  print_level(media::clip_noise_level(frames, all, env), frames->GetVideoInfo());
}

}  // namespace vorlix::cli
