// A second host of the plugin, with nothing of ours but the plugin file: it
// loads libvorlix.so with dlopen as AviSynth+ does, hands its entry point and
// create functions an environment of its own (avs25_sheet.h), and serves
// frames laid out as AviSynth+ lays them out:
//   - new frames full of garbage, buffers whose start is not 64-aligned;
//   - YV12 with V before U, I420 with U before V;
//   - the source's frames held by a cache too, so never writable;
//   - one filter instance per thread, each built by its own create call and
//     asked for frames with that thread's own environment (Prefetch);
//   - one release too many of every clip argument after a create call.
// Its frames are compared byte for byte with the vorlix program's on the same
// pictures.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "foreign_host/avs25_sheet.h"
#include "support/temp_dir.h"

namespace {

using sheet::Clip;
using sheet::ClipRef;
using sheet::Frame;
using sheet::FrameRef;
using sheet::Info;
using sheet::Value;
using vorlix::test::TempDir;

// ---------------------------------------------------------------------------
// Formats, as sheet 6.4 and 7 give them
// ---------------------------------------------------------------------------
struct Format {
  const char* name;
  int pixel_type;
  const char* y4m;  // the C tag; null: a PPM picture (RGB24)
  int nplanes;
  int log2w, log2h;  // chroma subsampling
  int sample_bytes;
  bool u_first;  // I420: U lies before V in the buffer
};

const Format kRGB24{"RGB24", 0x50000001, nullptr, 1, 0, 0, 1, false};
const Format kYV12{"YV12", static_cast<int>(0xA0000008), "420jpeg", 3, 1, 1, 1, false};
const Format kI420{"I420", static_cast<int>(0xA0000010), "420jpeg", 3, 1, 1, 1, true};
const Format kYV24{"YV24", static_cast<int>(0xA000030B), "444", 3, 0, 0, 1, false};
const Format kY8{"Y8", static_cast<int>(0xE0000000), "mono", 1, 0, 0, 1, false};
const Format kP10{"YUV420P10", static_cast<int>(0xA0050008), "420p10", 3, 1, 1, 2, false};

// A plane's bytes per row and rows; slot 0 Y (or the packed plane), 1 U, 2 V.
struct Shape {
  int row_size, rows;
};
Shape plane_shape(const Format& f, int slot, int w, int h) {
  if (f.y4m == nullptr) return {w * 3, h};
  if (slot == 0) return {w * f.sample_bytes, h};
  return {(w >> f.log2w) * f.sample_bytes, h >> f.log2h};
}

// A picture: its planes in slot order, rows tight, in buffer row order
// (RGB24 bottom row first, blue-green-red).
using Picture = std::vector<std::vector<unsigned char>>;

// ---------------------------------------------------------------------------
// The host: functions, strings, frames (shared by its environments)
// ---------------------------------------------------------------------------
struct Function {
  std::string params;
  sheet::ApplyFunc fn;
  void* user_data;
};

struct FrameBlock {
  sheet::Buffer buffer{};
  Frame frame{};
  unsigned char* raw = nullptr;
  ~FrameBlock() { std::free(raw); }
};

struct Host {
  std::mutex mutex;
  std::map<std::string, Function> functions;
  std::deque<std::string> strings;
  std::deque<FrameBlock> frames;
  std::atomic<int> invokes{0};
  std::atomic<int> frames_made{0};

  char* save(const char* s, int length) {
    std::lock_guard lock(mutex);
    strings.emplace_back(s, length < 0 ? std::strlen(s) : static_cast<std::size_t>(length));
    return strings.back().data();
  }

  // Sheet 6.4: alignment at least 64, each pitch the row rounded up to it,
  // plane 0 at the first aligned byte of a buffer whose start is not
  // aligned, planes in their buffer order, each plane's size rounded up to
  // 64; and the bytes are whatever was there.
  FrameRef new_frame(const Format& f, int w, int h, int align) {
    const int a = align < 64 ? 64 : align;
    auto up = [](int v, int m) { return (v + m - 1) / m * m; };
    const int order[3] = {0, f.u_first ? 1 : 2, f.u_first ? 2 : 1};
    int plane_pos[3] = {}, pitches[3] = {};
    int pos = 0;
    for (int i = 0; i < f.nplanes; ++i) {
      const Shape s = plane_shape(f, order[i], w, h);
      pitches[order[i]] = up(s.row_size, a);
      plane_pos[order[i]] = pos;
      pos += up(pitches[order[i]] * s.rows, 64);
    }
    const int made = frames_made.fetch_add(1);
    const int misalign = 1 + (made * 7) % 63;
    std::lock_guard lock(mutex);
    FrameBlock& b = frames.emplace_back();
    b.raw = static_cast<unsigned char*>(std::aligned_alloc(64, static_cast<std::size_t>(pos + 128)));
    uint32_t x = 0x9E3779B9u ^ static_cast<uint32_t>(made);
    for (int i = 0; i < pos + 128; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b.raw[i] = static_cast<unsigned char>(x);
    }
    b.buffer.data = b.raw + misalign;
    b.buffer.data_size = pos;
    b.buffer.refcount = 1;
    Frame& fr = b.frame;
    fr.vfb = &b.buffer;
    fr.pixel_type = f.pixel_type;
    const int gap = 64 - misalign;
    const Shape y = plane_shape(f, 0, w, h);
    fr.offset = gap + plane_pos[0];
    fr.pitch = pitches[0];
    fr.row_size = y.row_size;
    fr.height = y.rows;
    if (f.nplanes == 1) {
      fr.offsetU = fr.offsetV = fr.offset;
    } else {
      const Shape c = plane_shape(f, 1, w, h);
      fr.offsetU = gap + plane_pos[1];
      fr.offsetV = gap + plane_pos[2];
      fr.pitchUV = pitches[1];
      fr.row_sizeUV = c.row_size;
      fr.heightUV = c.rows;
    }
    return FrameRef(&fr);
  }

  // Frames some reference still holds.
  int frames_held() {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const FrameBlock& b : frames) n += sheet::atomic_get(b.frame.refcount) != 0;
    return n;
  }
};

const Format& format_of(int pixel_type) {
  for (const Format* f : {&kRGB24, &kYV12, &kI420, &kYV24, &kY8, &kP10})
    if (f->pixel_type == pixel_type) return *f;
  throw AvisynthError("this host makes no frames of that format");
}

// One view of the host, as AviSynth+ has one environment per thread.
class Env : public IScriptEnvironment {
 public:
  explicit Env(Host& host) : host_(host) {}

  int GetCPUFlags() override { return 0; }
  char* SaveString(const char* s, int length) override { return s ? host_.save(s, length) : nullptr; }
  char* Sprintf(const char* fmt, ...) override {
    va_list args;
    va_start(args, fmt);
    char* s = VSprintf(fmt, args);
    va_end(args);
    return s;
  }
  char* VSprintf(const char* fmt, va_list val) override {
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, val);
    return SaveString(buf, -1);
  }
  [[noreturn]] void ThrowError(const char* fmt, ...) override {
    char buf[4096];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    throw AvisynthError(SaveString(buf, -1));
  }
  void AddFunction(const char* name, const char* params, sheet::ApplyFunc fn, void* user_data) override {
    std::lock_guard lock(host_.mutex);
    host_.functions[name] = {params, fn, user_data};
  }
  bool FunctionExists(const char* name) override {
    std::lock_guard lock(host_.mutex);
    return host_.functions.count(name) != 0;
  }
  Value Invoke(const char*, Value, const char* const*) override {
    ++host_.invokes;
    throw NotFound();
  }
  Value GetVar(const char*) override { throw NotFound(); }
  bool SetVar(const char*, const Value&) override { return false; }
  bool SetGlobalVar(const char*, const Value&) override { return false; }
  void PushContext(int) override {}
  void PopContext() override {}
  FrameRef NewVideoFrame(const Info& vi, int align) override {
    return host_.new_frame(format_of(vi.pixel_type), vi.width, vi.height, align);
  }
  bool MakeWritable(FrameRef*) override { throw AvisynthError("MakeWritable: not expected of this plugin"); }
  void BitBlt(uint8_t* dst, int dst_pitch, const uint8_t* src, int src_pitch, int row_size, int height) override {
    if (row_size == 0 || height == 0) return;
    for (int y = 0; y < height; ++y)
      std::memcpy(dst + std::ptrdiff_t{y} * dst_pitch, src + std::ptrdiff_t{y} * src_pitch, row_size);
  }
  void AtExit(sheet::ShutdownFunc, void*) override {}
  void CheckVersion(int version) override {
    if (version > 12) ThrowError("version %d", version);
  }
  FrameRef Subframe(FrameRef, int, int, int, int) override { throw AvisynthError("Subframe: not expected"); }
  int SetMemoryMax(int) override { return 0; }
  int SetWorkingDir(const char*) override { return 1; }
  void* ManageCache(int, void*) override { return nullptr; }
  bool PlanarChromaAlignment(int) override { return true; }
  FrameRef SubframePlanar(FrameRef, int, int, int, int, int, int, int) override {
    throw AvisynthError("SubframePlanar: not expected");
  }
  void DeleteScriptEnvironment() override { std::abort(); }
  void ApplyMessage(FrameRef*, const Info&, const char*, int, int, int, int) override {}
  const void* GetAVSLinkage() override { return nullptr; }
  Value GetVarDef(const char*, const Value& def) override { return def; }

  // Past slot 29 a real 2.5 view has no slot at all: a call there is a fault.
  virtual void beyond_slot_29_a() { past_the_end(); }
  virtual void beyond_slot_29_b() { past_the_end(); }
  virtual void beyond_slot_29_c() { past_the_end(); }
  virtual void beyond_slot_29_d() { past_the_end(); }

 private:
  [[noreturn]] static void past_the_end() {
    std::fprintf(stderr, "the plugin called past slot 29 of the environment\n");
    std::abort();
  }
  Host& host_;
};

// A source clip as a host's own clip: its frames in the host's layout, each
// also kept by a one-frame cache (so the filter never gets a writable one).
class Source : public Clip {
 public:
  Source(Host& host, const Format& f, int w, int h, std::vector<Picture> pictures, int fail_at = -1)
      : host_(host), format_(f), pictures_(std::move(pictures)), fail_at_(fail_at) {
    info_ = Info{w, h, 25, 1, static_cast<int>(pictures_.size()), f.pixel_type, 0, 0, 0, 0, 0};
  }
  int GetVersion() override { return 3; }
  FrameRef GetFrame(int n, IScriptEnvironment* env) override {
    if (n == fail_at_) throw std::runtime_error("the disk went away");
    if (n < 0 || n >= static_cast<int>(pictures_.size())) env->ThrowError("no frame %d", n);
    FrameRef frame = host_.new_frame(format_, info_.width, info_.height, 64);
    const Picture& pic = pictures_[static_cast<std::size_t>(n)];
    for (int slot = 0; slot < format_.nplanes; ++slot) {
      const Shape s = plane_shape(format_, slot, info_.width, info_.height);
      const int offset = slot == 0 ? frame->offset : slot == 1 ? frame->offsetU : frame->offsetV;
      const int pitch = slot == 0 ? frame->pitch : frame->pitchUV;
      for (int y = 0; y < s.rows; ++y)
        std::memcpy(frame->vfb->data + offset + y * pitch, pic[slot].data() + y * s.row_size, s.row_size);
    }
    std::lock_guard lock(mutex_);
    cached_ = frame;
    return frame;
  }
  bool GetParity(int) override { return false; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  int SetCacheHints(int, int) override { return 0; }
  const Info& GetVideoInfo() override { return info_; }
  ~Source() override { alive_sources.fetch_sub(1); }

  static std::atomic<int> alive_sources;

 private:
  Host& host_;
  const Format& format_;
  Info info_;
  std::vector<Picture> pictures_;
  int fail_at_;
  std::mutex mutex_;
  FrameRef cached_;
};
std::atomic<int> Source::alive_sources{0};

ClipRef make_source(Host& host, const Format& f, int w, int h, std::vector<Picture> pictures, int fail_at = -1) {
  Source::alive_sources.fetch_add(1);
  return ClipRef(new Source(host, f, w, h, std::move(pictures), fail_at));
}

// A frame's picture bytes, planes in slot order, rows tight.
Picture read_frame(const FrameRef& frame, const Format& f, int w, int h) {
  Picture pic(static_cast<std::size_t>(f.nplanes));
  for (int slot = 0; slot < f.nplanes; ++slot) {
    const Shape s = plane_shape(f, slot, w, h);
    const int offset = slot == 0 ? frame->offset : slot == 1 ? frame->offsetU : frame->offsetV;
    const int pitch = slot == 0 ? frame->pitch : frame->pitchUV;
    EXPECT_EQ(slot == 0 ? frame->row_size : frame->row_sizeUV, s.row_size);
    EXPECT_EQ(slot == 0 ? frame->height : frame->heightUV, s.rows);
    pic[slot].resize(static_cast<std::size_t>(s.row_size) * s.rows);
    for (int y = 0; y < s.rows; ++y)
      std::memcpy(pic[slot].data() + y * s.row_size, frame->vfb->data + offset + y * pitch, s.row_size);
  }
  return pic;
}

// ---------------------------------------------------------------------------
// Calls as AviSynth+ makes them (sheet 8.4)
// ---------------------------------------------------------------------------
// The parameter names of a signature, one per entry ("" for an unnamed one).
std::vector<std::string> param_names(const std::string& params) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < params.size();) {
    std::string name;
    if (params[i] == '[') {
      const std::size_t end = params.find(']', i);
      name = params.substr(i + 1, end - i - 1);
      i = end + 1;
    }
    ++i;  // the type letter
    while (i < params.size() && (params[i] == '*' || params[i] == '+')) ++i;
    names.push_back(name);
  }
  return names;
}

// The plugin's functions are called through this host's own declarations of
// their types, as a real host calls them: the types differ in name, not in
// layout, which a sanitizer checking function types would take for a fault.
#if defined(__clang__)
#define FOREIGN_CALL __attribute__((no_sanitize("function")))
#else
#define FOREIGN_CALL
#endif

// One element per parameter in signature order, absent ones 'v'; the
// argument array is the caller's and destroyed by it; after a normal return
// every top-level clip element is released once more.
FOREIGN_CALL Value call_create(Host& host, Env& env, const std::string& name, const ClipRef& source,
                  const std::vector<std::pair<std::string, Value>>& named) {
  Function fn;
  {
    std::lock_guard lock(host.mutex);
    fn = host.functions.at(name);
  }
  const std::vector<std::string> names = param_names(fn.params);
  std::vector<Value> elements(names.size());
  elements[0] = Value(source.get());
  for (const auto& [arg, value] : named) {
    bool found = false;
    for (std::size_t i = 1; i < names.size(); ++i)
      if (names[i] == arg) elements[i] = value, found = true;
    if (!found) throw std::logic_error("no parameter " + arg);
  }
  Value result = fn.fn(Value(elements.data(), static_cast<int>(elements.size())), fn.user_data, &env);
  for (const Value& e : elements)
    if (e.type == 'c' && e.clip) ClipRef::release(e.clip);
  return result;
}

// ---------------------------------------------------------------------------
// The plugin, loaded once
// ---------------------------------------------------------------------------
struct Plugin {
  void* handle = nullptr;
  Host host;
  std::unique_ptr<Env> env;
  std::string text;
};

using Init = const char* (*)(IScriptEnvironment*);
FOREIGN_CALL const char* call_init(Init init, IScriptEnvironment* env) { return init(env); }

Plugin& plugin() {
  static Plugin* p = [] {
    auto* pl = new Plugin;
    pl->handle = dlopen(VORLIX_PLUGIN_PATH, RTLD_LAZY | RTLD_LOCAL);
    if (!pl->handle) throw std::runtime_error(dlerror());
    auto init = reinterpret_cast<Init>(dlsym(pl->handle, "AvisynthPluginInit2"));
    if (!init) throw std::runtime_error("no AvisynthPluginInit2");
    pl->env = std::make_unique<Env>(pl->host);
    const char* t = call_init(init, pl->env.get());
    pl->text = t ? t : "";
    return pl;
  }();
  return *p;
}

// ---------------------------------------------------------------------------
// Pictures and the program's files
// ---------------------------------------------------------------------------
Picture make_picture(const Format& f, int w, int h, int frame, uint32_t seed) {
  Picture pic(static_cast<std::size_t>(f.nplanes));
  uint32_t x = seed * 2654435761u + static_cast<uint32_t>(frame) * 40503u + 1;
  for (int slot = 0; slot < f.nplanes; ++slot) {
    const Shape s = plane_shape(f, slot, w, h);
    pic[slot].resize(static_cast<std::size_t>(s.row_size) * s.rows);
    const int samples = s.row_size / f.sample_bytes;
    for (int y = 0; y < s.rows; ++y)
      for (int i = 0; i < samples; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        // A gradient with an edge and noise: something to restore.
        int v = (i * 5 + y * 3 + frame * 11 + slot * 40) % 200 + (i > samples / 2 ? 40 : 0) + static_cast<int>(x % 15);
        unsigned char* p = pic[slot].data() + y * s.row_size + i * f.sample_bytes;
        if (f.sample_bytes == 2) {
          const int word = v * 4 + static_cast<int>(x >> 28);
          p[0] = static_cast<unsigned char>(word & 0xFF);
          p[1] = static_cast<unsigned char>(word >> 8);
        } else {
          p[0] = static_cast<unsigned char>(v);
        }
      }
  }
  return pic;
}

// A mask: lit inside, with a black margin of 3 pixels; chroma neutral.
Picture make_mask(const Format& f, int w, int h) {
  Picture pic(static_cast<std::size_t>(f.nplanes));
  for (int slot = 0; slot < f.nplanes; ++slot) {
    const Shape s = plane_shape(f, slot, w, h);
    pic[slot].assign(static_cast<std::size_t>(s.row_size) * s.rows, slot == 0 ? 0 : 128);
    if (slot != 0) {
      if (f.sample_bytes == 2)
        for (std::size_t i = 0; i < pic[slot].size(); i += 2) pic[slot][i] = 0, pic[slot][i + 1] = 2;
      continue;
    }
    const int bpp = f.y4m ? f.sample_bytes : 3;
    for (int y = 3; y < s.rows - 3; ++y)
      for (int x = 3; x < w - 3; ++x)
        for (int b = 0; b < bpp; ++b) pic[0][static_cast<std::size_t>(y * s.row_size + x * bpp + b)] = 0xFF;
    if (f.sample_bytes == 2)
      for (std::size_t i = 1; i < pic[0].size(); i += 2) pic[0][i] &= 0x03;
  }
  return pic;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Y4M planes are Y, U (Cb), V (Cr), top row first: the slot order.
std::string to_y4m(const Format& f, int w, int h, const std::vector<Picture>& pictures) {
  std::string out = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1 Ip A0:0 C" + f.y4m + "\n";
  for (const Picture& p : pictures) {
    out += "FRAME\n";
    for (const auto& plane : p) out.append(reinterpret_cast<const char*>(plane.data()), plane.size());
  }
  return out;
}

// PPM is top row first, red-green-blue; RGB24 bottom row first, blue-green-red.
std::string to_ppm(int w, int h, const Picture& p) {
  std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; ++y) {
    const unsigned char* row = p[0].data() + static_cast<std::size_t>(h - 1 - y) * w * 3;
    for (int x = 0; x < w; ++x) {
      out.push_back(static_cast<char>(row[3 * x + 2]));
      out.push_back(static_cast<char>(row[3 * x + 1]));
      out.push_back(static_cast<char>(row[3 * x + 0]));
    }
  }
  return out;
}

std::vector<Picture> from_y4m(const Format& f, int w, int h, const std::string& data) {
  std::vector<Picture> frames;
  std::size_t pos = data.find('\n');
  while (pos != std::string::npos && pos + 1 < data.size()) {
    pos = data.find('\n', pos + 1);  // past "FRAME..."
    if (pos == std::string::npos) break;
    ++pos;
    Picture p(static_cast<std::size_t>(f.nplanes));
    for (int slot = 0; slot < f.nplanes; ++slot) {
      const Shape s = plane_shape(f, slot, w, h);
      const std::size_t n = static_cast<std::size_t>(s.row_size) * s.rows;
      if (pos + n > data.size()) throw std::runtime_error("Y4M output cut short");
      p[slot].assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
    }
    frames.push_back(std::move(p));
    pos -= 1;  // find the next header's newline from here
  }
  return frames;
}

Picture from_ppm(int w, int h, const std::string& data) {
  // "P6", width, height, maxval, each followed by one whitespace byte.
  std::size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
    while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
  }
  ++pos;
  Picture p(1, std::vector<unsigned char>(static_cast<std::size_t>(w) * h * 3));
  if (data.size() < pos + p[0].size()) throw std::runtime_error("PPM output cut short");
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        p[0][static_cast<std::size_t>((h - 1 - y) * w * 3 + x * 3 + (2 - c))] =
            static_cast<unsigned char>(data[pos + static_cast<std::size_t>(y * w * 3 + x * 3 + c)]);
  return p;
}

// Runs the program; its exit status.
int run_vorlix(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    std::string bin = VORLIX_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---------------------------------------------------------------------------
// The comparison
// ---------------------------------------------------------------------------
// An argument: an int, a float, a bool, or the mask clip.
struct MaskArg {};
using Arg = std::variant<int, float, bool, MaskArg>;

struct Call {
  const char* what;
  const char* function;
  std::vector<std::pair<std::string, Arg>> args;
  int out_w, out_h;      // 0: the source's size
  bool one_thread = false;  // the noise fill: one thread, frames in order
};

constexpr int kW = 48, kH = 36, kMaskW = 22, kMaskH = 16;

std::string literal(const Arg& a, const std::string& mask_file) {
  if (std::holds_alternative<MaskArg>(a)) return "\"" + mask_file + "\"";
  if (auto* i = std::get_if<int>(&a)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&a)) return *b ? "true" : "false";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(std::get<float>(a)));
  return buf;
}

struct Result {
  std::vector<Picture> frames;
};

void compare_with_program(const Format& f, const Call& call) {
  SCOPED_TRACE(std::string(f.name) + ": " + call.what);
  Plugin& pl = plugin();
  TempDir dir;
  const int nframes = f.y4m ? 3 : 1;
  std::vector<Picture> pictures, masks;
  for (int n = 0; n < nframes; ++n) {
    pictures.push_back(make_picture(f, kW, kH, n, 7));
    masks.push_back(make_mask(f, kMaskW, kMaskH));
  }

  // The program, on files holding the same pictures.
  const std::string in = dir.file(f.y4m ? "in.y4m" : "in.ppm");
  const std::string mask = dir.file(f.y4m ? "mask.y4m" : "mask.ppm");
  const std::string out = dir.file(f.y4m ? "out.y4m" : "out.ppm");
  write_file(in, f.y4m ? to_y4m(f, kW, kH, pictures) : to_ppm(kW, kH, pictures[0]));
  write_file(mask, f.y4m ? to_y4m(f, kMaskW, kMaskH, masks) : to_ppm(kMaskW, kMaskH, masks[0]));
  std::string text = std::string(call.function) + "(";
  for (std::size_t i = 0; i < call.args.size(); ++i)
    text += (i ? ", " : "") + call.args[i].first + "=" + literal(call.args[i].second, mask);
  text += ")";
  std::vector<std::string> argv = {"--quiet", "--plugin", VORLIX_PLUGIN_PATH, "-i", in, "-o", out};
  if (f.u_first) argv.insert(argv.end(), {"--format", "i420"});
  argv.push_back(text);
  ASSERT_EQ(run_vorlix(argv), 0) << text;
  const int ow = call.out_w ? call.out_w : kW, oh = call.out_h ? call.out_h : kH;
  const std::vector<Picture> expected = f.y4m ? from_y4m(f, ow, oh, read_all(out)) : std::vector<Picture>{from_ppm(ow, oh, read_all(out))};
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(nframes));

  // This host: one instance per thread, as Prefetch(3) makes them.
  const int frames_before = pl.host.frames_held();
  {
    ClipRef source = make_source(pl.host, f, kW, kH, pictures);
    ClipRef mask_clip = make_source(pl.host, f, kMaskW, kMaskH, masks);
    std::vector<std::pair<std::string, Value>> named;
    for (const auto& [name, a] : call.args) {
      if (std::holds_alternative<MaskArg>(a)) named.emplace_back(name, Value(mask_clip.get()));
      else if (auto* i = std::get_if<int>(&a)) named.emplace_back(name, Value(*i));
      else if (auto* b = std::get_if<bool>(&a)) named.emplace_back(name, Value(*b));
      else named.emplace_back(name, Value(std::get<float>(a)));
    }
    const int threads = call.one_thread ? 1 : 3;
    std::vector<ClipRef> instances;
    for (int t = 0; t < threads; ++t) {
      Value made = call_create(pl.host, *pl.env, call.function, source, named);
      ASSERT_EQ(made.type, 'c');
      instances.emplace_back(made.clip);
      // What AviSynth+ sends a 2.5 clip (sheet 4.3).
      instances.back()->SetCacheHints(509, 0);
      instances.back()->SetCacheHints(514, threads);
      // Any other value too: a hint the filter does not know changes nothing.
      instances.back()->SetCacheHints(-1, -1);
      instances.back()->SetCacheHints(0x7FFFFFFF, 1 << 30);
    }
    named.clear();
    // Held by us and by each instance: the extra release was made up for,
    // and nothing more.
    EXPECT_EQ(sheet::atomic_get(source->count), 1 + threads);
    bool masked = false;
    for (const auto& arg : call.args) masked |= std::holds_alternative<MaskArg>(arg.second);
    // The noise fill's counting of draws holds the mask once more.
    EXPECT_EQ(sheet::atomic_get(mask_clip->count), 1 + (masked ? threads * (call.one_thread ? 2 : 1) : 0));
    const Info& vi = instances[0]->GetVideoInfo();
    EXPECT_EQ(vi.width, ow);
    EXPECT_EQ(vi.height, oh);
    EXPECT_EQ(vi.audio_rate, 0);

    std::vector<Picture> got(static_cast<std::size_t>(nframes));
    std::vector<std::string> errors(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        Env thread_env(pl.host);  // each thread its own environment
        try {
          for (int n = t; n < nframes; n += threads) {
            FrameRef frame = instances[static_cast<std::size_t>(t)]->GetFrame(n, &thread_env);
            got[static_cast<std::size_t>(n)] = read_frame(frame, f, ow, oh);
          }
        } catch (const AvisynthError& e) {
          errors[static_cast<std::size_t>(t)] = e.msg;
        }
      });
    for (std::thread& w : workers) w.join();
    for (const std::string& e : errors) EXPECT_EQ(e, "");
    for (int n = 0; n < nframes; ++n)
      for (int slot = 0; slot < f.nplanes; ++slot)
        EXPECT_TRUE(got[static_cast<std::size_t>(n)][static_cast<std::size_t>(slot)] ==
                    expected[static_cast<std::size_t>(n)][static_cast<std::size_t>(slot)])
            << "frame " << n << " plane " << slot;
    instances.clear();
    EXPECT_EQ(sheet::atomic_get(source->count), 1);
    EXPECT_EQ(sheet::atomic_get(mask_clip->count), 1);
  }
  // Only the source's one-frame caches held frames, and they went with it.
  EXPECT_EQ(pl.host.frames_held(), frames_before);
  EXPECT_EQ(pl.host.invokes.load(), 0);
}

const std::vector<Call>& calls() {
  static const std::vector<Call> c = {
      {"whole frames", "VorlixBlur", {{"dt", 20}, {"p", 0.5f}}, 0, 0},
      {"tiled", "VorlixBlur", {{"dt", 15}, {"tile", 16}, {"btile", 2}, {"threads", 2}}, 0, 0},
      {"masked", "VorlixInpaint", {{"mask", MaskArg{}}, {"x", 12}, {"y", 10}}, 0, 0},
      {"masked, noise fill", "VorlixInpaint", {{"mask", MaskArg{}}, {"x", 12}, {"y", 10}, {"init", 2}}, 0, 0, true},
      {"resized", "VorlixResize", {{"width", 64}, {"height", 52}, {"dt", 10}}, 64, 52},
  };
  return c;
}

class ForeignHost : public ::testing::TestWithParam<const Format*> {};

TEST_P(ForeignHost, EveryFilterGivesTheProgramsBytes) {
  for (const Call& call : calls()) compare_with_program(*GetParam(), call);
}

INSTANTIATE_TEST_SUITE_P(Formats, ForeignHost, ::testing::Values(&kRGB24, &kYV12, &kI420, &kYV24, &kY8, &kP10),
                         [](const auto& info) { return std::string(info.param->name); });

TEST(ForeignHostLoad, RegistersTheThreeFiltersAndExportsOnlyTheEntryPoint) {
  Plugin& pl = plugin();
  EXPECT_EQ(pl.text, "Quelmar plugin");
  ASSERT_EQ(pl.host.functions.size(), 3u);
  EXPECT_EQ(pl.host.functions.at("VorlixBlur").params.substr(0, 8), "c[dt]f[i");
  EXPECT_EQ(param_names(pl.host.functions.at("VorlixInpaint").params).size(), 19u);
  EXPECT_EQ(param_names(pl.host.functions.at("VorlixResize").params).size(), 19u);
  // AviSynth+ tries these first; a 2.5 plugin has none. The inline members
  // of the interface's classes would bind to AviSynth+'s own if exported.
  for (const char* name : {"AvisynthPluginInit3", "avisynth_c_plugin_init2", "avisynth_c_plugin_init", "AVS_linkage",
                           "_ZN8AVSValueC1Ei", "_ZN8AVSValueD1Ev", "_ZN5PClipD1Ev", "_ZN11PVideoFrameD1Ev",
                           "_ZN5IClip7ReleaseEv", "_ZTI13AvisynthError"}) {
    EXPECT_EQ(dlsym(pl.handle, name), nullptr) << name;
  }
}

// Only the interface's error type leaves the plugin: its own refusals, and
// what the source's GetFrame threw, named after the filter.
TEST(ForeignHostErrors, OnlyAvisynthErrorLeavesThePlugin) {
  Plugin& pl = plugin();
  std::vector<Picture> pictures = {make_picture(kYV12, kW, kH, 0, 1), make_picture(kYV12, kW, kH, 1, 1)};
  ClipRef source = make_source(pl.host, kYV12, kW, kH, pictures, 1);

  // A refusal: AviSynth+ makes no extra release then, and the plugin no
  // compensation.
  try {
    call_create(pl.host, *pl.env, "VorlixResize", source, {{"width", Value(64)}, {"height", Value(52)}, {"init", Value(4)}});
    ADD_FAILURE() << "accepted";
  } catch (const AvisynthError& e) {
    EXPECT_STREQ(e.msg, "VorlixResize: init must be 1,3,5");
  }
  try {
    call_create(pl.host, *pl.env, "VorlixBlur", source, {{"a", Value(2.0f)}});
    ADD_FAILURE() << "accepted";
  } catch (const AvisynthError& e) {
    EXPECT_STREQ(e.msg, "VorlixBlur: a must be from 0 to 1, not 2");
  }
  EXPECT_EQ(sheet::atomic_get(source->count), 1);

  Value made = call_create(pl.host, *pl.env, "VorlixBlur", source, {{"dt", Value(5)}});
  ASSERT_EQ(made.type, 'c');
  Env thread_env(pl.host);
  EXPECT_NO_THROW(made.clip->GetFrame(0, &thread_env));
  try {
    made.clip->GetFrame(1, &thread_env);
    ADD_FAILURE() << "no error";
  } catch (const AvisynthError& e) {
    EXPECT_STREQ(e.msg, "VorlixBlur: the disk went away");
  } catch (...) {
    ADD_FAILURE() << "an exception of another type left GetFrame";
  }
}

// A clip the host holds nowhere else lives exactly as long as the filter
// that took it: deleted neither early (the extra release) nor never.
TEST(ForeignHostReferences, AClipArgumentLivesAsLongAsItsFilter) {
  Plugin& pl = plugin();
  const int before = Source::alive_sources.load();
  Value made;
  {
    ClipRef source = make_source(pl.host, kY8, kW, kH, {make_picture(kY8, kW, kH, 0, 3)});
    made = call_create(pl.host, *pl.env, "VorlixBlur", source, {});
  }
  ASSERT_EQ(made.type, 'c');
  EXPECT_EQ(Source::alive_sources.load(), before + 1);
  Env thread_env(pl.host);
  FrameRef frame = made.clip->GetFrame(0, &thread_env);
  EXPECT_EQ(frame->row_size, kW);
  made = Value();
  EXPECT_EQ(Source::alive_sources.load(), before);
}

}  // namespace
