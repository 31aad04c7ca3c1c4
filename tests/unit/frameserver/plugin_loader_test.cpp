// Plugin loading failures: each is a PluginError naming the file, and nothing
// is registered.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "frameserver/environment.h"
#include "frameserver/errors.h"

namespace {

using vorlix::fs::Environment;
using vorlix::fs::PluginError;

// The path of a shared library this process already uses and that has no
// plugin entry point.
std::string libm_path() {
  // RTLD_NOLOAD gives a handle only if the library is already in the process; the plain load after
  // it is the fallback. Both ways take a reference, which the dlclose below gives back.
  void* h = dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (!h) h = dlopen("libm.so.6", RTLD_NOW);
  if (!h) return {};
  link_map* map = nullptr;
  std::string path;
  // The link map belongs to the dynamic loader, so its name is copied into the string while the
  // handle is still open.
  if (dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
  dlclose(h);
  return path;
}

// The process id in the name keeps test processes that run at the same time from sharing a file.
std::string temp_file(const std::string& name, const std::string& content) {
  const std::string path = ::testing::TempDir() + name + "." + std::to_string(getpid());
  // The stream is a temporary: it is flushed and closed at the end of this statement, before a
  // caller can load the file.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// A valid callback to register; the tests look at its entry in the function list and never call
// it.
AVSValue echo(AVSValue args, void*, IScriptEnvironment*) { return args[0]; }

TEST(PluginLoader, FailuresNameTheFileAndRegisterNothing) {
  const std::string libm = libm_path();
  ASSERT_FALSE(libm.empty()) << "libm.so.6 not found through the dynamic loader";
  const std::string text_file = temp_file("not_a_library.so", "this is not an ELF file\n");
  const std::string empty_file = temp_file("empty.so", "");
  struct Case {
    const char* what;
    std::string path;
    std::string message_part;
  };
  const Case cases[] = {
      {"missing file", "/nonexistent/dir/libnothing.so", "cannot load plugin /nonexistent/dir/libnothing.so"},
      {"relative missing file", "no_such_plugin_here.so", "no_such_plugin_here.so"},
      {"not a library", text_file, "cannot load plugin " + text_file},
      {"empty file", empty_file, "cannot load plugin " + empty_file},
      {"library without the entry point", libm, "no entry point AvisynthPluginInit2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Environment env;
    // Registered before the load, so the checks after it show both that the failure added nothing
    // and that it left earlier functions alone.
    env.AddFunction("Kept", "c", echo, nullptr);
    try {
      env.load_plugin(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const PluginError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.message_part), std::string::npos) << what;
      EXPECT_NE(what.find(c.path), std::string::npos) << what;
    }
    // An ASSERT, since the next line indexes the list and must not run on an empty one.
    ASSERT_EQ(env.functions().size(), 1u);
    EXPECT_EQ(env.functions().all()[0].name, "Kept");
  }
  std::remove(text_file.c_str());
  std::remove(empty_file.c_str());
}

TEST(PluginLoader, AnEntryPointThatThrowsRegistersNothing) {
  Environment env;
  env.AddFunction("Kept", "c", echo, nullptr);
  try {
    env.load_plugin(VORLIX_THROWING_PLUGIN_PATH);
    ADD_FAILURE() << "loaded";
  } catch (const PluginError& e) {
    // The text thrown inside the entry point has to survive in the PluginError, not just the fact
    // that loading failed.
    EXPECT_NE(std::string(e.what()).find("the entry point failed on purpose"), std::string::npos) << e.what();
  }
  ASSERT_EQ(env.functions().size(), 1u);
  EXPECT_EQ(env.functions().all()[0].name, "Kept");
  // Lookup by name must miss as well, besides the list holding one entry.
  EXPECT_FALSE(env.FunctionExists("HalfRegistered"));
}

}  // namespace
