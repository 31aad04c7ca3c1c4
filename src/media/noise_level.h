// How noisy a clip is: the standard deviation of its additive white noise,
// after Immerkaer's fast estimate (the picture filtered by the difference of
// two Laplacians, which cancels flat areas and linear ramps, the mean of its
// magnitude scaled to sigma), made robust to what a photo holds: it is taken
// per 16x16 block, over the flattest twentieth of the blocks, leaving out
// blocks whose samples were clipped at black or white, calibrated on pure
// noise, less what a photo's own fine texture adds.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "host/avisynth.h"

namespace vorlix::media {

// One component of a picture: `width` samples a row, `step` bytes apart from
// `first`, rows `pitch` bytes apart; a deep sample is a 16-bit
// little-endian word holding up to `max_value`.
struct SampleGrid {
  const unsigned char* first;
  std::ptrdiff_t pitch;
  int width, height;
  int step;
  bool deep;
  int max_value;
};

// The noise sigma of one component on the 8-bit scale (a deeper sample
// scaled by 255 / max_value, as the filters see it); none for a component
// too small to hold one block.
std::optional<double> component_noise_sigma(const SampleGrid& grid);

struct NoiseLevel {
  // The picture's: the luma's for YUV and grey, the mean of R, G and B.
  double sigma = 0;
  // Per component, in channel order (Y, U, V or B, G, R), the median over
  // the frames measured; NaN for a chroma plane too small to measure.
  std::vector<double> components;
  int frames = 0;
};

// The noise level of these frames of the clip. Throws std::runtime_error
// for a format without a layout, or frames too small to measure.
NoiseLevel clip_noise_level(const PClip& clip, const std::vector<int>& frames, IScriptEnvironment* env);

}  // namespace vorlix::media
