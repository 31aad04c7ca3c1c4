// A plugin whose entry point registers a function and then fails: the frame
// server must keep nothing of it.
#include "host/avisynth.h"

namespace {
AVSValue first_arg(AVSValue args, void*, IScriptEnvironment*) { return args[0]; }
}  // namespace

extern "C" AVS_EXPORT const char* AVSC_CC AvisynthPluginInit2(IScriptEnvironment* env) {
  env->AddFunction("HalfRegistered", "c", first_arg, nullptr);
  env->ThrowError("throwing_plugin: the entry point failed on purpose");
  return nullptr;  // not reached: ThrowError throws
}
