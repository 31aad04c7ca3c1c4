#include "frameserver/environment.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "frameserver/errors.h"

namespace vorlix::fs {

Environment::Environment(AllocatorOptions options) : allocator_(options) {}

// Plugin handles are never closed: clips made by a plugin may outlive the
// environment (a PClip held by the caller), and their code and vtables live in
// the plugin's image.
Environment::~Environment() = default;

void Environment::AddFunction(const char* name, const char* params, ApplyFunc apply, void* user_data) {
  if (!name || !params) throw HostError("AddFunction: a null name or signature");
  try {
    table_.add(name, params, apply, user_data);
  } catch (const ScriptError& e) {
    // The plugin sees the host's error type.
    throw HostError(e.what());
  }
}

bool Environment::FunctionExists(const char* name) { return name && table_.find(name) != nullptr; }

void Environment::ThrowError(const char* fmt, ...) {
  if (!fmt) throw HostError("unknown error");
  std::va_list args;
  va_start(args, fmt);
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string message;
  if (n > 0) {
    message.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(message.data(), message.size(), fmt, again);
    message.resize(static_cast<std::size_t>(n));
  } else if (n < 0) {
    message = fmt;
  }
  va_end(again);
  throw HostError(message);
}

PVideoFrame Environment::NewVideoFrame(const VideoInfo& vi, int align) { return allocator_.allocate(vi, align); }

void Environment::BitBlt(unsigned char* dstp, int dst_pitch, const unsigned char* srcp, int src_pitch, int row_size,
                         int height) {
  if (row_size <= 0 || height <= 0) return;
  if (!dstp || !srcp) throw HostError("BitBlt: null plane pointer");
  if (dst_pitch == row_size && src_pitch == row_size) {
    std::memcpy(dstp, srcp, static_cast<std::size_t>(row_size) * static_cast<std::size_t>(height));
    return;
  }
  // Pitches may be negative (a bottom-up copy).
  for (int y = 0; y < height; ++y)
    std::memcpy(dstp + std::ptrdiff_t{y} * dst_pitch, srcp + std::ptrdiff_t{y} * src_pitch,
                static_cast<std::size_t>(row_size));
}

std::string Environment::load_plugin(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = dlerror();
    throw PluginError("cannot load plugin " + path + ": " + (err ? err : "unknown dlopen error"));
  }
  dlerror();
  void* sym = dlsym(handle, VORLIX_PLUGIN_ENTRY_NAME);
  if (!sym) {
    const char* err = dlerror();
    std::string message = "cannot load plugin " + path + ": no entry point " VORLIX_PLUGIN_ENTRY_NAME;
    if (err) message += std::string(" (") + err + ")";
    // Nothing of it can be in use yet.
    dlclose(handle);
    throw PluginError(message);
  }
  plugin_handles_.push_back(handle);
  auto init = reinterpret_cast<PluginInit2Func>(sym);
  const std::size_t before = table_.size();
  try {
    const char* text = init(this);
    return text ? text : "";
  } catch (...) {
    table_.truncate(before);
    throw PluginError("plugin " + path + " failed to initialise: " + describe_exception(std::current_exception()));
  }
}

PClip Environment::invoke(const ScriptCall& call, const PClip& source, const ClipResolver& open_clip) {
  const Function* fn = table_.find(call.name);
  if (!fn) throw ScriptError("unknown function " + call.name + " (vorlix --list shows the functions)");
  AVSValue args = bind_call(*fn, source, call, open_clip);
  // Copied: a function that registers others would move the table's entries.
  const std::string name = fn->name;
  const ApplyFunc apply = fn->apply;
  void* const user_data = fn->user_data;
  AVSValue result = apply(args, user_data, this);
  if (!result.IsClip() || !result.AsClip()) throw ScriptError(name + " did not return a clip");
  return result.AsClip();
}

}  // namespace vorlix::fs
