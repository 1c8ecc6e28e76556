// A table copied into a fresh one with the same dictionary, each side in a child process of
// its own. Ours copies as the repair does, through the server's session, database and table
// cursors on a folder on disk: batches of records with their BLOBs read out of the old table
// (RecordGetBatchEx) and each stored into the new one (RecordInsertBatch), the whole copy one
// durable transaction with each batch of 16 MiB a nested level inside it, so the new table's
// blocks stay versions of the transaction until its commit and, once they outgrow the cache,
// live in the temporary storage. SQLite's twins run the copy in one durable transaction in
// both its forms: INSERT INTO new SELECT * FROM old (its transfer of whole rows and index
// entries, nothing decoded) and the same with WHERE 1 (row by row). Both tables have the rows
// of the record benchmarks with a BLOB of 1,000 bytes on every tenth, a unique index on the
// ID and an index on the name.
#include <benchmark/benchmark.h>

#include <filesystem>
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
using krbench::TRows;

using krbench::Check;
using krbench::kMiB;

// The old table filled, the new one empty, both with the same dictionary.
class TServerCopy {
 public:
  explicit TServerCopy(const TRows& rows) {
    tables_.CreateTable("Old");
    tables_.CreateTable("New");
    old_ = tables_.Open("Old");
    new_ = tables_.Open("New");
    tables_.Fill(old_, rows, krbench::kSetupBatchBytes);
  }

  // Every record of the old table into the new one, batch by batch, in one durable
  // transaction with each batch a nested level. Kept out of line so that a profiler can
  // collect the copy alone.
  [[gnu::noinline]] void Copy() {
    new_->ForceNestedTransactions();
    Check(tables_.Database()->TransactionStart(false, false), "transaction start");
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
    Check(tables_.Database()->TransactionCommit(), "transaction commit");
  }
  uint32_t NewCount() { return tables_.Count(new_); }
  // The bytes of a table's files in the folder.
  double TableBytes(const char* name) const {
    return static_cast<double>(krbench::TableFilesBytes(tables_.Path(), name));
  }

 private:
  krbench::TRowTables tables_;
  TkrAbstractCursor* old_ = nullptr;
  TkrAbstractCursor* new_ = nullptr;
};

void CopyTable(krbench::TCaseRun& run) {
  const TRows rows(run);
  TServerCopy copy(rows);
  run.StartTimer();
  copy.Copy();
  run.StopTimer();
  if (copy.NewCount() != rows.Count()) throw std::runtime_error("records missing after the copy");
  run.SetFigure("file_MiB", copy.TableBytes("New") / kMiB);
  run.SetFigure("source_file_MiB", copy.TableBytes("Old") / kMiB);
  run.SetItems(static_cast<double>(run.Arg()));
  run.SetFigure("records", static_cast<double>(run.Arg()));
}

// SQLite's copy by the statement: the new table's pages are those the copy took into use.
void CopyTableSqlite(krbench::TCaseRun& run, const char* statement) {
  const TRows rows(run);
  TBenchFolder folder;
  krbench::TSqliteDb db(folder.File("bench.db"));
  db.UseBenchPagesAndCache();
  db.UseDurableRollbackJournal();
  krbench::CreateSqliteTable(db, "old");
  krbench::FillSqliteTable(db, "old", rows);
  const double source = db.UsedBytes();
  krbench::CreateSqliteTable(db, "new");
  run.StartTimer();
  db.Exec(statement);
  run.StopTimer();
  krbench::ReportSqliteRebuild(run, db, folder.File("bench.db"), "new", rows,
                               db.UsedBytes() - source, source);
}

void CopyTableSqliteTransfer(krbench::TCaseRun& run) {
  CopyTableSqlite(run, "INSERT INTO new SELECT * FROM old");
}

void CopyTableSqliteRowByRow(krbench::TCaseRun& run) {
  CopyTableSqlite(run, "INSERT INTO new SELECT * FROM old WHERE 1");
}

[[maybe_unused]] auto* const kCopyTable =
    krbench::RegisterRecordCase("BM_CopyTableByBatches", CopyTable, "KR_BENCH_COPY_RECORDS");
[[maybe_unused]] auto* const kCopyTableSqlite = krbench::RegisterRecordCase(
    "BM_CopyTableByBatches_SQLiteDelete", CopyTableSqliteTransfer, "KR_BENCH_COPY_RECORDS");
[[maybe_unused]] auto* const kCopyTableSqliteWhere1 = krbench::RegisterRecordCase(
    "BM_CopyTableByBatches_SQLiteDeleteWhere1", CopyTableSqliteRowByRow, "KR_BENCH_COPY_RECORDS");

}  // namespace
