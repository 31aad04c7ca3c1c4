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
  const char* name = "?";
  int64_t offset = 0;  // from the aligned base
  int pitch = 0, row_size = 0, height = 0;
};

}  // namespace

// One allocation: a frame with its own buffer, or a further view (Subframe)
// of another block's buffer.
struct FrameAllocator::Block {
  VideoFrame frame{};
  VideoFrameBuffer buffer{};
  bool owns_buffer = false;
  unsigned char* raw = nullptr;  // the buffer's memory (owns_buffer)
  // Guard mode: the planes in buffer order, the guarded extent from base.
  unsigned char* base = nullptr;
  std::size_t total = 0;
  int nplanes = 0;
  NamedPlane planes[kMaxPlanes];
  std::string description;

  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { std::free(raw); }

  // Nobody holds the frame, and nobody a view of the buffer.
  bool unused() const {
    return avs_abi::load_ref(frame.refcount) == 0 && (!owns_buffer || avs_abi::load_ref(buffer.refcount) == 0);
  }

  // A frame whose padding and surroundings hold a known pattern, checked when
  // it is freed: a producer that wrote outside its rows is caught at the frame
  // it damaged instead of corrupting something unrelated later.
  void check_guards() const {
    if (!owns_buffer || description.empty()) return;
    std::size_t pos = 0;
    for (int i = 0; i < nplanes; ++i) {
      const NamedPlane& p = planes[i];
      check_range(pos, static_cast<std::size_t>(p.offset), p.name, -1);
      for (int r = 0; r < p.height; ++r) {
        const std::size_t row = static_cast<std::size_t>(p.offset + int64_t{r} * p.pitch);
        check_range(row + static_cast<std::size_t>(p.row_size), row + static_cast<std::size_t>(p.pitch), p.name, r);
      }
      pos = static_cast<std::size_t>(p.offset + int64_t{p.height} * p.pitch);
    }
    check_range(pos, total, nplanes ? planes[nplanes - 1].name : "?", -2);
  }

  void check_range(std::size_t from, std::size_t to, const char* plane, int row) const {
    for (std::size_t i = from; i < to; ++i) {
      if (base[i] == guard_pattern(i)) continue;
      if (row >= 0)
        std::fprintf(stderr, "vorlix: guard bytes damaged in a %s frame: plane %s, row %d, byte %zu past the row end\n",
                     description.c_str(), plane, row, i - from);
      else
        std::fprintf(stderr, "vorlix: guard bytes damaged in a %s frame: %s plane %s (byte %zu of the guard)\n",
                     description.c_str(), row == -1 ? "before" : "after", plane, i - from);
      std::fflush(stderr);
      std::abort();
    }
  }
};

FrameAllocator::FrameAllocator(AllocatorOptions options) : options_(options) {}

FrameAllocator::~FrameAllocator() {
  std::lock_guard lock(mutex_);
  for (auto& b : blocks_) {
    if (b->unused()) {
      b->check_guards();
    } else {
      // Still referenced: its holder releases it later, into memory that
      // must stay.
      (void)b.release();
    }
  }
  blocks_.clear();
}

void FrameAllocator::sweep_locked() const {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    if (blocks_[i]->unused()) {
      blocks_[i]->check_guards();
      blocks_[i].reset();
    } else {
      if (kept != i) blocks_[kept] = std::move(blocks_[i]);
      ++kept;
    }
  }
  blocks_.resize(kept);
}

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
  NamedPlane in_memory[kMaxPlanes];
  NamedPlane by_slot[3];
  int64_t pos = plane_gap;
  const int nplanes = format->num_planes;
  for (int i = 0; i < nplanes; ++i) {
    const int64_t row_size = format->plane_row_size(i, vi.width);
    const int height = format->plane_height(i, vi.height);
    int64_t pitch = round_up(row_size + (guard ? kGuardRowPadding : 0), a);
    if (pitch < a) pitch = a;
    if (pitch > INT_MAX) throw HostError("NewVideoFrame: a " + fmt + " row of " + std::to_string(row_size) +
                                         " bytes is too long");
    in_memory[i] = {format->planes[i].name, pos, static_cast<int>(pitch), static_cast<int>(row_size), height};
    by_slot[PlaneSlot(format->planes[i].selector)] = in_memory[i];
    pos += pitch * height + plane_gap;
  }
  const uint64_t total = static_cast<uint64_t>(pos);
  const uint64_t bytes = total + static_cast<uint64_t>(a);
  const std::string what = std::to_string(vi.width) + "x" + std::to_string(vi.height) + " " + fmt;
  // The interface's offsets and sizes are ints.
  if (bytes > SIZE_MAX || total > INT_MAX)
    throw HostError("NewVideoFrame: a " + what + " frame needs " + std::to_string(total) +
                    " bytes, more than a frame can address (" + std::to_string(INT_MAX) + ")");

  try {
    auto block = std::make_unique<Block>();
    // calloc hands out zeroed pages cheaply for big frames.
    block->raw = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(bytes), 1));
    if (!block->raw) throw std::bad_alloc();
    const auto addr = reinterpret_cast<std::uintptr_t>(block->raw);
    const std::size_t misalign = static_cast<std::size_t>(addr % static_cast<std::uintptr_t>(a));
    const int gap = static_cast<int>(misalign ? a - misalign : 0);
    block->base = block->raw + gap;
    block->owns_buffer = true;
    block->buffer.data = block->raw;
    block->buffer.data_size = static_cast<int>(total);
    block->buffer.refcount = 1;  // the frame's view

    VideoFrame& f = block->frame;
    f.vfb = &block->buffer;
    f.pixel_type = vi.pixel_type;
    f.offset = gap + static_cast<int>(by_slot[0].offset);
    f.pitch = by_slot[0].pitch;
    f.row_size = by_slot[0].row_size;
    f.height = by_slot[0].height;
    if (nplanes > 1) {
      f.offsetU = gap + static_cast<int>(by_slot[1].offset);
      f.offsetV = gap + static_cast<int>(by_slot[2].offset);
      f.pitchUV = by_slot[1].pitch;
      f.row_sizeUV = by_slot[1].row_size;
      f.heightUV = by_slot[1].height;
    } else {
      f.offsetU = f.offsetV = f.offset;
    }

    if (guard) {
      block->total = static_cast<std::size_t>(total);
      block->nplanes = nplanes;
      for (int i = 0; i < nplanes; ++i) block->planes[i] = in_memory[i];
      block->description = what;
      for (std::size_t i = 0; i < block->total; ++i) block->base[i] = guard_pattern(i);
      // Picture bytes start zeroed, like every frame's.
      for (int i = 0; i < nplanes; ++i) {
        const NamedPlane& p = in_memory[i];
        for (int r = 0; r < p.height; ++r)
          std::memset(block->base + p.offset + int64_t{r} * p.pitch, 0, static_cast<std::size_t>(p.row_size));
      }
    }

    std::lock_guard lock(mutex_);
    sweep_locked();
    // Counted before the lock goes, so that no sweep takes it for unused.
    PVideoFrame frame(&block->frame);
    blocks_.push_back(std::move(block));
    return frame;
  } catch (const std::bad_alloc&) {
    throw HostError("NewVideoFrame: out of memory for a " + what + " frame (" + std::to_string(bytes) + " bytes)");
  }
}

PVideoFrame FrameAllocator::subframe(const PVideoFrame& src, int rel_offset, int new_pitch, int new_row_size,
                                     int new_height, int rel_offset_u, int rel_offset_v, int new_pitch_uv) const {
  if (!src) throw HostError("Subframe: no source frame");
  auto block = std::make_unique<Block>();
  VideoFrame& f = block->frame;
  f = *src;
  f.refcount = 0;
  f.offset += rel_offset;
  f.pitch = new_pitch;
  f.row_size = new_row_size;
  f.height = new_height;
  f.offsetU += rel_offset_u;
  f.offsetV += rel_offset_v;
  if (new_pitch_uv) f.pitchUV = new_pitch_uv;
  std::lock_guard lock(mutex_);
  avs_abi::add_ref(f.vfb->refcount);
  PVideoFrame frame(&f);
  blocks_.push_back(std::move(block));
  return frame;
}

}  // namespace vorlix::fs
