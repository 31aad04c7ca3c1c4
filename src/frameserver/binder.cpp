#include "frameserver/binder.h"

#include <exception>
#include <type_traits>

#include "frameserver/errors.h"

namespace vorlix::fs {
namespace {

const char* param_type_name(char t) {
  switch (t) {
    case 'c': return "a clip";
    case 'i': return "an int";
    case 'f': return "a float";
    case 'b': return "a bool";
    case 's': return "a string";
    default: return "any value";
  }
}

const char* literal_type_name(const Literal& v) {
  switch (v.index()) {
    case 0: return "an int";
    case 1: return "a float";
    case 2: return "a bool";
    default: return "a string";
  }
}

// How an argument is named in messages: by its parameter name when it has
// one, else by its position in the call.
std::string describe_param(const Param& p, std::size_t index) {
  if (!p.name.empty()) return "argument '" + p.name + "'";
  return "argument " + std::to_string(index);
}

class Binder {
 public:
  Binder(const Function& fn, const ClipResolver& open_clip, IScriptEnvironment* env)
      : fn_(fn), open_clip_(open_clip), env_(env) {}

  BoundArgs bind(const PClip& source, const ScriptCall& call) {
    const auto& params = fn_.params;
    if (params.empty() || params[0].type != 'c') fail("cannot be applied to a clip (its first parameter is not a clip)");
    if (!source) fail("no source clip");
    values_.assign(params.size(), AVSValue());
    values_[0] = AVSValue(source);

    // Counted first: with too many arguments, the types of the ones in the
    // wrong places say nothing useful.
    const std::size_t positional = positional_count(call);
    if (positional > params.size() - 1)
      fail("too many arguments (" + std::to_string(positional) + " given, at most " +
           std::to_string(params.size() - 1) + " positional)");
    std::size_t next = 1;
    for (const ScriptArg& arg : call.args) {
      const std::size_t index = arg.name ? find_named(*arg.name) : next++;
      if (values_[index].Defined())
        fail(describe_param(params[index], index) + " is given twice");
      values_[index] = convert(params[index], index, arg.value);
    }
    for (std::size_t i = 1; i < params.size(); ++i)
      if (!params[i].optional && !values_[i].Defined())
        fail("missing required " + describe_param(params[i], i) + " (" + param_type_name(params[i].type) + ")");
    return BoundArgs(std::move(values_), std::move(strings_));
  }

 private:
  [[noreturn]] void fail(const std::string& what) const { throw ScriptError(fn_.name + ": " + what); }

  static std::size_t positional_count(const ScriptCall& call) {
    std::size_t n = 0;
    for (const ScriptArg& a : call.args) n += a.name ? 0 : 1;
    return n;
  }

  std::size_t find_named(const std::string& name) const {
    for (std::size_t i = 1; i < fn_.params.size(); ++i)
      if (!fn_.params[i].name.empty() && same_name(fn_.params[i].name, name)) return i;
    fail("unknown argument '" + name + "'");
  }

  AVSValue convert(const Param& p, std::size_t index, const Literal& v) {
    switch (p.type) {
      case '.':
        if (auto* s = std::get_if<std::string>(&v)) return text(*s);
        return std::visit(
            [](const auto& x) {
              if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) return AVSValue();
              else return AVSValue(x);
            },
            v);
      case 'i':
        if (auto* i = std::get_if<int>(&v)) return AVSValue(*i);
        break;
      case 'f':
        if (auto* i = std::get_if<int>(&v)) return AVSValue(static_cast<float>(*i));
        if (auto* f = std::get_if<float>(&v)) return AVSValue(*f);
        break;
      case 'b':
        if (auto* b = std::get_if<bool>(&v)) return AVSValue(*b);
        break;
      case 's':
        if (auto* s = std::get_if<std::string>(&v)) return text(*s);
        break;
      case 'c':
        if (auto* s = std::get_if<std::string>(&v)) return open(p, index, *s);
        break;
      default: break;
    }
    fail(describe_param(p, index) + " must be " + param_type_name(p.type) + ", not " + literal_type_name(v));
  }

  AVSValue text(const std::string& s) {
    if (env_) return AVSValue(env_->SaveString(s.c_str(), static_cast<int>(s.size())));
    strings_.push_back(s);
    return AVSValue(strings_.back().c_str());
  }

  AVSValue open(const Param& p, std::size_t index, const std::string& path) const {
    if (!open_clip_) fail(describe_param(p, index) + ": cannot open \"" + path + "\" as a clip here");
    PClip clip;
    try {
      clip = open_clip_(path);
    } catch (...) {
      // The openers' messages mostly name the file already: not twice.
      const std::string why = describe_exception(std::current_exception());
      if (why.find(path) != std::string::npos) fail(describe_param(p, index) + ": " + why);
      fail(describe_param(p, index) + ": cannot open \"" + path + "\": " + why);
    }
    if (!clip) fail(describe_param(p, index) + ": cannot open \"" + path + "\"");
    return AVSValue(clip);
  }

  const Function& fn_;
  const ClipResolver& open_clip_;
  IScriptEnvironment* env_;
  std::vector<AVSValue> values_;
  std::deque<std::string> strings_;
};

}  // namespace

BoundArgs bind_call(const Function& fn, const PClip& source, const ScriptCall& call, const ClipResolver& open_clip,
                    IScriptEnvironment* env) {
  return Binder(fn, open_clip, env).bind(source, call);
}

}  // namespace vorlix::fs
