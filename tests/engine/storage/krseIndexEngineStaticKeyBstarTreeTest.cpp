#include "engine/storage/krseIndexEngineStaticKeyBstarTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "tests/engine/storage/krseIndexTestFixtures.h"
#include "tests/engine/storage/krsrTestFilters.h"

namespace {

using namespace kr;
using namespace krtest;

// Pins docs/formats/index-blocks.md.
TEST_F(BstarTree, Capacities) {
  Open(2);
  EXPECT_TRUE(index_->RefsInNodes);
  EXPECT_EQ(index_->KeyBytes, 200);
  EXPECT_EQ(index_->LeafEntrySize, 208);
  EXPECT_EQ(index_->NodeEntrySize, 212);
  EXPECT_EQ(index_->LeafCapacity, (4096 - 40) / 208);
  EXPECT_EQ(index_->NodeCapacity, (4096 - 44) / 212);
  Open(0);
  EXPECT_FALSE(index_->RefsInNodes);
  EXPECT_EQ(index_->NodeEntrySize, 204);
}

// Pins docs/formats/index-blocks.md.
// The first key lands in the middle slot of a new root leaf; the block's bytes follow the
// stored layout.
TEST_F(BstarTree, FirstKeyGoldenLeaf) {
  Open(2);
  auto t = NewTransaction(bm_);
  Path p = NewPath();
  ASSERT_TRUE(
      index_->InsertKey(t.get(), Key(0x0102030405060708).data(), 0x1122334455667788, p.get()));
  const int32_t root = Root(t.get());
  ASSERT_GT(root, 0);
  TkrBlockGuard g;
  g.Data = bm_.AccessBlockEx(*table_.File, t.get(), static_cast<uint32_t>(root), false, g.Releaser);
  const uint8_t* b = g.Data;
  EXPECT_EQ(std::memcmp(b, "KRIH", 4), 0);
  EXPECT_EQ(GetDWord(b + 4), static_cast<uint32_t>(root));
  EXPECT_EQ(GetDWord(b + 16), 0u);  // the low half of a new change counter
  EXPECT_EQ(GetDWord(b + 24), 0xFFFFFFFFu);
  EXPECT_EQ(GetDWord(b + 28), 0xFFFFFFFFu);
  const int32_t middle = index_->LeafCapacity / 2;
  EXPECT_EQ(b[32] | b[33] << 8, middle);
  EXPECT_EQ(b[34] | b[35] << 8, 1);
  EXPECT_EQ(b[36], 2);
  EXPECT_EQ(b[37], 3);
  EXPECT_EQ(b[38] | b[39], 0);
  const uint8_t* slot = b + 40 + middle * 208;
  const uint8_t expected[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(slot, expected, 8), 0);
  EXPECT_EQ(GetQWord(slot + 200), 0x1122334455667788u);
  EXPECT_TRUE(p->IsOnKey());
  EXPECT_EQ(p->Item, middle);
  EXPECT_EQ(p->RefNr, 0x1122334455667788);
}

// Random inserts and deletes against a multiset of (key, reference); equal keys are
// ordered by reference, leaves split and empty leaves leave the tree.
TEST_F(BstarTree, RandomAgainstReference) {
  Open(2);
  auto t = NewTransaction(bm_);
  std::mt19937 rng(7);
  std::set<std::pair<int64_t, int64_t>> model;
  int64_t nextRef = 1;
  for (int i = 0; i < 3000; ++i) {
    const int64_t v = static_cast<int64_t>(rng() % 400) - 200;
    const int64_t ref = nextRef++ * 7919 % 100003;
    ASSERT_TRUE(Insert(t.get(), v, ref));
    model.emplace(v, ref);
  }
  EXPECT_FALSE(Insert(t.get(), model.begin()->first, model.begin()->second));
  auto expect = std::vector<std::pair<int64_t, int64_t>>(model.begin(), model.end());
  ASSERT_EQ(Forward(t.get()), expect);
  ASSERT_EQ(Backward(t.get()), expect);
  EXPECT_EQ(index_->KeyCount(t.get()), 3000);
  // delete two thirds in random order
  std::vector<std::pair<int64_t, int64_t>> all(model.begin(), model.end());
  std::shuffle(all.begin(), all.end(), rng);
  for (size_t i = 0; i < all.size() * 2 / 3; ++i) {
    ASSERT_TRUE(index_->DeleteKey(t.get(), Key(all[i].first).data(), all[i].second, nullptr)) << i;
    model.erase(all[i]);
  }
  EXPECT_FALSE(index_->DeleteKey(t.get(), Key(all[0].first).data(), all[0].second, nullptr));
  expect.assign(model.begin(), model.end());
  ASSERT_EQ(Forward(t.get()), expect);
  ASSERT_EQ(Backward(t.get()), expect);
  // searches: first (mode 1) and last (mode 4) equal key, and the key after the run (mode 2)
  for (int64_t v = -205; v <= 205; v += 3) {
    Path p = NewPath();
    const auto lo = model.lower_bound({v, INT64_MIN});
    const auto hi = model.lower_bound({v + 1, INT64_MIN});
    EXPECT_TRUE(index_->FindKey(t.get(), Key(v).data(), 0, 0, 0, p.get(), 1, nullptr));
    if (lo == model.end()) {
      EXPECT_TRUE(p->IsAtEnd());
    } else {
      EXPECT_EQ(std::make_pair(TTestKeyEngine::Value(p->Key), p->RefNr), *lo) << v;
    }
    EXPECT_TRUE(index_->FindKey(t.get(), Key(v).data(), 0, 0, 0, p.get(), 2, nullptr));
    if (hi == model.end()) {
      EXPECT_TRUE(p->IsAtEnd());
    } else {
      EXPECT_EQ(std::make_pair(TTestKeyEngine::Value(p->Key), p->RefNr), *hi) << v;
    }
    EXPECT_TRUE(index_->FindKey(t.get(), Key(v).data(), 0, 0, 0, p.get(), 4, nullptr));
    if (hi == model.begin()) {
      EXPECT_TRUE(p->IsAtBegin());
    } else {
      EXPECT_EQ(std::make_pair(TTestKeyEngine::Value(p->Key), p->RefNr), *std::prev(hi)) << v;
    }
    const bool present = lo != hi;
    EXPECT_EQ(index_->FindKey(t.get(), Key(v).data(), 0, 0, 0, p.get(), 0, nullptr), present);
    if (!present) {
      EXPECT_TRUE(p->IsBetweenKeys());
    }
  }
  // delete the rest: the tree empties, root -1 and no blocks
  for (const auto& [v, ref] : std::vector<std::pair<int64_t, int64_t>>(model.begin(), model.end()))
    ASSERT_TRUE(index_->DeleteKey(t.get(), Key(v).data(), ref, nullptr));
  EXPECT_EQ(Root(t.get()), -1);
  EXPECT_EQ(Blocks(t.get()), 0);
  EXPECT_EQ(index_->KeyCount(t.get()), 0);
  t->Commit();
}

TEST_F(BstarTree, AscendingInsertsKeepLeafChain) {
  Open(0);
  auto t = NewTransaction(bm_);
  std::vector<std::pair<int64_t, int64_t>> expect;
  for (int64_t v = 0; v < 2000; ++v) {
    ASSERT_TRUE(Insert(t.get(), v, v + 1));
    expect.emplace_back(v, v + 1);
  }
  EXPECT_EQ(Forward(t.get()), expect);
  EXPECT_EQ(Backward(t.get()), expect);
  EXPECT_FALSE(Insert(t.get(), 1999, 5));  // unique: an equal key is refused whatever its ref
  EXPECT_FALSE(Insert(t.get(), 0, 5));
  // a unique index deletes the equal key whatever the reference given
  EXPECT_TRUE(index_->DeleteKey(t.get(), Key(1000).data(), 0, nullptr));
  EXPECT_EQ(index_->KeyCount(t.get()), 1999);
}

// Mode 1: equal keys only when they hold a null, also across a leaf boundary.
TEST_F(BstarTree, DuplicatesOnlyWithNull) {
  Open(1, true);
  auto t = NewTransaction(bm_);
  EXPECT_TRUE(Insert(t.get(), 5, 10, true));
  EXPECT_TRUE(Insert(t.get(), 5, 11, true));
  EXPECT_TRUE(Insert(t.get(), 5, 20));
  EXPECT_FALSE(Insert(t.get(), 5, 21));
  EXPECT_FALSE(Insert(t.get(), 5, 1));
  for (int64_t v = 0; v < 300; ++v) ASSERT_TRUE(Insert(t.get(), v * 10 + 100, 1000 + v));
  for (int64_t v = 0; v < 300; ++v) {
    EXPECT_FALSE(Insert(t.get(), v * 10 + 100, 1));
    EXPECT_FALSE(Insert(t.get(), v * 10 + 100, 99999));
  }
  // a mode-1 index over a key that can never be null is unique
  Open(1, false);
  EXPECT_FALSE(index_->AllowDups);
}

TEST_F(BstarTree, EmptyIndexSearches) {
  Open(2);
  auto t = NewTransaction(bm_);
  Path p = NewPath();
  EXPECT_TRUE(index_->FindKey(t.get(), Key(1).data(), 0, 0, 0, p.get(), 4, nullptr));
  EXPECT_TRUE(p->IsAtBegin());
  EXPECT_TRUE(index_->FindKey(t.get(), Key(1).data(), 0, 0, 0, p.get(), 1, nullptr));
  EXPECT_TRUE(p->IsAtEnd());
  EXPECT_FALSE(index_->FindKey(t.get(), Key(1).data(), 0, 0, 0, p.get(), 0, nullptr));
  EXPECT_EQ(p->PositionError(), 8706);
  Insert(t.get(), 1, 1);
  EXPECT_TRUE(index_->FindKey(t.get(), Key(9).data(), 0, 0, 0, p.get(), 1, nullptr));
  EXPECT_TRUE(p->IsAtEnd());
}

// A path whose key another caller deleted reports 8708 after its repair.
TEST_F(BstarTree, PathOfDeletedKey) {
  Open(2);
  auto t = NewTransaction(bm_);
  for (int64_t v = 0; v < 100; ++v) Insert(t.get(), v, v + 1);
  Path p = NewPath();
  ASSERT_TRUE(index_->FindKey(t.get(), Key(50).data(), 0, 0, 0, p.get(), 0, nullptr));
  ASSERT_TRUE(index_->DeleteKey(t.get(), Key(50).data(), 51, nullptr));
  index_->ResyncPath(t.get(), p.get());
  EXPECT_EQ(p->PositionError(), 8708);
  ASSERT_TRUE(index_->MoveNext(t.get(), p.get(), nullptr));
  EXPECT_EQ(TTestKeyEngine::Value(p->Key), 51);
}

// A walk steps inside a leaf without searching again while the leaf is unchanged; a key
// added or removed beside the path since the last step is seen by the next one, forward
// and backward, also with a transaction other than the writer's.
TEST_F(BstarTree, StepsSeeChangesOfTheirLeafBetweenSteps) {
  Open(2);
  auto t = NewTransaction(bm_);
  for (int64_t v = 0; v < 200; v += 2) Insert(t.get(), v, v + 1);
  Path p = NewPath();
  ASSERT_TRUE(index_->FindKey(t.get(), Key(40).data(), 0, 0, 0, p.get(), 0, nullptr));
  ASSERT_TRUE(index_->MoveNext(t.get(), p.get(), nullptr));
  EXPECT_EQ(TTestKeyEngine::Value(p->Key), 42);
  Insert(t.get(), 43, 44);  // beside the path, in its leaf
  ASSERT_TRUE(index_->MoveNext(t.get(), p.get(), nullptr));
  EXPECT_EQ(TTestKeyEngine::Value(p->Key), 43);
  ASSERT_TRUE(index_->DeleteKey(t.get(), Key(44).data(), 45, nullptr));
  ASSERT_TRUE(index_->MoveNext(t.get(), p.get(), nullptr));
  EXPECT_EQ(TTestKeyEngine::Value(p->Key), 46);
  Insert(t.get(), 45, 46);
  ASSERT_TRUE(index_->MovePrior(t.get(), p.get(), nullptr));
  EXPECT_EQ(TTestKeyEngine::Value(p->Key), 45);
  ASSERT_TRUE(index_->MovePrior(t.get(), p.get(), nullptr));
  EXPECT_EQ(TTestKeyEngine::Value(p->Key), 43);
  t->Commit();

  // Stepping all the way across the leaves matches the index's order both ways.
  auto reader = NewTransaction(bm_);
  const auto keys = Forward(reader.get());
  Path q = NewPath();
  std::vector<int64_t> forward, backward;
  while (index_->MoveNext(reader.get(), q.get(), nullptr))
    forward.push_back(TTestKeyEngine::Value(q->Key));
  while (index_->MovePrior(reader.get(), q.get(), nullptr))
    backward.insert(backward.begin(), TTestKeyEngine::Value(q->Key));
  ASSERT_EQ(forward.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(forward[i], keys[i].first);
  EXPECT_EQ(backward, forward);
}

// Each search starts from the root its transaction sees, searches of different views
// alternating without a change between them: a snapshot taken before the tree grew, a
// reader of the committed tree, a writer's own uncommitted tree, and new transactions
// made after earlier ones ended.
TEST_F(BstarTree, SearchesStartFromTheRootTheirTransactionSees) {
  Open(2);
  {
    auto t = NewTransaction(bm_);
    Insert(t.get(), 1, 2);
    t->Commit();
  }
  auto snapshot = NewTransaction(bm_, true);
  Path p = NewPath();
  ASSERT_TRUE(index_->FindKey(snapshot.get(), Key(1).data(), 0, 0, 0, p.get(), 0, nullptr));
  const int32_t firstRoot = Root(snapshot.get());
  {
    auto t = NewTransaction(bm_);
    for (int64_t v = 2; v < 400; ++v) Insert(t.get(), v, v + 1);
    t->Commit();
  }
  auto reader = NewTransaction(bm_);
  ASSERT_NE(Root(reader.get()), firstRoot);
  auto writer = NewTransaction(bm_);
  for (int64_t v = 400; v < 1200; ++v) Insert(writer.get(), v, v + 1);
  const auto found = [&](TkrBaseTransaction* t, int64_t v) {
    return index_->FindKey(t, Key(v).data(), 0, 0, 0, p.get(), 0, nullptr);
  };
  // The second round copies the nodes on the way down, the third searches through them.
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(found(snapshot.get(), 1));
    EXPECT_FALSE(found(snapshot.get(), 300));
    EXPECT_TRUE(found(reader.get(), 300));
    EXPECT_FALSE(found(reader.get(), 1100));
    EXPECT_TRUE(found(writer.get(), 1100));
    EXPECT_TRUE(found(nullptr, 300));
    EXPECT_FALSE(found(nullptr, 1100));
  }
  writer->Rollback();
  writer.reset();
  EXPECT_FALSE(found(reader.get(), 1100));
  reader.reset();
  snapshot.reset();
  for (int i = 0; i < 4; ++i) {
    auto later = NewTransaction(bm_, i % 2 == 0);
    EXPECT_TRUE(found(later.get(), 300));
    EXPECT_FALSE(found(later.get(), 1100));
  }
}

// Readers of committed images in one new transaction after another share the root (and the
// nodes copied under it) only while the file stays as it was: a commit that grows the tree, a
// writer's uncommitted keys and a rollback each show, in the readers that come after them.
TEST_F(BstarTree, NewTransactionsSeeEveryChangeOfTheTreeTheySearch) {
  Open(2);
  {
    auto t = NewTransaction(bm_);
    for (int64_t v = 1; v < 40; ++v) Insert(t.get(), v, v + 1);
    t->Commit();
  }
  Path p = NewPath();
  const auto found = [&](TkrBaseTransaction* t, int64_t v) {
    return index_->FindKey(t, Key(v).data(), 0, 0, 0, p.get(), 0, nullptr);
  };
  // Rounds of new readers: the first reads the root, the second copies the nodes, the rest
  // search through the copies.
  const auto readers = [&](int64_t present, int64_t absent) {
    for (int round = 0; round < 4; ++round) {
      auto reader = NewTransaction(bm_);
      EXPECT_TRUE(found(reader.get(), present)) << round;
      EXPECT_FALSE(found(reader.get(), absent)) << round;
    }
  };
  readers(30, 300);
  {
    auto t = NewTransaction(bm_);
    for (int64_t v = 40; v < 400; ++v) Insert(t.get(), v, v + 1);
    t->Commit();
  }
  readers(300, 1100);
  auto writer = NewTransaction(bm_);
  for (int64_t v = 400; v < 1200; ++v) Insert(writer.get(), v, v + 1);
  for (int round = 0; round < 3; ++round) {
    readers(300, 1100);
    EXPECT_TRUE(found(writer.get(), 1100));
  }
  writer->Commit();
  writer.reset();
  readers(1100, 1500);
  auto undone = NewTransaction(bm_);
  for (int64_t v = 1200; v < 2000; ++v) Insert(undone.get(), v, v + 1);
  readers(1100, 1500);
  EXPECT_TRUE(found(undone.get(), 1500));
  undone->Rollback();
  undone.reset();
  readers(1100, 1500);
}

// Keys inserted in a transaction that rolls back are gone; committed ones stay.
TEST_F(BstarTree, RollbackUndoesInsertedKeys) {
  Open(2);
  {
    auto t = NewTransaction(bm_);
    for (int64_t v = 0; v < 100; ++v) Insert(t.get(), v, 1);
    t->Commit();
  }
  {
    auto t = NewTransaction(bm_);
    for (int64_t v = 100; v < 600; ++v) Insert(t.get(), v, 1);
    for (int64_t v = 0; v < 50; ++v) index_->DeleteKey(t.get(), Key(v).data(), 1, nullptr);
    EXPECT_EQ(index_->KeyCount(t.get()), 550);
    t->Rollback();
  }
  auto t = NewTransaction(bm_);
  const auto keys = Forward(t.get());
  ASSERT_EQ(keys.size(), 100u);
  EXPECT_EQ(keys.front().first, 0);
  EXPECT_EQ(keys.back().first, 99);
  EXPECT_EQ(index_->KeyCount(t.get()), 100);
}

// A reader trusts no block: a root that is not a "KRIH" block, a number past the file and
// a leaf whose counts overrun it are errors, not crashes.
TEST_F(BstarTree, CorruptBlocks) {
  Open(2);
  auto t = NewTransaction(bm_);
  Insert(t.get(), 1, 1);
  const int32_t root = Root(t.get());
  Path p = NewPath();
  auto codeOf = [&](auto f) {
    try {
      f();
    } catch (const EkrBaseException& e) {
      return e.ErrorCode();
    }
    return 0;
  };
  {
    TkrBlockGuard g;
    g.Data =
        bm_.AccessBlockEx(*table_.File, t.get(), static_cast<uint32_t>(root), true, g.Releaser);
    g.Data[34] = 0xFF;  // count
    g.Data[35] = 0x7F;
  }
  EXPECT_EQ(codeOf([&] { index_->FindKey(t.get(), Key(1).data(), 0, 0, 0, p.get(), 1, nullptr); }),
            15424);
  EXPECT_TRUE(p->IsAtEnd());
  {
    TkrBlockGuard g;
    g.Data =
        bm_.AccessBlockEx(*table_.File, t.get(), static_cast<uint32_t>(root), true, g.Releaser);
    g.Data[0] = 'X';
  }
  EXPECT_EQ(codeOf([&] { Insert(t.get(), 2, 2); }), 15424);
  {
    std::unique_ptr<TkrBaseIndexHeaderAccess> ha(
        index_->CreateHeaderAccess(t.get(), true, true, 0, 0));
    ha->SetRootBlock(5000);
  }
  EXPECT_EQ(codeOf([&] { Insert(t.get(), 2, 2); }), 15409);
}

}  // namespace

namespace {

using namespace kr;
using namespace krtest;

// Random inserts, deletes, searches and path repairs against a sorted model, with the
// tree's own check after every step. Keys of 1000 bytes give four entries a block, so the
// tree is several levels deep with a few hundred keys.
struct TPropertyCase {
  const char* name;
  uint8_t dups;
  bool nulls;
  TTestKeyKind kind;
  int order;  // 0 random, 1 ascending, -1 descending values inserted
};

class BstarTreeProperty : public BstarTree {
 protected:
  struct TEntry {
    std::vector<uint8_t> key;
    int64_t ref;
  };
  // Index order: the key engine's, then the reference where equal keys are allowed.
  int Compare(const std::vector<uint8_t>& a, int64_t ra, const std::vector<uint8_t>& b,
              int64_t rb) const {
    const int c = index_->KeyEngine->CompareKeysFull(a.data(), b.data());
    if (c != 0 || !index_->RefsInNodes) return c;
    return ra < rb ? -1 : ra > rb ? 1 : 0;
  }
  int KeyCompare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
    return index_->KeyEngine->CompareKeysFull(a.data(), b.data());
  }
  std::vector<uint8_t> MakeKey(const TPropertyCase& c, int64_t v, bool null) {
    if (c.kind != TTestKeyKind::Text) return Key(v, null);
    static const char* const words[] = {"apple", "Äpfel", "banana", "eclair", "éclair",
                                        "zebra", "Zoo",   "mango",  "MANGO2", "kiwi"};
    std::string text = words[(v % 10 + 10) % 10] + std::to_string(v / 10);
    for (char& ch : text)
      if (rng_() % 3 == 0 && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return TextKey(text, null);
  }
  // The position of the first entry not before (key, ref), or of the first after it.
  size_t LowerBound(const std::vector<uint8_t>& key, int64_t ref) const {
    size_t i = 0;
    while (i < model_.size() && Compare(model_[i].key, model_[i].ref, key, ref) < 0) ++i;
    return i;
  }
  size_t UpperBound(const std::vector<uint8_t>& key, int64_t ref) const {
    size_t i = 0;
    while (i < model_.size() && Compare(model_[i].key, model_[i].ref, key, ref) <= 0) ++i;
    return i;
  }
  size_t KeyLowerBound(const std::vector<uint8_t>& key) const {
    size_t i = 0;
    while (i < model_.size() && KeyCompare(model_[i].key, key) < 0) ++i;
    return i;
  }
  size_t KeyUpperBound(const std::vector<uint8_t>& key) const {
    size_t i = 0;
    while (i < model_.size() && KeyCompare(model_[i].key, key) <= 0) ++i;
    return i;
  }
  // The path stands on model entry i (or at the end / beginning for -1 / size).
  ::testing::AssertionResult On(const TkrStaticKeyBstarTreeIndexPath& p, size_t i) const {
    if (i == model_.size()) {
      if (p.IsAtEnd()) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "expected the end, position " << int(p.Position);
    }
    if (i == SIZE_MAX) {
      if (p.IsAtBegin()) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure()
             << "expected the beginning, position " << int(p.Position);
    }
    if (!p.IsOnKey())
      return ::testing::AssertionFailure()
             << "expected entry " << i << ", position " << int(p.Position);
    if (std::memcmp(p.Key, model_[i].key.data(), index_->KeyEngine->KeyByteCount()) != 0 ||
        p.RefNr != model_[i].ref)
      return ::testing::AssertionFailure() << "on another entry than " << i << " (ref " << p.RefNr
                                           << " instead of " << model_[i].ref << ")";
    return ::testing::AssertionSuccess();
  }
  void CheckContent(TkrBaseTransaction* t) {
    Path p = NewPath();
    size_t i = 0;
    while (index_->MoveNext(t, p.get(), nullptr)) {
      ASSERT_LT(i, model_.size());
      ASSERT_TRUE(On(*p, i)) << i;
      ++i;
    }
    ASSERT_EQ(i, model_.size());
    ASSERT_EQ(index_->KeyCount(t), static_cast<int32_t>(model_.size()));
  }
  void CheckSearches(TkrBaseTransaction* t, const std::vector<uint8_t>& key) {
    Path p = NewPath();
    const size_t lo = KeyLowerBound(key), hi = KeyUpperBound(key);
    ASSERT_TRUE(index_->FindKey(t, key.data(), 0, 0, 0, p.get(), 1, nullptr));
    ASSERT_TRUE(On(*p, lo));
    ASSERT_TRUE(index_->FindKey(t, key.data(), 0, 0, 0, p.get(), 2, nullptr));
    ASSERT_TRUE(On(*p, hi));
    ASSERT_TRUE(index_->FindKey(t, key.data(), 0, 0, 0, p.get(), 4, nullptr));
    ASSERT_TRUE(On(*p, hi == 0 ? SIZE_MAX : hi - 1));
    ASSERT_TRUE(index_->FindKey(t, key.data(), 0, 0, 0, p.get(), 5, nullptr));
    ASSERT_TRUE(On(*p, lo == 0 ? SIZE_MAX : lo - 1));
    ASSERT_EQ(index_->FindKey(t, key.data(), 0, 0, 0, p.get(), 3, nullptr), lo != hi);
    if (lo != hi) {
      ASSERT_TRUE(On(*p, hi - 1));
    }
  }
  // A tracked path either still stands on its entry (for a unique index: on the equal key)
  // or reports its entry deleted and steps on to the entry after it.
  void CheckTracked(TkrBaseTransaction* t, TkrStaticKeyBstarTreeIndexPath& p, const TEntry& entry) {
    index_->ResyncPath(t, &p);
    const size_t at =
        index_->RefsInNodes ? LowerBound(entry.key, entry.ref) : KeyLowerBound(entry.key);
    const bool present =
        at < model_.size() && Compare(model_[at].key, model_[at].ref, entry.key, entry.ref) == 0;
    if (present) {
      ASSERT_TRUE(On(p, at));
      ASSERT_EQ(p.PositionError(), 0);
    } else if (model_.empty()) {
      ASSERT_TRUE(p.IsAtBegin());
    } else {
      ASSERT_EQ(p.PositionError(), 8708);
      index_->MoveNext(t, &p, nullptr);
      ASSERT_TRUE(On(p, UpperBound(entry.key, entry.ref)));
    }
  }

  void Run(const TPropertyCase& c, int steps) {
    SCOPED_TRACE(c.name);
    Open(c.dups, c.nulls, 1000, c.kind);
    ASSERT_EQ(index_->LeafCapacity, 4);
    ASSERT_EQ(index_->NodeCapacity, 4);
    model_.clear();
    auto t = NewTransaction(bm_);
    std::vector<Path> tracked;
    std::vector<TEntry> trackedEntries;
    int64_t sequence = 0;
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE(step);
      // grow, then shrink: deep trees, then many underflows
      const bool insert = model_.empty() || rng_() % 100 < (step < steps / 2 ? 75 : 30);
      if (insert) {
        const int64_t v = c.order == 0 ? static_cast<int64_t>(rng_() % 200)
                                       : c.order * sequence++ + static_cast<int64_t>(rng_() % 3);
        const bool null = c.nulls && rng_() % 5 == 0;
        const std::vector<uint8_t> key = MakeKey(c, v, null);
        const int64_t ref = static_cast<int64_t>(rng_() % 40) + 1;
        const size_t lo = KeyLowerBound(key), hi = KeyUpperBound(key);
        bool refused = false;
        for (size_t i = lo; i < hi; ++i)
          refused = refused || !index_->AllowDups || model_[i].ref == ref ||
                    (index_->DupsOnlyWithNull && !index_->KeyEngine->KeyHasNull(key.data()));
        Path p = NewPath();
        ASSERT_EQ(index_->InsertKey(t.get(), key.data(), ref, p.get()), !refused);
        if (!refused) {
          const size_t at = LowerBound(key, ref);
          model_.insert(model_.begin() + static_cast<ptrdiff_t>(at), TEntry{key, ref});
          ASSERT_TRUE(On(*p, at));
        }
      } else {
        const size_t victim = rng_() % model_.size();
        const TEntry entry = model_[victim];
        const bool byKeyOnly = !index_->RefsInNodes && rng_() % 2 == 0;
        Path p = NewPath();
        ASSERT_TRUE(
            index_->DeleteKey(t.get(), entry.key.data(), byKeyOnly ? 0 : entry.ref, p.get()));
        model_.erase(model_.begin() + static_cast<ptrdiff_t>(victim));
        if (model_.empty()) {
          ASSERT_TRUE(p->IsAtBegin());
        } else {
          ASSERT_EQ(p->PositionError(), 8708);
          index_->MoveNext(t.get(), p.get(), nullptr);
          ASSERT_TRUE(On(*p, victim));
        }
        // deleting it again finds nothing
        ASSERT_FALSE(index_->DeleteKey(t.get(), entry.key.data(), entry.ref, nullptr));
      }
      const std::string fault = index_->CheckTree(t.get());
      ASSERT_EQ(fault, "");
      if (step % 20 == 19) {
        ASSERT_NO_FATAL_FAILURE(CheckContent(t.get()));
        for (int i = 0; i < 3; ++i)
          ASSERT_NO_FATAL_FAILURE(CheckSearches(t.get(), MakeKey(c, rng_() % 210, false)));
        for (size_t i = 0; i < tracked.size(); ++i)
          ASSERT_NO_FATAL_FAILURE(CheckTracked(t.get(), *tracked[i], trackedEntries[i]));
        tracked.clear();
        trackedEntries.clear();
        for (int i = 0; i < 3 && !model_.empty(); ++i) {
          const TEntry& e = model_[rng_() % model_.size()];
          tracked.push_back(NewPath());
          ASSERT_TRUE(index_->FindKey(t.get(), e.key.data(), 0, 0, e.ref, tracked.back().get(),
                                      index_->RefsInNodes ? 0 : 6, nullptr));
          trackedEntries.push_back(e);
        }
      }
      if (step % 150 == 149) {
        t->Commit();
        t = NewTransaction(bm_);
      }
    }
    // empty it: the root goes back to -1 and no block is left
    while (!model_.empty()) {
      ASSERT_TRUE(index_->DeleteKey(t.get(), model_.back().key.data(), model_.back().ref, nullptr));
      model_.pop_back();
      ASSERT_EQ(index_->CheckTree(t.get()), "");
    }
    EXPECT_EQ(Root(t.get()), -1);
    EXPECT_EQ(Blocks(t.get()), 0);
    t->Commit();
  }

  std::mt19937 rng_{12345};
  std::vector<TEntry> model_;
};

TEST_F(BstarTreeProperty, AgainstSortedModel) {
  const TPropertyCase cases[] = {
      {"unique, random", 0, false, TTestKeyKind::Ascending, 0},
      {"duplicates, random", 2, false, TTestKeyKind::Ascending, 0},
      {"duplicates with nulls only", 1, true, TTestKeyKind::Ascending, 0},
      {"unique, ascending inserts", 0, false, TTestKeyKind::Ascending, 1},
      {"duplicates, descending inserts", 2, false, TTestKeyKind::Ascending, -1},
      {"descending key order", 2, false, TTestKeyKind::Descending, 0},
      {"unique text, case-blind collation", 0, false, TTestKeyKind::Text, 0},
      {"duplicate text with nulls only", 1, true, TTestKeyKind::Text, 0},
  };
  for (const TPropertyCase& c : cases) {
    Run(c, 400);
    if (HasFatalFailure()) return;
  }
}

}  // namespace

namespace {

using namespace kr;
using namespace krtest;

class BstarTreeSearch : public BstarTree {
 protected:
  // "value/ref" on a key, "B" at the beginning, "E" at the end, "-" between keys, "?" for a
  // path that was left as it was (unknown).
  static std::string Where(const TkrStaticKeyBstarTreeIndexPath& p) {
    switch (p.Position) {
      case ippOnKey:
        return std::to_string(TTestKeyEngine::Value(p.Key)) + "/" + std::to_string(p.RefNr);
      case ippBof:
        return "B";
      case ippEof:
        return "E";
      case ippBeforeKey:
      case ippAfterKey:
        return "-";
      default:
        return "?";
    }
  }
  // Each mode from a fresh path; the answer is false exactly where the path is left
  // between keys or untouched.
  void Expect(TkrBaseTransaction* t, int64_t key, int64_t ref, int32_t fieldCount,
              const std::array<const char*, 11>& expected, TkrBaseFilterEngine* filter = nullptr) {
    for (uint8_t mode = 0; mode <= 10; ++mode) {
      Path p = NewPath();
      const bool answer =
          index_->FindKey(t, Key(key).data(), fieldCount, 0, ref, p.get(), mode, filter);
      const std::string where = Where(*p);
      EXPECT_EQ(where, expected[mode]) << "key " << key << " ref " << ref << " mode " << int(mode);
      EXPECT_EQ(answer, where != "-" && where != "?") << "key " << key << " mode " << int(mode);
    }
  }
};

TEST_F(BstarTreeSearch, EveryModeOverEqualRunsAndMissingKeys) {
  Open(2);
  auto t = NewTransaction(bm_);
  Expect(t.get(), 10, 0, 0, {"?", "E", "E", "?", "B", "B", "?", "E", "E", "B", "B"});
  for (auto [v, ref] : {std::pair{10, 1}, {10, 2}, {10, 3}, {20, 4}, {30, 5}, {30, 6}})
    ASSERT_TRUE(Insert(t.get(), v, ref));
  // by key: a run at the start, a single key, a run at the end
  Expect(t.get(), 10, 0, 0,
         {"10/1", "10/1", "20/4", "10/3", "10/3", "B", "10/1", "10/1", "20/4", "10/1", "20/4"});
  Expect(t.get(), 20, 0, 0,
         {"20/4", "20/4", "30/5", "20/4", "20/4", "10/3", "20/4", "20/4", "30/5", "20/4", "30/5"});
  Expect(t.get(), 30, 0, 0,
         {"30/5", "30/5", "E", "30/6", "30/6", "20/4", "30/5", "30/5", "E", "30/5", "E"});
  // missing keys between, below and above
  Expect(t.get(), 15, 0, 0,
         {"-", "20/4", "20/4", "-", "10/3", "10/3", "-", "20/4", "20/4", "10/3", "10/3"});
  Expect(t.get(), 5, 0, 0, {"-", "10/1", "10/1", "-", "B", "B", "-", "10/1", "10/1", "B", "B"});
  Expect(t.get(), 35, 0, 0, {"-", "E", "E", "-", "30/6", "30/6", "-", "E", "E", "30/6", "30/6"});
  // exact by reference: the search meets a key inside the run and only 2 and 5 walk
  Expect(t.get(), 10, 2, 0,
         {"10/2", "10/2", "20/4", "10/2", "10/2", "B", "10/2", "10/2", "10/2", "10/2", "10/2"});
  Expect(t.get(), 10, 9, 0,
         {"-", "20/4", "20/4", "-", "10/3", "10/3", "-", "20/4", "20/4", "10/3", "10/3"});
  // a key filter that refuses 20: the landing key must pass it
  TPredicateFilter filter;
  filter.Accept = [](const void* key) { return TTestKeyEngine::Value(key) != 20; };
  Expect(t.get(), 20, 0, 0,
         {"30/5", "30/5", "30/5", "10/3", "10/3", "10/3", "20/4", "20/4", "30/5", "20/4", "30/5"},
         &filter);
}

TEST_F(BstarTreeSearch, UniqueIndexStandsOnTheKeyUnlessPartial) {
  Open(0);
  auto t = NewTransaction(bm_);
  for (auto [v, ref] : {std::pair{10, 1}, {20, 4}, {30, 5}}) ASSERT_TRUE(Insert(t.get(), v, ref));
  Expect(t.get(), 20, 0, 0,
         {"20/4", "20/4", "30/5", "20/4", "20/4", "10/1", "20/4", "20/4", "20/4", "20/4", "20/4"});
  // a search on part of the key walks: 8 and 10 land after the equal run
  Expect(t.get(), 20, 0, 1,
         {"20/4", "20/4", "30/5", "20/4", "20/4", "10/1", "20/4", "20/4", "30/5", "20/4", "30/5"});
}

// The default bulk builder gives the tree that inserting the keys one by one gives.
TEST_F(BstarTree, BulkBuildMatchesSingleInserts) {
  Open(2, false, 1000);
  auto t = NewTransaction(bm_);
  std::mt19937 rng(3);
  std::vector<std::pair<int64_t, int64_t>> keys;
  for (int64_t i = 0; i < 300; ++i) keys.emplace_back(static_cast<int64_t>(rng() % 50), i + 1);
  {
    rtl::Owned<TkrBaseBulkBuilder> builder = index_->CreateBulkBuilder(t.get());
    for (const auto& [v, ref] : keys) ASSERT_EQ(builder->AddRecord(ref, Key(v).data(), t.get()), 0);
    ASSERT_EQ(builder->Finish(t.get()), 0);
  }
  ASSERT_EQ(index_->CheckTree(t.get()), "");
  const auto built = Forward(t.get());
  index_->Empty(t.get());
  EXPECT_EQ(Root(t.get()), -1);
  for (const auto& [v, ref] : keys) ASSERT_TRUE(Insert(t.get(), v, ref));
  ASSERT_EQ(index_->CheckTree(t.get()), "");
  EXPECT_EQ(Forward(t.get()), built);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(built, keys);
}

// Keys given in order go into a tree that holds keys already: leaf after leaf without a
// descent each, splitting full leaves; a duplicate stops the run at its position with
// every key before it in. Small leaves (four keys) and larger ones, all three dups modes.
TEST_F(BstarTree, KeysInOrderMatchSingleInserts) {
  struct TCase {
    uint8_t dupsMode;
    int32_t keyLength;
  };
  for (const TCase c :
       {TCase{0, 1000}, TCase{0, 40}, TCase{1, 1000}, TCase{2, 1000}, TCase{2, 40}}) {
    SCOPED_TRACE(testing::Message()
                 << "dups mode " << int{c.dupsMode} << ", key length " << c.keyLength);
    Open(c.dupsMode, false, c.keyLength);
    auto t = NewTransaction(bm_);
    std::mt19937 rng(7);
    std::set<std::pair<int64_t, int64_t>> model;
    int64_t ref = 1;
    // Even values first, one at a time; then a sorted run of odd (and, with dups, even) ones.
    for (int i = 0; i < 400; ++i) {
      const int64_t v = static_cast<int64_t>(rng() % 2000) * 2;
      if (c.dupsMode != 2 && model.lower_bound({v, 0}) != model.end() &&
          model.lower_bound({v, 0})->first == v)
        continue;
      ASSERT_TRUE(Insert(t.get(), v, ref));
      model.emplace(v, ref++);
    }
    std::vector<std::pair<int64_t, int64_t>> run;
    for (int i = 0; i < 1500; ++i) {
      const int64_t v = static_cast<int64_t>(rng() % 4000) * (c.dupsMode == 2 ? 1 : 2) + 1;
      run.emplace_back(v, ref++);
    }
    std::sort(run.begin(), run.end());
    if (c.dupsMode != 2)
      run.erase(std::unique(run.begin(), run.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                run.end());
    TKeyRun ordered(run);
    ASSERT_EQ(index_->InsertKeysInOrder(t.get(), ordered.keyPtrs, ordered.refs), run.size());
    model.insert(run.begin(), run.end());
    ASSERT_EQ(index_->CheckTree(t.get()), "");
    EXPECT_EQ(Forward(t.get()), std::vector(model.begin(), model.end()));
    EXPECT_EQ(index_->KeyCount(t.get()), static_cast<int32_t>(model.size()));

    if (c.dupsMode == 2) continue;
    // A run meeting a stored key stops there; the keys before it are in.
    auto stored = [&](int64_t v) {
      const auto at = model.lower_bound({v, 0});
      return at != model.end() && at->first == v;
    };
    const int64_t dup =
        std::next(model.begin(), static_cast<std::ptrdiff_t>(model.size() / 2))->first;
    int64_t below = dup - 1, above = dup + 1;
    while (stored(below)) --below;
    while (stored(above)) ++above;
    const TKeyRun clash({{below, ref}, {dup, ref + 1}, {above, ref + 2}});
    ASSERT_EQ(index_->InsertKeysInOrder(t.get(), clash.keyPtrs, clash.refs), 1u);
    model.emplace(below, ref);
    ASSERT_EQ(index_->CheckTree(t.get()), "");
    EXPECT_EQ(Forward(t.get()), std::vector(model.begin(), model.end()));
    // Two equal keys in one run, neither stored before: the second stops it.
    const std::vector<uint8_t> twice = Key(above);
    const std::vector<const void*> twicePtrs = {twice.data(), twice.data()};
    const std::vector<int64_t> twiceRefs = {ref + 10, ref + 11};
    ASSERT_EQ(index_->InsertKeysInOrder(t.get(), twicePtrs, twiceRefs), 1u);
    model.emplace(above, ref + 10);
    ASSERT_EQ(index_->CheckTree(t.get()), "");
    EXPECT_EQ(Forward(t.get()), std::vector(model.begin(), model.end()));
  }
}

// A sorted run of keys as many as an eighth of the tree's or more is merged with the tree's
// own into full leaves: every leaf but the last full, the same entries in the same order,
// counts and links sound, and the tree takes inserts and deletes afterwards. A run meeting a
// key the tree holds, or one it repeats, stops there with the keys before it in. A run too
// short is left to the caller with nothing changed.
TEST_F(BstarTree, KeysMergedInOrderFillEveryLeaf) {
  struct TCase {
    uint8_t dupsMode;
    int32_t keyLength;
  };
  for (const TCase c : {TCase{0, 40}, TCase{1, 40}, TCase{2, 40}, TCase{0, 1000}, TCase{2, 1000}}) {
    SCOPED_TRACE(testing::Message()
                 << "dups mode " << int{c.dupsMode} << ", key length " << c.keyLength);
    Open(c.dupsMode, false, c.keyLength);
    auto t = NewTransaction(bm_);
    std::mt19937 rng(11);
    std::set<std::pair<int64_t, int64_t>> model;
    const auto stored = [&](int64_t v) {
      const auto at = model.lower_bound({v, 0});
      return at != model.end() && at->first == v;
    };
    int64_t ref = 1;
    for (int i = 0; i < 3000; ++i) {
      const int64_t v = static_cast<int64_t>(rng() % 20000) * 2;
      if (c.dupsMode != 2 && stored(v)) continue;
      ASSERT_TRUE(Insert(t.get(), v, ref));
      model.emplace(v, ref++);
    }
    using TRun = std::vector<std::pair<int64_t, int64_t>>;
    const auto merge = [&](const TRun& run) { return MergeRun(t.get(), run); };
    const auto leaves = [&] {
      std::set<int32_t> blocks;
      Path p = NewPath();
      while (index_->MoveNext(t.get(), p.get(), nullptr)) blocks.insert(p->LeafBlock);
      return blocks.size();
    };
    // count keys the tree does not hold, from a value on in steps
    const auto fresh = [&](size_t count, int64_t from, int64_t step) {
      TRun run;
      for (int64_t v = from; run.size() < count; v += step)
        if (c.dupsMode == 2 || !stored(v)) run.emplace_back(v, ref++);
      return run;
    };
    const size_t before = leaves();
    // too few keys
    EXPECT_EQ(merge(fresh(model.size() / 9, 1, 31)), TkrBaseIndexEngine::kKeysNotMerged);
    ASSERT_EQ(index_->CheckTree(t.get()), "");
    EXPECT_EQ(Forward(t.get()), TRun(model.begin(), model.end()));
    EXPECT_EQ(leaves(), before);

    // a run over the whole range (with equal keys of their own where they are allowed)
    TRun run = fresh(model.size() / 2, 1, 27);
    if (c.dupsMode == 2)
      for (size_t i = 0; i < 200; ++i) run.emplace_back(model.begin()->first + 2 * i, ref++);
    std::sort(run.begin(), run.end());
    ASSERT_EQ(merge(run), run.size());
    model.insert(run.begin(), run.end());
    ASSERT_EQ(index_->CheckTree(t.get()), "");
    EXPECT_EQ(Forward(t.get()), TRun(model.begin(), model.end()));
    EXPECT_EQ(Backward(t.get()), TRun(model.begin(), model.end()));
    EXPECT_EQ(index_->KeyCount(t.get()), static_cast<int32_t>(model.size()));
    EXPECT_EQ(leaves(), (model.size() + index_->LeafCapacity - 1) / index_->LeafCapacity);

    if (c.dupsMode != 2) {
      // a stored key among the run's, and a key of the run twice: each stops the run there
      for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "a key twice" : "a stored key");
        TRun clash = fresh(model.size() / 4, twice ? 3 : 2, 53);
        size_t at = clash.size() / 3;
        if (twice) {
          ++at;
          clash.insert(clash.begin() + static_cast<std::ptrdiff_t>(at),
                       {clash[at - 1].first, ref++});
        } else {
          const int64_t held =
              std::next(model.begin(), static_cast<std::ptrdiff_t>(model.size() / 2))->first;
          const std::pair<int64_t, int64_t> entry{held, ref++};
          at = static_cast<size_t>(std::lower_bound(clash.begin(), clash.end(), entry) -
                                   clash.begin());
          clash.insert(clash.begin() + static_cast<std::ptrdiff_t>(at), entry);
        }
        ASSERT_EQ(merge(clash), at);
        model.insert(clash.begin(), clash.begin() + static_cast<std::ptrdiff_t>(at));
        ASSERT_EQ(index_->CheckTree(t.get()), "");
        EXPECT_EQ(Forward(t.get()), TRun(model.begin(), model.end()));
        EXPECT_EQ(index_->KeyCount(t.get()), static_cast<int32_t>(model.size()));
      }
    }

    // the full leaves split and merge again under single inserts and deletes
    for (int i = 0; i < 1500; ++i) {
      const int64_t v = static_cast<int64_t>(rng() % 60000);
      if (i % 2 == 0 && (c.dupsMode == 2 || !stored(v))) {
        ASSERT_TRUE(Insert(t.get(), v, ref));
        model.emplace(v, ref++);
      } else {
        const auto at = model.lower_bound({v, 0});
        if (at == model.end()) continue;
        ASSERT_TRUE(index_->DeleteKey(t.get(), Key(at->first).data(), at->second, nullptr));
        model.erase(at);
      }
      if (i % 250 == 0) ASSERT_EQ(index_->CheckTree(t.get()), "") << i;
    }
    ASSERT_EQ(index_->CheckTree(t.get()), "");
    EXPECT_EQ(Forward(t.get()), TRun(model.begin(), model.end()));
    EXPECT_EQ(index_->KeyCount(t.get()), static_cast<int32_t>(model.size()));
  }
}

// Runs merged one after another into a tree of unique keys, their keys strewn between the
// tree's with gaps of every size (a gap spanning whole leaves, none at all): each run stops
// at its first key the tree holds (wherever it falls: first in a leaf, last, between) or the
// one it repeats, with the keys before it in, and the tree holds what a model says.
TEST_F(BstarTree, MergedRunsStopAtTheirFirstRepeatWherever) {
  for (const uint8_t dupsMode : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(testing::Message() << "dups mode " << int{dupsMode});
    Open(dupsMode, false, 40);
    auto t = NewTransaction(bm_);
    std::mt19937 rng(23);
    std::set<std::pair<int64_t, int64_t>> model;
    const auto stored = [&](int64_t v) {
      const auto at = model.lower_bound({v, 0});
      return at != model.end() && at->first == v;
    };
    int64_t ref = 1;
    for (int i = 0; i < 2000; ++i) {
      const int64_t v = static_cast<int64_t>(rng() % 60000);
      if (stored(v)) continue;
      ASSERT_TRUE(Insert(t.get(), v, ref));
      model.emplace(v, ref++);
    }
    using TRun = std::vector<std::pair<int64_t, int64_t>>;
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(testing::Message() << "round " << round);
      // Fresh keys, sorted: some in a narrow band (long gaps elsewhere), the rest anywhere;
      // the first run as many as half the tree's (its leaves, filled by single inserts, are
      // then made full), the others fewer.
      const int64_t band = static_cast<int64_t>(rng() % 60000);
      std::set<int64_t> values;
      while (values.size() < model.size() / (round == 0 ? 2 : 10)) {
        const int64_t v = rng() % 3 == 0 ? band + static_cast<int64_t>(rng() % 200)
                                         : static_cast<int64_t>(rng() % 64000);
        if (!stored(v)) values.insert(v);
      }
      TRun run;
      for (const int64_t v : values) run.emplace_back(v, ref++);
      // Where it stops: at a key the tree holds, at one the run repeats, or not at all.
      size_t at = run.size();
      switch (round % 3) {
        case 0: {
          const int64_t held =
              std::next(model.begin(), static_cast<std::ptrdiff_t>(rng() % model.size()))->first;
          at = static_cast<size_t>(
              std::lower_bound(run.begin(), run.end(), std::pair<int64_t, int64_t>{held, 0}) -
              run.begin());
          run.insert(run.begin() + static_cast<std::ptrdiff_t>(at), {held, ref++});
          break;
        }
        case 1:
          at = 1 + rng() % (run.size() - 1);
          run.insert(run.begin() + static_cast<std::ptrdiff_t>(at), {run[at - 1].first, ref++});
          break;
        default:
          break;
      }
      const size_t merged = MergeRun(t.get(), run);
      ASSERT_NE(merged, TkrBaseIndexEngine::kKeysNotMerged);
      ASSERT_EQ(merged, at);
      model.insert(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(at));
      ASSERT_EQ(index_->CheckTree(t.get()), "");
      ASSERT_EQ(Forward(t.get()), TRun(model.begin(), model.end()));
      EXPECT_EQ(index_->KeyCount(t.get()), static_cast<int32_t>(model.size()));
    }
  }
}

// An empty tree is built from a sorted run of at least a leaf's worth of keys: every leaf
// but the last full, the nodes above them sound, the header's counts right, and the tree
// takes inserts and deletes afterwards. A shorter run is left to the caller; a key the run
// repeats stops it there with the keys before it in. All three dups modes, small and large
// leaves, one leaf's worth and many (several node levels with small leaves).
TEST_F(BstarTree, KeysMergedIntoAnEmptyTreeBuildIt) {
  struct TCase {
    uint8_t dupsMode;
    int32_t keyLength;
    // the run's length in leaves (0: one key short of a leaf; past one, the last one short)
    int32_t leavesOfKeys;
  };
  for (const TCase c : {TCase{0, 40, 0}, TCase{0, 40, 1}, TCase{1, 40, 30}, TCase{2, 40, 30},
                        TCase{0, 1000, 400}, TCase{2, 1000, 400}}) {
    SCOPED_TRACE(testing::Message() << "dups mode " << int{c.dupsMode} << ", key length "
                                    << c.keyLength << ", leaves " << c.leavesOfKeys);
    Open(c.dupsMode, false, c.keyLength);
    auto t = NewTransaction(bm_);
    using TRun = std::vector<std::pair<int64_t, int64_t>>;
    const auto merge = [&](const TRun& run) { return MergeRun(t.get(), run); };
    const size_t capacity = static_cast<size_t>(index_->LeafCapacity);
    const size_t count = c.leavesOfKeys == 0   ? capacity - 1
                         : c.leavesOfKeys == 1 ? capacity
                                               : capacity * c.leavesOfKeys - 3;
    TRun run;
    for (size_t i = 0; i < count; ++i)
      run.emplace_back(static_cast<int64_t>(c.dupsMode == 2 ? i / 3 : i) * 2,
                       static_cast<int64_t>(i + 1));
    if (c.leavesOfKeys == 0) {
      EXPECT_EQ(merge(run), TkrBaseIndexEngine::kKeysNotMerged);
      EXPECT_EQ(Root(t.get()), -1);
      continue;
    }
    ASSERT_EQ(merge(run), run.size());
    ASSERT_EQ(index_->CheckTree(t.get()), "");
    EXPECT_EQ(Forward(t.get()), run);
    EXPECT_EQ(Backward(t.get()), run);
    EXPECT_EQ(index_->KeyCount(t.get()), static_cast<int32_t>(run.size()));
    std::set<int32_t> leaves;
    {
      Path p = NewPath();
      while (index_->MoveNext(t.get(), p.get(), nullptr)) leaves.insert(p->LeafBlock);
    }
    EXPECT_EQ(leaves.size(), (run.size() + capacity - 1) / capacity);
    // The header counts every block the tree took: the leaves and the nodes above them.
    size_t nodes = 0;
    for (size_t level = leaves.size(); level > 1;) {
      const size_t fan = static_cast<size_t>(index_->NodeCapacity) + 1;
      level = (level + fan - 1) / fan;
      nodes += level;
    }
    EXPECT_EQ(Blocks(t.get()), static_cast<int32_t>(leaves.size() + nodes));

    // single inserts and deletes split and join the full leaves
    TRun model = run;
    int64_t ref = static_cast<int64_t>(run.size()) + 1;
    std::mt19937 rng(5);
    for (int i = 0; i < 600; ++i) {
      const int64_t v = static_cast<int64_t>(rng() % (count * 2)) | 1;
      const bool held = std::any_of(model.begin(), model.end(),
                                    [&](const auto& entry) { return entry.first == v; });
      if (c.dupsMode == 2 || !held) {
        ASSERT_TRUE(Insert(t.get(), v, ref));
        model.emplace_back(v, ref++);
      }
      const auto gone = model.begin() + static_cast<std::ptrdiff_t>(rng() % model.size());
      ASSERT_TRUE(index_->DeleteKey(t.get(), Key(gone->first).data(), gone->second, nullptr));
      model.erase(gone);
    }
    std::sort(model.begin(), model.end());
    ASSERT_EQ(index_->CheckTree(t.get()), "");
    EXPECT_EQ(Forward(t.get()), model);

    if (c.dupsMode == 2) continue;
    // A key twice in a run into an empty tree: the run stops at the second with the keys
    // before it in.
    index_->Empty(t.get());
    TRun twice(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(capacity + 5));
    const size_t at = capacity / 2 + 1;
    twice.insert(twice.begin() + static_cast<std::ptrdiff_t>(at), {twice[at - 1].first, ref});
    ASSERT_EQ(merge(twice), at);
    ASSERT_EQ(index_->CheckTree(t.get()), "");
    EXPECT_EQ(Forward(t.get()),
              TRun(twice.begin(), twice.begin() + static_cast<std::ptrdiff_t>(at)));
    EXPECT_EQ(index_->KeyCount(t.get()), static_cast<int32_t>(at));
  }
}

// Runs that go after a tree's last leaf (the slices of one long sorted stream) keep every
// leaf before it and fill full leaves on from its place: a short run (fewer keys than the
// tree has leaves), a long one, one that starts among the last leaf's own entries, and one
// whose first key repeats the tree's last, which an index that refuses repeats stops at.
TEST_F(BstarTree, RunsPastTheLastLeafAreAppended) {
  struct TCase {
    uint8_t dupsMode;
    int32_t keyLength;
  };
  for (const TCase c : {TCase{0, 40}, TCase{1, 40}, TCase{2, 40}, TCase{0, 1000}}) {
    SCOPED_TRACE(testing::Message()
                 << "dups mode " << int{c.dupsMode} << ", key length " << c.keyLength);
    Open(c.dupsMode, false, c.keyLength);
    auto t = NewTransaction(bm_);
    using TRun = std::vector<std::pair<int64_t, int64_t>>;
    const size_t capacity = static_cast<size_t>(index_->LeafCapacity);
    int64_t ref = 1;
    // keys from (even numbers from first * 2)
    const auto runOf = [&](size_t first, size_t count) {
      TRun run;
      for (size_t i = 0; i < count; ++i)
        run.emplace_back(static_cast<int64_t>(first + i) * 2, ref++);
      return run;
    };
    // The tree of 20 leaves less a few keys; the last leaf part full.
    TRun model = runOf(0, capacity * 20 - capacity / 2);
    ASSERT_EQ(MergeRun(t.get(), model), model.size());
    const auto leavesOf = [&] {
      std::vector<int32_t> leaves;
      Path p = NewPath();
      while (index_->MoveNext(t.get(), p.get(), nullptr))
        if (leaves.empty() || leaves.back() != p->LeafBlock) leaves.push_back(p->LeafBlock);
      return leaves;
    };
    const auto check = [&] {
      ASSERT_EQ(index_->CheckTree(t.get()), "");
      std::sort(model.begin(), model.end());
      EXPECT_EQ(Forward(t.get()), model);
      EXPECT_EQ(Backward(t.get()), model);
      EXPECT_EQ(index_->KeyCount(t.get()), static_cast<int32_t>(model.size()));
      // every leaf full but the last
      EXPECT_EQ(leavesOf().size(), (model.size() + capacity - 1) / capacity);
    };
    const auto append = [&](const TRun& run) {
      ASSERT_EQ(MergeRun(t.get(), run), run.size());
      model.insert(model.end(), run.begin(), run.end());
      check();
    };
    const std::vector<int32_t> before = leavesOf();
    append(runOf(model.size(), capacity + 1));
    // the leaves before the last one stayed where they were
    const std::vector<int32_t> after = leavesOf();
    EXPECT_TRUE(std::equal(before.begin(), before.end() - 1, after.begin()));
    append(runOf(model.size(), capacity * 7 + 3));
    // a key before the last leaf's last entry, then keys past it
    TRun among;
    const int64_t lastKey = model.back().first;
    for (int64_t v = lastKey - 1; among.size() < capacity + 4; v += v < lastKey ? 2 : 1)
      among.emplace_back(v, ref++);
    append(among);
    // the tree's last key again
    TRun repeat = runOf(static_cast<size_t>(model.back().first + 2) / 2, capacity + 2);
    repeat.insert(repeat.begin(), {model.back().first, ref++});
    if (c.dupsMode == 2) {
      append(repeat);
    } else {
      EXPECT_EQ(MergeRun(t.get(), repeat), 0u);
      check();
    }
  }
}

// Keys deleted in order leave the tree that deleting them one at a time leaves: a dense
// range (whole leaves emptied), every third key, every key (the tree empties), and a run
// with a key the tree does not hold, which stops the run there with every key before it
// gone. Small leaves (four keys, deep trees) and larger ones, all three dups modes.
TEST_F(BstarTree, KeysDeletedInOrderMatchSingleDeletes) {
  struct TCase {
    uint8_t dupsMode;
    int32_t keyLength;
  };
  struct TPattern {
    const char* name;
    bool (*picks)(size_t i, size_t n);
    bool missing;  // a key not stored goes into the run at its middle
  };
  const TPattern patterns[] = {
      {"range", [](size_t i, size_t n) { return i >= n / 5 && i < n * 3 / 5; }, false},
      {"every third", [](size_t i, size_t) { return i % 3 == 0; }, false},
      {"all", [](size_t, size_t) { return true; }, false},
      {"missing", [](size_t i, size_t n) { return i % 2 == 0 && i > n / 3; }, true},
  };
  for (const TCase c :
       {TCase{0, 1000}, TCase{0, 40}, TCase{1, 1000}, TCase{2, 1000}, TCase{2, 40}}) {
    for (const TPattern& pattern : patterns) {
      SCOPED_TRACE(testing::Message() << "dups mode " << int{c.dupsMode} << ", key length "
                                      << c.keyLength << ", " << pattern.name);
      // The same keys in the same random order make the same tree each time.
      std::vector<std::pair<int64_t, int64_t>> keys;
      std::mt19937 rng(5);
      std::set<int64_t> values;
      for (int64_t ref = 1; keys.size() < 1200; ++ref) {
        const int64_t v = static_cast<int64_t>(rng() % 3000) * 2;
        if (c.dupsMode != 2 && !values.insert(v).second) continue;
        keys.emplace_back(v, ref);
      }
      std::vector<std::pair<int64_t, int64_t>> sorted = keys;
      std::sort(sorted.begin(), sorted.end());
      std::vector<std::pair<int64_t, int64_t>> run;
      for (size_t i = 0; i < sorted.size(); ++i)
        if (pattern.picks(i, sorted.size())) run.push_back(sorted[i]);
      size_t stopsAt = run.size();
      if (pattern.missing) {
        // between two different values; odd values are never stored
        stopsAt = run.size() / 2;
        while (run[stopsAt - 1].first == run[stopsAt].first) ++stopsAt;
        run.insert(run.begin() + static_cast<std::ptrdiff_t>(stopsAt),
                   {run[stopsAt - 1].first + 1, 1});
      }
      const auto build = [&] {
        Open(c.dupsMode, false, c.keyLength);
        auto t = NewTransaction(bm_);
        for (const auto& [v, ref] : keys) EXPECT_TRUE(Insert(t.get(), v, ref));
        return t;
      };
      auto single = build();
      for (size_t i = 0; i < stopsAt; ++i)
        ASSERT_TRUE(
            index_->DeleteKey(single.get(), Key(run[i].first).data(), run[i].second, nullptr));
      ASSERT_EQ(index_->CheckTree(single.get()), "");
      const auto expected = Forward(single.get());
      const int32_t expectedCount = index_->KeyCount(single.get());
      single.reset();

      auto t = build();
      std::vector<std::vector<uint8_t>> runKeys;
      std::vector<const void*> keyPtrs;
      std::vector<int64_t> refs;
      for (const auto& [v, ref] : run) {
        runKeys.push_back(Key(v));
        refs.push_back(ref);
      }
      for (const auto& k : runKeys) keyPtrs.push_back(k.data());
      ASSERT_EQ(index_->DeleteKeysInOrder(t.get(), keyPtrs, refs), stopsAt);
      ASSERT_EQ(index_->CheckTree(t.get()), "");
      EXPECT_EQ(Forward(t.get()), expected);
      EXPECT_EQ(index_->KeyCount(t.get()), expectedCount);
      if (expected.empty()) EXPECT_EQ(Root(t.get()), -1);
    }
  }
}

// Keys that arrive in ascending order fill leaf after leaf, one at a time, in sorted
// batches or both in turn: every leaf but the last and every node but the last of its level
// is (nearly) full. The tree then shrinks by deletes in random order (sound after each) down
// to a few keys and grows again at its end, as compact as before. Leaves of four keys with
// nodes of four keys (deep trees) and of 84 keys, all three dups modes.
TEST_F(BstarTree, AscendingKeysFillLeavesAndNodes) {
  enum class TFill { Single, Batches, Alternating };
  struct TCase {
    uint8_t dupsMode;
    int32_t keyLength;
    TFill fill;
    int32_t count;
  };
  const TCase cases[] = {
      {0, 1000, TFill::Single, 400},      {0, 1000, TFill::Batches, 400},
      {2, 1000, TFill::Alternating, 400}, {0, 40, TFill::Single, 3000},
      {1, 40, TFill::Batches, 3000},      {2, 40, TFill::Alternating, 3000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "dups mode " << int{c.dupsMode} << ", key length "
                                    << c.keyLength << ", fill " << static_cast<int>(c.fill));
    Open(c.dupsMode, false, c.keyLength);
    auto t = NewTransaction(bm_);
    std::set<std::pair<int64_t, int64_t>> model;
    // With duplicates, three equal keys in a row by ascending reference.
    const int64_t per = c.dupsMode == 2 ? 3 : 1;
    int64_t next = 0;
    const auto grow = [&](int32_t count) {
      std::vector<std::vector<uint8_t>> keys;
      std::vector<const void*> keyPtrs;
      std::vector<int64_t> refs;
      const auto flush = [&] {
        for (const auto& k : keys) keyPtrs.push_back(k.data());
        ASSERT_EQ(index_->InsertKeysInOrder(t.get(), keyPtrs, refs), keys.size());
        keys.clear();
        keyPtrs.clear();
        refs.clear();
      };
      for (int32_t i = 0; i < count; ++i, ++next) {
        const int64_t v = next / per, ref = next + 1;
        model.emplace(v, ref);
        const bool batch = c.fill == TFill::Batches || (c.fill == TFill::Alternating && i / 50 % 2);
        if (!batch) {
          ASSERT_NO_FATAL_FAILURE(flush());
          ASSERT_TRUE(Insert(t.get(), v, ref));
          continue;
        }
        keys.push_back(Key(v));
        refs.push_back(ref);
        if (keys.size() == 97) {
          ASSERT_NO_FATAL_FAILURE(flush());
        }
      }
      ASSERT_NO_FATAL_FAILURE(flush());
    };
    // Leaves walked along the chain; blocks the fullest tree over them has: leaves, then
    // per level of nodes one node a NodeCapacity children.
    const auto leaves = [&] {
      std::set<int32_t> seen;
      Path p = NewPath();
      while (index_->MoveNext(t.get(), p.get(), nullptr)) seen.insert(p->LeafBlock);
      return static_cast<int32_t>(seen.size());
    };
    const auto expectCompact = [&](int32_t keys, int32_t slack) {
      ASSERT_EQ(index_->CheckTree(t.get()), "");
      ASSERT_EQ(Forward(t.get()), std::vector(model.begin(), model.end()));
      const int32_t leafCount = leaves();
      EXPECT_LE(leafCount,
                static_cast<int32_t>(std::ceil(keys / (index_->LeafCapacity * 0.9))) + 1 + slack);
      int32_t bound = leafCount;
      for (int32_t level = leafCount; level > 1;) {
        level = (level + index_->NodeCapacity - 1) / index_->NodeCapacity;
        bound += level;
      }
      EXPECT_LE(Blocks(t.get()), bound + slack);
    };
    ASSERT_NO_FATAL_FAILURE(grow(c.count));
    ASSERT_NO_FATAL_FAILURE(expectCompact(c.count, 0));
    // down to five keys in random order, the tree sound after every delete
    std::vector<std::pair<int64_t, int64_t>> all(model.begin(), model.end());
    std::shuffle(all.begin(), all.end(), std::mt19937(11));
    for (size_t i = 0; i + 5 < all.size(); ++i) {
      ASSERT_TRUE(index_->DeleteKey(t.get(), Key(all[i].first).data(), all[i].second, nullptr));
      model.erase(all[i]);
      ASSERT_EQ(index_->CheckTree(t.get()), "") << "delete " << i;
    }
    ASSERT_NO_FATAL_FAILURE(grow(c.count));
    ASSERT_NO_FATAL_FAILURE(expectCompact(c.count, 2));
  }
}

// Keys in random order: a full leaf shares with a sibling that has room before it splits,
// so leaves end up well over the two thirds that splits alone leave; the tree stays sound,
// also while half the keys leave and come back.
TEST_F(BstarTree, RandomKeysFillLeavesBySharing) {
  struct TCase {
    uint8_t dupsMode;
    int32_t keyLength;
  };
  for (const TCase c : {TCase{0, 40}, TCase{2, 40}, TCase{0, 200}, TCase{1, 200}}) {
    SCOPED_TRACE(testing::Message()
                 << "dups mode " << int{c.dupsMode} << ", key length " << c.keyLength);
    Open(c.dupsMode, false, c.keyLength);
    auto t = NewTransaction(bm_);
    std::vector<int64_t> values(12000);
    std::iota(values.begin(), values.end(), 0);
    std::shuffle(values.begin(), values.end(), std::mt19937(5));
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_TRUE(Insert(t.get(), values[i], values[i] + 1));
      if (i % 1000 == 999) ASSERT_EQ(index_->CheckTree(t.get()), "") << i;
    }
    std::vector<std::pair<int64_t, int64_t>> expect;
    for (int64_t v = 0; v < static_cast<int64_t>(values.size()); ++v) expect.emplace_back(v, v + 1);
    ASSERT_EQ(Forward(t.get()), expect);
    std::set<int32_t> leaves;
    Path p = NewPath();
    while (index_->MoveNext(t.get(), p.get(), nullptr)) leaves.insert(p->LeafBlock);
    EXPECT_GE(static_cast<double>(values.size()) / leaves.size(), index_->LeafCapacity * 0.78);
    // half the keys out in random order (merges), then back in another (shares and splits)
    std::vector<int64_t> out(values.begin(), values.begin() + values.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_TRUE(index_->DeleteKey(t.get(), Key(out[i]).data(), out[i] + 1, nullptr));
      if (i % 500 == 0) ASSERT_EQ(index_->CheckTree(t.get()), "") << i;
    }
    std::shuffle(out.begin(), out.end(), std::mt19937(9));
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_TRUE(Insert(t.get(), out[i], out[i] + 1));
      if (i % 500 == 0) ASSERT_EQ(index_->CheckTree(t.get()), "") << i;
    }
    ASSERT_EQ(index_->CheckTree(t.get()), "");
    ASSERT_EQ(Forward(t.get()), expect);
    ASSERT_EQ(index_->KeyCount(t.get()), static_cast<int32_t>(values.size()));
  }
}

// The last leaf may be short: emptied next to a leaf just over half full, the pair merges
// where an even share would leave both leaves under half.
TEST_F(BstarTree, EmptiedLastLeafMergesWithAShortNeighbour) {
  Open(0, false, 40);
  const int32_t cap = index_->LeafCapacity, half = (cap + 1) / 2;
  ASSERT_GT(cap, 8);
  auto t = NewTransaction(bm_);
  for (int64_t v = 0; v <= cap; ++v) ASSERT_TRUE(Insert(t.get(), v, v + 1));
  ASSERT_EQ(Blocks(t.get()), 3);  // a full leaf, the last key alone in the next, their root
  for (int64_t v = 0; v < cap - half - 1; ++v)
    ASSERT_TRUE(index_->DeleteKey(t.get(), Key(v).data(), 0, nullptr));
  ASSERT_EQ(index_->CheckTree(t.get()), "");
  ASSERT_TRUE(index_->DeleteKey(t.get(), Key(cap).data(), 0, nullptr));
  ASSERT_EQ(index_->CheckTree(t.get()), "");
  EXPECT_EQ(Blocks(t.get()), 1);
  EXPECT_EQ(index_->KeyCount(t.get()), half + 1);
}

// Range counts: exact inside one leaf (both inclusive bounds counted), estimated across
// leaves, and sensible for trees too small or too sparse for the fill-ratio formula.
TEST_F(BstarTree, RangeKeyCount) {
  Open(0, false, 1000);  // four keys a leaf
  auto t = NewTransaction(bm_);
  const auto bound = [](const std::vector<uint8_t>& key, bool exclusive) {
    return TkrIndexRangeBound{key.data(), 0, 0, exclusive, true};
  };
  uint32_t count = 99;
  index_->RangeKeyCount(t.get(), {}, {}, count, false);
  EXPECT_EQ(count, 0u);
  for (int64_t v = 0; v < 600; v += 2) ASSERT_TRUE(Insert(t.get(), v, v + 1));
  ASSERT_EQ(index_->CheckTree(t.get()), "");
  // one leaf: exact; the keys from 100 to the last key of its leaf
  Path p = NewPath();
  ASSERT_TRUE(index_->FindKey(t.get(), Key(100).data(), 0, 0, 0, p.get(), 0, nullptr));
  const int32_t leaf = p->LeafBlock;
  int64_t lastInLeaf = 100;
  while (index_->MoveNext(t.get(), p.get(), nullptr) && p->LeafBlock == leaf)
    lastInLeaf = TTestKeyEngine::Value(p->Key);
  ASSERT_GE(lastInLeaf, 102);
  const auto k100 = Key(100), kLast = Key(lastInLeaf), k99 = Key(99), k1000 = Key(1000);
  index_->RangeKeyCount(t.get(), bound(k100, false), bound(kLast, false), count, false);
  EXPECT_EQ(count, static_cast<uint32_t>((lastInLeaf - 100) / 2 + 1));
  index_->RangeKeyCount(t.get(), bound(k100, true), bound(kLast, true), count, false);
  EXPECT_EQ(count, static_cast<uint32_t>((lastInLeaf - 100) / 2 - 1));
  // backwards exchanges the bounds
  index_->RangeKeyCount(t.get(), bound(kLast, false), bound(k100, false), count, true);
  EXPECT_EQ(count, static_cast<uint32_t>((lastInLeaf - 100) / 2 + 1));
  // an empty range and a reversed one
  const auto k101 = Key(101);
  index_->RangeKeyCount(t.get(), bound(k101, false), bound(k101, false), count, false);
  EXPECT_EQ(count, 0u);
  index_->RangeKeyCount(t.get(), bound(k1000, false), bound(k99, false), count, false);
  EXPECT_EQ(count, 0u);
  // across leaves: an estimate, at least the two keys that bound it and at most all keys
  for (auto [lo, hi] : {std::pair{0, 598}, {0, 300}, {200, 220}, {100, 500}}) {
    const auto a = Key(lo), b = Key(hi);
    index_->RangeKeyCount(t.get(), bound(a, false), bound(b, false), count, false);
    EXPECT_GE(count, 2u) << lo << ".." << hi;
    EXPECT_LE(count, 300u) << lo << ".." << hi;
  }
  index_->RangeKeyCount(t.get(), {}, {}, count, false);
  EXPECT_GE(count, 150u);
  // left sparse by deletes
  for (int64_t v = 0; v < 600; v += 2) {
    if (v % 10 == 0) continue;
    ASSERT_TRUE(index_->DeleteKey(t.get(), Key(v).data(), 0, nullptr));
  }
  ASSERT_EQ(index_->CheckTree(t.get()), "");
  index_->RangeKeyCount(t.get(), {}, {}, count, false);
  EXPECT_GE(count, 2u);
  EXPECT_LE(count, 60u);
}

// The fill ratio of the estimate: from the block counts, with the fallback where the
// tree's shape gives no base for the formula, and clamped to one entry a leaf .. full.
TEST_F(BstarTree, RangeEstimateFillRatio) {
  Open(2);
  ASSERT_EQ(index_->LeafCapacity, 19);
  ASSERT_EQ(index_->NodeCapacity, 19);
  struct TCase {
    int32_t d;
    double keys, blocks, rootChildren, expected;
  };
  const TCase cases[] = {
      {1, 100, 11, 10, 100.0 / (10 * 19)},   // root node over ten leaves
      {1, 5, 1, 2, 5.0 / 19},                // no leaf counted: the fallback
      {2, 1000, 80, 5, 1000.0 / (74 * 19)},  // two node levels
      {2, 50, 5, 5, 50.0 / (4 * 19)},        // fewer blocks than the root's children
      {3, 300, 20, 3, 300.0 / (19 * 19)},    // a shape that needs more blocks: the fallback
      {1, 10000, 2, 1, 1.0},                 // clamped to full leaves
      {1, 0, 11, 10, 1.0 / 19},              // and to one entry a leaf
  };
  for (const TCase& c : cases)
    EXPECT_NEAR(index_->FillRatio(c.d, c.keys, c.blocks, c.rootChildren), c.expected, 1e-9)
        << c.d << " " << c.keys << " " << c.blocks;
  // the iteration converges to a ratio in range for deep trees
  for (int32_t d = 3; d <= 6; ++d) {
    const double r = index_->FillRatio(d, 1e6, 9e4, 8);
    EXPECT_GT(r, 0.0);
    EXPECT_LE(r, 1.0);
  }
}

// Iterations, and record numbers under a record filter, need the table's record engine.
TEST_F(BstarTree, RecordWorkWithoutRecordEngine) {
  Open(2);
  auto t = NewTransaction(bm_);
  ASSERT_TRUE(Insert(t.get(), 1, 1));
  Path p = NewPath();
  TPredicateFilter filter;
  filter.Accept = [](const void*) { return true; };
  uint32_t recNo = 0;
  EXPECT_EQ(CodeOf([&] {
              index_->IterateForward(t.get(), p.get(), nullptr, {}, {}, nullptr, {}, {}, nullptr,
                                     nullptr);
            }),
            12289);
  EXPECT_EQ(
      CodeOf([&] { index_->RecNoGet(t.get(), p.get(), {}, {}, &filter, nullptr, recNo, false); }),
      12289);
  EXPECT_EQ(CodeOf([&] { index_->RecNoSet(t.get(), 1, p.get(), {}, {}, &filter, nullptr, false); }),
            12289);
  // a key filter alone needs no records
  ASSERT_TRUE(index_->FindKey(t.get(), Key(1).data(), 0, 0, 0, p.get(), 0, nullptr));
  EXPECT_EQ(index_->RecNoGet(t.get(), p.get(), {}, {}, nullptr, &filter, recNo, false), 0);
  EXPECT_EQ(recNo, 1u);
}

// Key slots end before the block's trailers: a file whose blocks end in an owner and an
// encryption trailer gets fewer slots a leaf, and full leaves leave those bytes alone.
TEST_F(BstarTree, SlotsStayClearOfTheTrailers) {
  table_.File->UsableBytes = 4096 - 4 - 16;
  // leaf entries of 1012 bytes: four in 4096 bytes, three in 4076; four node entries of
  // 1008 bytes end right at the trailers
  Open(0, false, 1004);
  EXPECT_EQ(index_->LeafCapacity, 3);
  EXPECT_EQ(index_->NodeCapacity, 4);
  auto t = NewTransaction(bm_);
  for (int64_t v = 0; v < 60; ++v) ASSERT_TRUE(Insert(t.get(), v * 7 % 60, v + 1));
  ASSERT_EQ(index_->CheckTree(t.get()), "");
  for (uint32_t b = 1; b < table_.File->TransactionBlockCount; ++b) {
    TkrBlockGuard g;
    g.Data = bm_.AccessBlockEx(*table_.File, t.get(), b, false, g.Releaser);
    for (uint32_t i = 4076; i < 4096; ++i)
      ASSERT_EQ(g.Data[i], 0) << "block " << b << " byte " << i;
  }
}

}  // namespace
