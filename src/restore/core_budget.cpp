#include "restore/core_budget.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>


namespace vorlix {

namespace {

std::atomic<unsigned> requests_in_flight{0};
std::atomic<unsigned> cores_held{0};
std::atomic<unsigned> shares_held{0};  // the passes holding cores

}  // namespace

// A group's quota in processors, rounded up: cpu.max holds "QUOTA PERIOD"
// or "max PERIOD"; v1 keeps them in two files, -1 for none.
unsigned group_quota(const std::string& dir, bool v2) {
  std::string quota, period;
  if (v2) {
    std::ifstream(dir + "/cpu.max") >> quota >> period;
  } else {
    std::ifstream(dir + "/cpu.cfs_quota_us") >> quota;
    std::ifstream(dir + "/cpu.cfs_period_us") >> period;
  }
  long long q = 0, p = 0;
  if (!(std::istringstream(quota) >> q) || !(std::istringstream(period) >> p) || q <= 0 || p <= 0) return 0;
  return static_cast<unsigned>(std::max(1LL, (q + p - 1) / p));
}

unsigned cpu_quota_cores(const std::string& self_cgroup, const std::string& cgroup_root) {
  unsigned least = 0;
  std::ifstream groups(self_cgroup);
  for (std::string line; std::getline(groups, line);) {
    // "0::/path" is the v2 group; a v1 line lists its controllers:
    // "3:cpu,cpuacct:/path".
    const std::size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const bool v2 = b == a + 1 && line.compare(0, a, "0") == 0;
    std::string controllers(1, ',');
    controllers.append(line, a + 1, b - a - 1).push_back(',');
    if (!v2 && controllers.find(",cpu,") == std::string::npos) continue;
    std::string group = line.substr(b + 1);
    while (!group.empty() && group.back() == '/') group.pop_back();
    // Each group from this one up to the root may set a quota.
    for (;;) {
      const unsigned q = group_quota(cgroup_root + (v2 ? "" : "/cpu") + group, v2);
      if (q > 0 && (least == 0 || q < least)) least = q;
      const std::size_t slash = group.find_last_of('/');
      if (group.empty() || slash == std::string::npos) break;
      group.erase(slash);
    }
  }
  return least;
}

unsigned available_cores() {
  static const unsigned cores = [] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    unsigned n = ::sched_getaffinity(0, sizeof mask, &mask) == 0 ? static_cast<unsigned>(CPU_COUNT(&mask))
                                                                 : std::thread::hardware_concurrency();
    const unsigned quota = cpu_quota_cores("/proc/self/cgroup", "/sys/fs/cgroup");
    if (quota > 0) n = std::min(n, quota);
    return std::max(1u, n);
  }();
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

unsigned core_share(unsigned total, unsigned held, unsigned holders, unsigned requests, unsigned least,
                    float part) {
  if (!(part > 0)) return least;
  const unsigned free = total > held ? total - held : 0;
  // The free cores over the requests still without theirs, rounded up: with
  // 8 cores, 3 frames get 3, 3 and 2 rather than 2 each and 2 idle. No more
  // than the cores over all the requests: a frame that took every core
  // before the next request was counted (the first of a clip) leaves the
  // next frames an even split, not the same split again and again.
  const unsigned waiting = requests > holders ? requests - holders : 1;
  const unsigned even = (total + std::max(requests, 1u) - 1) / std::max(requests, 1u);
  const unsigned fair = std::min((free + waiting - 1) / waiting, even);
  const unsigned wanted = static_cast<unsigned>(std::lround(fair * std::min(part, 1.0f)));
  return std::max({std::min(free, std::max(1u, wanted)), least, 1u});
}

namespace {

// The CPUs the shares hold, by their place in the affinity mask.
struct CpuBudget {
  std::mutex lock;
  std::vector<int> cpus;     // the mask's; empty: shares are counts only
  std::vector<bool> held;
  struct Waiting {
    unsigned wanted;
    std::function<void(LaneCores)> start;
  };
  std::deque<Waiting> waiting;  // lanes waiting for a free core, in order

  // Under the lock: `count` particular CPUs where the budget has them and
  // that many are free, else none (the cores are then a count only).
  std::vector<int> take_cpus(unsigned count) {
    std::vector<int> taken;
    if (cpus.empty() || static_cast<unsigned>(std::count(held.begin(), held.end(), false)) < count) return taken;
    for (std::size_t i = 0; i < cpus.size() && taken.size() < count; ++i)
      if (!held[i]) {
        held[i] = true;
        taken.push_back(cpus[i]);
      }
    return taken;
  }
  void free_cpu(int cpu) {
    const auto at = std::find(cpus.begin(), cpus.end(), cpu);
    if (at != cpus.end()) held[static_cast<std::size_t>(at - cpus.begin())] = false;
  }
};

CpuBudget& cpu_budget() {
  static CpuBudget budget;
  static std::once_flag once;
  std::call_once(once, [] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &mask)) budget.cpus.push_back(c);
    // Under a lower CPU quota the mask's CPUs are not each ours to fill.
    if (budget.cpus.size() != available_cores()) budget.cpus.clear();
    budget.held.assign(budget.cpus.size(), false);
  });
  return budget;
}

// Takes up to `wanted` free cores (at least one) under the budget's lock:
// particular CPUs where the budget has them and enough are free.
LaneCores take_lane_cores(CpuBudget& budget, unsigned wanted) {
  const unsigned total = available_cores();
  const unsigned held = cores_held.load(std::memory_order_relaxed);
  LaneCores cores;
  cores.count = std::max(1u, std::min(wanted, total > held ? total - held : 0u));
  cores.cpus = budget.take_cpus(cores.count);
  cores_held.fetch_add(cores.count, std::memory_order_relaxed);
  return cores;
}

// Hands the free cores to the lanes that wait, in order; their starts run
// on this thread, outside the lock.
void serve_waiting(CpuBudget& budget) {
  for (;;) {
    std::function<void(LaneCores)> start;
    LaneCores cores;
    {
      std::lock_guard<std::mutex> hold(budget.lock);
      if (budget.waiting.empty() || cores_held.load(std::memory_order_relaxed) >= available_cores()) return;
      CpuBudget::Waiting& first = budget.waiting.front();
      cores = take_lane_cores(budget, first.wanted);
      start = std::move(first.start);
      budget.waiting.pop_front();
    }
    start(std::move(cores));
  }
}

}  // namespace

void start_with_cores(unsigned wanted, std::function<void(LaneCores)> start) {
  CpuBudget& budget = cpu_budget();
  LaneCores cores;
  {
    std::lock_guard<std::mutex> hold(budget.lock);
    if (!budget.waiting.empty() || cores_held.load(std::memory_order_relaxed) >= available_cores()) {
      budget.waiting.push_back({wanted, std::move(start)});
      return;
    }
    cores = take_lane_cores(budget, wanted);
  }
  start(std::move(cores));
}

void return_lane_cores(const LaneCores& cores) {
  CpuBudget& budget = cpu_budget();
  {
    std::lock_guard<std::mutex> hold(budget.lock);
    cores_held.fetch_sub(cores.count, std::memory_order_relaxed);
    for (int c : cores.cpus) budget.free_cpu(c);
  }
  serve_waiting(budget);
}

unsigned cores_worth(uint64_t samples) {
  constexpr uint64_t kSamplesPerCore = 2048;
  return static_cast<unsigned>(std::clamp<uint64_t>(samples / kSamplesPerCore, 1, UINT_MAX));
}

CoreShare::CoreShare(unsigned least, float part, unsigned most) : taken_(!(part < 0)) {
  if (!taken_) {
    cores_ = std::max(least, 1u);
    return;
  }
  const unsigned total = available_cores();
  CpuBudget& budget = cpu_budget();
  std::lock_guard<std::mutex> hold(budget.lock);
  cores_ = core_share(total, cores_held.load(std::memory_order_relaxed), shares_held.load(std::memory_order_relaxed),
                      requests_in_flight.load(std::memory_order_relaxed), least, part);
  cores_ = std::min(cores_, std::max(most, least));
  held_.assign(cores_, true);
  cpus_ = budget.take_cpus(cores_);
  cores_held.fetch_add(cores_, std::memory_order_relaxed);
  shares_held.fetch_add(1, std::memory_order_relaxed);
}

CoreShare::~CoreShare() {
  if (!taken_) return;
  std::vector<unsigned> slots;
  for (unsigned k = 0; k < held_.size(); ++k) slots.push_back(k);
  release(slots);
  shares_held.fetch_sub(1, std::memory_order_relaxed);
}

void CoreShare::release(const std::vector<unsigned>& slots) {
  CpuBudget& budget = cpu_budget();
  {
    std::lock_guard<std::mutex> hold(budget.lock);
    for (unsigned k : slots) {
      if (k >= held_.size() || !held_[k]) continue;
      held_[k] = false;
      --cores_;
      if (!taken_) continue;
      cores_held.fetch_sub(1, std::memory_order_relaxed);
      if (k < cpus_.size()) budget.free_cpu(cpus_[k]);
    }
  }
  // Cores handed back go first to the lanes that wait for one.
  if (taken_) serve_waiting(budget);
}

void CoreShare::give_back(unsigned n) {
  std::vector<unsigned> slots;
  for (unsigned k = static_cast<unsigned>(held_.size()); k-- > 0 && slots.size() < n;)
    if (held_[k]) slots.push_back(k);
  if (held_.empty()) {
    // A share held by its caller is a count only.
    cores_ -= std::min(n, cores_);
    return;
  }
  release(slots);
}

void CoreShare::give_back_slots(const std::vector<unsigned>& slots) { release(slots); }

void run_on_cpus(const std::vector<int>& cpus, const std::function<void()>& start) {
  cpu_set_t before, only;
  CPU_ZERO(&only);
  bool placed = !cpus.empty() && ::sched_getaffinity(0, sizeof before, &before) == 0;
  for (int c : cpus) {
    if (c < 0 || c >= CPU_SETSIZE) placed = false;
    else CPU_SET(c, &only);
  }
  placed = placed && ::sched_setaffinity(0, sizeof only, &only) == 0;
  struct Restore {
    bool placed;
    const cpu_set_t& before;
    ~Restore() {
      if (placed) ::sched_setaffinity(0, sizeof before, &before);
    }
  } restore{placed, before};
  start();
}

namespace {

// The time of a lane: its samples over its threads' speed.
double lane_time(uint64_t samples, unsigned threads) {
  return static_cast<double>(samples) / (1.0 + kHelperGain * (threads - 1.0));
}

}  // namespace

std::vector<CoreLane> plan_lanes(const std::vector<uint64_t>& samples, unsigned cores) {
  const std::size_t n = samples.size();
  if (n == 0) return {};
  cores = std::max(cores, 1u);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return samples[a] > samples[b]; });
  std::vector<CoreLane> best;
  double best_time = 0;
  // k - 1 largest images alone, the others together: k lanes.
  for (std::size_t k = 1; k <= std::min<std::size_t>(n, cores); ++k) {
    std::vector<CoreLane> lanes(k);
    std::vector<uint64_t> load(k, 0);
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t lane = std::min(j, k - 1);
      lanes[lane].images.push_back(order[j]);
      load[lane] += samples[order[j]];
    }
    for (CoreLane& l : lanes) {
      std::sort(l.images.begin(), l.images.end());
      l.threads = 1;
    }
    // Each further thread to the lane that would end last.
    for (unsigned t = static_cast<unsigned>(k); t < cores; ++t) {
      std::size_t slowest = 0;
      for (std::size_t i = 1; i < k; ++i)
        if (lane_time(load[i], lanes[i].threads) > lane_time(load[slowest], lanes[slowest].threads)) slowest = i;
      ++lanes[slowest].threads;
    }
    double time = 0;
    for (std::size_t i = 0; i < k; ++i) time = std::max(time, lane_time(load[i], lanes[i].threads));
    // At the same time, more lanes: they hand their cores back as each ends.
    if (best.empty() || time <= best_time * (1 + 1e-9)) {
      best = std::move(lanes);
      best_time = time;
    }
  }
  // Or the largest image on every thread first, then the others each on a
  // thread of its own as threads come free (the lanes start in order).
  if (n >= 2 && cores >= 2) {
    std::vector<CoreLane> lanes{{{order[0]}, cores}};
    std::vector<double> ends(cores, lane_time(samples[order[0]], cores));
    for (std::size_t j = 1; j < n; ++j) {
      lanes.push_back({{order[j]}, 1});
      const auto soonest = std::min_element(ends.begin(), ends.end());
      *soonest += lane_time(samples[order[j]], 1);
    }
    const double time = *std::max_element(ends.begin(), ends.end());
    if (time < best_time * (1 - 1e-9)) best = std::move(lanes);
  }
  return best;
}

}  // namespace vorlix
