// The restoration parameters of a filter instance, passed unchanged to every
// restoration pass.
#pragma once

#include <cstdint>

namespace vorlix {

struct RestorationParams {
  float dt = 0.0f;        // amplitude
  uint32_t iter = 0;      // passes per frame
  float p = 0.0f;         // sharpness
  float a = 0.0f;         // anisotropy
  float alpha = 0.0f;     // pre-blur of the geometry estimate
  float sigma = 0.0f;     // blur of the structure tensors
  bool fast = true;       // fast approximation
  float prec = 0.0f;      // gauss_prec
  float dl = 0.0f;        // spatial integration step
  float da = 0.0f;        // angular integration step
  int32_t interp = 0;     // interpolation type
  int32_t tile = 0;       // tile size (0: no tiling)
  int32_t btile = 0;      // border around each tile
  int32_t threads = 0;    // worker threads

  bool operator==(const RestorationParams&) const = default;
};

}  // namespace vorlix
