// The AviSynth 2.5 binary interface as AviSynth+ presents it to a plugin on
// x86-64 Linux, written from the interface sheet (shared/avs25-abi.md)
// alone, for a second host in the tests that has nothing of ours: the
// project's own API header is not included anywhere in this program. The
// class names are this file's own (only the two exception types must carry
// the interface's names, as exceptions match by name across libraries); the
// layouts and slot orders are the sheet's.
#pragma once

#include <cstdarg>
#include <cstdint>

// Spells out the memory layouts and virtual slot orders through which a host and a plugin exchange
// clips, frames and argument values. The size asserts pin the structs, while the order of the
// virtual functions is a contract no compiler checks. Ownership rests on counts stored inside the
// objects: FrameRef, ClipRef and Value raise and lower them atomically, since threads share the
// objects. The last ClipRef or Value deletes its clip, but FrameRef frees no memory, so whoever
// allocated a frame must keep and free it.
class IScriptEnvironment;

// Sheet 9.1: one const char* at offset 0, no base, no virtual function.
class AvisynthError {
 public:
  // Keeps the pointer, not a copy, so the text must outlive the exception: a literal, or a string
  // the host has saved.
  explicit AvisynthError(const char* m) : msg(m) {}
  const char* const msg;
};

namespace sheet {

class Clip;

inline long atomic_inc(long& c) { return __atomic_add_fetch(&c, 1, __ATOMIC_ACQ_REL); }
// Returns the lowered value, so exactly one caller sees 0. Acquire-release order makes the other
// threads' earlier writes visible to that caller before it deletes anything.
inline long atomic_dec(long& c) { return __atomic_sub_fetch(&c, 1, __ATOMIC_ACQ_REL); }
inline long atomic_get(const long& c) { return __atomic_load_n(&c, __ATOMIC_ACQUIRE); }

// Sheet 7: 48 bytes.
struct Info {
  int width, height;
  unsigned fps_num, fps_den;
  int num_frames, pixel_type;
  int audio_rate, sample_type;
  // Eight 4-byte fields come before this one, so it falls on offset 32 without padding.
  int64_t audio_samples;
  int channels, image_type;
};
static_assert(sizeof(Info) == 48);

// Sheet 6.1: 40 bytes.
struct Buffer {
  unsigned char* data;
  // Four bytes of padding follow, putting sequence at 16; the 8-byte longs then bring the total to
  // 40.
  int data_size;
  long sequence;
  long refcount;
  void* device;
};
static_assert(sizeof(Buffer) == 40);

// Sheet 6.2: 80 bytes.
struct Frame {
  long refcount;
  Buffer* vfb;
  // Offsets count bytes from vfb->data, not from the first plane. U and V have separate offsets
  // but share one pitch, row size and height.
  int offset, pitch, row_size, height;
  int offsetU, offsetV, pitchUV, row_sizeUV, heightUV;
  int offsetA, pitchA, row_sizeA;
  void* properties;
  int pixel_type;
};
static_assert(sizeof(Frame) == 80);

// Sheet 5: one pointer; release reads the buffer first, then lowers the
// frame's count and at 0 the buffer's.
class FrameRef {
 public:
  FrameRef() : p_(nullptr) {}
  explicit FrameRef(Frame* f) : p_(f) {
    // Adds a reference instead of adopting one, so a new frame record must start at 0 to reach 1
    // here.
    if (p_) atomic_inc(p_->refcount);
  }
  FrameRef(const FrameRef& o) : p_(o.p_) {
    if (p_) atomic_inc(p_->refcount);
  }
  FrameRef& operator=(const FrameRef& o) {
    // Raised before the release so that self-assignment of a sole reference goes 1, 2, 1 and never
    // touches 0.
    if (o.p_) atomic_inc(o.p_->refcount);
    release();
    p_ = o.p_;
    return *this;
  }
  ~FrameRef() { release(); }
  Frame* get() const { return p_; }
  Frame* operator->() const { return p_; }

 private:
  void release() {
    if (!p_) return;
    // Once the count is lowered, another holder may bring it to 0 and the record may be reused, so
    // p_ must not be read after that.
    Buffer* vfb = p_->vfb;
    if (atomic_dec(p_->refcount) == 0) atomic_dec(vfb->refcount);
  }
  Frame* p_;
};
static_assert(sizeof(FrameRef) == 8);

// Sheet 4: vtable, then the 8-byte count at offset 8.
class Clip {
 public:
  // The six methods take slots 0 to 5 and the destructor 6 and 7. Moving or inserting one would
  // make the other side call the wrong function.
  virtual int GetVersion() = 0;
  virtual FrameRef GetFrame(int n, IScriptEnvironment* env) = 0;
  virtual bool GetParity(int n) = 0;
  virtual void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) = 0;
  virtual int SetCacheHints(int hints, int frame_range) = 0;
  virtual const Info& GetVideoInfo() = 0;
  virtual ~Clip() = default;

  // Starts at 0, so the first ClipRef or Value makes it 1; a clip never wrapped in either is never
  // deleted by them.
  long count = 0;
};

class ClipRef {
 public:
  ClipRef() : p_(nullptr) {}
  explicit ClipRef(Clip* c) : p_(c) {
    if (p_) atomic_inc(p_->count);
  }
  ClipRef(const ClipRef& o) : p_(o.p_) {
    if (p_) atomic_inc(p_->count);
  }
  ClipRef& operator=(const ClipRef& o) {
    if (o.p_) atomic_inc(o.p_->count);
    release(p_);
    p_ = o.p_;
    return *this;
  }
  ~ClipRef() { release(p_); }
  Clip* get() const { return p_; }
  Clip* operator->() const { return p_; }
  // Slot 7, the deleting destructor, at 0.
  static void release(Clip* c) {
    // Takes a bare pointer so that Value, which keeps its clip in a union, can drop a reference
    // the same way.
    if (c && atomic_dec(c->count) == 0) delete c;
  }

 private:
  Clip* p_;
};

// Sheet 8: 16 bytes; owns its clip reference and nothing else.
class Value {
 public:
  // The other constructors, except the copy, delegate here and so start from eight zeroed bytes.
  Value() : type(0), size(0), bits(0) { type = 'v'; }
  explicit Value(Clip* c) : Value() {
    type = 'c';
    clip = c;
    if (c) atomic_inc(c->count);
  }
  explicit Value(int i) : Value() {
    type = 'i';
    integer = i;
  }
  explicit Value(float f) : Value() {
    type = 'f';
    floating = f;
  }
  explicit Value(bool b) : Value() {
    type = 'b';
    boolean = b;
  }
  explicit Value(const char* s) : Value() {
    type = 's';
    string = s;
  }
  // Borrows the array: copying this Value copies only the pointer and raises no count in the
  // elements. The length must fit a short, at most 32767.
  Value(const Value* a, int n) : Value() {
    type = 'a';
    size = static_cast<short>(n);
    array = a;
  }
  Value(const Value& o) : type(o.type), size(o.size), bits(o.bits) {
    if (type == 'c' && clip) atomic_inc(clip->count);
  }
  Value& operator=(const Value& o) {
    if (o.type == 'c' && o.clip) atomic_inc(o.clip->count);
    // Must run before bits is overwritten, while clip still names the old object.
    if (type == 'c') ClipRef::release(clip);
    type = o.type;
    size = o.size;
    bits = o.bits;
    return *this;
  }
  ~Value() {
    if (type == 'c') ClipRef::release(clip);
  }

  // The letter tells which union member is valid; size matters only for 'a'.
  short type;
  short size;
  union {
    Clip* clip;
    bool boolean;
    int integer;
    float floating;
    const char* string;
    const Value* array;
    int64_t bits;
  };
};
static_assert(sizeof(Value) == 16);

using ApplyFunc = Value (*)(Value args, void* user_data, IScriptEnvironment* env);
using ShutdownFunc = void (*)(void* user_data, IScriptEnvironment* env);

}  // namespace sheet

// Sheet 3.1: the 30 slots of the 2.5 view, in order.
class IScriptEnvironment {
 public:
  // Its type name includes the enclosing class, so it matches across libraries only while
  // IScriptEnvironment stays outside namespace sheet.
  class NotFound {};

  virtual ~IScriptEnvironment() = default;                                    // 0, 1
  virtual int GetCPUFlags() = 0;                                              // 2
  virtual char* SaveString(const char* s, int length) = 0;                    // 3
  virtual char* Sprintf(const char* fmt, ...) = 0;                            // 4
  virtual char* VSprintf(const char* fmt, va_list val) = 0;                   // 5
  [[noreturn]] virtual void ThrowError(const char* fmt, ...) = 0;             // 6
  // In params each parameter is a type letter, optionally preceded by a bracketed name: "c[dt]f"
  // is an unnamed clip, then dt.
  virtual void AddFunction(const char* name, const char* params, sheet::ApplyFunc fn, void* user_data) = 0;  // 7
  virtual bool FunctionExists(const char* name) = 0;                          // 8
  virtual sheet::Value Invoke(const char* name, sheet::Value args, const char* const* arg_names) = 0;  // 9
  virtual sheet::Value GetVar(const char* name) = 0;                          // 10
  virtual bool SetVar(const char* name, const sheet::Value& v) = 0;           // 11
  virtual bool SetGlobalVar(const char* name, const sheet::Value& v) = 0;     // 12
  virtual void PushContext(int level) = 0;                                    // 13
  virtual void PopContext() = 0;                                              // 14
  // The test's host raises align to at least 64, so a 144-byte row gets a pitch of 192.
  virtual sheet::FrameRef NewVideoFrame(const sheet::Info& vi, int align) = 0;  // 15
  virtual bool MakeWritable(sheet::FrameRef* pvf) = 0;                        // 16
  virtual void BitBlt(uint8_t* dst, int dst_pitch, const uint8_t* src, int src_pitch, int row_size,
                      int height) = 0;                                        // 17
  virtual void AtExit(sheet::ShutdownFunc fn, void* user_data) = 0;           // 18
  virtual void CheckVersion(int version) = 0;                                 // 19
  // FrameRef's own copy constructor and destructor mean src travels as the address of a caller's
  // temporary; making them trivial would change the calling convention.
  virtual sheet::FrameRef Subframe(sheet::FrameRef src, int rel_offset, int new_pitch, int new_row_size,
                                   int new_height) = 0;                       // 20
  virtual int SetMemoryMax(int megabytes) = 0;                                // 21
  virtual int SetWorkingDir(const char* dir) = 0;                             // 22
  virtual void* ManageCache(int key, void* data) = 0;                         // 23
  virtual bool PlanarChromaAlignment(int mode) = 0;                           // 24
  virtual sheet::FrameRef SubframePlanar(sheet::FrameRef src, int rel_offset, int new_pitch, int new_row_size,
                                         int new_height, int rel_offsetU, int rel_offsetV,
                                         int new_pitchUV) = 0;                // 25
  virtual void DeleteScriptEnvironment() = 0;                                 // 26
  virtual void ApplyMessage(sheet::FrameRef* f, const sheet::Info& vi, const char* msg, int size, int textcolor,
                            int halocolor, int bgcolor) = 0;                  // 27
  virtual const void* GetAVSLinkage() = 0;                                    // 28
  // Must stay last: the test's Env adds its own virtuals after it, in slots 30 to 33, to abort on
  // a call past the end.
  virtual sheet::Value GetVarDef(const char* name, const sheet::Value& def) = 0;  // 29
};
