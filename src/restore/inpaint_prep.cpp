#include "restore/inpaint_prep.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace vorlix {

namespace {

thread_local uint32_t fill_random_state = 1;

// Masks are made for their work image; a different size is a caller's bug,
// and reading past either image would be worse than stopping.
template <class T>
void check_mask_fits(const cimg_library::CImg<T>& image, const Image& mask, const char* who) {
  if (image.depth() != 1 || mask.depth() != 1 || mask.width() != image.width() ||
      mask.height() != image.height()) {
    throw std::invalid_argument(std::string(who) +
                                ": the mask must have the image's width and height, depth 1");
  }
}

template <class T>
void fill_constant(cimg_library::CImg<T>& image, const Image& mask, T value) {
  const std::size_t plane = static_cast<std::size_t>(image.width()) * image.height();
  const unsigned char* m = mask.data();
  for (int c = 0; c < image.spectrum(); ++c) {
    T* p = image.data() + c * plane;
    for (std::size_t i = 0; i < plane; ++i) {
      if (m[i] != 0) p[i] = value;
    }
  }
}

// Channel after channel, each in row order: the order decides which draw
// lands where.
template <class T>
void fill_random(cimg_library::CImg<T>& image, const Image& mask) {
  const std::size_t plane = static_cast<std::size_t>(image.width()) * image.height();
  const unsigned char* m = mask.data();
  for (int c = 0; c < image.spectrum(); ++c) {
    T* p = image.data() + c * plane;
    for (std::size_t i = 0; i < plane; ++i) {
      if (m[i] != 0) {
        // 255/32767 in double precision: draws of 0 to 32767 map onto 0 to 255,
        // truncated, so 255 comes only from the largest draw.
        p[i] = static_cast<T>(static_cast<int>(fill_random_draw() * 0.007782219916379284));
      }
    }
  }
}

}  // namespace

int fill_random_draw() {
  fill_random_state = fill_random_state * 214013u + 2531011u;
  return static_cast<int>((fill_random_state >> 16) & 32767u);
}

void fill_random_reset() { fill_random_state = 1; }

void fill_random_set_state(uint32_t state) { fill_random_state = state; }

uint32_t fill_random_state_after(uint64_t draws) {
  // One step is x -> a x + c (mod 2^32); k steps are x -> A x + C. Squaring
  // the step doubles k, so the binary digits of `draws` pick the powers.
  uint32_t a = 214013u, c = 2531011u;  // the step 2^i
  uint32_t A = 1u, C = 0u;             // the steps taken so far
  for (; draws != 0; draws >>= 1) {
    if (draws & 1u) {
      A = a * A;
      C = a * C + c;
    }
    c = a * c + c;
    a = a * a;
  }
  return A * 1u + C;
}

Image reduce_mask(const Image& mask3) {
  if (mask3.is_empty()) return Image();
  // Only the blue byte (channel 0) marks a pixel; its value is kept as is.
  Image mask(mask3.width(), mask3.height(), 1, 1);
  const std::size_t plane = static_cast<std::size_t>(mask3.width()) * mask3.height();
  const unsigned char* src = mask3.data();
  std::copy(src, src + plane, mask.data());
  return mask;
}

namespace {

// The mean of `n` known neighbours summing to `s`: 8-bit samples keep the
// truncated integer mean; deeper ones, already fractions of the 8-bit range,
// keep the exact mean.
inline unsigned char neighbour_mean(unsigned s, int n, unsigned char*) {
  // Integer division equals the truncated s * (1.0f / n) for every s up to 4 * 255.
  return static_cast<unsigned char>(s / static_cast<unsigned>(n));
}
inline float neighbour_mean(float s, int n, float*) { return s / static_cast<float>(n); }

template <class T>
using NeighbourSum = std::conditional_t<std::is_integral_v<T>, unsigned, float>;

}  // namespace

template <class T>
void initial_fill(cimg_library::CImg<T>& image, const Image& mask, uint32_t init_mode) {
  if (image.is_empty() || mask.is_empty()) return;
  check_mask_fits(image, mask, "initial_fill");
  switch (init_mode) {
    case 0:
      fill_constant(image, mask, T(0));
      break;
    case 1:
      fill_constant(image, mask, T(255));
      break;
    case 2:
      fill_random(image, mask);
      break;
    case 3:
      break;
    default:
      smart_fill(image, mask);
      break;
  }
}

// The fill works sweep by sweep against the state at the sweep's start. A
// pending pixel can only gain a known neighbour when that neighbour is filled,
// so after the first sweep (which looks at every pending pixel) each sweep
// looks only at the pending neighbours of the pixels the previous one filled.
// This visits each pixel a bounded number of times instead of rescanning the
// image once per unit of distance, with the same result: the order within a
// sweep does not matter since only pixels known at its start are read.
template <class T>
int smart_fill(cimg_library::CImg<T>& image, const Image& mask) {
  if (image.is_empty() || mask.is_empty()) return 0;
  check_mask_fits(image, mask, "smart_fill");

  const int w = image.width();
  const int h = image.height();
  const int channels = image.spectrum();
  const std::size_t plane = static_cast<std::size_t>(w) * h;

  // kKnown pixels have a value at the start of the current sweep; everything
  // else counts as pending for the snapshot.
  enum : unsigned char { kKnown = 0, kPending = 1, kQueued = 2, kFilled = 3 };
  std::vector<unsigned char> state(plane);
  std::vector<std::size_t> candidates;
  const unsigned char* m = mask.data();
  for (std::size_t i = 0; i < plane; ++i) {
    state[i] = m[i] != 0 ? kPending : kKnown;
    if (m[i] != 0) candidates.push_back(i);
  }

  std::vector<std::size_t> filled;
  T* data = image.data();
  int sweeps = 0;
  while (!candidates.empty()) {
    filled.clear();
    for (const std::size_t i : candidates) {
      const int x = static_cast<int>(i % w);
      const int y = static_cast<int>(i / w);
      // A neighbour clamped at the edge is the pixel itself, which is pending,
      // so only neighbours inside the image can be known.
      std::size_t known[4];
      int n = 0;
      if (x > 0 && state[i - 1] == kKnown) known[n++] = i - 1;
      if (x + 1 < w && state[i + 1] == kKnown) known[n++] = i + 1;
      if (y > 0 && state[i - w] == kKnown) known[n++] = i - w;
      if (y + 1 < h && state[i + w] == kKnown) known[n++] = i + w;
      if (n == 0) {
        state[i] = kPending;
        continue;
      }
      for (int c = 0; c < channels; ++c) {
        const T* p = data + c * plane;
        NeighbourSum<T> s = 0;
        for (int k = 0; k < n; ++k) s += p[known[k]];
        data[c * plane + i] = neighbour_mean(s, n, static_cast<T*>(nullptr));
      }
      state[i] = kFilled;
      filled.push_back(i);
    }
    // A sweep that fills nothing (no known pixel at all) ends the fill; the
    // pending pixels keep their values.
    if (filled.empty()) break;
    ++sweeps;
    for (const std::size_t i : filled) state[i] = kKnown;
    candidates.clear();
    for (const std::size_t i : filled) {
      const int x = static_cast<int>(i % w);
      const int y = static_cast<int>(i / w);
      auto queue = [&](std::size_t j) {
        if (state[j] == kPending) {
          state[j] = kQueued;
          candidates.push_back(j);
        }
      };
      if (x > 0) queue(i - 1);
      if (x + 1 < w) queue(i + 1);
      if (y > 0) queue(i - w);
      if (y + 1 < h) queue(i + w);
    }
  }
  return sweeps;
}

template void initial_fill(Image&, const Image&, uint32_t);
template void initial_fill(DeepImage&, const Image&, uint32_t);
template int smart_fill(Image&, const Image&);
template int smart_fill(DeepImage&, const Image&);

}  // namespace vorlix
