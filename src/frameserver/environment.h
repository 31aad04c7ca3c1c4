// The frame server's script environment: the function table, the frame
// allocator, the plugins loaded, and calls of registered functions.
#pragma once

#include <string>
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
  ~Environment() override;

  void AddFunction(const char* name, const char* params, ApplyFunc apply, void* user_data) override;
  bool FunctionExists(const char* name) override;
  void DescribeParam(const char* function, const char* param, const char* default_value, const char* range) override;
  [[noreturn]] void ThrowError(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
  PVideoFrame NewVideoFrame(const VideoInfo& vi, int align = 16) override;
  void BitBlt(unsigned char* dstp, int dst_pitch, const unsigned char* srcp, int src_pitch, int row_size,
              int height) override;
  void DeclareFrameWorkingSet(uint64_t bytes) override { declared_working_set_ = bytes; }

  // Loads a plugin (dlopen) and runs its entry point; returns the text it
  // returned. `path` is a file's path: a name without a slash is in the
  // current folder, never looked for on the library path. Throws PluginError
  // for a missing file, one that is not a regular file (a folder, a FIFO), a
  // missing entry point or an entry point that fails; nothing that plugin
  // registered is kept then.
  std::string load_plugin(const std::string& path);

  // Parses and binds `call` and runs the function on `source`. Throws
  // ScriptError for an unknown function or a bad call; errors the function
  // raises (HostError from ThrowError) pass through. The result must be a
  // clip.
  PClip invoke(const ScriptCall& call, const PClip& source, const ClipResolver& open_clip);
  // What the function invoked last declared a frame request of its clip
  // holds besides its frames (DeclareFrameWorkingSet); 0 when it declared
  // nothing.
  uint64_t last_declared_working_set() const { return declared_working_set_; }

  const FunctionTable& functions() const { return table_; }

 private:
  FunctionTable table_;
  FrameAllocator allocator_;
  std::vector<void*> plugin_handles_;
  uint64_t declared_working_set_ = 0;
};

}  // namespace vorlix::fs
