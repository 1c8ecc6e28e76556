// CASE, COALESCE and NULLIF; the aggregate node; round trips of expressions through their
// text and through the statement-tree stream.
#include <gtest/gtest.h>

#include <string>

#include "engine/sql/expressions/krsqlAggregate.h"
#include "engine/sql/expressions/krsqlCaseForms.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "tests/engine/sql/krsqlExprTestSupport.h"

namespace {

using namespace kr;
using rtl::Variant;
using sqltest::Plain;
using sqltest::TExprFixture;

// Supplies the columns the expressions read: a small number, a zero, two Nulls, the three truth
// values, a double and a text. There are two Null columns so that a Null operand can meet a Null
// under another name, as in CASE n WHEN m.
struct TFormsFixture : TExprFixture {
  TFormsFixture() {
    columns.Add("x", krtInt32, Variant(int32_t{1}));
    columns.Add("zero", krtInt32, Variant(int32_t{0}));
    columns.Add("n", krtInt32, rtl::Null());
    columns.Add("m", krtInt32, rtl::Null());
    columns.Add("t", krtBoolean, Variant(true));
    columns.Add("f", krtBoolean, Variant(false));
    columns.Add("u", krtBoolean, rtl::Null());
    columns.Add("r", krtDouble, Variant(1.5));
    columns.Add("s", krtNullString, Variant("text"));
  }
  // Folds the outcome of an evaluation into one string, so that a table row needs a single
  // comparison. A raised rtl::Exception becomes "raised ..." and fails just its own row, with the
  // message visible, while the loop goes on. A text value 'Null' could not be told from a real
  // Null.
  std::string Shown(std::string_view text) {
    try {
      const Variant v = Eval(text);
      return v.IsNull() ? "Null" : v.AsString();
    } catch (const rtl::Exception& e) {
      return "raised " + e.Message();
    }
  }
};

TEST(SqlExprFormsTest, CaseValues) {
  TFormsFixture f;
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      // Searched: the first True condition; Unknown and False go on.
      {"CASE WHEN t THEN 1 ELSE 2 END", "1"},
      {"CASE WHEN u THEN 1 ELSE 2 END", "2"},
      {"CASE WHEN f THEN 'a' END", "Null"},
      {"CASE WHEN f THEN 1 WHEN t THEN 2 WHEN t THEN 3 END", "2"},
      {"CASE WHEN t THEN NULL ELSE 2 END", "Null"},
      // Simple: the operand once, compared with each WHEN value in order.
      {"CASE x WHEN 1 THEN 'one' WHEN 1 THEN 'again' END", "one"},
      {"CASE x WHEN 2 THEN 'two' ELSE 'other' END", "other"},
      {"CASE x WHEN 2 THEN 'two' END", "Null"},
      // A Null operand equals only a Null WHEN value.
      {"CASE n WHEN x THEN 'x' WHEN m THEN 'null' ELSE 'else' END", "null"},
      {"CASE n WHEN x THEN 'x' ELSE 'else' END", "else"},
      {"CASE x WHEN n THEN 'null' ELSE 'else' END", "else"},
      {"CASE x + 1 WHEN 2 THEN r * 2 END", "3"},
  };
  // The last row shows operand and result both being computed: x + 1 is 2 and matches WHEN 2, then
  // r * 2 is 1.5 * 2, shown as "3".
  for (const Case& c : cases) EXPECT_EQ(f.Shown(c.text), c.shown) << c.text;
}

TEST(SqlExprFormsTest, CaseTypes) {
  TFormsFixture f;
  // The type comes from the branches together, not from the one taken: t is True and picks the
  // integer 1, yet the double r in ELSE makes the whole CASE a double.
  EXPECT_EQ(f.TypeOf("CASE WHEN t THEN 1 ELSE r END"), krtDouble);
  // THEN NULL takes no part in typing.
  EXPECT_EQ(f.TypeOf("CASE WHEN t THEN NULL ELSE x END"), krtInt32);
  // With NULL as the only result there is no branch left to give a type, and the CASE falls back
  // to Boolean.
  EXPECT_EQ(f.TypeOf("CASE WHEN t THEN NULL END"), krtBoolean);
  // An integer and a text have no common type, so asking for the type already raises, before any
  // condition is evaluated.
  EXPECT_EQ(sqltest::MessageOf([&] { f.TypeOf("CASE WHEN t THEN x ELSE s END"); }),
            Plain("Error: Type mismatch between cases in CASE statement"));
  // The WHEN values are typed with the CASE, so that their errors show while binding.
  EXPECT_EQ(sqltest::MessageOf([&] { f.TypeOf("CASE x WHEN - 'a' THEN 1 END"); }),
            Plain("Error in statement: Operator/operand mismatch"));
}

TEST(SqlExprFormsTest, CoalesceAndNullIf) {
  TFormsFixture f;
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"COALESCE(n, 5)", "5"},        {"COALESCE(n, m)", "Null"},
      {"COALESCE(x, 1 / zero)", "1"},  // the second operand is never evaluated
      {"COALESCE(n, m, x)", "1"},     {"NULLIF(1, 1)", "Null"},
      {"NULLIF(1, 2)", "1"},          {"NULLIF(n, 1)", "Null"},
      {"NULLIF(1, n)", "1"},          {"NULLIF('a', 'A')", "a"},
      {"NULLIF(x, 1.0)", "Null"},
  };
  // NULLIF gives its first operand unless the two are equal. A Null on either side is no match:
  // NULLIF(1, n) stays 1, and NULLIF(n, 1) is Null only because n is. Texts compare with case,
  // while 1 and 1.0 are equal across their types.
  for (const Case& c : cases) EXPECT_EQ(f.Shown(c.text), c.shown) << c.text;
  EXPECT_EQ(f.TypeOf("COALESCE(x, x)"), krtInt32);
  // The common type does not depend on the order of the operands: integer with double gives double
  // both ways round.
  EXPECT_EQ(f.TypeOf("COALESCE(x, r)"), krtDouble);
  EXPECT_EQ(f.TypeOf("COALESCE(r, x)"), krtDouble);
  // NULLIF yields its first operand or Null, so the second operand's type has no influence: x is
  // Int32 and the result stays Int32 beside a double.
  EXPECT_EQ(f.TypeOf("NULLIF(x, r)"), krtInt32);
}

TEST(SqlExprFormsTest, CaseStructure) {
  TFormsFixture f;
  // Digs the CASE node out of an expression that consists of a single factor. The node stays part
  // of the parsed tree, so callers only borrow the pointer.
  auto caseOf = [&](std::string_view text) {
    auto* factor = krSqlNodeAs<TkrSqlFacFunc>(f.Parse(text).SingleFactor());
    return krSqlNodeAs<TkrSqlsfCase>(factor->Function());
  };
  TkrSqlsfCase* simple = caseOf("CASE x WHEN 1 THEN NULL END");
  ASSERT_NE(simple->Operand(), nullptr);
  ASSERT_NE(simple->SimpleClauses(), nullptr);
  // The two forms exclude each other: a simple CASE has an operand and simple clauses, a searched
  // one has neither and fills the searched clauses instead.
  EXPECT_EQ(simple->SearchedClauses(), nullptr);
  ASSERT_EQ(simple->SimpleClauses()->Count(), 1);
  // THEN NULL is kept as a missing result, not as a literal node, so code that walks the clauses
  // has to expect a null pointer here.
  EXPECT_EQ(simple->SimpleClauses()->Clause(0)->Result(), nullptr);
  EXPECT_EQ(simple->ElseValue(), nullptr);
  // ELSE NULL leaves the ELSE value empty, as no ELSE does.
  TkrSqlsfCase* searched = caseOf("CASE WHEN t THEN 1 WHEN f THEN 2 ELSE NULL END");
  EXPECT_EQ(searched->Operand(), nullptr);
  ASSERT_NE(searched->SearchedClauses(), nullptr);
  EXPECT_EQ(searched->SearchedClauses()->Count(), 2);
  EXPECT_EQ(searched->ElseValue(), nullptr);
  // Since both spellings leave the same empty ELSE value, the trees compare equal.
  EXPECT_TRUE(searched->Equals(caseOf("CASE WHEN t THEN 1 WHEN f THEN 2 END")));
}

TEST(SqlExprFormsTest, AggregateNode) {
  TFormsFixture f;
  auto aggregateOf = [&](std::string_view text) {
    auto* factor = krSqlNodeAs<TkrSqlFacAgg>(f.Parse(text).SingleFactor());
    return factor->Aggregate();
  };
  struct Case {
    const char* text;
    TkrSqlAggregateKind kind;
    bool distinct;
    bool argument;
    // The text is a normalized form, not the source: it starts with a space and writes ALL out
    // where the source left it off, so MAX(x) becomes " MAX( ALL x)". The two spaces in "x *  2"
    // are the operator's own and the one that leads the operand.
    const char* sql;
  } cases[] = {
      {"COUNT(*)", krSqlAggCount, false, false, " COUNT(*)"},
      {"COUNT(DISTINCT x)", krSqlAggCount, true, true, " COUNT( DISTINCT x)"},
      {"MIN(ALL x)", krSqlAggMin, false, true, " MIN( ALL x)"},
      {"MAX(x)", krSqlAggMax, false, true, " MAX( ALL x)"},
      {"SUM(x * 2)", krSqlAggSum, false, true, " SUM( ALL x *  2)"},
      {"AVG(x)", krSqlAggAvg, false, true, " AVG( ALL x)"},
      {"MED(x)", krSqlAggMed, false, true, " MED( ALL x)"},
      {"STD(x)", krSqlAggStd, false, true, " STD( ALL x)"},
      {"LIST(DISTINCT s)", krSqlAggList, true, true, " LIST( DISTINCT s)"},
      {"COUNT(SUM(x))", krSqlAggCount, false, true, " COUNT( ALL SUM( ALL x))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TkrSqlAggregate* a = aggregateOf(c.text);
    EXPECT_EQ(a->Kind(), c.kind);
    EXPECT_EQ(a->Distinct(), c.distinct);
    // COUNT(*) is the row without an argument node, so Argument() must be tested before use.
    EXPECT_EQ(a->Argument() != nullptr, c.argument);
    EXPECT_EQ(rtl::WideToAnsi(a->GetSqlText()), c.sql);
  }
  // Result types by kind and argument type.
  EXPECT_EQ(aggregateOf("COUNT(r)")->GetDataType(f.context), krtInt64);
  EXPECT_EQ(aggregateOf("SUM(x)")->GetDataType(f.context), krtInt64);
  EXPECT_EQ(aggregateOf("AVG(x)")->GetDataType(f.context), krtInt32);
  EXPECT_EQ(aggregateOf("SUM(r)")->GetDataType(f.context), krtDouble);
  EXPECT_EQ(aggregateOf("LIST(s)")->GetDataType(f.context), krtNullString);
  EXPECT_EQ(sqltest::MessageOf([&] { aggregateOf("LIST(x)")->GetDataType(f.context); }),
            "EkrSqlException: KarviDB: The LIST aggregate function expects an argument of "
            "character type [no error code]");
  // Without a query feeding it, its value is the integer 0.
  Variant v;
  aggregateOf("SUM(x)")->GetValue(v);
  EXPECT_EQ(v.AsInteger(), 0);
}

// ---- Round trips ---------------------------------------------------------------------------

// Every production of value expressions, and every kind of factor that can be stored.
constexpr const char* kCorpus[] = {
    "a - b - c",
    "a || b + c",
    "-x * y / 2",
    "a - -1",
    "(a + b) * -c",
    "-(a) * 2",
    "t.*",
    "db.t.c",
    "\"t\".\"c\" + \"my col\"",
    "\"ABS\" + ABS(-1) + USER",
    "f()",
    "f(1, 'a', b.c, g(h()))",
    "s.f(x)",
    "COUNT(*) + COUNT(DISTINCT x) + COUNT(ALL x + 1)",
    "MIN(x) || MAX(DISTINCT y)",
    "SUM(a * b) / AVG(c) - MED(d) + STD(e)",
    "LIST(DISTINCT name)",
    "COUNT(SUM(x))",
    "CASE x WHEN 1 THEN NULL END",
    "CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'c' END",
    "CASE WHEN a THEN 1 WHEN b THEN 2 ELSE NULL END",
    "CASE WHEN a THEN x * 2 END + 1",
    "COALESCE(a, b, 1)",
    "NULLIF(a, 'b') || 'c'",
    "1 + 2.5 + 1E3",
    "'O''Neil' || N'x'",
    "X'0A1B' || X'FF'",
    "DATE '2020-01-31' + INTERVAL '1' MONTH",
    "TIMESTAMP '2020-01-01 10:00:00' - INTERVAL '7200' SECOND",
};

TEST(SqlExprFormsTest, TextRoundTrips) {
  TFormsFixture f;
  for (const char* text : kCorpus) {
    SCOPED_TRACE(text);
    // This reference is used again after the next Parse call, so the fixture has to keep earlier
    // trees alive when it parses another text.
    TkrSqlSimpleExpression& first = f.Parse(text);
    const std::string sql = rtl::WideToAnsi(first.GetSqlText());
    TkrSqlSimpleExpression& second = f.Parse(sql);
    // Trees are compared, not the source with its text, because the text may differ from what was
    // typed: "f()" is written as " f" and still means the same reference.
    EXPECT_TRUE(second.Equals(&first)) << sql;
    // Writing the second tree must give the same text again, so that repeated saving and parsing
    // does not let an expression drift.
    EXPECT_EQ(rtl::WideToAnsi(second.GetSqlText()), sql);
  }
  // Parameters have a text (their numbers), though no stream form.
  TkrSqlSimpleExpression& params = f.Parse("? * 2 + ?");
  EXPECT_TRUE(f.Parse(rtl::WideToAnsi(params.GetSqlText())).Equals(&params));
}

TEST(SqlExprFormsTest, StreamRoundTripsAndCopies) {
  TFormsFixture f;
  for (const char* text : kCorpus) {
    SCOPED_TRACE(text);
    TkrSqlSimpleExpression& e = f.Parse(text);
    TkrSqlNodePtr loaded = krSqlLoadTree(krSqlSaveTree(e), f.statement.get());
    ASSERT_TRUE(loaded->Is<TkrSqlSimpleExpression>());
    // This holds for "db.t.c" too, whose database name is lost in the stream, so Equals has to
    // disregard that qualifier.
    EXPECT_TRUE(loaded->Equals(&e));
    // The stream form keeps no database qualifier.
    if (std::string_view(text) != "db.t.c") {
      // The text is compared as well because it can show differences that Equals passes over.
      EXPECT_EQ(loaded->GetSqlText(), e.GetSqlText());
    }
    TkrSqlNodePtr copy = e.Clone(f.statement.get());
    EXPECT_TRUE(copy->Equals(&e));
    // Asked in both directions, since a comparison that looks only at what its own side has could
    // succeed one way and fail the other.
    EXPECT_TRUE(e.Equals(copy.get()));
  }
  TkrSqlSimpleExpression& params = f.Parse("? + 1");
  // The refusal comes while saving, so no stream with a parameter in it is produced. The message
  // speaks of :-style references, but a plain ? gets it too.
  EXPECT_EQ(sqltest::MessageOf([&] { krSqlSaveTree(params); }),
            Plain(":-style parameter references cannot be streamed"));
}

TEST(SqlExprFormsTest, DamagedStreamsAreRefused) {
  TFormsFixture f;
  // One expression that brings several node kinds into the stream: a simple CASE without ELSE,
  // literals, columns, an operator and an aggregate without argument.
  const std::string good = krSqlSaveTree(f.Parse("CASE x WHEN 1 THEN a * 2 END + COUNT(*)"));
  // Every shorter stream and every single changed byte is refused or read, never a crash.
  for (size_t n = 0; n < good.size(); ++n) {
    const std::string cut = good.substr(0, n);
    // The lengths run from the empty stream to one byte short of the whole. Each must raise, since
    // a cut stream never holds the complete tree.
    EXPECT_NE(sqltest::MessageOf([&] { krSqlLoadTree(cut, f.statement.get()); }), "(no exception)")
        << n;
  }
  for (size_t i = 0; i < good.size(); ++i)
    for (uint8_t b : {uint8_t{0}, uint8_t{0x7F}, uint8_t{0xFF}}) {
      // Starts from the intact stream each time, so that at most one byte differs per attempt.
      std::string bad = good;
      bad[i] = static_cast<char>(b);
      // The outcome is left unchecked on purpose: a changed byte may still form a readable stream,
      // or may equal the byte it replaces. The test only asks that loading returns or raises.
      sqltest::MessageOf([&] { krSqlLoadTree(bad, f.statement.get()); });
    }
}

}  // namespace
