// Table cursors driven as a client drives them: a started engine, a session, a database
// on a folder, and tables of "Orders" records (an ID with a unique index, a name, a BLOB
// and an auto-increment counter) reached through the database's table open.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/ByteCoding.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace krtest {

using namespace kr;

// The fields of an "Orders" record.
constexpr int32_t kOrderId = 0;
constexpr int32_t kOrderName = 1;
constexpr int32_t kOrderData = 2;
constexpr int32_t kOrderCounter = 3;

// ID (required, unique index "ByID"), Name, Data (BLOB), Counter (auto-increment). The
// cursors of the tests work on "ByID".
inline rtl::Owned<TkrServerDataDict> OrdersDictionary(bool withIndex = true) {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  // The order of these four calls gives the fields their numbers, so it has to agree with kOrderId
  // to kOrderCounter (0 to 3), which the helpers below pass as field numbers. The 20 of "Name"
  // also sets the 21-byte buffers in Order and AsOrder.
  fields->AddField("ID", "", krtInt32, 0, 0, true);
  fields->AddField("Name", "", krtShortString, 20, 0, false);
  fields->AddField("Data", "", krtBlob, 0, 0, false);
  fields->AddField("Counter", "", krtAutoInc, 0, 0, false);
  dictionary->AddRecordDescriptor();
  dictionary->AddBlobDescriptor();
  dictionary->AddAutoIncDescriptor();
  if (withIndex)
    static_cast<TkrCompKeyDescriptor*>(
        dictionary->EnsureIndicesDescriptor()->AddIndex("ByID", 0, 0, "")->KeyDescriptor())
        ->AddKeyField(kOrderId);
  return dictionary;
}

// A record of a cursor's table as the tests see it.
struct TOrder {
  int32_t id = 0;
  std::string name;
  uint32_t counter = 0;  // 0: null
  // Compares member by member, so orders, and vectors of them, can be given to EXPECT_EQ directly.
  bool operator==(const TOrder&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const TOrder& o) {
  return out << "{" << o.id << ", \"" << o.name << "\", " << o.counter << "}";
}

// gtest builds a new fixture object for each test, so no table, cursor or counter value carries
// over from one test to the next.
class CursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krTimeoutStart(0, true);
    session = s.OpenSession();
    ASSERT_NE(session, nullptr);
    db = OpenDatabase(session);
    ASSERT_NE(db, nullptr);
  }

  // Takes the session as a parameter, so that a test can open the same folder again through
  // another one. A failure is recorded without ending the test; the caller checks the result for
  // null, as SetUp does.
  TkrAbstractDatabase* OpenDatabase(TkrAbstractSession* in) {
    TkrAbstractDatabase* made = nullptr;
    EXPECT_EQ(in->DatabaseOpen(made, "Path", data.Path(), nullptr, 2, 1, 0), 0);
    return made;
  }
  // The dictionary stays the caller's and may be a temporary that lives just for this call; null
  // stands for the plain "Orders" layout. A failing assertion returns from this method alone and
  // the test goes on, so the cursor from Open needs its own check.
  void CreateTable(const std::string& name, TkrDataDictionary* dictionary = nullptr) {
    rtl::Owned<TkrServerDataDict> orders = OrdersDictionary();
    ASSERT_EQ(db->TableCreate(false, name, "", dictionary ? dictionary : orders.get(), 0, false), 0)
        << LastErrorText();
  }
  TkrServerTableCursor* Open(const std::string& name, TkrAbstractDatabase* in = nullptr,
                             TkrOpenMode openMode = 2, TkrShareMode shareMode = 1,
                             uint32_t timeout = 0) {
    TkrAbstractCursor* cursor = nullptr;
    EXPECT_EQ((in ? in : db)->TableOpen(cursor, name, "", openMode, shareMode, timeout, false), 0)
        << LastErrorText();
    // Records in ID order where the table has the index.
    if (cursor) cursor->SwitchToIndex("ByID", -1, false);
    // The cast is unchecked: it relies on the started engine's tables opening as server cursors. A
    // failed open has already been recorded, and callers test for null.
    return static_cast<TkrServerTableCursor*>(cursor);
  }

  static const TkrFieldsDescriptor& Fields(TkrAbstractCursor* cursor) {
    return *cursor->GetFieldsDescriptor();
  }
  // An empty record of the cursor's table.
  static std::vector<uint8_t> NewRecord(TkrAbstractCursor* cursor) {
    std::vector<uint8_t> record(static_cast<size_t>(Fields(cursor).GetRecordLength()));
    Fields(cursor).InitRecord(record.data());
    return record;
  }
  // An empty name or a counter of 0 leaves that field null. A null counter lets the insert assign
  // the table's next value, while any other number is stored as given.
  static std::vector<uint8_t> Order(TkrAbstractCursor* cursor, int32_t id,
                                    const std::string& name = "", uint32_t counter = 0) {
    std::vector<uint8_t> record = NewRecord(cursor);
    const TkrFieldsDescriptor& fields = Fields(cursor);
    fields.SetFieldData(kOrderId, record.data(), &id);
    if (!name.empty()) {
      // A short string is a length byte followed by its characters: "n50" becomes 3, 'n', '5',
      // '0'. Names must not exceed 20 bytes, since the copy does not check.
      uint8_t text[21] = {static_cast<uint8_t>(name.size())};
      std::memcpy(text + 1, name.data(), name.size());
      fields.SetFieldData(kOrderName, record.data(), text);
    }
    if (counter != 0) fields.SetFieldData(kOrderCounter, record.data(), &counter);
    return record;
  }
  static TOrder AsOrder(TkrAbstractCursor* cursor, const uint8_t* record) {
    const TkrFieldsDescriptor& fields = Fields(cursor);
    TOrder o;
    // Each read overwrites this flag, so it has to be tested before the next field is fetched. A
    // null name comes out as "", a null counter as 0.
    bool isNull = false;
    fields.GetFieldData(kOrderId, record, isNull, &o.id);
    uint8_t text[21] = {};
    fields.GetFieldData(kOrderName, record, isNull, text);
    if (!isNull) o.name.assign(reinterpret_cast<const char*>(text + 1), text[0]);
    fields.GetFieldData(kOrderCounter, record, isNull, &o.counter);
    if (isNull) o.counter = 0;
    return o;
  }
  // The field holds the BLOB's 64-bit number, not its content; a null field gives 0.
  static int64_t BlobOf(TkrAbstractCursor* cursor, const uint8_t* record) {
    const auto* value = static_cast<const uint8_t*>(Fields(cursor).GetFieldPtr(kOrderData, record));
    return value ? rtl::GetI64(value) : 0;
  }
  // Changes just the record image; the table sees the number once the record is inserted or
  // modified.
  static void SetBlob(TkrAbstractCursor* cursor, uint8_t* record, int64_t blobNr) {
    Fields(cursor).SetFieldData(kOrderData, record, &blobNr);
  }

  // Every record the cursor sees, from its beginning.
  static std::vector<TOrder> All(TkrAbstractCursor* cursor) {
    std::vector<TOrder> orders;
    EXPECT_EQ(cursor->SetToBegin(), 0);
    std::vector<uint8_t> record = NewRecord(cursor);
    int32_t rc;
    // The walk follows whichever index is current and stops at the first nonzero code. Just
    // krErrEof is a proper end; with another code the records read so far are still returned, but
    // the test fails.
    while ((rc = cursor->RecordGetNext(0, record.data())) == 0)
      orders.push_back(AsOrder(cursor, record.data()));
    EXPECT_EQ(rc, krErrEof) << LastErrorText();
    return orders;
  }
  static std::vector<int32_t> Ids(TkrAbstractCursor* cursor) {
    std::vector<int32_t> ids;
    for (const TOrder& o : All(cursor)) ids.push_back(o.id);
    return ids;
  }
  // Positions the cursor on the record with the ID (through the index) and reads it.
  static std::vector<uint8_t> Find(TkrAbstractCursor* cursor, int32_t id) {
    // The key is a whole record image with the ID alone filled in, so "ByID" must be the current
    // index; tests that switch to "ByName" switch back first. The position reached is the one a
    // following RecordDelete or RecordModify works on.
    std::vector<uint8_t> key = Order(cursor, id);
    std::vector<uint8_t> record = NewRecord(cursor);
    EXPECT_EQ(cursor->RecordGetForKey(1, 0, false, key.data(), record.data(), true, true), 0)
        << "ID " << id << ": " << LastErrorText();
    return record;
  }

  // The whole BLOB as the cursor reads it.
  static std::string ReadBlob(TkrAbstractCursor* cursor, int64_t blobNr, bool stored = false) {
    rtl::TMemoryStream stream;
    const int32_t rc = cursor->BlobRead(kOrderData, 0, blobNr, 0xFFFFFFFF, stream, stored);
    // An error comes back as text, such as "<5>" for code 5, so it shows up in the caller's
    // comparison instead of failing here.
    if (rc != 0) return "<" + std::to_string(rc) + ">";
    return std::string(static_cast<const char*>(stream.Memory()),
                       static_cast<size_t>(stream.Size()));
  }
  static int64_t NewBlob(TkrAbstractCursor* cursor, const std::string& content) {
    int64_t blobNr = 0;
    EXPECT_EQ(cursor->BlobCreate(kOrderData, blobNr), 0) << LastErrorText();
    // Without content the write is skipped, leaving an empty BLOB with a number of its own, which
    // is not the same as a null field.
    if (!content.empty()) {
      EXPECT_EQ(cursor->BlobWrite(kOrderData, 0, blobNr, static_cast<uint32_t>(content.size()),
                                  content.data()),
                0)
          << LastErrorText();
    }
    return blobNr;
  }
  static uint32_t Count(TkrAbstractCursor* cursor, uint8_t scope = 4) {
    uint32_t count = 0;
    EXPECT_EQ(cursor->GetRecordCountEx(scope, count, false), 0) << LastErrorText();
    return count;
  }

  TStartedEngine s;
  TTempFolder data;
  // Set by SetUp and merely borrowed: the fixture never frees the session or the database itself.
  TkrAbstractSession* session = nullptr;
  TkrAbstractDatabase* db = nullptr;
};

}  // namespace krtest
