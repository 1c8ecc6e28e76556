/*
 * Builds the same benchmark table twice, once through the engine's server, session and database
 * and once in SQLite, so that both sides store equal rows under equal constraints. A TRowTables
 * starts the engine on its own folders, then tables are created, opened and filled through cursors
 * it keeps and frees. The SQLite functions work on a connection the caller owns: the table must
 * exist before it is filled, and the closing report counts its rows before any figure is set.
 */
#include "bench/BenchTables.h"

#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "engine/dictionary/krsdFilterEngineSql.h"
#include "engine/dictionary/krsdValidationDescriptor.h"
#include "engine/server/krsrBatchAppendWriter.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrTimeoutHandling.h"

namespace krbench {

using namespace kr;

// Zero is the one code that passes; Check(7, "count") throws "count failed: 7".
void Check(int32_t code, const char* what) {
  if (code != 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(code));
}

// The temporary path, the memory limit and the SQL engine are set before SetActive(true), so the
// engine starts with them. The session stays a local: later calls need only db_.
TRowTables::TRowTables(TkrBaseSqlEngine* sqlEngine) {
  krTimeoutStart(0, true);
  engine_ = rtl::MakeOwned<TkrServerEngine>(nullptr);
  engine_->SetTempStorePath(temp_.Path());
  engine_->SetMaxRAM(static_cast<int32_t>(kCacheMB));
  if (sqlEngine) engine_->SetSqlEngine(sqlEngine);
  engine_->SetActive(true);
  TkrAbstractSession* session = nullptr;
  Check(engine_->SessionOpen(session, "user", "", "client", 0), "session open");
  Check(session->DatabaseOpen(db_, "Path", folder_.Path(), nullptr, 2, 1, 0), "database open");
}

// Cursors go first, while the engine still runs. The members are then destroyed in reverse order
// of declaration: the engine before the two folders, whose files it may hold open.
TRowTables::~TRowTables() {
  CloseCursors();
}

// Clearing the list keeps the destructor from freeing the same cursors again after a call by hand.
// Pointers returned by Open dangle from here on.
void TRowTables::CloseCursors() {
  for (TkrAbstractCursor* cursor : cursors_) cursor->Free();
  cursors_.clear();
}

void TRowTables::CreateTable(const std::string& name, const TRowConstraints& constraints) {
  rtl::Owned<TkrServerDataDict> dict = rtl::MakeOwned<TkrServerDataDict>();
  AddRowFields(*dict);
  // Must directly follow the row's fields: Fill addresses this field as kData, which is kDate + 1.
  dict->FieldsDescriptor()->AddField("Data", "", krtBlob, 0, 0, false);
  dict->AddRecordDescriptor();
  dict->AddBlobDescriptor();
  // The dictionary's default access path (the sequential access index, in the order the
  // records were stored) stays, as every table made by a user has it.
  AddRowIndices(*dict);
  if (!constraints.filter.empty()) {
    auto* key = static_cast<TkrCompKeyDescriptor*>(
        dict->EnsureIndicesDescriptor()->AddIndex("Positive", 0, 2, "")->KeyDescriptor());
    key->AddKeyField(kB);
    key->SetFilter(rtl::Create<TkrSqlFilterDescriptor>(rtl::AnsiToWide(constraints.filter)));
  }
  if (!constraints.check.empty()) {
    // The unchecked cast relies on the class info passed here naming the same class.
    auto* check = static_cast<TkrSqlCheckValidationDescriptor*>(
        dict->FieldsDescriptor()->AddValidations()->AddValidation(
            "Valid", TkrSqlCheckValidationDescriptor::StaticClassInfo()));
    check->SetExpression(rtl::AnsiToWide(constraints.check));
  }
  Check(db_->TableCreate(false, name, "", dict.get(), 0, false), "table create");
}

TkrAbstractCursor* TRowTables::Open(const std::string& name) {
  TkrAbstractCursor* cursor = nullptr;
  Check(db_->TableOpen(cursor, name, "", 2, 1, 0, false), "table open");
  // Reached only after a successful open, so the list holds no null cursor.
  cursors_.push_back(cursor);
  return cursor;
}

// A batch is sent once it reaches batchBytes, so it can exceed that by part of its last entry: at
// 1 MiB, a stream of 1,048,500 bytes still takes one more row before it goes.
void TRowTables::Fill(TkrAbstractCursor* cursor, const TRows& rows, uint32_t batchBytes) {
  const TkrFieldsDescriptor& fields = *cursor->GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
  // Room for a whole batch and its last entry from the start, and kept from one batch to
  // the next: the stream never moves nor commits its pages again.
  TkrMemoryStream stream(2 * batchBytes);
  auto flush = [&] {
    // Nothing is sent when there are no rows, or when the last row has just filled a batch.
    if (krBatchAppendCount(stream) == 0) return;
    Check(cursor->RecordInsertBatch(stream), "fill");
    // Without this the next batch would insert the rows already sent again.
    stream.SetSize(0);
  };
  TRow row;
  for (uint32_t i = 0; i < rows.Count(); ++i) {
    rows.Row(i, row);
    BuildRow(fields, row, record.data());
    const TkrBatchAppendBlob blob{kData, Payload(static_cast<uint64_t>(row.id), kBlobSize),
                                  kBlobSize};
    // ID 20 passes one BLOB, ID 21 an empty span.
    krBatchAppendEntry(stream, fields, record.data(),
                       HasBlob(row.id) ? std::span<const TkrBatchAppendBlob>(&blob, 1)
                                       : std::span<const TkrBatchAppendBlob>());
    if (stream.Size() >= batchBytes) flush();
  }
  flush();
}

uint32_t TRowTables::Count(TkrAbstractCursor* cursor) {
  uint32_t count = 0;
  // A failure throws, so a returned 0 is a count the engine gave.
  Check(cursor->GetRecordCountEx(4, count, false), "count");
  return count;
}

void CreateSqliteTable(TSqliteDb& db, const std::string& name, const TRowConstraints& constraints) {
  // A check "B >= 0" ends the column list with ", CHECK (B >= 0)"; SQLite ignores the case of
  // column names, so B finds b.
  const std::string check = constraints.check.empty() ? "" : ", CHECK (" + constraints.check + ")";
  db.Exec("CREATE TABLE " + name +
          "(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, f REAL, name TEXT, city TEXT, "
          "day INTEGER, data BLOB" +
          check + ")");
  db.Exec("CREATE INDEX " + name + "_name ON " + name + "(name)");
  if (!constraints.filter.empty())
    db.Exec("CREATE INDEX " + name + "_positive ON " + name + "(b) WHERE " + constraints.filter);
}

void BindRow(TSqliteStatement& statement, const TRow& row) {
  statement.BindInt(1, row.id);
  statement.BindInt(2, row.a);
  statement.BindInt(3, row.b);
  statement.BindDouble(4, row.f);
  statement.BindText(5, row.name, row.nameLength);
  statement.BindText(6, row.city, row.cityLength);
  statement.BindInt(7, row.date);
}

// One transaction around all rows makes SQLite sync for a single commit instead of one per row.
void FillSqliteTable(TSqliteDb& db, const std::string& name, const TRows& rows) {
  TSqliteStatement insert(db.Handle(), "INSERT INTO " + name + " VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
  TRow row;
  db.Exec("BEGIN");
  for (uint32_t i = 0; i < rows.Count(); ++i) {
    rows.Row(i, row);
    BindRow(insert, row);
    // Bindings outlive a reset: a row without a BLOB binds NULL.
    if (HasBlob(row.id))
      insert.BindBlob(8, Payload(static_cast<uint64_t>(row.id), kBlobSize),
                      static_cast<int>(kBlobSize));
    else
      sqlite3_bind_null(insert.Handle(), 8);
    insert.Step();
    // Ends this row's use of the bound texts before the next pass overwrites row.
    insert.Reset();
  }
  db.Exec("COMMIT");
}

void ReportSqliteRebuild(TCaseRun& run, TSqliteDb& db, const std::string& file,
                         const std::string& name, const TRows& rows, double resultBytes,
                         double sourceBytes) {
  // A copy that lost rows throws here instead of reporting a flattering time.
  TSqliteStatement count(db.Handle(), "SELECT count(*) FROM " + name);
  if (!count.Step() || count.ColumnInt(0) != rows.Count())
    throw std::runtime_error("rows missing after the copy into " + name);
  run.SetFigure("file_MiB", resultBytes / kMiB);
  run.SetFigure("source_file_MiB", sourceBytes / kMiB);
  run.SetFigure("db_file_MiB", static_cast<double>(std::filesystem::file_size(file)) / kMiB);
  run.SetItems(static_cast<double>(rows.Count()));
  run.SetFigure("records", static_cast<double>(rows.Count()));
}

}  // namespace krbench
