// The standard streams a program may be started without.
#pragma once

namespace vorlix::sys {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, before
// anything else is opened: otherwise the first file or pipe opened would
// take its number, and what is printed to standard error (a progress line,
// a warning) or read from standard input would land in it. Returns false
// when one could not be opened.
bool open_missing_standard_streams();

}  // namespace vorlix::sys
