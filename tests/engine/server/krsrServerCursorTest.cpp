// Table cursors read through the abstract interface a client holds: positioning, search
// modes, ranges, record and key filters, bookmarks, the active index, record numbers,
// record location, key comparison, locking reads and options.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/dictionary/krsdBookmarkHandling.h"
#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/dictionary/krsdFilterEngineCallback.h"
#include "platform/os/Threads.h"
#include "tests/engine/server/krsrServerCursorTestSupport.h"

namespace krtest {
namespace {

// ---- Filter callbacks (userData selects the rule) ------------------------------------------

enum : uint32_t { kEvenIds, kIdAbove10, kRejectSlowly, kIdIs7, kNone };

const TkrFieldsDescriptor* gFields = nullptr;
const TkrBaseKeyEngine* gKeys = nullptr;

int32_t FieldId(const void* record) {
  return rtl::GetI32(static_cast<const uint8_t*>(gFields->GetFieldPtr(kPid, record)));
}

bool RecordRule(uint32_t rule, const void* record) {
  switch (rule) {
    case kEvenIds:
      return FieldId(record) % 2 == 0;
    case kIdAbove10:
      return FieldId(record) > 10;
    case kRejectSlowly:
      os::Sleep(3);
      return false;
    case kIdIs7:
      return FieldId(record) == 7;
    default:
      return false;
  }
}

// The rule applied to the first field of a key of the active index.
bool KeyRule(uint32_t rule, const void* key) {
  rtl::Variant value;
  gKeys->KeyToVariant(key, 0, value);
  const int32_t first = value.AsInteger();
  return rule == kEvenIds ? first % 2 == 0 : first > 10;
}

class ServerCursorTest : public CursorFixture {
 protected:
  void SetUp() override {
    CursorFixture::SetUp();
    CreatePeople();
    cursor = Open();
    ASSERT_NE(cursor, nullptr);
    Store(cursor, Twenty());
    int32_t id = -2;
    ASSERT_EQ(cursor->GetIndexID(id), 0);
    EXPECT_EQ(id, kByRef);  // a cursor opens on the first index
    ASSERT_EQ(cursor->SwitchToIndex("ByID", -1, false), 0);
    gFields = cursor->GetFieldsDescriptor();
    gKeys = Server(cursor)->ActiveIndex()->KeyEngine.get();
  }

  // The IDs from the beginning to the end of the current order.
  std::vector<int32_t> All() {
    EXPECT_EQ(cursor->SetToBegin(), 0);
    return Walk(cursor);
  }
  int32_t SwitchTo(const std::string& name, int32_t id = -1, bool keep = false) {
    const int32_t rc = cursor->SwitchToIndex(name, id, keep);
    if (rc == 0 && Server(cursor)->ActiveIndex())
      gKeys = Server(cursor)->ActiveIndex()->KeyEngine.get();
    return rc;
  }
  static std::vector<int32_t> Range(int32_t from, int32_t to, int32_t step = 1) {
    std::vector<int32_t> ids;
    for (int32_t id = from; step > 0 ? id <= to : id >= to; id += step) ids.push_back(id);
    return ids;
  }
  // The IDs of group g in name order (names run backward to the IDs).
  static std::vector<int32_t> Group(int32_t g) {
    std::vector<int32_t> ids;
    for (int32_t id = 20; id >= 1; --id)
      if (id % 3 == g) ids.push_back(id);
    return ids;
  }

  TkrAbstractCursor* cursor = nullptr;
};

// The stored text of the calling thread's last error.
std::string LastText() {
  int32_t code;
  std::string text;
  krGetThreadError(code, text);
  return text;
}

TEST_F(ServerCursorTest, WalksBothWaysInIndexAndRecordOrder) {
  int32_t rc = 0;
  EXPECT_EQ(Server(cursor)->GetPathPosition(), ippBof);
  int32_t id = -2;
  ASSERT_EQ(cursor->GetIndexID(id), 0);
  EXPECT_EQ(id, kByID);
  EXPECT_EQ(Walk(cursor, true, &rc), Range(1, 20));
  EXPECT_EQ(rc, krErrEof);
  EXPECT_EQ(LastText(), "At end of table.");
  // At the end the answer comes again at once.
  EXPECT_EQ(cursor->RecordGetNext(0, nullptr), krErrEof);
  EXPECT_EQ(Walk(cursor, false, &rc), Range(20, 1, -1));
  EXPECT_EQ(rc, krErrBof);
  EXPECT_EQ(LastText(), "At beginning of table.");
  ASSERT_EQ(cursor->SetToEnd(), 0);
  EXPECT_EQ(Walk(cursor, false), Range(20, 1, -1));

  ASSERT_EQ(SwitchTo("ByGroupName"), 0);
  std::vector<int32_t> byGroup = Group(0);
  for (int32_t g : {1, 2}) {
    const std::vector<int32_t> ids = Group(g);
    byGroup.insert(byGroup.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(All(), byGroup);

  // Record order: the records as stored, each once.
  ASSERT_EQ(cursor->SwitchToIndex("", -1, false), 0);
  ASSERT_EQ(cursor->GetIndexID(id), 0);
  EXPECT_EQ(id, -1);
  std::vector<int32_t> ids = All();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, Range(1, 20));
  ASSERT_EQ(cursor->SetToEnd(), 0);
  EXPECT_EQ(Walk(cursor, false).size(), 20u);
}

TEST_F(ServerCursorTest, SearchActionsLandAsTheirDirectionSays) {
  struct TCase {
    uint8_t action;
    int32_t id;  // the key searched
    int32_t answer;
    int32_t next;   // the ID RecordGetNext then delivers (0: 8706)
    int32_t prior;  // the ID RecordGetPrior delivers after a fresh search (0: 8705)
  };
  const TCase cases[] = {
      {0, 7, 0, 7, 6},
      {0, 25, krErrRecordNotFound, 0, 20},
      {1, 25, 0, 0, 20},
      {1, 7, 0, 7, 6},
      {2, 7, 0, 8, 7},
      {3, 7, 0, 8, 7},
      {3, 0, krErrRecordNotFound, 1, 0},
      {4, 0, 0, 1, 0},
      {5, 7, 0, 7, 6},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "action " << int(c.action) << " key " << c.id);
    std::vector<uint8_t> key = KeyRecord(cursor, c.id);
    std::vector<uint8_t> record(key.size());
    EXPECT_EQ(cursor->SetToKey(c.action, 0, 0, false, key.data()), c.answer);
    if (c.answer == krErrRecordNotFound) {
      EXPECT_EQ(LastText(), "Could not find record.");
    }
    int32_t rc = cursor->RecordGetNext(0, record.data());
    EXPECT_EQ(rc == 0 ? IdOf(cursor, record.data()) : 0, c.next);
    cursor->SetToKey(c.action, 0, 0, false, key.data());
    rc = cursor->RecordGetPrior(0, record.data());
    EXPECT_EQ(rc == 0 ? IdOf(cursor, record.data()) : 0, c.prior);
  }

  // Over the first field of the group index: the whole run of equal groups.
  ASSERT_EQ(SwitchTo("ByGroupName"), 0);
  std::vector<uint8_t> key = KeyRecord(cursor, 0, 1);
  ASSERT_EQ(cursor->SetToKey(0, 1, 0, false, key.data()), 0);
  EXPECT_EQ(Walk(cursor).front(), Group(1).front());
  ASSERT_EQ(cursor->SetToKey(3, 1, 0, false, key.data()), 0);
  EXPECT_EQ(Walk(cursor, false).front(), Group(1).back());
  // A key given as a key, and a search without index.
  std::vector<uint8_t> built(gKeys->KeyByteCount());
  ASSERT_EQ(gKeys->BuildKey(KeyRecord(cursor, 0, 1, "P08").data(), built.data(), 0, true), 0);
  ASSERT_EQ(cursor->SetToKey(0, 0, 0, true, built.data()), 0);
  EXPECT_EQ(Walk(cursor).front(), 13);
  // What a caller's buffer must hold before the cursor reads it: a whole key of the active
  // index with keyIsKey, a whole record without (a key buffer is shorter than a record).
  ASSERT_LT(built.size(), key.size());
  EXPECT_EQ(cursor->CheckKeyBuffer(true, built.size()), 0);
  EXPECT_EQ(cursor->CheckKeyBuffer(true, built.size() - 1), krErrInvalidParameter);
  EXPECT_EQ(cursor->CheckKeyBuffer(false, key.size()), 0);
  EXPECT_EQ(cursor->CheckKeyBuffer(false, built.size()), krErrInvalidParameter);
  EXPECT_NE(LastText().find("a record takes"), std::string::npos) << LastText();
  ASSERT_EQ(cursor->SwitchToIndex("", -1, false), 0);
  EXPECT_EQ(cursor->SetToKey(0, 0, 0, false, key.data()), krErrNoAssociatedIndex);
  EXPECT_EQ(LastText(), "No associated index.");
  EXPECT_EQ(cursor->CheckKeyBuffer(true, key.size()), krErrNoAssociatedIndex);
  EXPECT_EQ(cursor->CheckKeyBuffer(false, key.size()), 0);
}

TEST_F(ServerCursorTest, RangesBoundTheWalkAndEveryPositioning) {
  std::vector<uint8_t> from = KeyRecord(cursor, 5), to = KeyRecord(cursor, 9);
  ASSERT_EQ(cursor->RangeSet(0, 0, false, from.data(), true, 0, 0, false, to.data(), true), 0);
  EXPECT_EQ(All(), Range(5, 9));
  ASSERT_EQ(cursor->SetToEnd(), 0);
  EXPECT_EQ(Walk(cursor, false), Range(9, 5, -1));
  // Exclusive bounds leave their keys out.
  ASSERT_EQ(cursor->RangeSet(0, 0, false, from.data(), false, 0, 0, false, to.data(), false), 0);
  EXPECT_EQ(All(), Range(6, 8));
  // One open end.
  ASSERT_EQ(cursor->RangeSet(0, 0, false, from.data(), false, 0, 0, false, nullptr, true), 0);
  EXPECT_EQ(All(), Range(6, 20));
  // Key searches and bookmarks outside the range land at its ends.
  std::vector<uint8_t> three = KeyRecord(cursor, 3);
  EXPECT_EQ(cursor->SetToKey(0, 0, 0, false, three.data()), krErrRecordNotFound);
  EXPECT_EQ(Walk(cursor), Range(6, 20));
  ASSERT_EQ(cursor->RangeReset(), 0);
  ASSERT_EQ(cursor->SetToKey(0, 0, 0, false, three.data()), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, nullptr), 0);
  std::vector<uint8_t> mark(static_cast<size_t>(Server(cursor)->InternalGetBookmarkSize()));
  ASSERT_EQ(cursor->GetBookmark(mark.data(), static_cast<int32_t>(mark.size())), 0);
  ASSERT_EQ(cursor->RangeSet(0, 0, false, from.data(), true, 0, 0, false, to.data(), true), 0);
  ASSERT_EQ(cursor->SetToBookmark(mark.data(), static_cast<int32_t>(mark.size())), 0);
  EXPECT_EQ(Server(cursor)->GetPathPosition(), ippBof);
  EXPECT_EQ(Walk(cursor), Range(5, 9));

  // A partial range over the group index: one group.
  ASSERT_EQ(SwitchTo("ByGroupName"), 0);
  std::vector<uint8_t> group = KeyRecord(cursor, 0, 2);
  ASSERT_EQ(cursor->RangeSet(1, 0, false, group.data(), true, 1, 0, false, group.data(), true), 0);
  EXPECT_EQ(All(), Group(2));
  // Without an index there is no range; a failed range set leaves none.
  ASSERT_EQ(cursor->SwitchToIndex("", -1, false), 0);
  EXPECT_EQ(cursor->RangeSet(0, 0, false, from.data(), true, 0, 0, false, to.data(), true),
            krErrNoAssociatedIndex);
  EXPECT_EQ(All().size(), 20u);
}

TEST_F(ServerCursorTest, RecordFiltersHideRecordsUntilRemoved) {
  TkrFilterHandle even = nullptr, above = nullptr;
  EXPECT_EQ(cursor->FilterActivate(nullptr), krErrInvalidFilterHandle);
  EXPECT_EQ(LastText(), "Filter handle is invalid");
  ASSERT_EQ(cursor->FilterAddCallback(kEvenIds, RecordRule, even), 0);
  ASSERT_NE(even, nullptr);
  EXPECT_EQ(All().size(), 20u);  // a new filter is inactive
  ASSERT_EQ(cursor->FilterActivate(even), 0);
  EXPECT_EQ(All(), Range(2, 20, 2));
  ASSERT_EQ(cursor->FilterAddCallback(kIdAbove10, RecordRule, above), 0);
  ASSERT_EQ(cursor->FilterActivate(above), 0);
  EXPECT_EQ(All(), Range(12, 20, 2));
  ASSERT_EQ(cursor->SetToEnd(), 0);
  EXPECT_EQ(Walk(cursor, false), Range(20, 12, -2));
  ASSERT_EQ(cursor->FilterDeactivate(even), 0);
  EXPECT_EQ(All(), Range(11, 20));
  // The current record must pass the filter.
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, nullptr), 0);
  EXPECT_EQ(Current(cursor), 11);
  ASSERT_EQ(cursor->FilterActivate(even), 0);
  EXPECT_EQ(Current(cursor), -krErrNoCurrentRecord);
  EXPECT_EQ(LastText(), "No current record.");
  // Removing one member leaves the other; an unknown handle is refused.
  ASSERT_EQ(cursor->FilterRemove(above), 0);
  EXPECT_EQ(All(), Range(2, 20, 2));
  EXPECT_EQ(cursor->FilterRemove(above), krErrInvalidFilterHandle);
  ASSERT_EQ(cursor->FilterRemove(nullptr), 0);
  EXPECT_EQ(All().size(), 20u);
  EXPECT_EQ(cursor->FilterDeactivate(even), krErrInvalidFilterHandle);
  // In record order too.
  ASSERT_EQ(cursor->SwitchToIndex("", -1, false), 0);
  ASSERT_EQ(cursor->FilterAddCallback(kEvenIds, RecordRule, even), 0);
  ASSERT_EQ(cursor->FilterActivate(nullptr), 0);
  std::vector<int32_t> ids = All();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, Range(2, 20, 2));
}

TEST_F(ServerCursorTest, KeyFiltersWorkOnTheActiveIndexKeys) {
  TkrFilterHandle keyFilter = nullptr;
  ASSERT_EQ(cursor->KeyFilterAddCallback(kEvenIds, KeyRule, keyFilter), 0);
  ASSERT_EQ(cursor->KeyFilterActivate(keyFilter), 0);
  EXPECT_EQ(All(), Range(2, 20, 2));
  std::vector<uint8_t> odd = KeyRecord(cursor, 7);
  EXPECT_EQ(TkrServerTableCursor::RecordPassesKeyFilters(Server(cursor), odd.data(), 0), false);
  std::vector<uint8_t> even = KeyRecord(cursor, 8);
  EXPECT_EQ(TkrServerTableCursor::RecordPassesKeyFilters(Server(cursor), even.data(), 0), true);
  ASSERT_EQ(cursor->KeyFilterDeactivate(nullptr), 0);
  EXPECT_EQ(TkrServerTableCursor::RecordPassesKeyFilters(Server(cursor), odd.data(), 0), true);
  EXPECT_EQ(All().size(), 20u);

  // The fields source follows the cursor to another index; switching deactivates the key
  // filters, which belonged to the old key layout.
  TkrIntf<IkrFieldsSource> keys = Server(cursor)->GetKeyFieldsSource();
  EXPECT_EQ(keys->FieldCount(), 1);
  EXPECT_EQ(keys->SourceCursor(), static_cast<void*>(cursor));
  ASSERT_EQ(cursor->KeyFilterActivate(keyFilter), 0);
  ASSERT_EQ(SwitchTo("ByGroupName"), 0);
  EXPECT_EQ(keys->FieldCount(), 2);
  EXPECT_EQ(All().size(), 20u);
  // Over the group keys: groups of even number (0 and 2).
  ASSERT_EQ(cursor->KeyFilterActivate(keyFilter), 0);
  std::vector<int32_t> expected = Group(0);
  for (int32_t id : Group(2)) expected.push_back(id);
  EXPECT_EQ(All(), expected);
  ASSERT_EQ(cursor->KeyFilterRemove(nullptr), 0);
  EXPECT_EQ(cursor->KeyFilterRemove(keyFilter), krErrInvalidFilterHandle);
}

TEST_F(ServerCursorTest, FilteredScansTimeOutAndResume) {
  TkrFilterHandle slow = nullptr;
  ASSERT_EQ(cursor->FilterAddCallback(kRejectSlowly, RecordRule, slow), 0);
  ASSERT_EQ(cursor->FilterActivate(slow), 0);
  ASSERT_EQ(cursor->SetFilterTimeout(1), 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  // Each call gives up after a few records and the next one goes on from there.
  int calls = 0;
  int32_t rc = 0;
  while ((rc = cursor->RecordGetNext(0, nullptr)) == krErrFilterTimeout) {
    EXPECT_EQ(LastText(), "The filter timed out.");
    ASSERT_LT(++calls, 25);
  }
  EXPECT_EQ(rc, krErrEof);
  EXPECT_GE(calls, 2);
  // Without a time limit the scan runs to the end at once.
  ASSERT_EQ(cursor->SetFilterTimeout(0), 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  EXPECT_EQ(cursor->RecordGetNext(0, nullptr), krErrEof);
}

// Inside an operation run on behalf of another one the thread's operation deadline takes
// the place of the filter deadline.
TEST_F(ServerCursorTest, NestedScansStopAtTheOperationDeadline) {
  TkrFilterHandle slow = nullptr;
  ASSERT_EQ(cursor->FilterAddCallback(kRejectSlowly, RecordRule, slow), 0);
  ASSERT_EQ(cursor->FilterActivate(slow), 0);
  cursor->SetTimeout(15);
  Server(cursor)->NestingEnter();
  ASSERT_EQ(cursor->SetToBegin(), 0);
  EXPECT_EQ(cursor->RecordGetNext(0, nullptr), krErrTimeout);
  EXPECT_EQ(LastText(), "The operation could not be completed in the allotted time.");
  Server(cursor)->NestingLeave();
  cursor->SetTimeout(0);
  EXPECT_EQ(cursor->RecordGetNext(0, nullptr), krErrEof);
}

TEST_F(ServerCursorTest, BookmarksReturnToTheirRecord) {
  const int32_t size = Server(cursor)->InternalGetBookmarkSize();
  EXPECT_EQ(size, 24 + static_cast<int32_t>(gKeys->KeyByteCount()));
  std::vector<uint8_t> at7(static_cast<size_t>(size)), at12(at7.size()), small(8);
  std::vector<uint8_t> key = KeyRecord(cursor, 7);
  ASSERT_EQ(cursor->SetToKey(0, 0, 0, false, key.data()), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, nullptr), 0);
  ASSERT_EQ(cursor->GetBookmark(at7.data(), size), 0);
  EXPECT_EQ(cursor->GetBookmark(small.data(), 8), krErrInvalidParameter);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(cursor->RecordGetNext(0, nullptr), 0);
  ASSERT_EQ(cursor->GetBookmark(at12.data(), size), 0);
  int8_t order = 0;
  ASSERT_EQ(cursor->CompareBookmarks(at7.data(), at12.data(), size, order), 0);
  EXPECT_EQ(order, -1);
  ASSERT_EQ(cursor->CompareBookmarks(at12.data(), at7.data(), size, order), 0);
  EXPECT_EQ(order, 1);
  rtl::Variant value;
  ASSERT_EQ(cursor->BookmarkAsVariant(at7.data(), size, value), 0);
  EXPECT_EQ(value.AsInteger(), 7);

  ASSERT_EQ(cursor->SetToEnd(), 0);
  ASSERT_EQ(cursor->SetToBookmark(at7.data(), size), 0);
  EXPECT_EQ(Current(cursor), 7);
  EXPECT_EQ(Walk(cursor).front(), 8);
  // A bookmark of another index does not fit.
  ASSERT_EQ(SwitchTo("ByGroupName"), 0);
  std::vector<uint8_t> other(static_cast<size_t>(Server(cursor)->InternalGetBookmarkSize()));
  EXPECT_EQ(cursor->SetToBookmark(at7.data(), size), krErrBookmarksDoNotMatch);
  EXPECT_EQ(LastText(), "Bookmarks do not match table.");
  (void)other;
}

// A read with its bookmark in one call: the record and the bookmark a separate GetBookmark
// answers (the unsealed one too, once sealed, whenever that is); a bookmark that fails
// leaves the read successful with the bookmark's code; a failed read answers its own code
// and no bookmark code; a record filter still applies.
TEST_F(ServerCursorTest, ReadsWithTheirBookmarkAnswerEachFailureApart) {
  const int32_t size = Server(cursor)->InternalGetBookmarkSize();
  std::vector<uint8_t> record(static_cast<size_t>(gFields->GetRecordLength()));
  std::vector<uint8_t> mark(static_cast<size_t>(size)), separate(mark.size());
  int32_t markCode = -1;
  ASSERT_EQ(cursor->SetToBegin(), 0);
  struct TStep {
    int32_t step;
    int32_t id;
  };
  const TStep steps[] = {{1, 1}, {1, 2}, {1, 3}, {-1, 2}, {0, 2}};
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.step);
    ASSERT_EQ(cursor->RecordGetWithBookmark(s.step, 0, record.data(), mark.data(), size, markCode),
              0);
    EXPECT_EQ(markCode, 0);
    EXPECT_EQ(IdOf(cursor, record.data()), s.id);
    ASSERT_EQ(cursor->GetBookmark(separate.data(), size), 0);
    EXPECT_EQ(mark, separate);
  }
  // The same steps leaving the bookmarks unsealed, sealed only after the walk moved on.
  ASSERT_EQ(cursor->SetToBegin(), 0);
  std::vector<std::vector<uint8_t>> unsealed, sealed;
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.step);
    unsealed.emplace_back(mark.size(), uint8_t{0xEE});
    bool sealPending = false;
    ASSERT_EQ(cursor->RecordGetWithUnsealedBookmark(
                  s.step, 0, record.data(), unsealed.back().data(), size, markCode, sealPending),
              0);
    EXPECT_EQ(markCode, 0);
    EXPECT_TRUE(sealPending);
    EXPECT_EQ(IdOf(cursor, record.data()), s.id);
    sealed.emplace_back(mark.size());
    ASSERT_EQ(cursor->GetBookmark(sealed.back().data(), size), 0);
  }
  for (size_t i = 0; i < unsealed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(unsealed[i], sealed[i]);
    krBookmarkSeal(unsealed[i].data());
    EXPECT_EQ(unsealed[i], sealed[i]);
  }
  EXPECT_EQ(cursor->SetToBookmark(sealed[1].data(), size), 0);
  EXPECT_EQ(Current(cursor), 2);
  bool sealPending = true;
  EXPECT_EQ(cursor->RecordGetWithUnsealedBookmark(1, 0, record.data(), separate.data(), 8, markCode,
                                                  sealPending),
            0);
  EXPECT_EQ(markCode, krErrInvalidParameter);
  EXPECT_FALSE(sealPending);
  ASSERT_EQ(cursor->SetToBookmark(sealed[1].data(), size), 0);
  ASSERT_EQ(cursor->SetToEnd(), 0);
  ASSERT_EQ(cursor->SetToBookmark(mark.data(), size), 0);
  EXPECT_EQ(Current(cursor), 2);

  std::vector<uint8_t> small(8);
  EXPECT_EQ(cursor->RecordGetWithBookmark(1, 0, record.data(), small.data(), 8, markCode), 0);
  EXPECT_EQ(markCode, krErrInvalidParameter);
  EXPECT_EQ(IdOf(cursor, record.data()), 3);

  ASSERT_EQ(cursor->SetToEnd(), 0);
  markCode = -1;
  EXPECT_EQ(cursor->RecordGetWithBookmark(1, 0, record.data(), mark.data(), size, markCode),
            krErrEof);
  EXPECT_EQ(markCode, 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  EXPECT_EQ(cursor->RecordGetWithBookmark(-1, 0, record.data(), mark.data(), size, markCode),
            krErrBof);
  EXPECT_EQ(markCode, 0);

  TkrFilterHandle even = nullptr;
  ASSERT_EQ(cursor->FilterAddCallback(kEvenIds, RecordRule, even), 0);
  ASSERT_EQ(cursor->FilterActivate(even), 0);
  ASSERT_EQ(cursor->RecordGetWithBookmark(1, 0, record.data(), mark.data(), size, markCode), 0);
  EXPECT_EQ(IdOf(cursor, record.data()), 2);
  ASSERT_EQ(cursor->SetToEnd(), 0);
  ASSERT_EQ(cursor->SetToBookmark(mark.data(), size), 0);
  EXPECT_EQ(Current(cursor), 2);
}

TEST_F(ServerCursorTest, SwitchingIndexKeepsThePositionWhenAsked) {
  EXPECT_EQ(SwitchTo("NoSuchIndex"), krErrIndexDoesNotExist);
  EXPECT_EQ(LastText(), "Index does not exist.");
  EXPECT_EQ(cursor->SwitchToIndex("", 3, false), krErrIndexDoesNotExist);
  EXPECT_EQ(cursor->SwitchToIndex("", -2, false), krErrIndexDoesNotExist);
  int32_t id = -2;
  ASSERT_EQ(cursor->GetIndexID(id), 0);
  EXPECT_EQ(id, kByID);
  // Standing on no record there is no position to keep.
  EXPECT_EQ(SwitchTo("ByGroupName", -1, true), krErrNoCurrentRecord);
  EXPECT_EQ(All().front(), 1);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, nullptr), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, nullptr), 0);  // on 2
  // By name (letter case does not matter) and keeping the record: the walk goes on in the
  // new order from it.
  ASSERT_EQ(SwitchTo("bygroupname", -1, true), 0);
  ASSERT_EQ(cursor->GetIndexID(id), 0);
  EXPECT_EQ(id, kByGroupName);
  EXPECT_EQ(Current(cursor), 2);
  const std::vector<int32_t> group2 = Group(2);
  const auto at = std::find(group2.begin(), group2.end(), 2);
  EXPECT_EQ(Walk(cursor), std::vector<int32_t>(at + 1, group2.end()));
  // By number, into record order and back, keeping the record.
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, nullptr), 0);
  const int32_t first = Current(cursor);
  ASSERT_EQ(cursor->SwitchToIndex("", -1, true), 0);
  EXPECT_EQ(Current(cursor), first);
  ASSERT_EQ(cursor->SwitchToIndex("", kByID, true), 0);
  EXPECT_EQ(Current(cursor), first);
  EXPECT_EQ(Walk(cursor).front(), first + 1);
}

TEST_F(ServerCursorTest, SetToCursorFollowsAnotherCursorOfTheSameTable) {
  TkrAbstractCursor* other = Open();
  ASSERT_EQ(other->SwitchToIndex("ByID", -1, false), 0);
  std::vector<uint8_t> key = KeyRecord(cursor, 11);
  ASSERT_EQ(other->SetToKey(0, 0, 0, false, key.data()), 0);
  ASSERT_EQ(other->RecordGetNext(0, nullptr), 0);
  EXPECT_EQ(cursor->SetToCursor(cursor), 0);
  ASSERT_EQ(cursor->SetToCursor(other), 0);
  EXPECT_EQ(Current(cursor), 11);
  // On another index the record is found in this cursor's order.
  ASSERT_EQ(SwitchTo("ByGroupName"), 0);
  ASSERT_EQ(cursor->SetToCursor(other), 0);
  EXPECT_EQ(Current(cursor), 11);
  const std::vector<int32_t> group2 = Group(2);
  const auto at = std::find(group2.begin(), group2.end(), 11);
  EXPECT_EQ(Walk(cursor).front(), *(at + 1));

  CreatePeople("Others");
  TkrAbstractCursor* foreign = Open("Others");
  EXPECT_EQ(cursor->SetToCursor(foreign), krErrCursorTableMismatch);
  EXPECT_EQ(LastText(), "Cannot set cursor of one table to another.");
  TkrServerSession* second = s.OpenSession();
  TkrAbstractCursor* elsewhere = Open("People", 2, 1, OpenDatabase(second));
  EXPECT_EQ(cursor->SetToCursor(elsewhere), krErrDifferentSessions);
}

TEST_F(ServerCursorTest, RecordGetForKeyWalksTheEqualKeysOnly) {
  ASSERT_EQ(SwitchTo("ByGroupName"), 0);
  std::vector<uint8_t> key = KeyRecord(cursor, 0, 1);
  std::vector<uint8_t> record(key.size());
  std::vector<int32_t> forward;
  bool first = true;
  int32_t rc;
  while ((rc = cursor->RecordGetForKey(1, 0, false, key.data(), record.data(), true, first)) == 0) {
    forward.push_back(IdOf(cursor, record.data()));
    first = false;
  }
  EXPECT_EQ(rc, krErrRecordNotFound);
  EXPECT_EQ(forward, Group(1));
  EXPECT_EQ(Server(cursor)->GetPathPosition(), ippEof);
  std::vector<int32_t> backward;
  first = true;
  while (cursor->RecordGetForKey(1, 0, false, key.data(), record.data(), false, first) == 0) {
    backward.push_back(IdOf(cursor, record.data()));
    first = false;
  }
  EXPECT_EQ(backward, std::vector<int32_t>(forward.rbegin(), forward.rend()));
  // A record filter skips members of the run.
  TkrFilterHandle even = nullptr;
  ASSERT_EQ(cursor->FilterAddCallback(kEvenIds, RecordRule, even), 0);
  ASSERT_EQ(cursor->FilterActivate(even), 0);
  ASSERT_EQ(cursor->RecordGetForKey(1, 0, false, key.data(), record.data(), true, true), 0);
  EXPECT_EQ(IdOf(cursor, record.data()) % 2, 0);
  std::vector<uint8_t> none = KeyRecord(cursor, 0, 7);
  EXPECT_EQ(cursor->RecordGetForKey(1, 0, false, none.data(), record.data(), true, true),
            krErrRecordNotFound);
}

TEST_F(ServerCursorTest, RecordNumbersCountTheVisibleRecords) {
  std::vector<uint8_t> key = KeyRecord(cursor, 6);
  ASSERT_EQ(cursor->SetToKey(0, 0, 0, false, key.data()), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, nullptr), 0);
  int32_t recNo = 0;
  ASSERT_EQ(cursor->GetRecNo(recNo, false), 0);
  EXPECT_EQ(recNo, 6);
  ASSERT_EQ(cursor->GetRecNo(recNo, true), 0);
  EXPECT_EQ(recNo, 15);
  ASSERT_EQ(cursor->SetRecNo(12, false), 0);
  EXPECT_EQ(Current(cursor), 12);
  ASSERT_EQ(cursor->SetRecNo(1, true), 0);
  EXPECT_EQ(Current(cursor), 20);
  // With a filter only the records it lets through count.
  TkrFilterHandle even = nullptr;
  ASSERT_EQ(cursor->FilterAddCallback(kEvenIds, RecordRule, even), 0);
  ASSERT_EQ(cursor->FilterActivate(even), 0);
  ASSERT_EQ(cursor->SetRecNo(3, false), 0);
  EXPECT_EQ(Current(cursor), 6);
  EXPECT_EQ(cursor->SetRecNo(11, false), krErrEof);
  // In record order.
  ASSERT_EQ(cursor->FilterRemove(nullptr), 0);
  ASSERT_EQ(cursor->SwitchToIndex("", -1, false), 0);
  ASSERT_EQ(cursor->SetRecNo(4, false), 0);
  const int32_t fourth = Current(cursor);
  ASSERT_EQ(cursor->GetRecNo(recNo, false), 0);
  EXPECT_EQ(recNo, 4);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(cursor->RecordGetNext(0, nullptr), 0);
  EXPECT_EQ(Current(cursor), fourth);
  EXPECT_EQ(cursor->SetRecNo(21, false), krErrEof);
}

TEST_F(ServerCursorTest, LocateRecordFindsTheFirstMatchInEitherDirection) {
  TkrCallbackFilterDescriptor is7(kIdIs7, RecordRule);
  TkrCallbackFilterDescriptor above10(kIdAbove10, RecordRule);
  TkrCallbackFilterDescriptor none(kNone, RecordRule);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->LocateRecord(&is7, nullptr, true), 0);
  EXPECT_EQ(Current(cursor), 7);
  // From the current position on.
  ASSERT_EQ(cursor->LocateRecord(&above10, nullptr, true), 0);
  EXPECT_EQ(Current(cursor), 11);
  ASSERT_EQ(cursor->SetToEnd(), 0);
  ASSERT_EQ(cursor->LocateRecord(&above10, nullptr, false), 0);
  EXPECT_EQ(Current(cursor), 20);
  EXPECT_EQ(cursor->LocateRecord(&none, nullptr, true), krErrNoCurrentRecord);
  // A key filter over the keys of the active index.
  TkrCallbackFilterDescriptor evenKeys(kEvenIds, KeyRule);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->LocateRecord(&above10, &evenKeys, true), 0);
  EXPECT_EQ(Current(cursor), 12);
  // In record order the search starts afresh.
  ASSERT_EQ(cursor->SwitchToIndex("", -1, false), 0);
  ASSERT_EQ(cursor->LocateRecord(&is7, nullptr, true), 0);
  EXPECT_EQ(Current(cursor), 7);
  ASSERT_EQ(cursor->LocateRecord(&is7, nullptr, false), 0);
  EXPECT_EQ(Current(cursor), 7);
}

TEST_F(ServerCursorTest, CompareKeysOverWholeAndPartialFields) {
  ASSERT_EQ(SwitchTo("ByGroupName"), 0);
  std::vector<uint8_t> a = KeyRecord(cursor, 0, 1, "ABC"), b = KeyRecord(cursor, 0, 1, "ABD");
  int8_t result = 0;
  ASSERT_EQ(cursor->CompareKeys(0, 0, false, a.data(), false, b.data(), result), 0);
  EXPECT_EQ(result, -1);
  ASSERT_EQ(cursor->CompareKeys(1, 0, false, a.data(), false, b.data(), result), 0);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(cursor->CompareKeys(1, 2, false, b.data(), false, a.data(), result), 0);
  EXPECT_EQ(result, 0);
  std::vector<uint8_t> key(gKeys->KeyByteCount());
  ASSERT_EQ(gKeys->BuildKey(b.data(), key.data(), 0, true), 0);
  ASSERT_EQ(cursor->CompareKeys(0, 0, true, key.data(), false, a.data(), result), 0);
  EXPECT_EQ(result, 1);
  ASSERT_EQ(cursor->SwitchToIndex("", -1, false), 0);
  EXPECT_EQ(cursor->CompareKeys(0, 0, false, a.data(), false, b.data(), result),
            krErrNoAssociatedIndex);
}

TEST_F(ServerCursorTest, InsertOptionsFollowTheCursorsOwnOptions) {
  TkrServerTableCursor* c = Server(cursor);
  EXPECT_EQ(c->InsertOptions(), krInsertAll);
  ASSERT_EQ(cursor->OptionSet("INSERT_OPTIONS_VALIDATE", "false"), 0);
  EXPECT_EQ(c->InsertOptions(), krInsertSetDefault | krInsertSetAutoInc);
  ASSERT_EQ(cursor->OptionRemove("INSERT_OPTIONS_VALIDATE"), 0);
  EXPECT_EQ(c->InsertOptions(), krInsertSetDefault | krInsertSetAutoInc);
  ASSERT_EQ(cursor->OptionSet("insert_options_validate", "TRUE"), 0);
  EXPECT_EQ(c->InsertOptions(), krInsertAll);
  ASSERT_EQ(cursor->OptionSet("INSERT_OPTIONS_SETDEFAULT", "0"), 0);
  ASSERT_EQ(cursor->OptionSet("INSERT_OPTIONS_SETAUTOINC", "no"), 0);
  EXPECT_EQ(c->InsertOptions(), krInsertValidate);
  // An option of the database does not act on the cursor's bits.
  ASSERT_EQ(db->OptionSet("INSERT_OPTIONS_SETDEFAULT", "True"), 0);
  EXPECT_EQ(c->InsertOptions(), krInsertValidate);
}

// The cursor applies the defaults and validations meant for the server.
TEST_F(ServerCursorTest, HandlersOfTheServersDefaultsAndValidations) {
  EXPECT_EQ(Server(cursor)->DefaultValueHandler(), nullptr);
  ASSERT_NE(Server(cursor)->ValidationsHandler(), nullptr);  // "ID" is required
  rtl::Owned<TkrServerDataDict> dictionary = PeopleDictionary();
  static_cast<TkrConstDefaultValueDescriptor*>(
      dictionary->FieldsDescriptor()->Field(kPgrp)->AddDefaultValue())
      ->SetDefaultValue(rtl::Variant(5));
  ASSERT_EQ(db->TableCreate(false, "Defaults", "", dictionary.get(), 0, false), 0);
  TkrAbstractCursor* withDefaults = Open("Defaults");
  TkrDefaultValueHandler* handler = Server(withDefaults)->DefaultValueHandler();
  ASSERT_NE(handler, nullptr);
  std::vector<uint8_t> record(static_cast<size_t>(gFields->GetRecordLength()));
  gFields->InitRecord(record.data());
  handler->FillOnInsert(record.data());
  EXPECT_EQ(rtl::GetI32(static_cast<const uint8_t*>(gFields->GetFieldPtr(kPgrp, record.data()))),
            5);
}

// Field values as variants: BLOBs are read through the cursor (memos as wide text, other
// BLOBs as byte arrays of their length; null and empty BLOBs as Null).
TEST_F(ServerCursorTest, FieldValuesAsVariantsReadTheBlobs) {
  Store(cursor, {{30, "V", 1, "memo text", "\x01\x02\x03\x04"}, {31, "W", 1, "", nullptr}});
  std::vector<uint8_t> record(static_cast<size_t>(gFields->GetRecordLength()));
  ASSERT_EQ(cursor->SetToKey(0, 0, 0, false, KeyRecord(cursor, 30).data()), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, record.data()), 0);
  rtl::Variant value;
  cursor->GetFieldAsVariant(record.data(), kPnotes, value);
  EXPECT_EQ(value.AsWideString(), u"memo text");
  cursor->GetFieldAsVariant(record.data(), kPpic, value);
  ASSERT_TRUE(value.IsArray());
  EXPECT_EQ(rtl::VarArrayHighBound(value, 1), 3);
  cursor->GetFieldAsVariant(record.data(), kPid, value);
  EXPECT_EQ(value.AsInteger(), 30);
  ASSERT_EQ(cursor->RecordGetNext(0, record.data()), 0);
  cursor->GetFieldAsVariant(record.data(), kPnotes, value);  // empty
  EXPECT_TRUE(value.IsNull());
  cursor->GetFieldAsVariant(record.data(), kPpic, value);  // null
  EXPECT_TRUE(value.IsNull());
}

TEST_F(ServerCursorTest, OptionsComeFromTheTableBeforeTheDatabase) {
  ASSERT_EQ(db->OptionSet("WHERE", "database"), 0);
  std::string value;
  ASSERT_EQ(cursor->OptionGet("WHERE", value), 0);
  EXPECT_EQ(value, "database");
  ASSERT_EQ(Server(cursor)->Table()->DoOptionSet("WHERE", "table"), 0);
  ASSERT_EQ(cursor->OptionGet("WHERE", value), 0);
  EXPECT_EQ(value, "table");
  ASSERT_EQ(cursor->OptionSet("WHERE", "cursor"), 0);
  ASSERT_EQ(cursor->OptionGet("WHERE", value), 0);
  EXPECT_EQ(value, "cursor");
}

TEST_F(ServerCursorTest, ReadOnlyCursorsRefuseWrites) {
  TkrAbstractCursor* reader = Open("People", 0);
  EXPECT_TRUE(Server(reader)->ReadOnly());
  int64_t blob = 0;
  EXPECT_EQ(reader->BlobCreate(kPnotes, blob), krErrReadOnlyTable);
  EXPECT_EQ(LastText(), "Table is read only.");
  EXPECT_EQ(reader->AutoIncSet(5), krErrReadOnlyTable);
  EXPECT_EQ(reader->StreamDelete("S"), krErrReadOnlyTable);
  EXPECT_EQ(Walk(reader).size(), 20u);
  // A cursor made read-only later keeps its refusal code.
  Server(cursor)->MakeReadOnly();
  EXPECT_EQ(cursor->AutoIncSet(5), krErrReadOnlyTable);
}

// ---- Locks and the activity lock -----------------------------------------------------------

TEST_F(ServerCursorTest, LockingReadsWaitForAnotherSessionsLock) {
  std::vector<uint8_t> key = KeyRecord(cursor, 3);
  ASSERT_EQ(cursor->SetToKey(0, 0, 0, false, key.data()), 0);
  ASSERT_EQ(cursor->RecordGetNext(2, nullptr), 0);  // holds the lock on record 3

  TkrServerSession* second = s.OpenSession(150);
  TkrAbstractCursor* other = Open("People", 2, 1, OpenDatabase(second));
  other->SetTimeout(150);
  ASSERT_EQ(other->SwitchToIndex("ByID", -1, false), 0);
  ASSERT_EQ(other->SetToKey(0, 0, 0, false, KeyRecord(cursor, 2).data()), 0);
  std::vector<uint8_t> record(key.size());
  const uint64_t start = os::GetTickCount64();
  ASSERT_EQ(other->RecordGetNext(2, record.data()), 0);  // record 2 is free
  EXPECT_EQ(other->RecordGetNext(2, record.data()), krErrRecordLocked);
  EXPECT_GE(os::GetTickCount64() - start, 100u);
  // The explanation of the conflict follows the code's own text.
  const std::string explained = LastText();
  EXPECT_EQ(explained.rfind(std::string(krStandardTextPlaceholder) + "\r\r", 0), 0u);
  EXPECT_GT(explained.size(), krStandardTextPlaceholder.size() + 2);
  // The path stands just before record 3: no current record.
  EXPECT_EQ(other->RecordGet(0, record.data()), krErrNoCurrentRecord);
  // Once the holder's cursor is gone the same record is read again.
  cursor->Free();
  cursor = nullptr;
  ASSERT_EQ(other->RecordGetNext(2, record.data()), 0);
  EXPECT_EQ(IdOf(other, record.data()), 3);

  // Two cursors of one session: the conflict is reported at once.
  other->Free();
  TkrAbstractCursor* mine = Open();
  TkrAbstractCursor* again = Open();
  ASSERT_EQ(mine->SwitchToIndex("ByID", -1, false), 0);
  ASSERT_EQ(again->SwitchToIndex("ByID", -1, false), 0);
  ASSERT_EQ(mine->SetToKey(0, 0, 0, false, key.data()), 0);
  ASSERT_EQ(mine->RecordGetNext(2, nullptr), 0);
  ASSERT_EQ(again->SetToKey(0, 0, 0, false, key.data()), 0);
  const uint64_t quick = os::GetTickCount64();
  EXPECT_EQ(again->RecordGetNext(2, nullptr), krErrConflictingLock);
  EXPECT_LT(os::GetTickCount64() - quick, 1000u);
  EXPECT_EQ(LastText().rfind(std::string(krStandardTextPlaceholder) + "\r\r", 0), 0u);
  EXPECT_EQ(again->RecordGet(2, nullptr), krErrNoCurrentRecord);
}

// Reading inside a transaction holds a shared link on the table until the transaction
// ends: another session's transaction cannot write the table meanwhile.
TEST_F(ServerCursorTest, ReadingInATransactionLocksOutAnotherSessionsWrites) {
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, nullptr), 0);
  EXPECT_NE(Server(cursor)->TransactionLink(), nullptr);

  TkrServerSession* second = s.OpenSession(100);
  TkrAbstractDatabase* otherDb = OpenDatabase(second);
  TkrAbstractCursor* writer = Open("People", 2, 1, otherDb);
  ASSERT_EQ(otherDb->TransactionStart(false, false), 0);
  krTimeoutStart(100, true);
  EXPECT_EQ(Server(writer)->AcquireTableAccess(true, false), krErrLockTimeout);
  ASSERT_EQ(otherDb->TransactionRollback(), 0);
  // Without a transaction a write is refused at once.
  EXPECT_EQ(Server(writer)->AcquireTableAccess(true, false), krErrNoTransaction);
  EXPECT_EQ(LastText(), "No user transaction is currently in progress.");

  ASSERT_EQ(db->TransactionCommit(), 0);
  EXPECT_EQ(Server(cursor)->TransactionLink(), nullptr);
  Store(writer, {{21, "X", 1}});
  EXPECT_EQ(All().back(), 21);
}

// A temporary table lives with its cursor.
TEST_F(ServerCursorTest, TemporaryTablesGoWithTheirLastCursor) {
  auto* server = static_cast<TkrServerDatabase*>(db);
  rtl::Owned<TkrServerDataDict> dictionary = PeopleDictionary();
  TkrServerTableCursor* temporary = nullptr;
  {
    TkrSimpleLockGuard inside(*session->ActivityLock());
    temporary = TkrServerTableCursor::CreateTemporary(server, dictionary.get(), 0);
  }
  ASSERT_NE(temporary, nullptr);
  TkrServerRootTable* table = temporary->RootTable();
  EXPECT_EQ(table->StorageKind, krStorageTemporary);
  EXPECT_EQ(table->TableName.rfind(" UnnamedTable_", 0), 0u);
  EXPECT_EQ(table->Dictionary->FilesDescriptor()->File(0)->BlockSize(), 0);
  Store(temporary, {{1, "T", 0, "notes"}});
  EXPECT_EQ(Walk(temporary), std::vector<int32_t>{1});
  const std::string name = table->TableName;
  server->Folder()->Lock();
  EXPECT_NE(server->Folder()->FindOpenTable(name), nullptr);
  server->Folder()->Unlock();
  temporary->Free();
  server->Folder()->Lock();
  EXPECT_EQ(server->Folder()->FindOpenTable(name), nullptr);
  server->Folder()->Unlock();
}

// A reader outside transactions that waits for a record lock does not keep the table's
// read portal meanwhile: the lock holder's commit (which needs the portal) goes through.
TEST_F(ServerCursorTest, LockWaitOfAReaderLetsTheHoldersCommitThrough) {
  std::vector<uint8_t> key = KeyRecord(cursor, 3);
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  ASSERT_EQ(cursor->SetToKey(0, 0, 0, false, key.data()), 0);
  ASSERT_EQ(cursor->RecordGetNext(2, nullptr), 0);
  ASSERT_EQ(Server(cursor)->AcquireTableAccess(true, false), 0);

  std::atomic<bool> waiting{false};
  auto reader = std::async(std::launch::async, [&] {
    TkrServerSession* second = s.OpenSession();
    TkrAbstractCursor* other = Open("People", 0, 1, OpenDatabase(second));
    other->SetTimeout(10000);  // a lock is waited for up to the operation's deadline
    EXPECT_EQ(other->SwitchToIndex("ByID", -1, false), 0);
    EXPECT_EQ(other->SetToKey(0, 0, 0, false, key.data()), 0);
    std::vector<uint8_t> record(key.size());
    waiting = true;
    const int32_t rc = other->RecordGetNext(2, record.data());
    return rc == 0 ? IdOf(other, record.data()) : -rc;
  });
  while (!waiting) os::Sleep(1);
  os::Sleep(50);  // the reader is in the lock's queue now
  auto commit = std::async(std::launch::async, [&] { return db->TransactionCommit(); });
  ASSERT_EQ(commit.wait_for(kServerWaitBound), std::future_status::ready);
  EXPECT_EQ(commit.get(), 0);
  ASSERT_EQ(cursor->RecordRelease(true), 0);
  ASSERT_EQ(reader.wait_for(kServerWaitBound), std::future_status::ready);
  EXPECT_EQ(reader.get(), 3);
}

TEST_F(ServerCursorTest, ActivityLockOfAnotherThreadIsRaisedNotAnswered) {
  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    session->ActivityLock()->Lock();
    holding = true;
    while (!release) os::Sleep(1);
    session->ActivityLock()->Unlock();
  });
  while (!holding) os::Sleep(1);
  EXPECT_EQ(cursor->SetToCursor(cursor), 0);  // no lock taken
  EXPECT_EQ(RaisedCode([&] { cursor->RecordGetNext(0, nullptr); }), krErrReentered);
  EXPECT_EQ(cursor->IsSequenced(), 0);
  release = true;
  holder.join();
  EXPECT_EQ(cursor->RecordGetNext(0, nullptr), 0);
}

// Readers scanning outside transactions never see half of another session's commit.
TEST_F(ServerCursorTest, ConcurrentScansSeeWholeCommitsOnly) {
  std::atomic<bool> done{false};
  std::atomic<int> badScans{0}, scans{0};
  auto reader = [&] {
    TkrServerSession* mine = s.OpenSession();
    TkrAbstractCursor* c = Open("People", 0, 1, OpenDatabase(mine));
    while (!done) {
      if (c->SetToBegin() != 0) ++badScans;
      int32_t end = 0;
      const size_t n = Walk(c, true, &end).size();
      if (end != krErrEof || n % 10 != 0) ++badScans;
      ++scans;
    }
  };
  TkrServerSession* writerSession = s.OpenSession();
  TkrAbstractCursor* writer = Open("People", 2, 1, OpenDatabase(writerSession));
  std::thread r1(reader), r2(reader);
  for (int batch = 0; batch < 8; ++batch) {
    std::vector<TPerson> people;
    for (int i = 0; i < 10; ++i) people.push_back({100 + batch * 10 + i, "W", 5});
    Store(writer, people);
  }
  while (scans < 4) os::Sleep(1);
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(badScans, 0);
  EXPECT_EQ(Walk(writer).size(), 100u);
}

TEST(ServerCursorTexts, CodesOfTheCursorsCarryTheirTexts) {
  const std::pair<int32_t, const char*> texts[] = {
      {krErrReadOnlyTable, "Table is read only."},
      {krErrHigherTableLevel, "Higher table level required"},
      {krErrEof, "At end of table."},
      {krErrBof, "At beginning of table."},
      {krErrFilterTimeout, "The filter timed out."},
      {krErrReentered, "System has been illegally re-entered."},
      {krErrInvalidHandle, "Invalid handle to the function."},
      {krErrInvalidFilterHandle, "Filter handle is invalid"},
      {krErrConflictingLock, "Conflicting lock in this session."},
      {krErrTimeout, "The operation could not be completed in the allotted time."},
      {krErrCorruptTransaction,
       "The transaction was corrupt due to an earlier failure. No commit took place. You need "
       "to rollback this transaction."},
      {krErrDeadlockDetected, "A deadlock was detected. You need to rollback this transaction."},
      {krErrReadFailure, "Read failure."},
      {krErrNoTransaction, "No user transaction is currently in progress."},
      {krErrLockTimeout, "Lock time out."},
      {krErrRecordDeleted, "Record/Key deleted."},
      {krErrNoCurrentRecord, "No current record."},
      {krErrRecordNotFound, "Could not find record."},
      {krErrIndexDoesNotExist, "Index does not exist."},
      {krErrNoAssociatedIndex, "No associated index."},
      {krErrBookmarksDoNotMatch, "Bookmarks do not match table."},
      {krErrCursorTableMismatch, "Cannot set cursor of one table to another."},
      {krErrDifferentSessions, "Objects are not owned by the same session."},
      {krErrRecordLocked, "Record locked by another user."},
      {krErrCapabilityNotSupported, "Capability not supported."},
  };
  for (const auto& [code, text] : texts) {
    std::string standard;
    krErrorCodeText(code, standard);
    EXPECT_EQ(standard, text) << code;
  }
}

}  // namespace
}  // namespace krtest
