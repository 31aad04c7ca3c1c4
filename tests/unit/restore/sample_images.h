// Small images written out sample by sample, for the preparation tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "restore/cimg_config.h"

namespace vorlix::test {

// Samples in storage order: channel after channel, each row after row.
inline Image make_image(int w, int h, int channels, const std::vector<int>& samples) {
  Image img(w, h, 1, channels);
  EXPECT_EQ(samples.size(), img.size());
  for (std::size_t i = 0; i < samples.size() && i < img.size(); ++i) {
    img[i] = static_cast<unsigned char>(samples[i]);
  }
  return img;
}

inline std::vector<int> samples_of(const Image& img) { return std::vector<int>(img.begin(), img.end()); }

}  // namespace vorlix::test
