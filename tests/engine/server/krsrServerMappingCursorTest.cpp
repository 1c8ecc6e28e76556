// Mapping cursors over "Orders" table cursors opened through the database: records read,
// located, filtered and written in another layout (fields renamed, retyped, reordered and
// dropped), and the operations a mapping cannot express.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/dictionary/krsdBookmarkHandling.h"
#include "engine/dictionary/krsdFilterEngineCallback.h"
#include "engine/server/krsrServerMappingCursor.h"
#include "tests/engine/server/krsrCursorTestFixture.h"

namespace krtest {
namespace {

// The mapped layout: Title (a longer text, from Name), Data (the BLOB) and OrderNo (from ID);
// the counter is not mapped.
constexpr int32_t kTitle = 0;
constexpr int32_t kMappedData = 1;
constexpr int32_t kOrderNo = 2;
// Indexed by mapped field number, so its order must match the three constants above and the
// AddField calls below. kToSource[kOrderNo] (position 2) gives kOrderId, for example.
constexpr int32_t kToSource[] = {kOrderName, kOrderData, kOrderId};
constexpr int32_t kTitleSize = 40;

// The fields are added in the order of the mapped constants, because a field's number is its
// position. No index is declared: the mapping cursor takes its one index from the source.
rtl::Owned<TkrDataDictionary> MappedDictionary() {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  fields->AddField("Title", "", krtShortString, kTitleSize, 0, false);
  fields->AddField("Data", "", krtBlob, 0, 0, false);
  fields->AddField("OrderNo", "", krtInt32, 0, 0, false);
  dictionary->AddRecordDescriptor();
  dictionary->AddBlobDescriptor();
  return dictionary;
}

// The concrete mapping of the tests: field by field through kToSource; a title longer than
// the source's name fails the write with 9985.
class TOrdersMapping : public TkrBaseMappingHandler {
 public:
  TOrdersMapping() : TkrBaseMappingHandler(MappedDictionary(), nullptr) {}

  // Takes 0 to 2; the number is used as an array index without a range check.
  int32_t MapFieldToSource(int32_t mappedFieldNo) override { return kToSource[mappedFieldNo]; }
  // Reverse lookup by linear search. A source field with no mapped counterpart, such as the
  // counter, gives -1.
  int32_t MapFieldFromSource(int32_t sourceFieldNo) override {
    for (int32_t i = 0; i < 3; ++i)
      if (kToSource[i] == sourceFieldNo) return i;
    return -1;
  }
  // Checks the title first and copies afterwards, so a refused record leaves sourceRecord as it
  // was. Source fields outside kToSource are not written, which is how a modify keeps the counter.
  int32_t MapRecordToSource(const void* mappedRecord, void* sourceRecord) override {
    const TkrFieldsDescriptor& mapped = Mapped();
    // A short string is stored as a length byte followed by its characters, hence 41 bytes for a
    // title of 40.
    uint8_t title[kTitleSize + 1] = {};
    bool isNull = false;
    mapped.GetFieldData(kTitle, mappedRecord, isNull, title);
    // title[0] is the length. A title of 30 characters fails here, one of 20 still passes, and a
    // null title has no length to check.
    if (!isNull && title[0] > 20) return krErrBcdOverflow;
    return Copy(mapped, mappedRecord, Source(), sourceRecord, false);
  }
  int32_t MapRecordFromSource(const void* sourceRecord, void* mappedRecord) override {
    // Clears whatever the caller's buffer held before the three fields are filled in.
    Mapped().InitRecord(mappedRecord);
    return Copy(Source(), sourceRecord, Mapped(), mappedRecord, true);
  }

 private:
  const TkrFieldsDescriptor& Mapped() const { return *Dictionary()->FieldsDescriptor(); }
  // Reached through the mapping cursor, so it works only once the handler belongs to one.
  const TkrFieldsDescriptor& Source() const {
    return *MappingCursor()->Source()->GetFieldsDescriptor();
  }
  // Serves both directions by walking the mapped numbers and sending one side through kToSource.
  // With m = 2, reading takes kOrderId into kOrderNo, and writing takes kOrderNo into kOrderId.
  // Values move as raw bytes without conversion, so a pair of fields must share its
  // representation; short strings of different sizes do, thanks to the length byte.
  static int32_t Copy(const TkrFieldsDescriptor& from, const void* fromRecord,
                      const TkrFieldsDescriptor& to, void* toRecord, bool fromSource) {
    for (int32_t m = 0; m < 3; ++m) {
      const int32_t fromNo = fromSource ? kToSource[m] : m;
      const int32_t toNo = fromSource ? m : kToSource[m];
      // Sized for the largest mapped field, the title with its length byte; a larger field added
      // to the mapping needs a larger buffer.
      uint8_t value[kTitleSize + 1] = {};
      bool isNull = false;
      from.GetFieldData(fromNo, fromRecord, isNull, value);
      // Null is carried over as a null flag, so an empty BLOB field stays null in the other
      // layout.
      if (isNull)
        to.SetFieldNull(toNo, toRecord, true);
      else
        to.SetFieldData(toNo, toRecord, value);
    }
    return 0;
  }
};

// A mapped record as the tests see it.
struct TMapped {
  int32_t orderNo = 0;
  std::string title;
  bool operator==(const TMapped&) const = default;
};
// Lets GoogleTest print mapped records readably when a comparison fails.
std::ostream& operator<<(std::ostream& out, const TMapped& m) {
  return out << "{" << m.orderNo << ", \"" << m.title << "\"}";
}

// Global because a filter rule is a plain function that receives just a rule number and a record.
// It is borrowed from the current mapping cursor and must be set again whenever a test makes a new
// one.
const TkrFieldsDescriptor* gMapped = nullptr;

// Decodes a record of the mapped layout through gMapped, which must be set by then. A null title
// comes out as an empty string.
TMapped AsMapped(const void* record) {
  TMapped m;
  bool isNull = false;
  gMapped->GetFieldData(kOrderNo, record, isNull, &m.orderNo);
  uint8_t title[kTitleSize + 1] = {};
  gMapped->GetFieldData(kTitle, record, isNull, title);
  if (!isNull) m.title.assign(reinterpret_cast<const char*>(title + 1), title[0]);
  return m;
}

// Filter rules on mapped records.
enum : uint32_t { kEvenOrderNo, kTitleIsC };
// The rule number given when the filter was made selects the test; any number other than
// kEvenOrderNo is treated as the title rule.
bool MappedRule(uint32_t rule, const void* record) {
  const TMapped m = AsMapped(record);
  return rule == kEvenOrderNo ? m.orderNo % 2 == 0 : m.title == "c";
}

class MappingCursorTest : public CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    // More indices: one whose ID differs from the mapped one, one over a retyped field.
    rtl::Owned<TkrServerDataDict> orders = OrdersDictionary();
    static_cast<TkrCompKeyDescriptor*>(
        orders->EnsureIndicesDescriptor()->AddIndex("ByIDDown", 0, 0, "")->KeyDescriptor())
        ->AddKeyField(kOrderId)
        ->SetAscending(false);
    static_cast<TkrCompKeyDescriptor*>(
        orders->EnsureIndicesDescriptor()->AddIndex("ByName", 0, 2, "")->KeyDescriptor())
        ->AddKeyField(kOrderName);
    // The indices have to be in the dictionary by now, since the table is created from it.
    CreateTable("Orders", orders.get());
    source = Open("Orders");
    ASSERT_NE(source, nullptr);
    const char* names[] = {"a", "b", "c", "d"};
    for (int32_t id = 1; id <= 4; ++id) {
      std::vector<uint8_t> record = Order(source, id, names[id - 1]);
      ASSERT_EQ(source->RecordInsert(0, record.data()), 0) << LastErrorText();
    }
  }
  // Frees the mapping cursor a test left in place. Tests that free it themselves, or leave it to
  // the database, set the pointer to null so that it is not freed twice here.
  void TearDown() override {
    if (mapping) mapping->Free();
    gMapped = nullptr;
  }
  // A mapping cursor over a cursor of its own (sourceShared false) or over source.
  void Map(bool shared = false, const char* index = "ByID") {
    TkrServerTableCursor* over = shared ? source : Open("Orders");
    if (!shared) {
      // The index is chosen before the mapping cursor is made, because the mapping later refuses
      // to switch to a named or numbered index. With a shared source the index argument has no
      // effect.
      ASSERT_EQ(over->SwitchToIndex(index, -1, false), 0);
    }
    // The last argument decides ownership: a source that is not shared goes away with the mapping
    // cursor, a shared one remains usable.
    mapping = rtl::Create<TkrServerMappingCursor>(over, new TOrdersMapping, shared);
    gMapped = mapping->GetFieldsDescriptor();
  }
  // Builds a record whose Data field stays null unless the test sets it. The title may have at
  // most kTitleSize characters, since it is copied behind its length byte into a fixed buffer.
  std::vector<uint8_t> NewMapped(int32_t orderNo, const std::string& title) {
    std::vector<uint8_t> record(static_cast<size_t>(gMapped->GetRecordLength()));
    gMapped->InitRecord(record.data());
    gMapped->SetFieldData(kOrderNo, record.data(), &orderNo);
    uint8_t text[kTitleSize + 1] = {static_cast<uint8_t>(title.size())};
    std::memcpy(text + 1, title.data(), title.size());
    gMapped->SetFieldData(kTitle, record.data(), text);
    return record;
  }
  // Every mapped record from the beginning (forward) or from the end (backward).
  std::vector<TMapped> Read(bool forward = true) {
    std::vector<TMapped> all;
    EXPECT_EQ(forward ? mapping->SetToBegin() : mapping->SetToEnd(), 0);
    std::vector<uint8_t> record(static_cast<size_t>(gMapped->GetRecordLength()));
    int32_t rc;
    // Reads until a call returns something other than 0. That must be the end code of the chosen
    // direction; another error fails the test, though the records read so far are still returned.
    while ((rc = forward ? mapping->RecordGetNext(0, record.data())
                         : mapping->RecordGetPrior(0, record.data())) == 0)
      all.push_back(AsMapped(record.data()));
    EXPECT_EQ(rc, forward ? krErrEof : krErrBof) << LastErrorText();
    return all;
  }

  // The fixture's own cursor on the table. Tests use it to look at stored records without going
  // through the mapping, or share it as the mapping's source.
  TkrServerTableCursor* source = nullptr;
  TkrServerMappingCursor* mapping = nullptr;
};

using Mapped = std::vector<TMapped>;

TEST_F(MappingCursorTest, ReadsTheSourceInTheMappedLayout) {
  Map();
  EXPECT_EQ(gMapped->FieldCount(), 3);
  // The source's index over ID is the mapped index over OrderNo.
  const TkrMainIndicesDescriptor* indices = mapping->GetTableDescriptor()->IndicesDescriptor();
  ASSERT_NE(indices, nullptr);
  // The source table has more indices than this; the mapped descriptor shows just the one the
  // source cursor was on.
  ASSERT_EQ(indices->IndexCount(), 1);
  EXPECT_EQ(indices->Index(0)->Name(), "ByID");
  const auto* key = dynamic_cast<const TkrCompKeyDescriptor*>(indices->Index(0)->KeyDescriptor());
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->GetKeyFieldCount(), 1);
  // The key field number has been translated as well, from kOrderId to kOrderNo.
  EXPECT_EQ(key->GetKeyField(0)->FieldNumber(), kOrderNo);
  EXPECT_EQ(mapping->GetTableDescriptor()->RecordDescriptor()->RecordEngineName(), "");
  EXPECT_EQ(mapping->GetTableDescriptor()->BlobDescriptor()->BlobEngineName(), "");
  EXPECT_EQ(gMapped->Field(kOrderNo)->fdName(), "OrderNo");
  std::string name;
  mapping->GetTableName(name);
  EXPECT_EQ(name, "Orders");
  EXPECT_EQ(Read(), (Mapped{{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}));
  EXPECT_EQ(Read(false), (Mapped{{4, "d"}, {3, "c"}, {2, "b"}, {1, "a"}}));
  // A read without a buffer only moves.
  ASSERT_EQ(mapping->SetToBegin(), 0);
  ASSERT_EQ(mapping->RecordGetNext(0, nullptr), 0);
  std::vector<uint8_t> record = NewMapped(0, "");
  // RecordGet reads the current record without moving, so it shows where the read without a buffer
  // stopped: on record 1.
  ASSERT_EQ(mapping->RecordGet(0, record.data()), 0);
  EXPECT_EQ(AsMapped(record.data()), (TMapped{1, "a"}));
  EXPECT_EQ(Count(mapping), 4u);
}

TEST_F(MappingCursorTest, FiltersAndLocateActOnMappedValues) {
  Map();
  TkrFilterHandle even = nullptr;
  // Adding the filter is not enough; it takes part in reads after FilterActivate, and
  // FilterDeactivate keeps the handle usable for later.
  ASSERT_EQ(mapping->FilterAddCallback(kEvenOrderNo, MappedRule, even), 0);
  ASSERT_EQ(mapping->FilterActivate(even), 0);
  EXPECT_EQ(Read(), (Mapped{{2, "b"}, {4, "d"}}));
  ASSERT_EQ(mapping->FilterDeactivate(even), 0);
  EXPECT_EQ(Read().size(), 4u);

  TkrCallbackFilterDescriptor titleC(kTitleIsC, MappedRule);
  // The Read above left the cursor at the end, so the search has to be started again from the
  // beginning.
  ASSERT_EQ(mapping->SetToBegin(), 0);
  ASSERT_EQ(mapping->LocateRecord(&titleC, nullptr, true), 0) << LastErrorText();
  std::vector<uint8_t> record = NewMapped(0, "");
  ASSERT_EQ(mapping->RecordGet(0, record.data()), 0);
  EXPECT_EQ(AsMapped(record.data()), (TMapped{3, "c"}));
  // The locate filter and the deactivated filter together: no even record has title c.
  ASSERT_EQ(mapping->FilterActivate(even), 0);
  ASSERT_EQ(mapping->SetToBegin(), 0);
  // Record 3 alone has title c and its number is odd, so no record passes both filters.
  EXPECT_EQ(mapping->LocateRecord(&titleC, nullptr, true), krErrNoCurrentRecord);
}

TEST_F(MappingCursorTest, WritesGoToTheSourceThroughTheMapping) {
  Map();
  // Insert: the unmapped counter gets its auto-increment value, the rest is mapped.
  std::vector<uint8_t> added = NewMapped(9, "nine");
  ASSERT_EQ(mapping->RecordInsert(0, added.data()), 0) << LastErrorText();
  // Read back through the source cursor, so the check does not depend on the mapping that did the
  // writing.
  TOrder stored = AsOrder(source, Find(source, 9).data());
  EXPECT_EQ(stored.name, "nine");
  EXPECT_NE(stored.counter, 0u);
  EXPECT_TRUE(Fields(source).IsFieldNull(kOrderData, Find(source, 9).data()));
  // Modify keeps what the mapping does not show.
  ASSERT_EQ(mapping->SetToBegin(), 0);
  std::vector<uint8_t> record = NewMapped(0, "");
  ASSERT_EQ(mapping->RecordGetNext(0, record.data()), 0);
  // The second read makes record 2 current, and that is the record RecordModify changes.
  ASSERT_EQ(mapping->RecordGetNext(0, record.data()), 0);
  // Taken before the modify, so that the comparison below shows the counter unchanged.
  const uint32_t counterOf2 = AsOrder(source, Find(source, 2).data()).counter;
  std::vector<uint8_t> changed = NewMapped(2, "bee");
  ASSERT_EQ(mapping->RecordModify(changed.data(), true), 0) << LastErrorText();
  EXPECT_EQ(AsOrder(source, Find(source, 2).data()), (TOrder{2, "bee", counterOf2}));
  // A value the source cannot take fails before the source is touched.
  std::vector<uint8_t> tooLong = NewMapped(10, std::string(30, 'x'));
  EXPECT_EQ(mapping->RecordInsert(0, tooLong.data()), krErrBcdOverflow);
  ASSERT_EQ(mapping->SetToBegin(), 0);
  ASSERT_EQ(mapping->RecordGetNext(0, nullptr), 0);
  EXPECT_EQ(mapping->RecordModify(tooLong.data(), true), krErrBcdOverflow);
  // Neither refused write left a trace: there is no record 10, and record 1 still has its title.
  EXPECT_EQ(Read(), (Mapped{{1, "a"}, {2, "bee"}, {3, "c"}, {4, "d"}, {9, "nine"}}));
  // Delete works on the source's current record.
  ASSERT_EQ(mapping->SetToBegin(), 0);
  ASSERT_EQ(mapping->RecordGetNext(0, nullptr), 0);
  ASSERT_EQ(mapping->RecordDelete(nullptr), 0) << LastErrorText();
  EXPECT_EQ(Ids(source), (std::vector<int32_t>{2, 3, 4, 9}));
}

TEST_F(MappingCursorTest, BlobsUseTheSourceFieldOfTheMappedField) {
  Map();
  int64_t blobNr = 0;
  // The BLOB is made before its record because the record stores the BLOB's number. The mapped
  // field number 1 is translated to the source's field on the way.
  ASSERT_EQ(mapping->BlobCreate(kMappedData, blobNr), 0) << LastErrorText();
  ASSERT_EQ(mapping->BlobWrite(kMappedData, 0, blobNr, 5, "hello"), 0) << LastErrorText();
  std::vector<uint8_t> added = NewMapped(7, "seven");
  gMapped->SetFieldData(kMappedData, added.data(), &blobNr);
  ASSERT_EQ(mapping->RecordInsert(0, added.data()), 0) << LastErrorText();
  std::vector<uint8_t> stored = Find(source, 7);
  // The number written through the mapping finds the same BLOB through the source, so BLOB numbers
  // pass the mapping unchanged.
  EXPECT_EQ(ReadBlob(source, BlobOf(source, stored.data())), "hello");
  rtl::TMemoryStream content;
  // Asking for far more bytes than the BLOB holds is allowed; the read stops at its end, after 5
  // bytes.
  ASSERT_EQ(
      mapping->BlobRead(kMappedData, 0, BlobOf(source, stored.data()), 0xFFFFFFFF, content, false),
      0);
  EXPECT_EQ(content.Size(), 5);
}

TEST_F(MappingCursorTest, BookmarksCarryTheMappedIndexAndReturnToTheirRecord) {
  // The source runs downwards here, so the reads below meet records 4, 3 and 2 in that order.
  Map(false, "ByIDDown");
  // Starts at a value that is no index ID, so that a call that left it untouched would show.
  int32_t id = -2;
  ASSERT_EQ(mapping->Source()->GetIndexID(id), 0);
  EXPECT_GT(id, 0);
  ASSERT_EQ(mapping->GetIndexID(id), 0);
  // The same index is 0 in the mapping, being its only one, while its ID in the source is greater
  // than 0. Bookmarks therefore need the ID translated.
  EXPECT_EQ(id, 0);
  ASSERT_EQ(mapping->SetToBegin(), 0);
  ASSERT_EQ(mapping->RecordGetNext(0, nullptr), 0);
  ASSERT_EQ(mapping->RecordGetNext(0, nullptr), 0);
  std::vector<uint8_t> bookmark(static_cast<size_t>(mapping->InternalGetBookmarkSize()));
  ASSERT_EQ(mapping->GetBookmark(bookmark.data(), static_cast<int32_t>(bookmark.size())), 0);
  // Moves away from record 3, so that the later read of it proves the bookmark brought the cursor
  // back.
  ASSERT_EQ(mapping->SetToEnd(), 0);
  ASSERT_EQ(mapping->SetToBookmark(bookmark.data(), static_cast<int32_t>(bookmark.size())), 0);
  std::vector<uint8_t> record = NewMapped(0, "");
  ASSERT_EQ(mapping->RecordGet(0, record.data()), 0);
  EXPECT_EQ(AsMapped(record.data()), (TMapped{3, "c"}));
  EXPECT_EQ(rtl::GetI32(bookmark.data() + krBookmarkOffsetIndexID), 0);
  // A read asking for an unsealed bookmark gets the mapped one, sealed.
  std::vector<uint8_t> read(bookmark.size());
  int32_t readCode = -1;
  // Set to true beforehand, so that the false below must come from the call.
  bool sealPending = true;
  ASSERT_EQ(mapping->RecordGetWithUnsealedBookmark(0, 0, record.data(), read.data(),
                                                   static_cast<int32_t>(read.size()), readCode,
                                                   sealPending),
            0);
  EXPECT_EQ(readCode, 0);
  EXPECT_FALSE(sealPending);
  EXPECT_EQ(read, bookmark);
  std::vector<uint8_t> later = bookmark;
  ASSERT_EQ(mapping->RecordGetNext(0, nullptr), 0);
  ASSERT_EQ(mapping->GetBookmark(later.data(), static_cast<int32_t>(later.size())), 0);
  int8_t order = 0;
  ASSERT_EQ(mapping->CompareBookmarks(bookmark.data(), later.data(),
                                      static_cast<int32_t>(bookmark.size()), order),
            0);
  // The order follows the index and not the numbers: record 3 comes before record 2 in the
  // descending index.
  EXPECT_EQ(order, -1);
  // The source's own bookmark (its index ID) and a damaged one are refused.
  std::vector<uint8_t> foreign(bookmark.size());
  ASSERT_EQ(mapping->Source()->GetBookmark(foreign.data(), static_cast<int32_t>(foreign.size())),
            0);
  EXPECT_EQ(mapping->SetToBookmark(foreign.data(), static_cast<int32_t>(foreign.size())),
            krErrBookmarksDoNotMatch);
  // This same bookmark was accepted above, so the one changed byte is what gets it refused.
  bookmark.back() ^= 0x55;
  EXPECT_EQ(mapping->SetToBookmark(bookmark.data(), static_cast<int32_t>(bookmark.size())),
            krErrBookmarksDoNotMatch);
}

TEST_F(MappingCursorTest, AnUnindexedSourceGetsAnIndex) {
  TkrServerTableCursor* own = Open("Orders");
  // An empty name with -1 takes the cursor off its indices.
  ASSERT_EQ(own->SwitchToIndex("", -1, false), 0);
  mapping = rtl::Create<TkrServerMappingCursor>(own, new TOrdersMapping, false);
  gMapped = mapping->GetFieldsDescriptor();
  int32_t id = -2;
  ASSERT_EQ(own->GetIndexID(id), 0);
  // Making the mapping cursor moved the source cursor itself onto index 0.
  EXPECT_EQ(id, 0);
  EXPECT_EQ(mapping->SourceIndexID(), 0);
  ASSERT_EQ(mapping->GetIndexID(id), 0);
  EXPECT_EQ(id, 0);
}

TEST_F(MappingCursorTest, RefusesWhatTheMappingCannotExpress) {
  Map();
  std::vector<uint8_t> key = Order(source, 1);
  int8_t order = 0;
  TkrAbstractCursor* clone = nullptr;
  TkrAbstractTaskInfo* task = nullptr;
  TkrMemoryStream batch;
  struct Case {
    const char* what;
    // The calls capture the locals above by reference, so the output pointers can be checked after
    // the loop.
    std::function<int32_t()> call;
  };
  const std::vector<Case> cases = {
      {"SwitchToIndex by name", [&] { return mapping->SwitchToIndex("ByID", -1, false); }},
      {"SwitchToIndex by number", [&] { return mapping->SwitchToIndex("", 0, false); }},
      {"SetToKey", [&] { return mapping->SetToKey(0, 1, 0, false, key.data()); }},
      {"RecordGetForKey",
       [&] { return mapping->RecordGetForKey(1, 0, false, key.data(), nullptr, true, true); }},
      {"RangeSet",
       [&] {
         return mapping->RangeSet(1, 0, false, key.data(), true, 1, 0, false, key.data(), true);
       }},
      {"CompareKeys",
       [&] { return mapping->CompareKeys(1, 0, false, key.data(), false, key.data(), order); }},
      {"CursorClone", [&] { return mapping->CursorClone(2, clone); }},
      {"RecordsCopy", [&] { return mapping->RecordsCopy(source, 0, 0); }},
      {"RecordInsertBatch", [&] { return mapping->RecordInsertBatch(batch); }},
      {"GetRecordCountAsync", [&] { return mapping->GetRecordCountAsync(task); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), krErrCapabilityNotSupported) << c.what;
  }
  // A refused call hands out nothing.
  EXPECT_EQ(clone, nullptr);
  EXPECT_EQ(task, nullptr);
  // What the mapping can express: no index, and no range to reset.
  EXPECT_EQ(mapping->SwitchToIndex("", -1, false), 0);
  EXPECT_EQ(mapping->RangeReset(), 0);
  int32_t id = 5;
  ASSERT_EQ(mapping->GetIndexID(id), 0);
  EXPECT_EQ(id, 0);
  // The mapped filter has no descriptor of its own. The engine keeps a reference to the
  // cursor's filter variable, which must outlive it.
  TkrBaseFilterEngine* const noFilter = nullptr;
  TkrMappingFilterEngine engine(mapping, noFilter);
  EXPECT_THROW(engine.CreateDescriptor(), EkrMappingFilterEngine);
  EXPECT_EQ(engine.Clone(nullptr), nullptr);
  // With no filter set, a record matches without being looked at, which is why null can be passed.
  EXPECT_TRUE(engine.MatchRecord(nullptr));
}

TEST_F(MappingCursorTest, ASourceIndexOverARetypedFieldCannotBeMapped) {
  // Name holds 20 characters and Title 40, so a key over one does not fit the other.
  ASSERT_EQ(source->SwitchToIndex("ByName", -1, false), 0);
  try {
    // The source is passed as shared, so the failed construction must leave it alone; the Ids
    // check at the end reads it again.
    rtl::Create<TkrServerMappingCursor>(source, new TOrdersMapping, true);
    FAIL() << "made";
  } catch (const EkrBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), krErrCapabilityNotSupported);
  }
  EXPECT_EQ(Ids(source), (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST_F(MappingCursorTest, AReadOnlySourceRefusesWritesThroughTheMapping) {
  TkrServerTableCursor* readOnly = Open("Orders", nullptr, 0);
  mapping = rtl::Create<TkrServerMappingCursor>(readOnly, new TOrdersMapping, false);
  gMapped = mapping->GetFieldsDescriptor();
  std::vector<uint8_t> added = NewMapped(9, "nine");
  EXPECT_EQ(mapping->RecordInsert(0, added.data()), krErrReadOnlyTable);
  ASSERT_EQ(mapping->SetToBegin(), 0);
  // Makes a record current first, so that the refusals of modify and delete come from the
  // read-only table and not from a missing position.
  ASSERT_EQ(mapping->RecordGetNext(0, nullptr), 0);
  EXPECT_EQ(mapping->RecordModify(added.data(), true), krErrReadOnlyTable);
  EXPECT_EQ(mapping->RecordDelete(nullptr), krErrReadOnlyTable);
  EXPECT_EQ(Read().size(), 4u);
}

TEST_F(MappingCursorTest, ASharedSourceOutlivesItsMappingCursor) {
  Map(true);
  TkrFilterHandle even = nullptr;
  ASSERT_EQ(mapping->FilterAddCallback(kEvenOrderNo, MappedRule, even), 0);
  ASSERT_EQ(mapping->FilterActivate(even), 0);
  // The mapping cursor's filter acts in the source's scans too.
  EXPECT_EQ(Ids(source), (std::vector<int32_t>{2, 4}));
  mapping->Free();
  mapping = nullptr;
  // Its filter went with it: the source sees every record again.
  EXPECT_EQ(Ids(source), (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST_F(MappingCursorTest, ClosingTheDatabaseFreesMappingCursorsWithTheirSources) {
  // Left open: one owning its source, one sharing the fixture's cursor with its filter on.
  Map(false);
  // Dropped without Free on purpose: the cursor stays open and closing the database has to clean
  // it up.
  mapping = nullptr;
  Map(true);
  TkrFilterHandle even = nullptr;
  ASSERT_EQ(mapping->FilterAddCallback(kEvenOrderNo, MappedRule, even), 0);
  ASSERT_EQ(mapping->FilterActivate(even), 0);
  mapping = nullptr;
  db->Free();
  db = nullptr;
  // This cursor went with the database, so the pointer must not be used again.
  source = nullptr;
}

TEST_F(MappingCursorTest, IterateRecordsHandsOutMappedRecords) {
  Map();
  TkrFilterHandle even = nullptr;
  ASSERT_EQ(mapping->FilterAddCallback(kEvenOrderNo, MappedRule, even), 0);
  ASSERT_EQ(mapping->FilterActivate(even), 0);
  Mapped seen;
  // The first argument is the pointer given beside the function, here the result vector. Returning
  // false lets the walk go on.
  const TkrCursorRecordCallback collect{&seen, [](void* object, void*, uint8_t* record, int64_t) {
                                          static_cast<Mapped*>(object)->push_back(AsMapped(record));
                                          return false;
                                        }};
  mapping->IterateRecords(nullptr, false, {}, collect, nullptr);
  EXPECT_EQ(seen, (Mapped{{2, "b"}, {4, "d"}}));
  seen.clear();
  std::vector<uint8_t> buffer = NewMapped(0, "");
  // The second argument turns the walk round, as the reversed result shows, and this time the
  // caller supplies the record buffer.
  mapping->IterateRecords(buffer.data(), true, {}, collect, nullptr);
  EXPECT_EQ(seen, (Mapped{{4, "d"}, {2, "b"}}));
}

TEST_F(MappingCursorTest, RenameFieldChangesOnlyTheMappedName) {
  Map();
  // The mapped fields are numbered 0 to 2, so 7 names none of them.
  EXPECT_EQ(mapping->RenameField(7, "X"), krErrInvalidDescriptorNumber);
  EXPECT_EQ(mapping->RenameField(kTitle, "OrderNo"), krErrNameNotUnique);
  ASSERT_EQ(mapping->RenameField(kTitle, "Heading"), 0);
  EXPECT_EQ(gMapped->Field(kTitle)->fdName(), "Heading");
  // The mapping has a dictionary of its own, so the source's field is still called Name.
  EXPECT_EQ(Fields(source).Field(kOrderName)->fdName(), "Name");
}

}  // namespace
}  // namespace krtest
