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
enum : int {
  CS_BGR = 1 << 28,
  CS_YUV = 1 << 29,
  CS_INTERLEAVED = 1 << 30,
  CS_PLANAR = static_cast<int>(1u << 31),

  CS_UNKNOWN = 0,
  CS_BGR24 = (1 << 0) | CS_BGR | CS_INTERLEAVED,  // 0x50000001
  CS_BGR32 = (1 << 1) | CS_BGR | CS_INTERLEAVED,  // 0x50000002
  CS_YUY2 = (1 << 2) | CS_YUV | CS_INTERLEAVED,   // 0x60000004
  CS_YV12 = (1 << 3) | CS_YUV | CS_PLANAR,        // 0xA0000008
  CS_I420 = (1 << 4) | CS_YUV | CS_PLANAR,        // 0xA0000010
};

// Plane selectors for the per-plane frame accessors. 0 is the frame's first
// (or only) plane, so the default argument reaches Y of a planar frame.
enum { PLANAR_Y = 1 << 0, PLANAR_U = 1 << 1, PLANAR_V = 1 << 2 };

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

  int plane_width(int plane, int width) const { return width >> planes[plane].log2_w; }
  int plane_height(int plane, int height) const { return height >> planes[plane].log2_h; }
  // In 64 bits: a packed row of a huge width overflows an int.
  int64_t plane_row_size(int plane, int width) const {
    return int64_t{plane_width(plane, width)} * planes[plane].pixel_bytes;
  }
  // The plane that `selector` reaches, or -1 when the format has none there.
  // The accessors take PLANAR_Y and 0 alike for the first plane.
  int plane_index(int selector) const {
    if (selector == 0 || selector == PLANAR_Y) return 0;
    for (int i = 0; i < num_planes; ++i)
      if (planes[i].selector == selector) return i;
    return -1;
  }
};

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
    {.pixel_type = CS_YV12, .name = "YV12", .rgb = false, .bottom_up = false, .bytes_per_sample = 1,
     .bits_per_sample = 8, .num_planes = 3,
     .planes = {{PLANAR_Y, "Y", 0, 0, 1}, {PLANAR_V, "V", 1, 1, 1}, {PLANAR_U, "U", 1, 1, 1}},
     .num_components = 3, .components = {{0, 1, 0}, {2, 1, 0}, {1, 1, 0}}},
    {.pixel_type = CS_I420, .name = "I420", .rgb = false, .bottom_up = false, .bytes_per_sample = 1,
     .bits_per_sample = 8, .num_planes = 3,
     .planes = {{PLANAR_Y, "Y", 0, 0, 1}, {PLANAR_U, "U", 1, 1, 1}, {PLANAR_V, "V", 1, 1, 1}},
     .num_components = 3, .components = {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}}},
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
  bool IsRGB24() const { return Is(CS_BGR24); }
  bool IsRGB32() const { return Is(CS_BGR32); }
  bool IsYUV() const { return (pixel_type & CS_YUV) != 0; }
  bool IsPlanar() const { return (pixel_type & CS_PLANAR) != 0; }
  // True for YV12 and for I420: both are planar 4:2:0.
  bool IsYV12() const { return Is(CS_YV12) || Is(CS_I420); }
  // Null for a format without a layout.
  const PixelLayout* Layout() const { return FindPixelLayout(pixel_type); }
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
    switch (plane) {
      case PLANAR_U: return planes_[1];
      case PLANAR_V: return planes_[2];
      default: return planes_[0];
    }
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
