#include "frameserver/function_table.h"

#include <cctype>

#include "frameserver/errors.h"

namespace vorlix::fs {
namespace {

bool valid_name(const std::string& name) {
  if (name.empty()) return false;
  if (!std::isalpha(static_cast<unsigned char>(name[0])) && name[0] != '_') return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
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

const Function* FunctionTable::find(const std::string& name) const {
  for (auto it = functions_.rbegin(); it != functions_.rend(); ++it)
    if (same_name(it->name, name)) return &*it;
  return nullptr;
}

void FunctionTable::truncate(std::size_t keep) {
  if (keep < functions_.size()) functions_.resize(keep);
}

}  // namespace vorlix::fs
