/*
 * Turns a clip by remapping samples one at a time as each frame is requested. turn_clip checks the
 * angle and picks the route: the clip itself, a TurnClip straight over it, or a TurnClip between
 * two format conversions. TurnClip fixes the turned size once, then fills each output plane by
 * asking, for every output position, which source sample lands there.
 */
#include "media/turn.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "media/colour/convert.h"

namespace vorlix::media {
namespace {

// A plane as a grid of samples of `bytes` each: `top` the picture's top row
// and `pitch` the step down one picture row (negative for a bottom-up
// frame), so that every format turns through one loop.
struct Grid {
  const unsigned char* top;
  std::ptrdiff_t pitch;
  int width, height;
};

class TurnClip : public GenericVideoFilter {
 public:
  TurnClip(PClip clip, int degrees) : GenericVideoFilter(std::move(clip)), degrees_(degrees) {
    layout_ = vi.Layout();
    if (!layout_) throw std::runtime_error("cannot turn a " + FormatName(vi.pixel_type) + " clip");
    if (quarter()) {
      // A quarter turn makes a plane's width out of its height, which fits only if both are
      // subsampled alike. 4:2:2 at 640x480 has 320x480 chroma, but turned it would need 240x640,
      // and row 639 would read column 320 - 1 - 639 = -320.
      for (int i = 0; i < layout_->num_planes; ++i)
        if (layout_->planes[i].log2_w != layout_->planes[i].log2_h)
          throw std::logic_error("a quarter turn of " + FormatName(vi.pixel_type) + " needs 4:4:4 first");
      // Only this clip's size is swapped; the child keeps its own, so GetFrame measures source
      // planes by the child's VideoInfo.
      std::swap(vi.width, vi.height);
    }
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    const PVideoFrame src = child->GetFrame(n, env);
    PVideoFrame dst = env->NewVideoFrame(vi);
    const VideoInfo& from = child->GetVideoInfo();
    for (int i = 0; i < layout_->num_planes; ++i) {
      const int plane = layout_->planes[i].selector;
      const int bytes = layout_->planes[i].pixel_bytes;
      const Grid in = grid(src->GetReadPtr(plane), src->GetPitch(plane), layout_->plane_width(i, from.width),
                           layout_->plane_height(i, from.height));
      unsigned char* out_base = dst->GetWritePtr(plane);
      const Grid out = grid(out_base, dst->GetPitch(plane), layout_->plane_width(i, vi.width),
                            layout_->plane_height(i, vi.height));
      // The cast is sound because this memory came from GetWritePtr; Grid holds a const pointer to
      // serve both sides.
      auto* out_top = const_cast<unsigned char*>(out.top);
      for (int y = 0; y < out.height; ++y) {
        unsigned char* row = out_top + y * out.pitch;
        for (int x = 0; x < out.width; ++x) {
          // The stored sample seen at (x, y) once turned.
          int sx = x, sy = y;
          // With a 4x2 source at 90, the output is 2x4: (0, 0) reads source (3, 0), the top right
          // corner, and (1, 3) reads (0, 1), the bottom left.
          switch (degrees_) {
            case 90: sx = in.width - 1 - y; sy = x; break;
            case 180: sx = in.width - 1 - x; sy = in.height - 1 - y; break;
            case 270: sx = y; sy = in.height - 1 - x; break;
            default: break;
          }
          std::memcpy(row + std::ptrdiff_t{x} * bytes, in.top + sy * in.pitch + std::ptrdiff_t{sx} * bytes, bytes);
        }
      }
    }
    return dst;
  }

 private:
  bool quarter() const { return degrees_ == 90 || degrees_ == 270; }
  Grid grid(const unsigned char* base, int pitch, int width, int height) const {
    // With height 3 and pitch 16, top is base + 32 and the step is -16.
    if (layout_->bottom_up) return {base + std::ptrdiff_t{height - 1} * pitch, -std::ptrdiff_t{pitch}, width, height};
    return {base, pitch, width, height};
  }

  int degrees_;
  const PixelLayout* layout_ = nullptr;
};

// The 4:4:4 format of a YUV format's depth.
int full_chroma(const VideoInfo& vi) {
  switch (vi.BitsPerComponent()) {
    case 10: return CS_YUV444P10;
    case 12: return CS_YUV444P12;
    case 14: return CS_YUV444P14;
    case 16: return CS_YUV444P16;
    default: return CS_YV24;
  }
}

}  // namespace

PClip turn_clip(const PClip& clip, int degrees, const Colour& yuv) {
  if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270)
    throw std::invalid_argument("a clip turns by 0, 90, 180 or 270 degrees, not " + std::to_string(degrees));
  if (degrees == 0) return clip;
  const VideoInfo& vi = clip->GetVideoInfo();
  const PixelLayout* layout = vi.Layout();
  bool uneven = false;
  // An unknown layout leaves this false, so the TurnClip constructor is what refuses the format.
  for (int i = 0; layout && i < layout->num_planes; ++i)
    uneven |= layout->planes[i].log2_w != layout->planes[i].log2_h;
  // A half turn keeps each plane's size, so uneven chroma needs no conversion there.
  if ((degrees == 90 || degrees == 270) && uneven) {
    const PClip turned = new TurnClip(convert_clip(clip, full_chroma(vi), yuv), degrees);
    return convert_clip(turned, vi.pixel_type, yuv);
  }
  return new TurnClip(clip, degrees);
}

}  // namespace vorlix::media
