// Live results through the engine: a query asked for a live result hands out a cursor on its
// table, with its columns mapped (chosen, computed and hidden key columns) and narrowed to a
// key range where the WHERE allows; rows written through that cursor land in the table. A
// request that cannot be met logs its reason and gives the computed rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;
using sqltest::HasLogLine;
using sqltest::TRows;

class SqlLiveResultTest : public sqltest::TSqlEngineFixture {
 protected:
  void SetUp() override {
    TSqlEngineFixture::SetUp();
    Ok(u"CREATE TABLE t (k INTEGER, a INTEGER, b INTEGER, s VARCHAR(10))");
    Ok(u"CREATE UNIQUE INDEX byK ON t (k)");
    Ok(u"CREATE INDEX byAB ON t (a, b)");
    for (const char16_t* row : {u"1, 10, 100, 'one'", u"2, 10, 200, 'two'", u"3, 30, 300, 'three'",
                                u"4, 40, 400, 'four'", u"5, 10, 500, 'five'"})
      Ok(u"INSERT INTO t VALUES (" + std::u16string(row) + u")");
    Ok(u"CREATE TABLE u (k INTEGER)");
    Ok(u"INSERT INTO u VALUES (2)");
  }
  void TearDown() override {
    if (cursor) cursor->Free();
    cursor = nullptr;
    TSqlEngineFixture::TearDown();
  }

  // A query run with a live request: the reply's live flag, log, columns and rows; the
  // cursor stays open in `cursor` for the test to write through.
  struct TLive {
    int32_t code = 0;
    std::string message;
    bool live = false;
    std::vector<std::string> log;
    std::vector<std::string> columns;
    TRows rows;
  };
  TLive Live(const std::u16string& query) {
    if (cursor) cursor->Free();
    cursor = nullptr;
    TLive out;
    rtl::TMemoryStream errors, reply;
    TkrSqlParamList params;
    uint8_t stage = 0;
    out.code = database->SqlExecDirect(60000, 0, u"#L + #V +\n" + query, &errors, params, nullptr,
                                       cursor, 2, &reply, nullptr, stage);
    if (out.code != 0 || !cursor) {
      out.message.assign(static_cast<const char*>(errors.Memory()),
                         static_cast<size_t>(errors.Size()));
      return out;
    }
    uint8_t live = 0;
    reply.ReadBuffer(&live, 1);
    out.live = live != 0;
    reply.SetPosition(reply.Position() + 4 + 4);
    out.log = ReadLog(reply);
    TResult read;
    ReadCursor(cursor, read);
    out.columns = read.columns;
    out.rows = read.rows;
    return out;
  }
  static std::string LogText(const TLive& r) {
    std::string text;
    for (const std::string& line : r.log) text += line + "\n";
    return text + r.message;
  }

  TkrAbstractCursor* cursor = nullptr;
};

// Column lists, computed columns and WHEREs: the live cursor shows the query's rows and
// columns, walks the index the WHERE's range needs, and says how deep the range goes.
TEST_F(SqlLiveResultTest, MapsColumnsAndNarrowsToAKeyRange) {
  struct TCase {
    const char16_t* query;
    std::vector<std::string> columns;
    TRows rows;
    const char* range;  // the log's range line; null: no range is looked for or found
  } cases[] = {
      {u"SELECT * FROM t",
       {"k", "a", "b", "s"},
       {"1|10|100|one", "2|10|200|two", "3|30|300|three", "4|40|400|four", "5|10|500|five"},
       nullptr},
      {u"SELECT a, b + 1 AS c FROM t WHERE k = 3", {"a", "c"}, {"30|301"}, "Found range. Depth:1"},
      {u"SELECT * FROM t WHERE k = 3",
       {"k", "a", "b", "s"},
       {"3|30|300|three"},
       "Found range. Depth:1"},
      // Both key fields of byAB bounded: the deeper range wins over byK's none.
      {u"SELECT k, s FROM t WHERE a = 10 AND b > 150",
       {"k", "s"},
       {"2|two", "5|five"},
       "Found range. Depth:2"},
      // A closed range on one field; the filter still decides every row.
      {u"SELECT k FROM t WHERE k >= 2 AND k <= 4 AND s <> 'three'",
       {"k"},
       {"2", "4"},
       "Found range. Depth:1"},
      // A range open on one side.
      {u"SELECT k FROM t WHERE k > 3", {"k"}, {"4", "5"}, "Found range. Depth:1"},
      // Two OR terms: no range, the filter alone.
      {u"SELECT k FROM t WHERE k = 1 OR k = 4", {"k"}, {"1", "4"}, nullptr},
      // A Null test bounds no range.
      {u"SELECT k FROM t WHERE k IS NULL", {"k"}, {}, nullptr},
      // A sub-query that reads no value of the row is computed for each row.
      {u"SELECT k, k + (SELECT COUNT(*) FROM u) AS n FROM t WHERE k < 3",
       {"k", "n"},
       {"1|2", "2|3"},
       "Found range. Depth:1"},
      // An order an index gives: its range is looked for on that index alone.
      {u"SELECT a, b FROM t WHERE a = 10 ORDER BY a, b",
       {"a", "b"},
       {"10|100", "10|200", "10|500"},
       "Found range. Depth:1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    const TLive r = Live(c.query);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_TRUE(r.live) << LogText(r);
    EXPECT_TRUE(HasLogLine(r.log, "Result is live")) << LogText(r);
    EXPECT_EQ(r.columns, c.columns);
    EXPECT_EQ(r.rows, c.rows);
    if (c.range) {
      EXPECT_TRUE(HasLogLine(r.log, c.range)) << LogText(r);
    } else {
      EXPECT_FALSE(HasLogLine(r.log, "Found range")) << LogText(r);
    }
  }
}

// The log of the range search names what it found and why a factor did not serve.
TEST_F(SqlLiveResultTest, LogsTheKeyRangeSearch) {
  const TLive r = Live(u"SELECT k FROM t WHERE a = 10 AND b >= 150 AND b < 450");
  ASSERT_TRUE(r.live) << LogText(r);
  for (const char* line :
       {"No index previously selected. Looking for possible ranges on any index",
        "Trying to build range using index byAB", "Considering equality expressions (if any)",
        "  Found relation:\"a = 10\"", "  equal range found",
        "Considering non-equality expressions (if any)", "  >= sub-range found",
        "  Looking for closure expression", "  not the right operator",
        "  key does not match conditions:", "    not the right column name (\"a\" vs \"k\")",
        "Found range. Depth:2", "Best so far"})
    EXPECT_TRUE(HasLogLine(r.log, line)) << line << "\n" << LogText(r);
  EXPECT_EQ(r.rows, (TRows{"2"}));
}

// Rows written through a mapped live cursor change the chosen columns of the table; computed
// columns are not written back, and the hidden key field keeps the record identified.
TEST_F(SqlLiveResultTest, WritesThroughTheMappedCursorReachTheTable) {
  const TLive r = Live(u"SELECT a, b * 2 AS c FROM t WHERE k = 2");
  ASSERT_TRUE(r.live) << LogText(r);
  ASSERT_EQ(r.rows, (TRows{"10|400"}));
  {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    auto* server = static_cast<TkrServerBaseCursor*>(cursor);
    // The active index's key field travels hidden.
    TkrFieldsDescriptor* fields = server->GetFieldsDescriptor();
    ASSERT_EQ(fields->FieldCount(), 3);
    EXPECT_EQ(fields->Field(2)->fdName(), "k");
    EXPECT_TRUE(fields->Field(2)->fdHidden());
    rtl::Owned<TkrSqlTableProxy> table(
        TkrSqlTableProxy::Create(nullptr, "", "result", server, Proxy()));
    table->SetKeepCursor(true);
    ASSERT_TRUE(table->First());
    table->FieldByName("a")->SetValue(rtl::Variant(99), false, true);
    table->FieldByName("c")->SetValue(rtl::Variant(7), false, true);
    ASSERT_EQ(table->ModifyRecord(), 0);
  }
  cursor->Free();
  cursor = nullptr;
  EXPECT_EQ(Rows(u"SELECT * FROM t WHERE k = 2"), (TRows{"2|99|200|two"}));
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM t"), (TRows{"5"}));
}

// A text key narrows the live cursor or gives its order only when it sorts by the collation
// the query compares and orders by: the live rows are always the computed ones.
TEST_F(SqlLiveResultTest, TextKeysOfAnotherCollationGiveNoRangeOrOrder) {
  // s has no locale: it compares by code units, as byS sorts it; bySl (made later, so that
  // it would win a tie) sorts it by locale 1033, byT sorts t by its locale 1033.
  Ok(u"CREATE TABLE w (k INTEGER, s VARCHAR(10), t VARCHAR(10) LOCALE 1033)");
  Ok(u"CREATE INDEX byS ON w (s)");
  Ok(u"CREATE INDEX bySl ON w (s LOCALE 1033)");
  Ok(u"CREATE INDEX byT ON w (t)");
  int k = 0;
  for (const char16_t* text : {u"a", u"A", u"b", u"B", u"c", u"Z", u"ab", u"Ab"})
    Ok(u"INSERT INTO w VALUES (" + rtl::AnsiToWide(std::to_string(++k)) + u", '" + text + u"', '" +
       text + u"')");
  const char* const mismatch = "    locale mismatch";
  struct TCase {
    const char16_t* query;
    bool live;
    std::vector<const char*> lines;  // log lines the case must show
    bool ordered;                    // the rows' order counts
    TRows expected;                  // the rows in order, where not those computed
  } cases[] = {
      {u"SELECT k, s FROM w WHERE s < 'b'", true, {mismatch, "Found range. Depth:1"}, false},
      {u"SELECT k, s FROM w WHERE s > 'Z' AND s <= 'b'", true, {mismatch}, false},
      {u"SELECT k, s FROM w WHERE s = 'B'", true, {mismatch}, false},
      {u"SELECT k, s FROM w WHERE s LIKE 'A%'", true, {mismatch}, false},
      // Compared by the key's collation: the key gives the range.
      {u"SELECT k, t FROM w WHERE t < CAST('b' AS VARCHAR(10) LOCALE 1033)",
       true,
       {"Found range. Depth:1"},
       false},
      // An order an index of that collation gives; the WHERE's range is not on it.
      {u"SELECT k, s FROM w WHERE s >= 'B' ORDER BY s LOCALE 1033",
       true,
       {"  Column #0 has different locale semantics", "Found matching index:bySl", mismatch},
       true,
       {"1|a", "7|ab", "3|b", "4|B", "5|c", "6|Z"}},
      {u"SELECT k, s FROM w ORDER BY s", true, {"Found matching index:byS"}, true},
      {u"SELECT k, t FROM w ORDER BY t LOCALE 1033", true, {"Found matching index:byT"}, true},
      // The result sorts t by its column's locale, as byT does.
      {u"SELECT k, t FROM w ORDER BY t", true, {"Found matching index:byT"}, true},
      {u"SELECT k, t FROM w ORDER BY t LOCALE 1031",
       false,
       {"  Column #0 has different locale semantics"},
       true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    const TLive r = Live(c.query);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.live, c.live) << LogText(r);
    for (const char* line : c.lines)
      EXPECT_TRUE(HasLogLine(r.log, line)) << line << "\n" << LogText(r);
    // The computed result, read without any index.
    const TRows computed = Rows(u"#I -\n" + std::u16string(c.query));
    EXPECT_FALSE(computed.empty());
    if (!c.expected.empty()) {
      EXPECT_EQ(r.rows, c.expected);
      EXPECT_EQ(Sorted(r.rows), Sorted(computed));
    } else {
      EXPECT_EQ(c.ordered ? r.rows : Sorted(r.rows), c.ordered ? computed : Sorted(computed));
    }
  }
}

// A live cursor reads its table through the index of its order or range: an index that
// leaves out the rows with a Null key, or those without one, may narrow it only to rows it
// holds, and gives no order for the whole table. The live rows are always the computed ones.
TEST_F(SqlLiveResultTest, IndicesThatLeaveRowsOutNeitherOrderNorNarrowOtherRows) {
  Ok(u"CREATE TABLE x (i INTEGER, j INTEGER)");
  Ok(u"INSERT INTO x VALUES (1, NULL), (2, 5), (3, -1), (4, 0)");
  Ok(u"CREATE INDEX xj ON x (j NULLS ONLY)");
  Ok(u"CREATE TABLE y (i INTEGER, j INTEGER)");
  Ok(u"INSERT INTO y VALUES (1, NULL), (2, 5), (3, -1), (4, 0)");
  Ok(u"CREATE INDEX yji ON y (j NO NULLS, i)");
  Ok(u"CREATE INDEX yij ON y (i, j NULLS ONLY)");
  struct TCase {
    const char16_t* query;
    bool ordered;  // the rows' order counts
  } cases[] = {
      {u"SELECT i, j FROM x ORDER BY j", true},    {u"SELECT i, j FROM x WHERE j <= 5", false},
      {u"SELECT i, j FROM y ORDER BY j", true},    {u"SELECT i, j FROM y ORDER BY i", true},
      {u"SELECT i, j FROM y WHERE j > -5", false}, {u"SELECT i, j FROM y WHERE i >= 2", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    const TLive r = Live(c.query);
    ASSERT_EQ(r.code, 0) << r.message;
    const TRows computed = Rows(u"#I -\n" + std::u16string(c.query));
    EXPECT_EQ(c.ordered ? r.rows : Sorted(r.rows), c.ordered ? computed : Sorted(computed))
        << LogText(r);
  }
}

// Every refusal falls back to the computed rows and logs its reason, in the order the
// rules are tried.
TEST_F(SqlLiveResultTest, RefusalsLogTheirReason) {
  Ok(u"CREATE TABLE m (k INTEGER, d BLOB)");
  Ok(u"INSERT INTO m VALUES (1, NULL)");
  struct TCase {
    const char16_t* query;
    const char* reason;  // followed by ", live request cannot be satisfied"
  } cases[] = {
      {u"SELECT * FROM t WHERE k IN (SELECT k FROM u)", "Query has sub query"},
      {u"SELECT * FROM t WHERE k = 1 OR k IN (SELECT k FROM u)", "Query has sub query"},
      {u"SELECT (SELECT MAX(k) FROM u) + k FROM t", "Query has sub query"},
      {u"SELECT * FROM \"#TABLES\"", "Request is for a system table"},
      {u"SELECT * FROM t, u WHERE t.k = u.k", "Request is for multi-table query"},
      {u"SELECT * FROM (SELECT * FROM t) x", "Outermost table is an intermediate result"},
      {u"SELECT TOP 2 * FROM t", "Request is limited"},
      {u"SELECT DISTINCT a FROM t", "Request is for distinct values"},
      {u"SELECT SUBSTRING(s FROM 1 FOR 2) FROM t",
       "Column expression \"SUBSTRING( s FROM  1 FOR  2)\" is a function expression"},
      {u"SELECT d AS e FROM m", "Column expression \"d\" is a BLOB expression"},
      {u"SELECT k + (SELECT COUNT(*) FROM u WHERE u.k = t.k) FROM t",
       "Column expression \"k +  (SELECT COUNT(*) FROM u WHERE u.k = t.k)\" contains a "
       "correlated subquery"},
      {u"SELECT * FROM t ORDER BY a DESC",
       "Query is ordered in a way that does not match an existing index"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    const TLive r = Live(c.query);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_FALSE(r.live);
    EXPECT_TRUE(HasLogLine(r.log, std::string(c.reason) + ", live request cannot be satisfied"))
        << LogText(r);
    EXPECT_FALSE(r.rows.empty());
  }
}

}  // namespace

namespace {

// A table of another database than the statement's is never live.
TEST_F(SqlLiveResultTest, ATableOfAnotherDatabaseIsNotLive) {
  krtest::TTempFolder other;
  ASSERT_EQ(session->AliasAdd("Other", other.Path()), 0);
  TkrAbstractDatabase* opened = nullptr;
  ASSERT_EQ(
      session->DatabaseOpen(opened, "Name", "Other", nullptr, krOpenReadWrite, krShareShared, 0),
      0);
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  dictionary->FieldsDescriptor()->AddField("k", "", krtInt32, 0, 0, false);
  dictionary->AddRecordDescriptor();
  EXPECT_EQ(static_cast<TkrServerDatabase*>(opened)->TableCreate(false, "w", "", dictionary.get(),
                                                                 0, false),
            0);
  opened->Free();
  Ok(u"INSERT INTO Other.w VALUES (7)");
  const TLive r = Live(u"SELECT * FROM Other.w");
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_FALSE(r.live);
  EXPECT_TRUE(HasLogLine(
      r.log, "Table is not part of the current default database, live request cannot be satisfied"))
      << LogText(r);
  EXPECT_EQ(r.rows, (TRows{"7"}));
}

}  // namespace
