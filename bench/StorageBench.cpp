// The block cache's hot paths and its commits, each case in a child process of its own beside
// its SQLite twin doing the same work: a read access to a cached block (SQLite: a blob handle
// moved to the row and a byte read), a change inside a transaction (a byte written through
// the handle); commits of a table in memory; durable commits of one and of sixteen 4 KiB rows
// of a table on disk with the journal, against SQLite's rollback journal and its write-ahead
// log; and one transaction of a million new 4 KiB blocks with a 256 MB cache budget.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench/BenchSupport.h"
#include "engine/storage/krseJournalEngine.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrTemporaryStorageBase.h"
#include "platform/rtl/ByteCoding.h"

namespace {

using namespace kr;
using krbench::TBenchFolder;
using krbench::TSqliteDb;
using krbench::TSqliteStatement;

constexpr TkrHeaderSignature kBenchSignature = krHeaderSignature("BNC!");
// Where a block's own bytes start: its number is at 4 and the transaction's at 8.
constexpr uint32_t kPayloadOffset = 16;
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kPayloadSize = kBlockSize - kPayloadOffset;
// The table the commit cases change: 1024 rows (4 MiB).
constexpr uint32_t kTableBlocks = 1024;
// Durable commits timed per case.
constexpr int kDiskCommits = 200;

// The n-th row a commit case changes: a stride through the table, 1-based.
uint32_t RowOfStep(uint64_t step) {
  return static_cast<uint32_t>(step * 389 % kTableBlocks) + 1;
}

// Block size code at 16, blocks in use at 32, version at 36.
class TBenchHeaderFactory : public TkrBaseFileHeaderAccessFactory {
  RTL_CLASS_META(TBenchHeaderFactory, TkrBaseFileHeaderAccessFactory,
                 TkrFileHeaderAccessFactoryClassInfo)
 public:
  TBenchHeaderFactory(TkrHeaderSignature signature, TkrBaseFile& file, uint8_t* header)
      : TkrBaseFileHeaderAccessFactory(signature, file, header) {
    if (signature != 0) {
      std::memset(header, 0, file.BlockSize());
      rtl::PutU32(header, kBenchSignature);
      header[16] = file.BlockSizeCode;
      rtl::PutU32(header + 32, 1);
      rtl::PutU32(header + 36, static_cast<uint32_t>(krEngineVersion));
    } else {
      file.BlockSizeCode = header[16];
      file.EngineVersion = static_cast<int32_t>(rtl::GetU32(header + 36));
    }
    file.UsableBytes = file.BlockSize();
  }
};

// The server engine's transaction in small.
class TBenchTransaction : public TkrBaseTransaction {
  RTL_CLASS(TBenchTransaction, TkrBaseTransaction)
 public:
  using TkrBaseTransaction::TkrBaseTransaction;
  void Commit() override { BufferManager->Commit(this, nullptr, false); }
  void Rollback() override { BufferManager->Rollback(this); }
};

// As the server's: each transaction's journal is a new one of the default journal class in
// the database folder.
class TBenchTransactionMgr : public TkrBaseTransactionMgr {
  RTL_CLASS(TBenchTransactionMgr, TkrBaseTransactionMgr)
 public:
  TBenchTransactionMgr(TkrBufferManager* bm, std::string folder)
      : TkrBaseTransactionMgr(bm), folder_(std::move(folder)) {}
  rtl::Owned<TkrBaseJournalEngine> CreateJournal(uint64_t transactionNumber) override {
    const TkrJournalEngineClass cls = gkrJournalEngineClass.load();
    if (!cls) throw std::runtime_error("no journal engine class registered");
    return cls->Create(krJournalFileName(folder_, transactionNumber));
  }
  // A transaction with its journal, as the server starts one.
  rtl::Owned<TBenchTransaction> StartTransaction() {
    auto t = rtl::MakeOwned<TBenchTransaction>(BufferManager, false, nullptr);
    t->Journal = CreateJournal(t->TransactionNumber);
    return t;
  }

 private:
  std::string folder_;
};

// Fills a block's own bytes (its number at 4 stays).
void FillBlock(uint8_t* data, uint32_t blockNumber, uint64_t seed) {
  rtl::PutU32(data + 4, blockNumber);
  std::memcpy(data + kPayloadOffset, krbench::Payload(seed, kPayloadSize), kPayloadSize);
}

// A table of count blocks with a 256 MB cache, in memory or in a fresh folder (with its
// transaction manager), its blocks committed.
class TBenchTable {
 public:
  TBenchTable(uint32_t count, bool inMemory) {
    krRegisterHeaderAccessFactory(TBenchHeaderFactory::StaticClassInfo(), kBenchSignature);
    bm = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
    bm->SetMaxRAM(krbench::kCacheMB);
    mgr = rtl::MakeOwned<TBenchTransactionMgr>(bm.get(), folder_.Path());
    file = TkrBaseFile::CreateForPath(folder_.File("bench.dat"), true, bm.get());
    if (inMemory) file->Flags = krFileFlagInMemory;
    file->Open(2, 0, false, true);
    auto t = rtl::MakeOwned<TBenchTransaction>(bm.get(), false, nullptr);
    file->SetHeaderFormatSignature(t.get(), nullptr, kBenchSignature);
    t->Commit();
    if (count > 0) {
      t = rtl::MakeOwned<TBenchTransaction>(bm.get(), false, nullptr);
      Append(t.get(), count);
      t->Commit();
    }
  }
  ~TBenchTable() {
    bm->ReleaseFileBlocks(*file);
    file->Close();
    file.reset();
    mgr.reset();
    bm.reset();
    krUnregisterHeaderAccessFactory(TBenchHeaderFactory::StaticClassInfo());
  }

  // Adds count blocks after the last one for the transaction.
  void Append(TkrBaseTransaction* t, uint32_t count) {
    TkrBlockGuard header;
    header.Data = bm->AccessBlockEx(*file, t, 0, true, header.Releaser);
    const uint32_t first = rtl::GetU32(header.Data + 32);
    for (uint32_t n = first; n < first + count; ++n) {
      TkrBlockGuard block;
      block.Data = bm->AccessBlock(*file, t, n, block.Releaser);
      FillBlock(block.Data, n, n);
    }
    rtl::PutU32(header.Data + 32, first + count);
    file->TransactionBlockCount = first + count;
  }
  // Rewrites the block's own bytes for the transaction.
  void Change(TkrBaseTransaction* t, uint32_t n, uint64_t seed) {
    TkrBlockGuard block;
    block.Data = bm->AccessBlockEx(*file, t, n, true, block.Releaser);
    FillBlock(block.Data, n, seed);
  }
  const TBenchFolder& Folder() const { return folder_; }

  rtl::Owned<TkrBufferManager> bm;
  rtl::Owned<TBenchTransactionMgr> mgr;
  rtl::Owned<TkrBaseFile> file;

 private:
  TBenchFolder folder_;
};

// SQLite's twin of a table: (id INTEGER PRIMARY KEY, data BLOB), one row per 4096-byte page,
// with the same cache budget; the journal mode is "delete", "wal" or "memory" (a database
// in memory). Synchronous "EXTRA" also syncs the folder after a rollback journal's deletion,
// so that a commit is durable as ours is; "FULL" leaves that deletion to the file system.
class TSqliteTable {
 public:
  TSqliteTable(uint32_t count, std::string_view journalMode, std::string_view synchronous = "FULL")
      : db_(journalMode == "memory" ? std::string(":memory:") : folder_.File("bench.db")) {
    db_.UseBenchPagesAndCache();
    db_.Exec("PRAGMA journal_mode=" + std::string(journalMode));
    db_.Exec("PRAGMA synchronous=" + std::string(synchronous));
    db_.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, data BLOB)");
    insert_.emplace(db_.Handle(), "INSERT INTO t(id, data) VALUES(?, ?)");
    update_.emplace(db_.Handle(), "UPDATE t SET data=? WHERE id=?");
    if (count > 0) {
      db_.Exec("BEGIN");
      Append(count);
      db_.Exec("COMMIT");
    }
    if (journalMode == "wal") db_.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  TSqliteDb& Db() { return db_; }
  const TBenchFolder& Folder() const { return folder_; }
  void Append(uint32_t count) {
    for (uint32_t n = next_; n < next_ + count; ++n) {
      insert_->BindInt(1, n);
      insert_->BindBlob(2, krbench::Payload(n, krbench::kSqliteRowBlob), krbench::kSqliteRowBlob);
      insert_->Step();
      insert_->Reset();
    }
    next_ += count;
  }
  void Change(uint32_t id, uint64_t seed) {
    update_->BindBlob(1, krbench::Payload(seed, krbench::kSqliteRowBlob), krbench::kSqliteRowBlob);
    update_->BindInt(2, id);
    update_->Step();
    update_->Reset();
  }

 private:
  TBenchFolder folder_;
  TSqliteDb db_;
  std::optional<TSqliteStatement> insert_;
  std::optional<TSqliteStatement> update_;
  uint32_t next_ = 1;
};

// ---- Cache hot paths --------------------------------------------------------------------

// Accesses timed per case.
constexpr uint64_t kAccesses = 2000000;

// SQLite's nearest to a block access: an open blob handle moved to the row (its page found
// in the cache) and the bytes read or written in place.
class TSqliteRowAccess {
 public:
  TSqliteRowAccess(sqlite3* db, bool forWrite) : db_(db) {
    if (sqlite3_blob_open(db, "main", "t", "data", 1, forWrite ? 1 : 0, &blob_) != SQLITE_OK)
      krbench::SqliteFailed(db, "blob open");
  }
  ~TSqliteRowAccess() { sqlite3_blob_close(blob_); }
  TSqliteRowAccess(const TSqliteRowAccess&) = delete;
  TSqliteRowAccess& operator=(const TSqliteRowAccess&) = delete;
  void MoveTo(int64_t row) {
    if (sqlite3_blob_reopen(blob_, row) != SQLITE_OK) krbench::SqliteFailed(db_, "blob reopen");
  }
  uint8_t ReadByte(int offset) {
    uint8_t b = 0;
    if (sqlite3_blob_read(blob_, &b, 1, offset) != SQLITE_OK)
      krbench::SqliteFailed(db_, "blob read");
    return b;
  }
  void WriteByte(int offset, uint8_t b) {
    if (sqlite3_blob_write(blob_, &b, 1, offset) != SQLITE_OK)
      krbench::SqliteFailed(db_, "blob write");
  }

 private:
  sqlite3* db_;
  sqlite3_blob* blob_ = nullptr;
};

// A read access to a cached block of a table on disk of Arg() blocks, round the table.
void BlockReadAccess(krbench::TCaseRun& run) {
  const uint32_t count = static_cast<uint32_t>(run.Arg());
  TBenchTable table(count, false);
  uint64_t sum = 0;
  krbench::TimeEach(run, [&](uint64_t i) {
    TkrBlockReleaser releaser;
    uint8_t* data = table.bm->AccessBlockEx(*table.file, nullptr, i % count + 1, false, releaser);
    sum += data[kPayloadOffset];
    releaser.Release(data);
  });
  benchmark::DoNotOptimize(sum);
}

void BlockReadAccessSqlite(krbench::TCaseRun& run) {
  const uint32_t count = static_cast<uint32_t>(run.Arg());
  TSqliteTable table(count, "delete");
  TSqliteRowAccess row(table.Db().Handle(), false);
  uint64_t sum = 0;
  krbench::TimeEach(run, [&](uint64_t i) {
    row.MoveTo(static_cast<int64_t>(i % count + 1));
    sum += row.ReadByte(0);
  });
  benchmark::DoNotOptimize(sum);
}

// A write access to a block of a table in memory (256 blocks) inside one transaction.
constexpr uint32_t kWriteAccessBlocks = 256;

void BlockWriteAccess(krbench::TCaseRun& run) {
  TBenchTable table(kWriteAccessBlocks, true);
  auto t = rtl::MakeOwned<TBenchTransaction>(table.bm.get(), false, nullptr);
  krbench::TimeEach(run, [&](uint64_t i) {
    const uint32_t n = static_cast<uint32_t>(i % kWriteAccessBlocks + 1);
    TkrBlockReleaser releaser;
    uint8_t* data = table.bm->AccessBlockEx(*table.file, t.get(), n, true, releaser);
    data[kPayloadOffset + 4] = static_cast<uint8_t>(n);
    releaser.Release(data);
  });
  table.bm->Rollback(t.get());
}

void BlockWriteAccessSqlite(krbench::TCaseRun& run) {
  TSqliteTable table(kWriteAccessBlocks, "memory");
  table.Db().Exec("BEGIN");
  {
    TSqliteRowAccess row(table.Db().Handle(), true);
    krbench::TimeEach(run, [&](uint64_t i) {
      const uint32_t n = static_cast<uint32_t>(i % kWriteAccessBlocks + 1);
      row.MoveTo(n);
      row.WriteByte(4, static_cast<uint8_t>(n));
    });
  }
  table.Db().Exec("ROLLBACK");
}

[[maybe_unused]] auto* const kBlockReadAccess =
    krbench::RegisterIsolated("BM_BlockReadAccess", BlockReadAccess) -> Arg(16) -> Arg(4096)
        -> Iterations(kAccesses);
[[maybe_unused]] auto* const kBlockReadAccessSqlite =
    krbench::RegisterIsolated("BM_BlockReadAccess_SQLiteDelete", BlockReadAccessSqlite) -> Arg(16)
        -> Arg(4096) -> Iterations(kAccesses);
[[maybe_unused]] auto* const kBlockWriteAccess =
    krbench::RegisterIsolated("BM_BlockWriteAccessInTransaction", BlockWriteAccess)
        -> Arg(kWriteAccessBlocks) -> Iterations(kAccesses);
[[maybe_unused]] auto* const kBlockWriteAccessSqlite =
    krbench::RegisterIsolated("BM_BlockWriteAccessInTransaction_SQLiteMemory",
                              BlockWriteAccessSqlite) -> Arg(kWriteAccessBlocks)
        -> Iterations(kAccesses);

// ---- Commits ----------------------------------------------------------------------------

// Each transaction rewrites Arg() whole rows of the 1024-row table and commits. On disk ours
// is durable: journal written and synced, blocks written and synced, journal deleted.
void Commit(krbench::TCaseRun& run, bool onDisk) {
  const uint32_t rows = static_cast<uint32_t>(run.Arg());
  TBenchTable table(kTableBlocks, !onDisk);
  uint64_t step = 0;
  run.StartTimer();
  for (uint64_t i = 0; i < run.Operations(); ++i) {
    auto t = onDisk ? table.mgr->StartTransaction()
                    : rtl::MakeOwned<TBenchTransaction>(table.bm.get(), false, nullptr);
    for (uint32_t r = 0; r < rows; ++r, ++step) table.Change(t.get(), RowOfStep(step), step);
    t->Commit();
  }
  run.StopTimer();
  run.SetItems(static_cast<double>(run.Operations() * rows));
}

// The same with SQLite: BEGIN, one UPDATE of the whole blob per row, COMMIT.
void CommitSqlite(krbench::TCaseRun& run, std::string_view journalMode,
                  std::string_view synchronous = "FULL") {
  const uint32_t rows = static_cast<uint32_t>(run.Arg());
  TSqliteTable table(kTableBlocks, journalMode, synchronous);
  TSqliteStatement begin(table.Db().Handle(), "BEGIN");
  TSqliteStatement commit(table.Db().Handle(), "COMMIT");
  uint64_t step = 0;
  run.StartTimer();
  for (uint64_t i = 0; i < run.Operations(); ++i) {
    begin.Step();
    begin.Reset();
    for (uint32_t r = 0; r < rows; ++r, ++step) table.Change(RowOfStep(step), step);
    commit.Step();
    commit.Reset();
  }
  run.StopTimer();
  run.SetItems(static_cast<double>(run.Operations() * rows));
}

[[maybe_unused]] auto* const kCommitInMemory =
    krbench::RegisterIsolated("BM_CommitInMemory", [](krbench::TCaseRun& run) {
      Commit(run, false);
    }) -> Arg(1) -> Arg(16);
[[maybe_unused]] auto* const kCommitInMemorySqlite =
    krbench::RegisterIsolated("BM_CommitInMemory_SQLiteMemory", [](krbench::TCaseRun& run) {
      CommitSqlite(run, "memory");
    }) -> Arg(1) -> Arg(16);
[[maybe_unused]] auto* const kCommitOnDisk =
    krbench::RegisterIsolated("BM_CommitOnDisk", [](krbench::TCaseRun& run) { Commit(run, true); })
        -> Arg(1) -> Arg(16) -> Iterations(kDiskCommits) -> Unit(benchmark::kMillisecond);
[[maybe_unused]] auto* const kCommitOnDiskSqliteDelete =
    krbench::RegisterIsolated("BM_CommitOnDisk_SQLiteDelete", [](krbench::TCaseRun& run) {
      CommitSqlite(run, "delete");
    }) -> Arg(1) -> Arg(16) -> Iterations(kDiskCommits) -> Unit(benchmark::kMillisecond);
[[maybe_unused]] auto* const kCommitOnDiskSqliteDeleteExtra =
    krbench::RegisterIsolated("BM_CommitOnDisk_SQLiteDeleteExtra", [](krbench::TCaseRun& run) {
      CommitSqlite(run, "delete", "EXTRA");
    }) -> Arg(1) -> Arg(16) -> Iterations(kDiskCommits) -> Unit(benchmark::kMillisecond);
[[maybe_unused]] auto* const kCommitOnDiskSqliteWal =
    krbench::RegisterIsolated("BM_CommitOnDisk_SQLiteWal", [](krbench::TCaseRun& run) {
      CommitSqlite(run, "wal");
    }) -> Arg(1) -> Arg(16) -> Iterations(kDiskCommits) -> Unit(benchmark::kMillisecond);

// ---- One large transaction --------------------------------------------------------------

// Blocks the large transaction adds: $KR_BENCH_LARGE_BLOCKS, else a million (4 GB).
int64_t LargeBlocks() {
  const uint64_t blocks = krbench::SizeFromEnv("KR_BENCH_LARGE_BLOCKS", 1000000);
  if (blocks >= 0xFFFFFFF0u) throw std::runtime_error("KR_BENCH_LARGE_BLOCKS is too large");
  return static_cast<int64_t>(blocks);
}

// A new table on disk, then one journaled transaction that appends Arg() blocks and
// commits, with a 256 MB cache budget and the temporary storage on. Timed from the start of
// the transaction to the end of its commit.
void LargeTransaction(krbench::TCaseRun& run) {
  if (!gkrTempStorageClass.load()) throw std::runtime_error("no temporary storage class");
  TBenchTable table(0, false);
  table.bm->SetTempStorageSize(krbench::kTempStorageMB);
  run.StartTimer();
  auto t = table.mgr->StartTransaction();
  table.Append(t.get(), static_cast<uint32_t>(run.Arg()));
  const double fill = run.Elapsed();
  t->Commit();
  run.StopTimer();
  t.reset();
  run.SetFigure("fill_s", fill);
  run.SetFigure("commit_s", run.Seconds() - fill);
  run.SetFigure("file_MiB",
                static_cast<double>(std::filesystem::file_size(table.Folder().File("bench.dat"))) /
                    (1 << 20));
  run.SetItems(static_cast<double>(run.Arg()));
}

// SQLite's twin: one transaction inserting the rows (one page each) into a new table, with
// the rollback journal and its deletion synced (synchronous=EXTRA), as durable as ours.
void LargeTransactionSqlite(krbench::TCaseRun& run) {
  TSqliteTable table(0, "delete", "EXTRA");
  run.StartTimer();
  table.Db().Exec("BEGIN");
  table.Append(static_cast<uint32_t>(run.Arg()));
  const double fill = run.Elapsed();
  table.Db().Exec("COMMIT");
  run.StopTimer();
  run.SetFigure("fill_s", fill);
  run.SetFigure("commit_s", run.Seconds() - fill);
  run.SetFigure(
      "file_MiB",
      static_cast<double>(std::filesystem::file_size(table.Folder().File("bench.db"))) / (1 << 20));
  run.SetItems(static_cast<double>(run.Arg()));
}

[[maybe_unused]] auto* const kLargeTransaction =
    krbench::RegisterIsolated("BM_LargeTransaction", LargeTransaction) -> Arg(LargeBlocks())
        -> Iterations(1) -> Unit(benchmark::kSecond);
[[maybe_unused]] auto* const kLargeTransactionSqlite =
    krbench::RegisterIsolated("BM_LargeTransaction_SQLiteDelete", LargeTransactionSqlite)
        -> Arg(LargeBlocks()) -> Iterations(1) -> Unit(benchmark::kSecond);

}  // namespace
