/*
 * Checks the parser that turns the text of a script call, or of a chain of calls, into names and
 * typed arguments. Accepted texts are compared with the expected name, argument names and literal
 * values. Rejected texts must throw a ScriptError whose message contains the listed parts, often
 * with a column counted from 1. Tables drive the tests, and SCOPED_TRACE adds the text being
 * parsed to a failure.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <string>
#include <vector>

#include "frameserver/errors.h"
#include "frameserver/script_call.h"

namespace {

using vorlix::fs::Literal;
using vorlix::fs::parse_script_call;
using vorlix::fs::ScriptError;

// One expected argument. Strings in the tables are written as std::string, so that the string
// alternative of Literal is chosen explicitly and not through a conversion from const char*.
struct Arg {
  const char* name;  // nullptr: positional
  Literal value;
};

TEST(ScriptCall, ParsesCalls) {
  struct Case {
    std::string text;
    std::string name;
    std::vector<Arg> args;
  };
  // The rows hold the edges of the grammar. INT_MIN is accepted although 2147483648 alone is too
  // big, so the sign counts in the range check. Floats too small to hold, such as 1e-50, become 0.
  // In strings a backslash escapes a quote or another backslash and is otherwise kept, as in
  // "C:\dir\f.png". The R"x( delimiter is needed where the text itself contains )" and would end a
  // plain raw string.
  const Case cases[] = {
      {"VorlixBlur", "VorlixBlur", {}},
      {"VorlixBlur()", "VorlixBlur", {}},
      {"  VorlixBlur ( )  ", "VorlixBlur", {}},
      {"F(1, -2, +3)", "F", {{nullptr, 1}, {nullptr, -2}, {nullptr, 3}}},
      {"F(2147483647,-2147483648)", "F", {{nullptr, INT_MAX}, {nullptr, INT_MIN}}},
      {"F(1.5, .5, 2e1, -3., 1E-2, 7.25e+1)", "F",
       {{nullptr, 1.5f}, {nullptr, 0.5f}, {nullptr, 20.0f}, {nullptr, -3.0f}, {nullptr, 0.01f}, {nullptr, 72.5f}}},
      {"F(3.4028234e38, 1e-50, 1e-999)", "F", {{nullptr, FLT_MAX}, {nullptr, 0.0f}, {nullptr, 0.0f}}},
      {"F(true, FALSE, True)", "F", {{nullptr, true}, {nullptr, false}, {nullptr, true}}},
      {R"(F("a b", "q\"x", "back\\slash", "C:\dir\f.png", ""))", "F",
       {{nullptr, std::string("a b")},
        {nullptr, std::string("q\"x")},
        {nullptr, std::string("back\\slash")},
        {nullptr, std::string("C:\\dir\\f.png")},
        {nullptr, std::string()}}},
      {R"x(VorlixInpaint("m.png", 10, dt = 2.5, fast=false, mask_2="x,y)"))x", "VorlixInpaint",
       {{nullptr, std::string("m.png")},
        {nullptr, 10},
        {"dt", 2.5f},
        {"fast", false},
        {"mask_2", std::string("x,y)")}}},
      {"\tF(\n x=1 ,y = 2\t)\n", "F", {{"x", 1}, {"y", 2}}},
      {"_f2(0)", "_f2", {{nullptr, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto call = parse_script_call(c.text);
    EXPECT_EQ(call.name, c.name);
    // Stops here on a wrong count, as the loop below indexes both lists with the same i.
    ASSERT_EQ(call.args.size(), c.args.size());
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(call.args[i].name.has_value(), c.args[i].name != nullptr);
      if (c.args[i].name) {
        EXPECT_EQ(*call.args[i].name, c.args[i].name);
      }
      // Exact comparison: the type is part of the value (1 is an int, 1. a float).
      EXPECT_EQ(call.args[i].value, c.args[i].value);
    }
  }
}

// A chain F(...).G(...) is its calls in order; a single call still takes none.
TEST(ScriptCall, ParsesChains) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    std::vector<std::size_t> arg_counts;
  };
  // A dot separates calls just outside parentheses: the one in .5 belongs to the number and the
  // one in "a.b" to the string. Blanks around a separating dot are allowed, and a call in the
  // chain may leave out its parentheses.
  const Case cases[] = {
      {"F(1)", {"F"}, {1}},
      {"F(1).G(3.5, x=2)", {"F", "G"}, {1, 2}},
      {" F . G ( ) .H(\"a.b\")", {"F", "G", "H"}, {0, 0, 1}},
      {"F(.5).G", {"F", "G"}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto calls = vorlix::fs::parse_script_chain(c.text);
    ASSERT_EQ(calls.size(), c.names.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].name, c.names[i]);
      EXPECT_EQ(calls[i].args.size(), c.arg_counts[i]);
    }
  }
  // Takes the third call's argument from the same text as above; std::get throws if it was not
  // parsed as a string.
  EXPECT_EQ(std::get<std::string>(vorlix::fs::parse_script_chain(" F . G ( ) .H(\"a.b\")")[2].args[0].value), "a.b");
  // The column points at the trouble. "F()." has four characters, so the missing name is at column
  // 5, one past the end; in "F().G(1" column 6 is the parenthesis left open.
  const struct {
    const char* text;
    std::vector<std::string> message_parts;
  } bad[] = {
      {"F().", {"expected a function name", "column 5"}},
      {"F()..G()", {"expected a function name", "column 5"}},
      {".F()", {"expected a function name", "column 1"}},
      {"F().G(1", {"never closed", "column 6"}},
      {"F().G() x", {"unexpected text after the call", "column 9"}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    try {
      vorlix::fs::parse_script_chain(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ScriptError& e) {
      for (const std::string& part : c.message_parts)
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  }
  // A chain that parse_script_chain would take is an error for the single-call parser, which must
  // not quietly drop the second call.
  EXPECT_THROW(parse_script_call("F().G()"), ScriptError);
}

TEST(ScriptCall, RejectsBadCallsSayingWhatAndWhere) {
  struct Case {
    const char* text;
    std::vector<std::string> message_parts;
  };
  // An unclosed call is reported at its opening parenthesis, so "F(x=1, y=2" gives column 2, not
  // the end of the text. In "F(dt=1, 2)" column 9 is the 2 itself. 1e39 is above the largest
  // float, about 3.4e38, and is refused, unlike values that are too small, which become 0.
  const Case cases[] = {
      {"", {"expected a function name", "column 1"}},
      {"   ", {"expected a function name"}},
      {"(1)", {"expected a function name", "column 1"}},
      {"1F()", {"expected a function name"}},
      {"F(", {"never closed", "column 2"}},
      {"F(1", {"never closed"}},
      {"F(x=1, y=2", {"never closed", "column 2"}},
      {"F(1))", {"unbalanced ')'", "column 5"}},
      {"F)", {"unbalanced ')'"}},
      {"F(1 2)", {"expected ',' or ')'", "column 5"}},
      {"F(dt=1, 2)", {"positional argument after a named one", "column 9"}},
      {"F(1,)", {"expected an argument", "column 5"}},
      {"F(,1)", {"expected an argument"}},
      {"F(x=)", {"expected a value for 'x'"}},
      {"F(x=,1)", {"expected a value for 'x'"}},
      {"F(=1)", {"unexpected '='"}},
      {"F(2147483648)", {"does not fit in 32 bits"}},
      {"F(-2147483649)", {"does not fit in 32 bits"}},
      {"F(99999999999999999999999)", {"does not fit in 32 bits"}},
      {"F(1e39)", {"out of range", "column 3"}},
      {"F(-1e39)", {"out of range"}},
      {"F(1e999)", {"out of range"}},
      {"F(0.5e400)", {"out of range"}},
      {"F(abc)", {"unknown value 'abc'", "double quotes"}},
      {"F(x=yes)", {"unknown value 'yes'"}},
      {R"(F("abc))", {"string is never closed", "column 3"}},
      {R"(F("abc\"))", {"string is never closed"}},
      {"F(1.2.3)", {"malformed number"}},
      {"F(1e)", {"exponent without digits"}},
      {"F(.)", {"malformed number"}},
      {"F(-)", {"malformed number"}},
      {"F(--1)", {"malformed number"}},
      {"F(1x)", {"malformed number"}},
      {"F() x", {"unexpected text after the call", "column 5"}},
      {"F x", {"unexpected text"}},
      {"F(1)(2)", {"unexpected text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // Only a ScriptError is caught: another exception type would leave the loop and fail the
      // test without trying the remaining rows.
      parse_script_call(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ScriptError& e) {
      // Every part must occur somewhere in the message, in whatever order, so the wording around
      // the parts can change without touching the table.
      for (const std::string& part : c.message_parts)
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  }
}

}  // namespace
