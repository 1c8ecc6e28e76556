// The whole repair of a folder holding one table of the record benchmarks' rows (a BLOB of
// 1,000 bytes on every tenth, a unique index on the ID and one on the name), each side in a
// child process of its own: ours runs the repair program's run with its table copy over the
// client components (the table renamed, copied into a new one record by record in 16 MiB
// batches, the old files moved into the backup folder), message pumping included as the
// window does it (at most every 25 ms); SQLite's twins rebuild the same data in one durable
// transaction: CREATE TABLE new with the same indices, INSERT INTO new SELECT * FROM old (its
// transfer of whole rows and index entries) or the same with WHERE 1 (row by row), DROP TABLE
// old, ALTER TABLE new RENAME TO old.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/repair/RepairTable_run.h"
#include "app/repair/lxKRutils.h"
#include "bench/BenchRows.h"
#include "bench/BenchSupport.h"
#include "bench/BenchTables.h"
#include "engine/client/krdb.h"
#include "platform/rtl/DateUtils.h"
#include "platform/ui/Forms.h"

namespace {

using namespace kr;
using krbench::TRows;

using krbench::kMiB;

// Pumps the application's messages as the repair window does: at most every 25 ms.
class TPumpingView : public qx::IRepairRunView {
 public:
  void ProcessMessages() override {
    const uint64_t now = rtl::Clock().TickCount64();
    if (last_ != 0 && now - last_ < 25) return;
    last_ = now;
    if (vcl::Application()) vcl::Application()->ProcessMessages();
  }

 private:
  uint64_t last_ = 0;
};

// Points the trash at a folder for as long as it lives.
class TTrashOfTheRun {
 public:
  explicit TTrashOfTheRun(const std::string& folder) {
    if (const char* old = std::getenv(kTrashVariable)) old_ = old;
    ::setenv(kTrashVariable, folder.c_str(), 1);
  }
  ~TTrashOfTheRun() {
    if (old_)
      ::setenv(kTrashVariable, old_->c_str(), 1);
    else
      ::unsetenv(kTrashVariable);
  }
  TTrashOfTheRun(const TTrashOfTheRun&) = delete;
  TTrashOfTheRun& operator=(const TTrashOfTheRun&) = delete;

 private:
  static constexpr const char* kTrashVariable = "QX6_TRASH";
  std::optional<std::string> old_;
};

void RepairFolder(krbench::TCaseRun& run) {
  const TRows rows(run);
  krbench::TRowTables tables;
  tables.CreateTable("Books");
  tables.Fill(tables.Open("Books"), rows, krbench::kSetupBatchBytes);
  tables.CloseCursors();
  const double source = static_cast<double>(krbench::TableFilesBytes(tables.Path(), "Books"));
  const std::string backup = tables.Path() + "PreRepair";
  std::filesystem::create_directories(backup);
  // The old files go to a trash of the run's own on the same disk, which goes with the
  // run's folder: the user's trash would keep every run's table and grow with each.
  const TTrashOfTheRun trash(tables.Path() + "Trash");

  auto session = rtl::MakeOwned<TkrSession>(nullptr);
  session->SetName("RepairSession");
  session->SetServerEngine(tables.Engine());
  auto database = rtl::MakeOwned<TkrDatabase>(nullptr);
  database->SetName("RepairDb");
  database->SetSession(session.get());
  database->SetAliasPath(tables.Path());
  qx::TRepairTableCopy copier;
  TPumpingView view;
  qx::TRepairRun repair(*tables.Engine(), *session, *database, copier, view, nullptr);
  repair.SetBackupFolder(backup);
  run.StartTimer();
  const bool finished = repair.Execute();
  run.StopTimer();
  if (!finished || repair.FailedRecords() != 0 || repair.CompletedTables().size() != 1)
    throw std::runtime_error("the repair did not rebuild the table whole");

  // The run leaves the engine inactive; the check starts it again.
  tables.Engine()->SetActive(true);
  TkrAbstractCursor* rebuilt = nullptr;
  TkrAbstractSession* check = nullptr;
  TkrAbstractDatabase* db = nullptr;
  krbench::Check(tables.Engine()->SessionOpen(check, "check", "", "client", 0), "session open");
  krbench::Check(check->DatabaseOpen(db, "Path", tables.Path(), nullptr, 2, 1, 0), "database open");
  krbench::Check(db->TableOpen(rebuilt, "Books", "", 2, 1, 0, false), "table open");
  const uint32_t count = tables.Count(rebuilt);
  rebuilt->Free();
  if (count != rows.Count()) throw std::runtime_error("records missing after the repair");
  run.SetFigure("file_MiB",
                static_cast<double>(krbench::TableFilesBytes(tables.Path(), "Books")) / kMiB);
  run.SetFigure("source_file_MiB", source / kMiB);
  run.SetItems(static_cast<double>(run.Arg()));
  run.SetFigure("records", static_cast<double>(run.Arg()));
}

// SQLite's rebuild with the statement that fills the new table.
void RepairFolderSqlite(krbench::TCaseRun& run, const char* statement) {
  const TRows rows(run);
  krbench::TBenchFolder folder;
  krbench::TSqliteDb db(folder.File("bench.db"));
  db.UseBenchPagesAndCache();
  db.UseDurableRollbackJournal();
  krbench::CreateSqliteTable(db, "books");
  krbench::FillSqliteTable(db, "books", rows);
  const double source = db.UsedBytes();
  run.StartTimer();
  db.Exec("BEGIN");
  krbench::CreateSqliteTable(db, "rebuilt");
  db.Exec(statement);
  db.Exec("DROP TABLE books");
  db.Exec("ALTER TABLE rebuilt RENAME TO books");
  db.Exec("COMMIT");
  run.StopTimer();
  krbench::ReportSqliteRebuild(run, db, folder.File("bench.db"), "books", rows, db.UsedBytes(),
                               source);
}

void RepairFolderSqliteTransfer(krbench::TCaseRun& run) {
  RepairFolderSqlite(run, "INSERT INTO rebuilt SELECT * FROM books");
}

void RepairFolderSqliteRowByRow(krbench::TCaseRun& run) {
  RepairFolderSqlite(run, "INSERT INTO rebuilt SELECT * FROM books WHERE 1");
}

[[maybe_unused]] auto* const kRepair =
    krbench::RegisterRecordCase("BM_RepairFolder", RepairFolder, "KR_BENCH_REPAIR_RECORDS");
[[maybe_unused]] auto* const kRepairSqlite = krbench::RegisterRecordCase(
    "BM_RepairFolder_SQLiteDelete", RepairFolderSqliteTransfer, "KR_BENCH_REPAIR_RECORDS");
[[maybe_unused]] auto* const kRepairSqliteWhere1 = krbench::RegisterRecordCase(
    "BM_RepairFolder_SQLiteDeleteWhere1", RepairFolderSqliteRowByRow, "KR_BENCH_REPAIR_RECORDS");

}  // namespace
