// The three script filters, each declared by one table: a row per script
// argument with its name, the FilterArgs field it fills (whose type is the
// argument's type), its default and the lowest and highest value it takes.
// The registered signature, the reading of the argument array, the range
// refusals, the defaults and the parameter descriptions of the host's help
// all follow from these rows. What spans several arguments (init with a new
// size, dl with dt) is VorlixFilter's to check.
//
// Header-only so that tests and benchmarks can use the tables and the create
// functions in their own binaries; the plugin library exports none of this.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "filter/filter_args.h"
#include "filter/host_boundary.h"
#include "filter/vorlix_filter.h"
#include "host/avisynth.h"
#include "host/extensions.h"

namespace vorlix::plugin {

// The field an argument fills; the alternatives read as the signature
// letters c, i, i, f, b.
using Field =
    std::variant<PClip FilterArgs::*, int FilterArgs::*, uint32_t FilterArgs::*, float FilterArgs::*, bool FilterArgs::*>;

inline constexpr double kUnbounded = std::numeric_limits<double>::infinity();

struct Param {
  const char* name = nullptr;  // script name
  Field field;
  double value = 0;  // the default (a clip's is none); floats narrowed to 32 bits on use
  double lowest = -kUnbounded;
  double highest = kUnbounded;
};

// Arguments take positions 1, 2, ... in table order (position 0 is the
// source clip), which is also their order in the signature.
struct FilterSpec {
  const char* name;
  std::span<const Param> params;
};

// The restoration's arguments, taken by every filter in this order; the
// defaults of the first five differ between the filters.
struct Strengths {
  double dt, p, a, alpha, sigma;
};

constexpr std::array<Param, 14> restoration_params(Strengths s) {
  return {{
      {"dt", &FilterArgs::dt, s.dt},  // 0 or less leaves the frame as it is
      {"iter", &FilterArgs::iter, 1, 0},
      {"p", &FilterArgs::p, s.p, 0},
      {"a", &FilterArgs::a, s.a, 0, 1},
      {"alpha", &FilterArgs::alpha, s.alpha, 0},
      {"sigma", &FilterArgs::sigma, s.sigma, 0},
      {"fast", &FilterArgs::fast, 1},
      {"prec", &FilterArgs::prec, 2, 0},
      {"dl", &FilterArgs::dl, 0.8, 0},
      {"da", &FilterArgs::da, 30, 1},  // in degrees; below 1 the library divides by zero
      {"interp", &FilterArgs::interp, 0, 0, 3},
      {"tile", &FilterArgs::tile, 0, 0},
      {"btile", &FilterArgs::btile, 4, 0},
      {"threads", &FilterArgs::threads, 1, 0},  // more than 16 are capped with a warning
  }};
}

template <std::size_t N, std::size_t M>
constexpr std::array<Param, N + M> join(const std::array<Param, N>& first, const std::array<Param, M>& then) {
  std::array<Param, N + M> all{};
  for (std::size_t i = 0; i < N; ++i) all[i] = first[i];
  for (std::size_t i = 0; i < M; ++i) all[N + i] = then[i];
  return all;
}

inline constexpr auto kBlurParams = restoration_params({40, 0.8, 0.8, 0.6, 1.1});

inline constexpr auto kInpaintParams = join(std::array<Param, 4>{{
                                                {"mask", &FilterArgs::mask},
                                                {"x", &FilterArgs::x_or_width, 0},
                                                {"y", &FilterArgs::y_or_height, 0},
                                                // 0 black, 1 white, 2 noise, 3 as it is, else the smart fill
                                                {"init", &FilterArgs::init_mode, 4},
                                            }},
                                            restoration_params({20, 0.3, 1.0, 0.8, 2.0}));

inline constexpr auto kResizeParams = join(std::array<Param, 4>{{
                                               {"width", &FilterArgs::x_or_width, 0},  // -p: p percent of the source's
                                               {"height", &FilterArgs::y_or_height, 0},
                                               {"init", &FilterArgs::init_mode, 5},  // 1, 3 or 5 once resizing
                                               {"anchor", &FilterArgs::anchor, 1},
                                           }},
                                           restoration_params({20, 0.2, 0.9, 0.1, 1.5}));

inline constexpr FilterSpec kBlur{"VorlixBlur", kBlurParams};
inline constexpr FilterSpec kInpaint{"VorlixInpaint", kInpaintParams};
inline constexpr FilterSpec kResize{"VorlixResize", kResizeParams};

inline constexpr char type_letter(const Field& field) {
  constexpr char letters[] = {'c', 'i', 'i', 'f', 'b'};
  return letters[field.index()];
}

// "c" for the source clip, then "[name]type" for every argument in order.
inline std::string signature_of(const FilterSpec& spec) {
  std::string s = "c";
  for (const Param& p : spec.params) s += std::string("[") + p.name + "]" + type_letter(p.field);
  return s;
}

inline std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// The values an argument takes, in words: "from 0 to 1", "0 or more"; empty
// when any value is taken.
inline std::string range_text(const Param& p) {
  const bool low = p.lowest != -kUnbounded, high = p.highest != kUnbounded;
  if (low && high) return "from " + number_text(p.lowest) + " to " + number_text(p.highest);
  if (low) return number_text(p.lowest) + " or more";
  if (high) return number_text(p.highest) + " or less";
  return "";
}

// An argument's value as its field holds it.
template <class T>
T field_value(double v) {
  if constexpr (std::is_same_v<T, bool>) return v != 0;
  else return static_cast<T>(v);
}

// The default as a script literal ("40", "0.8", "true"); empty for a clip.
inline std::string default_text(const Param& p) {
  return std::visit(
      [&](auto field) -> std::string {
        using T = std::remove_reference_t<decltype(FilterArgs().*field)>;
        if constexpr (std::is_same_v<T, PClip>) return "";
        else if constexpr (std::is_same_v<T, bool>) return p.value != 0 ? "true" : "false";
        else if constexpr (std::is_same_v<T, float>) return number_text(field_value<float>(p.value));
        else return std::to_string(field_value<int>(p.value));
      },
      p.field);
}

// The arguments a filter gets when the script gives none.
inline FilterArgs defaults(const FilterSpec& spec) {
  FilterArgs args;
  for (const Param& p : spec.params)
    std::visit(
        [&](auto field) {
          using T = std::remove_reference_t<decltype(args.*field)>;
          if constexpr (!std::is_same_v<T, PClip>) args.*field = field_value<T>(p.value);
        },
        p.field);
  return args;
}

// Reads every argument or its default, refusing a value outside its row's
// range through env->ThrowError ("VorlixBlur: a must be from 0 to 1, not 2").
// An argument past the end of the array, absent or of another type reads as
// its default (the array's indexing and the As* accessors see to that).
inline FilterArgs read_args(const FilterSpec& spec, const AVSValue& args, IScriptEnvironment* env) {
  FilterArgs out;
  int pos = 1;
  for (const Param& p : spec.params) {
    const AVSValue& arg = args[pos++];
    std::visit(
        [&](auto field) {
          using T = std::remove_reference_t<decltype(out.*field)>;
          auto require = [&](double v, const std::string& shown) {
            if (v >= p.lowest && v <= p.highest) return;
            const std::string message = std::string(spec.name) + ": " + p.name + " must be " + range_text(p) +
                                        ", not " + shown;
            env->ThrowError("%s", message.c_str());
            // An environment whose ThrowError returned.
            throw AvisynthError(env->SaveString(message.c_str(), static_cast<int>(message.size())));
          };
          if constexpr (std::is_same_v<T, PClip>) {
            out.*field = arg.Defined() ? arg.AsClip() : PClip();
          } else if constexpr (std::is_same_v<T, bool>) {
            out.*field = arg.AsBool(field_value<bool>(p.value));
          } else if constexpr (std::is_same_v<T, float>) {
            const float v = static_cast<float>(arg.AsFloat(field_value<float>(p.value)));
            require(v, number_text(v));
            out.*field = v;
          } else {
            const int v = arg.AsInt(field_value<int>(p.value));
            require(v, std::to_string(v));
            out.*field = static_cast<T>(v);
          }
        },
        p.field);
  }
  return out;
}

// Our frame server: it has the host functions of host/extensions.h, and it
// gives a create function's clip arguments no release after the call.
inline bool is_vorlix_host(IScriptEnvironment* env) { return env->FunctionExists(VORLIX_HOST_DECLARE_WORKING_SET); }

// AviSynth+ releases every clip of a 2.5 create function's top-level argument
// array once more after the function returns normally, which under this ABI
// (the caller destroys its own argument array too) is one release too many:
// the clip would be deleted while still in use. So each such clip gets one
// reference that is never given back, just before a normal return. Nothing
// on a throw (AviSynth+ then skips its release), nothing for clips inside
// nested arrays (it releases only the top level), and nothing under our host.
inline void compensate_clip_args(const AVSValue& args, IScriptEnvironment* env) {
  if (!avs_abi::kCallerDestroysByValueArgs || !args.IsArray() || is_vorlix_host(env)) return;
  for (int i = 0; i < args.ArraySize(); ++i)
    if (args[i].IsClip()) AddClipReference(args[i].AsClip().get());
}

inline void declare_working_set(IScriptEnvironment* env, uint64_t bytes) {
  if (!is_vorlix_host(env)) return;
  const AVSValue halves[] = {static_cast<int>(static_cast<uint32_t>(bytes >> 32)),
                             static_cast<int>(static_cast<uint32_t>(bytes))};
  env->Invoke(VORLIX_HOST_DECLARE_WORKING_SET, AVSValue(halves, 2));
}

inline AVSValue create_filter(const FilterSpec& spec, const AVSValue& args, IScriptEnvironment* env) {
  AVSValue result = at_host_boundary(spec.name, env, [&] {
    FilterArgs read = read_args(spec, args, env);
    auto* filter = new VorlixFilter(args[0].AsClip(), std::move(read), env, spec.name);
    PClip clip(filter);
    declare_working_set(env, filter->frame_working_set());
    return AVSValue(clip);
  });
  compensate_clip_args(args, env);
  return result;
}

inline AVSValue AVSC_CC create_blur(AVSValue args, void*, IScriptEnvironment* env) {
  return create_filter(kBlur, args, env);
}
inline AVSValue AVSC_CC create_inpaint(AVSValue args, void*, IScriptEnvironment* env) {
  return create_filter(kInpaint, args, env);
}
inline AVSValue AVSC_CC create_resize(AVSValue args, void*, IScriptEnvironment* env) {
  return create_filter(kResize, args, env);
}

// Registers the three filters in this order, each with the descriptions of
// its parameters where the host takes them; returns the plugin's text.
inline const char* register_filters(IScriptEnvironment* env) {
  struct Entry {
    const FilterSpec& spec;
    ApplyFunc create;
  };
  static const Entry entries[] = {{kBlur, create_blur}, {kInpaint, create_inpaint}, {kResize, create_resize}};
  // The host may keep the signature pointers: they live as long as the library.
  static const std::array<std::string, 3> signatures = {signature_of(kBlur), signature_of(kInpaint),
                                                        signature_of(kResize)};
  const bool describe = env->FunctionExists(VORLIX_HOST_DESCRIBE_PARAM);
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    const FilterSpec& spec = entries[i].spec;
    env->AddFunction(spec.name, signatures[i].c_str(), entries[i].create, nullptr);
    if (!describe) continue;
    for (const Param& p : spec.params) {
      const std::string value = default_text(p), range = range_text(p);
      const AVSValue description[] = {spec.name, p.name, value.c_str(), range.c_str()};
      env->Invoke(VORLIX_HOST_DESCRIBE_PARAM, AVSValue(description, 4));
    }
  }
  return "Quelmar plugin";
}

}  // namespace vorlix::plugin
