#include "frameserver/environment.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <exception>

#include "frameserver/errors.h"
#include "frameserver/signature.h"
#include "host/extensions.h"

namespace vorlix::fs {
namespace {

// The dynamic loader maps an ELF file's segments as its program headers
// describe them; a truncated file leaves pages past its end mapped, and the
// first touch of one (relocation, say) is a SIGBUS. So a file whose program
// header table or loaded segments reach past its end is refused first. What
// is not ELF at all is left to dlopen, which says so itself.
template <class Ehdr, class Phdr>
std::string check_elf_extent(int fd, std::uint64_t file_size) {
  Ehdr eh{};
  if (::pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh)) return "truncated ELF header";
  if (eh.e_phnum == 0) return {};
  if (eh.e_phentsize != sizeof(Phdr)) return "unexpected ELF program header size";
  const std::uint64_t table_end = std::uint64_t{eh.e_phoff} + std::uint64_t{eh.e_phnum} * sizeof(Phdr);
  if (eh.e_phoff > file_size || table_end > file_size)
    return "truncated file: its program headers end at byte " + std::to_string(table_end) + ", the file has " +
           std::to_string(file_size);
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Phdr ph{};
    if (::pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof(Phdr))) != static_cast<ssize_t>(sizeof ph))
      return "cannot read its program headers";
    if (ph.p_type != PT_LOAD && ph.p_type != PT_DYNAMIC) continue;
    const std::uint64_t end = std::uint64_t{ph.p_offset} + std::uint64_t{ph.p_filesz};
    if (ph.p_offset > file_size || end > file_size)
      return "truncated file: a segment ends at byte " + std::to_string(end) + ", the file has " +
             std::to_string(file_size);
  }
  return {};
}

// "" when `path` may be handed to dlopen, else why not. A missing or
// unreadable file is dlopen's to report.
std::string elf_problem(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string problem;
  struct stat st {};
  unsigned char ident[EI_NIDENT] = {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      ::pread(fd, ident, sizeof ident, 0) == static_cast<ssize_t>(sizeof ident) &&
      std::memcmp(ident, ELFMAG, SELFMAG) == 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (ident[EI_CLASS] == ELFCLASS64) problem = check_elf_extent<Elf64_Ehdr, Elf64_Phdr>(fd, size);
    else if (ident[EI_CLASS] == ELFCLASS32) problem = check_elf_extent<Elf32_Ehdr, Elf32_Phdr>(fd, size);
  }
  ::close(fd);
  return problem;
}

// The host functions of host/extensions.h, called through Invoke.
constexpr const char* kHostFunctions[] = {VORLIX_HOST_DESCRIBE_PARAM, VORLIX_HOST_DECLARE_WORKING_SET};

bool is_host_function(const char* name) {
  for (const char* f : kHostFunctions)
    if (same_name(f, name)) return true;
  return false;
}

std::string formatted(const char* fmt, std::va_list args) {
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  std::string message;
  if (n > 0) {
    message.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(message.data(), message.size(), fmt, again);
    message.resize(static_cast<std::size_t>(n));
  } else if (n < 0) {
    message = fmt;
  }
  va_end(again);
  return message;
}

}  // namespace

Environment::Environment(AllocatorOptions options) : allocator_(options) {}

// Plugin handles are never closed: clips made by a plugin may outlive the
// environment (a PClip held by the caller), and their code and vtables live in
// the plugin's image.
Environment::~Environment() {
  for (auto it = at_exit_.rbegin(); it != at_exit_.rend(); ++it) it->first(it->second, this);
}

int Environment::GetCPUFlags() { return 0; }

char* Environment::SaveString(const char* s, int length) {
  if (!s) return nullptr;
  std::lock_guard lock(strings_mutex_);
  strings_.emplace_back(s, length < 0 ? std::strlen(s) : static_cast<std::size_t>(length));
  return strings_.back().data();
}

char* Environment::Sprintf(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  char* text = VSprintf(fmt, args);
  va_end(args);
  return text;
}

char* Environment::VSprintf(const char* fmt, va_list val) {
  if (!fmt) return nullptr;
  const std::string text = formatted(fmt, val);
  return SaveString(text.c_str(), static_cast<int>(text.size()));
}

void Environment::ThrowError(const char* fmt, ...) {
  if (!fmt) throw AvisynthError("unknown error");
  std::va_list args;
  va_start(args, fmt);
  const std::string message = formatted(fmt, args);
  va_end(args);
  throw AvisynthError(SaveString(message.c_str(), static_cast<int>(message.size())));
}

void Environment::AddFunction(const char* name, const char* params, ApplyFunc apply, void* user_data) {
  if (!name || !params) ThrowError("AddFunction: a null name or signature");
  try {
    table_.add(name, params, apply, user_data);
  } catch (const ScriptError& e) {
    // The plugin sees the interface's error type.
    ThrowError("%s", e.what());
  }
}

void Environment::DescribeParam(const char* function, const char* param, const char* default_value,
                                const char* range) {
  if (!function || !param) ThrowError("DescribeParam: a null function or parameter name");
  try {
    table_.describe(function, param, default_value ? default_value : "", range ? range : "");
  } catch (const ScriptError& e) {
    ThrowError("%s", e.what());
  }
}

bool Environment::FunctionExists(const char* name) {
  return name && (is_host_function(name) || table_.find(name) != nullptr);
}

AVSValue Environment::Invoke(const char* name, AVSValue args, const char* const* arg_names) {
  if (!name) throw NotFound();
  if (arg_names)
    for (int i = 0; i < args.ArraySize(); ++i)
      if (arg_names[i]) ThrowError("Invoke: %s: named arguments are not taken here", name);
  if (same_name(name, VORLIX_HOST_DESCRIBE_PARAM)) {
    if (args.ArraySize() != 4 || !args[0].IsString() || !args[1].IsString())
      ThrowError("Invoke: %s takes four strings", name);
    DescribeParam(args[0].AsString(), args[1].AsString(), args[2].AsString(""), args[3].AsString(""));
    return AVSValue();
  }
  if (same_name(name, VORLIX_HOST_DECLARE_WORKING_SET)) {
    if (args.ArraySize() != 2 || !args[0].IsInt() || !args[1].IsInt()) ThrowError("Invoke: %s takes two ints", name);
    declared_working_set_ = (uint64_t{static_cast<uint32_t>(args[0].AsInt())} << 32) |
                            static_cast<uint32_t>(args[1].AsInt());
    return AVSValue();
  }
  const Function* fn = table_.find(name);
  if (!fn) throw NotFound();
  const ApplyFunc apply = fn->apply;
  void* const user_data = fn->user_data;
  // A single value is a call with one argument.
  if (!args.IsArray()) {
    const AVSValue one[] = {args};
    return apply(AVSValue(one, 1), user_data, this);
  }
  return apply(args, user_data, this);
}

AVSValue Environment::GetVar(const char* name) {
  std::lock_guard lock(vars_mutex_);
  auto it = name ? vars_.find(name) : vars_.end();
  if (it == vars_.end()) throw NotFound();
  return it->second;
}

bool Environment::SetVar(const char* name, const AVSValue& val) {
  if (!name) return false;
  std::lock_guard lock(vars_mutex_);
  const bool is_new = vars_.find(name) == vars_.end();
  vars_[name] = val;
  return is_new;
}

// One scope: a global is a variable.
bool Environment::SetGlobalVar(const char* name, const AVSValue& val) { return SetVar(name, val); }

AVSValue Environment::GetVarDef(const char* name, const AVSValue& def) {
  std::lock_guard lock(vars_mutex_);
  auto it = name ? vars_.find(name) : vars_.end();
  return it == vars_.end() ? def : it->second;
}

void Environment::PushContext(int) {}
void Environment::PopContext() {}

PVideoFrame Environment::NewVideoFrame(const VideoInfo& vi, int align) {
  try {
    return allocator_.allocate(vi, align);
  } catch (const HostError& e) {
    Environment::ThrowError("%s", e.what());
  }
}

bool Environment::MakeWritable(PVideoFrame* pvf) {
  if (!pvf || !*pvf || (*pvf)->IsWritable()) return false;
  const VideoFrame& f = **pvf;
  const PixelLayout* layout = FindPixelLayout(f.pixel_type);
  if (!layout) ThrowError("MakeWritable: a frame of %s", FormatName(f.pixel_type).c_str());
  VideoInfo vi;
  vi.pixel_type = f.pixel_type;
  vi.width = f.GetRowSize() / layout->planes[0].pixel_bytes;
  vi.height = f.GetHeight();
  PVideoFrame copy = NewVideoFrame(vi);
  for (int i = 0; i < layout->num_planes; ++i) {
    const int s = layout->planes[i].selector;
    BitBlt(copy->GetWritePtr(s), copy->GetPitch(s), f.GetReadPtr(s), f.GetPitch(s), f.GetRowSize(s), f.GetHeight(s));
  }
  *pvf = copy;
  return true;
}

void Environment::BitBlt(unsigned char* dstp, int dst_pitch, const unsigned char* srcp, int src_pitch, int row_size,
                         int height) {
  if (row_size <= 0 || height <= 0) return;
  if (!dstp || !srcp) ThrowError("BitBlt: null plane pointer");
  if (dst_pitch == row_size && src_pitch == row_size) {
    std::memcpy(dstp, srcp, static_cast<std::size_t>(row_size) * static_cast<std::size_t>(height));
    return;
  }
  // Pitches may be negative (a bottom-up copy).
  for (int y = 0; y < height; ++y)
    std::memcpy(dstp + std::ptrdiff_t{y} * dst_pitch, srcp + std::ptrdiff_t{y} * src_pitch,
                static_cast<std::size_t>(row_size));
}

void Environment::AtExit(ShutdownFunc function, void* user_data) {
  if (function) at_exit_.emplace_back(function, user_data);
}

void Environment::CheckVersion(int version) {
  if (version > AVISYNTH_INTERFACE_VERSION)
    ThrowError("this host has the AviSynth 2.5 interface (version %d); the plugin needs version %d",
               AVISYNTH_INTERFACE_VERSION, version);
}

PVideoFrame Environment::Subframe(PVideoFrame src, int rel_offset, int new_pitch, int new_row_size, int new_height) {
  if (!src) ThrowError("Subframe: no source frame");
  return SubframePlanar(src, rel_offset, new_pitch, new_row_size, new_height, 0, 0, 0);
}

PVideoFrame Environment::SubframePlanar(PVideoFrame src, int rel_offset, int new_pitch, int new_row_size,
                                        int new_height, int rel_offsetU, int rel_offsetV, int new_pitchUV) {
  try {
    return allocator_.subframe(src, rel_offset, new_pitch, new_row_size, new_height, rel_offsetU, rel_offsetV,
                               new_pitchUV);
  } catch (const HostError& e) {
    Environment::ThrowError("%s", e.what());
  }
}

// The frames in flight are budgeted by the run (--memory), not here.
int Environment::SetMemoryMax(int mem) {
  if (mem > 0) memory_max_mb_ = mem;
  return memory_max_mb_;
}

// The program's working directory is the user's: a plugin does not move it.
int Environment::SetWorkingDir(const char*) { return 1; }

void* Environment::ManageCache(int, void*) { return nullptr; }
bool Environment::PlanarChromaAlignment(int) { return true; }
// The program owns its environment.
void Environment::DeleteScriptEnvironment() {}
// This host draws no text on frames.
void Environment::ApplyMessage(PVideoFrame*, const VideoInfo&, const char*, int, int, int, int) {}
const AVS_Linkage* Environment::GetAVSLinkage() { return nullptr; }

std::string Environment::load_plugin(const std::string& given) {
  // dlopen searches the library path for a name without a slash.
  const std::string path = given.find('/') == std::string::npos ? "./" + given : given;
  // Opening a FIFO would wait for a writer; a folder is no plugin either.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw PluginError("cannot load plugin " + given + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    throw PluginError("cannot load plugin " + given + ": " +
                      (S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file"));
  if (const std::string problem = elf_problem(path); !problem.empty())
    throw PluginError("cannot load plugin " + path + ": " + problem);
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
  const BoundArgs bound = bind_call(*fn, source, call, open_clip, this);
  declared_working_set_ = 0;
  // Copied: a function that registers others would move the table's entries.
  const std::string name = fn->name;
  const ApplyFunc apply = fn->apply;
  void* const user_data = fn->user_data;
  AVSValue result = apply(bound.value(), user_data, this);
  if (!result.IsClip() || !result.AsClip()) throw ScriptError(name + " did not return a clip");
  return result.AsClip();
}

}  // namespace vorlix::fs
