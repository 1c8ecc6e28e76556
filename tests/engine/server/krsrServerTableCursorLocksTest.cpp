// Record and table locks, BLOBs through both BLOB handlers, named streams, clones, record
// counts and field renames of table cursors, through the path a client takes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrBlobHandlers.h"
#include "tests/engine/server/krsrCursorTestFixture.h"

namespace krtest {
namespace {

class CursorLocksTest : public CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    CreateTable("Orders");
    cursor = Open("Orders");
    ASSERT_NE(cursor, nullptr);
    for (int32_t id = 1; id <= 6; ++id) {
      std::vector<uint8_t> record = Order(cursor, id, "o" + std::to_string(id));
      ASSERT_EQ(cursor->RecordInsert(0, record.data()), 0) << LastErrorText();
    }
  }
  // A second session's database on the same folder.
  TkrAbstractDatabase* OtherDatabase() {
    if (!otherDb) otherDb = OpenDatabase(s.OpenSession());
    return otherDb;
  }
  // Stores a BLOB of the content in the record with the ID; its number.
  int64_t StoreBlob(TkrAbstractCursor* c, int32_t id, const std::string& content) {
    std::vector<uint8_t> record = Find(c, id);
    const int64_t blobNr = NewBlob(c, content);
    SetBlob(c, record.data(), blobNr);
    EXPECT_EQ(c->RecordModify(record.data(), true), 0) << LastErrorText();
    return blobNr;
  }
  uint32_t LengthOf(TkrAbstractCursor* c, int64_t blobNr, bool stored = false) {
    uint32_t length = 0;
    EXPECT_EQ(c->BlobGetLength(kOrderData, length, blobNr, stored), 0) << LastErrorText();
    return length;
  }
  bool Cached(TkrAbstractCursor* c, int64_t blobNr) {
    bool cached = false;
    EXPECT_EQ(c->BlobIsCached(kOrderData, cached, blobNr), 0) << LastErrorText();
    return cached;
  }

  TkrServerTableCursor* cursor = nullptr;
  TkrAbstractDatabase* otherDb = nullptr;
};

// ---- Locks -------------------------------------------------------------------------------

// Who waits for whom: a conflict with a cursor of the same session fails at once (10254),
// one with another session's cursor waits for the operation deadline and then fails.
TEST_F(CursorLocksTest, LockConflictsAsATableOfCases) {
  TkrServerTableCursor* mine = Open("Orders");
  TkrServerTableCursor* theirs = Open("Orders", OtherDatabase(), 2, 1, 150);
  std::vector<uint8_t> record = Find(cursor, 3);
  Find(mine, 3);
  Find(theirs, 3);
  ASSERT_EQ(cursor->RecordGet(2, record.data()), 0);

  bool locked = false;
  ASSERT_EQ(cursor->RecordIsLocked(2, locked), 0);
  EXPECT_TRUE(locked);
  ASSERT_EQ(theirs->RecordIsLocked(2, locked), 0);
  EXPECT_TRUE(locked);

  std::vector<uint8_t> changed = Order(theirs, 3, "x");
  struct Case {
    const char* what;
    std::function<int32_t()> run;
    int32_t code;
  };
  const Case recordCases[] = {
      {"delete by another session waits, then fails", [&] { return theirs->RecordDelete(nullptr); },
       krErrRecordLocked},
      {"modify by another session", [&] { return theirs->RecordModify(changed.data(), true); },
       krErrRecordLockFailed},
      {"lock by another session", [&] { return theirs->RecordGet(2, changed.data()); },
       krErrRecordLocked},
      {"delete by the same session fails at once", [&] { return mine->RecordDelete(nullptr); },
       krErrConflictingLock},
  };
  for (const Case& c : recordCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.code);
  }
  EXPECT_EQ(Count(cursor), 6u);
  // Released, the others get through.
  ASSERT_EQ(cursor->RecordRelease(false), 0);
  ASSERT_EQ(cursor->RecordIsLocked(2, locked), 0);
  EXPECT_FALSE(locked);
  ASSERT_EQ(theirs->RecordModify(changed.data(), true), 0) << LastErrorText();
  EXPECT_EQ(AsOrder(cursor, Find(cursor, 3).data()).name, "x");

  // Table locks.
  EXPECT_EQ(cursor->TableLockAcquire(0), krErrFileLocked);
  EXPECT_EQ(LastErrorText(), "File is locked.");
  ASSERT_EQ(cursor->TableLockAcquire(1), 0);
  ASSERT_EQ(theirs->TableIsLocked(1, locked), 0);
  EXPECT_TRUE(locked);
  ASSERT_EQ(theirs->TableIsLocked(2, locked), 0);
  EXPECT_FALSE(locked);
  std::vector<uint8_t> fresh = Order(mine, 50);
  const Case tableCases[] = {
      {"a write lock of the same session", [&] { return mine->TableLockAcquire(2); },
       krErrConflictingLock},
      {"a write lock of another session", [&] { return theirs->TableLockAcquire(2); },
       krErrFileLocked},
      {"an insert of the same session", [&] { return mine->RecordInsert(0, fresh.data()); },
       krErrConflictingLock},
      {"an insert of another session", [&] { return theirs->RecordInsert(0, fresh.data()); },
       krErrFileLocked},
      // The holder of a read lock cannot write through the table either.
      {"an insert of the holder", [&] { return cursor->RecordInsert(0, fresh.data()); },
       krErrConflictingLock},
      {"a BLOB write of another session",
       [&] {
         int64_t blobNr = 0;
         return theirs->BlobCreate(kOrderData, blobNr);
       },
       krErrFileLocked},
  };
  for (const Case& c : tableCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.code);
  }
  // A read lock of another session is shared.
  ASSERT_EQ(theirs->TableLockAcquire(1), 0);
  ASSERT_EQ(theirs->TableLockRelease(1, false), 0);
  ASSERT_EQ(cursor->TableLockRelease(0, true), 0);
  ASSERT_EQ(mine->RecordInsert(0, fresh.data()), 0) << LastErrorText();
  ASSERT_EQ(theirs->TableLockAcquire(2), 0);
  ASSERT_EQ(theirs->TableIsLocked(2, locked), 0);
  EXPECT_TRUE(locked);
  ASSERT_EQ(cursor->TableIsLocked(2, locked), 0);
  EXPECT_TRUE(locked);
  ASSERT_EQ(theirs->TableLockRelease(2, false), 0);
}

// A record lock refused because another session's cursor holds it names that session: the
// whole message is the code's text, the conflict, and the holder's description lines.
TEST_F(CursorLocksTest, ARecordLockConflictNamesTheHoldingSession) {
  TkrServerTableCursor* theirs = Open("Orders", OtherDatabase(), 2, 1, 150);
  std::vector<uint8_t> record = Find(cursor, 3);
  Find(theirs, 3);
  ASSERT_EQ(cursor->RecordGet(2, record.data()), 0);
  EXPECT_EQ(theirs->RecordGet(2, record.data()), krErrRecordLocked);
  int32_t code = 0;
  std::string message;
  krGetThreadError(code, message);
  EXPECT_EQ(code, krErrRecordLocked);
  rtl::TStringList holder;
  session->GetInfo(holder);
  ASSERT_EQ(holder.Count(), 3);
  EXPECT_EQ(holder[2], "Connected from: client");
  EXPECT_EQ(message,
            std::string(krStandardTextPlaceholder) + "\r\r" +
                "The requested content record lock could not be granted due to a record lock "
                "conflict." +
                krAddExtraInfo("LockError.Type", "content") +
                krAddExtraInfo("LockError.Request", "lrtRecordLock") +
                krAddExtraInfo("LockError.Result", "lrConflictCursorRecordLockSingle") +
                "\r\n\r\nThe conflict occured with the following session:\r\n" + holder.Text());
  EXPECT_EQ(krErrorCodeText(krErrRecordLocked), "Record locked by another user.");
}

// ---- BLOBs through the caching handler ---------------------------------------------------

// A BLOB edit becomes visible with its record: until the record is modified, other cursors
// and the stored reading see the old content.
TEST_F(CursorLocksTest, CachedBlobEditBecomesVisibleWithItsRecord) {
  const int64_t blob = StoreBlob(cursor, 1, std::string(100, 'a'));
  TkrServerTableCursor* other = Open("Orders");
  ASSERT_EQ(cursor->BlobWrite(kOrderData, 98, blob, 4, "WXYZ"), 0) << LastErrorText();
  const std::string edited = std::string(98, 'a') + "WXYZ";
  EXPECT_EQ(ReadBlob(cursor, blob), edited);
  EXPECT_TRUE(Cached(cursor, blob));
  EXPECT_EQ(ReadBlob(cursor, blob, true), std::string(100, 'a'));
  EXPECT_EQ(ReadBlob(other, blob), std::string(100, 'a'));
  EXPECT_EQ(LengthOf(cursor, blob), 102u);
  EXPECT_EQ(LengthOf(cursor, blob, true), 100u);

  std::vector<uint8_t> record = Find(cursor, 1);
  ASSERT_EQ(cursor->RecordModify(record.data(), true), 0) << LastErrorText();
  EXPECT_EQ(ReadBlob(other, blob), edited);
  EXPECT_FALSE(Cached(cursor, blob));

  // A truncation caches only what stays; the table's BLOB takes exactly that.
  ASSERT_EQ(cursor->BlobTruncate(kOrderData, 10, blob), 0) << LastErrorText();
  EXPECT_EQ(ReadBlob(cursor, blob), std::string(10, 'a'));
  EXPECT_EQ(LengthOf(other, blob), 102u);
  record = Find(cursor, 1);
  ASSERT_EQ(cursor->RecordModify(record.data(), true), 0) << LastErrorText();
  EXPECT_EQ(ReadBlob(other, blob), std::string(10, 'a'));

  // An edit inside a user transaction goes with its rollback.
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  ASSERT_EQ(cursor->BlobWrite(kOrderData, 0, blob, 3, "new"), 0);
  record = Find(cursor, 1);
  ASSERT_EQ(cursor->RecordModify(record.data(), true), 0) << LastErrorText();
  EXPECT_EQ(ReadBlob(cursor, blob), "new" + std::string(7, 'a'));
  ASSERT_EQ(db->TransactionRollback(), 0);
  EXPECT_EQ(ReadBlob(other, blob), std::string(10, 'a'));
}

TEST_F(CursorLocksTest, CachedBlobsCreatedDeletedAndFreedBeforeTheirRecord) {
  // A BLOB made here and deleted before any record held it goes at once.
  const int64_t made = NewBlob(cursor, "temporary");
  EXPECT_TRUE(Cached(cursor, made));
  ASSERT_EQ(cursor->BlobDelete(kOrderData, made), 0) << LastErrorText();
  EXPECT_FALSE(Cached(cursor, made));
  EXPECT_NE(ReadBlob(cursor, made), "temporary");

  // Freeing a new BLOB answers 0 through the caching handler.
  const int64_t spare = NewBlob(cursor, "");
  EXPECT_EQ(cursor->BlobFree(kOrderData, spare), 0) << LastErrorText();
  EXPECT_FALSE(Cached(cursor, spare));

  // A new BLOB stored with a new record.
  const int64_t fresh = NewBlob(cursor, "fresh");
  std::vector<uint8_t> record = Order(cursor, 20);
  SetBlob(cursor, record.data(), fresh);
  ASSERT_EQ(cursor->RecordInsert(0, record.data()), 0) << LastErrorText();
  EXPECT_FALSE(Cached(cursor, fresh));
  EXPECT_EQ(ReadBlob(Open("Orders"), fresh), "fresh");

  // Deleting a stored BLOB waits for its record; a modify still pointing at it fails.
  ASSERT_EQ(cursor->BlobDelete(kOrderData, fresh), 0);
  EXPECT_TRUE(Cached(cursor, fresh));
  EXPECT_EQ(ReadBlob(cursor, fresh), "<11896>");
  EXPECT_EQ(cursor->BlobDelete(kOrderData, fresh), krErrBlobGeneral);
  EXPECT_EQ(LastErrorText(), "General BLOB error.");
  record = Find(cursor, 20);
  EXPECT_EQ(cursor->RecordModify(record.data(), true), krErrBlobGeneral);
  // Posted without the BLOB, the deletion happens.
  Fields(cursor).SetFieldNull(kOrderData, record.data(), true);
  ASSERT_EQ(cursor->RecordModify(record.data(), true), 0) << LastErrorText();
  EXPECT_FALSE(Cached(cursor, fresh));
  EXPECT_EQ(ReadBlob(Open("Orders"), fresh)[0], '<');
}

TEST_F(CursorLocksTest, DeletingARecordDeletesItsBlobs) {
  const int64_t blob = StoreBlob(cursor, 2, "gone with the record");
  Find(cursor, 2);
  ASSERT_EQ(cursor->RecordDelete(nullptr), 0) << LastErrorText();
  EXPECT_EQ(ReadBlob(Open("Orders"), blob)[0], '<');
}

// ---- BLOBs through the passthrough handler -----------------------------------------------

TEST_F(CursorLocksTest, PassthroughBlobsGoStraightToTheTable) {
  // Temporary tables get the passthrough handler.
  TkrServerTableCursor* temp = TkrServerTableCursor::CreateTemporary(
      static_cast<TkrServerDatabase*>(db), OrdersDictionary().get(), 0);
  ASSERT_NE(temp, nullptr);
  ASSERT_EQ(temp->BlobHandler()->ClassName(), "TkrPassthroughBlobHandler");
  ASSERT_EQ(temp->SwitchToIndex("ByID", -1, false), 0);
  std::vector<uint8_t> record = Order(temp, 1);
  const int64_t blob = NewBlob(temp, "plain");
  SetBlob(temp, record.data(), blob);
  ASSERT_EQ(temp->RecordInsert(0, record.data()), 0) << LastErrorText();
  ASSERT_EQ(temp->BlobWrite(kOrderData, 0, blob, 1, "P"), 0);
  EXPECT_EQ(ReadBlob(temp, blob), "Plain");

  bool cached = true;
  uint32_t length = 0;
  EXPECT_EQ(temp->BlobIsCached(kOrderData, cached, blob), krErrCapabilityNotSupported);
  EXPECT_EQ(temp->BlobGetLength(kOrderData, length, blob, true), krErrCapabilityNotSupported);
  EXPECT_EQ(LastErrorText(), "Capability not supported.");
  // Freeing reports a BLOB the engine deleted: an empty one.
  const int64_t empty = NewBlob(temp, "");
  EXPECT_EQ(temp->BlobFree(kOrderData, empty), krErrBlobModified);
  EXPECT_EQ(LastErrorText(), "BLOB has been modified.");
  EXPECT_EQ(temp->BlobFree(kOrderData, blob), 0);
  Find(temp, 1);
  ASSERT_EQ(temp->RecordDelete(nullptr), 0);
  EXPECT_EQ(ReadBlob(temp, blob)[0], '<');
  temp->Free();
}

// ---- Streams, clone, counts, field rename ------------------------------------------------

TEST_F(CursorLocksTest, NamedStreamsOfTheTable) {
  rtl::TMemoryStream out;
  out.WriteBuffer("settings", 8);
  out.SetPosition(0);
  ASSERT_EQ(cursor->StreamWrite("CONFIG", out), 0) << LastErrorText();
  rtl::TStringList names;
  ASSERT_EQ(cursor->StreamGetNames(names), 0);
  EXPECT_GE(names.IndexOf("CONFIG"), 0);
  rtl::TMemoryStream in;
  ASSERT_EQ(Open("Orders")->StreamRead("CONFIG", in), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(in.Memory()), static_cast<size_t>(in.Size())),
            "settings");
  TkrServerTableCursor* reader = Open("Orders", nullptr, 0);
  EXPECT_EQ(reader->StreamDelete("CONFIG"), krErrReadOnlyTable);
  EXPECT_EQ(reader->StreamWrite("CONFIG", out), krErrReadOnlyTable);
  ASSERT_EQ(cursor->StreamDelete("CONFIG"), 0);
  ASSERT_EQ(cursor->StreamGetNames(names), 0);
  EXPECT_LT(names.IndexOf("CONFIG"), 0);
}

TEST_F(CursorLocksTest, CloneKeepsIndexPositionRangeAndFilterButNeverGainsWrites) {
  std::vector<uint8_t> from = Order(cursor, 2);
  std::vector<uint8_t> to = Order(cursor, 5);
  ASSERT_EQ(cursor->RangeSet(1, 0, false, from.data(), true, 1, 0, false, to.data(), true), 0);
  TkrFilterHandle odd = nullptr;
  ASSERT_EQ(cursor->FilterAddCallback(
                0,
                [](uint32_t, const void* record) {
                  return rtl::GetI32(static_cast<const uint8_t*>(record)) % 2 != 0;
                },
                odd),
            0);
  ASSERT_EQ(cursor->FilterActivate(odd), 0);
  std::vector<uint8_t> record = NewRecord(cursor);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, record.data()), 0);
  EXPECT_EQ(AsOrder(cursor, record.data()).id, 3);

  TkrAbstractCursor* clone = nullptr;
  ASSERT_EQ(cursor->CursorClone(2, clone), 0) << LastErrorText();
  ASSERT_EQ(clone->RecordGetNext(0, record.data()), 0);
  EXPECT_EQ(AsOrder(clone, record.data()).id, 5);
  EXPECT_EQ(clone->RecordGetNext(0, record.data()), krErrEof);
  int32_t index = -1;
  ASSERT_EQ(clone->GetIndexID(index), 0);
  EXPECT_EQ(index, 1);
  clone->Free();

  TkrServerTableCursor* reader = Open("Orders", nullptr, 0);
  ASSERT_EQ(reader->CursorClone(2, clone), 0);
  std::vector<uint8_t> fresh = Order(clone, 70);
  EXPECT_EQ(clone->RecordInsert(0, fresh.data()), krErrReadOnlyTable);
  clone->Free();
}

TEST_F(CursorLocksTest, RecordCountsOfEveryScope) {
  std::vector<uint8_t> from = Order(cursor, 2);
  std::vector<uint8_t> to = Order(cursor, 5);
  ASSERT_EQ(cursor->RangeSet(1, 0, false, from.data(), true, 1, 0, false, to.data(), true), 0);
  TkrFilterHandle even = nullptr;
  ASSERT_EQ(cursor->FilterAddCallback(
                0,
                [](uint32_t, const void* record) {
                  return rtl::GetI32(static_cast<const uint8_t*>(record)) % 2 == 0;
                },
                even),
            0);
  ASSERT_EQ(cursor->FilterActivate(even), 0);
  struct Case {
    uint8_t scope;
    bool rangeKeyCount;
    uint32_t count;
  };
  // 6 records; the range holds 2 to 5; the filter takes 2 and 4.
  const Case cases[] = {{0, false, 6}, {1, false, 6}, {2, false, 4}, {2, true, 4},
                        {3, false, 2}, {4, false, 2}, {4, true, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "scope " << int{c.scope} << " " << c.rangeKeyCount);
    uint32_t count = 0;
    ASSERT_EQ(cursor->GetRecordCountEx(c.scope, count, c.rangeKeyCount), 0) << LastErrorText();
    EXPECT_EQ(count, c.count);
  }
  uint32_t count = 0;
  ASSERT_EQ(cursor->GetRecordCount(count, false), 0);
  EXPECT_EQ(count, 2u);
  // In record order only the filter counts.
  ASSERT_EQ(cursor->SwitchToIndex("", -1, false), 0);
  EXPECT_EQ(Count(cursor, 4), 3u);
  EXPECT_EQ(Count(cursor, 0), 6u);
  // Counting leaves the cursor where it was.
  ASSERT_EQ(cursor->FilterRemove(nullptr), 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  std::vector<uint8_t> record = NewRecord(cursor);
  ASSERT_EQ(cursor->RecordGetNext(0, record.data()), 0);
  const int32_t first = AsOrder(cursor, record.data()).id;
  EXPECT_EQ(Count(cursor, 4), 6u);
  ASSERT_EQ(cursor->RecordGet(0, record.data()), 0);
  EXPECT_EQ(AsOrder(cursor, record.data()).id, first);
}

// The asynchronous count answers what the synchronous one does: read at once where a count
// is kept, walked on the task's thread where the view needs a walk.
TEST_F(CursorLocksTest, AsyncRecordCountThreadAnswersTheCountOfEveryScope) {
  std::vector<uint8_t> from = Order(cursor, 2);
  std::vector<uint8_t> to = Order(cursor, 5);
  ASSERT_EQ(cursor->RangeSet(1, 0, false, from.data(), true, 1, 0, false, to.data(), true), 0);
  TkrFilterHandle even = nullptr;
  ASSERT_EQ(cursor->FilterAddCallback(
                0,
                [](uint32_t, const void* record) {
                  return rtl::GetI32(static_cast<const uint8_t*>(record)) % 2 == 0;
                },
                even),
            0);
  ASSERT_EQ(cursor->FilterActivate(even), 0);
  std::vector<uint8_t> record = NewRecord(cursor);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, record.data()), 0);
  const int32_t current = AsOrder(cursor, record.data()).id;
  struct Case {
    uint8_t scope;
    uint32_t count;
    bool walked;
  };
  // 6 records; the range holds 2 to 5; the filter takes 2 and 4. Up to the range the walk
  // leaves the filter out.
  const Case cases[] = {{0, 6, false}, {1, 6, false}, {2, 4, true}, {3, 2, true}, {4, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "scope " << int{c.scope});
    TkrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(cursor->GetRecordCountAsyncEx(c.scope, task), 0) << LastErrorText();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(cursor->RecordCountTask() != nullptr, c.walked);
    bool finished = false;
    TkrTaskStatus status;
    for (int i = 0; i < 1000 && !finished; ++i) {
      ASSERT_EQ(task->GetStatus(finished, status), 0);
      if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(finished);
    EXPECT_EQ(status.ErrorCode, 0);
    EXPECT_EQ(status.Read, c.count);
    EXPECT_EQ(status.Written, c.count);
    task->Free();
    EXPECT_EQ(cursor->RecordCountTask(), nullptr);
    // The walk leaves the cursor where it was.
    ASSERT_EQ(cursor->RecordGet(0, record.data()), 0);
    EXPECT_EQ(AsOrder(cursor, record.data()).id, current);
  }
  // A walk still running when its cursor goes is waited for and freed with it.
  TkrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(cursor->GetRecordCountAsyncEx(4, task), 0) << LastErrorText();
  ASSERT_NE(cursor->RecordCountTask(), nullptr);
  cursor->Free();
  cursor = nullptr;
}

TEST_F(CursorLocksTest, FieldsAreRenamedOnlyInATemporaryTableOfOneCursor) {
  EXPECT_EQ(cursor->RenameField(kOrderName, "Title"), krErrCapabilityNotSupported);
  TkrServerTableCursor* temp = TkrServerTableCursor::CreateTemporary(
      static_cast<TkrServerDatabase*>(db), OrdersDictionary().get(), 0);
  EXPECT_EQ(temp->RenameField(9, "Title"), krErrInvalidDescriptorNumber);
  EXPECT_EQ(LastErrorText(), "Invalid descriptor number.");
  EXPECT_EQ(temp->RenameField(kOrderName, "id"), krErrNameNotUnique);
  EXPECT_EQ(LastErrorText(), "Name not unique in this context.");
  ASSERT_EQ(temp->RenameField(kOrderName, "Title"), 0) << LastErrorText();
  EXPECT_EQ(Fields(temp).Field(kOrderName)->fdName(), "Title");
  temp->Free();
}

}  // namespace
}  // namespace krtest

namespace krtest {
namespace {

// The walk the sort, restructure and SQL layers use: every record through the callback
// until it asks to stop; the cursor then stands on that record.
TEST_F(CursorLocksTest, IterateRecordsWalksUntilTheCallbackStops) {
  struct TWalk {
    std::vector<int32_t> ids;
    int32_t stopAt = 0;
    static bool Record(void*, void* data, uint8_t* record, int64_t) {
      auto* walk = static_cast<TWalk*>(data);
      walk->ids.push_back(rtl::GetI32(record));
      return walk->ids.back() == walk->stopAt;
    }
  };
  std::vector<uint8_t> buffer = NewRecord(cursor);
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "by ID" : "record order");
    if (!indexed) {
      ASSERT_EQ(cursor->SwitchToIndex("", -1, false), 0);
    }
    TWalk walk;
    walk.stopAt = 4;
    ASSERT_EQ(cursor->SetToBegin(), 0);
    cursor->IterateRecords(buffer.data(), false, {}, {nullptr, &TWalk::Record}, &walk);
    EXPECT_EQ(walk.ids, (std::vector<int32_t>{1, 2, 3, 4}));
    std::vector<uint8_t> record = NewRecord(cursor);
    ASSERT_EQ(cursor->RecordGet(0, record.data()), 0) << LastErrorText();
    EXPECT_EQ(AsOrder(cursor, record.data()).id, 4);
    // Backward from the end, to the beginning when nothing stops the walk.
    TWalk all;
    ASSERT_EQ(cursor->SetToEnd(), 0);
    cursor->IterateRecords(buffer.data(), true, {}, {nullptr, &TWalk::Record}, &all);
    EXPECT_EQ(all.ids, (std::vector<int32_t>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(cursor->RecordGetPrior(0, record.data()), krErrBof);
  }
}

}  // namespace
}  // namespace krtest
