// What a VorlixFilter is built from: the restoration parameters, the mask
// clip and the values that fix its mode and region. The plugin's tables
// fill it from a script call; the initial values below are what a filter
// without that argument passes.
#pragma once

#include "host/avisynth.h"
#include "restore/restoration_params.h"

namespace vorlix {

struct FilterArgs : RestorationParams {
  PClip mask;           // none: no inpainting
  int x_or_width = 0;   // with a mask: its column in the frame; without: the new width (0: none)
  int y_or_height = 0;  // with a mask: its row in the frame; without: the new height (0: none)
  int init_mode = -1;   // the inpainting's first estimate, or the resize's interpolation
  bool anchor = true;   // resize: the source samples keep their values
};

}  // namespace vorlix
