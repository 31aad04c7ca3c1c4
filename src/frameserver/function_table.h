// The registered functions, in registration order.
#pragma once

#include <string>
#include <vector>

#include "frameserver/signature.h"
#include "host/avisynth.h"

namespace vorlix::fs {

struct Function {
  std::string name;
  std::string signature;
  std::vector<Param> params;
  ApplyFunc apply = nullptr;
  void* user_data = nullptr;
};

class FunctionTable {
 public:
  // Throws ScriptError on a malformed signature or a null function.
  void add(const std::string& name, const std::string& signature, ApplyFunc apply, void* user_data);
  // Case-insensitive, as script names are; the last registration wins.
  const Function* find(const std::string& name) const;
  const std::vector<Function>& all() const { return functions_; }
  std::size_t size() const { return functions_.size(); }
  // Drops entries from index `keep` on (a plugin whose entry point failed).
  void truncate(std::size_t keep);

 private:
  std::vector<Function> functions_;
};

}  // namespace vorlix::fs
