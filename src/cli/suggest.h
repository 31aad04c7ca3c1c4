// vorlix --suggest: how noisy the input is, and the guide's VorlixBlur call
// for that noise (cli/suggested_calls.h).
#pragma once

#include <string>

#include "cli/suggested_calls.h"
#include "media/media.h"

namespace vorlix::cli {

struct SuggestRequest {
  std::string input;
  media::SourceOptions source;
  int start = 0;
  int end = -1;  // -1: the last frame
};

// The guide's row for a noise level: the nearest on a log scale, the
// lowest row's for anything below it, the highest's above.
const SuggestedCall& suggested_call(double sigma);

// Measures a few frames spread over start..end and prints two lines,
// "noise sigma: S" (8-bit scale) and "call: C"; writes no file. Throws
// std::invalid_argument for a range outside the clip, std::runtime_error
// for an input that cannot be read.
void suggest(const SuggestRequest& request);

}  // namespace vorlix::cli
