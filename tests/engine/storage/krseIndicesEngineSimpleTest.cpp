/*
 * Tests the block in which a table file keeps the key length, key count, root block and block
 * count of its indexes. The first two tests work on a plain byte buffer and check the stored
 * layout and how entries shift on a drop. The others create a real table, find the block through
 * the number in the header's "Indices" section, and compare the stored entries with what the index
 * engines report. The last test damages the block or the section in a committed transaction and
 * expects reopening to fail.
 */
#include "engine/storage/krseIndicesEngineSimple.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/engine/storage/krsrIndicesTestFixtures.h"

namespace {

using namespace kr;
using namespace krtest;

std::vector<uint8_t> NewIndicesBlock() {
  // The 0xAA filler shows up any byte that initialization leaves alone, because the values it
  // writes are 0 and 0xFF.
  std::vector<uint8_t> b(4096, 0xAA);
  krInitIndicesBlock(b.data());
  return b;
}

// Pins docs/formats/index-blocks.md.
TEST(IndicesBlock, NewBlockGoldenBytes) {
  const auto b = NewIndicesBlock();
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(b[i], 0xAA);  // the block header is not touched
  // Two arrays of 256 elements lie here: 2-byte key lengths from 40 to 551 and 4-byte key counts
  // from 552 to 1575.
  for (uint32_t i = 40; i < 1576; ++i) ASSERT_EQ(b[i], 0) << i;
  // A root is a signed 32-bit number, so four 0xFF bytes read back as -1, the value of an index
  // with an empty tree.
  for (uint32_t i = 1576; i < 2600; ++i) ASSERT_EQ(b[i], 0xFF) << i;
  for (uint32_t i = 2600; i < 3624; ++i) ASSERT_EQ(b[i], 0) << i;
  for (uint32_t i = 3624; i < 4096; ++i) ASSERT_EQ(b[i], 0xAA) << i;
}

TEST(IndicesBlock, EntriesAndDrop) {
  auto b = NewIndicesBlock();
  krIndicesBlockIndexAdded(b.data(), 0, 10);
  krIndicesBlockIndexAdded(b.data(), 1, 20);
  krIndicesBlockIndexAdded(b.data(), 2, 30);
  // The four bytes of this root all differ, so the stored order 4, 3, 2, 1 proves that the lowest
  // byte comes first.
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
  // Entry 255 guards the end of the shift: moving one element too many would pull the first block
  // count into the last root, which would then no longer be -1.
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

// The indices block of the table file, read as a transaction sees it.
class SimpleIndices : public IndexedTable {
 protected:
  int32_t IndicesBlockNumber(TkrBaseTransaction* t) {
    rtl::Owned<TkrBaseFileHeaderAccess> h(access_->HeaderAccess(t, false));
    const uint16_t offset = h->HeaderSection("Indices", 4, false, false);
    return rtl::GetI32(h->Header + offset);
  }
  TkrIndicesBlockEntry Entry(TkrBaseTransaction* t, int32_t index) {
    TkrBlockGuard g;
    g.Data = bm_->AccessBlockEx(*table_->File, t, static_cast<uint32_t>(IndicesBlockNumber(t)),
                                false, g.Releaser);
    // The entry is returned by value, so callers can keep it and compare it after the block has
    // changed.
    return krIndicesBlockEntry(g.Data, index);
  }
  // Changes the stored block or section in a committed transaction.
  void Patch(const std::function<void(uint8_t* section, uint8_t* block)>& change) {
    auto t = NewTransaction(*bm_);
    rtl::Owned<TkrBaseFileHeaderAccess> h(access_->HeaderAccess(t.get(), true));
    uint8_t* section = h->Header + h->HeaderSection("Indices", 4, false, false);
    TkrBlockGuard g;
    // The block number is read before the change runs, because a change may overwrite it in the
    // section, as the "no block" case does with -1.
    g.Data = bm_->AccessBlockEx(*table_->File, t.get(), static_cast<uint32_t>(rtl::GetI32(section)),
                                true, g.Releaser);
    change(section, g.Data);
    g.Releaser.Release(g.Data);
    h.reset();
    t->Commit();
  }
};

TEST_F(SimpleIndices, NewTableHasOneIndicesBlockWithEmptyTrees) {
  Create({{"ByA", 0, {kA}}, {"ByT", 2, {kT}}});
  auto t = NewTransaction(*bm_);
  const int32_t n = IndicesBlockNumber(t.get());
  ASSERT_GT(n, 0);
  TkrBlockGuard g;
  g.Data = bm_->AccessBlockEx(*table_->File, t.get(), static_cast<uint32_t>(n), false, g.Releaser);
  EXPECT_EQ(std::memcmp(g.Data, "KRIH", 4), 0);
  EXPECT_EQ(rtl::GetI32(g.Data + 4), n);
  EXPECT_EQ(g.Data[36], 0);
  for (int32_t i = 0; i < 2; ++i) {
    const TkrIndicesBlockEntry e = krIndicesBlockEntry(g.Data, i);
    EXPECT_EQ(e.KeyLength, indices_->IndexEngine(i)->KeyEngine->KeyByteCount());
    EXPECT_EQ(e.RootBlock, -1);
    EXPECT_EQ(e.KeyCount, 0);
    EXPECT_EQ(e.BlockCount, 0);
  }
  EXPECT_EQ(krIndicesBlockEntry(g.Data, 2).KeyLength, 0);
  EXPECT_EQ(krIndicesBlockEntry(g.Data, 255).RootBlock, -1);
  // The block has entries for index numbers 0 to 255 only.
  EXPECT_EQ(CodeOf([&] { indices_->IndexAdded(t.get(), 256); }), krErrTooManyIndexes);
}

// Each index keeps its root, block count and key count in its entry, across a reopen.
TEST_F(SimpleIndices, TreeValuesLiveInTheIndexEntry) {
  Create({{"ByA", 0, {kA}}, {"ByT", 2, {kT}}});
  {
    auto t = NewTransaction(*bm_);
    // The text repeats after seven values, so ByT holds many equal keys, yet its key count must
    // still reach 400, one per record.
    for (int v = 0; v < 400; ++v) MustInsert(t.get(), Record(v, std::to_string(v % 7), v));
    t->Commit();
  }
  // Reopening makes the checks below depend on what was committed to the file.
  Reopen();
  auto t = NewTransaction(*bm_);
  for (int32_t i = 0; i < 2; ++i) {
    const TkrIndicesBlockEntry e = Entry(t.get(), i);
    EXPECT_EQ(e.KeyCount, 400);
    EXPECT_GT(e.RootBlock, 0);
    EXPECT_GT(e.BlockCount, 1);
    EXPECT_EQ(indices_->IndexEngine(i)->KeyCount(t.get()), 400);
    EXPECT_EQ(Walk(t.get(), i).size(), 400u);
  }
}

TEST_F(SimpleIndices, DropIndexMovesTheFollowingEntriesDown) {
  Create({{"ByA", 0, {kA}}, {"ByT", 2, {kT}}, {"ByN", 2, {kN}}});
  auto t = NewTransaction(*bm_);
  for (int v = 0; v < 5; ++v) MustInsert(t.get(), Record(v, "t", v));
  // The null record counts too: ByN must still list 5 + 1 = 6 records after the drop.
  MustInsert(t.get(), Record(99, "u", rtl::Null()));
  const TkrIndicesBlockEntry byT = Entry(t.get(), 1), byN = Entry(t.get(), 2);
  dict_->MakeWritable();
  // The descriptor and the stored entries must both lose number 0, so that ByT becomes 0 and ByN
  // becomes 1 in each.
  dict_->IndicesDescriptor()->RemoveIndex(0);
  indices_->DropIndex(t.get(), 0);
  const TkrIndicesBlockEntry e0 = Entry(t.get(), 0), e1 = Entry(t.get(), 1), e2 = Entry(t.get(), 2);
  EXPECT_EQ(e0.KeyLength, byT.KeyLength);
  EXPECT_EQ(e0.KeyCount, 6);
  // An unchanged root shows that only the entry moved, while the tree stayed in its blocks.
  EXPECT_EQ(e0.RootBlock, byT.RootBlock);
  EXPECT_EQ(e0.BlockCount, byT.BlockCount);
  EXPECT_EQ(e1.KeyLength, byN.KeyLength);
  EXPECT_EQ(e1.KeyCount, byN.KeyCount);
  EXPECT_EQ(e1.RootBlock, byN.RootBlock);
  EXPECT_EQ(e2.KeyLength, 0);
  EXPECT_EQ(e2.KeyCount, 0);
  EXPECT_EQ(e2.RootBlock, -1);
  EXPECT_EQ(e2.BlockCount, 0);
  EXPECT_EQ(Walk(t.get(), 1).size(), 6u);
}

// Opening checks every index against its file's indices block.
TEST_F(SimpleIndices, OpeningRefusesAMissingBlockOrAnotherKeyLength) {
  struct Case {
    const char* what;
    std::function<void(uint8_t*, uint8_t*)> change;
  };
  // Each case breaks one thing; the offset of 2 in the first selects the key length of entry 1,
  // ByT.
  const Case cases[] = {
      {"key length", [](uint8_t*, uint8_t* b) { rtl::PutU16(b + krixKeyLengths + 2, 3); }},
      {"no block", [](uint8_t* s, uint8_t*) { rtl::PutI32(s, -1); }},
      {"not an indices block", [](uint8_t*, uint8_t* b) { b[kribKind] = krIndexBlockLeaf; }},
  };
  for (const Case& c : cases) {
    Create({{"ByA", 0, {kA}}, {"ByT", 2, {kT}}});
    Patch(c.change);
    EXPECT_EQ(CodeOf([&] { Reopen(); }), krErrCorruptHeader) << c.what;
    Close();
  }
}

}  // namespace
