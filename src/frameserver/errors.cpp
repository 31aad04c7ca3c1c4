#include "frameserver/errors.h"

#include <exception>
#include <new>

#include "host/avisynth.h"

namespace vorlix::fs {

std::string describe_exception(std::exception_ptr e, int frame) {
  std::string prefix = frame >= 0 ? "frame " + std::to_string(frame) + ": " : std::string();
  if (!e) return prefix + "unknown error";
  try {
    std::rethrow_exception(e);
  } catch (const FrameError& err) {
    // Already names its frame.
    return err.what();
  } catch (const AvisynthError& err) {
    // The interface's error: a filter's, or the environment's own.
    return prefix + (err.msg && *err.msg ? err.msg : "unknown error");
  } catch (const IScriptEnvironment::NotFound&) {
    return prefix + "a function was called that does not exist";
  } catch (const std::bad_alloc&) {
    // Its what() is an implementation's wording ("std::bad_alloc").
    return prefix + "out of memory";
  } catch (const std::exception& err) {
    // Ours (HostError, ScriptError, ...) and the library's (CImgException and
    // its kin, whose types are hidden inside the plugin) alike.
    const char* what = err.what();
    return prefix + (what && *what ? what : "unknown error");
  } catch (...) {
    return prefix + "unknown error";
  }
}

}  // namespace vorlix::fs
