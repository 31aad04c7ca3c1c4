// Whether an output would be written over a medium that is read.
#pragma once

#include <string>

namespace vorlix::media {

// True when writing `output` would replace what `input` reads: the same file
// (same device and inode), the same path once resolved (links followed), or,
// for numbered sequences, a file the output pattern would write that the
// input is or that the input pattern reads. Standard input/output ("-") is
// never a file here; devices and FIFOs are written in place and never
// replaced, so they do not count either.
bool writes_over(const std::string& output, const std::string& input);

}  // namespace vorlix::media
