/*
 * Checks the exact bytes a ProgressReporter writes, using a temporary file in place of the
 * terminal or log. Each test drives a reporter through update(), finish() or abandon(), lets it be
 * destroyed, then reads the file back with contents() and matches the whole of it. Speeds and
 * times depend on the clock, so the patterns fix just their format, while frame counts, carriage
 * returns and line ends must be exact.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include "frameserver/progress.h"

namespace {

using vorlix::fs::ProgressReporter;

// Lets unique_ptr close the file on every way out of a test, including a failed ASSERT. unique_ptr
// does not call it for a null pointer, so a failed tmpfile() is no problem here.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string contents(std::FILE* f) {
  // C requires a flush or a reposition between writing to a stream and reading from it; the rewind
  // also makes the read start at the first byte.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(Progress, EnabledPrintsOneRewrittenLineAndASummary) {
  std::unique_ptr<std::FILE, FileCloser> f(std::tmpfile());
  ASSERT_TRUE(f);
  {
    // The inner scope ends the reporter before the file is read, so anything its destructor added
    // after finish() would break the match.
    ProgressReporter progress(10, true, f.get());
    progress.update(1);
    progress.finish(10);
  }
  const std::string out = contents(f.get());
  // The ETA may be a time or --:--, depending on how the clock moves. The trailing " *" accepts
  // blanks that pad a line to cover a longer one before it.
  const std::regex pattern(
      "\rframe 1/10  [0-9]+\\.[0-9] fps  ETA ([0-9]+:[0-9]{2}|--:--) *"
      "\r10 frames in [0-9]+\\.[0-9] s \\([0-9]+\\.[0-9] fps\\) *\n");
  EXPECT_TRUE(std::regex_match(out, pattern)) << "got: " << out;
}

// A picture is one frame, and says so.
TEST(Progress, SummaryAloneWhenNothingWasShown) {
  // The first element fixes the list's type as pair<int, const char*>; the bare braces after it
  // convert to that.
  for (const auto& [done, words] : {std::pair{0, "0 frames"}, {1, "1 frame"}, {2, "2 frames"}}) {
    SCOPED_TRACE(words);
    std::unique_ptr<std::FILE, FileCloser> f(std::tmpfile());
    ASSERT_TRUE(f);
    // With no update() before it, finish() has no line to overwrite, so the pattern has neither a
    // carriage return nor padding.
    ProgressReporter(done, true, f.get()).finish(done);
    EXPECT_TRUE(std::regex_match(contents(f.get()),
                                 std::regex(std::string(words) + " in [0-9]+\\.[0-9] s \\([0-9]+\\.[0-9] fps\\)\n")));
  }
}

// A run that fails or is interrupted never reaches finish(): its progress line
// must still end, so the error message that follows starts a line of its own.
TEST(Progress, UnfinishedLineIsEndedOnce) {
  struct Case {
    const char* what;
    int abandons;  // explicit abandon() calls before the reporter goes
  };
  const Case cases[] = {{"left by the destructor", 0}, {"abandoned", 1}, {"abandoned twice", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<std::FILE, FileCloser> f(std::tmpfile());
    ASSERT_TRUE(f);
    {
      ProgressReporter progress(10, true, f.get());
      progress.update(3);
      // With 0 calls the destructor has to end the line; with 1 or 2, the later calls and the
      // destructor must add nothing. The pattern takes a single newline, so a second one fails the
      // match.
      for (int i = 0; i < c.abandons; ++i) progress.abandon();
    }
    const std::string out = contents(f.get());
    EXPECT_TRUE(std::regex_match(out, std::regex("\rframe 3/10  [0-9]+\\.[0-9] fps  ETA ([0-9]+:[0-9]{2}|--:--) *\n")))
        << "got: " << out;
  }
  {
    SCOPED_TRACE("nothing shown: nothing to end");
    std::unique_ptr<std::FILE, FileCloser> f(std::tmpfile());
    ASSERT_TRUE(f);
    {
      ProgressReporter progress(10, true, f.get());
      progress.abandon();
    }
    EXPECT_EQ(contents(f.get()), "");
  }
}

TEST(Progress, DisabledPrintsNothing) {
  std::unique_ptr<std::FILE, FileCloser> f(std::tmpfile());
  ASSERT_TRUE(f);
  {
    ProgressReporter progress(5, false, f.get());
    for (int i = 1; i <= 5; ++i) progress.update(i);
    progress.finish(5);
  }
  EXPECT_EQ(contents(f.get()), "");
}

// In a log (standard error not a terminal) every line is a plain line of its
// own: no carriage returns, no padding, and nothing to end on the way out.
TEST(Progress, LogGetsPlainLinesAtTheIntervalAndTheSummary) {
  struct Case {
    const char* what;
    // 0 means the length is unknown: the lines then read "frame 1" without "/total" and without an
    // ETA.
    int total;
    std::chrono::milliseconds interval;
    const char* pattern;
  } cases[] = {
      {"every update at interval 0", 10, std::chrono::milliseconds(0),
       "frame 1/10  [0-9]+\\.[0-9] fps  ETA ([0-9]+:[0-9]{2}|--:--)\n"
       "frame 2/10  [0-9]+\\.[0-9] fps  ETA ([0-9]+:[0-9]{2}|--:--)\n"
       "10 frames in [0-9]+\\.[0-9] s \\([0-9]+\\.[0-9] fps\\)\n"},
      {"a stream of unknown length", 0, std::chrono::milliseconds(0),
       "frame 1  [0-9]+\\.[0-9] fps\nframe 2  [0-9]+\\.[0-9] fps\n10 frames in [0-9]+\\.[0-9] s \\([0-9]+\\.[0-9] fps\\)\n"},
      {"a short run: the summary only", 10, std::chrono::seconds(10),
       "10 frames in [0-9]+\\.[0-9] s \\([0-9]+\\.[0-9] fps\\)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<std::FILE, FileCloser> f(std::tmpfile());
    ASSERT_TRUE(f);
    {
      // The jump from update(2) to finish(10) shows that the summary counts what finish() is
      // given, not the last update. With the 10 s interval even the first update prints nothing.
      ProgressReporter progress(c.total, true, f.get(), vorlix::fs::ProgressStyle::log, c.interval);
      progress.update(1);
      progress.update(2);
      progress.finish(10);
    }
    const std::string out = contents(f.get());
    EXPECT_TRUE(std::regex_match(out, std::regex(c.pattern))) << "got: " << out;
  }
  {
    SCOPED_TRACE("quiet");
    std::unique_ptr<std::FILE, FileCloser> f(std::tmpfile());
    {
      // At interval 0 an enabled reporter would print each update, so the silence here comes from
      // the false flag alone.
      ProgressReporter progress(10, false, f.get(), vorlix::fs::ProgressStyle::log, std::chrono::milliseconds(0));
      progress.update(1);
      progress.finish(10);
    }
    EXPECT_EQ(contents(f.get()), "");
  }
}

}  // namespace
