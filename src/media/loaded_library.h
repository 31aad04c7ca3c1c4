// Shared libraries loaded on the first call into them, so that a run that
// never calls one never maps it: each of the library's functions the program
// calls is defined once, under the library's own declaration, by a row of
// VORLIX_FORWARD, which forwards to the library's definition. A call added
// elsewhere fails to link until its row is added.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace vorlix::media {

// The library's own name (its SONAME, as the build linked it) finds the
// copy the dynamic linker would have mapped at exec. Never closed: the
// libraries keep state (FFMS2's init, codec tables) for the process's life.
inline void* library_symbol(const char* soname, const char* name) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw std::runtime_error(std::string("cannot load ") + soname + " (" + ::dlerror() + ")");
  void* symbol = ::dlsym(handle, name);
  if (!symbol) throw std::runtime_error(std::string(soname) + " has no " + name);
  return symbol;
}

}  // namespace vorlix::media

// The first call resolves the symbol, once however many threads call.
// library (VORLIX_SONAME_<library>, defined by the build), result, name,
// parameters, arguments.
#define VORLIX_FORWARD(lib, ret, name, params, args)                                              \
  extern "C" ret name params {                                                                    \
    static const auto real =                                                                      \
        reinterpret_cast<decltype(&name)>(vorlix::media::library_symbol(VORLIX_SONAME_##lib, #name)); \
    return real args;                                                                             \
  }

// The same for a function that never returns (it raises or jumps).
#define VORLIX_FORWARD_NORETURN(lib, name, params, args)                                          \
  extern "C" void name params {                                                                   \
    static const auto real =                                                                      \
        reinterpret_cast<decltype(&name)>(vorlix::media::library_symbol(VORLIX_SONAME_##lib, #name)); \
    real args;                                                                                    \
    __builtin_unreachable();                                                                      \
  }
