// Value expressions: typing, the value arithmetic, Null operands, concatenation, date-time
// moves, the operator messages, constancy and aggregation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/sql/expressions/krsqlArithmetic.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "platform/rtl/DateUtils.h"
#include "tests/engine/sql/krsqlExprTestSupport.h"

namespace {

using namespace kr;
using rtl::Variant;
using sqltest::Plain;
using sqltest::TExprFixture;

// Bare text of the message. A unary minus reports it as it stands, while binary operators go
// through Mismatch, which adds the position.
constexpr char kMismatch[] = "Error in statement: Operator/operand mismatch";

// The position is the 1-based column of the operator, not of the operand that fails to fit: in
// "'a' || 1" the text takes columns 1 to 3, a space follows, and the operator is at 5. The two
// spaces before "at" are part of the message.
std::string Mismatch(int line, int pos) {
  return Plain(rtl::Format("%s  at line %d, pos %d", {std::string(kMismatch), line, pos}));
}

// A value and its kind, as one text: "Int64 3", "Double 3.5", "Null".
std::string Shown(const Variant& v) {
  if (v.IsNull()) return "Null";
  std::string kind;
  switch (v.VarType()) {
    case rtl::varInteger:
      kind = "Integer";
      break;
    case rtl::varInt64:
      kind = "Int64";
      break;
    case rtl::varDouble:
      kind = "Double";
      break;
    case rtl::varCurrency:
      kind = "Currency";
      break;
    case rtl::varDate:
      // Dates get a fixed format so that the time part is shown even at midnight. In this format
      // mm is the month and nn the minutes.
      return "Date " + rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss", v.AsDateTime());
    case rtl::varString:
      kind = "String";
      break;
    case rtl::varOleStr:
      kind = "OleStr";
      break;
    default:
      // A byte array shows its bytes as two-digit hex and then its low bound, as in "Bytes AB CD
      // from 1". A result with the right bytes but another first index therefore fails the
      // comparison.
      if (v.IsArray()) {
        std::string bytes = "Bytes";
        for (uint8_t b : rtl::VarByteArrayToBytes(v)) bytes += rtl::Format(" %.2x", {int(b)});
        return bytes + rtl::Format(" from %d", {rtl::VarArrayLowBound(v, 1)});
      }
      kind = rtl::VarTypeAsText(v.VarType());
  }
  // The kind goes in front because many cases differ in nothing else: "Int64 3" and "Currency 3"
  // hold the same number.
  return kind + " " + v.AsString();
}

struct TValueCase {
  const char* text;
  const char* shown;
};

// One fixture serves the whole list, so the columns and their read counts carry over from case to
// case. An rtl exception becomes the shown text, which lets the remaining cases run and puts the
// message into the failure output.
void ExpectValues(TExprFixture& f, std::initializer_list<TValueCase> cases) {
  for (const TValueCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string shown;
    try {
      shown = Shown(f.Eval(c.text));
    } catch (const rtl::Exception& e) {
      shown = "raised " + e.Message();
    }
    EXPECT_EQ(shown, c.shown);
  }
}

// The message is a std::string, unlike the literals of TValueCase, because Plain and Mismatch
// build it at run time.
struct TErrorCase {
  const char* text;
  std::string message;
};

// ErrorOf parses, types and evaluates, so a case passes whichever of these stages raises the
// message. An expression that raises nothing yields "(no exception)" and fails here.
void ExpectErrors(TExprFixture& f, std::initializer_list<TErrorCase> cases) {
  for (const TErrorCase& c : cases) EXPECT_EQ(f.ErrorOf(c.text), c.message) << c.text;
}

// Typed columns of the tests, all supplied by the context's callbacks.
void AddColumns(TExprFixture& f) {
  // Both INT columns hold the 32-bit maximum, so that adding or multiplying them leaves the 32-bit
  // range.
  f.columns.Add("i", krtInt32, Variant(int32_t{2147483647}));
  f.columns.Add("j", krtInt32, Variant(int32_t{2147483647}));
  f.columns.Add("big", krtInt64, Variant(9223372036854775807LL));
  // The lowest 64-bit value is taken from numeric_limits because C++ reads a negative literal as a
  // minus applied to a positive one, and 9223372036854775808 does not fit a signed 64-bit type.
  f.columns.Add("small", krtInt64, Variant(std::numeric_limits<long long>::min()));
  // These Nulls have a declared type, so typing succeeds and the Null is first met during
  // evaluation. A literal NULL operand is refused instead.
  f.columns.Add("n", krtInt32, rtl::Null());
  f.columns.Add("m", krtInt32, rtl::Null());
  f.columns.Add("r", krtDouble, Variant(2.5));
  // Currency is scaled by 10000, so 15000 stands for 1.5; doubled it shows as 3, and divided by 3
  // as 0.5.
  f.columns.Add("amount", krtCurrency, Variant(rtl::Currency::FromScaled(15000)));
  f.columns.Add("bin", krtBlob, rtl::VarByteArrayCreate(std::vector<uint8_t>{0xAB}, 1));
  f.columns.Add("note", krtBlobMemo, Variant("note"));
  f.columns.Add("b", krtBoolean, Variant(true));
  f.columns.Add("nb", krtBoolean, rtl::Null());
  // The last day of January in a leap year: one month later there is no day 31, and the result is
  // held to 29 February.
  f.columns.Add("d", krtDate, Variant::FromDateTime(rtl::EncodeDate(2020, 1, 31)));
}

// ---- Arithmetic ----------------------------------------------------------------------------

TEST(SqlExprTest, IntegerAndFloatingArithmetic) {
  TExprFixture f;
  AddColumns(f);
  // Integer literals are Int64, so the kind follows from the operands met on the way. "0 - i - j"
  // starts from an Int64 and stays one, while "i * j" starts with two 32-bit values and becomes a
  // Double, although 4611686014132420609 would fit 64 bits.
  ExpectValues(f, {
                      // Integer division truncates toward zero; a floating operand divides.
                      {"7 / 2", "Int64 3"},
                      {"7 / 2.0", "Double 3.5"},
                      {"7.0 / 2", "Double 3.5"},
                      {"-7 / 2", "Int64 -3"},
                      {"7 / -2", "Int64 -3"},
                      {"2 * 3 + 4", "Int64 10"},
                      {"1 - 2 - 3", "Int64 -4"},
                      {"-(2 + 3) * 2", "Int64 -10"},
                      {"1 * 2.5", "Double 2.5"},
                      // An INT column and the Int64 literal: 64-bit arithmetic.
                      {"i + 1", "Int64 2147483648"},
                      // Two INT columns overflow 32 bits: the sum is computed again as a Double.
                      {"i + j", "Double 4294967294"},
                      {"i * j", "Double 4.61168601413242E18"},
                      {"0 - i - j", "Int64 -4294967294"},
                      // Int64 "+" and "-" wrap around on overflow (as designed); "*" gives a
                      // Double.
                      {"big + 1", "Int64 -9223372036854775808"},
                      {"small - 1", "Int64 9223372036854775807"},
                      {"big * 2", "Double 1.84467440737096E19"},
                      // The one quotient beyond 64 bits is a Double, not a trap.
                      {"small / -1", "Double 9.22337203685478E18"},
                      {"r * 2", "Double 5"},
                      {"amount * 2", "Currency 3"},
                      {"amount / 3", "Currency 0.5"},
                  });
}

TEST(SqlExprTest, NullOperandEndsTheEvaluation) {
  TExprFixture f;
  AddColumns(f);
  // In "2 * n / 0" the product is already Null when the divisor is reached, so no division error
  // is raised.
  ExpectValues(f, {
                      {"1 + n", "Null"},
                      {"n + 1", "Null"},
                      {"n * 2 + 1", "Null"},
                      {"-n", "Null"},
                      // A Null first factor skips the division check of later factors.
                      {"n / 0", "Null"},
                      {"2 * n / 0", "Null"},
                  });
  // The rest of the expression is not evaluated once a term is Null.
  f.columns["j"].reads = 0;
  EXPECT_EQ(Shown(f.Eval("n + j")), "Null");
  // The Value callback counts each read and Resolve does not, so typing j leaves the count at zero
  // and only an evaluation of j could raise it.
  EXPECT_EQ(f.columns["j"].reads, 0);
}

TEST(SqlExprTest, DivisionByZeroNamesTheDivisor) {
  TExprFixture f;
  AddColumns(f);
  // The message quotes the divisor as rendered from the tree, not as typed. An integer literal is
  // rendered with a leading space, hence two spaces before 0 but one before 0.0, and the spacing
  // must match exactly. In "7 / (1 - 1)" the zero appears only once the parentheses are evaluated.
  ExpectErrors(f, {
                      {"1 / 0", Plain("Division by 0.\rOperand source:  0")},
                      {"1.5 / 0.0", Plain("Division by 0.\rOperand source: 0.0")},
                      {"7 / (1 - 1)", Plain("Division by 0.\rOperand source:  ( 1 -  1)")},
                      {"r / 0", Plain("Division by 0.\rOperand source:  0")},
                  });
}

TEST(SqlExprTest, ConcatenationOfTextsAndBytes) {
  TExprFixture f;
  AddColumns(f);
  // "+" between two texts joins them just as "||" does. For bytes, the joined array must keep the
  // low bound 1.
  ExpectValues(f, {
                      {"'ab' || 'cd'", "OleStr abcd"},
                      {"'ab' + 'cd'", "OleStr abcd"},
                      {"'a' || N'b'", "OleStr ab"},
                      {"X'0102' || X'03'", "Bytes 01 02 03 from 1"},
                      {"bin || X'CD'", "Bytes AB CD from 1"},
                  });
  // Both operands must be of one family: numbers do not turn into text, and binary does not mix
  // with a text or a memo.
  ExpectErrors(f, {
                      {"1 || 'a'", Mismatch(1, 3)},
                      {"'a' || 1", Mismatch(1, 5)},
                      {"bin || note", Mismatch(1, 5)},
                      {"'xy' || bin", Mismatch(1, 6)},
                  });
}

TEST(SqlExprTest, DateTimeMovesByIntervals) {
  TExprFixture f;
  AddColumns(f);
  // Moves apply from left to right: 31 January plus a day is 1 February, and a month later 1
  // March. The 7200 seconds are two hours, which carry 23:00 over midnight into the next date.
  ExpectValues(f, {
                      {"DATE '2020-01-31' + INTERVAL '1' MONTH", "Date 2020-02-29 00:00:00"},
                      {"d + INTERVAL '1' MONTH", "Date 2020-02-29 00:00:00"},
                      {"d - INTERVAL '1' DAY", "Date 2020-01-30 00:00:00"},
                      {"TIMESTAMP '2020-01-01 23:00:00' + INTERVAL '7200' SECOND",
                       "Date 2020-01-02 01:00:00"},
                      {"d + INTERVAL '1' DAY + INTERVAL '1' MONTH", "Date 2020-03-01 00:00:00"},
                  });
  ExpectErrors(f, {
                      // A date operand needs an interval; an interval cannot come first.
                      {"DATE '2020-01-01' + 1", Mismatch(1, 19)},
                      {"INTERVAL '1' DAY + DATE '2020-01-01'", Mismatch(1, 18)},
                      {"1 + INTERVAL '1' DAY", Mismatch(1, 3)},
                  });
}

TEST(SqlExprTest, OperandTypesThatDoNotFitTheirOperator) {
  TExprFixture f;
  AddColumns(f);
  // The Boolean cases are refused by the expression itself. The value arithmetic underneath
  // accepts a Boolean operand, as VariantArithmeticByKind shows.
  ExpectErrors(f, {
                      // A unary minus on a text fails at typing, without a position.
                      {"- 'abc'", Plain(kMismatch)},
                      {"-b", Plain(kMismatch)},
                      {"'a' * 2", Mismatch(1, 5)},
                      {"2 * 'a'", Mismatch(1, 3)},
                      {"'a' - 1", Mismatch(1, 5)},
                      {"b + 1", Mismatch(1, 3)},
                      {"1 + b", Mismatch(1, 3)},
                      {"NULL + 1", Plain("Literal NULL cannot be used in this context")},
                      {"- NULL", Plain("Literal NULL cannot be used in this context")},
                  });
}

TEST(SqlExprTest, ResultTypes) {
  TExprFixture f;
  AddColumns(f);
  // These are declared types, found without evaluating, and the value may be of another kind: "i +
  // j" is typed Int64 here, yet its overflowing sum evaluates to a Double. Order matters for a
  // text and a number: "'a' + 1" keeps the type of the text, "1 + 'a'" is an integer.
  struct Case {
    const char* text;
    TkrFieldType type;
  } cases[] = {
      {"1 * 2.5", krtDouble},
      {"i * amount", krtCurrency},
      {"r * amount", krtExtended},
      {"i + j", krtInt64},
      {"i", krtInt32},
      {"'a' + 1", f.TypeOf("'a'")},
      {"'a' + 1.5", krtExtended},
      {"1 + 'a'", krtInt32},
      {"d + INTERVAL '1' DAY", krtDate},
      {"d - d", krtDouble},
      {"X'01' || X'02'", krtBlob},
  };
  for (const Case& c : cases) EXPECT_EQ(f.TypeOf(c.text), c.type) << c.text;
}

// ---- Constancy and aggregation ---------------------------------------------------------------

TEST(SqlExprTest, ConstantsAreEvaluatedOnce) {
  TExprFixture f;
  AddColumns(f);
  TkrSqlSimpleExpression& constant = f.Parse("(2 + 3) * 7");
  EXPECT_TRUE(constant.IsConstant(f.context));
  Variant v;
  constant.GetValue(f.context, v);
  EXPECT_EQ(v.AsInt64(), 35);

  // Columns and intervals are never constant; a column is read on every evaluation.
  EXPECT_FALSE(f.Parse("i + 1").IsConstant(f.context));
  EXPECT_FALSE(f.Parse("d + INTERVAL '1' DAY").IsConstant(f.context));
  TkrSqlSimpleExpression& column = f.Parse("j * 1");
  // Cleared after parsing, so that the count covers the loop alone. A value kept from the first
  // pass would leave it at 1 instead of 3.
  f.columns["j"].reads = 0;
  for (int k = 0; k < 3; ++k) column.GetValue(f.context, v);
  EXPECT_EQ(f.columns["j"].reads, 3);
}

TEST(SqlExprTest, AggregatedExpressions) {
  TExprFixture f;
  // The second flag is the answer to IsAggregated(true). In "SUM(x) + 1" one term is an aggregate,
  // which is enough for the loose answer but not for the strict one. "SUM(x) * 2" gets neither,
  // since its only term is a product and not an aggregate by itself.
  struct Case {
    const char* text;
    bool aggregated;
    bool strict;
  } cases[] = {
      {"SUM(x) * 2", false, false},      {"SUM(x) + 1", true, false},
      {"SUM(x) + COUNT(*)", true, true}, {"x + 1", false, false},
      {"COUNT(SUM(x))", true, true},
  };
  for (const Case& c : cases) {
    // Parsing is enough here: IsAggregated takes no context, so x needs no column behind it.
    TkrSqlSimpleExpression& e = f.Parse(c.text);
    EXPECT_EQ(e.IsAggregated(false), c.aggregated) << c.text;
    EXPECT_EQ(e.IsAggregated(true), c.strict) << c.text;
  }
  // The arguments of MIN to LIST hold no aggregate; COUNT's is not tested.
  EXPECT_EQ(f.ErrorOf("MAX(SUM(x))"), Plain("Aggregate functions may not be nested"));
  // The aggregate is found inside a larger argument too, not only when it is the whole argument.
  EXPECT_EQ(f.ErrorOf("LIST(1 + COUNT(*))"), Plain("Aggregate functions may not be nested"));
}

TEST(SqlExprTest, ColumnNames) {
  TExprFixture f;
  // A name passes through parentheses, so "(a)" is still a, but any operator turns the result into
  // EXPR. The names come from the tree alone, and no columns are supplied.
  struct Case {
    const char* text;
    const char* name;
  } cases[] = {{"a + b", "EXPR"},
               {"a", "a"},
               {"a * 2", "EXPR"},
               {"1", "LIT"},
               {"COUNT(*)", "COUNT()"},
               {"SUM(DISTINCT price)", "SUM(DISTINCT price)"},
               {"CASE WHEN a THEN 1 END", "CASE"},
               {"COALESCE(a, 1)", "COALESCE"},
               {"NULLIF(a, 1)", "NULLIF"},
               {"?", "PARAM"},
               {"(a)", "a"}};
  for (const Case& c : cases) EXPECT_EQ(f.Parse(c.text).GetColumnName(false), c.name) << c.text;
}

TEST(SqlExprTest, ParenthesizedSingleFactorSimplifies) {
  TExprFixture f;
  TkrSqlSimpleExpression& e = f.Parse("(5) * 2");
  // The parenthesis must be there at first, or the literal found after Simplify would prove
  // nothing.
  ASSERT_TRUE(e.Term(0)->Factor(0)->Is<TkrSqlFacCond>());
  EXPECT_TRUE(e.Simplify());
  EXPECT_TRUE(e.Term(0)->Factor(0)->Is<TkrSqlFacLit>());
  // The result tells whether the tree changed, so a second pass with nothing left to do answers
  // false.
  EXPECT_FALSE(e.Simplify());
  // A negated parenthesis keeps its parentheses.
  TkrSqlSimpleExpression& negated = f.Parse("-(5) * 2");
  EXPECT_FALSE(negated.Simplify());
  Variant v;
  negated.GetDataType(f.context);
  negated.GetValue(f.context, v);
  EXPECT_EQ(v.AsInt64(), -10);
}

// ---- Structure -----------------------------------------------------------------------------

TEST(SqlExprTest, OperatorsAndTokensOfTermsAndFactors) {
  TExprFixture f;
  // "||" has the same rank as "+" and "-", so the four operands form one flat list of terms
  // instead of a nested tree.
  TkrSqlSimpleExpression& e = f.Parse("a - b || c + d");
  ASSERT_EQ(e.TermCount(), 4);
  // Each term carries the operator written before it. The first has none and reports Plus, so only
  // its null token tells it from a term with a written "+".
  const TkrSqlAddOp ops[] = {krSqlAddOpPlus, krSqlAddOpMinus, krSqlAddOpConcat, krSqlAddOpPlus};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e.Term(i)->AddOperator(), ops[i]) << i;
  EXPECT_EQ(e.Term(0)->OperatorToken(), nullptr);
  EXPECT_NE(e.Term(1)->OperatorToken(), nullptr);

  TkrSqlSimpleExpression& t = f.Parse("-x * y / z");
  ASSERT_EQ(t.TermCount(), 1);
  TkrSqlTerm& term = *t.Term(0);
  ASSERT_EQ(term.FactorCount(), 3);
  // The leading minus belongs to the first factor, not to the term, and so x is negated before it
  // is multiplied.
  EXPECT_TRUE(term.Factor(0)->Negated());
  EXPECT_EQ(term.Factor(0)->MulOperator(), krSqlMulOpMultiply);
  EXPECT_EQ(term.Factor(0)->OperatorToken(), nullptr);
  EXPECT_EQ(term.Factor(1)->MulOperator(), krSqlMulOpMultiply);
  EXPECT_NE(term.Factor(1)->OperatorToken(), nullptr);
  EXPECT_EQ(term.Factor(2)->MulOperator(), krSqlMulOpDivide);
}

TEST(SqlExprTest, FactorKinds) {
  TExprFixture f;
  // A call such as f(1) yields the same node class as a plain column, so the class alone does not
  // tell them apart.
  struct Case {
    const char* text;
    TkrSqlNodeClass cls;
  } cases[] = {
      {"1", TkrSqlFacLit::StaticClassInfo()},
      {"a", TkrSqlFacColumn::StaticClassInfo()},
      {"f(1)", TkrSqlFacColumn::StaticClassInfo()},
      {"COUNT(*)", TkrSqlFacAgg::StaticClassInfo()},
      {"(1)", TkrSqlFacCond::StaticClassInfo()},
      {"?", TkrSqlFacParm::StaticClassInfo()},
      {"CASE WHEN a THEN 1 END", TkrSqlFacFunc::StaticClassInfo()},
      {"COALESCE(a, 1)", TkrSqlFacFunc::StaticClassInfo()},
      {"NULLIF(a, 1)", TkrSqlFacFunc::StaticClassInfo()},
  };
  for (const Case& c : cases) {
    TkrSqlFac* factor = f.Parse(c.text).SingleFactor();
    ASSERT_NE(factor, nullptr) << c.text;
    EXPECT_EQ(factor->ClassType(), c.cls) << c.text;
    // A parameter is the one kind here that may lack a child node.
    EXPECT_TRUE(factor->Is<TkrSqlFacParm>() || factor->Child() != nullptr) << c.text;
  }
  EXPECT_EQ(f.ErrorOf(":p"), Plain("Invalid factor"));
  // Parameters are numbered in order of appearance; without parameter values they cannot be
  // typed.
  TkrSqlSimpleExpression& params = f.Parse("? + ? * ?");
  // The number of each parameter is written into the SQL text as a comment, starting from 0.
  EXPECT_EQ(rtl::WideToAnsi(params.GetSqlText()), " ? /* 0 */ +  ? /* 1 */ *  ? /* 2 */");
  // rfind with start 0 finds a match only at the beginning, so this tests a prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(sqltest::MessageOf([&] {
              params.GetDataType(f.context);
            }).rfind("Exception: No parameter values specified for query.", 0),
            0u);
}

// ---- A long expression ---------------------------------------------------------------------

TEST(SqlExprTest, TenThousandTermsEvaluate) {
  TExprFixture f;
  std::string text = "1";
  // Starts at 1 because the text already holds the first term: 9999 additions make 10000 terms.
  for (int i = 1; i < 10000; ++i) text += "+1";
  TkrSqlSimpleExpression& e = f.Parse(text);
  ASSERT_EQ(e.TermCount(), 10000);
  EXPECT_EQ(e.GetDataType(f.context), krtInt64);
  Variant v;
  e.GetValue(f.context, v);
  EXPECT_EQ(v.AsInt64(), 10000);
  // The walks are flat too: text, copy, equality and the stream.
  TkrSqlNodePtr copy = e.Clone(f.statement.get());
  EXPECT_TRUE(copy->Equals(&e));
  const std::string bytes = krSqlSaveTree(e);
  EXPECT_TRUE(krSqlLoadTree(bytes, f.statement.get())->Equals(&e));
  // Each term is rendered as a space and a digit, and each of the 9999 joins as " + ": 20000 +
  // 29997 = 49997 characters.
  EXPECT_EQ(rtl::WideToAnsi(e.GetSqlText()).size(), 10000 * 2 + 9999 * 3u);
}

TEST(SqlExprTest, DeepParenthesesAreRefusedOrBuiltWithoutCrash) {
  // Either outcome passes at each depth: a message that contains "error", or the value 2. No limit
  // is fixed, so the parser may change where it gives up.
  for (int depth : {10, 60, 400, 2000}) {
    TExprFixture f;
    const std::string text = std::string(depth, '(') + "1" + std::string(depth, ')') + " + 1";
    const std::string error = f.ErrorOf(text);
    if (error != "(no exception)")
      EXPECT_NE(error.find("error"), std::string::npos) << depth << ": " << error;
    else
      EXPECT_EQ(f.Eval(text).AsInt64(), 2) << depth;
  }
}

// ---- The value arithmetic on its own ---------------------------------------------------------

TEST(SqlExprTest, VariantArithmeticByKind) {
  // Results widen when the operand type is too small: 30000 + 30000 exceeds 16 bits and becomes an
  // Integer, and the lowest 32-bit value divided by -1 becomes an Int64. True counts as -1, so
  // adding 1 gives 0. The difference of two date-times is a Double number of days.
  struct Case {
    Variant a;
    Variant b;
    TkrSqlArithOp op;
    const char* shown;
  } cases[] = {
      {Variant(int16_t{30000}), Variant(int16_t{30000}), TkrSqlArithOp::Add, "Integer 60000"},
      {Variant(int32_t{-2147483647 - 1}), Variant(int32_t{-1}), TkrSqlArithOp::IntDivide,
       "Int64 2147483648"},
      {Variant(int32_t{7}), Variant(int32_t{2}), TkrSqlArithOp::Divide, "Double 3.5"},
      {Variant(true), Variant(int32_t{1}), TkrSqlArithOp::Add, "Integer 0"},
      {Variant(uint32_t{4000000000u}), Variant(int32_t{1}), TkrSqlArithOp::Add, "Int64 4000000001"},
      {Variant("2"), Variant(int32_t{3}), TkrSqlArithOp::Multiply, "Double 6"},
      {Variant("ab"), Variant(u"cd"), TkrSqlArithOp::Add, "OleStr abcd"},
      {Variant(rtl::Currency::FromScaled(10000)), Variant(0.5), TkrSqlArithOp::Add, "Currency 1.5"},
      {Variant::FromDateTime(10.0), Variant::FromDateTime(4.0), TkrSqlArithOp::Subtract,
       "Double 6"},
      {rtl::Null(), Variant(int32_t{1}), TkrSqlArithOp::Add, "Null"},
      {Variant(int32_t{1}), rtl::Null(), TkrSqlArithOp::Multiply, "Null"},
  };
  for (Case& c : cases) {
    // The arithmetic leaves its result in the first argument, so it works on a copy.
    Variant v = c.a;
    krSqlVariantArith(v, c.b, c.op);
    EXPECT_EQ(Shown(v), c.shown) << c.shown;
  }
  Variant v(int32_t{-2147483647 - 1});
  krSqlVariantNegate(v);
  EXPECT_EQ(Shown(v), "Int64 2147483648");
  // Unlike the 32-bit case there is no wider integer to move to, so negating the lowest Int64
  // wraps around to the same value.
  v = Variant(std::numeric_limits<long long>::min());
  krSqlVariantNegate(v);
  EXPECT_EQ(Shown(v), "Int64 -9223372036854775808");
}

}  // namespace
