// Sub-queries: the three-valued answers of ALL and ANY, and queries with IN, EXISTS, UNIQUE,
// MATCH, ALL/ANY and scalar sub-queries, correlated or not, run through the SQL engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlProxyExtenders.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/engine/krsqlEngine.h"
#include "engine/sql/expressions/krsqlSubQuery.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/server/ServerTestSupport.h"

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

using TRows = std::vector<std::string>;

// A server engine with the SQL engine attached and one database, the way programs run SQL.
class SqlSubQueryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krTimeoutStart(0, true);
    engine = rtl::MakeOwned<TkrServerEngine>(nullptr);
    engine->SetTempStorePath(temp.Path());
    engine->SetMaxRAM(64);
    engine->SetTempStoreSize(16);
    sql = rtl::Create<TkrSqlEngine>(nullptr);
    engine->SetSqlEngine(sql);
    engine->SetActive(true);
    TkrAbstractSession* s = nullptr;
    ASSERT_EQ(engine->SessionOpen(s, "user", "", "client", 0), 0);
    session = static_cast<TkrServerSession*>(s);
    TkrAbstractDatabase* db = nullptr;
    ASSERT_EQ(
        session->DatabaseOpen(db, "Path", data.Path(), nullptr, krOpenReadWrite, krShareShared, 0),
        0);
    database = static_cast<TkrServerDatabase*>(db);
  }
  void TearDown() override {
    if (database) database->Free();
    engine->SetActive(false);
    engine.reset();
    sql->Free();
  }

  TkrSqlDatabaseProxy* Proxy() {
    return krSqlDatabaseProxyOf(database, kSqlDefaultLocaleId, dmPersistant);
  }

  // A table of integer columns (the first is ID) filled with the rows; "" stands for Null.
  void MakeTable(const std::string& name, const std::vector<std::string>& columns,
                 const std::vector<std::vector<std::string>>& rows) {
    auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
    for (const std::string& c : columns)
      dictionary->FieldsDescriptor()->AddField(c, "", krtInt32, 0, 0, false);
    dictionary->AddRecordDescriptor();
    ASSERT_EQ(database->TableCreate(false, name, "", dictionary.get(), 0, false), 0);
    TkrSimpleLockGuard lock(*session->ActivityLock());
    rtl::Owned<TkrSqlTableProxy> table(Proxy()->OpenTable(nullptr, "", name, "", 2, true, ""));
    ASSERT_NE(table, nullptr);
    for (const auto& row : rows) {
      table->InitRecord();
      for (size_t i = 0; i < row.size(); ++i)
        if (!row[i].empty())
          table->GetField(int32_t(i))->SetValue(rtl::Variant(rtl::StrToInt(row[i])), false, true);
      ASSERT_EQ(table->InsertRecord(true), 0);
    }
  }
  // A one-column table V(v) of the values.
  void MakeValues(const std::string& name, const std::vector<std::string>& values) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& v : values) rows.push_back({v});
    MakeTable(name, {"v"}, rows);
  }

  struct TResult {
    int32_t code = 0;
    std::string message;
    TRows rows;  // "1|(null)" each, sorted
  };
  TResult Run(const std::u16string& text) {
    TResult result;
    rtl::TMemoryStream errors, reply;
    TkrAbstractCursor* cursor = nullptr;
    TkrSqlParamList params;
    uint8_t stage = 0;
    result.code = database->SqlExecDirect(60000, 0, text, &errors, params, nullptr, cursor, 0,
                                          &reply, nullptr, stage);
    if (result.code != 0) {
      const auto* bytes = static_cast<const char*>(reply.Memory());
      if (reply.Size() > 4) result.message.assign(bytes + 4, bytes + reply.Size());
      result.message.append(static_cast<const char*>(errors.Memory()),
                            static_cast<size_t>(errors.Size()));
    }
    if (cursor) {
      ReadRows(cursor, result.rows);
      cursor->Free();
    }
    std::sort(result.rows.begin(), result.rows.end());
    return result;
  }
  TRows Rows(const std::u16string& text) {
    TResult r = Run(text);
    EXPECT_EQ(r.code, 0) << rtl::WideToAnsi(text) << ": " << r.message;
    return r.rows;
  }
  void ReadRows(TkrAbstractCursor* cursor, TRows& rows) {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    auto* server = dynamic_cast<TkrServerBaseCursor*>(cursor);
    ASSERT_NE(server, nullptr);
    rtl::Owned<TkrSqlTableProxy> table(
        TkrSqlTableProxy::Create(nullptr, "", "result", server, Proxy()));
    table->SetKeepCursor(true);
    for (bool more = table->First(); more; more = table->Next()) {
      std::string row;
      const char* separator = "";
      for (int32_t i = 0; i < table->FieldCount(); ++i) {
        if (table->GetField(i)->IsHidden()) continue;
        rtl::Variant v;
        table->GetField(i)->GetValue(nullptr, v);
        row += separator + (v.IsNull() ? std::string("(null)") : v.AsString());
        separator = "|";
      }
      rows.push_back(row);
    }
  }
  // 'T', 'F' or 'U': whether the condition holds for the one row of One, or its negation.
  char Truth(const std::u16string& condition) {
    const TRows yes = Rows(u"SELECT ID FROM One WHERE " + condition);
    const TRows no = Rows(u"SELECT ID FROM One WHERE NOT (" + condition + u")");
    EXPECT_FALSE(!yes.empty() && !no.empty()) << rtl::WideToAnsi(condition);
    return !yes.empty() ? 'T' : !no.empty() ? 'F' : 'U';
  }

  krtest::TTempFolder temp;
  krtest::TTempFolder data;
  rtl::Owned<TkrServerEngine> engine;
  TkrSqlEngine* sql = nullptr;
  TkrServerSession* session = nullptr;
  TkrServerDatabase* database = nullptr;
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
