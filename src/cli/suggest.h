// vorlix --suggest: how noisy the input is, and the guide's VorlixBlur call
// for that noise (cli/suggested_calls.h).
#pragma once

#include <vector>

#include "cli/suggested_calls.h"
#include "host/avisynth.h"
#include "media/kinds/video_sample.h"
#include "media/media.h"

namespace vorlix::cli {

// The guide's row for a kind and level of noise, from the table for a clip
// deeper than 8 bits or the 8-bit one: of the kind's rows the nearest on a
// log scale, the lowest row's for anything below it, the highest's above.
const SuggestedCall& suggested_call(media::NoiseKind kind, double sigma, bool deep = false);

// A few frames spread evenly over first..last, each moved to the nearest of
// `key_frames` (the frames decoding can start at, in order) within the range,
// so that each costs one frame's decoding rather than the run up to it;
// where those are fewer, the frames right after them, and where the range
// holds fewer of those, the spread's own.
std::vector<int> frames_to_measure(int first, int last, const std::vector<int>& key_frames);

// Measures a few frames spread over first..last of the source (a stream's
// first frames from `first`: it is read in order) and prints two lines,
// "noise sigma: S" on the 8-bit scale and "call: C", the call for the depth
// the filters would restore it at (the clip's, after any --format).
void print_suggestion(const media::Source& source, int first, int last, IScriptEnvironment* env);

// The same from a video file's sample: its frames found by seeking, none
// indexed (media/kinds/video_sample.h).
void print_suggestion(media::VideoSample& sample, int first, int last, IScriptEnvironment* env);

}  // namespace vorlix::cli
