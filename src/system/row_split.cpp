#include "system/row_split.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "system/resources.h"

namespace vorlix::sys {
namespace {

unsigned processors() {
  static const unsigned n = usable_processors();
  return n;
}

// Helper threads alive in all splits, so that frames converted at once share
// the processors rather than each taking all of them.
std::atomic<unsigned> g_helpers{0};

// Up to `wanted` helpers of the processors' share still free; 0 when none.
unsigned reserve_helpers(unsigned wanted, unsigned limit) {
  unsigned now = g_helpers.load(std::memory_order_relaxed);
  for (;;) {
    const unsigned take = now >= limit ? 0 : std::min(wanted, limit - now);
    if (take == 0) return 0;
    if (g_helpers.compare_exchange_weak(now, now + take, std::memory_order_relaxed)) return take;
  }
}

}  // namespace

void split_rows(int rows, std::size_t row_bytes, const std::function<void(int, int)>& work, unsigned threads) {
  if (rows <= 0) return;
  const unsigned limit = threads > 0 ? threads : processors();
  const std::size_t total = static_cast<std::size_t>(rows) * std::max<std::size_t>(row_bytes, 1);
  const std::size_t by_size = std::max<std::size_t>(total / kRowSplitBytes, 1);
  unsigned parts = static_cast<unsigned>(std::min<std::size_t>({limit, by_size, static_cast<std::size_t>(rows)}));
  const unsigned helpers = parts > 1 ? reserve_helpers(parts - 1, limit - 1) : 0;
  parts = helpers + 1;
  if (parts == 1) {
    work(0, rows);
    return;
  }

  std::vector<std::exception_ptr> failures(parts);
  const auto part = [&](unsigned i) {
    const int begin = static_cast<int>(static_cast<long long>(rows) * i / parts);
    const int end = static_cast<int>(static_cast<long long>(rows) * (i + 1) / parts);
    try {
      work(begin, end);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  std::vector<std::thread> team;
  team.reserve(helpers);
  // Part 0 is the caller's; a helper that cannot be started (a thread limit)
  // leaves its part to the caller too.
  std::vector<unsigned> left;
  for (unsigned i = 1; i < parts; ++i) {
    try {
      team.emplace_back(part, i);
    } catch (const std::system_error&) {
      left.push_back(i);
    }
  }
  part(0);
  for (unsigned i : left) part(i);
  for (std::thread& t : team) t.join();
  g_helpers.fetch_sub(helpers, std::memory_order_relaxed);
  for (const std::exception_ptr& f : failures)
    if (f) std::rethrow_exception(f);
}

}  // namespace vorlix::sys
