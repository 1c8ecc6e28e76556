// The work databases that the server's table tasks open beside the requesting database.
#include <gtest/gtest.h>

#include <string>

#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerSession.h"
#include "tests/engine/server/ServerTestSupport.h"
#include "tests/engine/server/krsrServerTestFixtures.h"

namespace {

using namespace kr;
using namespace krtest;

// Opens a database in a temporary folder on a started engine, then asks it for a second one
// through OpenTaskDatabase and compares the two. Both tests go through Open, which uses the
// session made in SetUp. The flag given to OpenTaskDatabase decides whether the second database
// gets its own transaction context or works in that of the first. Each test frees the second
// database before the first.
class TaskDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krTimeoutStart(0, true);
    session = s.OpenSession();
    ASSERT_NE(session, nullptr);
  }
  // A failed open is recorded but does not stop the test, so callers must check the result for
  // null before using it.
  TkrServerDatabase* Open(TkrOpenMode openMode, TkrShareMode shareMode, uint32_t timeout = 0) {
    TkrAbstractDatabase* db = nullptr;
    EXPECT_EQ(session->DatabaseOpen(db, "Path", data.Path(), nullptr, openMode, shareMode, timeout),
              0);
    return static_cast<TkrServerDatabase*>(db);
  }

  TStartedEngine s;
  TTempFolder data;
  TkrServerSession* session = nullptr;
};

// The second database passes an exclusive first one, takes its modes, and sees (and adds
// to) its private tables, which outlive it.
TEST_F(TaskDatabaseTest, SecondDatabaseSharesFolderModesAndPrivateTables) {
  TkrServerDatabase* db = Open(2, 0, 1234);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(db->TableCreate(false, "##Work", "", NewDictionary().get(), 0, false), 0);
  TkrAbstractDatabase* refused = nullptr;
  // Even the same session cannot open the folder again the ordinary way while db holds it with
  // share mode 0. This shows that the task databases below get in by another route.
  EXPECT_EQ(session->DatabaseOpen(refused, "Path", data.Path(), nullptr, 2, 1, 0), 10253);

  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "own context" : "shared context");
    TkrServerDatabase* second = nullptr;
    ASSERT_EQ(db->OpenTaskDatabase(own, second), 0) << LastErrorText();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, db);
    EXPECT_EQ(second->Folder(), db->Folder());
    EXPECT_EQ(second->Session(), db->Session());
    EXPECT_EQ(second->OpenMode(), 2);
    EXPECT_EQ(second->ShareMode(), 0);
    EXPECT_EQ(second->Timeout(), 1234u);
    EXPECT_EQ(second->PrivateTables(), db->PrivateTables());
    if (own) {
      EXPECT_NE(second->TransContext(), db->TransContext());
      EXPECT_NE(second->OwnTransContext(), nullptr);
    } else {
      EXPECT_EQ(second->TransContext(), db->TransContext());
      EXPECT_EQ(second->OwnTransContext(), nullptr);
    }
    bool exists = false;
    // The table was created as "##Work", so finding "##work" also shows that the lookup ignores
    // case.
    ASSERT_EQ(second->TableExists("##work", "", exists, false), 0);
    EXPECT_TRUE(exists);
    // Each pass needs its own name, because the table made in the first pass is still there in the
    // second.
    const std::string made = own ? "##FromOwn" : "##FromShared";
    ASSERT_EQ(second->TableCreate(false, made, "", NewDictionary().get(), 0, false), 0);
    // Freed before the lookup through db, so that the table can no longer depend on the database
    // that created it.
    second->Free();
    ASSERT_EQ(db->TableExists(made, "", exists, false), 0);
    EXPECT_TRUE(exists) << made << " went with the second database";
  }
  // A transaction of the shared context is the first database's.
  TkrServerDatabase* second = nullptr;
  ASSERT_EQ(db->OpenTaskDatabase(false, second), 0);
  ASSERT_EQ(second->TransactionStart(false, false), 0);
  int32_t level = -1;
  EXPECT_EQ(db->TransactionGetLevel(level), 0);
  // Started through second and rolled back through db, which works only because both use one
  // context.
  ASSERT_EQ(db->TransactionRollback(), 0);
  second->Free();
  db->Free();
}

// A database opened for reading gives a task database for reading.
TEST_F(TaskDatabaseTest, SecondDatabaseOfReadOnlyDatabaseIsReadOnly) {
  TkrServerDatabase* db = Open(0, 1);
  ASSERT_NE(db, nullptr);
  TkrServerDatabase* second = nullptr;
  ASSERT_EQ(db->OpenTaskDatabase(true, second), 0);
  EXPECT_EQ(second->OpenMode(), 0);
  // The table has an ordinary name, and open mode 0, taken over from db, makes its creation fail
  // with 10501.
  EXPECT_EQ(second->TableCreate(false, "T", "", NewDictionary().get(), 0, false), 10501);
  second->Free();
  db->Free();
}

}  // namespace
