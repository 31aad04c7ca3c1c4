// The inpainting preparation: the restoration mask from the mask image and the
// first values of the masked pixels.
#pragma once

#include <cstdint>

#include "restore/cimg_config.h"

namespace vorlix {

// The one-channel restoration mask: non-zero exactly where channel 0 of the
// three-channel mask image is not 0. Empty for an empty mask image.
Image reduce_mask(const Image& mask3);

// Gives every channel of every masked pixel (mask non-zero) its first value by
// `init_mode`, read as unsigned: 0 -> 0, 1 -> 255, 2 -> random, 3 -> unchanged,
// anything else -> the smart fill. Unmasked pixels are never written. For 8-bit
// images (Image) and for deeper ones in the 8-bit range (DeepImage).
template <class T>
void initial_fill(cimg_library::CImg<T>& image, const Image& mask, uint32_t init_mode);

// Fills masked pixels from the edge of the masked area inwards, each from the
// mean of its known direct neighbours (truncated for 8-bit samples, exact in
// floating point for deeper ones). An empty image or mask is
// left alone; when a sweep fills nothing, the pixels still pending keep their
// values. Returns the number of sweeps that filled pixels (the largest
// distance of a masked pixel to a known one; 0 if none could be filled).
// A non-empty mask must have the image's width and height (depth 1), else
// std::invalid_argument; initial_fill has the same requirement.
template <class T>
int smart_fill(cimg_library::CImg<T>& image, const Image& mask);

// The per-thread generator: state 1 until this thread first draws, then
// state = state * 214013 + 2531011; returns (state >> 16) & 32767.
int fill_random_draw();
// Resets the calling thread's generator to its initial state (tests).
void fill_random_reset();
// Sets the calling thread's generator state: the next draw continues from it.
void fill_random_set_state(uint32_t state);
// The state the generator has after `draws` draws from its initial state 1,
// without drawing them (the recurrence jumped ahead in log2(draws) steps).
uint32_t fill_random_state_after(uint64_t draws);

}  // namespace vorlix
