// The SQL engine attached to a server engine and its statements, driven the way programs
// drive them: through the server database's direct execution and the statement's four
// operations. The reply stream is checked byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/foundation/krllStreams.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"
#include "engine/sql/binding/krsqlFilterStatements.h"
#include "engine/sql/binding/krsqlProxyExtenders.h"
#include "engine/sql/engine/krsqlEngine.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/foundation/krllRecordingLog.h"
#include "tests/engine/server/ServerTestSupport.h"
#include "tests/engine/server/SettingsMap.h"
#include "tests/engine/sql/krsqlDatabaseProxyTestSupport.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace {

using namespace kr;

// The stream's bytes from Position on.
std::string RestOf(rtl::TMemoryStream& stream) {
  const auto* bytes = static_cast<const char*>(stream.Memory());
  return std::string(bytes + stream.Position(), bytes + stream.Size());
}

std::string Int32Bytes(int32_t value) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// A length-prefixed text as the streams carry it.
std::string Counted(std::string_view text) {
  return Int32Bytes(static_cast<int32_t>(text.size())) + std::string(text);
}

class SqlEngineTest : public sqltest::TSqlEngineFixture {
 protected:
  struct TRun {
    int32_t code = 0;
    uint8_t stage = 0;
    std::string errors;  // the prepare step's error stream
    rtl::TMemoryStream reply;
    int64_t replyPosition = 0;
  };
  // One direct execution; the cursor, if any, is freed.
  void Exec(const std::u16string& text, TRun& run, TkrSqlParamList params = {}) {
    rtl::TMemoryStream errors;
    TkrAbstractCursor* cursor = nullptr;
    run.code = database->SqlExecDirect(5000, 0, text, &errors, params, nullptr, cursor, 0,
                                       &run.reply, nullptr, run.stage);
    run.errors.assign(static_cast<const char*>(errors.Memory()),
                      static_cast<size_t>(errors.Size()));
    run.replyPosition = run.reply.Position();
    if (cursor) cursor->Free();
  }

  TkrSqlStatement* NewStatement() {
    TkrAbstractStatement* statement = nullptr;
    EXPECT_EQ(database->StatementAlloc(statement, 0), 0);
    return dynamic_cast<TkrSqlStatement*>(statement);
  }
};

// A script without a result answers handle 0, rows affected, rows read and an empty log,
// the position left where an in-process reader starts: at rows affected.
TEST_F(SqlEngineTest, ScriptWithoutResultRepliesCountersAndEmptyLog) {
  TRun run;
  Exec(u"START TRANSACTION; COMMIT;", run);
  ASSERT_EQ(run.code, 0) << run.errors;
  EXPECT_EQ(run.stage, 4);
  EXPECT_EQ(run.replyPosition, 4);
  run.reply.SetPosition(0);
  EXPECT_EQ(RestOf(run.reply), Int32Bytes(0) + Int32Bytes(0) + Int32Bytes(0) + Int32Bytes(0));
  // The transaction was committed: none is left on the database.
  int32_t level = -1;
  EXPECT_EQ(database->TransContext()->TransactionGetLevel(level), krErrNoTransaction);
}

// Failures are codes, never exceptions: the prepare step's message in the error stream, the
// execution's failure text alone in the reply stream.
TEST_F(SqlEngineTest, FailuresAnswerCodesWithTheirTexts) {
  auto* eventLog = rtl::Create<krtest::TRecordingLog>(nullptr);
  sql->SetEventLog(eventLog);
  sql->SetEventLogEnabled(true);
  {
    SCOPED_TRACE("commit without a transaction");
    TRun run;
    run.reply.WriteBuffer("stale", 5);  // the failure text replaces whatever was there
    Exec(u"COMMIT;", run);
    EXPECT_NE(run.code, 0);
    EXPECT_EQ(run.stage, 3);
    run.reply.SetPosition(0);
    const std::string text = RestOf(run.reply);
    ASSERT_GE(text.size(), 4u);
    int32_t length = 0;
    std::memcpy(&length, text.data(), 4);
    EXPECT_EQ(static_cast<size_t>(length), text.size() - 4);
    EXPECT_NE(text.find("No explicit transaction is currently in progress"), std::string::npos)
        << text;
    // The engine's event log is told which query failed.
    EXPECT_NE(
        std::find(eventLog->lines.begin(), eventLog->lines.end(), "Query that failed:\r\nCOMMIT;"),
        eventLog->lines.end());
  }
  {
    SCOPED_TRACE("syntax error at the third token of the second line");
    TRun run;
    Exec(u"START TRANSACTION;\nCOMMIT  WORK WORK;", run);
    EXPECT_NE(run.code, 0);
    EXPECT_EQ(run.stage, 1);
    ASSERT_GE(run.errors.size(), 4u);
    const std::string message = run.errors.substr(4);
    EXPECT_EQ(run.errors.substr(0, 4), Int32Bytes(static_cast<int32_t>(message.size())));
    EXPECT_EQ(message.rfind("Syntax error at line 2 pos 14: ", 0), 0u) << message;
    EXPECT_EQ(run.reply.Size(), 0);
  }
  {
    SCOPED_TRACE("invalid token");
    TRun run;
    Exec(u"COMMIT; \x01", run);
    EXPECT_NE(run.code, 0);
    EXPECT_EQ(run.stage, 1);
    EXPECT_NE(run.errors.find("Invalid token: error at line 1 pos"), std::string::npos)
        << run.errors;
  }
  {
    // Before, a statement of a kind without a builder was left out of the script and the
    // script answered success.
    SCOPED_TRACE("a statement this engine cannot run yet");
    TRun run;
    Exec(u"START TRANSACTION;\nCREATE ASSEMBLY a FROM 'x';", run);
    EXPECT_NE(run.code, 0);
    EXPECT_EQ(run.stage, 1);
    EXPECT_NE(run.errors.find("Method not implemented: statements beginning with CREATE at "
                              "line 2, pos 1"),
              std::string::npos)
        << run.errors;
  }
  sql->SetEventLog(nullptr);
  eventLog->Free();
}

// A statement of a kind this engine cannot run fails the preparation of the whole script, also
// beside a query; before, the script ran the query alone and answered its rows.
TEST_F(SqlEngineTest, StatementsHoldingAQueryFailWhenTheirKindCannotRunYet) {
  MakeIntTable("t", {"a"}, {{"1"}, {"2"}});
  const struct {
    const char16_t* text;
    const char* message;
  } cases[] = {
      {u"SELECT * FROM t;\nCREATE ASSEMBLY a FROM 'x'",
       "Method not implemented: statements beginning with CREATE at line 2, pos 1"},
      // Inside a block as well: left out of it, the statement would answer success.
      {u"BEGIN SELECT * FROM t; CREATE ASSEMBLY a FROM 'x'; END",
       "Method not implemented: statements beginning with CREATE at line 1, pos 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.text));
    const TResult result = Run(c.text);
    EXPECT_NE(result.code, 0);
    EXPECT_FALSE(result.hasCursor);
    EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
  }
}

// A statement that answers a cursor on a table of its database, as a query does.
class TCursorStatement : public sqltest::TTestStatement {
  KR_SQL_NODE_CLASS(TCursorStatement, sqltest::TTestStatement)
 public:
  using TTestStatement::TTestStatement;
  TkrServerDatabase* database = nullptr;
  int32_t Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*& cursor, int32_t& rowsRead,
                  int32_t&) override {
    TkrServerTableCursor* table = nullptr;
    const int32_t rc =
        database->DoTableOpen(table, "Items", "", 0, krOpenReadWrite, krShareShared, false, 0);
    cursor = table;
    rowsRead = 3;
    return rc;
  }
};

// A script that ends in a cursor answers its handle, its dictionary in the client's format,
// the live flag, for newer clients the cursor's active index, rows read and the log;
// a reader in the same process starts at the live flag. A result asked for read-only is
// read-only.
TEST_F(SqlEngineTest, ScriptWithCursorRepliesHandleDictionaryAndLiveFlag) {
  ASSERT_EQ(database->TableCreate(false, "Items", "", sqltest::ItemsDictionary().get(), 0, false),
            0);
  const struct {
    int32_t clientVersion;
    uint8_t cursorMode;
    bool indexId;
  } cases[] = {{20803, 2, true}, {20803, 0, true}, {20000, 2, true}, {19999, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::Format("client %d, mode %d", {c.clientVersion, c.cursorMode}));
    TkrAbstractSession* other = nullptr;
    ASSERT_EQ(engine->SessionOpenEx(other, "user", "", "client", 0, c.clientVersion), 0);
    TkrAbstractDatabase* db = nullptr;
    ASSERT_EQ(
        other->DatabaseOpen(db, "Path", data.Path(), nullptr, krOpenReadWrite, krShareShared, 0),
        0);
    TkrAbstractStatement* made = nullptr;
    ASSERT_EQ(db->StatementAlloc(made, 0), 0);
    auto* statement = static_cast<TkrSqlStatement*>(made);
    rtl::TMemoryStream errors;
    ASSERT_EQ(statement->Prepare(0, u"START TRANSACTION; ROLLBACK;", &errors), 0);
    rtl::Owned<TkrSqlRootNode> node(rtl::Create<TCursorStatement>(statement->Script()));
    static_cast<TCursorStatement*>(node.get())->database = static_cast<TkrServerDatabase*>(db);
    statement->Script()->AddStatement(std::move(node));

    TkrAbstractCursor* cursor = nullptr;
    rtl::TMemoryStream reply;
    ASSERT_EQ(statement->Execute(cursor, c.cursorMode, &reply), 0);
    ASSERT_NE(cursor, nullptr);
    rtl::TMemoryStream dictionary;
    cursor->GetDictionary()->SaveToStream(dictionary, c.clientVersion);
    const std::string dictionaryBytes(static_cast<const char*>(dictionary.Memory()),
                                      static_cast<size_t>(dictionary.Size()));
    EXPECT_EQ(reply.Position(), 4 + dictionary.Size());
    const uint8_t live = c.cursorMode == 2 ? 1 : 0;
    const int32_t index = static_cast<TkrServerBaseCursor*>(cursor)->InternalGetIndexID();
    EXPECT_EQ(RestOf(reply), std::string(1, static_cast<char>(live)) +
                                 (c.indexId ? Int32Bytes(index) : "") + Int32Bytes(3) +
                                 Int32Bytes(0));
    reply.SetPosition(0);
    EXPECT_EQ(RestOf(reply).substr(0, 4 + dictionaryBytes.size()),
              Int32Bytes(static_cast<int32_t>(cursor->Handle())) + dictionaryBytes);
    // The handle names the cursor among the session's live objects.
    TkrAbstractCursor* found = nullptr;
    EXPECT_EQ(TkrAbstractServerObject::ValidateHandle(other, cursor->Handle(), found), 0);
    EXPECT_EQ(found, cursor);
    EXPECT_EQ(static_cast<TkrServerBaseCursor*>(cursor)->ReadOnly(), live == 0);
    cursor->Free();
    statement->Free();
    db->Free();
    other->Free();
  }
}

// SET PASSWORDS changes the passwords the session tries, for every later table open.
TEST_F(SqlEngineTest, SetPasswordsOpensProtectedTables) {
  ASSERT_EQ(
      database->TableCreate(false, "Secret", "pw", sqltest::ItemsDictionary().get(), 0, false), 0);
  auto opens = [&] {
    TkrAbstractCursor* cursor = nullptr;
    const int32_t rc =
        database->TableOpen(cursor, "Secret", "", krOpenReadOnly, krShareShared, 0, false);
    if (cursor) cursor->Free();
    return rc == 0;
  };
  EXPECT_FALSE(opens());
  const struct {
    const char16_t* sql;
    bool opens;
  } steps[] = {{u"SET PASSWORDS ADD 'pw';", true},
               {u"SET PASSWORDS REMOVE 'pw';", false},
               {u"SET PASSWORDS 'x', 'pw';", true},
               {u"SET PASSWORDS;", false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(rtl::WideToAnsi(step.sql));
    TRun run;
    Exec(step.sql, run);
    ASSERT_EQ(run.code, 0) << run.errors;
    EXPECT_EQ(opens(), step.opens);
  }
}

// A prepared statement follows AUTOCOMMITONDDL as it is at each run: set, changed or removed
// between two runs, the next run sees the new value (a DDL statement inside a transaction is
// refused without it and commits the transaction first with it).
TEST_F(SqlEngineTest, AutoCommitOnDdlIsReadAtEveryRun) {
  TkrSqlStatement* statement = NewStatement();
  ASSERT_NE(statement, nullptr);
  rtl::TMemoryStream errors;
  ASSERT_EQ(statement->Prepare(0, u"CREATE TABLE DdlRun (A INT); DROP TABLE DdlRun;", &errors), 0);
  const struct {
    const char* value;  // null: removed
    bool runs;
  } cases[] = {{nullptr, false}, {"1", true}, {"0", false}, {"1", true}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "removed");
    if (c.value)
      ASSERT_EQ(session->OptionSet("AUTOCOMMITONDDL", c.value), 0);
    else
      session->OptionRemove("AUTOCOMMITONDDL");
    ASSERT_EQ(database->TransactionStart(false, false), 0);
    TkrAbstractCursor* cursor = nullptr;
    rtl::TMemoryStream reply;
    EXPECT_EQ(statement->Execute(cursor, 0, &reply) == 0, c.runs);
    EXPECT_EQ(cursor, nullptr);
    int32_t level = -1;
    if (database->TransContext()->TransactionGetLevel(level) == 0) database->TransactionRollback();
  }
  statement->Free();
}

// A statement runs only after a successful preparation, and may run again.
TEST_F(SqlEngineTest, ExecutionNeedsAPreparedScriptAndRepeats) {
  TkrSqlStatement* statement = NewStatement();
  ASSERT_NE(statement, nullptr);
  TkrAbstractCursor* cursor = nullptr;
  rtl::TMemoryStream reply;
  EXPECT_EQ(statement->Execute(cursor, 0, &reply), krErrNotApplicable);
  EXPECT_EQ(cursor, nullptr);

  // A failed preparation leaves nothing to run either.
  rtl::TMemoryStream errors;
  EXPECT_NE(statement->Prepare(0, u"COMMIT COMMIT;", &errors), 0);
  EXPECT_EQ(statement->Execute(cursor, 0, &reply), krErrNotApplicable);

  ASSERT_EQ(statement->Prepare(0, u"START TRANSACTION; ROLLBACK;", &errors), 0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    reply.Clear();
    EXPECT_EQ(statement->Execute(cursor, 0, &reply), 0);
    EXPECT_EQ(reply.Size(), 16);
  }

  // A procedure call prepared in its place replaces the script, even when it fails.
  errors.Clear();
  EXPECT_NE(statement->Prepare(1, u"Nothing", &errors), 0);
  errors.SetPosition(4);
  EXPECT_EQ(RestOf(errors), "A stored procedure with the name Nothing does not exist");
  EXPECT_EQ(statement->Execute(cursor, 0, &reply), krErrNotApplicable);
  statement->Free();
}

// The SqlLog travels with the reply, line by line, and is cleared after it was written; a
// failure carries it as extra information of the failure text.
TEST_F(SqlEngineTest, SqlLogLinesTravelWithTheReply) {
  TkrSqlStatement* statement = NewStatement();
  rtl::TMemoryStream errors;
  ASSERT_EQ(statement->Prepare(0, u"START TRANSACTION; COMMIT;", &errors), 0);
  statement->Script()->SetLogging(true);
  TkrAbstractCursor* cursor = nullptr;
  rtl::TMemoryStream reply;
  ASSERT_EQ(statement->Execute(cursor, 0, &reply), 0);
  reply.SetPosition(12);  // past the handle, rows affected and rows read
  rtl::TStringList lines;
  int32_t count = 0;
  reply.ReadBuffer(&count, 4);
  ASSERT_EQ(count, 9);
  for (int32_t i = 0; i < count; ++i) {
    int32_t length = 0;
    reply.ReadBuffer(&length, 4);
    std::string line(static_cast<size_t>(length), '\0');
    if (length > 0) reply.ReadBuffer(line.data(), length);
    lines.Add(line);
  }
  EXPECT_EQ(reply.Position(), reply.Size());
  EXPECT_EQ(lines[0].rfind("Engine version: ", 0), 0u);
  EXPECT_EQ(lines[2], "Executing  START TRANSACTION;");
  EXPECT_EQ(lines[6], "Executing  COMMIT WORK;");
  EXPECT_EQ(lines[7], "Rows read:0 Affected:0");
  EXPECT_EQ(statement->Script()->SqlLog()->Count(), 0);

  ASSERT_EQ(statement->Prepare(0, u"COMMIT;", &errors), 0);
  statement->Script()->SetLogging(true);
  reply.Clear();
  EXPECT_NE(statement->Execute(cursor, 0, &reply), 0);
  reply.SetPosition(4);
  const std::string text = RestOf(reply);
  EXPECT_NE(text.find("No explicit transaction is currently in progress"), std::string::npos);
  EXPECT_NE(text.find(std::string(krExtraInfoOpener) + "SqlLog"), std::string::npos) << text;
  statement->Free();
}

// Unnamed parameters are named by their place; input values reach the script, output values
// come back as native bytes in the component-streaming value format; parameters given to a
// script without "?" are refused.
TEST_F(SqlEngineTest, ParametersInAndOut) {
  TkrSqlStatement* statement = NewStatement();
  rtl::TMemoryStream errors;
  ASSERT_EQ(statement->Prepare(0, u"SELECT ?, ?, ? FROM Items;", &errors), 0);
  auto int32Param = [](std::string name, uint8_t kind, int32_t value) {
    TkrSqlParamDesc p;
    p.ParamName = std::move(name);
    p.ParamType = kind;
    p.DataType = krtInt32;
    p.Data.resize(4);
    std::memcpy(p.Data.data(), &value, 4);
    return p;
  };
  TkrSqlParamList params{int32Param("first", krSqlParamIn, 7), int32Param("", krSqlParamInOut, 9),
                         int32Param("", krSqlParamOut, 11)};
  ASSERT_EQ(statement->SetParams(params, nullptr), 0);
  EXPECT_EQ(params[0].ParamName, "first");
  EXPECT_EQ(params[1].ParamName, ":2");
  EXPECT_EQ(params[2].ParamName, ":3");
  rtl::Variant value;
  statement->Script()->GetParam(0, value);
  EXPECT_EQ(rtl::VarToStr(value), "7");
  statement->Script()->GetParam(1, value);
  EXPECT_EQ(rtl::VarToStr(value), "9");
  // An output parameter's data is not read: its value is Null.
  statement->Script()->GetParam(2, value);
  EXPECT_TRUE(rtl::VarIsNull(value));

  rtl::TMemoryStream out;
  ASSERT_EQ(statement->GetParams(params, &out), 0);
  EXPECT_EQ(params[1].Data, (rtl::TBytes{9, 0, 0, 0}));
  EXPECT_TRUE(params[2].Data.empty());  // Null has no native bytes
  // count 3; then per parameter its type and, for the output kinds, the data's length and
  // the data as a list of raw bytes (none for an empty one).
  const std::string type(1, static_cast<char>(krtInt32));
  const std::string expected = std::string("\x02\x03", 2) +                  //
                               "\x02" + type + std::string("\x02\x00", 2) +  // in
                               "\x02" + type +
                               std::string("\x02\x04\x01\x09\0\0\0\0", 8) +  // in/out
                               "\x02" + type + std::string("\x02\x00", 2);   // out, Null
  out.SetPosition(0);
  EXPECT_EQ(RestOf(out), expected);

  ASSERT_EQ(statement->Prepare(0, u"COMMIT;", &errors), 0);
  EXPECT_NE(statement->SetParams(params, nullptr), 0);
  statement->Free();
}

// Statements with "?" parameters over "Items" holding the rows 1 to 3 ("item 1" ...), one
// statement at a time, each execution's rows read back from its cursor.
class SqlParamValueTest : public SqlEngineTest {
 protected:
  void SetUp() override {
    SqlEngineTest::SetUp();
    ASSERT_EQ(database->TableCreate(false, "Items", "", sqltest::ItemsDictionary().get(), 0, false),
              0);
    for (int32_t id = 1; id <= 3; ++id) AddItem(id);
  }
  // Adds the row (id, "item <id>") to Items.
  void AddItem(int32_t id) {
    TkrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(database->TableOpen(cursor, "Items", "", krOpenReadWrite, krShareShared, 0, false),
              0);
    const TkrFieldsDescriptor& fields = *cursor->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    fields.InitRecord(record.data());
    fields.SetFieldData(0, record.data(), &id);
    char name[32] = {};
    std::snprintf(name, sizeof name, "item %d", id);
    fields.SetFieldData(1, record.data(), name);
    EXPECT_EQ(cursor->RecordInsert(0, record.data()), 0);
    cursor->Free();
  }
  void TearDown() override {
    if (statement) statement->Free();
    SqlEngineTest::TearDown();
  }

  void Prepare(const std::u16string& text) {
    if (statement) statement->Free();
    statement = nullptr;
    TkrAbstractStatement* s = nullptr;
    ASSERT_EQ(database->StatementAlloc(s, 0), 0);
    statement = dynamic_cast<TkrSqlStatement*>(s);
    ASSERT_NE(statement, nullptr);
    rtl::TMemoryStream errors;
    ASSERT_EQ(statement->Prepare(0, text, &errors), 0);
  }

  static TkrSqlParamDesc Int32Param(int32_t value) {
    TkrSqlParamDesc p;
    p.ParamType = krSqlParamIn;
    p.DataType = krtInt32;
    p.Data.resize(4);
    std::memcpy(p.Data.data(), &value, 4);
    return p;
  }
  static TkrSqlParamDesc TextParam(const std::string& value) {
    TkrSqlParamDesc p;
    p.ParamType = krSqlParamIn;
    p.DataType = krtNullString;
    p.Data.assign(value.begin(), value.end());
    p.Data.push_back(0);
    return p;
  }

  // One execution with these parameters: its rows, each as its columns' texts separated by
  // "|" ("<null>" for Null), or the failure text.
  std::vector<std::string> Run(TkrSqlParamList params) {
    if (!params.empty()) {
      if (const int32_t code = statement->SetParams(params, nullptr))
        return {"set params failed: " + std::to_string(code)};
    }
    TkrAbstractCursor* cursor = nullptr;
    rtl::TMemoryStream reply;
    if (statement->Execute(cursor, 0, &reply) != 0) {
      std::string text(static_cast<const char*>(reply.Memory()), static_cast<size_t>(reply.Size()));
      return {"failed: " + (text.size() > 4 ? text.substr(4, text.find("<[--!") - 4) : text)};
    }
    std::vector<std::string> rows = Rows(cursor);
    if (cursor) cursor->Free();
    return rows;
  }

  // The rows of a result cursor, as Run gives them; the cursor stays open.
  static std::vector<std::string> Rows(TkrAbstractCursor* cursor) {
    std::vector<std::string> rows;
    if (!cursor) return rows;
    const TkrFieldsDescriptor& fields = *cursor->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    EXPECT_EQ(cursor->SetToBegin(), 0);
    while (cursor->RecordGetNext(0, record.data()) == 0) {
      std::string row;
      for (int32_t i = 0; i < fields.FieldCount(); ++i) {
        rtl::Variant value;
        cursor->GetFieldAsVariant(record.data(), i, value);
        row += (i ? "|" : "") + (rtl::VarIsNull(value) ? "<null>" : rtl::VarToStr(value));
      }
      rows.push_back(row);
    }
    return rows;
  }

  // One execution whose result cursor the caller keeps (and frees); null on a failure.
  TkrAbstractCursor* Open(TkrSqlParamList params) {
    if (statement->SetParams(params, nullptr) != 0) return nullptr;
    TkrAbstractCursor* cursor = nullptr;
    rtl::TMemoryStream reply;
    if (statement->Execute(cursor, 0, &reply) != 0) return nullptr;
    return cursor;
  }

  TkrSqlStatement* statement = nullptr;
};

using TParamRows = std::vector<std::string>;

// One statement prepared once finds the row of each value it is given in turn: the value is
// read at every execution, never kept from an earlier one.
TEST_F(SqlParamValueTest, PreparedLookupReadsEachNewValue) {
  Prepare(u"SELECT ID, Name FROM Items WHERE ID = ?");
  EXPECT_EQ(Run({Int32Param(2)}), TParamRows{"2|item 2"});
  EXPECT_EQ(Run({Int32Param(3)}), TParamRows{"3|item 3"});
  EXPECT_EQ(Run({Int32Param(7)}), TParamRows{});
  // A Null value matches nothing.
  TkrSqlParamDesc null = Int32Param(0);
  null.Data.clear();
  EXPECT_EQ(Run({null}), TParamRows{});
  EXPECT_EQ(Run({Int32Param(1)}), TParamRows{"1|item 1"});
}

// A kept result of one row is refilled in its place: each run gives its own row alone, also
// after a run without rows, a run of several rows, a failing run and a result kept a while.
TEST_F(SqlParamValueTest, OneRowResultRefilledInPlaceHoldsEachRunsRowAlone) {
  Prepare(u"SELECT ID, Name, 6 / (ID - ?) FROM Items WHERE ID = ? OR ID > ?");
  const auto run = [&](int32_t divisor, int32_t id, int32_t above) {
    return Run({Int32Param(divisor), Int32Param(id), Int32Param(above)});
  };
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(run(0, 1, 9), TParamRows{"1|item 1|6"});
    EXPECT_EQ(run(0, 2, 9), TParamRows{"2|item 2|3"});
    EXPECT_EQ(run(0, 3, 9), TParamRows{"3|item 3|2"});
    EXPECT_EQ(run(0, 1, 9), TParamRows{"1|item 1|6"});
    EXPECT_EQ(run(0, 7, 9), TParamRows{});
    EXPECT_EQ(run(0, 2, 9), TParamRows{"2|item 2|3"});
    EXPECT_EQ(run(0, 3, 9), TParamRows{"3|item 3|2"});
    EXPECT_EQ(run(0, 1, 1), (TParamRows{"1|item 1|6", "2|item 2|3", "3|item 3|2"}));
    EXPECT_EQ(run(0, 2, 9), TParamRows{"2|item 2|3"});
    // Divides by zero: the run fails, its row replaced nothing the next run sees.
    const TParamRows failed = run(3, 3, 9);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].rfind("failed: ", 0), 0u) << failed[0];
    EXPECT_EQ(run(0, 1, 9), TParamRows{"1|item 1|6"});
    EXPECT_EQ(run(0, 3, 9), TParamRows{"3|item 3|2"});
    // A result the caller reads after the run.
    TkrAbstractCursor* held = Open({Int32Param(0), Int32Param(2), Int32Param(9)});
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(Rows(held), TParamRows{"2|item 2|3"});
    held->Free();
  }
}

// A prepared script's variables start from their defaults at every run: the declarations are
// made once, the values anew in each run's context.
TEST_F(SqlParamValueTest, ScriptVariablesStartAgainAtEachRun) {
  Prepare(u"DECLARE x INTEGER DEFAULT 1; SET x = x + ?; SELECT ID, Name FROM Items WHERE ID = x");
  EXPECT_EQ(Run({Int32Param(1)}), TParamRows{"2|item 2"});
  EXPECT_EQ(Run({Int32Param(1)}), TParamRows{"2|item 2"});
  EXPECT_EQ(Run({Int32Param(2)}), TParamRows{"3|item 3"});
  EXPECT_EQ(Run({Int32Param(0)}), TParamRows{"1|item 1"});
}

// A statement run again fills its result table of the run before once that result's cursor is
// freed: a cursor still open keeps its own rows whatever runs after it, a freed one makes way
// for the next run, and the statement or its database may go while a result is still read.
TEST_F(SqlParamValueTest, ResultTableServesTheNextRunOnlyOnceFreed) {
  for (const char16_t* text : {u"SELECT ID, Name FROM Items WHERE ID >= ?",
                               u"SELECT ID, Name FROM Items WHERE ID >= ? ORDER BY Name DESC"}) {
    SCOPED_TRACE(rtl::WideToAnsi(text));
    const bool descending = std::u16string_view(text).find(u"DESC") != std::u16string_view::npos;
    const auto expected = [&](TParamRows rows) {
      if (descending) std::reverse(rows.begin(), rows.end());
      return rows;
    };
    Prepare(text);
    EXPECT_EQ(Run({Int32Param(1)}), expected({"1|item 1", "2|item 2", "3|item 3"}));
    EXPECT_EQ(Run({Int32Param(2)}), expected({"2|item 2", "3|item 3"}));
    EXPECT_EQ(Run({Int32Param(4)}), TParamRows{});
    TkrAbstractCursor* held = Open({Int32Param(3)});
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(Run({Int32Param(1)}), expected({"1|item 1", "2|item 2", "3|item 3"}));
    TkrAbstractCursor* second = Open({Int32Param(2)});
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Rows(held), TParamRows{"3|item 3"});
    EXPECT_EQ(Rows(second), expected({"2|item 2", "3|item 3"}));
    held->Free();
    EXPECT_EQ(Run({Int32Param(3)}), TParamRows{"3|item 3"});
    EXPECT_EQ(Rows(second), expected({"2|item 2", "3|item 3"}));
    second->Free();
    EXPECT_EQ(Run({Int32Param(2)}), expected({"2|item 2", "3|item 3"}));
    // The statement goes first; its last result stays readable.
    held = Open({Int32Param(1)});
    ASSERT_NE(held, nullptr);
    statement->Free();
    statement = nullptr;
    EXPECT_EQ(Rows(held), expected({"1|item 1", "2|item 2", "3|item 3"}));
    held->Free();
  }
  // A result made just before the database closes goes with it.
  Prepare(u"SELECT ID FROM Items WHERE ID = ?");
  EXPECT_EQ(Run({Int32Param(2)}), TParamRows{"2"});
}

// A kept result table loses the rows of the run before whichever way the next run fills it
// (rows built, every row excluded, DISTINCT, TOP), and a run that fails part-way through
// its rows leaves the next run a result of its own rows only.
TEST_F(SqlParamValueTest, ResultTableRunAgainHoldsOnlyItsOwnRows) {
  struct TCase {
    const char16_t* text;
    TParamRows all, fromTwo, none;  // the rows for 1, 2 and 9 as the parameter
  };
  const TCase cases[] = {
      {u"SELECT ID, Name FROM Items WHERE ID >= ?",
       {"1|item 1", "2|item 2", "3|item 3"},
       {"2|item 2", "3|item 3"},
       {}},
      {u"SELECT ID FROM Items WHERE ID >= ? AND ? < 9", {"1", "2", "3"}, {"2", "3"}, {}},
      {u"SELECT DISTINCT ID FROM Items WHERE ID >= ?", {"1", "2", "3"}, {"2", "3"}, {}},
      {u"SELECT DISTINCT ID - ID FROM Items WHERE ID >= ?", {"0"}, {"0"}, {}},
      {u"SELECT TOP 1 ID FROM Items WHERE ID >= ? ORDER BY ID DESC", {"3"}, {"3"}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.text));
    Prepare(c.text);
    const bool twoParams = std::u16string_view(c.text).find(u"? <") != std::u16string_view::npos;
    const auto run = [&](int32_t value) {
      TkrSqlParamList params{Int32Param(value)};
      if (twoParams) params.push_back(Int32Param(value));
      return Run(params);
    };
    EXPECT_EQ(run(1), c.all);
    EXPECT_EQ(run(2), c.fromTwo);
    EXPECT_EQ(run(9), c.none);
    EXPECT_EQ(run(1), c.all);
    EXPECT_EQ(run(1), c.all);
    EXPECT_EQ(run(2), c.fromTwo);
  }
  // The second row divides by zero: the run fails, and the next one gives its rows alone.
  Prepare(u"SELECT ID, 6 / (ID - ?) FROM Items ORDER BY ID");
  EXPECT_EQ(Run({Int32Param(0)}), (TParamRows{"1|6", "2|3", "3|2"}));
  const TParamRows failed = Run({Int32Param(2)});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind("failed: ", 0), 0u) << failed[0];
  EXPECT_EQ(Run({Int32Param(4)}), (TParamRows{"1|-2", "2|-3", "3|-6"}));
  EXPECT_EQ(Run({Int32Param(0)}), (TParamRows{"1|6", "2|3", "3|2"}));
}

// A prepared statement's nested queries, joins and derived tables are computed again at every
// run: a run after rows were added (the same parameter values, none set again) and a run with
// a new value both see the table as it is then. A derived table keeps its result table across
// new values: the outer query's columns are bound to its fields.
TEST_F(SqlParamValueTest, NestedResultsFollowEveryRun) {
  struct TCase {
    const char16_t* text;
    TParamRows before, after, afterFromThree;  // for 2; for 2 once 4 is added; for 3
  };
  const TCase cases[] = {
      {u"SELECT ID FROM Items WHERE ID IN (SELECT ID FROM Items WHERE ID >= ?)",
       {"2", "3"},
       {"2", "3", "4"},
       {"3", "4"}},
      {u"SELECT ID FROM Items WHERE ID >= ? AND ID = (SELECT MAX(ID) FROM Items)",
       {"3"},
       {"4"},
       {"4"}},
      {u"SELECT a.ID FROM Items a JOIN Items b ON a.ID = b.ID WHERE a.ID >= ? ORDER BY a.ID",
       {"2", "3"},
       {"2", "3", "4"},
       {"3", "4"}},
      {u"SELECT ID FROM (SELECT ID FROM Items WHERE ID >= ?) AS t ORDER BY ID",
       {"2", "3"},
       {"2", "3", "4"},
       {"3", "4"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.text));
    Prepare(c.text);
    EXPECT_EQ(Run({Int32Param(2)}), c.before);
    EXPECT_EQ(Run({}), c.before);
    AddItem(4);
    EXPECT_EQ(Run({}), c.after);
    EXPECT_EQ(Run({Int32Param(3)}), c.afterFromThree);
    EXPECT_EQ(Run({Int32Param(2)}), c.after);
    // The next case starts from the three rows again.
    Prepare(u"DELETE FROM Items WHERE ID = 4");
    EXPECT_EQ(Run({}), TParamRows{});
  }
}

// A derived table's result is made again into the table the enclosing query is bound to:
// a grouped one at every run; one whose column takes its type from a parameter fails with a
// message when a new value does not fit the column, and runs again with values that do.
// Never a read of a freed table.
TEST_F(SqlParamValueTest, DerivedTablesAreMadeAgainIntoTheirBoundTable) {
  Prepare(u"SELECT n FROM (SELECT COUNT(*) AS n FROM Items WHERE ID >= ?) AS t");
  EXPECT_EQ(Run({Int32Param(2)}), TParamRows{"2"});
  EXPECT_EQ(Run({}), TParamRows{"2"});
  AddItem(4);
  EXPECT_EQ(Run({}), TParamRows{"3"});
  EXPECT_EQ(Run({Int32Param(3)}), TParamRows{"2"});
  Prepare(u"SELECT ID FROM (SELECT ID FROM Items GROUP BY ID HAVING ID >= ?) AS t ORDER BY ID");
  EXPECT_EQ(Run({Int32Param(3)}), (TParamRows{"3", "4"}));
  EXPECT_EQ(Run({Int32Param(4)}), TParamRows{"4"});

  Prepare(u"SELECT x FROM (SELECT ? AS x FROM Items WHERE ID = 1) AS t");
  EXPECT_EQ(Run({Int32Param(5)}), TParamRows{"5"});
  const TParamRows text = Run({TextParam("abc")});
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].rfind("failed: ", 0), 0u) << text[0];
  EXPECT_EQ(Run({Int32Param(7)}), TParamRows{"7"});
}

// The parameters' values in the selection and in conditions, by position, with their types:
// a negated number, a text compared with a text column.
TEST_F(SqlParamValueTest, ValuesByPositionWithTheirTypes) {
  Prepare(u"SELECT ID, -?, ? FROM Items WHERE Name = ? AND ID > ?");
  EXPECT_EQ(Run({Int32Param(5), TextParam("x"), TextParam("item 3"), Int32Param(1)}),
            TParamRows{"3|-5|x"});
  EXPECT_EQ(Run({Int32Param(-4), TextParam("y"), TextParam("item 2"), Int32Param(1)}),
            TParamRows{"2|4|y"});
}

// A negated text parameter is refused as a negated text column is; a query run before any
// value was set fails with a message instead of running without one.
TEST_F(SqlParamValueTest, BadUseFailsWithAMessage) {
  Prepare(u"SELECT -? FROM Items");
  const TParamRows negated = Run({TextParam("x")});
  ASSERT_EQ(negated.size(), 1u);
  EXPECT_EQ(negated[0].rfind("failed: ", 0), 0u) << negated[0];

  Prepare(u"SELECT ID FROM Items WHERE ID = ?");
  const TParamRows unset = Run({});
  ASSERT_EQ(unset.size(), 1u);
  // The parameter's type is not known without a value: the comparison is refused.
  EXPECT_NE(unset[0].find("Type mismatch"), std::string::npos) << unset[0];
}

// The statements of an engine are listed oldest first and leave the list when freed; the
// engine's stop frees those left.
TEST_F(SqlEngineTest, StatementListKeepsCreationOrder) {
  TkrSqlStatement* a = NewStatement();
  TkrSqlStatement* b = NewStatement();
  TkrSqlStatement* c = NewStatement();
  EXPECT_EQ(sql->Statements(), (std::vector<TkrSqlStatement*>{a, b, c}));
  b->Free();
  EXPECT_EQ(sql->Statements(), (std::vector<TkrSqlStatement*>{a, c}));
  a->Free();
  EXPECT_EQ(sql->Statements(), (std::vector<TkrSqlStatement*>{c}));
  TkrSqlStatement* d = NewStatement();
  EXPECT_EQ(sql->Statements(), (std::vector<TkrSqlStatement*>{c, d}));
  // The database frees its statements, prepared or not.
  rtl::TMemoryStream errors;
  ASSERT_EQ(d->Prepare(0, u"START TRANSACTION;", &errors), 0);
  TkrAbstractCursor* cursor = nullptr;
  ASSERT_EQ(d->Execute(cursor, 0, nullptr), 0);
  database->Free();
  database = nullptr;
  EXPECT_TRUE(sql->Statements().empty());
}

// The rows of the statement log, each as "field=value" pairs of the fields asked for.
std::vector<std::map<std::string, std::string>> LogRows(TkrServerSession* session,
                                                        const std::string& folder,
                                                        const std::string& table) {
  std::vector<std::map<std::string, std::string>> rows;
  TkrAbstractDatabase* db = nullptr;
  EXPECT_EQ(session->DatabaseOpen(db, "Path", folder, nullptr, krOpenReadOnly, krShareShared, 0),
            0);
  TkrAbstractCursor* cursor = nullptr;
  EXPECT_EQ(db->TableOpen(cursor, table, "", krOpenReadOnly, krShareShared, 0, false), 0);
  if (cursor) {
    TkrFieldsDescriptor* fields = cursor->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
    EXPECT_EQ(cursor->SetToBegin(), 0);
    while (cursor->RecordGetNext(0, record.data()) == 0) {
      auto& row = rows.emplace_back();
      for (const char* name :
           {"LogID", "Finished", "AliasName", "UserName", "ErrorCode", "ErrorString", "Query"}) {
        rtl::Variant value;
        cursor->GetFieldAsVariant(record.data(), fields->FieldByName(name)->fdNumber(), value);
        row[name] = rtl::VarIsNull(value) ? "<null>" : rtl::VarToStr(value);
      }
      rtl::Variant start, end;
      cursor->GetFieldAsVariant(record.data(), fields->FieldByName("StartTime")->fdNumber(), start);
      cursor->GetFieldAsVariant(record.data(), fields->FieldByName("EndTime")->fdNumber(), end);
      row["Ordered"] = !rtl::VarIsNull(end) && rtl::VarToDateTime(start) <= rtl::VarToDateTime(end)
                           ? "yes"
                           : "no";
    }
    cursor->Free();
  }
  db->Free();
  return rows;
}

// With logging on, every execution leaves one finished row: who ran what, and how it ended.
TEST_F(SqlEngineTest, StatementLogRowsTellEveryExecution) {
  krtest::TTempFolder logFolder;
  sql->SetStmtLogPathName(logFolder.Path());
  sql->SetStmtLogTableName("Runs");
  sql->SetStmtLogging(true);
  TRun ok, failed;
  Exec(u"START TRANSACTION; COMMIT;", ok);
  ASSERT_EQ(ok.code, 0);
  Exec(u"COMMIT;", failed);
  ASSERT_NE(failed.code, 0);
  TkrSqlStatement* unprepared = NewStatement();
  TkrAbstractCursor* cursor = nullptr;
  EXPECT_EQ(unprepared->Execute(cursor, 0, nullptr), krErrNotApplicable);
  unprepared->Free();

  const auto rows = LogRows(session, logFolder.Path(), "Runs");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("LogID"), "1");
  EXPECT_EQ(rows[0].at("Finished"), "True");
  EXPECT_EQ(rows[0].at("Ordered"), "yes");
  EXPECT_EQ(rows[0].at("UserName"), "user");
  EXPECT_EQ(rows[0].at("ErrorCode"), "0");
  EXPECT_EQ(rows[0].at("ErrorString"), "<null>");
  EXPECT_EQ(rows[0].at("Query"), "START TRANSACTION; COMMIT;");
  EXPECT_EQ(rows[1].at("LogID"), "2");
  EXPECT_EQ(rows[1].at("Finished"), "True");
  EXPECT_EQ(rows[1].at("ErrorCode"), rtl::IntToStr(failed.code));
  EXPECT_NE(rows[1].at("ErrorString").find("No explicit transaction"), std::string::npos);
  EXPECT_EQ(rows[1].at("Query"), "COMMIT;");
  EXPECT_EQ(rows[2].at("ErrorCode"), rtl::IntToStr(krErrNotApplicable));
  EXPECT_EQ(rows[2].at("Query"), "<null>");
}

// Sessions on several threads share the engine's statement list and its log: every
// execution gets its own finished row.
TEST_F(SqlEngineTest, ConcurrentSessionsShareTheStatementLog) {
  krtest::TTempFolder logFolder;
  sql->SetStmtLogPathName(logFolder.Path());
  sql->SetStmtLogging(true);
  constexpr int kThreads = 4;
  constexpr int kRuns = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      krTimeoutStart(0, true);
      TkrAbstractSession* own = nullptr;
      if (engine->SessionOpen(own, "user", "", "client", 0) != 0) {
        ++failures;
        return;
      }
      TkrAbstractDatabase* db = nullptr;
      if (own->DatabaseOpen(db, "Path", data.Path(), nullptr, krOpenReadWrite, krShareShared, 0) ==
          0) {
        for (int i = 0; i < kRuns; ++i) {
          TkrSqlParamList params;
          TkrAbstractCursor* cursor = nullptr;
          rtl::TMemoryStream reply;
          uint8_t stage = 0;
          if (db->SqlExecDirect(5000, 0, u"START TRANSACTION; COMMIT;", nullptr, params, nullptr,
                                cursor, 0, &reply, nullptr, stage) != 0)
            ++failures;
        }
        db->Free();
      } else {
        ++failures;
      }
      own->Free();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto rows = LogRows(session, logFolder.Path(), "QueryLog");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kRuns));
  std::set<std::string> ids;
  for (const auto& row : rows) {
    ids.insert(row.at("LogID"));
    EXPECT_EQ(row.at("Finished"), "True");
    EXPECT_EQ(row.at("ErrorCode"), "0");
  }
  EXPECT_EQ(ids.size(), rows.size());
}

// A log that cannot be written never fails a statement.
TEST_F(SqlEngineTest, UnwritableStatementLogLeavesStatementsRunning) {
  krtest::TTempFolder logFolder;
  const std::string notAFolder = logFolder.Path() + "/file";
  std::ofstream(notAFolder) << "x";
  for (const std::string& path : {notAFolder, logFolder.Path() + "/missing/deeper"}) {
    SCOPED_TRACE(path);
    sql->ReleaseStatementLog();
    sql->SetStmtLogPathName(path);
    sql->SetStmtLogging(true);
    TRun run;
    Exec(u"START TRANSACTION; COMMIT;", run);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.reply.Size(), 16);
  }
}

// The engine's settings, and the proxy settings it gives every database proxy.
TEST_F(SqlEngineTest, SettingsAndProxySettings) {
  TkrSettingList list;
  sql->DefineSettings(list);
  std::vector<std::string> names;
  for (const TkrBaseSetting& s : list) names.push_back(s.Name);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"StmtLogTableName", "StmtLogPathName", "StmtLogging"}));
  EXPECT_EQ(sql->StmtLogTableName(), "QueryLog");
  EXPECT_FALSE(sql->StmtLogging());
  EXPECT_EQ(sql->DictionaryMode(), dmPersistant);
  EXPECT_THROW(sql->SetDictionaryMode(dmDisabled), rtl::Exception);  // active

  // Saved and loaded under their names; a value the source lacks keeps the property.
  krtest::TSettingsMap saved;
  sql->SetStmtLogPathName("/logs");
  sql->SetStmtLogging(true);
  sql->SaveSettings(saved);
  EXPECT_EQ(saved.values.at("StmtLogTableName"), "QueryLog");
  EXPECT_EQ(saved.values.at("StmtLogPathName"), "/logs");
  EXPECT_EQ(saved.values.at("StmtLogging"), "1");
  auto* other = rtl::Create<TkrSqlEngine>(nullptr);
  saved.values.erase("StmtLogTableName");
  other->SetStmtLogTableName("Kept");
  other->LoadSettings(saved);
  EXPECT_EQ(other->StmtLogTableName(), "Kept");
  EXPECT_EQ(other->StmtLogPathName(), "/logs");
  EXPECT_TRUE(other->StmtLogging());
  other->SetDictionaryMode(dmDisabled);  // inactive: allowed
  EXPECT_EQ(other->DictionaryMode(), dmDisabled);
  other->Free();
  sql->SetStmtLogging(false);

  ASSERT_NE(gkrSqlEngineProxySettings, nullptr);
  int32_t localeId = 0, mode = -1;
  gkrSqlEngineProxySettings(engine.get(), localeId, mode);
  EXPECT_EQ(localeId, 2048);
  EXPECT_EQ(mode, dmPersistant);
}

}  // namespace
