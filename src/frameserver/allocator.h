// The frame allocator: zeroed frames with aligned rows, planes laid out as
// each format lays them out, an optional guard-byte mode and a size budget.
#pragma once

#include <cstdint>

#include "host/avisynth.h"

namespace vorlix::fs {

struct AllocatorOptions {
  // Frames with more pixels are refused before anything is allocated.
  uint64_t max_pixels = uint64_t{1} << 28;
  // Surround every row and plane with guard bytes, checked on release; a
  // damaged guard aborts the process with a message naming the frame.
  bool guard_bytes = false;
};

class FrameAllocator {
 public:
  explicit FrameAllocator(AllocatorOptions options = {}) : options_(options) {}
  // Throws HostError for an unsupported format, a size that is not positive,
  // a frame over the budget, or an allocation that fails.
  PVideoFrame allocate(const VideoInfo& vi, int align) const;
  const AllocatorOptions& options() const { return options_; }

 private:
  AllocatorOptions options_;
};

}  // namespace vorlix::fs
