// One-line warnings to the user: what the host changed or cannot do, said
// rather than done silently. They go to standard error as
// "vorlix: warning: ...", also under --quiet (which silences progress only).
#pragma once

#include <functional>
#include <string>

namespace vorlix::sys {

void warn(const std::string& text);

// Where warnings go instead (tests); an empty function restores stderr.
void set_warning_sink(std::function<void(const std::string&)> sink);

}  // namespace vorlix::sys
