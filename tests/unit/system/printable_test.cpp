// Outside text printed on a terminal: controls become visible escapes,
// well-formed UTF-8 stays, and escaping twice changes nothing.
#include <gtest/gtest.h>

#include <string>

#include "system/printable.h"

namespace {

using vorlix::sys::printable;

// Newline, return, tab and escape get short names, other bytes two lowercase hex digits. A refused
// sequence is spelled out byte by byte, so U+009B, stored as C2 9B, becomes \xc2\x9b. The last row
// pins where the hidden ranges end: U+2010 follows U+200F and U+2070 follows U+2069, and both
// stay.
TEST(Printable, ControlsAreEscapedAndTextIsKept) {
  struct Case {
    const char* what;
    // A std::string, since input may hold a NUL: that row passes its length, 4, or the text would
    // end after "a".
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
      // A right-to-left override shows a name backwards ("exe.gpj" as
      // "jpg.exe"); zero-width ones hide what is there.
      {"right-to-left override U+202E", "a\xe2\x80\xae" "gpj.exe", "a\\xe2\\x80\\xaegpj.exe"},
      {"embeddings U+202A, U+202B, pop U+202C", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac",
       "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac"},
      {"isolates U+2066..U+2069", "\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
      {"zero width space U+200B, marks U+200E, U+200F", "a\xe2\x80\x8b" "b\xe2\x80\x8e\xe2\x80\x8f",
       "a\\xe2\\x80\\x8bb\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},
      {"neighbours kept: U+2010 hyphen, U+2070 superscript zero", "\xe2\x80\x90\xe2\x81\xb0",
       "\xe2\x80\x90\xe2\x81\xb0"},
  };
  for (const Case& c : cases) {
    // Every row fails at the same two lines below, so the label tells which one it was.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(printable(c.in), c.out);
    // Holds only if a backslash is itself left alone: doubling it would turn \x07 into \\x07 on
    // the second pass.
    EXPECT_EQ(printable(printable(c.in)), c.out);
  }
}

}  // namespace
