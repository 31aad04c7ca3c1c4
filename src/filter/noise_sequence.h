// The noise fill's generator state per frame, the same for every number of
// frames in flight.
//
// The fill draws from a generator whose state belongs to the drawing thread,
// so the values a frame gets depend on what its thread drew before. A host
// that tells the filters where its run of frames starts
// (VORLIX_HINT_FIRST_FRAME) gets, for every frame, the state a single thread
// would have reached had it made the run's frames in order from there: every
// noise-filling filter alive, in the order they were built (a chain's order,
// its first call drawing first within a frame), for every earlier frame of
// the run, and the filters built before it for this frame. The draws a filter
// takes for a frame are known from its mask frame (one per channel of each
// marked pixel), so no frame needs another one restored first; with one
// frame in flight the states are those the thread reaches anyway.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filter/work_region.h"
#include "host/avisynth.h"

namespace vorlix {

class VorlixFilter;

// The draws one noise-filling filter takes per frame of the run, counted
// from its mask frames as they are asked for and kept.
class NoiseDraws {
 public:
  explicit NoiseDraws(const VorlixFilter& filter);
  ~NoiseDraws();
  // The draws for frame n (n >= first).
  uint64_t at(int first, int n, IScriptEnvironment* env);
  // The draws for frames first .. n-1.
  uint64_t before(int first, int n, IScriptEnvironment* env);

 private:
  uint64_t count(int n, IScriptEnvironment* env);  // from mask frame n

  // What counting needs, held here: a filter being destroyed may still be
  // counted by another one's request.
  PClip mask_;
  const PixelLayout& layout_;
  const PixelLayout& mask_layout_;
  WorkRegion region_;
  std::string name_;
  std::mutex mutex_;
  int first_ = -1;
  std::vector<uint64_t> draws_;   // frames first, first+1, ... counted so far
  std::vector<uint64_t> prefix_;  // prefix_[i]: draws of the first i frames
};

// Registers a filter's NoiseDraws for as long as the filter lives.
class NoiseRegistration {
 public:
  NoiseRegistration() = default;
  ~NoiseRegistration();
  NoiseRegistration(const NoiseRegistration&) = delete;
  NoiseRegistration& operator=(const NoiseRegistration&) = delete;
  void join(const VorlixFilter& filter);
  bool joined() const { return draws_ != nullptr; }
  // The generator state for frame n of a run starting at `first`, as one
  // thread making the run's frames in order would have it when this filter
  // starts drawing for frame n.
  uint32_t state_for(int first, int n, IScriptEnvironment* env) const;

 private:
  std::shared_ptr<NoiseDraws> draws_;
};

}  // namespace vorlix
