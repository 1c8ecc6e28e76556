// A started engine with a session and a database on a bench folder, and tables of the
// record benchmarks' rows with a BLOB of 1,000 bytes on every tenth row, filled through
// batch inserts: what the copy and the client benchmarks read and write.
#pragma once

#include <cstdint>
#include <string>

#include "bench/BenchRows.h"
#include "bench/BenchSupport.h"
#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/server/krsrServerEngine.h"

namespace krbench {

// The BLOB field after the row's fields, and its size on the rows that have one.
inline constexpr int32_t kData = kDate + 1;
inline constexpr size_t kBlobSize = 1000;
// The batch size of a client's copy.
inline constexpr uint32_t kBatchBytes = 16u << 20;
// The batch size of filling a table before a case's timed work: small, so that filling the
// source leaves no buffer in the process's peak that SQLite's row-by-row fill does not have.
inline constexpr uint32_t kSetupBatchBytes = 1u << 20;

inline bool HasBlob(int64_t id) {
  return id % 10 == 0;
}

// What a table may add to the rows' indices, ours and SQLite's alike (the texts name the
// columns as both spell them): a record-level check, and an index "Positive" on B holding
// only the records its filter accepts (SQLite: a partial index). Empty texts add nothing.
struct TRowConstraints {
  std::string check;
  std::string filter;
};

// Throws what failed with its engine code.
void Check(int32_t code, const char* what);

class TRowTables {
 public:
  // With an SQL engine, the engine runs statements through it (the caller frees it after
  // this object).
  explicit TRowTables(kr::TkrBaseSqlEngine* sqlEngine = nullptr);
  ~TRowTables();
  TRowTables(const TRowTables&) = delete;
  TRowTables& operator=(const TRowTables&) = delete;

  kr::TkrServerEngine* Engine() const { return engine_.get(); }
  kr::TkrAbstractDatabase* Database() const { return db_; }
  const std::string& Path() const { return folder_.Path(); }
  // A table of the rows' fields and the BLOB field "Data", with the dictionary's default
  // sequential access index, and the indices "ByID" (unique) and "ByName"; the check and
  // the filtered index of the constraints.
  void CreateTable(const std::string& name, const TRowConstraints& constraints = {});
  // A cursor on the table, opened shared and read-write; the object frees it.
  kr::TkrAbstractCursor* Open(const std::string& name);
  // The rows into the table, by batch inserts of batchBytes each.
  void Fill(kr::TkrAbstractCursor* cursor, const TRows& rows, uint32_t batchBytes);
  uint32_t Count(kr::TkrAbstractCursor* cursor);
  // Frees the cursors opened so far (the tables are then free to be renamed or replaced).
  void CloseCursors();

 private:
  TBenchFolder temp_, folder_;
  rtl::Owned<kr::TkrServerEngine> engine_;
  kr::TkrAbstractDatabase* db_ = nullptr;
  std::vector<kr::TkrAbstractCursor*> cursors_;
};

// The row's seven columns bound to parameters 1 to 7 of the statement.
void BindRow(TSqliteStatement& statement, const TRow& row);

// SQLite's twin of the rows' table (same columns, indices and constraints) in a database, and
// its filling in one transaction.
void CreateSqliteTable(TSqliteDb& db, const std::string& name,
                       const TRowConstraints& constraints = {});
void FillSqliteTable(TSqliteDb& db, const std::string& name, const TRows& rows);

// The end of a copy or rebuild of the rows into SQLite's table 'name' of the database file:
// checks that the table holds them all, then reports the records and the sizes in MiB of the
// result (file_MiB), of the source (source_file_MiB) and of the database file (db_file_MiB).
void ReportSqliteRebuild(TCaseRun& run, TSqliteDb& db, const std::string& file,
                         const std::string& name, const TRows& rows, double resultBytes,
                         double sourceBytes);

}  // namespace krbench
