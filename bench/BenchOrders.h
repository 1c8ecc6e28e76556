// The orders table the SQL benchmarks share: its rows made from their ids alone, ours as a
// table of a server database on a bench folder (queried through the direct execution of SQL,
// the result cursor read back in batches as a client reads it) and SQLite's twin in a
// database file, both with the 256 MB cache; what a read must give and the registration of a
// case at every count of KR_BENCH_SELECT_RECORDS.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/BenchTables.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdRecordBatchLayout.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrBatchAppendWriter.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"
#include "engine/sql/engine/krsqlEngine.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrFileImplWin32.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace krbench::orders {

using namespace kr;
using krbench::Check;
using krbench::TSqliteStatement;

// ---- The rows ---------------------------------------------------------------------------

// Field numbers of an order's record, and the units of its tag.
enum : int32_t { kId, kCust, kQty, kPrice, kTag, kDay };
constexpr int32_t kTagUnits = 16;
// About 20 orders per customer.
constexpr int32_t kCustomers = 50000;

struct TOrder {
  int32_t id, cust, qty;
  double price;  // whole cents, 0 to 499.99
  char tag[kTagUnits + 1];
  int tagLength;
  int32_t day;
};

inline uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The order with the id (from 1): every value follows from the id alone, each from a hash
// of its own so that the columns are independent.
inline void MakeOrder(int32_t id, TOrder& o) {
  const auto value = [id](uint64_t column, uint64_t range) {
    return Mix(static_cast<uint64_t>(id) * 8 + column) % range;
  };
  o.id = id;
  o.cust = 1 + static_cast<int32_t>(value(1, kCustomers));
  o.qty = 1 + static_cast<int32_t>(value(2, 100));
  o.price = static_cast<double>(value(3, 50000)) / 100.0;
  o.tagLength = std::snprintf(o.tag, sizeof o.tag, "tag-%llu",
                              static_cast<unsigned long long>(value(4, 1000000)));
  o.day = 730000 + static_cast<int32_t>(value(5, 3650));
}

// What a query's rows must add up to: their count and the sum of their ids.
struct TExpected {
  uint64_t rows = 0;
  uint64_t idSum = 0;
  void Add(int32_t id) {
    ++rows;
    idSum += static_cast<uint64_t>(id);
  }
};

// What a read delivered, checked against what was expected.
struct TReadRows {
  uint64_t rows = 0;
  uint64_t idSum = 0;
  bool ordered = true;  // the order column never went down
  void Check(const TExpected& e, const char* query) const {
    if (rows != e.rows || idSum != e.idSum)
      throw std::runtime_error(std::string(query) + ": " + std::to_string(rows) + " rows (id sum " +
                               std::to_string(idSum) + "), expected " + std::to_string(e.rows) +
                               " (" + std::to_string(e.idSum) + ")");
    if (!ordered) throw std::runtime_error(std::string(query) + ": rows out of order");
  }
  // Checked, then the rows as the case's items.
  void Report(krbench::TCaseRun& run, const TExpected& e, const std::string& query) const {
    Check(e, query.c_str());
    run.SetFigure("rows", static_cast<double>(rows));
    run.SetItems(static_cast<double>(rows));
  }
};

// ---- Ours -------------------------------------------------------------------------------

// A started engine with the SQL engine attached, a session and a database on a bench folder
// holding the table "orders".
class TOrdersServer {
 public:
  explicit TOrdersServer(int32_t count) {
    krTimeoutStart(0, true);
    engine_ = rtl::MakeOwned<TkrServerEngine>(nullptr);
    engine_->SetTempStorePath(temp_.Path());
    engine_->SetMaxRAM(static_cast<int32_t>(krbench::kCacheMB));
    sql_ = rtl::Create<TkrSqlEngine>(nullptr);
    engine_->SetSqlEngine(sql_);
    engine_->SetActive(true);
    TkrAbstractSession* session = nullptr;
    Check(engine_->SessionOpen(session, "user", "", "client", 0), "session open");
    TkrAbstractDatabase* db = nullptr;
    Check(session->DatabaseOpen(db, "Path", folder_.Path(), nullptr, krOpenReadWrite, krShareShared,
                                0),
          "database open");
    database_ = static_cast<TkrServerDatabase*>(db);
    CreateTable();
    Fill(count);
    AwaitFlush();
  }
  ~TOrdersServer() {
    database_->Free();
    engine_->SetActive(false);
    engine_.reset();
    sql_->Free();
  }
  TOrdersServer(const TOrdersServer&) = delete;
  TOrdersServer& operator=(const TOrdersServer&) = delete;

  TkrServerDatabase* Database() const { return database_; }

  // A filled table's file is flushed in the background a moment after its commit: that
  // happens before a case's timed span, not inside it.
  static void AwaitFlush() {
    std::this_thread::sleep_for(std::chrono::milliseconds(gkrFlushDelay.load() + 100));
    if (TkrFlushThread* flusher = krFlushThread()) flusher->Sync(10000);
  }

  // The records of ids 1 to count stored into the table by batch inserts of 16 MiB in one
  // transaction, each made by set(id, fields, record) on an initialized record.
  template <typename TSetFields>
  void FillTable(const char* table, int32_t count, TSetFields set) {
    TkrAbstractCursor* cursor = nullptr;
    Check(database_->TableOpen(cursor, table, "", krOpenReadWrite, krShareShared, 0, false),
          "table open");
    const TkrFieldsDescriptor& fields = *cursor->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    TkrMemoryStream stream(2 * krbench::kBatchBytes);
    auto flush = [&] {
      if (krBatchAppendCount(stream) == 0) return;
      Check(cursor->RecordInsertBatch(stream), "fill");
      stream.SetSize(0);
    };
    Check(database_->TransactionStart(false, false), "transaction start");
    for (int32_t id = 1; id <= count; ++id) {
      fields.InitRecord(record.data());
      set(id, fields, record.data());
      krBatchAppendEntry(stream, fields, record.data(), {});
      if (stream.Size() >= krbench::kBatchBytes) flush();
    }
    flush();
    Check(database_->TransactionCommit(), "transaction commit");
    cursor->Free();
  }

  // The script run directly; its result cursor (the caller frees it). A failure throws the
  // engine's text.
  TkrAbstractCursor* Query(const std::string& text) {
    TkrAbstractCursor* cursor = nullptr;
    rtl::TMemoryStream errors, reply;
    TkrSqlParamList params;
    uint8_t stage = 0;
    const int32_t code = database_->SqlExecDirect(0, 0, rtl::AnsiToWide(text), &errors, params,
                                                  nullptr, cursor, 0, &reply, nullptr, stage);
    if (code != 0) Failed(text, code, stage == 1 ? errors : reply);
    if (!cursor) throw std::runtime_error(text + ": no result cursor");
    return cursor;
  }

  // Every row of the result in batches, as a client reads it, into the stream (a reader
  // keeps its buffer from one read to the next), each record handed to row(fields, record).
  template <typename TRow>
  static void ForEachRow(TkrAbstractCursor* cursor, TkrMemoryStream& stream, TRow row) {
    const TkrFieldsDescriptor& fields = *cursor->GetFieldsDescriptor();
    Check(cursor->SetToBegin(), "result set to begin");
    for (;;) {
      stream.SetSize(0);
      Check(cursor->RecordGetBatchEx(1u << 20, TkrRecordGetBatchExOptions(), stream, -1, true),
            "result batch read");
      const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(stream.Memory()),
                                           static_cast<size_t>(stream.Size()));
      TkrRecordBatchReader reader(bytes, fields, 0, TkrRecordGetBatchExOptions());
      Check(reader.Open(), "result batch");
      TkrBatchEntry entry;
      while (reader.Next(entry) == 0) row(fields, entry.Record.data());
      if (reader.Status() == krErrEof) break;
      Check(reader.Status(), "result batch read");
    }
  }

  // Every row of the result read: the first column is the id, orderColumn (-1: none) must
  // never go down from one row to the next.
  static TReadRows ReadAll(TkrAbstractCursor* cursor, TkrMemoryStream& stream,
                           int32_t orderColumn = -1) {
    TReadRows read;
    double last = -HUGE_VAL;
    ForEachRow(cursor, stream, [&](const TkrFieldsDescriptor& fields, const uint8_t* record) {
      const void* id = fields.GetFieldPtr(0, record);
      int32_t value = 0;
      if (id) std::memcpy(&value, id, sizeof value);
      ++read.rows;
      read.idSum += static_cast<uint64_t>(value);
      if (orderColumn >= 0) {
        const double key = OrderValue(fields, orderColumn, record);
        if (key < last) read.ordered = false;
        last = key;
      }
    });
    return read;
  }

  // The first statement on a folder makes the SQL engine's own tables in it, durably (a
  // one-time cost of the folder, not of a query): the text prepared once before the timed
  // span, as the lookups prepare theirs.
  void WarmUp(const std::string& text) { Prepare(text)->Free(); }

  // A prepared statement of the database (the caller frees it).
  TkrSqlStatement* Prepare(const std::string& text) {
    TkrAbstractStatement* statement = nullptr;
    Check(database_->StatementAlloc(statement, 0), "statement alloc");
    auto* sql = dynamic_cast<TkrSqlStatement*>(statement);
    if (!sql) throw std::runtime_error("not an SQL statement");
    rtl::TMemoryStream errors;
    if (const int32_t code = sql->Prepare(0, rtl::AnsiToWide(text), &errors))
      Failed(text, code, errors);
    return sql;
  }

  [[noreturn]] static void Failed(const std::string& text, int32_t code, rtl::TMemoryStream& s) {
    std::string message;
    if (s.Size() > 4)
      message.assign(static_cast<const char*>(s.Memory()) + 4, static_cast<size_t>(s.Size() - 4));
    // The text alone, without the extra information that follows it.
    message = message.substr(0, message.find(krExtraInfoOpener));
    throw std::runtime_error(text + ": " + std::to_string(code) + " " + message);
  }

 private:
  static double OrderValue(const TkrFieldsDescriptor& fields, int32_t column, const void* record) {
    const void* data = fields.GetFieldPtr(column, record);
    if (!data) return -HUGE_VAL;
    if (fields.Field(column)->fdType() == krtDouble) {
      double value;
      std::memcpy(&value, data, sizeof value);
      return value;
    }
    int32_t value;
    std::memcpy(&value, data, sizeof value);
    return value;
  }

  // id primary key (the table's default index), cust, qty, price, tag, day; an index on cust.
  void CreateTable() {
    rtl::Owned<TkrServerDataDict> dict = rtl::MakeOwned<TkrServerDataDict>();
    TkrFieldsDescriptor* f = dict->FieldsDescriptor();
    f->AddField("id", "", krtInt32, 0, 0, true);
    f->AddField("cust", "", krtInt32, 0, 0, false);
    f->AddField("qty", "", krtInt32, 0, 0, false);
    f->AddField("price", "", krtDouble, 0, 0, false);
    f->AddField("tag", "", krtNullString, kTagUnits, 0, false);
    f->AddField("day", "", krtDate, 0, 0, false);
    dict->AddRecordDescriptor();
    TkrMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
    TkrIndexDescriptor* primary = indices->AddIndex("PK_orders", 0, 0, "");
    static_cast<TkrCompKeyDescriptor*>(primary->KeyDescriptor())->AddKeyField(kId);
    indices->SetDefaultIndex(primary->Number());
    static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("orders_cust", 0, 2, "")->KeyDescriptor())
        ->AddKeyField(kCust);
    Check(database_->TableCreate(false, "orders", "", dict.get(), 0, false), "table create");
  }

  // The orders in id order.
  void Fill(int32_t count) {
    FillTable("orders", count, [](int32_t id, const TkrFieldsDescriptor& fields, void* record) {
      TOrder o;
      MakeOrder(id, o);
      fields.SetFieldData(kId, record, &o.id);
      fields.SetFieldData(kCust, record, &o.cust);
      fields.SetFieldData(kQty, record, &o.qty);
      fields.SetFieldData(kPrice, record, &o.price);
      char tag[64] = {};
      std::memcpy(tag, o.tag, static_cast<size_t>(o.tagLength));
      fields.SetFieldData(kTag, record, tag);
      fields.SetFieldData(kDay, record, &o.day);
    });
  }

  krbench::TBenchFolder temp_, folder_;
  rtl::Owned<TkrServerEngine> engine_;
  TkrSqlEngine* sql_ = nullptr;
  TkrServerDatabase* database_ = nullptr;
};

inline int32_t Records(const krbench::TCaseRun& run) {
  return static_cast<int32_t>(run.Arg());
}

// One query run directly and every row of its result read; the time from the execution's
// start to the last row read, split into the execution (exec_s) and the read (read_s).
inline void TimeQueryOn(krbench::TCaseRun& run, TOrdersServer& server, const std::string& text,
                        const TExpected& expected, int32_t orderColumn) {
  server.WarmUp(text);
  run.StartTimer();
  TkrAbstractCursor* cursor = server.Query(text);
  const double executed = run.Elapsed();
  TkrMemoryStream stream;
  const TReadRows read = TOrdersServer::ReadAll(cursor, stream, orderColumn);
  cursor->Free();
  run.StopTimer();
  read.Report(run, expected, text);
  run.SetFigure("exec_s", executed);
  run.SetFigure("read_s", run.Seconds() - executed);
}

// ---- SQLite -----------------------------------------------------------------------------

// The twin table in a database file with 4096-byte pages and the 256 MB cache.
class TOrdersSqlite {
 public:
  explicit TOrdersSqlite(int32_t count) : db_(folder_.File("bench.db")) {
    db_.UseBenchPagesAndCache();
    db_.Exec(
        "CREATE TABLE orders(id INTEGER PRIMARY KEY, cust INTEGER, qty INTEGER, price REAL, "
        "tag VARCHAR(16), day DATE)");
    db_.Exec("CREATE INDEX orders_cust ON orders(cust)");
    TSqliteStatement insert(db_.Handle(), "INSERT INTO orders VALUES(?, ?, ?, ?, ?, ?)");
    db_.Exec("BEGIN");
    TOrder o;
    for (int32_t id = 1; id <= count; ++id) {
      MakeOrder(id, o);
      insert.BindInt(1, o.id);
      insert.BindInt(2, o.cust);
      insert.BindInt(3, o.qty);
      insert.BindDouble(4, o.price);
      insert.BindText(5, o.tag, o.tagLength);
      insert.BindInt(6, o.day);
      insert.Step();
      insert.Reset();
    }
    db_.Exec("COMMIT");
  }
  sqlite3* Handle() const { return db_.Handle(); }
  void Exec(std::string_view sql) { db_.Exec(sql); }

  // Steps the statement to its last row, every column read.
  static TReadRows ReadAll(TSqliteStatement& statement, int orderColumn = -1) {
    TReadRows read;
    sqlite3_stmt* s = statement.Handle();
    const int columns = sqlite3_column_count(s);
    double last = -HUGE_VAL;
    while (statement.Step()) {
      const int64_t id = sqlite3_column_int64(s, 0);
      for (int c = 1; c < columns; ++c) {
        switch (sqlite3_column_type(s, c)) {
          case SQLITE_INTEGER:
            benchmark::DoNotOptimize(sqlite3_column_int64(s, c));
            break;
          case SQLITE_FLOAT:
            benchmark::DoNotOptimize(sqlite3_column_double(s, c));
            break;
          case SQLITE_TEXT:
            benchmark::DoNotOptimize(sqlite3_column_text(s, c));
            break;
          default:
            break;
        }
      }
      ++read.rows;
      read.idSum += static_cast<uint64_t>(id);
      if (orderColumn >= 0) {
        const double key = sqlite3_column_double(s, orderColumn);
        if (key < last) read.ordered = false;
        last = key;
      }
    }
    statement.Reset();
    return read;
  }

 private:
  krbench::TBenchFolder folder_;
  krbench::TSqliteDb db_;
};

// Each case at every count of KR_BENCH_SELECT_RECORDS, one operation timed in milliseconds.
inline benchmark::internal::Benchmark* RegisterSelect(const char* name,
                                                      krbench::TCaseFunction function) {
  benchmark::internal::Benchmark* b = krbench::RegisterIsolated(name, function, 1);
  for (const int64_t count : krbench::RecordCountsFromEnv("KR_BENCH_SELECT_RECORDS")) b->Arg(count);
  return b->Iterations(1)->Unit(benchmark::kMillisecond);
}

// A statement without result run directly; its rows affected.
inline int32_t ExecOurs(TOrdersServer& server, const std::string& text) {
  TkrAbstractCursor* cursor = nullptr;
  rtl::TMemoryStream errors, reply;
  TkrSqlParamList params;
  uint8_t stage = 0;
  const int32_t code = server.Database()->SqlExecDirect(
      0, 0, rtl::AnsiToWide(text), &errors, params, nullptr, cursor, 0, &reply, nullptr, stage);
  if (code != 0) TOrdersServer::Failed(text, code, stage == 1 ? errors : reply);
  if (cursor) cursor->Free();
  // No cursor: the handle 0, then the rows affected.
  int32_t affected = 0;
  if (reply.Size() >= 8) std::memcpy(&affected, static_cast<const char*>(reply.Memory()) + 4, 4);
  return affected;
}

}  // namespace krbench::orders
