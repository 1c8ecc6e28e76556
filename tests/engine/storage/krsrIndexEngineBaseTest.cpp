// The indices engine's key maintenance over every index of a table (with the undo of a
// change that fails part-way), index add and drop, bulk builders, the key error report,
// index paths and their bookmarks, and the engines found by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "tests/engine/storage/krsrIndicesTestFixtures.h"

namespace {

using namespace kr;
using namespace krtest;

std::string ThreadErrorText() {
  int32_t code = 0;
  std::string text;
  krGetThreadError(code, text);
  EXPECT_EQ(code, krErrKeyViolation);
  return text;
}

// A new dictionary's sequential access index (on the reference) and the indices added to
// it get the registered engines of their default names.
TEST_F(IndexedTable, DefaultDictionaryGetsItsEnginesByName) {
  keepSequential_ = true;
  Create({{"ByA", 0, {kA}}, {"ByT", 2, {kT}}});
  EXPECT_EQ(indices_->ClassName(), "TkrSimpleIndicesEngine");
  ASSERT_EQ(indices_->NumberOfIndices(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    TkrBaseIndexEngine* e = indices_->IndexEngine(i);
    EXPECT_EQ(e->ClassName(), "TkrStaticKeyBstarTreeIndexEngine");
    EXPECT_EQ(e->IndexNumber, i);
    EXPECT_EQ(e->BlockAccess, access_);
    EXPECT_EQ(e->IndicesEngine, indices_.get());
  }
  EXPECT_EQ(indices_->IndexEngine(0)->IndexName, "Sequential Access Index");
  EXPECT_TRUE(indices_->IndexEngine(0)->IsRefKey);
  EXPECT_EQ(indices_->IndexEngine(2)->IndexName, "ByT");
  EXPECT_FALSE(indices_->IndexEngine(1)->AllowDups);
  EXPECT_TRUE(indices_->IndexEngine(2)->AllowDups);
  // Every record is in every index, the sequential one in reference order.
  auto t = NewTransaction(*bm_);
  const int64_t r1 = MustInsert(t.get(), Record(2, "b", 1));
  const int64_t r2 = MustInsert(t.get(), Record(1, "a", 1));
  EXPECT_EQ(Refs(t.get(), 0), (std::vector<int64_t>{r1, r2}));
  EXPECT_EQ(Refs(t.get(), 1), (std::vector<int64_t>{r2, r1}));
  EXPECT_EQ(Delete(t.get(), Record(2, "b", 1), r1), 0);
  EXPECT_EQ(Refs(t.get(), 0), (std::vector<int64_t>{r2}));
}

TEST_F(IndexedTable, UnknownEngineNamesAreRefused) {
  struct Case {
    const char* indices;
    const char* index;
    const char* message;
  };
  const Case cases[] = {
      {"je3aSpwneng", "NoSuchTree", "Unknown index engine: \"NoSuchTree\""},
      {"NoSuchIndices", "je3aSpwneng", "Unknown indices engine: \"NoSuchIndices\""},
  };
  for (const Case& c : cases) {
    dict_ = rtl::MakeOwned<TkrServerDataDict>();
    dict_->FieldsDescriptor()->AddField("A", "", krtInt32, 0, 0, false);
    dict_->RemoveIndicesDescriptor();
    TIndexDef def{"ByA", 0, {kA}};
    def.engine = c.index;
    AddIndexDescriptor(def);
    dict_->IndicesDescriptor()->SetIndicesEngineName(c.indices);
    try {
      TkrBaseIndicesEngine::ValidateDictionary(*dict_);
      ADD_FAILURE() << c.message;
    } catch (const EkrBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), krErrUnknownEngine);
      EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
    }
    EXPECT_EQ(CodeOf([&] {
                TkrBaseIndicesEngine::CreateForDictionary(*dict_, Accesses(), nullptr, nullptr,
                                                          false);
              }),
              krErrUnknownEngine);
  }
}

// A duplicate on the third of three indices takes the keys just inserted into the first
// two out again and reports the insert with the file, index, key and reference.
TEST_F(IndexedTable, DuplicateOnTheThirdIndexUndoesTheFirstTwo) {
  Create({{"ByA", 0, {kA}}, {"ByT", 2, {kT}}, {"ByN", 0, {kN}}});
  auto t = NewTransaction(*bm_);
  const int64_t first = MustInsert(t.get(), Record(1, "x", 5));
  const Bytes dup = Record(2, "y", 5);
  int64_t second = 0;
  EXPECT_EQ(Insert(t.get(), dup, second), krErrKeyViolation);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(Refs(t.get(), i), std::vector<int64_t>{first}) << i;
  std::string key;
  indices_->IndexEngine(2)->KeyEngine->KeyToText(KeyOf(2, dup, second).data(), key);
  EXPECT_EQ(ThreadErrorText(), std::string(krStandardTextPlaceholder) +
                                   "\r\nOperation: Insert\r\nFile: \"" + access_->FileName() +
                                   "\"\r\nIndex: \"ByN\"\r\nKey: " + key +
                                   "\r\nRefNr: " + std::to_string(second));
  EXPECT_EQ(t->Status(), 0);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(indices_->IndexEngine(i)->KeyCount(t.get()), 1);
}

// Whatever way the last of three indices fails in an insert, a modify or a delete, every
// index holds what it held before; only a key found missing marks the transaction.
TEST_F(IndexedTable, FailureOnTheLastIndexLeavesEveryIndexAsItWas) {
  enum Op { kInsert, kModify, kDelete };
  struct Case {
    Op op;
    int countdown;
    bool raise;
    const char* operation;  // in the report when answered
    int32_t status;
  };
  const Case cases[] = {
      {kInsert, 0, true, nullptr, 0},
      {kInsert, 0, false, "Insert", 0},
      {kModify, 0, true, nullptr, 0},
      {kModify, 1, true, nullptr, 0},
      {kModify, 1, false, "Modify/Insert", 0},
      {kModify, 0, false, "Modify/Delete", krErrCorruptTransaction},
      {kDelete, 0, true, nullptr, 0},
      {kDelete, 0, false, "Delete", krErrCorruptTransaction},
  };
  TIndexDef failing{"ByN", 2, {kN}};
  failing.engine = "FailingTree";
  Create({{"ByA", 0, {kA}}, {"ByT", 2, {kT}, true}, failing});
  const Bytes stored = Record(1, "a", 10);
  int64_t ref = 0;
  {
    auto t = NewTransaction(*bm_);
    ref = MustInsert(t.get(), stored);
    MustInsert(t.get(), Record(2, "B", 20));
    MustInsert(t.get(), Record(3, "c", 10));
    t->Commit();
  }
  auto before = NewTransaction(*bm_);
  std::vector<Entries> expected;
  for (int32_t i = 0; i < 3; ++i) expected.push_back(Walk(before.get(), i));
  before.reset();

  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.op << " " << c.countdown << " " << c.raise);
    auto t = NewTransaction(*bm_);
    TFailingIndexEngine::Countdown() = c.countdown;
    TFailingIndexEngine::Raise() = c.raise;
    auto run = [&]() -> int32_t {
      int64_t newRef = 0;
      switch (c.op) {
        case kInsert:
          return Insert(t.get(), Record(9, "z", 90), newRef);
        case kModify:
          return Modify(t.get(), stored, Record(7, "q", 70), ref);
        case kDelete:
          return Delete(t.get(), stored, ref);
      }
      return 0;
    };
    if (c.raise) {
      EXPECT_EQ(CodeOf(run), krErrWriteFailure);
    } else {
      EXPECT_EQ(run(), krErrKeyViolation);
      EXPECT_NE(ThreadErrorText().find(std::string("\r\nOperation: ") + c.operation + "\r\n"),
                std::string::npos);
    }
    TFailingIndexEngine::Countdown() = -1;
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(Walk(t.get(), i), expected[i]) << i;
    EXPECT_EQ(t->Status(), c.status);
    t->Rollback();
  }
}

TEST_F(IndexedTable, ModifyTouchesOnlyTheIndicesWhoseKeyOrReferenceChanged) {
  TIndexDef byA{"ByA", 0, {kA}}, byT{"ByT", 2, {kT}};
  byA.engine = byT.engine = "FailingTree";
  Create({byA, byT});
  auto t = NewTransaction(*bm_);
  const Bytes r = Record(1, "a", 10);
  const int64_t ref = MustInsert(t.get(), r);
  TFailingIndexEngine::Changes() = 0;
  const Bytes otherN = Record(1, "a", 11);
  EXPECT_EQ(Modify(t.get(), r, otherN, ref), 0);
  EXPECT_EQ(TFailingIndexEngine::Changes(), 0);
  const Bytes otherA = Record(2, "a", 11);
  EXPECT_EQ(Modify(t.get(), otherN, otherA, ref), 0);
  EXPECT_EQ(TFailingIndexEngine::Changes(), 2);  // one delete and one insert in ByA
  EXPECT_EQ(Walk(t.get(), 0), (Entries{{KeyOf(0, otherA, ref), ref}}));
  // The same keys under another reference move in every index.
  TFailingIndexEngine::Changes() = 0;
  ASSERT_EQ(
      indices_->UpdateRecordKeys(t.get(), otherA.data(), ref, ref + 1, otherA.data(), nullptr), 0);
  EXPECT_EQ(TFailingIndexEngine::Changes(), 4);
  EXPECT_EQ(Refs(t.get(), 0), std::vector<int64_t>{ref + 1});
  EXPECT_EQ(Refs(t.get(), 1), std::vector<int64_t>{ref + 1});
}

// A record whose key is filtered out of an index has no key there; a modify that lets it
// in inserts the key, one that filters it out again removes it.
TEST_F(IndexedTable, FilteredKeysComeAndGoWithTheRecord) {
  TIndexDef byN{"ByN", 2, {kN}};
  byN.nulls = nbFilterNull;
  Create({{"ByA", 0, {kA}}, byN});
  auto t = NewTransaction(*bm_);
  const Bytes none = Record(1, "a", rtl::Null());
  const int64_t ref = MustInsert(t.get(), none);
  EXPECT_TRUE(Walk(t.get(), 1).empty());
  EXPECT_EQ(Refs(t.get(), 0), std::vector<int64_t>{ref});
  const Bytes some = Record(1, "a", 4);
  EXPECT_EQ(Modify(t.get(), none, some, ref), 0);
  EXPECT_EQ(Walk(t.get(), 1), (Entries{{KeyOf(1, some, ref), ref}}));
  EXPECT_EQ(Modify(t.get(), some, none, ref), 0);
  EXPECT_TRUE(Walk(t.get(), 1).empty());
  EXPECT_EQ(Delete(t.get(), none, ref), 0);
  EXPECT_TRUE(Walk(t.get(), 0).empty());
}

// The path given to a key change follows the key of its own index.
TEST_F(IndexedTable, PathFollowsTheKeyOfItsIndex) {
  Create({{"ByA", 0, {kA}}, {"ByT", 2, {kT}}});
  auto t = NewTransaction(*bm_);
  MustInsert(t.get(), Record(5, "m", 1));
  rtl::Owned<TkrBaseIndexPath> path(indices_->IndexEngine(1)->CreateIndexPath());
  int64_t ref = 0;
  const Bytes r = Record(3, "k", 1);
  ASSERT_EQ(Insert(t.get(), r, ref, path.get()), 0);
  EXPECT_TRUE(path->IsOnKey());
  EXPECT_EQ(path->RefNr, ref);
  const Bytes moved = Record(3, "z", 1);
  ASSERT_EQ(indices_->UpdateRecordKeys(t.get(), r.data(), ref, ref, moved.data(), path.get()), 0);
  EXPECT_TRUE(path->IsOnKey());
  const size_t length = indices_->IndexEngine(1)->KeyEngine->KeyByteCount();
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(path->Key), static_cast<uint8_t*>(path->Key) + length),
            KeyOf(1, moved, ref));
}

TEST_F(IndexedTable, AddIndexBuildsItsKeysFromTheRecords) {
  Create({{"ByA", 0, {kA}}});
  auto t = NewTransaction(*bm_);
  const int64_t r1 = MustInsert(t.get(), Record(1, "b", 10));
  const int64_t r2 = MustInsert(t.get(), Record(2, "a", 20));
  dict_->MakeWritable();
  AddIndexDescriptor({"ByT", 2, {kT}});
  EXPECT_EQ(CodeOf([&] { indices_->AddIndex(t.get(), 2); }), krErrIndexNumberOutOfRange);
  indices_->AddIndex(t.get(), 1);
  ASSERT_EQ(indices_->NumberOfIndices(), 2);
  EXPECT_EQ(Refs(t.get(), 1), (std::vector<int64_t>{r2, r1}));
  // The new index takes part in key maintenance at once.
  const int64_t r3 = MustInsert(t.get(), Record(3, "0", 30));
  EXPECT_EQ(Refs(t.get(), 1), (std::vector<int64_t>{r3, r2, r1}));
  dict_->SaveToStreamEngine(*stream_, t.get());
  t->Commit();
  Reopen();
  auto r = NewTransaction(*bm_);
  EXPECT_EQ(Refs(r.get(), 1), (std::vector<int64_t>{r3, r2, r1}));
}

// A unique index added over records that hold a duplicate is refused and leaves the engine
// as it was.
TEST_F(IndexedTable, AddIndexOverADuplicateFails) {
  Create({{"ByA", 0, {kA}}});
  auto t = NewTransaction(*bm_);
  MustInsert(t.get(), Record(1, "same", 10));
  MustInsert(t.get(), Record(2, "same", 20));
  dict_->MakeWritable();
  AddIndexDescriptor({"ByT", 0, {kT}});
  try {
    indices_->AddIndex(t.get(), 1);
    ADD_FAILURE();
  } catch (const EkrBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), krErrKeyViolation);
    EXPECT_NE(e.Message().find("Index: \"ByT\""), std::string::npos) << e.Message();
  }
  EXPECT_EQ(indices_->NumberOfIndices(), 1);
  EXPECT_EQ(t->Status(), krErrCorruptTransaction);
  t->Rollback();
  // The same index allowing duplicates is built afresh.
  auto again = NewTransaction(*bm_);
  const int64_t r1 = MustInsert(again.get(), Record(1, "same", 10));
  const int64_t r2 = MustInsert(again.get(), Record(2, "same", 20));
  dict_->IndicesDescriptor()->Index(1)->SetDuplicates(2);
  indices_->AddIndex(again.get(), 1);
  EXPECT_EQ(Refs(again.get(), 1), (std::vector<int64_t>{r1, r2}));
  EXPECT_EQ(indices_->IndexEngine(1)->KeyCount(again.get()), 2);
}

TEST_F(IndexedTable, DropIndexRenumbersTheFollowingIndices) {
  Create({{"ByA", 0, {kA}}, {"ByT", 2, {kT}}, {"ByN", 2, {kN}}});
  auto t = NewTransaction(*bm_);
  const int64_t r1 = MustInsert(t.get(), Record(2, "a", 20));
  const int64_t r2 = MustInsert(t.get(), Record(1, "b", 10));
  TkrBaseIndexEngine* byN = indices_->IndexEngine(2);
  rtl::Owned<TkrBaseIndexPath> path(byN->CreateIndexPath());
  dict_->MakeWritable();
  dict_->IndicesDescriptor()->RemoveIndex(0);
  EXPECT_EQ(CodeOf([&] { indices_->DropIndex(t.get(), 3); }), krErrIndexNumberOutOfRange);
  indices_->DropIndex(t.get(), 0);
  ASSERT_EQ(indices_->NumberOfIndices(), 2);
  EXPECT_EQ(indices_->IndexEngine(0)->IndexName, "ByT");
  EXPECT_EQ(indices_->IndexEngine(0)->IndexNumber, 0);
  EXPECT_EQ(indices_->IndexEngine(1), byN);
  EXPECT_EQ(byN->IndexNumber, 1);
  EXPECT_EQ(Refs(t.get(), 0), (std::vector<int64_t>{r1, r2}));
  EXPECT_EQ(Refs(t.get(), 1), (std::vector<int64_t>{r2, r1}));
  // Bookmarks of the renumbered index carry its new number.
  std::vector<uint8_t> bookmark(static_cast<size_t>(path->BookmarkSize()));
  ASSERT_EQ(path->SaveToBookmark(bookmark.data(), static_cast<int32_t>(bookmark.size())), 0);
  EXPECT_EQ(rtl::GetI32(bookmark.data() + krBookmarkOffsetIndexID), 1);
  // Key maintenance runs over the remaining indices.
  const Bytes r3 = Record(3, "c", 5);
  const int64_t ref3 = MustInsert(t.get(), r3);
  EXPECT_EQ(Refs(t.get(), 1), (std::vector<int64_t>{ref3, r2, r1}));
  path.reset();
  dict_->IndicesDescriptor()->RemoveIndex(1);
  indices_->DropIndex(t.get(), 1);
  dict_->IndicesDescriptor()->RemoveIndex(0);
  indices_->DropIndex(t.get(), 0);
  EXPECT_EQ(indices_->CreateBulkBuilder(t.get()), nullptr);
  EXPECT_EQ(indices_->InsertRecordKeys(t.get(), r3.data(), ref3 + 1, nullptr), 0);
}

TEST_F(IndexedTable, BulkBuildersAddTheKeysOfEveryIndex) {
  Create({{"ByA", 0, {kA}}, {"ByT", 2, {kT}}});
  auto t = NewTransaction(*bm_);
  rtl::Owned<TkrBaseBulkBuilder> hub = indices_->CreateBulkBuilder(t.get());
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->ClassName(), "TkrBulkBuilderHub");
  rtl::Owned<TkrBaseBulkBuilder> one = indices_->IndexEngine(0)->CreateBulkBuilder(t.get());
  EXPECT_EQ(one->ClassName(), "TkrDefaultIndexBulkBuilder");
  std::vector<int64_t> refs;
  for (int v : {3, 1, 2}) {
    const Bytes r = Record(v, std::string(1, static_cast<char>('a' + v)), v);
    TkrRefNr ref = 0;
    records_->RecordAdd(t.get(), ref, r.data());
    refs.push_back(static_cast<int64_t>(ref));
    ASSERT_EQ(hub->AddRecord(static_cast<int64_t>(ref), r.data(), t.get()), 0);
  }
  EXPECT_EQ(hub->Finish(t.get()), 0);
  EXPECT_EQ(Refs(t.get(), 0), (std::vector<int64_t>{refs[1], refs[2], refs[0]}));
  EXPECT_EQ(Refs(t.get(), 1), (std::vector<int64_t>{refs[1], refs[2], refs[0]}));
  // A duplicate in a unique index is reported and marks the transaction.
  const Bytes dup = Record(1, "x", 0);
  EXPECT_EQ(hub->AddRecord(refs[0] + 100, dup.data(), t.get()), krErrKeyViolation);
  EXPECT_NE(ThreadErrorText().find("Index: \"ByA\""), std::string::npos);
  EXPECT_EQ(t->Status(), krErrCorruptTransaction);
  t->Rollback();
}

TEST_F(IndexedTable, PositionErrors) {
  Create({{"ByA", 0, {kA}}});
  rtl::Owned<TkrBaseIndexPath> p(indices_->IndexEngine(0)->CreateIndexPath());
  struct Case {
    TkrIndexPathPosition position;
    bool deleted;
    int32_t code;
  };
  const Case cases[] = {
      {ippUnknown, false, krErrNoCurrentRecord},
      {ippBof, false, krErrBof},
      {ippBeforeKey, false, krErrNoCurrentRecord},
      {ippAfterKey, false, krErrNoCurrentRecord},
      {ippOnKey, false, 0},
      {ippEof, false, krErrEof},
      {ippOnKey, true, krErrRecordDeleted},
      {ippEof, true, krErrRecordDeleted},
      {ippBof, true, krErrRecordDeleted},
  };
  for (const Case& c : cases) {
    p->Position = c.position;
    p->Deleted = c.deleted;
    EXPECT_EQ(p->PositionError(), c.code) << int(c.position) << c.deleted;
  }
  p->Position = ippOnKey;
  p->Deleted = false;
  p->MarkDeleted();
  EXPECT_EQ(p->Position, ippBeforeKey);
  EXPECT_TRUE(p->IsDeleted());
  p->SetAfterKey();
  EXPECT_EQ(p->Position, ippAfterKey);
  EXPECT_FALSE(p->IsDeleted());
  p->SetToEnd();
  p->SetBeforeKey();  // only between or on keys
  EXPECT_TRUE(p->IsAtEnd());
}

TEST_F(IndexedTable, BookmarksRoundTripAndAreChecked) {
  Create({{"ByA", 0, {kA}}, {"ByT", 2, {kT}}});
  auto t = NewTransaction(*bm_);
  const Bytes r = Record(7, "k", 1);
  const int64_t ref = MustInsert(t.get(), r);
  TkrBaseIndexEngine* byT = indices_->IndexEngine(1);
  rtl::Owned<TkrBaseIndexPath> p(byT->CreateIndexPath());
  ASSERT_TRUE(byT->MoveNext(t.get(), p.get(), nullptr));
  p->MarkDeleted();
  const int32_t size = p->BookmarkSize();
  EXPECT_EQ(size, byT->KeyEngine->KeyByteCount() + 24);
  std::vector<uint8_t> b(static_cast<size_t>(size) + 4, 0xCC);
  EXPECT_EQ(p->SaveToBookmark(b.data(), size - 1), krErrInvalidParameter);
  ASSERT_EQ(p->SaveToBookmark(b.data(), size), 0);
  EXPECT_EQ(b[static_cast<size_t>(size)], 0xCC);  // nothing written beyond the bookmark
  EXPECT_EQ(rtl::GetI32(b.data() + krBookmarkOffsetIndexID), 1);
  EXPECT_EQ(b[krBookmarkOffsetPosition], ippBeforeKey);
  EXPECT_EQ(b[krBookmarkOffsetKeyValid], 1);
  EXPECT_EQ(b[krBookmarkOffsetDeleted], 1);
  EXPECT_EQ(b[11], 0);
  EXPECT_EQ(rtl::GetI64(b.data() + krBookmarkOffsetRefNr), ref);
  EXPECT_EQ(rtl::GetI32(b.data() + krBookmarkOffsetKeyLength), byT->KeyEngine->KeyByteCount());
  EXPECT_EQ(rtl::GetU32(b.data()), krBookmarkChecksum(b.data(), byT->KeyEngine->KeyByteCount()));

  rtl::Owned<TkrBaseIndexPath> q(byT->CreateIndexPath());
  ASSERT_EQ(q->LoadFromBookmark(b.data(), size), 0);
  EXPECT_EQ(q->Position, ippBeforeKey);
  EXPECT_TRUE(q->Deleted);
  EXPECT_TRUE(q->KeyIsValid);
  EXPECT_EQ(q->RefNr, ref);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(q->Key), static_cast<uint8_t*>(q->Key) + size - 24),
            KeyOf(1, r, ref));
  int8_t order = 9;
  EXPECT_EQ(q->CompareBookmarks(b.data(), b.data(), size, order), 0);
  EXPECT_EQ(order, 0);
  rtl::Variant v;
  EXPECT_EQ(q->BookmarkToVariant(b.data(), size, v), 0);
  EXPECT_FALSE(rtl::VarIsEmpty(v));

  // Another index's bookmark, a damaged one and a short one are refused and change nothing.
  rtl::Owned<TkrBaseIndexPath> byA(indices_->IndexEngine(0)->CreateIndexPath());
  std::vector<uint8_t> other(static_cast<size_t>(byA->BookmarkSize()));
  ASSERT_EQ(byA->SaveToBookmark(other.data(), byA->BookmarkSize()), 0);
  EXPECT_EQ(q->LoadFromBookmark(other.data(), static_cast<int32_t>(other.size())),
            krErrBookmarksDoNotMatch);
  b[krBookmarkOffsetRefNr] ^= 1;
  EXPECT_EQ(q->LoadFromBookmark(b.data(), size), krErrBookmarksDoNotMatch);
  b[krBookmarkOffsetRefNr] ^= 1;
  EXPECT_EQ(q->LoadFromBookmark(b.data(), size - 1), krErrBookmarksDoNotMatch);
  EXPECT_EQ(q->RefNr, ref);

  // A path of no index: 24 bytes, index ID -1.
  TkrBaseIndexPath bare(nullptr);
  bare.SetToRecord(nullptr, 42);
  ASSERT_EQ(bare.BookmarkSize(), 24);
  std::vector<uint8_t> nb(24);
  ASSERT_EQ(bare.SaveToBookmark(nb.data(), 24), 0);
  EXPECT_EQ(rtl::GetI32(nb.data() + krBookmarkOffsetIndexID), -1);
  TkrBaseIndexPath back(nullptr);
  ASSERT_EQ(back.LoadFromBookmark(nb.data(), 24), 0);
  EXPECT_EQ(back.RefNr, 42);
  EXPECT_TRUE(back.IsOnKey());
}

TEST_F(IndexedTable, ClonesAssignmentAndSetToRecord) {
  Create({{"ByA", 0, {kA}}, {"ByT", 2, {kT}}});
  TkrBaseIndexEngine* byA = indices_->IndexEngine(0);
  rtl::Owned<TkrBaseIndexPath> p(byA->CreateIndexPath());
  const Bytes r = Record(12, "x", 0);
  ASSERT_EQ(p->SetToRecord(r.data(), 77), 0);
  EXPECT_TRUE(p->IsOnKey());
  EXPECT_TRUE(p->KeyIsValid);
  EXPECT_EQ(p->RefNr, 77);
  rtl::Owned<TkrBaseIndexPath> c = p->Clone();
  EXPECT_EQ(c->ClassType(), p->ClassType());
  EXPECT_EQ(c->IndexEngine, byA);
  EXPECT_EQ(c->RefNr, 77);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(c->Key),
                  static_cast<uint8_t*>(c->Key) + byA->KeyEngine->KeyByteCount()),
            KeyOf(0, r, 77));
  // A missing record leaves the key invalid but still stands on the reference.
  ASSERT_EQ(c->SetToRecord(nullptr, 5), 0);
  EXPECT_FALSE(c->KeyIsValid);
  EXPECT_TRUE(c->IsOnKey());
  rtl::Owned<TkrBaseIndexPath> other(indices_->IndexEngine(1)->CreateIndexPath());
  EXPECT_THROW(other->Assign(p.get()), rtl::EConvertError);
  EXPECT_THROW(other->Assign(*p), rtl::EConvertError);
}

}  // namespace
