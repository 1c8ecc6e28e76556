// Record writes of table cursors through the path a client takes (session, database,
// table open): insert, modify, delete, delete-all, batch insert, copy and the
// auto-increment value.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsdBatchAppendLayout.h"
#include "engine/server/krsrBatchAppendReader.h"
#include "tests/engine/server/krsrBatchStreamBuilder.h"
#include "tests/engine/server/krsrCursorTestFixture.h"

namespace krtest {
namespace {

using Orders = std::vector<TOrder>;

class CursorWritesTest : public CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    CreateTable("Orders");
    cursor = Open("Orders");
    ASSERT_NE(cursor, nullptr);
  }
  int32_t Insert(int32_t id, const std::string& name = "", uint32_t counter = 0) {
    std::vector<uint8_t> record = Order(cursor, id, name, counter);
    return cursor->RecordInsert(0, record.data());
  }
  // A batch-append stream of the records, each with its BLOB content ("" leaves the field
  // null).
  std::unique_ptr<TkrMemoryStream> Batch(
      const std::vector<std::pair<int32_t, std::string>>& entries) {
    TBatchStreamBuilder builder(Fields(cursor));
    for (const auto& [id, blob] : entries) {
      std::vector<uint8_t> record = Order(cursor, id, "n" + std::to_string(id));
      if (blob.empty())
        builder.Add(record.data());
      else
        builder.Add(record.data(), {{kOrderData, blob}});
    }
    auto stream = std::make_unique<TkrMemoryStream>();
    stream->WriteBuffer(builder.Bytes().data(), static_cast<int64_t>(builder.Bytes().size()));
    return stream;
  }
  std::string DataOf(int32_t id) {
    std::vector<uint8_t> record = Find(cursor, id);
    if (Fields(cursor).IsFieldNull(kOrderData, record.data())) return "<null>";
    return ReadBlob(cursor, BlobOf(cursor, record.data()));
  }

  TkrServerTableCursor* cursor = nullptr;
};

TEST_F(CursorWritesTest, InsertModifyAndDeleteKeepRecordsAndKeysTogether) {
  ASSERT_EQ(Insert(20, "b"), 0);
  ASSERT_EQ(Insert(10, "a"), 0);
  ASSERT_EQ(Insert(30, "c"), 0);
  // Counters in insert order, records in key order.
  EXPECT_EQ(All(cursor), (Orders{{10, "a", 2}, {20, "b", 1}, {30, "c", 3}}));

  // A duplicate key stores nothing and takes its counter value back.
  EXPECT_EQ(Insert(20, "dup"), krErrKeyViolation);
  EXPECT_NE(LastErrorText().find("Index: \"ByID\""), std::string::npos) << LastErrorText();
  EXPECT_EQ(Count(cursor), 3u);
  uint32_t counter = 0;
  ASSERT_EQ(cursor->AutoIncGet(counter), 0);
  EXPECT_EQ(counter, 3u);

  // Modify changes the key too: the record moves in the index.
  std::vector<uint8_t> record = Find(cursor, 10);
  std::vector<uint8_t> changed = Order(cursor, 40, "a2", 2);
  ASSERT_EQ(cursor->RecordModify(changed.data(), true), 0) << LastErrorText();
  EXPECT_EQ(All(cursor), (Orders{{20, "b", 1}, {30, "c", 3}, {40, "a2", 2}}));
  // ... unless the new key is taken: nothing changes.
  Find(cursor, 40);
  changed = Order(cursor, 30, "x", 2);
  EXPECT_EQ(cursor->RecordModify(changed.data(), true), krErrKeyViolation);
  EXPECT_EQ(All(cursor), (Orders{{20, "b", 1}, {30, "c", 3}, {40, "a2", 2}}));

  Find(cursor, 30);
  ASSERT_EQ(cursor->RecordDelete(nullptr), 0);
  // The deleted record is not current any more; the next one follows it.
  EXPECT_EQ(cursor->RecordDelete(nullptr), krErrRecordDeleted);
  std::vector<uint8_t> next = NewRecord(cursor);
  ASSERT_EQ(cursor->RecordGetNext(0, next.data()), 0);
  EXPECT_EQ(AsOrder(cursor, next.data()).id, 40);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{20, 40}));

  // Everything stays after the table is opened again.
  cursor->Free();
  cursor = Open("Orders");
  EXPECT_EQ(All(cursor), (Orders{{20, "b", 1}, {40, "a2", 2}}));
}

// A cursor keeps the data block and index leaf of its last read between its calls: every
// step still reads what the table holds at that moment, whatever another cursor wrote, undid
// or deleted in the same blocks in between. The reader is left open for the session's close.
TEST_F(CursorWritesTest, StepsReadWhatOtherCursorsChangedBetweenThem) {
  for (int32_t id = 1; id <= 6; ++id) ASSERT_EQ(Insert(id, "n" + std::to_string(id)), 0);
  auto rename = [&](int32_t id, const std::string& name) {
    std::vector<uint8_t> record = Find(cursor, id);
    uint8_t text[21] = {static_cast<uint8_t>(name.size())};
    std::memcpy(text + 1, name.data(), name.size());
    Fields(cursor).SetFieldData(kOrderName, record.data(), text);
    ASSERT_EQ(cursor->RecordModify(record.data(), true), 0) << LastErrorText();
  };
  TkrServerTableCursor* reader = Open("Orders");
  ASSERT_NE(reader, nullptr);
  std::vector<uint8_t> record = NewRecord(reader);
  auto step = [&](bool forward) -> std::string {
    const int32_t rc = forward ? reader->RecordGetNext(0, record.data())
                               : reader->RecordGetPrior(0, record.data());
    if (rc != 0) return "<" + std::to_string(rc) + ">";
    const TOrder o = AsOrder(reader, record.data());
    return std::to_string(o.id) + ":" + o.name;
  };
  ASSERT_EQ(reader->SetToBegin(), 0);
  EXPECT_EQ(step(true), "1:n1");
  rename(2, "m2");
  EXPECT_EQ(step(true), "2:m2");
  // Inside a transaction of the session, then after its rollback.
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  rename(3, "t3");
  EXPECT_EQ(step(true), "3:t3");
  ASSERT_EQ(db->TransactionRollback(), 0);
  EXPECT_EQ(step(false), "2:m2");
  EXPECT_EQ(step(true), "3:n3");
  // A deleted key is stepped over; a key added behind the reader is reached.
  Find(cursor, 4);
  ASSERT_EQ(cursor->RecordDelete(nullptr), 0);
  ASSERT_EQ(Insert(7, "n7"), 0);
  EXPECT_EQ(step(true), "5:n5");
  EXPECT_EQ(step(true), "6:n6");
  EXPECT_EQ(step(true), "7:n7");
  // The current record read again after a change.
  rename(7, "m7");
  ASSERT_EQ(reader->RecordGet(0, record.data()), 0) << LastErrorText();
  EXPECT_EQ(AsOrder(reader, record.data()).name, "m7");
  EXPECT_EQ(step(true), "<" + std::to_string(krErrEof) + ">");
  EXPECT_EQ(step(false), "7:m7");
}

// The blocks a cursor keeps serve only the transaction that read them: a snapshot reads
// the version of its start, and the snapshot that follows it (made where the ended one was)
// reads what was committed since, with the cursor kept on its place in between.
TEST_F(CursorWritesTest, ANewSnapshotStepsOnTheVersionItSees) {
  for (int32_t id = 1; id <= 3; ++id) ASSERT_EQ(Insert(id, "n" + std::to_string(id)), 0);
  TkrServerTableCursor* writer = Open("Orders", OpenDatabase(s.OpenSession()));
  ASSERT_NE(writer, nullptr);
  auto rename = [&](int32_t id, const std::string& name) {
    std::vector<uint8_t> record = Find(writer, id);
    uint8_t text[21] = {static_cast<uint8_t>(name.size())};
    std::memcpy(text + 1, name.data(), name.size());
    Fields(writer).SetFieldData(kOrderName, record.data(), text);
    ASSERT_EQ(writer->RecordModify(record.data(), true), 0) << LastErrorText();
  };
  std::vector<uint8_t> record = NewRecord(cursor);
  auto read = [&](int32_t step) -> std::string {
    const int32_t rc = step > 0   ? cursor->RecordGetNext(0, record.data())
                       : step < 0 ? cursor->RecordGetPrior(0, record.data())
                                  : cursor->RecordGet(0, record.data());
    if (rc != 0) return "<" + std::to_string(rc) + ">";
    const TOrder o = AsOrder(cursor, record.data());
    return std::to_string(o.id) + ":" + o.name;
  };
  ASSERT_EQ(db->TransactionStart(false, true), 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  EXPECT_EQ(read(1), "1:n1");
  rename(2, "m2");
  EXPECT_EQ(read(1), "2:n2");
  ASSERT_EQ(db->TransactionRollback(), 0);
  ASSERT_EQ(db->TransactionStart(false, true), 0);
  EXPECT_EQ(read(0), "2:m2");
  rename(1, "m1");
  EXPECT_EQ(read(-1), "1:n1");
  ASSERT_EQ(db->TransactionRollback(), 0);
  // Outside transactions, every read sees the last commit.
  EXPECT_EQ(read(0), "1:m1");
  EXPECT_EQ(read(1), "2:m2");
}

TEST_F(CursorWritesTest, InsertInsideAUserTransactionGoesWithItsRollback) {
  ASSERT_EQ(Insert(1), 0);
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  ASSERT_EQ(Insert(2), 0);
  EXPECT_EQ(Insert(1), krErrKeyViolation);  // undone alone, the transaction goes on
  ASSERT_EQ(Insert(3), 0);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2, 3}));
  ASSERT_EQ(db->TransactionRollback(), 0);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1}));
}

TEST_F(CursorWritesTest, AutoIncrementValuesFollowTheInsertOptions) {
  struct Case {
    const char* what;
    const char* option;  // "" keeps every insert option
    uint32_t given;
    uint32_t stored;   // 0: null
    uint32_t counter;  // after the insert
  };
  const Case cases[] = {
      {"null gets the next value", "", 0, 1, 1},
      {"a value of its own is kept and does not advance the counter", "", 17, 17, 1},
      {"without the option a null field stays null", "INSERT_OPTIONS_SETAUTOINC", 0, 0, 1},
  };
  int32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (*c.option) {
      ASSERT_EQ(cursor->OptionSet(c.option, "False"), 0);
    }
    ASSERT_EQ(Insert(++id, "", c.given), 0) << LastErrorText();
    EXPECT_EQ(AsOrder(cursor, Find(cursor, id).data()).counter, c.stored);
    uint32_t counter = 0;
    ASSERT_EQ(cursor->AutoIncGet(counter), 0);
    EXPECT_EQ(counter, c.counter);
  }
  ASSERT_EQ(cursor->AutoIncSet(100), 0);
  ASSERT_EQ(cursor->OptionSet("INSERT_OPTIONS_SETAUTOINC", "True"), 0);
  ASSERT_EQ(Insert(++id), 0);
  EXPECT_EQ(AsOrder(cursor, Find(cursor, id).data()).counter, 101u);

  // A table without an auto-increment engine.
  rtl::Owned<TkrServerDataDict> plain = OrdersDictionary();
  plain->FieldsDescriptor()->DeleteField(kOrderCounter);
  plain->RemoveAutoIncDescriptor();
  CreateTable("Plain", plain.get());
  TkrServerTableCursor* other = Open("Plain");
  EXPECT_EQ(other->AutoIncSet(5), krErrCapabilityNotSupported);
  EXPECT_EQ(LastErrorText(), "Capability not supported.");
  uint32_t value = 9;
  EXPECT_EQ(other->AutoIncGet(value), 0);
  EXPECT_EQ(value, 0u);
}

// A batch insert follows the same options: without auto-increment values a null counter
// stays null and the table's counter does not move.
TEST_F(CursorWritesTest, BatchInsertFollowsTheInsertOptions) {
  ASSERT_EQ(cursor->OptionSet("INSERT_OPTIONS_SETAUTOINC", "False"), 0);
  auto stream = Batch({{1, ""}, {2, ""}});
  ASSERT_EQ(cursor->RecordInsertBatch(*stream), 0) << LastErrorText();
  EXPECT_EQ(All(cursor), (Orders{{1, "n1", 0}, {2, "n2", 0}}));
  uint32_t counter = 9;
  ASSERT_EQ(cursor->AutoIncGet(counter), 0);
  EXPECT_EQ(counter, 0u);
  ASSERT_EQ(cursor->OptionSet("INSERT_OPTIONS_SETAUTOINC", "True"), 0);
  auto more = Batch({{3, ""}});
  ASSERT_EQ(cursor->RecordInsertBatch(*more), 0) << LastErrorText();
  EXPECT_EQ(AsOrder(cursor, Find(cursor, 3).data()).counter, 1u);
}

TEST_F(CursorWritesTest, ReadOnlyCursorRefusesEveryWrite) {
  ASSERT_EQ(Insert(1), 0);
  TkrServerTableCursor* reader = Open("Orders", nullptr, 0);
  std::vector<uint8_t> record = Find(reader, 1);
  auto empty = Batch({});
  const int32_t answers[] = {
      reader->RecordInsert(0, record.data()), reader->RecordModify(record.data(), true),
      reader->RecordDelete(nullptr),          reader->RecordsDeleteAll(),
      reader->RecordInsertBatch(*empty),      reader->AutoIncSet(3),
  };
  for (const int32_t rc : answers) EXPECT_EQ(rc, krErrReadOnlyTable);
  EXPECT_EQ(LastErrorText(), "Table is read only.");
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1}));
}

// The cursor's extenders hear of every record write before and after it, and a refusal
// before it stores nothing.
TEST_F(CursorWritesTest, ExtendersHearRecordWritesAndMayRefuseThem) {
  auto* extender = new TRecordingExtender(cursor);
  ASSERT_EQ(Insert(1), 0);
  std::vector<uint8_t> record = Find(cursor, 1);
  ASSERT_EQ(cursor->RecordModify(record.data(), true), 0);
  auto batch = Batch({{2, ""}, {3, ""}});
  ASSERT_EQ(cursor->RecordInsertBatch(*batch), 0);
  Find(cursor, 2);
  ASSERT_EQ(cursor->RecordDelete(nullptr), 0);
  std::vector<std::string> writes;
  for (const std::string& call : extender->calls)
    if (call.rfind("32 ", 0) != 0) writes.push_back(call);
  EXPECT_EQ(writes, (std::vector<std::string>{"33 before", "33 after", "34 before", "34 after",
                                              "33 before", "33 after", "33 before", "33 after",
                                              "35 before", "35 after"}));
  extender->vetoAction = eaRecordInsert;
  extender->veto = krErrReadOnlyField;
  EXPECT_EQ(Insert(4), krErrReadOnlyField);
  auto refused = Batch({{5, ""}, {6, ""}});
  EXPECT_EQ(cursor->RecordInsertBatch(*refused), krErrReadOnlyField);
  EXPECT_NE(LastErrorText().find(krBatchEntryInfo(0)), std::string::npos);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 3}));
  extender->vetoAction = eaRecordDelete;
  Find(cursor, 3);
  EXPECT_EQ(cursor->RecordDelete(nullptr), krErrReadOnlyField);
  EXPECT_EQ(cursor->RecordsDeleteAll(), krErrReadOnlyField);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 3}));
}

// An extender attached once records exist hears each record a walk reads (after the read),
// and one attached to another cursor of the table hears nothing of it.
TEST_F(CursorWritesTest, ExtendersHearEveryRecordAWalkReads) {
  for (int32_t id = 1; id <= 3; ++id) ASSERT_EQ(Insert(id), 0);
  TkrServerTableCursor* other = Open("Orders");
  auto* elsewhere = new TRecordingExtender(other);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2, 3}));
  auto* extender = new TRecordingExtender(cursor);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(extender->calls, (std::vector<std::string>{"32 after", "32 after", "32 after"}));
  EXPECT_TRUE(elsewhere->calls.empty());
}

// A locked insert and a modify that keeps its lock must leave the record in the cursor's
// view; otherwise nothing changes.
TEST_F(CursorWritesTest, LockedWritesStayInsideTheCursorsRange) {
  for (int32_t id = 1; id <= 3; ++id) ASSERT_EQ(Insert(id), 0);
  std::vector<uint8_t> from = Order(cursor, 1);
  std::vector<uint8_t> to = Order(cursor, 10);
  ASSERT_EQ(cursor->RangeSet(1, 0, false, from.data(), true, 1, 0, false, to.data(), true), 0);
  std::vector<uint8_t> outside = Order(cursor, 20);
  EXPECT_EQ(cursor->RecordInsert(2, outside.data()), krErrRecordLockFailed);
  EXPECT_EQ(LastErrorText(), "Record lock failed.");
  std::vector<uint8_t> inside = Order(cursor, 5);
  ASSERT_EQ(cursor->RecordInsert(2, inside.data()), 0) << LastErrorText();
  bool locked = false;
  ASSERT_EQ(cursor->RecordIsLocked(2, locked), 0);
  EXPECT_TRUE(locked);
  ASSERT_EQ(cursor->RecordRelease(true), 0);

  Find(cursor, 2);
  std::vector<uint8_t> moved = Order(cursor, 30);
  EXPECT_EQ(cursor->RecordModify(moved.data(), false), krErrRecordLockFailed);
  ASSERT_EQ(cursor->RangeReset(), 0);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2, 3, 5}));
  // Released, the record may leave the view: the cursor goes on from where it stood.
  ASSERT_EQ(cursor->RangeSet(1, 0, false, from.data(), true, 1, 0, false, to.data(), true), 0);
  Find(cursor, 2);
  ASSERT_EQ(cursor->RecordModify(moved.data(), true), 0) << LastErrorText();
  std::vector<uint8_t> next = NewRecord(cursor);
  ASSERT_EQ(cursor->RecordGetNext(0, next.data()), 0);
  EXPECT_EQ(AsOrder(cursor, next.data()).id, 3);
  ASSERT_EQ(cursor->RangeReset(), 0);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 3, 5, 30}));
}

// ---- Batch insert ------------------------------------------------------------------------

TEST_F(CursorWritesTest, BatchStoresEveryEntryWithItsBlobsWithoutMovingTheCursor) {
  ASSERT_EQ(Insert(5), 0);
  Find(cursor, 5);
  auto stream = Batch({{1, "first"}, {2, ""}, {3, std::string(70000, 'x')}});
  ASSERT_EQ(cursor->RecordInsertBatch(*stream), 0) << LastErrorText();
  EXPECT_EQ(All(cursor), (Orders{{1, "n1", 2}, {2, "n2", 3}, {3, "n3", 4}, {5, "", 1}}));
  EXPECT_EQ(DataOf(1), "first");
  EXPECT_EQ(DataOf(2), "<null>");
  EXPECT_EQ(DataOf(3), std::string(70000, 'x'));

  // A BLOB block of length 0 stores the field null.
  std::vector<uint8_t> record = Order(cursor, 7);
  TBatchStreamBuilder emptyBlob(Fields(cursor));
  emptyBlob.AddWithEmptyBlock(record.data(), kOrderData);
  TkrMemoryStream second;
  second.WriteBuffer(emptyBlob.Bytes().data(), static_cast<int64_t>(emptyBlob.Bytes().size()));
  ASSERT_EQ(cursor->RecordInsertBatch(second), 0) << LastErrorText();
  EXPECT_EQ(DataOf(7), "<null>");

  // A batch of no entries commits nothing and answers 0.
  auto none = Batch({});
  EXPECT_EQ(cursor->RecordInsertBatch(*none), 0);
  EXPECT_EQ(Count(cursor), 5u);
}

// A failing entry undoes the whole batch (callers rely on that), and the answer names the
// entry with its own error, so that the caller can store the others again.
TEST_F(CursorWritesTest, FailingBatchStoresNothingAndNamesTheEntry) {
  ASSERT_EQ(Insert(2), 0);
  auto stream = Batch({{10, "a"}, {11, "b"}, {2, "dup"}, {12, "c"}});
  EXPECT_EQ(cursor->RecordInsertBatch(*stream), krErrKeyViolation);
  const std::string text = LastErrorText();
  EXPECT_NE(text.find(krBatchEntryInfo(2)), std::string::npos) << text;
  EXPECT_NE(text.find("Key: 2"), std::string::npos) << text;
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{2}));
  // The counter values went with the batch.
  uint32_t counter = 0;
  ASSERT_EQ(cursor->AutoIncGet(counter), 0);
  EXPECT_EQ(counter, 1u);

  // The caller stores the good ones again.
  auto again = Batch({{10, "a"}, {11, "b"}, {12, "c"}});
  ASSERT_EQ(cursor->RecordInsertBatch(*again), 0);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{2, 10, 11, 12}));
  EXPECT_EQ(DataOf(11), "b");
}

TEST_F(CursorWritesTest, FailingBatchInsideAUserTransactionCorruptsIt) {
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  ASSERT_EQ(Insert(1), 0);
  auto stream = Batch({{3, ""}, {1, ""}});
  EXPECT_EQ(cursor->RecordInsertBatch(*stream), krErrKeyViolation);
  EXPECT_EQ(db->TransactionCommit(), krErrCorruptTransaction);
  EXPECT_EQ(LastErrorText(),
            "The transaction was corrupt due to an earlier failure. No commit took place. You need "
            "to rollback this transaction.");
  ASSERT_EQ(db->TransactionRollback(), 0);
  EXPECT_EQ(Count(cursor), 0u);
}

// Inside a user transaction each batch is a nested level of its own whose keys go in after
// its records, in key order: the records are found through the index at once, go with the
// transaction's rollback and stay with its commit.
TEST_F(CursorWritesTest, BatchesInsideAUserTransactionKeepRecordsAndKeysTogether) {
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  ASSERT_EQ(Insert(5), 0);
  ASSERT_EQ(cursor->RecordInsertBatch(*Batch({{9, ""}, {3, "c"}, {7, ""}})), 0) << LastErrorText();
  ASSERT_EQ(cursor->RecordInsertBatch(*Batch({{8, ""}, {1, ""}})), 0) << LastErrorText();
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 3, 5, 7, 8, 9}));
  EXPECT_EQ(DataOf(3), "c");
  ASSERT_EQ(db->TransactionRollback(), 0);
  EXPECT_EQ(Count(cursor), 0u);

  ASSERT_EQ(db->TransactionStart(false, false), 0);
  ASSERT_EQ(cursor->RecordInsertBatch(*Batch({{4, ""}, {2, ""}})), 0) << LastErrorText();
  ASSERT_EQ(db->TransactionCommit(), 0) << LastErrorText();
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{2, 4}));
  // A later batch refused for a key names its entry, as one outside a transaction does.
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  EXPECT_EQ(cursor->RecordInsertBatch(*Batch({{6, ""}, {4, ""}})), krErrKeyViolation);
  EXPECT_NE(LastErrorText().find(krBatchEntryInfo(1)), std::string::npos) << LastErrorText();
  ASSERT_EQ(db->TransactionRollback(), 0);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{2, 4}));
}

// A stream that points outside itself is refused before anything is stored; a user
// transaction around it stays usable.
TEST_F(CursorWritesTest, CorruptBatchStreamIsRefusedAndLeavesTheTransactionAlone) {
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  ASSERT_EQ(Insert(1), 0);
  auto stream = Batch({{3, "abc"}, {4, "def"}});
  // The second entry's BLOB length runs past the stream's end.
  auto* bytes = static_cast<uint8_t*>(stream->Memory());
  const size_t lastBlock = static_cast<size_t>(stream->Size()) - 3 - krbbData;
  rtl::PutU32(bytes + lastBlock, 4);
  EXPECT_EQ(cursor->RecordInsertBatch(*stream), krErrIncompatibleStream);
  EXPECT_NE(LastErrorText().find("entry 1:"), std::string::npos) << LastErrorText();
  ASSERT_EQ(db->TransactionCommit(), 0);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1}));
  // A stream too short for its header.
  TkrMemoryStream tiny;
  tiny.WriteBuffer("\0\0\0", 3);
  EXPECT_EQ(cursor->RecordInsertBatch(tiny), krErrIncompatibleStream);
}

// ---- Delete-all and copy -----------------------------------------------------------------

TEST_F(CursorWritesTest, DeleteAllTakesWhatTheRangeShowsAndTheirBlobs) {
  for (int32_t id = 1; id <= 6; ++id) ASSERT_EQ(Insert(id), 0);
  std::vector<uint8_t> from = Order(cursor, 2);
  std::vector<uint8_t> to = Order(cursor, 4);
  ASSERT_EQ(cursor->RangeSet(1, 0, false, from.data(), true, 1, 0, false, to.data(), true), 0);
  ASSERT_EQ(cursor->RecordsDeleteAll(), 0) << LastErrorText();
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{}));
  ASSERT_EQ(cursor->RangeReset(), 0);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 5, 6}));
  // In record order, through a filter: only the odd ones.
  ASSERT_EQ(Insert(8), 0);
  ASSERT_EQ(cursor->SwitchToIndex("", -1, false), 0);
  TkrFilterHandle odd = nullptr;
  ASSERT_EQ(cursor->FilterAddCallback(
                0,
                [](uint32_t, const void* record) {
                  return rtl::GetI32(static_cast<const uint8_t*>(record)) % 2 != 0;
                },
                odd),
            0);
  ASSERT_EQ(cursor->FilterActivate(odd), 0);
  ASSERT_EQ(cursor->RecordsDeleteAll(), 0) << LastErrorText();
  ASSERT_EQ(cursor->FilterRemove(nullptr), 0);
  std::vector<int32_t> left = Ids(cursor);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<int32_t>{6, 8}));
  ASSERT_EQ(cursor->RecordsDeleteAll(), 0);
  EXPECT_EQ(Count(cursor, 0), 0u);
}

// A record changed by another cursor since it was read is not written over.
TEST_F(CursorWritesTest, ModifyOfARecordChangedMeanwhileIsRefused) {
  rtl::Owned<TkrServerDataDict> revised = OrdersDictionary();
  revised->FieldsDescriptor()->AddField("Revision", "", krtRecRev, 0, 0, false);
  CreateTable("Revised", revised.get());
  TkrServerTableCursor* first = Open("Revised");
  TkrServerTableCursor* second = Open("Revised");
  std::vector<uint8_t> record = Order(first, 1, "v1");
  ASSERT_EQ(first->RecordInsert(0, record.data()), 0) << LastErrorText();
  std::vector<uint8_t> mine = Find(first, 1);
  std::vector<uint8_t> theirs = Find(second, 1);
  ASSERT_EQ(first->RecordModify(mine.data(), true), 0) << LastErrorText();
  EXPECT_EQ(second->RecordModify(theirs.data(), true), krErrRecordChanged);
  EXPECT_EQ(LastErrorText(), "Couldn't perform the edit because another user changed the record.");
  // Read again, the edit goes through.
  theirs = Find(second, 1);
  ASSERT_EQ(second->RecordModify(theirs.data(), true), 0) << LastErrorText();
}

TEST_F(CursorWritesTest, CopyBringsRecordsIntoAnotherTableInEveryBlobMode) {
  ASSERT_EQ(Insert(1, "a"), 0);
  std::vector<uint8_t> record = Find(cursor, 1);
  const int64_t blob = NewBlob(cursor, "content one");
  SetBlob(cursor, record.data(), blob);
  ASSERT_EQ(cursor->RecordModify(record.data(), true), 0) << LastErrorText();
  ASSERT_EQ(Insert(2, "b", 50), 0);

  for (const uint8_t mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    const std::string name = "Copy" + std::to_string(mode);
    CreateTable(name);
    TkrServerTableCursor* target = Open(name);
    ASSERT_EQ(cursor->RecordsCopy(target, mode, 0), 0) << LastErrorText();
    EXPECT_EQ(All(target), (Orders{{1, "a", 1}, {2, "b", 50}}));
    // The counter is at the highest value copied.
    uint32_t counter = 0;
    ASSERT_EQ(target->AutoIncGet(counter), 0);
    EXPECT_EQ(counter, 50u);
    std::vector<uint8_t> copied = Find(target, 1);
    const bool isNull = Fields(target).IsFieldNull(kOrderData, copied.data());
    const int64_t copiedBlob = BlobOf(target, copied.data());
    std::string linkTable;
    int64_t linkTarget = 0;
    switch (mode) {
      case 0:
        EXPECT_TRUE(isNull);
        break;
      case 1:
        ASSERT_FALSE(isNull);
        EXPECT_EQ(ReadBlob(target, copiedBlob), "content one");
        break;
      case 2:
        // A link names the source table and its BLOB.
        ASSERT_FALSE(isNull);
        EXPECT_TRUE(target->GetBlobLinkInfo(kOrderData, copiedBlob, linkTable, linkTarget));
        EXPECT_EQ(linkTable, "Orders");
        EXPECT_EQ(linkTarget, blob);
        break;
    }
    // The source stays where it was, with its BLOB.
    EXPECT_EQ(ReadBlob(cursor, blob), "content one");
    target->Free();
  }
}

TEST_F(CursorWritesTest, CopyRefusesTargetsItCannotFill) {
  ASSERT_EQ(Insert(1), 0);
  CreateTable("Other");
  rtl::Owned<TkrServerDataDict> narrow = OrdersDictionary(false);
  narrow->FieldsDescriptor()->DeleteField(kOrderName);
  CreateTable("Narrow", narrow.get());
  TkrAbstractSession* otherSession = s.OpenSession();
  TkrAbstractDatabase* otherDb = OpenDatabase(otherSession);
  struct Case {
    const char* what;
    TkrAbstractCursor* target;
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"the same table", Open("Orders"), krErrSameTable,
       "The cursors may not reference the same table for this operation."},
      {"another session", Open("Other", otherDb), krErrDifferentSessions,
       "Objects are not owned by the same session."},
      {"another layout", Open("Narrow"), krErrIncompatibleCursors,
       "The cursor dictionaries are incompatible. Verify the correct field types, lengths, units, "
       "and decimal places have been specified."},
      {"a read-only target", Open("Other", nullptr, 0), krErrReadOnlyTable, "Table is read only."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cursor->RecordsCopy(c.target, 1, 0), c.code);
    EXPECT_EQ(LastErrorText(), c.text);
  }
  // Nothing reached the other tables.
  EXPECT_EQ(Count(Open("Other"), 0), 0u);
}

TEST_F(CursorWritesTest, CopyWithABlockLimitCommitsInSteps) {
  auto stream = Batch({});
  std::vector<std::pair<int32_t, std::string>> entries;
  for (int32_t id = 1; id <= 300; ++id) entries.push_back({id, std::string(500, 'a' + id % 26)});
  auto batch = Batch(entries);
  ASSERT_EQ(cursor->RecordInsertBatch(*batch), 0) << LastErrorText();
  CreateTable("Target");
  TkrServerTableCursor* target = Open("Target");
  ASSERT_EQ(cursor->RecordsCopyEx(target, 1, 4, false), 0) << LastErrorText();
  EXPECT_EQ(Count(target), 300u);
  std::vector<uint8_t> record = Find(target, 77);
  EXPECT_EQ(ReadBlob(target, BlobOf(target, record.data())), std::string(500, 'a' + 77 % 26));
}

// ---- Concurrency -------------------------------------------------------------------------

// Sessions on their own threads write into one table at once: each write waits for the
// table in turn, and every record arrives once.
TEST_F(CursorWritesTest, ConcurrentSessionsInsertIntoOneTableThread) {
  constexpr int kThreads = 3;
  constexpr int kPerThread = 40;
  std::vector<std::thread> threads;
  std::vector<int32_t> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      krTimeoutStart(0, true);
      TkrAbstractSession* own = s.OpenSession();
      TkrAbstractDatabase* ownDb = OpenDatabase(own);
      TkrAbstractCursor* c = nullptr;
      if (ownDb->TableOpen(c, "Orders", "", 2, 1, 10000, false) != 0) {
        failures[t] = -1;
        return;
      }
      for (int i = 0; i < kPerThread; ++i) {
        std::vector<uint8_t> record = Order(c, 1000 * (t + 1) + i);
        if (const int32_t rc = c->RecordInsert(0, record.data())) failures[t] = rc;
      }
      own->Free();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int32_t>(kThreads, 0));
  EXPECT_EQ(Count(cursor), static_cast<uint32_t>(kThreads * kPerThread));
  uint32_t counter = 0;
  ASSERT_EQ(cursor->AutoIncGet(counter), 0);
  EXPECT_EQ(counter, static_cast<uint32_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace krtest

namespace krtest {
namespace {

TEST(CursorWriteTexts, CodesOfTheWritesLocksAndBlobsCarryTheirTexts) {
  const std::pair<int32_t, const char*> texts[] = {
      {krErrFileLocked, "File is locked."},
      {krErrRecordLocked, "Record locked by another user."},
      {krErrRecordLockFailed, "Record lock failed."},
      {krErrRecordChanged, "Couldn't perform the edit because another user changed the record."},
      {krErrKeyViolation, "Key violation."},
      {krErrCapabilityNotSupported, "Capability not supported."},
      {krErrBlobGeneral, "General BLOB error."},
      {krErrBlobModified, "BLOB has been modified."},
      {krErrReadOnlyField, "Trying to modify read-only field."},
      {krErrInvalidDescriptorNumber, "Invalid descriptor number."},
      {krErrNameNotUnique, "Name not unique in this context."},
      {krErrHigherTableLevel, "Higher table level required"},
      {krErrIncompatibleStream, "Incompatible stream"},
  };
  for (const auto& [code, text] : texts) EXPECT_EQ(krErrorCodeText(code), text) << code;
}

}  // namespace
}  // namespace krtest
