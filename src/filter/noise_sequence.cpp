/*
 * Works out where in one shared random sequence a filter's noise fill starts for a frame, as if
 * the frames from `first` on had been filled one after another, each by the registered filters in
 * the order they joined. Joining puts a filter's draw counter in a shared list; state_for sums
 * those counters and turns the total into a generator state. The counts come from mask frames, so
 * no earlier frame has to be restored first.
 */
#include "filter/noise_sequence.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "filter/frame_path.h"
#include "filter/vorlix_filter.h"
#include "restore/inpaint_prep.h"

namespace vorlix {
namespace {

// The noise-filling filters alive, in the order they were built.
struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<NoiseDraws>> draws;
};
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

NoiseDraws::NoiseDraws(const VorlixFilter& filter)
    : mask_(filter.mask_clip()),
      layout_(*filter.output_info().Layout()),
      mask_layout_(*filter.mask_clip()->GetVideoInfo().Layout()),
      region_(filter.region()),
      name_(filter.filter_name()) {}

NoiseDraws::~NoiseDraws() = default;

uint64_t NoiseDraws::count(int n, IScriptEnvironment* env) {
  const PVideoFrame mask = mask_->GetFrame(n, env);
  if (!mask) throw std::runtime_error(name_ + ": mask frame " + std::to_string(n) + " could not be had");
  return noise_fill_draws(layout_, region_, mask_layout_, *mask);
}

uint64_t NoiseDraws::before(int first, int n, IScriptEnvironment* env) {
  std::lock_guard lock(mutex_);
  if (first != first_) {
    // Another run (a host may run several): counted afresh.
    first_ = first;
    draws_.clear();
    prefix_.assign(1, 0);
  }
  // n must not be below first, as the difference becomes unsigned. prefix_[k] sums the first k
  // counts: with 3, 5, 4 from frame 0, frame 2 gives prefix_[2] = 8, its own 4 left out.
  const std::size_t want = static_cast<std::size_t>(n - first);
  while (draws_.size() < want + 1) {
    const uint64_t d = count(first + static_cast<int>(draws_.size()), env);
    draws_.push_back(d);
    prefix_.push_back(prefix_.back() + d);
  }
  return prefix_[want];
}

uint64_t NoiseDraws::at(int first, int n, IScriptEnvironment* env) {
  before(first, n, env);  // counts frame n too
  std::lock_guard lock(mutex_);
  return draws_[static_cast<std::size_t>(n - first)];
}

NoiseRegistration::~NoiseRegistration() {
  // Null when join never ran: nothing to take off the list.
  if (!draws_) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.draws, draws_);
}

void NoiseRegistration::join(const VorlixFilter& filter) {
  draws_ = std::make_shared<NoiseDraws>(filter);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.draws.push_back(draws_);
}

uint32_t NoiseRegistration::state_for(int first, int n, IScriptEnvironment* env) const {
  std::vector<std::shared_ptr<NoiseDraws>> all;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Copied so that the list is not locked while mask frames are fetched; the shared pointers
    // keep each counter alive if its filter goes meanwhile.
    all = r.draws;
  }
  uint64_t drawn = 0;
  bool before_this = true;
  for (const auto& d : all) {
    drawn += d->before(first, n, env);
    if (d == draws_) before_this = false;
    // Filters ahead in the list have already filled frame n. With A drawing 3, 5, 4 and B 2, 2, 2
    // from frame 0, B at frame 2 starts after 8 + 4 + 4 = 16 draws, A after 8 + 4 = 12.
    if (before_this) drawn += d->at(first, n, env);
  }
  return fill_random_state_after(drawn);
}

}  // namespace vorlix
