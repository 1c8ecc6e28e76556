// The SQL front end beside SQLite's: tokenizing a 1 KB SELECT and recognizing it (pass 1 of
// the parser; pass 2 joins as its builders come) against sqlite3_prepare_v2 of the same text
// over tables of the same shape, 100,000 times each, each in a child process of its own.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bench/BenchSupport.h"
#include "engine/sql/parser/krsqlParser.h"
#include "engine/sql/parser/krsqlTokenizer.h"

namespace {

constexpr uint64_t kParses = 100000;

// About 1 KB of SELECT: arithmetic, comparisons, LIKE, BETWEEN, IN, IS NULL, CASE and
// function calls over one table's columns.
const std::string& SelectText() {
  static const std::string text = [] {
    std::string s = "SELECT c0 + c1 * 2 - (c2 / 3), c3 || 'suffix', c4";
    for (int i = 0; i < 8; ++i) {
      std::string n = std::to_string(i);
      s += ", CASE WHEN c" + n + " > " + n + " THEN 'big' ELSE 'small' END";
    }
    s += " FROM tbl WHERE (c0 = 1 OR c1 <> 2) AND c2 BETWEEN 10 AND 20 AND c3 LIKE 'abc%'";
    s += " AND c4 IS NOT NULL AND c5 IN (1, 2, 3, 4, 5, 6, 7, 8) AND NOT (c6 < 0.5)";
    for (int i = 0; i < 6; ++i) {
      std::string n = std::to_string(i);
      s += " AND (c" + n + " >= " + n + "00 OR c" + n + " <= -" + n + " OR c" + n + " = 'v" + n +
           "')";
    }
    while (s.size() < 1000) s += " AND c7 <> 12345";
    return s;
  }();
  return text;
}

std::u16string WideSelectText() {
  const std::string& s = SelectText();
  return std::u16string(s.begin(), s.end());
}

void Parse(krbench::TCaseRun& run) {
  if (kr::gkrSqlKeywordTree.Empty()) kr::krsqlTokenizer_Initialize();
  const std::u16string text = WideSelectText();
  auto once = [&] {
    std::unique_ptr<kr::TTokenList> tokens;
    if (!kr::TkrSQLTokenizer().Tokenize(text.data(), text.size(), false, tokens))
      throw std::runtime_error("the SELECT does not tokenize");
    kr::TkrSQLParser parser(tokens.get());
    if (!parser.Recognize()) throw std::runtime_error("the SELECT is not recognized");
  };
  once();
  krbench::TimeEach(run, [&](uint64_t) { once(); });
}

void ParseSqlite(krbench::TCaseRun& run) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
  std::string create = "CREATE TABLE tbl (";
  for (int i = 0; i < 8; ++i) create += (i ? ", c" : "c") + std::to_string(i);
  create += ")";
  if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
  const std::string& text = SelectText();
  krbench::TimeEach(run, [&](uint64_t) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &stmt, nullptr) !=
        SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
  });
  sqlite3_close(db);
}

[[maybe_unused]] auto* const kParse =
    krbench::RegisterIsolated("BM_SqlParseSelect1K", Parse, 0) -> Iterations(kParses);
[[maybe_unused]] auto* const kParseSqlite =
    krbench::RegisterIsolated("BM_SqlParseSelect1K_SQLitePrepare", ParseSqlite, 0)
        -> Iterations(kParses);

}  // namespace
