// Base of clips that make their own frames (readers, test clips): no audio, no
// field parity, no cache hints; GetVideoInfo answers `vi`. The frame server's
// side of the API: plugins only ever see IClip.
#pragma once

#include <cstdint>

#include "host/avisynth.h"

namespace vorlix::media {

class SourceClip : public IClip {
 public:
  explicit SourceClip(const VideoInfo& info = {}) : vi(info) {}
  bool GetParity(int) override { return false; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  int SetCacheHints(int, int) override { return 0; }
  const VideoInfo& GetVideoInfo() override { return vi; }

 protected:
  VideoInfo vi;
};

}  // namespace vorlix::media
