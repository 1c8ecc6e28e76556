// Evaluating a bound value expression and a comparison for every record, as a check
// constraint does: the expression's type and constants are cached by the first evaluation,
// the column values come through the context's callbacks, and the comparison is the values'
// relational test. Beside it, SQLite evaluating the same expression and comparison through a
// prepared statement whose parameters are bound per record.
//
// Figure "heap_allocations_per_record": the operator new calls made during the timed
// evaluations, per record; the case fails unless it is 0.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/parser/krsqlParse.h"
#include "engine/sql/parser/krsqlTokenizer.h"

namespace {

std::atomic<uint64_t> gNewCalls{0};

}  // namespace

// Every allocation of the program passes here (counted, then malloc).
void* operator new(std::size_t size) {
  gNewCalls.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

constexpr uint64_t kEvaluations = 2000000;
constexpr int kRecords = 1024;

struct TRecord {
  int32_t qty;
  double price;
};

std::vector<TRecord> MakeRecords() {
  std::vector<TRecord> records(kRecords);
  for (int i = 0; i < kRecords; ++i) records[static_cast<size_t>(i)] = {i % 37, 0.25 * (i % 101)};
  return records;
}

// The record the callbacks read.
struct TCurrent {
  const TRecord* record = nullptr;
};

int32_t ResolveColumn(void*, const std::string& name, kr::TkrFieldType& type, int32_t& units,
                      int32_t& decimals, kr::TkrLocaleDescriptor*& locale) {
  units = 0;
  decimals = 0;
  locale = nullptr;
  if (name == "Qty") {
    type = kr::krtInt32;
    return 0;
  }
  if (name == "Price") {
    type = kr::krtDouble;
    return 1;
  }
  return -1;
}

void ColumnValue(void* data, int32_t index, rtl::Variant& value) {
  const TRecord& r = *static_cast<TCurrent*>(data)->record;
  if (index == 0)
    value = rtl::Variant(r.qty);
  else
    value = rtl::Variant(r.price);
}

void EvaluateExpression(krbench::TCaseRun& run) {
  kr::krsqlTokenizer_Initialize();
  const std::vector<TRecord> records = MakeRecords();
  TCurrent current{&records[0]};
  rtl::Owned<kr::TkrSqlFragmentRoot> statement(rtl::Create<kr::TkrSqlFragmentRoot>(nullptr));
  kr::TkrSqlParsedExpression parsed =
      kr::krSqlParseExpression(u"Qty * Price + 2 * 3", statement.get());
  auto& expression = *kr::krSqlNodeAs<kr::TkrSqlSimpleExpression>(parsed.Node.get());
  kr::TkrSqlContext context(nullptr, 0);
  context.SetColumnCallbacks(ResolveColumn, ColumnValue, nullptr, &current);
  // Bound: the types and the constant term are decided by the first evaluation.
  rtl::Variant value;
  const rtl::Variant limit(500.0);
  expression.GetDataType(context);
  expression.IsConstant(context);
  expression.GetValue(context, value);
  uint64_t passed = 0;
  run.StartTimer();
  // The timer's own work is not counted.
  const uint64_t newCallsBefore = gNewCalls.load();
  for (uint64_t i = 0; i < run.Operations(); ++i) {
    current.record = &records[i % kRecords];
    expression.GetValue(context, value);
    passed += kr::krSqlCompareVariants(kr::krSqlOpLessEqual, value, limit, nullptr, nullptr, false,
                                       false, true);
  }
  const uint64_t newCalls = gNewCalls.load() - newCallsBefore;
  run.StopTimer();
  benchmark::DoNotOptimize(passed);
  run.SetItems(static_cast<double>(run.Operations()));
  run.SetFigure("heap_allocations_per_record",
                static_cast<double>(newCalls) / static_cast<double>(run.Operations()));
  if (newCalls != 0) throw std::runtime_error("the evaluation allocated on the heap");
}

void EvaluateExpressionSqlite(krbench::TCaseRun& run) {
  const std::vector<TRecord> records = MakeRecords();
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT ?1 * ?2 + 2 * 3 <= 500.0", -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
  uint64_t passed = 0;
  run.StartTimer();
  for (uint64_t i = 0; i < run.Operations(); ++i) {
    const TRecord& r = records[i % kRecords];
    sqlite3_bind_int(stmt, 1, r.qty);
    sqlite3_bind_double(stmt, 2, r.price);
    if (sqlite3_step(stmt) == SQLITE_ROW)
      passed += static_cast<uint64_t>(sqlite3_column_int(stmt, 0));
    sqlite3_reset(stmt);
  }
  run.StopTimer();
  benchmark::DoNotOptimize(passed);
  run.SetItems(static_cast<double>(run.Operations()));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

[[maybe_unused]] auto* const kEvaluate =
    krbench::RegisterIsolated("BM_EvaluateExpression", EvaluateExpression, 0)
        -> Iterations(kEvaluations);
[[maybe_unused]] auto* const kEvaluateSqlite =
    krbench::RegisterIsolated("BM_EvaluateExpression_SQLiteStep", EvaluateExpressionSqlite, 0)
        -> Iterations(kEvaluations);

}  // namespace
