// How noisy a clip is: the standard deviation of its additive white noise,
// after Immerkaer's fast estimate (the picture filtered by the difference of
// two Laplacians, which cancels flat areas and linear ramps, the mean of its
// magnitude scaled to sigma), made robust to what a photo holds: it is taken
// per 16x16 block, over the flattest twentieth of the blocks, leaving out
// blocks whose samples were clipped at black or white, calibrated on pure
// noise, less what a photo's own fine texture adds. Two more measures tell
// the kind of noise: the same estimate at half size, where white noise reads
// the same (scaled back) and noise shared by neighbouring pixels (film
// grain) reads higher, and the step across the 8x8 grid of JPEG and MPEG
// blocks against the steps inside them (block damage).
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

// What one component measures, on the 8-bit scale.
struct ComponentNoise {
  double sigma;         // at full size
  double coarse_sigma;  // at half size (2x2 sums), as full-size white noise would read there
  double block_edges;   // mean step across the 8x8 grid's lines over that inside its blocks
};

// None for a component too small to hold one block.
std::optional<ComponentNoise> component_noise(const SampleGrid& grid);

// The noise sigma of one component on the 8-bit scale (a deeper sample
// scaled by 255 / max_value, as the filters see it); none for a component
// too small to hold one block.
std::optional<double> component_noise_sigma(const SampleGrid& grid);

enum class NoiseKind {
  gaussian,  // white: each pixel's its own
  grain,     // film grain: shared by neighbouring pixels
  blocks,    // JPEG or MPEG damage on the 8x8 grid
};

const char* noise_kind_name(NoiseKind kind);

// The kind a picture's measures tell (a ComponentNoise's, or their mean
// over the components that decide).
NoiseKind noise_kind(double sigma, double coarse_sigma, double block_edges);

struct NoiseLevel {
  NoiseKind kind = NoiseKind::gaussian;
  // The picture's: the luma's for YUV and grey, the mean of R, G and B; for
  // grain the half-size estimate, which measures it as white noise that
  // looked as strong at that scale would.
  double sigma = 0;
  // The measures behind the kind, over the same components.
  double fine_sigma = 0, coarse_sigma = 0, block_edges = 1;
  // Per component, in channel order (Y, U, V or B, G, R), the median over
  // the frames measured; NaN for a chroma plane too small to measure.
  std::vector<double> components;
  int frames = 0;
};

// The noise level of these frames of the clip. Throws std::runtime_error
// for a format without a layout, or frames too small to measure.
NoiseLevel clip_noise_level(const PClip& clip, const std::vector<int>& frames, IScriptEnvironment* env);

}  // namespace vorlix::media
