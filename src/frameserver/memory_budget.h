// How much memory a run may take, and how many frames it may then have in
// flight. (What the process may use at all is system/resources.h's.)
#pragma once

#include <cstdint>
#include <string>

#include "host/avisynth.h"

namespace vorlix::fs {

// "4G", "512M", "300k", "1.5G", "1073741824" (bytes); powers of 1024. False
// when the text is not a size or the size is 0.
bool parse_memory_size(const std::string& text, uint64_t* bytes);

// "1.5 GB", "300 MB", "12 KB", in powers of 1024; with `round_up` the last
// digit shown is rounded up (for a need: never shown below what it is).
std::string memory_text(uint64_t bytes, bool round_up = false);

// The bytes of one frame of `vi` (every plane).
uint64_t frame_bytes(const VideoInfo& vi);

// What the process holds besides its frames and their work images: the
// program, the plugin, decoders and buffers.
inline constexpr uint64_t kBaseMemory = uint64_t{64} << 20;

// What a run takes with `jobs` frames in flight, each holding `per_frame`
// bytes while it is made and `out_frame` bytes while it waits (twice: the
// scheduler keeps up to twice the frames in flight taken), and the rest of
// the process (kBaseMemory).
uint64_t memory_needed(uint64_t per_frame, uint64_t out_frame, int jobs);

// How many frames may be in flight at once within `budget`, each holding
// `per_frame` bytes while it is made and `out_frame` bytes while it waits
// for its turn to be written (the scheduler keeps up to twice the frames in
// flight taken). 0 when not even one fits.
int frames_that_fit(uint64_t budget, uint64_t per_frame, uint64_t out_frame, int jobs);

}  // namespace vorlix::fs
