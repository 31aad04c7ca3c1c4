// Argument arrays for create functions called directly: an array value is a
// view, so its elements need an owner for as long as the call runs, as a
// host's binder keeps them.
#pragma once

#include <initializer_list>
#include <vector>

#include "host/avisynth.h"

namespace vorlix::test {

class OwnedArgs {
 public:
  OwnedArgs() = default;
  OwnedArgs(std::initializer_list<AVSValue> values) : values_(values) {}
  explicit OwnedArgs(std::vector<AVSValue> values) : values_(std::move(values)) {}
  // Copies own their own elements: the view follows them.
  OwnedArgs(const OwnedArgs&) = default;
  OwnedArgs& operator=(const OwnedArgs&) = default;

  operator AVSValue() const { return value(); }  // NOLINT: a stand-in for the array value
  AVSValue value() const { return AVSValue(values_.data(), static_cast<int>(values_.size())); }
  std::vector<AVSValue>& values() { return values_; }

 private:
  std::vector<AVSValue> values_;
};

}  // namespace vorlix::test
