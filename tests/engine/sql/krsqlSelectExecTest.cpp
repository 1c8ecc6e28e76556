// SELECT execution as programs drive it: SQL text through the server database's direct
// execution, the result read back from the cursor handed out. Covers the result table (types,
// hidden ORDER BY columns), DISTINCT, ORDER BY by index and by sort, TOP with START and
// PERCENT, SELECT INTO, SYSTEM_ROW#, the messages for bad queries, the reply stream of a real
// result, and the deadline over large cross joins.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlProxyExtenders.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/engine/krsqlEngine.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/server/ServerTestSupport.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;
using sqltest::TRows;

class SqlSelectExecTest : public sqltest::TSqlEngineFixture {
 protected:
  // An integer table T(ID) holding the values.
  void MakeNumbers(const std::string& name, const std::vector<int>& values, bool indexed = false) {
    std::vector<std::vector<std::string>> rows;
    for (int v : values) rows.push_back({std::to_string(v)});
    MakeTable({name, {"ID"}, indexed ? TIndexSpecs{{"ByID", {0}}} : TIndexSpecs{}}, rows);
  }
};

TEST_F(SqlSelectExecTest, RowsColumnsAndConditions) {
  MakeTable({"Items", {"ID", "Qty", "Name:text"}, {}},
            {{"1", "5", "apple"}, {"2", "", "pear"}, {"3", "7", ""}, {"4", "5", "fig"}});
  const struct {
    const char16_t* query;
    std::vector<std::string> columns;
    TRows rows;
  } cases[] = {
      {u"SELECT * FROM Items",
       {"ID", "Qty", "Name"},
       {"1|5|apple", "2|(null)|pear", "3|7|(null)", "4|5|fig"}},
      {u"SELECT Name, ID FROM Items WHERE Qty = 5", {"Name", "ID"}, {"apple|1", "fig|4"}},
      {u"SELECT ID * 10 AS Big, Qty FROM Items WHERE Qty IS NULL OR ID > 3",
       {"Big", "Qty"},
       {"20|(null)", "40|5"}},
      {u"SELECT ID FROM Items WHERE 1 = 0", {"ID"}, {}},
      // A literal is no aggregate: one row per record.
      {u"SELECT 7 AS Seven, ID FROM Items WHERE ID < 3", {"Seven", "ID"}, {"7|1", "7|2"}},
      {u"SELECT a.ID, b.ID FROM Items a, Items b WHERE a.ID = b.Qty - 4",
       {"ID", "ID_2"},
       {"1|1", "1|4", "3|3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    TResult r = Run(c.query);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.columns, c.columns);
    EXPECT_EQ(Sorted(r.rows), Sorted(c.rows));
  }
}

TEST_F(SqlSelectExecTest, BadQueriesGetTheirMessages) {
  MakeTable({"Items", {"ID", "Qty"}, {}}, {{"1", "2"}});
  const struct {
    const char16_t* query;
    const char* message;
  } cases[] = {
      {u"SELECT ID FROM Items ORDER BY 2", "Column index in ORDER BY out of range: 2"},
      {u"SELECT ID FROM Items ORDER BY 0", "Column index in ORDER BY out of range: 0"},
      {u"SELECT ID FROM Items ORDER BY Missing", "Missing"},
      {u"SELECT ID FROM Items ORDER BY x.ID", "\"x\".\"ID\""},
      {u"SELECT DISTINCT ID FROM Items ORDER BY Qty",
       "For DISTINCT queries, ORDER BY can list only items present in the selection list"},
      {u"SELECT NULL FROM Items", "NULL must be cast to a specific type in this context"},
      {u"SELECT 1 AS one FROM Items a, Items b ORDER BY a.ID, b.ID, ID",
       "Ambiguous unqualified column reference: \"ID\""},
      {u"SELECT Missing FROM Items", "Missing"},
      {u"SELECT TOP 5, 0 ID FROM Items", "The optional start value on TOP must be 1 or greater"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    TResult r = Run(c.query);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    EXPECT_FALSE(r.hasCursor);
  }
}

// An aggregate inside a function, CASE or arithmetic makes the query an aggregate query as
// much as one standing alone: it gets the aggregate's value or an error, never the value of
// an aggregate that counted nothing (COUNT(*) as 0 over two records).
TEST_F(SqlSelectExecTest, NestedAggregatesAreNeverComputedAsPlainValues) {
  MakeTable({"Items", {"ID", "Qty"}, {}}, {{"1", "2"}, {"2", "3"}});
  const struct {
    const char16_t* query;
    const char* value;  // the one row an aggregate query gives
  } cases[] = {
      {u"SELECT COUNT(*) FROM Items", "2"},
      {u"SELECT - COUNT(*) FROM Items", "-2"},
      {u"SELECT NULLIF(- COUNT(*), 5) FROM Items", "-2"},
      {u"SELECT ABS(SUM(Qty)) FROM Items", "5"},
      {u"SELECT CASE WHEN 1 = 1 THEN MAX(Qty) END FROM Items", "3"},
      {u"SELECT COALESCE(MIN(ID), 9) + 1 FROM Items", "2"},
      {u"SELECT CAST(COUNT(ID) AS INTEGER) FROM Items", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    TResult r = Run(c.query);
    if (r.code == 0)
      EXPECT_EQ(r.rows, TRows{c.value});
    else
      EXPECT_FALSE(r.message.empty());
  }
}

// ORDER BY by position, name, hidden column, DESC and several keys (Nulls first unless the
// item says otherwise); the hidden columns that an ORDER BY adds are not shown.
TEST_F(SqlSelectExecTest, OrderByListsInEveryForm) {
  MakeTable({"Items", {"ID", "Qty", "Name:text"}, {{"ByQty", {1}}}},
            {{"1", "5", "b"}, {"2", "", "a"}, {"3", "7", "c"}, {"4", "5", "a"}});
  const struct {
    const char16_t* query;
    TRows rows;
  } cases[] = {
      {u"SELECT ID FROM Items ORDER BY Qty, ID", {"2", "1", "4", "3"}},
      {u"SELECT ID FROM Items ORDER BY Qty DESC, ID DESC", {"2", "3", "4", "1"}},
      {u"SELECT ID, Name FROM Items ORDER BY 2, 1", {"2|a", "4|a", "1|b", "3|c"}},
      {u"SELECT Name AS N, ID FROM Items ORDER BY N DESC, Items.ID", {"c|3", "b|1", "a|2", "a|4"}},
      {u"SELECT i.ID FROM Items i ORDER BY i.Name, i.Qty DESC", {"2", "4", "1", "3"}},
      {u"SELECT ID FROM Items ORDER BY Name, Qty", {"2", "4", "1", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    TResult r = Run(c.query);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.rows, c.rows);
  }
  EXPECT_EQ(Run(u"SELECT ID FROM Items ORDER BY Name").columns, std::vector<std::string>{"ID"});
}

// TOP n, START s counts in the final order whether the rows came in it or were sorted
// afterwards, and START is applied once; PERCENT takes the share of the rows.
TEST_F(SqlSelectExecTest, TopStartAndPercent) {
  MakeNumbers("Sorted", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, true);
  MakeNumbers("Plain", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, false);
  MakeNumbers("Seven", {1, 2, 3, 4, 5, 6, 7});
  const struct {
    const char16_t* query;
    TRows rows;
  } cases[] = {
      {u"SELECT TOP 2, 3 ID FROM Sorted ORDER BY ID", {"3", "4"}},
      {u"SELECT TOP 2, 3 ID FROM Plain ORDER BY ID", {"3", "4"}},
      {u"SELECT TOP 20, 3 ID FROM Sorted ORDER BY ID", {"3", "4", "5", "6", "7", "8", "9", "10"}},
      {u"SELECT TOP 20, 3 ID FROM Plain ORDER BY ID", {"3", "4", "5", "6", "7", "8", "9", "10"}},
      {u"SELECT TOP 3 ID FROM Plain ORDER BY ID DESC", {"10", "9", "8"}},
      {u"SELECT TOP 0 ID FROM Plain", {}},
      {u"SELECT TOP 2, 11 ID FROM Plain ORDER BY ID", {}},
      {u"SELECT TOP 50 PERCENT ID FROM Seven ORDER BY ID", {"1", "2", "3"}},
      {u"SELECT TOP 50 PERCENT, 2 ID FROM Seven ORDER BY ID", {"2", "3", "4"}},
      {u"SELECT TOP 100 PERCENT, 6 ID FROM Seven ORDER BY ID", {"6", "7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    EXPECT_EQ(Rows(c.query), c.rows);
  }
  // The index delivers the order; the table without one is sorted afterwards.
  for (const bool indexed : {true, false}) {
    TResult r = Run(indexed ? u"#L +\nSELECT TOP 2, 3 ID FROM Sorted ORDER BY ID"
                            : u"#L +\nSELECT TOP 2, 3 ID FROM Plain ORDER BY ID");
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.rows, (TRows{"3", "4"}));
    const bool sorted =
        std::find(r.log.begin(), r.log.end(), "Applying manual ordering") != r.log.end();
    EXPECT_EQ(sorted, !indexed);
  }
  // Without ORDER BY the rows are some 2 of the table, none skipped twice.
  EXPECT_EQ(Rows(u"SELECT TOP 2, 9 ID FROM Plain").size(), 2u);
}

// DISTINCT removes repeated rows (Nulls equal to each other); a TOP counts distinct rows,
// never rows that later turn out to repeat.
TEST_F(SqlSelectExecTest, DistinctRowsAndTheirTop) {
  MakeTable({"Items", {"ID", "Qty", "Name:text"}, {{"!PK", {0}}}},
            {{"1", "5", "a"}, {"2", "5", "a"}, {"3", "", "b"}, {"4", "", "b"}, {"5", "6", "a"}});
  EXPECT_EQ(Sorted(Rows(u"SELECT DISTINCT Qty, Name FROM Items")),
            Sorted({"5|a", "(null)|b", "6|a"}));
  EXPECT_EQ(Rows(u"SELECT DISTINCT Name FROM Items ORDER BY Name DESC"), (TRows{"b", "a"}));
  // The unique key among the selected columns: the rows are distinct as they are.
  EXPECT_EQ(Rows(u"SELECT DISTINCT ID, Name FROM Items ORDER BY ID").size(), 5u);
  EXPECT_EQ(Rows(u"SELECT DISTINCT TOP 2 Qty FROM Items ORDER BY Qty"), (TRows{"(null)", "5"}));
  EXPECT_EQ(Sorted(Rows(u"SELECT DISTINCT TOP 2 Name FROM Items")), (TRows{"a", "b"}));
}

TEST_F(SqlSelectExecTest, SystemRowNumbersTheRowsInResultOrder) {
  MakeNumbers("Plain", {30, 10, 20});
  EXPECT_EQ(Rows(u"SELECT SYSTEM_ROW#, ID FROM Plain ORDER BY ID DESC"),
            (TRows{"1|30", "2|20", "3|10"}));
  EXPECT_EQ(Rows(u"SELECT TOP 2, 2 SYSTEM_ROW#, ID FROM Plain ORDER BY ID"),
            (TRows{"1|20", "2|30"}));
}

// SELECT INTO stores the result as a table (replacing one of that name) and still hands the
// result out; a "#" target followed by another query becomes the session's temporary table.
TEST_F(SqlSelectExecTest, SelectIntoBaseAndTemporaryTables) {
  MakeNumbers("Plain", {3, 1, 2});
  MakeNumbers("Copy", {99});
  TResult stored = Run(u"SELECT ID * 2 AS Twice INTO Copy FROM Plain WHERE ID > 1");
  ASSERT_EQ(stored.code, 0) << stored.message;
  EXPECT_EQ(Sorted(stored.rows), (TRows{"4", "6"}));
  EXPECT_EQ(Sorted(Rows(u"SELECT * FROM Copy")), (TRows{"4", "6"}));
  EXPECT_EQ(Run(u"SELECT * FROM Copy").columns, std::vector<std::string>{"Twice"});

  TResult temporary = Run(u"SELECT ID INTO #Small FROM Plain WHERE ID < 3; SELECT * FROM #Small");
  ASSERT_EQ(temporary.code, 0) << temporary.message;
  EXPECT_EQ(Sorted(temporary.rows), (TRows{"1", "2"}));
}

// A statement's reply with a real result: handle, dictionary, live flag, the active index of
// the result (-1 in record order, the sort index once sorted), rows read.
TEST_F(SqlSelectExecTest, ReplyStreamOfAResult) {
  MakeNumbers("Plain", {3, 1, 2});
  for (const bool ordered : {false, true}) {
    SCOPED_TRACE(ordered ? "ordered" : "plain");
    TkrAbstractStatement* made = nullptr;
    ASSERT_EQ(database->StatementAlloc(made, 0), 0);
    auto* statement = static_cast<TkrSqlStatement*>(made);
    rtl::TMemoryStream errors;
    ASSERT_EQ(
        statement->Prepare(
            0, ordered ? u"SELECT ID FROM Plain ORDER BY ID" : u"SELECT ID FROM Plain WHERE ID > 1",
            &errors),
        0);
    TkrAbstractCursor* cursor = nullptr;
    rtl::TMemoryStream reply;
    ASSERT_EQ(statement->Execute(cursor, 0, &reply), 0);
    ASSERT_NE(cursor, nullptr);
    auto* server = static_cast<TkrServerBaseCursor*>(cursor);
    rtl::TMemoryStream dictionary;
    cursor->GetDictionary()->SaveToStream(dictionary, session->GetClientVersion());
    std::string expected(4, '\0');
    const int32_t handle = static_cast<int32_t>(cursor->Handle());
    std::memcpy(expected.data(), &handle, 4);
    expected.append(static_cast<const char*>(dictionary.Memory()),
                    static_cast<size_t>(dictionary.Size()));
    expected += '\0';  // not live
    const int32_t index = server->InternalGetIndexID();
    EXPECT_EQ(index >= 0, ordered);
    for (int32_t v : {index, int32_t(3), int32_t(0)}) {
      char bytes[4];
      std::memcpy(bytes, &v, 4);
      expected.append(bytes, 4);
    }
    EXPECT_EQ(
        std::string(static_cast<const char*>(reply.Memory()), static_cast<size_t>(reply.Size())),
        expected);
    EXPECT_TRUE(server->ReadOnly());
    cursor->Free();
    statement->Free();
  }
}

// A query read as a table source keeps its result until its parameters change; a refresh
// fills the same result table again; INTO has no place there.
TEST_F(SqlSelectExecTest, KeptResultIsReusedRefreshedAndDropped) {
  MakeNumbers("Plain", {3, 1, 2});
  TkrAbstractStatement* made = nullptr;
  ASSERT_EQ(database->StatementAlloc(made, 0), 0);
  auto* statement = static_cast<TkrSqlStatement*>(made);
  rtl::TMemoryStream errors;
  ASSERT_EQ(statement->Prepare(0, u"SELECT ID FROM Plain WHERE ID >= 2 ORDER BY ID", &errors), 0);
  auto* query = dynamic_cast<TkrSqlTableExp*>(statement->Script()->Statement(0));
  ASSERT_NE(query, nullptr);
  TkrSqlSELECT* select = query->SimpleSelect();
  {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    TkrSqlContext context(nullptr, rtl::Now());
    TkrSqlTableProxy* first = select->OpenResult(context, true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->RecordCount(), 2u);
    EXPECT_EQ(select->OpenResult(context, true), first);  // computed once

    rtl::Owned<TkrSqlTableProxy> plain(Proxy()->OpenTable(nullptr, "", "Plain", "", 1, true, ""));
    plain->InitRecord();
    plain->GetField(0)->SetValue(rtl::Variant(7), false, true);
    ASSERT_EQ(plain->InsertRecord(true), 0);
    plain.reset();
    EXPECT_EQ(select->OpenResult(context, true)->RecordCount(), 2u);
    select->Refresh(context);
    EXPECT_EQ(select->ResultTable(), first);  // the same table, filled again
    EXPECT_EQ(first->RecordCount(), 3u);

    select->ParamsChanged();
    EXPECT_EQ(select->ResultTable(), nullptr);
    EXPECT_EQ(select->OpenResult(context, false)->RecordCount(), 0u);  // structure only
    EXPECT_EQ(select->OpenResult(context, true)->RecordCount(), 3u);
    select->Unprepare();
    EXPECT_EQ(select->ResultTable(), nullptr);
  }
  statement->Free();

  ASSERT_EQ(database->StatementAlloc(made, 0), 0);
  statement = static_cast<TkrSqlStatement*>(made);
  ASSERT_EQ(statement->Prepare(0, u"SELECT ID INTO Other FROM Plain", &errors), 0);
  select = static_cast<TkrSqlTableExp*>(statement->Script()->Statement(0))->SimpleSelect();
  {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    TkrSqlContext context(nullptr, rtl::Now());
    EXPECT_THROW(select->OpenResult(context, true), rtl::Exception);
  }
  statement->Free();
}

// A cross join that would run for ever stops at the script's deadline with the timeout code;
// twenty empty tables join to nothing at once.
TEST_F(SqlSelectExecTest, LargeCrossJoinsEndWithinTheDeadline) {
  std::vector<int> values(1000);
  for (int i = 0; i < 1000; ++i) values[size_t(i)] = i;
  std::u16string from;
  for (int t = 0; t < 5; ++t) {
    const std::string name = "Big" + std::to_string(t);
    MakeNumbers(name, values);
    from += (t ? u", " : u"") + rtl::AnsiToWide(name);
  }
  const auto started = std::chrono::steady_clock::now();
  // Only whole rows can be tested: no level stops early.
  TResult timed = Run(u"#T 100\nSELECT Big0.ID FROM " + from +
                      u" WHERE Big0.ID + Big1.ID + Big2.ID + Big3.ID + Big4.ID < 0");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(timed.code, krErrTimeout) << timed.message;
  EXPECT_LT(elapsed, std::chrono::seconds(20));

  std::u16string empties;
  for (int t = 0; t < 20; ++t) {
    const std::string name = "Empty" + std::to_string(t);
    MakeNumbers(name, {});
    empties += (t ? u", " : u"") + rtl::AnsiToWide(name);
  }
  TResult empty = Run(u"SELECT * FROM " + empties);
  ASSERT_EQ(empty.code, 0) << empty.message;
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(empty.columns.size(), 20u);
}

// A negated column is a value of its own: it is computed, never copied from the field, and
// an order on it is never the order of the column's index. With and without the index.
TEST_F(SqlSelectExecTest, NegatedColumnsAreValuesOfTheirOwn) {
  MakeTable({"Plain", {"ID", "Qty"}, {}}, {{"1", "5"}, {"2", "91"}, {"3", ""}});
  MakeTable({"Keyed", {"ID", "Qty"}, {{"!ByID", {0}}, {"ByQty", {1}}}},
            {{"1", "5"}, {"2", "91"}, {"3", ""}});
  const struct {
    const char16_t* query;  // "@" stands for the table
    TRows rows;             // in the cursor's order
  } cases[] = {
      {u"SELECT - Qty FROM @ WHERE ID = 2", {"-91"}},
      {u"SELECT -Qty AS Qty, Qty AS Q FROM @ WHERE ID = 1", {"-5|5"}},
      {u"SELECT - Qty AS X FROM @ WHERE Qty > 0 ORDER BY X", {"-91", "-5"}},
      {u"SELECT - @.Qty FROM @ WHERE Qty > 0 ORDER BY @.Qty", {"-5", "-91"}},
      {u"SELECT DISTINCT - ID FROM @ ORDER BY 1", {"-3", "-2", "-1"}},
  };
  for (const char* table : {"Plain", "Keyed"}) {
    for (const auto& c : cases) {
      std::u16string query = c.query;
      for (size_t at; (at = query.find(u'@')) != std::u16string::npos;)
        query.replace(at, 1, rtl::AnsiToWide(table));
      SCOPED_TRACE(rtl::WideToAnsi(query));
      EXPECT_EQ(Rows(query), c.rows);
    }
  }
}

// A column compared with a literal is read from the record as it is stored; the rows are
// those of the same comparison on a computed value (the column plus 0), for integer and
// float columns of every width, Nulls, unsigned values past the signed range, doubles within
// the tolerance, negated comparisons, and literals of either kind.
TEST_F(SqlSelectExecTest, ColumnAgainstLiteralGivesTheRowsOfTheComputedValue) {
  Ok(u"CREATE TABLE Nums (ID INT, I INT, S SMALLINT, B BIGINT, W DWORD, D DOUBLE PRECISION, "
     u"F FLOAT)");
  Ok(u"INSERT INTO Nums VALUES (1, 7, 7, 7, 7, 7.0, 7.0)");
  Ok(u"INSERT INTO Nums VALUES (2, -3, -3, 3000000000, 3000000000, 0.30000000000000004, 2.5)");
  Ok(u"INSERT INTO Nums VALUES (3, NULL, NULL, NULL, NULL, NULL, NULL)");
  Ok(u"INSERT INTO Nums VALUES (4, 0, 0, -3, 0, 2.5, -3)");
  Ok(u"INSERT INTO Nums VALUES (5, 2147483647, 32767, 9000000000000000, 4294967295, "
     u"-0.000000000001, 0.3)");
  const char16_t* const columns[] = {u"I", u"S", u"B", u"W", u"D", u"F"};
  const char16_t* const operators[] = {u"=", u"<>", u"<", u"<=", u">", u">="};
  const char16_t* const literals[] = {u"7",   u"-3",  u"0",          u"0.3",
                                      u"7.0", u"2.5", u"3000000000", u"-0.0"};
  for (const char16_t* column : columns)
    for (const char16_t* op : operators)
      for (const char16_t* literal : literals)
        for (const char16_t* negation : {u"", u"NOT "}) {
          const std::u16string stored = std::u16string(u"SELECT ID FROM Nums WHERE ") + negation +
                                        u"(" + column + u" " + op + u" " + literal + u")";
          const std::u16string computed = std::u16string(u"SELECT ID FROM Nums WHERE ") + negation +
                                          u"(" + column + u" + 0 " + op + u" " + literal + u")";
          SCOPED_TRACE(rtl::WideToAnsi(stored));
          ASSERT_EQ(SortedRows(stored), SortedRows(computed));
        }
  // The answers themselves, for a few: the tolerance of two doubles, a DWORD past the signed
  // range, the Null row in neither a comparison nor its negation.
  EXPECT_EQ(SortedRows(u"SELECT ID FROM Nums WHERE D = 0.3"), (TRows{"2"}));
  EXPECT_EQ(SortedRows(u"SELECT ID FROM Nums WHERE D <> 0.3"), (TRows{"1", "4", "5"}));
  EXPECT_EQ(SortedRows(u"SELECT ID FROM Nums WHERE W > 2147483647"), (TRows{"2", "5"}));
  EXPECT_EQ(SortedRows(u"SELECT ID FROM Nums WHERE NOT (I >= 0)"), (TRows{"2"}));
  EXPECT_EQ(SortedRows(u"SELECT ID FROM Nums WHERE B BETWEEN -3 AND 7"), (TRows{"1", "4"}));
}

// An interval has no value of its own: selected as it is, in any form of query, it reads as
// empty text, and it moves a date-time value only where it is written as a literal.
TEST_F(SqlSelectExecTest, IntervalsReadAsEmptyTextAndMoveOnlyAsLiterals) {
  MakeTable({"Items", {"ID", "Qty"}, {}}, {{"1", "2"}, {"2", "5"}, {"3", "5"}});
  const struct {
    const char16_t* query;
    TRows rows;  // sorted
  } selected[] = {
      {u"SELECT ID, INTERVAL '1' DAY FROM Items WHERE ID < 3", {"1|", "2|"}},
      {u"SELECT INTERVAL '2' HOUR AS i FROM Items WHERE ID = 3", {""}},
      // The other result paths: live, grouped, set operations, sub-queries, SELECT INTO.
      {u"#L + SELECT ID, INTERVAL - '2' HOUR AS i FROM Items WHERE ID = 3", {"3|"}},
      {u"SELECT Qty, INTERVAL '1-2' YEAR TO MONTH FROM Items GROUP BY Qty", {"2|", "5|"}},
      {u"SELECT ID, INTERVAL '2' HOUR FROM Items WHERE ID = 1 UNION ALL SELECT ID, INTERVAL '3' "
       u"HOUR FROM Items WHERE ID = 2",
       {"1|", "2|"}},
      {u"SELECT ID, (SELECT INTERVAL '1' DAY FROM Items x WHERE x.ID = 1) FROM Items WHERE ID = 2",
       {"2|"}},
      {u"SELECT INTERVAL '1' DAY AS i INTO #kept FROM Items WHERE ID = 1; SELECT * FROM #kept",
       {""}},
      {u"SELECT DATE '2020-01-31' + INTERVAL '1' MONTH FROM Items WHERE ID = 1", {"2/29/2020"}},
  };
  for (const auto& c : selected) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    EXPECT_EQ(SortedRows(c.query), c.rows);
  }
  // An interval-typed operand that is no literal has no amounts to move a date by.
  for (const char16_t* query :
       {u"SELECT DATE '2020-01-01' + CASE WHEN ID = 1 THEN INTERVAL '1' DAY END FROM Items",
        u"SELECT DATE '2020-01-01' - COALESCE(INTERVAL '1' DAY, INTERVAL '2' DAY) FROM Items",
        u"SELECT DATE '2020-01-01' + (SELECT INTERVAL '1' DAY FROM Items x WHERE x.ID = 1) "
        u"FROM Items"}) {
    SCOPED_TRACE(rtl::WideToAnsi(query));
    const TResult failed = Run(query);
    EXPECT_NE(failed.code, 0);
    EXPECT_NE(failed.message.find("Operator/operand mismatch  at line 1, pos 26"),
              std::string::npos)
        << failed.message;
  }
}

}  // namespace
