// Work on one large picture split by rows across threads: the reading,
// copies and conversions around a restoration, which would otherwise run on
// one core while the rest wait. Each part writes only its own rows, so the
// result is the same for every split.
#pragma once

#include <cstddef>
#include <functional>

namespace vorlix::sys {

// Calls work(begin, end) over consecutive parts of the rows [0, rows), at
// least about kRowSplitBytes of `row_bytes`-byte rows each, on the calling
// thread and up to `threads` - 1 more (0: the usable processors). Helper
// threads are shared by all splits running at once (frames in flight), so
// together they never take more than the processors. Returns once every part
// has ended; then rethrows the failure of the lowest failed part, the one a
// run in row order would have reported.
void split_rows(int rows, std::size_t row_bytes, const std::function<void(int begin, int end)>& work,
                unsigned threads = 0);

// Below this much work a part is not worth a thread's start.
inline constexpr std::size_t kRowSplitBytes = std::size_t{1} << 20;

}  // namespace vorlix::sys
