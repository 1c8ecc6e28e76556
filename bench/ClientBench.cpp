// The client's layer over the server, each side in a child process of its own: reading a
// table of the record benchmarks' rows (a BLOB of 1,000 bytes on every tenth) through a table
// dataset in "ByID" order, every field's value taken through its field object, and the same
// in the order a dataset opened without an index name walks (the dictionary's sequential
// access index: the order the records were stored); and batch
// appending the same rows into a fresh table through a table dataset, values set through
// the fields, 16 MiB batches, one durable transaction each. Beside them the server-level
// copy (CopyBench) shows what the client layer adds. SQLite's twins: SELECT of every column
// in ID order, the same without ORDER BY (its own default order, its table's), and a
// prepared INSERT of every row in one durable transaction.
//
// And a query's rows: "SELECT * FROM orders WHERE B < 500" (half the rows: B is the ID
// modulo 1,000) read to the end through a query, every field's value taken, beside a table
// dataset over the same rows with the filter "B < 500" (the _WithoutSql twin) and SQLite's
// prepared SELECT of the same rows.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchRows.h"
#include "bench/BenchSupport.h"
#include "bench/BenchTables.h"
#include "engine/client/krdb.h"
#include "engine/client/krdbQuery.h"
#include "engine/client/krdbTable.h"
#include "engine/sql/engine/krsqlEngine.h"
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
    query_.reset();
    database_->Close();
  }
  // The table open in the order of the index (none: the default access path), with the
  // filter when one is given.
  TkrTable& Table(const std::string& name, const std::string& filter = {},
                  const std::string& index = "ByID") {
    table_ = rtl::MakeOwned<TkrTable>(nullptr);
    table_->SetName("Bench" + name);
    table_->SetDatabase(database_.get());
    table_->SetTableName(name);
    table_->SetIndexName(index);
    if (!filter.empty()) {
      table_->SetFilter(filter);
      table_->SetFiltered(true);
    }
    table_->Open();
    return *table_;
  }
  // A query of the text, not yet open.
  TkrQuery& Query(const std::string& text) {
    query_ = rtl::MakeOwned<TkrQuery>(nullptr);
    query_->SetName("BenchQuery");
    query_->SetDatabase(database_.get());
    query_->SetSQLText(text);
    return *query_;
  }

 private:
  rtl::Owned<TkrSession> session_;
  rtl::Owned<TkrDatabase> database_;
  rtl::Owned<TkrTable> table_;
  rtl::Owned<TkrQuery> query_;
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

// What a read took from its rows.
struct TRead {
  uint64_t records = 0, checksum = 0, blobBytes = 0;
  // Throws unless the read met the records and BLOB bytes expected.
  void Check(uint64_t expected, uint64_t expectedBlobBytes, const char* what) const {
    if (records != expected || blobBytes != expectedBlobBytes)
      throw std::runtime_error(std::string(what) + " read other records than were stored");
    benchmark::DoNotOptimize(checksum);
  }
  void Report(krbench::TCaseRun& run) const {
    run.SetItems(static_cast<double>(records));
    run.SetFigure("records", static_cast<double>(records));
  }
};

// Every record of the open dataset from the first, every field's value taken.
TRead ReadEveryField(vcl::TDataSet& dataset) {
  const TRowFields fields(dataset);
  TRead read;
  for (dataset.First(); !dataset.Eof(); dataset.Next()) {
    const int64_t id = fields.id->AsLargeInt();
    read.checksum += static_cast<uint64_t>(id) + static_cast<uint32_t>(fields.a->AsInteger()) +
                     static_cast<uint32_t>(fields.b->AsInteger());
    read.checksum += static_cast<uint64_t>(fields.f->AsFloat());
    read.checksum += fields.name->AsString().size() + fields.city->AsString().size();
    read.checksum += static_cast<uint64_t>(fields.day->AsDateTime());
    if (krbench::HasBlob(id)) read.blobBytes += fields.data->AsString().size();
    ++read.records;
  }
  return read;
}

// Every row SQLite's statement gives, every column read.
TRead ReadEveryColumn(krbench::TSqliteStatement& select) {
  TRead read;
  sqlite3_stmt* stmt = select.Handle();
  while (select.Step()) {
    const int64_t id = sqlite3_column_int64(stmt, 0);
    read.checksum += static_cast<uint64_t>(id) +
                     static_cast<uint32_t>(sqlite3_column_int(stmt, 1)) +
                     static_cast<uint32_t>(sqlite3_column_int(stmt, 2));
    read.checksum += static_cast<uint64_t>(sqlite3_column_double(stmt, 3));
    read.checksum +=
        static_cast<uint64_t>(sqlite3_column_bytes(stmt, 4) + sqlite3_column_bytes(stmt, 5));
    read.checksum += static_cast<uint64_t>(sqlite3_column_int(stmt, 6));
    if (sqlite3_column_type(stmt, 7) == SQLITE_BLOB)
      read.blobBytes += static_cast<uint64_t>(sqlite3_column_bytes(stmt, 7));
    ++read.records;
  }
  return read;
}

// Every record of the run's table read through a dataset in the order of the index.
void ReadTableByIndex(krbench::TCaseRun& run, const std::string& index) {
  const TRows rows(run);
  krbench::TRowTables tables;
  tables.CreateTable("Old");
  tables.Fill(tables.Open("Old"), rows, krbench::kSetupBatchBytes);
  TClientSide client(tables);
  run.StartTimer();
  const TRead read = ReadEveryField(client.Table("Old", {}, index));
  run.StopTimer();
  read.Check(rows.Count(), rows.Count() / 10 * krbench::kBlobSize, "the dataset");
  read.Report(run);
}

// Every row of the run's table read through SQLite's statement.
void ReadTableSqliteBy(krbench::TCaseRun& run, const char* selectText) {
  const TRows rows(run);
  krbench::TBenchFolder folder;
  krbench::TSqliteDb db(folder.File("bench.db"));
  db.UseBenchPagesAndCache();
  krbench::CreateSqliteTable(db, "old");
  krbench::FillSqliteTable(db, "old", rows);
  run.StartTimer();
  krbench::TSqliteStatement select(db.Handle(), selectText);
  const TRead read = ReadEveryColumn(select);
  run.StopTimer();
  read.Check(rows.Count(), rows.Count() / 10 * krbench::kBlobSize, "SELECT");
  read.Report(run);
}

void ReadTable(krbench::TCaseRun& run) {
  ReadTableByIndex(run, "ByID");
}
void ReadTableSqlite(krbench::TCaseRun& run) {
  ReadTableSqliteBy(run, "SELECT * FROM old ORDER BY id");
}
void ReadTableDefaultOrder(krbench::TCaseRun& run) {
  ReadTableByIndex(run, "");
}
void ReadTableDefaultOrderSqlite(krbench::TCaseRun& run) {
  ReadTableSqliteBy(run, "SELECT * FROM old");
}

// ---- A query's rows ------------------------------------------------------------------------

const char* const kOrdersQuery = "SELECT * FROM orders WHERE B < 500";
const char* const kOrdersFilter = "B < 500";

// The rows of the run in ascending IDs, and what the query selects of them (B is the ID
// modulo 1,000).
struct TOrders {
  explicit TOrders(const krbench::TCaseRun& run)
      : rows(static_cast<uint32_t>(run.Arg()), krbench::kAscendingIds) {
    for (uint32_t i = 0; i < rows.Count(); ++i) {
      const int64_t id = rows.Id(i);
      if (id % 1000 >= 500) continue;
      ++selected;
      if (krbench::HasBlob(id)) blobBytes += krbench::kBlobSize;
    }
  }
  void Check(const TRead& read, const char* what) const { read.Check(selected, blobBytes, what); }
  TRows rows;
  uint64_t selected = 0, blobBytes = 0;
};

// The orders table in a started engine with the SQL engine, and the client over it; the
// first statement on the folder (which makes the SQL engine's own tables) runs before.
class TOrdersClient {
 public:
  explicit TOrdersClient(const TOrders& orders)
      : sql_(rtl::Create<TkrSqlEngine>(nullptr)),
        tables_(std::make_unique<krbench::TRowTables>(sql_)) {
    tables_->CreateTable("orders");
    tables_->Fill(tables_->Open("orders"), orders.rows, krbench::kSetupBatchBytes);
    tables_->CloseCursors();
    client_ = std::make_unique<TClientSide>(*tables_);
    client_->Query(kOrdersQuery).PrepareStatement();
  }
  ~TOrdersClient() {
    client_.reset();
    tables_.reset();
    sql_->Free();
  }
  TOrdersClient(const TOrdersClient&) = delete;
  TOrdersClient& operator=(const TOrdersClient&) = delete;
  TClientSide& Client() { return *client_; }

 private:
  TkrSqlEngine* sql_;
  std::unique_ptr<krbench::TRowTables> tables_;
  std::unique_ptr<TClientSide> client_;
};

void QueryFiltered(krbench::TCaseRun& run) {
  const TOrders orders(run);
  TOrdersClient side(orders);
  run.StartTimer();
  TkrQuery& query = side.Client().Query(kOrdersQuery);
  query.Open();
  const double opened = run.Elapsed();
  const TRead read = ReadEveryField(query);
  run.StopTimer();
  orders.Check(read, "the query");
  read.Report(run);
  run.SetFigure("open_s", opened);
  run.SetFigure("read_s", run.Seconds() - opened);
}

void QueryFilteredTable(krbench::TCaseRun& run) {
  const TOrders orders(run);
  TOrdersClient side(orders);
  run.StartTimer();
  const TRead read = ReadEveryField(side.Client().Table("orders", kOrdersFilter));
  run.StopTimer();
  orders.Check(read, "the filtered table");
  read.Report(run);
}

void QueryFilteredSqlite(krbench::TCaseRun& run) {
  const TOrders orders(run);
  krbench::TBenchFolder folder;
  krbench::TSqliteDb db(folder.File("bench.db"));
  db.UseBenchPagesAndCache();
  krbench::CreateSqliteTable(db, "orders");
  krbench::FillSqliteTable(db, "orders", orders.rows);
  run.StartTimer();
  krbench::TSqliteStatement select(db.Handle(), "SELECT * FROM orders WHERE b < 500");
  const TRead read = ReadEveryColumn(select);
  run.StopTimer();
  orders.Check(read, "SELECT");
  read.Report(run);
}

benchmark::internal::Benchmark* RegisterQuery(const char* name, krbench::TCaseFunction function) {
  benchmark::internal::Benchmark* b = krbench::RegisterIsolated(name, function, 1);
  for (const int64_t count : krbench::RecordCountsFromEnv("KR_BENCH_QUERY_RECORDS")) b->Arg(count);
  return b->Iterations(1)->Unit(benchmark::kMillisecond);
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
[[maybe_unused]] auto* const kReadTableDefaultOrder = krbench::RegisterRecordCase(
    "BM_ClientReadTableDefaultOrder", ReadTableDefaultOrder, "KR_BENCH_CLIENT_RECORDS");
[[maybe_unused]] auto* const kReadTableDefaultOrderSqlite =
    krbench::RegisterRecordCase("BM_ClientReadTableDefaultOrder_SQLite",
                                ReadTableDefaultOrderSqlite, "KR_BENCH_CLIENT_RECORDS");
[[maybe_unused]] auto* const kBatchAppend =
    krbench::RegisterRecordCase("BM_ClientBatchAppend", BatchAppend, "KR_BENCH_CLIENT_RECORDS");
[[maybe_unused]] auto* const kBatchAppendSqlite = krbench::RegisterRecordCase(
    "BM_ClientBatchAppend_SQLiteDelete", BatchAppendSqlite, "KR_BENCH_CLIENT_RECORDS");

[[maybe_unused]] auto* const kQuery = RegisterQuery("BM_ClientQueryFiltered", QueryFiltered);
[[maybe_unused]] auto* const kQueryTable =
    RegisterQuery("BM_ClientQueryFiltered_WithoutSql", QueryFilteredTable);
[[maybe_unused]] auto* const kQuerySqlite =
    RegisterQuery("BM_ClientQueryFiltered_SQLite", QueryFilteredSqlite);

}  // namespace
