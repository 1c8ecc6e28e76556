// The indices engine's key maintenance over every index of a table (with the undo of a
// change that fails part-way), index add and drop, bulk builders, the key error report,
// index paths and their bookmarks, and the engines found by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/krsrIndexBuild.h"
#include "engine/storage/krsrIndexKeyDeletes.h"
#include "engine/storage/krsrKeySortPrefixes.h"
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

// An index that allows duplicates, added over many records, holds the entries it would hold
// had it been kept up record by record: the same keys (Nulls among them) in the same order,
// equal keys by their records' numbers, over many leaves.
TEST_F(IndexedTable, AddIndexOverManyRecordsMatchesKeysKeptUpOneByOne) {
  Create({{"ByA", 0, {kA}}, {"ByT", 2, {kT}}});
  auto t = NewTransaction(*bm_);
  for (int32_t i = 0; i < 5000; ++i) {
    const int32_t k = static_cast<int32_t>((int64_t{i} * 7919) % 53);
    const rtl::Variant text =
        k == 0 ? rtl::Null() : rtl::Variant("k" + std::to_string(100 + k % 40));
    MustInsert(t.get(), Record(i, text, i % 7));
  }
  const Entries kept = Walk(t.get(), 1);
  ASSERT_EQ(kept.size(), 5000u);
  RebuildByT(t.get());
  EXPECT_EQ(Walk(t.get(), 1), kept);
  EXPECT_EQ(indices_->IndexEngine(1)->KeyCount(t.get()), 5000);
}

// The build takes the keys a batch at a time; whatever the batch size (one key, a few, one
// short of every key, every key, more than every key), the index holds the same entries: no
// key lost or doubled where one batch ends and the next begins, equal keys by record number
// across batches.
TEST_F(IndexedTable, AddIndexInBatchesOfAnySizeHoldsTheSameEntries) {
  Create({{"ByA", 0, {kA}}, {"ByT", 2, {kT}}});
  auto t = NewTransaction(*bm_);
  constexpr int32_t kRecords = 3000;
  for (int32_t i = 0; i < kRecords; ++i) {
    const int32_t k = static_cast<int32_t>((int64_t{i} * 7919) % 41);
    const rtl::Variant text = k == 0 ? rtl::Null() : rtl::Variant("k" + std::to_string(100 + k));
    MustInsert(t.get(), Record(i, text, i % 7));
  }
  const Entries kept = Walk(t.get(), 1);
  ASSERT_EQ(kept.size(), size_t{kRecords});
  struct TRestore {
    ~TRestore() { gkrIndexBuildBatchBytes = kIndexBuildBatchBytes; }
  } restore;
  // A key takes a slot of its length rounded up to 16 bytes; a batch of one byte holds one key.
  const size_t slot =
      (static_cast<size_t>(indices_->IndexEngine(1)->KeyEngine->KeyByteCount()) + 15) / 16 * 16;
  for (const size_t bytes : {size_t{1}, slot * 3, slot * 1000 + slot / 2, slot * (kRecords - 1),
                             slot * kRecords, slot * (kRecords + 1), kIndexBuildBatchBytes}) {
    SCOPED_TRACE(bytes);
    gkrIndexBuildBatchBytes = bytes;
    RebuildByT(t.get());
    EXPECT_EQ(Walk(t.get(), 1), kept);
    EXPECT_EQ(indices_->IndexEngine(1)->KeyCount(t.get()), kRecords);
  }
}

// A B*-tree that notes the keys and references handed to it in order for insertion, and the
// size of every run. Registered as "RecordingTree" while a test uses it.
class TRecordingIndexEngine : public TkrStaticKeyBstarTreeIndexEngine {
  RTL_CLASS_META(TRecordingIndexEngine, TkrStaticKeyBstarTreeIndexEngine, TkrIndexEngineClassInfo)
 public:
  struct TSeen {
    std::vector<std::pair<Bytes, int64_t>> entries;
    std::vector<size_t> runs;
  };
  static TSeen& Seen() {
    static TSeen seen;
    return seen;
  }
  using TkrStaticKeyBstarTreeIndexEngine::TkrStaticKeyBstarTreeIndexEngine;

  size_t InsertKeysInOrder(TkrBaseTransaction* t, std::span<const void* const> keys,
                           std::span<const int64_t> refNrs) override {
    Note(keys, refNrs);
    return TkrStaticKeyBstarTreeIndexEngine::InsertKeysInOrder(t, keys, refNrs);
  }

 private:
  void Note(std::span<const void* const> keys, std::span<const int64_t> refNrs) {
    const size_t length = KeyEngine->KeyByteCount();
    Seen().runs.push_back(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto* k = static_cast<const uint8_t*>(keys[i]);
      Seen().entries.emplace_back(Bytes(k, k + length), refNrs[i]);
    }
  }
};

// The keys of a batch far larger than one sort's chunk, with equal keys spread over all of
// it (or in order already, or reversed), reach the index in one order: by key, equal keys by
// record number, in runs of 1,024 (the last one shorter); the held-back keys of a transaction
// are kept in that order too, and a delete of the batch's keys finds every one of them.
TEST_F(IndexedTable, LargeBatchKeysArriveInKeyOrder) {
  krRegisterSubEngine(TRecordingIndexEngine::StaticClassInfo(), "RecordingTree");
  struct TUnregister {
    ~TUnregister() { krUnregisterSubEngine(TRecordingIndexEngine::StaticClassInfo()); }
  } unregister;
  Create({{"ByA", 2, {kA}, false, "RecordingTree"}});
  const TkrBaseKeyEngine& keyEngine = *indices_->IndexEngine(0)->KeyEngine;
  ASSERT_TRUE(TkrKeySortPrefixes(keyEngine));
  constexpr int32_t kRecords = 140000;
  struct TCase {
    const char* name;
    int32_t (*a)(int32_t i);
  };
  const TCase cases[] = {
      {"spread", [](int32_t i) { return static_cast<int32_t>((int64_t{i} * 7919) % 997) - 400; }},
      {"ascending", [](int32_t i) { return i / 3; }},
      {"descending", [](int32_t i) { return kRecords - i; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewTransaction(*bm_);
    TAddedRecords added =
        AddRecords(t.get(), kRecords, [&](int32_t i) { return Record(c.a(i), "t", i); });
    const std::vector<const uint8_t*>& images = added.images;
    const std::vector<int64_t>& refs = added.refs;
    const Entries& expected = added.expected;
    const auto expectRuns = [&] {
      const std::vector<size_t>& runs = TRecordingIndexEngine::Seen().runs;
      ASSERT_EQ(runs.size(), (size_t{kRecords} + 1023) / 1024);
      for (size_t r = 0; r + 1 < runs.size(); ++r) EXPECT_EQ(runs[r], 1024u);
      EXPECT_EQ(runs.back(), size_t{kRecords} % 1024);
    };

    TRecordingIndexEngine::Seen() = {};
    ASSERT_EQ(indices_->InsertRecordKeysInKeyOrder(t.get(), images, refs, nullptr), 0);
    EXPECT_TRUE(TRecordingIndexEngine::Seen().entries == expected);
    expectRuns();
    EXPECT_TRUE(Walk(t.get(), 0) == expected);

    ASSERT_EQ(krDeleteRecordKeysInKeyOrder(*indices_, t.get(), images, refs), 0);
    EXPECT_TRUE(Walk(t.get(), 0).empty());

    std::vector<TkrIndexKeyRun> held;
    ASSERT_EQ(indices_->InsertRecordKeysInKeyOrder(t.get(), images, refs, &held), 0);
    ASSERT_EQ(held.size(), 1u);
    ASSERT_EQ(held[0].Count(), size_t{kRecords});
    Entries kept;
    for (size_t i = 0; i < held[0].Count(); ++i) {
      const auto* k = static_cast<const uint8_t*>(held[0].Key(i));
      kept.emplace_back(Bytes(k, k + held[0].Stride), held[0].RefNrs[i]);
    }
    EXPECT_TRUE(kept == expected);
    t->Rollback();
  }
}

// Text keys reach the index in key order (equal keys by record number) whatever bits of
// their first 16 bytes differ: numbered names (a few bits of each byte), texts alike for 16
// bytes and more, and short texts that begin one another. Stored at once, held
// back in three runs merged later, and in batches too small for the larger sorts.
TEST_F(IndexedTable, TextKeysArriveInKeyOrder) {
  textLength_ = 24;
  Create({{"ByT", 2, {kT}, false}});
  const TkrBaseKeyEngine& keyEngine = *indices_->IndexEngine(0)->KeyEngine;
  ASSERT_TRUE(TkrKeySortPrefixes(keyEngine));
  struct TCase {
    const char* name;
    int32_t records;
    std::string (*text)(int32_t i);
  };
  const TCase cases[] = {
      {"numbered names", 40000,
       [](int32_t i) {
         char text[32];
         std::snprintf(
             text, sizeof text, "name-%012llu",
             static_cast<unsigned long long>((uint64_t(i) * 0x9E3779B97F4A7C15ull) >> 24) %
                 (i % 3 == 0 ? 1000000ull : 1000000000000ull));
         return std::string(text);
       }},
      {"alike for 16 bytes", 5000,
       [](int32_t i) { return "same-start-16byt" + std::to_string((i * 7919) % 997); }},
      {"short texts", 3000,
       [](int32_t i) {
         std::string text;
         for (int32_t k = 0; k < (i * 13) % 4; ++k)
           text.push_back(static_cast<char>(32 + (i * 31 + k * 97) % 95));
         return text;
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewTransaction(*bm_);
    TAddedRecords added = AddRecords(
        t.get(), c.records, [&](int32_t i) { return Record(i, rtl::Variant(c.text(i)), i); });
    const std::vector<const uint8_t*>& images = added.images;
    const std::vector<int64_t>& refs = added.refs;
    const Entries& expected = added.expected;

    ASSERT_EQ(indices_->InsertRecordKeysInKeyOrder(t.get(), images, refs, nullptr), 0);
    EXPECT_TRUE(Walk(t.get(), 0) == expected);
    ASSERT_EQ(krDeleteRecordKeysInKeyOrder(*indices_, t.get(), images, refs), 0);

    // Three batches held back, then merged into the index (given in another order).
    const size_t third = images.size() / 3;
    std::vector<TkrIndexKeyRun> held;
    for (const size_t from : {size_t{0}, third, 2 * third}) {
      const size_t to = from == 2 * third ? images.size() : from + third;
      const std::vector<const uint8_t*> part(images.begin() + std::ptrdiff_t(from),
                                             images.begin() + std::ptrdiff_t(to));
      const std::vector<int64_t> partRefs(refs.begin() + std::ptrdiff_t(from),
                                          refs.begin() + std::ptrdiff_t(to));
      ASSERT_EQ(indices_->InsertRecordKeysInKeyOrder(t.get(), part, partRefs, &held), 0);
    }
    ASSERT_EQ(held.size(), 3u);
    const TkrIndexKeyRun* runs[] = {&held[2], &held[0], &held[1]};
    ASSERT_EQ(indices_->InsertKeyRuns(t.get(), 0, runs), 0);
    EXPECT_TRUE(Walk(t.get(), 0) == expected);
    ASSERT_EQ(krDeleteRecordKeysInKeyOrder(*indices_, t.get(), images, refs), 0);

    // Batches of 100 records: sorts of a few digits of 8 bits each.
    for (size_t from = 0; from < images.size(); from += 100) {
      const size_t to = std::min(images.size(), from + 100);
      ASSERT_EQ(indices_->InsertRecordKeysInKeyOrder(
                    t.get(),
                    std::vector<const uint8_t*>(images.begin() + std::ptrdiff_t(from),
                                                images.begin() + std::ptrdiff_t(to)),
                    std::vector<int64_t>(refs.begin() + std::ptrdiff_t(from),
                                         refs.begin() + std::ptrdiff_t(to)),
                    nullptr),
                0);
    }
    EXPECT_TRUE(Walk(t.get(), 0) == expected);
    t->Rollback();
  }
}

// Held-back runs leave the same index however they go in: a run alone (no merge) or several
// merged, into an empty index or one that holds keys already, whole or read through sources
// and put in by slices (each slice after the keys before it).
TEST_F(IndexedTable, HeldBackRunsLeaveTheSameIndexHoweverTheyGoIn) {
  textLength_ = 24;
  Create({{"ByT", 2, {kT}, false}});
  auto t = NewTransaction(*bm_);
  TAddedRecords added = AddRecords(t.get(), 9000, [&](int32_t i) {
    return Record(i, rtl::Variant("name-" + std::to_string((i * 7919) % 2003)), i);
  });
  std::vector<TkrIndexKeyRun> held;
  for (size_t from = 0; from < added.images.size(); from += 3000) {
    const auto at = [&](const auto& all, size_t k) { return all.begin() + std::ptrdiff_t(k); };
    ASSERT_EQ(indices_->InsertRecordKeysInKeyOrder(
                  t.get(), {at(added.images, from), at(added.images, from + 3000)},
                  {at(added.refs, from), at(added.refs, from + 3000)}, &held),
              0);
  }
  ASSERT_EQ(held.size(), 3u);
  using TGroups = std::vector<std::vector<size_t>>;
  struct TCase {
    const char* name;
    TGroups groups;     // the runs put in together, group after group
    size_t sliceBytes;  // 0: InsertKeyRuns, else InsertKeySources by slices of this size
  };
  const TCase cases[] = {
      {"each run alone", {{1}, {2}, {0}}, 0},
      {"one run, then two merged", {{2}, {0, 1}}, 0},
      {"three sources in slices", {{2, 0, 1}}, 4096},
      {"a lone source in slices, then two", {{1}, {0, 2}}, 4096},
      {"a lone source in one slice", {{0}, {1}, {2}}, size_t{1} << 24},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::vector<size_t>& group : c.groups) {
      if (c.sliceBytes == 0) {
        std::vector<const TkrIndexKeyRun*> runs;
        for (const size_t r : group) runs.push_back(&held[r]);
        ASSERT_EQ(indices_->InsertKeyRuns(t.get(), 0, runs), 0);
        continue;
      }
      std::vector<TkrIndexKeyRunSource> sources;
      sources.reserve(group.size());
      std::vector<TkrIndexKeySource*> list;
      for (const size_t r : group) list.push_back(&sources.emplace_back(held[r]));
      ASSERT_EQ(indices_->InsertKeySources(t.get(), 0, list, c.sliceBytes), 0);
    }
    EXPECT_TRUE(Walk(t.get(), 0) == added.expected);
    ASSERT_EQ(krDeleteRecordKeysInKeyOrder(*indices_, t.get(), added.images, added.refs), 0);
  }
  t->Rollback();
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

// ---- Ranges -----------------------------------------------------------------------------

// Passes what the predicate accepts of a value: the key's field 0 (a key filter) or the
// record's field A (a record filter).
class TValueFilter : public TkrBaseFilterEngine {
  RTL_CLASS_META(TValueFilter, TkrBaseFilterEngine, TkrBaseFilterEngine::MetaClass)
 public:
  explicit TValueFilter(const TkrBaseFilterDescriptor* d = nullptr, IkrFieldsSource* s = nullptr)
      : TkrBaseFilterEngine(d, s) {
    SetActive(true);
  }
  TkrBaseFilterDescriptor* CreateDescriptor() const override { return nullptr; }
  bool MatchRecord(const void* data) override {
    int32_t value = 0;
    if (keys) {
      rtl::Variant v;
      keys->KeyToVariant(data, 0, v);
      value = v.AsInteger();
    } else {
      bool isNull = false;
      fields->GetFieldData(0, data, isNull, &value);
    }
    return accept(value);
  }
  const TkrBaseKeyEngine* keys = nullptr;
  const TkrFieldsDescriptor* fields = nullptr;
  bool (*accept)(int32_t) = nullptr;
};

class IndexRanges;

// What an iteration offered to its callbacks, and how they answer.
struct TVisits {
  std::vector<int32_t> keys, records;
  int32_t skip = -1, stopKey = -1, stopRecord = -1;
  IndexRanges* self = nullptr;
};

class IndexRanges : public IndexedTable {
 protected:
  void SetUp() override {
    IndexedTable::SetUp();
    Create({{"ByA", 0, {kA}}});
    t_ = NewTransaction(*bm_);
    for (int32_t v = 20; v >= 1; --v) refs_[v] = MustInsert(t_.get(), Record(v, "t", v));
    index_ = indices_->IndexEngine(0);
    keyFilter_.keys = index_->KeyEngine.get();
    recordFilter_.fields = dict_->FieldsDescriptor();
  }
  void TearDown() override {
    t_.reset();
    IndexedTable::TearDown();
  }
  // A bound on A (key buffers kept by the fixture).
  TkrIndexRangeBound Bound(int32_t a, bool exclusive = false) {
    keys_.push_back(KeyOf(0, Record(a, "t", a), 0));
    return {keys_.back().data(), 0, 0, exclusive, true};
  }
  int32_t ValueOf(const TkrBaseIndexPath& p) {
    rtl::Variant v;
    index_->KeyEngine->KeyToVariant(p.Key, 0, v);
    return v.AsInteger();
  }
  rtl::Owned<TkrBaseIndexPath> NewPath() {
    return rtl::Owned<TkrBaseIndexPath>(index_->CreateIndexPath());
  }
  rtl::Owned<TkrBaseIndexPath> PathOn(int32_t a) {
    auto p = NewPath();
    EXPECT_TRUE(index_->FindKey(t_.get(), keys_.emplace_back(KeyOf(0, Record(a, "t", a), 0)).data(),
                                0, 0, 0, p.get(), 0, nullptr));
    return p;
  }

  // The values an iteration offers to the key and the record callback.
  TVisits Visit(bool backwards, const TkrIndexRangeBound& start, const TkrIndexRangeBound& end,
                bool withBuffer, TVisits visits = TVisits(),
                TkrBaseFilterEngine* recordFilter = nullptr,
                TkrBaseFilterEngine* keyFilter = nullptr) {
    visits.self = this;
    TkrIndexKeyCallback onKey{nullptr, [](void*, void* c, const void* key, int64_t) {
                                auto& v = *static_cast<TVisits*>(c);
                                rtl::Variant value;
                                v.self->Engine()->KeyEngine->KeyToVariant(key, 0, value);
                                const auto a = value.AsInteger();
                                v.keys.push_back(a);
                                return a == v.stopKey ? krIterateStop
                                       : a == v.skip  ? krIterateSkipRecord
                                                      : krIterateContinue;
                              }};
    TkrIndexRecordCallback onRecord{nullptr, [](void*, void* c, uint8_t* record, int64_t) {
                                      auto& v = *static_cast<TVisits*>(c);
                                      int32_t a = 0;
                                      bool isNull = false;
                                      v.self->Fields()->GetFieldData(kA, record, isNull, &a);
                                      v.records.push_back(a);
                                      return a == v.stopRecord ? 1 : 0;
                                    }};
    Bytes buffer(static_cast<size_t>(dict_->FieldsDescriptor()->GetRecordLength()));
    uint8_t* record = withBuffer ? buffer.data() : nullptr;
    auto path = NewPath();
    if (backwards)
      index_->IterateBackward(t_.get(), path.get(), &record, onKey, onRecord, &visits, start, end,
                              recordFilter, keyFilter);
    else
      index_->IterateForward(t_.get(), path.get(), &record, onKey, onRecord, &visits, start, end,
                             recordFilter, keyFilter);
    return visits;
  }

 public:
  TkrBaseIndexEngine* Engine() const { return index_; }
  TkrFieldsDescriptor* Fields() const { return dict_->FieldsDescriptor(); }

 protected:
  rtl::Owned<TkrBaseTransaction> t_;
  TkrBaseIndexEngine* index_ = nullptr;
  std::map<int32_t, int64_t> refs_;
  std::list<Bytes> keys_;
  TValueFilter keyFilter_, recordFilter_;
  const TkrIndexRangeBound none_{};
};

using Values = std::vector<int32_t>;

TEST_F(IndexRanges, IterationsVisitTheRangeInOrder) {
  EXPECT_EQ(Visit(false, Bound(5), Bound(9), true).records, (Values{5, 6, 7, 8, 9}));
  EXPECT_EQ(Visit(false, Bound(5, true), Bound(9, true), false).records, (Values{6, 7, 8}));
  EXPECT_EQ(Visit(true, Bound(5), Bound(9), false).records, (Values{9, 8, 7, 6, 5}));
  EXPECT_EQ(Visit(true, Bound(18), none_, true).records, (Values{20, 19, 18}));
  EXPECT_EQ(Visit(false, none_, Bound(2), true).records, (Values{1, 2}));
  EXPECT_TRUE(Visit(false, Bound(9), Bound(5), true).keys.empty());
  EXPECT_TRUE(Visit(false, Bound(21), none_, true).keys.empty());
  EXPECT_TRUE(Visit(true, Bound(5, true), Bound(6, true), true).keys.empty());
  // Skipping a record, stopping at a key, stopping at a record.
  TVisits v;
  v.skip = 6;
  v.stopKey = 8;
  v = Visit(false, Bound(5), none_, true, v);
  EXPECT_EQ(v.keys, (Values{5, 6, 7, 8}));
  EXPECT_EQ(v.records, (Values{5, 7}));
  TVisits r;
  r.stopRecord = 3;
  EXPECT_EQ(Visit(true, none_, Bound(4), false, r).records, (Values{4, 3}));
  // Filters: the key filter before the key callback, the record filter before the record
  // callback.
  keyFilter_.accept = [](int32_t a) { return a % 3 != 0; };
  recordFilter_.accept = [](int32_t a) { return a % 2 == 0; };
  for (bool buffer : {true, false}) {
    const TVisits f = Visit(false, Bound(2), Bound(10), buffer, {}, &recordFilter_, &keyFilter_);
    EXPECT_EQ(f.keys, (Values{2, 4, 5, 7, 8, 10}));
    EXPECT_EQ(f.records, (Values{2, 4, 8, 10}));
  }
  EXPECT_FALSE(t_->HasActiveOperations());
}

TEST_F(IndexRanges, RecordNumbersWithinTheRange) {
  uint32_t recNo = 0;
  auto on7 = PathOn(7);
  EXPECT_EQ(
      index_->RecNoGet(t_.get(), on7.get(), Bound(5), Bound(9), nullptr, nullptr, recNo, false), 0);
  EXPECT_EQ(recNo, 3u);
  EXPECT_EQ(
      index_->RecNoGet(t_.get(), on7.get(), Bound(5), Bound(9), nullptr, nullptr, recNo, true), 0);
  EXPECT_EQ(recNo, 3u);
  EXPECT_EQ(index_->RecNoGet(t_.get(), on7.get(), none_, none_, nullptr, nullptr, recNo, true), 0);
  EXPECT_EQ(recNo, 14u);
  EXPECT_EQ(
      index_->RecNoGet(t_.get(), on7.get(), Bound(7, true), none_, nullptr, nullptr, recNo, false),
      krErrBof);
  EXPECT_EQ(index_->RecNoGet(t_.get(), on7.get(), none_, Bound(6), nullptr, nullptr, recNo, false),
            krErrEof);
  recordFilter_.accept = [](int32_t a) { return a % 2 == 1; };
  EXPECT_EQ(
      index_->RecNoGet(t_.get(), on7.get(), none_, none_, &recordFilter_, nullptr, recNo, false),
      0);
  EXPECT_EQ(recNo, 4u);  // 1 3 5 7
  auto p = NewPath();
  p->SetToEnd();
  EXPECT_EQ(index_->RecNoGet(t_.get(), p.get(), none_, none_, nullptr, nullptr, recNo, false),
            krErrEof);

  struct Case {
    uint32_t recNo;
    bool backwards;
    int32_t code;
    int32_t value;  // the key the path stands on
  };
  const Case cases[] = {
      {1, false, 0, 5}, {5, false, 0, 9}, {6, false, krErrEof, 0}, {0, false, krErrBof, 0},
      {1, true, 0, 9},  {5, true, 0, 5},  {6, true, krErrBof, 0},  {0, true, krErrEof, 0},
  };
  for (const Case& c : cases) {
    auto q = NewPath();
    EXPECT_EQ(index_->RecNoSet(t_.get(), c.recNo, q.get(), Bound(5), Bound(9), nullptr, nullptr,
                               c.backwards),
              c.code)
        << c.recNo << c.backwards;
    if (c.code == 0) {
      EXPECT_EQ(ValueOf(*q), c.value);
      EXPECT_EQ(q->RefNr, refs_[c.value]);
    } else {
      EXPECT_EQ(q->Position, c.code == krErrEof ? ippEof : ippBof);
    }
  }
  auto q = NewPath();
  keyFilter_.accept = [](int32_t a) { return a > 15; };
  EXPECT_EQ(index_->RecNoSet(t_.get(), 2, q.get(), none_, none_, nullptr, &keyFilter_, false), 0);
  EXPECT_EQ(ValueOf(*q), 17);
}

TEST_F(IndexRanges, RangeKeyCounts) {
  struct Case {
    TkrIndexRangeBound start, end;
    bool backwards;
    uint32_t count;
  };
  const Case cases[] = {
      {Bound(5), Bound(9), false, 5}, {Bound(5, true), Bound(9, true), false, 3},
      {Bound(9), Bound(5), true, 5},  {none_, none_, false, 20},
      {Bound(9), Bound(5), false, 0}, {Bound(0), Bound(1), false, 1},
      {Bound(30), none_, false, 0},   {none_, Bound(3, true), false, 2},
  };
  for (const Case& c : cases) {
    uint32_t count = 99;
    index_->RangeKeyCount(t_.get(), c.start, c.end, count, c.backwards);
    EXPECT_EQ(count, c.count);
  }
}

}  // namespace
