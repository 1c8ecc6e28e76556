// Grouping, aggregates, a join with a table of customers and the set operations over the
// orders table of the SELECT benchmarks, each side in a child process of its own: ours
// through the server database's direct execution of SQL (the result cursor read back in
// batches, every value of every row taken), SQLite through the same statement prepared and
// stepped to its last row with every column read.
//
// The customers: ids 1 to 100,000, the region of each its id modulo 10; the orders name
// customers 1 to 50,000, so every order finds its customer. The cases: (a) the sum of the
// prices of one region's orders through the join, grouped by the region; (b) COUNT and SUM
// grouped by the customer (one group per customer of the orders) and by the region through
// the join (10 groups); (c) COUNT(DISTINCT tag) over the whole table; (d) UNION, EXCEPT and
// INTERSECT of two queries of N rows each overlapping by half (at N = 10,000 and 100,000, the
// orders table then of 1.5 N rows). Every case checks what it read against the rows the
// generator made: its count of rows and the sum of each column.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/BenchOrders.h"
#include "bench/BenchSupport.h"
#include "platform/rtl/Variants.h"

namespace {

using namespace krbench::orders;

constexpr int32_t kCustomerRows = 100000;
constexpr int32_t kRegions = 10;

int32_t RegionOf(int32_t customer) {
  return customer % kRegions;
}

// What a result must add up to: its count of rows and the sum of each column's values
// (Null counts as nothing).
struct TDigest {
  uint64_t rows = 0;
  std::vector<double> sums;

  void Add(const std::vector<double>& row) {
    ++rows;
    if (sums.size() < row.size()) sums.resize(row.size(), 0);
    for (size_t c = 0; c < row.size(); ++c) sums[c] += row[c];
  }
  std::string Text() const {
    std::string text = std::to_string(rows) + " rows, sums";
    for (const double sum : sums) text += " " + std::to_string(sum);
    return text;
  }
  // Sums of prices are added in another order on each side: equal to a millionth of a cent.
  bool Matches(const TDigest& other) const {
    if (rows != other.rows || sums.size() != other.sums.size()) return false;
    for (size_t c = 0; c < sums.size(); ++c)
      if (std::fabs(sums[c] - other.sums[c]) > 1e-8 * std::max(1.0, std::fabs(sums[c])))
        return false;
    return true;
  }
  void Check(const TDigest& expected, const std::string& query) const {
    if (!Matches(expected))
      throw std::runtime_error(query + ": " + Text() + ", expected " + expected.Text());
  }
};

// ---- The queries ------------------------------------------------------------------------

struct TAggregateCase {
  std::string text;
  TDigest (*expected)(int32_t orders);
};

const TAggregateCase kJoinOneRegion{
    "SELECT c.region, SUM(o.price) FROM orders o JOIN customers c ON o.cust = c.id "
    "WHERE c.region = 3 GROUP BY c.region",
    [](int32_t orders) {
      double sum = 0;
      TOrder o;
      for (int32_t id = 1; id <= orders; ++id) {
        MakeOrder(id, o);
        if (RegionOf(o.cust) == 3) sum += o.price;
      }
      TDigest d;
      d.Add({3, sum});
      return d;
    }};

// One group per key: its count and sum of prices.
TDigest GroupsOf(int32_t orders, int32_t (*key)(const TOrder& o)) {
  std::map<int32_t, std::pair<double, double>> groups;
  TOrder o;
  for (int32_t id = 1; id <= orders; ++id) {
    MakeOrder(id, o);
    auto& group = groups[key(o)];
    group.first += 1;
    group.second += o.price;
  }
  TDigest d;
  for (const auto& [k, group] : groups) d.Add({static_cast<double>(k), group.first, group.second});
  return d;
}

const TAggregateCase kGroupByCustomer{
    "SELECT cust, COUNT(*), SUM(price) FROM orders GROUP BY cust",
    [](int32_t orders) { return GroupsOf(orders, [](const TOrder& o) { return o.cust; }); }};

const TAggregateCase kGroupByRegion{
    "SELECT c.region, COUNT(*), SUM(o.price) FROM orders o JOIN customers c ON o.cust = c.id "
    "GROUP BY c.region",
    [](int32_t orders) {
      return GroupsOf(orders, [](const TOrder& o) { return RegionOf(o.cust); });
    }};

const TAggregateCase kCountDistinctTag{"SELECT COUNT(DISTINCT tag) FROM orders",
                                       [](int32_t orders) {
                                         std::unordered_set<std::string> tags;
                                         TOrder o;
                                         for (int32_t id = 1; id <= orders; ++id) {
                                           MakeOrder(id, o);
                                           tags.emplace(o.tag, static_cast<size_t>(o.tagLength));
                                         }
                                         TDigest d;
                                         d.Add({static_cast<double>(tags.size())});
                                         return d;
                                       }};

// A join on a text key without an index (the hash join's case): every pair of orders with
// the same tag, ~N + N^2 / 1,000,000 pairs.
const TAggregateCase kJoinOnTag{
    "SELECT COUNT(*), SUM(p.qty) FROM orders o JOIN orders p ON o.tag = p.tag", [](int32_t orders) {
      std::unordered_map<std::string, std::pair<double, double>> tags;
      TOrder o;
      for (int32_t id = 1; id <= orders; ++id) {
        MakeOrder(id, o);
        auto& t = tags[std::string(o.tag, static_cast<size_t>(o.tagLength))];
        t.first += 1;
        t.second += o.qty;
      }
      double pairs = 0, qty = 0;
      for (const auto& [tag, t] : tags) {
        pairs += t.first * t.first;
        qty += t.first * t.second;
      }
      TDigest d;
      d.Add({pairs, qty});
      return d;
    }};

// (d): the operands are the orders of ids 1 to N and of ids N/2 + 1 to 1.5 N.
enum class TSetOperation { kUnion, kExcept, kIntersect };

std::string SetOperationText(TSetOperation operation, int32_t n) {
  const char* const names[] = {"UNION", "EXCEPT", "INTERSECT"};
  return "SELECT id, cust, qty FROM orders WHERE id <= " + std::to_string(n) + " " +
         names[static_cast<int>(operation)] + " SELECT id, cust, qty FROM orders WHERE id > " +
         std::to_string(n / 2) + " AND id <= " + std::to_string(n + n / 2);
}

TDigest SetOperationRows(TSetOperation operation, int32_t n) {
  int32_t first = 1, last = n + n / 2;
  if (operation == TSetOperation::kExcept) last = n / 2;
  if (operation == TSetOperation::kIntersect) first = n / 2 + 1, last = n;
  TDigest d;
  TOrder o;
  for (int32_t id = first; id <= last; ++id) {
    MakeOrder(id, o);
    d.Add({static_cast<double>(id), static_cast<double>(o.cust), static_cast<double>(o.qty)});
  }
  return d;
}

int32_t SetOperationOrders(int32_t n) {
  return n + n / 2;
}

// The large inputs: a table "shadow" of N rows (id primary key; ref, without an index, a
// permutation of 1 to N; val) joined with the orders of N rows on the orders' primary key
// (a hash join's driver of that size does not fit its memory: another method must take
// over), and grouped by ref (N groups, beyond any cache).
const uint64_t kLargeJoinRows = krbench::SizeFromEnv("KR_BENCH_LARGE_JOIN_RECORDS", 5000000);
const uint64_t kLargeGroupRows = krbench::SizeFromEnv("KR_BENCH_LARGE_GROUP_RECORDS", 10000000);

// 7,919 is a prime that divides no count of the cases: id -> ref is a permutation.
int32_t ShadowRef(int32_t id, int32_t rows) {
  return static_cast<int32_t>((int64_t{id} * 7919) % rows) + 1;
}
int32_t ShadowVal(int32_t id) {
  return id % 1000;
}

const std::string kLargeJoin =
    "SELECT COUNT(*), SUM(s.val) FROM orders o JOIN shadow s ON o.id = s.ref";
const std::string kLargeGroup = "SELECT ref, COUNT(*) FROM shadow GROUP BY ref";

TDigest LargeJoinRows(int32_t rows) {
  double sum = 0;
  for (int32_t id = 1; id <= rows; ++id) sum += ShadowVal(id);
  TDigest d;
  d.Add({static_cast<double>(rows), sum});
  return d;
}

TDigest LargeGroupRows(int32_t rows) {
  TDigest d;
  d.rows = static_cast<uint64_t>(rows);
  d.sums = {static_cast<double>(rows) * (static_cast<double>(rows) + 1) / 2,
            static_cast<double>(rows)};
  return d;
}

// ---- Ours -------------------------------------------------------------------------------

// The orders and the customers (id primary key, region).
void AddCustomers(TOrdersServer& server) {
  ExecOurs(server,
           "CREATE TABLE customers (id INTEGER NOT NULL, region INTEGER, PRIMARY KEY (id))");
  server.FillTable("customers", kCustomerRows,
                   [](int32_t id, const TkrFieldsDescriptor& fields, void* record) {
                     const int32_t region = RegionOf(id);
                     fields.SetFieldData(0, record, &id);
                     fields.SetFieldData(1, record, &region);
                   });
  TOrdersServer::AwaitFlush();
}

void AddShadow(TOrdersServer& server, int32_t rows) {
  ExecOurs(server,
           "CREATE TABLE shadow (id INTEGER NOT NULL, ref INTEGER, val INTEGER, PRIMARY KEY (id))");
  server.FillTable("shadow", rows,
                   [rows](int32_t id, const TkrFieldsDescriptor& fields, void* record) {
                     const int32_t ref = ShadowRef(id, rows), val = ShadowVal(id);
                     fields.SetFieldData(0, record, &id);
                     fields.SetFieldData(1, record, &ref);
                     fields.SetFieldData(2, record, &val);
                   });
  TOrdersServer::AwaitFlush();
}

// The query run directly and every value of every row of its result read; the time from the
// execution's start to the last row read (exec_s and read_s split it).
void TimeDigest(krbench::TCaseRun& run, TOrdersServer& server, const std::string& text,
                const TDigest& expected) {
  server.WarmUp(text);
  run.StartTimer();
  TkrAbstractCursor* cursor = server.Query(text);
  const double executed = run.Elapsed();
  TkrMemoryStream stream;
  TDigest read;
  std::vector<double> row;
  rtl::Variant value;
  TOrdersServer::ForEachRow(cursor, stream,
                            [&](const TkrFieldsDescriptor& fields, const uint8_t* record) {
                              row.assign(static_cast<size_t>(fields.FieldCount()), 0);
                              for (int32_t c = 0; c < fields.FieldCount(); ++c) {
                                cursor->GetFieldAsVariant(record, c, value);
                                if (!value.IsNull()) row[static_cast<size_t>(c)] = value.AsDouble();
                              }
                              read.Add(row);
                            });
  cursor->Free();
  run.StopTimer();
  read.Check(expected, text);
  run.SetFigure("rows", static_cast<double>(read.rows));
  run.SetFigure("exec_s", executed);
  run.SetFigure("read_s", run.Seconds() - executed);
  run.SetItems(static_cast<double>(read.rows));
}

// ---- SQLite -----------------------------------------------------------------------------

void AddCustomers(TOrdersSqlite& db) {
  db.Exec("CREATE TABLE customers(id INTEGER PRIMARY KEY, region INTEGER)");
  TSqliteStatement insert(db.Handle(), "INSERT INTO customers VALUES(?, ?)");
  db.Exec("BEGIN");
  for (int32_t id = 1; id <= kCustomerRows; ++id) {
    insert.BindInt(1, id);
    insert.BindInt(2, RegionOf(id));
    insert.Step();
    insert.Reset();
  }
  db.Exec("COMMIT");
}

void AddShadow(TOrdersSqlite& db, int32_t rows) {
  db.Exec("CREATE TABLE shadow(id INTEGER PRIMARY KEY, ref INTEGER, val INTEGER)");
  TSqliteStatement insert(db.Handle(), "INSERT INTO shadow VALUES(?, ?, ?)");
  db.Exec("BEGIN");
  for (int32_t id = 1; id <= rows; ++id) {
    insert.BindInt(1, id);
    insert.BindInt(2, ShadowRef(id, rows));
    insert.BindInt(3, ShadowVal(id));
    insert.Step();
    insert.Reset();
  }
  db.Exec("COMMIT");
}

void TimeDigest(krbench::TCaseRun& run, TOrdersSqlite& db, const std::string& text,
                const TDigest& expected) {
  run.StartTimer();
  TSqliteStatement statement(db.Handle(), text);
  sqlite3_stmt* s = statement.Handle();
  const int columns = sqlite3_column_count(s);
  TDigest read;
  std::vector<double> row(static_cast<size_t>(columns));
  while (statement.Step()) {
    for (int c = 0; c < columns; ++c) row[static_cast<size_t>(c)] = sqlite3_column_double(s, c);
    read.Add(row);
  }
  run.StopTimer();
  read.Check(expected, text);
  run.SetFigure("rows", static_cast<double>(read.rows));
  run.SetItems(static_cast<double>(read.rows));
}

// ---- Both sides -------------------------------------------------------------------------

// TDb: TOrdersServer or TOrdersSqlite.
template <typename TDb, const TAggregateCase& query>
void TimeAggregate(krbench::TCaseRun& run) {
  const TDigest expected = query.expected(Records(run));
  TDb db(Records(run));
  AddCustomers(db);
  TimeDigest(run, db, query.text, expected);
}

template <typename TDb, TSetOperation operation>
void TimeSetOperation(krbench::TCaseRun& run) {
  const int32_t n = Records(run);
  TDb db(SetOperationOrders(n));
  TimeDigest(run, db, SetOperationText(operation, n), SetOperationRows(operation, n));
}

template <typename TDb>
void TimeLargeJoin(krbench::TCaseRun& run) {
  const int32_t n = Records(run);
  TDb db(n);
  AddShadow(db, n);
  TimeDigest(run, db, kLargeJoin, LargeJoinRows(n));
}

template <typename TDb>
void TimeLargeGroup(krbench::TCaseRun& run) {
  const int32_t n = Records(run);
  TDb db(0);
  AddShadow(db, n);
  TimeDigest(run, db, kLargeGroup, LargeGroupRows(n));
}

// ---- Registration -----------------------------------------------------------------------

// The set operations at N = 10,000 and 100,000 rows per operand.
benchmark::internal::Benchmark* RegisterSetOperation(const char* name,
                                                     krbench::TCaseFunction function) {
  return krbench::RegisterIsolated(name, function, 1)
      ->Arg(10000)
      ->Arg(100000)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

[[maybe_unused]] auto* const kJoinOneRegionCase =
    RegisterSelect("BM_SelectJoinGroupOneRegion", TimeAggregate<TOrdersServer, kJoinOneRegion>);
[[maybe_unused]] auto* const kJoinOneRegionCaseSqlite = RegisterSelect(
    "BM_SelectJoinGroupOneRegion_SQLite", TimeAggregate<TOrdersSqlite, kJoinOneRegion>);
[[maybe_unused]] auto* const kGroupByCustomerCase =
    RegisterSelect("BM_SelectGroupByCustomer", TimeAggregate<TOrdersServer, kGroupByCustomer>);
[[maybe_unused]] auto* const kGroupByCustomerCaseSqlite = RegisterSelect(
    "BM_SelectGroupByCustomer_SQLite", TimeAggregate<TOrdersSqlite, kGroupByCustomer>);
[[maybe_unused]] auto* const kGroupByRegionCase =
    RegisterSelect("BM_SelectJoinGroupByRegion", TimeAggregate<TOrdersServer, kGroupByRegion>);
[[maybe_unused]] auto* const kGroupByRegionCaseSqlite = RegisterSelect(
    "BM_SelectJoinGroupByRegion_SQLite", TimeAggregate<TOrdersSqlite, kGroupByRegion>);
[[maybe_unused]] auto* const kCountDistinctCase =
    RegisterSelect("BM_SelectCountDistinctTag", TimeAggregate<TOrdersServer, kCountDistinctTag>);
[[maybe_unused]] auto* const kCountDistinctCaseSqlite = RegisterSelect(
    "BM_SelectCountDistinctTag_SQLite", TimeAggregate<TOrdersSqlite, kCountDistinctTag>);
[[maybe_unused]] auto* const kJoinOnTagCase =
    RegisterSelect("BM_SelectJoinOnTag", TimeAggregate<TOrdersServer, kJoinOnTag>);
[[maybe_unused]] auto* const kJoinOnTagCaseSqlite =
    RegisterSelect("BM_SelectJoinOnTag_SQLite", TimeAggregate<TOrdersSqlite, kJoinOnTag>);
[[maybe_unused]] auto* const kUnionCase =
    RegisterSetOperation("BM_SelectUnion", TimeSetOperation<TOrdersServer, TSetOperation::kUnion>);
[[maybe_unused]] auto* const kUnionCaseSqlite = RegisterSetOperation(
    "BM_SelectUnion_SQLite", TimeSetOperation<TOrdersSqlite, TSetOperation::kUnion>);
[[maybe_unused]] auto* const kExceptCase = RegisterSetOperation(
    "BM_SelectExcept", TimeSetOperation<TOrdersServer, TSetOperation::kExcept>);
[[maybe_unused]] auto* const kExceptCaseSqlite = RegisterSetOperation(
    "BM_SelectExcept_SQLite", TimeSetOperation<TOrdersSqlite, TSetOperation::kExcept>);
[[maybe_unused]] auto* const kIntersectCase = RegisterSetOperation(
    "BM_SelectIntersect", TimeSetOperation<TOrdersServer, TSetOperation::kIntersect>);
[[maybe_unused]] auto* const kIntersectCaseSqlite = RegisterSetOperation(
    "BM_SelectIntersect_SQLite", TimeSetOperation<TOrdersSqlite, TSetOperation::kIntersect>);

// The large inputs, each at one size (from the environment).
benchmark::internal::Benchmark* RegisterLarge(const char* name, krbench::TCaseFunction function,
                                              uint64_t rows) {
  return krbench::RegisterIsolated(name, function, 1)
      ->Arg(static_cast<int64_t>(rows))
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

[[maybe_unused]] auto* const kLargeJoinCase =
    RegisterLarge("BM_SelectLargeJoin", TimeLargeJoin<TOrdersServer>, kLargeJoinRows);
[[maybe_unused]] auto* const kLargeJoinCaseSqlite =
    RegisterLarge("BM_SelectLargeJoin_SQLite", TimeLargeJoin<TOrdersSqlite>, kLargeJoinRows);
[[maybe_unused]] auto* const kLargeGroupCase =
    RegisterLarge("BM_SelectLargeGroupBy", TimeLargeGroup<TOrdersServer>, kLargeGroupRows);
[[maybe_unused]] auto* const kLargeGroupCaseSqlite =
    RegisterLarge("BM_SelectLargeGroupBy_SQLite", TimeLargeGroup<TOrdersSqlite>, kLargeGroupRows);

}  // namespace
