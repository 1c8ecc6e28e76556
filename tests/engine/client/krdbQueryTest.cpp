// The statement dataset and the query: parameters found in the text, the statement run
// through the database component's server database, its results, counts, log and failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/client/krdb.h"
#include "engine/client/krdbQuery.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/foundation/krllStreams.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/sql/engine/krsqlEngine.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/db/DataSource.h"
#include "tests/engine/client/ClientTestSupport.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace cltest {
namespace {

using namespace kr;

// ---- Parameters in the text -------------------------------------------------------------

struct TParseCase {
  std::u16string text;
  std::u16string processed;
  // In order of appearance. A name used twice is listed twice, since each place in the text
  // becomes its own question mark.
  std::vector<std::string> names;
};

TEST(QueryParseSQLTest, FindsParametersOutsideQuotesAndComments) {
  // A double colon is a cast and not a parameter, comments nest, and a double quote inside a
  // string opens no name. The case with the embedded zero passes its length, because the plain
  // constructor would stop at the zero by itself; the 12 units then prove that ParseSQL ends there
  // and drops ":b".
  const TParseCase cases[] = {
      {u"SELECT * FROM t WHERE a = :a AND b = ':x y'",
       u"SELECT * FROM t WHERE a = ? AND b = ':x y'",
       {"a"}},
      {u"SELECT a::INT FROM t", u"SELECT a::INT FROM t", {}},
      {u"/* :p */ SELECT :q", u"/* :p */ SELECT ?", {"q"}},
      {u"/* /* :p */ :r */ SELECT :q", u"/* /* :p */ :r */ SELECT ?", {"q"}},
      {u"SELECT 1 -- :p\nFROM t WHERE a=:q", u"SELECT 1 -- :p\nFROM t WHERE a=?", {"q"}},
      {u"SELECT 1 // :p\r\n, :q", u"SELECT 1 // :p\r\n, ?", {"q"}},
      {u"WHERE a = :\"my name\" OR b = :b", u"WHERE a = ? OR b = ?", {"my name", "b"}},
      {u"VALUES(:x,:y)", u"VALUES(?,?)", {"x", "y"}},
      {u"a=:x+:y-:z*:w/:v<:u>:t;:s",
       u"a=?+?-?*?/?<?>?;?",
       {"x", "y", "z", "w", "v", "u", "t", "s"}},
      {u"'say \"it :p\"' :q", u"'say \"it :p\"' ?", {"q"}},
      {u"\"col:umn\" = :k", u"\"col:umn\" = ?", {"k"}},
      {u"a = :k AND b = :k", u"a = ? AND b = ?", {"k", "k"}},
      {std::u16string(u"SELECT :a\0:b", 12), u"SELECT ?", {"a"}},
      {u"", u"", {}},
  };
  for (const TParseCase& c : cases) {
    std::u16string processed;
    vcl::TParams params;
    TkrQuery::ParseSQL(c.text, true, processed, &params);
    EXPECT_EQ(processed, c.processed) << rtl::WideToAnsi(c.text);
    std::vector<std::string> names;
    for (int i = 0; i < params.Count(); ++i) {
      names.push_back(params[i]->Name());
      // The text says nothing about direction or type, so both stay unknown until the caller sets
      // them or a value.
      EXPECT_EQ(params[i]->ParamType(), vcl::ptUnknown);
      EXPECT_EQ(params[i]->DataType(), vcl::ftUnknown);
    }
    EXPECT_EQ(names, c.names) << rtl::WideToAnsi(c.text);
    // Without creating, the text is processed the same and no parameter is made.
    vcl::TParams none;
    std::u16string again;
    // A caller that keeps its own parameters still needs the question marks, so the processed text
    // must not depend on whether parameters are created.
    TkrQuery::ParseSQL(c.text, false, again, &none);
    EXPECT_EQ(again, c.processed);
    EXPECT_EQ(none.Count(), 0);
  }
}

// ---- Through the engine -------------------------------------------------------------------

// A server engine with the SQL engine, a session and a database on a temporary folder.
class QueryFixture : public ::testing::Test {
 protected:
  // Built from the inside out: the engine gets its folder, its limits and the SQL engine before it
  // is made active, then the session is put on the engine and the database on the session. Opening
  // comes last, when the whole chain is in place.
  void SetUp() override {
    krTimeoutStart(0, true);
    engine = rtl::MakeOwned<TkrServerEngine>(nullptr);
    engine->SetTempStorePath(temp.Path());
    engine->SetMaxRAM(16);
    engine->SetTempStoreSize(4);
    // Held by a plain pointer, so no smart pointer frees it; TearDown has to.
    sql = rtl::Create<TkrSqlEngine>(nullptr);
    engine->SetSqlEngine(sql);
    engine->SetActive(true);
    session = rtl::MakeOwned<TkrSession>(nullptr);
    session->SetName("S1");
    session->SetServerEngine(engine.get());
    database = rtl::MakeOwned<TkrDatabase>(nullptr);
    database->SetName("Db");
    database->SetSession(session.get());
    database->SetAliasPath(data.Path());
    database->Open();
  }
  // Undoes SetUp in reverse, each user before what it uses. The SQL engine goes last because the
  // server engine was given a pointer to it.
  void TearDown() override {
    database.reset();
    session.reset();
    engine->SetActive(false);
    engine.reset();
    sql->Free();
  }
  // The engine stops and starts again on the same folders.
  void Restart() {
    // The two folders are members of the fixture and stay, so the new engine finds the tables and
    // procedures of the old one on disk. The engine, session and database objects are replaced;
    // queries and server pointers obtained earlier must not be used afterwards, which is why the
    // tests restart before they create theirs.
    TearDown();
    SetUp();
  }

  // The query has no owner and dies with the returned handle. In a test that is before TearDown,
  // so the database outlives its queries. Setting the text also creates the parameters, and
  // callers can fill them at once.
  rtl::Owned<TkrQuery> NewQuery(const std::string& text, const std::string& name = "Q") {
    auto query = rtl::MakeOwned<TkrQuery>(nullptr);
    query->SetName(name);
    query->SetDatabase(database.get());
    query->SetSQLText(text);
    return query;
  }
  // Runs a statement without result; answers RowsAffected.
  int32_t Exec(const std::string& text) {
    rtl::Owned<TkrQuery> query = NewQuery(text);
    query->ExecSQL();
    return query->RowsAffected();
  }
  // The rows of an open dataset from its first record, fields joined by "|".
  static std::vector<std::string> Rows(vcl::TDataSet& dataset) {
    std::vector<std::string> rows;
    // Moves the dataset's own cursor and leaves it at the end. A caller that wants to edit
    // afterwards has to position it again.
    for (dataset.First(); !dataset.Eof(); dataset.Next()) {
      std::string row;
      for (int i = 0; i < dataset.FieldCount(); ++i) {
        if (i) row += "|";
        vcl::TField* field = dataset.Fields()->Fields(i);
        // Shows Null as a word, so that it can be told from an empty string.
        row += field->IsNull() ? "(null)" : field->AsString();
      }
      rows.push_back(row);
    }
    return rows;
  }
  // Stores the rows 1|v1 to 4|v4 and creates no index. Tests that depend on an index create it
  // themselves, and one relies on there being none.
  void MakeTable() {
    Exec("CREATE TABLE t (k INTEGER, s VARCHAR(20))");
    for (int k = 1; k <= 4; ++k)
      Exec("INSERT INTO t VALUES (" + std::to_string(k) + ", 'v" + std::to_string(k) + "')");
  }

  // Members are destroyed in reverse order, so the folders declared first outlive the engine and
  // the database that work in them.
  krtest::TTempFolder temp;
  krtest::TTempFolder data;
  rtl::Owned<TkrServerEngine> engine;
  TkrSqlEngine* sql = nullptr;
  rtl::Owned<TkrSession> session;
  rtl::Owned<TkrDatabase> database;
};

TEST_F(QueryFixture, ExecSQLLeavesRowsAffectedAndTheDatasetClosed) {
  MakeTable();
  rtl::Owned<TkrQuery> query = NewQuery("UPDATE t SET s = 'x' WHERE k >= :low");
  query->Params().ParamByName("low")->SetAsInteger(2);
  query->ExecSQL();
  // The condition k >= 2 covers rows 2, 3 and 4.
  EXPECT_EQ(query->RowsAffected(), 3);
  EXPECT_FALSE(query->Active());
  EXPECT_EQ(query->ServerCursor(), nullptr);
  rtl::Owned<TkrQuery> check = NewQuery("SELECT k, s FROM t ORDER BY k");
  check->Open();
  EXPECT_EQ(Rows(*check), (std::vector<std::string>{"1|v1", "2|x", "3|x", "4|x"}));
  // A SELECT changes nothing and reports -1, which keeps it apart from an update that met no row
  // and reports 0.
  EXPECT_EQ(check->RowsAffected(), -1);
}

TEST_F(QueryFixture, ParametersOfEachTypeReachTheStatement) {
  Exec("CREATE TABLE p (i INTEGER, b BIGINT, f FLOAT, s VARCHAR(20), w VARCHAR(20), l BOOLEAN)");
  rtl::Owned<TkrQuery> insert = NewQuery("INSERT INTO p VALUES (:i, :b, :f, :s, :w, :l)");
  vcl::TParams& params = insert->Params();
  ASSERT_EQ(params.Count(), 6);
  params.ParamByName("i")->SetAsInteger(-7);
  // Larger than 32 bits can hold, so a value narrowed on its way to the server would come back
  // different.
  params.ParamByName("b")->SetAsLargeInt(5000000000LL);
  params.ParamByName("f")->SetAsFloat(2.5);
  params.ParamByName("s")->SetAsString("text");
  params.ParamByName("w")->SetAsWideString(u"wide");
  params.ParamByName("l")->SetAsBoolean(true);
  insert->ExecSQL();
  EXPECT_EQ(insert->RowsAffected(), 1);
  // A Null parameter of each kind stores Null.
  for (int i = 0; i < params.Count(); ++i) params[i]->Clear();
  // The same query object runs again with its parameters emptied. The row of Nulls is read back
  // first, since ORDER BY puts Null before -7.
  insert->ExecSQL();
  rtl::Owned<TkrQuery> query = NewQuery("SELECT * FROM p ORDER BY i");
  query->Open();
  EXPECT_EQ(Rows(*query), (std::vector<std::string>{
                              "(null)|(null)|(null)|(null)|(null)|(null)",
                              "-7|5000000000|2.5|text|wide|True",
                          }));
}

TEST_F(QueryFixture, AProviderStatementNumbersItsQuestionMarks) {
  MakeTable();
  rtl::Owned<TkrQuery> any = NewQuery("SELECT * FROM t");
  // The values fill the question marks by position: "p" goes to s and 3 to the condition, which
  // meets rows 3 and 4. The query's own SELECT is untouched and opens normally afterwards.
  EXPECT_EQ(any->PSExecuteStatement("UPDATE t SET s = ? WHERE k >= ?",
                                    {rtl::Variant("p"), rtl::Variant(int32_t(3))}),
            2);
  any->Open();
  EXPECT_EQ(Rows(*any), (std::vector<std::string>{"1|v1", "2|v2", "3|p", "4|p"}));
}

TEST_F(QueryFixture, ParamCheckOffSendsTheTextUnchangedAndKeepsParams) {
  MakeTable();
  rtl::Owned<TkrQuery> query = NewQuery("SELECT s FROM t WHERE k = :k");
  // The parameter k was created from the first text. Checking has to be off before the next text
  // is set, because a text without names would otherwise leave no k to keep.
  query->Params().ParamByName("k")->SetAsInteger(2);
  query->SetParamCheck(false);
  query->SetSQLText("SELECT s FROM t WHERE k = ?");
  // The text is held as lines and each ends with a line break, hence the "\r\n" that the test did
  // not write.
  EXPECT_EQ(query->ProcessedText(), u"SELECT s FROM t WHERE k = ?\r\n");
  ASSERT_EQ(query->Params().Count(), 1);
  EXPECT_EQ(query->Params()[0]->Name(), "k");
  // The parameter kept from before supplies its 2 to the question mark by position; its name no
  // longer occurs in the text.
  query->Open();
  EXPECT_EQ(Rows(*query), (std::vector<std::string>{"v2"}));
}

TEST_F(QueryFixture, ChangingSQLKeepsTheValuesOfRemainingNames) {
  rtl::Owned<TkrQuery> query = NewQuery("SELECT :a, :b");
  query->Params().ParamByName("a")->SetAsInteger(1);
  query->Params().ParamByName("b")->SetAsString("two");
  // Values are carried over by name and not by place: a moves from first to third and keeps its 1,
  // b keeps "two", and c is new and stays unbound.
  query->SetSQLText("SELECT :c, :b, :a");
  vcl::TParams& params = query->Params();
  ASSERT_EQ(params.Count(), 3);
  EXPECT_EQ(params[0]->Name(), "c");
  EXPECT_FALSE(params[0]->Bound());
  EXPECT_EQ(params[1]->AsString(), "two");
  EXPECT_EQ(params[2]->AsInteger(), 1);
  EXPECT_EQ(query->ProcessedText(), u"SELECT ?, ?, ?\r\n");
}

TEST_F(QueryFixture, FailuresShowTheEngineTextAfterALineBreak) {
  MakeTable();
  struct TCase {
    std::string text;
    std::string prefix;
  } cases[] = {
      {"SELEC k FROM t", "Query preparation failed: \r\n"},
      {"SELECT CAST(s AS INTEGER) FROM t", "Query execution failed: \r\n"},
  };
  for (const TCase& c : cases) {
    // Preparing first must not change the wording. For the misspelled text the error then comes
    // from PrepareStatement, and ExecSQL is not reached.
    for (bool prepared : {false, true}) {
      rtl::Owned<TkrQuery> query = NewQuery(c.text);
      const TRaised raised = RaisedDatabaseError([&] {
        if (prepared) query->PrepareStatement();
        query->ExecSQL();
      });
      EXPECT_NE(raised.code, -1) << c.text;
      EXPECT_NE(raised.code, 0) << c.text;
      // The prefix is searched for and not expected at the start, so other text may stand before
      // it.
      const size_t at = raised.message.find(c.prefix);
      EXPECT_NE(at, std::string::npos) << c.text << ": " << raised.message;
      // The engine's own explanation follows the line break.
      if (at != std::string::npos) {
        EXPECT_GT(raised.message.size(), at + c.prefix.size() + 2) << raised.message;
      }
      EXPECT_FALSE(query->Active());
    }
  }
}

TEST_F(QueryFixture, EmptyTextIsRefusedBeforeTheEngine) {
  rtl::Owned<TkrQuery> query = NewQuery("");
  // The plus sign turns each lambda into a plain function pointer. That gives the three one common
  // type, which the braced list needs.
  for (auto run : {+[](TkrQuery& q) { q.PrepareStatement(); }, +[](TkrQuery& q) { q.ExecSQL(); },
                   +[](TkrQuery& q) { q.Open(); }}) {
    const TRaised raised = RaisedDatabaseError([&] { run(*query); });
    EXPECT_NE(raised.message.find("No SQL statement specified"), std::string::npos)
        << raised.message;
    EXPECT_FALSE(query->Prepared());
  }
}

TEST_F(QueryFixture, APreparedStatementRunsWithNewValuesAndStaysPreparedAcrossClose) {
  MakeTable();
  rtl::Owned<TkrQuery> query = NewQuery("SELECT s FROM t WHERE k = :k");
  query->PrepareStatement();
  ASSERT_TRUE(query->Prepared());
  // The values go down from 3 to 1, so a result left over from the first run would be noticed.
  for (int k : {3, 1}) {
    query->Params()[0]->SetAsInteger(k);
    query->Open();
    EXPECT_EQ(Rows(*query), (std::vector<std::string>{"v" + std::to_string(k)}));
    query->Close();
    EXPECT_TRUE(query->Prepared());
  }
  // A new text releases the statement.
  query->SetSQLText("SELECT k FROM t WHERE s = :s");
  EXPECT_FALSE(query->Prepared());
  // Unprepared, closing does not keep one either.
  query->Params()[0]->SetAsString("v4");
  // Here Open prepares the statement for itself, and Close gives it up again because the caller
  // had not asked for it.
  query->Open();
  EXPECT_EQ(Rows(*query), (std::vector<std::string>{"4"}));
  query->Close();
  EXPECT_FALSE(query->Prepared());
  // A database that stops frees the statements of its queries before its server database.
  query->PrepareStatement();
  ASSERT_TRUE(query->Prepared());
  // The prepared query is registered with the database, and this is how the database can reach it
  // when it closes.
  EXPECT_EQ(database->StatementDataSetCount(), 1);
  database->Close();
  EXPECT_FALSE(query->Prepared());
  // The query opens again after its database was closed, with no call to reopen the database. The
  // value "v4" is still bound and finds row 4.
  query->Open();
  EXPECT_EQ(Rows(*query), (std::vector<std::string>{"4"}));
}

TEST_F(QueryFixture, TheSqlLogOfTheLastRunIsKept) {
  MakeTable();
  // The "#L + " in front asks for the log of this one statement. The later text lacks it, and its
  // empty log shows that the old lines were not carried over.
  rtl::Owned<TkrQuery> query = NewQuery("#L + SELECT k FROM t WHERE k = 2");
  query->Open();
  EXPECT_EQ(Rows(*query), (std::vector<std::string>{"2"}));
  EXPECT_GT(query->SqlLog().Count(), 0);
  query->Close();
  query->SetSQLText("SELECT k FROM t WHERE k = 2");
  query->Open();
  EXPECT_EQ(query->SqlLog().Count(), 0);
}

TEST_F(QueryFixture, UnboundParametersTakeTheValuesOfTheMasterRecord) {
  MakeTable();
  Exec("CREATE TABLE m (k INTEGER)");
  Exec("INSERT INTO m VALUES (3)");
  Exec("INSERT INTO m VALUES (1)");
  // The rows come in the order 3, 1. The detail therefore has to show v3 first, which sets it
  // apart from a result that merely begins with the lowest key.
  rtl::Owned<TkrQuery> master = NewQuery("SELECT k FROM m", "Master");
  auto source = rtl::MakeOwned<vcl::TDataSource>(nullptr);
  source->SetName("MasterSource");
  source->SetDataSet(master.get());
  rtl::Owned<TkrQuery> detail = NewQuery("SELECT s FROM t WHERE k = :k", "Detail");
  detail->SetDataSource(source.get());
  master->Open();
  detail->Open();
  EXPECT_EQ(Rows(*detail), (std::vector<std::string>{"v3"}));
  // Only the master is moved. The detail takes the new k and fetches its rows again without being
  // closed or opened by the test.
  master->Next();
  EXPECT_EQ(Rows(*detail), (std::vector<std::string>{"v1"}));
  // A bound parameter keeps its own value.
  detail->Params()[0]->SetAsInteger(4);
  detail->Close();
  detail->Open();
  EXPECT_EQ(Rows(*detail), (std::vector<std::string>{"v4"}));
  // The master cannot take its values from the detail.
  auto detailSource = rtl::MakeOwned<vcl::TDataSource>(nullptr);
  detailSource->SetName("DetailSource");
  detailSource->SetDataSet(detail.get());
  // The detail already follows the master, so this link would close a loop in which each waits for
  // the other's values. It is refused when it is set, before any opening.
  const TRaised raised = RaisedDatabaseError([&] { master->SetDataSource(detailSource.get()); });
  EXPECT_NE(raised.message.find("Circular data link with data source [DetailSource]"),
            std::string::npos)
      << raised.message;
  // Cuts the link while both ends still exist, so the two queries are destroyed unconnected.
  detail->SetDataSource(nullptr);
}

TEST_F(QueryFixture, OutputParametersMustMatchParams) {
  rtl::Owned<TkrQuery> query = NewQuery("SELECT :a, :b");
  query->Params()[1]->SetParamType(vcl::ptOutput);
  // The list is filled by hand, as a server's answer would be. The first entry is of unknown kind
  // like its parameter, and the second is an output on both sides, so the kinds agree.
  TkrSqlParamList list(2);
  list[0].ParamType = krSqlParamUnknown;
  list[1].ParamType = krSqlParamOut;
  list[1].DataType = krtInt32;
  const int32_t value = 42;
  // The value travels as the raw bytes of the integer, four for an Int32, and DataType says how to
  // read them back.
  list[1].Data.assign(reinterpret_cast<const uint8_t*>(&value),
                      reinterpret_cast<const uint8_t*>(&value) + 4);
  query->CopyOutputParams(list);
  EXPECT_EQ(query->Params()[1]->AsInteger(), 42);
  // An entry without bytes stands for Null, and it has to replace the 42 of the previous copy.
  list[1].Data.clear();
  query->CopyOutputParams(list);
  EXPECT_TRUE(query->Params()[1]->IsNull());
  // Two ways for the lists not to match: one entry for two parameters, and an entry of kind in-out
  // where the parameter is a plain output.
  TkrSqlParamList shorter(1);
  TkrSqlParamList otherKind(2);
  otherKind[1].ParamType = krSqlParamInOut;
  for (const TkrSqlParamList* wrong : {&shorter, &otherKind})
    EXPECT_EQ(RaisedDatabaseError([&] { query->CopyOutputParams(*wrong); }).code,
              krErrInvalidParameter);
}

}  // namespace
}  // namespace cltest

namespace cltest {
namespace {

// ---- Live results -----------------------------------------------------------------------

// Whether one of the lines holds the text.
bool Logged(const rtl::TStringList& log, const std::string& text) {
  // Looks for the text anywhere in a line, so callers can pass just the part they care about.
  for (int i = 0; i < log.Count(); ++i)
    if (log[i].find(text) != std::string::npos) return true;
  return false;
}

TEST_F(QueryFixture, ALiveResultWritesEditedRowsToTheTable) {
  MakeTable();
  struct TCase {
    std::string text;
    std::vector<std::string> rows;  // as the live result shows them
  } cases[] = {
      {"SELECT * FROM t", {"1|v1", "2|v2", "3|v3", "4|v4"}},
      {"SELECT * FROM t WHERE k = 3", {"3|v3"}},
      {"SELECT * FROM t WHERE s > 'v1' AND k < 3", {"2|v2"}},
  };
  for (const TCase& c : cases) {
    // The live result is checked in the log too, and without this prefix there would be no log.
    rtl::Owned<TkrQuery> query = NewQuery("#L + " + c.text);
    query->SetRequestLive(true);
    query->Open();
    EXPECT_TRUE(query->LiveResult()) << c.text;
    EXPECT_TRUE(Logged(query->SqlLog(), "Result is live")) << c.text;
    EXPECT_TRUE(query->CanModify()) << c.text;
    EXPECT_EQ(Rows(*query), c.rows) << c.text;
    // The first row shown is changed through the result.
    query->First();
    // Read before the edit, because the query is closed by the time the key is needed to find the
    // row again.
    const std::string key = query->FieldByName("k")->AsString();
    query->Edit();
    query->FieldByName("s")->SetAsString("edited");
    query->Post();
    query->Close();
    // A separate query reads the table, so the test sees what was stored and not what the live
    // result still holds.
    rtl::Owned<TkrQuery> check = NewQuery("SELECT s FROM t WHERE k = " + key);
    check->Open();
    EXPECT_EQ(Rows(*check), (std::vector<std::string>{"edited"})) << c.text;
    // Puts back the text that MakeTable stored, so every case starts from the same four rows.
    Exec("UPDATE t SET s = 'v" + key + "' WHERE k = " + key);
  }
}

TEST_F(QueryFixture, ALiveRequestThatCannotBeMetGivesAComputedResult) {
  MakeTable();
  Exec("CREATE TABLE u (k INTEGER)");
  Exec("INSERT INTO u VALUES (1)");
  struct TCase {
    std::string text;
    std::string reason;  // logged before ", live request cannot be satisfied"
  } cases[] = {
      {"SELECT TOP 2 * FROM t", "Request is limited"},
      {"SELECT DISTINCT * FROM t", "Request is for distinct values"},
      {"SELECT * FROM t, u WHERE t.k = u.k", "Request is for multi-table query"},
      {"SELECT * FROM t WHERE k IN (SELECT k FROM u)", "Query has sub query"},
      {"SELECT * FROM t ORDER BY s DESC", "does not match an existing index"},
      {"SELECT SUBSTRING(s FROM 1 FOR 1) FROM t", "is a function expression"},
  };
  for (const TCase& c : cases) {
    rtl::Owned<TkrQuery> query = NewQuery("#L + " + c.text);
    query->SetRequestLive(true);
    query->Open();
    EXPECT_FALSE(query->LiveResult()) << c.text;
    EXPECT_FALSE(query->CanModify()) << c.text;
    EXPECT_TRUE(Logged(query->SqlLog(), c.reason + ", live request cannot be satisfied"))
        << c.text << "\n"
        << query->SqlLog().Text();
    // Asking for a live result is a wish and not a condition: the query opens without error and
    // still delivers its rows, read-only.
    EXPECT_FALSE(Rows(*query).empty()) << c.text;
  }
  // Grouped queries never try.
  rtl::Owned<TkrQuery> grouped = NewQuery("SELECT k, COUNT(*) FROM t GROUP BY k");
  grouped->SetRequestLive(true);
  grouped->Open();
  EXPECT_FALSE(grouped->LiveResult());
  // The four keys differ, so grouping by k gives one row for each.
  EXPECT_EQ(Rows(*grouped).size(), 4u);
  // Without RequestLive nothing is live.
  rtl::Owned<TkrQuery> plain = NewQuery("SELECT * FROM t");
  plain->Open();
  EXPECT_FALSE(plain->LiveResult());
  EXPECT_FALSE(plain->CanModify());
}

// A live result over a column list, narrowed to a key range by its WHERE: the edited and
// posted row lands in the table; the computed column is not written back.
TEST_F(QueryFixture, ALiveResultOverChosenColumnsWritesTheTable) {
  MakeTable();
  // Without an index on k the log could not report a range; with it the WHERE becomes the limits 2
  // and 3.
  Exec("CREATE UNIQUE INDEX byK ON t (k)");
  rtl::Owned<TkrQuery> query =
      NewQuery("#L + SELECT s, k * 10 AS tenfold FROM t WHERE k >= 2 AND k <= 3");
  query->SetRequestLive(true);
  query->Open();
  ASSERT_TRUE(query->LiveResult()) << query->SqlLog().Text();
  EXPECT_TRUE(Logged(query->SqlLog(), "Found range. Depth:1")) << query->SqlLog().Text();
  EXPECT_TRUE(query->CanModify());
  // The second column is calculated as k * 10, so rows 2 and 3 show 20 and 30.
  EXPECT_EQ(Rows(*query), (std::vector<std::string>{"v2|20", "v3|30"}));
  // The last row of the range is the one with k = 3, and the final check expects the change there
  // and nowhere else.
  query->Last();
  query->Edit();
  query->FieldByName("s")->SetAsString("edited");
  query->Post();
  query->Close();
  rtl::Owned<TkrQuery> check = NewQuery("SELECT k, s FROM t ORDER BY k");
  check->Open();
  EXPECT_EQ(Rows(*check), (std::vector<std::string>{"1|v1", "2|v2", "3|edited", "4|v4"}));
}

TEST_F(QueryFixture, ALiveResultFollowsTheIndexOfItsOrder) {
  MakeTable();
  // The index has the same field and direction as the ORDER BY, so the table can be read in that
  // order directly and the result stays live.
  Exec("CREATE INDEX byS ON t (s DESC)");
  rtl::Owned<TkrQuery> query = NewQuery("#L + SELECT * FROM t ORDER BY s DESC");
  query->SetRequestLive(true);
  query->Open();
  EXPECT_TRUE(query->LiveResult()) << query->SqlLog().Text();
  EXPECT_TRUE(Logged(query->SqlLog(), "Found matching index:"));
  EXPECT_EQ(Rows(*query), (std::vector<std::string>{"4|v4", "3|v3", "2|v2", "1|v1"}));
}

}  // namespace
}  // namespace cltest

namespace cltest {
namespace {

// A live result is edited only where every side allows writing.
TEST_F(QueryFixture, ALiveResultIsModifiableOnlyWhenNothingIsReadOnly) {
  MakeTable();
  struct TCase {
    bool datasetReadOnly;
    bool databaseReadOnly;
    bool live;
    bool canModify;
  } cases[] = {
      {false, false, true, true},
      {true, false, true, false},
      {false, true, false, false},
  };
  for (const TCase& c : cases) {
    // The setting is changed while the database is closed and takes effect with the next opening.
    // MakeTable has to run before the loop, while the table can still be written.
    database->Close();
    database->SetReadOnly(c.databaseReadOnly);
    database->Open();
    rtl::Owned<TkrQuery> query = NewQuery("#L + SELECT * FROM t");
    query->SetRequestLive(true);
    query->SetReadOnly(c.datasetReadOnly);
    query->Open();
    EXPECT_EQ(query->LiveResult(), c.live) << query->SqlLog().Text();
    EXPECT_EQ(query->CanModify(), c.canModify);
    EXPECT_EQ(Rows(*query).size(), 4u);
    if (!c.live) {
      EXPECT_TRUE(Logged(query->SqlLog(), "live request cannot be satisfied"))
          << query->SqlLog().Text();
    }
  }
}

}  // namespace
}  // namespace cltest

namespace cltest {
namespace {

// ---- Stored procedures --------------------------------------------------------------------

const char* const kProcedure =
    "CREATE PROCEDURE p (IN a INT, OUT b INT, INOUT c INT) BEGIN SET b = a * 10; "
    "SET c = c + a; END";

// The procedure's three parameters first: a and c carry values in, b and c come back.
void SetProcedureParams(vcl::TParams& params, int32_t a, int32_t c) {
  // A failed ASSERT leaves only this helper and not the calling test, which then goes on with the
  // parameters as they were.
  ASSERT_GE(params.Count(), 3);
  params[0]->SetParamType(vcl::ptInput);
  params[0]->SetAsInteger(a);
  params[1]->SetParamType(vcl::ptOutput);
  // An output parameter has no value from which its type could follow, so the type is named.
  // Clearing it drops the result of an earlier run, and what is read later must come from the new
  // call.
  params[1]->SetDataType(vcl::ftInteger);
  params[1]->Clear();
  params[2]->SetParamType(vcl::ptInputOutput);
  params[2]->SetAsInteger(c);
}

TEST_F(QueryFixture, ACallHandsOutputParametersBackIntoParamsAfterARestart) {
  Exec(kProcedure);
  // After the restart the procedure has to be found in what was stored on disk, not in the memory
  // of the engine that created it.
  Restart();
  for (bool prepared : {false, true}) {
    rtl::Owned<TkrQuery> query = NewQuery("CALL p(:a, :b, :c)");
    EXPECT_EQ(query->ProcessedText(), u"CALL p(?, ?, ?)\r\n");
    if (prepared) query->PrepareStatement();
    // Run twice: the second run starts from the values the first handed back.
    SetProcedureParams(query->Params(), 1, 5);
    // With a = 1 and c = 5 the procedure sets b to 1 * 10 = 10 and c to 5 + 1 = 6.
    query->ExecSQL();
    EXPECT_EQ(query->Params()[1]->AsInteger(), 10) << prepared;
    EXPECT_EQ(query->Params()[2]->AsInteger(), 6) << prepared;
    // Only a is set anew. c still holds the 6 handed back before, so this run gives b = 40 and c =
    // 6 + 4 = 10.
    query->Params()[0]->SetAsInteger(4);
    query->ExecSQL();
    EXPECT_EQ(query->Params()[1]->AsInteger(), 40) << prepared;
    EXPECT_EQ(query->Params()[2]->AsInteger(), 10) << prepared;
    EXPECT_EQ(query->Prepared(), prepared);
    EXPECT_FALSE(query->Active());
  }
  // A literal argument beside the parameters.
  rtl::Owned<TkrQuery> literal = NewQuery("CALL p(1, :b, :c)");
  // The literal takes the first argument but creates no parameter, so index 0 is b here and index
  // 1 is c. The results are 1 * 10 = 10 and 2 + 1 = 3.
  literal->Params()[0]->SetParamType(vcl::ptOutput);
  literal->Params()[0]->SetDataType(vcl::ftInteger);
  literal->Params()[1]->SetParamType(vcl::ptInputOutput);
  literal->Params()[1]->SetAsInteger(2);
  literal->ExecSQL();
  EXPECT_EQ(literal->Params()[0]->AsInteger(), 10);
  EXPECT_EQ(literal->Params()[1]->AsInteger(), 3);
}

// The text a failed step left in its stream ("" when it succeeded).
std::string StepFailure(const TkrQuery& query, int32_t code, rtl::TStream& stream) {
  // A code other than 0 is raised through the query together with the stream, and the message of
  // that error is returned. The tests thus see the text just as a user of the component would.
  if (code == 0) return {};
  return RaisedDatabaseError([&] { query.RaiseWithStreamText(code, "%s%s", &stream); }).message;
}

TEST_F(QueryFixture, AProcedurePreparedByNameTakesTheClientsParameterList) {
  Exec(kProcedure);
  Exec("CREATE PROCEDURE small (IN a BYTE) BEGIN SET a = a; END");
  Restart();
  // The client's parameters, in the procedure's order.
  rtl::Owned<TkrQuery> holder = NewQuery("SELECT :a, :b, :c");
  // Fetched after the restart, because the server database of the earlier engine is gone.
  TkrAbstractDatabase* server = database->ServerDatabase();
  TkrAbstractStatement* statement = nullptr;
  ASSERT_EQ(server->StatementAlloc(statement, 0), 0);
  rtl::TMemoryStream errors;
  // The text handed over is the bare name of the procedure and not a CALL, so the arguments can
  // come only from the parameter list.
  ASSERT_EQ(StepFailure(*holder, statement->Prepare(1, u"p", &errors), errors), "");
  // Prepared once, run with new values each time.
  for (int32_t a : {2, 3}) {
    SetProcedureParams(holder->Params(), a, 100);
    // A new list is built in each pass from the current values. The server fills this same list in
    // GetParams, and CopyOutputParams then moves the outputs into the query's parameters.
    TkrSqlParamList list;
    bool hasOutput = false;
    holder->BuildParamList(list, hasOutput);
    EXPECT_TRUE(hasOutput);
    // Every step has its own stream, so an error text can be traced to the step that wrote it.
    rtl::TMemoryStream reply, result, out;
    EXPECT_EQ(StepFailure(*holder, statement->SetParams(list, &reply), reply), "");
    TkrAbstractCursor* cursor = nullptr;
    EXPECT_EQ(StepFailure(*holder, statement->Execute(cursor, 0, &result), result), "");
    // The procedure returns no rows, so success leaves the cursor empty and there is nothing to
    // free.
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(StepFailure(*holder, statement->GetParams(list, &out), out), "");
    holder->CopyOutputParams(list);
    // The second value starts at 100 in both passes: a = 2 gives 20 and 102, a = 3 gives 30 and
    // 103.
    EXPECT_EQ(holder->Params()[1]->AsInteger(), a * 10);
    EXPECT_EQ(holder->Params()[2]->AsInteger(), 100 + a);
  }
  // Allocated from the server database, so it is released while that database is still open.
  statement->Free();

  // The same in one call, and what each step refuses.
  struct TCase {
    std::u16string name;
    int params;     // entries sent, the first three as above, more as integers
    int32_t a;      // the first entry's value
    uint8_t stage;  // where it fails (0: it does not)
    std::string text;
  } cases[] = {
      {u"p", 3, 7, 0, ""},
      {u"nope", 3, 7, 1, "A stored procedure with the name nope does not exist"},
      {u"p", 4, 7, 2, "Argument count mismatch between declaration (stored procedure: 3)"},
      {u"small", 1, 200, 0, ""},
      {u"small", 1, 300, 2, "Type mismatch between formal and actual argument"},
  };
  for (const TCase& c : cases) {
    // Indexed by the number of parameters a case sends. The entries for 0 and 2 are empty because
    // no case uses those counts.
    const char* const texts[] = {"", "SELECT :a", "", "SELECT :a, :b, :c", "SELECT :a, :b, :c, :d"};
    rtl::Owned<TkrQuery> q = NewQuery(texts[c.params]);
    vcl::TParams& params = q->Params();
    if (c.params >= 3) SetProcedureParams(params, c.a, 1);
    // Repeats what the helper did for the longer lists, but it is the only setting that the single
    // argument of "small" gets.
    params[0]->SetParamType(vcl::ptInput);
    params[0]->SetAsInteger(c.a);
    if (c.params == 4) params[3]->SetAsInteger(0);
    TkrSqlParamList list;
    bool hasOutput = false;
    q->BuildParamList(list, hasOutput);
    rtl::TMemoryStream failure, setReply, result, out;
    TkrAbstractCursor* cursor = nullptr;
    uint8_t stage = 0;
    // Does in one call what the statement above did in separate steps. The stage it returns tells
    // how far it came, and so which of the streams holds the error text.
    const int32_t code = server->SqlExecDirect(0, 1, c.name, &failure, list, &setReply, cursor, 0,
                                               &result, &out, stage);
    const std::string name = rtl::WideToAnsi(c.name);
    if (c.stage == 0) {
      EXPECT_EQ(code, 0) << name << " " << StepFailure(*q, code, stage == 1 ? failure : setReply);
      // Only p has outputs to compare. With a = 7 and c starting at 1 it returns 70 and 8.
      if (c.params == 3) {
        q->CopyOutputParams(list);
        EXPECT_EQ(q->Params()[1]->AsInteger(), c.a * 10);
        EXPECT_EQ(q->Params()[2]->AsInteger(), 1 + c.a);
      }
      continue;
    }
    EXPECT_EQ(stage, c.stage) << name;
    // Stage 1 writes its text to the first stream, and the parameter stage writes to setReply.
    const std::string text = StepFailure(*q, code, stage == 1 ? failure : setReply);
    EXPECT_NE(text.find(c.text), std::string::npos) << name << ": " << text;
  }
}

}  // namespace
}  // namespace cltest

namespace cltest {
namespace {

// ---- "ParamData" -------------------------------------------------------------------------

// A query as the component stream reads it.
class TReadingQuery : public TkrQuery {
 public:
  using TkrQuery::TkrQuery;
  // The reading state is normally set by the component stream. This subclass exposes it, so the
  // test can imitate loading without a form.
  void SetReading(bool value) { SetComponentStateFlag(rtl::csReading, value); }
};

TEST(QueryParamDataTest, TheStreamHoldsParamsOnlyWhereTheyDifferFromTheAncestor) {
  auto query = rtl::MakeOwned<TkrQuery>(nullptr);
  auto ancestor = rtl::MakeOwned<TkrQuery>(nullptr);
  // A query without parameters has nothing to store, even with no ancestor to compare against.
  EXPECT_FALSE(query->ParamDataStored(nullptr));
  query->SetSQLText("SELECT :a, :b");
  ancestor->SetSQLText("SELECT :a, :b");
  EXPECT_TRUE(query->ParamDataStored(nullptr));
  EXPECT_FALSE(query->ParamDataStored(ancestor.get()));
  // A blob in one of the two is enough to make them differ. Once the ancestor gets the same bytes
  // they count as equal again, so it is the contents that are compared.
  query->Params()[1]->SetAsBlob(rtl::TBytes{1, 2});
  EXPECT_TRUE(query->ParamDataStored(ancestor.get()));
  ancestor->Params()[1]->SetAsBlob(rtl::TBytes{1, 2});
  EXPECT_FALSE(query->ParamDataStored(ancestor.get()));
}

TEST(QueryParamDataTest, ReadingTakesTheParametersFromTheStreamNotFromTheText) {
  auto written = rtl::MakeOwned<TkrQuery>(nullptr);
  written->SetSQLText("SELECT * FROM t WHERE k = :k AND s = :s");
  written->Params()[0]->SetParamType(vcl::ptInput);
  // The first parameter gets a value and the second only a type. Reading has to restore that
  // difference, as the Bound checks at the end show.
  written->Params()[0]->SetAsInteger(3);
  written->Params()[1]->SetDataType(vcl::ftString);
  rtl::TMemoryStream stream;
  {
    // The inner block ends the writer's life before the stream is rewound and read.
    TkrWriter writer(stream);
    written->WriteParamData(writer);
  }
  // While reading, the text gives the processed text only; the stream gives the parameters.
  auto read = rtl::MakeOwned<TReadingQuery>(nullptr);
  // Has to come before the text is set; otherwise the text would create k and s itself, and the
  // test could not tell where the parameters came from.
  read->SetReading(true);
  read->SetSQLText("SELECT * FROM t WHERE k = :k AND s = :s");
  EXPECT_EQ(read->ProcessedText(), u"SELECT * FROM t WHERE k = ? AND s = ?\r\n");
  EXPECT_EQ(read->Params().Count(), 0);
  // Writing left the position at the end of the stream, where a reader would find nothing.
  stream.SetPosition(0);
  {
    TkrReader reader(stream);
    read->ReadParamData(reader);
  }
  read->SetReading(false);
  EXPECT_TRUE(read->Params().IsEqual(written->Params()));
  EXPECT_TRUE(read->Params()[0]->Bound());
  EXPECT_FALSE(read->Params()[1]->Bound());
  EXPECT_FALSE(read->ParamDataStored(written.get()));
}

}  // namespace
}  // namespace cltest

namespace cltest {
namespace {

// ---- Provider: the table and the order a text names --------------------------------------

TEST(QueryProviderTest, TheTableOfAOneTableQuery) {
  // An empty answer means that no single table can be named. Subqueries in the column list or in
  // WHERE do not count, but one in FROM does, as it takes the place of the table. Aliases and
  // quotes are dropped, while a prefix as in "db.t" is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT * FROM t", "t"},
      {"select a, b from Orders where a = :a order by b", "Orders"},
      {"SELECT * FROM \"my table\" x WHERE x.k = 1", "my table"},
      {"SELECT * FROM t AS x GROUP BY k HAVING COUNT(*) > 1;", "t"},
      {"/* FROM u */ SELECT k FROM t -- JOIN v", "t"},
      {"SELECT (SELECT MAX(k) FROM u) FROM t", "t"},
      {"SELECT * FROM t WHERE k IN (SELECT k FROM u)", "t"},
      {"SELECT * FROM db.t", "db.t"},
      {"SELECT * FROM t, u", ""},
      {"SELECT * FROM t JOIN u ON t.k = u.k", ""},
      {"SELECT * FROM t x LEFT OUTER JOIN u ON x.k = u.k", ""},
      {"SELECT * FROM t UNION SELECT * FROM u", ""},
      {"SELECT * FROM (SELECT * FROM t) x", ""},
      {"SELECT 1", ""},
      {"UPDATE t SET k = 1", ""},
      {"", ""},
  };
  for (const auto& [text, table] : cases) {
    // No database is attached, so the answer has to come from the text alone.
    auto query = rtl::MakeOwned<TkrQuery>(nullptr);
    query->SetSQLText(text);
    EXPECT_EQ(query->PSGetTableName(), table) << text;
  }
}

TEST(QueryProviderTest, TheOrderOfTheTextsOrderBy) {
  struct TCase {
    const char* text;
    bool found;
    const char* fields;
    const char* descFields;
  } cases[] = {
      {"SELECT * FROM t ORDER BY k", true, "k", ""},
      {"SELECT * FROM t ORDER BY t.k DESC, s ASC, \"a b\" DESC;", true, "k;s;a b", "k;a b"},
      {"SELECT * FROM t order by k desc nulls last, s", true, "k;s", "k"},
      {"SELECT * FROM t WHERE k IN (SELECT k FROM u ORDER BY k) ORDER BY s", true, "s", ""},
      {"SELECT * FROM t", false, "", ""},
      {"SELECT * FROM t WHERE k IN (SELECT k FROM u ORDER BY k)", false, "", ""},
      {"SELECT * FROM t ORDER BY 2", false, "", ""},
      {"SELECT * FROM t ORDER BY k + 1", false, "", ""},
      {"SELECT * FROM t ORDER BY UPPER(s)", false, "", ""},
      {"SELECT * FROM t ORDER BY", false, "", ""},
  };
  for (const TCase& c : cases) {
    auto query = rtl::MakeOwned<TkrQuery>(nullptr);
    query->SetSQLText(c.text);
    const vcl::TIndexDef* order = query->PSGetDefaultOrder();
    // Has to be an ASSERT, because a wrongly missing order would be dereferenced further down.
    ASSERT_EQ(order != nullptr, c.found) << c.text;
    if (!order) continue;
    EXPECT_EQ(order->Fields(), c.fields) << c.text;
    EXPECT_EQ(order->DescFields(), c.descFields) << c.text;
  }
}

TEST_F(QueryFixture, AnOpenQueryOrdersOnlyByItsFields) {
  MakeTable();
  rtl::Owned<TkrQuery> query = NewQuery("SELECT k FROM t ORDER BY s");
  // While the query is closed its fields are not known, and the order is taken from the text as it
  // stands.
  EXPECT_NE(query->PSGetDefaultOrder(), nullptr);
  query->Open();
  // Now that the fields are known, s is not among them, since the SELECT delivers only k. An order
  // by a field the result lacks is withheld.
  EXPECT_EQ(query->PSGetDefaultOrder(), nullptr);
  query->Close();
  query->SetSQLText("SELECT k FROM t ORDER BY k DESC");
  query->Open();
  const vcl::TIndexDef* order = query->PSGetDefaultOrder();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->DescFields(), "k");
}

}  // namespace
}  // namespace cltest
