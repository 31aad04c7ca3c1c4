// RGB24 <-> 4:2:0 conversion with zimg, in the clip's matrix, range and
// chroma siting.
//
// Pictures and masks are full-range BT.601 with centred chroma (the JPEG
// convention, Y4M's default 420jpeg siting): black stays 0 and white 255,
// and a grey (R = G = B) has Y equal to it and U = V = 128. Luma is never
// resampled (the same size on both sides), so the luma of any picture is
// exactly its matrix product; only chroma goes through zimg's resizer,
// bilinear. zimg runs its portable C code (ZIMG_CPU_NONE), so the bytes do
// not depend on which SIMD paths the machine has.
#include "media/convert.h"

#include <zimg.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "media/raw_planes.h"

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

// Planar 8-bit planes of one picture in zimg-aligned memory.
struct Planes {
  int count = 0;
  int width[3] = {}, height[3] = {};
  std::ptrdiff_t stride[3] = {};
  AlignedBuffer data[3];
};

// zimg's planes for a width x height picture of `layout`: one per component,
// in channel order, each of its frame plane's size.
Planes make_planes(const PixelLayout& layout, int width, int height) {
  Planes p;
  p.count = layout.num_components;
  for (int i = 0; i < p.count; ++i) {
    const int plane = layout.components[i].plane;
    p.width[i] = layout.plane_width(plane, width);
    p.height[i] = layout.plane_height(plane, height);
    p.stride[i] = static_cast<std::ptrdiff_t>(round_up(static_cast<std::size_t>(p.width[i])));
    p.data[i] = aligned_buffer(static_cast<std::size_t>(p.stride[i]) * p.height[i]);
  }
  return p;
}

// The frame plane that holds component i of a planar layout.
int selector_of(const PixelLayout& layout, int i) { return layout.planes[layout.components[i].plane].selector; }

class ConvertClip : public GenericVideoFilter {
 public:
  ConvertClip(PClip clip, int pixel_type, const Colour& colour, bool mask)
      : GenericVideoFilter(std::move(clip)), mask_(mask) {
    const int from = vi.pixel_type;
    vi.pixel_type = pixel_type;
    to_yuv_ = vi.IsYV12();
    if (!((from == CS_BGR24 && to_yuv_) || ((from == CS_YV12 || from == CS_I420) && (to_yuv_ || vi.IsRGB24()))))
      throw std::runtime_error("cannot convert " + FormatName(from) + " to " + FormatName(pixel_type));
    planes_only_ = from != CS_BGR24 && to_yuv_;
    if (planes_only_) return;
    yuv_ = FindPixelLayout(to_yuv_ ? pixel_type : from);
    rgb_ = FindPixelLayout(CS_BGR24);

    zimg_image_format rgb, yuv;
    zimg_image_format_default(&rgb, ZIMG_API_VERSION);
    zimg_image_format_default(&yuv, ZIMG_API_VERSION);
    for (zimg_image_format* f : {&rgb, &yuv}) {
      f->width = static_cast<unsigned>(padded_width());
      f->height = static_cast<unsigned>(padded_height());
      f->pixel_type = ZIMG_PIXEL_BYTE;
      f->depth = 8;
      f->pixel_range = ZIMG_RANGE_FULL;
      f->chroma_location = ZIMG_CHROMA_CENTER;
    }
    rgb.color_family = ZIMG_COLOR_RGB;
    rgb.matrix_coefficients = ZIMG_MATRIX_RGB;
    yuv.color_family = ZIMG_COLOR_YUV;
    // zimg numbers matrices as H.273 does; its chroma locations are FFmpeg's
    // less one (both start from left-sited).
    yuv.matrix_coefficients = static_cast<zimg_matrix_coefficients_e>(colour.matrix);
    yuv.pixel_range = colour.range == kRangeLimited ? ZIMG_RANGE_LIMITED : ZIMG_RANGE_FULL;
    yuv.chroma_location = static_cast<zimg_chroma_location_e>(colour.chroma_location - 1);
    const PixelPlane& chroma = yuv_->planes[yuv_->components[1].plane];
    yuv.subsample_w = static_cast<unsigned>(chroma.log2_w);
    yuv.subsample_h = static_cast<unsigned>(chroma.log2_h);

    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.resample_filter_uv = ZIMG_RESIZE_BILINEAR;
    params.dither_type = ZIMG_DITHER_NONE;
    params.cpu_type = ZIMG_CPU_NONE;

    graph_.reset(to_yuv_ ? zimg_filter_graph_build(&rgb, &yuv, &params) : zimg_filter_graph_build(&yuv, &rgb, &params));
    if (!graph_) throw std::runtime_error("cannot set up the colour conversion: " + zimg_error());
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
    // row repeated, and cut back: a 4:2:0 frame of odd size keeps the chroma
    // planes of the size rounded down.
    Planes rgb = make_planes(*rgb_, padded_width(), padded_height());
    Planes yuv = make_planes(*yuv_, padded_width(), padded_height());
    if (to_yuv_) {
      deinterleave(src, rgb);
      for (int i = 0; i < 3; ++i) repeat_edges(rgb, i, vi.width, vi.height);
      run(rgb, yuv);
      if (mask_) keep_lit_in_yuv(rgb, yuv);
      for (int i = 0; i < yuv.count; ++i) {
        const int plane = selector_of(*yuv_, i);
        env->BitBlt(dst->GetWritePtr(plane), dst->GetPitch(plane), yuv.data[i].get(),
                    static_cast<int>(yuv.stride[i]), dst->GetRowSize(plane), dst->GetHeight(plane));
      }
    } else {
      for (int i = 0; i < yuv.count; ++i) {
        const int plane = selector_of(*yuv_, i);
        env->BitBlt(yuv.data[i].get(), static_cast<int>(yuv.stride[i]), src->GetReadPtr(plane),
                    src->GetPitch(plane), src->GetRowSize(plane), src->GetHeight(plane));
        repeat_edges(yuv, i, src->GetRowSize(plane), src->GetHeight(plane));
      }
      run(yuv, rgb);
      if (mask_) keep_lit_in_rgb(yuv, rgb);
      interleave(rgb, dst);
    }
    return dst;
  }

 private:
  int padded_width() const { return vi.width + (vi.width & 1); }
  int padded_height() const { return vi.height + (vi.height & 1); }

  // Fills plane i beyond the first w x h samples with copies of its last
  // column and row. A plane with no samples (the chroma of a picture one
  // pixel wide or high) becomes neutral grey.
  static void repeat_edges(Planes& p, int i, int w, int h) {
    unsigned char* base = p.data[i].get();
    if (w <= 0 || h <= 0) {
      std::memset(base, 128, static_cast<std::size_t>(p.stride[i]) * p.height[i]);
      return;
    }
    for (int y = 0; y < h; ++y) {
      unsigned char* row = base + y * p.stride[i];
      for (int x = w; x < p.width[i]; ++x) row[x] = row[w - 1];
    }
    for (int y = h; y < p.height[i]; ++y)
      std::memcpy(base + y * p.stride[i], base + (h - 1) * p.stride[i], static_cast<std::size_t>(p.width[i]));
  }

  // A mask pixel lit in one format is lit in the other, also where the matrix
  // rounds it to 0 (a blue of 1 has a luma of 0.114).
  void keep_lit_in_yuv(const Planes& rgb, Planes& yuv) const {
    for (int y = 0; y < vi.height; ++y) {
      const unsigned char* b = rgb.data[2].get() + y * rgb.stride[2];
      unsigned char* l = yuv.data[0].get() + y * yuv.stride[0];
      for (int x = 0; x < vi.width; ++x)
        if (b[x] != 0 && l[x] == 0) l[x] = 1;
    }
  }
  void keep_lit_in_rgb(const Planes& yuv, Planes& rgb) const {
    for (int y = 0; y < vi.height; ++y) {
      const unsigned char* l = yuv.data[0].get() + y * yuv.stride[0];
      unsigned char* b = rgb.data[2].get() + y * rgb.stride[2];
      for (int x = 0; x < vi.width; ++x)
        if (l[x] != 0 && b[x] == 0) b[x] = 1;
    }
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
    for (int i = 0; i < 3; ++i) {
      src.plane[i].data = in.data[i].get();
      src.plane[i].stride = in.stride[i];
      src.plane[i].mask = ZIMG_BUFFER_MAX;
      dst.plane[i].data = out.data[i].get();
      dst.plane[i].stride = out.stride[i];
      dst.plane[i].mask = ZIMG_BUFFER_MAX;
    }
    AlignedBuffer tmp = aligned_buffer(tmp_size_);
    if (zimg_filter_graph_process(graph_.get(), &src, &dst, tmp.get(), nullptr, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("colour conversion failed: " + zimg_error());
  }

  bool mask_;
  bool to_yuv_ = false;
  bool planes_only_ = false;
  const PixelLayout* yuv_ = nullptr;  // the YUV side's layout
  const PixelLayout* rgb_ = nullptr;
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
