// Binding script calls to signatures, the function table, and calls through
// the environment.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "frameserver/binder.h"
#include "frameserver/environment.h"
#include "frameserver/errors.h"
#include "frameserver/function_table.h"
#include "support/clips.h"

namespace {

using vorlix::fs::bind_call;
using vorlix::fs::ClipResolver;
using vorlix::fs::Environment;
using vorlix::fs::Function;
using vorlix::fs::FunctionTable;
using vorlix::fs::parse_script_call;
using vorlix::fs::ScriptError;
using vorlix::test::StillClip;

// A letter is a parameter's type: c clip, i int, f float, b bool. A name in brackets before it
// makes it optional. The first c is the source clip at index 0, which gives mask 1, x 2, y 3, init
// 4, dt 5, iter 6, p 7, fast 11 and threads 18. The tests below use these indices, so a change
// here shifts them.
const char* const kInpaint =
    "c[mask]c[x]i[y]i[init]i[dt]f[iter]i[p]f[a]f[alpha]f[sigma]f[fast]b[prec]f[dl]f[da]f[interp]i[tile]i[btile]i["
    "threads]i";

// Stands in where only the signature matters. It has to be a real function because the table
// refuses a null pointer.
AVSValue no_function(AVSValue, void*, IScriptEnvironment*) { return AVSValue(); }

// Goes through a real table so that the signature is parsed just as it is at registration. The
// table ends with this function, hence the return by value.
Function make_function(const char* name, const char* signature) {
  FunctionTable table;
  table.add(name, signature, no_function, nullptr);
  return table.all().front();
}

class Binding : public ::testing::Test {
 protected:
  // A view of the array bound last, valid until the next bind.
  AVSValue bind(const Function& fn, const std::string& call) {
    bound = bind_call(fn, source, parse_script_call(call), resolver);
    return bound.value();
  }

  // Owns the array behind the value that bind() returns. Were it a local of bind(), the tests
  // would read freed arguments.
  vorlix::fs::BoundArgs bound;

  PClip source{new StillClip};
  PClip mask_clip{new StillClip};
  // Every path the resolver was asked for, in order, so a test can also show that a string was not
  // taken for a clip.
  std::vector<std::string> opened;
  // Covers three ways to fail: an error that does not name the file, one that does, and a null
  // clip without any error. Any other path yields mask_clip, which a test can tell from source by
  // its pointer.
  ClipResolver resolver = [this](const std::string& path) -> PClip {
    opened.push_back(path);
    if (path == "missing.png") throw std::runtime_error("no such file");
    // As the media openers say it: the message already names the file.
    if (path == "gone.png") throw std::runtime_error("cannot open 'gone.png': No such file or directory");
    if (path == "null.png") return PClip();
    return mask_clip;
  };
  Function inpaint = make_function("VorlixInpaint", kInpaint);
};

TEST_F(Binding, NoArgumentsGiveTheSourceAndUndefinedOptionals) {
  const AVSValue args = bind(inpaint, "VorlixInpaint()");
  ASSERT_TRUE(args.IsArray());
  // The array has one element per parameter even if the script gives none, so a function can index
  // it by position without looking at the size.
  ASSERT_EQ(args.ArraySize(), 19);
  EXPECT_EQ(args[0].AsClip().get(), source.get());
  for (int i = 1; i < 19; ++i) EXPECT_FALSE(args[i].Defined()) << i;
  // Past the end of the array the default applies.
  EXPECT_EQ(args[19].AsInt(4), 4);
  EXPECT_EQ(args[40].AsFloat(0.8), 0.8);
}

TEST_F(Binding, PositionalThenNamedInSignatureOrder) {
  // The source takes index 0, so positional values start at 1: the file name goes to mask, 10 to x
  // and 20 to y. Named ones may come in any order and case; here threads stands before p although
  // its index is higher.
  const AVSValue args = bind(inpaint, R"(VorlixInpaint("logo.png", 10, 20, dt=30, FAST=false, threads=2, p=.5))");
  ASSERT_EQ(args.ArraySize(), 19);
  EXPECT_EQ(opened, std::vector<std::string>{"logo.png"});
  EXPECT_EQ(args[1].AsClip().get(), mask_clip.get());
  EXPECT_EQ(args[2].AsInt(), 10);
  EXPECT_EQ(args[3].AsInt(), 20);
  EXPECT_FALSE(args[4].Defined());  // init
  // An int for a float parameter is stored as a float.
  EXPECT_EQ(args[5].Type(), 'f');
  EXPECT_EQ(args[5].AsFloat(), 30.0);
  EXPECT_FALSE(args[6].Defined());
  EXPECT_EQ(args[7].Type(), 'f');
  EXPECT_EQ(args[7].AsFloat(), 0.5);
  EXPECT_EQ(args[11].Type(), 'b');
  // The default passed is the opposite of the value expected, so an argument that had been lost
  // would show up as true.
  EXPECT_FALSE(args[11].AsBool(true));
  EXPECT_EQ(args[18].AsInt(), 2);
}

TEST_F(Binding, AnyTypeParameterTakesEveryLiteral) {
  // The dot accepts any type, and the value keeps the type of its literal. A string stays a
  // string: only a clip parameter sends it to the resolver.
  const Function fn = make_function("Show", "c[v].");
  struct Case {
    const char* call;
    char type;
  };
  const Case cases[] = {{"Show(1)", 'i'}, {"Show(1.5)", 'f'}, {"Show(true)", 'b'}, {R"(Show("a.png"))", 's'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(bind(fn, c.call)[1].Type(), c.type);
  }
  EXPECT_TRUE(opened.empty());
}

TEST_F(Binding, ErrorsNameTheFunctionAndTheArgument) {
  const Function two_clips = make_function("Merge", "cc[weight]f");
  const Function needs_int = make_function("Pick", "ci");
  const Function no_clip = make_function("Version", "i");
  struct Case {
    const Function* fn;
    std::string call;
    std::vector<std::string> message_parts;
    // For openers whose own message already names the file; the binder must not add the path a
    // second time.
    std::string named_once = "";  // appears exactly once in the message
  };
  // One string and 18 numbers make 19 values. The signature has 19 parameters, but the source
  // fills one, which leaves 18 for the script.
  std::string too_many = "VorlixInpaint(\"m.png\"";
  for (int i = 0; i < 18; ++i) too_many += ", 1";
  too_many += ")";
  // Messages carry the registered name, not the one written in the call: F(zz=1) is reported as
  // VorlixInpaint. Unnamed parameters are counted without the source, so the second clip of Merge
  // is argument 1. A value can be doubled by two spellings of one name, or by a positional value
  // and a name that meet on the same parameter.
  const Case cases[] = {
      {&inpaint, "F(zz=1)", {"VorlixInpaint: ", "unknown argument 'zz'"}},
      {&inpaint, R"(F(dt="x"))", {"VorlixInpaint: ", "argument 'dt' must be a float, not a string"}},
      {&inpaint, "F(iter=1.5)", {"argument 'iter' must be an int, not a float"}},
      {&inpaint, "F(fast=1)", {"argument 'fast' must be a bool, not an int"}},
      {&inpaint, "F(mask=5)", {"argument 'mask' must be a clip, not an int"}},
      {&inpaint, "F(x=true)", {"argument 'x' must be an int, not a bool"}},
      {&inpaint, "F(x=1, X=2)", {"VorlixInpaint: ", "argument 'x' is given twice"}},
      {&inpaint, R"(F("m.png", 1, x=2))", {"argument 'x' is given twice"}},
      {&inpaint, too_many, {"VorlixInpaint: ", "too many arguments (19 given, at most 18"}},
      {&inpaint, R"(F(mask="missing.png"))", {"VorlixInpaint: ", "argument 'mask'", "missing.png", "no such file"}},
      {&inpaint, R"(F(mask="null.png"))", {"argument 'mask'", "cannot open \"null.png\""}},
      {&inpaint, R"(F(mask="gone.png"))", {"VorlixInpaint: argument 'mask': cannot open 'gone.png': No such file"}, "gone.png"},
      {&two_clips, "Merge()", {"Merge: ", "missing required argument 1 (a clip)"}},
      {&two_clips, "Merge(weight=1)", {"Merge: ", "missing required argument 1"}},
      {&two_clips, "Merge(1)", {"Merge: ", "argument 1 must be a clip, not an int"}},
      {&needs_int, "Pick()", {"Pick: ", "missing required argument 1 (an int)"}},
      {&no_clip, "Version(1)", {"Version: ", "first parameter is not a clip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    try {
      bind(*c.fn, c.call);
      ADD_FAILURE() << "bound";
    } catch (const ScriptError& e) {
      for (const std::string& part : c.message_parts)
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
      const std::string what = e.what();
      if (!c.named_once.empty()) {
        // The first and the last match are the same only if there is one. Text that is missing
        // altogether would pass too, as both searches then return npos, so the name also has to be
        // among message_parts.
        EXPECT_EQ(what.find(c.named_once), what.rfind(c.named_once)) << what;
      }
    }
  }
}

TEST_F(Binding, ClipStringsNeedAResolver) {
  // With an empty resolver a string for a clip must still end in a ScriptError, not in an attempt
  // to call it.
  EXPECT_THROW(bind_call(inpaint, source, parse_script_call(R"(F(mask="a.png"))"), ClipResolver()), ScriptError);
  // A null source is refused even though the call itself has no arguments to get wrong.
  EXPECT_THROW(bind_call(inpaint, PClip(), parse_script_call("F()"), resolver), ScriptError);
}

TEST(FunctionTable, KeepsOrderFindsCaseInsensitivelyAndTruncates) {
  FunctionTable table;
  table.add("VorlixBlur", "c[dt]f", no_function, nullptr);
  table.add("VorlixInpaint", "c[mask]c", no_function, nullptr);
  // Only its address matters: it tells the later registration from the earlier one, whose
  // user_data is null.
  int tag = 0;
  // The same name in another case is added as a third entry and replaces nothing.
  table.add("vorlixblur", "c[iter]i", no_function, &tag);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.all()[0].name, "VorlixBlur");
  EXPECT_EQ(table.all()[1].name, "VorlixInpaint");
  EXPECT_EQ(table.all()[1].signature, "c[mask]c");
  ASSERT_NE(table.find("VORLIXBLUR"), nullptr);
  EXPECT_EQ(table.find("VORLIXBLUR")->user_data, &tag);  // the last registration wins
  EXPECT_EQ(table.find("Nope"), nullptr);
  // Keeps the first entry and drops the later ones. The older VorlixBlur, hidden until now, is
  // found again, which the null user_data confirms.
  table.truncate(1);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.find("vorlixblur")->user_data, nullptr);
  EXPECT_EQ(table.find("VorlixInpaint"), nullptr);
  // A count above the current size leaves the table alone; it must not grow it.
  table.truncate(5);
  EXPECT_EQ(table.size(), 1u);
}

TEST(FunctionTable, RefusesBadRegistrations) {
  FunctionTable table;
  EXPECT_THROW(table.add("F", "c[dt", no_function, nullptr), ScriptError);
  EXPECT_THROW(table.add("F", "c", nullptr, nullptr), ScriptError);
  EXPECT_THROW(table.add("", "c", no_function, nullptr), ScriptError);
  EXPECT_THROW(table.add("Two words", "c", no_function, nullptr), ScriptError);
  // A refused registration must leave no half-made entry behind.
  EXPECT_EQ(table.size(), 0u);
}

// What a plugin says of its parameters lands on the last registration of the
// function, case aside, and is listed for the help; a parameter the
// signature does not name is the plugin's mistake.
TEST(FunctionTable, DescribedParametersAreListed) {
  FunctionTable table;
  table.add("Old", "c[dt]f", no_function, nullptr);
  table.add("Blur", "cc[dt]f[fast]b[width]i", no_function, nullptr);
  table.describe("blur", "DT", "40", "0 or more");
  table.describe("Blur", "fast", "true", "");
  EXPECT_THROW(table.describe("Blur", "nosuch", "1", ""), ScriptError);
  EXPECT_THROW(table.describe("Nope", "dt", "1", ""), ScriptError);
  // In Blur index 0 is the source and 1 the second clip, so dt is at 2. Old has a dt as well, at
  // index 1, and must stay undescribed.
  EXPECT_EQ(table.all()[1].params[2].default_value, "40");
  EXPECT_EQ(table.all()[1].params[2].range, "0 or more");
  EXPECT_EQ(table.all()[0].params[1].default_value, "");
  // The source clip is not listed; a required unnamed parameter shows its
  // position, an optional one without a default "none".
  EXPECT_EQ(vorlix::fs::describe_functions(table),
            "\nOld\n"
            "  dt  float   none\n"
            "\nBlur\n"
            "  #1     clip    required\n"
            "  dt     float   40      0 or more\n"
            "  fast   bool    true\n"
            "  width  int     none\n");
}

// Functions a test registers on the environment.
AVSValue echo_source(AVSValue args, void*, IScriptEnvironment*) { return args[0]; }
// Returns an int where a clip is due, for the check on the result of a script call.
AVSValue return_int(AVSValue, void*, IScriptEnvironment*) { return AVSValue(3); }
// ThrowError leaves by exception, so the return below it is never reached.
AVSValue refuse(AVSValue args, void*, IScriptEnvironment* env) {
  env->ThrowError("Refuse: x must be positive, not %d", args[1].AsInt(0));
  return AVSValue();
}
// Reports the number of arguments through user_data, which must point to an int that is still
// alive when the function is called.
AVSValue count_args(AVSValue args, void* user_data, IScriptEnvironment*) {
  *static_cast<int*>(user_data) = args.ArraySize();
  return args[0];
}

TEST(EnvironmentInvoke, CallsRegisteredFunctions) {
  Environment env;
  int seen = 0;
  env.AddFunction("Echo", "c[x]i", echo_source, nullptr);
  env.AddFunction("Count", "c[a]i[b]f[c]b", count_args, &seen);
  env.AddFunction("Number", "c", return_int, nullptr);
  env.AddFunction("Refuse", "c[x]i", refuse, nullptr);
  EXPECT_TRUE(env.FunctionExists("echo"));
  EXPECT_FALSE(env.FunctionExists("Echo2"));
  ASSERT_EQ(env.functions().size(), 4u);
  EXPECT_EQ(env.functions().all()[1].name, "Count");

  PClip source(new StillClip);
  EXPECT_EQ(env.invoke(parse_script_call("Echo(3)"), source, {}).get(), source.get());
  env.invoke(parse_script_call("count(b=2)"), source, {});
  // Only b was given, yet all four parameters of the signature arrive, the source among them.
  EXPECT_EQ(seen, 4);

  try {
    env.invoke(parse_script_call("Nope()"), source, {});
    ADD_FAILURE() << "no error";
  } catch (const ScriptError& e) {
    EXPECT_EQ(std::string(e.what()), "unknown function Nope (vorlix --list shows the functions)");
  }
  try {
    // A bare name without parentheses is a valid call with no arguments.
    env.invoke(parse_script_call("Number"), source, {});
    ADD_FAILURE() << "no error";
  } catch (const ScriptError& e) {
    EXPECT_EQ(std::string(e.what()), "Number did not return a clip");
  }
  // The function's own error reaches the caller unchanged.
  try {
    env.invoke(parse_script_call("Refuse(x=-2)"), source, {});
    ADD_FAILURE() << "no error";
  } catch (const AvisynthError& e) {
    EXPECT_EQ(std::string(e.msg), "Refuse: x must be positive, not -2");
  }
  // The binder refuses 1.5 for an int before Echo runs; Echo itself never throws.
  EXPECT_THROW(env.invoke(parse_script_call("Echo(x=1.5)"), source, {}), ScriptError);
}

TEST(EnvironmentInvoke, BadRegistrationIsAnAvisynthErrorForThePlugin) {
  Environment env;
  // Unlike FunctionTable::add, which throws ScriptError, the interface reports a bad signature as
  // AvisynthError, the type a plugin knows. Null names and signatures must end the same way.
  EXPECT_THROW(env.AddFunction("F", "c[", echo_source, nullptr), AvisynthError);
  EXPECT_THROW(env.AddFunction(nullptr, "c", echo_source, nullptr), AvisynthError);
  EXPECT_THROW(env.AddFunction("F", nullptr, echo_source, nullptr), AvisynthError);
  EXPECT_EQ(env.functions().size(), 0u);
  env.AddFunction("F", "c[x]i", echo_source, nullptr);
  EXPECT_THROW(env.DescribeParam("F", "y", "1", ""), AvisynthError);
  EXPECT_THROW(env.DescribeParam(nullptr, "x", "1", ""), AvisynthError);
  // Null for the default and the range is allowed, and the default is then stored as an empty
  // string.
  env.DescribeParam("F", "x", nullptr, nullptr);
  EXPECT_EQ(env.functions().all()[0].params[1].default_value, "");
}

}  // namespace
