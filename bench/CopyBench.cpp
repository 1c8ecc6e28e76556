// A table copied into a fresh one with the same dictionary, each side in a child process of
// its own: ours the way a client copies, reading batches of records with their BLOBs out of
// the old table (RecordGetBatchEx) and storing each into the new one (RecordInsertBatch,
// one durable transaction per batch of 16 MiB), through the server's session, database and
// table cursors on a folder on disk; SQLite's twin runs INSERT INTO new SELECT * FROM old
// (one durable transaction). Both tables have the rows of the record benchmarks with a BLOB
// of 1,000 bytes on every tenth, a unique index on the ID and an index on the name.
//
// BM_CopyTableInOneTransaction copies the same way as the repair does: the whole copy one
// transaction, each batch a nested level inside it, so the new table's blocks stay versions
// of the transaction until its commit and, once they outgrow the cache, live in the
// temporary storage.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchRows.h"
#include "bench/BenchSupport.h"
#include "bench/BenchTables.h"
#include "engine/dictionary/krsdRecordBatchLayout.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"
#include "engine/storage/krsrTimeoutHandling.h"

namespace {

using namespace kr;
using krbench::TBenchFolder;
using krbench::TRow;
using krbench::TRows;

using krbench::Check;
using krbench::HasBlob;
using krbench::kBlobSize;

int64_t RecordsFromEnv(const char* name, uint64_t defaultValue) {
  const uint64_t n = krbench::SizeFromEnv(name, defaultValue);
  if (n == 0 || n >= 0x7FFFFFFF) throw std::runtime_error(std::string(name) + " is out of range");
  return static_cast<int64_t>(n);
}

int64_t CopyRecords() {
  return RecordsFromEnv("KR_BENCH_COPY_RECORDS", 1000000);
}

int64_t LargeCopyRecords() {
  return RecordsFromEnv("KR_BENCH_LARGE_COPY_RECORDS", 4000000);
}

// The old table filled, the new one empty, both with the same dictionary.
class TServerCopy {
 public:
  explicit TServerCopy(const TRows& rows) {
    tables_.CreateTable("Old");
    tables_.CreateTable("New");
    old_ = tables_.Open("Old");
    new_ = tables_.Open("New");
    tables_.Fill(old_, rows);
  }

  // Every record of the old table into the new one, batch by batch: each batch a durable
  // transaction of its own, or (oneTransaction) a nested level of one transaction.
  void Copy(bool oneTransaction) {
    if (oneTransaction) {
      new_->ForceNestedTransactions();
      Check(tables_.Database()->TransactionStart(false, false), "transaction start");
    }
    Check(old_->SetToBegin(), "set to begin");
    TkrMemoryStream stream;
    for (;;) {
      Check(old_->RecordGetBatchEx(krbench::kBatchBytes, krBatchOption(gboBlobs), stream, -1, true),
            "batch read");
      Check(new_->RecordInsertBatch(stream), "batch insert");
      const int32_t status = rtl::GetI32(static_cast<const uint8_t*>(stream.Memory()) + krrbStatus);
      if (status == krErrEof) break;
      Check(status, "batch read");
    }
    if (oneTransaction) Check(tables_.Database()->TransactionCommit(), "transaction commit");
  }
  uint32_t NewCount() { return tables_.Count(new_); }

 private:
  krbench::TRowTables tables_;
  TkrAbstractCursor* old_ = nullptr;
  TkrAbstractCursor* new_ = nullptr;
};

void RunCopy(krbench::TCaseRun& run, bool oneTransaction) {
  const TRows rows(static_cast<uint32_t>(run.Arg()));
  TServerCopy copy(rows);
  run.StartTimer();
  copy.Copy(oneTransaction);
  run.StopTimer();
  if (copy.NewCount() != rows.Count()) throw std::runtime_error("records missing after the copy");
  run.SetItems(static_cast<double>(run.Arg()));
  run.SetFigure("records", static_cast<double>(run.Arg()));
}

void CopyTable(krbench::TCaseRun& run) {
  RunCopy(run, false);
}

void CopyTableInOneTransaction(krbench::TCaseRun& run) {
  RunCopy(run, true);
}

void CopyTableSqlite(krbench::TCaseRun& run) {
  const TRows rows(static_cast<uint32_t>(run.Arg()));
  TBenchFolder folder;
  krbench::TSqliteDb db(folder.File("bench.db"));
  db.UseBenchPagesAndCache();
  db.UseDurableRollbackJournal();
  krbench::CreateSqliteTable(db, "old");
  krbench::CreateSqliteTable(db, "new");
  krbench::FillSqliteTable(db, "old", rows);
  run.StartTimer();
  db.Exec("INSERT INTO new SELECT * FROM old");
  run.StopTimer();
  krbench::TSqliteStatement count(db.Handle(), "SELECT count(*) FROM new");
  if (!count.Step() || count.ColumnInt(0) != rows.Count())
    throw std::runtime_error("rows missing after the copy");
  run.SetItems(static_cast<double>(run.Arg()));
  run.SetFigure("records", static_cast<double>(run.Arg()));
}

[[maybe_unused]] auto* const kCopyTable =
    krbench::RegisterIsolated("BM_CopyTableByBatches", CopyTable) -> Arg(CopyRecords())
        -> Iterations(1) -> Unit(benchmark::kSecond);
[[maybe_unused]] auto* const kCopyTableSqlite =
    krbench::RegisterIsolated("BM_CopyTableByBatches_SQLiteDelete", CopyTableSqlite)
        -> Arg(CopyRecords()) -> Iterations(1) -> Unit(benchmark::kSecond);

[[maybe_unused]] auto* const kCopyTableInOneTransaction =
    krbench::RegisterIsolated("BM_CopyTableInOneTransaction", CopyTableInOneTransaction)
        -> Arg(LargeCopyRecords()) -> Iterations(1) -> Unit(benchmark::kSecond);
[[maybe_unused]] auto* const kCopyTableInOneTransactionSqlite =
    krbench::RegisterIsolated("BM_CopyTableInOneTransaction_SQLiteDelete", CopyTableSqlite)
        -> Arg(LargeCopyRecords()) -> Iterations(1) -> Unit(benchmark::kSecond);

}  // namespace
