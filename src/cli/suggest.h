// vorlix --suggest: how noisy the input is, and the guide's VorlixBlur call
// for that noise (cli/suggested_calls.h).
#pragma once

#include "cli/suggested_calls.h"
#include "host/avisynth.h"
#include "media/media.h"

namespace vorlix::cli {

// The guide's row for a noise level: the nearest on a log scale, the
// lowest row's for anything below it, the highest's above.
const SuggestedCall& suggested_call(double sigma);

// Measures a few frames spread over first..last of the source (a stream's
// first frames from `first`: it is read in order) and prints two lines,
// "noise sigma: S" on the 8-bit scale and "call: C".
void print_suggestion(const media::Source& source, int first, int last, IScriptEnvironment* env);

}  // namespace vorlix::cli
