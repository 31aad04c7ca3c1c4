// Y4M streams from anywhere, header and frames, arriving in chunks of varying
// size as a pipe delivers them: read to the end or refused with an error,
// never a crash, never a frame that is not the declared size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>

#include "frameserver/environment.h"
#include "media/kinds/picture.h"
#include "media/kinds/y4m.h"

namespace {

// Small enough that the frames kept for out-of-order requests stay far under
// the fuzzer's allocation limit.
constexpr uint64_t kFuzzPixels = uint64_t{1} << 20;

// Hands out the input in chunks whose sizes follow a small generator seeded
// by the input's first byte: 1-byte reads, short reads and long reads all
// occur.
class ChunkStream : public vorlix::media::ByteStream {
 public:
  ChunkStream(const uint8_t* data, std::size_t size, uint32_t seed) : data_(data), size_(size), state_(seed | 1) {}
  std::size_t read_some(void* dst, std::size_t size) override {
    if (pos_ >= size_ || size == 0) return 0;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    static constexpr std::size_t kSizes[] = {1, 2, 3, 7, 64, 4096, 65536};
    const std::size_t want = kSizes[state_ % (sizeof kSizes / sizeof kSizes[0])];
    const std::size_t n = std::min({want, size, size_ - pos_});
    std::memcpy(dst, data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  uint32_t state_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vorlix::fs::Environment* env = [] {
    vorlix::media::set_picture_budget(kFuzzPixels);
    vorlix::fs::AllocatorOptions opts;
    opts.max_pixels = kFuzzPixels;
    opts.guard_bytes = true;
    return new vorlix::fs::Environment(opts);
  }();
  if (size == 0) return 0;
  const uint32_t seed = data[0];
  const int pixel_type = (data[0] & 0x80) ? CS_I420 : CS_YV12;
  try {
    vorlix::media::Y4mSource src(std::make_unique<ChunkStream>(data + 1, size - 1, seed), "fuzz.y4m", pixel_type);
    const VideoInfo vi = src.GetVideoInfo();
    if (vi.width <= 0 || vi.height <= 0 || uint64_t(vi.width) * uint64_t(vi.height) > kFuzzPixels) __builtin_trap();
    for (int n = 0; n < 256 && !src.at_end(n, env); ++n) {
      PVideoFrame f = src.GetFrame(n, env);
      if (!f) __builtin_trap();
      // Every plane the size the format gives it (any layout Y4M carries, odd
      // sizes too), and every byte read, so a pixel left uninitialised shows
      // under MSan and an overrun under ASan.
      const PixelLayout& layout = *vi.Layout();
      unsigned sum = 0;
      for (int i = 0; i < layout.num_planes; ++i) {
        const int p = layout.planes[i].selector;
        if (f->GetRowSize(p) != layout.plane_row_size(i, vi.width) || f->GetHeight(p) != layout.plane_height(i, vi.height))
          __builtin_trap();
        const uint8_t* row = f->GetReadPtr(p);
        for (int y = 0; y < f->GetHeight(p); ++y, row += f->GetPitch(p))
          for (int x = 0; x < f->GetRowSize(p); ++x) sum += row[x];
      }
      if (sum == 0xFFFFFFFFu) __builtin_trap();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
