// The plugin's one export: the frame server's entry point.
#include "plugin/filter_table.h"

extern "C" VORLIX_API const char* AvisynthPluginInit2(IScriptEnvironment* env) {
  return vorlix::plugin::register_filters(env);
}
