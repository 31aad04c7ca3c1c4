// The API header against the AviSynth 2.5 binary interface as AviSynth+
// presents it on x86-64 Linux: sizes, field offsets, vtable slots and
// parameter types, the ownership of values, and the names of the two
// exception types, each written out here from the interface's tables.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "host/avisynth.h"

namespace {

// Under the Itanium ABI a pointer to a virtual member function holds
// 1 + the function's byte offset in the vtable (and a this-adjustment).
template <class F>
int slot_of(F member) {
  static_assert(sizeof(F) == 2 * sizeof(std::uintptr_t));
  std::uintptr_t raw[2];
  std::memcpy(raw, &member, sizeof raw);
  // The low bit marks a virtual function. For any other function the first word is its code
  // address, and the slot computed from it would mean nothing.
  EXPECT_EQ(raw[0] & 1u, 1u) << "not a virtual function";
  // A zero this-adjustment means the function is called on the object's own address, so the slot
  // counts within the vtable found at its start.
  EXPECT_EQ(raw[1], 0u);
  // For slot 2 the first word is 1 + 2 * 8 = 17, and (17 - 1) / 8 gives 2 again.
  return static_cast<int>((raw[0] - 1) / sizeof(void*));
}

// The slot of `member`, whose type must be exactly `Expected`.
template <class Expected, class F>
int slot(F member) {
  // F is deduced from the member itself and not converted to Expected, so a changed parameter,
  // such as int widened to int64_t, stops the build instead of failing at run time.
  static_assert(std::is_same_v<F, Expected>, "a parameter or return type differs from the interface's");
  return slot_of(member);
}

TEST(AbiLayout, SizesOfEveryClass) {
  EXPECT_EQ(sizeof(VideoInfo), 48u);
  EXPECT_EQ(sizeof(VideoFrameBuffer), 40u);
  EXPECT_EQ(sizeof(VideoFrame), 80u);
  EXPECT_EQ(sizeof(AVSValue), 16u);
  // A handle is exactly one pointer wide, so it can hold nothing besides the pointer to the
  // counted object.
  EXPECT_EQ(sizeof(PClip), 8u);
  EXPECT_EQ(sizeof(PVideoFrame), 8u);
  // The vtable pointer takes 8 bytes and the reference count, a long, the other 8.
  EXPECT_EQ(sizeof(IClip), 16u);
  EXPECT_EQ(sizeof(AvisynthError), 8u);
  // An empty class still has a size of 1, so the trait is asked instead of sizeof.
  EXPECT_TRUE(std::is_empty_v<IScriptEnvironment::NotFound>);
  // The reference counts are declared long, so their width and the offsets behind them rest on
  // this.
  EXPECT_EQ(sizeof(long), 8u);
}

// The table catches a field that moved even when the total size stayed the same, as it does when
// two int fields swap places.
TEST(AbiLayout, FieldOffsets) {
  struct Field {
    const char* name;
    std::size_t offset, expected;
  };
  const Field fields[] = {
      {"VideoInfo.width", offsetof(VideoInfo, width), 0},
      {"VideoInfo.height", offsetof(VideoInfo, height), 4},
      {"VideoInfo.fps_numerator", offsetof(VideoInfo, fps_numerator), 8},
      {"VideoInfo.fps_denominator", offsetof(VideoInfo, fps_denominator), 12},
      {"VideoInfo.num_frames", offsetof(VideoInfo, num_frames), 16},
      {"VideoInfo.pixel_type", offsetof(VideoInfo, pixel_type), 20},
      {"VideoInfo.audio_samples_per_second", offsetof(VideoInfo, audio_samples_per_second), 24},
      {"VideoInfo.sample_type", offsetof(VideoInfo, sample_type), 28},
      {"VideoInfo.num_audio_samples", offsetof(VideoInfo, num_audio_samples), 32},
      {"VideoInfo.nchannels", offsetof(VideoInfo, nchannels), 40},
      {"VideoInfo.image_type", offsetof(VideoInfo, image_type), 44},
      {"VideoFrameBuffer.data", offsetof(VideoFrameBuffer, data), 0},
      {"VideoFrameBuffer.data_size", offsetof(VideoFrameBuffer, data_size), 8},
      {"VideoFrameBuffer.sequence_number", offsetof(VideoFrameBuffer, sequence_number), 16},
      {"VideoFrameBuffer.refcount", offsetof(VideoFrameBuffer, refcount), 24},
      {"VideoFrameBuffer.device", offsetof(VideoFrameBuffer, device), 32},
      {"VideoFrame.refcount", offsetof(VideoFrame, refcount), 0},
      {"VideoFrame.vfb", offsetof(VideoFrame, vfb), 8},
      {"VideoFrame.offset", offsetof(VideoFrame, offset), 16},
      {"VideoFrame.pitch", offsetof(VideoFrame, pitch), 20},
      {"VideoFrame.row_size", offsetof(VideoFrame, row_size), 24},
      {"VideoFrame.height", offsetof(VideoFrame, height), 28},
      {"VideoFrame.offsetU", offsetof(VideoFrame, offsetU), 32},
      {"VideoFrame.offsetV", offsetof(VideoFrame, offsetV), 36},
      {"VideoFrame.pitchUV", offsetof(VideoFrame, pitchUV), 40},
      {"VideoFrame.row_sizeUV", offsetof(VideoFrame, row_sizeUV), 44},
      {"VideoFrame.heightUV", offsetof(VideoFrame, heightUV), 48},
      {"VideoFrame.offsetA", offsetof(VideoFrame, offsetA), 52},
      {"VideoFrame.pitchA", offsetof(VideoFrame, pitchA), 56},
      {"VideoFrame.row_sizeA", offsetof(VideoFrame, row_sizeA), 60},
      {"VideoFrame.properties", offsetof(VideoFrame, properties), 64},
      {"VideoFrame.pixel_type", offsetof(VideoFrame, pixel_type), 72},
      {"AvisynthError.msg", offsetof(AvisynthError, msg), 0},
  };
  for (const Field& f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
  // An offset does not fix a type: a count could become unsigned or atomic and stay where it is,
  // so the types that matter are compared separately.
  EXPECT_TRUE((std::is_same_v<decltype(VideoFrame::refcount), long>));
  EXPECT_TRUE((std::is_same_v<decltype(VideoFrameBuffer::refcount), long>));
  EXPECT_TRUE((std::is_same_v<decltype(VideoInfo::num_audio_samples), int64_t>));
  EXPECT_TRUE((std::is_same_v<decltype(AvisynthError::msg), const char* const>));
}

TEST(AbiLayout, EnvironmentSlotsInTheInterfacesOrder) {
  using E = IScriptEnvironment;
  struct Slot {
    const char* name;
    int slot, expected;
  };
  // The rows run in vtable order from 2 to 29. A virtual function inserted in the middle moves all
  // later ones by one, so the first failing row shows where the order broke.
  const Slot slots[] = {
      {"GetCPUFlags", slot<int (E::*)()>(&E::GetCPUFlags), 2},
      {"SaveString", slot<char* (E::*)(const char*, int)>(&E::SaveString), 3},
      {"Sprintf", slot<char* (E::*)(const char*, ...)>(&E::Sprintf), 4},
      {"VSprintf", slot<char* (E::*)(const char*, va_list)>(&E::VSprintf), 5},
      {"ThrowError", slot<void (E::*)(const char*, ...)>(&E::ThrowError), 6},
      {"AddFunction", slot<void (E::*)(const char*, const char*, ApplyFunc, void*)>(&E::AddFunction), 7},
      {"FunctionExists", slot<bool (E::*)(const char*)>(&E::FunctionExists), 8},
      {"Invoke", slot<AVSValue (E::*)(const char*, AVSValue, const char* const*)>(&E::Invoke), 9},
      {"GetVar", slot<AVSValue (E::*)(const char*)>(&E::GetVar), 10},
      {"SetVar", slot<bool (E::*)(const char*, const AVSValue&)>(&E::SetVar), 11},
      {"SetGlobalVar", slot<bool (E::*)(const char*, const AVSValue&)>(&E::SetGlobalVar), 12},
      {"PushContext", slot<void (E::*)(int)>(&E::PushContext), 13},
      {"PopContext", slot<void (E::*)()>(&E::PopContext), 14},
      {"NewVideoFrame", slot<PVideoFrame (E::*)(const VideoInfo&, int)>(&E::NewVideoFrame), 15},
      {"MakeWritable", slot<bool (E::*)(PVideoFrame*)>(&E::MakeWritable), 16},
      {"BitBlt", slot<void (E::*)(uint8_t*, int, const uint8_t*, int, int, int)>(&E::BitBlt), 17},
      {"AtExit", slot<void (E::*)(void (*)(void*, IScriptEnvironment*), void*)>(&E::AtExit), 18},
      {"CheckVersion", slot<void (E::*)(int)>(&E::CheckVersion), 19},
      {"Subframe", slot<PVideoFrame (E::*)(PVideoFrame, int, int, int, int)>(&E::Subframe), 20},
      {"SetMemoryMax", slot<int (E::*)(int)>(&E::SetMemoryMax), 21},
      {"SetWorkingDir", slot<int (E::*)(const char*)>(&E::SetWorkingDir), 22},
      {"ManageCache", slot<void* (E::*)(int, void*)>(&E::ManageCache), 23},
      {"PlanarChromaAlignment", slot<bool (E::*)(int)>(&E::PlanarChromaAlignment), 24},
      {"SubframePlanar",
       slot<PVideoFrame (E::*)(PVideoFrame, int, int, int, int, int, int, int)>(&E::SubframePlanar), 25},
      {"DeleteScriptEnvironment", slot<void (E::*)()>(&E::DeleteScriptEnvironment), 26},
      {"ApplyMessage",
       slot<void (E::*)(PVideoFrame*, const VideoInfo&, const char*, int, int, int, int)>(&E::ApplyMessage), 27},
      {"GetAVSLinkage", slot<const AVS_Linkage* (E::*)()>(&E::GetAVSLinkage), 28},
      {"GetVarDef", slot<AVSValue (E::*)(const char*, const AVSValue&)>(&E::GetVarDef), 29},
  };
  for (const Slot& s : slots) EXPECT_EQ(s.slot, s.expected) << s.name;
  // The AddFunction row names ApplyFunc on both sides and would pass whatever the alias stood for,
  // so the callback's own signature is spelled out here.
  EXPECT_TRUE((std::is_same_v<ApplyFunc, AVSValue (*)(AVSValue, void*, IScriptEnvironment*)>));
  // Slots 0 and 1 are the destructor's: a class derived from the
  // environment starts its own virtual functions at 30.
  struct Extended : IScriptEnvironment {
    virtual int next() { return 0; }
  };
  // The first new virtual function lands right after the base's last one. With 2 destructor slots
  // and 28 functions that is 30, which also shows that nothing follows GetVarDef.
  EXPECT_EQ(slot_of(&Extended::next), 30);
  EXPECT_EQ(avs_abi::kDestructorSlots, 2);
}

// A clip that notes its destruction.
struct ProbeClip : IClip {
  explicit ProbeClip(bool* gone) : gone_(gone) {}
  // The flag belongs to the test and outlives the clip, so it can still be read once the clip's
  // memory is gone.
  ~ProbeClip() override { *gone_ = true; }
  PVideoFrame GetFrame(int, IScriptEnvironment*) override { return {}; }
  bool GetParity(int) override { return false; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  int SetCacheHints(int, int) override { return 0; }
  const VideoInfo& GetVideoInfo() override { return vi_; }
  VideoInfo vi_;
  bool* gone_;
};

TEST(AbiLayout, ClipSlotsAndItsCountAtOffset8) {
  struct Slot {
    const char* name;
    int slot, expected;
  };
  const Slot slots[] = {
      {"GetVersion", slot<int (IClip::*)()>(&IClip::GetVersion), 0},
      {"GetFrame", slot<PVideoFrame (IClip::*)(int, IScriptEnvironment*)>(&IClip::GetFrame), 1},
      {"GetParity", slot<bool (IClip::*)(int)>(&IClip::GetParity), 2},
      {"GetAudio", slot<void (IClip::*)(void*, int64_t, int64_t, IScriptEnvironment*)>(&IClip::GetAudio), 3},
      {"SetCacheHints", slot<int (IClip::*)(int, int)>(&IClip::SetCacheHints), 4},
      {"GetVideoInfo", slot<const VideoInfo& (IClip::*)()>(&IClip::GetVideoInfo), 5},
  };
  for (const Slot& s : slots) EXPECT_EQ(s.slot, s.expected) << s.name;
  struct Extended : ProbeClip {
    using ProbeClip::ProbeClip;
    virtual int next() { return 0; }
  };
  // Here the destructor comes last: six functions fill slots 0 to 5, its two entries take 6 and 7,
  // and the next function gets 8.
  EXPECT_EQ(slot_of(&Extended::next), 8);

  bool gone = false;
  auto* clip = new ProbeClip(&gone);
  EXPECT_EQ(clip->GetVersion(), 3);  // a 2.5 clip to AviSynth+
  // Reads the count from raw memory just behind the vtable pointer, not through RefCount(),
  // because its position is what is being tested.
  const auto count = [&] {
    long c;
    std::memcpy(&c, reinterpret_cast<const unsigned char*>(clip) + 8, sizeof c);
    return c;
  };
  // A new clip belongs to nobody and starts at 0. The first PClip raises the count to 1, and the
  // copy to 2.
  EXPECT_EQ(count(), 0);
  {
    PClip a(clip);
    PClip b = a;
    EXPECT_EQ(count(), 2);
  }
  EXPECT_TRUE(gone);  // the last reference deleted it

  // A host that drops the count to 0 deletes the clip through slot 7, the
  // deleting destructor.
  gone = false;
  // No PClip ever holds this second clip, so its count stays at 0 and the call through the vtable
  // below is the only thing that deletes it.
  clip = new ProbeClip(&gone);
  using Deleting = void (*)(IClip*);
  Deleting* vtable;
  // The object's first word is its vtable pointer. The Itanium ABI gives a virtual destructor two
  // entries, the complete one and then the deleting one, so slot 6 would destroy the clip without
  // freeing it.
  std::memcpy(&vtable, clip, sizeof vtable);
  // The object is passed as an ordinary first argument, which is how this ABI hands over `this`.
  vtable[7](clip);
  EXPECT_TRUE(gone);
}

TEST(AbiLayout, ValuesAreATagASizeAndAUnion) {
  // Takes the value by reference and returns plain bytes, so looking at a clip value does not
  // change its reference count.
  auto bytes = [](const AVSValue& v) {
    // Mirrors the 16 bytes of a value: the tag at 0, the size at 2, padding at 4 and the 8-byte
    // union at 8.
    struct {
      short type, size;
      int pad;
      int64_t bits;
    } raw;
    std::memcpy(&raw, &v, sizeof raw);
    return raw;
  };
  auto r = bytes(AVSValue(5));
  EXPECT_EQ(r.type, 'i');
  EXPECT_EQ(r.size, 0);
  EXPECT_EQ(r.bits, 5);  // the whole union: zeroed before the int
  r = bytes(AVSValue(true));
  EXPECT_EQ(r.type, 'b');
  EXPECT_EQ(r.bits, 1);
  float f = 0;
  r = bytes(AVSValue(1.5f));
  // The float fills the first four bytes of the union, which on little-endian x86-64 are the low
  // half of bits.
  std::memcpy(&f, &r.bits, sizeof f);
  EXPECT_EQ(r.type, 'f');
  EXPECT_EQ(f, 1.5f);
  // The high half must be zero too, so a short member leaves no stray bytes in the union.
  EXPECT_EQ(r.bits >> 32, 0);
  EXPECT_EQ(bytes(AVSValue()).type, 'v');

  // A string is not copied; an array is a view of the caller's values.
  const char* text = "abc";
  r = bytes(AVSValue(text));
  EXPECT_EQ(r.type, 's');
  EXPECT_EQ(r.bits, static_cast<int64_t>(reinterpret_cast<std::uintptr_t>(text)));
  const AVSValue items[] = {AVSValue(1), AVSValue(2)};
  // The size field carries the element count, and the union holds only the address, so items must
  // outlive the value.
  r = bytes(AVSValue(items, 2));
  EXPECT_EQ(r.type, 'a');
  EXPECT_EQ(r.size, 2);
  EXPECT_EQ(r.bits, static_cast<int64_t>(reinterpret_cast<std::uintptr_t>(items)));

  // A clip value holds one reference.
  bool gone = false;
  auto* clip = new ProbeClip(&gone);
  {
    AVSValue v(clip);
    r = bytes(v);
    EXPECT_EQ(r.type, 'c');
    EXPECT_EQ(r.bits, static_cast<int64_t>(reinterpret_cast<std::uintptr_t>(clip)));
    EXPECT_EQ(clip->RefCount(), 1);
    AVSValue copy = v;
    EXPECT_EQ(clip->RefCount(), 2);
    const AVSValue array[] = {v};
    const AVSValue view(array, 1);
    const AVSValue view_copy = view;  // shallow: no reference of its own
    // The three references are v, copy and the array's element. The two views hold only the
    // array's address, otherwise the count would be 5.
    EXPECT_EQ(clip->RefCount(), 3);
  }
  // Leaving the block released all three references, and the last one deleted the clip.
  EXPECT_TRUE(gone);
}

// Passed and returned through memory, as AviSynth+'s own are: a trivially
// copyable 16-byte value would travel in registers instead.
TEST(AbiLayout, HandlesAndValuesAreNonTrivialForCalls) {
  EXPECT_FALSE(std::is_trivially_copy_constructible_v<AVSValue>);
  EXPECT_FALSE(std::is_trivially_destructible_v<AVSValue>);
  EXPECT_FALSE(std::is_trivially_copy_constructible_v<PClip>);
  EXPECT_FALSE(std::is_trivially_destructible_v<PClip>);
  EXPECT_FALSE(std::is_trivially_copy_constructible_v<PVideoFrame>);
  EXPECT_FALSE(std::is_trivially_destructible_v<PVideoFrame>);
  // These three structs are read by field offset, and standard layout is what makes offsetof well
  // defined for them.
  EXPECT_TRUE(std::is_standard_layout_v<VideoFrame>);
  EXPECT_TRUE(std::is_standard_layout_v<VideoFrameBuffer>);
  EXPECT_TRUE(std::is_standard_layout_v<VideoInfo>);
}

// Exceptions match across libraries by the mangled names of their types.
TEST(AbiLayout, ExceptionTypesCarryTheInterfacesNames) {
  // A mangled name is the identifier with its length in front, here 13 letters. Moving the class
  // into a namespace would change the string, and a handler built against the plain name would no
  // longer match.
  EXPECT_STREQ(typeid(AvisynthError).name(), "13AvisynthError");
  // N and E enclose a nested name, and each part has its own length: 18 for the environment, 8 for
  // NotFound.
  EXPECT_STREQ(typeid(IScriptEnvironment::NotFound).name(), "N18IScriptEnvironment8NotFoundE");
  // A virtual function would put a vtable pointer in front and push msg away from offset 0.
  EXPECT_FALSE(std::is_polymorphic_v<AvisynthError>);
}

// Sheet 5: the frame's count first; at 0 the buffer loses a view.
TEST(AbiLayout, FrameReleaseLowersTheFrameThenTheBuffer) {
  // The buffer and the frame live on the stack, so releasing them may only lower their counts and
  // must not free either one.
  VideoFrameBuffer buffer{};
  unsigned char data[64] = {};
  buffer.data = data;
  buffer.refcount = 2;  // another view holds it too
  VideoFrame frame{};
  frame.vfb = &buffer;
  frame.row_size = frame.pitch = 16;
  frame.height = 1;
  {
    PVideoFrame a(&frame);
    EXPECT_EQ(frame.refcount, 1);
    EXPECT_EQ(a->GetWritePtr(), nullptr);  // the buffer has another view
    // Stands in for the other view letting go. With both the frame's and the buffer's count at 1,
    // the write pointer becomes available.
    buffer.refcount = 1;
    EXPECT_EQ(a->GetWritePtr(), data);
    PVideoFrame b = a;
    EXPECT_EQ(frame.refcount, 2);
    EXPECT_EQ(a->GetWritePtr(), nullptr);  // two references: not writable
    EXPECT_EQ(a->GetReadPtr(), data);
    // Copying the handle raised the frame's count only. The buffer counts frames, not handles.
    EXPECT_EQ(buffer.refcount, 1);
  }
  // Two handles took the frame from 2 to 0, but the buffer dropped just once, from 1 to 0, when
  // the frame's count ran out.
  EXPECT_EQ(frame.refcount, 0);
  EXPECT_EQ(buffer.refcount, 0);
}

// Sheet 6.3: a single-plane frame's U and V read as 0 x 0; chroma sizes
// come from row_sizeUV and heightUV for every format.
TEST(AbiLayout, ChromaAccessorsReadTheChromaFields) {
  VideoFrameBuffer buffer{};
  unsigned char data[256] = {};
  buffer.data = data;
  buffer.refcount = 1;
  VideoFrame f{};
  f.vfb = &buffer;
  f.offset = 16;
  f.pitch = 64;
  f.row_size = 48;
  f.height = 2;
  // The chroma offsets are set while the chroma sizes stay 0, so the accessors have to report the
  // size fields and cannot infer a plane from its offset.
  f.offsetU = f.offsetV = 16;
  EXPECT_EQ(f.GetRowSize(PLANAR_U), 0);
  EXPECT_EQ(f.GetHeight(PLANAR_V), 0);
  EXPECT_EQ(f.GetPitch(PLANAR_U), 0);
  f.offsetU = 200;  // YV24-like: full-size chroma, U after V
  // V starts where the two luma rows end: 16 + 2 * 64 = 144. The checks below compare addresses
  // and read no pixels.
  f.offsetV = 144;
  f.pitchUV = 64;
  f.row_sizeUV = 48;
  f.heightUV = 2;
  EXPECT_EQ(f.GetReadPtr(PLANAR_U), data + 200);
  EXPECT_EQ(f.GetReadPtr(PLANAR_V), data + 144);
  EXPECT_EQ(f.GetReadPtr(PLANAR_B), data + 200);  // planar RGB: B at offsetU, R at offsetV
  EXPECT_EQ(f.GetReadPtr(PLANAR_R), data + 144);
  EXPECT_EQ(f.GetReadPtr(PLANAR_G), data + 16);
  EXPECT_EQ(f.GetRowSize(PLANAR_U), 48);
  EXPECT_EQ(f.GetHeight(PLANAR_V), 2);
}

}  // namespace
