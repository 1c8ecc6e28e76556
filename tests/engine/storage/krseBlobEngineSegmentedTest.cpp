#include "engine/storage/krseBlobEngineSegmented.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

#include "engine/storage/krseHeapEngineCached.h"
#include "engine/storage/krsrSubEngineBase.h"
#include "tests/engine/storage/krsrBlobTestFixtures.h"

namespace {

using namespace kr;
using namespace krtest;

// The heap's capacity with 4092 usable bytes: 4092 - 20 - 12. One item holds at most
// this many bytes, a data segment or root one fewer BLOB bytes.
constexpr uint32_t kCapacity = 4060;
constexpr uint32_t kOneBlock = kCapacity - 1;
constexpr uint32_t kSectionOffset = 1024;  // the first section of the test header

// The message of the engine exception f raises.
template <class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const EkrBaseException& e) {
    return e.Message();
  }
  return "no exception";
}
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

uint64_t Ref(uint32_t block, uint32_t segment) {
  return krHeapItemRef(block, segment);
}

class SegmentedBlobTest : public TBlobEngineTest {
 protected:
  void SetUp() override {
    table_ = std::make_unique<TBlobTable>(*bm_, folder_.File("t.dat"), krDefaultEngineName);
    auto* blob = dynamic_cast<TkrHeapBlobDescriptor*>(table_->Blob);
    ASSERT_NE(blob, nullptr);
    TkrBaseHeapDescriptor* heap = blob->AddHeapDescriptor();
    heap->SetID(6);
    heap->AddBlockHeapDescriptor()->SetID(7);
    auto t = NewTransaction(*bm_);
    engine_ = &table_->CreateEngine(t.get());
    t->Commit();
    t_ = NewTransaction(*bm_);
  }

  // A copy of an item's bytes.
  std::string Item(uint64_t ref) {
    TkrBlockGuard g;
    uint16_t length = 0;
    const uint8_t* p = Heap().ItemAccess(t_.get(), false, ref, length, g.Data, g.Releaser);
    return std::string(reinterpret_cast<const char*>(p), length);
  }
  // Overwrites bytes of an item.
  void PatchItem(uint64_t ref, uint32_t offset, const std::string& bytes) {
    TkrBlockGuard g;
    uint16_t length = 0;
    uint8_t* p = Heap().ItemAccess(t_.get(), true, ref, length, g.Data, g.Releaser);
    ASSERT_LE(offset + bytes.size(), length);
    std::memcpy(p + offset, bytes.data(), bytes.size());
  }
  TkrBaseHeapEngine& Heap() { return *Engine().HeapEngine; }
  TkrSegmentedBlobEngine& Engine() { return static_cast<TkrSegmentedBlobEngine&>(*engine_); }
  // Blocks the file has handed out and not taken back.
  uint32_t BlocksHeld() { return table_->BlocksInUse(t_.get()) - table_->FreedBlocks(t_.get()); }
};

std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Pins docs/formats/segmented-blobs.md.
TEST_F(SegmentedBlobTest, RootItemsGoldenBytes) {
  const TkrBlobNr nr = NewBlob();
  // The first item of the heap: segment 1 of data block 1; the map is block 2, and the
  // header section holds it.
  ASSERT_EQ(nr, Ref(1, 1));
  EXPECT_EQ(GetDWord(table_->Block(t_.get(), 0).data() + kSectionOffset), 2u);
  const std::vector<uint8_t> block = table_->Block(t_.get(), 1);
  EXPECT_EQ(0, std::memcmp(block.data(), "KRHD\x01\0\0\0", 8));
  // The live count at 16, the segment's length at 20 and its bytes.
  const std::string inBlock(reinterpret_cast<const char*>(&block[16]), 4 + 2 + 13);
  EXPECT_EQ(inBlock, Bytes({1, 0, 0, 0, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(LengthOf(nr), 0u);

  engine_->BlobWrite(t_.get(), 0, nr, 5, "Hello");
  EXPECT_EQ(Item(nr), Bytes({3, 'H', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0, 0, 5}));
  engine_->BlobWrite(t_.get(), 5, nr, 7, " world!");
  EXPECT_EQ(Item(nr), "\x04Hello world!");
  EXPECT_EQ(LengthOf(nr), 12u);
  engine_->BlobWrite(t_.get(), 12, nr, 3, "!!!");
  EXPECT_EQ(Item(nr), "\x04Hello world!!!!");
  engine_->BlobTruncate(t_.get(), 4, nr);
  EXPECT_EQ(Item(nr), Bytes({3, 'H', 'e', 'l', 'l', 0, 0, 0, 0, 0, 0, 0, 4}));
  engine_->BlobTruncate(t_.get(), 0, nr);
  EXPECT_EQ(Item(nr), std::string(13, '\0'));

  TkrBlobNr file = 0, link = 0;
  engine_->FileBlobCreate(t_.get(), "a.txt", file);
  EXPECT_EQ(Item(file), Bytes({1, 'a', '.', 't', 'x', 't', 0, 0, 0, 0, 0, 0, 0}));
  engine_->FileBlobCreate(t_.get(), "a-longer-name.txt", file);
  EXPECT_EQ(Item(file),
            "\x01"
            "a-longer-name.txt");
  engine_->LinkBlobCreate(t_.get(), "Orders", Ref(2, 3), link);
  EXPECT_EQ(Item(link), Bytes({2, 3, 0, 0, 0, 2, 0, 0, 0, 'O', 'r', 'd', 'e', 'r', 's'}));
}

// Pins docs/formats/segmented-blobs.md.
TEST_F(SegmentedBlobTest, ALongBlobBecomesAListOfSegments) {
  const TkrBlobNr nr = NewBlob();
  const std::string content = Pattern(5000);
  engine_->BlobWrite(t_.get(), 0, nr, 5000, content.data());
  // A segment as long as a block takes (a new block 3: the root's block holds less), the
  // rest in the root's block, and the root lists both with their end offsets.
  EXPECT_EQ(Item(nr), Bytes({5, 1, 0, 0, 0, 3, 0, 0, 0,    0xDB, 0x0F, 0, 0,  //
                             2, 0, 0, 0, 1, 0, 0, 0, 0x88, 0x13, 0,    0}));
  EXPECT_EQ(Item(Ref(3, 1)), "\x04" + content.substr(0, kOneBlock));
  EXPECT_EQ(Item(Ref(1, 2)), "\x04" + content.substr(kOneBlock));
  EXPECT_EQ(LengthOf(nr), 5000u);
  EXPECT_EQ(All(nr), content);
  // Ranges within a segment, across the two and past the end.
  for (auto [offset, length] : {std::pair{0u, 1u}, {4050u, 20u}, {4059u, 941u}, {4990u, 100u}}) {
    SCOPED_TRACE(offset);
    const TReadResult r = ReadBlob(*engine_, t_.get(), nr, offset, length);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.bytes, content.substr(offset, length));
  }
  EXPECT_EQ(ReadBlob(*engine_, t_.get(), nr, 5000, 10).bytes, "");
}

// A BLOB created with its bytes has the root (and the bytes) a create and a write at 0
// leave, each length in a heap of its own; only a BLOB of a block's bytes differs: it is
// one item in a block of its own, where the write, growing the root in the root's block,
// makes it a list of segments.
TEST_F(SegmentedBlobTest, CreatingWithTheBytesLeavesTheRootOfACreateAndAWrite) {
  const struct {
    uint32_t length;
    bool oneItem;  // a data root in a block of its own
  } cases[] = {{0, false},   {1, false},    {11, false},       {12, false},
               {13, false},  {1000, false}, {kOneBlock, true}, {kOneBlock + 1, false},
               {9000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string content = Pattern(c.length, 3);
    TkrBlobNr made = 0;
    engine_->BlobCreateWith(t_.get(), content.data(), c.length, made);
    const std::string root = Item(made);
    EXPECT_EQ(LengthOf(made), c.length);
    EXPECT_EQ(All(made), content);
    // The same BLOB made by a create and a write, in a heap as empty as the first was.
    engine_->TransactionDone(t_.get());
    t_->Rollback();
    t_ = NewTransaction(*bm_);
    const TkrBlobNr twin = NewBlob(content);
    if (c.oneItem) {
      EXPECT_EQ(made, Ref(1, 1));
      EXPECT_EQ(root, "\x04" + content);
      EXPECT_EQ(Item(twin)[0], krsgKindList);
    } else {
      EXPECT_EQ(twin, made);
      EXPECT_EQ(Item(twin), root);
    }
    EXPECT_EQ(All(twin), content);
    engine_->TransactionDone(t_.get());
    t_->Rollback();
    t_ = NewTransaction(*bm_);
  }
}

// Its single item goes where all of it fits: a block with less room than the item keeps
// its room, where a create and a write split the bytes over segments.
TEST_F(SegmentedBlobTest, CreatingWithTheBytesPlacesTheWholeItem) {
  // Block 1 (the map is block 2) with some 500 bytes left.
  const std::string firstContent = Pattern(kCapacity - 2 - 500 - 2);
  const TkrBlobNr first = NewBlob(firstContent);
  ASSERT_EQ(krHeapItemBlock(first), 1u);
  engine_->TransactionDone(t_.get());
  t_->Commit();
  t_ = NewTransaction(*bm_);
  const std::string content = Pattern(1000, 9);
  // A create and a write put the root in block 1 and its bytes in segments.
  const TkrBlobNr twin = NewBlob(content);
  EXPECT_EQ(krHeapItemBlock(twin), 1u);
  EXPECT_EQ(Item(twin)[0], krsgKindList);
  EXPECT_EQ(All(twin), content);
  engine_->TransactionDone(t_.get());
  t_->Rollback();
  t_ = NewTransaction(*bm_);

  TkrBlobNr nr = 0;
  engine_->BlobCreateWith(t_.get(), content.data(), 1000, nr);
  EXPECT_EQ(nr, Ref(3, 1));
  EXPECT_EQ(Item(nr), "\x04" + content);
  EXPECT_EQ(All(nr), content);
  EXPECT_EQ(All(first), firstContent);
}

TEST_F(SegmentedBlobTest, TruncatingBringsShortBlobsBackIntoTheRoot) {
  const std::string content = Pattern(9000);
  struct Case {
    uint32_t newLength;
    uint8_t rootKind;
  };
  const Case cases[] = {{4500, krsgKindList}, {4000, krsgKindData}, {100, krsgKindData},
                        {11, krsgKindShort},  {1, krsgKindShort},   {0, krsgKindEmpty}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newLength);
    const uint32_t held = BlocksHeld();
    const TkrBlobNr nr = NewBlob(content);
    ASSERT_EQ(uint8_t(Item(nr)[0]), krsgKindList);
    engine_->BlobTruncate(t_.get(), c.newLength, nr);
    const std::string root = Item(nr);
    EXPECT_EQ(uint8_t(root[0]), c.rootKind);
    EXPECT_EQ(LengthOf(nr), c.newLength);
    EXPECT_EQ(All(nr), content.substr(0, c.newLength));
    if (c.rootKind == krsgKindShort) {
      EXPECT_EQ(uint8_t(root[12]), c.newLength);
    }
    if (c.rootKind != krsgKindList) {
      EXPECT_EQ(root.size(), std::max(c.newLength + 1, 13u));
    }
    // The BLOB grows again from there, under the same number.
    engine_->BlobWrite(t_.get(), c.newLength, nr, 9000 - c.newLength, content.data() + c.newLength);
    EXPECT_EQ(All(nr), content);
    engine_->BlobDelete(t_.get(), nr);
    EXPECT_EQ(BlocksHeld(), held);
  }
}

TEST_F(SegmentedBlobTest, FreeDeletesOnlyEmptyBlobsAndDeleteReturnsEveryBlock) {
  const uint32_t held = BlocksHeld();
  const TkrBlobNr kept = NewBlob("kept");
  const TkrBlobNr big = NewBlob(Pattern(3 * 1024 * 1024));
  const TkrBlobNr small = NewBlob(Pattern(100));
  EXPECT_FALSE(engine_->BlobFree(t_.get(), big));
  engine_->BlobTruncate(t_.get(), 0, big);
  EXPECT_EQ(Item(big), std::string(13, '\0'));
  EXPECT_TRUE(engine_->BlobFree(t_.get(), big));
  EXPECT_EQ(CodeOf([&] { LengthOf(big); }), 15493);  // its segment is gone
  engine_->BlobDelete(t_.get(), small);
  EXPECT_EQ(All(kept), "kept");
  engine_->BlobDelete(t_.get(), kept);
  // The data blocks and the map block are back in the file.
  EXPECT_EQ(BlocksHeld(), held);
  EXPECT_EQ(GetDWord(table_->Block(t_.get(), 0).data() + kSectionOffset), 0u);
}

// Random writes (also across and past the end) and truncates, read back against a model.
TEST_F(SegmentedBlobTest, RandomWritesAndTruncatesReadBackAsTheModel) {
  std::mt19937 random(20240611);
  const auto below = [&](uint64_t n) { return n == 0 ? 0 : uint32_t(random() % n); };
  const auto bytes = [&](uint32_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = char(random());
    return s;
  };
  const uint32_t held = BlocksHeld();
  for (uint32_t size : {0u, 1u, kOneBlock - 1, kOneBlock, kOneBlock + 1, 10u << 20}) {
    SCOPED_TRACE(size);
    std::string model = bytes(size);
    const TkrBlobNr nr = NewBlob(model);
    ASSERT_EQ(LengthOf(nr), size);
    ASSERT_EQ(All(nr), model);
    const bool large = size > (1u << 20);
    for (int step = 0; step < (large ? 40 : 300); ++step) {
      const uint32_t length = uint32_t(model.size());
      switch (below(8)) {
        case 0:
        case 1: {  // overwrite inside
          const uint32_t offset = below(length + 1);
          const std::string data = bytes(below(std::min<uint32_t>(length - offset, 9000) + 1));
          engine_->BlobWrite(t_.get(), offset, nr, uint32_t(data.size()), data.data());
          model.replace(offset, data.size(), data);
          break;
        }
        case 2:
        case 3: {  // from inside or at the end to beyond it
          const uint32_t offset = length - below(std::min<uint32_t>(length, 5000) + 1);
          const std::string data = bytes(1 + below(below(3) == 0 ? 3 * kCapacity : 300));
          engine_->BlobWrite(t_.get(), offset, nr, uint32_t(data.size()), data.data());
          model.replace(offset, data.size(), data);
          break;
        }
        case 4: {  // cut a little or a lot
          const uint32_t newLength = below(4) == 0
                                         ? below(length + 1)
                                         : length - below(std::min<uint32_t>(length, 300) + 1);
          engine_->BlobTruncate(t_.get(), newLength, nr);
          model.resize(newLength);
          break;
        }
        default: {  // read a range, also running past the end
          const uint32_t offset = below(length + 2);
          const uint32_t count = below(2 * kCapacity);
          const TReadResult r = ReadBlob(*engine_, t_.get(), nr, offset, count);
          ASSERT_EQ(r.code, 0);
          ASSERT_EQ(r.bytes, offset < length ? model.substr(offset, count) : "") << step;
        }
      }
      ASSERT_EQ(LengthOf(nr), model.size()) << step;
    }
    ASSERT_EQ(All(nr), model);
    engine_->BlobDelete(t_.get(), nr);
    EXPECT_EQ(BlocksHeld(), held);
  }
}

// Appends hand what the last segment cannot take up the tree: lists fill, new lists join
// them, and the tree grows levels at its root.
TEST_F(SegmentedBlobTest, AppendsGrowTheTreeAtItsEnd) {
  const uint32_t held = BlocksHeld();
  std::string models[2];
  const TkrBlobNr blobs[2] = {NewBlob(), NewBlob()};
  for (uint32_t round = 0; models[0].size() < (3u << 20); ++round) {
    for (int i = 0; i < 2; ++i) {
      const std::string piece = Pattern(i == 0 ? 1500 : 700, uint8_t(round));
      engine_->BlobWrite(t_.get(), uint32_t(models[i].size()), blobs[i], uint32_t(piece.size()),
                         piece.data());
      models[i] += piece;
    }
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(All(blobs[i]), models[i]);
  // The longer BLOB's root leads to lists of lists.
  const std::string root = Item(blobs[0]);
  ASSERT_EQ(uint8_t(root[0]), krsgKindList);
  const std::string top = Item(GetQWord(reinterpret_cast<const uint8_t*>(root.data()) + krsgLinks));
  ASSERT_EQ(uint8_t(top[0]), krsgKindList);
  EXPECT_EQ(uint8_t(Item(GetQWord(reinterpret_cast<const uint8_t*>(top.data()) + krsgLinks))[0]),
            krsgKindList);
  // The blocks are used well: hardly more than the bytes need.
  const uint32_t needed = uint32_t((models[0].size() + models[1].size()) / kOneBlock + 1);
  EXPECT_LT(BlocksHeld() - held, needed + needed / 20);
  // Cutting back into the middle and appending again.
  for (int i = 0; i < 2; ++i) {
    engine_->BlobTruncate(t_.get(), uint32_t(models[i].size() / 3), blobs[i]);
    models[i].resize(models[i].size() / 3);
    const std::string piece = Pattern(50000, 9);
    engine_->BlobWrite(t_.get(), uint32_t(models[i].size()), blobs[i], uint32_t(piece.size()),
                       piece.data());
    models[i] += piece;
    EXPECT_EQ(All(blobs[i]), models[i]);
    engine_->BlobDelete(t_.get(), blobs[i]);
  }
  EXPECT_EQ(BlocksHeld(), held);
}

TEST_F(SegmentedBlobTest, ManyBlobsShareTheHeapBlocks) {
  std::vector<std::pair<TkrBlobNr, std::string>> blobs;
  for (uint32_t i = 0; i < 200; ++i) {
    const std::string content = Pattern(i * 97 % 9000, uint8_t(i));
    blobs.emplace_back(NewBlob(), "");
    // Written in pieces, so that the BLOBs interleave in the blocks.
    for (uint32_t at = 0; at < content.size(); at += 700) {
      const std::string piece = content.substr(at, 700);
      engine_->BlobWrite(t_.get(), at, blobs.back().first, uint32_t(piece.size()), piece.data());
    }
    blobs.back().second = content;
  }
  for (const auto& [nr, content] : blobs) ASSERT_EQ(All(nr), content);
  // Fewer blocks than one per BLOB would take.
  EXPECT_LT(BlocksHeld(), 450u);
}

TEST_F(SegmentedBlobTest, BlobsLastAcrossCommitAndReopen) {
  const std::string content = Pattern(20000);
  const TkrBlobNr nr = NewBlob(content);
  const TkrBlobNr shortOne = NewBlob("short");
  engine_->TransactionDone(t_.get());
  t_->Commit();
  // A rolled-back change leaves the BLOB as it was.
  t_ = NewTransaction(*bm_);
  engine_->BlobTruncate(t_.get(), 10, nr);
  engine_->BlobWrite(t_.get(), 0, shortOne, 7, "changed");
  engine_->TransactionDone(t_.get());
  t_->Rollback();
  // An engine made without a transaction finds the section.
  table_->Engine.reset();
  engine_ = &table_->CreateEngine(nullptr);
  t_ = NewTransaction(*bm_);
  EXPECT_EQ(All(nr), content);
  EXPECT_EQ(All(shortOne), "short");
  engine_->BlobWrite(t_.get(), 20000, nr, 5, "12345");
  EXPECT_EQ(All(nr), content + "12345");
}

TEST_F(SegmentedBlobTest, FileAndLinkBlobs) {
  {
    std::ofstream out(folder_.File("ext.bin"), std::ios::binary);
    out << "external contents";
  }
  TkrBlobNr file = 0, link = 0;
  engine_->FileBlobCreate(t_.get(), "ext.bin", file);
  EXPECT_EQ(LengthOf(file), 17u);
  EXPECT_EQ(ReadBlob(*engine_, t_.get(), file, 9, 100).bytes, "contents");
  std::string name, table;
  TkrBlobNr target = 1;
  EXPECT_TRUE(engine_->BlobGetFileName(t_.get(), name, file));
  EXPECT_EQ(name, "ext.bin");
  EXPECT_FALSE(engine_->BlobGetLink(t_.get(), table, file, target));
  EXPECT_EQ(target, 0u);

  engine_->LinkBlobCreate(t_.get(), "Or", 0x1234567890ULL, link);
  TkrLinkedBlobReadEvent onRead{&table, [](void* d, std::string_view tableName, uint32_t offset,
                                           TkrBlobNr target, uint32_t length, rtl::TStream& s) {
                                  *static_cast<std::string*>(d) = std::string(tableName);
                                  EXPECT_EQ(target, 0x1234567890ULL);
                                  EXPECT_EQ(offset, 3u);
                                  EXPECT_EQ(length, 9u);
                                  s.WriteBuffer("linked", 6);
                                  return 0;
                                }};
  EXPECT_EQ(ReadBlob(*engine_, t_.get(), link, 3, 9, onRead).bytes, "linked");
  EXPECT_EQ(table, "Or");
  uint32_t length = 0;
  EXPECT_EQ(engine_->BlobGetLength(t_.get(), length, link, {}), 12289);
  EXPECT_TRUE(engine_->BlobGetLink(t_.get(), table, link, target));
  EXPECT_EQ(target, 0x1234567890ULL);
  EXPECT_FALSE(engine_->BlobGetFileName(t_.get(), name, link));

  for (TkrBlobNr nr : {file, link}) {
    EXPECT_EQ(CodeOf([&] { engine_->BlobWrite(t_.get(), 0, nr, 1, "x"); }), 10502);
    EXPECT_EQ(CodeOf([&] { engine_->BlobTruncate(t_.get(), 1, nr); }), 10502);
    EXPECT_FALSE(engine_->BlobFree(t_.get(), nr));
    // Truncated to 0 it is an empty BLOB under the same number (the short link root grows).
    engine_->BlobTruncate(t_.get(), 0, nr);
    EXPECT_EQ(Item(nr), std::string(13, '\0'));
    engine_->BlobWrite(t_.get(), 0, nr, 3, "abc");
    EXPECT_EQ(All(nr), "abc");
  }
  // A missing file is a result; a name longer than an item is refused.
  engine_->FileBlobCreate(t_.get(), "missing.bin", file);
  EXPECT_EQ(engine_->BlobGetLength(t_.get(), length, file, {}), 15440);
  EXPECT_EQ(CodeOf([&] { engine_->FileBlobCreate(t_.get(), std::string(kCapacity, 'n'), file); }),
            15490);
}

TEST_F(SegmentedBlobTest, BadOffsetsAndLengthsAreRefused) {
  const TkrBlobNr nr = NewBlob("0123456789");
  const TkrBlobNr big = NewBlob(Pattern(5000));
  struct Case {
    const char* what;
    std::function<void()> call;
    int32_t code;
  };
  const Case cases[] = {
      {"offset beyond the length", [&] { engine_->BlobWrite(t_.get(), 11, nr, 1, "x"); }, 9998},
      {"offset beyond a list's length", [&] { engine_->BlobWrite(t_.get(), 5001, big, 1, "x"); },
       9998},
      {"beyond 4 GiB", [&] { engine_->BlobWrite(t_.get(), 10, nr, 0xFFFFFFF6, "x"); }, 15490},
      {"truncate beyond the length", [&] { engine_->BlobTruncate(t_.get(), 11, nr); }, 10029},
      {"no item", [&] { LengthOf(Ref(1, 99)); }, 15492},
      {"block beyond the file", [&] { LengthOf(Ref(99, 1)); }, 15409},
      {"number 0", [&] { LengthOf(0); }, 15409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CodeOf(c.call), c.code);
  }
  EXPECT_EQ(All(nr), "0123456789");
  try {
    engine_->BlobTruncate(t_.get(), 11, nr);
    ADD_FAILURE() << "no exception";
  } catch (const EkrSegmentedBlobEngineException& e) {
    EXPECT_NE(e.Message().find("Truncate length is greater than length of BLOB [" +
                               table_->File->FileName + ", (4294967297), offset 11, length 10]"),
              std::string::npos)
        << e.Message();
  }
  // Nothing written and an equal length change nothing.
  engine_->BlobWrite(t_.get(), 10, nr, 0, "");
  engine_->BlobTruncate(t_.get(), 10, nr);
  EXPECT_EQ(All(nr), "0123456789");
}

TEST_F(SegmentedBlobTest, CorruptTreesAreReportedNotFollowed) {
  const std::string content = Pattern(5000);
  // Root: list of (3,1) ending at 4059 and (1,2) ending at 5000 (see the golden test).
  struct Case {
    const char* what;
    uint32_t itemBlock, itemSegment;  // 0: the root
    uint32_t offset;
    std::string bytes;
    int32_t code;
  };
  const auto u32 = [](uint32_t v) {
    std::string s(4, '\0');
    PutDWord(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
  };
  const Case cases[] = {
      {"a root that lists itself", 0, 0, 1, u32(1) + u32(1), 11896},
      {"end offsets that descend", 0, 0, 9, u32(5001), 11896},
      {"a segment shorter than its range", 0, 0, 9, u32(4000), 11896},
      {"a child of another kind", 3, 1, 0, "\x03", 11896},
      {"a kind that does not exist", 0, 0, 0, "\x09", 11896},
      {"a child beyond the file", 0, 0, 5, u32(999), 15409},
      {"a child in the map block", 0, 0, 5, u32(2), 15416},
  };
  const std::function<void(TkrBlobNr)> calls[] = {
      [&](TkrBlobNr nr) {
        const TReadResult r = ReadBlob(*engine_, t_.get(), nr, 0, 5000);
        if (r.code) throw EkrSegmentedBlobEngineException(r.code);
      },
      [&](TkrBlobNr nr) { engine_->BlobWrite(t_.get(), 4000, nr, 2000, content.data()); },
      [&](TkrBlobNr nr) { engine_->BlobTruncate(t_.get(), 10, nr); },
      [&](TkrBlobNr nr) { engine_->BlobDelete(t_.get(), nr); },
  };
  for (const Case& c : cases) {
    for (size_t call = 0; call < std::size(calls); ++call) {
      SCOPED_TRACE(testing::Message() << c.what << ", call " << call);
      t_ = NewTransaction(*bm_);
      const TkrBlobNr nr = NewBlob(content);
      ASSERT_EQ(nr, Ref(1, 1));
      PatchItem(c.itemBlock ? Ref(c.itemBlock, c.itemSegment) : nr, c.offset, c.bytes);
      EXPECT_EQ(CodeOf([&] { calls[call](nr); }), c.code);
      engine_->TransactionDone(t_.get());
      t_->Rollback();
    }
  }
}

// Random damage to the items of a tree with nested lists: every operation ends with the
// right bytes or an engine error, never an overrun, a failed assertion or a loop.
TEST_F(SegmentedBlobTest, DamagedTreesGiveEngineErrors) {
  const std::string content = Pattern(1500000);
  const TkrBlobNr nr = NewBlob(content);
  // The items of the tree, lists first.
  std::vector<uint64_t> lists{nr}, segments;
  for (size_t i = 0; i < lists.size(); ++i) {
    const std::string item = Item(lists[i]);
    for (size_t at = krsgLinks; at + krsgLinkSize <= item.size(); at += krsgLinkSize) {
      const uint64_t child = GetQWord(reinterpret_cast<const uint8_t*>(item.data()) + at);
      (uint8_t(Item(child)[0]) == krsgKindList ? lists : segments).push_back(child);
    }
  }
  ASSERT_GT(lists.size(), 1u);
  engine_->TransactionDone(t_.get());
  t_->Commit();

  std::mt19937 random(7);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    t_ = NewTransaction(*bm_);
    const std::vector<uint64_t>& items = random() % 4 ? lists : segments;
    const uint64_t ref = items[random() % items.size()];
    const std::string item = Item(ref);
    const uint32_t at = uint32_t(random() % std::min<size_t>(item.size(), 40));
    PatchItem(ref, at, std::string(1, char(random() % 3 ? random() : item[at] ^ 1)));
    std::string read;
    const int32_t code = CodeOf([&] {
      rtl::TMemoryStream stream;
      stream.SetCapacity(content.size());
      const int32_t result = engine_->BlobRead(t_.get(), 0, nr, 0xFFFFFFFF, {}, stream);
      if (result) throw EkrSegmentedBlobEngineException(result);
      read.assign(static_cast<const char*>(stream.Memory()), size_t(stream.Size()));
    });
    // The root has no byte to spare: damage there is found or changes nothing.
    if (ref == nr && code == 0) {
      EXPECT_EQ(read, content);
    }
    CodeOf([&] { engine_->BlobWrite(t_.get(), 700000, nr, 900000, content.data()); });
    CodeOf([&] { engine_->BlobTruncate(t_.get(), 100000, nr); });
    CodeOf([&] { engine_->BlobDelete(t_.get(), nr); });
    engine_->TransactionDone(t_.get());
    t_->Rollback();
  }
}

TEST(SegmentedBlobEngine, TheDefaultBlobDescriptorNamesIt) {
  auto d = rtl::MakeOwned<TkrDataDictionary>();
  TkrBaseBlobDescriptor* blob = d->AddBlobDescriptor();
  EXPECT_EQ(TkrBaseBlobEngine::EngineClassFor(blob), TkrSegmentedBlobEngine::StaticClassInfo());
  // Checking the dictionary gives the descriptor its heap descriptor.
  EXPECT_TRUE(Contains(MessageOf([&] { TkrBaseBlobEngine::ValidateDictionary(*d); }),
                       "A HeapDescriptor is required"));
  blob->CheckValid();
  TkrBaseBlobEngine::ValidateDictionary(*d);
  dynamic_cast<TkrHeapBlobDescriptor*>(blob)->HeapDescriptor()->SetHeapEngineName("Nowhere");
  EXPECT_EQ(CodeOf([&] { TkrBaseBlobEngine::ValidateDictionary(*d); }), 15503);

  // A BLOB descriptor of the base class is refused.
  d->AddBlobDescriptor(TkrBaseBlobDescriptor::StaticClassInfo());
  EXPECT_TRUE(Contains(MessageOf([&] { TkrBaseBlobEngine::ValidateDictionary(*d); }),
                       "Blob descriptor must be a TkrHeapBlobDescriptor is required"));
}

TEST_F(SegmentedBlobTest, EnginesAreCreatedByName) {
  EXPECT_EQ(TkrSegmentedBlobEngine::HeaderHandlerClass(),
            TkrSegmentedBlobHeapHeaderHandler::StaticClassInfo());
  EXPECT_NE(dynamic_cast<TkrCachedHeapEngine*>(Engine().HeapEngine.get()), nullptr);
  EXPECT_EQ(Engine().HeaderSectionOffset, kSectionOffset);
  // Without a heap descriptor, or of the wrong class, the engine cannot be made.
  dynamic_cast<TkrHeapBlobDescriptor*>(table_->Blob)->RemoveHeapDescriptor();
  EXPECT_EQ(CodeOf([&] { table_->CreateEngine(nullptr); }), 10004);
  table_->Dictionary->AddBlobDescriptor(TkrBaseBlobDescriptor::StaticClassInfo());
  table_->Dictionary->BlobDescriptor()->SetBlobEngineName(krDefaultEngineName);
  EXPECT_TRUE(Contains(MessageOf([&] { table_->CreateEngine(nullptr); }),
                       "TkrHeapBlobDescriptor is required"));
  engine_ = nullptr;
}

}  // namespace
