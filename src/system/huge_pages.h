// Transparent huge pages for large buffers that are about to be filled.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace vorlix::sys {

inline constexpr std::size_t kHugePageBytes = std::size_t{1} << 21;

// Asks for huge pages over the whole 2 MB pages inside [data, data + bytes),
// before any of them is touched: one fault then maps 2 MB rather than 4 KB,
// and the process's exit frees a few pages rather than thousands (a 1080p
// restoration's buffers alone are about 26 000 small pages, most of the
// faults of a run and most of the kernel's work at its exit). Only a hint:
// where the system gives none, the buffer keeps small pages. Header-only,
// so that the plugin's rooms use it without linking this one.
inline void advise_huge_pages(void* data, std::size_t bytes) {
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t huge = kHugePageBytes;
  const std::uintptr_t begin = (at + huge - 1) & ~(huge - 1), end = (at + bytes) & ~(huge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Whether a buffer of `bytes` is worth starting on a huge page: one that
// spans at least one.
inline bool huge_aligned(std::size_t bytes) { return bytes >= kHugePageBytes; }

// Uninitialised storage of `bytes` bytes, one that spans a huge page starting
// on one (its leading gap is address space only, never touched), with huge
// pages asked for; released with release_large(p, bytes).
inline void* allocate_large(std::size_t bytes) {
  if (!huge_aligned(bytes)) return ::operator new(std::max<std::size_t>(bytes, 1));
  void* p = ::operator new(bytes, std::align_val_t{kHugePageBytes});
  advise_huge_pages(p, bytes);
  return p;
}

inline void release_large(void* p, std::size_t bytes) noexcept {
  if (huge_aligned(bytes)) ::operator delete(p, std::align_val_t{kHugePageBytes});
  else ::operator delete(p);
}

// An owner of allocate_large's storage.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  explicit LargeBuffer(std::size_t bytes) : data_(allocate_large(bytes)), bytes_(bytes) {}
  ~LargeBuffer() { reset(); }
  LargeBuffer(LargeBuffer&& o) noexcept : data_(o.data_), bytes_(o.bytes_) { o.data_ = nullptr; }
  LargeBuffer& operator=(LargeBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      data_ = o.data_;
      bytes_ = o.bytes_;
      o.data_ = nullptr;
    }
    return *this;
  }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  std::byte* get() const { return static_cast<std::byte*>(data_); }
  explicit operator bool() const { return data_ != nullptr; }
  void reset() noexcept {
    if (data_) release_large(data_, bytes_);
    data_ = nullptr;
  }

 private:
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace vorlix::sys
