// The guide's VorlixBlur call for each kind and level of noise: the call
// the quality study (bench/quality/study.py) found best for it, tuned on one
// half of its photos; where a chain of calls, F(...).G(...), did better on
// the other half, that chain. A second table holds the calls it found at 16
// bits, for a clip deeper than 8 bits, which the filters restore in floating
// point without rounding each pass. `vorlix --suggest` prints, from the
// table of the clip's depth, the row of the kind it measures nearest its
// estimate, and the README's "Choosing settings" shows the same rows; the
// study rewrites the rows between the markers, and a test keeps the
// README's tables equal to them.
#pragma once

#include "media/noise_level.h"

namespace vorlix::cli {

struct SuggestedCall {
  media::NoiseKind kind;
  double sigma;      // the noise level tuned for, on the 8-bit scale; 0 for a kind's only row
  const char* call;  // the VorlixBlur call
};

using Kind = media::NoiseKind;

inline constexpr SuggestedCall kSuggestedCalls[] = {
    // study rows: begin
    {Kind::gaussian, 2, "VorlixBlur(dt=5, iter=1, p=0.7, a=0.45, alpha=0.1, sigma=0.8, da=20)"},
    {Kind::gaussian, 5, "VorlixBlur(dt=2.2, iter=1, p=0.7, a=0.1, alpha=0.3, sigma=2.8, da=15).VorlixBlur(dt=30, iter=1, p=0.7, a=0.3, alpha=0.07, sigma=0.8, da=15)"},
    {Kind::gaussian, 10, "VorlixBlur(dt=7.7, iter=1, p=0.9, a=0.8, alpha=0.4, sigma=5.49, da=15).VorlixBlur(dt=30, iter=1, p=0.9, a=0.1, alpha=0.2, sigma=1.1, da=15).VorlixBlur(dt=100, iter=1, p=0.7, a=0.3, alpha=0.07, sigma=0.8, da=15)"},
    {Kind::gaussian, 15, "VorlixBlur(dt=36, iter=1, p=0.9, a=0.1, alpha=0.4, sigma=0.8, da=15).VorlixBlur(dt=75, iter=2, p=0.7, a=0.3, alpha=0.15, sigma=1.1, da=15)"},
    {Kind::gaussian, 25, "VorlixBlur(dt=135, iter=1, p=0.9, a=0.1, alpha=0.3, sigma=0.8, da=15).VorlixBlur(dt=100, iter=2, p=0.7, a=0.3, alpha=0.6, sigma=1.4, da=15)"},
    {Kind::gaussian, 35, "VorlixBlur(dt=121.5, iter=3, p=0.7, a=0.3, alpha=0.6, sigma=1.4, da=15)"},
    {Kind::grain, 0, "VorlixBlur(dt=240, iter=1, p=0.7, a=0.3, alpha=0.6, sigma=1.1, da=15)"},
    {Kind::blocks, 0, "VorlixBlur(dt=55, iter=1, p=0.7, a=0.3, alpha=0.6, sigma=1.4, da=15)"},
    // study rows: end
};

inline constexpr SuggestedCall kSuggestedDeepCalls[] = {
    // deep rows: begin
    {Kind::gaussian, 2, "VorlixBlur(dt=5, iter=1, p=0.7, a=0.45, alpha=0.1, sigma=0.8, da=20)"},
    {Kind::gaussian, 5, "VorlixBlur(dt=2.2, iter=1, p=0.7, a=0.1, alpha=0.3, sigma=2.8, da=15).VorlixBlur(dt=30, iter=1, p=0.7, a=0.3, alpha=0.07, sigma=0.8, da=15)"},
    {Kind::gaussian, 10, "VorlixBlur(dt=22, iter=1, p=0.9, a=0.1, alpha=0.3, sigma=2.8, da=15).VorlixBlur(dt=15, iter=1, p=0.7, a=0.3, alpha=0.1, sigma=0.8, da=15).VorlixBlur(dt=75, iter=1, p=0.7, a=0.3, alpha=0.07, sigma=1.1, da=15)"},
    {Kind::gaussian, 15, "VorlixBlur(dt=36, iter=1, p=0.9, a=0.1, alpha=0.4, sigma=0.8, da=15).VorlixBlur(dt=75, iter=2, p=0.7, a=0.3, alpha=0.15, sigma=1.1, da=15)"},
    {Kind::gaussian, 25, "VorlixBlur(dt=135, iter=1, p=0.9, a=0.1, alpha=0.3, sigma=0.8, da=15).VorlixBlur(dt=100, iter=2, p=0.7, a=0.3, alpha=0.6, sigma=1.4, da=15)"},
    {Kind::gaussian, 35, "VorlixBlur(dt=121.5, iter=3, p=0.7, a=0.3, alpha=0.6, sigma=1.4, da=15)"},
    {Kind::grain, 0, "VorlixBlur(dt=240, iter=1, p=0.7, a=0.3, alpha=0.6, sigma=1.1, da=15)"},
    {Kind::blocks, 0, "VorlixBlur(dt=55, iter=1, p=0.7, a=0.3, alpha=0.6, sigma=1.4, da=15)"},
    // deep rows: end
};

}  // namespace vorlix::cli
