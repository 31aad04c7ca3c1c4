#include "restore/core_budget.h"

#include <algorithm>
#include <cmath>
#include <thread>

#ifdef VORLIX_USE_OPENMP
#include <omp.h>
#endif

namespace vorlix {

namespace {

std::atomic<unsigned> requests_in_flight{0};
std::atomic<unsigned> cores_held{0};

}  // namespace

unsigned available_cores() {
#ifdef VORLIX_USE_OPENMP
  // The processors of this process's affinity mask, not of the machine.
  static const unsigned cores = static_cast<unsigned>(std::max(1, omp_get_num_procs()));
#else
  static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
#endif
  return cores;
}

// Demands held by this thread: a filter's request for its source frame from
// another of our filters runs on the same thread, and is the same request.
thread_local unsigned demands_on_this_thread = 0;

RestorationDemand::RestorationDemand() {
  if (demands_on_this_thread++ == 0) requests_in_flight.fetch_add(1, std::memory_order_relaxed);
}
RestorationDemand::~RestorationDemand() {
  if (--demands_on_this_thread == 0) requests_in_flight.fetch_sub(1, std::memory_order_relaxed);
}

unsigned restoration_requests() { return requests_in_flight.load(std::memory_order_relaxed); }

unsigned core_share(unsigned total, unsigned held, unsigned requests, unsigned least, float part) {
  if (!(part > 0)) return least;
  const unsigned free = total > held ? total - held : 0;
  const unsigned fair = total / std::max(1u, requests);
  const unsigned wanted = static_cast<unsigned>(std::lround(fair * std::min(part, 1.0f)));
  return std::max({std::min(free, std::max(1u, wanted)), least, 1u});
}

CoreShare::CoreShare(unsigned least, float part) {
  const unsigned total = available_cores();
  unsigned held = cores_held.load(std::memory_order_relaxed);
  do cores_ = core_share(total, held, requests_in_flight.load(std::memory_order_relaxed), least, part);
  while (!cores_held.compare_exchange_weak(held, held + cores_, std::memory_order_relaxed));
}

CoreShare::~CoreShare() { cores_held.fetch_sub(cores_, std::memory_order_relaxed); }

}  // namespace vorlix
