// SELECT over an orders table, each side in a child process of its own: ours through the
// server database's direct execution of SQL (the caller's path: statement, prepare, execute,
// the result cursor read back in batches as a client reads it), SQLite through prepared
// statements stepped to the last row with every column read. Both tables hold the same rows
// (id primary key, cust, qty, price, tag, day; an index on cust) with a 256 MB cache.
//
// The cases: (a) a filter over two columns, counted and returning its rows (about 10% of the
// table); (b) point lookups by the primary key on one prepared statement with a parameter;
// (c) every row in the primary key's order and sorted by a column without an index; (d) a
// correlated EXISTS over 10,000 outer rows, the inner query found through the index on cust.
// Every case checks what it read against the rows the generator made: a case whose result
// is wrong fails instead of reporting a time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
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

namespace {

using namespace kr;
using krbench::Check;
using krbench::TSqliteStatement;

// ---- The rows ---------------------------------------------------------------------------

// Field numbers of an order's record, and the units of its tag.
enum : int32_t { kId, kCust, kQty, kPrice, kTag, kDay };
constexpr int32_t kTagUnits = 16;
// About 20 orders per customer.
constexpr int32_t kCustomers = 50000;
// The outer rows of the correlated EXISTS (ids 1 to this).
constexpr int32_t kExistsOuterRows = 10000;
// The lookups of (b), from the environment (KR_BENCH_SELECT_LOOKUPS).
const uint64_t kLookups = krbench::SizeFromEnv("KR_BENCH_SELECT_LOOKUPS", 200000);

struct TOrder {
  int32_t id, cust, qty;
  double price;  // whole cents, 0 to 499.99
  char tag[kTagUnits + 1];
  int tagLength;
  int32_t day;
};

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The order with the id (from 1): every value follows from the id alone, each from a hash
// of its own so that the columns are independent.
void MakeOrder(int32_t id, TOrder& o) {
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

// The filter of (a): qty from 10 to 20 (11%) and price above 50 (90%): about 10% of the rows.
const char* const kFilter = "qty BETWEEN 10 AND 20 AND price > 50";
bool PassesFilter(const TOrder& o) {
  return o.qty >= 10 && o.qty <= 20 && o.price > 50;
}

// (d): the outer orders with a bigger order of the same customer.
const char* const kCorrelatedExists =
    "SELECT o.id FROM orders o WHERE o.id <= 10000 AND EXISTS "
    "(SELECT * FROM orders p WHERE p.cust = o.cust AND p.qty > o.qty)";

// What a query's rows must add up to: their count and the sum of their ids.
struct TExpected {
  uint64_t rows = 0;
  uint64_t idSum = 0;
  void Add(int32_t id) {
    ++rows;
    idSum += static_cast<uint64_t>(id);
  }
};

TExpected ExpectedAll(int32_t count) {
  TExpected e;
  for (int32_t id = 1; id <= count; ++id) e.Add(id);
  return e;
}

TExpected ExpectedFiltered(int32_t count) {
  TExpected e;
  TOrder o;
  for (int32_t id = 1; id <= count; ++id) {
    MakeOrder(id, o);
    if (PassesFilter(o)) e.Add(id);
  }
  return e;
}

TExpected ExpectedExists(int32_t count) {
  std::vector<int32_t> maxQty(kCustomers + 1, 0);
  TOrder o;
  for (int32_t id = 1; id <= count; ++id) {
    MakeOrder(id, o);
    maxQty[o.cust] = std::max(maxQty[o.cust], o.qty);
  }
  TExpected e;
  for (int32_t id = 1; id <= std::min(count, kExistsOuterRows); ++id) {
    MakeOrder(id, o);
    if (o.qty < maxQty[o.cust]) e.Add(id);
  }
  return e;
}

const std::string kCountQuery = std::string("SELECT COUNT(*) FROM orders WHERE ") + kFilter;

// The queries of (a), (c) and (d) that return rows: the text, the rows it must return and
// the column whose values must never go down from one row to the next (-1: none).
struct TQueryCase {
  std::string text;
  TExpected (*expected)(int32_t count);
  int32_t orderColumn;
};
const TQueryCase kFiltered{std::string("SELECT * FROM orders WHERE ") + kFilter, ExpectedFiltered,
                           -1};
const TQueryCase kOrderById{"SELECT * FROM orders ORDER BY id", ExpectedAll, kId};
const TQueryCase kOrderByPrice{"SELECT * FROM orders ORDER BY price", ExpectedAll, kPrice};
const TQueryCase kExists{kCorrelatedExists, ExpectedExists, -1};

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

std::vector<int32_t> LookupIds(int32_t count) {
  std::vector<int32_t> ids(kLookups);
  std::mt19937_64 random(7);
  for (int32_t& id : ids) id = static_cast<int32_t>(random() % static_cast<uint64_t>(count)) + 1;
  return ids;
}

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
    // The filled table's file is flushed in the background a moment after its commit: that
    // happens before a case's timed span, not inside it.
    std::this_thread::sleep_for(std::chrono::milliseconds(gkrFlushDelay.load() + 100));
    if (TkrFlushThread* flusher = krFlushThread()) flusher->Sync(10000);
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
  // keeps its buffer from one read to the next): the first column is the id, orderColumn
  // (-1: none) must never go down from one row to the next.
  static TReadRows ReadAll(TkrAbstractCursor* cursor, TkrMemoryStream& stream,
                           int32_t orderColumn = -1) {
    TReadRows read;
    const TkrFieldsDescriptor& fields = *cursor->GetFieldsDescriptor();
    Check(cursor->SetToBegin(), "result set to begin");
    double last = -HUGE_VAL;
    for (;;) {
      stream.SetSize(0);
      Check(cursor->RecordGetBatchEx(1u << 20, TkrRecordGetBatchExOptions(), stream, -1, true),
            "result batch read");
      const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(stream.Memory()),
                                           static_cast<size_t>(stream.Size()));
      TkrRecordBatchReader reader(bytes, fields, 0, TkrRecordGetBatchExOptions());
      Check(reader.Open(), "result batch");
      TkrBatchEntry entry;
      while (reader.Next(entry) == 0) {
        const void* id = fields.GetFieldPtr(0, entry.Record.data());
        int32_t value = 0;
        if (id) std::memcpy(&value, id, sizeof value);
        ++read.rows;
        read.idSum += static_cast<uint64_t>(value);
        if (orderColumn >= 0) {
          const double key = OrderValue(fields, orderColumn, entry.Record.data());
          if (key < last) read.ordered = false;
          last = key;
        }
      }
      if (reader.Status() == krErrEof) break;
      Check(reader.Status(), "result batch read");
    }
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

  // The orders in id order, by batch inserts of 16 MiB in one transaction.
  void Fill(int32_t count) {
    TkrAbstractCursor* cursor = nullptr;
    Check(database_->TableOpen(cursor, "orders", "", krOpenReadWrite, krShareShared, 0, false),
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
    TOrder o;
    for (int32_t id = 1; id <= count; ++id) {
      MakeOrder(id, o);
      fields.InitRecord(record.data());
      fields.SetFieldData(kId, record.data(), &o.id);
      fields.SetFieldData(kCust, record.data(), &o.cust);
      fields.SetFieldData(kQty, record.data(), &o.qty);
      fields.SetFieldData(kPrice, record.data(), &o.price);
      char tag[64] = {};
      std::memcpy(tag, o.tag, static_cast<size_t>(o.tagLength));
      fields.SetFieldData(kTag, record.data(), tag);
      fields.SetFieldData(kDay, record.data(), &o.day);
      krBatchAppendEntry(stream, fields, record.data(), {});
      if (stream.Size() >= krbench::kBatchBytes) flush();
    }
    flush();
    Check(database_->TransactionCommit(), "transaction commit");
    cursor->Free();
  }

  krbench::TBenchFolder temp_, folder_;
  rtl::Owned<TkrServerEngine> engine_;
  TkrSqlEngine* sql_ = nullptr;
  TkrServerDatabase* database_ = nullptr;
};

int32_t Records(const krbench::TCaseRun& run) {
  return static_cast<int32_t>(run.Arg());
}

// One query run directly and every row of its result read; the time from the execution's
// start to the last row read, split into the execution (exec_s) and the read (read_s).
void TimeQueryOn(krbench::TCaseRun& run, TOrdersServer& server, const std::string& text,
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

template <const TQueryCase& query>
void TimeQuery(krbench::TCaseRun& run) {
  TOrdersServer server(Records(run));
  TimeQueryOn(run, server, query.text, query.expected(Records(run)), query.orderColumn);
}

void SelectCount(krbench::TCaseRun& run) {
  const TExpected expected = ExpectedFiltered(Records(run));
  TOrdersServer server(Records(run));
  const std::string& text = kCountQuery;
  server.WarmUp(text);
  run.StartTimer();
  TkrAbstractCursor* cursor = server.Query(text);
  TkrMemoryStream stream;
  Check(cursor->SetToBegin(), "result set to begin");
  Check(cursor->RecordGetBatchEx(1u << 20, TkrRecordGetBatchExOptions(), stream, -1, true),
        "result batch read");
  run.StopTimer();
  const TkrFieldsDescriptor& fields = *cursor->GetFieldsDescriptor();
  TkrRecordBatchReader reader(std::span<const uint8_t>(static_cast<const uint8_t*>(stream.Memory()),
                                                       static_cast<size_t>(stream.Size())),
                              fields, 0, TkrRecordGetBatchExOptions());
  TkrBatchEntry entry;
  rtl::Variant value;
  if (reader.Open() == 0 && reader.Next(entry) == 0)
    cursor->GetFieldAsVariant(entry.Record.data(), 0, value);
  if (rtl::VarToStr(value) != std::to_string(expected.rows))
    throw std::runtime_error(text + ": wrong count " + rtl::VarToStr(value));
  cursor->Free();
  run.SetItems(1);
}

// 200,000 lookups on one statement prepared once: per lookup the parameter set, the
// execution and the result's row read back; each part's time per lookup is a figure.
void SelectLookups(krbench::TCaseRun& run) {
  TOrdersServer server(Records(run));
  const std::vector<int32_t> ids = LookupIds(Records(run));
  TkrSqlStatement* statement = server.Prepare("SELECT * FROM orders WHERE id = ?");
  TkrSqlParamList params(1);
  params[0].ParamType = krSqlParamIn;
  params[0].DataType = krtInt32;
  params[0].Data.resize(4);
  double bind = 0, execute = 0;
  TkrMemoryStream stream;
  run.StartTimer();
  for (uint64_t i = 0; i < run.Operations(); ++i) {
    const int32_t id = ids[i % ids.size()];
    const double start = run.Elapsed();
    std::memcpy(params[0].Data.data(), &id, 4);
    Check(statement->SetParams(params, nullptr), "set params");
    const double bound = run.Elapsed();
    TkrAbstractCursor* cursor = nullptr;
    rtl::TMemoryStream reply;
    if (const int32_t code = statement->Execute(cursor, 0, &reply))
      TOrdersServer::Failed("lookup", code, reply);
    const double executed = run.Elapsed();
    const TReadRows read = TOrdersServer::ReadAll(cursor, stream);
    cursor->Free();
    if (read.rows != 1 || read.idSum != static_cast<uint64_t>(id))
      throw std::runtime_error("lookup of " + std::to_string(id) + " read " +
                               std::to_string(read.rows) + " rows");
    bind += bound - start;
    execute += executed - bound;
  }
  run.StopTimer();
  statement->Free();
  const double n = static_cast<double>(run.Operations());
  run.SetFigure("set_params_us", bind / n * 1e6);
  run.SetFigure("execute_us", execute / n * 1e6);
  run.SetFigure("read_free_us", (run.Seconds() - bind - execute) / n * 1e6);
  run.SetItems(n);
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

template <const TQueryCase& query>
void TimeQuerySqlite(krbench::TCaseRun& run) {
  const TExpected expected = query.expected(Records(run));
  const std::string& text = query.text;
  TOrdersSqlite db(Records(run));
  run.StartTimer();
  TSqliteStatement statement(db.Handle(), text);
  const TReadRows read = TOrdersSqlite::ReadAll(statement, query.orderColumn);
  run.StopTimer();
  read.Report(run, expected, text);
}

void SelectCountSqlite(krbench::TCaseRun& run) {
  const TExpected expected = ExpectedFiltered(Records(run));
  TOrdersSqlite db(Records(run));
  const std::string& text = kCountQuery;
  run.StartTimer();
  TSqliteStatement statement(db.Handle(), text);
  const bool stepped = statement.Step();
  run.StopTimer();
  if (!stepped || statement.ColumnInt(0) != static_cast<int64_t>(expected.rows))
    throw std::runtime_error(text + ": wrong count");
  run.SetItems(1);
}

// inTransaction: the lookups inside one read transaction (BEGIN ... COMMIT), else each its
// own, as ours are: SQLite then takes and drops its file locks and checks the file's change
// counter at every lookup.
void SelectLookupsSqlite(krbench::TCaseRun& run, bool inTransaction) {
  TOrdersSqlite db(Records(run));
  const std::vector<int32_t> ids = LookupIds(Records(run));
  TSqliteStatement select(db.Handle(), "SELECT * FROM orders WHERE id = ?");
  if (inTransaction) db.Exec("BEGIN");
  run.StartTimer();
  for (uint64_t i = 0; i < run.Operations(); ++i) {
    const int32_t id = ids[i % ids.size()];
    select.BindInt(1, id);
    const TReadRows read = TOrdersSqlite::ReadAll(select);
    if (read.rows != 1 || read.idSum != static_cast<uint64_t>(id))
      throw std::runtime_error("SQLite lookup of " + std::to_string(id) + " failed");
  }
  run.StopTimer();
  if (inTransaction) db.Exec("COMMIT");
  run.SetItems(static_cast<double>(run.Operations()));
}

void SelectLookupsSqliteInTransaction(krbench::TCaseRun& run) {
  SelectLookupsSqlite(run, true);
}

void SelectLookupsSqliteAutocommit(krbench::TCaseRun& run) {
  SelectLookupsSqlite(run, false);
}

// ---- Registration -----------------------------------------------------------------------

// Each case at every count of KR_BENCH_SELECT_RECORDS, one operation timed in milliseconds.
benchmark::internal::Benchmark* RegisterSelect(const char* name, krbench::TCaseFunction function) {
  benchmark::internal::Benchmark* b = krbench::RegisterIsolated(name, function, 1);
  for (const int64_t count : krbench::RecordCountsFromEnv("KR_BENCH_SELECT_RECORDS")) b->Arg(count);
  return b->Iterations(1)->Unit(benchmark::kMillisecond);
}

// The lookups: kLookups operations, timed in microseconds each.
benchmark::internal::Benchmark* RegisterLookups(const char* name, krbench::TCaseFunction function) {
  return RegisterSelect(name, function)->Iterations(kLookups)->Unit(benchmark::kMicrosecond);
}

[[maybe_unused]] auto* const kCount = RegisterSelect("BM_SelectCountFiltered", SelectCount);
[[maybe_unused]] auto* const kCountSqlite =
    RegisterSelect("BM_SelectCountFiltered_SQLite", SelectCountSqlite);
[[maybe_unused]] auto* const kFilteredCase =
    RegisterSelect("BM_SelectFiltered", TimeQuery<kFiltered>);
[[maybe_unused]] auto* const kFilteredCaseSqlite =
    RegisterSelect("BM_SelectFiltered_SQLite", TimeQuerySqlite<kFiltered>);
[[maybe_unused]] auto* const kLookup = RegisterLookups("BM_SelectLookupPrepared", SelectLookups);
[[maybe_unused]] auto* const kLookupSqlite =
    RegisterLookups("BM_SelectLookupPrepared_SQLite", SelectLookupsSqliteInTransaction);
[[maybe_unused]] auto* const kLookupSqliteAutocommit =
    RegisterLookups("BM_SelectLookupPrepared_SQLiteAutocommit", SelectLookupsSqliteAutocommit);
[[maybe_unused]] auto* const kOrderByIdCase =
    RegisterSelect("BM_SelectOrderById", TimeQuery<kOrderById>);
[[maybe_unused]] auto* const kOrderByIdCaseSqlite =
    RegisterSelect("BM_SelectOrderById_SQLite", TimeQuerySqlite<kOrderById>);
[[maybe_unused]] auto* const kOrderByPriceCase =
    RegisterSelect("BM_SelectOrderByPrice", TimeQuery<kOrderByPrice>);
[[maybe_unused]] auto* const kOrderByPriceCaseSqlite =
    RegisterSelect("BM_SelectOrderByPrice_SQLite", TimeQuerySqlite<kOrderByPrice>);
[[maybe_unused]] auto* const kExistsCase =
    RegisterSelect("BM_SelectCorrelatedExists", TimeQuery<kExists>);
[[maybe_unused]] auto* const kExistsCaseSqlite =
    RegisterSelect("BM_SelectCorrelatedExists_SQLite", TimeQuerySqlite<kExists>);

}  // namespace

// ---- INSERT, UPDATE and DELETE over the orders table ------------------------------------
//
// Each side on its own copy of the table, the statement run once and its count of rows
// checked against the generator: INSERT ... SELECT of the orders with qty below 50 (about
// half) into an empty orders2 of the same layout, in one explicit transaction; UPDATE of the
// price of the orders of the first 999 customers (through the index on cust, about 2%) and
// of the orders with qty 7 (a scan, about 1%); DELETE of the orders of the first 999
// customers. Ours runs each statement as a call of the server database's direct execution,
// SQLite as one statement stepped to its end.

namespace {

const char* const kCreateOrders2 =
    "CREATE TABLE orders2 (id INTEGER NOT NULL, cust INTEGER, qty INTEGER, price DOUBLE "
    "PRECISION, tag VARCHAR(16), \"day\" DATE, PRIMARY KEY (id))";
const char* const kInsertSelect = "INSERT INTO orders2 SELECT * FROM orders WHERE qty < 50";

struct TDmlCase {
  const char* text;
  bool (*selects)(const TOrder& o);  // the rows the statement changes
};
const TDmlCase kUpdateIndexed{"UPDATE orders SET price = price * 1.1 WHERE cust < 1000",
                              [](const TOrder& o) { return o.cust < 1000; }};
const TDmlCase kUpdateScan{"UPDATE orders SET price = price * 1.1 WHERE qty = 7",
                           [](const TOrder& o) { return o.qty == 7; }};
const TDmlCase kDeleteIndexed{"DELETE FROM orders WHERE cust < 1000",
                              [](const TOrder& o) { return o.cust < 1000; }};
const TDmlCase kInsertSelectCase{kInsertSelect, [](const TOrder& o) { return o.qty < 50; }};

TExpected ExpectedOf(const TDmlCase& c, int32_t count) {
  TExpected e;
  TOrder o;
  for (int32_t id = 1; id <= count; ++id) {
    MakeOrder(id, o);
    if (c.selects(o)) e.Add(id);
  }
  return e;
}

void CheckAffected(const char* text, int64_t affected, const TExpected& e) {
  if (affected != static_cast<int64_t>(e.rows))
    throw std::runtime_error(std::string(text) + ": " + std::to_string(affected) +
                             " rows affected, expected " + std::to_string(e.rows));
}

// A statement without result run directly; its rows affected.
int32_t ExecOurs(TOrdersServer& server, const std::string& text) {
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

template <const TDmlCase& dml>
void TimeDml(krbench::TCaseRun& run) {
  const TExpected expected = ExpectedOf(dml, Records(run));
  TOrdersServer server(Records(run));
  server.WarmUp(dml.text);
  run.StartTimer();
  const int32_t affected = ExecOurs(server, dml.text);
  run.StopTimer();
  CheckAffected(dml.text, affected, expected);
  run.SetItems(static_cast<double>(affected));
}

void InsertSelect(krbench::TCaseRun& run) {
  const TExpected expected = ExpectedOf(kInsertSelectCase, Records(run));
  TOrdersServer server(Records(run));
  ExecOurs(server, kCreateOrders2);
  server.WarmUp(kInsertSelect);
  run.StartTimer();
  ExecOurs(server, "START TRANSACTION");
  const int32_t affected = ExecOurs(server, kInsertSelect);
  ExecOurs(server, "COMMIT");
  run.StopTimer();
  CheckAffected(kInsertSelect, affected, expected);
  TkrAbstractCursor* cursor = server.Query("SELECT id FROM orders2");
  TkrMemoryStream stream;
  TOrdersServer::ReadAll(cursor, stream).Check(expected, "orders2 after INSERT ... SELECT");
  cursor->Free();
  run.SetItems(static_cast<double>(affected));
}

template <const TDmlCase& dml>
void TimeDmlSqlite(krbench::TCaseRun& run) {
  const TExpected expected = ExpectedOf(dml, Records(run));
  TOrdersSqlite db(Records(run));
  run.StartTimer();
  TSqliteStatement statement(db.Handle(), dml.text);
  statement.Step();
  const int64_t affected = sqlite3_changes(db.Handle());
  run.StopTimer();
  CheckAffected(dml.text, affected, expected);
  run.SetItems(static_cast<double>(affected));
}

void InsertSelectSqlite(krbench::TCaseRun& run) {
  const TExpected expected = ExpectedOf(kInsertSelectCase, Records(run));
  TOrdersSqlite db(Records(run));
  db.Exec(
      "CREATE TABLE orders2(id INTEGER PRIMARY KEY, cust INTEGER, qty INTEGER, price REAL, "
      "tag VARCHAR(16), day DATE)");
  run.StartTimer();
  db.Exec("BEGIN");
  db.Exec(kInsertSelect);
  const int64_t affected = sqlite3_changes(db.Handle());
  db.Exec("COMMIT");
  run.StopTimer();
  CheckAffected(kInsertSelect, affected, expected);
  TSqliteStatement ids(db.Handle(), "SELECT id FROM orders2");
  TOrdersSqlite::ReadAll(ids).Check(expected, "SQLite orders2 after INSERT ... SELECT");
  run.SetItems(static_cast<double>(affected));
}

[[maybe_unused]] auto* const kInsertSelectBench =
    RegisterSelect("BM_DmlInsertSelect", InsertSelect);
[[maybe_unused]] auto* const kInsertSelectBenchSqlite =
    RegisterSelect("BM_DmlInsertSelect_SQLite", InsertSelectSqlite);
[[maybe_unused]] auto* const kUpdateIndexedBench =
    RegisterSelect("BM_DmlUpdateIndexed", TimeDml<kUpdateIndexed>);
[[maybe_unused]] auto* const kUpdateIndexedBenchSqlite =
    RegisterSelect("BM_DmlUpdateIndexed_SQLite", TimeDmlSqlite<kUpdateIndexed>);
[[maybe_unused]] auto* const kUpdateScanBench =
    RegisterSelect("BM_DmlUpdateScan", TimeDml<kUpdateScan>);
[[maybe_unused]] auto* const kUpdateScanBenchSqlite =
    RegisterSelect("BM_DmlUpdateScan_SQLite", TimeDmlSqlite<kUpdateScan>);
[[maybe_unused]] auto* const kDeleteIndexedBench =
    RegisterSelect("BM_DmlDeleteIndexed", TimeDml<kDeleteIndexed>);
[[maybe_unused]] auto* const kDeleteIndexedBenchSqlite =
    RegisterSelect("BM_DmlDeleteIndexed_SQLite", TimeDmlSqlite<kDeleteIndexed>);

}  // namespace

// ---- A two-table equality join ----------------------------------------------------------
//
// The orders joined with a table of 10,000 customers (ids 1 to 10,000, each named by the tag
// of the order with its id): about a fifth of the orders have their customer there. Each
// side makes the customers from its orders before the timed span and reads every row of the
// join; the rows are checked against the generator.

namespace {

constexpr int32_t kJoinCustomers = 10000;
const char* const kFillCustomers =
    "INSERT INTO customers SELECT id, tag FROM orders WHERE id <= 10000";
const char* const kJoinQuery =
    "SELECT o.id, c.name, o.qty FROM orders o, customers c WHERE o.cust = c.id";

TExpected ExpectedJoin(int32_t count) {
  TExpected e;
  TOrder o;
  for (int32_t id = 1; id <= count; ++id) {
    MakeOrder(id, o);
    if (o.cust <= kJoinCustomers) e.Add(id);
  }
  return e;
}

void SelectJoin(krbench::TCaseRun& run) {
  const TExpected expected = ExpectedJoin(Records(run));
  TOrdersServer server(Records(run));
  ExecOurs(server,
           "CREATE TABLE customers (id INTEGER NOT NULL, name VARCHAR(16), PRIMARY KEY (id))");
  ExecOurs(server, kFillCustomers);
  TimeQueryOn(run, server, kJoinQuery, expected, -1);
}

void SelectJoinSqlite(krbench::TCaseRun& run) {
  const TExpected expected = ExpectedJoin(Records(run));
  TOrdersSqlite db(Records(run));
  db.Exec("CREATE TABLE customers(id INTEGER PRIMARY KEY, name VARCHAR(16))");
  db.Exec(kFillCustomers);
  run.StartTimer();
  TSqliteStatement statement(db.Handle(), kJoinQuery);
  const TReadRows read = TOrdersSqlite::ReadAll(statement);
  run.StopTimer();
  read.Report(run, expected, kJoinQuery);
}

[[maybe_unused]] auto* const kJoinBench = RegisterSelect("BM_SelectJoin", SelectJoin);
[[maybe_unused]] auto* const kJoinBenchSqlite =
    RegisterSelect("BM_SelectJoin_SQLite", SelectJoinSqlite);

}  // namespace
