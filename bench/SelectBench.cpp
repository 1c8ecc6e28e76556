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

#include "bench/BenchOrders.h"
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

using namespace krbench::orders;

// ---- The rows ---------------------------------------------------------------------------

// The outer rows of the correlated EXISTS (ids 1 to this).
constexpr int32_t kExistsOuterRows = 10000;
// The lookups of (b), from the environment (KR_BENCH_SELECT_LOOKUPS).
const uint64_t kLookups = krbench::SizeFromEnv("KR_BENCH_SELECT_LOOKUPS", 200000);

// The filter of (a): qty from 10 to 20 (11%) and price above 50 (90%): about 10% of the rows.
const char* const kFilter = "qty BETWEEN 10 AND 20 AND price > 50";
bool PassesFilter(const TOrder& o) {
  return o.qty >= 10 && o.qty <= 20 && o.price > 50;
}

// (d): the outer orders with a bigger order of the same customer.
const char* const kCorrelatedExists =
    "SELECT o.id FROM orders o WHERE o.id <= 10000 AND EXISTS "
    "(SELECT * FROM orders p WHERE p.cust = o.cust AND p.qty > o.qty)";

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

std::vector<int32_t> LookupIds(int32_t count) {
  std::vector<int32_t> ids(kLookups);
  std::mt19937_64 random(7);
  for (int32_t& id : ids) id = static_cast<int32_t>(random() % static_cast<uint64_t>(count)) + 1;
  return ids;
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
// inTransaction: all of them inside one transaction (START TRANSACTION ... COMMIT), as
// SQLite's twin of the same name runs them; else each in a transaction of its own.
void SelectLookups(krbench::TCaseRun& run, bool inTransaction) {
  TOrdersServer server(Records(run));
  const std::vector<int32_t> ids = LookupIds(Records(run));
  TkrSqlStatement* statement = server.Prepare("SELECT * FROM orders WHERE id = ?");
  TkrSqlParamList params(1);
  params[0].ParamType = krSqlParamIn;
  params[0].DataType = krtInt32;
  params[0].Data.resize(4);
  double bind = 0, execute = 0;
  TkrMemoryStream stream;
  if (inTransaction) ExecOurs(server, "START TRANSACTION");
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
  if (inTransaction) ExecOurs(server, "COMMIT");
  statement->Free();
  const double n = static_cast<double>(run.Operations());
  run.SetFigure("set_params_us", bind / n * 1e6);
  run.SetFigure("execute_us", execute / n * 1e6);
  run.SetFigure("read_free_us", (run.Seconds() - bind - execute) / n * 1e6);
  run.SetItems(n);
}

void SelectLookupsAutocommit(krbench::TCaseRun& run) {
  SelectLookups(run, false);
}

void SelectLookupsInTransaction(krbench::TCaseRun& run) {
  SelectLookups(run, true);
}

// The lookups' execution split by twins run in turn on the same ids, each on a statement
// prepared once: the lookup; the same query for an id that no row has (the row builder set
// up and its key range found empty, no row read or stored); and "WHERE 1 = 0", a constant
// condition that excludes every row before the row builder is asked (the script and the
// result table: emptied, handed out as a cursor and described in the reply; no parameter).
// The figures per lookup: the parameter set (bind), the script and result table, the row
// builder's set-up with its key descent (missing - excluded) and the row itself, read and
// stored into the result (lookup - missing), and the result read back and freed.
void SelectLookupsSplit(krbench::TCaseRun& run) {
  TOrdersServer server(Records(run));
  const std::vector<int32_t> ids = LookupIds(Records(run));
  struct TTwin {
    TkrSqlStatement* statement;
    int32_t sign;   // the id set (1), an id no row has (-1), no parameter (0)
    uint64_t rows;  // the rows each execution gives
    double bind = 0, execute = 0, read = 0;
  };
  TTwin twins[] = {{server.Prepare("SELECT * FROM orders WHERE id = ?"), 1, 1},
                   {server.Prepare("SELECT * FROM orders WHERE id = ?"), -1, 0},
                   {server.Prepare("SELECT * FROM orders WHERE 1 = 0"), 0, 0}};
  TkrSqlParamList params(1);
  params[0].ParamType = krSqlParamIn;
  params[0].DataType = krtInt32;
  params[0].Data.resize(4);
  TkrMemoryStream stream;
  run.StartTimer();
  for (uint64_t i = 0; i < run.Operations(); ++i) {
    for (TTwin& twin : twins) {
      const int32_t id = ids[i % ids.size()] * twin.sign;
      const double start = run.Elapsed();
      std::memcpy(params[0].Data.data(), &id, 4);
      if (twin.sign != 0) Check(twin.statement->SetParams(params, nullptr), "set params");
      const double bound = run.Elapsed();
      TkrAbstractCursor* cursor = nullptr;
      rtl::TMemoryStream reply;
      if (const int32_t code = twin.statement->Execute(cursor, 0, &reply))
        TOrdersServer::Failed("lookup", code, reply);
      const double executed = run.Elapsed();
      const TReadRows read = TOrdersServer::ReadAll(cursor, stream);
      cursor->Free();
      if (read.rows != twin.rows || read.idSum != (twin.rows ? static_cast<uint64_t>(id) : 0))
        throw std::runtime_error("lookup of " + std::to_string(id) + " read " +
                                 std::to_string(read.rows) + " rows");
      twin.bind += bound - start;
      twin.execute += executed - bound;
      twin.read += run.Elapsed() - executed;
    }
  }
  run.StopTimer();
  for (TTwin& twin : twins) twin.statement->Free();
  const double n = static_cast<double>(run.Operations()) / 1e6;
  const TTwin& found = twins[0];
  run.SetFigure("bind_us", found.bind / n);
  run.SetFigure("execute_us", found.execute / n);
  run.SetFigure("script_result_table_us", twins[2].execute / n);
  run.SetFigure("row_builder_setup_us", (twins[1].execute - twins[2].execute) / n);
  run.SetFigure("row_read_store_us", (found.execute - twins[1].execute) / n);
  run.SetFigure("read_free_us", found.read / n);
  run.SetItems(static_cast<double>(run.Operations()));
}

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
// own: SQLite then takes and drops its file locks and checks the file's change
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
[[maybe_unused]] auto* const kLookup =
    RegisterLookups("BM_SelectLookupPrepared", SelectLookupsAutocommit);
[[maybe_unused]] auto* const kLookupInTransaction =
    RegisterLookups("BM_SelectLookupPrepared_InTransaction", SelectLookupsInTransaction);
[[maybe_unused]] auto* const kLookupSplit =
    RegisterLookups("BM_SelectLookupPrepared_Split", SelectLookupsSplit);
[[maybe_unused]] auto* const kLookupSqlite =
    RegisterLookups("BM_SelectLookupPrepared_SQLite", SelectLookupsSqliteInTransaction);
[[maybe_unused]] auto* const kLookupInTransactionSqlite = RegisterLookups(
    "BM_SelectLookupPrepared_InTransaction_SQLite", SelectLookupsSqliteInTransaction);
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
