// A few frames of a video file for a look at them (vorlix --suggest's noise
// estimate), without the index a frame-accurate reader builds first: each is
// found by a seek to its time and decoded from the keyframe at or before it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/avisynth.h"

namespace vorlix::media {

class VideoSample {
 public:
  // Null where the quick look would not see what the full reader does: a
  // file libavformat cannot open, no frame count in the container, one that
  // counts frames the file does not have (an edit list's, or a file cut
  // short), a rate that varies, or a format the clip cannot hold sample for
  // sample; the caller then opens the file as usual. With `autorotate` a
  // rotated clip's frames are turned upright, as the full reader gives them
  // (SourceOptions::autorotate). On a long or heavy file the index alone
  // reads every packet; this reads a few groups of pictures.
  static std::unique_ptr<VideoSample> open(const std::string& path, bool autorotate = true);
  ~VideoSample();

  // The stream's frames, as its container counts them.
  int frames() const;
  // The frames decoding can start at, in order, as the container's index
  // tells them (none where it has no index).
  const std::vector<int>& key_frames() const;

  // These frames (numbers at the stream's constant rate) as a clip in the
  // file's own format, turned upright where open() was asked to, each
  // decoded from the keyframe at or before it: a
  // keyframe costs one frame's decoding. Throws std::runtime_error naming
  // the file when a frame cannot be found or decoded.
  PClip frames_at(const std::vector<int>& numbers, IScriptEnvironment* env);

 private:
  struct State;
  explicit VideoSample(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vorlix::media
