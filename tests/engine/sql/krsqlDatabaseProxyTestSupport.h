// A started server engine with a session, two folders that each hold the table "Items" (ID,
// Name), and the session's activity lock held as a statement holds it: what the tests of the
// database proxy and of the stored-routine dictionary stand on.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerSession.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlProxyExtenders.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace sqltest {

using namespace kr;

// ID (Int32, required) and Name (null-terminated, 20).
inline rtl::Owned<TkrServerDataDict> ItemsDictionary() {
  // The caller owns the result. Passing ItemsDictionary().get() straight into a call works because
  // the temporary lives until that full expression ends.
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  dictionary->FieldsDescriptor()->AddField("ID", "", krtInt32, 0, 0, true);
  dictionary->FieldsDescriptor()->AddField("Name", "", krtNullString, 20, 0, false);
  dictionary->AddRecordDescriptor();
  return dictionary;
}

// SetUp creates the tables first and takes the session's activity lock last, so each test body
// runs with the lock held and reaches the tables through the helpers below. TearDown gives the
// lock back while the engine and session still exist.
class TProxyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    krTimeoutStart(0, true);
    session = engine.OpenSession();
    // A fatal failure here skips the test body but not TearDown, which then resets an empty
    // pointer without effect.
    ASSERT_NE(session, nullptr);
    for (const std::string& path : {data.Path(), otherFolder.Path()}) {
      TkrAbstractDatabase* db = nullptr;
      ASSERT_EQ(session->DatabaseOpen(db, "Path", path, nullptr, krOpenReadWrite, krShareShared, 0),
                0);
      ASSERT_EQ(db->TableCreate(false, "Items", "", ItemsDictionary().get(), 0, false), 0);
      // Only the database object goes. The table stays in its folder, where OpenDatabase finds it
      // later.
      db->Free();
    }
    activity = std::make_unique<TkrSimpleLockGuard>(*session->ActivityLock());
  }
  void TearDown() override { activity.reset(); }

  // A database of the session on the data folder.
  TkrServerDatabase* OpenDatabase(TkrOpenMode openMode = krOpenReadWrite,
                                  const std::string& path = "") {
    TkrAbstractDatabase* db = nullptr;
    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void.
    // After a failed open the test goes on with whatever db holds, initially null.
    EXPECT_EQ(session->DatabaseOpen(db, "Path", path.empty() ? data.Path() : path, nullptr,
                                    openMode, krShareShared, 0),
              0);
    return static_cast<TkrServerDatabase*>(db);
  }
  TkrSqlDatabaseProxy* ProxyOf(TkrServerDatabase* db,
                               TkrSqlPSMDictionaryMode mode = dmPersistant) {
    return krSqlDatabaseProxyOf(db, kSqlDefaultLocaleId, mode);
  }
  TkrServerTableCursor* OpenCursor(TkrServerDatabase* db, const std::string& name,
                                   TkrOpenMode openMode = krOpenReadOnly) {
    // Opens read-only unless told otherwise, so a test that writes through the cursor must pass
    // krOpenReadWrite.
    TkrServerTableCursor* cursor = nullptr;
    EXPECT_EQ(db->DoTableOpen(cursor, name, "", 0, openMode, krShareShared, false, 0), 0) << name;
    return cursor;
  }
  static void InsertItem(TkrSqlTableProxy& table, int32_t id, const std::string& name) {
    // Starts from a fresh record, so no value of a row inserted earlier through the same proxy
    // carries over.
    table.InitRecord();
    table.FieldByName("ID")->SetValue(rtl::Variant(id), false, true);
    table.FieldByName("Name")->SetValue(rtl::Variant(name), false, true);
    EXPECT_EQ(table.InsertRecord(true), 0);
  }

  krtest::TStartedEngine engine;
  krtest::TTempFolder data;
  krtest::TTempFolder otherFolder;
  TkrServerSession* session = nullptr;
  // Declared last and so destroyed first, before the engine whose session owns the lock.
  std::unique_ptr<TkrSimpleLockGuard> activity;
};

}  // namespace sqltest
