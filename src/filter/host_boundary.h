// Where the filter's code meets the host: create functions and GetFrame let
// out only the interface's AvisynthError, since a host may catch nothing
// else (AviSynth+ passes other exceptions from GetFrame on to its
// application untouched). What the library or the standard library throws
// becomes an AvisynthError with its text after the filter's name.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "host/avisynth.h"

namespace vorlix {

// "VorlixBlur: <text>", unless the text already starts with the name.
inline std::string named_message(const std::string& filter_name, const char* text) {
  const std::string t = text && *text ? text : "unknown error";
  if (t.compare(0, filter_name.size() + 1, filter_name + ":") == 0) return t;
  return filter_name + ": " + t;
}

// Runs `body`; any exception but AvisynthError leaves as one, raised through
// env->ThrowError (the environment keeps the text).
template <class Body>
auto at_host_boundary(const std::string& filter_name, IScriptEnvironment* env, Body&& body) -> decltype(body()) {
  std::string message;
  try {
    return body();
  } catch (const AvisynthError&) {
    throw;
  } catch (const std::bad_alloc&) {
    message = named_message(filter_name, "out of memory");
  } catch (const std::exception& e) {
    message = named_message(filter_name, e.what());
  } catch (const IScriptEnvironment::NotFound&) {
    message = named_message(filter_name, "the host lacks a function the filter called");
  } catch (...) {
    message = named_message(filter_name, "unknown error");
  }
  env->ThrowError("%s", message.c_str());
  // An environment whose ThrowError returned.
  throw AvisynthError(env->SaveString(message.c_str(), static_cast<int>(message.size())));
}

}  // namespace vorlix
