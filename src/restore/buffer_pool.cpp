#include "restore/buffer_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "restore/core_budget.h"
#include "restore/team.h"

namespace vorlix {

namespace {

// Smaller buffers come cheaply from the allocator's own free lists (it maps
// larger ones on their own).
constexpr size_t kPooledFrom = size_t{1} << 17;
// Resident pages a member of the team that drops idle buffers takes at
// least (8 MiB): fewer are left to the exit. More than four members gained
// nothing: the kernel frees pages under locks of its own (a 1080p picture's
// 16k pages: 9-11 ms on 2 or 4 members, 11-12 ms on 8, 12-19 ms at the
// exit).
constexpr size_t kDropPages = 2048;
constexpr unsigned kMostDropping = 4;
// The age from which a buffer's pages are dropped on the team.
constexpr std::chrono::milliseconds kOldPages{50};
// Idle buffers kept at most; more (after a run with more frames in flight
// than now) are given back to the system, the oldest first.
constexpr size_t kMostIdle = 48;

struct Idle {
  std::unique_ptr<std::byte[]> data;
  size_t capacity;
  std::chrono::steady_clock::time_point made;
};

struct Pool {
  std::mutex lock;
  std::vector<Idle> idle;  // oldest first
};

Pool& pool() {
  static Pool* const p = new Pool;  // never destroyed: buffers may come back during exit
  return *p;
}

}  // namespace

PooledBuffer::PooledBuffer(size_t bytes) {
  if (bytes >= kPooledFrom) {
    Pool& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    // The smallest that fits and is at most twice the size, so a buffer of
    // one plane is not spent on a plane a quarter its size.
    auto best = p.idle.end();
    for (auto it = p.idle.begin(); it != p.idle.end(); ++it)
      if (it->capacity >= bytes && it->capacity / 2 <= bytes && (best == p.idle.end() || it->capacity < best->capacity))
        best = it;
    if (best != p.idle.end()) {
      data_ = std::move(best->data);
      capacity_ = best->capacity;
      made_ = best->made;
      p.idle.erase(best);
      return;
    }
  }
  data_.reset(new std::byte[std::max<size_t>(bytes, 1)]);
  capacity_ = bytes;
  made_ = std::chrono::steady_clock::now();
  // The allocator maps buffers this large on their own; kept in the pool,
  // none of them is unmapped, so its threshold for mapping stays where it
  // was. Each is its own mapping, and the heap keeps no holes of them.
}

PooledBuffer::~PooledBuffer() {
  if (!data_ || capacity_ < kPooledFrom) return;
  Pool& p = pool();
  std::unique_ptr<std::byte[]> dropped;  // freed outside the lock
  std::lock_guard<std::mutex> hold(p.lock);
  try {
    if (p.idle.size() == kMostIdle) {
      dropped = std::move(p.idle.front().data);
      p.idle.erase(p.idle.begin());
    }
    p.idle.push_back({std::move(data_), capacity_, made_});
  } catch (...) {
    // No room to keep it: it is freed.
  }
}

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept
    : data_(std::move(other.data_)), capacity_(std::exchange(other.capacity_, 0)), made_(other.made_) {}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    PooledBuffer gone(std::move(*this));
    data_ = std::move(other.data_);
    capacity_ = std::exchange(other.capacity_, 0);
    made_ = other.made_;
  }
  return *this;
}

size_t pooled_idle_bytes() {
  Pool& p = pool();
  std::lock_guard<std::mutex> hold(p.lock);
  size_t bytes = 0;
  for (const Idle& i : p.idle) bytes += i.capacity;
  return bytes;
}

void release_idle_buffers() noexcept {
  std::vector<Idle> gone;
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> hold(p.lock);
    const auto old = std::chrono::steady_clock::now() - kOldPages;
    std::vector<Idle> young;
    try {
      gone.reserve(p.idle.size());
      young.reserve(p.idle.size());
    } catch (...) {
      return;
    }
    for (Idle& i : p.idle) (i.made <= old ? gone : young).push_back(std::move(i));
    p.idle.swap(young);  // kept in their order
  }
  // The runs of resident pages among the whole pages inside each buffer
  // (the allocator's own words around it stay where they are): a buffer's
  // untouched pages cost nothing, and would leave a member little to do.
  struct Pages {
    std::byte* from;
    size_t count;
  };
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<Pages> spans;
  size_t total = 0;
  unsigned members = 0;
  try {
    std::vector<unsigned char> resident;
    for (const Idle& i : gone) {
      const uintptr_t a = reinterpret_cast<uintptr_t>(i.data.get());
      const uintptr_t from = (a + page - 1) / page * page, until = (a + i.capacity) / page * page;
      if (until <= from) continue;
      std::byte* const base = reinterpret_cast<std::byte*>(from);
      resident.assign((until - from) / page, 0);
      if (mincore(base, until - from, resident.data()) != 0) continue;
      for (size_t k = 0; k < resident.size();) {
        if (!(resident[k] & 1)) {
          ++k;
          continue;
        }
        const size_t run = k;
        while (k < resident.size() && (resident[k] & 1)) ++k;
        spans.push_back({base + run * page, k - run});
        total += k - run;
      }
    }
    const CoreShare cores(1, 1.0f, kMostDropping);
    members = static_cast<unsigned>(std::min<size_t>(cores.cores(), total / kDropPages));
    if (members >= 2)
      run_team(members, [&](TeamMember& m) {
        // Member k drops pages k * total / n .. (k + 1) * total / n - 1 of
        // the resident pages in a row.
        const size_t first = total * m.index() / m.size(), last = total * (m.index() + 1) / m.size();
        size_t at = 0;
        for (const Pages& s : spans) {
          const size_t lo = std::max(first, at), hi = std::min(last, at + s.count);
          if (lo < hi) madvise(s.from + (lo - at) * page, (hi - lo) * page, MADV_DONTNEED);
          at += s.count;
        }
      });
  } catch (...) {
    members = 0;
  }
  if (members >= 2) return;  // each mapping goes with none of its pages left
  // Left to the exit as they are, older than those handed back meanwhile.
  std::lock_guard<std::mutex> hold(p.lock);
  try {
    p.idle.insert(p.idle.begin(), std::make_move_iterator(gone.begin()), std::make_move_iterator(gone.end()));
  } catch (...) {
    // No room: they are freed after all.
  }
}

}  // namespace vorlix
