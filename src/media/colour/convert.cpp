// Conversion between the colour formats with zimg (RGB24, planar RGB, planar
// YUV of any subsampling, grey, at any depth), in the clip's matrix, range
// and chroma siting.
//
// Pictures and masks are full-range BT.601 with centred chroma (the JPEG
// convention, Y4M's default 420jpeg siting): black stays 0 and white 255,
// and a grey (R = G = B) has Y equal to it and U = V = 128. Luma is never
// resampled (the same size on both sides), so the luma of any picture is
// exactly its matrix product; only chroma goes through zimg's resizer,
// bilinear. zimg runs its portable C code (ZIMG_CPU_NONE), so the bytes do
// not depend on which SIMD paths the machine has.
#include "media/colour/convert.h"

#include <zimg.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "media/colour/raw_planes.h"

namespace vorlix::media {
namespace {

constexpr std::size_t kAlign = 64;  // zimg wants 32 (64 in its AVX-512 mode)

struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<unsigned char[], AlignedFree>;

std::size_t round_up(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

AlignedBuffer aligned_buffer(std::size_t size) {
  void* p = std::aligned_alloc(kAlign, round_up(size ? size : 1));
  if (!p) throw std::bad_alloc();
  return AlignedBuffer(static_cast<unsigned char*>(p));
}

std::string zimg_error() {
  char text[512] = {};
  zimg_get_last_error(text, sizeof text);
  return text;
}

struct GraphFree {
  void operator()(zimg_filter_graph* g) const { zimg_filter_graph_free(g); }
};

// The planes of one picture in zimg-aligned memory, in zimg's order (Y, U, V;
// R, G, B; grey alone), `bytes` per sample.
struct Planes {
  int count = 0;
  int bytes = 1;
  int width[3] = {}, height[3] = {};
  std::ptrdiff_t stride[3] = {};
  AlignedBuffer data[3];
};

// The layout's component that zimg's plane i holds: YUV and grey in channel
// order; RGB reversed, as the layouts keep blue first.
int component_of_plane(const PixelLayout& layout, int i) { return layout.rgb ? 2 - i : i; }

// zimg's planes for a width x height picture of `layout`, each of its frame
// plane's size.
Planes make_planes(const PixelLayout& layout, int width, int height) {
  Planes p;
  p.count = layout.num_components;
  p.bytes = layout.bytes_per_sample;
  for (int i = 0; i < p.count; ++i) {
    const int plane = layout.components[component_of_plane(layout, i)].plane;
    p.width[i] = layout.plane_width(plane, width);
    p.height[i] = layout.plane_height(plane, height);
    p.stride[i] = static_cast<std::ptrdiff_t>(round_up(static_cast<std::size_t>(p.width[i]) * p.bytes));
    p.data[i] = aligned_buffer(static_cast<std::size_t>(p.stride[i]) * p.height[i]);
  }
  return p;
}

// The frame plane that holds what zimg's plane i holds.
int selector_of(const PixelLayout& layout, int i) {
  return layout.planes[layout.components[component_of_plane(layout, i)].plane].selector;
}

// Packed RGB24 is taken apart into planes; every other layout is planar.
bool packed(const PixelLayout& layout) { return layout.num_planes < layout.num_components; }

unsigned sample_at(const Planes& p, int i, int x, int y) {
  const unsigned char* s = p.data[i].get() + y * p.stride[i] + x * p.bytes;
  return p.bytes == 1 ? s[0] : s[0] | (unsigned{s[1]} << 8);
}

void set_sample(Planes& p, int i, int x, int y, unsigned v) {
  unsigned char* d = p.data[i].get() + y * p.stride[i] + x * p.bytes;
  d[0] = static_cast<unsigned char>(v & 0xFF);
  if (p.bytes == 2) d[1] = static_cast<unsigned char>(v >> 8);
}

zimg_color_family_e family_of(const PixelLayout& layout) {
  if (layout.rgb) return ZIMG_COLOR_RGB;
  return layout.num_components == 1 ? ZIMG_COLOR_GREY : ZIMG_COLOR_YUV;
}

class ConvertClip : public GenericVideoFilter {
 public:
  ConvertClip(PClip clip, int pixel_type, const Colour& colour, bool mask)
      : GenericVideoFilter(std::move(clip)), mask_(mask) {
    const int from = vi.pixel_type;
    vi.pixel_type = pixel_type;
    from_ = FindPixelLayout(from);
    to_ = FindPixelLayout(pixel_type);
    // Packed formats other than RGB24 (RGB32, YUY2) are not taken apart.
    const auto convertible = [](const PixelLayout* l) {
      return l && (l->pixel_type == CS_BGR24 || !packed(*l)) && (l->num_components == 1 || l->num_components == 3);
    };
    if (!convertible(from_) || !convertible(to_))
      throw std::runtime_error("cannot convert " + FormatName(from) + " to " + FormatName(pixel_type));
    // YV12 and I420 differ only in where U and V lie.
    planes_only_ = vi.IsYV12() && (from == CS_YV12 || from == CS_I420);
    if (planes_only_) return;

    zimg_image_format in, out;
    describe(*from_, colour, &in);
    describe(*to_, colour, &out);

    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.resample_filter_uv = ZIMG_RESIZE_BILINEAR;
    params.dither_type = ZIMG_DITHER_NONE;
    params.cpu_type = ZIMG_CPU_NONE;

    graph_.reset(zimg_filter_graph_build(&in, &out, &params));
    if (!graph_)
      throw std::runtime_error("cannot convert " + FormatName(from) + " to " + FormatName(pixel_type) + ": " +
                               zimg_error());
    if (zimg_filter_graph_get_tmp_size(graph_.get(), &tmp_size_) != 0)
      throw std::runtime_error("cannot set up the colour conversion: " + zimg_error());
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame src = child->GetFrame(n, env);
    PVideoFrame dst = env->NewVideoFrame(vi);
    if (planes_only_) {
      const PixelLayout& layout = *vi.Layout();
      for (int i = 0; i < layout.num_planes; ++i) {
        const int plane = layout.planes[i].selector;
        env->BitBlt(dst->GetWritePtr(plane), dst->GetPitch(plane), src->GetReadPtr(plane), src->GetPitch(plane),
                    dst->GetRowSize(plane), dst->GetHeight(plane));
      }
      return dst;
    }
    // zimg works on planar, aligned, top-row-first pictures; the graph is
    // shared by every thread, each call bringing its own buffers.
    // An odd size is converted at the next even size, its last column and
    // row repeated, and cut back: a subsampled frame of odd size keeps the
    // chroma planes of the size rounded down.
    Planes in = make_planes(*from_, padded_width(), padded_height());
    Planes out = make_planes(*to_, padded_width(), padded_height());
    if (packed(*from_)) {
      deinterleave(src, in);
      for (int i = 0; i < 3; ++i) repeat_edges(in, i, vi.width, vi.height, 8);
    } else {
      for (int i = 0; i < in.count; ++i) {
        const int plane = selector_of(*from_, i);
        env->BitBlt(in.data[i].get(), static_cast<int>(in.stride[i]), src->GetReadPtr(plane), src->GetPitch(plane),
                    src->GetRowSize(plane), src->GetHeight(plane));
        repeat_edges(in, i, src->GetRowSize(plane) / in.bytes, src->GetHeight(plane), from_->bits_per_sample);
      }
    }
    run(in, out);
    if (mask_) keep_lit(in, out);
    if (packed(*to_)) {
      interleave(out, dst);
    } else {
      for (int i = 0; i < out.count; ++i) {
        const int plane = selector_of(*to_, i);
        env->BitBlt(dst->GetWritePtr(plane), dst->GetPitch(plane), out.data[i].get(),
                    static_cast<int>(out.stride[i]), dst->GetRowSize(plane), dst->GetHeight(plane));
      }
    }
    return dst;
  }

 private:
  int padded_width() const { return vi.width + (vi.width & 1); }
  int padded_height() const { return vi.height + (vi.height & 1); }

  void describe(const PixelLayout& layout, const Colour& colour, zimg_image_format* f) const {
    zimg_image_format_default(f, ZIMG_API_VERSION);
    f->width = static_cast<unsigned>(padded_width());
    f->height = static_cast<unsigned>(padded_height());
    f->pixel_type = layout.deep() ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE;
    f->depth = static_cast<unsigned>(layout.bits_per_sample);
    f->color_family = family_of(layout);
    f->chroma_location = ZIMG_CHROMA_CENTER;
    if (layout.rgb) {
      f->matrix_coefficients = ZIMG_MATRIX_RGB;
      f->pixel_range = ZIMG_RANGE_FULL;
      return;
    }
    // zimg numbers matrices as H.273 does; its chroma locations are FFmpeg's
    // less one (both start from left-sited).
    f->matrix_coefficients = static_cast<zimg_matrix_coefficients_e>(colour.matrix);
    f->pixel_range = colour.range == kRangeLimited ? ZIMG_RANGE_LIMITED : ZIMG_RANGE_FULL;
    if (layout.num_components == 1) return;
    f->chroma_location = static_cast<zimg_chroma_location_e>(colour.chroma_location - 1);
    const PixelPlane& chroma = layout.planes[layout.components[1].plane];
    f->subsample_w = static_cast<unsigned>(chroma.log2_w);
    f->subsample_h = static_cast<unsigned>(chroma.log2_h);
  }

  // Fills plane i beyond the first w x h samples with copies of its last
  // column and row. A plane with no samples (the chroma of a picture one
  // pixel wide or high) becomes neutral grey.
  static void repeat_edges(Planes& p, int i, int w, int h, int bits) {
    if (w <= 0 || h <= 0) {
      for (int y = 0; y < p.height[i]; ++y)
        for (int x = 0; x < p.width[i]; ++x) set_sample(p, i, x, y, 128u << (bits - 8));
      return;
    }
    unsigned char* base = p.data[i].get();
    const std::size_t b = static_cast<std::size_t>(p.bytes);
    for (int y = 0; y < h; ++y) {
      unsigned char* row = base + y * p.stride[i];
      for (int x = w; x < p.width[i]; ++x) std::memcpy(row + x * b, row + (w - 1) * b, b);
    }
    for (int y = h; y < p.height[i]; ++y)
      std::memcpy(base + y * p.stride[i], base + (h - 1) * p.stride[i], static_cast<std::size_t>(p.width[i]) * b);
  }

  // A mask pixel lit in one format is lit in the other, also where the matrix
  // rounds it to 0 (a blue of 1 has a luma of 0.114): lit is a non-zero first
  // plane sample, blue for RGB24 (zimg's plane 2), G for planar RGB, Y for YUV.
  static int mask_plane(const PixelLayout& l) { return !l.rgb ? 0 : packed(l) ? 2 : 1; }
  void keep_lit(const Planes& in, Planes& out) const {
    const int pi = mask_plane(*from_), po = mask_plane(*to_);
    for (int y = 0; y < vi.height; ++y)
      for (int x = 0; x < vi.width; ++x)
        if (sample_at(in, pi, x, y) != 0 && sample_at(out, po, x, y) == 0) set_sample(out, po, x, y, 1);
  }

  // RGB24 frames are stored bottom row first, B, G, R per pixel.
  void deinterleave(const PVideoFrame& src, Planes& rgb) const {
    const RawPlane packed = rgb24_rows(*src);
    for (int y = 0; y < vi.height; ++y) {
      const unsigned char* s = packed.row(y);
      unsigned char* r = rgb.data[0].get() + y * rgb.stride[0];
      unsigned char* g = rgb.data[1].get() + y * rgb.stride[1];
      unsigned char* b = rgb.data[2].get() + y * rgb.stride[2];
      for (int x = 0; x < vi.width; ++x) {
        b[x] = s[3 * x];
        g[x] = s[3 * x + 1];
        r[x] = s[3 * x + 2];
      }
    }
  }

  void interleave(const Planes& rgb, const PVideoFrame& dst) const {
    const RawPlane packed = rgb24_rows(*dst);
    for (int y = 0; y < vi.height; ++y) {
      unsigned char* d = packed.row(y);
      const unsigned char* r = rgb.data[0].get() + y * rgb.stride[0];
      const unsigned char* g = rgb.data[1].get() + y * rgb.stride[1];
      const unsigned char* b = rgb.data[2].get() + y * rgb.stride[2];
      for (int x = 0; x < vi.width; ++x) {
        d[3 * x] = b[x];
        d[3 * x + 1] = g[x];
        d[3 * x + 2] = r[x];
      }
    }
  }

  // The RGB24 side's one plane, top row first.
  RawPlane rgb24_rows(const VideoFrame& frame) const {
    VideoInfo rgb = vi;
    rgb.pixel_type = CS_BGR24;
    RawPlanes planes;
    if (!raw_planes(frame, rgb, &planes)) throw std::runtime_error("colour conversion: a frame is smaller than its clip");
    return planes.plane[0];
  }

  void run(const Planes& in, Planes& out) const {
    zimg_image_buffer_const src;
    zimg_image_buffer dst;
    std::memset(&src, 0, sizeof src);
    std::memset(&dst, 0, sizeof dst);
    src.version = ZIMG_API_VERSION;
    dst.version = ZIMG_API_VERSION;
    for (int i = 0; i < in.count; ++i) {
      src.plane[i].data = in.data[i].get();
      src.plane[i].stride = in.stride[i];
      src.plane[i].mask = ZIMG_BUFFER_MAX;
    }
    for (int i = 0; i < out.count; ++i) {
      dst.plane[i].data = out.data[i].get();
      dst.plane[i].stride = out.stride[i];
      dst.plane[i].mask = ZIMG_BUFFER_MAX;
    }
    AlignedBuffer tmp = aligned_buffer(tmp_size_);
    if (zimg_filter_graph_process(graph_.get(), &src, &dst, tmp.get(), nullptr, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("colour conversion failed: " + zimg_error());
  }

  bool mask_;
  bool planes_only_ = false;
  const PixelLayout* from_ = nullptr;
  const PixelLayout* to_ = nullptr;
  std::unique_ptr<zimg_filter_graph, GraphFree> graph_;
  std::size_t tmp_size_ = 0;
};

}  // namespace

PClip convert_clip(const PClip& clip, int pixel_type, const Colour& yuv) {
  if (clip->GetVideoInfo().pixel_type == pixel_type) return clip;
  return new ConvertClip(clip, pixel_type, yuv, false);
}

PClip convert_mask_clip(const PClip& clip, int pixel_type) {
  if (clip->GetVideoInfo().pixel_type == pixel_type) return clip;
  return new ConvertClip(clip, pixel_type, picture_colour(), true);
}

}  // namespace vorlix::media
