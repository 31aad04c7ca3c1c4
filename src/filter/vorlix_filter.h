// The one filter class behind VorlixBlur, VorlixInpaint and VorlixResize.
// Which work an instance does follows from its values: a mask clip makes it
// inpaint the region the mask covers; no mask and a new width or height make
// it resize; otherwise it restores whole frames. Everything is fixed at
// construction; frame requests only read it, so GetFrame may run on several
// threads at once. Nothing of an instance is static: a host may build one
// instance per thread (AviSynth+ under Prefetch).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "filter/filter_args.h"
#include "filter/noise_sequence.h"
#include "filter/work_region.h"
#include "host/avisynth.h"
#include "restore/restoration_params.h"

namespace vorlix {

class VorlixFilter : public GenericVideoFilter {
 public:
  // Refuses through env->ThrowError (which throws AvisynthError; the references
  // taken so far are released on the way out):
  //  - a source the frame path does not take (packed RGB32 and YUY2, or a
  //    format without a layout), or one with no picture;
  //  - a mask clip of a format without a layout, or one that overlaps no
  //    pixel of the frame (a mask of any other format is read from its first
  //    plane);
  //  - a dl below 0.01 with a positive dt (the restoration would never end);
  //  - in resize mode an init_mode other than 1, 3, 5 ("VorlixResize: init
  //    must be 1,3,5"), a width or height of 0, or one that comes out as 0.
  //    A negative size is that percentage of the source size; vi takes the
  //    resulting size.
  // The range of each value alone is the create functions' to check.
  // `filter_name` starts the other messages; the init message is fixed.
  VorlixFilter(PClip source, FilterArgs args, IScriptEnvironment* env, const char* filter_name = "VorlixFilter");
  // Releases the mask clip, then the base releases the source clip.
  ~VorlixFilter() override;

  // Lets out only AvisynthError (host_boundary.h). Every picture byte of
  // the frame it returns is written: a host's new frames hold garbage.
  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override;
  // VORLIX_HINT_FIRST_FRAME (host/extensions.h) is kept (for the noise
  // fill) and passed on to the source and mask clips; any other value is
  // ignored.
  int AVSC_CC SetCacheHints(int cachehints, int frame_range) override;

  bool has_mask() const { return has_mask_; }
  bool is_resize() const { return is_resize_; }
  const WorkRegion& region() const { return region_; }
  const RestorationParams& params() const { return params_; }
  int x_or_width() const { return x_or_width_; }
  int y_or_height() const { return y_or_height_; }
  int init_mode() const { return init_mode_; }
  bool anchor() const { return anchor_; }
  // The output format: the source's, with the target size in resize mode.
  const VideoInfo& output_info() const { return vi; }
  const PClip& mask_clip() const { return mask_clip_; }
  const PClip& source_clip() const { return child; }
  const std::string& filter_name() const { return filter_name_; }
  // About how many bytes one frame request holds at its peak besides its
  // frames: the work images and the restoration's own.
  uint64_t frame_working_set() const;

 private:
  PVideoFrame make_frame(int n, IScriptEnvironment* env);

  PClip mask_clip_;
  int x_or_width_;
  int y_or_height_;
  int init_mode_;
  bool anchor_;
  RestorationParams params_;
  bool has_mask_ = false;
  bool is_resize_ = false;
  WorkRegion region_;
  std::string filter_name_;
  int source_width_ = 0;
  int source_height_ = 0;
  // The noise fill's frames made as one thread making the run in order
  // would: the run's first frame, once the host has said it (-1 until then).
  std::atomic<int> run_first_{-1};
  NoiseRegistration noise_;
};

}  // namespace vorlix
