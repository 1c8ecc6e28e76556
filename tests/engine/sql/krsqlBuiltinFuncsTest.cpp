// The built-in scalar functions as expressions call them: through the server-wide resolver,
// with their values, checks, result sizes and the run state they read.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlParse.h"
#include "engine/sql/routines/krsqlBuiltinFuncs.h"
#include "engine/sql/routines/krsqlResolvers.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlExprTestSupport.h"

namespace {

using namespace kr;
using rtl::Variant;
using sqltest::MessageOf;
using sqltest::Plain;
using sqltest::TSuppliedColumns;
using sqltest::TTestStatement;

// Expressions parsed under a statement without a database, so that names resolve through
// the server-wide hub, with columns the caller supplies.
struct TBuiltinFixture {
  // Declared before parsed, so it is destroyed after it: the expressions go before the statement
  // they were parsed under.
  rtl::Owned<TTestStatement> statement{rtl::Create<TTestStatement>(nullptr)};
  // The second argument is the statement's start time: day 45000 and three quarters of a day,
  // which is 18:00. The date and time functions are checked against it.
  TkrSqlContext context{nullptr, 45000.75};
  TSuppliedColumns columns;
  std::vector<TkrSqlParsedExpression> parsed;

  TBuiltinFixture() {
    // The callbacks get the address of columns, so columns a test adds after the fixture is built
    // are found as well. For the same reason the fixture must stay where it was built.
    context.SetColumnCallbacks(&TSuppliedColumns::Resolve, &TSuppliedColumns::Value, &columns,
                               &columns);
  }
  TkrSqlSimpleExpression& Parse(std::string_view text) {
    // The returned reference is to the node and not to the vector's element. It therefore survives
    // later calls that make the vector grow, and tests rely on this when they hold several
    // expressions at once.
    parsed.push_back(krSqlParseExpression(rtl::AnsiToWide(text), statement.get()));
    return *krSqlNodeAs<TkrSqlSimpleExpression>(parsed.back().Node.get());
  }
  Variant Eval(std::string_view text) {
    TkrSqlSimpleExpression& e = Parse(text);
    // The type is asked before the value, the same order a tree loaded from a stream follows in
    // CallsRoundTripThroughTextAndStream. An error from either step, or from parsing, reaches
    // ErrorOf.
    e.GetDataType(context);
    Variant v;
    e.GetValue(context, v);
    return v;
  }
  std::string Text(std::string_view text) {
    const Variant v = Eval(text);
    // A Null value shows as "<Null>", which keeps it apart from an empty string and from "<null>",
    // the real text that TOSTRING(NULL) returns.
    return v.IsNull() ? "<Null>" : rtl::VarToStr(v);
  }
  std::string ErrorOf(std::string_view text) {
    return MessageOf([&] { Eval(text); });
  }
  // Asks for the size alone, without evaluating the expression first.
  int32_t UnitsOf(std::string_view text) { return Parse(text).GetUnits(context); }
};

// The registered instance of a name.
TkrSqlAbstractFunc& Builtin(std::string_view name) {
  TkrBaseSqlFunctionResolver* resolver = nullptr;
  TkrSqlNode* node = krSqlServerWideResolverHub()->FindRoutine(std::string(name), resolver);
  // Throwing names the function that is absent, where going on would dereference a null node.
  if (!node) throw std::runtime_error("no built-in " + std::string(name));
  return *krSqlNodeAs<TkrSqlAbstractFunc>(node);
}

// A direct call with argument values of the given declared types.
Variant Call(std::string_view name, TkrSqlArgValues args, TkrSqlContext& context) {
  Variant v;
  // The arguments carry their declared types with them, so a test can pair a value with a type of
  // its choice without parsing an expression.
  Builtin(name).Evaluate(args, nullptr, context, v);
  return v;
}

TEST(SqlBuiltinFuncsTest, RegisteredInOrderOneInstancePerName) {
  // The list is compared in order and in full. A new built-in has to be entered here at its place,
  // and the counts 44 and 38 below change with it.
  const std::vector<std::string_view> expected = {"ABS",
                                                  "ATAN",
                                                  "ATAN2",
                                                  "ATN2",
                                                  "CEILING",
                                                  "CHR",
                                                  "CURRENT_DATE",
                                                  "CURRENT_TIME",
                                                  "LOCALTIME",
                                                  "CURRENT_TIMESTAMP",
                                                  "LOCALTIMESTAMP",
                                                  "CURRENT_USER",
                                                  "COS",
                                                  "DELETING",
                                                  "EQUIVALENT",
                                                  "ERROR_MESSAGE",
                                                  "EXP",
                                                  "FLOOR",
                                                  "IDENTITY",
                                                  "LASTAUTOINC",
                                                  "INSERTING",
                                                  "LN",
                                                  "LOWER",
                                                  "MOD",
                                                  "NCHR",
                                                  "NEWGUID",
                                                  "ODD",
                                                  "ORD",
                                                  "PI",
                                                  "POWER",
                                                  "RAND",
                                                  "BROUND",
                                                  "ROUND",
                                                  "ROWSAFFECTED",
                                                  "ROWSREAD",
                                                  "SESSION_USER",
                                                  "SIN",
                                                  "SQRT",
                                                  "TOSTRING",
                                                  "TOSTRINGLEN",
                                                  "UPPER",
                                                  "UPDATING",
                                                  "USER",
                                                  "OPTION"};
  EXPECT_EQ(krSqlBuiltinFunctionNames(), expected);

  // Sets drop duplicates, so their sizes tell how many different classes and instances stand
  // behind the names.
  std::set<std::string> classes;
  std::set<TkrSqlAbstractFunc*> instances;
  for (std::string_view name : expected) {
    TkrSqlAbstractFunc& f = Builtin(name);
    classes.insert(f.ClassName());
    instances.insert(&f);
    EXPECT_EQ(f.GetName(), name);
    EXPECT_TRUE(f.InheritsFrom(TkrSqlBuiltinFunc::StaticClassInfo())) << name;
    // Only the two row counters answer false. RAND, NEWGUID and the date and time functions count
    // as deterministic by this flag.
    EXPECT_EQ(f.IsDeterministic(), name != "ROWSAFFECTED" && name != "ROWSREAD") << name;
    EXPECT_EQ(f.ResultUnitsFromArguments(), name == "LOWER" || name == "UPPER" || name == "OPTION")
        << name;
  }
  // Names that share a class: ATAN2 and ATN2, the two time and two time-stamp names,
  // IDENTITY and LASTAUTOINC, and the three user names.
  EXPECT_EQ(classes.size(), 38u);
  // Sharing a class doesn't mean sharing an instance. The 44 names lose one class each for ATN2,
  // LOCALTIME, LOCALTIMESTAMP and LASTAUTOINC and two for the user names, which gives 38, but
  // every name keeps an instance of its own.
  EXPECT_EQ(instances.size(), 44u);
  // The class name can differ from the SQL name, so neither can be derived from the other.
  EXPECT_EQ(Builtin("ATN2").ClassName(), "TsfARCTAN2");
  EXPECT_EQ(Builtin("LN").ClassName(), "TsfLOG");
  EXPECT_EQ(Builtin("ERROR_MESSAGE").ClassName(), "TsfEXCEPTIONMESSAGE");
  EXPECT_EQ(krSqlServerWideResolverHub()->Builtins().EntryCount(), 44);
}

TEST(SqlBuiltinFuncsTest, UnregisteringDropsEveryNameAndRegisteringRestoresThem) {
  // This empties the hub that the whole process uses. The functions must be registered again
  // before the test ends, or later tests would find none. The checks in between are EXPECT and not
  // ASSERT, so a failed one doesn't skip that step.
  krSqlUnregisterBuiltinFunctions();
  EXPECT_EQ(krSqlServerWideResolverHub()->Builtins().EntryCount(), 0);
  TBuiltinFixture f;
  EXPECT_EQ(f.ErrorOf("ABS(1)"), Plain("Unknown function:ABS at line 1, pos 1"));
  krSqlRegisterBuiltinFunctions();
  EXPECT_EQ(krSqlServerWideResolverHub()->Builtins().EntryCount(), 44);
  // The fixture was built while the hub was empty and still finds ABS now, because names are
  // looked up for each expression and not when the fixture is made.
  EXPECT_EQ(f.Text("ABS(-1)"), "1");
}

TEST(SqlBuiltinFuncsTest, ValuesOfEveryFunctionWithArguments) {
  TBuiltinFixture f;
  struct Case {
    const char* text;
    // This is what Text returns, so "<Null>" stands for a Null result. EQUIVALENT is the one that
    // answers True or False even for Null arguments, and TOSTRINGLEN cuts the text "<null>" to
    // "<nu".
    const char* value;
  };
  // ROUND takes halves away from zero (2.5 to 3, -0.5 to -1), BROUND takes them to the even
  // neighbour (2.5 to 2, 3.5 to 4). MOD takes the sign of the first argument: -7 by 3 gives -1, 7
  // by -3 gives 1. The dividend 5000000000 doesn't fit 32 bits; 7 * 714285714 is 4999999998, which
  // leaves 2. CHR(321) is 321 - 256 = 65, an "A".
  const Case cases[] = {
      {"ABS(-2)", "2"},
      {"ABS(2.5)", "2.5"},
      {"ABS(NULL)", "<Null>"},
      {"ATAN(0)", "0"},
      {"COS(0)", "1"},
      {"SIN(0)", "0"},
      {"EXP(0)", "1"},
      {"LN(1)", "0"},
      {"SQRT(16)", "4"},
      {"SQRT(NULL)", "<Null>"},
      {"POWER(2, 3)", "8"},
      {"POWER(NULL, 3)", "<Null>"},
      {"CEILING(2.1)", "3"},
      {"CEILING(-2.1)", "-2"},
      {"FLOOR(-2.1)", "-3"},
      {"FLOOR(2.9)", "2"},
      {"ROUND(2.5)", "3"},
      {"ROUND(-2.5)", "-3"},
      {"ROUND(2.4999)", "2"},
      {"ROUND(-0.5)", "-1"},
      {"BROUND(2.5)", "2"},
      {"BROUND(3.5)", "4"},
      {"BROUND(-2.5)", "-2"},
      {"BROUND(2.6)", "3"},
      {"MOD(7, 3)", "1"},
      {"MOD(-7, 3)", "-1"},
      {"MOD(7, -3)", "1"},
      {"MOD(NULL, 3)", "<Null>"},
      {"MOD(5000000000, 7)", "2"},
      {"CHR(65)", "A"},
      {"CHR(321)", "A"},  // the low 8 bits
      {"NCHR(66)", "B"},
      {"ODD(3)", "True"},
      {"ODD(4)", "False"},
      {"ODD(NULL)", "<Null>"},
      {"EQUIVALENT(NULL, NULL)", "True"},
      {"EQUIVALENT(1, NULL)", "False"},
      {"EQUIVALENT(NULL, 1)", "False"},
      {"EQUIVALENT('a', 'a')", "True"},
      {"EQUIVALENT('a', 'b')", "False"},
      {"EQUIVALENT(2, 2.0)", "True"},
      {"ORD('A')", "65"},
      {"ORD(NULL)", "<Null>"},
      {"LOWER('AbC')", "abc"},
      {"UPPER('aBc')", "ABC"},
      {"UPPER(NULL)", "<Null>"},
      {"TOSTRING(NULL)", "<null>"},
      {"TOSTRING(12)", "12"},
      {"TOSTRING('x')", "x"},
      {"TOSTRINGLEN('abcdef', 3)", "abc"},
      {"TOSTRINGLEN('ab', 5)", "ab"},
      {"TOSTRINGLEN('ab', 0)", ""},
      {"TOSTRINGLEN(NULL, 3)", "<nu"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.Text(c.text), c.value) << c.text;

  // The y value comes first, so (1, 0) points straight up at pi / 2. In the next check both signs
  // count: (-1, -1) lies in the third quadrant, at -3 pi / 4 and not pi / 4.
  EXPECT_NEAR(f.Eval("ATAN2(1, 0)").AsDouble(), M_PI / 2, 1e-15);
  EXPECT_NEAR(f.Eval("ATN2(-1, -1)").AsDouble(), -3 * M_PI / 4, 1e-15);
  EXPECT_EQ(f.Eval("PI").AsDouble(), 3.1415926535897932385);
  // The kinds of the values.
  EXPECT_EQ(f.Eval("ABS(-2)").VarType(), rtl::varDouble);
  // CEILING gives an integer but FLOOR a double, although both refuse values outside the INTEGER
  // range. Code that reads the Variant's kind can't treat the two alike.
  EXPECT_EQ(f.Eval("CEILING(2.1)").VarType(), rtl::varInteger);
  EXPECT_EQ(f.Eval("FLOOR(2.1)").VarType(), rtl::varDouble);
  EXPECT_EQ(f.Eval("BROUND(2.5)").VarType(), rtl::varInt64);
  EXPECT_EQ(f.Eval("ORD('A')").VarType(), rtl::varByte);
  EXPECT_EQ(f.Eval("UPPER('a')").VarType(), rtl::varOleStr);
  EXPECT_EQ(f.Eval("NCHR(66)").VarType(), rtl::varOleStr);
  // Result types follow the families.
  EXPECT_EQ(f.Parse("ABS(2)").GetDataType(f.context), f.Parse("2").GetDataType(f.context));
  // MOD takes its type from the second argument, the 7, and not from the 2.5.
  EXPECT_EQ(f.Parse("MOD(2.5, 7)").GetDataType(f.context), f.Parse("7").GetDataType(f.context));
  EXPECT_EQ(f.Parse("SIN(1)").GetDataType(f.context), krtDouble);
  EXPECT_EQ(f.Parse("SIN(1)").GetDecimals(f.context), 5);
  EXPECT_EQ(f.Parse("CHR(65)").GetDataType(f.context), krtChar);
  EXPECT_EQ(f.Parse("NCHR(65)").GetDataType(f.context), krtWideChar);
  EXPECT_EQ(f.Parse("NEWGUID").GetDataType(f.context), krtGuid);
  EXPECT_EQ(f.Parse("ROWSREAD").GetDataType(f.context), krtInt64);
  EXPECT_EQ(f.Parse("IDENTITY").GetDataType(f.context), krtWord32);
  EXPECT_EQ(f.Parse("ODD(1)").GetDataType(f.context), krtBoolean);
  // USER and OPTION have fixed sizes. The one-letter argument of OPTION doesn't reduce its 8192
  // units.
  EXPECT_EQ(f.Parse("USER").GetUnits(f.context), 256);
  EXPECT_EQ(f.Parse("OPTION('x')").GetUnits(f.context), 8192);
  // RAND stays in [0, 1).
  for (int i = 0; i < 100; ++i) {
    const double r = f.Eval("RAND").AsDouble();
    EXPECT_GE(r, 0.0);
    EXPECT_LT(r, 1.0);
  }
}

TEST(SqlBuiltinFuncsTest, EveryCheckMessageWithItsCheckName) {
  TBuiltinFixture f;
  // The column holds "1", which would convert to a number, yet the numeric functions refuse it.
  // Their check goes by the declared type, not by the value.
  f.columns.Add("s", krtNullString, Variant("1"), 10);
  struct Case {
    const char* text;
    const char* message;
  };
  // The second field of a case is just the name put in for %s. It can differ from the name called:
  // ATAN reports ARCTAN, and both ATAN2 and ATN2 report ARCTAN2. Functions with two arguments
  // appear with the text in either place where both positions matter.
  const std::string numeric = "The %s function only accepts numeric argument values";
  const Case cases[] = {
      {"ABS('x')", "ABS"},       {"ABS(s)", "ABS"},
      {"ATAN(s)", "ARCTAN"},     {"ATAN2(1, s)", "ARCTAN2"},
      {"ATN2(s, 1)", "ARCTAN2"}, {"CEILING(s)", "CEILING"},
      {"COS(s)", "COS"},         {"SIN(s)", "SIN"},
      {"EXP(s)", "EXP"},         {"LN(s)", "LN"},
      {"SQRT(s)", "SQRT"},       {"POWER(s, 2)", "POWER"},
      {"POWER(2, s)", "POWER"},  {"FLOOR(s)", "FLOOR"},
      {"ROUND(s)", "ROUND"},     {"BROUND(s)", "BROUND"},
      {"MOD(s, 2)", "MOD"},      {"MOD(2, s)", "MOD"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(f.ErrorOf(c.text), Plain(rtl::Format(numeric, {std::string(c.message)}))) << c.text;

  // The INTEGER range ends at 2147483647, so 3000000000 is beyond it on the upper side and the
  // FLOOR case below is beyond it on the lower side.
  EXPECT_EQ(f.ErrorOf("CEILING(3000000000)"),
            Plain("The CEILING function only accepts argument values in the INTEGER range"));
  EXPECT_EQ(f.ErrorOf("FLOOR(-3000000000)"),
            Plain("The FLOOR function only accepts argument values in the INTEGER range"));
  // The largest INTEGER is still accepted, so the limit is inclusive.
  EXPECT_EQ(f.Text("CEILING(2147483647)"), "2147483647");
  EXPECT_EQ(f.ErrorOf("CHR(0)"), Plain("The CHR function does not accept 0 as an argument."));
  // A negative code is refused with the same text as 0, while codes above 255 pass and keep their
  // low 8 bits.
  EXPECT_EQ(f.ErrorOf("CHR(-5)"), Plain("The CHR function does not accept 0 as an argument."));
  // The WORD range is 0 to 65535. The checks take the first value on either side of it, and then
  // 65535 itself, which is accepted.
  EXPECT_EQ(f.ErrorOf("NCHR(65536)"),
            Plain("The NCHR function only accepts argument values in the WORD range"));
  EXPECT_EQ(f.ErrorOf("NCHR(-1)"),
            Plain("The NCHR function only accepts argument values in the WORD range"));
  EXPECT_EQ(f.Text("NCHR(65535)"), rtl::WideToAnsi(u"\uFFFF"));
  EXPECT_EQ(f.ErrorOf("SQRT(-1)"),
            Plain("The SQRT function only accepts argument values greater or equal to zero"));
  // ORD wants exactly one character: two and none give the same message, and an argument that is
  // no string gives another.
  EXPECT_EQ(f.ErrorOf("ORD('AB')"),
            Plain("Error in argument to ORD standard function. A string with length 1 expected"));
  EXPECT_EQ(f.ErrorOf("ORD('')"),
            Plain("Error in argument to ORD standard function. A string with length 1 expected"));
  EXPECT_EQ(f.ErrorOf("ORD(5)"),
            Plain("Error in argument to ORD standard function. String type expected"));
  // The context holds no handled exception here. RunStateOfTheStatement sets one and gets its
  // message back.
  EXPECT_EQ(f.ErrorOf("ERROR_MESSAGE"),
            Plain("The ERROR_MESSAGE function may only be called from within a CATCH phrase"));
  // Checks come before the value is read: a text that is not a number is refused by the
  // check, not by a conversion.
  EXPECT_EQ(f.ErrorOf("SQRT('abc')"),
            Plain("The SQRT function only accepts numeric argument values"));
  // The argument count.
  EXPECT_EQ(
      f.ErrorOf("ABS(1, 2)"),
      Plain("Incorrect number of arguments between declaration and use:ABS at line 1, pos 1"));
}

// Arithmetic faults of the platform leave as the statement's error: an integer modulus by
// zero and the logarithm's pole must not trap (SIGFPE) or give an infinity.
TEST(SqlBuiltinFuncsTest, FloatingAndIntegerFaultsAreExceptionsNotSignals) {
  TBuiltinFixture f;
  EXPECT_EQ(f.ErrorOf("MOD(5, 0)"), "EDivByZero: Division by zero");
  // The dividend needs 64 bits, so the zero check is exercised for wide operands as well as for
  // small ones.
  EXPECT_EQ(f.ErrorOf("MOD(5000000000, 0)"), "EDivByZero: Division by zero");
  // The modulus is turned into an integer before dividing, so 0.2 becomes 0 and fails as a
  // division by zero.
  EXPECT_EQ(f.ErrorOf("MOD(5, 0.2)"), "EDivByZero: Division by zero");
  // The smallest 64-bit integer divided by -1 overflows, and the processor can trap on it even
  // when only the remainder is wanted. The expected remainder is 0. The value is written as a
  // subtraction because 9223372036854775808 without its sign doesn't fit a signed 64-bit integer.
  EXPECT_EQ(f.Text("MOD(-9223372036854775807 - 1, -1)"), "0");
  // The C library would return minus infinity here and a NaN for LN(-1). Each becomes its own
  // exception: a pole is a division by zero, an argument outside the domain an invalid operation.
  EXPECT_EQ(f.ErrorOf("LN(0)"), "EZeroDivide: Floating point division by zero");
  EXPECT_EQ(f.ErrorOf("LN(-1)"), "EInvalidOp: Invalid floating point operation");
  EXPECT_EQ(f.ErrorOf("EXP(100000)"), "EOverflow: Floating point overflow");
  EXPECT_EQ(f.ErrorOf("POWER(0, -1)"), "EZeroDivide: Floating point division by zero");
  // A negative base with a fractional exponent has no real result, so it is an invalid operation,
  // unlike POWER(0, -1), which is a pole.
  EXPECT_EQ(f.ErrorOf("POWER(-8, 0.5)"), "EInvalidOp: Invalid floating point operation");
  // The largest double is about 1.8e308, so 10 to the power 400 overflows.
  EXPECT_EQ(f.ErrorOf("POWER(10, 400)"), "EOverflow: Floating point overflow");
}

TEST(SqlBuiltinFuncsTest, NewGuidIsBracedUpperHexInGroupsAndNewEachCall) {
  TBuiltinFixture f;
  const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
  const std::string a = f.Text("NEWGUID");
  const std::string b = f.Text("NEWGUID");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  // Each Text call parses and evaluates anew, so the two values come from separate calls.
  EXPECT_NE(a, b);
}

TEST(SqlBuiltinFuncsTest, RunStateOfTheStatement) {
  TBuiltinFixture f;
  TkrSqlContext& c = f.context;
  // The statement's start time, the same at every call.
  EXPECT_EQ(rtl::VarToDateTime(Call("CURRENT_TIMESTAMP", {}, c)), 45000.75);
  EXPECT_EQ(rtl::VarToDateTime(Call("LOCALTIMESTAMP", {}, c)), 45000.75);
  // The start time 45000.75 is split in two: the whole days are the date and the fraction 0.75 is
  // the time.
  EXPECT_EQ(rtl::VarToDateTime(Call("CURRENT_DATE", {}, c)), 45000.0);
  EXPECT_EQ(rtl::VarToDateTime(Call("CURRENT_TIME", {}, c)), 0.75);
  EXPECT_EQ(rtl::VarToDateTime(Call("LOCALTIME", {}, c)), 0.75);
  EXPECT_EQ(Call("CURRENT_TIMESTAMP", {}, c).VarType(), rtl::varDate);

  // Events 1, 2 and 3 stand for insert, update and delete, and exactly one function answers True
  // for each. With 0 all three are False.
  for (uint8_t event = 0; event <= 3; ++event) {
    c.triggerEvent = event;
    EXPECT_EQ(Call("INSERTING", {}, c).AsBoolean(), event == 1);
    EXPECT_EQ(Call("UPDATING", {}, c).AsBoolean(), event == 2);
    EXPECT_EQ(Call("DELETING", {}, c).AsBoolean(), event == 3);
  }
  // Two different numbers, so that a mix-up of the counters would show.
  c.rowsAffected = 7;
  c.rowsRead = 11;
  EXPECT_EQ(f.Text("ROWSAFFECTED"), "7");
  EXPECT_EQ(f.Text("ROWSREAD"), "11");
  // One call that isn't deterministic is enough to make the whole expression so.
  EXPECT_FALSE(f.Parse("ROWSREAD + 1").IsDeterministic(c, true));
  EXPECT_TRUE(f.Parse("ABS(1) + 1").IsDeterministic(c, true));

  const rtl::Exception handled("the key is violated");
  c.handledException = &handled;
  EXPECT_EQ(f.Text("ERROR_MESSAGE"), "the key is violated");
  // The context holds a plain pointer to a local that is destroyed before the fixture, so it is
  // cleared once it has been read.
  c.handledException = nullptr;

  // Session and database through the statement layer's hooks.
  EXPECT_EQ(f.Text("IDENTITY"), "<Null>");
  // Without a database behind the statement the last identity is Null, whereas the user name is an
  // empty string and not Null.
  EXPECT_EQ(f.Text("CURRENT_USER"), "");
  // The hooks are global, so the old ones are kept and put back at the end; otherwise later tests
  // would go on seeing 42 and "Admin".
  const TkrSqlLastAutoIncFn savedAutoInc = gkrSqlLastAutoInc;
  const TkrSqlSessionUserFn savedUser = gkrSqlSessionUserName;
  gkrSqlLastAutoInc = [](const TkrSqlNode&) -> uint32_t { return 42; };
  gkrSqlSessionUserName = [](const TkrSqlNode&) -> std::string { return "Admin"; };
  const TkrSqlStatementOptionFn savedOption = gkrSqlStatementOption;
  gkrSqlStatementOption = [](const TkrSqlNode&, std::string_view name, std::string& value) {
    value = "value of " + std::string(name);
    return true;
  };
  EXPECT_EQ(f.Text("LASTAUTOINC"), "42");
  EXPECT_EQ(f.Eval("IDENTITY").VarType(), rtl::varLongWord);
  EXPECT_EQ(f.Text("USER"), "Admin");
  EXPECT_EQ(f.Text("SESSION_USER"), "Admin");
  // The option's name reaches the hook in the spelling used in the SQL text, capital letter
  // included.
  EXPECT_EQ(f.Text("OPTION('Codepage')"), "value of Codepage");
  // A search limited to position 0 tests for a prefix, so this pins the exception's class and not
  // the platform's wording.
  EXPECT_EQ(f.ErrorOf("OPTION(NULL)").rfind("EVariant", 0), 0u) << f.ErrorOf("OPTION(NULL)");
  gkrSqlLastAutoInc = savedAutoInc;
  gkrSqlSessionUserName = savedUser;
  gkrSqlStatementOption = savedOption;
}

TEST(SqlBuiltinFuncsTest, TextOfValuesByDeclaredType) {
  TkrSqlContext c(nullptr, 0);
  // Half a day is noon, and 1 / 86400 / 1000 of a day is one millisecond, taken 123 times.
  const rtl::TDateTime stamp = 45000.5 + 1.0 / 86400 / 1000 * 123;  // 2023-03-15 12:00:00.123
  const Variant when = rtl::VarFromDateTime(stamp);
  struct Case {
    TkrFieldType type;
    const char* text;
  };
  // The same value is passed each time, and the declared type alone picks the form of the text.
  // Declared as krtNullString, this date value gives an empty text.
  const Case cases[] = {{krtDate, "2023-03-15"},
                        {krtTime, "12:00:00.123"},
                        {krtDateTime, "2023-03-15 12:00:00.123"},
                        {krtNullString, ""}};
  for (const Case& cs : cases)
    EXPECT_EQ(rtl::VarToStr(Call("TOSTRING", {{when, nullptr, cs.type}}, c)), cs.text);
  // Each byte becomes two upper-case hex digits, and the trailing zero byte is kept, not taken as
  // an end.
  const uint8_t bytes[] = {0x0A, 0xFF, 0x00};
  EXPECT_EQ(
      rtl::VarToStr(Call("TOSTRING", {{rtl::VarByteArrayCreate(bytes), nullptr, krtBlob}}, c)),
      "[0AFF00]");
  // The date is first written out as 2023-03-15 and then cut to four characters.
  EXPECT_EQ(
      rtl::VarToStr(Call("TOSTRINGLEN",
                         {{when, nullptr, krtDate}, {Variant(int32_t{4}), nullptr, krtInt32}}, c)),
      "2023");
  // A Null length is the platform's conversion error.
  EXPECT_EQ(MessageOf([&] {
              Call("TOSTRINGLEN",
                   {{Variant("abc"), nullptr, krtNullString}, {rtl::Null(), nullptr, krtInt32}}, c);
            }).rfind("EVariant", 0),
            0u);
}

// Without a locale, LOWER and UPPER map the ASCII letters of the UTF-16 text and keep every
// other character: no character is lost on the way through a code page.
TEST(SqlBuiltinFuncsTest, CaseMappingWithoutLocaleKeepsEveryOtherCharacter) {
  TBuiltinFixture f;
  // The letters outside ASCII come in both cases, so each direction has some it could change by
  // mistake: ü and ж for UPPER, Ä and Ж for LOWER.
  const std::u16string text = u"Straße ÄÖü жЖ αΩ 中文 €, ok";
  f.columns.Add("w", krtWideString, Variant(std::u16string_view(text)), 40);
  EXPECT_EQ(f.Eval("UPPER(w)").AsWideString(), u"STRAßE ÄÖü жЖ αΩ 中文 €, OK");
  EXPECT_EQ(f.Eval("LOWER(w)").AsWideString(), u"straße ÄÖü жЖ αΩ 中文 €, ok");
  // The characters @, [, ` and { stand directly next to the letter ranges in ASCII, so a bound
  // that is off by one would change them.
  EXPECT_EQ(krSqlAsciiUpperCase(u"az@[`{AZ"), u"AZ@[`{AZ");
  EXPECT_EQ(krSqlAsciiLowerCase(u"az@[`{AZ"), u"az@[`{az");
}

TEST(SqlBuiltinFuncsTest, ResultSizesAreBoundPerCallSite) {
  TBuiltinFixture f;
  f.columns.Add("short", krtNullString, Variant("ab"), 10);
  f.columns.Add("long", krtNullString, Variant("abc"), 50);
  // The value 5 matters: TOSTRINGLEN(long, n) takes its size from it.
  f.columns.Add("n", krtInt32, Variant(int32_t{5}));
  f.columns.Add("d", krtDate, rtl::VarFromDateTime(45000));
  f.columns.Add("b", krtBoolean, Variant(true));
  struct Case {
    const char* text;
    int32_t units;
  };
  // A text column passes its own size on and literals count their characters, so 12345 gives 5. An
  // integer column gets 40 units and a date 30, while a Boolean falls back to the family's 8192.
  // NULL gives 6, the length of "<null>". TOSTRINGLEN uses the value of its second argument.
  const Case cases[] = {
      {"UPPER(short)", 10},        {"LOWER(long)", 50},    {"TOSTRING(short)", 10},
      {"TOSTRING(n)", 40},         {"TOSTRING(d)", 30},    {"TOSTRING(b)", 8192},
      {"TOSTRING('abcd')", 4},     {"TOSTRING(12345)", 5}, {"TOSTRINGLEN(long, 7)", 7},
      {"TOSTRINGLEN(long, n)", 5}, {"TOSTRING(NULL)", 6},
  };
  for (const Case& c : cases) EXPECT_EQ(f.UnitsOf(c.text), c.units) << c.text;

  // Two call sites of one shared instance, asked in turns, keep their own sizes.
  TkrSqlSimpleExpression& a = f.Parse("UPPER(short)");
  TkrSqlSimpleExpression& b = f.Parse("UPPER(long)");
  // Both expressions call the same UPPER instance. If the size were stored there, the 50 of one
  // would overwrite the 10 of the other, so the two are asked in turns.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a.GetUnits(f.context), 10);
    EXPECT_EQ(b.GetUnits(f.context), 50);
  }
  // The instance keeps its family's size.
  EXPECT_EQ(Builtin("TOSTRING").ResultUnits(), 8192);
}

// Eight sessions evaluate UPPER, LOWER, TOSTRING and TOSTRINGLEN over texts of their own
// sizes through the same shared instances at once; each call site keeps its own size and
// value.
TEST(SqlBuiltinFuncsTest, ConcurrentThreadsKeepEachCallSiteSize) {
  constexpr int kThreads = 8;
  // Works as a starting gate: each thread counts itself in after parsing and waits for the others,
  // so that the evaluations overlap.
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds since all threads are joined before this function returns.
    threads.emplace_back([&, t] {
      TBuiltinFixture f;
      // The declared size is 10 + 7t and the text is t characters shorter. Thread 7, for example,
      // has a size of 59 and a text of 52. From thread 1 on, a size taken from the value would
      // therefore be wrong.
      const int32_t size = 10 + 7 * t;
      const std::string text(static_cast<size_t>(size - t), static_cast<char>('a' + t));
      f.columns.Add("s", krtNullString, Variant(text), size);
      // Lengths of 3 to 10 are never more than the text has, so TOSTRINGLEN always returns 3 + t
      // characters.
      const std::string len = std::to_string(3 + t);
      TkrSqlSimpleExpression* sites[] = {&f.Parse("UPPER(s)"), &f.Parse("LOWER(s)"),
                                         &f.Parse("TOSTRING(s)"),
                                         &f.Parse("TOSTRINGLEN(s, " + len + ")")};
      // In the order of sites: the first three keep the column's size, the last one its own
      // length.
      const int32_t expected[] = {size, size, size, 3 + t};
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < 300; ++round) {
        for (int i = 0; i < 4; ++i) {
          if (sites[i]->GetUnits(f.context) != expected[i]) failures.fetch_add(1);
          Variant v;
          sites[i]->GetValue(f.context, v);
          const std::string got = rtl::VarToStr(v);
          // The text is all lower case, so only UPPER changes it and only TOSTRINGLEN shortens it;
          // LOWER and TOSTRING must return it as it is.
          const std::string want = i == 0   ? rtl::UpperCase(text)
                                   : i == 3 ? text.substr(0, 3 + t)
                                            : text;
          if (got != want) failures.fetch_add(1);
        }
      }
    });
  }
  // The counter is read only after every thread has ended, so no mismatch is missed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(SqlBuiltinFuncsTest, SharedInstancesRefuseStructuralOperationsAndSurviveRelease) {
  TkrSqlAbstractFunc& abs = Builtin("ABS");
  const std::string notImplemented = "Exception: Error in statement: Method not implemented:";
  // One instance serves every call of the name, so copying, printing, comparing, simplifying and
  // preparing it are refused. Even a comparison with itself raises.
  EXPECT_EQ(MessageOf([&] { abs.Clone(nullptr); }), notImplemented);
  EXPECT_EQ(MessageOf([&] { abs.GetSqlText(); }), notImplemented);
  EXPECT_EQ(MessageOf([&] { abs.Equals(&abs); }), notImplemented);
  EXPECT_EQ(MessageOf([&] { abs.Simplify(); }), notImplemented);
  TkrSqlContext c(nullptr, 0);
  EXPECT_EQ(MessageOf([&] { abs.Prepare(0, c); }), notImplemented);
  // These questions are answered and not refused: a built-in refers to no table or column.
  EXPECT_FALSE(abs.ReferencesTable("T"));
  EXPECT_FALSE(abs.ReferencesColumn("T", "A"));
  EXPECT_TRUE(abs.IsDDL());

  // A call site that is dropped releases the routine; the instance serves the next one.
  {
    TBuiltinFixture f;
    EXPECT_EQ(f.Text("ABS(-3)"), "3");
  }
  // Releasing the registered instance directly must not destroy it, because the hub still hands it
  // out, as the next fixture shows.
  abs.Release();
  TBuiltinFixture f;
  EXPECT_EQ(f.Text("ABS(-4)"), "4");
}

// Calls of built-ins go through text and stream and come back as equal trees that call the
// same functions with the same values.
TEST(SqlBuiltinFuncsTest, CallsRoundTripThroughTextAndStream) {
  TBuiltinFixture f;
  f.columns.Add("s", krtNullString, Variant("Ab"), 10);
  f.columns.Add("n", krtInt32, Variant(int32_t{-7}));
  // The calls are nested and mixed with operators, so precedence and arguments have to survive
  // too. With n = -7, the second one turns -14 into "-14" and cuts it to "-1".
  const char* texts[] = {
      "UPPER(s) || LOWER(s)",
      "TOSTRINGLEN(TOSTRING(n * 2), 2)",
      "ROUND(ABS(n) / 2) + MOD(n, 3) * POWER(2, 3)",
      "EQUIVALENT(s, 'Ab')",
      "CHR(ORD('A') + 1) || NCHR(66)",
      "ROWSREAD + PI",
  };
  for (const char* text : texts) {
    TkrSqlSimpleExpression& e = f.Parse(text);
    // Eval parses the text again, so the value comes from a tree other than e.
    const Variant expected = f.Eval(text);
    const std::string printed = rtl::WideToAnsi(e.GetSqlText());
    TkrSqlSimpleExpression& reparsed = f.Parse(printed);
    // The printed text may differ from the original; what must match is the tree it parses to and
    // the value it gives.
    EXPECT_TRUE(reparsed.Equals(&e)) << text << " -> " << printed;
    EXPECT_EQ(rtl::VarToStr(f.Eval(printed)), rtl::VarToStr(expected)) << printed;

    TkrSqlNodePtr loaded = krSqlLoadTree(krSqlSaveTree(e), f.statement.get());
    auto& copy = *krSqlNodeAs<TkrSqlSimpleExpression>(loaded.get());
    EXPECT_TRUE(copy.Equals(&e)) << text;
    // The loaded tree is typed before it is evaluated, just as Eval does for a parsed one.
    copy.GetDataType(f.context);
    Variant v;
    copy.GetValue(f.context, v);
    EXPECT_EQ(rtl::VarToStr(v), rtl::VarToStr(expected)) << text;
  }
}

}  // namespace
