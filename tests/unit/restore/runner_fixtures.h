// Shared fixtures of the runner's tests: deterministic images and a
// synchronous restoration.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>

#include "plugin/filter_table.h"
#include "restore/runner.h"

namespace vorlix::test {

// The restoration defaults of VorlixBlur.
inline RestorationParams blur_defaults() { return plugin::defaults(plugin::kBlur); }

// A photo-like RGB picture: a diagonal gradient, a bright disc, a dark bar,
// thin lines and fixed-seed noise, so edges of every orientation and flat
// noisy areas are present.
inline Image photo_like(int w, int h, uint32_t seed = 7) {
  Image img(w, h, 1, 3);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 12.0f);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float v = 40.0f + 120.0f * (x + y) / float(w + h) + 25.0f * c;
        const float dx = x - 0.6f * w, dy = y - 0.4f * h;
        if (dx * dx + dy * dy < 0.06f * w * h) v = 220.0f - 30.0f * c;
        if (x > w / 8 && x < w / 3 && y > h / 2 && y < h / 2 + h / 6) v = 20.0f;
        if ((x + 2 * y) % 37 == 0) v = 250.0f;
        v += noise(rng);
        img(x, y, 0, c) = static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L));
      }
  return img;
}

// A one-channel mask with about `fraction` of its pixels non-zero.
inline Image random_mask(int w, int h, double fraction, uint32_t seed = 11) {
  Image m(w, h, 1, 1);
  std::mt19937 rng(seed);
  std::bernoulli_distribution on(fraction);
  for (unsigned char& v : m) v = on(rng) ? 255 : 0;
  return m;
}

// Restores `img` once with `mask` and waits for the result; by default on
// exactly `threads` threads.
inline Image restored(const Image& img, const Image& mask, const RestorationParams& p, float core_part = 0.0f) {
  RestorableImage work(img);
  work.set_core_part(core_part);
  work.restore_start(mask, p);
  work.restore_finish();
  return Image(work);
}

inline bool same_bytes(const Image& a, const Image& b) {
  return a.is_sameXYZC(b) && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace vorlix::test
