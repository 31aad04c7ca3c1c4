// The three script filters: one table per filter declares, for every
// constructor parameter of VorlixFilter, its script name and default, or the
// value the filter always passes. The registered signature and the reading of
// the argument array both follow from these tables.
//
// Header-only so that the unit tests can call the create functions in their
// own binary; the plugin library exports none of this.
#pragma once

#include <array>
#include <string>

#include "filter/vorlix_filter.h"
#include "host/avisynth.h"

namespace vorlix::plugin {

// VorlixFilter's parameters after the source clip, in constructor order.
enum Param : int {
  kMask, kXOrWidth, kYOrHeight, kInitMode, kAnchor,
  kDt, kIter, kP, kA, kAlpha, kSigma, kFast, kPrec, kDl, kDa, kInterp, kTile, kBtile, kThreads,
  kParamCount
};

// Signature letters: clip, int, float, bool.
inline constexpr std::array<char, kParamCount> kParamType = {
    'c', 'i', 'i', 'i', 'b', 'f', 'i', 'f', 'f', 'f', 'f', 'b', 'f', 'f', 'f', 'i', 'i', 'i', 'i'};

struct ParamSpec {
  const char* name;  // script name; nullptr: no argument, `value` is passed
  double value;      // the default (or fixed value); floats narrowed on use
};

// Arguments take positions 1, 2, ... in table order (position 0 is the
// source clip), which is also their order in the signature.
struct FilterSpec {
  const char* name;
  std::array<ParamSpec, kParamCount> params;
};

inline constexpr FilterSpec kBlur{"VorlixBlur",
                                  {{{nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, -1}, {nullptr, 1},
                                    {"dt", 40}, {"iter", 1}, {"p", 0.8}, {"a", 0.8}, {"alpha", 0.6},
                                    {"sigma", 1.1}, {"fast", 1}, {"prec", 2}, {"dl", 0.8}, {"da", 30},
                                    {"interp", 0}, {"tile", 0}, {"btile", 4}, {"threads", 1}}}};

inline constexpr FilterSpec kInpaint{"VorlixInpaint",
                                     {{{"mask", 0}, {"x", 0}, {"y", 0}, {"init", 4}, {nullptr, 1},
                                       {"dt", 20}, {"iter", 1}, {"p", 0.3}, {"a", 1.0}, {"alpha", 0.8},
                                       {"sigma", 2.0}, {"fast", 1}, {"prec", 2}, {"dl", 0.8}, {"da", 30},
                                       {"interp", 0}, {"tile", 0}, {"btile", 4}, {"threads", 1}}}};

inline constexpr FilterSpec kResize{"VorlixResize",
                                    {{{nullptr, 0}, {"width", 0}, {"height", 0}, {"init", 5}, {"anchor", 1},
                                      {"dt", 20}, {"iter", 1}, {"p", 0.2}, {"a", 0.9}, {"alpha", 0.1},
                                      {"sigma", 1.5}, {"fast", 1}, {"prec", 2}, {"dl", 0.8}, {"da", 30},
                                      {"interp", 0}, {"tile", 0}, {"btile", 4}, {"threads", 1}}}};

// "c" for the source clip, then "[name]type" for every argument in order.
inline std::string signature_of(const FilterSpec& spec) {
  std::string s = "c";
  for (int k = 0; k < kParamCount; ++k)
    if (spec.params[k].name) s += std::string("[") + spec.params[k].name + "]" + kParamType[k];
  return s;
}

// Reads every argument or its default and builds the filter. An argument
// past the end of the array, absent or of another type reads as its default
// (the array's indexing and the As* accessors see to that); a fixed
// parameter reads an undefined value, so it always gets its value.
inline AVSValue create_filter(const FilterSpec& spec, const AVSValue& args, IScriptEnvironment* env) {
  struct Value {
    PClip clip;
    int i = 0;
    float f = 0.0f;
    bool b = false;
  };
  std::array<Value, kParamCount> v;
  const AVSValue absent;
  int pos = 1;
  for (int k = 0; k < kParamCount; ++k) {
    const ParamSpec& p = spec.params[k];
    const AVSValue& arg = p.name ? args[pos++] : absent;
    switch (kParamType[k]) {
      case 'c': v[k].clip = arg.Defined() ? arg.AsClip() : PClip(); break;
      case 'i': v[k].i = arg.AsInt(static_cast<int>(p.value)); break;
      case 'f': v[k].f = static_cast<float>(arg.AsFloat(static_cast<float>(p.value))); break;
      case 'b': v[k].b = arg.AsBool(p.value != 0); break;
    }
  }
  PClip filter(new VorlixFilter(args[0].AsClip(), v[kMask].clip, v[kXOrWidth].i, v[kYOrHeight].i, v[kInitMode].i,
                                v[kAnchor].b, v[kDt].f, v[kIter].i, v[kP].f, v[kA].f, v[kAlpha].f, v[kSigma].f,
                                v[kFast].b, v[kPrec].f, v[kDl].f, v[kDa].f, v[kInterp].i, v[kTile].i, v[kBtile].i,
                                v[kThreads].i, env, spec.name));
  return AVSValue(filter);
}

inline AVSValue create_blur(AVSValue args, void*, IScriptEnvironment* env) { return create_filter(kBlur, args, env); }
inline AVSValue create_inpaint(AVSValue args, void*, IScriptEnvironment* env) {
  return create_filter(kInpaint, args, env);
}
inline AVSValue create_resize(AVSValue args, void*, IScriptEnvironment* env) {
  return create_filter(kResize, args, env);
}

// Registers the three filters in this order; returns the plugin's text.
inline const char* register_filters(IScriptEnvironment* env) {
  // The host may keep the signature pointers: they live as long as the library.
  static const std::string blur = signature_of(kBlur), inpaint = signature_of(kInpaint),
                           resize = signature_of(kResize);
  env->AddFunction(kBlur.name, blur.c_str(), create_blur, nullptr);
  env->AddFunction(kInpaint.name, inpaint.c_str(), create_inpaint, nullptr);
  env->AddFunction(kResize.name, resize.c_str(), create_resize, nullptr);
  return "Quelmar plugin";
}

}  // namespace vorlix::plugin
