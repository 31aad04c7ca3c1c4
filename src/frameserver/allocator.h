// The frame allocator: frames with aligned rows, planes laid out as each
// format lays them out, an optional guard-byte mode and a size budget.
//
// Frames are the interface's plain VideoFrame and VideoFrameBuffer: a
// plugin's release only lowers their counts (the frame's, then at 0 the
// buffer's) and calls nothing. So the allocator keeps every frame it made
// and frees those whose counts have both reached 0 whenever it is asked for
// another frame, and when it is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "frameserver/errors.h"
#include "host/avisynth.h"

namespace vorlix::fs {

struct AllocatorOptions {
  // Frames with more pixels are refused before anything is allocated.
  uint64_t max_pixels = uint64_t{1} << 28;
  // Surround every row and plane with guard bytes, checked when the frame is
  // freed; a damaged guard aborts the process with a message naming the
  // frame.
  bool guard_bytes = false;
};

class FrameAllocator {
 public:
  explicit FrameAllocator(AllocatorOptions options = {});
  // Frames still referenced are left alone (their holders may release them
  // later); every other one is freed, its guards checked.
  ~FrameAllocator();
  FrameAllocator(const FrameAllocator&) = delete;
  FrameAllocator& operator=(const FrameAllocator&) = delete;

  // A new frame whose picture bytes are zero. Throws HostError for an
  // unsupported format, a size that is not positive, a frame over the
  // budget, or an allocation that fails.
  PVideoFrame allocate(const VideoInfo& vi, int align) const;
  // A view of src's buffer (the interface's Subframe): plane 0 moved by
  // rel_offset with a new pitch, row size and height; U and V moved by
  // rel_offsetU and rel_offsetV with pitch_uv (0: as src's). The buffer
  // lives until its last view goes.
  PVideoFrame subframe(const PVideoFrame& src, int rel_offset, int new_pitch, int new_row_size, int new_height,
                       int rel_offset_u, int rel_offset_v, int new_pitch_uv) const;
  const AllocatorOptions& options() const { return options_; }

  struct Block;

 private:
  void sweep_locked() const;

  AllocatorOptions options_;
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<Block>> blocks_;
};

}  // namespace vorlix::fs
