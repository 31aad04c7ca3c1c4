/*
 * Table-driven tests for the parser that turns a filter's signature string into a list of
 * parameters. Well-formed signatures are flattened back to text or compared parameter by
 * parameter, and malformed ones must end in a ScriptError. The tests share no state, and every
 * table row runs under a SCOPED_TRACE with its signature, so a failure names the row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frameserver/errors.h"
#include "frameserver/signature.h"

namespace {

using vorlix::fs::Param;
using vorlix::fs::parse_signature;
using vorlix::fs::ScriptError;

// Lets one string comparison cover count, order, type, name and optionality: "c[dt]f" comes out as
// "c f=dt?".
std::string render(const std::vector<Param>& params) {
  // One token per parameter: type, then "=name" and "?" for optional ones.
  std::string out;
  for (const Param& p : params) {
    if (!out.empty()) out += ' ';
    out += p.type;
    if (!p.name.empty()) out += "=" + p.name;
    if (p.optional) out += '?';
  }
  return out;
}

TEST(Signature, ParsesTypesAndOptionalNames) {
  struct Case {
    const char* signature;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {"c", "c"},
      {"cifbs", "c i f b s"},
      {"c[dt]f[iter]i", "c f=dt? i=iter?"},
      {"c[mask]c[x]i", "c c=mask? i=x?"},
      {"c[fast]b[path]s", "c b=fast? s=path?"},
      {"c[any].", "c .=any?"},
      {"cc[n_2]i", "c c i=n_2?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    EXPECT_EQ(render(parse_signature(c.signature)), c.expected);
  }
}

TEST(Signature, ParsesTheRegisteredFilterSignatures) {
  const std::string restoration = "[dt]f[iter]i[p]f[a]f[alpha]f[sigma]f[fast]b[prec]f[dl]f[da]f[interp]i[tile]i[btile]i[threads]i";
  struct Case {
    std::string signature;
    std::vector<std::string> leading;  // names after the source clip, before dt
  };
  const Case cases[] = {
      {"c" + restoration, {}},
      {"c[mask]c[x]i[y]i[init]i" + restoration, {"mask", "x", "y", "init"}},
      {"c[width]i[height]i[init]i[anchor]b" + restoration, {"width", "height", "init", "anchor"}},
  };
  const std::vector<std::string> tail = {"dt", "iter", "p", "a", "alpha", "sigma", "fast",
                                         "prec", "dl", "da", "interp", "tile", "btile", "threads"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    const auto params = parse_signature(c.signature);
    // An ASSERT, because params[0] and the index of dt below are read without a bounds check. For
    // the mask row the size is 1 + 4 + 14 = 19.
    ASSERT_EQ(params.size(), 1 + c.leading.size() + tail.size());
    EXPECT_EQ(params[0].type, 'c');
    EXPECT_FALSE(params[0].optional);
    std::vector<std::string> names;
    for (std::size_t i = 1; i < params.size(); ++i) {
      EXPECT_TRUE(params[i].optional);
      names.push_back(params[i].name);
    }
    std::vector<std::string> expected = c.leading;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(params[1 + c.leading.size()].type, 'f');  // dt
  }
}

// Type letters are case-sensitive, so "C" is rejected, while names that differ only in case, as in
// "c[x]i[X]f", count as duplicates.
TEST(Signature, RejectsMalformedSignatures) {
  struct Case {
    const char* signature;
    const char* message_part;
  };
  const Case cases[] = {
      {"[x", "without ']'"},
      {"c[dt", "without ']'"},
      {"[]i", "empty name"},
      {"q", "unknown type 'q'"},
      {"c[dt]", "not followed by a type"},
      {"c[dt]q", "unknown type 'q'"},
      {"c[d t]f", "in a name"},
      {"c[x]i[X]f", "appears twice"},
      {"c ", "unknown type ' '"},
      {"c]", "unknown type ']'"},
      {"c[x]]i", "unknown type ']'"},
      {"C", "unknown type 'C'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    try {
      parse_signature(c.signature);
      // Reached only if the parser returned normally, which is a failure for every row here.
      ADD_FAILURE() << "accepted";
    } catch (const ScriptError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      // The message must also quote the signature in full, not just the part at fault.
      EXPECT_NE(std::string(e.what()).find(c.signature), std::string::npos) << e.what();
    }
  }
}

}  // namespace
