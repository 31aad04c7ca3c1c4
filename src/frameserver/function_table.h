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
  // Records a parameter's default and range (see Param) on the function
  // `name` last registered. Throws ScriptError when there is no such
  // function or it has no parameter of that name.
  void describe(const std::string& name, const std::string& param, const std::string& default_value,
                const std::string& range);
  const std::vector<Function>& all() const { return functions_; }
  std::size_t size() const { return functions_.size(); }
  // Drops entries from index `keep` on (a plugin whose entry point failed).
  void truncate(std::size_t keep);

 private:
  std::vector<Function> functions_;
};

// The functions and their parameters after the source clip, for --help:
// per function its name, then a line per parameter with its name, type,
// default and the values it takes.
std::string describe_functions(const FunctionTable& table);

}  // namespace vorlix::fs
