// The threads that share one restoration pass. Instead of an OpenMP team:
// a thread waiting at a barrier spins briefly and then sleeps (on a futex,
// through the atomic's wait), so a loaded machine, where a member may lose
// its core, does not make more threads slower than fewer. OpenMP's runtime
// fixes its waiting policy once, from the environment, before any of our
// code runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace vorlix {

class TeamMember;

namespace team_detail {

// Work-sharing loops between two barriers, at most.
inline constexpr int kLoopsPerPhase = 8;
// Checks of the phase before a waiting member sleeps: long enough to catch
// the others of a balanced phase on an idle machine (some tens of
// microseconds), short enough that on a loaded one it soon gives its core up.
inline constexpr int kSpinChecks = 2000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

struct State {
  explicit State(unsigned n) : size(n), waiting(n) {}
  unsigned size;
  std::atomic<long> counters[kLoopsPerPhase]{};
  std::atomic<unsigned> waiting;
  std::atomic<unsigned> phase{0};

  // The last to arrive resets the loop counters and opens the next phase;
  // the others spin briefly, then sleep until it does.
  void arrive_and_wait() {
    const unsigned current = phase.load(std::memory_order_relaxed);
    if (waiting.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      for (std::atomic<long>& c : counters) c.store(0, std::memory_order_relaxed);
      waiting.store(size, std::memory_order_relaxed);
      phase.store(current + 1, std::memory_order_release);
      phase.notify_all();
      return;
    }
    for (int i = 0; i < kSpinChecks; ++i) {
      if (phase.load(std::memory_order_acquire) != current) return;
      cpu_relax();
    }
    while (phase.load(std::memory_order_acquire) == current) phase.wait(current, std::memory_order_acquire);
  }
};

}  // namespace team_detail

// One thread's view of its team. Every member must reach the same barriers
// and loops, in the same order, with the same bounds.
class TeamMember {
 public:
  TeamMember(team_detail::State& state, unsigned index) : state_(state), index_(index) {}
  unsigned index() const { return index_; }
  unsigned size() const { return state_.size; }

  void barrier() {
    loop_ = 0;
    state_.arrive_and_wait();
  }

  // Indices begin .. end - 1 in chunks handed out as they are asked for; no
  // barrier at the end.
  template <class F>
  void for_dynamic(long begin, long end, long chunk, F&& f) {
    std::atomic<long>& next = state_.counters[loop_++];
    for (long i; (i = begin + next.fetch_add(chunk, std::memory_order_relaxed)) < end;)
      for (long k = i, e = std::min(end, i + chunk); k < e; ++k) f(k);
  }

  // Indices begin .. end - 1 in one contiguous share per member; no barrier.
  template <class F>
  void for_static(long begin, long end, F&& f) {
    const long n = end - begin, per = n / static_cast<long>(size()), extra = n % static_cast<long>(size());
    const long me = static_cast<long>(index_);
    const long from = begin + me * per + std::min(me, extra), to = from + per + (me < extra ? 1 : 0);
    for (long k = from; k < to; ++k) f(k);
  }

 private:
  team_detail::State& state_;
  unsigned index_;
  int loop_ = 0;
};

// Runs body(member) on `threads` threads, the calling one being member 0, and
// returns when every member has returned. If the system refuses a thread,
// the team is the ones it gave. `body` must not throw.
template <class F>
void run_team(unsigned threads, F&& body) {
  threads = std::max(1u, threads);
  std::atomic<team_detail::State*> ready{nullptr};
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(threads - 1);
    for (unsigned k = 1; k < threads; ++k)
      helpers.emplace_back([&ready, &body, k] {
        ready.wait(nullptr, std::memory_order_acquire);
        TeamMember member(*ready.load(std::memory_order_acquire), k);
        body(member);
      });
  } catch (...) {
    // Fewer threads: the team is smaller, the bytes are the same.
  }
  team_detail::State state(static_cast<unsigned>(helpers.size()) + 1);
  ready.store(&state, std::memory_order_release);
  ready.notify_all();
  {
    TeamMember member(state, 0);
    body(member);
  }
  for (std::thread& t : helpers) t.join();
}

}  // namespace vorlix
