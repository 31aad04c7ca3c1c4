#include "restore/buffer_pool.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace vorlix {

namespace {

// Smaller buffers come cheaply from the allocator's own free lists (it maps
// larger ones on their own).
constexpr size_t kPooledFrom = size_t{1} << 17;
// Idle buffers kept at most; more (after a run with more frames in flight
// than now) are given back to the system, the oldest first.
constexpr size_t kMostIdle = 48;

struct Idle {
  std::unique_ptr<std::byte[]> data;
  size_t capacity;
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
      p.idle.erase(best);
      return;
    }
  }
  data_.reset(new std::byte[std::max<size_t>(bytes, 1)]);
  capacity_ = bytes;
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
    p.idle.push_back({std::move(data_), capacity_});
  } catch (...) {
    // No room to keep it: it is freed.
  }
}

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept
    : data_(std::move(other.data_)), capacity_(std::exchange(other.capacity_, 0)) {}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    PooledBuffer gone(std::move(*this));
    data_ = std::move(other.data_);
    capacity_ = std::exchange(other.capacity_, 0);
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

}  // namespace vorlix
