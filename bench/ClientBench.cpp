// The client's layer over the server, each side in a child process of its own: reading a
// table of the record benchmarks' rows (a BLOB of 1,000 bytes on every tenth) through a table
// dataset in "ByID" order, every field's value taken through its field object; and batch
// appending the same rows into a fresh table through a table dataset, values set through
// the fields, 16 MiB batches, one durable transaction each. Beside them the server-level
// copy (CopyBench) shows what the client layer adds. SQLite's twins: SELECT of every column
// in ID order, and a prepared INSERT of every row in one durable transaction.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchRows.h"
#include "bench/BenchSupport.h"
#include "bench/BenchTables.h"
#include "engine/client/krdb.h"
#include "engine/client/krdbTable.h"
#include "platform/db/Fields.h"

namespace {

using namespace kr;
using krbench::TRow;
using krbench::TRows;

// The client's session and database over the tables' engine and folder.
class TClientSide {
 public:
  explicit TClientSide(const krbench::TRowTables& tables) {
    session_ = rtl::MakeOwned<TkrSession>(nullptr);
    session_->SetName("BenchSession");
    session_->SetServerEngine(tables.Engine());
    database_ = rtl::MakeOwned<TkrDatabase>(nullptr);
    database_->SetName("BenchDb");
    database_->SetSession(session_.get());
    database_->SetAliasPath(tables.Path());
    database_->Open();
  }
  ~TClientSide() {
    table_.reset();
    database_->Close();
  }
  TkrTable& Table(const std::string& name) {
    table_ = rtl::MakeOwned<TkrTable>(nullptr);
    table_->SetName("Bench" + name);
    table_->SetDatabase(database_.get());
    table_->SetTableName(name);
    table_->SetIndexName("ByID");
    table_->Open();
    return *table_;
  }

 private:
  rtl::Owned<TkrSession> session_;
  rtl::Owned<TkrDatabase> database_;
  rtl::Owned<TkrTable> table_;
};

// The fields of the rows' table in field order.
struct TRowFields {
  explicit TRowFields(vcl::TDataSet& d)
      : id(static_cast<vcl::TLargeintField*>(d.FieldByName("ID"))),
        a(d.FieldByName("A")),
        b(d.FieldByName("B")),
        f(d.FieldByName("F")),
        name(d.FieldByName("Name")),
        city(d.FieldByName("City")),
        day(d.FieldByName("Day")),
        data(d.FieldByName("Data")) {}
  vcl::TLargeintField* id;
  vcl::TField *a, *b, *f, *name, *city, *day, *data;
};

void ReadTable(krbench::TCaseRun& run) {
  const TRows rows(run);
  krbench::TRowTables tables;
  tables.CreateTable("Old");
  tables.Fill(tables.Open("Old"), rows);
  TClientSide client(tables);
  run.StartTimer();
  TkrTable& table = client.Table("Old");
  const TRowFields fields(table);
  uint64_t records = 0, checksum = 0, blobBytes = 0;
  for (table.First(); !table.Eof(); table.Next()) {
    const int64_t id = fields.id->AsLargeInt();
    checksum += static_cast<uint64_t>(id) + static_cast<uint32_t>(fields.a->AsInteger()) +
                static_cast<uint32_t>(fields.b->AsInteger());
    checksum += static_cast<uint64_t>(fields.f->AsFloat());
    checksum += fields.name->AsString().size() + fields.city->AsString().size();
    checksum += static_cast<uint64_t>(fields.day->AsDateTime());
    if (krbench::HasBlob(id)) blobBytes += fields.data->AsString().size();
    ++records;
  }
  run.StopTimer();
  if (records != rows.Count() || blobBytes != rows.Count() / 10 * krbench::kBlobSize)
    throw std::runtime_error("the dataset read other records than were stored");
  benchmark::DoNotOptimize(checksum);
  run.SetItems(static_cast<double>(records));
  run.SetFigure("records", static_cast<double>(records));
}

void ReadTableSqlite(krbench::TCaseRun& run) {
  const TRows rows(run);
  krbench::TBenchFolder folder;
  krbench::TSqliteDb db(folder.File("bench.db"));
  db.UseBenchPagesAndCache();
  krbench::CreateSqliteTable(db, "old");
  krbench::FillSqliteTable(db, "old", rows);
  run.StartTimer();
  krbench::TSqliteStatement select(db.Handle(), "SELECT * FROM old ORDER BY id");
  uint64_t records = 0, checksum = 0, blobBytes = 0;
  sqlite3_stmt* stmt = select.Handle();
  while (select.Step()) {
    const int64_t id = sqlite3_column_int64(stmt, 0);
    checksum += static_cast<uint64_t>(id) + static_cast<uint32_t>(sqlite3_column_int(stmt, 1)) +
                static_cast<uint32_t>(sqlite3_column_int(stmt, 2));
    checksum += static_cast<uint64_t>(sqlite3_column_double(stmt, 3));
    checksum +=
        static_cast<uint64_t>(sqlite3_column_bytes(stmt, 4) + sqlite3_column_bytes(stmt, 5));
    checksum += static_cast<uint64_t>(sqlite3_column_int(stmt, 6));
    if (sqlite3_column_type(stmt, 7) == SQLITE_BLOB)
      blobBytes += static_cast<uint64_t>(sqlite3_column_bytes(stmt, 7));
    ++records;
  }
  run.StopTimer();
  if (records != rows.Count() || blobBytes != rows.Count() / 10 * krbench::kBlobSize)
    throw std::runtime_error("SELECT read other rows than were stored");
  benchmark::DoNotOptimize(checksum);
  run.SetItems(static_cast<double>(records));
  run.SetFigure("records", static_cast<double>(records));
}

void BatchAppend(krbench::TCaseRun& run) {
  const TRows rows(run);
  krbench::TRowTables tables;
  tables.CreateTable("New");
  TClientSide client(tables);
  TkrTable& table = client.Table("New");
  const TRowFields fields(table);
  TRow row;
  run.StartTimer();
  table.BeginBatchAppend(static_cast<int32_t>(krbench::kBatchBytes));
  for (uint32_t i = 0; i < rows.Count(); ++i) {
    rows.Row(i, row);
    table.Append();
    fields.id->SetAsLargeInt(row.id);
    fields.a->SetAsInteger(row.a);
    fields.b->SetAsInteger(row.b);
    fields.f->SetAsFloat(row.f);
    fields.name->SetAsString(std::string(row.name, static_cast<size_t>(row.nameLength)));
    fields.city->SetAsString(std::string(row.city, static_cast<size_t>(row.cityLength)));
    fields.day->SetAsDateTime(row.date - 693594);
    if (krbench::HasBlob(row.id))
      fields.data->SetAsString(std::string(reinterpret_cast<const char*>(krbench::Payload(
                                               static_cast<uint64_t>(row.id), krbench::kBlobSize)),
                                           krbench::kBlobSize));
    table.Post();
  }
  table.EndBatchAppend();
  run.StopTimer();
  if (tables.Count(tables.Open("New")) != rows.Count())
    throw std::runtime_error("records missing after the batch append");
  run.SetItems(static_cast<double>(run.Arg()));
  run.SetFigure("records", static_cast<double>(run.Arg()));
}

void BatchAppendSqlite(krbench::TCaseRun& run) {
  const TRows rows(run);
  krbench::TBenchFolder folder;
  krbench::TSqliteDb db(folder.File("bench.db"));
  db.UseBenchPagesAndCache();
  db.UseDurableRollbackJournal();
  krbench::CreateSqliteTable(db, "new");
  run.StartTimer();
  krbench::FillSqliteTable(db, "new", rows);
  run.StopTimer();
  krbench::TSqliteStatement count(db.Handle(), "SELECT count(*) FROM new");
  if (!count.Step() || count.ColumnInt(0) != rows.Count())
    throw std::runtime_error("rows missing after the inserts");
  run.SetItems(static_cast<double>(run.Arg()));
  run.SetFigure("records", static_cast<double>(run.Arg()));
}

[[maybe_unused]] auto* const kReadTable =
    krbench::RegisterRecordCase("BM_ClientReadTable", ReadTable, "KR_BENCH_CLIENT_RECORDS");
[[maybe_unused]] auto* const kReadTableSqlite = krbench::RegisterRecordCase(
    "BM_ClientReadTable_SQLite", ReadTableSqlite, "KR_BENCH_CLIENT_RECORDS");
[[maybe_unused]] auto* const kBatchAppend =
    krbench::RegisterRecordCase("BM_ClientBatchAppend", BatchAppend, "KR_BENCH_CLIENT_RECORDS");
[[maybe_unused]] auto* const kBatchAppendSqlite = krbench::RegisterRecordCase(
    "BM_ClientBatchAppend_SQLiteDelete", BatchAppendSqlite, "KR_BENCH_CLIENT_RECORDS");

}  // namespace
