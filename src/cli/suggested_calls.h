// The guide's VorlixBlur call for each noise level: the call the quality
// study (bench/quality/study.py) found best for Gaussian noise of that
// sigma, tuned on one half of its photos. `vorlix --suggest` prints the row
// nearest its estimate and the README's "Choosing settings" shows the same
// rows; the study rewrites the rows between the markers, and a test keeps
// the README's table equal to them.
#pragma once

namespace vorlix::cli {

struct SuggestedCall {
  double sigma;      // the noise level tuned for, on the 8-bit scale
  const char* call;  // the VorlixBlur call
};

inline constexpr SuggestedCall kSuggestedCalls[] = {
    // study rows: begin
    {2, "VorlixBlur(dt=12.5, iter=1, p=1.2, a=0.3, alpha=0.4, sigma=0.5)"},
    {5, "VorlixBlur(dt=25, iter=1, p=0.7, a=0.3, alpha=0.4, sigma=0.7)"},
    {10, "VorlixBlur(dt=75, iter=1, p=0.7, a=0.3, alpha=0.6, sigma=1.1)"},
    {15, "VorlixBlur(dt=55, iter=2, p=0.7, a=0.3, alpha=0.6, sigma=1.1)"},
    {25, "VorlixBlur(dt=135, iter=2, p=0.7, a=0.3, alpha=0.6, sigma=1.1)"},
    {35, "VorlixBlur(dt=121.5, iter=3, p=0.7, a=0.3, alpha=0.6, sigma=1.4)"},
    // study rows: end
};

}  // namespace vorlix::cli
