// The frame-server API as a plugin sees it: the AviSynth 2.5 binary interface
// as AviSynth+ presents it to a plugin loaded through AvisynthPluginInit2 on
// x86-64 Linux (LP64, Itanium C++ ABI). Every class here has that host's
// layout: the fields at its offsets, the virtual functions in its slot order,
// and the reference counts it changes itself. The plugin's inline code acts on
// AviSynth+'s own objects through these declarations, and our frame server
// makes its objects in the same layout, so either side may be the other's.
//
// Self-contained and dependency-free: the plugin and the frame server both
// compile it, and nothing else crosses between them. What goes beyond 2.5 is
// in host/extensions.h and never needs a new virtual function.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// ---------------------------------------------------------------------------
// What depends on the compiler's ABI
// ---------------------------------------------------------------------------
// Everything below follows from these few facts. A 32-bit Windows build
// (MSVC ABI) changes only this block: methods there are __stdcall, a virtual
// destructor takes one vtable slot instead of two, and the callee destroys
// its by-value arguments.
#if defined(_WIN32) && !defined(_WIN64)
#define AVSC_CC __stdcall
#define AVS_EXPORT __declspec(dllexport)
#else
#define AVSC_CC
#define AVS_EXPORT __attribute__((visibility("default")))
#endif

namespace avs_abi {
#if defined(_MSC_VER)
inline constexpr int kDestructorSlots = 1;
inline constexpr bool kCallerDestroysByValueArgs = false;
#else
// Itanium: complete-object destructor, then deleting destructor.
inline constexpr int kDestructorSlots = 2;
// Itanium: an AVSValue passed by value is the caller's temporary, destroyed
// by the caller. AviSynth+ still releases every top-level clip argument once
// after a 2.5 create function returns (to balance the callee-destroys ABI),
// which is then one release too many (see CompensateClipArgs).
inline constexpr bool kCallerDestroysByValueArgs = true;
#endif

// The reference counts are plain `long` fields that both sides change with
// atomic operations.
inline long add_ref(long& count) { return std::atomic_ref<long>(count).fetch_add(1, std::memory_order_relaxed) + 1; }
inline long release_ref(long& count) {
  return std::atomic_ref<long>(count).fetch_sub(1, std::memory_order_acq_rel) - 1;
}
inline long load_ref(const long& count) {
  return std::atomic_ref<long>(const_cast<long&>(count)).load(std::memory_order_acquire);
}
}  // namespace avs_abi

// The number a 2.5 clip answers from GetVersion (AviSynth+ takes anything
// below 5 as a 2.5 clip), and the highest CheckVersion our host accepts.
enum { AVISYNTH_INTERFACE_VERSION = 3 };
// The alignment 2.5 plugins ask NewVideoFrame for by default.
enum { FRAME_ALIGN = 16 };

class IClip;
class VideoFrame;
class AVSValue;
class IScriptEnvironment;
struct AVS_Linkage;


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


// ---------------------------------------------------------------------------
// VideoInfo: 48 bytes, the audio fields zero for video-only clips
// ---------------------------------------------------------------------------
struct VideoInfo {
  int width = 0;  // 0: no video
  int height = 0;
  unsigned fps_numerator = 25;
  unsigned fps_denominator = 1;
  int num_frames = 0;
  int pixel_type = CS_UNKNOWN;
  int audio_samples_per_second = 0;  // 0: no audio
  int sample_type = 0;
  int64_t num_audio_samples = 0;
  int nchannels = 0;
  int image_type = 0;  // field order in bits 0-2

  bool HasAudio() const { return audio_samples_per_second != 0; }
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
// Errors
// ---------------------------------------------------------------------------
// The one error type of the interface, matched across libraries by its name:
// IScriptEnvironment::ThrowError throws it, and a host may catch nothing
// else. `msg` is not owned: it lives as long as the environment that saved it
// (SaveString), or is static.
class AvisynthError {
 public:
  explicit AvisynthError(const char* m) : msg(m) {}
  const char* const msg;
};

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------
// A frame's memory: 40 bytes. The host makes, recycles and frees buffers; a
// plugin only reads `data` and counts views through `refcount`.
//
//   data ──► [gap to the first aligned byte][plane 0 rows][plane 1][plane 2]
//             plane k starts at data + offset (offsetU, offsetV)
class VideoFrameBuffer {
 public:
  unsigned char* data;
  int data_size;
  long sequence_number;
  long refcount;  // frames with a non-zero count on this buffer
  void* device;   // the host's own
};

// A view of a buffer: 80 bytes of plain fields, read by the inline accessors
// below. The host makes, recycles and frees frames; a plugin never creates
// or deletes one. Plane 0 is Y, G of planar RGB, or a packed frame's only
// plane; planes 1 and 2 are U and V (B and R), at offsetU and offsetV,
// whatever their order in the buffer (YV12 has V first, I420 U first). A
// frame with one plane has pitchUV 0, and its U and V read as 0 x 0.
class VideoFrame {
 public:
  long refcount;  // PVideoFrame references
  VideoFrameBuffer* vfb;
  int offset, pitch, row_size, height;
  int offsetU, offsetV;
  int pitchUV, row_sizeUV, heightUV;
  int offsetA, pitchA, row_sizeA;
  void* properties;  // the host's own
  int pixel_type;

  int GetPitch(int plane = 0) const { return IsChroma(plane) ? pitchUV : pitch; }
  int GetRowSize(int plane = 0) const { return IsChroma(plane) ? (pitchUV ? row_sizeUV : 0) : row_size; }
  int GetHeight(int plane = 0) const { return IsChroma(plane) ? (pitchUV ? heightUV : 0) : height; }
  const unsigned char* GetReadPtr(int plane = 0) const { return vfb->data + PlaneOffset(plane); }
  // Null for plane 0 of a frame that is not writable; the host's frames
  // fresh from NewVideoFrame are.
  unsigned char* GetWritePtr(int plane = 0) const {
    if (PlaneSlot(plane) == 0 && !IsWritable()) return nullptr;
    return vfb->data + PlaneOffset(plane);
  }
  bool IsWritable() const { return avs_abi::load_ref(refcount) == 1 && avs_abi::load_ref(vfb->refcount) == 1; }

 private:
  static bool IsChroma(int plane) { return PlaneSlot(plane) != 0; }
  int PlaneOffset(int plane) const {
    const int slot = PlaneSlot(plane);
    return slot == 1 ? offsetU : slot == 2 ? offsetV : offset;
  }
};

// Counted reference to a frame: one pointer, non-trivial for calls. At its
// last reference the frame's buffer loses one view; the host then recycles
// both.
class PVideoFrame {
 public:
  PVideoFrame() : p_(nullptr) {}
  PVideoFrame(VideoFrame* f) : p_(f) { AddRef(); }  // NOLINT: implicit by design
  PVideoFrame(const PVideoFrame& o) : p_(o.p_) { AddRef(); }
  PVideoFrame(PVideoFrame&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PVideoFrame& operator=(const PVideoFrame& o) {
    VideoFrame* old = p_;
    p_ = o.p_;
    AddRef();
    Release(old);
    return *this;
  }
  PVideoFrame& operator=(PVideoFrame&& o) noexcept {
    if (this != &o) Release(std::exchange(p_, std::exchange(o.p_, nullptr)));
    return *this;
  }
  ~PVideoFrame() { Release(p_); }

  VideoFrame* operator->() const { return p_; }
  VideoFrame& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  VideoFrame* get() const { return p_; }

 private:
  void AddRef() const {
    if (p_) avs_abi::add_ref(p_->refcount);
  }
  // The buffer is read before the count drops: at 0 the frame is the host's.
  static void Release(VideoFrame* f) {
    if (!f) return;
    VideoFrameBuffer* vfb = f->vfb;
    if (avs_abi::release_ref(f->refcount) == 0) avs_abi::release_ref(vfb->refcount);
  }

  VideoFrame* p_;
};

// ---------------------------------------------------------------------------
// Clips
// ---------------------------------------------------------------------------
// A clip: the vtable pointer, then the 8-byte count at offset 8. Whoever
// drops the count to 0 deletes the clip through its virtual (deleting)
// destructor, so each clip frees itself with its own library's code.
class IClip {
 public:
  IClip() = default;
  IClip(const IClip&) = delete;
  IClip& operator=(const IClip&) = delete;

  virtual int AVSC_CC GetVersion() { return AVISYNTH_INTERFACE_VERSION; }
  virtual PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) = 0;
  virtual bool AVSC_CC GetParity(int n) = 0;
  virtual void AVSC_CC GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) = 0;
  // Any value may arrive (AviSynth+ sends 509 and 514); the result is read
  // only from clips of version 5 and later.
  virtual int AVSC_CC SetCacheHints(int cachehints, int frame_range) = 0;
  virtual const VideoInfo& AVSC_CC GetVideoInfo() = 0;
  virtual AVSC_CC ~IClip() = default;

  // The references held on this clip (for the reference compensation and
  // for tests).
  long RefCount() const { return avs_abi::load_ref(refcnt_); }

 private:
  friend class PClip;
  friend class AVSValue;
  friend void AddClipReference(IClip* clip);
  void AddRef() { avs_abi::add_ref(refcnt_); }
  void Release() {
    if (avs_abi::release_ref(refcnt_) == 0) delete this;
  }

  long refcnt_ = 0;
};

// Counted reference to a clip: one pointer, non-trivial for calls.
class PClip {
 public:
  PClip() : p_(nullptr) {}
  PClip(IClip* c) : p_(c) { AddRef(); }  // NOLINT: implicit by design
  PClip(const PClip& o) : p_(o.p_) { AddRef(); }
  PClip(PClip&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PClip& operator=(const PClip& o) {
    IClip* old = p_;
    p_ = o.p_;
    AddRef();
    if (old) old->Release();
    return *this;
  }
  PClip& operator=(PClip&& o) noexcept {
    if (this != &o) {
      IClip* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      if (old) old->Release();
    }
    return *this;
  }
  ~PClip() { reset(); }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }

  IClip* operator->() const { return p_; }
  IClip& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  IClip* get() const { return p_; }

 private:
  void AddRef() const {
    if (p_) p_->AddRef();
  }
  IClip* p_;
};

// One reference taken and never given back (see CompensateClipArgs).
inline void AddClipReference(IClip* clip) {
  if (clip) clip->AddRef();
}

// ---------------------------------------------------------------------------
// Argument values
// ---------------------------------------------------------------------------
// A script value of 16 bytes: a type tag, an array size and an 8-byte union.
// Tags: 'v' undefined, 'c' clip, 'b' bool, 'i' int, 'f' float, 's' string,
// 'a' array. A value owns a reference to its clip and nothing else: a
// string points at text someone keeps alive (the environment's SaveString),
// an array at values someone else owns (a view, copied shallowly).
// The As* accessors return their default for values of another type;
// indexing at or past the end of an array (or indexing a non-array) yields
// the value itself.
class AVSValue {
 public:
  AVSValue() { Set('v'); }
  AVSValue(IClip* c) {  // NOLINT
    Set('c');
    clip_ = c;
    if (c) c->AddRef();
  }
  AVSValue(const PClip& c) : AVSValue(c.get()) {}  // NOLINT
  AVSValue(bool b) {                               // NOLINT
    Set('b');
    boolean_ = b;
  }
  AVSValue(int i) {  // NOLINT
    Set('i');
    integer_ = i;
  }
  AVSValue(float f) {  // NOLINT
    Set('f');
    floating_ = f;
  }
  AVSValue(double f) : AVSValue(static_cast<float>(f)) {}  // NOLINT
  AVSValue(const char* s) {                                 // NOLINT
    Set('s');
    string_ = s;
  }
  AVSValue(const AVSValue* values, int size) {
    Set('a');
    array_ = values;
    array_size_ = static_cast<short>(size);
  }
  AVSValue(const AVSValue& o) : type_(o.type_), array_size_(o.array_size_), bits_(o.bits_) {
    if (type_ == 'c' && clip_) clip_->AddRef();
  }
  AVSValue& operator=(const AVSValue& o) {
    if (o.type_ == 'c' && o.clip_) o.clip_->AddRef();
    ReleaseClip();
    type_ = o.type_;
    array_size_ = o.array_size_;
    bits_ = o.bits_;
    return *this;
  }
  ~AVSValue() { ReleaseClip(); }

  bool Defined() const { return type_ != 'v'; }
  bool IsClip() const { return type_ == 'c'; }
  bool IsBool() const { return type_ == 'b'; }
  bool IsInt() const { return type_ == 'i'; }
  bool IsFloat() const { return type_ == 'f' || type_ == 'i'; }
  bool IsString() const { return type_ == 's'; }
  bool IsArray() const { return type_ == 'a'; }
  char Type() const { return static_cast<char>(type_); }

  PClip AsClip() const { return IsClip() ? PClip(clip_) : PClip(); }
  bool AsBool(bool def = false) const { return IsBool() ? boolean_ : def; }
  int AsInt(int def = 0) const { return IsInt() ? integer_ : def; }
  double AsFloat(double def = 0.0) const {
    if (type_ == 'i') return static_cast<double>(integer_);
    if (type_ == 'f') return floating_;
    return def;
  }
  const char* AsString(const char* def = nullptr) const { return IsString() ? string_ : def; }

  int ArraySize() const { return IsArray() ? array_size_ : 1; }
  const AVSValue& operator[](int index) const {
    if (IsArray() && index >= 0 && index < array_size_) return array_[index];
    return *this;
  }

 private:
  // The whole union is zeroed first: a host copies all 8 bytes whatever the
  // tag.
  void Set(char type) {
    type_ = type;
    array_size_ = 0;
    bits_ = 0;
  }
  void ReleaseClip() {
    if (type_ == 'c' && clip_) clip_->Release();
  }

  short type_;
  short array_size_;
  union {
    IClip* clip_;
    bool boolean_;
    int integer_;
    float floating_;
    const char* string_;
    const AVSValue* array_;
    int64_t bits_;
  };
};

// ---------------------------------------------------------------------------
// The environment
// ---------------------------------------------------------------------------
using ApplyFunc = AVSValue(AVSC_CC*)(AVSValue args, void* user_data, IScriptEnvironment* env);
using ShutdownFunc = void(AVSC_CC*)(void* user_data, IScriptEnvironment* env);

// The 2.5 environment: exactly these 30 slots in this order (the destructor
// takes the first two under the Itanium ABI). A plugin calls nothing past
// the last; what our host offers beyond them goes through FunctionExists and
// Invoke (host/extensions.h).
class IScriptEnvironment {
 public:
  // Thrown by Invoke and GetVar for a name they do not know.
  class NotFound {};

  virtual AVSC_CC ~IScriptEnvironment() = default;

  virtual int AVSC_CC GetCPUFlags() = 0;
  // Copies of text that live as long as the environment; length -1: up to
  // the NUL.
  virtual char* AVSC_CC SaveString(const char* s, int length = -1) = 0;
  virtual char* AVSC_CC Sprintf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual char* AVSC_CC VSprintf(const char* fmt, va_list val) __attribute__((format(printf, 2, 0))) = 0;
  // Throws AvisynthError with the formatted message, saved by the
  // environment; never returns.
  [[noreturn]] virtual void AVSC_CC ThrowError(const char* fmt, ...) __attribute__((format(printf, 2, 3))) = 0;
  // Registers a script function; `params` is its signature ("c[dt]f[iter]i").
  // The host copies both texts.
  virtual void AVSC_CC AddFunction(const char* name, const char* params, ApplyFunc apply, void* user_data) = 0;
  virtual bool AVSC_CC FunctionExists(const char* name) = 0;
  virtual AVSValue AVSC_CC Invoke(const char* name, AVSValue args, const char* const* arg_names = nullptr) = 0;
  virtual AVSValue AVSC_CC GetVar(const char* name) = 0;
  virtual bool AVSC_CC SetVar(const char* name, const AVSValue& val) = 0;
  virtual bool AVSC_CC SetGlobalVar(const char* name, const AVSValue& val) = 0;
  virtual void AVSC_CC PushContext(int level = 0) = 0;
  virtual void AVSC_CC PopContext() = 0;
  // A writable frame of vi's size and format. Its contents are whatever the
  // memory held: a filter writes every byte of the picture it returns.
  virtual PVideoFrame AVSC_CC NewVideoFrame(const VideoInfo& vi, int align = FRAME_ALIGN) = 0;
  virtual bool AVSC_CC MakeWritable(PVideoFrame* pvf) = 0;
  // Copies `height` rows of `row_size` bytes.
  virtual void AVSC_CC BitBlt(unsigned char* dstp, int dst_pitch, const unsigned char* srcp, int src_pitch,
                              int row_size, int height) = 0;
  virtual void AVSC_CC AtExit(ShutdownFunc function, void* user_data) = 0;
  virtual void AVSC_CC CheckVersion(int version = AVISYNTH_INTERFACE_VERSION) = 0;
  virtual PVideoFrame AVSC_CC Subframe(PVideoFrame src, int rel_offset, int new_pitch, int new_row_size,
                                       int new_height) = 0;
  virtual int AVSC_CC SetMemoryMax(int mem) = 0;
  virtual int AVSC_CC SetWorkingDir(const char* newdir) = 0;
  virtual void* AVSC_CC ManageCache(int key, void* data) = 0;
  virtual bool AVSC_CC PlanarChromaAlignment(int key) = 0;
  virtual PVideoFrame AVSC_CC SubframePlanar(PVideoFrame src, int rel_offset, int new_pitch, int new_row_size,
                                             int new_height, int rel_offsetU, int rel_offsetV, int new_pitchUV) = 0;
  // Never called by a plugin.
  virtual void AVSC_CC DeleteScriptEnvironment() = 0;
  virtual void AVSC_CC ApplyMessage(PVideoFrame* frame, const VideoInfo& vi, const char* message, int size,
                                    int textcolor, int halocolor, int bgcolor) = 0;
  virtual const AVS_Linkage* AVSC_CC GetAVSLinkage() = 0;
  // GetVar that answers `def` for an unknown name.
  virtual AVSValue AVSC_CC GetVarDef(const char* name, const AVSValue& def = AVSValue()) = 0;
};

// Base of filters that keep one source clip: forwards what it does not
// override to the source and answers GetVideoInfo with its own copy.
class GenericVideoFilter : public IClip {
 public:
  explicit GenericVideoFilter(PClip c) : child(std::move(c)), vi(child->GetVideoInfo()) {}
  PVideoFrame AVSC_CC GetFrame(int n, IScriptEnvironment* env) override { return child->GetFrame(n, env); }
  bool AVSC_CC GetParity(int n) override { return child->GetParity(n); }
  void AVSC_CC GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    child->GetAudio(buf, start, count, env);
  }
  int AVSC_CC SetCacheHints(int, int) override { return 0; }
  const VideoInfo& AVSC_CC GetVideoInfo() override { return vi; }

 protected:
  PClip child;
  VideoInfo vi;
};

// The plugin's entry point, looked up by this name with dlsym; it returns a
// static text.
extern "C" {
using PluginInit2Func = const char*(AVSC_CC*)(IScriptEnvironment* env);
}
#define VORLIX_PLUGIN_ENTRY_NAME "AvisynthPluginInit2"

// The interface's sizes on LP64 (x86-64 Linux), which both sides rely on.
#if defined(__LP64__)
static_assert(sizeof(VideoInfo) == 48 && sizeof(VideoFrameBuffer) == 40 && sizeof(VideoFrame) == 80);
static_assert(sizeof(AVSValue) == 16 && sizeof(PClip) == 8 && sizeof(PVideoFrame) == 8 && sizeof(IClip) == 16);
static_assert(sizeof(AvisynthError) == sizeof(const char*));
#endif
