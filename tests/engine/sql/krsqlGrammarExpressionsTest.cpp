// The grammar of value expressions (pass 1).
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

#include "tests/engine/sql/GrammarTestSupport.h"

namespace kr {
namespace {

using P = TkrSQLParser;
using test::ExpectAccepts;
using test::ExpectRefusals;

// What may start a factor, in the form a syntax error lists it.
constexpr const char* kFactorStart =
    "'-', ':', '?', '(', <bracketed_binary_string_literal>, <character_string_literal>, "
    "<float_literal>, <identifier>, <integer_literal>, <quoted_name>, <quoted_temp_name>, AVG, "
    "CASE, CAST, CHAR_LENGTH, CHARACTER_LENGTH, COALESCE, COUNT, DATE, EXTRACT, FALSE, GUID, "
    "INTERVAL, LIST, MAX, MED, MIN, 'N', NULL, NULLIF, OCTET_LENGTH, POSITION, STD, SUBSTRING, "
    "SUM, SYSTEM_ROW#, TIME, TIMESTAMP, TRIM, TRUE, 'U', UNKNOWN or 'X'";

TEST(krsqlGrammarExpressionsTest, ArithmeticAndFactors) {
  // A factor carries at most one sign: in "a - -1" the first minus is the operator and the second
  // the sign, but "- - 1" has two signs and fails. "a-1" must read as a subtraction, not as a
  // followed by the number -1. A bare "a = 1" is refused because comparisons belong to Condition;
  // the parenthesized form is covered further down.
  ExpectAccepts(&P::ValueExpression, {
                                         {"a - b - c", true},
                                         {"a || b + c", true},
                                         {"-x * y / 2", true},
                                         {"a - -1", true},
                                         {"a-1", true},
                                         {"- (a + b) * -c", true},
                                         {"?", true},
                                         {"? + ?", true},
                                         {":p", true},
                                         {": \"p q\"", true},
                                         {"'a' 'b' || N'c'", true},
                                         {"NAME + #B", true},
                                         {"- - 1", false},
                                         {"a +", false},
                                         {"a * * b", false},
                                         {"x % y", false},
                                         {"a = 1", false},
                                         {"SELECT", false},
                                     });
  // Both texts stop where a factor is due, one after the plus and the other at its first word, so
  // they share a single list. SELECT is absent from it because a query can be a value only inside
  // parentheses.
  ExpectRefusals(&P::ValueExpression, {
                                          {"a +", "<end>", kFactorStart},
                                          {"SELECT", "SELECT", kFactorStart},
                                      });
}

TEST(krsqlGrammarExpressionsTest, ColumnsAndCalls) {
  // A column takes up to three parts and the star may only be the last, so "a.b.c.d" and "t.*.c"
  // fail. A name without parentheses is read as a column, while "f()" is a call with no arguments.
  // An empty argument list is allowed, but an empty place beside a comma is not.
  ExpectAccepts(&P::ValueExpression, {
                                         {"t.*", true},
                                         {"db.t.c", true},
                                         {"\"t\".\"c\"", true},
                                         {"f()", true},
                                         {"f", true},
                                         {"f(1, 'a', b.c, g(h()))", true},
                                         {"s.f(x)", true},
                                         {"db.s.f(x, y)", true},
                                         {"a.b.c.d", false},
                                         {"t.*.c", false},
                                         {"f(a,)", false},
                                         {"f(,a)", false},
                                     });
}

TEST(krsqlGrammarExpressionsTest, Aggregates) {
  // An aggregate takes exactly one argument, so "COUNT()" and "MIN(a, b)" are refused. COUNT
  // accepts the star, but not after DISTINCT, and SUM does not accept it at all. Nested aggregates
  // must pass here whatever the later build step decides, as "MAX(SUM(x))" shows.
  ExpectAccepts(&P::ValueExpression, {
                                         {"COUNT(*)", true},
                                         {"COUNT(DISTINCT x)", true},
                                         {"COUNT(ALL x + 1)", true},
                                         {"COUNT(SUM(x))", true},
                                         {"MAX(SUM(x))", true},  // refused when built
                                         {"LIST(DISTINCT name)", true},
                                         {"MED(x) + STD(y) + AVG(z)", true},
                                         {"COUNT()", false},
                                         {"COUNT(DISTINCT *)", false},
                                         {"SUM(*)", false},
                                         {"MIN(a, b)", false},
                                     });
}

TEST(krsqlGrammarExpressionsTest, SpecialFunctions) {
  // In CAST a leading NULL stands alone: after it only AS fits, so "NULL || 'a'" fails although "x
  // + 1" is a good operand. USING is open to CHAR_LENGTH but not to OCTET_LENGTH. COALESCE is
  // content with one argument, while NULLIF needs two. SUBSTRING separates its parts with FROM and
  // FOR, not commas. TRIM may be empty or hold only a side such as TRAILING, but FROM needs a
  // value after it.
  ExpectAccepts(&P::ValueExpression, {
                                         {"CAST(NULL AS INTEGER)", true},
                                         {"CAST(x + 1 AS VARCHAR(10) COLLATE 'de')", true},
                                         {"CAST(NULL || 'a' AS VARCHAR)", false},
                                         {"CAST(x AS)", false},
                                         {"CHARACTER_LENGTH(x)", true},
                                         {"CHAR_LENGTH(x USING OCTETS)", true},
                                         {"OCTET_LENGTH(x)", true},
                                         {"OCTET_LENGTH(x USING OCTETS)", false},
                                         {"COALESCE(a)", true},
                                         {"COALESCE(a, b, NULL)", true},
                                         {"COALESCE()", false},
                                         {"EXTRACT(YEAR FROM d)", true},
                                         {"EXTRACT(WEEK FROM d)", false},
                                         {"NULLIF(a, b)", true},
                                         {"NULLIF(a)", false},
                                         {"POSITION('a' IN b USING CHARACTERS)", true},
                                         {"SUBSTRING(x FROM 1)", true},
                                         {"SUBSTRING(x FROM 1 FOR 2 USING OCTETS)", true},
                                         {"SUBSTRING(x, 1, 2)", false},
                                         {"SYSTEM_ROW#", true},
                                         {"SYSTEM_ROW# + 1", true},
                                         {"TRIM(x)", true},
                                         {"TRIM(LEADING FROM x)", true},
                                         {"TRIM(BOTH 'x' FROM y)", true},
                                         {"TRIM(TRAILING)", true},
                                         {"TRIM()", true},
                                         {"TRIM(FROM)", false},
                                     });
}

// The simple form is tried first; a NULL result is taken for good.
TEST(krsqlGrammarExpressionsTest, Case) {
  // The simple form compares x with plain values, so in "CASE x WHEN a = 1" it stops at the =
  // sign, and the searched form cannot help because it has no operand after CASE. Without an
  // operand, as in "CASE WHEN a = 1", the WHEN parts take whole conditions. Both forms need at
  // least one WHEN and a closing END.
  ExpectAccepts(&P::ValueExpression,
                {
                    {"CASE x WHEN 1 THEN NULL END", true},
                    {"CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE NULL END", true},
                    {"CASE WHEN a = 1 THEN 'x' WHEN b IS NULL THEN y ELSE z || 'q' END", true},
                    {"CASE WHEN a THEN 1 END", true},
                    {"CASE x WHEN 1 THEN 2 END + CASE WHEN y > 0 THEN 3 END", true},
                    {"CASE x WHEN 1 THEN NULL || 'a' END", false},
                    {"CASE x ELSE 1 END", false},
                    {"CASE x WHEN 1 THEN 2", false},
                    {"CASE x WHEN a = 1 THEN 2 END", false},
                });
  // Once THEN has taken NULL, the || can no longer extend the result, so only another WHEN, ELSE
  // or END fits. After ELSE NULL the branches are over and END alone remains.
  ExpectRefusals(&P::ValueExpression,
                 {
                     {"CASE x WHEN 1 THEN NULL || 'a' END", "||", "ELSE, END or WHEN"},
                     {"CASE x WHEN 1 THEN 2 ELSE NULL || 'a' END", "||", "END"},
                 });
}

// A parenthesized condition is tried before a query.
TEST(krsqlGrammarExpressionsTest, Parenthesized) {
  // Parentheses let a whole condition or a query serve as a factor, so "(a = 1 OR b)" passes here
  // although "a = 1" alone does not, and arithmetic may go on after the closing parenthesis.
  ExpectAccepts(&P::ValueExpression, {
                                         {"(1)", true},
                                         {"(a = 1 OR b)", true},
                                         {"(SELECT 1 FROM t)", true},
                                         {"((a)) * (b + c)", true},
                                         {"(SELECT 1 FROM t) + 1", true},
                                         {"()", false},
                                         {"(1", false},
                                     });
}

// Nesting is bounded by the parser's marks: modest depth parses, great depth is a syntax
// error without a crash, in every recursive form.
TEST(krsqlGrammarExpressionsTest, DeepNesting) {
  // Repeats the opening and closing texts equally often around one core, so the result is
  // balanced: "f(", "1", ")" at depth 2 gives "f(f(1))".
  auto wrap = [](const std::string& open, const std::string& inner, const std::string& close,
                 int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  struct Form {
    const char* open;
    const char* close;
  };
  // Each pair leads the recursion through a different construct. The 1 in "COALESCE(1, " puts the
  // nesting into a later argument rather than the first.
  const Form forms[] = {
      {"(", ")"},
      {"-(", ")"},
      {"f(", ")"},
      {"CASE WHEN ", " THEN 1 END"},
      {"CAST(", " AS INT)"},
      {"COALESCE(1, ", ")"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.open);
    // Five levels must parse. This proves the form itself is valid, so the refusals below come
    // from the depth and not from a mistake in the opening or closing text.
    const test::TRecognized shallow =
        test::RecognizeAs(wrap(form.open, "1", form.close, 5), &P::ValueExpression);
    EXPECT_TRUE(shallow.ok) << shallow.at << ": " << shallow.expected;
    // The bound has to lie between 5 and 400 levels for all these forms; raising it beyond 400
    // would make the first refusal fail. The 20000 levels check that far greater depth ends the
    // same way.
    for (int depth : {400, 20000}) {
      const test::TRecognized deep =
          test::RecognizeAs(wrap(form.open, "1", form.close, depth), &P::ValueExpression);
      EXPECT_FALSE(deep.ok);
      // Hitting the bound must still give an ordinary error report, with a place and a list of
      // expected tokens.
      EXPECT_GE(deep.farthest, 0);
      EXPECT_FALSE(deep.expected.empty());
    }
  }
}

// The recursion of pass 1 is bounded by the marks: the deepest texts fit in a stack of 1 MB
// (they take about 128 KB in the optimised build and 512 KB with the address sanitizer).
TEST(krsqlGrammarExpressionsTest, DeepNestingStaysWithinAStackBudget) {
  struct Work {
    int refused = 0;
    // pthread_create wants a plain function taking void*, hence a static member that gets its
    // object through arg.
    static void* Run(void* arg) {
      Work& w = *static_cast<Work*>(arg);
      for (const char* open : {"(", "CASE WHEN ", "- (", "COUNT(", "x IN ("}) {
        std::string text;
        // The openings are never closed, so the text is invalid at any depth and is refused in any
        // case. What is really tested is that the call returns: a stack overrun would end the
        // whole process instead of failing an expectation.
        for (int i = 0; i < 3000; ++i) text += open;
        if (!test::RecognizeAs(text, &P::Condition).ok) ++w.refused;
      }
      return nullptr;
    }
  } work;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 1 << 20 is 1048576 bytes. The size is set explicitly because the default differs between
  // platforms, and a larger stack could hide a growth in the frames.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, &Work::Run, &work), 0);
  // The join must come before refused is read and before work leaves scope, since the thread
  // writes to that local object. It also makes a lock unnecessary.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // One refusal for each of the five openings in Run; a new opening there needs a new count here.
  EXPECT_EQ(work.refused, 5);
}

}  // namespace
}  // namespace kr
