/*
 * Runs the cached heap engine against a real temporary file and compares what it returns with the
 * bytes it leaves in the blocks. The header access, factory and handler classes supply what the
 * engine needs from a file format: blocks to allocate and free, and a header field for the hint
 * that starts the chain of map blocks. The fixture opens a table, a heap and a transaction for
 * each test, and its helpers all work through that current transaction. CheckMap walks the stored
 * chain and then the data blocks, so a test can call it after any change. The last test needs no
 * file and only validates descriptors.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/storage/krseBlockHeapEngineNonfragmenting.h"
#include "engine/storage/krseHeapEngineCached.h"
#include "tests/engine/storage/krsrCacheTestFixtures.h"

namespace {

using namespace kr;
using namespace krtest;

// Byte offsets of 32-bit fields in block 0, the header. A zero in the free head or in the hint
// means an empty chain, which works because block 0 is never handed out as a data or map block.
constexpr uint32_t kFreeHead = 24;
constexpr uint32_t kFreeCount = 28;
constexpr uint32_t kBlocksInUse = 32;
constexpr uint32_t kHint = 300;

// A header access of the cache test format that appends blocks and keeps freed ones in a
// chain from the header.
class THeapTestHeaderAccess : public TkrBaseFileHeaderAccess {
  RTL_CLASS_META(THeapTestHeaderAccess, TkrBaseFileHeaderAccess, TkrFileHeaderAccessClassInfo)
 public:
  using TkrBaseFileHeaderAccess::TkrBaseFileHeaderAccess;

  // Takes the head of the free chain if there is one, otherwise appends at the end of the file.
  // With 5 blocks in use and no free one, the new block is number 5 and the count becomes 6.
  // Either way the caller gets a zeroed block that carries its own number at offset 4.
  uint8_t* AllocateBlock(TkrBaseTransaction* t, int32_t, TkrBlockReleaser& releaser) override {
    TkrBufferManager& bm = *File->BufferManager;
    uint32_t n = GetDWord(Header + kFreeHead);
    uint8_t* data;
    if (n != 0) {
      data = bm.AccessBlockEx(*File, t, n, true, releaser);
      // The link to the next free block sits in the block itself, so it has to be read before the
      // memset below wipes it.
      PutDWord(Header + kFreeHead, GetDWord(data + 16));
      PutDWord(Header + kFreeCount, GetDWord(Header + kFreeCount) - 1);
    } else {
      n = GetDWord(Header + kBlocksInUse);
      PutDWord(Header + kBlocksInUse, n + 1);
      // The transaction's block count is raised before the access, because block n lies just past
      // the old end.
      File->TransactionBlockCount = n + 1;
      data = bm.AccessBlock(*File, t, n, releaser);
    }
    std::memset(data, 0, File->BlockSize());
    PutDWord(data + 4, n);
    return data;
  }
  // Pushes the block on the front of the free chain, so the block freed last is the first to be
  // reused. The old head goes to offset 16, where AllocateBlock looks for it.
  void FreeBlock(TkrBaseTransaction*, uint8_t* block) override {
    // The number is saved first, since the memset clears it and both the block and the header need
    // it afterwards.
    const uint32_t n = GetDWord(block + 4);
    std::memset(block, 0, File->BlockSize());
    std::memcpy(block, "DEAD", 4);
    PutDWord(block + 4, n);
    PutDWord(block + 16, GetDWord(Header + kFreeHead));
    PutDWord(Header + kFreeHead, n);
    PutDWord(Header + kFreeCount, GetDWord(Header + kFreeCount) + 1);
  }
};

class THeapTestHeaderFactory : public TCacheTestHeaderFactory {
  RTL_CLASS_META(THeapTestHeaderFactory, TCacheTestHeaderFactory,
                 TkrFileHeaderAccessFactoryClassInfo)
 public:
  THeapTestHeaderFactory(TkrHeaderSignature signature, TkrBaseFile& file, uint8_t* header)
      : TCacheTestHeaderFactory(signature, file, header) {
    file.UsableBytes = 4092;
  }
  static TkrFileHeaderAccessClass HeaderAccessClass() {
    return THeapTestHeaderAccess::StaticClassInfo();
  }
};

// Keeps the hint in the header and counts the linked data blocks.
class TTestHeapHandler : public TkrHeapHeaderHandler {
  RTL_CLASS(TTestHeapHandler, TkrHeapHeaderHandler)
 public:
  // The counter belongs to the caller and must outlive the handler, which keeps only the pointer.
  explicit TTestHeapHandler(int* linked) : linked_(linked) {}
  void BlockLinked(TkrBaseTransaction*, TkrBaseFileHeaderAccess*, uint8_t*) override { ++*linked_; }
  void BlockUnlinked(TkrBaseTransaction*, TkrBaseFileHeaderAccess*, uint8_t*) override {
    --*linked_;
  }
  uint32_t GetHint(TkrBaseFileHeaderAccess* header) override {
    return GetDWord(header->Header + kHint);
  }
  void SetHint(TkrBaseFileHeaderAccess* header, uint32_t value) override {
    PutDWord(header->Header + kHint, value);
  }

 private:
  int* linked_;
};

class CachedHeap : public ::testing::Test {
 protected:
  CachedHeap() : bm_(rtl::MakeOwned<TkrBufferManager>(folder_.Path())) {
    // The factory has to be registered before the table is created, so that the file with this
    // signature gets the header access above.
    krRegisterHeaderAccessFactory(THeapTestHeaderFactory::StaticClassInfo(), kCacheTestSignature);
    table_ = std::make_unique<TTestTable>(*bm_, folder_.File("heap.dat"), true);
    access_ = rtl::MakeOwned<TkrBlockAccess>(table_->File.get(), 0, "heap", nullptr);
    descriptor_.AddBlockHeapDescriptor();
    heap_ = TkrBaseHeapEngine::CreateForDescriptor(&descriptor_, new TTestHeapHandler(&linked_),
                                                   access_.get());
    t_ = NewTransaction(*bm_);
  }
  // Teardown runs in dependency order: the heap is told that the transaction is over before the
  // rollback, the heap goes before the table it works on, and the factory is unregistered once the
  // table is gone.
  ~CachedHeap() override {
    if (t_) {
      heap_->TransactionDone(t_.get());
      t_->Rollback();
      t_.reset();
    }
    heap_.reset();
    table_.reset();
    krUnregisterHeaderAccessFactory(THeapTestHeaderFactory::StaticClassInfo());
  }

  // The cast is unchecked. It holds only as long as the descriptor set up in the constructor
  // selects the cached engine.
  TkrCachedHeapEngine& Cached() { return static_cast<TkrCachedHeapEngine&>(*heap_); }
  // Returns 0 when the engine stores nothing, as for an empty or oversized string. The length is
  // narrowed to 16 bits, so callers must stay below 65536 bytes.
  uint64_t Add(const std::string& s) {
    const uint8_t* piece = reinterpret_cast<const uint8_t*>(s.data());
    const uint16_t size = static_cast<uint16_t>(s.size());
    return heap_->ItemAdd(t_.get(), &piece, &size, 1);
  }
  // The bytes are copied into the string while the guard is still alive, because the pointer leads
  // into the block itself.
  std::string Read(uint64_t ref) {
    TkrBlockGuard block;
    uint16_t length = 0;
    const uint8_t* p = heap_->ItemAccess(t_.get(), false, ref, length, block.Data, block.Releaser);
    return std::string(reinterpret_cast<const char*>(p), length);
  }
  // Deletes through the block engine and not through the heap engine, so the map, the hint and the
  // free chain must follow from the block engine's change alone.
  void Delete(uint64_t ref) {
    TkrBlockGuard block;
    uint16_t length = 0;
    heap_->ItemAccess(t_.get(), true, ref, length, block.Data, block.Releaser);
    heap_->BlockHeap->SegmentDelete(block.Data, krHeapItemSegment(ref));
  }
  uint32_t HeaderValue(uint32_t offset) {
    TkrBlockGuard header;
    header.Data = bm_->AccessBlockEx(*table_->File, t_.get(), 0, false, header.Releaser);
    return GetDWord(header.Data + offset);
  }
  // Returns a copy of the 4092 usable bytes, so the result stays valid after the guard ends and
  // later changes to the block do not show in it.
  std::vector<uint8_t> BlockBytes(uint32_t n) {
    TkrBlockGuard block;
    block.Data = bm_->AccessBlockEx(*table_->File, t_.get(), n, false, block.Releaser);
    return std::vector<uint8_t>(block.Data, block.Data + 4092);
  }
  // The heap is notified before the commit, and a new transaction is opened at once because every
  // helper uses t_.
  void Commit() {
    heap_->TransactionDone(t_.get());
    t_->Commit();
    t_ = NewTransaction(*bm_);
  }
  // Every listed block has the free bytes of its entry and at least 40; every data block
  // with live segments and 40 free bytes is listed.
  void CheckMap() {
    // The chain as stored, from the hint.
    std::map<uint32_t, uint16_t> listed;
    for (uint32_t n = HeaderValue(kHint); n != 0;) {
      const std::vector<uint8_t> bytes = BlockBytes(n);
      ASSERT_EQ(std::memcmp(bytes.data(), "KRHM", 4), 0);
      // Map blocks hold the next block number at 16, a little-endian entry count at 20 and 6-byte
      // entries from 22: four bytes of block number, then two of free space. Entry 1 thus starts
      // at 28.
      const int count = bytes[20] | bytes[21] << 8;
      if (GetDWord(bytes.data() + 16) == 0) {
        ASSERT_GT(count, 0);  // a last empty one is freed
      }
      for (int i = 0; i < count; ++i) {
        const uint8_t* e = bytes.data() + 22 + 6 * i;
        listed[GetDWord(e)] = static_cast<uint16_t>(e[4] | e[5] << 8);
      }
      n = GetDWord(bytes.data() + 16);
    }
    const uint32_t blocks = HeaderValue(kBlocksInUse);
    // Starts at 1 to leave out the header. Map blocks and freed blocks fail the signature test
    // below and are skipped.
    for (uint32_t n = 1; n < blocks; ++n) {
      std::vector<uint8_t> bytes = BlockBytes(n);
      if (std::memcmp(bytes.data(), "KRHD", 4) != 0) continue;
      const uint16_t free = heap_->BlockHeap->FreeSpace(bytes.data());
      const uint16_t live = bytes[16] | bytes[17] << 8;
      ASSERT_GT(live, 0) << n;  // empty data blocks are freed
      if (free >= 40) {
        ASSERT_EQ(listed.count(n), 1u) << n;
        EXPECT_EQ(listed[n], free) << n;
      } else {
        EXPECT_EQ(listed.count(n), 0u) << n;
      }
    }
  }

  // Members are initialised in this order: the buffer manager takes its path from the folder, so
  // the folder must come first.
  TTempFolder folder_;
  rtl::Owned<TkrBufferManager> bm_;
  std::unique_ptr<TTestTable> table_;
  rtl::Owned<TkrBlockAccess> access_;
  TkrBaseHeapDescriptor descriptor_{nullptr};
  int linked_ = 0;
  rtl::Owned<TkrBaseHeapEngine> heap_;
  rtl::Owned<TTestTransaction> t_;
};

TEST_F(CachedHeap, CapacityDecidesBetweenANewBlockAndNoReference) {
  EXPECT_EQ(heap_->BlockHeap->Capacity, 4060);
  EXPECT_EQ(Add(""), 0u);
  // One byte above the capacity gives no reference, while 4060 bytes below still fit and fill a
  // block of their own.
  EXPECT_EQ(Add(std::string(4061, 'x')), 0u);
  const uint64_t a = Add("small");
  const uint64_t b = Add(std::string(4060, 'y'));  // the listed block has less
  ASSERT_NE(b, 0u);
  EXPECT_NE(krHeapItemBlock(a), krHeapItemBlock(b));
  EXPECT_EQ(krHeapItemSegment(b), 1u);
  EXPECT_EQ(Read(b), std::string(4060, 'y'));
  EXPECT_EQ(Read(a), "small");
  EXPECT_EQ(linked_, 2);
  CheckMap();
}

// Pins docs/formats/heap.md.
TEST_F(CachedHeap, MapBlockLayoutAndTheWayBack) {
  const uint64_t a = Add("first item");
  const uint64_t b = Add("second");
  ASSERT_EQ(krHeapItemBlock(a), krHeapItemBlock(b));
  const uint32_t data = krHeapItemBlock(a);
  const uint32_t map = HeaderValue(kHint);
  ASSERT_NE(map, 0u);
  const std::vector<uint8_t> m = BlockBytes(map);
  const uint16_t free = heap_->BlockHeap->FreeSpace(BlockBytes(data).data());
  // Block numbers are stored in four bytes but stay small in this test, so one byte and three
  // zeros are enough for each here. The two zeros at the end show that nothing follows the single
  // entry.
  const uint8_t expected[] = {'K',
                              'R',
                              'H',
                              'M',
                              static_cast<uint8_t>(map),
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,  // transaction number
                              0,
                              0,
                              0,
                              0,  // last map block
                              1,
                              0,  // one entry
                              static_cast<uint8_t>(data),
                              0,
                              0,
                              0,
                              static_cast<uint8_t>(free),
                              static_cast<uint8_t>(free >> 8),
                              0,
                              0};
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + sizeof expected),
            std::vector<uint8_t>(expected, expected + sizeof expected));
  const std::vector<uint8_t> d = BlockBytes(data);
  EXPECT_EQ(std::memcmp(d.data(), "KRHD", 4), 0);
  EXPECT_EQ(GetDWord(d.data() + 4), data);

  // Deleting the last live segment frees the data block, its entry and the map block.
  Delete(a);
  CheckMap();
  Delete(b);
  EXPECT_EQ(HeaderValue(kHint), 0u);
  // The two free blocks are the data block and the map block that listed it.
  EXPECT_EQ(HeaderValue(kFreeCount), 2u);
  EXPECT_EQ(linked_, 0);
  EXPECT_TRUE(Cached().MapBlocks().empty());
  EXPECT_EQ(CodeOf([&] { Read(a); }), 15416);  // a "DEAD" block now
}

TEST_F(CachedHeap, BlocksLeaveTheMapBelowFortyFreeBytesAndReturn) {
  const uint64_t big = Add(std::string(4000, 'a'));
  const uint32_t block = krHeapItemBlock(big);
  ASSERT_EQ(Cached().MapBlocks().size(), 1u);
  // 4060 - 4004 - 2 = 54 free: listed; one more item of 16 takes 20 (+2): below 40.
  const uint64_t small = Add(std::string(16, 'b'));
  ASSERT_EQ(krHeapItemBlock(small), block);
  CheckMap();
  // 54 - 20 - 2 leaves 32 free bytes, so the only entry goes and the map block with it. Deleting
  // the small item brings the block back over 40.
  EXPECT_TRUE(Cached().MapBlocks().empty());
  Delete(small);
  CheckMap();
  ASSERT_EQ(Cached().MapBlocks().size(), 1u);
  EXPECT_EQ(Cached().MapBlocks()[0].Entries[0].BlockNumber, block);
}

// A block listed once the first map block is full starts a second one, chained from the
// first; when its entries go, it goes back and the chain ends at the first again.
TEST_F(CachedHeap, AFullMapBlockIsFollowedByAnotherInTheChain) {
  const uint32_t perMap = Cached().EntriesPerMapBlock;
  // Each item fills most of a block of its own and leaves it listed.
  std::vector<uint64_t> items;
  // The loop runs perMap + 1 times. Each item leaves 4060 - 3904 - 2 = 154 bytes, which is enough
  // to be listed but too little for the next item, so each one adds an entry and the last no
  // longer fits in the first map block.
  for (uint32_t i = 0; i <= perMap; ++i) items.push_back(Add(std::string(3900, 'a' + i % 26)));
  ASSERT_EQ(Cached().MapBlocks().size(), 2u);
  EXPECT_EQ(Cached().MapBlocks()[1].Entries.size(), 1u);
  EXPECT_EQ(Cached().MapBlocks()[1].Entries[0].BlockNumber, krHeapItemBlock(items.back()));
  CheckMap();
  Commit();
  CheckMap();
  EXPECT_EQ(Read(items.back()), std::string(3900, 'a' + perMap % 26));
  // This item is alone in its data block, and that block is the only entry of the second map
  // block, so one delete frees both.
  Delete(items.back());
  ASSERT_EQ(Cached().MapBlocks().size(), 1u);
  CheckMap();
}

TEST_F(CachedHeap, UpdatesKeepOldBytesForNullPiecesInPlaceOrMoved) {
  const uint64_t a = Add("0123456789");
  const uint64_t filler = Add(std::string(3000, 'f'));
  ASSERT_EQ(krHeapItemBlock(a), krHeapItemBlock(filler));
  uint32_t out = 0;
  {
    // In place: a null piece keeps the old bytes.
    TkrBlockGuard block;
    uint16_t length;
    heap_->ItemAccess(t_.get(), true, a, length, block.Data, block.Releaser);
    const uint8_t* pieces[] = {nullptr, reinterpret_cast<const uint8_t*>("AB")};
    const uint32_t sizes[] = {4, 2};
    // The pieces are laid end to end: 4 old bytes "0123", then "AB". The new size of 6 drops the
    // old tail "6789", and the unchanged reference shows that the item did not move.
    EXPECT_EQ(heap_->ItemUpdate(t_.get(), block.Data, krHeapItemSegment(a), pieces, sizes, 2, 6,
                                out, 0, 1, true),
              a);
    EXPECT_EQ(out, 6u);
  }
  EXPECT_EQ(Read(a), "0123AB");
  uint64_t moved;
  {
    // Too big for its block: moved, null pieces copied from the old item.
    TkrBlockGuard block;
    uint16_t length;
    heap_->ItemAccess(t_.get(), true, a, length, block.Data, block.Releaser);
    const std::string tail(2000, 't');
    const uint8_t* pieces[] = {nullptr, reinterpret_cast<const uint8_t*>(tail.data())};
    const uint32_t sizes[] = {6, 2000};
    // The filler alone takes 3000 of the 4060 bytes, so 2006 cannot fit beside it and the item
    // gets a new reference.
    moved = heap_->ItemUpdate(t_.get(), block.Data, krHeapItemSegment(a), pieces, sizes, 2, 2006,
                              out, 0, 1, true);
  }
  ASSERT_NE(moved, 0u);
  EXPECT_NE(krHeapItemBlock(moved), krHeapItemBlock(a));
  EXPECT_EQ(out, 2006u);
  EXPECT_EQ(Read(moved), "0123AB" + std::string(2000, 't'));
  // The filler keeps the old block alive, so the error concerns the missing segment and not the
  // block, unlike the 15416 for a freed block.
  EXPECT_EQ(CodeOf([&] { Read(a); }), 15493);
  CheckMap();
}

TEST_F(CachedHeap, PartialItemsAreCutToWholeUnits) {
  Add(std::string(3900, 'x'));  // its block keeps 4060 - 3904 - 2 = 154 listed bytes
  const std::string item(1000, 'p');
  const uint8_t* piece = reinterpret_cast<const uint8_t*>(item.data());
  const uint32_t size = 1000;
  uint32_t out = 0;
  // Not exact: the listed block takes 4 + 10 * 15 = 154 bytes of it.
  const uint64_t r = heap_->ItemAddPartial(t_.get(), &piece, &size, 1, 14, out, 4, 10, false);
  ASSERT_NE(r, 0u);
  EXPECT_EQ(out, 154u);
  EXPECT_EQ(Read(r), item.substr(0, 154));
  // Exact: a new block with all of it, cut to whole units.
  const uint32_t size2 = 999;
  const uint64_t r2 = heap_->ItemAddPartial(t_.get(), &piece, &size2, 1, 14, out, 4, 10, true);
  // 999 - 4 = 995 holds 99 whole units of 10, so 4 + 990 = 994 bytes are stored.
  EXPECT_EQ(out, 994u);
  EXPECT_NE(krHeapItemBlock(r2), krHeapItemBlock(r));
  // Larger than a block: cut to the capacity.
  const std::string huge(5000, 'h');
  const uint8_t* hp = reinterpret_cast<const uint8_t*>(huge.data());
  const uint32_t hsize = 5000;
  heap_->ItemAddPartial(t_.get(), &hp, &hsize, 1, 14, out, 4, 10, true);
  // The capacity of 4060 leaves 4056 after the first 4 bytes, which is 405 whole units: 4 + 4050 =
  // 4054.
  EXPECT_EQ(out, 4054u);
  CheckMap();
}

TEST_F(CachedHeap, BadReferencesAreRefused) {
  const uint64_t a = Add("x");
  const uint32_t map = HeaderValue(kHint);
  // The codes separate three cases: a block number that is 0 or past the end (15409), an existing
  // block that is not a data block (15416), and a data block without that segment (15492).
  EXPECT_EQ(CodeOf([&] { Read(krHeapItemRef(9999, 1)); }), 15409);
  EXPECT_EQ(CodeOf([&] { Read(0); }), 15409);
  EXPECT_EQ(CodeOf([&] { Read(krHeapItemRef(map, 1)); }), 15416);
  EXPECT_EQ(CodeOf([&] { Read(a + 1); }), 15492);
}

// Random adds, updates and deletes over several transactions against a model; the map
// keeps its rule throughout and survives commits.
TEST_F(CachedHeap, RandomWorkKeepsItemsAndTheMapRule) {
  std::map<uint64_t, std::string> model;
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(7);
  for (int step = 0; step < 1500; ++step) {
    // Out of ten values, five add, three delete and two update. An empty model forces an add,
    // since there is nothing to pick.
    const int op = static_cast<int>(rng() % 10);
    if (op < 5 || model.empty()) {
      // Sizes start at 1 because an empty item gets no reference. About one add in ten may reach
      // 3000 bytes, so that blocks fill unevenly.
      const size_t n = 1 + rng() % (rng() % 10 == 0 ? 3000 : 200);
      const std::string s(n, static_cast<char>('a' + step % 26));
      const uint64_t r = Add(s);
      ASSERT_NE(r, 0u);
      // A new reference must not equal one that is still live, or two items would share a place.
      ASSERT_EQ(model.count(r), 0u);
      model[r] = s;
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      if (op < 8) {
        Delete(it->first);
        model.erase(it);
      } else {
        const std::string s(1 + rng() % 400, static_cast<char>('A' + step % 26));
        const uint8_t* piece = reinterpret_cast<const uint8_t*>(s.data());
        const uint32_t size = static_cast<uint32_t>(s.size());
        uint32_t out = 0;
        uint64_t r;
        {
          TkrBlockGuard block;
          uint16_t length;
          heap_->ItemAccess(t_.get(), true, it->first, length, block.Data, block.Releaser);
          r = heap_->ItemUpdate(t_.get(), block.Data, krHeapItemSegment(it->first), &piece, &size,
                                1, size, out, 0, 1, true);
        }
        ASSERT_NE(r, 0u);
        // The old key is erased before the new one is stored. An update in place returns the same
        // reference, and erasing afterwards would remove the fresh entry.
        model.erase(it);
        model[r] = s;
      }
    }
    if (step % 100 == 99) {
      Commit();
      // A failed ASSERT inside CheckMap only leaves CheckMap, so this wrapper is needed to stop
      // the test as well.
      ASSERT_NO_FATAL_FAILURE(CheckMap());
      for (const auto& [r, s] : model) ASSERT_EQ(Read(r), s);
    }
  }
}

TEST(HeapEngineRegistry, DescriptorsAreValidated) {
  TkrBaseHeapDescriptor descriptor(nullptr);
  EXPECT_EQ(CodeOf([&] { TkrBaseHeapEngine::ValidateHeapDescriptor(&descriptor); }), 10004);
  descriptor.AddBlockHeapDescriptor();
  EXPECT_EQ(CodeOf([&] { TkrBaseHeapEngine::ValidateHeapDescriptor(&descriptor); }), 0);
  descriptor.BlockHeapDescriptor()->SetBlockHeapEngineName("Nope");
  EXPECT_EQ(CodeOf([&] { TkrBaseHeapEngine::ValidateHeapDescriptor(&descriptor); }), 15503);
  descriptor.SetHeapEngineName("Nope");
  // Both engine names are unknown now and both give 15503, so only the text can show that the heap
  // engine's name is the one reported. That is why the exception is caught here and not reduced to
  // its code.
  try {
    TkrBaseHeapEngine::ValidateHeapDescriptor(&descriptor);
    FAIL();
  } catch (const EkrBaseHeapEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), 15503);
    EXPECT_NE(std::string(e.what()).find("Unknown Heap engine: \"Nope\""), std::string::npos);
  }
}

}  // namespace
