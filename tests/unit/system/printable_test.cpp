// Outside text printed on a terminal: controls become visible escapes,
// well-formed UTF-8 stays, and escaping twice changes nothing.
#include <gtest/gtest.h>

#include <string>

#include "system/printable.h"

namespace {

using vorlix::sys::printable;

TEST(Printable, ControlsAreEscapedAndTextIsKept) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ASCII", "frame 3 of 'a b.mkv': x", "frame 3 of 'a b.mkv': x"},
      {"new line, return, tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"escape sequences", "\x1b[2J\x1b]0;t\x07", "\\e[2J\\e]0;t\\x07"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xac", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xac"},
      {"C1 control CSI as UTF-8", "a\xc2\x9b" "31m", "a\\xc2\\x9b31m"},
      {"lone C1 byte", "a\x9b" "31m", "a\\x9b31m"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"cut sequence at the end", "ab\xe2\x82", "ab\\xe2\\x82"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(printable(c.in), c.out);
    EXPECT_EQ(printable(printable(c.in)), c.out);
  }
}

}  // namespace
