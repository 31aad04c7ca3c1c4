// The large buffers of a restoration pass, kept when the pass ends for the
// next pass or frame of the same size: a mapped buffer taken again costs no
// mapping, no unmapping and no page faults.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

namespace vorlix {

// A buffer of at least `bytes` bytes (aligned for any sample type), taken
// from the process's idle buffers or newly allocated (std::bad_alloc if that
// fails), and handed back when it goes. Its contents are undefined.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  explicit PooledBuffer(size_t bytes);
  ~PooledBuffer();
  PooledBuffer(PooledBuffer&& other) noexcept;
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;

  template <class T>
  T* as() const {
    return reinterpret_cast<T*>(data_.get());
  }

 private:
  std::unique_ptr<std::byte[]> data_;
  size_t capacity_ = 0;
  std::chrono::steady_clock::time_point made_;  // when the system gave it
};

// The bytes the idle buffers hold now.
size_t pooled_idle_bytes();

// For a host that is going away: hands the idle buffers whose pages the
// process's exit would be slow to free back to the system, on a team of the
// budget's free cores, each member dropping its share of their pages first.
// Here the exit frees a page at about 0.8 us once it is some 60-80 ms old,
// and at almost no cost before (a test program's 96 MB: 0.3-0.7 ms up to
// 60 ms after the first touch, 13-20 ms from 80 ms on); a 1080p picture's
// exit took 12-19 ms for its buffers, on one thread. Dropping pages costs
// about 0.8 us a page whatever their age, so younger buffers, and too few
// pages for a team, stay for the exit. A buffer in use
// when this runs goes back to the pool as before.
void release_idle_buffers() noexcept;

}  // namespace vorlix
