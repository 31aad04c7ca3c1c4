// The frame server's script environment: the 2.5 interface's 30 slots, the
// function table, the frame allocator, the plugins loaded, and calls of
// registered functions. Besides the registered functions it answers
// FunctionExists and Invoke for the host functions of host/extensions.h.
#pragma once

#include <cstdarg>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "frameserver/allocator.h"
#include "frameserver/binder.h"
#include "frameserver/function_table.h"
#include "frameserver/script_call.h"
#include "host/avisynth.h"

namespace vorlix::fs {

class Environment : public IScriptEnvironment {
 public:
  explicit Environment(AllocatorOptions options = {});
  // Runs the AtExit functions, last registered first.
  ~Environment() override;

  int GetCPUFlags() override;
  char* SaveString(const char* s, int length = -1) override;
  char* Sprintf(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
  char* VSprintf(const char* fmt, va_list val) override __attribute__((format(printf, 2, 0)));
  [[noreturn]] void ThrowError(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
  // Errors of the table (a malformed signature) are AvisynthError.
  void AddFunction(const char* name, const char* params, ApplyFunc apply, void* user_data) override;
  bool FunctionExists(const char* name) override;
  // A host function of host/extensions.h, or a registered function called
  // with `args` as its argument array (no names: arg_names must be null or
  // all null). Throws NotFound for an unknown name.
  AVSValue Invoke(const char* name, AVSValue args, const char* const* arg_names = nullptr) override;
  AVSValue GetVar(const char* name) override;
  bool SetVar(const char* name, const AVSValue& val) override;
  bool SetGlobalVar(const char* name, const AVSValue& val) override;
  void PushContext(int level = 0) override;
  void PopContext() override;
  // The allocator's errors are AvisynthError with its message.
  PVideoFrame NewVideoFrame(const VideoInfo& vi, int align = FRAME_ALIGN) override;
  bool MakeWritable(PVideoFrame* pvf) override;
  void BitBlt(unsigned char* dstp, int dst_pitch, const unsigned char* srcp, int src_pitch, int row_size,
              int height) override;
  void AtExit(ShutdownFunc function, void* user_data) override;
  void CheckVersion(int version = AVISYNTH_INTERFACE_VERSION) override;
  PVideoFrame Subframe(PVideoFrame src, int rel_offset, int new_pitch, int new_row_size, int new_height) override;
  int SetMemoryMax(int mem) override;
  int SetWorkingDir(const char* newdir) override;
  void* ManageCache(int key, void* data) override;
  bool PlanarChromaAlignment(int key) override;
  PVideoFrame SubframePlanar(PVideoFrame src, int rel_offset, int new_pitch, int new_row_size, int new_height,
                             int rel_offsetU, int rel_offsetV, int new_pitchUV) override;
  void DeleteScriptEnvironment() override;
  void ApplyMessage(PVideoFrame* frame, const VideoInfo& vi, const char* message, int size, int textcolor,
                    int halocolor, int bgcolor) override;
  const AVS_Linkage* GetAVSLinkage() override;
  AVSValue GetVarDef(const char* name, const AVSValue& def = AVSValue()) override;

  // Records a parameter's description for --help (the host function
  // VORLIX_HOST_DESCRIBE_PARAM). Throws AvisynthError for a function or
  // parameter the table does not have.
  void DescribeParam(const char* function, const char* param, const char* default_value, const char* range);

  // Loads a plugin (dlopen) and runs its entry point; returns the text it
  // returned. `path` is a file's path: a name without a slash is in the
  // current folder, never looked for on the library path. Throws PluginError
  // for a missing file, one that is not a regular file (a folder, a FIFO), a
  // missing entry point or an entry point that fails; nothing that plugin
  // registered is kept then.
  std::string load_plugin(const std::string& path);

  // Parses and binds `call` and runs the function on `source`. Throws
  // ScriptError for an unknown function or a bad call; errors the function
  // raises (AvisynthError from ThrowError) pass through. The result must be
  // a clip. Unlike AviSynth+, this host gives a create function's clip
  // arguments no release after the call: their references are the
  // argument array's, and a plugin knows this host by its host functions.
  PClip invoke(const ScriptCall& call, const PClip& source, const ClipResolver& open_clip);
  // What the function invoked last declared a frame request of its clip
  // holds besides its frames (VORLIX_HOST_DECLARE_WORKING_SET); 0 when it
  // declared nothing.
  uint64_t last_declared_working_set() const { return declared_working_set_; }

  const FunctionTable& functions() const { return table_; }

 private:
  FunctionTable table_;
  FrameAllocator allocator_;
  std::vector<void*> plugin_handles_;
  uint64_t declared_working_set_ = 0;

  std::mutex strings_mutex_;
  std::deque<std::string> strings_;  // SaveString's: element addresses never move
  std::mutex vars_mutex_;
  std::map<std::string, AVSValue> vars_;
  std::vector<std::pair<ShutdownFunc, void*>> at_exit_;
  int memory_max_mb_ = 0;
};

}  // namespace vorlix::fs
