// The large buffers of a restoration pass, kept when the pass ends for the
// next pass or frame of the same size: a mapped buffer taken again costs no
// mapping, no unmapping and no page faults.
#pragma once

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
};

// The bytes the idle buffers hold now.
size_t pooled_idle_bytes();

}  // namespace vorlix
