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

}  // namespace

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

void Environment::DescribeParam(const char* function, const char* param, const char* default_value,
                                const char* range) {
  if (!function || !param) throw HostError("DescribeParam: a null function or parameter name");
  try {
    table_.describe(function, param, default_value ? default_value : "", range ? range : "");
  } catch (const ScriptError& e) {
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
  AVSValue args = bind_call(*fn, source, call, open_clip);
  declared_working_set_ = 0;
  // Copied: a function that registers others would move the table's entries.
  const std::string name = fn->name;
  const ApplyFunc apply = fn->apply;
  void* const user_data = fn->user_data;
  AVSValue result = apply(args, user_data, this);
  if (!result.IsClip() || !result.AsClip()) throw ScriptError(name + " did not return a clip");
  return result.AsClip();
}

}  // namespace vorlix::fs
