// The frame-server API as a plugin sees it: argument values, clips, frames,
// video formats and the script environment. Self-contained and dependency-free:
// the plugin and the frame server both compile it, and nothing else crosses
// between them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Types that cross the plugin boundary keep default visibility even when the
// plugin is built with hidden visibility, so that exceptions and RTTI match.
#define VORLIX_API __attribute__((visibility("default")))

enum { AVISYNTH_INTERFACE_VERSION = 2 };

class IClip;
class VideoFrame;
class AVSValue;
class IScriptEnvironment;

// ---------------------------------------------------------------------------
// Colour formats
// ---------------------------------------------------------------------------
// The values of this API's family: a 2.5-generation plugin knows RGB24, RGB32,
// YUY2, YV12 and I420 and sees them exactly as before; the deeper planar
// formats carry their subsampling and sample depth in bit fields, as later
// frame servers of the family define them.
enum : int {
  CS_BGR = 1 << 28,
  CS_YUV = 1 << 29,
  CS_INTERLEAVED = 1 << 30,
  CS_PLANAR = static_cast<int>(1u << 31),

  CS_Shift_Sub_Width = 0,
  CS_Shift_Sub_Height = 8,
  CS_Shift_Sample_Bits = 16,

  CS_Sub_Width_Mask = 7 << CS_Shift_Sub_Width,
  CS_Sub_Width_1 = 3 << CS_Shift_Sub_Width,  // 4:4:4
  CS_Sub_Width_2 = 0 << CS_Shift_Sub_Width,  // 4:2:0, 4:2:2
  CS_VPlaneFirst = 1 << 3,                   // YV12, YV16, YV24 and the deeper ones
  CS_UPlaneFirst = 1 << 4,                   // I420
  CS_Sub_Height_Mask = 7 << CS_Shift_Sub_Height,
  CS_Sub_Height_1 = 3 << CS_Shift_Sub_Height,  // 4:2:2, 4:4:4
  CS_Sub_Height_2 = 0 << CS_Shift_Sub_Height,  // 4:2:0

  CS_Sample_Bits_Mask = 7 << CS_Shift_Sample_Bits,
  CS_Sample_Bits_8 = 0 << CS_Shift_Sample_Bits,
  CS_Sample_Bits_10 = 5 << CS_Shift_Sample_Bits,
  CS_Sample_Bits_12 = 6 << CS_Shift_Sample_Bits,
  CS_Sample_Bits_14 = 7 << CS_Shift_Sample_Bits,
  CS_Sample_Bits_16 = 1 << CS_Shift_Sample_Bits,

  CS_RGB_TYPE = 1 << 0,
  CS_RGBA_TYPE = 1 << 1,

  CS_UNKNOWN = 0,
  CS_BGR24 = CS_RGB_TYPE | CS_BGR | CS_INTERLEAVED,   // 0x50000001
  CS_BGR32 = CS_RGBA_TYPE | CS_BGR | CS_INTERLEAVED,  // 0x50000002
  CS_YUY2 = (1 << 2) | CS_YUV | CS_INTERLEAVED,       // 0x60000004

  CS_GENERIC_YUV420 = CS_PLANAR | CS_YUV | CS_VPlaneFirst | CS_Sub_Height_2 | CS_Sub_Width_2,
  CS_GENERIC_YUV422 = CS_PLANAR | CS_YUV | CS_VPlaneFirst | CS_Sub_Height_1 | CS_Sub_Width_2,
  CS_GENERIC_YUV444 = CS_PLANAR | CS_YUV | CS_VPlaneFirst | CS_Sub_Height_1 | CS_Sub_Width_1,
  CS_GENERIC_Y = CS_PLANAR | CS_INTERLEAVED | CS_YUV,  // luma only
  CS_GENERIC_RGBP = CS_PLANAR | CS_BGR | CS_RGB_TYPE,  // planes G, B, R

  CS_YV12 = CS_GENERIC_YUV420 | CS_Sample_Bits_8,  // 0xA0000008
  CS_I420 = CS_PLANAR | CS_YUV | CS_Sample_Bits_8 | CS_UPlaneFirst | CS_Sub_Height_2 | CS_Sub_Width_2,  // 0xA0000010
  CS_YV16 = CS_GENERIC_YUV422 | CS_Sample_Bits_8,
  CS_YV24 = CS_GENERIC_YUV444 | CS_Sample_Bits_8,
  CS_Y8 = CS_GENERIC_Y | CS_Sample_Bits_8,

  CS_YUV420P10 = CS_GENERIC_YUV420 | CS_Sample_Bits_10,
  CS_YUV420P12 = CS_GENERIC_YUV420 | CS_Sample_Bits_12,
  CS_YUV420P14 = CS_GENERIC_YUV420 | CS_Sample_Bits_14,
  CS_YUV420P16 = CS_GENERIC_YUV420 | CS_Sample_Bits_16,
  CS_YUV422P10 = CS_GENERIC_YUV422 | CS_Sample_Bits_10,
  CS_YUV422P12 = CS_GENERIC_YUV422 | CS_Sample_Bits_12,
  CS_YUV422P14 = CS_GENERIC_YUV422 | CS_Sample_Bits_14,
  CS_YUV422P16 = CS_GENERIC_YUV422 | CS_Sample_Bits_16,
  CS_YUV444P10 = CS_GENERIC_YUV444 | CS_Sample_Bits_10,
  CS_YUV444P12 = CS_GENERIC_YUV444 | CS_Sample_Bits_12,
  CS_YUV444P14 = CS_GENERIC_YUV444 | CS_Sample_Bits_14,
  CS_YUV444P16 = CS_GENERIC_YUV444 | CS_Sample_Bits_16,
  CS_Y10 = CS_GENERIC_Y | CS_Sample_Bits_10,
  CS_Y12 = CS_GENERIC_Y | CS_Sample_Bits_12,
  CS_Y14 = CS_GENERIC_Y | CS_Sample_Bits_14,
  CS_Y16 = CS_GENERIC_Y | CS_Sample_Bits_16,

  CS_RGBP = CS_GENERIC_RGBP | CS_Sample_Bits_8,
  CS_RGBP8 = CS_RGBP,
  CS_RGBP10 = CS_GENERIC_RGBP | CS_Sample_Bits_10,
  CS_RGBP12 = CS_GENERIC_RGBP | CS_Sample_Bits_12,
  CS_RGBP14 = CS_GENERIC_RGBP | CS_Sample_Bits_14,
  CS_RGBP16 = CS_GENERIC_RGBP | CS_Sample_Bits_16,
};

// Plane selectors for the per-plane frame accessors. 0 is the frame's first
// (or only) plane, so the default argument reaches Y of a planar frame. A
// planar RGB frame's planes G, B and R sit where Y, U and V do.
enum { PLANAR_Y = 1 << 0, PLANAR_U = 1 << 1, PLANAR_V = 1 << 2, PLANAR_R = 1 << 5, PLANAR_G = 1 << 6, PLANAR_B = 1 << 7 };

// The frame's plane slot a selector reaches: 0 (Y, G, or the packed plane),
// 1 (U, B) or 2 (V, R).
constexpr int PlaneSlot(int selector) {
  return selector == PLANAR_U || selector == PLANAR_B ? 1 : selector == PLANAR_V || selector == PLANAR_R ? 2 : 0;
}

// ---------------------------------------------------------------------------
// Pixel layouts
// ---------------------------------------------------------------------------
// One description per colour format, after libavutil's pixel-format
// descriptors: whatever makes, checks, reads or writes frames works out a
// format's planes and samples from its entry, so a new format is one entry
// plus what is truly new about it.
//
//   RGB24   one plane, bottom picture row first:  B G R B G R ...
//           components B, G, R: plane 0, step 3, offsets 0, 1, 2
//   YV12    planes Y, V, U in the buffer (I420: Y, U, V), U and V at half the
//           width and height; each component alone on its plane, step 1
//   YV16, YV24 and the deeper YUV formats: planes Y, V, U, chroma at half
//           the width (4:2:2) or at full size (4:4:4); Y8..Y16 luma alone
//   RGBP    planes G, B, R in the buffer, top row first; components B, G, R,
//           the channel order of RGB24
// Samples of more than 8 bits are 16-bit little-endian words (step 2), the
// value in the low bits.

constexpr int kMaxPlanes = 3;
constexpr int kMaxComponents = 4;

struct PixelPlane {
  int selector;        // the accessors' plane argument: PLANAR_Y (or 0), PLANAR_U, PLANAR_V
  const char* name;    // in messages: "Y", "U", "V", or "packed" for a packed format's one plane
  int log2_w, log2_h;  // subsampling: the plane is width >> log2_w samples by height >> log2_h rows
  int pixel_bytes;     // bytes from one sample position of a row to the next
};

struct PixelComponent {
  int plane;   // index into PixelLayout::planes
  int step;    // bytes from one sample of this component to its next in a row
  int offset;  // bytes from the start of a row to the component's first sample
};

struct PixelLayout {
  int pixel_type;
  const char* name;        // as messages print the format
  bool rgb;                // colour components R, G, B (in the format's order); otherwise Y, U, V
  bool bottom_up;          // buffer row 0 is the picture's bottom row
  int bytes_per_sample;    // 1; samples deeper than 8 bits take a 16-bit little-endian word
  int bits_per_sample;
  int num_planes;
  PixelPlane planes[kMaxPlanes];  // in the order they lie in a frame's buffer, the first plane first
  int num_components;
  PixelComponent components[kMaxComponents];  // in channel order

  bool deep() const { return bytes_per_sample > 1; }
  int max_value() const { return (1 << bits_per_sample) - 1; }
  int plane_width(int plane, int width) const { return width >> planes[plane].log2_w; }
  int plane_height(int plane, int height) const { return height >> planes[plane].log2_h; }
  // In 64 bits: a packed row of a huge width overflows an int.
  int64_t plane_row_size(int plane, int width) const {
    return int64_t{plane_width(plane, width)} * planes[plane].pixel_bytes;
  }
  // The plane that `selector` reaches, or -1 when the format has none there.
  // The accessors reach planes by slot: PLANAR_Y, PLANAR_G and 0 the first,
  // PLANAR_U and PLANAR_B the second, PLANAR_V and PLANAR_R the third.
  int plane_index(int selector) const {
    const int slot = PlaneSlot(selector);
    if (slot == 0) return 0;
    for (int i = 0; i < num_planes; ++i)
      if (PlaneSlot(planes[i].selector) == slot) return i;
    return -1;
  }
};

namespace layout_detail {
// Planes Y, V, U (or Y, U, V); components Y, U, V.
constexpr PixelLayout planar_yuv(int pixel_type, const char* name, int log2_w, int log2_h, int bits,
                                 bool u_first = false) {
  const int bytes = bits > 8 ? 2 : 1;
  PixelLayout l{.pixel_type = pixel_type, .name = name, .rgb = false, .bottom_up = false, .bytes_per_sample = bytes,
                .bits_per_sample = bits, .num_planes = 3,
                .planes = {{PLANAR_Y, "Y", 0, 0, bytes}, {PLANAR_V, "V", log2_w, log2_h, bytes},
                           {PLANAR_U, "U", log2_w, log2_h, bytes}},
                .num_components = 3, .components = {{0, bytes, 0}, {2, bytes, 0}, {1, bytes, 0}}};
  if (u_first) {
    std::swap(l.planes[1], l.planes[2]);
    l.components[1].plane = 1;
    l.components[2].plane = 2;
  }
  return l;
}

constexpr PixelLayout grey(int pixel_type, const char* name, int bits) {
  const int bytes = bits > 8 ? 2 : 1;
  return {.pixel_type = pixel_type, .name = name, .rgb = false, .bottom_up = false, .bytes_per_sample = bytes,
          .bits_per_sample = bits, .num_planes = 1, .planes = {{PLANAR_Y, "Y", 0, 0, bytes}},
          .num_components = 1, .components = {{0, bytes, 0}}};
}

constexpr PixelLayout planar_rgb(int pixel_type, const char* name, int bits) {
  const int bytes = bits > 8 ? 2 : 1;
  return {.pixel_type = pixel_type, .name = name, .rgb = true, .bottom_up = false, .bytes_per_sample = bytes,
          .bits_per_sample = bits, .num_planes = 3,
          .planes = {{PLANAR_G, "G", 0, 0, bytes}, {PLANAR_B, "B", 0, 0, bytes}, {PLANAR_R, "R", 0, 0, bytes}},
          .num_components = 3, .components = {{1, bytes, 0}, {0, bytes, 0}, {2, bytes, 0}}};
}
}  // namespace layout_detail

// planes: {selector, name, log2_w, log2_h, pixel_bytes}; components: {plane, step, offset}
inline constexpr PixelLayout kPixelLayouts[] = {
    {.pixel_type = CS_BGR24, .name = "RGB24", .rgb = true, .bottom_up = true, .bytes_per_sample = 1,
     .bits_per_sample = 8, .num_planes = 1, .planes = {{0, "packed", 0, 0, 3}},
     .num_components = 3, .components = {{0, 3, 0}, {0, 3, 1}, {0, 3, 2}}},
    {.pixel_type = CS_BGR32, .name = "RGB32", .rgb = true, .bottom_up = true, .bytes_per_sample = 1,
     .bits_per_sample = 8, .num_planes = 1, .planes = {{0, "packed", 0, 0, 4}},
     .num_components = 4, .components = {{0, 4, 0}, {0, 4, 1}, {0, 4, 2}, {0, 4, 3}}},
    // Two pixels share a U and a V sample: Y U Y V, Y at steps of 2, U and V of 4.
    {.pixel_type = CS_YUY2, .name = "YUY2", .rgb = false, .bottom_up = false, .bytes_per_sample = 1,
     .bits_per_sample = 8, .num_planes = 1, .planes = {{0, "packed", 0, 0, 2}},
     .num_components = 3, .components = {{0, 2, 0}, {0, 4, 1}, {0, 4, 3}}},
    layout_detail::planar_yuv(CS_YV12, "YV12", 1, 1, 8),
    layout_detail::planar_yuv(CS_I420, "I420", 1, 1, 8, true),
    layout_detail::planar_yuv(CS_YV16, "YV16", 1, 0, 8),
    layout_detail::planar_yuv(CS_YV24, "YV24", 0, 0, 8),
    layout_detail::grey(CS_Y8, "Y8", 8),
    layout_detail::planar_yuv(CS_YUV420P10, "YUV420P10", 1, 1, 10),
    layout_detail::planar_yuv(CS_YUV420P12, "YUV420P12", 1, 1, 12),
    layout_detail::planar_yuv(CS_YUV420P14, "YUV420P14", 1, 1, 14),
    layout_detail::planar_yuv(CS_YUV420P16, "YUV420P16", 1, 1, 16),
    layout_detail::planar_yuv(CS_YUV422P10, "YUV422P10", 1, 0, 10),
    layout_detail::planar_yuv(CS_YUV422P12, "YUV422P12", 1, 0, 12),
    layout_detail::planar_yuv(CS_YUV422P14, "YUV422P14", 1, 0, 14),
    layout_detail::planar_yuv(CS_YUV422P16, "YUV422P16", 1, 0, 16),
    layout_detail::planar_yuv(CS_YUV444P10, "YUV444P10", 0, 0, 10),
    layout_detail::planar_yuv(CS_YUV444P12, "YUV444P12", 0, 0, 12),
    layout_detail::planar_yuv(CS_YUV444P14, "YUV444P14", 0, 0, 14),
    layout_detail::planar_yuv(CS_YUV444P16, "YUV444P16", 0, 0, 16),
    layout_detail::grey(CS_Y10, "Y10", 10),
    layout_detail::grey(CS_Y12, "Y12", 12),
    layout_detail::grey(CS_Y14, "Y14", 14),
    layout_detail::grey(CS_Y16, "Y16", 16),
    layout_detail::planar_rgb(CS_RGBP, "RGBP", 8),
    layout_detail::planar_rgb(CS_RGBP10, "RGBP10", 10),
    layout_detail::planar_rgb(CS_RGBP12, "RGBP12", 12),
    layout_detail::planar_rgb(CS_RGBP14, "RGBP14", 14),
    layout_detail::planar_rgb(CS_RGBP16, "RGBP16", 16),
};

// The layout of exactly `pixel_type`, or null for a format without one.
inline const PixelLayout* FindPixelLayout(int pixel_type) {
  for (const PixelLayout& layout : kPixelLayouts)
    if (layout.pixel_type == pixel_type) return &layout;
  return nullptr;
}

// The name of a colour format as messages print it; a value without a layout
// is named by its value, so that a message still tells it apart.
inline std::string FormatName(int pixel_type) {
  if (const PixelLayout* layout = FindPixelLayout(pixel_type)) return layout->name;
  std::string hex = "colour format 0x";
  for (int shift = 28; shift >= 0; shift -= 4)
    hex += "0123456789ABCDEF"[(static_cast<unsigned>(pixel_type) >> shift) & 15u];
  return hex;
}

struct VORLIX_API VideoInfo {
  int width = 0;
  int height = 0;
  unsigned fps_numerator = 25;
  unsigned fps_denominator = 1;
  int num_frames = 0;
  int pixel_type = CS_UNKNOWN;
  // Sample aspect ratio carried from the source to the sink; 0/0 is unknown.
  unsigned sar_num = 0;
  unsigned sar_den = 0;

  bool HasVideo() const { return width != 0; }
  bool Is(int cs) const { return (pixel_type & cs) == cs; }
  bool IsRGB() const { return (pixel_type & CS_BGR) != 0; }
  bool IsRGB24() const { return Is(CS_BGR24) && !IsPlanar(); }
  bool IsRGB32() const { return Is(CS_BGR32) && !IsPlanar(); }
  bool IsYUV() const { return (pixel_type & CS_YUV) != 0; }
  bool IsPlanar() const { return (pixel_type & CS_PLANAR) != 0; }
  // True for YV12 and for I420 (both 8-bit planar 4:2:0), and for no deeper
  // or less subsampled format, though their values hold YV12's bits.
  bool IsYV12() const { return pixel_type == CS_YV12 || pixel_type == CS_I420; }
  bool IsYV16() const { return pixel_type == CS_YV16; }
  bool IsYV24() const { return pixel_type == CS_YV24; }
  bool IsY8() const { return pixel_type == CS_Y8; }
  // Luma alone, at any depth.
  bool IsY() const { return IsPlanar() && (pixel_type & CS_INTERLEAVED) != 0 && IsYUV(); }
  bool IsPlanarRGB() const { return IsPlanar() && IsRGB(); }
  // Null for a format without a layout.
  const PixelLayout* Layout() const { return FindPixelLayout(pixel_type); }
  // Bits of one sample of a component: 8, 10, 12, 14 or 16 (8 for a format
  // without a layout).
  int BitsPerComponent() const {
    const PixelLayout* layout = Layout();
    return layout ? layout->bits_per_sample : 8;
  }
  // Bytes one sample takes: 1, or 2 for the 16-bit words of deeper samples.
  int ComponentSize() const {
    const PixelLayout* layout = Layout();
    return layout ? layout->bytes_per_sample : 1;
  }
  int NumComponents() const {
    const PixelLayout* layout = Layout();
    return layout ? layout->num_components : 0;
  }
  // log2 of a plane's subsampling (0 for the first plane and for a selector
  // the format lacks).
  int GetPlaneWidthSubsampling(int selector) const {
    const PixelLayout* layout = Layout();
    const int i = layout ? layout->plane_index(selector) : -1;
    return i < 0 ? 0 : layout->planes[i].log2_w;
  }
  int GetPlaneHeightSubsampling(int selector) const {
    const PixelLayout* layout = Layout();
    const int i = layout ? layout->plane_index(selector) : -1;
    return i < 0 ? 0 : layout->planes[i].log2_h;
  }
  bool Is420() const { return IsPlanar() && !IsY() && IsYUV() && GetPlaneWidthSubsampling(PLANAR_U) == 1 &&
                              GetPlaneHeightSubsampling(PLANAR_U) == 1; }
  bool Is422() const { return IsPlanar() && !IsY() && GetPlaneWidthSubsampling(PLANAR_U) == 1 &&
                              GetPlaneHeightSubsampling(PLANAR_U) == 0 && IsYUV(); }
  bool Is444() const { return IsPlanar() && !IsY() && IsYUV() && Layout() &&
                              GetPlaneWidthSubsampling(PLANAR_U) == 0 && GetPlaneHeightSubsampling(PLANAR_U) == 0; }
  // Bytes per pixel of the first plane (of a luma sample when planar); 1 for
  // a format without a layout.
  int BytesPerPixel() const {
    const PixelLayout* layout = Layout();
    return layout ? layout->planes[0].pixel_bytes : 1;
  }
  int RowSize() const { return width * BytesPerPixel(); }
  void SetFPS(unsigned num, unsigned den) {
    fps_numerator = num;
    fps_denominator = den;
  }
};

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

// Where a plane lies in a frame's buffer.
struct FramePlane {
  std::ptrdiff_t offset = 0;  // bytes from the frame's base pointer
  int pitch = 0;              // bytes from one row to the next (>= row_size)
  int row_size = 0;           // bytes of picture data in a row
  int height = 0;             // rows
};

// A frame: one buffer with up to three planes. A plane its format lacks (U
// and V of a packed frame) is 0 x 0, which tells a packed frame from a planar
// one whose Y plane happens to have the same shape. Frames are made by the frame
// server's allocator (IScriptEnvironment::NewVideoFrame); the allocator may
// derive from this class to attach its own bookkeeping to a frame's release.
class VORLIX_API VideoFrame {
 public:
  VideoFrame(std::shared_ptr<unsigned char> storage, unsigned char* base,
             const FramePlane& y, const FramePlane& u = {}, const FramePlane& v = {})
      : storage_(std::move(storage)), base_(base), planes_{y, u, v} {}
  virtual ~VideoFrame() = default;
  VideoFrame(const VideoFrame&) = delete;
  VideoFrame& operator=(const VideoFrame&) = delete;

  const unsigned char* GetReadPtr(int plane = 0) const { return base_ + p(plane).offset; }
  unsigned char* GetWritePtr(int plane = 0) const { return base_ + p(plane).offset; }
  int GetPitch(int plane = 0) const { return p(plane).pitch; }
  int GetRowSize(int plane = 0) const { return p(plane).row_size; }
  int GetHeight(int plane = 0) const { return p(plane).height; }

 private:
  friend class PVideoFrame;
  const FramePlane& p(int plane) const {
    return planes_[PlaneSlot(plane)];
  }
  void AddRef() const { refcnt_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const {
    if (refcnt_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  mutable std::atomic<int> refcnt_{0};
  std::shared_ptr<unsigned char> storage_;
  unsigned char* base_;
  FramePlane planes_[3];
};

// Counted reference to a frame; the count is thread-safe.
class VORLIX_API PVideoFrame {
 public:
  PVideoFrame() = default;
  PVideoFrame(VideoFrame* f) : f_(f) {  // NOLINT: implicit by design
    if (f_) f_->AddRef();
  }
  PVideoFrame(const PVideoFrame& o) : f_(o.f_) {
    if (f_) f_->AddRef();
  }
  PVideoFrame(PVideoFrame&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  PVideoFrame& operator=(PVideoFrame o) noexcept {
    std::swap(f_, o.f_);
    return *this;
  }
  ~PVideoFrame() {
    if (f_) f_->Release();
  }
  VideoFrame* operator->() const { return f_; }
  VideoFrame& operator*() const { return *f_; }
  explicit operator bool() const { return f_ != nullptr; }
  VideoFrame* get() const { return f_; }

 private:
  VideoFrame* f_ = nullptr;
};

// ---------------------------------------------------------------------------
// Clips
// ---------------------------------------------------------------------------

// A clip. GetFrame may be called from several threads at once. A clip is
// destroyed through its virtual destructor when its last PClip goes away.
// A cache hint of this host's (IClip::SetCacheHints): the run of frames the
// host is about to request starts at frame `frame_range`. Filters pass it on
// to the clips they read; a filter whose frames depend on what was made
// before them in a run (the noise fill) makes them as a run from there would.
inline constexpr int VORLIX_HINT_FIRST_FRAME = 0x564f5231;  // "VOR1"

class VORLIX_API IClip {
 public:
  IClip() = default;
  IClip(const IClip&) = delete;
  IClip& operator=(const IClip&) = delete;

  virtual int GetVersion() { return AVISYNTH_INTERFACE_VERSION; }
  virtual PVideoFrame GetFrame(int n, IScriptEnvironment* env) = 0;
  virtual bool GetParity(int n) = 0;
  virtual void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) = 0;
  virtual void SetCacheHints(int cachehints, int frame_range) = 0;
  virtual const VideoInfo& GetVideoInfo() = 0;
  virtual ~IClip() = default;

 private:
  friend class PClip;
  void AddRef() { refcnt_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refcnt_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  std::atomic<int> refcnt_{0};
};

// Counted reference to a clip; the count is thread-safe.
class VORLIX_API PClip {
 public:
  PClip() = default;
  PClip(IClip* c) : c_(c) {  // NOLINT: implicit by design
    if (c_) c_->AddRef();
  }
  PClip(const PClip& o) : c_(o.c_) {
    if (c_) c_->AddRef();
  }
  PClip(PClip&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  PClip& operator=(PClip o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~PClip() { reset(); }
  void reset() {
    if (c_) std::exchange(c_, nullptr)->Release();
  }
  IClip* operator->() const { return c_; }
  IClip& operator*() const { return *c_; }
  explicit operator bool() const { return c_ != nullptr; }
  IClip* get() const { return c_; }

 private:
  IClip* c_ = nullptr;
};

// ---------------------------------------------------------------------------
// Argument values
// ---------------------------------------------------------------------------

// A script value: undefined ('v'), clip ('c'), bool ('b'), int ('i'),
// float ('f'), string ('s') or array ('a'). The As* accessors return their
// default for values of another type; indexing at or past the end of an array
// (or indexing a non-array) yields the value itself.
class VORLIX_API AVSValue {
 public:
  AVSValue() {}  // user-provided, so const AVSValue objects need no initialiser
  AVSValue(const PClip& c) : type_('c'), clip_(c) {}  // NOLINT
  AVSValue(IClip* c) : type_('c'), clip_(c) {}        // NOLINT
  AVSValue(bool b) : type_('b') { b_ = b; }           // NOLINT
  AVSValue(int i) : type_('i') { i_ = i; }            // NOLINT
  AVSValue(float f) : type_('f') { f_ = f; }          // NOLINT
  AVSValue(double f) : type_('f') { f_ = static_cast<float>(f); }  // NOLINT
  AVSValue(const char* s) : type_('s'), str_(std::make_shared<const std::string>(s ? s : "")) {}  // NOLINT
  AVSValue(const std::string& s) : type_('s'), str_(std::make_shared<const std::string>(s)) {}    // NOLINT
  AVSValue(const AVSValue* values, int size)
      : type_('a'), array_(std::make_shared<const std::vector<AVSValue>>(values, values + (size > 0 ? size : 0))) {}
  explicit AVSValue(std::vector<AVSValue> values)
      : type_('a'), array_(std::make_shared<const std::vector<AVSValue>>(std::move(values))) {}

  bool Defined() const { return type_ != 'v'; }
  bool IsClip() const { return type_ == 'c'; }
  bool IsBool() const { return type_ == 'b'; }
  bool IsInt() const { return type_ == 'i'; }
  bool IsFloat() const { return type_ == 'f' || type_ == 'i'; }
  bool IsString() const { return type_ == 's'; }
  bool IsArray() const { return type_ == 'a'; }
  char Type() const { return type_; }

  PClip AsClip() const { return IsClip() ? clip_ : PClip(); }
  bool AsBool(bool def = false) const { return IsBool() ? b_ : def; }
  int AsInt(int def = 0) const { return IsInt() ? i_ : def; }
  double AsFloat(double def = 0.0) const {
    if (type_ == 'i') return static_cast<double>(i_);
    if (type_ == 'f') return f_;
    return def;
  }
  const char* AsString(const char* def = nullptr) const { return IsString() ? str_->c_str() : def; }

  int ArraySize() const { return IsArray() ? static_cast<int>(array_->size()) : 1; }
  const AVSValue& operator[](int index) const {
    if (IsArray() && index >= 0 && static_cast<std::size_t>(index) < array_->size()) return (*array_)[index];
    return *this;
  }

 private:
  char type_ = 'v';
  union {
    bool b_;
    int i_;
    float f_ = 0.0f;
  };
  PClip clip_;
  std::shared_ptr<const std::string> str_;
  std::shared_ptr<const std::vector<AVSValue>> array_;
};

// ---------------------------------------------------------------------------
// Errors and the environment
// ---------------------------------------------------------------------------

// The error type raised by IScriptEnvironment::ThrowError.
class VORLIX_API HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using ApplyFunc = AVSValue (*)(AVSValue args, void* user_data, IScriptEnvironment* env);

class VORLIX_API IScriptEnvironment {
 public:
  virtual ~IScriptEnvironment() = default;

  // Registers a script function. `params` is its signature ("c[dt]f[iter]i").
  virtual void AddFunction(const char* name, const char* params, ApplyFunc apply, void* user_data) = 0;
  virtual bool FunctionExists(const char* name) = 0;

  // Describes a named parameter of a function registered before, for the
  // host's help: its default as a script literal ("40", "0.8", "true"; empty:
  // none) and the values it takes, in words ("from 0 to 1"; empty: any). The
  // host copies the texts. A host without help may ignore it; a host that
  // keeps it refuses a parameter the function's signature does not name.
  virtual void DescribeParam(const char* /*function*/, const char* /*param*/, const char* /*default_value*/,
                             const char* /*range*/) {}

  // Tells the host how many bytes a frame request of the clip being built
  // holds at its peak besides its frames (its work images), so that the host
  // can budget the frames it has in flight. A host without a budget may
  // ignore it.
  virtual void DeclareFrameWorkingSet(uint64_t /*bytes*/) {}

  // Raises HostError with the printf-style formatted message; never returns.
  [[noreturn]] virtual void ThrowError(const char* fmt, ...) __attribute__((format(printf, 2, 3))) = 0;

  // A new, writable frame of vi's size and format, every row starting on an
  // `align`-byte boundary and every byte zeroed.
  virtual PVideoFrame NewVideoFrame(const VideoInfo& vi, int align = 16) = 0;

  // Copies `height` rows of `row_size` bytes.
  virtual void BitBlt(unsigned char* dstp, int dst_pitch, const unsigned char* srcp, int src_pitch,
                      int row_size, int height) = 0;
};

// Base of filters that keep one source clip: forwards what it does not
// override to the source and answers GetVideoInfo with its own copy.
class VORLIX_API GenericVideoFilter : public IClip {
 public:
  explicit GenericVideoFilter(PClip c) : child(std::move(c)), vi(child->GetVideoInfo()) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override { return child->GetFrame(n, env); }
  bool GetParity(int n) override { return child->GetParity(n); }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    child->GetAudio(buf, start, count, env);
  }
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi; }

 protected:
  PClip child;
  VideoInfo vi;
};

// The plugin's entry point, looked up by name with dlsym.
extern "C" {
using PluginInit2Func = const char* (*)(IScriptEnvironment* env);
}
#define VORLIX_PLUGIN_ENTRY_NAME "AvisynthPluginInit2"
