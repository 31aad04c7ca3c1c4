// The plugin's one export: the frame server's entry point.
#include "plugin/filter_table.h"

extern "C" AVS_EXPORT const char* AVSC_CC AvisynthPluginInit2(IScriptEnvironment* env) {
  return vorlix::plugin::register_filters(env);
}
