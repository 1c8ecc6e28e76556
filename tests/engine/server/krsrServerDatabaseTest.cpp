// Databases and transaction contexts of the server engine, driven through the abstract
// interface a client program holds (sessions, databases, transaction contexts, cursors).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"
#include "engine/server/krsrServerStatement.h"
#include "engine/server/krsrSqlEngineBase.h"
#include "platform/os/Files.h"
#include "platform/os/Threads.h"
#include "tests/engine/server/ServerTestSupport.h"
#include "tests/engine/server/krsrServerTestFixtures.h"

namespace {

using namespace kr;
using namespace krtest;

const std::string P(krStandardTextPlaceholder);

// The stream "S" of the cursor's table ("" when it has none).
std::string ReadS(TkrAbstractCursor* cursor) {
  rtl::TMemoryStream stream;
  if (cursor->StreamRead("S", stream) != 0) return "";
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

int32_t WriteStream(TkrAbstractCursor* cursor, const std::string& name, const std::string& text) {
  rtl::TMemoryStream stream;
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  stream.SetPosition(0);
  return cursor->StreamWrite(name, stream);
}

int32_t WriteS(TkrAbstractCursor* cursor, const std::string& text) {
  return WriteStream(cursor, "S", text);
}

class ServerDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krTimeoutStart(0, true);
    session = s.OpenSession();
    ASSERT_NE(session, nullptr);
  }

  // A database of the session on the path; null (and a failure) when it does not open.
  TkrAbstractDatabase* Open(const std::string& path, TkrOpenMode openMode = 2,
                            TkrAbstractSession* in = nullptr) {
    TkrAbstractDatabase* db = nullptr;
    EXPECT_EQ((in ? in : session)->DatabaseOpen(db, "Path", path, nullptr, openMode, 1, 0), 0);
    return db;
  }
  int32_t Create(TkrAbstractDatabase* db, const std::string& name, bool overwrite = false,
                 bool allowReserved = false) {
    return db->TableCreate(overwrite, name, "", NewDictionary().get(), 0, allowReserved);
  }
  TkrAbstractCursor* OpenTable(TkrAbstractDatabase* db, const std::string& name,
                               TkrOpenMode openMode = 2, TkrShareMode shareMode = 1) {
    TkrAbstractCursor* cursor = nullptr;
    EXPECT_EQ(db->TableOpen(cursor, name, "", openMode, shareMode, 0, false), 0) << name;
    return cursor;
  }

  TStartedEngine s;
  TTempFolder data;
  TkrAbstractSession* session = nullptr;
};

// What a program does with the tables of a folder, through the abstract interface only.
TEST_F(ServerDatabaseTest, TablesOfAFolderThroughTheAbstractInterface) {
  TkrAbstractDatabase* db = Open(data.Path());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(Create(db, "Orders"), 0);
  ASSERT_EQ(Create(db, "items"), 0);
  ASSERT_EQ(Create(db, "$hidden", false, true), 0);
  EXPECT_EQ(Create(db, "ORDERS"), 13060);
  EXPECT_EQ(LastErrorText(), "Table already exists.");
  {
    std::FILE* f = std::fopen(data.File(" lead.kr1").c_str(), "w");
    std::fclose(f);
  }
  // The engine's own "$" tables are never listed, nor names that are no table names, and
  // "$" tables are never reached without leave.
  EXPECT_EQ(Names(db), (std::vector<std::string>{"items", "Orders"}));
  bool exists = false;
  EXPECT_EQ(db->TableExists("$hidden", "", exists, true), 0);
  EXPECT_TRUE(exists);
  EXPECT_EQ(db->TableExists("$hidden", "", exists, false), 10039);
  EXPECT_EQ(db->TableDelete("$hidden", ""), 10039);
  EXPECT_EQ(LastErrorText(), P + " Reserved Identifier not allowed.");

  // Transactions: a commit keeps, a rollback drops.
  TkrAbstractCursor* orders = OpenTable(db, "orders");
  ASSERT_NE(orders, nullptr);
  std::string name;
  orders->GetTableName(name);
  EXPECT_EQ(name, "Orders");
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  ASSERT_EQ(WriteS(orders, "committed"), 0);
  ASSERT_EQ(db->TransactionCommit(), 0);
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  ASSERT_EQ(WriteS(orders, "rolled back"), 0);
  EXPECT_EQ(ReadS(orders), "rolled back");
  ASSERT_EQ(db->TransactionRollback(), 0);
  EXPECT_EQ(ReadS(orders), "committed");
  EXPECT_EQ(db->TransactionCommit(), 10257);
  EXPECT_EQ(LastErrorText(), "No user transaction is currently in progress.");

  // An open table is neither deleted nor emptied.
  EXPECT_EQ(db->TableDelete("Orders", ""), 10031);
  EXPECT_EQ(LastErrorText(), "Table is open.");
  EXPECT_EQ(db->TableEmpty("Orders", ""), 10031);
  orders->Free();
  ASSERT_EQ(db->TableEmpty("Orders", ""), 0);
  orders = OpenTable(db, "Orders");
  EXPECT_EQ(ReadS(orders), "");
  orders->Free();

  ASSERT_EQ(db->TableRename("items", "Lines", ""), 0);
  EXPECT_EQ(db->TableRename("Lines", "Orders", ""), 13060);
  EXPECT_EQ(Names(db), (std::vector<std::string>{"Lines", "Orders"}));
  ASSERT_EQ(db->TableDelete("Orders", ""), 0);
  EXPECT_EQ(Names(db), (std::vector<std::string>{"Lines"}));
  EXPECT_EQ(db->TableExists("Orders", "", exists, false), 0);
  EXPECT_FALSE(exists);
  EXPECT_EQ(db->TableDelete("Orders", ""), 10024);
  EXPECT_EQ(LastErrorText(), P + " Root table \"Orders\" not found");
  TkrAbstractCursor* cursor = nullptr;
  EXPECT_EQ(db->TableOpen(cursor, "Orders", "", 2, 1, 0, false), 10024);
  EXPECT_EQ(LastErrorText(), P + " Root table \"Orders\" not found");
  EXPECT_EQ(cursor, nullptr);

  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  ASSERT_EQ(db->TableGetDictionary("lines", "", dictionary.get()), 0);
  EXPECT_EQ(dictionary->FieldsDescriptor()->FieldCount(), 1);
  db->Free();
  EXPECT_EQ(s.engine->LiveCount(TkrLiveCount::Cursors), 0);
}

// An invalid dictionary is refused by its validation, which raises instead of answering.
TEST_F(ServerDatabaseTest, AnInvalidDictionaryRaises) {
  TkrAbstractDatabase* db = Open(data.Path());
  auto dictionary = NewDictionary();
  dictionary->FilesDescriptor()->Clear(false);  // no file at all
  EXPECT_THROW(db->TableCreate(false, "T", "", dictionary.get(), 0, false), rtl::Exception);
  EXPECT_FALSE(os::FileExists(data.File("T.kr1")));
  EXPECT_EQ(db->TableCreate(false, "T", "", nullptr, 0, false), 9986);
  db->Free();
}

// Encrypted tables open with the password given, else with the session's passwords; the
// password changes through a cursor of the database, and an open table checks the
// passwords of every new cursor.
TEST_F(ServerDatabaseTest, PasswordsOfEncryptedTables) {
  TkrAbstractDatabase* db = Open(data.Path());
  ASSERT_EQ(db->TableCreate(false, "Safe", "old", NewDictionary().get(), 0, false), 0);
  TkrAbstractCursor* cursor = nullptr;
  EXPECT_EQ(db->TableOpen(cursor, "Safe", "", 2, 1, 0, false), krErrInvalidPassword);
  EXPECT_EQ(cursor, nullptr);
  ASSERT_EQ(session->PasswordAdd("other"), 0);
  ASSERT_EQ(session->PasswordAdd("old"), 0);
  cursor = OpenTable(db, "Safe");  // with the session's passwords
  ASSERT_NE(cursor, nullptr);
  TkrAbstractCursor* second = nullptr;
  EXPECT_EQ(db->TableOpen(second, "Safe", "wrong", 2, 1, 0, false), krErrInvalidPassword)
      << "the open table checks it";
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  EXPECT_EQ(db->TableGetDictionary("Safe", "wrong", dictionary.get()), krErrInvalidPassword);
  cursor->Free();

  ASSERT_EQ(db->TableChangePassword("Safe", "old", "new"), 0);
  uint32_t value = 99;
  EXPECT_EQ(db->TableGetAutoIncValue("Safe", "new", value), 0);
  EXPECT_EQ(value, 0u) << "no auto-increment engine";
  ASSERT_EQ(session->PasswordRemoveAll(), 0);
  db->Free();
  ASSERT_EQ(session->CloseInactiveTables(), 0);
  db = Open(data.Path());
  for (const char* wrong : {"old", ""})
    EXPECT_EQ(db->TableOpen(cursor, "Safe", wrong, 2, 1, 0, false), krErrInvalidPassword);
  EXPECT_EQ(db->TableOpen(cursor, "Safe", "new", 2, 1, 0, false), 0);
  if (cursor) cursor->Free();
  // The table stays open in the folder without a cursor: the passwords are still asked.
  EXPECT_EQ(db->TableGetDictionary("Safe", "old", dictionary.get()), krErrInvalidPassword);
  EXPECT_EQ(db->TableEmpty("Safe", "old"), krErrInvalidPassword);
  EXPECT_EQ(db->TableRename("Safe", "Other", "old"), krErrInvalidPassword);
  EXPECT_EQ(db->TableDelete("Safe", "old"), krErrInvalidPassword);
  EXPECT_EQ(db->TableCreate(true, "Safe", "old", NewDictionary().get(), 0, false), 10763);
  EXPECT_TRUE(os::FileExists(data.File("Safe.kr1")));
  EXPECT_EQ(db->TableDelete("Safe", "new"), 0);
  db->Free();
}

// Names are checked before anything else, so a bad one is answered even while another
// thread is inside the session; a good one meets the activity lock, whose refusal is
// raised.
TEST_F(ServerDatabaseTest, NameChecksComeBeforeTheActivityLock) {
  TkrAbstractDatabase* db = Open(data.Path());
  ASSERT_EQ(Create(db, "T"), 0);
  const std::string separators = P + " Child name separators \":\" are not allowed.";
  const std::string badChar = P + " \"*\" is not a valid character.";
  auto dict = NewDictionary();
  bool exists = true;
  uint32_t value = 0;
  TkrAbstractCursor* cursor = nullptr;
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"create with a child separator", [&] { return Create(db, "A:B"); }, 10039, separators},
      {"create empty", [&] { return Create(db, ""); }, 10039, P + " Empty string is not allowed."},
      {"delete empty", [&] { return db->TableDelete("", ""); }, 10024, "Table does not exist."},
      {"rename to a bad name", [&] { return db->TableRename("T", "a*", ""); }, 10039, badChar},
      {"rename from a path", [&] { return db->TableRename("T:x", "U", ""); }, 10039, separators},
      {"empty", [&] { return db->TableEmpty("a*", ""); }, 10039, badChar},
      {"dictionary", [&] { return db->TableGetDictionary("a*", "", dict.get()); }, 10039, badChar},
      {"exists, a bad nested name", [&] { return db->TableExists("T:a*", "", exists, false); },
       10039, badChar},
      {"open, empty", [&] { return db->TableOpen(cursor, "", "", 2, 1, 0, false); }, 10024,
       "Table does not exist."},
      {"auto-increment", [&] { return db->TableGetAutoIncValue("a*", "", value); }, 10039, badChar},
      {"password", [&] { return db->TableChangePassword("a*", "", "x"); }, 10039, badChar},
      {"drop a bad index", [&] { return db->TableDropIndex("T", "", "i*", -1); }, 10022,
       P + " \"*\" is not a valid character."},
  };
  session->ActivityLock()->Lock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [code, text] = OnOtherThread([&] {
      const int32_t rc = c.call();
      return std::make_pair(rc, LastErrorText());
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(text, c.text);
  }
  EXPECT_EQ(krErrorCodeText(10022), "Invalid index name.");
  // An empty name asks nothing.
  EXPECT_EQ(OnOtherThread([&] { return db->TableExists("", "", exists, false); }), 0);
  EXPECT_FALSE(exists);
  // A good name meets the lock, which another thread holds.
  EXPECT_EQ(OnOtherThread([&] { return RaisedCode([&] { db->TableDelete("T", ""); }); }), 8455);
  EXPECT_EQ(OnOtherThread([&] { return RaisedCode([&] { db->TransactionStart(false, false); }); }),
            8455);
  session->ActivityLock()->Unlock();
  // A terminated session refuses with 9990.
  session->Terminate(false, false);
  EXPECT_EQ(RaisedCode([&] { db->TableExists("T", "", exists, false); }), 9990);
  EXPECT_EQ(RaisedCode([&] { db->TransactionCommit(); }), 9990);
}

// Levels of the context's transaction: a nested level rolls back alone; a start folded
// into the engine's own level, rolled back, leaves a commit that fails with 15443 and a
// transaction that stays until it is rolled back.
TEST_F(ServerDatabaseTest, NestedRollbackThenCommitThroughTheTransactionContext) {
  TkrAbstractTransContext* context = nullptr;
  ASSERT_EQ(session->TransContextCreate(context, 0), 0);
  TkrAbstractDatabase* db = nullptr;
  ASSERT_EQ(session->DatabaseOpen(db, "Path", data.Path(), context, 2, 1, 0), 0);
  ASSERT_EQ(Create(db, "T"), 0);
  TkrAbstractCursor* cursor = OpenTable(db, "T");
  auto* server = static_cast<TkrServerTransContext*>(context);
  int32_t level = -1;

  ASSERT_EQ(context->TransactionStart(false, false), 0);
  ASSERT_EQ(WriteS(cursor, "outer"), 0);
  ASSERT_EQ(db->TransactionStart(false, false), 0);  // the database's forwards to the context
  EXPECT_EQ(context->TransactionGetLevel(level), 0);
  EXPECT_EQ(level, 1);
  ASSERT_EQ(WriteS(cursor, "inner"), 0);
  ASSERT_EQ(context->TransactionRollback(), 0);
  EXPECT_EQ(ReadS(cursor), "outer");
  EXPECT_EQ(context->TransactionGetLevel(level), 0);
  EXPECT_EQ(level, 0);
  ASSERT_EQ(context->TransactionCommit(), 0);
  EXPECT_EQ(context->TransactionGetLevel(level), 10257);
  EXPECT_EQ(ReadS(cursor), "outer");

  // The engine's own start (as a record write makes) flattens its level: a client start
  // inside it only counts, and its rollback corrupts the level.
  session->ActivityLock()->Lock();
  ASSERT_EQ(server->DoStartTransaction(false, false, true), 0);
  session->ActivityLock()->Unlock();
  ASSERT_EQ(context->TransactionStart(false, false), 0);
  EXPECT_EQ(context->TransactionGetLevel(level), 0);
  EXPECT_EQ(level, 1);
  ASSERT_EQ(WriteS(cursor, "lost"), 0);
  ASSERT_EQ(context->TransactionRollback(), 0);
  EXPECT_EQ(context->TransactionCommit(), 15443);
  EXPECT_EQ(LastErrorText(),
            "The transaction was corrupt due to an earlier failure. No commit took place. You "
            "need to rollback this transaction.");
  EXPECT_EQ(context->TransactionGetLevel(level), 0) << "the transaction stays";
  ASSERT_EQ(context->TransactionRollback(), 0);
  EXPECT_EQ(context->TransactionGetLevel(level), 10257);
  EXPECT_EQ(ReadS(cursor), "outer");

  // Marked corrupted by the client.
  ASSERT_EQ(context->TransactionStart(false, false), 0);
  ASSERT_EQ(context->TransactionMarkCorrupted(), 0);
  EXPECT_EQ(context->TransactionCommit(), 15443);
  ASSERT_EQ(context->TransactionRollback(), 0);
  EXPECT_EQ(context->TransactionMarkCorrupted(), 10257);

  // Deadlocked: commit answers 10255 until the transaction is rolled back.
  ASSERT_EQ(context->TransactionStart(false, false), 0);
  TkrServerTransaction* transaction = server->CurrentTransaction();
  transaction->MarkDeadlocked(transaction->CurrentLevel);
  EXPECT_EQ(context->TransactionCommit(), 10255);
  EXPECT_EQ(LastErrorText(), "A deadlock was detected. You need to rollback this transaction.");
  EXPECT_EQ(server->CurrentTransaction(), transaction);
  EXPECT_EQ(context->TransactionStart(false, false), 10255) << "no level on a deadlocked one";
  ASSERT_EQ(context->TransactionRollback(), 0);
  EXPECT_EQ(server->CurrentTransaction(), nullptr);

  // An operation still running on the level.
  ASSERT_EQ(context->TransactionStart(false, false), 0);
  transaction = server->CurrentTransaction();
  transaction->BeginOperation();
  for (auto end :
       {&TkrBaseTransContext::TransactionCommit, &TkrBaseTransContext::TransactionRollback}) {
    EXPECT_EQ((context->*end)(), 8455);
    EXPECT_EQ(LastErrorText(), "The current transaction level is in use. Can't commit or rollback");
  }
  transaction->EndOperation();
  ASSERT_EQ(context->TransactionRollback(), 0);

  // A snapshot transaction reads and never writes a table on disk.
  ASSERT_EQ(context->TransactionStart(false, true), 0);
  EXPECT_TRUE(server->CurrentTransaction()->IsSnapshot());
  EXPECT_EQ(ReadS(cursor), "outer");
  EXPECT_EQ(WriteS(cursor, "x"), 10763);
  ASSERT_EQ(context->TransactionCommit(), 0);

  // A context told to close rolls back and refuses new transactions.
  ASSERT_EQ(context->TransactionStart(false, false), 0);
  ASSERT_EQ(WriteS(cursor, "never"), 0);
  context->Terminate();
  EXPECT_EQ(server->CurrentTransaction(), nullptr);
  EXPECT_EQ(ReadS(cursor), "outer");
  EXPECT_EQ(context->TransactionStart(false, false), 15443);
  cursor->Free();
  db->Free();
  context->Free();
}

// The extenders of a context hear of starts, commits and rollbacks, and may refuse a start.
TEST_F(ServerDatabaseTest, TransactionNotificationsAndVeto) {
  TkrAbstractDatabase* db = Open("#notify");
  TkrAbstractTransContext* context = db->TransContext();
  auto* extender = new TRecordingExtender(context);
  extender->vetoAction = eaTransactionStart;
  extender->veto = 10501;
  EXPECT_EQ(db->TransactionStart(true, false), 10501);
  EXPECT_EQ(static_cast<TkrServerTransContext*>(context)->CurrentTransaction(), nullptr);
  extender->veto = 0;
  ASSERT_EQ(db->TransactionStart(true, false), 0);
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  ASSERT_EQ(db->TransactionRollback(), 0);
  ASSERT_EQ(db->TransactionCommit(), 0);
  EXPECT_EQ(extender->calls,
            (std::vector<std::string>{"12 before", "12 before", "12 after", "12 before", "12 after",
                                      "14 before", "14 after", "13 before", "13 after"}));
  db->Free();
}

// TransactionStartWith links the tables of the cursors exclusively at the start; a cursor
// of another context or no server cursor is refused with 9990.
TEST_F(ServerDatabaseTest, StartWithLocksTheCursorsTables) {
  TkrAbstractDatabase* db = Open(data.Path());
  TkrAbstractDatabase* other = Open(data.Path());
  ASSERT_EQ(Create(db, "A"), 0);
  ASSERT_EQ(Create(db, "B"), 0);
  TkrAbstractCursor* a = OpenTable(db, "A");
  TkrAbstractCursor* b = OpenTable(db, "B");
  TkrAbstractCursor* foreign = OpenTable(other, "B");
  TkrAbstractCursor* list[] = {a, foreign};
  EXPECT_EQ(db->TransactionStartWith(false, false, list), 9990);
  EXPECT_EQ(LastErrorText(), "Invalid handle to the function.");
  TkrAbstractCursor* both[] = {a, b};
  ASSERT_EQ(db->TransactionStartWith(false, false, both), 0);
  for (TkrAbstractCursor* c : both) {
    auto* link = static_cast<TkrServerTableCursor*>(c)->TransactionLink();
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->Exclusive);
    EXPECT_EQ(link->State, tlsGranted);
  }
  // The other database's session is the same: its write conflicts at once.
  EXPECT_EQ(WriteS(foreign, "x"), 10254);
  ASSERT_EQ(db->TransactionCommit(), 0);
  EXPECT_EQ(static_cast<TkrServerTableCursor*>(a)->TransactionLink(), nullptr);
  EXPECT_EQ(WriteS(foreign, "x"), 0);
  for (TkrAbstractCursor* c : {a, b, foreign}) c->Free();
  other->Free();
  db->Free();
}

// "##" tables live in memory for the one database that made them (and its tasks).
TEST_F(ServerDatabaseTest, PrivateTablesBelongToTheirDatabase) {
  TkrAbstractDatabase* db = Open(data.Path());
  TkrAbstractDatabase* other = Open(data.Path());
  const int32_t tablesBefore = s.engine->TableCount().load();
  ASSERT_EQ(Create(db, "Disk"), 0);
  ASSERT_EQ(Create(db, "##Work"), 0);
  EXPECT_EQ(Create(db, "##work"), 13060);
  EXPECT_EQ(LastErrorText(), "Table already exists.");
  EXPECT_FALSE(os::FileExists(data.File("##Work.kr1")));
  EXPECT_EQ(Names(db), (std::vector<std::string>{"##Work", "Disk"}));
  EXPECT_EQ(Names(other), (std::vector<std::string>{"Disk"}));
  bool exists = false;
  EXPECT_EQ(db->TableExists("##WORK", "", exists, false), 0);
  EXPECT_TRUE(exists);
  EXPECT_EQ(other->TableExists("##Work", "", exists, false), 0);
  EXPECT_FALSE(exists);

  TkrAbstractCursor* work = OpenTable(db, "##work");
  ASSERT_NE(work, nullptr);
  ASSERT_EQ(WriteS(work, "scratch"), 0);
  EXPECT_EQ(ReadS(work), "scratch");
  EXPECT_EQ(db->TableDelete("##Work", ""), 10031);
  EXPECT_EQ(db->TableEmpty("##Work", ""), 10031);
  EXPECT_EQ(Create(db, "##Work", true), 10031) << "an open table is not replaced";
  work->Free();
  ASSERT_EQ(db->TableEmpty("##Work", ""), 0);
  work = OpenTable(db, "##Work");
  EXPECT_EQ(ReadS(work), "");
  work->Free();

  // Renamed within the list, never onto a name in use.
  EXPECT_EQ(db->TableRename("##Work", "Disk", ""), 13060);
  ASSERT_EQ(Create(db, "##Other"), 0);
  EXPECT_EQ(db->TableRename("##Work", "##other", ""), 13060);
  EXPECT_EQ(db->TableRename("Disk", "##Other", ""), 13060) << "it would be hidden";
  ASSERT_EQ(db->TableRename("##Work", "##Done", ""), 0);
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  ASSERT_EQ(db->TableGetDictionary("##done", "", dictionary.get()), 0);
  EXPECT_EQ(dictionary->TableName(), "##Done");
  EXPECT_EQ(Names(db), (std::vector<std::string>{"##Done", "##Other", "Disk"}));
  ASSERT_EQ(db->TableDelete("##Done", ""), 0);
  EXPECT_EQ(Names(db), (std::vector<std::string>{"##Other", "Disk"}));
  // The rest goes with the database.
  db->Free();
  EXPECT_EQ(s.engine->TableCount().load(), tablesBefore);
  other->Free();
}

// Cursors of one table: shared writers meet; an exclusive request is refused unless the
// owners of the other cursors close them when asked.
TEST_F(ServerDatabaseTest, ShareChecksBetweenCursorsAndCloseRequests) {
  TkrAbstractDatabase* db = Open(data.Path());
  ASSERT_EQ(Create(db, "T"), 0);
  TkrAbstractCursor* first = OpenTable(db, "T", 2, 1);
  TkrAbstractCursor* second = OpenTable(db, "T", 2, 1);
  ASSERT_NE(second, nullptr);
  TkrAbstractCursor* cursor = nullptr;
  EXPECT_EQ(db->TableOpen(cursor, "T", "", 2, 0, 0, false), 10253);
  EXPECT_EQ(LastErrorText(), "Object cannot be opened for exclusive use.");
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(db->TableOpen(cursor, "T", "", 0, 2, 0, false), 10253) << "readers only, with writers";

  // The owners close their cursors when asked.
  struct TOwner {
    std::vector<TkrAbstractCursor*> closed;
    static void Close(void* data, TkrServerBaseCursor* c) {
      static_cast<TOwner*>(data)->closed.push_back(c);
      c->Free();
    }
  } owner;
  for (TkrAbstractCursor* c : {first, second})
    static_cast<TkrServerBaseCursor*>(c)->SetCloseRequestEvent({&owner, &TOwner::Close});
  ASSERT_EQ(db->TableOpen(cursor, "T", "", 2, 0, 0, false), 0);
  EXPECT_EQ(owner.closed, (std::vector<TkrAbstractCursor*>{first, second}));
  TkrAbstractCursor* late = nullptr;
  EXPECT_EQ(db->TableOpen(late, "T", "", 0, 1, 0, false), 10253) << "the first one is exclusive";
  cursor->Free();
  db->Free();
}

// A database opened read-only changes nothing; a table whose file opens only for reading
// refuses writing cursors.
TEST_F(ServerDatabaseTest, ReadOnlyDatabasesAndTables) {
  {
    TkrAbstractDatabase* db = Open(data.Path());
    ASSERT_EQ(Create(db, "T"), 0);
    ASSERT_EQ(Create(db, "Locked"), 0);
    db->Free();
  }
  TkrAbstractDatabase* db = Open(data.Path(), 0);
  auto dict = NewDictionary();
  TkrAbstractCursor* cursor = nullptr;
  const std::vector<std::pair<const char*, std::function<int32_t()>>> refused = {
      {"create", [&] { return Create(db, "U"); }},
      {"rename", [&] { return db->TableRename("T", "U", ""); }},
      {"delete", [&] { return db->TableDelete("T", ""); }},
      {"empty", [&] { return db->TableEmpty("T", ""); }},
      {"add index", [&] { return db->TableAddIndex("T", "", nullptr, false); }},
      {"drop index", [&] { return db->TableDropIndex("T", "", "I", -1); }},
      {"open for writing", [&] { return db->TableOpen(cursor, "T", "", 2, 1, 0, false); }},
      {"open write-only", [&] { return db->TableOpen(cursor, "T", "", 1, 1, 0, false); }},
  };
  for (const auto& [what, call] : refused) {
    EXPECT_EQ(call(), 10501) << what;
    EXPECT_EQ(LastErrorText(), "Database is read only.") << what;
  }
  cursor = OpenTable(db, "T", 0);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(WriteS(cursor, "x"), 10763);
  EXPECT_EQ(LastErrorText(), "Table is read only.");
  cursor->Free();
  db->Free();

  // A file the system lets us only read.
  ASSERT_EQ(::chmod(data.File("Locked.kr1").c_str(), 0444), 0);
  db = Open(data.Path());
  EXPECT_EQ(db->TableOpen(cursor, "Locked", "", 2, 1, 0, false), 10763);
  EXPECT_EQ(LastErrorText(), "Table is read only.");
  cursor = OpenTable(db, "Locked", 0);
  EXPECT_NE(cursor, nullptr);
  if (cursor) cursor->Free();
  db->Free();
}

// Existence of nested paths: the root table is opened and the path looked up.
TEST_F(ServerDatabaseTest, ExistenceOfNestedPaths) {
  TkrAbstractDatabase* db = Open(data.Path());
  ASSERT_EQ(Create(db, "T"), 0);
  bool exists = false;
  const std::pair<const char*, bool> cases[] = {
      {"T", true}, {"t:.", true}, {"T:..", false}, {"T:Child", false}, {"Nothing:.", false}};
  for (const auto& [name, expected] : cases) {
    exists = !expected;
    EXPECT_EQ(db->TableExists(name, "", exists, false), 0) << name;
    EXPECT_EQ(exists, expected) << name;
  }
  TkrAbstractCursor* cursor = nullptr;
  EXPECT_EQ(db->TableOpen(cursor, "T:Child", "", 2, 1, 0, false), 10024);
  EXPECT_EQ(LastErrorText(), P + " No child table called \"Child\" in table \"T\"");
  cursor = OpenTable(db, "T:.");
  ASSERT_NE(cursor, nullptr);
  cursor->Free();
  db->Free();
}

// Changed tables: the open tables written since the previous call, each once.
TEST_F(ServerDatabaseTest, ChangedTablesSinceThePreviousCall) {
  TkrAbstractDatabase* db = Open(data.Path());
  TkrAbstractDatabase* writer = Open(data.Path());
  for (const char* name : {"A", "B", "C"}) ASSERT_EQ(Create(db, name), 0);
  TkrAbstractCursor* a1 = OpenTable(db, "A");
  TkrAbstractCursor* a2 = OpenTable(db, "A");
  TkrAbstractCursor* b = OpenTable(db, "B");
  TkrAbstractCursor* wa = OpenTable(writer, "A");
  TkrAbstractCursor* wc = OpenTable(writer, "C");
  rtl::TStringList list;
  list.Add("stale");
  // Created after the database was opened: changed, each open table once.
  ASSERT_EQ(db->GetChangedTables(list), 0);
  EXPECT_EQ(list.Text(), "B\r\nA\r\n") << "newest cursor first";
  ASSERT_EQ(db->GetChangedTables(list), 0);
  EXPECT_EQ(list.Count(), 0);
  ASSERT_EQ(WriteS(wa, "1"), 0);
  ASSERT_EQ(WriteS(wc, "1"), 0);  // C has no cursor of db
  ASSERT_EQ(db->GetChangedTables(list), 0);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0], "A");
  ASSERT_EQ(db->GetChangedTables(list), 0);
  EXPECT_EQ(list.Count(), 0) << "nothing changed in between";
  for (TkrAbstractCursor* c : {a1, a2, b, wa, wc}) c->Free();
  writer->Free();
  db->Free();
}

// ---- Statements -----------------------------------------------------------------------

// A statement that fails at the step named in failAt; what runs is written to log, with
// whether the thread then has a deadline.
class TStepStatement : public TkrServerStatement {
  RTL_CLASS(TStepStatement, TkrServerStatement)
 public:
  using TkrServerStatement::TkrServerStatement;
  std::string failAt;
  std::vector<std::string>* log = nullptr;

  int32_t Step(const std::string& name) {
    log->push_back(name + (krTimeoutRemaining() > 0 ? " deadline" : ""));
    return name == failAt ? 10501 : 0;
  }
  int32_t DoPrepare(uint8_t, const std::u16string&, rtl::TStream*) override {
    return Step("prepare");
  }
  int32_t DoSetParams(TkrSqlParamList&, rtl::TStream*) override { return Step("set"); }
  int32_t DoExecute(TkrAbstractCursor*& cursor, uint8_t, rtl::TStream*) override {
    auto* db = static_cast<TkrServerDatabase*>(Database());
    TkrServerTableCursor* result = nullptr;
    if (db->DoTableOpen(result, "T", "", 0, 0, 1, false, 0) != 0) return 1;
    cursor = result;
    return Step("execute");
  }
  int32_t DoGetParams(TkrSqlParamList&, rtl::TStream*) override { return Step("get"); }
};

class TStepSqlEngine : public TkrBaseSqlEngine {
  KR_COMPONENT_CLASS(TStepSqlEngine, TkrBaseSqlEngine)
 public:
  explicit TStepSqlEngine(rtl::TComponent* owner) : TkrBaseSqlEngine(owner) {}
  std::string failAt;
  std::vector<std::string> log;

  void ReleaseStatementLog() override {}
  int32_t StatementAlloc(TkrServerDatabase* database, TkrAbstractStatement*& statement,
                         uint32_t timeout) override {
    if (failAt == "alloc") return 10501;
    auto* made = rtl::Create<TStepStatement>(database, timeout);
    made->failAt = failAt;
    made->log = &log;
    statement = made;
    return 0;
  }
};

TEST_F(ServerDatabaseTest, StatementsNeedAnSqlEngine) {
  TkrAbstractDatabase* db = Open("#sql");
  TkrAbstractStatement* statement = nullptr;
  EXPECT_EQ(db->StatementAlloc(statement, 0), 12289);
  EXPECT_EQ(LastErrorText(), "An SQL Engine is required");
  TkrSqlParamList params;
  TkrAbstractCursor* cursor = nullptr;
  uint8_t stage = 9;
  EXPECT_EQ(db->SqlExecDirect(0, 0, u"SELECT 1", nullptr, params, nullptr, cursor, 0, nullptr,
                              nullptr, stage),
            12289);
  EXPECT_EQ(stage, 0);
  db->Free();
}

// SqlExecDirect runs the steps in order under its own timeout; the stage tells how many
// succeeded; the statement goes in every case, the cursor with a failure.
TEST(ServerStatementTest, DirectExecutionStagesAndCleanUp) {
  krTimeoutStart(0, true);
  TTempFolder temp;
  auto engine = rtl::MakeOwned<TkrServerEngine>(nullptr);
  engine->SetTempStorePath(temp.Path());
  engine->SetMaxRAM(16);
  engine->SetTempStoreSize(0);
  auto* sql = rtl::Create<TStepSqlEngine>(nullptr);
  engine->SetSqlEngine(sql);
  engine->SetActive(true);
  TkrAbstractSession* session = nullptr;
  ASSERT_EQ(engine->SessionOpen(session, "user", "", "client", 0), 0);
  TkrAbstractDatabase* db = nullptr;
  ASSERT_EQ(session->DatabaseOpen(db, "Path", "#sql", nullptr, 2, 1, 0), 0);
  ASSERT_EQ(db->TableCreate(false, "T", "", NewDictionary().get(), 0, false), 0);

  TkrAbstractStatement* statement = nullptr;
  ASSERT_EQ(db->StatementAlloc(statement, 0), 0);
  EXPECT_TRUE(db->Statements().Contains(statement));
  statement->Free();

  struct Case {
    const char* failAt;
    bool outParams;
    int32_t code;
    uint8_t stage;
    bool cursor;
  } cases[] = {
      {"alloc", true, 10501, 0, false}, {"prepare", true, 10501, 1, false},
      {"set", true, 10501, 2, false},   {"execute", true, 10501, 3, false},
      {"get", true, 10501, 4, false},   {"", true, 0, 5, true},
      {"", false, 0, 4, true},
  };
  TkrSqlParamList params;
  rtl::TMemoryStream out;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failAt) + (c.outParams ? " with" : " without") + " out params");
    sql->failAt = c.failAt;
    sql->log.clear();
    TkrAbstractCursor* cursor = nullptr;
    uint8_t stage = 9;
    EXPECT_EQ(db->SqlExecDirect(5000, 0, u"X", nullptr, params, nullptr, cursor, 0, nullptr,
                                c.outParams ? &out : nullptr, stage),
              c.code);
    EXPECT_EQ(stage, c.stage);
    EXPECT_EQ(cursor != nullptr, c.cursor);
    EXPECT_EQ(db->Statements().Count(), 0);
    EXPECT_EQ(db->Cursors().Count(), c.cursor ? 1 : 0);
    for (const std::string& step : sql->log) EXPECT_TRUE(step.ends_with(" deadline")) << step;
    if (cursor) cursor->Free();
  }
  db->Free();
  engine->SetActive(false);
  engine.reset();
  sql->Free();
}

// ---- Other operations ------------------------------------------------------------------

TEST_F(ServerDatabaseTest, FreeSpaceOfTheFolderVolume) {
  TkrAbstractDatabase* db = Open(data.Path());
  int64_t kBytes = -1;
  ASSERT_EQ(db->GetFreeSpace(kBytes), 0);
  uint64_t available = 0;
  ASSERT_TRUE(os::GetDiskFreeSpaceEx(data.Path(), &available, nullptr, nullptr));
  EXPECT_NEAR(static_cast<double>(kBytes), static_cast<double>(available / 1024), 64.0 * 1024);
  db->Free();
  db = Open("#memory");
  EXPECT_EQ(db->GetFreeSpace(kBytes), 11047);
  EXPECT_EQ(LastErrorText(), "Unknown internal operating system error.");
  EXPECT_EQ(kBytes, 0);
  db->Free();
}

// A database's options come from its folder before its transaction context.
TEST_F(ServerDatabaseTest, OptionsOfTheFolderComeFirst) {
  TkrAbstractDatabase* db = Open(data.Path());
  auto* folder = static_cast<TkrServerDatabase*>(db)->Folder();
  TkrAbstractTransContext* context = db->TransContext();
  ASSERT_EQ(context->OptionSet("A", "context"), 0);
  ASSERT_EQ(context->OptionSet("B", "context"), 0);
  ASSERT_EQ(folder->DoOptionSet("A", "folder"), 0);
  std::string value;
  EXPECT_EQ(db->OptionGet("A", value), 0);
  EXPECT_EQ(value, "folder");
  EXPECT_EQ(db->OptionGet("B", value), 0);
  EXPECT_EQ(value, "context");
  EXPECT_EQ(db->OptionGet("C", value), 8712);
  ASSERT_EQ(db->OptionSet("B", "own"), 0);
  rtl::TStringList list;
  ASSERT_EQ(db->OptionsGet(list), 0);
  EXPECT_EQ(list.Text(), "B=own\r\nA=folder\r\n");
  ASSERT_EQ(folder->DoOptionRemove("A"), 0);
  EXPECT_EQ(db->OptionGet("A", value), 0);
  EXPECT_EQ(value, "context");
  db->Free();
}

// Records, in one list for several objects, "<tag> <action> before|after" (creations and
// destructions of objects and their children aside).
class TOrderExtender : public TkrBaseEngineExtender {
  RTL_CLASS(TOrderExtender, TkrBaseEngineExtender)
 public:
  TOrderExtender(TkrExtendableServerObject* object, std::string tag, std::vector<std::string>& log)
      : TkrBaseEngineExtender(nullptr, object), tag_(std::move(tag)), log_(log) {}
  int vetoAction = -1;

  int32_t Notify(TkrExtenderAction action, bool before, TkrExtenderArgs) override {
    if (action <= eaChildDestroying) return 0;
    log_.push_back(tag_ + " " + std::to_string(static_cast<int>(action)) +
                   (before ? " before" : " after"));
    return before && static_cast<int>(action) == vetoAction ? 10501 : 0;
  }

 private:
  std::string tag_;
  std::vector<std::string>& log_;
};

// The database's and the folder's extenders hear of table operations; a veto before one
// ends it.
TEST_F(ServerDatabaseTest, TableOperationsNotifyTheDatabaseAndTheFolder) {
  TkrAbstractDatabase* db = Open(data.Path());
  std::vector<std::string> log;
  auto* dbExtender = new TOrderExtender(db, "db", log);
  auto* folderExtender =
      new TOrderExtender(static_cast<TkrServerDatabase*>(db)->Folder(), "folder", log);
  using Log = std::vector<std::string>;
  ASSERT_EQ(Create(db, "T"), 0);
  EXPECT_EQ(log, (Log{"db 15 before", "folder 15 before", "folder 15 after", "db 15 after"}));
  log.clear();
  ASSERT_EQ(db->TableRename("T", "U", ""), 0);
  EXPECT_EQ(log, (Log{"db 22 before", "folder 22 before", "folder 22 after", "db 22 after"}));
  log.clear();
  // Index changes: the folder hears first and last.
  EXPECT_EQ(db->TableAddIndex("U", "", nullptr, false), 10023);
  EXPECT_EQ(db->TableDropIndex("U", "", "", 1), 9997);
  EXPECT_EQ(log, (Log{"folder 20 before", "db 20 before", "folder 21 before", "db 21 before"}));
  log.clear();
  bool exists = false;
  ASSERT_EQ(db->TableExists("U", "", exists, false), 0);
  rtl::TStringList names;
  ASSERT_EQ(db->GetTableNames(names), 0);
  ASSERT_EQ(db->GetChangedTables(names), 0);
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  ASSERT_EQ(db->TableGetDictionary("U", "", dictionary.get()), 0);
  EXPECT_EQ(log, (Log{"db 26 before", "db 26 after", "db 28 before", "db 28 after", "db 29 before",
                      "db 29 after", "db 27 before", "db 27 after"}));
  log.clear();
  dbExtender->vetoAction = eaTableDelete;
  EXPECT_EQ(db->TableDelete("U", ""), 10501);
  EXPECT_EQ(log, (Log{"db 24 before"}));
  EXPECT_TRUE(os::FileExists(data.File("U.kr1")));
  dbExtender->vetoAction = eaTableCreate;
  EXPECT_EQ(Create(db, "V"), 10501);
  EXPECT_FALSE(os::FileExists(data.File("V.kr1")));
  folderExtender->Free();
  db->Free();
}

// The SQL layer reads every table's dictionary through the database, in name order, until
// its callback says stop.
TEST_F(ServerDatabaseTest, EveryTableDictionaryInNameOrder) {
  TkrAbstractDatabase* db = Open(data.Path());
  for (const char* name : {"b", "##p", "A", "c"}) ASSERT_EQ(Create(db, name), 0);
  TkrAbstractCursor* open = OpenTable(db, "c");
  struct TSeen {
    std::vector<std::string> names;
    size_t stopAfter = 99;
    static int32_t Callback(void* proxy, TkrDataDictionary& dictionary, void*) {
      auto* seen = static_cast<TSeen*>(proxy);
      seen->names.push_back(dictionary.TableName());
      return seen->names.size() >= seen->stopAfter ? 1 : 0;
    }
  } seen;
  auto* server = static_cast<TkrServerDatabase*>(db);
  session->ActivityLock()->Lock();
  EXPECT_EQ(server->ForEachTableDictionary(nullptr, &TSeen::Callback, &seen), 0);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"##p", "A", "b", "c"}));
  seen.names.clear();
  seen.stopAfter = 2;
  EXPECT_EQ(server->ForEachTableDictionary(nullptr, &TSeen::Callback, &seen), 1);
  EXPECT_EQ(seen.names.size(), 2u);
  session->ActivityLock()->Unlock();
  open->Free();
  db->Free();
}

// ---- Several sessions ---------------------------------------------------------------

// Sessions on their own threads share one folder: each makes, fills, renames and deletes
// tables of its own and a private table of the same name, and all write their streams
// into one shared table in transactions that wait for each other's links.
TEST_F(ServerDatabaseTest, SessionsOnOneFolderConcurrentThreadTest) {
  s.engine->SetOptions({seoCloseInactiveTables});
  TkrAbstractDatabase* setup = Open(data.Path());
  ASSERT_EQ(Create(setup, "Shared"), 0);
  setup->Free();
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  // Each round commits durably while the others wait for the shared table: on a loaded
  // machine under the sanitizers a round can take seconds, so the waits are generous.
  constexpr uint32_t kWait = 120000;
  auto work = [&](int id) -> std::string {
    krTimeoutStart(0, true);
    TkrAbstractSession* own = s.OpenSession(kWait);
    TkrAbstractDatabase* db = nullptr;
    if (own->DatabaseOpen(db, "Path", data.Path(), nullptr, 2, 1, kWait) != 0) return "open";
    const std::string me = std::to_string(id);
    std::string failure;
    for (int round = 0; round < kRounds && failure.empty(); ++round) {
      const std::string table = "T" + me + "_" + std::to_string(round);
      const std::string value = me + ":" + std::to_string(round);
      TkrAbstractCursor* mine = nullptr;
      TkrAbstractCursor* shared = nullptr;
      bool exists = false;
      if (Create(db, table) != 0 || Create(db, "##tmp", true) != 0)
        failure = "create";
      else if (db->TableOpen(mine, table, "", 2, 1, kWait, false) != 0 ||
               db->TableOpen(shared, "Shared", "", 2, 1, kWait, false) != 0)
        failure = "open";
      else if (db->TransactionStart(false, false) != 0 || WriteS(mine, value) != 0)
        failure = "write";
      else if (WriteStream(shared, "S" + me, value) != 0)
        failure = "shared write " + LastErrorText();
      else if (db->TransactionCommit() != 0)
        failure = "commit";
      else if (ReadS(mine) != value)
        failure = "read back";
      if (mine) mine->Free();
      if (shared) shared->Free();
      if (!failure.empty()) break;
      if (db->TableRename(table, "R" + me + "_" + std::to_string(round), "") != 0)
        failure = "rename";
      else if (db->TableExists(table, "", exists, false) != 0 || exists)
        failure = "exists";
      else if (round % 2 == 0 && db->TableDelete("R" + me + "_" + std::to_string(round), "") != 0)
        failure = "delete " + LastErrorText();
    }
    const std::vector<std::string> names = Names(db);
    if (failure.empty() && std::count(names.begin(), names.end(), "##tmp") != 1)
      failure = "private table";
    db->Free();
    return failure;
  };
  std::vector<std::future<std::string>> running;
  for (int id = 0; id < kThreads; ++id) running.push_back(std::async(std::launch::async, work, id));
  for (int id = 0; id < kThreads; ++id) {
    ASSERT_EQ(running[id].wait_for(std::chrono::milliseconds(4 * kWait)),
              std::future_status::ready);
    EXPECT_EQ(running[id].get(), "") << id;
  }
  TkrAbstractDatabase* db = Open(data.Path());
  std::vector<std::string> expected = {"Shared"};
  for (int id = 0; id < kThreads; ++id)
    for (int round = 1; round < kRounds; round += 2)
      expected.push_back("R" + std::to_string(id) + "_" + std::to_string(round));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(db), expected);
  TkrAbstractCursor* shared = OpenTable(db, "Shared");
  for (int id = 0; id < kThreads; ++id) {
    rtl::TMemoryStream stream;
    ASSERT_EQ(shared->StreamRead("S" + std::to_string(id), stream), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(stream.Memory()), stream.Size()),
              std::to_string(id) + ":" + std::to_string(kRounds - 1));
  }
  shared->Free();
  db->Free();
}

}  // namespace
