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
  } catch (const std::bad_alloc&) {
    return prefix + "out of memory";
  } catch (const HostError& err) {
    return prefix + err.what();
  } catch (const ScriptError& err) {
    return prefix + err.what();
  } catch (const PluginError& err) {
    return prefix + err.what();
  } catch (const std::exception& err) {
    // The library's exceptions (CImgException and its kin) land here: their
    // types are hidden inside the plugin, but they derive std::exception.
    const char* what = err.what();
    return prefix + (what && *what ? what : "unknown error");
  } catch (...) {
    return prefix + "unknown error";
  }
}

}  // namespace vorlix::fs
