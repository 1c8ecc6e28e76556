/*
 * Checks a block heap that keeps numbered, variable-length segments inside one database block,
 * both through its calls and by reading the raw 16-bit words it leaves behind. Segments grow up
 * from the data start, while a directory of 2-byte entries grows down from the trailer towards
 * them; the free chunk lies between the two. THeapBlock owns the engine and the block image, and
 * collects the free-space reports the engine sends through its callback. The tests go from exact
 * layout to deletion, compaction and resizing, then to random operations compared with a model,
 * and end with damaged blocks and the lookup of an engine by name.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/storage/krseBlockHeapEngineNonfragmenting.h"
#include "tests/engine/storage/krsrStorageTestFixtures.h"

namespace {

using namespace kr;
using krtest::CodeOf;

// Reads a little-endian word, low byte first, at a byte offset in the block. Entry n of the
// directory sits at 4092 - 6 - 2n, so entry 1 is at 4084 and entry 2 at 4082; the chunk pointer
// lies just below the last entry.
uint16_t W16(const std::vector<uint8_t>& b, uint32_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// One block image of 4096 bytes, 4092 usable, with a block heap over it; the free-space
// reports are recorded.
struct THeapBlock {
  // The 0xEE fill makes bytes the engine must not touch recognizable: the reserved prefix and the
  // four bytes past the usable size. The callback keeps a raw pointer to this object, so a
  // THeapBlock must stay where it was built.
  explicit THeapBlock(uint16_t reserved = 16, uint32_t usable = 4092)
      : engine(rtl::MakeOwned<TkrNonfragmentingBlockHeapEngine>(nullptr, usable, reserved)),
        block(4096, 0xEE) {
    engine->SetFreeSpaceCallback(
        [](void* self, uint8_t*, uint16_t live, uint16_t loose, uint16_t chunk) {
          auto* t = static_cast<THeapBlock*>(self);
          t->reports.push_back({live, loose, chunk});
        },
        this);
    engine->FormatBlock(block.data());
  }
  uint8_t* Data() { return block.data(); }
  // Adds a segment of length bytes filled with fill; 0 when it did not fit.
  uint32_t Add(uint16_t length, uint8_t fill) {
    // Segment numbers start at 1, which leaves 0 free to mean that nothing was added.
    uint32_t nr = 0;
    uint8_t* p = engine->SegmentAdd(Data(), length, nr);
    if (!p) return 0;
    std::memset(p, fill, length);
    return nr;
  }
  std::string Get(uint32_t nr) {
    uint16_t length = 0;
    const uint8_t* p = engine->SegmentGet(Data(), nr, length);
    return std::string(reinterpret_cast<const char*>(p), length);
  }

  struct TReport {
    uint16_t live, loose, chunk;
  };
  rtl::Owned<TkrNonfragmentingBlockHeapEngine> engine;
  std::vector<uint8_t> block;
  std::vector<TReport> reports;
};

// Pins docs/formats/block-heap.md.
TEST(NonfragmentingBlockHeap, FormattedBlockAndFirstSegmentsHaveTheirLayout) {
  THeapBlock h;
  EXPECT_EQ(h.engine->DataStart, 20);
  EXPECT_EQ(h.engine->Capacity, 4060);
  // Prefix untouched, live count 0, chunk at 20 of 4060 bytes, chunk pointer at U - 8,
  // empty trailer.
  EXPECT_EQ(h.block[15], 0xEE);
  EXPECT_EQ(W16(h.block, 16), 0);
  // The chunk's size leaves out its own 2-byte size word: 20 + 2 + 4060 = 4082. The two bytes from
  // there to the chunk pointer at 4084 stay spare, so the pointer can move down when entry 1 takes
  // its place.
  EXPECT_EQ(W16(h.block, 20), 4060);
  EXPECT_EQ(W16(h.block, 4084), 20);
  for (uint32_t at : {4086u, 4088u, 4090u}) EXPECT_EQ(W16(h.block, at), 0) << at;
  EXPECT_EQ(h.block[4092], 0xEE);  // the block trailer is not the heap's
  EXPECT_EQ(h.engine->FreeSpace(h.Data()), 4060);

  // "abc": 2 + 3 bytes take 8; entry 1 takes the old chunk-pointer place, which moves down
  // 2 bytes into the chunk.
  ASSERT_EQ(h.Add(3, 'a'), 1u);
  EXPECT_EQ(W16(h.block, 16), 1);
  EXPECT_EQ(W16(h.block, 20), 3);
  EXPECT_EQ(W16(h.block, 4084), 20);  // entry 1
  EXPECT_EQ(W16(h.block, 4082), 28);  // chunk pointer
  // The segment takes 8 bytes and the moved pointer 2. The chunk now ends at 28 + 2 + 4050 = 4080,
  // again two bytes below its pointer.
  EXPECT_EQ(W16(h.block, 28), 4060 - 8 - 2);
  EXPECT_EQ(W16(h.block, 4090), 1);
  ASSERT_EQ(h.Add(4, 'b'), 2u);
  EXPECT_EQ(W16(h.block, 4082), 28);  // entry 2
  EXPECT_EQ(W16(h.block, 4080), 36);
  EXPECT_EQ(W16(h.block, 36), 4050 - 8 - 2);
  EXPECT_EQ(h.Get(1), "aaa");
  EXPECT_EQ(h.Get(2), "bbbb");
  ASSERT_FALSE(h.reports.empty());
  EXPECT_EQ(h.reports.back().live, 2);
  EXPECT_EQ(h.reports.back().chunk, 4040);

  THeapBlock owner8(24);
  // Eight more reserved bytes move the data start up by 8 and cost exactly 8 bytes of capacity.
  EXPECT_EQ(owner8.engine->DataStart, 28);
  EXPECT_EQ(owner8.engine->Capacity, 4052);
}

TEST(NonfragmentingBlockHeap, CapacityFillsAFreshBlock) {
  THeapBlock h;
  // One byte over: 4061 plus the length word needs 4063 bytes, but only 4062 lie between 20 and
  // the pointer's next place at 4082.
  EXPECT_EQ(h.Add(4061, 'x'), 0u);
  ASSERT_EQ(h.Add(4060, 'x'), 1u);
  EXPECT_EQ(W16(h.block, 4082), 0);  // no chunk left
  EXPECT_EQ(h.engine->FreeSpace(h.Data()), 0);
  EXPECT_EQ(h.Add(1, 'y'), 0u);
  EXPECT_EQ(h.Get(1), std::string(4060, 'x'));
  // Deleting it and adding again reuses the whole block.
  h.engine->SegmentDelete(h.Data(), 1);
  EXPECT_EQ(h.reports.back().live, 0);
  // The chunk is used up, so the room must come from the deleted segment. Number 1 comes back
  // because the reclaimed directory starts again.
  ASSERT_EQ(h.Add(4000, 'z'), 1u);
  EXPECT_EQ(h.Get(1), std::string(4000, 'z'));
}

TEST(NonfragmentingBlockHeap, DeletedEntriesAreReusedOnlyAfterCompaction) {
  THeapBlock h;
  ASSERT_EQ(h.Add(10, 'a'), 1u);
  ASSERT_EQ(h.Add(10, 'b'), 2u);
  ASSERT_EQ(h.Add(10, 'c'), 3u);
  h.engine->SegmentDelete(h.Data(), 2);
  EXPECT_EQ(W16(h.block, 4092 - 6), 12);  // loose free
  // Three adds took 12 bytes and a 2-byte entry each, leaving a chunk of 4060 - 42 = 4018.
  // FreeSpace is then 4018 + 12 - 8 = 4022, which is less than the plain sum of chunk and loose
  // bytes.
  EXPECT_EQ(h.engine->FreeSpace(h.Data()), W16(h.block, W16(h.block, 4092 - 8 - 6)) + 12 - 8);
  // The chunk still has room: a new entry.
  ASSERT_EQ(h.Add(10, 'd'), 4u);
  ASSERT_TRUE(h.engine->Compact(h.Data()));
  EXPECT_EQ(W16(h.block, 4092 - 4), 2);              // entry 2 is the first reusable
  // A reusable entry holds the number of the next reusable one times 4, plus the mark 2. Next
  // number 0 ends the list. Live entries hold offsets that are multiples of 4, so their two low
  // bits are 0.
  EXPECT_EQ(W16(h.block, 4092 - 6 - 4), 0 * 4 + 2);  // and the last
  EXPECT_EQ(W16(h.block, 4092 - 6), 0);
  ASSERT_EQ(h.Add(10, 'e'), 2u);
  EXPECT_EQ(h.Get(1), std::string(10, 'a'));
  EXPECT_EQ(h.Get(2), std::string(10, 'e'));
  EXPECT_EQ(h.Get(3), std::string(10, 'c'));
  EXPECT_EQ(h.Get(4), std::string(10, 'd'));
}

TEST(NonfragmentingBlockHeap, NextAndPriorVisitLiveSegmentsInDirectoryOrder) {
  THeapBlock h;
  for (uint8_t c = 'a'; c <= 'e'; ++c) h.Add(5, c);
  h.engine->SegmentDelete(h.Data(), 2);
  h.engine->SegmentDelete(h.Data(), 5);
  std::vector<uint32_t> forward, backward;
  uint16_t length = 0;
  // The number is both input and output: each call moves it to the next live segment. Starting at
  // 0 means before the first; the backward loop starts at 1000, well past the last entry.
  for (uint32_t nr = 0; h.engine->SegmentNext(h.Data(), nr, length);) forward.push_back(nr);
  for (uint32_t nr = 1000; h.engine->SegmentPrior(h.Data(), nr, length);) backward.push_back(nr);
  EXPECT_EQ(forward, (std::vector<uint32_t>{1, 3, 4}));
  EXPECT_EQ(backward, (std::vector<uint32_t>{4, 3, 1}));
}

TEST(NonfragmentingBlockHeap, DeletingEverythingAndCompactingFormatsAnew) {
  THeapBlock h;
  THeapBlock fresh;
  for (int i = 0; i < 20; ++i) h.Add(static_cast<uint16_t>(7 * i + 1), 'q');
  for (uint32_t nr = 1; nr <= 20; ++nr) h.engine->SegmentDelete(h.Data(), nr);
  ASSERT_TRUE(h.engine->Compact(h.Data()));
  // Compares all heap bytes, not just the bookkeeping words, so no leftover 'q' from a deleted
  // segment may survive.
  EXPECT_TRUE(std::equal(h.block.begin() + 16, h.block.begin() + 4092, fresh.block.begin() + 16));
}

TEST(NonfragmentingBlockHeap, BadNumbersAndDeletedSegmentsAreRefused) {
  THeapBlock h;
  h.Add(5, 'a');
  h.Add(5, 'b');
  h.Add(5, 'c');
  h.engine->SegmentDelete(h.Data(), 3);
  h.engine->Compact(h.Data());  // entry 3 dropped
  h.engine->SegmentDelete(h.Data(), 2);
  h.engine->Compact(h.Data());  // entry 2 dropped too
  h.Add(5, 'd');                // entry 2 again
  h.engine->SegmentDelete(h.Data(), 2);
  // Entry 2 is deleted but not yet compacted, so its number cannot be handed out again and the add
  // opens entry 3.
  ASSERT_EQ(h.Add(5, 'e'), 3u);
  h.engine->SegmentDelete(h.Data(), 3);
  h.Add(5, 'f');  // 4
  h.engine->Compact(h.Data());
  h.Add(5, 'g');  // reuses 2; 3 stays reusable
  uint16_t length;
  struct TCase {
    uint32_t nr;
    int32_t code;
  };
  // Three kinds of number that name no segment: 0 is below the range, 3 is on the reusable list,
  // and 5 lies past the four directory entries.
  for (const TCase& c : {TCase{0, 15492}, TCase{3, 15492}, TCase{5, 15492}}) {
    EXPECT_EQ(CodeOf([&] { h.engine->SegmentGet(h.Data(), c.nr, length); }), c.code) << c.nr;
    EXPECT_EQ(CodeOf([&] { h.engine->SegmentDelete(h.Data(), c.nr); }), c.code) << c.nr;
    EXPECT_EQ(CodeOf([&] { h.engine->SegmentResize(h.Data(), 9, c.nr); }), c.code) << c.nr;
  }
  h.engine->SegmentDelete(h.Data(), 4);
  try {
    // Until a compaction, a deleted entry is still told apart from a reusable one, hence 15493
    // here and not 15492.
    h.engine->SegmentDelete(h.Data(), 4);
    FAIL();
  } catch (const EkrNonfragmentingBlockHeapEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), 15493);
    EXPECT_NE(std::string(e.what()).find("segment already deleted (4)"), std::string::npos);
  }
  try {
    h.engine->SegmentGet(h.Data(), 4, length);
    FAIL();
  } catch (const EkrNonfragmentingBlockHeapEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), 15493);
    EXPECT_NE(std::string(e.what()).find("segment deleted (4)"), std::string::npos);
  }
  EXPECT_EQ(h.Get(2), "ggggg");
}

TEST(NonfragmentingBlockHeap, ResizeKeepsTheBytesWhereverTheSegmentGoes) {
  THeapBlock h;
  ASSERT_EQ(h.Add(6, 'a'), 1u);
  ASSERT_EQ(h.Add(6, 'b'), 2u);
  const uint16_t at2 = W16(h.block, 4092 - 6 - 4);
  // Shrinking and growing within the same 4-byte units stays in place.
  uint8_t* p = h.engine->SegmentResize(h.Data(), 5, 2);
  // Both lengths need 8 bytes with the length word, since 5 + 2 is rounded up to 8. The returned
  // pointer is the segment's offset plus 2, past that word.
  EXPECT_EQ(p, h.Data() + at2 + 2);
  EXPECT_EQ(h.Get(2), "bbbbb");
  p = h.engine->SegmentResize(h.Data(), 6, 2);
  EXPECT_EQ(p, h.Data() + at2 + 2);
  // Segment 2 is followed by the chunk: it grows into it.
  p = h.engine->SegmentResize(h.Data(), 100, 2);
  EXPECT_EQ(p, h.Data() + at2 + 2);
  // Only the 94 new bytes are filled. The sixth 'b' was never rewritten after the shrink to 5, so
  // the next check also shows that shrinking in place leaves it alone.
  std::memset(p + 6, 'B', 94);
  EXPECT_EQ(h.Get(2), std::string(6, 'b') + std::string(94, 'B'));
  // Segment 1 is not: it moves into the chunk and its old place becomes loose.
  p = h.engine->SegmentResize(h.Data(), 50, 1);
  EXPECT_NE(p, h.Data() + 22);
  EXPECT_EQ(W16(h.block, 4092 - 6), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 6), "aaaaaa");
  // Filling the chunk, then growing segment 2 by more than the chunk needs compaction.
  const uint16_t rest = W16(h.block, W16(h.block, 4092 - 8 - 4));
  // The segment's length word takes the other 2 bytes of the chunk's size.
  ASSERT_NE(h.Add(rest - 2, 'c'), 0u);
  const uint16_t free = h.engine->FreeSpace(h.Data());
  p = h.engine->SegmentResize(h.Data(), static_cast<uint16_t>(100 + free), 2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 100),
            std::string(6, 'b') + std::string(94, 'B'));
  EXPECT_EQ(h.Get(1).substr(0, 6), "aaaaaa");
  // Too long: nothing changes.
  const std::vector<uint8_t> before = h.block;
  // A refused resize must not even compact: the whole image is compared, and segment 1 stays valid
  // where it was.
  EXPECT_EQ(h.engine->SegmentResize(h.Data(), 4060, 1), nullptr);
  EXPECT_EQ(h.block, before);
}

// Random operations against a model; checks the contents, that every report adds up to
// FreeSpace, and that a segment the free space promises always fits.
TEST(NonfragmentingBlockHeap, RandomOperationsKeepEverySegmentIntact) {
  for (uint16_t reserved : {16, 24}) {
    THeapBlock h(reserved);
    std::map<uint32_t, std::string> model;
    // The fixed seed makes a failing step repeatable.
    std::mt19937 rng(reserved);
    for (int step = 0; step < 4000; ++step) {
      const int op = static_cast<int>(rng() % 10);
      if (op < 4 || model.empty()) {
        const uint16_t length = static_cast<uint16_t>(rng() % (rng() % 8 == 0 ? 1500 : 120));
        const uint16_t free = h.engine->FreeSpace(h.Data());
        const char fill = static_cast<char>('A' + step % 26);
        const uint32_t nr = h.Add(length, static_cast<uint8_t>(fill));
        // Checked in one direction only: a length within FreeSpace must fit, while a longer one
        // may be refused and then leaves the model as it was.
        if (length <= free) {
          ASSERT_NE(nr, 0u) << step;
        }
        if (nr) {
          ASSERT_EQ(model.count(nr), 0u);
          model[nr] = std::string(length, fill);
        }
      } else {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        if (op < 7) {
          h.engine->SegmentDelete(h.Data(), it->first);
          model.erase(it);
        } else if (op < 9) {
          const uint16_t length = static_cast<uint16_t>(rng() % 300);
          if (uint8_t* p = h.engine->SegmentResize(h.Data(), length, it->first)) {
            std::string& s = it->second;
            // Bytes gained by growing have no promised content, so the test writes them itself.
            // This needs the old size and must come before the model string is resized.
            if (length > s.size()) std::memset(p + s.size(), '+', length - s.size());
            s.resize(length, '+');
          }
        } else {
          ASSERT_TRUE(h.engine->Compact(h.Data()));
        }
      }
      const auto& r = h.reports.back();
      // The reported loose figure is the one FreeSpace counts, which can be smaller than the loose
      // word stored in the trailer.
      ASSERT_EQ(r.loose + r.chunk, h.engine->FreeSpace(h.Data()));
      ASSERT_EQ(r.live, model.size());
      // Contents are compared at every 50th step, so the step in a failure message is where damage
      // was noticed; it may have happened up to 49 steps earlier.
      if (step % 50 == 0) {
        for (const auto& [nr, s] : model) ASSERT_EQ(h.Get(nr), s) << step;
      }
    }
  }
}

TEST(NonfragmentingBlockHeap, DamagedBlocksAreReportedNotTrusted) {
  struct TCase {
    const char* what;
    uint32_t at;
    uint16_t value;
  };
  // Each case spoils one word of a block with segments at 20 and 28 and the chunk at 36. For
  // example, entry 1 set to 4088 points into the trailer, first reusable 40 exceeds the two
  // entries, and 23 is offset 20 with both mark bits set.
  const TCase cases[] = {
      {"directory count", 4090, 0xFFFF}, {"chunk pointer", 4080, 4090},
      {"chunk size", 36, 0xF000},        {"segment offset", 4084, 4088},
      {"segment length", 20, 0xFF00},    {"loose free", 4086, 0x9000},
      {"first reusable", 4088, 40},      {"entry mark", 4084, 23},
  };
  for (const TCase& c : cases) {
    THeapBlock h;
    h.Add(3, 'a');
    h.Add(4, 'b');
    h.block[c.at] = static_cast<uint8_t>(c.value);
    h.block[c.at + 1] = static_cast<uint8_t>(c.value >> 8);
    uint16_t length;
    uint32_t nr = 0;
    // Different calls read different words, so the four run in sequence and the first to throw
    // supplies the code.
    const int32_t code = CodeOf([&] {
      h.engine->SegmentGet(h.Data(), 1, length);
      h.engine->SegmentAdd(h.Data(), 10, nr);
      h.engine->SegmentNext(h.Data(), nr, length);
      h.engine->Compact(h.Data());
    });
    EXPECT_EQ(code, 8962) << c.what;
  }
}

TEST(BlockHeapEngineRegistry, DescriptorNamesTheEngine) {
  TkrBaseBlockHeapDescriptor descriptor(nullptr);
  // No engine name has been set, so this also pins the default engine. A null descriptor yields no
  // engine instead of an error.
  auto engine = TkrBaseBlockHeapEngine::CreateForDescriptor(&descriptor, 4092, 16);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->ClassName(), "TkrNonfragmentingBlockHeapEngine");
  EXPECT_EQ(TkrBaseBlockHeapEngine::CreateForDescriptor(nullptr, 4092, 16), nullptr);
  descriptor.SetBlockHeapEngineName("Other");
  try {
    TkrBaseBlockHeapEngine::ValidateBlockHeapDescriptor(&descriptor);
    FAIL();
  } catch (const EkrBaseBlockHeapEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), 15503);
    EXPECT_NE(std::string(e.what()).find("Unknown BlockHeap engine: \"Other\""), std::string::npos);
  }
}

}  // namespace
