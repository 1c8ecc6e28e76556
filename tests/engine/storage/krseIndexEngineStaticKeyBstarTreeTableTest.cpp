// The B*-tree index over a table with its records: iterations over key ranges with their
// callbacks and filters, record numbers within a range, a path's key rebuilt from its
// record, and the block size the index's key needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/krsrHeldBlocks.h"
#include "tests/engine/storage/krsrIndicesTestFixtures.h"
#include "tests/engine/storage/krsrTestFilters.h"

namespace {

using namespace kr;
using namespace krtest;

// Records with A = 0, 2, 4 .. 398 in the unique index "ByA"; each record's reference by A.
class BstarTreeTable : public IndexedTable {
 protected:
  void SetUp() override {
    IndexedTable::SetUp();
    Create({{"ByA", 0, {kA}}});
    auto t = NewTransaction(*bm_);
    for (int a = 0; a < 400; a += 2) refOf_[a] = MustInsert(t.get(), Record(a, "x", a));
    for (const auto& [a, ref] : refOf_) aOf_[ref] = a;
    t->Commit();
    index_ = indices_->IndexEngine(0);
  }
  int A(const void* record) {
    rtl::Variant v;
    dict_->FieldsDescriptor()->GetFieldValue(record, kA, v);
    return v.AsInteger();
  }
  TkrIndexRangeBound Bound(int a, bool exclusive) {
    keys_.push_back(KeyOf(0, Record(a, "x", a), 0));
    return {keys_.back().data(), 0, 0, exclusive, true};
  }
  rtl::Owned<TkrBaseIndexPath> NewPath() {
    return rtl::Owned<TkrBaseIndexPath>(index_->CreateIndexPath());
  }
  // The A values an iteration offers to the key callback (by reference) and to the record
  // callback (read from the record); a key callback answer per A value.
  struct TSeen {
    BstarTreeTable* test;
    std::vector<int> keys;
    std::vector<int> records;
    std::function<int32_t(int)> keyAnswer = [](int) { return krIterateContinue; };
    int stopAfterRecords = -1;
  };
  static TkrIndexKeyCallback KeyCallback(TSeen& seen) {
    TkrIndexKeyCallback cb;
    cb.Object = &seen;
    cb.Method = [](void* object, void*, const void*, int64_t refNr) {
      auto* s = static_cast<TSeen*>(object);
      const int a = s->test->aOf_.at(refNr);
      s->keys.push_back(a);
      return s->keyAnswer(a);
    };
    return cb;
  }
  static TkrIndexRecordCallback RecordCallback(TSeen& seen) {
    TkrIndexRecordCallback cb;
    cb.Object = &seen;
    cb.Method = [](void* object, void*, uint8_t* record, int64_t) {
      auto* s = static_cast<TSeen*>(object);
      s->records.push_back(s->test->A(record));
      return static_cast<int32_t>(s->records.size()) == s->stopAfterRecords ? 1 : 0;
    };
    return cb;
  }
  static std::vector<int> Evens(int from, int to) {
    std::vector<int> out;
    for (int a = from; a <= to; a += 2) out.push_back(a);
    return out;
  }

  TkrBaseIndexEngine* index_ = nullptr;
  std::map<int, int64_t> refOf_;
  std::map<int64_t, int> aOf_;
  std::vector<Bytes> keys_;
};

TEST_F(BstarTreeTable, IterateOverRanges) {
  auto t = NewTransaction(*bm_);
  auto p = NewPath();
  const auto iterate = [&](TSeen& seen, const TkrIndexRangeBound& from,
                           const TkrIndexRangeBound& to, bool backward, uint8_t** buffer = nullptr,
                           TkrBaseFilterEngine* recordFilter = nullptr,
                           TkrBaseFilterEngine* keyFilter = nullptr) {
    seen.test = this;
    if (backward)
      index_->IterateBackward(t.get(), p.get(), buffer, KeyCallback(seen), RecordCallback(seen),
                              nullptr, from, to, recordFilter, keyFilter);
    else
      index_->IterateForward(t.get(), p.get(), buffer, KeyCallback(seen), RecordCallback(seen),
                             nullptr, from, to, recordFilter, keyFilter);
  };
  {  // inclusive bounds, each key and its record in place
    TSeen seen;
    iterate(seen, Bound(50, false), Bound(80, false), false);
    EXPECT_EQ(seen.keys, Evens(50, 80));
    EXPECT_EQ(seen.records, Evens(50, 80));
  }
  {  // exclusive bounds that lie between keys count as inclusive ones
    TSeen seen;
    iterate(seen, Bound(50, true), Bound(81, true), false);
    EXPECT_EQ(seen.keys, Evens(52, 80));
  }
  {  // backward, records copied into a buffer
    TSeen seen;
    Bytes buffer(static_cast<size_t>(dict_->FieldsDescriptor()->GetRecordLength()));
    uint8_t* target = buffer.data();
    iterate(seen, Bound(50, false), Bound(80, false), true, &target);
    std::vector<int> expected = Evens(50, 80);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(seen.keys, expected);
    EXPECT_EQ(seen.records, expected);
  }
  {  // no bounds: every key
    TSeen seen;
    iterate(seen, {}, {}, false);
    EXPECT_EQ(seen.keys, Evens(0, 398));
    EXPECT_TRUE(p->IsAtEnd());
  }
  {  // key answers: skip the record of multiples of 4, stop at 70
    TSeen seen;
    seen.keyAnswer = [](int a) {
      return a == 70 ? krIterateStop : a % 4 == 0 ? krIterateSkipRecord : krIterateContinue;
    };
    iterate(seen, Bound(50, false), Bound(80, false), false);
    EXPECT_EQ(seen.keys, Evens(50, 70));
    EXPECT_EQ(seen.records, (std::vector<int>{50, 54, 58, 62, 66}));
    EXPECT_TRUE(p->IsOnKey());
  }
  {  // the record callback stops it
    TSeen seen;
    seen.stopAfterRecords = 3;
    iterate(seen, Bound(50, false), {}, false);
    EXPECT_EQ(seen.records, Evens(50, 54));
  }
  {  // a record filter (in place and into a buffer) and a key filter
    TPredicateFilter byRecord;
    byRecord.Accept = [&](const void* r) { return A(r) % 3 == 0; };
    TSeen inPlace;
    iterate(inPlace, Bound(50, false), Bound(80, false), false, nullptr, &byRecord);
    EXPECT_EQ(inPlace.keys, Evens(50, 80));
    EXPECT_EQ(inPlace.records, (std::vector<int>{54, 60, 66, 72, 78}));
    TSeen copied;
    Bytes buffer(static_cast<size_t>(dict_->FieldsDescriptor()->GetRecordLength()));
    uint8_t* target = buffer.data();
    iterate(copied, Bound(50, false), Bound(80, false), true, &target, &byRecord);
    EXPECT_EQ(copied.records, (std::vector<int>{78, 72, 66, 60, 54}));
    TPredicateFilter byKey;  // keys of the index: never the end key 80
    const Bytes k80 = KeyOf(0, Record(80, "x", 80), 0);
    byKey.Accept = [&](const void* key) { return std::memcmp(key, k80.data(), k80.size()) != 0; };
    TSeen keys;
    iterate(keys, Bound(70, false), Bound(80, false), false, nullptr, nullptr, &byKey);
    EXPECT_EQ(keys.keys, Evens(70, 78));
  }
  {  // empty ranges: a start beyond the end, an end below every key, a start above all
    TSeen seen;
    iterate(seen, Bound(90, false), Bound(80, false), false);
    iterate(seen, {}, Bound(-5, false), false);
    EXPECT_TRUE(p->IsAtEnd());
    iterate(seen, Bound(500, false), {}, false);
    EXPECT_TRUE(p->IsAtEnd());
    iterate(seen, Bound(-9, false), Bound(-5, false), true);
    EXPECT_TRUE(seen.keys.empty());
  }
}

// A range whose two bounds are the same key of the unique index gives what the walk over any
// range gives: that key or nothing, and the path left where that walk leaves it (the same
// bound named with an explicit field count is walked as any range). Keys below, between and
// above the stored ones, both directions, a key filter that refuses the key.
TEST_F(BstarTreeTable, OneKeyRangeAsAnyRange) {
  auto t = NewTransaction(*bm_);
  const auto bound = [&](int a, int32_t fieldCount) {
    keys_.push_back(KeyOf(0, Record(a, "x", a), 0));
    return TkrIndexRangeBound{keys_.back().data(), fieldCount, 0, false, true};
  };
  const auto place = [](const TkrBaseIndexPath& path) {
    if (path.IsAtEnd()) return std::string("end");
    if (path.IsAtBegin()) return std::string("begin");
    return (path.IsOnKey() ? "on " : "off ") + std::to_string(path.RefNr);
  };
  const Bytes k80 = KeyOf(0, Record(80, "x", 80), 0);
  TPredicateFilter notEighty;
  notEighty.Accept = [&](const void* key) { return std::memcmp(key, k80.data(), k80.size()) != 0; };
  for (const int a : {-2, 0, 51, 80, 200, 398, 400})
    for (const bool backward : {false, true})
      for (TkrBaseFilterEngine* keyFilter : {static_cast<TkrBaseFilterEngine*>(nullptr),
                                             static_cast<TkrBaseFilterEngine*>(&notEighty)}) {
        SCOPED_TRACE(std::to_string(a) + (backward ? " backward" : "") +
                     (keyFilter ? " filtered" : ""));
        std::vector<int> records[2];
        std::string places[2];
        for (const int32_t fieldCount : {0, 1}) {
          TSeen seen;
          seen.test = this;
          auto p = NewPath();
          const TkrIndexRangeBound from = bound(a, fieldCount), to = bound(a, 0);
          if (backward)
            index_->IterateBackward(t.get(), p.get(), nullptr, KeyCallback(seen),
                                    RecordCallback(seen), nullptr, from, to, nullptr, keyFilter);
          else
            index_->IterateForward(t.get(), p.get(), nullptr, KeyCallback(seen),
                                   RecordCallback(seen), nullptr, from, to, nullptr, keyFilter);
          records[fieldCount] = seen.records;
          places[fieldCount] = place(*p);
        }
        const bool stored = a >= 0 && a < 400 && a % 2 == 0 && !(keyFilter && a == 80);
        EXPECT_EQ(records[0], stored ? std::vector<int>{a} : std::vector<int>{});
        EXPECT_EQ(records[0], records[1]);
        EXPECT_EQ(places[0], places[1]);
      }
}

// A record callback that changes the table under the walk: the walk goes on over the index
// and the records as they are now. A key deleted ahead is not visited, a record changed
// ahead is read changed, a key added just after the current one is visited.
TEST_F(BstarTreeTable, IterationSeesWhatItsCallbackChanges) {
  auto t = NewTransaction(*bm_);
  auto p = NewPath();
  std::vector<int> as, ns;
  std::function<void(const uint8_t*)> visit = [&](const uint8_t* record) {
    rtl::Variant n;
    dict_->FieldsDescriptor()->GetFieldValue(record, kN, n);
    const int a = A(record);
    as.push_back(a);
    ns.push_back(n.AsInteger());
    if (a == 60) EXPECT_EQ(Delete(t.get(), Record(62, "x", 62), refOf_[62]), 0);
    if (a == 64)
      EXPECT_EQ(Modify(t.get(), Record(66, "x", 66), Record(66, "x", 1066), refOf_[66]), 0);
    if (a == 70) MustInsert(t.get(), Record(71, "x", 71));
  };
  TkrIndexRecordCallback onRecord;
  onRecord.Object = &visit;
  onRecord.Method = [](void* object, void*, uint8_t* record, int64_t) {
    (*static_cast<std::function<void(const uint8_t*)>*>(object))(record);
    return 0;
  };
  index_->IterateForward(t.get(), p.get(), nullptr, {}, onRecord, nullptr, Bound(56, false),
                         Bound(74, false), nullptr, nullptr);
  EXPECT_EQ(as, (std::vector<int>{56, 58, 60, 64, 66, 68, 70, 71, 72, 74}));
  EXPECT_EQ(ns, (std::vector<int>{56, 58, 60, 64, 1066, 68, 70, 71, 72, 74}));
}

TEST_F(BstarTreeTable, RecordNumbersWithinARange) {
  auto t = NewTransaction(*bm_);
  auto p = NewPath();
  const TkrIndexRangeBound from = Bound(50, false), to = Bound(150, false);
  const auto on = [&](int a) {
    const Bytes key = KeyOf(0, Record(a, "x", a), 0);
    EXPECT_TRUE(index_->FindKey(t.get(), key.data(), 0, 0, 0, p.get(), 0, nullptr));
  };
  uint32_t recNo = 0;
  on(50);
  EXPECT_EQ(index_->RecNoGet(t.get(), p.get(), from, to, nullptr, nullptr, recNo, false), 0);
  EXPECT_EQ(recNo, 1u);
  on(120);
  EXPECT_EQ(index_->RecNoGet(t.get(), p.get(), from, to, nullptr, nullptr, recNo, false), 0);
  EXPECT_EQ(recNo, 36u);
  EXPECT_EQ(index_->RecNoGet(t.get(), p.get(), from, to, nullptr, nullptr, recNo, true), 0);
  EXPECT_EQ(recNo, 16u);
  EXPECT_EQ(index_->RecNoGet(t.get(), p.get(), {}, {}, nullptr, nullptr, recNo, false), 0);
  EXPECT_EQ(recNo, 61u);
  TPredicateFilter thirds;
  thirds.Accept = [&](const void* r) { return A(r) % 3 == 0; };
  EXPECT_EQ(index_->RecNoGet(t.get(), p.get(), from, to, &thirds, nullptr, recNo, false), 0);
  EXPECT_EQ(recNo, 12u);  // 54, 60 .. 120
  // outside the range, and a path on no key
  on(40);
  EXPECT_EQ(index_->RecNoGet(t.get(), p.get(), from, to, nullptr, nullptr, recNo, false), 8705);
  on(160);
  EXPECT_EQ(index_->RecNoGet(t.get(), p.get(), from, to, nullptr, nullptr, recNo, false), 8706);
  on(150);
  EXPECT_EQ(
      index_->RecNoGet(t.get(), p.get(), from, Bound(150, true), nullptr, nullptr, recNo, false),
      8706);
  p->SetToEnd();
  EXPECT_EQ(index_->RecNoGet(t.get(), p.get(), from, to, nullptr, nullptr, recNo, false), 8706);

  // placing by number, both ways
  const auto key = [&] { return aOf_.at(p->RefNr); };
  EXPECT_EQ(index_->RecNoSet(t.get(), 36, p.get(), from, to, nullptr, nullptr, false), 0);
  EXPECT_EQ(key(), 120);
  EXPECT_EQ(index_->RecNoSet(t.get(), 1, p.get(), from, to, nullptr, nullptr, true), 0);
  EXPECT_EQ(key(), 150);
  EXPECT_EQ(index_->RecNoSet(t.get(), 12, p.get(), from, to, &thirds, nullptr, false), 0);
  EXPECT_EQ(key(), 120);
  EXPECT_EQ(index_->RecNoSet(t.get(), 200, p.get(), {}, {}, nullptr, nullptr, false), 0);
  EXPECT_EQ(key(), 398);
  // past the range or the index: the end (the beginning backwards); 0: the beginning
  EXPECT_EQ(index_->RecNoSet(t.get(), 52, p.get(), from, to, nullptr, nullptr, false), 8706);
  EXPECT_TRUE(p->IsAtEnd());
  EXPECT_EQ(index_->RecNoSet(t.get(), 201, p.get(), {}, {}, nullptr, nullptr, false), 8706);
  EXPECT_EQ(index_->RecNoSet(t.get(), 52, p.get(), from, to, nullptr, nullptr, true), 8705);
  EXPECT_TRUE(p->IsAtBegin());
  EXPECT_EQ(index_->RecNoSet(t.get(), 0, p.get(), from, to, nullptr, nullptr, false), 8705);
  EXPECT_TRUE(p->IsAtBegin());
  EXPECT_EQ(index_->RecNoSet(t.get(), 0, p.get(), from, to, nullptr, nullptr, true), 8706);
  EXPECT_EQ(index_->RecNoSet(t.get(), 1, p.get(), Bound(160, false), to, nullptr, nullptr, false),
            8706);
}

// A range whose last key is the last entry of its leaf: one number past it is the end.
TEST_F(BstarTreeTable, RecordNumberPastARangeEndingAtALeafEnd) {
  auto t = NewTransaction(*bm_);
  auto p = NewPath();
  auto* tree = static_cast<TkrStaticKeyBstarTreeIndexPath*>(p.get());
  for (int a = 400; a < 2400; a += 2) refOf_[a] = MustInsert(t.get(), Record(a, "x", a));
  for (const auto& [a, ref] : refOf_) aOf_[ref] = a;
  // the first key after 20 that ends its leaf
  int last = -1;
  for (index_->MoveNext(t.get(), p.get(), nullptr); p->IsOnKey() && last < 0;) {
    const int a = aOf_.at(p->RefNr);
    const int32_t leaf = tree->LeafBlock;
    const bool more = index_->MoveNext(t.get(), p.get(), nullptr);
    if (a > 20 && (!more || tree->LeafBlock != leaf)) last = a;
  }
  ASSERT_GT(last, 0);
  const TkrIndexRangeBound from = Bound(20, false), to = Bound(last, false);
  const uint32_t keys = static_cast<uint32_t>((last - 20) / 2 + 1);
  EXPECT_EQ(index_->RecNoSet(t.get(), keys, p.get(), from, to, nullptr, nullptr, false), 0);
  EXPECT_EQ(aOf_.at(p->RefNr), last);
  EXPECT_EQ(index_->RecNoSet(t.get(), keys + 1, p.get(), from, to, nullptr, nullptr, false), 8706);
  EXPECT_TRUE(p->IsAtEnd());
  uint32_t counted = 0;
  index_->RangeKeyCount(t.get(), from, to, counted, false);
  EXPECT_GE(counted, 2u);
}

// Inside a walk's held leaf, the references of the keys ahead (behind, backward) are those
// the walk reaches next; past the leaf's edge they are 0, and without a held leaf there are
// none.
TEST_F(BstarTreeTable, HeldRefsAheadAreTheKeysTheWalkReachesNext) {
  auto t = NewTransaction(*bm_);
  for (int a = 400; a < 2400; a += 2) refOf_[a] = MustInsert(t.get(), Record(a, "x", a));
  auto p = NewPath();
  const auto* tree = static_cast<const TkrStaticKeyBstarTreeIndexPath*>(p.get());
  const int32_t distances[] = {1, 3, 8};
  int64_t refs[3];
  ASSERT_TRUE(index_->MoveNext(t.get(), p.get(), nullptr));
  EXPECT_FALSE(index_->HeldRefsAhead(t.get(), p.get(), true, distances, refs));
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    std::vector<std::pair<int64_t, int32_t>> walk;  // reference and leaf of each key
    std::vector<std::vector<int64_t>> ahead;        // what each key answered, empty: false
    const TkrHeldBlocks held;
    p->Clear();
    if (forward)
      p->SetToBegin();
    else
      p->SetToEnd();
    while (forward ? index_->MoveNext(t.get(), p.get(), nullptr)
                   : index_->MovePrior(t.get(), p.get(), nullptr)) {
      walk.emplace_back(p->RefNr, tree->LeafBlock);
      if (index_->HeldRefsAhead(t.get(), p.get(), forward, distances, refs))
        ahead.emplace_back(std::begin(refs), std::end(refs));
      else
        ahead.emplace_back();
    }
    ASSERT_EQ(walk.size(), refOf_.size());
    size_t answered = 0, leaves = 0;
    for (size_t i = 0; i < walk.size(); ++i) {
      if (i == 0 || walk[i].second != walk[i - 1].second) ++leaves;
      if (ahead[i].empty()) continue;
      ++answered;
      for (size_t d = 0; d < std::size(distances); ++d) {
        const size_t j = i + static_cast<size_t>(distances[d]);
        const bool sameLeaf = j < walk.size() && walk[j].second == walk[i].second;
        EXPECT_EQ(ahead[i][d], sameLeaf ? walk[j].first : 0) << i << " " << distances[d];
      }
    }
    // Only the first key of a leaf, read before the walk holds it, answers nothing.
    EXPECT_GT(leaves, 2u);
    EXPECT_GE(answered, walk.size() - leaves);
  }
}

// A path that knows only its record (as after a bookmark without key) gets its key from
// the record; a record gone since raises its error.
TEST_F(BstarTreeTable, PathKeyRebuiltFromItsRecord) {
  auto t = NewTransaction(*bm_);
  auto p = NewPath();
  auto* tree = static_cast<TkrStaticKeyBstarTreeIndexPath*>(p.get());
  p->Clear();
  p->RefNr = refOf_.at(120);
  p->Position = ippOnKey;
  index_->ResyncPath(t.get(), p.get());
  EXPECT_TRUE(p->IsOnKey());
  EXPECT_TRUE(p->KeyIsValid);
  EXPECT_EQ(p->PositionError(), 0);
  ASSERT_TRUE(index_->MoveNext(t.get(), p.get(), nullptr));
  EXPECT_EQ(aOf_.at(p->RefNr), 122);
  // the record is gone
  ASSERT_EQ(Delete(t.get(), Record(130, "x", 130), refOf_.at(130)), 0);
  p->Clear();
  p->RefNr = refOf_.at(130);
  p->Position = ippBeforeKey;
  tree->LeafBlock = -1;
  EXPECT_EQ(CodeOf([&] { index_->ResyncPath(t.get(), p.get()); }), krErrRecordDeleted);
}

// The sequential access index (its key is the reference) and a text index with equal
// keys keep a sound tree through many record inserts and deletes.
TEST_F(IndexedTable, ReferenceAndTextIndicesStaySound) {
  keepSequential_ = true;
  Create({{"ByT", 2, {kT}, true}});
  auto t = NewTransaction(*bm_);
  std::vector<std::pair<Bytes, int64_t>> stored;
  for (int i = 0; i < 1500; ++i) {
    const Bytes r =
        Record(i, std::string(1, static_cast<char>(i % 2 ? 'a' : 'A')) + std::to_string(i % 37), i);
    stored.emplace_back(r, MustInsert(t.get(), r));
  }
  for (size_t i = 0; i < stored.size(); i += 3)
    ASSERT_EQ(Delete(t.get(), stored[i].first, stored[i].second), 0);
  for (int32_t index = 0; index < 2; ++index) {
    auto* tree = static_cast<TkrStaticKeyBstarTreeIndexEngine*>(indices_->IndexEngine(index));
    EXPECT_EQ(tree->CheckTree(t.get()), "") << index;
    EXPECT_EQ(tree->KeyCount(t.get()), 1000);
  }
  const std::vector<int64_t> refs = Refs(t.get(), 0);
  EXPECT_TRUE(std::is_sorted(refs.begin(), refs.end()));
  t->Commit();
}

// A leaf or a node is searched first where the key's sort prefix falls between its first
// and last key's (a leaf's as its parent's separators tell them): keys bunched at one end of a
// block, far apart at the other, runs of equal keys and nulls at either end must still land
// on the first key not lower, the key itself or not. The larger tables have nodes of enough
// children to be searched that way too.
TEST_F(IndexedTable, SearchesLandOnTheFirstKeyNotLowerHoweverTheKeysSpread) {
  struct TCase {
    const char* name;
    uint8_t duplicates;
    TkrNullBehaviour nulls;
    // The value of A of record i; a null every nullEvery records (0: none).
    std::function<int32_t(int32_t)> value;
    int32_t nullEvery;
    int32_t records = 2000;
  };
  const TCase cases[] = {
      {"dense, then far apart", 0, nbTop,
       [](int32_t i) { return i < 1500 ? i : 1000000 + (i - 1500) * 1000000; }, 0},
      {"far apart, then dense", 0, nbTop,
       [](int32_t i) { return i < 40 ? -2000000000 + i * 50000000 : i; }, 0},
      {"runs of equal keys", 2, nbTop, [](int32_t i) { return i / 37 * 1000 + (i % 37 == 0); }, 0},
      {"nulls at the top", 2, nbTop, [](int32_t i) { return i * i % 5003; }, 9},
      {"nulls at the bottom", 2, nbBottom, [](int32_t i) { return (i * 7919) % 2003 - 1000; }, 11},
      {"many leaves, evenly spread", 0, nbTop, [](int32_t i) { return (i * 7919) % 12007 * 3; }, 0,
       12000},
      {"many leaves, dense, then far apart", 0, nbTop,
       [](int32_t i) { return i < 9000 ? i : 1000000 + (i - 9000) * 700000; }, 0, 12000},
      {"many leaves, runs of equal keys", 2, nbTop,
       [](int32_t i) { return i / 300 * 1000 + (i % 300 == 0); }, 13, 12000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Close();
    Create({{"ByA", c.duplicates, {kA}, false, std::string(krDefaultEngineName), c.nulls}});
    auto t = NewTransaction(*bm_);
    std::vector<rtl::Variant> probes;
    for (int32_t i = 0; i < c.records; ++i) {
      const bool null = c.nullEvery > 0 && i % c.nullEvery == 0;
      const rtl::Variant a = null ? rtl::Variant::NullValue() : rtl::Variant(c.value(i));
      MustInsert(t.get(), Record(a, "x", i));
      probes.push_back(a);
      if (!null)
        for (const int32_t d : {-1, 1}) probes.emplace_back(c.value(i) + d);
    }
    for (const int32_t edge : {-2147483647 - 1, 2147483647}) probes.emplace_back(edge);
    TkrBaseIndexEngine& index = *indices_->IndexEngine(0);
    const Entries entries = Walk(t.get(), 0);
    ASSERT_EQ(entries.size(), static_cast<size_t>(c.records));
    // The inserts found their places by the same search: the entries are in key order,
    // equal keys by reference.
    for (size_t i = 1; i < entries.size(); ++i) {
      const int c =
          index.KeyEngine->CompareKeysFull(entries[i - 1].first.data(), entries[i].first.data());
      ASSERT_TRUE(c < 0 || (c == 0 && entries[i - 1].second < entries[i].second)) << i;
    }
    for (const rtl::Variant& probe : probes) {
      const Bytes key = KeyOf(0, Record(probe, "x", 0), 0);
      // The first entry whose key is not lower, by the key engine's own order (the entries
      // are in that order, as checked above).
      const size_t expected =
          static_cast<size_t>(std::partition_point(entries.begin(), entries.end(),
                                                   [&](const auto& e) {
                                                     return index.KeyEngine->CompareKeysFull(
                                                                e.first.data(), key.data()) < 0;
                                                   }) -
                              entries.begin());
      rtl::Owned<TkrBaseIndexPath> path(index.CreateIndexPath());
      index.FindKey(t.get(), key.data(), 0, 0, 0, path.get(), 1, nullptr);
      if (expected == entries.size()) {
        EXPECT_TRUE(path->IsAtEnd()) << rtl::VarToStr(probe);
      } else {
        EXPECT_EQ(path->RefNr, entries[expected].second) << rtl::VarToStr(probe);
      }
    }
    t->Commit();
  }
}

// The block size grows until four node keys or three leaf entries fit in the bytes a
// block holds besides its trailers; an encrypted table has fewer of them.
TEST(BstarTreeValidation, BlockSizeGrowsForLargeKeys) {
  struct TDict {
    rtl::Owned<TkrServerDataDict> dict = rtl::MakeOwned<TkrServerDataDict>();
    TkrIndexDescriptor* index = nullptr;
    TDict(int32_t size, uint8_t duplicates, bool encrypted) {
      if (encrypted) dict->SetEncryptionEngineName(krDefaultEngineName);
      dict->FieldsDescriptor()->AddField("Big", "", krtByteArray, size, 0, false);
      index = dict->EnsureIndicesDescriptor()->AddIndex("ByBig", 0, duplicates, "");
      static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor())->AddKeyField(0);
    }
    int32_t KeyLength() const { return index->KeyDescriptor()->GetKeyLength(); }
    // The block-size code after validation.
    int Validate() {
      TkrStaticKeyBstarTreeIndexEngine::ValidateDescriptor(*index);
      return dict->FilesDescriptor()->File(0)->BlockSize();
    }
  };
  ASSERT_EQ(TDict(10, 0, false).dict->BlockSizeToBytes(0), 4092);
  ASSERT_EQ(TDict(10, 0, true).dict->BlockSizeToBytes(0), 4092 - 16);
  EXPECT_EQ(TDict(100, 2, false).Validate(), 0);
  EXPECT_EQ(TDict(1500, 0, false).Validate(), 1);  // four 1.5 KB node keys: 8 KB blocks
  EXPECT_EQ(TDict(1500, 2, false).Validate(), 1);
  EXPECT_EQ(TDict(9000, 2, false).Validate(), 4);
  // A unique key whose four node keys need 4092 bytes (key bytes rounded to 1008) fits a
  // 4 KB block of its own format, but not one that also ends in the encryption's trailer.
  int32_t size = 990;
  while (size < 1010 && (TDict(size, 0, false).KeyLength() + 3) / 4 * 4 != 1008) ++size;
  ASSERT_LT(size, 1010);
  EXPECT_EQ(TDict(size, 0, false).Validate(), 0);
  EXPECT_EQ(TDict(size, 0, true).Validate(), 1);
  // A grown block size stays; a key no block holds is refused.
  TDict grown(1500, 0, false);
  grown.dict->FilesDescriptor()->File(0)->SetBlockSize(3);
  EXPECT_EQ(grown.Validate(), 3);
  TDict huge(17000, 2, false);
  EXPECT_EQ(CodeOf([&] { huge.Validate(); }), krErrKeyTooLarge);
}

}  // namespace
