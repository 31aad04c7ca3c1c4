#include "restore/team.h"

#include <cerrno>
#include <system_error>

namespace vorlix::team_detail {

// One parked thread of the pool. `posted` counts the tasks handed to it (and
// the stop), `finished` the last task number it has returned from.
struct Helper {
  std::atomic<uint32_t> posted{0};
  std::atomic<uint32_t> finished{0};
  std::atomic<bool> stop{false};
  Task task = nullptr;
  void* context = nullptr;
  unsigned member = 0;
  std::thread thread;
};

namespace {

// The process's helpers: one per member of the largest teams running at the
// same time, kept parked between teams. Its destruction (at exit, or when
// the plugin is unloaded, when no pass runs) stops and joins them.
class Pool {
 public:
  ~Pool() {
    std::vector<Helper*> all;
    {
      std::lock_guard<std::mutex> hold(lock_);
      closed_ = true;
      for (const std::unique_ptr<Helper>& h : all_) all.push_back(h.get());
    }
    for (Helper* h : all) {
      h->stop.store(true, std::memory_order_relaxed);
      h->posted.fetch_add(1, std::memory_order_release);
      h->posted.notify_all();
    }
    for (Helper* h : all) h->thread.join();
  }

  // An idle helper, or a new one; nullptr when the system gives no thread.
  Helper* take() {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return nullptr;
    if (!idle_.empty()) {
      Helper* h = idle_.back();
      idle_.pop_back();
      return h;
    }
    try {
      all_.reserve(all_.size() + 1);
      idle_.reserve(all_.size() + 1);  // give_back never allocates
      auto h = std::make_unique<Helper>();
      h->thread = std::thread(&Pool::serve, this, h.get());
      all_.push_back(std::move(h));
      return all_.back().get();
    } catch (...) {
      return nullptr;
    }
  }

 private:
  void give_back(Helper* h) {
    std::lock_guard<std::mutex> hold(lock_);
    idle_.push_back(h);
  }

  void serve(Helper* h) {
    for (uint32_t seen = 0;;) {
      const auto posted = [&] { return h->posted.load(std::memory_order_acquire) != seen; };
      wait_until(posted, [&] { h->posted.wait(seen, std::memory_order_acquire); });
      seen = h->posted.load(std::memory_order_acquire);
      if (h->stop.load(std::memory_order_relaxed)) return;
      h->task(h->context, h->member);
      // Idle again before the team learns it has returned, so the team's
      // next pass finds it rather than starting another thread.
      give_back(h);
      h->finished.store(seen, std::memory_order_release);
      h->finished.notify_all();
    }
  }

  std::mutex lock_;
  std::vector<std::unique_ptr<Helper>> all_;
  std::vector<Helper*> idle_;
  bool closed_ = false;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

Helpers::Helpers(unsigned count) {
  helpers_.reserve(count);
  posted_.reserve(count);
  for (unsigned k = 0; k < count; ++k) {
    Helper* h = pool().take();
    if (!h) break;
    helpers_.push_back(h);
  }
}

Helpers::~Helpers() { wait(); }

void Helpers::start(Task task, void* context) {
  for (size_t k = 0; k < helpers_.size(); ++k) {
    Helper* h = helpers_[k];
    h->task = task;
    h->context = context;
    h->member = static_cast<unsigned>(k + 1);
    posted_.push_back(h->posted.fetch_add(1, std::memory_order_release) + 1);
    h->posted.notify_all();
  }
  started_ = true;
}

void Helpers::wait(bool brief) {
  if (!started_) {
    // Never started: back to the pool as they are, through an empty task.
    start([](void*, unsigned) {}, nullptr);
  }
  for (size_t k = 0; k < helpers_.size(); ++k) {
    Helper* h = helpers_[k];
    const uint32_t task = posted_[k];
    const auto done = [&] {
      return static_cast<int32_t>(h->finished.load(std::memory_order_acquire) - task) >= 0;
    };
    const auto sleep = [&] {
      const uint32_t f = h->finished.load(std::memory_order_acquire);
      if (static_cast<int32_t>(f - task) < 0) h->finished.wait(f, std::memory_order_acquire);
    };
    if (brief)
      wait_until(done, sleep);
    else
      while (!done()) sleep();
  }
  helpers_.clear();
  posted_.clear();
}

}  // namespace vorlix::team_detail

namespace vorlix {

PooledThread::PooledThread(std::function<void()> task) : task_(std::move(task)) {
  if (helper_.size() == 0) throw std::system_error(EAGAIN, std::generic_category(), "no thread for a pass");
  helper_.start([](void* context, unsigned) { (*static_cast<std::function<void()>*>(context))(); }, &task_);
}

}  // namespace vorlix
