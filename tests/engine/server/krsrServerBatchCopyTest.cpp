// Batches between tables: what a failing batch insert leaves (nothing) and how it names the
// entry, and a whole table copied out through RecordGetBatchEx and into a fresh table
// through RecordInsertBatch (a record-batch stream with BLOB contents and without bookmarks
// is a batch-append stream as it stands).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/dictionary/krsdRecordBatchLayout.h"
#include "engine/dictionary/krsdValidationDescriptor.h"
#include "engine/server/krsrBatchAppendReader.h"
#include "engine/storage/krsdHeaderLayout.h"
#include "platform/os/Threads.h"
#include "tests/engine/server/krsrBatchStreamBuilder.h"
#include "tests/engine/server/krsrCursorTestFixture.h"

namespace krtest {
namespace {

// IDs above this fail the ID's maximum validation.
constexpr int32_t kMaxId = 999999;

// The "Orders" dictionary with a second index, "ByName" (duplicates allowed), and a
// maximum validation on the ID.
rtl::Owned<TkrServerDataDict> TwoIndexDictionary() {
  rtl::Owned<TkrServerDataDict> dictionary = OrdersDictionary();
  static_cast<TkrCompKeyDescriptor*>(dictionary->EnsureIndicesDescriptor()
                                         ->AddIndexAllowDups("ByName", 0, true, "")
                                         ->KeyDescriptor())
      ->AddKeyField(kOrderName);
  auto* range = static_cast<TkrMinMaxValidationDescriptor*>(
      dictionary->FieldsDescriptor()->Field(kOrderId)->AddValidations()->AddValidation(
          "Range", TkrMinMaxValidationDescriptor::StaticClassInfo()));
  rtl::TBytes most(4);
  rtl::PutI32(most.data(), kMaxId);
  range->SetMax(most);
  return dictionary;
}

// A batch-append stream of the records, each with its BLOB content ("" leaves it null).
std::unique_ptr<TkrMemoryStream> AppendStream(const TBatchStreamBuilder& builder) {
  auto stream = std::make_unique<TkrMemoryStream>();
  auto& bytes = const_cast<TBatchStreamBuilder&>(builder).Bytes();
  stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return stream;
}

// Every record of a cursor's index in a record-batch stream with BLOB contents, from the
// start, batch after batch; the streams' entries without their headers and trailing
// words, so that two tables compare byte for byte.
std::vector<uint8_t> Entries(TkrAbstractCursor* cursor, const std::string& index) {
  EXPECT_EQ(cursor->SwitchToIndex(index, -1, false), 0);
  EXPECT_EQ(cursor->SetToBegin(), 0);
  std::vector<uint8_t> all;
  TkrMemoryStream stream;
  const TkrRecordGetBatchExOptions options = krBatchOption(gboBlobs);
  for (;;) {
    // (A failed read ends the walk: its stream holds no batch to go on from.)
    const int32_t got = cursor->RecordGetBatchEx(1 << 20, options, stream, -1, true);
    EXPECT_EQ(got, 0);
    if (got != 0) break;
    const auto* p = static_cast<const uint8_t*>(stream.Memory());
    TkrRecordBatchReader reader(std::span<const uint8_t>(p, static_cast<size_t>(stream.Size())),
                                *cursor->GetFieldsDescriptor(), 0, options);
    EXPECT_EQ(reader.Open(), 0);
    // Each entry's image and BLOB contents, BLOB fields made stream-independent.
    TkrBatchEntry entry;
    int32_t rc;
    while ((rc = reader.Next(entry)) == 0) {
      const size_t at = all.size();
      all.insert(all.end(), entry.Record.begin(), entry.Record.end());
      for (const TkrBatchBlob& blob : entry.Blobs) {
        auto* value = static_cast<uint8_t*>(
            cursor->GetFieldsDescriptor()->GetFieldPtr(blob.FieldNo, all.data() + at));
        if (value) rtl::PutU64(value, blob.Content.size());
        all.insert(all.end(), blob.Content.begin(), blob.Content.end());
      }
    }
    EXPECT_EQ(rc, krErrEof);
    if (reader.Status() != 0) {
      EXPECT_EQ(reader.Status(), krErrEof);
      break;
    }
  }
  EXPECT_EQ(cursor->SwitchToIndex("ByID", -1, false), 0);
  return all;
}

// ---- Golden bytes over every field type ----------------------------------------------------

// One field of every type the dictionary knows, in the order of the type list, so that the
// image is the data of all of them back to back (172 bytes), then the null bitmap: R = 176.
// Units: ByteArray 3, ShortString 5, NullString 5, WideString 3, FmtBCD 5 with 2 decimals.
enum : int32_t { kEvBlob = 19, kEvMemo = 20, kEvGraphic = 21, kEvWideMemo = 29 };

rtl::Owned<TkrServerDataDict> EveryTypeDictionary() {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  for (int type = krtFirstFieldType; type <= krtLastFieldType; ++type) {
    const auto t = static_cast<TkrFieldType>(type);
    const int32_t units = t == krtByteArray || t == krtWideString                       ? 3
                          : t == krtShortString || t == krtNullString || t == krtFmtBCD ? 5
                                                                                        : 0;
    fields->AddField(krFieldTypeName(t).substr(3), "", t, units, t == krtFmtBCD ? 2 : 0, false);
  }
  dictionary->AddRecordDescriptor();
  dictionary->AddBlobDescriptor();
  dictionary->AddAutoIncDescriptor();
  return dictionary;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<uint8_t> Zeros(size_t n) {
  return std::vector<uint8_t>(n, 0);
}
// The large BLOB: 9000 bytes, more than a block of the table's file holds.
std::vector<uint8_t> Large() {
  std::vector<uint8_t> bytes(9000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  return bytes;
}

// The values of record 0 before its BLOB fields (offsets 0 to 83)...
const std::vector<uint8_t> kHead = {
    0x01,                                                        // Boolean
    0x41,                                                        // Char
    0xA9, 0x03,                                                  // WideChar
    0xFE,                                                        // Byte
    0xEF, 0xBE,                                                  // Word16
    0xEF, 0xBE, 0xAD, 0xDE,                                      // Word32
    0xFB,                                                        // Int8
    0xD4, 0xFE,                                                  // Int16
    0x90, 0xEE, 0xFE, 0xFF,                                      // Int32
    0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,              // Int64
    0x05, 0x00, 0x00, 0x00,                                      // AutoInc: 5, its own value
    0x00, 0x00, 0xC0, 0x3F,                                      // Single
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xC0,              // Double
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0x3F,  // Extended
    0x40, 0xE2, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,              // Currency
    0xB8, 0x46, 0x0B, 0x00,                                      // Date
    0x95, 0x2C, 0xB3, 0x02,                                      // Time
    0x00, 0x00, 0x00, 0x00, 0x10, 0xF9, 0xE5, 0x40,              // DateTime
    0xC9, 0x38, 0x5E, 0x05, 0x00, 0x00, 0x00, 0x00,              // Interval
};
// ... and after them (offsets 108 to 171).
const std::vector<uint8_t> kTail = {
    0x01, 0x02, 0x03,                                // ByteArray
    0x03, 0x78, 0x79, 0x7A, 0x00, 0x00,              // ShortString
    0x68, 0x69, 0x00, 0x00, 0x00, 0x00,              // NullString
    0x6F, 0x00, 0x6B, 0x00, 0x00, 0x00, 0x00, 0x00,  // WideString
    0x00, 0x00, 0x00, 0x00,                          // RecRev
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,  // Guid
    0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,  //
    0x40, 0xE2, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // BCD
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // WideMemo
    0x05, 0x02, 0x12, 0x34, 0x50,                    // FmtBCD
};

// The batch-append stream (docs/formats/batch-append.md): record 0 with every value, an
// empty Blob, the Memo "abc", the large Graphic and a null WideMemo; record 1 all null.
const std::vector<uint8_t> kAppendStream =
    std::vector<uint8_t>{
        0x00, 0x00, 0x00, 0x00,  // not read
        0x02, 0x00, 0x00, 0x00,  // two entries
        0xE7, 0x23, 0x00, 0x00,  // entry 0 at 8: L = 9191 (176 + 4 + 7 + 9004)
    } +
    kHead +
    std::vector<uint8_t>{
        0xBC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Blob: its block at 188
        0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Memo: at 192
        0xC7, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Graphic: at 199
    } +
    kTail +
    std::vector<uint8_t>{
        0x00, 0x00, 0x00, 0x24,                    // null bitmap: RecRev (26) and WideMemo (29)
        0x00, 0x00, 0x00, 0x00,                    // 188: Blob, 0 bytes (stored null)
        0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63,  // 192: Memo, "abc"
        0x28, 0x23, 0x00, 0x00,                    // 199: Graphic, 9000 bytes
    } +
    Large() +
    std::vector<uint8_t>{
        0xB0, 0x00, 0x00, 0x00,  // entry 1 at 9203: L = 176
    } +
    Zeros(172) +
    std::vector<uint8_t>{
        0xFF, 0xFF, 0xFF, 0x7F,  // every field null
    };

// An entry of the record-batch stream for the records 1 and 2 as stored: every field null
// but the auto-increment value given on insert and the record revision.
std::vector<uint8_t> StoredNullEntry(uint8_t counter) {
  return std::vector<uint8_t>{0xB0, 0x00, 0x00, 0x00} +                 // L = 176
         Zeros(26) + std::vector<uint8_t>{counter, 0x00, 0x00, 0x00} +  // AutoInc at 26
         Zeros(142) +                                                   // RecRev 0 at 131
         std::vector<uint8_t>{0xFF, 0xFB, 0xFF, 0x7B};                  // all null but 10 and 26
}

// The record-batch stream (docs/formats/record-batch.md) of the table read forward with
// gboBlobs: the batch above as stored, and record 2, whose Blob is an empty BLOB.
const std::vector<uint8_t> kRecordBatchStream =
    std::vector<uint8_t>{
        0x02, 0x22, 0x00, 0x00,  // 8706: at the end
        0x03, 0x00, 0x00, 0x00,  // n = 3
        0xE3, 0x23, 0x00, 0x00,  // entry 0 at 8: L = 9187 (176 + 7 + 9004)
    } +
    kHead +
    std::vector<uint8_t>{
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Blob: null
        0xBC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Memo: its block at 188
        0xC3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Graphic: at 195
    } +
    kTail +
    std::vector<uint8_t>{
        0x00, 0x00, 0x08, 0x20,                    // null bitmap: Blob (19), WideMemo (29)
        0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63,  // 188: Memo, "abc"
        0x28, 0x23, 0x00, 0x00,                    // 195: Graphic, 9000 bytes
    } +
    Large() + StoredNullEntry(1) +  // entry 1 at 9199: the counter's first value
    StoredNullEntry(2) +            // entry 2 at 9379
    std::vector<uint8_t>{
        0xB0, 0x00, 0x00, 0x00,  // the length word of the read that met the end
    };

TEST_F(CursorTest, GoldenBytesOfBothStreamsOverEveryFieldType) {
  rtl::Owned<TkrServerDataDict> dictionary = EveryTypeDictionary();
  ASSERT_EQ(dictionary->FieldsDescriptor()->GetRecordLength(), 176);
  ASSERT_EQ(dictionary->FieldsDescriptor()->Field(kEvBlob)->fdOffset(), 84);
  ASSERT_EQ(kAppendStream.size(), 9383u);
  CreateTable("Every", dictionary.get());
  CreateTable("Again", dictionary.get());
  TkrServerTableCursor* every = Open("Every");
  TkrServerTableCursor* again = Open("Again");
  ASSERT_TRUE(every && again);

  TkrMemoryStream append;
  append.WriteBuffer(kAppendStream.data(), static_cast<int64_t>(kAppendStream.size()));
  ASSERT_EQ(every->RecordInsertBatch(append), 0) << LastErrorText();
  // Record 2: the Blob an empty BLOB, not a null field.
  std::vector<uint8_t> record = NewRecord(every);
  int64_t empty = 0;
  ASSERT_EQ(every->BlobCreate(kEvBlob, empty), 0);
  Fields(every).SetFieldData(kEvBlob, record.data(), &empty);
  ASSERT_EQ(every->RecordInsert(0, record.data()), 0) << LastErrorText();

  TkrMemoryStream batch;
  ASSERT_EQ(every->SetToBegin(), 0);
  ASSERT_EQ(every->RecordGetBatchEx(1 << 20, krBatchOption(gboBlobs), batch, -1, true), 0);
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(batch.Memory()),
                             static_cast<const uint8_t*>(batch.Memory()) + batch.Size());
  EXPECT_TRUE(bytes == kRecordBatchStream);
  for (size_t at = 0; at < std::min(bytes.size(), kRecordBatchStream.size()); ++at)
    if (bytes[at] != kRecordBatchStream[at]) {
      ADD_FAILURE() << "first difference at " << at;
      break;
    }

  // The record-batch stream is a batch-append stream as it stands: into a fresh table and out
  // again, the same bytes.
  ASSERT_EQ(again->RecordInsertBatch(batch), 0) << LastErrorText();
  TkrMemoryStream back;
  ASSERT_EQ(again->SetToBegin(), 0);
  ASSERT_EQ(again->RecordGetBatchEx(1 << 20, krBatchOption(gboBlobs), back, -1, true), 0);
  EXPECT_TRUE(std::vector<uint8_t>(static_cast<const uint8_t*>(back.Memory()),
                                   static_cast<const uint8_t*>(back.Memory()) + back.Size()) ==
              kRecordBatchStream);
}

// ---- A failing batch ---------------------------------------------------------------------

// Ends the operation's time while the cursor inserts the given entry of a batch.
class TDeadlineExtender : public TRecordingExtender {
 public:
  using TRecordingExtender::TRecordingExtender;
  int32_t expireAt = -1;
  int32_t inserted = 0;
  int32_t Notify(TkrExtenderAction action, bool before, TkrExtenderArgs) override {
    if (action == eaRecordInsert && !before && inserted++ == expireAt)
      krThreadDeadline().Deadline = os::GetTickCount64();
    return 0;
  }
};

// Everything of the table a failed batch must leave as it was.
struct TTableState {
  std::vector<TOrder> byId, byName;
  std::vector<std::string> blobs;
  uint32_t counter = 0;
  bool operator==(const TTableState&) const = default;
};

class BatchFailureTest : public CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    CreateTable("Orders", TwoIndexDictionary().get());
    cursor = Open("Orders");
    ASSERT_NE(cursor, nullptr);
    const std::pair<int32_t, std::string> rows[] = {
        {1, "one"}, {2, ""}, {3, std::string(9000, 'L')}};
    for (const auto& [id, blob] : rows) {
      std::vector<uint8_t> record = Order(cursor, id, "n" + std::to_string(id));
      if (!blob.empty()) SetBlob(cursor, record.data(), NewBlob(cursor, blob));
      ASSERT_EQ(cursor->RecordInsert(0, record.data()), 0) << LastErrorText();
    }
  }
  TTableState State() {
    TTableState state;
    state.byId = All(cursor);
    EXPECT_EQ(cursor->SwitchToIndex("ByName", -1, false), 0);
    state.byName = All(cursor);
    EXPECT_EQ(cursor->SwitchToIndex("ByID", -1, false), 0);
    for (const TOrder& o : state.byId) {
      std::vector<uint8_t> record = Find(cursor, o.id);
      state.blobs.push_back(Fields(cursor).IsFieldNull(kOrderData, record.data())
                                ? "<null>"
                                : ReadBlob(cursor, BlobOf(cursor, record.data())));
    }
    EXPECT_EQ(cursor->AutoIncGet(state.counter), 0);
    return state;
  }

  TkrServerTableCursor* cursor = nullptr;
};

// Entries 0, 100 and 200 of a batch of 201 are the first, the middle and the last, and the
// ones after which the insert checks the operation's deadline. Without an extender the
// cursor adds the batch's keys in key order after its records, and a failure has the batch
// stored again record by record: the entry named is the same, also when a later entry's key
// comes first in key order (the last entry's ID 1 is taken too). Either way the stream's
// images come back as sent.
TEST_F(BatchFailureTest, AFailingEntryLeavesTheTableAsItWasAndIsNamed) {
  enum TCause { kRequired, kKey, kKeyBeforeALaterOne, kValidation, kDeadline };
  struct TCase {
    const char* what;
    TCause cause;
    int32_t code;
  };
  const TCase causes[] = {
      {"required field missing", kRequired, krErrRequiredField},
      {"key violation", kKey, krErrKeyViolation},
      {"key violation before a later one", kKeyBeforeALaterOne, krErrKeyViolation},
      {"validation", kValidation, krErrMaximumValidity},
      {"deadline", kDeadline, krErrTimeout},
  };
  constexpr int32_t kEntries = 201;
  TDeadlineExtender* extender = nullptr;  // attached for the deadline, the last cause
  const TTableState before = State();
  ASSERT_EQ(before.byId.size(), 3u);
  for (const TCase& c : causes) {
    if (c.cause == kDeadline) extender = new TDeadlineExtender(cursor);
    for (const int32_t failing : {0, 100, kEntries - 1}) {
      SCOPED_TRACE(testing::Message() << c.what << " at entry " << failing);
      TBatchStreamBuilder builder(Fields(cursor));
      for (int32_t i = 0; i < kEntries; ++i) {
        int32_t id = 1000 + i;
        if (i == failing && (c.cause == kKey || c.cause == kKeyBeforeALaterOne)) id = 2;
        if (i == kEntries - 1 && failing < i && c.cause == kKeyBeforeALaterOne) id = 1;
        if (i == failing && c.cause == kValidation) id = kMaxId + 1;
        std::vector<uint8_t> record = Order(cursor, id, "b" + std::to_string(i));
        if (i == failing && c.cause == kRequired)
          Fields(cursor).SetFieldNull(kOrderId, record.data(), true);
        if (i % 3 == 0)
          builder.Add(record.data(), {{kOrderData, "blob " + std::to_string(i)}});
        else
          builder.Add(record.data());
      }
      if (extender) {
        extender->inserted = 0;
        extender->expireAt = c.cause == kDeadline ? failing : -1;
      }
      auto stream = AppendStream(builder);
      const auto* bytes = static_cast<const uint8_t*>(stream->Memory());
      const std::vector<uint8_t> sent(bytes, bytes + stream->Size());
      EXPECT_EQ(cursor->RecordInsertBatch(*stream), c.code);
      // The batch comes back as it was sent (no BLOB number, counter value or revision
      // of the undone store left in it), so that its caller can send its records again.
      EXPECT_TRUE(std::equal(sent.begin(), sent.end(), bytes)) << "the batch was rewritten";
      const std::string text = LastErrorText();
      EXPECT_NE(text.find(krBatchEntryInfo(failing)), std::string::npos) << text;
      // The entry's own message comes first, the tag after it.
      EXPECT_GT(text.find(krBatchEntryInfo(failing)), 0u) << text;
      if (c.cause == kKey || c.cause == kKeyBeforeALaterOne) {
        EXPECT_NE(text.find("Key: 2"), std::string::npos) << text;
      }
      if (extender) extender->expireAt = -1;
      EXPECT_EQ(State(), before);
    }
  }
  // The table still takes the batch once it is sound; the counter goes on from where it was.
  TBatchStreamBuilder builder(Fields(cursor));
  std::vector<uint8_t> record = Order(cursor, 50, "n50");
  builder.Add(record.data(), {{kOrderData, "fifty"}});
  auto stream = AppendStream(builder);
  ASSERT_EQ(cursor->RecordInsertBatch(*stream), 0) << LastErrorText();
  EXPECT_EQ(AsOrder(cursor, Find(cursor, 50).data()), (TOrder{50, "n50", before.counter + 1}));
}

// A batch runs the table's validations whatever the cursor's insert options say: a copy may
// keep the values it stores (no default or counter over them), but a record the validations
// refuse is never stored, by a batch of one or of several entries. A single insert follows
// the option.
TEST_F(BatchFailureTest, ABatchAlwaysRunsTheValidations) {
  const TTableState before = State();
  for (const char* validate : {"True", "False"}) {
    SCOPED_TRACE(validate);
    ASSERT_EQ(cursor->OptionSet(krOptionInsertValidate, validate), 0);
    for (const std::vector<int32_t>& ids :
         {std::vector<int32_t>{kMaxId + 1}, std::vector<int32_t>{1000, kMaxId + 1, 1001}}) {
      TBatchStreamBuilder builder(Fields(cursor));
      for (const int32_t id : ids) builder.Add(Order(cursor, id, "v").data());
      auto stream = AppendStream(builder);
      EXPECT_EQ(cursor->RecordInsertBatch(*stream), krErrMaximumValidity) << ids.size();
      EXPECT_EQ(State(), before);
    }
  }
  std::vector<uint8_t> record = Order(cursor, kMaxId + 1, "single");
  EXPECT_EQ(cursor->RecordInsert(0, record.data()), 0) << LastErrorText();
}

// Extenders hear of each record a batch stores as they hear of a single insert: the lock
// type, the record's buffer and, after the insert, its record number.
class TInsertArgsExtender : public TRecordingExtender {
 public:
  using TRecordingExtender::TRecordingExtender;
  std::vector<std::string> seen;
  int32_t Notify(TkrExtenderAction action, bool before, TkrExtenderArgs args) override {
    if (action != eaRecordInsert) return 0;
    std::string line = before ? "before" : "after";
    if (args.size() == 3 && args[0].kind == TkrExtenderArgKind::Integer &&
        args[1].kind == TkrExtenderArgKind::Pointer && args[2].kind == TkrExtenderArgKind::Int64)
      line += " " + std::to_string(IdOf(static_cast<const uint8_t*>(args[1].AsPointer())));
    else
      line += " wrong arguments";
    seen.push_back(line);
    return 0;
  }
  std::function<int32_t(const uint8_t*)> IdOf;
};

TEST_F(BatchFailureTest, ExtendersGetEachStoredRecordOfABatch) {
  auto* extender = new TInsertArgsExtender(cursor);
  extender->IdOf = [this](const uint8_t* record) { return AsOrder(cursor, record).id; };
  TBatchStreamBuilder builder(Fields(cursor));
  for (const int32_t id : {1000, 1001}) builder.Add(Order(cursor, id, "x").data());
  auto stream = AppendStream(builder);
  ASSERT_EQ(cursor->RecordInsertBatch(*stream), 0) << LastErrorText();
  EXPECT_EQ(extender->seen,
            (std::vector<std::string>{"before 1000", "after 1000", "before 1001", "after 1001"}));
  std::vector<uint8_t> record = Order(cursor, 1002, "y");
  extender->seen.clear();
  ASSERT_EQ(cursor->RecordInsert(0, record.data()), 0) << LastErrorText();
  EXPECT_EQ(extender->seen, (std::vector<std::string>{"before 1002", "after 1002"}));
  delete extender;
}

// A single insert that fails on its second index inside a user transaction takes its key
// out of the first index too; the transaction goes on and commits the others.
TEST_F(CursorTest, AnInsertUndoneInATransactionLeavesNoKeyInAnyIndex) {
  rtl::Owned<TkrServerDataDict> dictionary = OrdersDictionary();
  static_cast<TkrCompKeyDescriptor*>(
      dictionary->EnsureIndicesDescriptor()->AddIndex("ByName", 0, 0, "")->KeyDescriptor())
      ->AddKeyField(kOrderName);
  CreateTable("Unique", dictionary.get());
  TkrServerTableCursor* cursor = Open("Unique");
  ASSERT_NE(cursor, nullptr);
  auto insert = [&](int32_t id, const std::string& name) {
    std::vector<uint8_t> record = Order(cursor, id, name);
    return cursor->RecordInsert(0, record.data());
  };
  ASSERT_EQ(insert(1, "a"), 0);
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  EXPECT_EQ(insert(2, "a"), krErrKeyViolation);
  EXPECT_NE(LastErrorText().find("Index: \"ByName\""), std::string::npos) << LastErrorText();
  ASSERT_EQ(insert(3, "b"), 0);
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "in the transaction");
    EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 3}));
    ASSERT_EQ(cursor->SwitchToIndex("ByName", -1, false), 0);
    EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 3}));
    ASSERT_EQ(cursor->SwitchToIndex("ByID", -1, false), 0);
    std::vector<uint8_t> key = Order(cursor, 2);
    std::vector<uint8_t> record = NewRecord(cursor);
    EXPECT_NE(cursor->RecordGetForKey(1, 0, false, key.data(), record.data(), true, true), 0);
    if (!committed) {
      ASSERT_EQ(db->TransactionCommit(), 0);
    }
  }
  // The key 2 is free: the record goes in.
  EXPECT_EQ(insert(2, "c"), 0) << LastErrorText();
}

// A batch adds its keys to each index sorted as a whole; the indices come out as inserting
// the same records one by one leaves them. The names tell the sort's cases apart: equal in
// their first 16 characters and different after them, equal altogether (their records'
// order decides), of different lengths, null; the IDs are scattered and some negative.
// 3000 orders in a scrambled order of their IDs (-1000 to 1999), with names of every kind
// a name index sorts: long alike starts, one name many times, short ones, nulls.
std::vector<std::pair<int32_t, std::string>> ScrambledOrders() {
  std::vector<std::pair<int32_t, std::string>> rows;
  for (int32_t i = 0; i < 3000; ++i) {
    const int32_t id = (i * 7919) % 3000 - 1000;
    std::string name;
    switch (i % 6) {
      case 0:
        name = "sixteen letters." + std::to_string(i % 7);
        break;
      case 1:
        name = "sixteen letters." + std::to_string(i % 11) + "x";
        break;
      case 2:
        name = "same";
        break;
      case 3:
        name = std::string(static_cast<size_t>(i % 20 + 1), 'a' + static_cast<char>(i % 3));
        break;
      case 4:
        break;  // null
      default:
        name = std::to_string(i);
        break;
    }
    rows.emplace_back(id, name);
  }
  return rows;
}

TEST_F(CursorTest, ABatchLeavesTheIndicesThatInsertsOneByOneLeave) {
  const std::vector<std::pair<int32_t, std::string>> rows = ScrambledOrders();
  for (const bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "inside a transaction" : "a transaction of its own");
    const std::string suffix = inTransaction ? "T" : "";
    CreateTable("OneByOne" + suffix, TwoIndexDictionary().get());
    CreateTable("Batch" + suffix, TwoIndexDictionary().get());
    TkrServerTableCursor* single = Open("OneByOne" + suffix);
    TkrServerTableCursor* batch = Open("Batch" + suffix);
    ASSERT_TRUE(single && batch);
    TBatchStreamBuilder builder(Fields(batch));
    // One transaction for the single inserts: a commit each would make the test slow.
    ASSERT_EQ(db->TransactionStart(false, false), 0);
    for (const auto& [id, name] : rows) {
      std::vector<uint8_t> record = Order(single, id, name);
      ASSERT_EQ(single->RecordInsert(0, record.data()), 0) << LastErrorText();
      builder.Add(record.data());
    }
    ASSERT_EQ(db->TransactionCommit(), 0);
    auto stream = AppendStream(builder);
    if (inTransaction) {
      ASSERT_EQ(db->TransactionStart(false, false), 0);
    }
    ASSERT_EQ(batch->RecordInsertBatch(*stream), 0) << LastErrorText();
    if (inTransaction) {
      ASSERT_EQ(db->TransactionCommit(), 0);
    }
    for (const char* index : {"ByID", "ByName"}) {
      SCOPED_TRACE(index);
      ASSERT_EQ(single->SwitchToIndex(index, -1, false), 0);
      ASSERT_EQ(batch->SwitchToIndex(index, -1, false), 0);
      const std::vector<int32_t> ids = Ids(single);
      EXPECT_EQ(ids.size(), rows.size());
      EXPECT_EQ(Ids(batch), ids);
      EXPECT_TRUE(Entries(batch, index) == Entries(single, index));
    }
  }
}

// Batches of every size one after the other through one thread (which keeps the keys'
// memory from one batch to the next), batches refused for a duplicate among them, leave the
// indices that the same records inserted one by one leave.
TEST_F(CursorTest, BatchesOfChangingSizesThroughOneCursorLeaveTheSameIndices) {
  const std::vector<std::pair<int32_t, std::string>> rows = ScrambledOrders();
  const size_t sizes[] = {1700, 3, 600, 1, 2, 694};
  for (const bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "inside a transaction" : "a transaction of each batch");
    const std::string suffix = inTransaction ? "T" : "";
    CreateTable("Single" + suffix, TwoIndexDictionary().get());
    CreateTable("Batches" + suffix, TwoIndexDictionary().get());
    TkrServerTableCursor* single = Open("Single" + suffix);
    TkrServerTableCursor* batches = Open("Batches" + suffix);
    ASSERT_TRUE(single && batches);
    ASSERT_EQ(db->TransactionStart(false, false), 0);
    for (const auto& [id, name] : rows) {
      std::vector<uint8_t> record = Order(single, id, name);
      ASSERT_EQ(single->RecordInsert(0, record.data()), 0) << LastErrorText();
    }
    ASSERT_EQ(db->TransactionCommit(), 0);
    if (inTransaction) {
      ASSERT_EQ(db->TransactionStart(false, false), 0);
    }
    size_t from = 0;
    for (const size_t size : sizes) {
      SCOPED_TRACE(testing::Message() << "batch of " << size << " from " << from);
      // Before each batch of its own transaction, the same records with one more repeating
      // the ID of the batch's first record: refused whole, naming that entry.
      TBatchStreamBuilder refused(Fields(batches));
      TBatchStreamBuilder builder(Fields(batches));
      for (size_t r = from; r < from + size; ++r) {
        std::vector<uint8_t> record = Order(batches, rows[r].first, rows[r].second);
        refused.Add(record.data());
        builder.Add(record.data());
      }
      if (!inTransaction) {
        std::vector<uint8_t> duplicate = Order(batches, rows[from].first, "again");
        refused.Add(duplicate.data());
        EXPECT_EQ(batches->RecordInsertBatch(*AppendStream(refused)), krErrKeyViolation);
        EXPECT_NE(LastErrorText().find(krBatchEntryInfo(static_cast<int32_t>(size))),
                  std::string::npos)
            << LastErrorText();
      }
      ASSERT_EQ(batches->RecordInsertBatch(*AppendStream(builder)), 0) << LastErrorText();
      from += size;
    }
    ASSERT_EQ(from, rows.size());
    if (inTransaction) {
      ASSERT_EQ(db->TransactionCommit(), 0);
    }
    for (const char* index : {"ByID", "ByName"}) {
      SCOPED_TRACE(index);
      ASSERT_EQ(single->SwitchToIndex(index, -1, false), 0);
      ASSERT_EQ(batches->SwitchToIndex(index, -1, false), 0);
      EXPECT_EQ(Ids(batches), Ids(single));
      EXPECT_TRUE(Entries(batches, index) == Entries(single, index));
    }
  }
}

// ---- A whole table copied ----------------------------------------------------------------

class TableCopyTest : public CursorTest {
 protected:
  // The source filled with the records, IDs in a scattered order, names with duplicates,
  // BLOBs on every tenth of a few sizes (one larger than a block).
  void FillSource(int32_t records) {
    constexpr int32_t kPerBatch = 10000;
    CreateTable("Source", TwoIndexDictionary().get());
    CreateTable("Target", TwoIndexDictionary().get());
    source = Open("Source");
    target = Open("Target");
    ASSERT_TRUE(source && target);
    for (int32_t first = 0; first < records; first += kPerBatch) {
      TBatchStreamBuilder builder(Fields(source));
      for (int32_t i = first; i < std::min(first + kPerBatch, records); ++i) {
        const int32_t id = static_cast<int32_t>((static_cast<int64_t>(i) * 7919) % records) + 1;
        std::vector<uint8_t> record = Order(source, id, "name " + std::to_string(id % 997));
        if (id % 10 == 0)
          builder.Add(
              record.data(),
              {{kOrderData, std::string(static_cast<size_t>(id % 30 == 0 ? 5000 : id % 97 + 1),
                                        static_cast<char>('a' + id % 26))}});
        else
          builder.Add(record.data());
      }
      auto stream = AppendStream(builder);
      ASSERT_EQ(source->RecordInsertBatch(*stream), 0) << LastErrorText();
    }
    ASSERT_EQ(Count(source), static_cast<uint32_t>(records));
  }

  // Every record out of the source in batches of batchBytes and into the target. Out in the
  // order of the records, so that the new table's records follow each other as the old
  // one's do and equal names stay in the same order in "ByName".
  void Copy(uint32_t batchBytes) {
    ASSERT_EQ(source->SwitchToIndex("", -1, false), 0);
    ASSERT_EQ(source->SetToBegin(), 0);
    TkrMemoryStream stream;
    int32_t batches = 0;
    for (;;) {
      ASSERT_EQ(source->RecordGetBatchEx(batchBytes, krBatchOption(gboBlobs), stream, -1, true), 0);
      ASSERT_EQ(target->RecordInsertBatch(stream), 0)
          << "batch " << batches << ": " << LastErrorText();
      ++batches;
      const int32_t status = rtl::GetI32(static_cast<const uint8_t*>(stream.Memory()) + krrbStatus);
      if (status != 0) {
        ASSERT_EQ(status, krErrEof);
        break;
      }
    }
    EXPECT_GT(batches, 1);
  }

  // The same records and BLOBs in the order of either index.
  void ExpectTheSameTables(int32_t records) {
    EXPECT_EQ(Count(target), static_cast<uint32_t>(records));
    for (const char* index : {"ByID", "ByName"}) {
      SCOPED_TRACE(index);
      const std::vector<uint8_t> from = Entries(source, index);
      EXPECT_TRUE(from == Entries(target, index));
      EXPECT_GT(from.size(), static_cast<size_t>(records) * 40);
    }
  }

  TkrServerTableCursor* source = nullptr;
  TkrServerTableCursor* target = nullptr;
};

// 100,000 records, each batch a transaction of its own.
TEST_F(TableCopyTest, CopyThroughBatchesKeepsRecordsKeysAndBlobs) {
  constexpr int32_t kRecords = 100000;
  ASSERT_NO_FATAL_FAILURE(FillSource(kRecords));
  ASSERT_NO_FATAL_FAILURE(Copy(1 << 20));
  ExpectTheSameTables(kRecords);
  uint32_t counter = 0;
  ASSERT_EQ(target->AutoIncGet(counter), 0);
  EXPECT_EQ(counter, 0u);  // every record came with its value
}

// The copy as the repair runs it: one transaction, each batch a nested level inside it,
// through a cache of 1 MB, so that the new table's blocks outgrow the cache many times over
// and the trim meets versions of earlier batches under the current batch's ones.
TEST_F(TableCopyTest, CopyInOneTransactionLargerThanTheCacheKeepsEveryRecord) {
  constexpr int32_t kRecords = 20000;
  ASSERT_NO_FATAL_FAILURE(FillSource(kRecords));
  s.engine->BufferManager()->SetMaxRAM(1);
  target->ForceNestedTransactions();
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  ASSERT_NO_FATAL_FAILURE(Copy(64 << 10));
  ExpectTheSameTables(kRecords);  // as the transaction sees them
  ASSERT_EQ(db->TransactionCommit(), 0) << LastErrorText();
  ExpectTheSameTables(kRecords);
  s.engine->BufferManager()->CheckInvariants();
}

// Read out in the records' order (their BLOBs with them) through a cache a little smaller
// than the table, right after the table was filled: what the cache lost during the fill
// comes from the file, and no more. Had the blocks the reader brings in gone first in the
// cache's order, each would have pushed out the block just ahead of the reader, and the
// whole table would come from the file, on every pass. (A table of less than a quarter of
// the cache comes in as ordinary reads bring it.)
TEST_F(TableCopyTest, ReadingInRecordOrderKeepsWhatTheCacheHoldsAheadOfTheReader) {
  TkrBufferManager& cache = *s.engine->BufferManager();
  cache.SetMaxRAM(5);
  ASSERT_NO_FATAL_FAILURE(FillSource(20000));
  const uint64_t fileBlocks =
      std::filesystem::file_size(std::filesystem::path(data.Path()) / "Source.kr1") / 4096;
  ASSERT_GT(fileBlocks * 4096, uint64_t{5} << 20);
  auto pass = [&] {
    const uint64_t before = cache.BlocksRead.load();
    EXPECT_EQ(source->SwitchToIndex("", -1, false), 0);
    EXPECT_EQ(source->SetToBegin(), 0);
    TkrMemoryStream stream;
    for (int32_t status = 0; status == 0;) {
      EXPECT_EQ(source->RecordGetBatchEx(256 << 10, krBatchOption(gboBlobs), stream, -1, true), 0);
      status = rtl::GetI32(static_cast<const uint8_t*>(stream.Memory()) + krrbStatus);
    }
    return cache.BlocksRead.load() - before;
  };
  for (int i = 0; i < 2; ++i) EXPECT_LT(pass(), fileBlocks / 2) << "pass " << i;
  cache.CheckInvariants();
}

// What the blocks of a table file hold: the blocks the header counts and those the file has,
// the freed ones (and free-block maps), and per index number the keys of each leaf.
struct TFileBlocks {
  uint32_t inUse = 0, inFile = 0, free = 0;
  std::map<int, std::vector<int>> leafKeys;
};

// An index block's key count, kind and index number (the block layout's names clash with
// the batch layout's here).
constexpr size_t kIndexBlockCount = 34, kIndexBlockKind = 36, kIndexBlockNumber = 37;
constexpr uint8_t kIndexLeaf = 2;

TFileBlocks ReadFileBlocks(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  constexpr size_t kBlock = 4096;
  TFileBlocks blocks;
  if (bytes.size() < kBlock) return blocks;
  blocks.inUse = rtl::GetU32(bytes.data() + krfhBlocksInUse);
  blocks.inFile = static_cast<uint32_t>(bytes.size() / kBlock);
  for (size_t at = 0; at + kBlock <= bytes.size(); at += kBlock) {
    const uint8_t* b = bytes.data() + at;
    const std::string tag(reinterpret_cast<const char*>(b + krbhSignature), 4);
    if (tag == "DEAD" || tag == "FBMH") ++blocks.free;
    if (tag == "KRIH" && b[kIndexBlockKind] == kIndexLeaf)
      blocks.leafKeys[b[kIndexBlockNumber]].push_back(rtl::GetU16(b + kIndexBlockCount));
  }
  return blocks;
}

// The rebuild as the repair runs it (one transaction, a nested level a batch, the held-back
// keys of "ByName" put in every few batches) leaves a file no larger than its source, with
// no free block and full index leaves, whose records and indices then take inserts,
// changes and deletes like any table's: every record read back through either index as a
// model of the changes has it.
TEST_F(TableCopyTest, ARebuiltTableIsNoLargerThanItsSourceAndTakesChanges) {
  constexpr int32_t kRecords = 60000;
  ASSERT_NO_FATAL_FAILURE(FillSource(kRecords));
  const size_t limit = TkrServerTransaction::DeferredKeysLimit;
  TkrServerTransaction::DeferredKeysLimit = 256 << 10;
  target->ForceNestedTransactions();
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  Copy(256 << 10);
  const int32_t committed = db->TransactionCommit();
  TkrServerTransaction::DeferredKeysLimit = limit;
  ASSERT_EQ(committed, 0) << LastErrorText();
  ExpectTheSameTables(kRecords);
  const std::filesystem::path folder(data.Path());
  EXPECT_LE(std::filesystem::file_size(folder / "Target.kr1"),
            std::filesystem::file_size(folder / "Source.kr1"));
  // Compact: no block left free in the new file, and every index's leaves full but the last
  // of each (the keys of scattered IDs and of names arrive out of order batch by batch).
  const TFileBlocks built = ReadFileBlocks(folder / "Target.kr1");
  EXPECT_EQ(built.inFile, built.inUse);
  EXPECT_EQ(built.free, 0u);
  EXPECT_EQ(built.leafKeys.size(), 3u);  // the sequential index, "ByID", "ByName"
  for (const auto& [index, keys] : built.leafKeys) {
    SCOPED_TRACE(testing::Message() << "index " << index);
    const int full = *std::max_element(keys.begin(), keys.end());
    EXPECT_LE(std::count_if(keys.begin(), keys.end(), [&](int n) { return n < full; }), 1);
  }

  std::map<int32_t, std::string> model;
  for (const TOrder& o : All(source)) model[o.id] = o.name;
  ASSERT_EQ(model.size(), static_cast<size_t>(kRecords));
  // In one transaction: the index blocks split and merge alike, without a commit each.
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  for (int32_t id = 3; id <= kRecords; id += 23) {
    Find(target, id);
    ASSERT_EQ(target->RecordDelete(nullptr), 0) << id << ": " << LastErrorText();
    model.erase(id);
  }
  for (int32_t id = 5; id <= kRecords; id += 31) {
    if (!model.contains(id)) continue;
    const std::string name = "renamed " + std::to_string(id % 331);
    Find(target, id);
    ASSERT_EQ(target->RecordModify(Order(target, id, name).data(), true), 0)
        << id << ": " << LastErrorText();
    model[id] = name;
  }
  for (int32_t id = 10; id <= kRecords + 1000; id += id < kRecords ? 23 : 1) {
    if (model.contains(id)) continue;
    const std::string name = "new " + std::to_string(id % 113);
    ASSERT_EQ(target->RecordInsert(0, Order(target, id, name).data()), 0)
        << id << ": " << LastErrorText();
    model[id] = name;
  }
  ASSERT_EQ(db->TransactionCommit(), 0) << LastErrorText();
  const auto names = [](const std::vector<TOrder>& orders) {
    std::vector<std::pair<int32_t, std::string>> out;
    for (const TOrder& o : orders) out.emplace_back(o.id, o.name);
    return out;
  };
  EXPECT_EQ(Count(target), static_cast<uint32_t>(model.size()));
  const std::vector<std::pair<int32_t, std::string>> expected(model.begin(), model.end());
  EXPECT_EQ(names(All(target)), expected);
  ASSERT_EQ(target->SwitchToIndex("ByName", -1, false), 0);
  std::vector<std::pair<int32_t, std::string>> byName = names(All(target));
  ASSERT_EQ(target->SwitchToIndex("ByID", -1, false), 0);
  EXPECT_TRUE(std::is_sorted(byName.begin(), byName.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; }));
  std::sort(byName.begin(), byName.end());
  EXPECT_EQ(byName, expected);
}

// ---- Keys held back by a copy in one transaction -------------------------------------------

// Inside a transaction of the caller's, with each batch a nested level, a batch holds back
// the keys of the indices that refuse none ("ByName") until the transaction next touches
// the table or commits. Whatever is held back, and however often the held-back keys are put
// in (a limit of a few KiB puts them in after every batch), every step answers as it does
// when each batch puts all its keys in at once, and both indices hold the same entries.
class DeferredKeysCopyTest : public CursorTest {
 protected:
  void TearDown() override {
    TkrServerTransaction::DeferIndexKeys = true;
    TkrServerTransaction::DeferredKeysLimit = kLimit;
    TkrDeferredTableKeys::HoldUniqueKeys = true;
    TkrDeferredTableKeys::FirstFilterKeys = kFilterKeys;
    s.engine->BufferManager()->SetTempStorageSize(0);
    CursorTest::TearDown();
  }

  // The held-back keys' settings of one way of running a copy.
  struct TSettings {
    bool defer = true;
    size_t limit = kLimit;
    uint64_t storageMB = 0;  // the temporary storage of the cache (0: none)
    bool holdUnique = true;
    size_t filterKeys = kFilterKeys;
    void Apply(TkrBufferManager& cache) const {
      TkrServerTransaction::DeferIndexKeys = defer;
      TkrServerTransaction::DeferredKeysLimit = limit;
      TkrDeferredTableKeys::HoldUniqueKeys = holdUnique;
      TkrDeferredTableKeys::FirstFilterKeys = filterKeys;
      cache.SetTempStorageSize(storageMB);
    }
  };

  // A batch's answer, without the table's file and the stored record's reference: where
  // the record lies depends on when the index blocks between the record blocks were taken.
  static std::string Answer(TkrServerTableCursor* target, TkrMemoryStream& stream) {
    const int32_t rc = target->RecordInsertBatch(stream);
    const std::string text =
        std::regex_replace(LastErrorText(), std::regex("File: [^\\r]*|RefNr: [0-9]*"), "");
    return std::to_string(rc) + (rc != 0 ? " " + text : "");
  }

  // Whether keys of the index wait for the target's table.
  static bool Waiting(TkrServerTableCursor* target, const std::string& index) {
    const TkrDeferredTableKeys* keys = target->Transaction()->FindDeferredKeys(target->Table());
    const int32_t number =
        target->Table()->IndicesEngine->IndicesDescriptor->IndexNumberByName(index);
    return keys && keys->WaitingRuns(number) > 0;
  }

  // Every step's answer, and both indices' entries inside the transaction and after it.
  struct TOutcome {
    std::vector<std::string> answers;
    std::vector<uint8_t> byIdInside, byNameInside, byId, byName;
    // Every held-back key waited in the temporary storage at some point (none in memory).
    bool allInStorage = false;
    // Keys of the unique "ByID" waited at some point.
    bool byIdHeld = false;
  };

  // The source's records in batches of about 16 KiB: IDs ascending or scattered, names with
  // many duplicates, a BLOB on every tenth.
  std::vector<std::vector<uint8_t>> SourceBatches(bool ascending) {
    constexpr int32_t kRecords = 6000;
    const std::string name = std::string("Source") + (ascending ? "A" : "S");
    CreateTable(name, TwoIndexDictionary().get());
    TkrServerTableCursor* source = Open(name);
    EXPECT_NE(source, nullptr);
    TBatchStreamBuilder builder(Fields(source));
    for (int32_t i = 0; i < kRecords; ++i) {
      const int32_t id = ascending ? i + 1 : (i * 7919) % kRecords + 1;
      std::vector<uint8_t> record = Order(source, id, "name " + std::to_string(id % 97));
      if (id % 10 == 0)
        builder.Add(record.data(),
                    {{kOrderData, std::string(static_cast<size_t>(id % 50 + 1), 'b')}});
      else
        builder.Add(record.data());
    }
    auto stream = AppendStream(builder);
    EXPECT_EQ(source->RecordInsertBatch(*stream), 0) << LastErrorText();
    EXPECT_EQ(source->SetToBegin(), 0);
    std::vector<std::vector<uint8_t>> batches;
    TkrMemoryStream batch;
    for (;;) {
      EXPECT_EQ(source->RecordGetBatchEx(16 << 10, krBatchOption(gboBlobs), batch, -1, true), 0);
      const auto* p = static_cast<const uint8_t*>(batch.Memory());
      batches.emplace_back(p, p + batch.Size());
      const int32_t status = rtl::GetI32(p + krrbStatus);
      if (status != 0) break;
    }
    EXPECT_GT(batches.size(), 12u);
    return batches;
  }

  // The copy: a third of the way a batch sent again (its first entry's ID is taken), half
  // way a batch in a nested level of the caller's that is rolled back and then stored
  // again, two thirds of the way both indices read, and the commit.
  TOutcome Copy(const std::vector<std::vector<uint8_t>>& batches, const std::string& name) {
    TOutcome outcome;
    CreateTable(name, TwoIndexDictionary().get());
    TkrServerTableCursor* target = Open(name);
    EXPECT_NE(target, nullptr);
    target->ForceNestedTransactions();
    auto insert = [&](const std::vector<uint8_t>& bytes) {
      TkrMemoryStream stream;
      stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
      outcome.answers.push_back(Answer(target, stream));
      outcome.byIdHeld = outcome.byIdHeld || Waiting(target, "ByID");
    };
    EXPECT_EQ(db->TransactionStart(false, false), 0);
    const size_t n = batches.size();
    bool heldBack = false;
    for (size_t i = 0; i < n; ++i) {
      if (i == n / 3) insert(batches[0]);
      if (i == n / 2) {
        EXPECT_EQ(db->TransactionStart(false, false), 0);
        insert(batches[i]);
        EXPECT_EQ(db->TransactionRollback(), 0);
      }
      if (i == 2 * n / 3) {
        outcome.byIdInside = Entries(target, "ByID");
        outcome.byNameInside = Entries(target, "ByName");
      }
      insert(batches[i]);
      const TkrDeferredTableKeys* keys = target->Transaction()->FindDeferredKeys(target->Table());
      heldBack = heldBack || (keys && keys->HasPending());
      outcome.allInStorage =
          outcome.allInStorage || (keys && keys->HasPending() && keys->PendingBytes() == 0);
    }
    if (!TkrServerTransaction::DeferIndexKeys)
      EXPECT_FALSE(heldBack);
    else if (TkrServerTransaction::DeferredKeysLimit >= (64 << 10))
      EXPECT_TRUE(heldBack);
    outcome.answers.push_back(std::to_string(db->TransactionCommit()));
    outcome.byId = Entries(target, "ByID");
    outcome.byName = Entries(target, "ByName");
    EXPECT_EQ(Count(target), 6000u);
    return outcome;
  }

  static constexpr size_t kLimit = size_t{64} << 20;
  static inline const size_t kFilterKeys = TkrDeferredTableKeys::FirstFilterKeys;
};

TEST_F(DeferredKeysCopyTest, HeldBackKeysLeaveTheSameAnswersAndIndices) {
  struct TVariant {
    const char* what;
    TSettings settings;
  };
  const TVariant variants[] = {
      {"every batch's keys at once", {.defer = false}},
      {"held back to the commit", {}},
      {"put in after every batch", {.limit = 4 << 10}},
      {"put in every few batches", {.limit = 64 << 10}},
      // Over the limit they wait in the storage and go in at the next access and the commit.
      {"moved to the temporary storage every few batches", {.limit = 64 << 10, .storageMB = 64}},
      // A run a 64 KiB image at least: 1 MiB is full after a few, the rest are put in.
      {"moved to the temporary storage until it is full", {.limit = 4 << 10, .storageMB = 1}},
      {"the unique index's keys put in by each batch", {.holdUnique = false}},
      // A filter that grows from 16 keys, and lets many keys pass while it is small: the
      // runs, in memory and in the storage, are searched for them.
      {"the unique index's keys behind a small filter", {.filterKeys = 16}},
      {"the unique index's keys behind a small filter in the temporary storage",
       {.limit = 16 << 10, .storageMB = 64, .filterKeys = 16}},
  };
  for (const bool ascending : {false, true}) {
    SCOPED_TRACE(ascending ? "IDs ascending" : "IDs scattered");
    const std::vector<std::vector<uint8_t>> batches = SourceBatches(ascending);
    std::optional<TOutcome> expected;
    int32_t run = 0;
    for (const TVariant& v : variants) {
      SCOPED_TRACE(v.what);
      v.settings.Apply(*s.engine->BufferManager());
      const TOutcome outcome =
          Copy(batches, std::string("Target") + (ascending ? "A" : "S") + std::to_string(run++));
      if (!expected) {
        expected = outcome;
        // The batch sent again fails at its first entry for the ID "ByID" holds.
        const auto failed = std::find_if(outcome.answers.begin(), outcome.answers.end(),
                                         [](const std::string& a) { return a != "0"; });
        ASSERT_NE(failed, outcome.answers.end());
        EXPECT_EQ(failed->rfind(std::to_string(krErrKeyViolation) + " ", 0), 0u) << *failed;
        EXPECT_NE(failed->find(krBatchEntryInfo(0)), std::string::npos) << *failed;
        EXPECT_EQ(std::count(outcome.answers.begin(), outcome.answers.end(), "0"),
                  static_cast<ptrdiff_t>(outcome.answers.size() - 1));
        EXPECT_LT(outcome.byNameInside.size(), outcome.byName.size());
        continue;
      }
      EXPECT_EQ(outcome.allInStorage, v.settings.storageMB > 0);
      // (Put in after every batch, the keys no longer wait for "ByID" once some went in.)
      EXPECT_EQ(outcome.byIdHeld, v.settings.holdUnique &&
                                      (v.settings.limit >= (64 << 10) || v.settings.storageMB > 0));
      EXPECT_EQ(outcome.answers, expected->answers);
      EXPECT_TRUE(outcome.byIdInside == expected->byIdInside);
      EXPECT_TRUE(outcome.byNameInside == expected->byNameInside);
      EXPECT_TRUE(outcome.byId == expected->byId);
      EXPECT_TRUE(outcome.byName == expected->byName);
    }
  }
}

// A rolled-back transaction takes the held-back keys with its records: the table is empty
// in both indices, and the same records go in again.
TEST_F(DeferredKeysCopyTest, ARollbackDropsTheHeldBackKeys) {
  const std::vector<std::vector<uint8_t>> batches = SourceBatches(false);
  CreateTable("Target", TwoIndexDictionary().get());
  TkrServerTableCursor* target = Open("Target");
  ASSERT_NE(target, nullptr);
  target->ForceNestedTransactions();
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  for (size_t i = 0; i < 3; ++i) {
    TkrMemoryStream stream;
    stream.WriteBuffer(batches[i].data(), static_cast<int64_t>(batches[i].size()));
    ASSERT_EQ(target->RecordInsertBatch(stream), 0) << LastErrorText();
  }
  const TkrDeferredTableKeys* keys = target->Transaction()->FindDeferredKeys(target->Table());
  ASSERT_TRUE(keys && keys->HasPending());
  ASSERT_EQ(db->TransactionRollback(), 0);
  EXPECT_EQ(Count(target), 0u);
  ASSERT_EQ(target->SwitchToIndex("ByName", -1, false), 0);
  EXPECT_TRUE(All(target).empty());
  ASSERT_EQ(target->SwitchToIndex("ByID", -1, false), 0);
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  for (const std::vector<uint8_t>& batch : batches) {
    TkrMemoryStream stream;
    stream.WriteBuffer(batch.data(), static_cast<int64_t>(batch.size()));
    ASSERT_EQ(target->RecordInsertBatch(stream), 0) << LastErrorText();
  }
  ASSERT_EQ(db->TransactionCommit(), 0) << LastErrorText();
  EXPECT_EQ(Count(target), 6000u);
  ASSERT_EQ(target->SwitchToIndex("ByName", -1, false), 0);
  const std::vector<TOrder> byName = All(target);
  EXPECT_EQ(byName.size(), 6000u);
  EXPECT_TRUE(std::is_sorted(byName.begin(), byName.end(),
                             [](const TOrder& a, const TOrder& b) { return a.name < b.name; }));
}

// Held-back keys put in by a read inside a nested level of the caller's wait again when
// that level is rolled back (its blocks, and so those keys, are gone while the records
// stay); a single insert afterwards puts them in first, and the commit keeps every key.
TEST_F(DeferredKeysCopyTest, KeysPutInByALevelRolledBackWaitAgain) {
  const std::vector<std::vector<uint8_t>> batches = SourceBatches(false);
  CreateTable("Target", TwoIndexDictionary().get());
  TkrServerTableCursor* target = Open("Target");
  ASSERT_NE(target, nullptr);
  target->ForceNestedTransactions();
  auto pending = [&] {
    const TkrDeferredTableKeys* keys = target->Transaction()->FindDeferredKeys(target->Table());
    return keys && keys->HasPending();
  };
  auto byName = [&] {
    EXPECT_EQ(target->SwitchToIndex("ByName", -1, false), 0);
    std::vector<TOrder> all = All(target);
    EXPECT_EQ(target->SwitchToIndex("ByID", -1, false), 0);
    return all;
  };
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  for (size_t i = 0; i < 4; ++i) {
    TkrMemoryStream stream;
    stream.WriteBuffer(batches[i].data(), static_cast<int64_t>(batches[i].size()));
    ASSERT_EQ(target->RecordInsertBatch(stream), 0) << LastErrorText();
  }
  ASSERT_TRUE(pending());
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  const size_t stored = byName().size();
  EXPECT_GT(stored, 1000u);
  EXPECT_FALSE(pending());
  ASSERT_EQ(db->TransactionRollback(), 0);
  EXPECT_TRUE(pending());
  std::vector<uint8_t> record = Order(target, 888888, "a single one");
  ASSERT_EQ(target->RecordInsert(0, record.data()), 0) << LastErrorText();
  EXPECT_FALSE(pending());
  const std::vector<TOrder> inside = byName();
  ASSERT_EQ(db->TransactionCommit(), 0) << LastErrorText();
  const std::vector<TOrder> after = byName();
  EXPECT_EQ(after.size(), stored + 1);
  EXPECT_EQ(Count(target), stored + 1);
  EXPECT_EQ(after, inside);
  EXPECT_TRUE(std::is_sorted(after.begin(), after.end(),
                             [](const TOrder& a, const TOrder& b) { return a.name < b.name; }));
}

// A batch that repeats a key a unique index is to hold, one waiting from a batch before it
// (in memory or in the temporary storage) or one of its own, fails as it fails where the
// index holds every key already: the same answer naming the same entry, and the same
// indices after the commit; so does one repeating a key that a read in a nested level put
// in and the level's rollback made wait again. Over "ByNameID" (a name the same for every record,
// then the ID) the keys' first bytes tell them not apart: the filter lets every key pass, and after
// a few thousand searches of the runs the index takes its keys as they come.
TEST_F(DeferredKeysCopyTest, ARepeatedUniqueKeyFailsTheBatchAtItsEntryHeldOrNot) {
  const auto dictionary = [] {
    rtl::Owned<TkrServerDataDict> orders = TwoIndexDictionary();
    auto* key = static_cast<TkrCompKeyDescriptor*>(orders->EnsureIndicesDescriptor()
                                                       ->AddIndexAllowDups("ByNameID", 0, false, "")
                                                       ->KeyDescriptor());
    key->AddKeyField(kOrderName);
    key->AddKeyField(kOrderId);
    return orders;
  };
  // Batches of IDs: 40 of 150 scattered IDs each, then one repeating an ID of the first
  // batch at its entry 7 (or its own entry 3 at entry 9), and one more. (A failed batch
  // puts every key waiting in: the keys of the batches after it no longer wait.)
  std::vector<std::vector<int32_t>> firstBatches;
  for (int32_t b = 0; b < 40; ++b) {
    std::vector<int32_t>& ids = firstBatches.emplace_back();
    for (int32_t i = 0; i < 150; ++i) ids.push_back(b * 150 + (i * 37) % 150 + 1);
  }
  std::vector<int32_t> repeatsHeld, repeatsOwn, last;
  for (int32_t i = 0; i < 20; ++i) {
    repeatsHeld.push_back(i == 7 ? firstBatches[0][5] : 10001 + i);
    repeatsOwn.push_back(i == 9 ? 10103 : 10100 + i);
    last.push_back(10200 + i);
  }
  std::vector<std::vector<int32_t>> batches;

  struct TOutcome {
    std::vector<std::string> answers;
    std::vector<uint8_t> byId, byNameId;
    bool byIdHeld = false, byNameIdHeld = false, byNameIdHeldAtEnd = false;
  };
  // Before the batch that repeats a key, a nested level reads the table (every key waiting
  // goes in) and is rolled back (they wait again).
  bool readInALevelRolledBack = false;
  const auto copy = [&](const std::string& name) {
    TOutcome outcome;
    CreateTable(name, dictionary().get());
    TkrServerTableCursor* target = Open(name);
    EXPECT_NE(target, nullptr);
    target->ForceNestedTransactions();
    EXPECT_EQ(db->TransactionStart(false, false), 0);
    for (const std::vector<int32_t>& ids : batches) {
      // Past the first batches each record has a name of its own: "ByID" alone sees the
      // repeated ID.
      const bool first = &ids < &batches[40];
      if (&ids == &batches[40] && readInALevelRolledBack) {
        EXPECT_EQ(db->TransactionStart(false, false), 0);
        EXPECT_EQ(Entries(target, "ByID").empty(), false);
        EXPECT_FALSE(Waiting(target, "ByID"));
        EXPECT_EQ(db->TransactionRollback(), 0);
      }
      TBatchStreamBuilder builder(Fields(target));
      for (size_t i = 0; i < ids.size(); ++i)
        builder.Add(
            Order(target, ids[i], first ? "the same name" : "name " + std::to_string(i)).data());
      outcome.answers.push_back(Answer(target, *AppendStream(builder)));
      outcome.byIdHeld = outcome.byIdHeld || Waiting(target, "ByID");
      outcome.byNameIdHeld = outcome.byNameIdHeld || Waiting(target, "ByNameID");
      if (&ids == &batches[39]) outcome.byNameIdHeldAtEnd = Waiting(target, "ByNameID");
    }
    outcome.answers.push_back(std::to_string(db->TransactionCommit()));
    outcome.byId = Entries(target, "ByID");
    outcome.byNameId = Entries(target, "ByNameID");
    EXPECT_EQ(Count(target), 40u * 150u + 20u);
    return outcome;
  };

  struct TVariant {
    const char* what;
    TSettings settings;
  };
  const TVariant variants[] = {
      {"put in by each batch", {.holdUnique = false}},
      {"held in memory", {}},
      {"held in the temporary storage behind a small filter",
       {.limit = 16 << 10, .storageMB = 64, .filterKeys = 16}},
  };
  int32_t run = 0;
  for (const int way : {0, 1, 2}) {
    const bool own = way == 1;
    readInALevelRolledBack = way == 2;
    SCOPED_TRACE(own                      ? "a key the batch repeats"
                 : readInALevelRolledBack ? "a key put in by a level rolled back since"
                                          : "a key waiting from a batch before");
    batches = firstBatches;
    batches.push_back(own ? repeatsOwn : repeatsHeld);
    batches.push_back(last);
    std::optional<TOutcome> expected;
    for (const TVariant& v : variants) {
      SCOPED_TRACE(v.what);
      v.settings.Apply(*s.engine->BufferManager());
      const TOutcome outcome = copy("Repeat" + std::to_string(run++));
      EXPECT_EQ(outcome.byIdHeld, v.settings.holdUnique);
      EXPECT_EQ(outcome.byNameIdHeld, v.settings.holdUnique);
      EXPECT_FALSE(outcome.byNameIdHeldAtEnd);
      if (!expected) {
        expected = outcome;
        ASSERT_EQ(outcome.answers.size(), batches.size() + 1);
        for (size_t b = 0; b < outcome.answers.size(); ++b) {
          const std::string& answer = outcome.answers[b];
          if (b != 40) {
            EXPECT_EQ(answer, "0") << b;
            continue;
          }
          EXPECT_EQ(answer.rfind(std::to_string(krErrKeyViolation) + " ", 0), 0u) << answer;
          EXPECT_NE(answer.find(krBatchEntryInfo(own ? 9 : 7)), std::string::npos) << answer;
        }
        continue;
      }
      EXPECT_EQ(outcome.answers, expected->answers);
      EXPECT_TRUE(outcome.byId == expected->byId);
      EXPECT_TRUE(outcome.byNameId == expected->byNameId);
    }
  }
}

}  // namespace
}  // namespace krtest
