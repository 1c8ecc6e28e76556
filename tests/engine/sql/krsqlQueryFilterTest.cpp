// The filter road of a query statement: a condition wrapped into "SELECT * FROM x WHERE ...;"
// is asked whether it can serve as a filter, prepared as one and evaluated per record through
// the context's column callbacks, without a database and without the table "x"; statements
// of the wrong shape are refused with their messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "tests/engine/sql/krsqlQueryTestSupport.h"

namespace {

using namespace kr;
using rtl::Variant;
using sqltest::MessageOf;
using sqltest::Plain;
using sqltest::TQueryFixture;

constexpr uint8_t kUnknown = 0, kFalse = 1, kTrue = 2;

// Integer a and text s, set per record.
struct TFilterFixture : TQueryFixture {
  TFilterFixture() {
    columns.Add("a", krtInt32, rtl::Null());
    columns.Add("s", krtNullString, rtl::Null(), 10);
  }
};

TEST(SqlQueryFilterTest, WhereIsEvaluatedPerRecordThroughTheColumnCallbacks) {
  TFilterFixture f;
  TkrSqlTableExp& q = f.Filter("a > 1");
  ASSERT_NE(q.SimpleSelect(), nullptr);
  EXPECT_EQ(q.Database(), nullptr);
  EXPECT_TRUE(q.CanServeAsFilter());
  q.PrepareFilter(f.context);
  struct TCase {
    Variant a;
    uint8_t truth;
  } const cases[] = {{Variant(2), kTrue},
                     {Variant(1), kFalse},
                     {rtl::Null(), kUnknown},
                     {Variant(-5), kFalse},
                     {Variant(100), kTrue}};
  int reads = 0;
  for (const TCase& c : cases) {
    f.columns["a"].value = c.a;
    EXPECT_EQ(q.EvaluateFilter(f.context), c.truth) << c.a.AsString();
    // Every record is read afresh: nothing of the last record is kept.
    EXPECT_EQ(f.columns["a"].reads, ++reads);
  }
  EXPECT_EQ(f.columns["s"].reads, 0);
}

// A check rejects only False, a filter accepts only True: the three truths and the values the
// column calculator reads come out of the same statement.
TEST(SqlQueryFilterTest, ConditionsOfSeveralColumnsAndTheirValues) {
  TFilterFixture f;
  struct TCase {
    const char* condition;
    Variant a, s;
    uint8_t truth;
  } const cases[] = {
      {"a > 1 AND s = 'x'", Variant(2), Variant("x"), kTrue},
      {"a > 1 AND s = 'x'", Variant(2), rtl::Null(), kUnknown},
      {"a > 1 AND s = 'x'", Variant(0), rtl::Null(), kFalse},
      {"a > 1 OR s IS NULL", Variant(0), rtl::Null(), kTrue},
      {"NOT (a BETWEEN 1 AND 3)", Variant(2), rtl::Null(), kFalse},
      {"s LIKE 'ab%'", Variant(0), Variant("abc"), kTrue},
      {"a IN (1, 2, 3)", Variant(4), rtl::Null(), kFalse},
      {"ABS(a) = 3", Variant(-3), rtl::Null(), kTrue},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.condition);
    f.columns["a"].value = c.a;
    f.columns["s"].value = c.s;
    TkrSqlTableExp& q = f.Filter(c.condition);
    ASSERT_TRUE(q.CanServeAsFilter());
    q.PrepareFilter(f.context);
    EXPECT_EQ(q.EvaluateFilter(f.context), c.truth);
  }
  // The value of a bare expression, and of a comparison.
  f.columns["a"].value = Variant(41);
  Variant v;
  f.Filter("a + 1").GetFilterValue(f.context, v);
  EXPECT_EQ(v.AsInt64(), 42);
  f.Filter("a = 41").GetFilterValue(f.context, v);
  EXPECT_TRUE(v.AsBoolean());
  f.columns["a"].value = rtl::Null();
  f.Filter("a = 41").GetFilterValue(f.context, v);
  EXPECT_TRUE(v.IsNull());
}

// A name that is neither a column of the record nor anything else is refused by the filter's
// preparation, before any record, wherever it stands in the condition, and by the evaluation,
// with the position in the wrapped text.
TEST(SqlQueryFilterTest, AnUnknownColumnIsRefusedByPreparationAndEvaluation) {
  TFilterFixture f;
  struct TCase {
    const char* condition;
    int pos;
  } const cases[] = {
      {"a > 1 AND b > 1", 33},
      {"b IS NULL", 23},
      {"ABS(b) > 1", 27},
      {"a IN (1, b)", 32},
      {"a > 1 OR NOT b", 36},
      {"a = COALESCE(b, 1)", 36},
      {"b", 23},
      {"s LIKE 'x' AND ABS(b) IS NULL", 42},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.condition);
    TkrSqlTableExp& q = f.Filter(c.condition);
    EXPECT_TRUE(q.CanServeAsFilter());
    const std::string expected =
        Plain(rtl::Format("Error in statement: Unable to resolve the identifier \"b\" at line 1, "
                          "pos %d",
                          {c.pos}));
    EXPECT_EQ(MessageOf([&] { q.PrepareFilter(f.context); }), expected);
    EXPECT_EQ(MessageOf([&] { q.EvaluateFilter(f.context); }), expected);
  }
  // Names inside a sub-query are its own tables' and are left to it.
  EXPECT_EQ(
      MessageOf([&] { f.Filter("a > 1 OR EXISTS (SELECT b FROM u)").PrepareFilter(f.context); }),
      "(no exception)");
}

// Statements of the wrong shape: what CanServeAsFilter answers and what EvaluateFilter and
// GetFilterValue raise.
TEST(SqlQueryFilterTest, StatementsOfOtherShapesAreRefused) {
  TFilterFixture f;
  struct TCase {
    const char* text;
    const char* message;  // of EvaluateFilter and GetFilterValue
  } const cases[] = {
      {"SELECT * FROM x WHERE a > 1 UNION SELECT * FROM y WHERE a > 2",
       "Set operations are not supported in this context"},
      {"SELECT * FROM x WHERE a > 1 EXCEPT ALL SELECT * FROM y",
       "Set operations are not supported in this context"},
      {"x JOIN y ON a > 1", "Only simple SELECTs are supported in SQL filters"},
      {"(x JOIN y ON a > 1)", "Only simple SELECTs are supported in SQL filters"},
      {"(SELECT * FROM x WHERE a > 1)", "Only SELECT is allowed in SQL filter expressions"},
      {"SELECT * FROM x", "No WHERE clause in SQL expression"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    TkrSqlTableExp& q = f.Query(c.text);
    EXPECT_FALSE(q.CanServeAsFilter());
    EXPECT_EQ(MessageOf([&] { q.EvaluateFilter(f.context); }), Plain(c.message));
    Variant v;
    EXPECT_EQ(MessageOf([&] { q.GetFilterValue(f.context, v); }), Plain(c.message));
  }
  // INTERSECT operands are not looked at: the first primary answers.
  TkrSqlTableExp& q = f.Query("SELECT * FROM x WHERE a > 1 INTERSECT SELECT * FROM y");
  EXPECT_TRUE(q.CanServeAsFilter());
  f.columns["a"].value = Variant(2);
  EXPECT_EQ(q.EvaluateFilter(f.context), kTrue);
}

// A predicate that cannot be checked on its own keeps the statement from serving as a filter.
TEST(SqlQueryFilterTest, APredicateThatIsNotSelfContainedIsNoFilter) {
  TFilterFixture f;
  // The type of a column is known only once a record's columns are at hand.
  EXPECT_FALSE(f.Filter("a IS UNKNOWN").CanServeAsFilter());
  EXPECT_FALSE(f.Filter("a > 1 OR a IS UNKNOWN").CanServeAsFilter());
  EXPECT_TRUE(f.Filter("a IS NULL").CanServeAsFilter());
  EXPECT_TRUE(f.Filter("TRUE IS UNKNOWN").CanServeAsFilter());
}

// The statement's tree for the filter: the non-join part's one term and primary lead to the
// SELECT with FROM x and the condition, and resolving a column there answers nothing rather
// than opening "x".
TEST(SqlQueryFilterTest, TheWrappedStatementIsASimpleSelect) {
  TFilterFixture f;
  TkrSqlTableExp& q = f.Filter("a > 1");
  EXPECT_EQ(q.OperandCount(), 0);
  EXPECT_EQ(q.JoinedTable(), nullptr);
  EXPECT_EQ(q.NestedTableExp(), nullptr);
  TkrSqlSELECT* select = q.SimpleSelect();
  ASSERT_NE(select, nullptr);
  ASSERT_NE(select->WhereCondition(), nullptr);
  EXPECT_EQ(rtl::WideToAnsi(select->WhereCondition()->GetSqlText()), " a > 1");
  EXPECT_FALSE(select->IsNestedQuery());
  uint8_t outer = 0;
  EXPECT_EQ(select->ResolveColumn(f.context, 0, "", "a", "", nullptr, 0, outer, false), nullptr);
  EXPECT_EQ(select->ResolveColumn(f.context, 0, "x", "a", "", nullptr, 0, outer, false), nullptr);
  EXPECT_EQ(outer, 0);
  EXPECT_EQ(MessageOf([&] {
              select->ResolveColumn(f.context, 0, "x", "a", " at line 1, pos 2", nullptr, 0, outer,
                                    true);
            }),
            Plain("Error in statement: Unknown column: x.a at line 1, pos 2"));
}

// A query inside a condition is nested and a sub-query operand; its column lookup asks the
// enclosing query, which resolves nothing while unbound, and nothing is raised.
TEST(SqlQueryFilterTest, NestedQueriesAskTheEnclosingQuery) {
  TFilterFixture f;
  struct TFind {
    std::vector<TkrSqlSELECT*> found;
    static void Visit(void* self, TkrSqlNode* node, void*) {
      if (node->Is<TkrSqlSELECT>())
        static_cast<TFind*>(self)->found.push_back(static_cast<TkrSqlSELECT*>(node));
    }
  };
  for (const char* condition :
       {"a IN (SELECT b FROM u WHERE c = a)", "EXISTS (SELECT * FROM u)",
        "a > ALL (SELECT b FROM u)", "a = (SELECT MAX(b) FROM u)", "a MATCH (SELECT b FROM u)"}) {
    SCOPED_TRACE(condition);
    TkrSqlTableExp& q = f.Filter(condition);
    TFind find;
    q.ForEachNode(&TFind::Visit, &find, nullptr, true);
    ASSERT_EQ(find.found.size(), 2u);
    TkrSqlSELECT& outer = *find.found[0];
    TkrSqlSELECT& inner = *find.found[1];
    EXPECT_FALSE(outer.IsNestedQuery());
    EXPECT_FALSE(outer.IsSubqueryOperand());
    EXPECT_TRUE(inner.IsNestedQuery());
    EXPECT_TRUE(inner.IsSubqueryOperand());
    uint8_t outerRef = 0;
    EXPECT_EQ(inner.ResolveColumn(f.context, 0, "", "a", "", nullptr, 0, outerRef, false), nullptr);
    EXPECT_EQ(outerRef, 0);
    EXPECT_FALSE(inner.IsCorrelated());
  }
}

}  // namespace
