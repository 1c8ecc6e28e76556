// The record-batch stream: the bytes a cursor writes for RecordGetBatchEx, its limits and
// ending codes, and the reader that checks a received stream. Pins
// docs/formats/record-batch.md.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/dictionary/krsdFilterEngineCallback.h"
#include "engine/dictionary/krsdRecordBatchLayout.h"
#include "platform/os/Threads.h"
#include "tests/engine/server/krsrServerCursorTestSupport.h"

namespace krtest {
namespace {

// "ID" (32-bit integer at 0) and "Notes" (memo, 8 bytes at 4), with only the reference
// index: the table of the format page's example.
rtl::Owned<TkrServerDataDict> TinyDictionary() {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  dictionary->FieldsDescriptor()->AddField("ID", "", krtInt32, 0, 0, true);
  dictionary->FieldsDescriptor()->AddField("Notes", "", krtBlobMemo, 0, 0, false);
  dictionary->AddRecordDescriptor();
  dictionary->AddBlobDescriptor();
  return dictionary;
}

std::vector<uint8_t> Bytes(const TkrMemoryStream& stream) {
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  return std::vector<uint8_t>(p, p + const_cast<TkrMemoryStream&>(stream).Size());
}

std::vector<uint8_t> Hex(std::initializer_list<int> values) {
  return std::vector<uint8_t>(values.begin(), values.end());
}

// The format page's example, byte for byte.
const std::vector<uint8_t> kExample = Hex({
    0x02, 0x22, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // 8706, n = 2
    0x17, 0x00, 0x00, 0x00,                          // L = 23
    0x07, 0x00, 0x00, 0x00,                          // ID 7
    0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Notes at 28
    0x00, 0x00, 0x00, 0x00,                          // no field null
    0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63,        // "abc"
    0x10, 0x00, 0x00, 0x00,                          // L = 16
    0x09, 0x00, 0x00, 0x00,                          // ID 9
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Notes null
    0x02, 0x00, 0x00, 0x00,                          // field 1 null
    0x10, 0x00, 0x00, 0x00,                          // end's word
});

class RecordBatchReaderTest : public ::testing::Test {
 protected:
  rtl::Owned<TkrServerDataDict> dictionary = TinyDictionary();
  const TkrFieldsDescriptor& fields = *dictionary->FieldsDescriptor();
  const TkrRecordGetBatchExOptions blobs = krBatchOption(gboBlobs);

  // All entries, or the code that stopped the reading.
  int32_t ReadAll(const std::vector<uint8_t>& stream, std::vector<TkrBatchEntry>& entries,
                  TkrRecordGetBatchExOptions options) {
    TkrRecordBatchReader reader(stream, fields, 0, options);
    if (const int32_t rc = reader.Open()) return rc;
    TkrBatchEntry entry;
    int32_t rc;
    while ((rc = reader.Next(entry)) == 0) entries.push_back(entry);
    return rc == krErrEof ? 0 : rc;
  }
};

TEST_F(RecordBatchReaderTest, ReadsTheFormatPagesExample) {
  ASSERT_EQ(fields.GetRecordLength(), 16);
  ASSERT_EQ(fields.Field(1)->fdOffset(), 4);
  std::vector<TkrBatchEntry> entries;
  ASSERT_EQ(ReadAll(kExample, entries, blobs), 0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(rtl::GetI32(entries[0].Record.data()), 7);
  ASSERT_EQ(entries[0].Blobs.size(), 1u);
  EXPECT_EQ(entries[0].Blobs[0].State, TkrBatchBlobState::Content);
  EXPECT_EQ(std::string(entries[0].Blobs[0].Content.begin(), entries[0].Blobs[0].Content.end()),
            "abc");
  EXPECT_EQ(rtl::GetI32(entries[1].Record.data()), 9);
  EXPECT_EQ(entries[1].Blobs[0].State, TkrBatchBlobState::Null);
  // Read as a batch without gboBlobs, the BLOB fields are not looked at.
  entries.clear();
  ASSERT_EQ(ReadAll(kExample, entries, 0), 0);
  EXPECT_EQ(entries[0].Blobs[0].State, TkrBatchBlobState::NotSent);
}

TEST_F(RecordBatchReaderTest, AnUnreadableBlobCarriesItsCode) {
  std::vector<uint8_t> stream = kExample;
  rtl::PutU64(stream.data() + 43, krErrBlobGeneral);
  std::vector<TkrBatchEntry> entries;
  ASSERT_EQ(ReadAll(stream, entries, blobs), 0);
  EXPECT_EQ(entries[1].Blobs[0].State, TkrBatchBlobState::Unreadable);
  EXPECT_EQ(entries[1].Blobs[0].ErrorCode, krErrBlobGeneral);
}

// Every damage of the example is refused, none read outside the stream.
TEST_F(RecordBatchReaderTest, RefusesStreamsThatDoNotHoldTogether) {
  struct TDamage {
    const char* what;
    size_t offset;
    uint64_t value;
    int width;
  };
  const TDamage damages[] = {
      {"negative count", 4, 0xFFFFFFFF, 4},
      {"count beyond the entries", 4, 3, 4},
      {"entry longer than the stream", 8, 1000, 4},
      {"entry shorter than a record", 8, 15, 4},
      {"block before the entry's blocks", 16, 12, 8},
      {"block beyond the entry", 16, 35, 8},
      {"block far away", 16, 0xFFFFFFFFFFFFull, 8},
      {"BLOB longer than its entry", 28, 4, 4},
      {"BLOB of length 0", 28, 0, 4},
      {"failure code beyond 32 bits", 43, 0x100000000ull, 8},
  };
  for (const TDamage& d : damages) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> stream = kExample;
    if (d.width == 4)
      rtl::PutU32(stream.data() + d.offset, static_cast<uint32_t>(d.value));
    else
      rtl::PutU64(stream.data() + d.offset, d.value);
    std::vector<TkrBatchEntry> entries;
    EXPECT_EQ(ReadAll(stream, entries, blobs), krErrIncompatibleStream);
  }
  // Cut anywhere inside the entries.
  for (size_t size = 0; size < 55; ++size) {
    std::vector<uint8_t> cut(kExample.begin(), kExample.begin() + static_cast<ptrdiff_t>(size));
    std::vector<TkrBatchEntry> entries;
    EXPECT_EQ(ReadAll(cut, entries, blobs), krErrIncompatibleStream) << size;
  }
}

// ---- Batches read by a cursor --------------------------------------------------------------

enum : uint32_t { kOnlyFirstThenSlow, kRejectAllSlowly };
const TkrFieldsDescriptor* gFields = nullptr;

bool SlowRule(uint32_t rule, const void* record) {
  const int32_t id = rtl::GetI32(static_cast<const uint8_t*>(gFields->GetFieldPtr(0, record)));
  if (rule == kOnlyFirstThenSlow && id == 1) return true;
  os::Sleep(3);
  return false;
}

class CursorBatchTest : public CursorFixture {
 protected:
  // The IDs of a stream's entries, its status and count, checked by the reader.
  struct TBatch {
    int32_t status = -1;
    std::vector<int32_t> ids;
    std::vector<TkrBatchEntry> entries;
  };
  TBatch Read(TkrAbstractCursor* cursor, const TkrMemoryStream& stream,
              TkrRecordGetBatchExOptions options) {
    TBatch batch;
    std::vector<uint8_t> bytes = Bytes(stream);
    storage.push_back(bytes);
    TkrRecordBatchReader reader(storage.back(), *cursor->GetFieldsDescriptor(),
                                static_cast<uint32_t>(Server(cursor)->InternalGetBookmarkSize()),
                                options);
    EXPECT_EQ(reader.Open(), 0);
    batch.status = reader.Status();
    TkrBatchEntry entry;
    int32_t rc;
    while ((rc = reader.Next(entry)) == 0) {
      batch.ids.push_back(rtl::GetI32(static_cast<const uint8_t*>(
          cursor->GetFieldsDescriptor()->GetFieldPtr(0, entry.Record.data()))));
      batch.entries.push_back(entry);
    }
    EXPECT_EQ(rc, krErrEof);
    EXPECT_EQ(static_cast<int32_t>(batch.ids.size()), reader.Count());
    return batch;
  }

  // The table "Tiny" with one record per row (ID, notes; null notes: a null field), stored
  // through the table's engines in one transaction; a cursor on it.
  TkrAbstractCursor* TinyTable(std::initializer_list<std::pair<int32_t, const char*>> rows) {
    EXPECT_EQ(db->TableCreate(false, "Tiny", "", TinyDictionary().get(), 0, false), 0);
    TkrAbstractCursor* cursor = Open("Tiny");
    TkrServerTableCursor* c = Server(cursor);
    EXPECT_EQ(db->TransactionStart(false, false), 0);
    EXPECT_EQ(c->AcquireTableAccess(true, false), 0);
    TkrServerBaseTable& table = *c->Table();
    for (const auto& [id, notes] : rows) {
      std::vector<uint8_t> record(16);
      table.FieldsDescriptor->InitRecord(record.data());
      table.FieldsDescriptor->SetFieldData(0, record.data(), &id);
      if (notes) {
        TkrBlobNr blob = 0;
        table.BlobEngine->BlobCreate(c->Transaction(), blob);
        table.BlobEngine->BlobWrite(c->Transaction(), 0, blob, static_cast<uint32_t>(strlen(notes)),
                                    notes);
        table.FieldsDescriptor->SetFieldData(1, record.data(), &blob);
      }
      TkrRefNr refNr = 0;
      table.RecordEngine->RecordAdd(c->Transaction(), refNr, record.data());
      EXPECT_EQ(table.IndicesEngine->InsertRecordKeys(c->Transaction(), record.data(),
                                                      static_cast<int64_t>(refNr), nullptr),
                0);
    }
    EXPECT_EQ(db->TransactionCommit(), 0);
    return cursor;
  }

  std::vector<std::vector<uint8_t>> storage;
};

TEST_F(CursorBatchTest, AnEmptyTableEndsAtOnceEitherWay) {
  CreatePeople();
  TkrAbstractCursor* cursor = Open();
  TkrMemoryStream stream;
  for (const bool forward : {true, false}) {
    ASSERT_EQ(cursor->RecordGetBatchEx(65536, krBatchOption(gboBlobs), stream, -1, forward), 0);
    TBatch batch = Read(cursor, stream, krBatchOption(gboBlobs));
    EXPECT_EQ(batch.status, forward ? krErrEof : krErrBof);
    EXPECT_TRUE(batch.ids.empty());
  }
}

// The example of the format page without BLOB contents: the images as stored, each field
// null, and the length word of the read that met the end.
TEST_F(CursorBatchTest, GoldenBytesOfABatchWithoutBlobContents) {
  TkrAbstractCursor* cursor = TinyTable({{7, nullptr}, {9, nullptr}});
  TkrMemoryStream stream;
  ASSERT_EQ(cursor->RecordGetBatchEx(65536, 0, stream, 0, true), 0);
  EXPECT_EQ(Bytes(stream), Hex({
                               0x02, 0x22, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // 8706, n = 2
                               0x10, 0x00, 0x00, 0x00,                          // L = 16
                               0x07, 0x00, 0x00, 0x00,                          // ID 7
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Notes
                               0x02, 0x00, 0x00, 0x00,                          // null
                               0x10, 0x00, 0x00, 0x00,                          // L = 16
                               0x09, 0x00, 0x00, 0x00,                          // ID 9
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Notes
                               0x02, 0x00, 0x00, 0x00,                          // null
                               0x10, 0x00, 0x00, 0x00,                          // end's word
                           }));
  // Backward, limited to one record: the size limit is met after it.
  ASSERT_EQ(cursor->SetToEnd(), 0);
  ASSERT_EQ(cursor->RecordGetBatchEx(20, 0, stream, 0, false), 0);
  EXPECT_EQ(Bytes(stream), Hex({
                               0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // 0, n = 1
                               0x10, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00,  // L, ID 9
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Notes
                               0x02, 0x00, 0x00, 0x00,                          // null
                           }));
}

// The format page's example as the cursor writes it.
TEST_F(CursorBatchTest, GoldenBytesOfTheFormatPagesExample) {
  TkrAbstractCursor* cursor = TinyTable({{7, "abc"}, {9, ""}});
  TkrMemoryStream stream;
  ASSERT_EQ(cursor->RecordGetBatchEx(65536, krBatchOption(gboBlobs), stream, -1, true), 0);
  EXPECT_EQ(Bytes(stream), kExample);
}

class PeopleBatchTest : public CursorBatchTest {
 protected:
  void SetUp() override {
    CursorBatchTest::SetUp();
    CreatePeople();
    cursor = Open();
    Store(cursor, Twenty());
    ASSERT_EQ(cursor->SwitchToIndex("ByID", -1, false), 0);
    gFields = cursor->GetFieldsDescriptor();
  }
  TkrAbstractCursor* cursor = nullptr;
  TkrMemoryStream stream;
};

TEST_F(PeopleBatchTest, LimitsOfSizeAndCountAndTheContinuation) {
  const int32_t record = cursor->GetFieldsDescriptor()->GetRecordLength();
  struct TCase {
    uint32_t maxSize;
    int32_t maxCount;
    size_t records;
  };
  const TCase cases[] = {
      {0, -1, 1},                                                // always one record
      {static_cast<uint32_t>(record / 2), -1, 1},                // smaller than a record
      {static_cast<uint32_t>(8 + 3 * (record + 4)), -1, 3},      // exactly three entries
      {static_cast<uint32_t>(8 + 3 * (record + 4) + 1), -1, 4},  // one byte more: a fourth
      {1 << 20, 5, 5},
      {1 << 20, 0, 20},
      {0x7FFFFFFF, -1, 20},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxSize << " " << c.maxCount);
    ASSERT_EQ(cursor->SetToBegin(), 0);
    ASSERT_EQ(cursor->RecordGetBatchEx(c.maxSize, 0, stream, c.maxCount, true), 0);
    TBatch batch = Read(cursor, stream, 0);
    EXPECT_EQ(batch.ids.size(), c.records);
    EXPECT_EQ(batch.status, c.records == 20 ? krErrEof : 0);
  }
  // Batch after batch, each goes on where the last ended; backward too.
  for (const bool forward : {true, false}) {
    ASSERT_EQ(forward ? cursor->SetToBegin() : cursor->SetToEnd(), 0);
    std::vector<int32_t> ids;
    for (int calls = 0; calls < 10; ++calls) {
      ASSERT_EQ(cursor->RecordGetBatchEx(1 << 20, 0, stream, 3, forward), 0);
      TBatch batch = Read(cursor, stream, 0);
      ids.insert(ids.end(), batch.ids.begin(), batch.ids.end());
      if (batch.status != 0) {
        EXPECT_EQ(batch.status, forward ? krErrEof : krErrBof);
        break;
      }
    }
    std::vector<int32_t> expected;
    for (int32_t id = 1; id <= 20; ++id) expected.push_back(forward ? id : 21 - id);
    EXPECT_EQ(ids, expected);
  }
}

TEST_F(PeopleBatchTest, BookmarksOfTheEntriesLeadBackToTheirRecords) {
  const TkrRecordGetBatchExOptions options = krBatchOption(gboBookmarks);
  ASSERT_EQ(cursor->RecordGetBatchEx(1 << 20, options, stream, -1, true), 0);
  TBatch batch = Read(cursor, stream, options);
  ASSERT_EQ(batch.ids.size(), 20u);
  const int32_t size = Server(cursor)->InternalGetBookmarkSize();
  for (size_t i : {size_t{0}, size_t{13}, size_t{19}}) {
    ASSERT_EQ(batch.entries[i].Bookmark.size(), static_cast<size_t>(size));
    ASSERT_EQ(cursor->SetToBookmark(batch.entries[i].Bookmark.data(), size), 0);
    EXPECT_EQ(Current(cursor), batch.ids[i]);
  }
}

TEST_F(PeopleBatchTest, AFilterTimeoutEndsTheBatch) {
  TkrFilterHandle filter = nullptr;
  ASSERT_EQ(cursor->SetFilterTimeout(1), 0);
  // Before the first accepted record the call itself answers 15444.
  ASSERT_EQ(cursor->FilterAddCallback(kRejectAllSlowly, SlowRule, filter), 0);
  ASSERT_EQ(cursor->FilterActivate(filter), 0);
  EXPECT_EQ(cursor->RecordGetBatchEx(1 << 20, 0, stream, -1, true), krErrFilterTimeout);
  TBatch batch = Read(cursor, stream, 0);
  EXPECT_EQ(batch.status, krErrFilterTimeout);
  EXPECT_TRUE(batch.ids.empty());
  // After one: the call answers 0, the header says why it ended.
  ASSERT_EQ(cursor->FilterRemove(nullptr), 0);
  ASSERT_EQ(cursor->FilterAddCallback(kOnlyFirstThenSlow, SlowRule, filter), 0);
  ASSERT_EQ(cursor->FilterActivate(filter), 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetBatchEx(1 << 20, 0, stream, -1, true), 0);
  batch = Read(cursor, stream, 0);
  EXPECT_EQ(batch.status, krErrFilterTimeout);
  EXPECT_EQ(batch.ids, std::vector<int32_t>{1});
}

// BLOB contents travel in the entries; an empty one arrives null; one that cannot be read
// arrives null with the code of the failure, and the batch goes on.
TEST_F(CursorBatchTest, BlobsTravelInTheEntriesAndFailuresAreMarked) {
  CreatePeople();
  TkrAbstractCursor* cursor = Open();
  Store(cursor, {{1, "A", 0, "first notes", "\x01\x02\x03"},
                 {2, "B", 0, "", nullptr},
                 {3, "C", 0, nullptr, "pic", true},
                 {4, "D", 0, "last", nullptr}});
  ASSERT_EQ(cursor->SwitchToIndex("ByID", -1, false), 0);
  const TkrRecordGetBatchExOptions options = krBatchOption(gboBlobs) | krBatchOption(gboBookmarks);
  TkrMemoryStream stream;
  ASSERT_EQ(cursor->RecordGetBatchEx(1 << 20, options, stream, -1, true), 0);
  TBatch batch = Read(cursor, stream, options);
  EXPECT_EQ(batch.status, krErrEof);
  ASSERT_EQ(batch.ids, (std::vector<int32_t>{1, 2, 3, 4}));
  auto blob = [&](size_t entry, size_t field) { return batch.entries[entry].Blobs[field]; };
  auto text = [](const TkrBatchBlob& b) { return std::string(b.Content.begin(), b.Content.end()); };
  EXPECT_EQ(text(blob(0, 0)), "first notes");
  EXPECT_EQ(text(blob(0, 1)), "\x01\x02\x03");
  EXPECT_EQ(blob(1, 0).State, TkrBatchBlobState::Null);  // empty
  EXPECT_EQ(blob(1, 1).State, TkrBatchBlobState::Null);  // null
  EXPECT_EQ(blob(2, 0).State, TkrBatchBlobState::Unreadable);
  EXPECT_NE(blob(2, 0).ErrorCode, 0);
  EXPECT_EQ(text(blob(2, 1)), "pic");
  EXPECT_EQ(text(blob(3, 0)), "last");
  // The entries' bookmarks still lead back to their records.
  const int32_t size = Server(cursor)->InternalGetBookmarkSize();
  ASSERT_EQ(cursor->SetToBookmark(batch.entries[2].Bookmark.data(), size), 0);
  EXPECT_EQ(Current(cursor), 3);
  // Without gboBlobs the fields keep their BLOB numbers.
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetBatchEx(1 << 20, 0, stream, 1, true), 0);
  batch = Read(cursor, stream, 0);
  int64_t blobNr = 0;
  bool isNull = true;
  cursor->GetFieldsDescriptor()->GetFieldData(kPnotes, batch.entries[0].Record.data(), isNull,
                                              &blobNr);
  ASSERT_FALSE(isNull);
  uint32_t length = 0;
  ASSERT_EQ(cursor->BlobGetLength(kPnotes, length, blobNr, false), 0);
  EXPECT_EQ(length, 11u);
}

// A BLOB arrives as the cursor reads it: one spread over several blocks whole, and one the
// cursor changed but has not stored yet with the change (another cursor still gets the stored
// bytes); a BLOB deleted in the cursor's changes arrives unreadable with that failure's code.
TEST_F(CursorBatchTest, BlobsArriveWholeAndWithTheCursorsPendingChanges) {
  CreatePeople();
  TkrAbstractCursor* cursor = Open();
  TkrMemoryStream stream;
  std::string large(20000, 'x');
  for (size_t i = 0; i < large.size(); i += 97) large[i] = static_cast<char>('a' + i % 26);
  Store(cursor, {{1, "A", 0, large.c_str(), nullptr},
                 {2, "B", 0, "stored notes", nullptr},
                 {3, "C", 0, "doomed", "kept"}});
  ASSERT_EQ(cursor->SwitchToIndex("ByID", -1, false), 0);
  ASSERT_EQ(cursor->RecordGetBatchEx(1 << 20, 0, stream, -1, true), 0);
  TBatch plain = Read(cursor, stream, 0);
  ASSERT_EQ(plain.ids, (std::vector<int32_t>{1, 2, 3}));
  auto blobNr = [&](size_t entry, int32_t field) {
    int64_t nr = 0;
    bool isNull = true;
    cursor->GetFieldsDescriptor()->GetFieldData(field, plain.entries[entry].Record.data(), isNull,
                                                &nr);
    return nr;
  };
  ASSERT_EQ(cursor->BlobWrite(kPnotes, 0, blobNr(1, kPnotes), 6, "edited"), 0);
  ASSERT_EQ(cursor->BlobDelete(kPnotes, blobNr(2, kPnotes)), 0);

  const TkrRecordGetBatchExOptions options = krBatchOption(gboBlobs);
  auto text = [](const TkrBatchBlob& b) { return std::string(b.Content.begin(), b.Content.end()); };
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetBatchEx(1 << 20, options, stream, -1, true), 0);
  TBatch mine = Read(cursor, stream, options);
  ASSERT_EQ(mine.ids, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(text(mine.entries[0].Blobs[0]), large);
  EXPECT_EQ(text(mine.entries[1].Blobs[0]), "edited notes");
  EXPECT_EQ(mine.entries[2].Blobs[0].State, TkrBatchBlobState::Unreadable);
  EXPECT_EQ(mine.entries[2].Blobs[0].ErrorCode, krErrBlobGeneral);
  EXPECT_EQ(text(mine.entries[2].Blobs[1]), "kept");

  TkrAbstractCursor* other = Open();
  ASSERT_EQ(other->SwitchToIndex("ByID", -1, false), 0);
  ASSERT_EQ(other->RecordGetBatchEx(1 << 20, options, stream, -1, true), 0);
  TBatch theirs = Read(other, stream, options);
  ASSERT_EQ(theirs.ids, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(text(theirs.entries[0].Blobs[0]), large);
  EXPECT_EQ(text(theirs.entries[1].Blobs[0]), "stored notes");
  EXPECT_EQ(text(theirs.entries[2].Blobs[0]), "doomed");
}

}  // namespace
}  // namespace krtest
