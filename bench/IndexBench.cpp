// The B*-tree index's hot paths on an in-memory table with 8-byte keys, each in a process of
// its own beside SQLite doing the same work on a database in memory: one transaction inserting
// a fixed number of random keys, and finding a key in a tree of a fixed size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include "bench/BenchSupport.h"
#include "engine/dictionary/krsdKeyEngineRef.h"
#include "engine/storage/krseIndexEngineStaticKeyBstarTree.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/ByteCoding.h"

namespace {

using namespace kr;

constexpr TkrHeaderSignature kSignature = krHeaderSignature("BNI!");

// Runs for a file being formatted (signature not 0) and for one already formatted (signature 0).
// Only the first case writes the header block; the usable size is set in both.
class THeaderFactory : public TkrBaseFileHeaderAccessFactory {
  RTL_CLASS_META(THeaderFactory, TkrBaseFileHeaderAccessFactory,
                 TkrFileHeaderAccessFactoryClassInfo)
 public:
  THeaderFactory(TkrHeaderSignature signature, TkrBaseFile& file, uint8_t* header)
      : TkrBaseFileHeaderAccessFactory(signature, file, header) {
    if (signature != 0) {
      // The zeroed block also clears the three index words at 120, 124 and 128, so a new file
      // starts with no root, no nodes and no keys.
      std::memset(header, 0, file.BlockSize());
      rtl::PutU32(header, kSignature);
      // The word at 32 is the number of the next block to append. It starts at 1 because block 0
      // is this header, and THeaderAccess::AllocateBlock counts it up from there.
      rtl::PutU32(header + 32, 1);
      rtl::PutU32(header + 36, static_cast<uint32_t>(krEngineVersion));
      file.CommittedBlockCount = file.TransactionBlockCount = 1;
    }
    file.UsableBytes = file.BlockSize();
  }
};

class TTransaction : public TkrBaseTransaction {
  RTL_CLASS(TTransaction, TkrBaseTransaction)
 public:
  using TkrBaseTransaction::TkrBaseTransaction;
  void Commit() override { BufferManager->Commit(this, nullptr, false); }
  void Rollback() override { BufferManager->Rollback(this); }
};

// Root + 1, tree blocks and keys at 120 of the file header; blocks appended.
class THeaderAccess : public TkrBaseIndexHeaderAccess {
  RTL_CLASS_META(THeaderAccess, TkrBaseIndexHeaderAccess, TkrIndexHeaderAccessClassInfo)
 public:
  // Holds block 0 of the file for as long as this object lives. The setters and AllocateBlock
  // write straight into that block, so they belong to an access opened with forWrite.
  THeaderAccess(TkrBaseTransaction* t, TkrBaseIndexEngine* e, bool forWrite, bool, int32_t, int32_t)
      : TkrBaseIndexHeaderAccess(t, e, forWrite, forWrite, 0, 0), file_(*e->BlockAccess->File) {
    header_.Data = file_.BufferManager->AccessBlockEx(file_, t, 0, forWrite, header_.Releaser);
  }
  // Storing the root plus one lets the zeroed header mean "no root": 0 reads back as -1, while a
  // root in block 5 is stored as 6.
  int32_t RootBlock() override { return static_cast<int32_t>(rtl::GetU32(header_.Data + 120)) - 1; }
  void SetRootBlock(int32_t b) override {
    rtl::PutU32(header_.Data + 120, static_cast<uint32_t>(b + 1));
  }
  int32_t NodeCount() override { return static_cast<int32_t>(rtl::GetU32(header_.Data + 124)); }
  void SetNodeCount(int32_t c) override {
    rtl::PutU32(header_.Data + 124, static_cast<uint32_t>(c));
  }
  int32_t KeyCount() override { return static_cast<int32_t>(rtl::GetU32(header_.Data + 128)); }
  void SetKeyCount(int32_t c) override {
    rtl::PutU32(header_.Data + 128, static_cast<uint32_t>(c));
  }
  uint64_t FileTransactionNumber() override { return 0; }
  // Appends one block at the end of the file. On a fresh header n is 1: the word at 32 and the
  // transaction's block count become 2, and block 1 is returned zeroed with its own number at
  // offset 4.
  uint8_t* AllocateBlock(TkrBlockReleaser& releaser) override {
    const uint32_t n = rtl::GetU32(header_.Data + 32);
    rtl::PutU32(header_.Data + 32, n + 1);
    file_.TransactionBlockCount = n + 1;
    uint8_t* b = file_.BufferManager->AccessBlock(file_, Transaction, n, releaser);
    std::memset(b, 0, file_.BlockSize());
    rtl::PutU32(b + 4, n);
    return b;
  }
  // Only marks the block. Its number goes on no free list and AllocateBlock only counts upwards,
  // so a freed block is not used again.
  void FreeBlock(uint8_t* block) override { std::memcpy(block, "DEAD", 4); }

 private:
  TkrBaseFile& file_;
  TkrBlockGuard header_;
};

// The indices of the bench table: its one index is added by hand.
class TIndices : public TkrBaseIndicesEngine {
  RTL_CLASS_META(TIndices, TkrBaseIndicesEngine, TkrIndicesEngineClassInfo)
 public:
  using TkrBaseIndicesEngine::TkrBaseIndicesEngine;
  TkrIndexHeaderAccessClass HeaderAccessClass() const override {
    return THeaderAccess::StaticClassInfo();
  }
};

// Builds the engine's layers from the bottom up: buffer manager, file, block access, indices, then
// the index. Each is handed pointers or references to earlier ones, so the order of construction
// matters.
struct TBenchIndex {
  TBenchIndex() {
    krTimeoutStart(0, true);
    // Registered before SetHeaderFormatSignature below, which passes the same signature to have
    // the header formatted.
    krRegisterHeaderAccessFactory(THeaderFactory::StaticClassInfo(), kSignature);
    bm = rtl::MakeOwned<TkrBufferManager>("/tmp");
    bm->SetMaxRAM(krbench::kCacheMB);
    file = TkrBaseFile::CreateForPath("/tmp/kr_index_bench.dat", true, bm.get());
    file->Flags = krFileFlagInMemory;
    file->Open(2, 0, false, true);
    // The formatted header is committed in a transaction of its own, so that a later rollback
    // returns to an empty tree and not to an unformatted file.
    auto t = rtl::MakeOwned<TTransaction>(bm.get(), false, nullptr);
    file->SetHeaderFormatSignature(t.get(), nullptr, kSignature);
    bm->Commit(t.get(), nullptr, false);
    access = std::make_unique<TkrBlockAccess>(file.get(), 0, "bench", nullptr);
    accessList[0] = access.get();
    indicesDescriptor = rtl::MakeOwned<TkrBaseIndicesDescriptor>(nullptr, "Indices");
    indices = rtl::MakeOwned<TIndices>(*indicesDescriptor, TkrBlockAccesses(accessList), nullptr,
                                       nullptr, false);
    // 8-byte keys that are references: the leaves hold the keys alone.
    descriptor.reset(rtl::Create<TkrRefKeyDescriptor>(nullptr));
    indexDescriptor.reset(TkrIndexDescriptor::CreateNumbered(0, nullptr, 0, "I"));
    index.reset(rtl::Create<TkrStaticKeyBstarTreeIndexEngine>(
        indices.get(), rtl::Create<TkrRefKeyEngine>(descriptor.get()), *indexDescriptor));
  }
  // Takes the layers down in reverse. The file's blocks are released while both the file and the
  // buffer manager still exist, and the factory registration and the thread's deadline, which
  // outlive the members, are undone last.
  ~TBenchIndex() {
    index.reset();
    indexDescriptor.reset();
    descriptor.reset();
    indices.reset();
    indicesDescriptor.reset();
    access.reset();
    bm->ReleaseFileBlocks(*file);
    file->Close();
    file.reset();
    bm.reset();
    krUnregisterHeaderAccessFactory(THeaderFactory::StaticClassInfo());
    krResetThreadDeadline();
  }
  rtl::Owned<TkrBufferManager> bm;
  rtl::Owned<TkrBaseFile> file;
  std::unique_ptr<TkrBlockAccess> access;
  TkrBlockAccess* accessList[1] = {};
  rtl::Owned<TkrBaseIndicesDescriptor> indicesDescriptor;
  rtl::Owned<TIndices> indices;
  rtl::Owned<TkrRefKeyDescriptor> descriptor;
  rtl::Owned<TkrIndexDescriptor> indexDescriptor;
  rtl::Owned<TkrStaticKeyBstarTreeIndexEngine> index;
};

// SQLite's twin of the index: a table without row IDs whose primary key is the key, i.e. one
// B-tree of the same 8-byte entries, in memory with the same page size and cache budget.
class TSqliteIndex {
 public:
  TSqliteIndex() : db(":memory:") {
    db.UseBenchPagesAndCache();
    db.Exec("CREATE TABLE k(key INTEGER NOT NULL PRIMARY KEY) WITHOUT ROWID");
    // Prepared here and not in the initializer list because the table must exist first. OR IGNORE
    // makes a duplicate key a skipped row instead of an error.
    insert.emplace(db.Handle(), "INSERT OR IGNORE INTO k(key) VALUES(?)");
  }
  void Insert(int64_t key) {
    insert->BindInt(1, key);
    insert->Step();
    insert->Reset();
  }

  krbench::TSqliteDb db;
  // Declared after db so that it is destroyed first: the statement is finalized before its
  // connection closes.
  std::optional<krbench::TSqliteStatement> insert;
};

// One transaction inserts Arg() random keys (the same ones each time) into an empty tree;
// its rollback is not timed.
void IndexInsertRandom(krbench::TCaseRun& run) {
  const int64_t count = run.Arg();
  TBenchIndex b;
  for (uint64_t i = 0; i < run.Operations(); ++i) {
    // Declared after b, so each transaction is gone before the buffer manager it refers to.
    auto t = rtl::MakeOwned<TTransaction>(b.bm.get(), false, nullptr);
    // Seeded afresh in each round, as in the SQLite twin, so both sides insert the same key
    // sequence.
    std::mt19937_64 rng(1);
    run.StartTimer();
    for (int64_t ref = 1; ref <= count; ++ref) {
      // The shift clears the top bit, so the key is never negative as a signed 64-bit value.
      const int64_t key = static_cast<int64_t>(rng() >> 1);
      benchmark::DoNotOptimize(b.index->InsertKey(t.get(), &key, ref, nullptr));
    }
    run.StopTimer();
    // Empties the tree again; without it the next round would insert the same keys into a full
    // one.
    b.bm->Rollback(t.get());
  }
  // An item is one key: 3 rounds of 100,000 keys count as 300,000 items.
  run.SetItems(static_cast<double>(run.Operations()) * static_cast<double>(count));
}

void IndexInsertRandomSqlite(krbench::TCaseRun& run) {
  const int64_t count = run.Arg();
  TSqliteIndex s;
  for (uint64_t i = 0; i < run.Operations(); ++i) {
    s.db.Exec("BEGIN");
    std::mt19937_64 rng(1);
    run.StartTimer();
    for (int64_t n = 0; n < count; ++n) s.Insert(static_cast<int64_t>(rng() >> 1));
    run.StopTimer();
    s.db.Exec("ROLLBACK");
  }
  run.SetItems(static_cast<double>(run.Operations()) * static_cast<double>(count));
}

// Finds random keys of a tree of Arg() keys (1 to count).
void IndexFind(krbench::TCaseRun& run) {
  const int64_t count = run.Arg();
  TBenchIndex b;
  auto t = rtl::MakeOwned<TTransaction>(b.bm.get(), false, nullptr);
  // The keys stay uncommitted, so the lookups below run in this same transaction, which is rolled
  // back at the end.
  for (int64_t k = 1; k <= count; ++k) b.index->InsertKey(t.get(), &k, k, nullptr);
  // One path serves all the lookups, which keeps its creation out of the timed loop.
  std::unique_ptr<TkrBaseIndexPath> path(b.index->CreateIndexPath());
  std::mt19937_64 rng(2);
  run.StartTimer();
  for (uint64_t i = 0; i < run.Operations(); ++i) {
    // Every lookup hits: with count 1,000 the remainder is 0 to 999 and the key 1 to 1,000.
    const int64_t key = static_cast<int64_t>(rng() % static_cast<uint64_t>(count)) + 1;
    benchmark::DoNotOptimize(b.index->FindKey(t.get(), &key, 0, 0, 0, path.get(), 0, nullptr));
  }
  run.StopTimer();
  b.bm->Rollback(t.get());
  run.SetItems(static_cast<double>(run.Operations()));
}

void IndexFindSqlite(krbench::TCaseRun& run) {
  const int64_t count = run.Arg();
  TSqliteIndex s;
  s.db.Exec("BEGIN");
  for (int64_t k = 1; k <= count; ++k) s.Insert(k);
  s.db.Exec("COMMIT");
  krbench::TSqliteStatement find(s.db.Handle(), "SELECT key FROM k WHERE key=?");
  // The same seed and formula as in IndexFind, so both sides look up the same keys in the same
  // order.
  std::mt19937_64 rng(2);
  run.StartTimer();
  for (uint64_t i = 0; i < run.Operations(); ++i) {
    find.BindInt(1, static_cast<int64_t>(rng() % static_cast<uint64_t>(count)) + 1);
    benchmark::DoNotOptimize(find.Step());
    // A stepped statement must be reset before SQLite accepts a new binding for it.
    find.Reset();
  }
  run.StopTimer();
  run.SetItems(static_cast<double>(run.Operations()));
}

[[maybe_unused]] auto* const kIndexInsertRandom =
    krbench::RegisterIsolated("BM_IndexInsertRandom", IndexInsertRandom) -> Arg(100000)
        -> Unit(benchmark::kMillisecond);
[[maybe_unused]] auto* const kIndexInsertRandomSqlite =
    krbench::RegisterIsolated("BM_IndexInsertRandom_SQLiteMemory", IndexInsertRandomSqlite)
        -> Arg(100000) -> Unit(benchmark::kMillisecond);
// Two Arg calls make two cases, a small and a large tree, which shows how the lookup cost grows
// with the number of keys.
[[maybe_unused]] auto* const kIndexFind =
    krbench::RegisterIsolated("BM_IndexFind", IndexFind) -> Arg(1000) -> Arg(100000);
[[maybe_unused]] auto* const kIndexFindSqlite =
    krbench::RegisterIsolated("BM_IndexFind_SQLiteMemory", IndexFindSqlite) -> Arg(1000)
        -> Arg(100000);

}  // namespace
