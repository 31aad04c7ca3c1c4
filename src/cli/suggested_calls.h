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
    {2, "VorlixBlur(dt=20, iter=1, p=0.9, a=0.3, alpha=0.4, sigma=1.1)"},
    {5, "VorlixBlur(dt=133, iter=1, p=0.9, a=0.3, alpha=0.4, sigma=1.1)"},
    {10, "VorlixBlur(dt=50, iter=2, p=0.7, a=0.3, alpha=0.24, sigma=1.2)"},
    {15, "VorlixBlur(dt=64, iter=2, p=0.7, a=0.3, alpha=0.6, sigma=1.4)"},
    {25, "VorlixBlur(dt=176, iter=2, p=0.7, a=0.3, alpha=0.6, sigma=1.8)"},
    {35, "VorlixBlur(dt=58, iter=4, p=0.5, a=0.55, alpha=0.68, sigma=1.7)"},
    // study rows: end
};

}  // namespace vorlix::cli
