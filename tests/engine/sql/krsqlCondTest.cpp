// Search conditions: the three-valued AND, OR, NOT and IS tests, the value of a condition, the
// comparisons with Null and the comparability of types (with the session options), IS NULL on
// a column, IN lists, the literal-NULL refusal, the simplifier and the round trips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlLike.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/expressions/krsqlPredicates.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "tests/engine/sql/krsqlCondTestSupport.h"

namespace {

using namespace kr;
using rtl::Variant;
using sqltest::Plain;
using sqltest::TCondFixture;
using sqltest::TruthName;
using sqltest::TruthValue;

// Two Boolean columns a and b, set per case.
struct TTruthFixture : TCondFixture {
  // Both columns start as Null, so a condition read before the first Set sees Unknown for each.
  // The tests change only the values afterwards; the column types stay Boolean.
  TTruthFixture() {
    columns.Add("a", krtBoolean, rtl::Null());
    columns.Add("b", krtBoolean, rtl::Null());
  }
  void Set(char a, char b) {
    columns["a"].value = TruthValue(a);
    columns["b"].value = TruthValue(b);
  }
};

// The expected AND, worked out apart from the engine. False is tested before Unknown because it
// decides alone: F with U gives F, T with U gives U. With the two tests swapped, F with U would
// wrongly give U.
char And(char a, char b) {
  if (a == 'F' || b == 'F') return 'F';
  return a == 'U' || b == 'U' ? 'U' : 'T';
}

// The mirror of And: True decides alone, so T with U gives T, while F with U gives U.
char Or(char a, char b) {
  if (a == 'T' || b == 'T') return 'T';
  return a == 'U' || b == 'U' ? 'U' : 'F';
}

// The nine pairs of truth values run through AND and OR in both operand orders, since evaluation
// can stop at the left operand and an error on one side would show in one order only. The second
// part takes NOT and the IS tests on a single operand.
TEST(SqlCondTest, TruthTablesOfAndOrNotAndIs) {
  TTruthFixture f;
  for (char a : {'T', 'F', 'U'})
    for (char b : {'T', 'F', 'U'}) {
      f.Set(a, b);
      SCOPED_TRACE(std::string("a=") + a + " b=" + b);
      EXPECT_EQ(*TruthName(f.Truth("a AND b")), And(a, b));
      EXPECT_EQ(*TruthName(f.Truth("b AND a")), And(a, b));
      EXPECT_EQ(*TruthName(f.Truth("a OR b")), Or(a, b));
      EXPECT_EQ(*TruthName(f.Truth("b OR a")), Or(a, b));
    }
  struct Case {
    const char* text;
    // One letter per value of a, in the order T, F, U. The loop below uses the same index for this
    // string and for "TFU", so each entry needs exactly three letters in that order.
    const char* forTFU;  // the truth for a = T, F, U
  };
  // An IS test turns Unknown into a definite answer, where NOT keeps it: for a = U, "NOT a" gives
  // U but "a IS NOT TRUE" gives T. In the last row b is Unknown, so a OR b is T, U, U for the
  // three values of a, and IS UNKNOWN gives F, T, T.
  const Case cases[] = {
      {"NOT a", "FTU"},        {"a", "TFU"},
      {"a IS TRUE", "TFF"},    {"a IS NOT TRUE", "FTT"},
      {"a IS FALSE", "FTF"},   {"a IS NOT FALSE", "TFT"},
      {"a IS UNKNOWN", "FFT"}, {"a IS NOT UNKNOWN", "TTF"},
      {"a IS NULL", "FFT"},    {"a IS NOT NULL", "TTF"},
      {"NOT (NOT a)", "TFU"},  {"(a OR b) IS UNKNOWN", "FTT"},
  };
  for (const Case& c : cases)
    for (int i = 0; i < 3; ++i) {
      const char a = "TFU"[i];
      // The last case is the only one that reads b; it needs b Unknown to get its "FTT".
      f.Set(a, 'U');
      EXPECT_EQ(*TruthName(f.Truth(c.text)), c.forTFU[i]) << c.text << " a=" << a;
    }
}

// A condition can also stand where a value is wanted. Here a is True, b is Unknown and n is 7, so
// each expected value follows from the truth tables above.
TEST(SqlCondTest, ValueOfAConditionMapsTruthToBooleanOrNull) {
  TTruthFixture f;
  f.columns.Add("n", krtInt32, Variant(int32_t{7}));
  f.Set('T', 'U');
  // Several operands or NOT: the truth as a value; Unknown is Null.
  EXPECT_TRUE(f.Value("a AND b").IsNull());
  EXPECT_EQ(f.Value("a OR b").VarType(), rtl::varBoolean);
  EXPECT_TRUE(f.Value("a OR b").AsBoolean());
  EXPECT_FALSE(f.Value("NOT a").AsBoolean());
  EXPECT_TRUE(f.Value("NOT b").IsNull());
  // A single operand keeps its own value: a bare number stays a number.
  EXPECT_EQ(f.Value("n + 1").AsInteger(), 8);
  // A parenthesized condition inside a value expression and a searched WHEN.
  EXPECT_TRUE(f.Eval("(n > 5 AND n < 10)").AsBoolean());
  // 7 > 5 is True and b is Unknown, so the AND is Unknown and its value is Null, not False.
  EXPECT_TRUE(f.Eval("(n > 5 AND b)").IsNull());
  EXPECT_EQ(f.Eval("(n * 2)").AsInteger(), 14);
  // The first CASE takes its first branch, as both operands are True. In the second, 7 > 8 is
  // False and b is Unknown, so the OR is Unknown. A WHEN is taken on True only, so evaluation goes
  // on to the second branch, where NOT (False) is True.
  EXPECT_EQ(f.Eval("CASE WHEN n > 5 AND a THEN 1 WHEN b IS NULL THEN 2 END").AsInteger(), 1);
  EXPECT_EQ(f.Eval("CASE WHEN n > 8 OR b THEN 1 WHEN NOT (b IS NOT NULL) THEN 2 END").AsInteger(),
            2);
  // The check-constraint cases: a NULL and b = -1 give Unknown for OR, False for AND, both ways.
  f.columns.Add("x", krtInt32, rtl::Null());
  f.columns.Add("y", krtInt32, Variant(int32_t{-1}));
  EXPECT_EQ(f.Truth("x > 0 OR y > 0"), TkrSqlTruth::Unknown);
  EXPECT_EQ(f.Truth("y > 0 OR x > 0"), TkrSqlTruth::Unknown);
  EXPECT_EQ(f.Truth("x > 0 AND y > 0"), TkrSqlTruth::False);
  EXPECT_EQ(f.Truth("y > 0 AND x > 0"), TkrSqlTruth::False);
  // x = 1 is Unknown and y = 2 is False, so the OR is Unknown, and NOT leaves it Unknown.
  EXPECT_EQ(f.Truth("NOT (x = 1 OR y = 2)"), TkrSqlTruth::Unknown);
}

// The read counter of a column is what shows the short cut here, since the truth would be the same
// if y were evaluated too. With x = 1, "x = 2" is False and settles the AND, and "x = 1" is True
// and settles the OR; y is never read.
TEST(SqlCondTest, AndAndOrStopAtTheFirstDecidingOperand) {
  TCondFixture f;
  f.columns.Add("x", krtInt32, Variant(int32_t{1}));
  f.columns.Add("y", krtInt32, Variant(int32_t{1}));
  EXPECT_EQ(f.Truth("x = 2 AND y = 1"), TkrSqlTruth::False);
  EXPECT_EQ(f.columns["y"].reads, 0);
  EXPECT_EQ(f.Truth("x = 1 OR y = 1"), TkrSqlTruth::True);
  EXPECT_EQ(f.columns["y"].reads, 0);
}

// A forced factor answers without evaluating its predicate. x is 1, so neither comparison holds,
// yet with both factors forced true the term is True and x has not been read.
TEST(SqlCondTest, ForcedTruthOfFactorsAndTerms) {
  TCondFixture f;
  f.columns.Add("x", krtInt32, Variant(int32_t{1}));
  TkrSqlCondExp& c = f.Cond("x = 2 AND x = 3");
  TkrSqlCondTerm& t = *c.GetTerm(0);
  t.GetFactor(0)->ForceTrue();
  t.GetFactor(1)->ForceTrue();
  // ForcedTruth sums up the factors of a term: 2 when both are forced true, 0 as soon as one is
  // forced false, as checked further down.
  EXPECT_EQ(t.ForcedTruth(), 2);
  EXPECT_EQ(c.EvaluateTruth(f.context), TkrSqlTruth::True);
  EXPECT_EQ(f.columns["x"].reads, 0);
  t.GetFactor(1)->ForceFalse();
  EXPECT_EQ(t.ForcedTruth(), 0);
  EXPECT_EQ(c.EvaluateTruth(f.context), TkrSqlTruth::False);
  // Forcing is a state of the tree that lasts over evaluations, so both factors have to be cleared
  // before the predicates count again.
  t.GetFactor(0)->ClearForced();
  t.GetFactor(1)->ClearForced();
  EXPECT_EQ(c.EvaluateTruth(f.context), TkrSqlTruth::False);
  // Exactly one read: "x = 2" is False and ends the AND before "x = 3" is reached. It also
  // confirms that the forced evaluations before it read nothing.
  EXPECT_EQ(f.columns["x"].reads, 1);
  // The factor handed over belongs to the term of another condition. RemoveFactor looks for that
  // very node among its own factors and refuses when it is not there.
  EXPECT_EQ(sqltest::MessageOf([&] { f.Cond("x = 1").GetTerm(0)->RemoveFactor(t.GetFactor(0)); }),
            Plain("Factor not found"));
}

// Whether a part is constant is asked per level. The first term holds literals only and is
// constant, while the whole condition is not, because its second term reads x.
TEST(SqlCondTest, ConstantConditionsEvaluateOnce) {
  TCondFixture f;
  f.columns.Add("x", krtInt32, Variant(int32_t{1}));
  TkrSqlCondExp& c = f.Cond("1 IN (1, 2) AND 'a' < 'b' OR x = 1");
  EXPECT_EQ(c.EvaluateTruth(f.context), TkrSqlTruth::True);
  EXPECT_TRUE(c.GetTerm(0)->IsConstant(f.context));
  EXPECT_FALSE(c.IsConstant(f.context));
  // The constant first term is True and decides the OR, so x stays unread.
  EXPECT_EQ(f.columns["x"].reads, 0);
  // A Null in an IN list is no match, so the first part is False; the Null bound makes the BETWEEN
  // Unknown. False OR Unknown is Unknown, which shows that an Unknown result can be constant as
  // well.
  TkrSqlCondExp& k = f.Cond("2 IN (1, NULL) OR 3 BETWEEN 1 AND NULL");
  EXPECT_EQ(k.EvaluateTruth(f.context), TkrSqlTruth::Unknown);
  EXPECT_TRUE(k.IsConstant(f.context));
}

// ---- Comparisons -------------------------------------------------------------------------

TEST(SqlCondTest, ComparisonsWithNullOnEitherSideAreUnknown) {
  TCondFixture f;
  f.columns.Add("x", krtInt32, rtl::Null());
  f.columns.Add("y", krtInt32, rtl::Null());
  f.columns.Add("z", krtInt32, Variant(int32_t{3}));
  for (const char* text :
       {"x = y", "x <> y", "x = z", "z = x", "x <> z", "z <> x", "x < z", "z >= x", "NOT x = z",
        "x BETWEEN 1 AND 5", "z BETWEEN 1 AND y", "z NOT BETWEEN x AND 5"})
    EXPECT_EQ(f.Truth(text), TkrSqlTruth::Unknown) << text;
  EXPECT_EQ(f.Truth("z NOT BETWEEN 1 AND 5"), TkrSqlTruth::False);
  // Both bounds belong to the range, so 3 lies between 3 and 3.
  EXPECT_EQ(f.Truth("z BETWEEN 3 AND 3"), TkrSqlTruth::True);
  // In a condition, % and %% are comparison operators that give a truth, not arithmetic on the
  // operands.
  EXPECT_EQ(f.Truth("z % 3"), TkrSqlTruth::False);
  EXPECT_EQ(f.Truth("z %% 4"), TkrSqlTruth::True);
}

// One column per type group; the pair is compared both ways.
struct TTypedColumns : TCondFixture {
  // None of the columns is Null, so a failing comparison is due to the types. d and dt hold the
  // same day, which lets a later test expect them to be equal once the types may be compared.
  TTypedColumns() {
    columns.Add("bo", krtBoolean, Variant(true));
    columns.Add("i", krtInt32, Variant(int32_t{1}));
    columns.Add("ib", krtByte, Variant(int32_t{1}));
    columns.Add("fl", krtDouble, Variant(1.0));
    columns.Add("s", krtNullString, Variant("1"), 10);
    columns.Add("w", krtWideString, Variant(u"1"), 10);
    columns.Add("d", krtDate, Variant(rtl::EncodeDate(2020, 1, 1)));
    columns.Add("dt", krtDateTime, Variant(rtl::EncodeDate(2020, 1, 1)));
    columns.Add("t", krtTime, Variant(0.5));
    columns.Add("bl", krtBlob, Variant("x"));
    columns.Add("g", krtGuid, Variant("{00000000-0000-0000-0000-000000000000}"));
  }
  // "ok" or the message.
  std::string Compare(const std::string& l, const std::string& r) {
    // CondError reports "(no exception)" when nothing was thrown. Turning that into "ok" leaves
    // one string to test, and a refused pair keeps its full message for the exact comparisons.
    std::string m = CondError(l + " = " + r);
    return m == "(no exception)" ? "ok" : m;
  }
};

// The last argument starts with the operator's position and runs to the closing parenthesis, as
// the message puts the two side by side. For "d = dt" the operator is the third character, giving
// "3( d,  dt)"; for "dt = d" it is the fourth. The double blanks are part of the expected message.
std::string Mismatch(const char* t1, const char* t2, const std::string& operands) {
  return Plain(std::string("Type mismatch (") + t1 + " <> " + t2 +
               ") when comparing  at line 1, pos " + operands + " ");
}

TEST(SqlCondTest, ComparabilityByTypeGroup) {
  TTypedColumns f;
  struct Case {
    const char* left;
    const char* right;
    bool ok;
  };
  // The side matters for Boolean with integer: "i = bo" is accepted here, while the test of the
  // session options shows "bo = i" refused without an option. A pair is therefore listed in the
  // direction it is meant for, and only some are listed both ways.
  const Case cases[] = {
      {"i", "ib", true},   {"i", "fl", true},  {"fl", "ib", true}, {"s", "w", true},
      {"w", "s", true},    {"d", "d", true},   {"i", "bo", true},  {"ib", "bo", true},
      {"fl", "bo", false}, {"d", "dt", false}, {"dt", "d", false}, {"t", "dt", false},
      {"i", "d", false},   {"s", "i", false},  {"bl", "s", false}, {"g", "s", false},
      {"g", "g", true},
  };
  for (const Case& c : cases) {
    const std::string r = f.Compare(c.left, c.right);
    EXPECT_EQ(r == "ok", c.ok) << c.left << " = " << c.right << ": " << r;
  }
  // The exact message: both types, the operator's position and both operands.
  EXPECT_EQ(f.Compare("d", "dt"), Mismatch("krtDate", "krtDateTime", "3( d,  dt)"));
  EXPECT_EQ(f.Compare("dt", "d"), Mismatch("krtDateTime", "krtDate", "4( dt,  d)"));
}

// The options are switched on one after the other and stay on, so the refusals checked in between
// show that each one widens its own pairs only. NONSTRICTASSIGNMENT admits Boolean with integer
// but leaves date against datetime refused.
TEST(SqlCondTest, SessionOptionsWidenComparability) {
  TTypedColumns f;
  EXPECT_EQ(f.Compare("bo", "i"), Mismatch("krtBoolean", "krtInt32", "4( bo,  i)"));
  EXPECT_NE(f.Compare("d", "dt"), "ok");
  f.options.values["NONSTRICTASSIGNMENT"] = "1";
  EXPECT_EQ(f.Compare("bo", "i"), "ok");
  EXPECT_EQ(f.Compare("i", "bo"), "ok");
  EXPECT_NE(f.Compare("d", "dt"), "ok");
  f.options.values["EXTENDED_DATETIME_COMPATIBLE"] = "1";
  EXPECT_EQ(f.Compare("d", "dt"), "ok");
  EXPECT_EQ(f.Compare("t", "dt"), "ok");
  EXPECT_EQ(f.Truth("d = dt"), TkrSqlTruth::True);
  // Only "1" switches an option on.
  f.options.values["EXTENDED_DATETIME_COMPATIBLE"] = "yes";
  EXPECT_NE(f.Compare("d", "dt"), "ok");
}

// Without options of its own, the context reads those of the statement's session, as the
// literals do.
TEST(SqlCondTest, SessionOptionsOfTheStatementWithoutAContextSource) {
  TTypedColumns f;
  // Takes away the fixture's own options, so the context has to fall back on the statement's,
  // which come through gkrSqlStatementOption.
  f.context.SetOptionSource(nullptr);
  EXPECT_NE(f.Compare("d", "dt"), "ok");
  // The hook is global to the program, so it is kept and put back at the end; otherwise later
  // tests would run with this option on. The checks in between are EXPECT and not ASSERT, as a
  // failed ASSERT would leave the function before the hook is restored.
  const TkrSqlStatementOptionFn saved = gkrSqlStatementOption;
  gkrSqlStatementOption = [](const TkrSqlNode&, std::string_view name, std::string& value) {
    // False reports the option as not set. That is why Boolean against integer is still refused
    // below.
    if (name != "EXTENDED_DATETIME_COMPATIBLE") return false;
    value = "1";
    return true;
  };
  EXPECT_EQ(f.Compare("d", "dt"), "ok");
  EXPECT_NE(f.Compare("bo", "i"), "ok");
  gkrSqlStatementOption = saved;
}

// The operand must be a condition or a Boolean column; an integer column is refused even though it
// could be Null. In parentheses, "i > 1" is a condition, and with i Null it is Unknown.
TEST(SqlCondTest, IsUnknownNeedsABooleanOperand) {
  TTypedColumns f;
  EXPECT_EQ(
      f.CondError("i IS UNKNOWN"),
      Plain("Type mismatch. IS UNKNOWN may only be used in connection with Boolean expression"));
  f.columns["i"].value = rtl::Null();
  EXPECT_EQ(f.Truth("(i > 1) IS UNKNOWN"), TkrSqlTruth::True);
  EXPECT_EQ(f.Truth("i IS NULL"), TkrSqlTruth::True);
}

// IS [NOT] NULL on a column reads the column's null state directly; the general road
// evaluates the operand. Both give the same answers for every value and negation.
TEST(SqlCondTest, IsNullOnAColumnAnswersAsTheGeneralRoad) {
  TTypedColumns f;
  for (const char* column : {"i", "s", "bo", "d"})
    for (bool null : {false, true})
      for (const char* test : {" IS NULL", " IS NOT NULL"}) {
        const std::string text = std::string(column) + test;
        const Variant saved = f.columns[column].value;
        if (null) f.columns[column].value = rtl::Null();
        // Two trees from the same text, because the road is a state of the predicate node: one
        // binds to the column when evaluated, the other is kept on the general road.
        TkrSqlCondExp& fast = f.Cond(text);
        TkrSqlCondExp& general = f.Cond(text);
        auto* generalIs = static_cast<TkrSqlCPIs*>(general.GetTerm(0)->GetFactor(0)->Predicate());
        // Has to come before the first evaluation, so that this predicate does not bind itself to
        // the column.
        generalIs->UseGeneralRoad();
        EXPECT_EQ(fast.EvaluateTruth(f.context), general.EvaluateTruth(f.context)) << text << null;
        auto* fastIs = static_cast<TkrSqlCPIs*>(fast.GetTerm(0)->GetFactor(0)->Predicate());
        EXPECT_TRUE(fastIs->BoundToColumn());
        EXPECT_FALSE(generalIs->BoundToColumn());
        // With null set, this changes the column from Null to a value while the first predicate is
        // still bound. An answer remembered from the evaluation before would now be wrong.
        f.columns[column].value = saved;
        // The bound predicate follows the column from record to record.
        EXPECT_EQ(fast.EvaluateTruth(f.context), general.EvaluateTruth(f.context)) << text;
        // Called on the whole condition, it reaches the predicate inside the term and factor.
        fast.Unbind();
        EXPECT_FALSE(fastIs->BoundToColumn());
      }
  // A routine named without arguments is no column.
  TkrSqlCondExp& routine = f.Cond("USER IS NULL");
  EXPECT_EQ(routine.EvaluateTruth(f.context), TkrSqlTruth::False);
  EXPECT_FALSE(
      static_cast<TkrSqlCPIs*>(routine.GetTerm(0)->GetFactor(0)->Predicate())->BoundToColumn());
  // An expression is never bound.
  TkrSqlCondExp& e = f.Cond("i + 1 IS NULL");
  EXPECT_EQ(e.EvaluateTruth(f.context), TkrSqlTruth::False);
  EXPECT_FALSE(static_cast<TkrSqlCPIs*>(e.GetTerm(0)->GetFactor(0)->Predicate())->BoundToColumn());
}

// The refusal comes while the condition is parsed: Cond alone throws, with no evaluation. Only a
// literal NULL to the right of the operator is refused.
TEST(SqlCondTest, ComparingAgainstLiteralNullIsRefused) {
  TCondFixture f;
  f.columns.Add("x", krtInt32, Variant(int32_t{1}));
  EXPECT_EQ(
      sqltest::MessageOf([&] { f.Cond("x = NULL"); }),
      Plain("Comparing against literal NULL is not allowed ( at line 1, pos 3). Use an IS NULL "
            "test instead"));
  // The position is that of the operator, counted within its own line: "<>" is the fifth character
  // of the second line.
  EXPECT_EQ(
      sqltest::MessageOf([&] { f.Cond("x = 1 AND\n  x <>  NULL"); }),
      Plain("Comparing against literal NULL is not allowed ( at line 2, pos 5). Use an IS NULL "
            "test instead"));
  // Null on the left, or inside an expression, is evaluated.
  EXPECT_EQ(f.Truth("NULL = x"), TkrSqlTruth::Unknown);
  EXPECT_EQ(f.Truth("x IS NULL"), TkrSqlTruth::False);
}

// ---- IN ----------------------------------------------------------------------------------

TEST(SqlCondTest, InListsKeepTheDialectsNullRules) {
  TCondFixture f;
  f.columns.Add("x", krtInt32, Variant(int32_t{2}));
  f.columns.Add("n", krtInt32, rtl::Null());
  f.columns.Add("s", krtNullString, Variant(" ab "), 10);
  struct Case {
    const char* text;
    TkrSqlTruth truth;
  };
  const Case cases[] = {
      {"2 IN (1, NULL)", TkrSqlTruth::False},     {"2 NOT IN (1, NULL)", TkrSqlTruth::True},
      {"x IN (1, NULL)", TkrSqlTruth::False},     {"x NOT IN (1, NULL)", TkrSqlTruth::True},
      {"NULL IN (1, 2)", TkrSqlTruth::Unknown},   {"n NOT IN (1, 2)", TkrSqlTruth::Unknown},
      {"x IN (1, x)", TkrSqlTruth::True},         {"x IN (3, 1 + 1)", TkrSqlTruth::True},
      {"NOT x IN (2)", TkrSqlTruth::False},       {"x IN (n, 2)", TkrSqlTruth::True},
      {"'ab' IN ('x', 'ab')", TkrSqlTruth::True}, {"s IN ('ab')", TkrSqlTruth::False},
  };
  for (const Case& c : cases) EXPECT_EQ(f.Truth(c.text), c.truth) << c.text;
  // An IN list names the type of the list item first and the left operand second, and gives no
  // position or operands, unlike the message of a plain comparison.
  EXPECT_EQ(f.CondError("x IN ('a', 'b')"),
            Plain("Type mismatch (krtNullString <> krtInt32) when comparing  "));
}

// These conditions are only parsed, not evaluated, so the table t need not exist. What counts is
// the class of the predicate and the flags the parser has set.
TEST(SqlCondTest, SubQueryPredicatesAreBuilt) {
  TCondFixture f;
  f.columns.Add("x", krtInt32, Variant(int32_t{2}));
  struct Case {
    const char* text;
    TkrSqlNodeClass cls;
  };
  const Case cases[] = {
      {"EXISTS (SELECT * FROM t)", TkrSqlCPExists::StaticClassInfo()},
      {"UNIQUE (SELECT a FROM t)", TkrSqlCPUnique::StaticClassInfo()},
      {"x MATCH UNIQUE FULL (SELECT a FROM t)", TkrSqlCPMatch::StaticClassInfo()},
      {"x NOT IN (SELECT a FROM t)", TkrSqlCPIn::StaticClassInfo()},
      {"x > ALL (SELECT a FROM t)", TkrSqlCPSimple::StaticClassInfo()},
  };
  for (const Case& c : cases) {
    TkrSqlCondExp& e = f.Cond(c.text);
    TkrSqlCP* p = e.GetTerm(0)->GetFactor(0)->Predicate();
    ASSERT_NE(p, nullptr) << c.text;
    EXPECT_EQ(p->NodeClass(), c.cls) << c.text;
    // A quantified comparison is a plain TkrSqlCPSimple with a quantifier, so it is let through
    // without the scan that the other subquery predicates must ask for.
    EXPECT_TRUE(p->RequiresScan() || p->Is<TkrSqlCPSimple>()) << c.text;
  }
  // This cast and the two after it are unchecked; they rest on the classes the loop above has
  // compared for the same texts.
  auto* m = static_cast<TkrSqlCPMatch*>(
      f.Cond("x MATCH UNIQUE FULL (SELECT a FROM t)").GetTerm(0)->GetFactor(0)->Predicate());
  EXPECT_TRUE(m->Unique());
  EXPECT_EQ(m->Kind(), 2);
  auto* in = static_cast<TkrSqlCPIn*>(
      f.Cond("x NOT IN (SELECT a FROM t)").GetTerm(0)->GetFactor(0)->Predicate());
  EXPECT_TRUE(in->InPart()->Is<TkrSqlInSub>());
  EXPECT_TRUE(in->InPart()->Negated());
  auto* all = static_cast<TkrSqlCPSimple*>(
      f.Cond("x > ALL (SELECT a FROM t)").GetTerm(0)->GetFactor(0)->Predicate());
  ASSERT_NE(all->Quantifier(), nullptr);
  EXPECT_TRUE(all->Quantifier()->IsAll());
  auto* some = static_cast<TkrSqlCPSimple*>(
      f.Cond("x > SOME (SELECT a FROM t)").GetTerm(0)->GetFactor(0)->Predicate());
  EXPECT_FALSE(some->Quantifier()->IsAll());
}

// ---- Grammar -----------------------------------------------------------------------------

TEST(SqlCondTest, GrammarBuildsTheThreeLevels) {
  TCondFixture f;
  TkrSqlCondExp& c = f.Cond("NOT a = 1 OR b = 2 AND c");
  ASSERT_EQ(c.TermCount(), 2);
  ASSERT_EQ(c.GetTerm(0)->FactorCount(), 1);
  EXPECT_TRUE(c.GetTerm(0)->GetFactor(0)->Negated());
  ASSERT_EQ(c.GetTerm(1)->FactorCount(), 2);
  TkrSqlCP* last = c.GetTerm(1)->GetFactor(1)->Predicate();
  ASSERT_TRUE(last->Is<TkrSqlCPSimple>());
  // An operand without an operator, here "c", is a TkrSqlCPSimple too. IsBareExpression tells it
  // from a comparison.
  EXPECT_TRUE(last->IsBareExpression());
  struct Case {
    const char* text;
    TkrSqlRelOp op;
  };
  // The operator codes are written as numbers, so renumbering them fails here. SinglePredicate
  // gives the predicate of a condition that consists of just one.
  for (const Case& k : {Case{"x = y", 1}, Case{"x <= y", 2}, Case{"x < y", 3}, Case{"x > y", 4},
                        Case{"x >= y", 5}, Case{"x <> y", 6}, Case{"x % y", 7}, Case{"x %% y", 8}})
    EXPECT_EQ(static_cast<TkrSqlCPSimple*>(f.Cond(k.text).SinglePredicate())->Operator(), k.op)
        << k.text;
  auto* is = static_cast<TkrSqlCPIs*>(f.Cond("x IS NOT UNKNOWN").SinglePredicate());
  EXPECT_EQ(is->Kind(), krSqlIsUnknown);
  EXPECT_TRUE(is->Negated());
  auto* between = static_cast<TkrSqlCPBetween*>(f.Cond("x NOT BETWEEN 1 AND 2").SinglePredicate());
  EXPECT_TRUE(between->Negated());
  auto* in = static_cast<TkrSqlCPIn*>(f.Cond("x NOT IN (1, 2)").SinglePredicate());
  ASSERT_TRUE(in->InPart()->Is<TkrSqlInSimple>());
  EXPECT_TRUE(in->InPart()->Negated());
  EXPECT_EQ(static_cast<TkrSqlInSimple*>(in->InPart())->Items()->Count(), 2);
  auto* like =
      static_cast<TkrSqlCPLike*>(f.Cond("x LIKE 'a%' ESCAPE '!' IGNORE CASE").SinglePredicate());
  EXPECT_NE(like->Escape(), nullptr);
  EXPECT_TRUE(like->IgnoreCase());
  EXPECT_FALSE(like->Negated());
}

// Conditions of every production: parse -> text -> parse gives an equal tree with the same
// text; tree -> stream -> tree and copies are equal.
const char* const kConditions[] = {
    "a = 1",
    "NOT a = 1 OR b = 2 AND c",
    "a <> b AND NOT (a < 1 OR b >= 2)",
    "x BETWEEN 1 AND 5 OR x NOT BETWEEN y AND 7",
    "x IS NULL AND y IS NOT TRUE OR z IS FALSE OR (x > 1) IS UNKNOWN",
    "x IN (1, 2, 3) OR x NOT IN ('a')",
    "name LIKE 'a%' ESCAPE '!' IGNORE CASE AND name NOT LIKE '_b'",
    "x % 'ab' OR x %% 'c'",
    "(a = 1 OR b = 2) AND c = 3",
    "a",
};

TEST(SqlCondTest, TextAndStreamRoundTrips) {
  TCondFixture f;
  for (const char* text : kConditions) {
    SCOPED_TRACE(text);
    sqltest::ExpectRoundTrips(
        f.Cond(text), [&](const std::string& sql) -> TkrSqlCondExp& { return f.Cond(sql); },
        f.statement.get());
  }
  // Equals must also tell trees apart, or the round trips above would prove nothing. Each pair
  // differs in one detail: the operator, IGNORE CASE, or the negation of IN.
  EXPECT_FALSE(f.Cond("a = 1").Equals(&f.Cond("a <> 1")));
  EXPECT_FALSE(f.Cond("x LIKE 'a'").Equals(&f.Cond("x LIKE 'a' IGNORE CASE")));
  EXPECT_FALSE(f.Cond("x IN (1)").Equals(&f.Cond("x NOT IN (1)")));
}

// The condition mixes a negated factor, an IN list and a LIKE, so the saved tree that gets damaged
// holds several kinds of node.
TEST(SqlCondTest, DamagedConditionStreamsAreRefused) {
  TCondFixture f;
  sqltest::ExpectDamagedStreamsRefused(
      krSqlSaveTree(f.Cond("NOT a = 1 OR x IN (1, 2) AND y LIKE 'a%'")), f.statement.get());
}

// ---- Simplifier --------------------------------------------------------------------------

TEST(SqlCondTest, SimplifierRewrites) {
  TCondFixture f;
  struct Case {
    const char* input;
    const char* simplified;
  };
  // "a = b AND b = 5" gains "a = 5", but "a <> b" implies nothing. An AND over a parenthesized OR
  // is multiplied out, except where the OR contains a LIKE. "a = 1 OR a = 1 AND b = 2" shrinks to
  // "a = 1", as the second term can add no rows.
  const Case cases[] = {
      {"NOT (NOT a = 1)", " a = 1"},
      {"NOT a = 1", " a <> 1"},
      {"NOT a < 1 AND NOT a >= 2", " a >= 1 AND a < 2"},
      {"x BETWEEN 1 AND 5", " x >= 1 AND x <= 5"},
      {"x NOT BETWEEN 1 AND 5", " x NOT BETWEEN  1 AND  5"},
      {"a = b AND b = 5", " a = b AND b = 5 AND a = 5"},
      {"a = b AND b < 5", " a = b AND b < 5 AND a < 5"},
      {"a <> b AND b = 5", " a <> b AND b = 5"},
      {"a = 1 AND (b = 2 OR c = 3)", " b = 2 AND a = 1 OR c = 3 AND a = 1"},
      {"a = 1 AND (b LIKE '%x' OR c = 3)", " a = 1 AND ( b LIKE '%x' OR c = 3)"},
      {"a = 1 OR a = 1 AND b = 2", " a = 1"},
      {"a = 1 OR a = 1", " a = 1"},
      {"a = 1 AND a = 1", " a = 1"},
      {"(a = 1 AND b = 2)", " a = 1 AND b = 2"},
      {"c = 3 AND (a = 1 AND b = 2)", " c = 3 AND a = 1 AND b = 2"},
      // A bound that may be Null makes the BETWEEN Unknown where the comparisons are False.
      {"x BETWEEN NULL AND 5", " x BETWEEN NULL AND  5"},
      {"x BETWEEN b AND 5", " x BETWEEN  b AND  5"},
      {"x BETWEEN -1 AND 2 * 3", " x >= -  1 AND x <= 2 *  3"},
      // Implied comparisons only where Unknown counts as False.
      {"NOT (a = b AND b = 5)", " NOT ( a = b AND b = 5)"},
      {"(a = b AND b = 5) IS UNKNOWN", " ( a = b AND b = 5) IS UNKNOWN"},
      {"c = 1 AND (a = b AND b = 5)", " c = 1 AND a = b AND b = 5 AND a = 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.Simplified(c.input), c.simplified) << c.input;
  // Simplified trees still round-trip through the text and the stream.
  for (const Case& c : cases) {
    TkrSqlCondExp& s = f.Cond(c.input);
    // One call may leave more to rewrite, so it is repeated until it reports no change.
    while (s.Simplify()) {
    }
    const std::string sql = rtl::WideToAnsi(s.GetSqlText());
    // The text has to carry every parenthesis the rewritten tree needs; a missing one would parse
    // into a different tree.
    EXPECT_TRUE(f.Cond(sql).Equals(&s)) << sql;
    EXPECT_TRUE(krSqlLoadTree(krSqlSaveTree(s), f.statement.get())->Equals(&s)) << sql;
  }
}

// The values repeat after three terms: Terms(4, "OR") gives "x = 0 OR x = 1 OR x = 2 OR x = 0".
// From the fourth term on, each is a duplicate that the simplifier could drop.
std::string Terms(int n, const char* op) {
  std::string text;
  for (int i = 0; i < n; ++i)
    text += (i ? std::string(" ") + op + " " : "") + "x = " + std::to_string(i % 3);
  return text;
}

TEST(SqlCondTest, SimplifierLeavesMoreThanThirtyTermsAlone) {
  TCondFixture f;
  // Thirty terms with duplicates are simplified; thirty-one are not touched.
  EXPECT_EQ(f.Simplified(Terms(30, "OR")), " x = 0 OR x = 1 OR x = 2");
  const std::string big = Terms(31, "OR");
  TkrSqlCondExp& c = f.Cond(big);
  const std::u16string before = c.GetSqlText();
  // The 31 terms still hold duplicates, so False here comes from the limit and not from a lack of
  // anything to simplify.
  EXPECT_FALSE(c.Simplify());
  EXPECT_EQ(c.GetSqlText(), before);
  EXPECT_EQ(c.TermCount(), 31);
}

TEST(SqlCondTest, TenThousandOrsParseEvaluateAndAreNotSimplified) {
  TCondFixture f;
  f.columns.Add("x", krtInt32, Variant(int32_t{-1}));
  std::string text;
  for (int i = 0; i < 10000; ++i) text += (i ? " OR x = " : "x = ") + std::to_string(i);
  TkrSqlCondExp& c = f.Cond(text);
  // A chain of ORs becomes one flat list of terms, not a nesting ten thousand levels deep.
  ASSERT_EQ(c.TermCount(), 10000);
  EXPECT_EQ(c.EvaluateTruth(f.context), TkrSqlTruth::False);
  // With x = -1 no term is True, so evaluation has to go through all of them and reads x once for
  // each. The value 9999 set next matches only the last term.
  EXPECT_EQ(f.columns["x"].reads, 10000);
  f.columns["x"].value = Variant(int32_t{9999});
  EXPECT_EQ(c.EvaluateTruth(f.context), TkrSqlTruth::True);
  EXPECT_FALSE(c.Simplify());
}

// With several operands each must be Boolean, so a bare integer x beside a comparison is refused
// under OR and under AND. A single operand keeps its own type, as "x * 2" does.
TEST(SqlCondTest, TypeChecksOfConditionsAsValues) {
  TCondFixture f;
  f.columns.Add("x", krtInt32, Variant(int32_t{1}));
  EXPECT_EQ(f.Cond("x = 1 OR x = 2").GetDataType(f.context), krtBoolean);
  EXPECT_EQ(f.Cond("x * 2").GetDataType(f.context), f.TypeOf("x * 2"));
  EXPECT_EQ(sqltest::MessageOf([&] { f.Cond("x = 1 OR x").GetDataType(f.context); }),
            "Exception: Error in statement: Type mismatch");
  EXPECT_EQ(sqltest::MessageOf([&] { f.Cond("x = 1 AND x").GetDataType(f.context); }),
            "Exception: Error in statement: Type mismatch");
  EXPECT_EQ(
      sqltest::MessageOf([&] { f.Cond("x = 1").CheckTypeCompatibility(f.context, krtInt32); }),
      "Exception: Error in statement: Type mismatch");
  // A condition of several operands goes by the general name "COND", while a single predicate
  // supplies its own.
  EXPECT_EQ(f.Cond("x = 1 OR x = 2").GetColumnName(false), "COND");
  EXPECT_EQ(f.Cond("x BETWEEN 1 AND 2").GetColumnName(false), "BETWEEN");
  EXPECT_TRUE(f.Cond("x = 1 AND x IS NULL OR x LIKE 'a'").IsSelfContained());
}

}  // namespace

namespace {

// Read as A OR (B AND C). A is True, as 1.0 < 71.25, and decides. The rest would hold too: col3 is
// Null, so its IN is Unknown but IS NULL is True, and 50 >= 42.
TEST(SqlCondTest, NestedParenthesesInsideConditions) {
  sqltest::TCondFixture f;
  f.columns.Add("col1", kr::krtDouble, rtl::Variant(1.0));
  f.columns.Add("col3", kr::krtInt32, rtl::Null());
  f.columns.Add("col0", kr::krtInt32, rtl::Variant(int32_t{50}));
  EXPECT_EQ(
      f.Truth("((col1 < 71.25)) OR (col3 IN (53,42,27,44) OR (col3 IS NULL)) AND (col0 >= 42)"),
      kr::TkrSqlTruth::True);
}

}  // namespace
