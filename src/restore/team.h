// The threads that share one restoration pass. Instead of an OpenMP team:
// a thread waiting at a barrier checks for a while, giving its core to any
// other thread that wants it between checks, and then sleeps (on a futex,
// through the atomic's wait), so a loaded machine, where a member may lose
// its core, does not make more threads slower than fewer. OpenMP's runtime
// fixes its waiting policy once, from the environment, before any of our
// code runs. The helpers are started by the team and end with it, so no
// thread of a pass outlives the pass.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vorlix {

class TeamMember;

namespace team_detail {

// Work-sharing loops between two barriers, at most; a phase with more gets a
// barrier before each further group of loops.
inline constexpr int kLoopsPerPhase = 8;
// Checks of the phase before a waiting member begins to offer its core to
// other threads: enough to catch the others of a balanced phase on an idle
// machine (some tens of microseconds).
inline constexpr int kSpinChecks = 2000;
// How long a waiting thread goes on checking, yielding its core between
// checks, before it sleeps. A sleeping thread's wake-up was measured at
// 2.5-4.4 ms on average on a virtual machine whose idle processors halt
// (against 0.03-0.08 ms between the first and the last arrival at a barrier
// of a balanced pass), which made a team of two about as slow as one thread.
// A wait is cut short by nothing else; a yield lets any runnable thread of
// the core go first, so a loaded machine loses little.
inline constexpr std::chrono::microseconds kKeepCore{2000};
// A round of checks and a yield that took longer than this: another thread
// ran on the core meanwhile.
inline constexpr std::chrono::microseconds kGivenAway{50};
// What the members write apart from what they spin on: a cache line each.
inline constexpr size_t kLine = 64;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// One member's band of a banded loop: how many of its indices have been
// taken from its front (low half) and from its back (high half).
struct alignas(kLine) Band {
  std::atomic<uint64_t> taken{0};
};

// Returns once ready() holds: checks it kSpinChecks times, then keeps
// checking for kKeepCore with a yield between groups of checks, then calls
// sleep() (which returns at the latest when ready() may have changed) until
// it holds. A yield that gave the core away (another thread wanted it) ends
// the checking at once: the core is better used by that thread.
template <class Ready, class Sleep>
void wait_until(Ready&& ready, Sleep&& sleep) {
  for (int i = 0; i < kSpinChecks; ++i) {
    if (ready()) return;
    cpu_relax();
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + kKeepCore;
  for (Clock::time_point now = Clock::now(); now < until;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return;
      cpu_relax();
    }
    std::this_thread::yield();
    const Clock::time_point then = now;
    now = Clock::now();
    if (now - then > kGivenAway) break;
  }
  while (!ready()) sleep();
}

// Where a team's helpers start. On a virtual machine whose idle processors
// halt, a thread started by a busy thread was measured to stay on that
// thread's core for a whole 40 ms of work while the other cores idled (two
// threads took as long as one). So each helper is put on a core of its own
// when it is started, the k-th on the k-th allowed core after the starting
// one, and takes back every allowed core (release) once it runs: from then
// on the scheduler moves it as it likes.
class Placement {
 public:
  // Nothing to place for a team without helpers.
  explicit Placement(bool helpers) {
    if (!helpers || sched_getaffinity(0, sizeof(allowed_), &allowed_) != 0) return;
    const int here = sched_getcpu();
    if (here < 0) return;
    for (int step = 1; step < CPU_SETSIZE; ++step) {
      const int c = (here + step) % CPU_SETSIZE;
      if (CPU_ISSET(c, &allowed_)) others_.push_back(c);
    }
  }
  // Whether there is a core to place on: not when this thread may use one
  // core only.
  bool places() const { return !others_.empty(); }
  // Makes the thread started with `attr` begin on the k-th helper's core
  // (from 1), before it runs any of its own code: a helper may run (and
  // release itself) as soon as it is started.
  void place(pthread_attr_t& attr, unsigned k) const {
    if (!places()) return;
    const cpu_set_t one = core(k);
    pthread_attr_setaffinity_np(&attr, sizeof(one), &one);
  }
  // Puts this thread on the k-th helper's core, so that a thread it starts
  // now begins there (it inherits the mask); false if it could not.
  bool place_here(unsigned k) const {
    if (!places()) return false;
    const cpu_set_t one = core(k);
    return sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  // Once placed (a helper, or the thread that placed itself): every core the
  // starting thread had.
  void release() const {
    if (places()) sched_setaffinity(0, sizeof(allowed_), &allowed_);
  }

 private:
  cpu_set_t core(unsigned k) const {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(others_[(k - 1) % others_.size()], &one);
    return one;
  }
  cpu_set_t allowed_{};
  std::vector<int> others_;  // empty: nothing is placed
};

// The stacks of a team's helpers, kept for the next team once their threads
// have ended (the threads themselves end with their team). The C library
// hands the unused part of a stack it made back to the system at every
// thread's end; here that made every team's end wait 0.2-0.25 ms longer
// for its helpers (8 threads; against 0.06 ms on stacks of their own), and
// the next team's helpers fault the pages in again at 2.6 us each.
class HelperStacks {
 public:
  // A stack of the size the library gives a thread by default, below a
  // guard page; null when the system refuses one.
  static void* take() {
    Cache& cache = idle();
    {
      std::lock_guard<std::mutex> hold(cache.lock);
      if (!cache.stacks.empty()) {
        void* stack = cache.stacks.back();
        cache.stacks.pop_back();
        return stack;
      }
    }
    const size_t guard = page();
    void* const base = mmap(nullptr, guard + bytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                            -1, 0);
    if (base == MAP_FAILED) return nullptr;
    if (mprotect(base, guard, PROT_NONE) != 0) {
      munmap(base, guard + bytes());
      return nullptr;
    }
    return static_cast<char*>(base) + guard;
  }
  // Once the thread that ran on it has been joined.
  static void give_back(void* stack) {
    Cache& cache = idle();
    std::lock_guard<std::mutex> hold(cache.lock);
    try {
      cache.stacks.push_back(stack);
    } catch (...) {
      munmap(static_cast<char*>(stack) - page(), page() + bytes());
    }
  }
  static size_t bytes() {
    static const size_t size = [] {
      size_t s = 0;
      pthread_attr_t attr;
      if (pthread_attr_init(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &s);
        pthread_attr_destroy(&attr);
      }
      const size_t p = page();
      return std::max<size_t>(PTHREAD_STACK_MIN, (std::max<size_t>(s, size_t{8} << 20) + p - 1) / p * p);
    }();
    return size;
  }

 private:
  struct Cache {
    std::mutex lock;
    std::vector<void*> stacks;
  };
  // Never destroyed: a team may run while the process's statics go.
  static Cache& idle() {
    static Cache* const cache = new Cache;
    return *cache;
  }
  static size_t page() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
  }
};

struct State {
  // `bands` holds kLoopsPerPhase bands for each of n members at least.
  State(unsigned n, std::unique_ptr<Band[]> b) : planned(n), size(n), bands(std::move(b)), waiting(n) {}
  // The members the team was started for; until the first barrier the loops
  // hand out indices among this many.
  const unsigned planned;
  // The members there are: fewer than planned where the system refused a
  // thread (see drop()); what the loops go by from the first barrier on.
  std::atomic<unsigned> size;
  // Claimed by the work-sharing loops.
  alignas(kLine) std::atomic<long> counters[kLoopsPerPhase]{};
  const std::unique_ptr<Band[]> bands;  // loop l's band of member m at l * size() + m
  // Counted down by the arrivals at a barrier.
  alignas(kLine) std::atomic<unsigned> waiting;
  // Read by every waiting member, written once a phase.
  alignas(kLine) std::atomic<unsigned> phase{0};
  // Set when a member threw: every barrier passes at once from then on, so
  // the others run to their end and the team can be joined.
  std::atomic<bool> abandoned{false};
  std::mutex error_lock;
  std::exception_ptr error;  // the first one a member threw

  // The last to arrive resets the loop counters and opens the next phase;
  // the others spin briefly, then sleep until it does.
  void arrive_and_wait() {
    if (abandoned.load(std::memory_order_acquire)) return;
    const unsigned current = phase.load(std::memory_order_relaxed);
    if (waiting.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      for (std::atomic<long>& c : counters) c.store(0, std::memory_order_relaxed);
      for (unsigned i = 0; i < kLoopsPerPhase * planned; ++i) bands[i].taken.store(0, std::memory_order_relaxed);
      waiting.store(size.load(std::memory_order_relaxed), std::memory_order_relaxed);
      phase.store(current + 1, std::memory_order_release);
      phase.notify_all();
      return;
    }
    const auto released = [&] {
      return phase.load(std::memory_order_acquire) != current || abandoned.load(std::memory_order_acquire);
    };
    wait_until(released, [&] { phase.wait(current, std::memory_order_acquire); });
  }

  // `missing` of the planned members will never come: the system refused
  // their threads. Called before member 0 arrives at the first barrier
  // (which then still waits for it), so that barrier opens for the others
  // and resets the count to the members there are.
  void drop(unsigned missing) {
    size.store(planned - missing, std::memory_order_relaxed);
    waiting.fetch_sub(missing, std::memory_order_acq_rel);
  }

  // Keeps the first exception and releases every member waiting or still to
  // wait at a barrier.
  void abandon(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> hold(error_lock);
      if (!error) error = std::move(e);
    }
    abandoned.store(true, std::memory_order_release);
    phase.fetch_add(1, std::memory_order_acq_rel);
    phase.notify_all();
  }
};

}  // namespace team_detail

// One thread's view of its team. Every member must reach the same barriers
// and loops, in the same order, with the same bounds.
class TeamMember {
 public:
  TeamMember(team_detail::State& state, unsigned index) : state_(state), index_(index), size_(state.planned) {}
  unsigned index() const { return index_; }
  // The members of the team; on a team started as its helpers are made
  // (TeamStart::as_made), until the first barrier, those planned.
  unsigned size() const { return size_; }

  void barrier() {
    loop_ = 0;
    state_.arrive_and_wait();
    size_ = state_.size.load(std::memory_order_relaxed);
  }

  // Indices begin .. end - 1 in chunks handed out as they are asked for; no
  // barrier at the end.
  template <class F>
  void for_dynamic(long begin, long end, long chunk, F&& f) {
    // Every member runs out of counters at the same loop, so all of them
    // meet at this barrier.
    if (loop_ == team_detail::kLoopsPerPhase) barrier();
    std::atomic<long>& next = state_.counters[loop_++];
    for (long i; (i = begin + next.fetch_add(chunk, std::memory_order_relaxed)) < end;)
      for (long k = i, e = std::min(end, i + chunk); k < e; ++k) f(k);
  }

  // Indices begin .. end - 1, each member from the front of its own
  // contiguous band, `chunk` at a time; a member done with its band takes
  // chunks from the backs of the others'. Each member then works on
  // neighbouring indices (rows whose data its caches hold), and the team
  // still finishes together when indices differ in cost. No barrier at the
  // end.
  template <class F>
  void for_bands(long begin, long end, long chunk, F&& f) {
    if (loop_ == team_detail::kLoopsPerPhase) barrier();
    team_detail::Band* const bands = state_.bands.get() + static_cast<size_t>(loop_++) * size();
    const long n = end - begin, members = static_cast<long>(size()), per = n / members, extra = n % members;
    for (unsigned k = 0; k < size(); ++k) {
      const unsigned b = (index_ + k) % size();
      const long from = begin + b * per + std::min<long>(b, extra), length = per + (b < extra ? 1 : 0);
      const bool own = k == 0;
      std::atomic<uint64_t>& taken = bands[b].taken;
      for (uint64_t t = taken.load(std::memory_order_relaxed);;) {
        const long front = static_cast<long>(t & 0xFFFFFFFFu), back = static_cast<long>(t >> 32);
        const long left = length - front - back;
        if (left <= 0) break;
        const long got = std::min(chunk, left);
        const uint64_t next = own ? t + static_cast<uint64_t>(got) : t + (static_cast<uint64_t>(got) << 32);
        if (!taken.compare_exchange_weak(t, next, std::memory_order_relaxed)) continue;
        const long first = own ? from + front : from + length - back - got;
        for (long i = first; i < first + got; ++i) f(i);
        t = taken.load(std::memory_order_relaxed);
      }
    }
  }

  // Indices begin .. end - 1 in pieces of neighbouring indices, at most
  // `longest` long, f(first, last) for first .. last - 1: each member walks
  // on from the front of its own contiguous run, taking three quarters of
  // what is left of it (at least one index); once its run is done it takes
  // half of what is left (at least one) from the back of each other run in
  // turn. Where a piece costs more at its ends than inside (rows whose
  // neighbours every piece builds again), long pieces are cheap, and the
  // short ones at the end still let the team finish together. No barrier
  // at the end.
  template <class F>
  void for_runs(long begin, long end, long longest, F&& f) {
    if (loop_ == team_detail::kLoopsPerPhase) barrier();
    team_detail::Band* const bands = state_.bands.get() + static_cast<size_t>(loop_++) * size();
    const long n = end - begin, members = static_cast<long>(size()), per = n / members, extra = n % members;
    longest = std::max(1L, longest);
    for (unsigned k = 0; k < size(); ++k) {
      const unsigned b = (index_ + k) % size();
      const long from = begin + b * per + std::min<long>(b, extra), length = per + (b < extra ? 1 : 0);
      const bool mine = k == 0;
      std::atomic<uint64_t>& taken = bands[b].taken;
      for (uint64_t t = taken.load(std::memory_order_relaxed);;) {
        const long front = static_cast<long>(t & 0xFFFFFFFFu), back = static_cast<long>(t >> 32);
        const long left = length - front - back;
        if (left <= 0) break;
        const long got = std::min(longest, std::max(1L, mine ? left * 3 / 4 : left / 2));
        const uint64_t next = mine ? t + static_cast<uint64_t>(got) : t + (static_cast<uint64_t>(got) << 32);
        if (!taken.compare_exchange_weak(t, next, std::memory_order_relaxed)) continue;
        const long first = mine ? from + front : from + length - back - got;
        f(first, first + got);
        t = taken.load(std::memory_order_relaxed);
      }
    }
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
  unsigned size_;
  int loop_ = 0;
};

// When a team's members begin their work. all_made: once every helper has
// been started (the team is then the threads the system gave). as_made: each
// helper as soon as it runs, while the caller still starts the others (a
// thread start costs 40-80 us here, so a team of 8 is ready about 0.5 ms
// after the call). For bodies that, before their first barrier, use only
// the claiming loops (for_dynamic, for_bands, for_runs): those hand out
// every index among the members planned, and the indices of a member whose
// thread the system refused are taken by the others; from the first barrier
// on, size() is the members there are.
enum class TeamStart { all_made, as_made };

// Runs body(member) on `threads` threads, the calling one being member 0, and
// returns when every member has returned. If the system refuses a thread,
// the team is the ones it gave. If a member throws, the others pass every
// barrier from then on (their results are not meant to be used), and the
// first exception is rethrown here once all have returned.
template <class F>
void run_team(unsigned threads, F&& body, TeamStart start = TeamStart::all_made) {
  threads = std::max(1u, threads);
  // Before any helper starts, so that a refusal leaves none waiting.
  auto bands = std::make_unique<team_detail::Band[]>(static_cast<size_t>(team_detail::kLoopsPerPhase) * threads);
  std::unique_ptr<team_detail::State> early;
  if (start == TeamStart::as_made) early = std::make_unique<team_detail::State>(threads, std::move(bands));
  std::atomic<team_detail::State*> ready{early.get()};
  std::atomic<unsigned> returned{0};
  const auto run = [&body](team_detail::State& state, unsigned k) {
    try {
      TeamMember member(state, k);
      body(member);
    } catch (...) {
      state.abandon(std::current_exception());
    }
  };
  const team_detail::Placement placement(threads > 1);
  const auto helper = [&](unsigned k) {
    const auto started = [&] { return ready.load(std::memory_order_acquire) != nullptr; };
    team_detail::wait_until(started, [&] { ready.wait(nullptr, std::memory_order_acquire); });
    // Placed when it was started, before it ran.
    placement.release();
    run(*ready.load(std::memory_order_acquire), k);
    returned.fetch_add(1, std::memory_order_release);
    returned.notify_one();
  };
  struct Helper {
    const decltype(helper)* main;
    unsigned k;
    pthread_t thread;
    void* stack;
  };
  std::vector<Helper> helpers(threads - 1);  // all made before the first starts: none moves
  // Every stack before the first helper starts: a new mapping waits for the
  // page faults of members already at work (they share the process's
  // memory map).
  unsigned stacks = 0;
  for (; stacks + 1 < threads; ++stacks) {
    Helper& h = helpers[stacks];
    h = {&helper, stacks + 1, {}, team_detail::HelperStacks::take()};
    if (!h.stack) break;
  }
  unsigned n = 0;
  for (; n < stacks; ++n) {
    // Fewer threads if the system refuses one: the team is smaller, the
    // bytes are the same.
    Helper& h = helpers[n];
    bool made = false;
    // Unplaced where the system refuses the placement.
    for (int placed = 1; placed >= 0 && !made; --placed) {
      pthread_attr_t attr;
      if (pthread_attr_init(&attr) != 0) break;
      if (placed) placement.place(attr, n + 1);
      made = pthread_attr_setstack(&attr, h.stack, team_detail::HelperStacks::bytes()) == 0 &&
             pthread_create(
                 &h.thread, &attr,
                 [](void* p) -> void* {
                   const Helper& self = *static_cast<const Helper*>(p);
                   (*self.main)(self.k);
                   return nullptr;
                 },
                 &h) == 0;
      pthread_attr_destroy(&attr);
      if (!placement.places()) break;
    }
    if (!made) break;
  }
  for (unsigned i = n; i < stacks; ++i) team_detail::HelperStacks::give_back(helpers[i].stack);
  std::unique_ptr<team_detail::State> late;
  if (early) {
    if (n + 1 < threads) early->drop(threads - 1 - n);
  } else {
    late = std::make_unique<team_detail::State>(n + 1, std::move(bands));
    ready.store(late.get(), std::memory_order_release);
    ready.notify_all();
  }
  team_detail::State& state = early ? *early : *late;
  run(state, 0);
  // Checked for a while before sleeping in join: a thread woken from its
  // sleep starts late on this kind of machine (see kKeepCore).
  team_detail::wait_until([&] { return returned.load(std::memory_order_acquire) == n; }, [&] {
    const unsigned seen = returned.load(std::memory_order_acquire);
    if (seen != n) returned.wait(seen, std::memory_order_acquire);
  });
  for (unsigned i = 0; i < n; ++i) {
    pthread_join(helpers[i].thread, nullptr);
    team_detail::HelperStacks::give_back(helpers[i].stack);
  }
  if (state.error) std::rethrow_exception(state.error);
}

}  // namespace vorlix
