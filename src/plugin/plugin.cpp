// The plugin's one export: the frame server's entry point.
#include "plugin/filter_table.h"
#include "restore/buffer_pool.h"

namespace {

// The passes keep their buffers for the next frame of the same size; once
// the host goes there is none, and the team that drops their pages does it
// faster than the process's exit would.
void AVSC_CC release_pass_buffers(void*, IScriptEnvironment*) { vorlix::release_idle_buffers(); }

}  // namespace

extern "C" AVS_EXPORT const char* AVSC_CC AvisynthPluginInit2(IScriptEnvironment* env) {
  const char* text = vorlix::plugin::register_filters(env);
  env->AtExit(release_pass_buffers, nullptr);
  return text;
}
