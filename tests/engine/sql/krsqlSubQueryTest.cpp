// Sub-queries: the three-valued answers of ALL and ANY, and queries with IN, EXISTS, UNIQUE,
// MATCH, ALL/ANY and scalar sub-queries, correlated or not, run through the SQL engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/sql/expressions/krsqlSubQuery.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;
using rtl::Variant;

// 'T', 'F' or 'U' for a True, False or Null answer.
char Answer(const Variant& v) {
  if (v.IsNull()) return 'U';
  return v.AsBoolean() ? 'T' : 'F';
}

TEST(SqlSubQueryTest, QuantifiedComparisonIsThreeValued) {
  const Variant null = Variant::NullValue();
  const Variant one(int32_t{1}), two(int32_t{2}), five(int32_t{5}), seven(int32_t{7});
  struct Case {
    bool all;
    TkrSqlRelOp op;
    Variant tested;
    std::vector<Variant> rows;
    char expected;
    const char* text;
  };
  const Case cases[] = {
      {false, krSqlOpEqual, five, {one, null, five}, 'T', "5 = ANY (1, NULL, 5)"},
      {false, krSqlOpEqual, five, {one, null}, 'U', "5 = ANY (1, NULL)"},
      {false, krSqlOpEqual, five, {one, two}, 'F', "5 = ANY (1, 2)"},
      {false, krSqlOpEqual, five, {}, 'F', "5 = ANY ()"},
      {false, krSqlOpEqual, five, {null, one}, 'U', "5 = ANY (NULL, 1)"},
      {false, krSqlOpEqual, five, {one, five, null}, 'T', "5 = ANY (1, 5, NULL)"},
      {true, krSqlOpGreater, five, {one, null, seven}, 'F', "5 > ALL (1, NULL, 7)"},
      {true, krSqlOpGreater, five, {one, null}, 'U', "5 > ALL (1, NULL)"},
      {true, krSqlOpGreater, five, {}, 'T', "5 > ALL ()"},
      {true, krSqlOpEqual, five, {}, 'T', "5 = ALL ()"},
      {true, krSqlOpEqual, five, {five, five}, 'T', "5 = ALL (5, 5)"},
      {true, krSqlOpLessEqual, five, {five, seven}, 'T', "5 <= ALL (5, 7)"},
      {true, krSqlOpLess, five, {five, seven}, 'F', "5 < ALL (5, 7)"},
      {true, krSqlOpGreaterEqual, five, {null}, 'U', "5 >= ALL (NULL)"},
      {false, krSqlOpNotEqual, five, {five, five}, 'F', "5 <> ANY (5, 5)"},
      {false, krSqlOpNotEqual, five, {five, one}, 'T', "5 <> ANY (5, 1)"},
      {true, krSqlOpNotEqual, five, {one, two}, 'T', "5 <> ALL (1, 2)"},
      {false, krSqlOpLess, Variant(u"b"), {Variant(u"a"), Variant(u"c")}, 'T', "'b' < ANY"},
  };
  for (const Case& c : cases) {
    TkrSqlQuantifiedComparison comparison(c.all, c.op, c.tested);
    size_t read = 0;
    while (read < c.rows.size() && comparison.Add(c.rows[read])) ++read;
    Variant result;
    comparison.Result(result);
    EXPECT_EQ(Answer(result), c.expected) << c.text;
  }
  // The first row that decides the answer ends the reading; a later Null does not undo it.
  TkrSqlQuantifiedComparison all(true, krSqlOpGreater, five);
  EXPECT_TRUE(all.Add(one));
  EXPECT_FALSE(all.Add(seven));
  EXPECT_FALSE(all.Add(null));
  Variant result;
  all.Result(result);
  EXPECT_EQ(Answer(result), 'F');
}

// ---- Queries through the SQL engine -------------------------------------------------------

using sqltest::TRows;

class SqlSubQueryRunTest : public sqltest::TSqlEngineFixture {
 protected:
  // A table of integer columns (the first is ID); with indexed set the second column gets an
  // index of its own.
  void MakeTable(const std::string& name, const std::vector<std::string>& columns,
                 const std::vector<std::vector<std::string>>& rows, bool indexed = false) {
    MakeIntTable(name, columns, rows, indexed ? TIndexSpecs{{"BySecond", {1}}} : TIndexSpecs{});
  }
  // A one-column table V(v) of the values.
  void MakeValues(const std::string& name, const std::vector<std::string>& values) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& v : values) rows.push_back({v});
    MakeTable(name, {"v"}, rows);
  }
  TRows Rows(const std::u16string& text) { return SortedRows(text); }
  // 'T', 'F' or 'U': whether the condition holds for the one row of One, or its negation.
  char Truth(const std::u16string& condition) {
    const TRows yes = Rows(u"SELECT ID FROM One WHERE " + condition);
    const TRows no = Rows(u"SELECT ID FROM One WHERE NOT (" + condition + u")");
    EXPECT_FALSE(!yes.empty() && !no.empty()) << rtl::WideToAnsi(condition);
    return !yes.empty() ? 'T' : !no.empty() ? 'F' : 'U';
  }
};

TEST_F(SqlSubQueryRunTest, AllAndAnyAreThreeValued) {
  MakeTable("One", {"ID"}, {{"1"}});
  MakeValues("OneNullFive", {"1", "", "5"});
  MakeValues("OneNull", {"1", ""});
  MakeValues("OneTwo", {"1", "2"});
  MakeValues("OneNullSeven", {"1", "", "7"});
  MakeValues("NullOne", {"", "1"});
  MakeValues("NoRows", {});
  const struct {
    const char16_t* condition;
    char expected;
  } cases[] = {
      {u"5 = ANY (SELECT v FROM OneNullFive)", 'T'},
      {u"5 = ANY (SELECT v FROM OneNull)", 'U'},
      {u"5 = ANY (SELECT v FROM OneTwo)", 'F'},
      {u"5 = ANY (SELECT v FROM NoRows)", 'F'},
      {u"5 = SOME (SELECT v FROM NullOne)", 'U'},
      {u"5 > ALL (SELECT v FROM OneNullSeven)", 'F'},
      {u"5 > ALL (SELECT v FROM OneNull)", 'U'},
      {u"5 > ALL (SELECT v FROM NoRows)", 'T'},
      {u"5 = ALL (SELECT v FROM NoRows)", 'T'},
      {u"2 >= ALL (SELECT v FROM OneTwo)", 'T'},
      // A Null tested value leaves every quantified comparison Unknown, even over no rows.
      {u"NULL = ANY (SELECT v FROM OneTwo)", 'U'},
      {u"CAST(NULL AS INTEGER) > ALL (SELECT v FROM NoRows)", 'U'},
      // Only the first column of the sub-query is compared.
      {u"1 = ANY (SELECT v, v + 10 FROM OneTwo)", 'T'},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Truth(c.condition), c.expected) << rtl::WideToAnsi(c.condition);
}

// IN, NOT IN and EXISTS with sub-queries that read the outer row and with ones that do not:
// a correlated sub-query is computed again for every outer row.
TEST_F(SqlSubQueryRunTest, InAndExistsCorrelatedAndNot) {
  MakeTable("Orders", {"ID", "Cust"}, {{"1", "10"}, {"2", "20"}, {"3", ""}, {"4", "10"}});
  MakeTable("Custs", {"ID", "Region"}, {{"10", "1"}, {"30", "2"}, {"", "3"}});
  const struct {
    const char16_t* query;
    TRows rows;
  } cases[] = {
      {u"SELECT ID FROM Orders WHERE Cust IN (SELECT ID FROM Custs)", {"1", "4"}},
      // A Null in the sub-query's result is never equal to anything, so NOT IN keeps 2.
      {u"SELECT ID FROM Orders WHERE Cust NOT IN (SELECT ID FROM Custs)", {"2"}},
      {u"SELECT ID FROM Orders WHERE Cust IN (SELECT ID FROM Custs WHERE Region = 2)", {}},
      {u"SELECT ID FROM Orders WHERE EXISTS (SELECT * FROM Custs WHERE Custs.ID = Orders.Cust)",
       {"1", "4"}},
      {u"SELECT ID FROM Orders o WHERE NOT EXISTS (SELECT * FROM Custs c WHERE c.ID = o.Cust)",
       {"2", "3"}},
      {u"SELECT ID FROM Orders WHERE EXISTS (SELECT * FROM Custs WHERE 1 = 0)", {}},
      {u"SELECT ID FROM Orders WHERE NOT EXISTS (SELECT * FROM Custs WHERE 1 = 0)",
       {"1", "2", "3", "4"}},
      // Correlated IN: the customers of the order's own region set.
      {u"SELECT o.ID FROM Orders o WHERE o.ID IN (SELECT c.Region FROM Custs c WHERE c.ID = "
       u"o.Cust)",
       {"1"}},
      {u"SELECT ID FROM Custs WHERE ID IN (SELECT Cust FROM Orders WHERE Orders.ID < Custs.Region "
       u"+ 1)",
       {"10"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Rows(c.query), c.rows) << rtl::WideToAnsi(c.query);
}

// Over an indexed column, IN reads the sub-query's values as index keys: each value once,
// Nulls never, and the rows are those of the unindexed table.
TEST_F(SqlSubQueryRunTest, InOverAnIndexReadsTheSubQueryValuesAsKeys) {
  const std::vector<std::vector<std::string>> orders = {
      {"1", "10"}, {"2", "20"}, {"3", ""}, {"4", "10"}, {"5", "40"}};
  MakeTable("Plain", {"ID", "Cust"}, orders);
  MakeTable("Keyed", {"ID", "Cust"}, orders, true);
  MakeValues("Wanted", {"10", "", "40", "10", "99", "40"});
  for (const char16_t* table : {u"Plain", u"Keyed"}) {
    const std::u16string t(table);
    SCOPED_TRACE(rtl::WideToAnsi(t));
    EXPECT_EQ(Rows(u"SELECT ID FROM " + t + u" WHERE Cust IN (SELECT v FROM Wanted)"),
              (TRows{"1", "4", "5"}));
    EXPECT_EQ(Rows(u"SELECT ID FROM " + t + u" WHERE Cust IN (SELECT v FROM Wanted) AND ID > 1"),
              (TRows{"4", "5"}));
    EXPECT_EQ(Rows(u"SELECT ID FROM " + t + u" WHERE Cust NOT IN (SELECT v FROM Wanted)"),
              (TRows{"2"}));
    EXPECT_EQ(Rows(u"SELECT ID FROM " + t +
                   u" WHERE Cust IN (SELECT v FROM Wanted WHERE v > 10) "
                   u"OR ID = 2"),
              (TRows{"2", "5"}));
  }
}

// A sub-query that reads the second table of a join is answered once that table's row is
// read, not with the row the table held before.
TEST_F(SqlSubQueryRunTest, SubQueriesOfAJoinReadTheRowsOfTheirLevel) {
  MakeTable("A", {"ID"}, {{"1"}, {"2"}});
  MakeTable("B", {"ID"}, {{"10"}, {"20"}, {"30"}});
  MakeTable("C", {"ID", "x"}, {{"1", "20"}, {"2", "30"}, {"3", "30"}});
  EXPECT_EQ(Rows(u"SELECT A.ID, B.ID FROM A, B WHERE EXISTS (SELECT * FROM C WHERE C.x = B.ID "
                 u"AND C.ID = A.ID)"),
            (TRows{"1|20", "2|30"}));
  EXPECT_EQ(Rows(u"SELECT A.ID, B.ID FROM A, B WHERE B.ID IN (SELECT x FROM C WHERE C.ID > A.ID)"),
            (TRows{"1|30", "2|30"}));
  EXPECT_EQ(Rows(u"SELECT A.ID, B.ID FROM A, B WHERE (SELECT x FROM C WHERE C.ID = A.ID) = B.ID"),
            (TRows{"1|20", "2|30"}));
}

TEST_F(SqlSubQueryRunTest, ScalarSubQueries) {
  MakeTable("A", {"ID"}, {{"1"}, {"2"}, {"3"}});
  MakeTable("B", {"ID", "w"}, {{"1", "100"}, {"3", "300"}, {"3", "301"}});
  EXPECT_EQ(Rows(u"SELECT ID, (SELECT w FROM B WHERE B.ID = A.ID) FROM A WHERE ID < 3"),
            (TRows{"1|100", "2|(null)"}));
  EXPECT_EQ(
      Rows(u"SELECT ID FROM A WHERE ID * 100 = (SELECT w FROM B WHERE B.ID = A.ID AND w < 301)"),
      (TRows{"1", "3"}));
  EXPECT_EQ(Rows(u"SELECT ID FROM A WHERE (SELECT w FROM B WHERE ID = 2) IS NULL"),
            (TRows{"1", "2", "3"}));
  TResult two = Run(u"SELECT ID, (SELECT w FROM B WHERE B.ID = A.ID) FROM A");
  EXPECT_NE(two.code, 0);
  EXPECT_NE(two.message.find("Scalar sub-query expected:\"SELECT"), std::string::npos)
      << two.message;
  EXPECT_NE(two.message.find("First two row values in sub-query result were: (300),(301)"),
            std::string::npos)
      << two.message;
}

TEST_F(SqlSubQueryRunTest, BadSubQueriesGetTheirMessages) {
  MakeTable("A", {"ID", "x"}, {{"1", "1"}, {"2", "2"}});
  const struct {
    const char16_t* query;
    const char* message;
  } cases[] = {
      {u"SELECT ID FROM A WHERE ID MATCH (SELECT ID, x FROM A)",
       "Error in statement: Single-column sub-query expected"},
      {u"SELECT ID FROM A WHERE ID IN (SELECT ID, x FROM A)",
       "Error in IN clause: Single-column query expected"},
      {u"SELECT ID FROM A WHERE ID = (SELECT ID, x FROM A WHERE ID = 1)",
       "Single-value query expected:\"SELECT"},
      {u"SELECT ID FROM A WHERE ID = (SELECT ID FROM A)", "Scalar sub-query expected:\""},
      {u"SELECT * FROM (SELECT ID FROM A)", "Correlation name for subquery expected:"},
  };
  for (const auto& c : cases) {
    TResult r = Run(c.query);
    EXPECT_NE(r.code, 0) << rtl::WideToAnsi(c.query);
    EXPECT_NE(r.message.find(c.message), std::string::npos)
        << rtl::WideToAnsi(c.query) << ": " << r.message;
  }
}

TEST_F(SqlSubQueryRunTest, UniqueAndMatch) {
  MakeTable("One", {"ID"}, {{"1"}});
  MakeValues("Twice", {"1", "2", "2", ""});
  MakeValues("NullsTwice", {"1", "", ""});
  EXPECT_EQ(Truth(u"UNIQUE (SELECT v FROM Twice)"), 'F');
  // Rows with a Null are never equal to each other.
  EXPECT_EQ(Truth(u"UNIQUE (SELECT v FROM NullsTwice)"), 'T');
  EXPECT_EQ(Truth(u"2 MATCH (SELECT v FROM Twice)"), 'T');
  EXPECT_EQ(Truth(u"2 MATCH UNIQUE (SELECT v FROM Twice)"), 'F');
  EXPECT_EQ(Truth(u"1 MATCH UNIQUE PARTIAL (SELECT v FROM Twice)"), 'T');
  EXPECT_EQ(Truth(u"3 MATCH FULL (SELECT v FROM Twice)"), 'F');
  EXPECT_EQ(Truth(u"NULL MATCH (SELECT v FROM Twice)"), 'T');
}

// A nested table expression in FROM is read like a table under its correlation name.
TEST_F(SqlSubQueryRunTest, DerivedTablesInFrom) {
  MakeTable("A", {"ID", "x"}, {{"1", "10"}, {"2", "20"}, {"3", "30"}});
  EXPECT_EQ(Rows(u"SELECT d.ID FROM (SELECT ID FROM A WHERE x > 10) AS d"), (TRows{"2", "3"}));
  EXPECT_EQ(Rows(u"SELECT * FROM (SELECT ID, x + 1 AS y FROM A WHERE ID <> 2) d"),
            (TRows{"1|11", "3|31"}));
  EXPECT_EQ(Rows(u"SELECT A.ID, d.y FROM A, (SELECT ID AS k, x * 2 AS y FROM A) d "
                 u"WHERE A.ID = d.k AND d.y > 20"),
            (TRows{"2|40", "3|60"}));
  EXPECT_EQ(Rows(u"SELECT e.ID FROM (SELECT ID FROM A) d, (SELECT ID FROM A) e WHERE d.ID = "
                 u"e.ID + 1"),
            (TRows{"1", "2"}));
}

// A prepared statement run again reads the sub-queries' tables as they are then: a result
// kept from the previous run would miss the row stored in between.
TEST_F(SqlSubQueryRunTest, RepeatedExecutionReadsTheSubQueryTablesAnew) {
  MakeTable("A", {"ID"}, {{"1"}, {"2"}, {"3"}});
  MakeValues("B", {"1"});
  const std::u16string queries[] = {
      u"SELECT ID FROM A WHERE ID IN (SELECT v FROM B)",
      u"SELECT ID FROM A WHERE ID > (SELECT v FROM B WHERE v > 1) OR ID = 1",
      u"SELECT ID FROM A WHERE EXISTS (SELECT * FROM B WHERE v = 2) OR ID = 1",
      u"SELECT d.v FROM (SELECT v FROM B WHERE v > 0) d WHERE d.v < 3"};
  const TRows before[] = {{"1"}, {"1"}, {"1"}, {"1"}};
  const TRows after[] = {{"1", "2"}, {"1", "3"}, {"1", "2", "3"}, {"1", "2"}};
  std::vector<TkrAbstractStatement*> statements;
  for (const std::u16string& query : queries) {
    TkrAbstractStatement* statement = nullptr;
    ASSERT_EQ(database->StatementAlloc(statement, 0), 0);
    rtl::TMemoryStream errors;
    ASSERT_EQ(statement->Prepare(0, query, &errors), 0) << rtl::WideToAnsi(query);
    statements.push_back(statement);
  }
  auto run = [&](TkrAbstractStatement* statement) {
    TkrAbstractCursor* cursor = nullptr;
    rtl::TMemoryStream reply;
    TResult result;
    result.code = statement->Execute(cursor, 0, &reply);
    if (cursor) {
      ReadCursor(cursor, result);
      cursor->Free();
    }
    std::sort(result.rows.begin(), result.rows.end());
    return result;
  };
  for (size_t i = 0; i < statements.size(); ++i) {
    TResult r = run(statements[i]);
    EXPECT_EQ(r.code, 0) << rtl::WideToAnsi(queries[i]);
    EXPECT_EQ(r.rows, before[i]) << rtl::WideToAnsi(queries[i]);
  }
  {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    rtl::Owned<TkrSqlTableProxy> b(Proxy()->OpenTable(nullptr, "", "B", "", 1, true, ""));
    ASSERT_NE(b, nullptr);
    b->InitRecord();
    b->GetField(0)->SetValue(Variant(int32_t{2}), false, true);
    ASSERT_EQ(b->InsertRecord(true), 0);
  }
  for (size_t i = 0; i < statements.size(); ++i) {
    TResult r = run(statements[i]);
    EXPECT_EQ(r.code, 0) << rtl::WideToAnsi(queries[i]);
    EXPECT_EQ(r.rows, after[i]) << rtl::WideToAnsi(queries[i]);
  }
  for (TkrAbstractStatement* statement : statements) statement->Free();
}

// Thirty correlated sub-queries, each nested in the one before and referring to its
// enclosing query's table, run within the statement's time and find the right rows.
TEST_F(SqlSubQueryRunTest, ThirtyDeepCorrelatedNestingRuns) {
  MakeTable("T", {"ID"}, {{"1"}, {"2"}, {"3"}});
  std::u16string query = u"SELECT ID FROM T t0 WHERE ";
  std::u16string tail;
  for (int level = 1; level <= 30; ++level) {
    const std::u16string alias = u"t" + rtl::AnsiToWide(std::to_string(level));
    const std::u16string outer = u"t" + rtl::AnsiToWide(std::to_string(level - 1));
    query += u"EXISTS (SELECT * FROM T " + alias + u" WHERE " + alias + u".ID = " + outer + u".ID" +
             (level < 30 ? u" AND " : u"");
    tail += u")";
  }
  query += tail;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Rows(query), (TRows{"1", "2", "3"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// A megabyte of IN list either runs or is refused with a message, in bounded time.
TEST_F(SqlSubQueryRunTest, MegabyteInListRunsOrFailsWithAMessage) {
  MakeTable("A", {"ID"}, {{"1"}, {"5"}, {"99999"}});
  std::u16string list;
  for (int i = 0; list.size() < 1'000'000; i += 2)
    list += rtl::AnsiToWide(std::to_string(i)) + u",";
  list += u"99999";
  TResult r = Run(u"SELECT ID FROM A WHERE ID IN (" + list + u")");
  if (r.code == 0)
    EXPECT_EQ(r.rows, (TRows{"99999"}));
  else
    EXPECT_FALSE(r.message.empty());
}

}  // namespace
