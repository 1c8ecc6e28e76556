#include "engine/storage/krseIndexEngineStaticKeyBstarTree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "tests/engine/storage/krseIndexTestFixtures.h"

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
