// Databases and transaction contexts of the server engine, driven through the abstract
// interface a client program holds (sessions, databases, transaction contexts, cursors).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"
#include "engine/server/krsrServerStatement.h"
#include "engine/server/krsrSqlEngineBase.h"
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

int32_t WriteS(TkrAbstractCursor* cursor, const std::string& text) {
  rtl::TMemoryStream stream;
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  stream.SetPosition(0);
  return cursor->StreamWrite("S", stream);
}

std::vector<std::string> Names(TkrAbstractDatabase* db) {
  rtl::TStringList list;
  EXPECT_EQ(db->GetTableNames(list), 0);
  std::vector<std::string> names;
  for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
  return names;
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
  // The engine's own "$" tables are never listed, and never reached without leave.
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

}  // namespace
