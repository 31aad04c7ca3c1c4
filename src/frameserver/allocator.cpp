#include "frameserver/allocator.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace vorlix::fs {
namespace {

constexpr int kMinAlign = 16;
constexpr int kMaxAlign = 4096;
// In guard mode every row gets at least this much padding, so that a write
// one past the row end lands on a guard even when the row fills its pitch.
constexpr int kGuardRowPadding = 16;
constexpr int kGuardPlaneBytes = 64;

int normalized_alignment(int align) {
  if (align > kMaxAlign) throw HostError("NewVideoFrame: alignment " + std::to_string(align) + " is above " +
                                         std::to_string(kMaxAlign));
  int a = kMinAlign;
  while (a < align) a <<= 1;
  return a;
}

int64_t round_up(int64_t v, int64_t align) { return (v + align - 1) / align * align; }

unsigned char guard_pattern(std::size_t pos) { return static_cast<unsigned char>(0xA5 ^ (pos * 0x3B)); }

struct NamedPlane {
  const char* name;
  FramePlane plane;
};

// A frame whose padding and surroundings hold a known pattern, checked when
// the last reference goes: a producer that wrote outside its rows is caught at
// the frame it damaged instead of corrupting something unrelated later.
class GuardedFrame : public VideoFrame {
 public:
  // `by_slot` is indexed Y, U, V; `in_memory` lists the planes in buffer order.
  GuardedFrame(std::shared_ptr<unsigned char> storage, unsigned char* base, std::size_t total,
               const NamedPlane (&by_slot)[3], const NamedPlane (&in_memory)[3], int nplanes,
               std::string description)
      : VideoFrame(std::move(storage), base, by_slot[0].plane, by_slot[1].plane, by_slot[2].plane),
        base_(base),
        total_(total),
        nplanes_(nplanes),
        description_(std::move(description)) {
    for (int i = 0; i < 3; ++i) planes_[i] = in_memory[i];
    for (std::size_t i = 0; i < total_; ++i) base_[i] = guard_pattern(i);
    // Picture bytes start zeroed, like every frame's.
    for (int i = 0; i < nplanes_; ++i) {
      const FramePlane& p = planes_[i].plane;
      for (int r = 0; r < p.height; ++r) std::memset(base_ + p.offset + std::ptrdiff_t{r} * p.pitch, 0, p.row_size);
    }
  }

  ~GuardedFrame() override { check(); }

 private:
  void check() const {
    // Walk the buffer once; every byte outside the picture rows is a guard.
    std::size_t pos = 0;
    for (int i = 0; i < nplanes_; ++i) {
      const FramePlane& p = planes_[i].plane;
      check_range(pos, static_cast<std::size_t>(p.offset), planes_[i].name, -1);
      for (int r = 0; r < p.height; ++r) {
        std::size_t row = static_cast<std::size_t>(p.offset + std::ptrdiff_t{r} * p.pitch);
        check_range(row + p.row_size, row + p.pitch, planes_[i].name, r);
      }
      pos = static_cast<std::size_t>(p.offset + std::ptrdiff_t{p.height} * p.pitch);
    }
    check_range(pos, total_, nplanes_ ? planes_[nplanes_ - 1].name : "?", -2);
  }

  void check_range(std::size_t from, std::size_t to, const char* plane, int row) const {
    for (std::size_t i = from; i < to; ++i) {
      if (base_[i] == guard_pattern(i)) continue;
      if (row >= 0)
        std::fprintf(stderr, "vorlix: guard bytes damaged in a %s frame: plane %s, row %d, byte %zu past the row end\n",
                     description_.c_str(), plane, row, i - from);
      else
        std::fprintf(stderr, "vorlix: guard bytes damaged in a %s frame: %s plane %s (byte %zu of the guard)\n",
                     description_.c_str(), row == -1 ? "before" : "after", plane, i - from);
      std::fflush(stderr);
      std::abort();
    }
  }

  unsigned char* base_;
  std::size_t total_;
  int nplanes_;
  NamedPlane planes_[3];
  std::string description_;
};

}  // namespace

PVideoFrame FrameAllocator::allocate(const VideoInfo& vi, int align) const {
  const int a = normalized_alignment(align);
  const std::string fmt = FormatName(vi.pixel_type);
  if (vi.width <= 0 || vi.height <= 0)
    throw HostError("NewVideoFrame: frame size " + std::to_string(vi.width) + "x" + std::to_string(vi.height) +
                    " is not positive");
  const uint64_t pixels = static_cast<uint64_t>(vi.width) * static_cast<uint64_t>(vi.height);
  if (pixels > options_.max_pixels)
    throw HostError("NewVideoFrame: a " + std::to_string(vi.width) + "x" + std::to_string(vi.height) +
                    " frame is over the budget of " + std::to_string(options_.max_pixels) + " pixels");

  const PixelLayout* format = vi.Layout();
  if (!format) throw HostError("NewVideoFrame: unsupported " + fmt);

  //   guard mode:  [guard][plane 0 rows][guard][plane 1 rows][guard]...[guard]
  //   each row:    [row_size picture bytes][padding up to pitch]
  // Plane offsets and pitches are multiples of the alignment, so every row
  // starts aligned once the base is.
  const bool guard = options_.guard_bytes;
  const int64_t plane_gap = guard ? round_up(kGuardPlaneBytes, a) : 0;
  NamedPlane by_slot[3] = {{"Y", {}}, {"U", {}}, {"V", {}}};
  int64_t pos = plane_gap;
  // Planes in buffer order; a slot is where the accessors find a plane.
  int slots[kMaxPlanes] = {};
  const int nplanes = format->num_planes;
  for (int i = 0; i < nplanes; ++i) {
    const int64_t row_size = format->plane_row_size(i, vi.width);
    const int height = format->plane_height(i, vi.height);
    int64_t pitch = round_up(row_size + (guard ? kGuardRowPadding : 0), a);
    if (pitch < a) pitch = a;
    if (pitch > INT_MAX) throw HostError("NewVideoFrame: a " + fmt + " row of " + std::to_string(row_size) +
                                         " bytes is too long");
    const int selector = format->planes[i].selector;
    slots[i] = PlaneSlot(selector);
    by_slot[slots[i]] = {format->planes[i].name, {static_cast<std::ptrdiff_t>(pos), static_cast<int>(pitch),
                                                 static_cast<int>(row_size), height}};
    pos += pitch * height + plane_gap;
  }
  const uint64_t total = static_cast<uint64_t>(pos);
  const uint64_t bytes = total + static_cast<uint64_t>(a);
  const std::string what = std::to_string(vi.width) + "x" + std::to_string(vi.height) + " " + fmt;
  if (bytes > SIZE_MAX) throw HostError("NewVideoFrame: cannot allocate a " + what + " frame");

  try {
    // calloc hands out zeroed pages cheaply for big frames.
    void* raw = std::calloc(static_cast<std::size_t>(bytes), 1);
    if (!raw) throw std::bad_alloc();
    std::shared_ptr<unsigned char> storage(static_cast<unsigned char*>(raw), [](unsigned char* p) { std::free(p); });
    const auto addr = reinterpret_cast<std::uintptr_t>(raw);
    const std::size_t misalign = static_cast<std::size_t>(addr % static_cast<std::uintptr_t>(a));
    unsigned char* base = static_cast<unsigned char*>(raw) + (misalign ? a - misalign : 0);
    if (guard) {
      NamedPlane in_memory[3] = {};
      for (int i = 0; i < nplanes; ++i) in_memory[i] = by_slot[slots[i]];
      return PVideoFrame(
          new GuardedFrame(std::move(storage), base, static_cast<std::size_t>(total), by_slot, in_memory, nplanes, what));
    }
    return PVideoFrame(new VideoFrame(std::move(storage), base, by_slot[0].plane, by_slot[1].plane, by_slot[2].plane));
  } catch (const std::bad_alloc&) {
    throw HostError("NewVideoFrame: out of memory for a " + what + " frame (" + std::to_string(bytes) + " bytes)");
  }
}

}  // namespace vorlix::fs
