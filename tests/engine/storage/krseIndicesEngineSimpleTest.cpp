#include "engine/storage/krseIndicesEngineSimple.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/engine/storage/krseIndexTestFixtures.h"

namespace {

using namespace kr;
using namespace krtest;

std::vector<uint8_t> NewIndicesBlock() {
  std::vector<uint8_t> b(4096, 0xAA);
  krInitIndicesBlock(b.data());
  return b;
}

// Pins docs/formats/index-blocks.md.
TEST(IndicesBlock, NewBlockGoldenBytes) {
  const auto b = NewIndicesBlock();
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(b[i], 0xAA);  // the block header is not touched
  for (uint32_t i = 40; i < 1576; ++i) ASSERT_EQ(b[i], 0) << i;
  for (uint32_t i = 1576; i < 2600; ++i) ASSERT_EQ(b[i], 0xFF) << i;
  for (uint32_t i = 2600; i < 3624; ++i) ASSERT_EQ(b[i], 0) << i;
  for (uint32_t i = 3624; i < 4096; ++i) ASSERT_EQ(b[i], 0xAA) << i;
}

TEST(IndicesBlock, EntriesAndDrop) {
  auto b = NewIndicesBlock();
  krIndicesBlockIndexAdded(b.data(), 0, 10);
  krIndicesBlockIndexAdded(b.data(), 1, 20);
  krIndicesBlockIndexAdded(b.data(), 2, 30);
  krSetIndicesBlockEntry(b.data(), 1, {20, 7, 0x01020304, 3});
  krSetIndicesBlockEntry(b.data(), 2, {30, 9, 12, 1});
  // entry 1 as stored bytes
  EXPECT_EQ(b[40 + 2], 20);
  const uint8_t count[4] = {7, 0, 0, 0}, root[4] = {4, 3, 2, 1}, blocks[4] = {3, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&b[552 + 4], count, 4), 0);
  EXPECT_EQ(std::memcmp(&b[1576 + 4], root, 4), 0);
  EXPECT_EQ(std::memcmp(&b[2600 + 4], blocks, 4), 0);
  // dropping index 0 of three moves 1 and 2 down and clears entry 2
  krIndicesBlockIndexDropped(b.data(), 0);
  auto e0 = krIndicesBlockEntry(b.data(), 0), e1 = krIndicesBlockEntry(b.data(), 1),
       e2 = krIndicesBlockEntry(b.data(), 2), last = krIndicesBlockEntry(b.data(), 255);
  EXPECT_EQ(e0.KeyLength, 20);
  EXPECT_EQ(e0.KeyCount, 7);
  EXPECT_EQ(e0.RootBlock, 0x01020304);
  EXPECT_EQ(e0.BlockCount, 3);
  EXPECT_EQ(e1.KeyLength, 30);
  EXPECT_EQ(e1.RootBlock, 12);
  EXPECT_EQ(e2.KeyLength, 0);
  EXPECT_EQ(e2.RootBlock, -1);
  EXPECT_EQ(last.RootBlock, -1);
  EXPECT_EQ(last.KeyLength, 0);
}

// The indices block number kept in the test file's header at 140.
class TTestSimpleAccess : public TkrSimpleIndicesHeaderAccess {
 public:
  TTestSimpleAccess(TkrBaseTransaction* t, TkrBaseIndexEngine* e, bool forWrite)
      : TkrSimpleIndicesHeaderAccess(140, t, e, forWrite, forWrite, 0, 0),
        helper_(t, e, forWrite, 0, 0) {}
  uint8_t* AllocateBlock(TkrBlockReleaser& releaser) override {
    return helper_.AllocateBlock(releaser);
  }
  void FreeBlock(uint8_t* block) override { helper_.FreeBlock(block); }

 protected:
  int32_t IndicesBlockNumber() override {
    TkrBaseFile& file = *IndexEngine->BlockAccess->File;
    TkrBlockGuard g;
    g.Data = file.BufferManager->AccessBlockEx(file, Transaction, 0, false, g.Releaser);
    return static_cast<int32_t>(GetDWord(g.Data + 140));
  }

 private:
  TTestIndexHeaderAccess helper_;
};

class TTestSimpleIndex : public TTestIndex {
 public:
  using TTestIndex::TTestIndex;
  TkrBaseIndexHeaderAccess* CreateHeaderAccess(TkrBaseTransaction* t, bool forWrite, bool, int32_t,
                                               int32_t) override {
    return new TTestSimpleAccess(t, this, forWrite);
  }
};

class SimpleIndices : public BstarTree {
 protected:
  // An indices block in a new block of the file, its number in the header's section.
  uint32_t AddIndicesBlock(TkrBaseTransaction* t, uint8_t kind = 0) {
    const uint32_t n = table_.Append(t, 0);
    TkrBlockGuard g;
    g.Data = bm_.AccessBlockEx(*table_.File, t, n, true, g.Releaser);
    std::memcpy(g.Data, "KRIH", 4);
    g.Data[36] = kind;
    krInitIndicesBlock(g.Data);
    krIndicesBlockIndexAdded(g.Data, 3, kKeyLength);
    TkrBlockGuard h;
    h.Data = bm_.AccessBlockEx(*table_.File, t, 0, true, h.Releaser);
    PutDWord(h.Data + 140, n);
    return n;
  }
  void OpenSimple() {
    Open(2);
    index_ = std::make_unique<TTestSimpleIndex>(keyEngine_.get(), &access_, 3, "ByValue", 2, false);
  }
};

// The B*-tree keeps its root, block count and key count in the indices block entry of its
// index number.
TEST_F(SimpleIndices, TreeValuesInIndicesBlock) {
  OpenSimple();
  auto t = NewTransaction(bm_);
  const uint32_t n = AddIndicesBlock(t.get());
  for (int64_t v = 0; v < 500; ++v) ASSERT_TRUE(Insert(t.get(), v, v + 1));
  t->Commit();
  auto r = NewTransaction(bm_);
  TkrBlockGuard g;
  g.Data = bm_.AccessBlockEx(*table_.File, r.get(), n, false, g.Releaser);
  const TkrIndicesBlockEntry e = krIndicesBlockEntry(g.Data, 3);
  EXPECT_EQ(e.KeyLength, kKeyLength);
  EXPECT_EQ(e.KeyCount, 500);
  EXPECT_GT(e.RootBlock, static_cast<int32_t>(n));
  EXPECT_GT(e.BlockCount, 20);
  EXPECT_EQ(krIndicesBlockEntry(g.Data, 2).RootBlock, -1);
  EXPECT_EQ(Forward(r.get()).size(), 500u);
}

TEST_F(SimpleIndices, NotAnIndicesBlock) {
  OpenSimple();
  auto t = NewTransaction(bm_);
  AddIndicesBlock(t.get(), 2);
  try {
    index_->KeyCount(t.get());
    FAIL();
  } catch (const EkrBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 8961);
  }
}

}  // namespace
