/*
 * Turns the text of a script call, or of a dotted chain, into ScriptCall values by recursive
 * descent: calls hold arguments, and arguments hold literals. The readers share one cursor, i_,
 * and each leaves it just past what it consumed; it moves back only when a word turns out not to
 * be an argument's name. Some readers look at the current character without a bounds check, so
 * their callers must rule out the end of the text first. The first fault throws ScriptError, so a
 * caller never gets a partial result.
 */
#include "frameserver/script_call.h"

#include <cctype>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "frameserver/errors.h"

namespace vorlix::fs {
namespace {

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `a` is folded, so `b` must be given in lower case. Both must end together: "tru" and
// "truex" both differ from "true".
bool equal_ignoring_case(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return i == a.size() && !b[i];
}

class Parser {
 public:
  // Keeps a reference to the text, not a copy, so the string must outlive the parser.
  explicit Parser(const std::string& text) : s_(text) {}

  // Calls joined by '.', each applied to the result of the one before, as
  // in an AviSynth script: F(...).G(...).
  std::vector<ScriptCall> parse(bool chain) {
    std::vector<ScriptCall> calls;
    skip_space();
    while (true) {
      calls.push_back(call());
      skip_space();
      if (at_end()) return calls;
      // Without `chain` a '.' counts as trailing text, so a successful parse then holds exactly
      // one call. After a '.' another call must follow: "F()." fails for want of a name.
      if (chain && s_[i_] == '.') {
        ++i_;
        skip_space();
        continue;
      }
      if (s_[i_] == ')') fail("unbalanced ')'");
      fail("unexpected text after the call");
    }
  }

 private:
  ScriptCall call() {
    ScriptCall call;
    if (at_end() || !is_name_start(s_[i_])) fail("expected a function name");
    call.name = name();
    skip_space();
    // The parentheses are optional: a bare name is a call without arguments, the same as "F()".
    if (!at_end() && s_[i_] == '(') {
      const std::size_t open = i_++;
      skip_space();
      if (!at_end() && s_[i_] == ')') {
        ++i_;
      } else {
        bool named_seen = false;
        while (true) {
          skip_space();
          if (at_end()) fail_at(open, "'(' is never closed");
          // Refuses the empty arguments in "F(,1)" and "F(1,)". Together with the end check above,
          // it also ensures that argument() has a character to read.
          if (s_[i_] == ')' || s_[i_] == ',') fail("expected an argument");
          const std::size_t arg_pos = i_;
          ScriptArg arg = argument();
          if (arg.name) {
            named_seen = true;
          } else if (named_seen) {
            // The error points at the argument, not at the cursor behind it: "F(1, a=2, 3)" is
            // reported at column 11, where the 3 stands.
            fail_at(arg_pos, "a positional argument after a named one");
          }
          call.args.push_back(std::move(arg));
          skip_space();
          if (at_end()) fail_at(open, "'(' is never closed");
          if (s_[i_] == ',') {
            ++i_;
            continue;
          }
          if (s_[i_] == ')') {
            ++i_;
            break;
          }
          fail("expected ',' or ')'");
        }
      }
    }
    return call;
  }

  bool at_end() const { return i_ >= s_.size(); }
  void skip_space() {
    while (!at_end() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }

  [[noreturn]] void fail(const std::string& what) const { fail_at(i_, what); }
  [[noreturn]] void fail_at(std::size_t pos, const std::string& what) const {
    throw ScriptError("bad call \"" + s_ + "\": " + what + " at column " + std::to_string(pos + 1));
  }

  std::string name() {
    const std::size_t start = i_;
    while (!at_end() && is_name_char(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }

  // A leading word is a name only if '=' follows, with or without space around it, which is known
  // only after reading the word.
  ScriptArg argument() {
    ScriptArg arg;
    if (is_name_start(s_[i_])) {
      const std::size_t start = i_;
      std::string word = name();
      skip_space();
      if (!at_end() && s_[i_] == '=') {
        ++i_;
        skip_space();
        // value() reads its first character unchecked, so a missing value has to be caught here.
        if (at_end() || s_[i_] == ',' || s_[i_] == ')') fail("expected a value for '" + word + "'");
        arg.name = std::move(word);
        arg.value = value();
        return arg;
      }
      // Not a name: goes back so that value() reads the word again, as true or false, or reports
      // it at its first letter.
      i_ = start;
    }
    arg.value = value();
    return arg;
  }

  Literal value() {
    const char c = s_[i_];
    if (c == '"') return string_literal();
    if (is_digit(c) || c == '.' || c == '+' || c == '-') return number();
    if (is_name_start(c)) {
      const std::size_t start = i_;
      std::string word = name();
      if (equal_ignoring_case(word, "true")) return Literal(std::in_place_type<bool>, true);
      if (equal_ignoring_case(word, "false")) return Literal(std::in_place_type<bool>, false);
      fail_at(start, "unknown value '" + word + "' (strings are written in double quotes)");
    }
    fail(std::string("unexpected '") + c + "'");
  }

  // A backslash before any other character is kept as it is. A text ending in a backslash needs it
  // doubled, since a single one would escape the closing quote and leave the string open.
  Literal string_literal() {
    const std::size_t open = i_++;
    std::string out;
    while (true) {
      if (at_end()) fail_at(open, "string is never closed");
      const char c = s_[i_++];
      if (c == '"') break;
      // Only \" and \\ are escapes, so Windows-style paths keep their
      // backslashes.
      if (c == '\\' && !at_end() && (s_[i_] == '"' || s_[i_] == '\\')) {
        out += s_[i_++];
        continue;
      }
      out += c;
    }
    return out;
  }

  // Scans ahead with `j` to find the extent and kind of the number, then converts that text. A '.'
  // or an exponent makes it a float, so "1e3" is a float and "1000" an int.
  Literal number() {
    const std::size_t start = i_;
    std::size_t j = i_;
    bool negative = false;
    if (s_[j] == '+' || s_[j] == '-') negative = s_[j++] == '-';
    const std::size_t digits_start = j;
    while (j < s_.size() && is_digit(s_[j])) ++j;
    const std::size_t int_digits = j - digits_start;
    bool is_float = false;
    std::size_t frac_digits = 0;
    if (j < s_.size() && s_[j] == '.') {
      is_float = true;
      ++j;
      const std::size_t f = j;
      while (j < s_.size() && is_digit(s_[j])) ++j;
      frac_digits = j - f;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, "." and "+" do not.
    if (int_digits + frac_digits == 0) fail_at(start, "malformed number");
    long exponent = 0;
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      is_float = true;
      ++j;
      bool exp_negative = false;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) exp_negative = s_[j++] == '-';
      const std::size_t e = j;
      while (j < s_.size() && is_digit(s_[j])) {
        // Stops accumulating at 100000, so the exponent stays below 1000000 and cannot overflow,
        // while the remaining digits are still consumed.
        if (exponent < 100000) exponent = exponent * 10 + (s_[j] - '0');
        ++j;
      }
      if (j == e) fail_at(start, "malformed number (exponent without digits)");
      if (exp_negative) exponent = -exponent;
    }
    if (j < s_.size() && (is_name_char(s_[j]) || s_[j] == '.')) fail_at(start, "malformed number");
    const std::string text = s_.substr(start, j - start);
    i_ = j;

    // from_chars takes no leading '+'; it is also independent of the locale.
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    const char* last = text.data() + text.size();
    if (!is_float) {
      // Parsed in 64 bits so that 2147483648 is read in full and then refused by the range check;
      // longer numbers are reported by from_chars itself.
      int64_t v = 0;
      auto [ptr, ec] = std::from_chars(first, last, v);
      if (ec == std::errc::result_out_of_range || v < std::numeric_limits<int>::min() ||
          v > std::numeric_limits<int>::max())
        fail_at(start, "integer " + text + " does not fit in 32 bits");
      if (ec != std::errc() || ptr != last) fail_at(start, "malformed number");
      return static_cast<int>(v);
    }
    double d = 0.0;
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Out of double range: an overflow when the value's decimal magnitude
      // is positive, else an underflow to zero.
      std::size_t lead = digits_start;
      while (lead < digits_start + int_digits && s_[lead] == '0') ++lead;
      // Counts integer digits without leading zeros, plus the exponent: "1e400" gives 1 + 400 =
      // 401, an overflow, and "1e-400" gives -399, an underflow. The text decides because
      // from_chars reports both with the same error.
      const long magnitude = static_cast<long>(digits_start + int_digits - lead) + exponent;
      if (magnitude > 0) fail_at(start, "number " + text + " is out of range");
      return negative ? -0.0f : 0.0f;
    }
    if (ec != std::errc() || ptr != last) fail_at(start, "malformed number");
    // A double can hold 1e39 but a float cannot, so the limit is checked before the cast.
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(FLT_MAX))
      fail_at(start, "number " + text + " is out of range");
    return static_cast<float>(d);
  }

  const std::string& s_;
  std::size_t i_ = 0;
};

}  // namespace

// front() is valid because parse() either throws or returns at least one call.
ScriptCall parse_script_call(const std::string& text) { return Parser(text).parse(false).front(); }

std::vector<ScriptCall> parse_script_chain(const std::string& text) { return Parser(text).parse(true); }

}  // namespace vorlix::fs
