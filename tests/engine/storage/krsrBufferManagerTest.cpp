#include "engine/storage/krsrBufferManager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/krseTemporaryStorageChunked.h"
#include "engine/storage/krsrHeldBlocks.h"
#include "engine/storage/krsrSequentialRead.h"
#include "platform/os/Threads.h"
#include "platform/rtl/DateUtils.h"
#include "tests/engine/storage/krsrCacheTestFixtures.h"

namespace {

using namespace kr;
using namespace krtest;

class BufferManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { bm_ = rtl::MakeOwned<TkrBufferManager>(folder_.Path()); }

  std::string TablePath(const char* name = "t.dat") { return folder_.File(name); }
  // Commits and pops a transaction's work as the server engine does.
  void Commit(TkrBaseTransaction* t) { bm_->Commit(t, nullptr, false); }
  TkrBufferManagerTestPeer peer() const { return TkrBufferManagerTestPeer(*bm_); }
  int64_t MappedUsed() const { return peer().Used[2][0] + peer().Used[2][1]; }
  int64_t MappedBudget() const { return peer().Available[2][0] + peer().Available[2][1]; }
  // Blocks 1 to count committed into the table, then the cache cut to 1 MB (256 units of
  // 4096 bytes) and trimmed.
  void FillOverTheBudget(TTestTable& table, uint32_t count) {
    auto t = NewTransaction(*bm_);
    for (uint32_t i = 1; i <= count; ++i) table.Append(t.get(), i);
    Commit(t.get());
    bm_->SetMaxRAM(1);
    bm_->Evict(true);
  }

  TCacheFormatScope formats_;
  TTempFolder folder_;
  rtl::Owned<TkrBufferManager> bm_;
};

// ---- Reading, changing and committing ----------------------------------------------------------

TEST_F(BufferManagerTest, CommittedBlocksAreReadBackByANewCache) {
  {
    TTestTable table(*bm_, TablePath(), true);
    auto t = NewTransaction(*bm_);
    for (uint32_t v : {11u, 22u, 33u}) table.Append(t.get(), v);
    Commit(t.get());
    EXPECT_EQ(table.File->CommittedBlockCount, 4u);
    EXPECT_EQ(bm_->BlocksWritten.load(), 5u);  // the new header, then three blocks and the header
  }
  auto bm2 = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
  TTestTable table(*bm2, TablePath(), false);
  EXPECT_EQ(table.File->CommittedBlockCount, 4u);
  EXPECT_EQ(table.Get(nullptr, 1), 11u);
  EXPECT_EQ(table.Get(nullptr, 3), 33u);
  EXPECT_EQ(bm2->BlocksRead.load(), 3u);  // the header once, blocks 1 and 3
  // The header carries the number of the last commit, and the counter follows it.
  TkrBlockAccess access(table.File.get(), 0, "", nullptr);
  EXPECT_GT(access.HeaderTransactionNumber(nullptr), 0u);
  EXPECT_GE(bm2->LastTransactionNumber(), access.HeaderTransactionNumber(nullptr));
}

TEST_F(BufferManagerTest, ChangesAreSeenOnlyByTheirTransactionUntilCommitted) {
  TTestTable table(*bm_, TablePath(), true);
  {
    auto t = NewTransaction(*bm_);
    table.Append(t.get(), 5);
    Commit(t.get());
  }
  auto writer = NewTransaction(*bm_);
  auto other = NewTransaction(*bm_);
  table.Set(writer.get(), 1, 6);
  EXPECT_EQ(table.Get(writer.get(), 1), 6u);
  EXPECT_EQ(table.Get(other.get(), 1), 5u);
  EXPECT_EQ(table.Get(nullptr, 1), 5u);
  // The first change stamps the transaction's number into the private version.
  {
    TkrBlockGuard b;
    b.Data = bm_->AccessBlockEx(*table.File, writer.get(), 1, false, b.Releaser);
    EXPECT_EQ(GetQWord(b.Data + 8), writer->TransactionNumber);
  }
  EXPECT_EQ(table.File->OwningTransaction, writer.get());
  Commit(writer.get());
  EXPECT_EQ(table.File->OwningTransaction, nullptr);
  EXPECT_EQ(table.Get(other.get(), 1), 6u);
  EXPECT_EQ(ValueOnDisk(TablePath(), 1), 6u);
  EXPECT_EQ(peer().Counters[kccTransactionCommit], 3u);
}

TEST_F(BufferManagerTest, RollbackRestoresChangedBlocksAndRemovesNewOnes) {
  TTestTable table(*bm_, TablePath(), true);
  {
    auto t = NewTransaction(*bm_);
    table.Append(t.get(), 1);
    Commit(t.get());
  }
  auto t = NewTransaction(*bm_);
  table.Set(t.get(), 1, 2);
  const uint32_t added = table.Append(t.get(), 3);
  EXPECT_EQ(table.File->TransactionBlockCount, 3u);
  EXPECT_TRUE(bm_->IsCached(*table.File, added));
  bm_->Rollback(t.get());
  EXPECT_FALSE(bm_->IsCached(*table.File, added));
  EXPECT_EQ(table.Get(t.get(), 1), 1u);
  EXPECT_EQ(table.File->TransactionBlockCount, 2u);
  EXPECT_EQ(table.File->OwningTransaction, nullptr);
  EXPECT_EQ(t->BlockCount, 0);
  EXPECT_EQ(peer().Counters[kccTransactionRollback], 1u);
}

TEST_F(BufferManagerTest, AccessesNeedATransactionToChangeAndOneChangerPerBlock) {
  TTestTable table(*bm_, TablePath(), true);
  TkrBlockReleaser r;
  try {
    bm_->AccessBlockEx(*table.File, nullptr, 0, true, r);
    ADD_FAILURE() << "changed without a transaction";
  } catch (const rtl::EAssertionFailed& e) {
    EXPECT_NE(e.Message().find("Must have a transaction in order to modify a Block."),
              std::string::npos);
  }
  auto a = NewTransaction(*bm_);
  auto b = NewTransaction(*bm_);
  table.Set(a.get(), 0, 1);
  EXPECT_THROW(table.Set(b.get(), 0, 1), rtl::EAssertionFailed);
  bm_->Rollback(a.get());
}

TEST_F(BufferManagerTest, ABlockFreedInItsTransactionReadsAsZeros) {
  TTestTable table(*bm_, TablePath(), true);
  auto t = NewTransaction(*bm_);
  const uint32_t n = table.Append(t.get(), 77);
  bm_->DiscardCachedBlock(*table.File, n, t.get());
  {
    TkrBlockGuard b;
    b.Data = bm_->AccessBlockEx(*table.File, t.get(), n, false, b.Releaser);
    for (uint32_t i = 0; i < 4096; ++i) ASSERT_EQ(b.Data[i], 0) << i;
  }
  // Written again it gets a fresh zero-filled buffer.
  table.Set(t.get(), n, 9);
  {
    TkrBlockGuard b;
    b.Data = bm_->AccessBlockEx(*table.File, t.get(), n, false, b.Releaser);
    EXPECT_EQ(GetDWord(b.Data + kValueOffset), 9u);
    EXPECT_EQ(GetDWord(b.Data + 4), 0u);
  }
  bm_->Rollback(t.get());
}

// An access of a block being added tells when it gave the block a zero-filled image (a
// block new to the file, or one discarded in the transaction, on any level): its caller may
// then leave out clearing it. A block whose bytes it keeps (committed ones, changes of the
// transaction, an outer level's version) is never reported so.
TEST_F(BufferManagerTest, AnAccessOfANewBlockTellsWhenItZeroFilledIt) {
  TTestTable table(*bm_, TablePath(), true);
  uint32_t committed = 0;
  {
    auto t = NewTransaction(*bm_);
    committed = table.Append(t.get(), 5);
    Commit(t.get());
  }
  auto t = NewTransaction(*bm_);
  // The bytes of an access.
  const auto access = [&](uint32_t n, bool& zeroFilled) {
    TkrBlockGuard b;
    b.Data = bm_->AccessBlock(*table.File, t.get(), n, b.Releaser, zeroFilled);
    return std::vector<uint8_t>(b.Data, b.Data + 4096);
  };
  // All zero but the transaction number (where the access stamped it).
  const auto zeroButStamp = [&](const std::vector<uint8_t>& bytes) {
    for (uint32_t i = 0; i < 4096; ++i)
      if ((i < 8 || i >= 16) && bytes[i] != 0) return false;
    const uint64_t stamp = GetQWord(bytes.data() + 8);
    return stamp == 0 || stamp == t->TransactionNumber;
  };
  const auto appendNumber = [&] {
    TkrBlockGuard header;
    header.Data = bm_->AccessBlockEx(*table.File, t.get(), 0, true, header.Releaser);
    const uint32_t n = GetDWord(header.Data + 32);
    PutDWord(header.Data + 32, n + 1);
    table.File->TransactionBlockCount = n + 1;
    return n;
  };
  bool zeroFilled = false;
  // Committed bytes stay, and are not reported zero.
  std::vector<uint8_t> bytes = access(committed, zeroFilled);
  EXPECT_FALSE(zeroFilled);
  EXPECT_EQ(GetDWord(bytes.data() + kValueOffset), 5u);

  const uint32_t added = appendNumber();
  bytes = access(added, zeroFilled);
  EXPECT_TRUE(zeroFilled);
  EXPECT_TRUE(zeroButStamp(bytes));
  table.Set(t.get(), added, 7);
  // Changed by the transaction: its bytes stay.
  bytes = access(added, zeroFilled);
  EXPECT_FALSE(zeroFilled);
  EXPECT_EQ(GetDWord(bytes.data() + kValueOffset), 7u);
  // Discarded: a fresh image again, on the level that discarded it and on a nested one.
  bm_->DiscardCachedBlock(*table.File, added, t.get());
  bytes = access(added, zeroFilled);
  EXPECT_TRUE(zeroFilled);
  EXPECT_TRUE(zeroButStamp(bytes));
  table.Set(t.get(), added, 8);
  bm_->DiscardCachedBlock(*table.File, committed, t.get());
  t->StartLevel();
  bytes = access(committed, zeroFilled);
  EXPECT_TRUE(zeroFilled);
  EXPECT_TRUE(zeroButStamp(bytes));
  // A nested level's version of a block the outer level changed starts as its copy.
  bytes = access(added, zeroFilled);
  EXPECT_FALSE(zeroFilled);
  EXPECT_EQ(GetDWord(bytes.data() + kValueOffset), 8u);
  t->Rollback();
  bm_->Rollback(t.get());
  // Without a transaction nothing is made changeable, and nothing reported zero.
  TkrBlockGuard b;
  bool without = true;
  b.Data = bm_->AccessBlock(*table.File, nullptr, committed, b.Releaser, without);
  EXPECT_FALSE(without);
  EXPECT_EQ(GetDWord(b.Data + kValueOffset), 5u);
}

TEST_F(BufferManagerTest, AFailedLoadLeavesNothingCached) {
  {
    TTestTable table(*bm_, TablePath(), true);
    auto t = NewTransaction(*bm_);
    table.Append(t.get(), 1);
    table.Append(t.get(), 2);
    Commit(t.get());
  }
  // Block 2 claims to be block 7.
  {
    auto f = TkrBaseFile::CreateForPath(TablePath(), false, nullptr);
    f->Open(2, 0, false, false);
    uint8_t seven[4];
    PutDWord(seven, 7);
    f->WriteExactAt(4, seven, 2 * 4096 + 4);
    f->Close();
  }
  auto bm2 = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
  TTestTable table(*bm2, TablePath(), false);
  EXPECT_EQ(CodeOf([&] { table.Get(nullptr, 2); }), 8962);
  EXPECT_FALSE(bm2->IsCached(*table.File, 2));
  EXPECT_EQ(table.Get(nullptr, 1), 1u);
  // A header that cannot be read leaves no header block behind either.
  auto other = TkrBaseFile::CreateForPath(folder_.File("junk.dat"), true, bm2.get());
  {
    auto raw = TkrBaseFile::CreateForPath(folder_.File("junk.dat"), false, nullptr);
    raw->Open(2, 0, false, true);
    std::vector<uint8_t> junk(4096, 0x33);
    raw->WriteExactAt(4096, junk.data(), 0);
    raw->Close();
  }
  other->Open(0, 0, false, false);
  TkrBlockReleaser r;
  EXPECT_EQ(CodeOf([&] { bm2->AccessHeaderBlock(*other, nullptr, nullptr, false, r); }), 9992);
  EXPECT_EQ(other->HeaderBlock, nullptr);
  other->Close();
}

TEST_F(BufferManagerTest, ACommitUnderAReaderLeavesItsBytesAndRetiresThemAfterTheRelease) {
  TTestTable table(*bm_, TablePath(), true);
  {
    auto t = NewTransaction(*bm_);
    table.Append(t.get(), 1);
    Commit(t.get());
  }
  std::vector<uint8_t> before;
  {
    TkrBlockGuard reader;
    reader.Data = bm_->AccessBlockEx(*table.File, nullptr, 1, false, reader.Releaser);
    before.assign(reader.Data, reader.Data + table.File->BlockSize());
    for (uint32_t value = 2; value <= 3; ++value) {
      auto t = NewTransaction(*bm_);
      table.Set(t.get(), 1, value);
      Commit(t.get());
    }
    // The reader's bytes are the image it was given, whole; later readers see the commits.
    EXPECT_EQ(std::memcmp(reader.Data, before.data(), before.size()), 0);
    EXPECT_EQ(table.Get(nullptr, 1), 3u);
    EXPECT_EQ(peer().RetiredImages(), 1u);
  }
  bm_->Evict(true);
  EXPECT_EQ(peer().RetiredImages(), 0u);
}

// ---- Nesting
// --------------------------------------------------------------------------------------

TEST_F(BufferManagerTest, NestedLevelsMergeOnCommitAndUndoOnlyTheirOwnChanges) {
  TTestTable table(*bm_, TablePath(), true);
  {
    auto t = NewTransaction(*bm_);
    table.Append(t.get(), 1);
    table.Append(t.get(), 2);
    Commit(t.get());
  }
  auto t = NewTransaction(*bm_);
  TkrBaseTransactionLevel* outer = t->CurrentLevel;
  table.Set(t.get(), 1, 10);
  t->StartLevel();
  EXPECT_TRUE(t->IsNested());
  table.Set(t.get(), 1, 11);
  table.Set(t.get(), 2, 20);
  EXPECT_EQ(t->CurrentLevel->BlockCount, 2);
  t->Commit();  // the nested level
  EXPECT_EQ(t->CurrentLevel, outer);
  EXPECT_EQ(outer->BlockCount, 2);  // block 1 merged into one version, block 2 moved down
  EXPECT_EQ(peer().FindBlock(*table.File, 1)->NewestVersion->OlderVersion, nullptr);
  EXPECT_EQ(table.Get(t.get(), 1), 11u);

  t->StartLevel();
  table.Set(t.get(), 2, 21);
  table.Set(t.get(), 1, 12);
  t->Rollback();
  EXPECT_EQ(table.Get(t.get(), 1), 11u);
  EXPECT_EQ(table.Get(t.get(), 2), 20u);
  EXPECT_EQ(peer().Counters[kccTransactionCommitNested], 1u);
  EXPECT_EQ(peer().Counters[kccTransactionRollbackNested], 1u);
  t->Commit();
  EXPECT_EQ(table.Get(nullptr, 1), 11u);
  EXPECT_EQ(table.Get(nullptr, 2), 20u);
}

// The transaction's own access to its version, held while a nested level changes the block
// and commits: the merge gives the outer version the nested one's memory, and the image the
// access holds is retired, not freed under it.
TEST_F(BufferManagerTest, ANestedCommitLeavesAHeldVersionItsBytes) {
  TTestTable table(*bm_, TablePath(), true);
  auto t = NewTransaction(*bm_);
  const uint32_t n = table.Append(t.get(), 1);
  {
    TkrBlockGuard held;
    held.Data = bm_->AccessBlockEx(*table.File, t.get(), n, false, held.Releaser);
    const std::vector<uint8_t> before(held.Data, held.Data + table.File->BlockSize());
    t->StartLevel();
    table.Set(t.get(), n, 2);
    t->Commit();  // the nested level
    for (uint32_t value = 10; value < 20; ++value) table.Append(t.get(), value);
    EXPECT_EQ(std::memcmp(held.Data, before.data(), before.size()), 0);
    EXPECT_EQ(peer().RetiredImages(), 1u);
  }
  bm_->Evict(true);
  EXPECT_EQ(peer().RetiredImages(), 0u);
  EXPECT_EQ(table.Get(t.get(), n), 2u);
  Commit(t.get());
  EXPECT_EQ(table.Get(nullptr, n), 2u);
}

// A cursor's kept blocks: a scope over them starts with what the last one left and leaves
// what it holds; a scope opened over them while another holds them starts empty and does
// not take the place of what the other holds; a release while a scope holds them leaves
// them to it, and a release after it ends lets the next scope find nothing.
TEST_F(BufferManagerTest, KeptBlocksPassFromScopeToScope) {
  TTestTable table(*bm_, TablePath(), true);
  auto t = NewTransaction(*bm_);
  const uint32_t first = table.Append(t.get(), 1);
  const uint32_t second = table.Append(t.get(), 2);
  Commit(t.get());
  const TkrBaseFile* file = table.File.get();
  const auto kind = TkrHeldBlocks::kRecordData;
  // Reads the block in the scope and keeps it there; its bytes.
  const auto keep = [&](TkrHeldBlocks& scope, uint32_t number) {
    const uint64_t stamp = krBlockChangeStamp();
    TkrBlockGuard read;
    read.Data = bm_->AccessBlockEx(*table.File, nullptr, number, false, read.Releaser);
    uint8_t* data = read.Data;
    EXPECT_TRUE(scope.Keep(kind, &table, file, nullptr, number, stamp, data, read.Releaser));
    read.Data = nullptr;
    return data;
  };
  TkrHeldBlocks::TKept kept;
  uint8_t* held = nullptr;
  {
    TkrHeldBlocks scope(kept);
    held = keep(scope, first);
  }
  {
    TkrHeldBlocks scope(kept);
    EXPECT_EQ(TkrHeldBlocks::Current(), &scope);
    EXPECT_EQ(scope.Find(kind, &table, file, nullptr, first), held);
    {
      TkrHeldBlocks inner(kept);
      EXPECT_EQ(inner.Find(kind, &table, file, nullptr, first), nullptr);
      uint8_t* other = keep(inner, second);
      EXPECT_EQ(inner.Find(kind, &table, file, nullptr, second), other);
    }
    EXPECT_EQ(TkrHeldBlocks::Current(), &scope);
    EXPECT_EQ(scope.Find(kind, &table, file, nullptr, first), held);
    kept.Release();
    EXPECT_EQ(scope.Find(kind, &table, file, nullptr, first), held);
  }
  EXPECT_EQ(TkrHeldBlocks::Current(), nullptr);
  {
    TkrHeldBlocks scope(kept);
    EXPECT_EQ(scope.Find(kind, &table, file, nullptr, first), held);
  }
  kept.Release();
  TkrHeldBlocks scope(kept);
  EXPECT_EQ(scope.Find(kind, &table, file, nullptr, first), nullptr);
}

TEST_F(BufferManagerTest, AFileThatJoinsOnANestedLevelLeavesWithItsRollback) {
  TTestTable a(*bm_, TablePath("a.dat"), true);
  TTestTable b(*bm_, TablePath("b.dat"), true);
  auto t = NewTransaction(*bm_);
  a.Append(t.get(), 1);
  t->StartLevel();
  b.Append(t.get(), 2);
  a.Set(t.get(), 1, 3);
  EXPECT_EQ(b.File->OwningTransaction, t.get());
  t->Rollback();
  EXPECT_EQ(b.File->OwningTransaction, nullptr);
  EXPECT_EQ(a.File->OwningTransaction, t.get());
  EXPECT_EQ(a.Get(t.get(), 1), 1u);
  bm_->Rollback(t.get());
}

TEST_F(BufferManagerTest, FlattenedNestingOnlyCounts) {
  auto t = NewTransaction(*bm_);
  TkrBaseTransactionLevel* level = t->CurrentLevel;
  t->FlattenNesting();
  EXPECT_EQ(t->StartLevel(), level);
  EXPECT_EQ(level->NestDepth, 1);
  EXPECT_TRUE(t->IsNested());
  EXPECT_FALSE(t->LeaveNesting(level));
  EXPECT_EQ(level->NestDepth, 0);
  EXPECT_TRUE(t->LeaveNesting(level));
  EXPECT_FALSE(t->IsNested());
}

TEST_F(BufferManagerTest, StatusReportsFailedCorruptedAndDeadlockedLevels) {
  auto t = NewTransaction(*bm_);
  EXPECT_EQ(t->Status(), 0);
  TkrBaseTransactionLevel* outer = t->CurrentLevel;
  t->StartLevel();
  t->MarkDeadlocked(outer);
  EXPECT_EQ(t->Status(), krErrDeadlockDetected);
  EXPECT_EQ(outer->State & krTransLevelDeadlocked, krTransLevelDeadlocked);
  EXPECT_EQ(CodeOf([&] { t->Commit(); }), krErrDeadlockDetected);
  t->CurrentLevel->State = 0;
  t->MarkCorrupted();
  EXPECT_EQ(t->Status(), krErrCorruptTransaction);
  t->CurrentLevel->State = 0;
  t->MarkFailed();
  EXPECT_EQ(t->Status(), krErrCorruptTransaction);
  t->BeginOperation();
  EXPECT_FALSE(t->HasActiveOperations() == false);
  t->EndOperation();
  EXPECT_THROW(t->EndOperation(), rtl::EAssertionFailed);
}

// ---- Snapshots
// ------------------------------------------------------------------------------------

TEST_F(BufferManagerTest, ASnapshotKeepsReadingWhatWasCommittedWhenItStarted) {
  TTestTable a(*bm_, TablePath("a.dat"), true);
  TTestTable b(*bm_, TablePath("b.dat"), true);
  // The table's counter of live block snapshots, shared by its files.
  std::atomic<int32_t> snapshots{0};
  a.File->BlockSnapshotCount = &snapshots;
  b.File->BlockSnapshotCount = &snapshots;
  {
    auto t = NewTransaction(*bm_);
    a.Append(t.get(), 1);
    b.Append(t.get(), 2);
    Commit(t.get());
  }
  auto snap = NewTransaction(*bm_, true);
  EXPECT_TRUE(snap->IsSnapshot());
  EXPECT_EQ(snap->SnapshotNumber, 0);
  EXPECT_EQ(a.Get(snap.get(), 1), 1u);  // b not yet read by the snapshot
  {
    auto t = NewTransaction(*bm_);
    a.Set(t.get(), 1, 10);
    b.Set(t.get(), 1, 20);
    b.Append(t.get(), 30);
    Commit(t.get());
  }
  EXPECT_EQ(a.Get(snap.get(), 1), 1u);
  EXPECT_EQ(b.Get(snap.get(), 1), 2u);
  EXPECT_EQ(snapshots.load(), 4);  // blocks 0 and 1 of each file
  TkrBlockAccess access(b.File.get(), 0, "", nullptr);
  EXPECT_FALSE(access.IsValidBlock(2, snap.get()));  // appended after the snapshot began
  EXPECT_TRUE(access.IsValidBlock(2, nullptr));
  EXPECT_EQ(a.Get(nullptr, 1), 10u);
  // A second commit keeps the first preserved image for the snapshot.
  {
    auto t = NewTransaction(*bm_);
    a.Set(t.get(), 1, 100);
    Commit(t.get());
  }
  EXPECT_EQ(a.Get(snap.get(), 1), 1u);
  auto later = NewTransaction(*bm_, true);
  EXPECT_EQ(later->SnapshotNumber, 1);
  EXPECT_EQ(a.Get(later.get(), 1), 100u);
  TkrReadOnlyBlock* block = peer().FindBlock(*a.File, 1);
  EXPECT_NE(block->FirstSnapShot, nullptr);
  EXPECT_EQ(snapshots.load(), 4);
  snap.reset();
  EXPECT_EQ(block->FirstSnapShot, nullptr);
  EXPECT_EQ(snapshots.load(), 0);
  later.reset();
  EXPECT_EQ(peer().SnapshotCount, 0);
  EXPECT_TRUE(peer().SnapshotIDs.empty());
}

// A reader's view sees only its own reader (owner, file, transaction object and number),
// and only until the block cache's change stamp moves: reads leave it, a write, a commit and
// a transaction's end each end it.
TEST_F(BufferManagerTest, AReaderViewSeesItsReaderUntilTheBlocksChange) {
  TTestTable a(*bm_, TablePath("a.dat"), true);
  TTestTable b(*bm_, TablePath("b.dat"), true);
  {
    auto t = NewTransaction(*bm_);
    a.Append(t.get(), 1);
    Commit(t.get());
  }
  int owner = 0, another = 0;
  auto t = NewTransaction(*bm_);
  auto u = NewTransaction(*bm_);
  const TkrBaseFile* file = a.File.get();
  const TkrReaderView view(&owner, file, t.get());
  const TkrReaderView bare(&owner, file, nullptr);
  struct TCase {
    const char* reader;
    const void* owner;
    const TkrBaseFile* file;
    const TkrBaseTransaction* transaction;
    bool seenByView, seenByBare;
  };
  const TCase cases[] = {
      {"the view's reader", &owner, file, t.get(), true, false},
      {"another owner", &another, file, t.get(), false, false},
      {"another file", &owner, b.File.get(), t.get(), false, false},
      {"another transaction", &owner, file, u.get(), false, false},
      {"no transaction", &owner, file, nullptr, false, true},
  };
  auto check = [&](const char* when, bool seen) {
    for (const TCase& c : cases) {
      EXPECT_EQ(view.Sees(c.owner, c.file, c.transaction), seen && c.seenByView)
          << when << ": " << c.reader;
      EXPECT_EQ(bare.Sees(c.owner, c.file, c.transaction), seen && c.seenByBare)
          << when << ": " << c.reader << " without transaction";
    }
  };
  check("taken", true);
  // Reads, in and out of transactions, change nothing.
  EXPECT_EQ(a.Get(t.get(), 1), 1u);
  EXPECT_EQ(a.Get(nullptr, 1), 1u);
  check("after reads", true);
  // A transaction made later at the same address has another number.
  const uint64_t number = t->TransactionNumber;
  t->TransactionNumber = number + 1;
  EXPECT_FALSE(view.Sees(&owner, file, t.get()));
  t->TransactionNumber = number;
  check("the number back", true);
  a.Set(u.get(), 1, 2);
  check("after another transaction's write", false);
  const TkrReaderView beforeCommit(&owner, file, t.get());
  Commit(u.get());
  EXPECT_FALSE(beforeCommit.Sees(&owner, file, t.get()));
  const TkrReaderView beforeEnd(&owner, file, t.get());
  u.reset();
  EXPECT_FALSE(beforeEnd.Sees(&owner, file, t.get()));
}

// ---- Budget, eviction and statistics
// --------------------------------------------------------------

TEST_F(BufferManagerTest, SetMaxRAMCapsTheBudgetWithoutLargeMemory) {
  bm_->SetMaxRAM(4000);
  os::MEMORYSTATUSEX status;
  ASSERT_TRUE(os::GlobalMemoryStatusEx(status));
  const uint32_t expected =
      std::min<uint32_t>(1536, static_cast<uint32_t>((status.ullTotalPhys >> 20) * 8 / 10));
  EXPECT_EQ(bm_->MaxRAM(), expected);
  EXPECT_EQ(peer().Available[2][0], int64_t{expected} * 128);
  EXPECT_EQ(peer().Available[1][0], 0);
  EXPECT_FALSE(peer().HasAllocatedBudget);
  EXPECT_GT(bm_->SpareMemory(), 0u);
}

TEST_F(BufferManagerTest, EvictionKeepsTheMappedMemoryWithinItsBudget) {
  TTestTable table(*bm_, TablePath(), true);
  FillOverTheBudget(table, 300);
  EXPECT_LE(MappedUsed(), MappedBudget());
  for (uint32_t i = 1; i <= 300; ++i) ASSERT_EQ(table.Get(nullptr, i), i);
  EXPECT_LE(MappedUsed(), MappedBudget());
  EXPECT_LT(table.File->CachedBlockCount, 300u);
  EXPECT_GT(peer().Counters[kccMissRecently], 0u);
}

// Images a shrinking cache freed serve the loads of a long run of loads and evictions: every
// block still reads its own value, and the images readers hold all the while keep their bytes.
namespace {

// Every 300th block of a table of 3,000, each held by a reader of its own.
std::vector<std::unique_ptr<TkrBlockGuard>> HoldEvery300th(TkrBufferManager& bm,
                                                           TTestTable& table) {
  std::vector<std::unique_ptr<TkrBlockGuard>> held;
  for (uint32_t n = 1; n <= 3000; n += 300) {
    held.push_back(std::make_unique<TkrBlockGuard>());
    held.back()->Data = bm.AccessBlockEx(*table.File, nullptr, n, false, held.back()->Releaser);
  }
  return held;
}

// The held blocks' bytes as the table stored them.
void ExpectHeldIntact(const std::vector<std::unique_ptr<TkrBlockGuard>>& held) {
  for (size_t k = 0; k < held.size(); ++k)
    EXPECT_EQ(GetDWord(held[k]->Data + kValueOffset), 1 + 300 * k) << k;
}

}  // namespace

TEST_F(BufferManagerTest, ImagesFreedByAShrinkingCacheServeLaterLoadsIntact) {
  TTestTable table(*bm_, TablePath(), true);
  bm_->SetMaxRAM(16);
  auto t = NewTransaction(*bm_);
  for (uint32_t i = 1; i <= 3000; ++i) table.Append(t.get(), i);
  Commit(t.get());
  const auto held = HoldEvery300th(*bm_, table);
  bm_->SetMaxRAM(1);
  bm_->Evict(true);
  // Far more loads and evictions than the cache holds blocks.
  for (int pass = 0; pass < 8; ++pass)
    for (uint32_t i = 1; i <= 3000; ++i) ASSERT_EQ(table.Get(nullptr, i), i) << "pass " << pass;
  ExpectHeldIntact(held);
  EXPECT_LE(MappedUsed(), MappedBudget());
  bm_->CheckInvariants();
}

namespace {

// The process's resident memory, in bytes.
int64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

// A commit after the cache shrank gives the pages of the images it freed back (beyond what
// the budget lets it fill again), and those images then serve loads and new versions with
// the right bytes, while the images readers held all the while keep theirs.
TEST_F(BufferManagerTest, ImagesACommitGaveBackServeLaterLoadsAndChangesIntact) {
  TTestTable table(*bm_, TablePath(), true);
  bm_->SetMaxRAM(16);
  auto t = NewTransaction(*bm_);
  for (uint32_t i = 1; i <= 3000; ++i) table.Append(t.get(), i);
  Commit(t.get());
  for (uint32_t i = 1; i <= 3000; ++i) ASSERT_EQ(table.Get(nullptr, i), i);
  const auto held = HoldEvery300th(*bm_, table);
  bm_->SetMaxRAM(1);
  bm_->Evict(true);
  const int64_t before = ResidentBytes();
  auto small = NewTransaction(*bm_);
  table.Append(small.get(), 3001);
  Commit(small.get());
  // About 11 MiB of images were freed; the budget lets the cache fill 1 MiB again.
  EXPECT_LT(ResidentBytes(), before - (int64_t{4} << 20));
  for (int pass = 0; pass < 3; ++pass)
    for (uint32_t i = 1; i <= 3001; ++i) ASSERT_EQ(table.Get(nullptr, i), i) << "pass " << pass;
  auto more = NewTransaction(*bm_);
  for (uint32_t i = 3002; i <= 3600; ++i) table.Append(more.get(), i);
  for (uint32_t i = 1; i <= 3600; ++i) ASSERT_EQ(table.Get(more.get(), i), i);
  more->Rollback();
  for (uint32_t i = 1; i <= 3001; ++i) ASSERT_EQ(table.Get(nullptr, i), i);
  EXPECT_EQ(table.BlocksInUse(nullptr), 3002u);
  ExpectHeldIntact(held);
  bm_->CheckInvariants();
}

// A new block's image reads as zeros but for its stamp whatever memory it takes: images freed
// with bytes in them, images whose pages a commit gave back, memory never used yet (the
// access may leave the fill out only for the last two).
TEST_F(BufferManagerTest, NewBlocksReadAsZerosWhateverMemoryTheirImagesTake) {
  TTestTable table(*bm_, TablePath(), true);
  // Every byte after the block's own fields set, so that reused memory shows.
  const auto scribble = [&](uint8_t* data) { std::memset(data + 20, 0xEE, 4096 - 20); };
  bm_->SetMaxRAM(16);
  auto t = NewTransaction(*bm_);
  for (uint32_t i = 1; i <= 3000; ++i) {
    table.Append(t.get(), i);
    TkrBlockGuard b;
    b.Data = bm_->AccessBlockEx(*table.File, t.get(), i, true, b.Releaser);
    scribble(b.Data);
  }
  Commit(t.get());
  bm_->SetMaxRAM(1);
  bm_->Evict(true);
  auto small = NewTransaction(*bm_);
  table.Append(small.get(), 3001);
  Commit(small.get());

  auto added = NewTransaction(*bm_);
  for (uint32_t i = 0; i < 4000; ++i) {
    uint32_t n = 0;
    {
      TkrBlockGuard header;
      header.Data = bm_->AccessBlockEx(*table.File, added.get(), 0, true, header.Releaser);
      n = GetDWord(header.Data + 32);
      PutDWord(header.Data + 32, n + 1);
      table.File->TransactionBlockCount = n + 1;
    }
    TkrBlockGuard b;
    bool zeroFilled = false;
    b.Data = bm_->AccessBlock(*table.File, added.get(), n, b.Releaser, zeroFilled);
    ASSERT_TRUE(zeroFilled) << "block " << n;
    for (uint32_t at = 0; at < 4096; ++at)
      if (at < 8 || at >= 16) ASSERT_EQ(b.Data[at], 0) << "block " << n << " byte " << at;
    EXPECT_EQ(GetQWord(b.Data + 8), added->TransactionNumber);
    PutDWord(b.Data + 4, n);
    scribble(b.Data);
  }
  added->Rollback();
  bm_->Rollback(added.get());
  bm_->CheckInvariants();
}

// Blocks read between every few reads of a long scan stay cached while the scan's blocks
// come and go (blocks near the front of the list are left where they are, the others move
// to the front), and the lists stay consistent.
TEST_F(BufferManagerTest, BlocksInUseOutlastAScanOverMoreThanTheBudget) {
  TTestTable table(*bm_, TablePath(), true);
  FillOverTheBudget(table, 1200);
  const uint32_t hot[] = {1, 2, 3, 50, 51, 52, 53, 99};
  auto misses = [&] {
    return peer().Counters[kccMissRecently] + peer().Counters[kccMissFrequently];
  };
  uint64_t hotMisses = 0;
  for (int round = 0; round < 3; ++round) {
    for (uint32_t i = 100; i <= 1200; ++i) {
      ASSERT_EQ(table.Get(nullptr, i), i);
      if (i % 4 != 0) continue;
      const uint64_t before = misses();
      for (const uint32_t h : hot) {
        ASSERT_EQ(table.Get(nullptr, h), h);
      }
      if (round > 0 || i > 200) hotMisses += misses() - before;
    }
  }
  EXPECT_EQ(hotMisses, 0u);
  EXPECT_GT(misses(), 3u * 1000u);  // the scan itself did not fit
  EXPECT_LE(MappedUsed(), MappedBudget());
  bm_->CheckInvariants();
}

// The blocks 1 to count of the table that hold an image.
std::set<uint32_t> CachedBlocks(TkrBufferManager& bm, TTestTable& table, uint32_t count) {
  std::set<uint32_t> blocks;
  for (uint32_t i = 1; i <= count; ++i)
    if (TkrReadOnlyBlock* b = TkrBufferManagerTestPeer(bm).FindBlock(*table.File, i);
        b && b->CacheBlock)
      blocks.insert(i);
  return blocks;
}

// Blocks 1 to count read in order; answers the blocks read from the file.
uint64_t ReadInOrder(TkrBufferManager& bm, TTestTable& table, uint32_t count) {
  const uint64_t before = bm.BlocksRead.load();
  for (uint32_t i = 1; i <= count; ++i) EXPECT_EQ(table.Get(nullptr, i), i);
  return bm.BlocksRead.load() - before;
}

// A walk in the records' order over a table a little larger than the cache, stored in the
// order it is walked: the blocks the cache lacks come in once each and leave first; those it
// holds stay. The same walk as ordinary reads pushes out the block it reads next at every
// load, and reads the whole table from its file.
TEST_F(BufferManagerTest, ASequentialReadOfALargeTableLoadsOnlyTheBlocksTheCacheLacks) {
  TTestTable table(*bm_, TablePath(), true);
  constexpr uint32_t kBlocks = 400;
  FillOverTheBudget(table, kBlocks);
  const std::set<uint32_t> atStart = CachedBlocks(*bm_, table, kBlocks);
  ASSERT_GT(atStart.size(), 100u);
  ASSERT_LT(atStart.size(), kBlocks - 50u);
  // The first block the walk brings in pushes out the least recently used one, the first of
  // those the cache held, which the walk reads again when it gets there; each later one
  // pushes out the block brought in before it.
  const size_t lacking = kBlocks - atStart.size() + 1;
  {
    const TkrSequentialRead sequential(true);
    EXPECT_EQ(ReadInOrder(*bm_, table, kBlocks), lacking);
    const std::set<uint32_t> after = CachedBlocks(*bm_, table, kBlocks);
    EXPECT_TRUE(std::includes(after.begin(), after.end(), atStart.begin(), atStart.end()));
    EXPECT_EQ(ReadInOrder(*bm_, table, kBlocks), lacking);
  }
  EXPECT_FALSE(TkrSequentialRead::Active());
  EXPECT_EQ(ReadInOrder(*bm_, table, kBlocks), kBlocks);
  EXPECT_LE(MappedUsed(), MappedBudget());
  bm_->CheckInvariants();
}

// A table of less than a quarter of the cache walked in its records' order comes in as
// ordinary reads bring it, pushing out older blocks, and stays for the next walk.
TEST_F(BufferManagerTest, ASequentialReadOfASmallTableStaysForTheNextPass) {
  constexpr uint32_t kSmall = 40;  // of a budget of 256 blocks
  TTestTable small(*bm_, TablePath("small.dat"), true);
  {
    auto t = NewTransaction(*bm_);
    for (uint32_t i = 1; i <= kSmall; ++i) small.Append(t.get(), i);
    Commit(t.get());
  }
  TTestTable large(*bm_, TablePath(), true);
  FillOverTheBudget(large, 400);
  ASSERT_TRUE(CachedBlocks(*bm_, small, kSmall).empty());
  const TkrSequentialRead sequential(true);
  EXPECT_EQ(ReadInOrder(*bm_, small, kSmall), kSmall);
  EXPECT_EQ(ReadInOrder(*bm_, small, kSmall), 0u);
  bm_->CheckInvariants();
}

// What the block cache tells of a block near the front of its list (which warming ahead
// trusts to pass over its neighbours) is what an access does: it leaves the front block and
// the rest of the most recent quarter where they are and moves every other to the front.
TEST_F(BufferManagerTest, AnAccessMovesExactlyTheBlocksNotNearTheFront) {
  TTestTable table(*bm_, TablePath(), true);
  constexpr uint32_t kBlocks = 40;
  {
    auto t = NewTransaction(*bm_);
    for (uint32_t i = 1; i <= kBlocks; ++i) table.Append(t.get(), i);
    Commit(t.get());
  }
  for (uint32_t i = 1; i <= kBlocks; ++i) ASSERT_EQ(table.Get(nullptr, i), i);
  // From the front backwards, then the front again: the moves change which are near it.
  std::vector<uint32_t> order;
  for (uint32_t i = kBlocks; i >= 1; --i) order.push_back(i);
  for (uint32_t i = 1; i <= 8; ++i) order.push_back(i);
  int kept = 0, moved = 0;
  for (const uint32_t i : order) {
    TkrReadOnlyBlock* b = peer().FindBlock(*table.File, i);
    ASSERT_NE(b, nullptr);
    const auto [near, stamp] = peer().Place(b);
    ASSERT_EQ(table.Get(nullptr, i), i);
    const auto [nearAfter, stampAfter] = peer().Place(b);
    EXPECT_EQ(stampAfter == stamp, near) << i;
    EXPECT_TRUE(nearAfter) << i;
    ++(near ? kept : moved);
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(moved, 0);
  bm_->CheckInvariants();
}

TEST_F(BufferManagerTest, ATrimThatReleasedNothingWaitsASecond) {
  rtl::TManualClock& clock = TestClock();
  clock.SetTicks(10000);
  rtl::TClockOverride over(clock);
  TTestTable table(*bm_, TablePath(), true);
  {
    auto t = NewTransaction(*bm_);
    for (uint32_t i = 1; i <= 40; ++i) table.Append(t.get(), i);
    Commit(t.get());
  }
  // Every block in use: nothing can go.
  std::vector<std::unique_ptr<TkrBlockGuard>> held;
  for (uint32_t i = 1; i <= 40; ++i) {
    held.push_back(std::make_unique<TkrBlockGuard>());
    held.back()->Data = bm_->AccessBlockEx(*table.File, nullptr, i, false, held.back()->Releaser);
  }
  peer().Available[2][0] = peer().Available[2][1] = 8;
  bm_->Evict(false);
  const int64_t stuck = MappedUsed();
  EXPECT_GT(stuck, MappedBudget());
  EXPECT_NE(peer().TrimMark[2], 0u);
  held.clear();
  clock.Advance(500);
  bm_->Evict(false);
  EXPECT_EQ(MappedUsed(), stuck);  // not tried again so soon
  clock.Advance(600);
  bm_->Evict(false);
  EXPECT_LE(MappedUsed(), MappedBudget());
  EXPECT_EQ(peer().TrimMark[2], 0u);
}

TEST_F(BufferManagerTest, EachLoadMovesAShareOfTheFrequentBudgetToTheRecentOne) {
  TTestTable table(*bm_, TablePath(), true);
  {
    auto t = NewTransaction(*bm_);
    table.Append(t.get(), 1);
    Commit(t.get());
  }
  bm_->ReleaseFileBlocks(*table.File);
  TkrBlockReleaser r;
  bm_->AccessHeaderBlock(*table.File, nullptr, nullptr, false, r);
  r.Release();
  const int64_t recent = peer().Available[2][0], frequent = peer().Available[2][1];
  const uint64_t misses = peer().Counters[kccMissRecently];
  EXPECT_EQ(table.Get(nullptr, 1), 1u);
  EXPECT_EQ(peer().Available[2][1], frequent - frequent / 500);
  EXPECT_EQ(peer().Available[2][0], recent + frequent / 500);
  EXPECT_EQ(peer().Counters[kccMissRecently], misses + 1);
  // Hits stay far below the saturation point: the version stays in the recent list.
  EXPECT_FALSE(peer().FindBlock(*table.File, 1)->Frequent);
  EXPECT_EQ(peer().FindBlock(*table.File, 1)->ListState, krCacheMapped);
}

TEST_F(BufferManagerTest, StatisticsHaveNamesValuesAndDefaultsInStep) {
  rtl::TStringList names, values, defaults;
  bm_->GetStatisticNames(names);
  bm_->GetStatisticValues(values);
  bm_->GetStatisticDefaults(defaults);
  ASSERT_EQ(names.Count(), 16);
  EXPECT_EQ(values.Count(), names.Count());
  EXPECT_EQ(defaults.Count(), names.Count());
  EXPECT_EQ(names[0], "Block Cache Available (Recently / Frequently)");
  EXPECT_EQ(names[5], "Block Cache Hit Recently Used");
  EXPECT_EQ(names[15], "Temporary Storage in use");
  EXPECT_EQ(values[0], "10240 ( 5120 / 5120 ) kbyte");  // 10 MB
  EXPECT_EQ(defaults[0], "0 ( 0 / 0 ) kbyte");
  EXPECT_EQ(defaults[3], "0");
  EXPECT_EQ(values[15], "0 kbyte");
}

TEST_F(BufferManagerTest, AWorkFileCommitsEarlyRatherThanHoldItsChangesInMemory) {
  TTestTable table(*bm_, TablePath("w.dat"), true, krFileFlagNoFlushQueue);
  const uint64_t commits = peer().Counters[kccTransactionCommit];
  peer().Available[2][0] = peer().Available[2][1] = 8;
  auto t = NewTransaction(*bm_);
  for (uint32_t i = 1; i <= 60; ++i) table.Append(t.get(), i);
  EXPECT_GT(peer().Counters[kccTransactionCommit], commits);
  EXPECT_LT(t->BlockCount, 60);
  for (uint32_t i = 1; i <= 60; ++i) ASSERT_EQ(table.Get(t.get(), i), i);
  Commit(t.get());
  EXPECT_EQ(table.File->CommittedBlockCount, 61u);
  for (uint32_t i = 1; i <= 60; ++i) ASSERT_EQ(ValueOnDisk(TablePath("w.dat"), i), i);
}

TEST_F(BufferManagerTest, ATransactionLargerThanTheBudgetWritesItsNewBlocksEarly) {
  constexpr uint32_t kBlocks = 600;  // 2.4 MB through a budget of 64 KiB
  {
    TTestTable table(*bm_, TablePath(), true);
    peer().Available[2][0] = peer().Available[2][1] = 8;
    {
      // Rolled back: what was written early is past the committed end and never read.
      auto t = NewTransaction(*bm_);
      for (uint32_t i = 1; i <= kBlocks; ++i) table.Append(t.get(), 1000 + i);
      EXPECT_LE(MappedUsed(), MappedBudget() + 4);
      bm_->Rollback(t.get());
    }
    EXPECT_EQ(table.File->CommittedBlockCount, 1u);
    auto t = NewTransaction(*bm_);
    for (uint32_t i = 1; i <= kBlocks; ++i) {
      // A block appended again starts empty, whatever the file holds there.
      TkrBlockGuard header;
      header.Data = bm_->AccessBlockEx(*table.File, t.get(), 0, true, header.Releaser);
      const uint32_t n = GetDWord(header.Data + 32);
      PutDWord(header.Data + 32, n + 1);
      table.File->TransactionBlockCount = n + 1;
      TkrBlockGuard block;
      block.Data = bm_->AccessBlock(*table.File, t.get(), n, block.Releaser);
      ASSERT_EQ(GetDWord(block.Data + kValueOffset), 0u) << i;
      PutDWord(block.Data + 4, n);
      PutDWord(block.Data + kValueOffset, i);
    }
    EXPECT_LE(MappedUsed(), MappedBudget() + 4);
    EXPECT_LT(t->BlockCount, 20);  // the rest left memory
    for (uint32_t i = 1; i <= kBlocks; i += 37) ASSERT_EQ(table.Get(t.get(), i), i);
    bm_->CheckInvariants();
    Commit(t.get());
    EXPECT_EQ(table.File->CommittedBlockCount, kBlocks + 1);
  }
  auto other = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
  TTestTable reopened(*other, TablePath(), false);
  for (uint32_t i = 1; i <= kBlocks; ++i) ASSERT_EQ(reopened.Get(nullptr, i), i);
}

// A table file that records its writes past the header and fails them on demand.
class TWriteRecordingFile : public TkrDualWin32File {
  RTL_CLASS_META(TWriteRecordingFile, TkrDualWin32File, TkrFileClassInfo)
 public:
  void WriteExactAt(uint32_t count, const void* data, uint64_t position) override {
    if (position != 0 && failWrites) throw EkrBaseFileException(9218, "disk gone");
    if (position != 0) writes.emplace_back(position / BlockSize(), count / BlockSize());
    TkrDualWin32File::WriteExactAt(count, data, position);
  }
  bool failWrites = false;
  std::vector<std::pair<uint64_t, uint32_t>> writes;  // first block, blocks
};

// Fixture of the early writes in runs: a transaction appends blocks 1 to 16 with a pattern
// in every byte past the value; block 6 is held by a reader and block 11 changed again on a
// nested level, so neither can be written early.
class EarlyRunTest : public BufferManagerTest {
 protected:
  static constexpr uint32_t kBlocks = 16;
  static uint8_t Pattern(uint32_t n, uint32_t i) { return static_cast<uint8_t>(n * 7 + i * 13); }
  void SetUp() override {
    BufferManagerTest::SetUp();
    table_ = std::make_unique<TTestTable>(*bm_, TablePath(), true, 0, std::string{},
                                          rtl::MakeOwned<TWriteRecordingFile>());
    file_ = &dynamic_cast<TWriteRecordingFile&>(*table_->File);
    t_ = NewTransaction(*bm_);
    for (uint32_t n = 1; n <= kBlocks; ++n) {
      ASSERT_EQ(table_->Append(t_.get(), n), n);
      TkrBlockGuard block;
      block.Data = bm_->AccessBlockEx(*file_, t_.get(), n, true, block.Releaser);
      for (uint32_t i = kValueOffset + 4; i < file_->BlockSize(); ++i)
        block.Data[i] = Pattern(n, i);
    }
    held_.Data = bm_->AccessBlockEx(*file_, t_.get(), 6, false, held_.Releaser);
    t_->StartLevel();
    table_->Set(t_.get(), 11, 111);
    file_->writes.clear();
  }
  void TearDown() override {
    held_.Releaser.Release();
    if (t_) bm_->Rollback(t_.get());
    t_ = nullptr;
    table_.reset();
    BufferManagerTest::TearDown();
  }
  // Whether block n reads back as written (its value n, or 111 for block 11 while the
  // nested level lives).
  void ExpectBytes(TkrBufferManager& bm, TkrBaseFile& file, TkrBaseTransaction* t, uint32_t n,
                   uint32_t value) {
    TkrBlockGuard block;
    block.Data = bm.AccessBlockEx(file, t, n, false, block.Releaser);
    EXPECT_EQ(GetDWord(block.Data + kValueOffset), value) << n;
    uint32_t wrong = 0;
    for (uint32_t i = kValueOffset + 4; i < file.BlockSize(); ++i)
      wrong += block.Data[i] != Pattern(n, i);
    EXPECT_EQ(wrong, 0u) << n;
  }
  bool HasVersion(uint32_t n) {
    TkrReadOnlyBlock* b = peer().FindBlock(*file_, n);
    return b && b->NewestVersion;
  }
  // A forced trim down to a budget of nothing, the budget then given back.
  void EvictAll() {
    const int64_t recent = peer().Available[2][0], frequent = peer().Available[2][1];
    peer().Available[2][0] = peer().Available[2][1] = 0;
    try {
      bm_->Evict(true);
    } catch (...) {
      peer().Available[2][0] = recent;
      peer().Available[2][1] = frequent;
      throw;
    }
    peer().Available[2][0] = recent;
    peer().Available[2][1] = frequent;
  }

  void CheckRuns(bool commit) {
    EvictAll();
    // The held block and the one changed on the nested level stop the runs and stay.
    const std::vector<std::pair<uint64_t, uint32_t>> runs = {{1, 5}, {7, 4}, {12, 5}};
    EXPECT_EQ(file_->writes, runs);
    for (uint32_t n = 1; n <= kBlocks; ++n) EXPECT_EQ(HasVersion(n), n == 6 || n == 11) << n;
    bm_->CheckInvariants();
    for (uint32_t n = 1; n <= kBlocks; ++n)
      ExpectBytes(*bm_, *file_, t_.get(), n, n == 11 ? 111 : n);
    t_->Rollback();  // the nested level
    ExpectBytes(*bm_, *file_, t_.get(), 11, 11);
    held_.Releaser.Release();
    if (commit) {
      Commit(t_.get());
      t_ = nullptr;
      table_.reset();
      auto other = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
      TTestTable reopened(*other, TablePath(), false);
      for (uint32_t n = 1; n <= kBlocks; ++n) ExpectBytes(*other, *reopened.File, nullptr, n, n);
    } else {
      bm_->Rollback(t_.get());
      EXPECT_EQ(file_->CommittedBlockCount, 1u);
      // Appended again, every block starts empty whatever the file holds there.
      t_ = NewTransaction(*bm_);
      for (uint32_t n = 1; n <= kBlocks; ++n) {
        ASSERT_EQ(table_->Append(t_.get(), 1000 + n), n);
        TkrBlockGuard block;
        block.Data = bm_->AccessBlockEx(*file_, t_.get(), n, false, block.Releaser);
        uint32_t nonZero = 0;
        for (uint32_t i = kValueOffset + 4; i < file_->BlockSize(); ++i)
          nonZero += block.Data[i] != 0;
        EXPECT_EQ(nonZero, 0u) << n;
      }
    }
  }

  std::unique_ptr<TTestTable> table_;
  TWriteRecordingFile* file_ = nullptr;
  rtl::Owned<TTestTransaction> t_;
  TkrBlockGuard held_;
};

TEST_F(EarlyRunTest, EligibleNeighboursLeaveInOneWriteAndReadBackAfterACommit) {
  CheckRuns(true);
}

TEST_F(EarlyRunTest, EligibleNeighboursLeaveInOneWriteAndAreNeverReadAfterARollback) {
  CheckRuns(false);
}

TEST_F(EarlyRunTest, AFailedRunWriteRaisesAndFreesNothing) {
  file_->failWrites = true;
  EXPECT_EQ(CodeOf([&] { EvictAll(); }), 9218);
  for (uint32_t n = 1; n <= kBlocks; ++n) EXPECT_TRUE(HasVersion(n)) << n;
  bm_->CheckInvariants();
  for (uint32_t n = 1; n <= kBlocks; ++n) ExpectBytes(*bm_, *file_, t_.get(), n, n == 11 ? 111 : n);
  file_->failWrites = false;
  t_->Commit();  // the nested level
  held_.Releaser.Release();
  EvictAll();
  EXPECT_FALSE(file_->writes.empty());
  Commit(t_.get());
  t_ = nullptr;
  for (uint32_t n = 1; n <= kBlocks; ++n)
    ASSERT_EQ(ValueOnDisk(TablePath(), n), n == 11 ? 111u : n);
}

// A replicated file's blocks reach the replication log at the commit, every one of them,
// even where the transaction outgrows the budget (nothing of it is written early past the log).
TEST_F(BufferManagerTest, AReplicatedFileLargerThanTheBudgetLogsEveryNewBlock) {
  struct TBlockLog final : IkrReplicaLog {
    void BeginFile(TkrBaseFile&) override {}
    void WriteBlock(TkrBaseFile&, uint32_t n, const uint8_t*, uint32_t) override {
      blocks.insert(n);
    }
    void EndFile(TkrBaseFile&) override {}
    std::set<uint32_t> blocks;
  } log;
  constexpr uint32_t kBlocks = 200;
  bm_->ReplicaLog = &log;
  TTestTable table(*bm_, TablePath(), true, krFileFlagReplicate);
  peer().Available[2][0] = peer().Available[2][1] = 8;
  log.blocks.clear();
  auto t = NewTransaction(*bm_);
  for (uint32_t i = 1; i <= kBlocks; ++i) table.Append(t.get(), i);
  Commit(t.get());
  bm_->ReplicaLog = nullptr;
  for (uint32_t n = 0; n <= kBlocks; ++n) EXPECT_TRUE(log.blocks.count(n)) << "block " << n;
  for (uint32_t i = 1; i <= kBlocks; ++i) ASSERT_EQ(ValueOnDisk(TablePath(), i), i);
}

// The copy of a table as one transaction, each batch a nested level: new blocks appended
// on every level, and blocks of earlier batches (an index's upper nodes, the last block of
// the records) changed again, so that an outer level's version lies under the nested
// level's one when the trim reaches it.
TEST_F(BufferManagerTest, BatchesOnNestedLevelsOfATransactionLargerThanTheBudgetKeepEveryBlock) {
  constexpr uint32_t kBatches = 24;
  constexpr uint32_t kPerBatch = 25;
  bm_->SetTempStorageSize(16);
  std::vector<uint32_t> expected(1);  // by block number; block 0 is the header
  {
    TTestTable table(*bm_, TablePath(), true);
    peer().Available[2][0] = peer().Available[2][1] = 8;
    auto t = NewTransaction(*bm_);
    for (uint32_t batch = 0; batch < kBatches; ++batch) {
      t->StartLevel();
      for (uint32_t i = 0; i < kPerBatch; ++i) {
        const uint32_t value = batch * 1000 + i;
        const uint32_t n = table.Append(t.get(), value);
        ASSERT_EQ(n, expected.size());
        expected.push_back(value);
        // Earlier blocks changed again: the first one at every append, and one further back.
        for (uint32_t old : {1u, n / 2 + 1}) {
          table.Set(t.get(), old, expected[old] + 1);
          ++expected[old];
        }
      }
      for (uint32_t n = 1; n < expected.size(); ++n)
        ASSERT_EQ(table.Get(t.get(), n), expected[n]) << "batch " << batch << " block " << n;
      bm_->CheckInvariants();
      t->Commit();  // the batch's level
    }
    EXPECT_LE(MappedUsed(), MappedBudget() + 8);
    Commit(t.get());
    for (uint32_t n = 1; n < expected.size(); ++n)
      ASSERT_EQ(table.Get(nullptr, n), expected[n]) << "block " << n;
  }
  for (uint32_t n = 1; n < expected.size(); ++n)
    ASSERT_EQ(ValueOnDisk(TablePath(), n), expected[n]) << "block " << n;
}

// Random work of transactions with nested levels over two files on a cache of a few blocks
// with the temporary storage on, against a model of what each level sees: blocks appended,
// changed and read, levels committed and rolled back, trims between, so that versions of
// every level are written early, spilled and read back in every order; a file first changed
// on a nested level joins the transaction there. A snapshot started between the
// transactions reads, the whole time it runs, what was committed when it started.
TEST_F(BufferManagerTest, NestedTransactionsThroughATinyCacheSeeWhatTheModelSees) {
  bm_->SetTempStorageSize(16);
  using TFiles = std::array<std::vector<uint32_t>, 2>;  // values by file and block number
  for (const uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const std::string paths[2] = {folder_.File("model" + std::to_string(seed) + "a.dat"),
                                  folder_.File("model" + std::to_string(seed) + "b.dat")};
    std::mt19937 random(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    TFiles committed{std::vector<uint32_t>(1), std::vector<uint32_t>(1)};  // 0: the header
    {
      TTestTable tables[2] = {{*bm_, paths[0], true}, {*bm_, paths[1], true}};
      peer().Available[2][0] = peer().Available[2][1] = 4 + seed % 3 * 6;
      auto t = NewTransaction(*bm_);
      std::vector<TFiles> levels{committed};  // what each level sees
      rtl::Owned<TTestTransaction> snap;
      TFiles snapView;
      uint32_t nextValue = 1;
      for (int op = 0; op < 4000; ++op) {
        const uint32_t f = pick(2);
        TTestTable& table = tables[f];
        std::vector<uint32_t>& view = levels.back()[f];
        const uint32_t kind = pick(100);
        if (kind < 30) {
          const uint32_t n = table.Append(t.get(), nextValue);
          ASSERT_EQ(n, view.size()) << "operation " << op;
          view.push_back(nextValue++);
        } else if (kind < 52 && view.size() > 1) {
          const uint32_t n = 1 + pick(static_cast<uint32_t>(view.size() - 1));
          table.Set(t.get(), n, nextValue);
          view[n] = nextValue++;
        } else if (kind < 70 && view.size() > 1) {
          const uint32_t n = 1 + pick(static_cast<uint32_t>(view.size() - 1));
          ASSERT_EQ(table.Get(t.get(), n), view[n]) << "operation " << op << " block " << n;
        } else if (kind < 74 && committed[f].size() > 1) {
          const uint32_t n = 1 + pick(static_cast<uint32_t>(committed[f].size() - 1));
          ASSERT_EQ(table.Get(nullptr, n), committed[f][n]) << "operation " << op << " block " << n;
        } else if (kind < 80) {
          if (!snap) {
            snap = NewTransaction(*bm_, true);
            snapView = committed;
          } else if (pick(8) == 0) {
            snap.reset();
          } else if (snapView[f].size() > 1) {
            const uint32_t n = 1 + pick(static_cast<uint32_t>(snapView[f].size() - 1));
            ASSERT_EQ(table.Get(snap.get(), n), snapView[f][n])
                << "operation " << op << " snapshot block " << n;
          }
        } else if (kind < 86 && levels.size() < 4) {
          t->StartLevel();
          levels.push_back(levels.back());
        } else if (kind < 94) {
          const bool commit = pick(3) != 0;
          if (levels.size() > 1) {
            if (commit) {
              t->Commit();
              levels[levels.size() - 2] = levels.back();
            } else {
              t->Rollback();
            }
            levels.pop_back();
          } else {
            if (commit) {
              Commit(t.get());
              committed = levels[0];
            } else {
              bm_->Rollback(t.get());
            }
            t = NewTransaction(*bm_);
            levels.assign(1, committed);
          }
        } else {
          bm_->Evict(true);
        }
        if (op % 50 == 0) bm_->CheckInvariants();
      }
      while (levels.size() > 1) {
        t->Commit();
        levels[levels.size() - 2] = levels.back();
        levels.pop_back();
      }
      for (uint32_t f = 0; f < 2; ++f)
        for (uint32_t n = 1; n < levels[0][f].size(); ++n)
          ASSERT_EQ(tables[f].Get(t.get(), n), levels[0][f][n]) << "block " << n;
      Commit(t.get());
      committed = levels[0];
      if (snap)
        for (uint32_t f = 0; f < 2; ++f)
          for (uint32_t n = 1; n < snapView[f].size(); ++n)
            ASSERT_EQ(tables[f].Get(snap.get(), n), snapView[f][n]) << "snapshot block " << n;
      snap.reset();
      bm_->CheckInvariants();
      for (const TTestTable& table : tables) EXPECT_EQ(table.File->BlockSnapShotLinks, 0u);
    }
    for (uint32_t f = 0; f < 2; ++f)
      for (uint32_t n = 1; n < committed[f].size(); ++n)
        ASSERT_EQ(ValueOnDisk(paths[f], n), committed[f][n]) << "file " << f << " block " << n;
  }
}

TEST_F(BufferManagerTest, AddingBlocksAloneKeepsTheCacheWithinItsBudget) {
  // One header access held while the blocks are added: only the adding accesses trim.
  TTestTable table(*bm_, TablePath(), true);
  peer().Available[2][0] = peer().Available[2][1] = 8;
  auto t = NewTransaction(*bm_);
  {
    TkrBlockGuard header;
    header.Data = bm_->AccessBlockEx(*table.File, t.get(), 0, true, header.Releaser);
    for (uint32_t n = 1; n <= 300; ++n) {
      TkrBlockGuard block;
      block.Data = bm_->AccessBlock(*table.File, t.get(), n, block.Releaser);
      PutDWord(block.Data + 4, n);
      PutDWord(block.Data + kValueOffset, n);
    }
    PutDWord(header.Data + 32, 301);
    table.File->TransactionBlockCount = 301;
  }
  EXPECT_LE(MappedUsed(), MappedBudget() + 4);
  Commit(t.get());
  for (uint32_t n = 1; n <= 300; n += 29) ASSERT_EQ(table.Get(nullptr, n), n);
}

// ---- Block accesses and header accesses
// ----------------------------------------------------------

// A header access that re-enciphers by writing the password's length into the key area.
class TCacheHeaderAccess : public TkrBaseFileHeaderAccess {
  RTL_CLASS_META(TCacheHeaderAccess, TkrBaseFileHeaderAccess, TkrFileHeaderAccessClassInfo)
 public:
  using TkrBaseFileHeaderAccess::TkrBaseFileHeaderAccess;
  void ChangePassword(std::string_view password) override {
    Header[200] = static_cast<uint8_t>(password.size());
  }
};

class TAccessHeaderFactory : public TCacheTestHeaderFactory {
  RTL_CLASS_META(TAccessHeaderFactory, TCacheTestHeaderFactory, TkrFileHeaderAccessFactoryClassInfo)
 public:
  using TCacheTestHeaderFactory::TCacheTestHeaderFactory;
  static TkrFileHeaderAccessClass HeaderAccessClass() {
    return TCacheHeaderAccess::StaticClassInfo();
  }
};

TEST_F(BufferManagerTest, BlockAccessesCheckOwnersAndOpenHeaderAccesses) {
  constexpr TkrHeaderSignature kSignature = krHeaderSignature("TAC!");
  krRegisterHeaderAccessFactory(TAccessHeaderFactory::StaticClassInfo(), kSignature);
  auto file = TkrBaseFile::CreateForPath(TablePath("h.dat"), true, bm_.get());
  file->EncryptionEngineName = "CacheXor";
  file->Open(2, 0, false, true);
  auto t = NewTransaction(*bm_);
  file->SetHeaderFormatSignature(t.get(), nullptr, kSignature);
  TkrBlockAccess main(file.get(), 0, "", nullptr);
  for (uint32_t n : {1u, 2u}) {
    TkrBlockGuard b;
    b.Data = bm_->AccessBlock(*file, t.get(), n, b.Releaser);
    PutDWord(b.Data + 4, n == 1 ? 1 : 9);
  }
  file->TransactionBlockCount = 2;
  EXPECT_TRUE(main.IsValidBlock(1, t.get()));
  EXPECT_FALSE(main.IsValidBlock(1, nullptr));
  EXPECT_FALSE(main.IsValidBlock(0, t.get()));
  TkrBlockReleaser r;
  EXPECT_EQ(CodeOf([&] { main.ReadBlock(t.get(), 1, 0, false, r); }), 0);
  r.Release();
  // The owner check of the base format: a block must carry its own number.
  EXPECT_EQ(CodeOf([&] { main.ReadBlock(t.get(), 2, 5, false, r); }), 8962);
  EXPECT_FALSE(main.IsValidBlock(2, t.get()));
  EXPECT_FALSE(r.Assigned());
  EXPECT_EQ(peer().FindBlock(*file, 2)->UseCount(), 0);

  TkrBlockAccess sub(file.get(), 3, "Sub", &main);
  sub.HeaderBlock = 1;
  {
    rtl::Owned<TkrBaseFileHeaderAccess> header(sub.HeaderAccess(t.get(), false));
    EXPECT_EQ(header->ClassName(), "TCacheHeaderAccess");
    ASSERT_TRUE(header->MainHeader);
    EXPECT_EQ(header->BlockCount(), 1u);
    EXPECT_EQ(GetDWord(header->Header + 4), 1u);
    EXPECT_EQ(peer().FindBlock(*file, 1)->UseCount(), 1);
  }
  EXPECT_EQ(peer().FindBlock(*file, 1)->UseCount(), 0);
  EXPECT_EQ(CodeOf([&] { sub.ChangePassword(t.get(), "secret"); }), 12289);
  main.ChangePassword(t.get(), "secret");
  {
    TkrBlockGuard h;
    h.Data = bm_->AccessBlockEx(*file, t.get(), 0, false, h.Releaser);
    EXPECT_EQ(h.Data[200], 6);
  }
  bm_->Rollback(t.get());
  bm_->ReleaseFileBlocks(*file);
  file->Close();
  krUnregisterHeaderAccessFactory(TAccessHeaderFactory::StaticClassInfo());
}

// ---- In-memory files and the temporary storage
// ----------------------------------------------------

TEST_F(BufferManagerTest, InMemoryBlocksSpillToTheTemporaryStorageAndComeBack) {
  ASSERT_NE(gkrTempStorageClass.load(), nullptr);
  bm_->SetTempStorageSize(1);
  TTestTable table(*bm_, folder_.File("mem.dat"), true, krFileFlagInMemory);
  {
    auto t = NewTransaction(*bm_);
    for (uint32_t i = 1; i <= 400; ++i) table.Append(t.get(), i * 3);
    Commit(t.get());
  }
  bm_->SetMaxRAM(1);
  bm_->Evict(true);
  EXPECT_LE(MappedUsed(), MappedBudget());
  rtl::TStringList values;
  bm_->GetStatisticValues(values);
  EXPECT_NE(values[values.Count() - 1], "0 kbyte");  // temporary storage in use
  for (uint32_t i = 1; i <= 400; ++i) ASSERT_EQ(table.Get(nullptr, i), i * 3);
  EXPECT_EQ(table.File->CachedBlockCount, 401u);  // nothing of an in-memory file is dropped
  EXPECT_EQ(bm_->BlocksWritten.load(), 0u);
  EXPECT_GT(peer().Counters[kccEvictionRecently], 0u);
}

// ---- What leaving memory costs
// -------------------------------------------------------------------

// The chunked storage, counting the images it is given to store and the questions whether
// it has room; the last one made is Last.
class TCountingTempStorage : public TkrChunkedTempStorage {
  RTL_CLASS_META(TCountingTempStorage, TkrChunkedTempStorage, TkrTempStorageClassInfo)
 public:
  explicit TCountingTempStorage(std::string_view folder) : TkrChunkedTempStorage(folder) {
    Last = this;
  }
  uint32_t Store(const void* buffer, uint8_t sizeCode) override {
    ++Stores;
    return TkrChunkedTempStorage::Store(buffer, sizeCode);
  }
  bool HasRoomFor(uint8_t sizeCode) override {
    ++Asks;
    return TkrChunkedTempStorage::HasRoomFor(sizeCode);
  }
  static inline std::atomic<int> Stores{0};
  static inline std::atomic<int> Asks{0};
  static inline TCountingTempStorage* Last = nullptr;
};

// Every block of a committed table changed by one transaction, through a cache of 8 blocks
// with a counting temporary storage: the changes can only leave memory to the storage
// (the blocks lie below the committed end).
class CacheSpillTest : public BufferManagerTest {
 protected:
  void SetUp() override {
    BufferManagerTest::SetUp();
    saved_ = gkrTempStorageClass.exchange(TCountingTempStorage::StaticClassInfo());
    TCountingTempStorage::Stores = 0;
  }
  void TearDown() override { gkrTempStorageClass.store(saved_); }

  // Blocks 1 to count committed with the value n, then changed to n + 1000 by t.
  void ChangeAll(TTestTable& table, TkrBaseTransaction* t, uint32_t count) {
    auto fill = NewTransaction(*bm_);
    for (uint32_t i = 1; i <= count; ++i) table.Append(fill.get(), i);
    Commit(fill.get());
    peer().Available[2][0] = peer().Available[2][1] = 8;
    for (uint32_t i = 1; i <= count; ++i) table.Set(t, i, i + 1000);
  }
  int Stores() const { return TCountingTempStorage::Stores; }

  TkrTempStorageClass saved_ = nullptr;
};

// A change brought back from the temporary storage and not written to since keeps its
// stored copy: it leaves memory again without a write, until it is changed.
TEST_F(CacheSpillTest, AChangeReadBackLeavesAgainWithoutAWriteUntilChangedAgain) {
  bm_->SetTempStorageSize(16);
  TTestTable table(*bm_, TablePath(), true);
  auto t = NewTransaction(*bm_);
  ChangeAll(table, t.get(), 60);
  ASSERT_GT(Stores(), 40);
  // The first pass back stores the changes that had stayed in memory; the second stores
  // nothing.
  for (uint32_t i = 1; i <= 60; ++i) ASSERT_EQ(table.Get(t.get(), i), i + 1000);
  const int afterFirstPass = Stores();
  for (uint32_t i = 1; i <= 60; ++i) ASSERT_EQ(table.Get(t.get(), i), i + 1000);
  EXPECT_EQ(Stores(), afterFirstPass);
  // Changed again: its new bytes are stored when it leaves, and read back.
  table.Set(t.get(), 7, 7777);
  for (uint32_t i = 1; i <= 60; ++i) ASSERT_EQ(table.Get(t.get(), i), i == 7 ? 7777 : i + 1000);
  EXPECT_EQ(Stores(), afterFirstPass + 1);
  bm_->CheckInvariants();
  Commit(t.get());
  for (uint32_t i = 1; i <= 60; ++i)
    ASSERT_EQ(ValueOnDisk(TablePath(), i), i == 7 ? 7777 : i + 1000) << i;
  rtl::TStringList values;
  bm_->GetStatisticValues(values);
  EXPECT_EQ(values[values.Count() - 1], "0 kbyte");  // every stored copy given back
}

// Clean blocks, which only need reading again, leave before a change that exists nowhere
// else, which would have to be written out and read back: the change gets one more round.
TEST_F(CacheSpillTest, CleanBlocksLeaveBeforeChangesThatWouldHaveToBeWrittenOut) {
  bm_->SetTempStorageSize(16);
  TTestTable table(*bm_, TablePath(), true);
  auto fill = NewTransaction(*bm_);
  for (uint32_t i = 1; i <= 40; ++i) table.Append(fill.get(), i);
  Commit(fill.get());
  // Eight images and a unit for the block objects.
  peer().Available[2][0] = 9;
  peer().Available[2][1] = 0;
  bm_->Evict(true);
  auto t = NewTransaction(*bm_);
  // Four changes (a committed block and a version each: the images' budget), then reads of
  // blocks not read before, which would push the changes out under plain recency.
  for (uint32_t i = 1; i <= 4; ++i) table.Set(t.get(), i, i + 1000);
  for (uint32_t i = 11; i <= 16; ++i) ASSERT_EQ(table.Get(t.get(), i), i);
  EXPECT_EQ(Stores(), 0);
  EXPECT_LE(MappedUsed(), MappedBudget());
  // A longer scan reaches them in their second round.
  for (uint32_t i = 17; i <= 40; ++i) ASSERT_EQ(table.Get(t.get(), i), i);
  EXPECT_EQ(Stores(), 4);
  for (uint32_t i = 1; i <= 4; ++i) ASSERT_EQ(table.Get(t.get(), i), i + 1000);
  bm_->CheckInvariants();
  Commit(t.get());
}

// The size given to SetTempStorageSize bounds the storage; what a full storage cannot take
// stays in memory, as without a storage, and the transaction goes on.
TEST_F(CacheSpillTest, TheTemporaryStorageHoldsNoMoreThanItsSize) {
  bm_->SetTempStorageSize(1);  // 256 blocks of 4096 bytes
  TTestTable table(*bm_, TablePath(), true);
  auto t = NewTransaction(*bm_);
  ChangeAll(table, t.get(), 400);
  rtl::TStringList values;
  bm_->GetStatisticValues(values);
  EXPECT_EQ(values[values.Count() - 1], "1024 kbyte");
  EXPECT_GT(MappedUsed(), 100);  // the changes the storage could not take
  for (uint32_t i = 1; i <= 400; ++i) ASSERT_EQ(table.Get(t.get(), i), i + 1000);
  bm_->CheckInvariants();
  Commit(t.get());
  for (uint32_t i = 1; i <= 400; i += 13) ASSERT_EQ(ValueOnDisk(TablePath(), i), i + 1000) << i;
}

// A full storage is known full: neither asked for room again nor met by the trim block by
// block until it frees room, whatever the cache reads and trims meanwhile (committed blocks of an
// in-memory file, which can leave memory only to the storage, and a transaction's changes,
// which can also be written early). Once it has room, what it refused leaves memory again.
TEST_F(CacheSpillTest, AFullStorageIsNotAskedAgainUntilItFreesRoom) {
  for (const bool inMemory : {true, false}) {
    SCOPED_TRACE(inMemory ? "in-memory file" : "a transaction's changes");
    bm_->SetTempStorageSize(1);  // 256 blocks of 4096 bytes
    const std::string path = folder_.File(inMemory ? "mem.dat" : "changes.dat");
    TTestTable table(*bm_, path, true, inMemory ? krFileFlagInMemory : 0);
    auto t = NewTransaction(*bm_);
    TkrBaseTransaction* reader = nullptr;
    if (inMemory) {
      for (uint32_t i = 1; i <= 400; ++i) table.Append(t.get(), i * 3);
      Commit(t.get());
      peer().Available[2][0] = peer().Available[2][1] = 8;
      bm_->Evict(true);
    } else {
      ChangeAll(table, t.get(), 400);
      reader = t.get();
    }
    const uint32_t factor = inMemory ? 3 : 0;
    auto expected = [&](uint32_t i) { return inMemory ? i * factor : i + 1000; };
    rtl::TStringList values;
    bm_->GetStatisticValues(values);
    ASSERT_EQ(values[values.Count() - 1], "1024 kbyte");
    ASSERT_GT(MappedUsed(), 100);
    // Reads, each followed by the full trim a commit makes.
    const int asks = TCountingTempStorage::Asks;
    for (int pass = 0; pass < 3; ++pass)
      for (uint32_t i = 1; i <= 400; ++i) {
        ASSERT_EQ(table.Get(reader, i), expected(i)) << i;
        bm_->Evict(true);
      }
    EXPECT_LE(TCountingTempStorage::Asks - asks, 2);
    bm_->CheckInvariants();
    // Room: what stayed in memory goes to the storage at the next trim.
    TCountingTempStorage::Last->SetMaxChunks(4);
    bm_->Evict(true);
    EXPECT_LE(MappedUsed(), MappedBudget());
    bm_->CheckInvariants();
    for (uint32_t i = 1; i <= 400; ++i) ASSERT_EQ(table.Get(reader, i), expected(i)) << i;
    bm_->CheckInvariants();
    if (!inMemory) {
      Commit(t.get());
      for (uint32_t i = 1; i <= 400; i += 13) ASSERT_EQ(ValueOnDisk(path, i), i + 1000) << i;
    }
    peer().Available[2][0] = peer().Available[2][1] = 1024;
  }
}

// The block objects (a committed block, a version or a snapshot, each with the record of
// its image) take their share of the budget beside the images: for committed blocks read
// in turn, and for a transaction's changes in the storage, whose objects stay in memory.
TEST_F(CacheSpillTest, TheBlockObjectsShareTheBudgetWithTheImages) {
  bm_->SetTempStorageSize(16);
  TTestTable table(*bm_, TablePath(), true);
  auto fill = NewTransaction(*bm_);
  for (uint32_t i = 1; i <= 1000; ++i) table.Append(fill.get(), i);
  Commit(fill.get());
  peer().Available[2][0] = peer().Available[2][1] = 64;
  auto memory = [&](TkrBaseTransaction* t) {
    const int64_t blocks = table.File->CachedBlockCount;
    const int64_t versions = t ? t->BlockCount : 0;
    return MappedUsed() * 4096 +
           blocks * static_cast<int64_t>(sizeof(TkrReadOnlyBlock) + sizeof(TkrCacheBlock)) +
           versions * static_cast<int64_t>(sizeof(TkrModifiedBlock) + sizeof(TkrCacheBlock));
  };
  for (uint32_t i = 1; i <= 1000; ++i) ASSERT_EQ(table.Get(nullptr, i), i);
  bm_->Evict(true);
  EXPECT_LE(memory(nullptr), MappedBudget() * 4096);
  auto t = NewTransaction(*bm_);
  for (uint32_t i = 1; i <= 300; ++i) table.Set(t.get(), i, i + 1000);
  bm_->Evict(true);
  EXPECT_GT(Stores(), 0);
  EXPECT_LE(memory(t.get()), MappedBudget() * 4096);
  for (uint32_t i = 1; i <= 300; ++i) ASSERT_EQ(table.Get(t.get(), i), i + 1000);
  bm_->CheckInvariants();
  Commit(t.get());
  for (uint32_t i = 1; i <= 300; i += 7) ASSERT_EQ(ValueOnDisk(TablePath(), i), i + 1000) << i;
}

// ---- Large memory
// ---------------------------------------------------------------------------------

// Page memory held apart from its mapping: a heap block per handle, mapped as itself.
uintptr_t FakeAllocate(uint32_t size) {
  return reinterpret_cast<uintptr_t>(std::aligned_alloc(4096, size));
}
uint8_t* FakeMap(uintptr_t handle, uint32_t) {
  return reinterpret_cast<uint8_t*>(handle);
}
void FakeUnmap(uintptr_t, uint8_t*, uint32_t) {}
void FakeRelease(uintptr_t handle, uint32_t) {
  std::free(reinterpret_cast<void*>(handle));
}
const TkrLargeMemoryAllocator kFakeLargeMemory{FakeAllocate, FakeMap, FakeUnmap, FakeRelease};

TEST_F(BufferManagerTest, WithLargeMemoryColdBlocksMoveToTheAllocatedState) {
  gkrLargeMemoryAllocator.store(&kFakeLargeMemory);
  auto bm = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
  gkrLargeMemoryAllocator.store(nullptr);
  rtl::TStringList names;
  bm->GetStatisticNames(names);
  EXPECT_EQ(names.Count(), 23);
  EXPECT_EQ(names[3], "Block Cache Mapped Available (Recently / Frequently)");
  {
    TTestTable table(*bm, TablePath(), true);
    {
      auto t = NewTransaction(*bm);
      for (uint32_t i = 1; i <= 30; ++i) table.Append(t.get(), i);
      bm->Commit(t.get(), nullptr, false);
    }
    TkrBufferManagerTestPeer(*bm).Available[2][0] = TkrBufferManagerTestPeer(*bm).Available[2][1] =
        4;
    TkrBufferManagerTestPeer(*bm).Available[1][0] = TkrBufferManagerTestPeer(*bm).Available[1][1] =
        1000;
    TkrBufferManagerTestPeer(*bm).HasAllocatedBudget = true;
    bm->Evict(true);
    EXPECT_LE(TkrBufferManagerTestPeer(*bm).Used[2][0] + TkrBufferManagerTestPeer(*bm).Used[2][1],
              8);
    EXPECT_GT(TkrBufferManagerTestPeer(*bm).Used[1][0], 0);
    for (uint32_t i = 1; i <= 30; ++i) ASSERT_EQ(table.Get(nullptr, i), i);
    EXPECT_GT(TkrBufferManagerTestPeer(*bm).Counters[kccHitAllocatedRecently], 0u);
    EXPECT_GT(TkrBufferManagerTestPeer(*bm).Counters[kccEvictionRecently], 0u);
  }
}

// ---- Threads
// --------------------------------------------------------------------------------------

TEST_F(BufferManagerTest, ReadersAndACommitterShareTheCache) {
  // The committer rewrites every byte of a block's content with the round's number; a
  // reader must always see one whole image: its own number and one round throughout, never
  // going back to an older round than it saw before.
  TTestTable table(*bm_, TablePath(), true);
  constexpr uint32_t kBlocks = 64;
  constexpr uint32_t kRounds = 30;
  const uint32_t size = table.File->BlockSize();
  auto fill = [&](TkrBaseTransaction* t, uint32_t n, uint8_t round) {
    TkrBlockGuard g;
    g.Data = bm_->AccessBlockEx(*table.File, t, n, true, g.Releaser);
    std::memset(g.Data + kValueOffset, round, size - kValueOffset);
  };
  {
    auto t = NewTransaction(*bm_);
    for (uint32_t i = 1; i <= kBlocks; ++i) table.Append(t.get(), 0);
    for (uint32_t i = 1; i <= kBlocks; ++i) fill(t.get(), i, 0);
    Commit(t.get());
  }
  peer().Available[2][0] = peer().Available[2][1] = 24;  // eviction on the way
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      std::vector<uint8_t> seen(kBlocks + 1, 0);
      uint32_t n = static_cast<uint32_t>(r);
      while (!stop.load()) {
        n = n % kBlocks + 1;
        TkrBlockGuard g;
        g.Data = bm_->AccessBlockEx(*table.File, nullptr, n, false, g.Releaser);
        const uint8_t round = g.Data[kValueOffset];
        bool whole = GetDWord(g.Data + 4) == n && round >= seen[n];
        for (uint32_t at = kValueOffset; at < size && whole; ++at) whole = g.Data[at] == round;
        if (!whole) ++bad;
        seen[n] = round;
        ++reads;
        if (r == 0 && n == 1) bm_->CheckInvariants();
      }
    });
  for (uint32_t round = 1; round <= kRounds; ++round) {
    auto t = NewTransaction(*bm_);
    for (uint32_t i = 1; i <= kBlocks; i += 3) fill(t.get(), i, static_cast<uint8_t>(round));
    Commit(t.get());
  }
  while (reads.load() < 1000) std::this_thread::yield();
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
  bm_->CheckInvariants();
  for (uint32_t i = 1; i <= kBlocks; i += 3) EXPECT_EQ(table.Get(nullptr, i) & 0xFF, kRounds);
}

// Snapshot transactions start and end on threads of their own while another commits: a
// snapshot reads one commit whole (the blocks of one commit carry one round), and one that
// has ended is never linked to a later commit (no link of the cache names it, its ID goes
// back).
TEST_F(BufferManagerTest, SnapshotsStartAndEndWhileAnotherThreadCommits) {
  TTestTable table(*bm_, TablePath(), true);
  constexpr uint32_t kBlocks = 4;
  constexpr int kReaders = 4;
  constexpr uint64_t kSnapshots = 20000;
  {
    auto t = NewTransaction(*bm_);
    for (uint32_t i = 1; i <= kBlocks; ++i) table.Append(t.get(), 0);
    Commit(t.get());
  }
  TkrBlockAccess access(table.File.get(), 0, "", nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<uint64_t> ended{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      for (uint64_t n = 0; !stop.load(); ++n) {
        auto snap = NewTransaction(*bm_, true);
        // Most snapshots end right after their first read; every eighth reads all blocks,
        // in an order of its own.
        const uint32_t first = table.Get(snap.get(), (n + r) % kBlocks + 1);
        // The file's blocks as the snapshot counts them, while the committer's transaction
        // joins and leaves the file.
        if (!access.IsValidBlock(kBlocks, snap.get()) ||
            access.IsValidBlock(kBlocks + 1, snap.get()))
          ++torn;
        if (n % 8 == 0)
          for (uint32_t i = 1; i < kBlocks; ++i)
            if (table.Get(snap.get(), (n + r + i) % kBlocks + 1) != first) ++torn;
        snap.reset();
        ++ended;
      }
    });
  uint32_t round = 0;
  while (ended.load() < kSnapshots) {
    auto t = NewTransaction(*bm_);
    ++round;
    for (uint32_t i = 1; i <= kBlocks; ++i) table.Set(t.get(), i, round);
    Commit(t.get());
    if (round % 64 == 0) bm_->CheckInvariants();
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(torn.load(), 0);
  bm_->CheckInvariants();
  EXPECT_EQ(peer().SnapshotCount, 0);
  EXPECT_TRUE(peer().SnapshotIDs.empty());
  EXPECT_EQ(table.File->FirstSnapShotLink, nullptr);
  for (uint32_t i = 1; i <= kBlocks; ++i) EXPECT_EQ(table.Get(nullptr, i), round);
}

// ---- A failure while the flush list is built
// -------------------------------------------------------

// A table file whose growth fails on demand.
class TGrowthFailingFile : public TkrDualWin32File {
  RTL_CLASS_META(TGrowthFailingFile, TkrDualWin32File, TkrFileClassInfo)
 public:
  void EnsureSize() override {
    if (failGrowth) throw EkrBaseFileException(9218, "no room");
    TkrDualWin32File::EnsureSize();
  }
  bool failGrowth = false;
};

TEST_F(BufferManagerTest, AFailedGrowthDiscardsTheCommitAndItsJournal) {
  TTestTransactionMgr mgr(bm_.get(), folder_.Path());
  TTestTable table(*bm_, TablePath(), true, 0, {}, rtl::MakeOwned<TGrowthFailingFile>());
  {
    auto t = NewTransaction(*bm_);
    table.Append(t.get(), 1);
    Commit(t.get());
  }
  auto& file = dynamic_cast<TGrowthFailingFile&>(*table.File);
  file.failGrowth = true;
  auto t = NewTransaction(*bm_);
  t->Journal = mgr.CreateJournal(t->TransactionNumber);
  table.Set(t.get(), 1, 2);
  table.Append(t.get(), 3);
  EXPECT_EQ(CodeOf([&] { Commit(t.get()); }), 9218);
  bm_->Rollback(t.get());
  file.failGrowth = false;
  EXPECT_EQ(table.Get(nullptr, 1), 1u);
  EXPECT_EQ(table.File->CommittedBlockCount, 2u);
  EXPECT_EQ(folder_.EntryCount(), 1);  // the journal is gone
  EXPECT_FALSE(table.File->NeedsRecovery);
}

}  // namespace
