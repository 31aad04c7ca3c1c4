/*
 * Keeps the registered functions in one vector, in registration order, so a later entry hides an
 * earlier one of the same name without erasing it. Adding checks name, function pointer and
 * signature before anything is stored, so a refused registration leaves the table as it was.
 * Lookup and describing both search from the back and so agree on which entry a name means. The
 * help text walks the same vector from the front.
 */
#include "frameserver/function_table.h"

#include <algorithm>
#include <cctype>

#include "frameserver/errors.h"

namespace vorlix::fs {
namespace {

bool valid_name(const std::string& name) {
  if (name.empty()) return false;
  // The cast is needed because std::isalpha is undefined for a negative value, which a byte above
  // 127 becomes where char is signed.
  if (!std::isalpha(static_cast<unsigned char>(name[0])) && name[0] != '_') return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

const char* type_name(char type) {
  switch (type) {
    case 'c': return "clip";
    case 'i': return "int";
    case 'f': return "float";
    case 'b': return "bool";
    case 's': return "string";
  }
  return "?";
}

}  // namespace

void FunctionTable::add(const std::string& name, const std::string& signature, ApplyFunc apply, void* user_data) {
  if (!valid_name(name)) throw ScriptError("cannot register a function named \"" + name + "\"");
  if (!apply) throw ScriptError("cannot register " + name + ": no function given");
  Function fn;
  try {
    fn.params = parse_signature(signature);
  } catch (const ScriptError& e) {
    throw ScriptError("cannot register " + name + ": " + e.what());
  }
  fn.name = name;
  fn.signature = signature;
  fn.apply = apply;
  fn.user_data = user_data;
  functions_.push_back(std::move(fn));
}

// The pointer leads into the vector, so a later add or truncate can leave it dangling.
const Function* FunctionTable::find(const std::string& name) const {
  for (auto it = functions_.rbegin(); it != functions_.rend(); ++it)
    if (same_name(it->name, name)) return &*it;
  return nullptr;
}

void FunctionTable::describe(const std::string& name, const std::string& param, const std::string& default_value,
                             const std::string& range) {
  auto fn = std::find_if(functions_.rbegin(), functions_.rend(), [&](const Function& f) { return same_name(f.name, name); });
  if (fn == functions_.rend()) throw ScriptError("cannot describe " + name + "." + param + ": no function " + name);
  for (Param& p : fn->params)
    if (!p.name.empty() && same_name(p.name, param)) {
      p.default_value = default_value;
      p.range = range;
      return;
    }
  throw ScriptError("cannot describe " + name + "." + param + ": its signature " + fn->signature +
                    " has no parameter " + param);
}

// Functions the dropped entries had hidden are found again. Without the test a larger keep would
// append empty entries with a null apply.
void FunctionTable::truncate(std::size_t keep) {
  if (keep < functions_.size()) functions_.resize(keep);
}

std::string describe_functions(const FunctionTable& table) {
  auto pad = [](std::string s, std::size_t width) { return s.append(s.size() < width ? width - s.size() : 0, ' '); };
  std::string out;
  for (const Function& fn : table.all()) {
    out += "\n" + fn.name + "\n";
    std::size_t width = 0;
    for (std::size_t i = 1; i < fn.params.size(); ++i) width = std::max(width, fn.params[i].name.size());
    for (std::size_t i = 1; i < fn.params.size(); ++i) {
      const Param& p = fn.params[i];
      const std::string name = p.name.empty() ? std::string("#").append(std::to_string(i)) : p.name;
      const std::string value = !p.optional ? "required" : p.default_value.empty() ? "none" : p.default_value;
      // With a width of 5 the value starts after 15 characters and the range after 25; a value
      // longer than 8 characters pushes its range to the right.
      std::string line = "  " + pad(name, width) + "  " + pad(type_name(p.type), 6) + "  " + value;
      if (!p.range.empty()) line = pad(line, width + 18) + "  " + p.range;
      out += line + "\n";
    }
  }
  return out;
}

}  // namespace vorlix::fs
