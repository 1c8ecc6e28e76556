// Batch inserts into a table with constraints in SQL: a record-level check "B >= 0 AND
// F < 1000000" (the rows' B as a quantity, F as a price) and an extra index on B holding only
// the records with "B > 0", each side in a child process of its own. Ours stores the rows
// as the repair stores a copy, through the server's database and table cursor on a folder:
// batches of 16 MiB (RecordInsertBatch), each a nested level of one durable transaction, so
// every record passes the check statement and the index's filter statement. Its twins: the
// same table without the check and the filtered index (what the constraints cost), and
// SQLite with the same CHECK and a partial index (CREATE INDEX ... WHERE B > 0), a prepared
// INSERT of every row in one durable transaction. Both tables otherwise have the copy's rows
// (a BLOB of 1,000 bytes on every tenth) and indices.
#include <benchmark/benchmark.h>

#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchRows.h"
#include "bench/BenchSupport.h"
#include "bench/BenchTables.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/server/krsrBatchAppendWriter.h"

namespace {

using namespace kr;
using krbench::Check;
using krbench::TRow;
using krbench::TRowConstraints;
using krbench::TRows;

const TRowConstraints kConstraints{"B >= 0 AND F < 1000000", "B > 0"};

// The rows the filter keeps: every ID but the multiples of 1,000 (B = ID mod 1,000).
uint32_t PositiveRows(const TRows& rows) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < rows.Count(); ++i) count += rows.Id(i) % 1000 != 0;
  return count;
}

// The rows stored into a new table "T" in one durable transaction, its batches nested levels.
void Insert(krbench::TCaseRun& run, const TRowConstraints& constraints) {
  const TRows rows(run);
  krbench::TRowTables tables;
  tables.CreateTable("T", constraints);
  TkrAbstractCursor* cursor = tables.Open("T");
  cursor->ForceNestedTransactions();
  run.StartTimer();
  Check(tables.Database()->TransactionStart(false, false), "transaction start");
  tables.Fill(cursor, rows, krbench::kBatchBytes);
  Check(tables.Database()->TransactionCommit(), "transaction commit");
  run.StopTimer();

  if (tables.Count(cursor) != rows.Count()) throw std::runtime_error("records missing");
  if (!constraints.check.empty()) {
    // Every record went through the check: one breaking either half of it is refused.
    const TkrFieldsDescriptor& fields = *cursor->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    for (const bool badPrice : {false, true}) {
      TRow row;
      rows.Row(0, row);
      row.id = static_cast<int64_t>(rows.Count()) + 1 + badPrice;
      // The bad price with a quantity the filtered index would take.
      row.b = badPrice ? 1 : -1;
      if (badPrice) row.f = 2e6;
      krbench::BuildRow(fields, row, record.data());
      TkrMemoryStream stream;
      krBatchAppendEntry(stream, fields, record.data(), {});
      if (const int32_t code = cursor->RecordInsertBatch(stream); code != krErrExpressionValidity)
        throw std::runtime_error("a record breaking the check was answered " +
                                 std::to_string(code));
    }
    if (tables.Count(cursor) != rows.Count()) throw std::runtime_error("a refused record stayed");
  }
  if (!constraints.filter.empty()) {
    // And through the filter: the index holds exactly the records it accepts (none of the
    // refused ones).
    uint32_t positive = 0;
    Check(cursor->SwitchToIndex("Positive", -1, false), "switch to the filtered index");
    Check(cursor->GetRecordCountEx(krRecordCountScopeAll, positive, false), "count");
    if (positive != PositiveRows(rows))
      throw std::runtime_error("the filtered index holds " + std::to_string(positive) +
                               " records, not " + std::to_string(PositiveRows(rows)));
  }
  run.SetItems(static_cast<double>(rows.Count()));
  run.SetFigure("records", static_cast<double>(rows.Count()));
}

void InsertChecked(krbench::TCaseRun& run) {
  Insert(run, kConstraints);
}

void InsertUnchecked(krbench::TCaseRun& run) {
  Insert(run, {});
}

void InsertCheckedSqlite(krbench::TCaseRun& run) {
  const TRows rows(run);
  krbench::TBenchFolder folder;
  krbench::TSqliteDb db(folder.File("bench.db"));
  db.UseBenchPagesAndCache();
  db.UseDurableRollbackJournal();
  krbench::CreateSqliteTable(db, "t", kConstraints);
  run.StartTimer();
  krbench::FillSqliteTable(db, "t", rows);
  run.StopTimer();

  krbench::TSqliteStatement count(db.Handle(), "SELECT count(*) FROM t");
  krbench::TSqliteStatement positive(db.Handle(),
                                     "SELECT count(*) FROM t INDEXED BY t_positive WHERE B > 0");
  if (!count.Step() || count.ColumnInt(0) != rows.Count() || !positive.Step() ||
      positive.ColumnInt(0) != PositiveRows(rows))
    throw std::runtime_error("rows missing after the inserts");
  for (const char* values : {"-1, 1.0", "1, 2e6"}) {
    const std::string insert =
        "INSERT INTO t(id, b, f) VALUES(" + std::to_string(rows.Count() + 1) + ", " + values + ")";
    if (sqlite3_exec(db.Handle(), insert.c_str(), nullptr, nullptr, nullptr) != SQLITE_CONSTRAINT)
      throw std::runtime_error("SQLite stored a row breaking the check");
  }
  run.SetItems(static_cast<double>(rows.Count()));
  run.SetFigure("records", static_cast<double>(rows.Count()));
}

[[maybe_unused]] auto* const kInsertChecked =
    krbench::RegisterRecordCase("BM_InsertChecked", InsertChecked, "KR_BENCH_CHECK_RECORDS");
[[maybe_unused]] auto* const kInsertUnchecked = krbench::RegisterRecordCase(
    "BM_InsertChecked_WithoutChecks", InsertUnchecked, "KR_BENCH_CHECK_RECORDS");
[[maybe_unused]] auto* const kInsertCheckedSqlite = krbench::RegisterRecordCase(
    "BM_InsertChecked_SQLiteDelete", InsertCheckedSqlite, "KR_BENCH_CHECK_RECORDS");

}  // namespace
