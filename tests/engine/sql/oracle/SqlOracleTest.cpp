// Randomized checks of the query engine against itself and against SQLite. Each seed makes
// a few small tables and queries (OracleGen.h) and runs them through checks that need no
// expected results:
// - partitioning: the rows of WHERE p, WHERE NOT p and WHERE (p) IS NULL together are the
//   rows without WHERE (also for aggregates, groups and DISTINCT);
// - COUNT(*) ... WHERE p equals SUM(CASE WHEN p THEN 1 ELSE 0 END);
// - indices, the index switch and the simplification switch change no rows;
// - the hash, merge and nested-loop joins give the same rows;
// - a prepared query run again with new parameter values gives what the query with those
//   values as literals gives;
// - SQLite gives the same rows, for the queries written in what both define alike.
// A query that fails one way and succeeds the other is a mismatch too. Every mismatch is
// reduced (rows and parts of conditions dropped while it holds) and printed with its seed.
//
// The fixed seeds run by default; KR_ORACLE_SEEDS=n runs n seeds, KR_ORACLE_SECONDS=s runs
// seeds for s seconds, KR_ORACLE_FIRST_SEED=n starts elsewhere, KR_ORACLE_VERBOSE=1 prints
// each seed as it starts (the last one printed is the one a crash belongs to).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "tests/TestMain.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"
#include "tests/engine/sql/oracle/OracleGen.h"

namespace {

using namespace kr;
using oracle::TCond;
using oracle::TDatabase;
using oracle::TGenerator;
using oracle::TQuery;
using oracle::TShape;
using oracle::TText;

using TRowList = std::vector<std::string>;
using sqltest::TRows;

// A query's outcome: its rows, or that it failed.
struct TOutcome {
  bool ok = true;
  std::string error;
  TRowList rows;
  std::vector<std::string> log;
};

std::string Describe(const TOutcome& o, size_t limit = 12) {
  if (!o.ok) return "error: " + o.error.substr(0, 200);
  std::string out = std::to_string(o.rows.size()) + " rows";
  for (size_t n = 0; n < o.rows.size() && n < limit; ++n) out += "\n      " + o.rows[n];
  if (o.rows.size() > limit) out += "\n      ...";
  return out;
}

TRowList SortRows(TRowList rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<std::string> SplitRow(const std::string& row) {
  std::vector<std::string> cells;
  size_t start = 0;
  for (;;) {
    const size_t bar = row.find('|', start);
    cells.push_back(row.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return cells;
}

std::string JoinRow(const std::vector<std::string>& cells) {
  std::string out;
  for (size_t n = 0; n < cells.size(); ++n) out += (n ? "|" : "") + cells[n];
  return out;
}

const char* const kNull = "(null)";

bool AsNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end && *end == '\0';
}

std::string FormatNumber(double v) {
  if (v == 0) v = 0;  // no "-0"
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.10g", v);
  return buffer;
}

// Numbers written alike, whatever their type printed them as.
std::string NormalizeRow(const std::string& row) {
  std::vector<std::string> cells = SplitRow(row);
  for (std::string& c : cells) {
    double v = 0;
    if (c != kNull && AsNumber(c, v)) c = FormatNumber(v);
  }
  return JoinRow(cells);
}

// How the value of an aggregate over all rows follows from its values over the parts.
enum class TCombine { Key, Count, Sum, MinNumber, MaxNumber, MinText, MaxText };

std::vector<TCombine> Combines(TShape shape) {
  using C = TCombine;
  if (shape == TShape::Aggregates)
    return {C::Count, C::Count, C::Sum, C::MinText, C::MaxNumber, C::MinNumber, C::MaxText};
  return {C::Key, C::Count, C::Sum, C::MaxText, C::MinNumber};
}

std::string CombineCells(TCombine how, const std::vector<std::string>& cells) {
  std::optional<double> number;
  std::optional<std::string> text;
  for (const std::string& c : cells) {
    if (c == kNull) continue;
    double v = 0;
    switch (how) {
      case TCombine::Key:
        return c;
      case TCombine::Count:
      case TCombine::Sum:
        AsNumber(c, v);
        number = number.value_or(0) + v;
        break;
      case TCombine::MinNumber:
        AsNumber(c, v);
        number = number ? std::min(*number, v) : v;
        break;
      case TCombine::MaxNumber:
        AsNumber(c, v);
        number = number ? std::max(*number, v) : v;
        break;
      case TCombine::MinText:
        text = text ? std::min(*text, c) : c;
        break;
      case TCombine::MaxText:
        text = text ? std::max(*text, c) : c;
        break;
    }
  }
  if (how == TCombine::Count && !number) return "0";
  if (number) return FormatNumber(*number);
  return text ? *text : kNull;
}

// Aggregate rows of the parts, combined as one part: grouped by the key when there is one.
TRowList CombineParts(TShape shape, const std::vector<TRowList>& parts) {
  const std::vector<TCombine> how = Combines(shape);
  std::map<std::string, std::vector<std::vector<std::string>>> groups;  // key -> rows' cells
  for (const TRowList& part : parts)
    for (const std::string& row : part) {
      std::vector<std::string> cells = SplitRow(row);
      groups[shape == TShape::Grouped ? cells[0] : ""].push_back(cells);
    }
  if (shape == TShape::Aggregates && groups.empty()) return {};
  TRowList out;
  for (const auto& [key, rows] : groups) {
    std::vector<std::string> combined;
    for (size_t c = 0; c < how.size(); ++c) {
      std::vector<std::string> column;
      for (const auto& cells : rows) column.push_back(c < cells.size() ? cells[c] : kNull);
      combined.push_back(CombineCells(how[c], column));
    }
    out.push_back(JoinRow(combined));
  }
  return SortRows(out);
}

TRowList NormalizeAggregates(TShape shape, const TRowList& rows) {
  return CombineParts(shape, {rows});
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A finding: which check, the seed, and the reduced case.
struct TFinding {
  std::string check;
  uint64_t seed = 0;
  std::string report;
};

class SqlOracleTest : public sqltest::TSqlEngineFixture {
 protected:
  void TearDown() override {
    if (lite_) sqlite3_close(lite_);
    lite_ = nullptr;
    sqltest::TSqlEngineFixture::TearDown();
  }

  TOutcome Exec(const std::string& text) {
    if (traceStatements_) std::cerr << "  exec: " << text << std::endl;
    const TResult r = Run(rtl::AnsiToWide(text));
    TOutcome o;
    o.ok = r.code == 0;
    o.error = r.message;
    o.rows = r.rows;
    o.log = r.log;
    return o;
  }

  // The tables of the database made anew, with the indices.
  void Load(const TDatabase& db, const std::vector<std::string>& indices) {
    for (const char* name : {"t0", "t1", "t2"})
      if (TableExists(name)) Exec(std::string("DROP TABLE ") + name);
    for (const std::string& statement : db.Script(false)) {
      const TOutcome o = Exec(statement);
      ASSERT_TRUE(o.ok) << statement << ": " << o.error;
    }
    for (const std::string& statement : indices) {
      const TOutcome o = Exec(statement);
      ASSERT_TRUE(o.ok) << statement << ": " << o.error;
    }
  }

  // ---- SQLite ----

  void LoadPeer(const TDatabase& db) {
    if (lite_) sqlite3_close(lite_);
    ASSERT_EQ(sqlite3_open(":memory:", &lite_), SQLITE_OK);
    sqlite3_exec(lite_, "PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr);
    for (const std::string& statement : db.Script(true)) {
      char* error = nullptr;
      ASSERT_EQ(sqlite3_exec(lite_, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK)
          << statement << ": " << (error ? error : "");
      sqlite3_free(error);
    }
  }

  TOutcome Peer(const std::string& text) {
    TOutcome o;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(lite_, text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      o.ok = false;
      o.error = sqlite3_errmsg(lite_);
      return o;
    }
    int step = 0;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        const unsigned char* v = sqlite3_column_text(statement, c);
        row += (c ? "|" : "") + (v ? std::string(reinterpret_cast<const char*>(v)) : kNull);
      }
      o.rows.push_back(row);
    }
    if (step != SQLITE_DONE) {
      o.ok = false;
      o.error = sqlite3_errmsg(lite_);
    }
    sqlite3_finalize(statement);
    return o;
  }

  // ---- Prepared statements ----

  TOutcome Prepared(const std::string& text, const std::vector<std::vector<oracle::TParam>>& runs,
                    std::vector<TOutcome>& outcomes) {
    TOutcome prepared;
    TkrAbstractStatement* s = nullptr;
    if (database->StatementAlloc(s, 0) != 0) {
      prepared.ok = false;
      prepared.error = "no statement";
      return prepared;
    }
    auto* statement = dynamic_cast<TkrSqlStatement*>(s);
    if (traceStatements_) std::cerr << "  prepare: " << text << std::endl;
    rtl::TMemoryStream errors;
    if (statement->Prepare(0, rtl::AnsiToWide(text), &errors) != 0) {
      prepared.ok = false;
      prepared.error.assign(static_cast<const char*>(errors.Memory()), size_t(errors.Size()));
      statement->Free();
      return prepared;
    }
    for (const auto& values : runs) {
      TkrSqlParamList params;
      for (const oracle::TParam& v : values) {
        TkrSqlParamDesc p;
        p.ParamType = krSqlParamIn;
        if (v.kind == 'i') {
          p.DataType = krtInt32;
          const int32_t n = std::stoi(v.value);
          p.Data.resize(4);
          std::memcpy(p.Data.data(), &n, 4);
        } else {
          p.DataType = krtNullString;
          p.Data.assign(v.value.begin(), v.value.end());
          p.Data.push_back(0);
        }
        params.push_back(p);
      }
      TOutcome o;
      if (statement->SetParams(params, nullptr) != 0) {
        o.ok = false;
        o.error = "parameters refused";
        outcomes.push_back(o);
        continue;
      }
      TkrAbstractCursor* cursor = nullptr;
      rtl::TMemoryStream reply;
      if (statement->Execute(cursor, 0, &reply) != 0) {
        o.ok = false;
        o.error.assign(static_cast<const char*>(reply.Memory()), size_t(reply.Size()));
      } else if (cursor) {
        TResult r;
        ReadCursor(cursor, r);
        o.rows = r.rows;
      }
      if (cursor) cursor->Free();
      outcomes.push_back(o);
    }
    statement->Free();
    return prepared;
  }

  // ---- Checks: each answers the mismatch, or nothing ----

  using TCheck = std::function<std::optional<std::string>(const TDatabase&, const TQuery&)>;

  static std::string Texts(const std::vector<std::pair<std::string, TOutcome>>& runs) {
    std::string out;
    for (const auto& [text, o] : runs) out += "    " + text + "\n      -> " + Describe(o) + "\n";
    return out;
  }

  // Outcomes that must agree: all fail, or all succeed with the same rows.
  static std::optional<std::string> Disagree(
      const std::vector<std::pair<std::string, TOutcome>>& runs, bool sorted = true) {
    bool anyOk = false, anyFailed = false;
    for (const auto& run : runs) (run.second.ok ? anyOk : anyFailed) = true;
    if (anyOk && anyFailed) return "some fail, some succeed\n" + Texts(runs);
    if (anyFailed) return std::nullopt;
    for (size_t n = 1; n < runs.size(); ++n) {
      const TRowList a = sorted ? SortRows(runs[0].second.rows) : runs[0].second.rows;
      const TRowList b = sorted ? SortRows(runs[n].second.rows) : runs[n].second.rows;
      if (a != b) return "rows differ\n" + Texts(runs);
    }
    return std::nullopt;
  }

  std::optional<std::string> CheckPartitions(const TQuery& q) {
    const TText p = q.where.Render();
    const std::string whole = q.Render(TText{}).k;
    const std::vector<std::string> texts = {whole, q.Render({"(" + p.k + ")", ""}).k,
                                            q.Render({"NOT (" + p.k + ")", ""}).k,
                                            q.Render({"(" + p.k + ") IS NULL", ""}).k};
    std::vector<std::pair<std::string, TOutcome>> runs;
    for (const std::string& t : texts) runs.emplace_back(t, Exec(oracle::ResolveParams(t)));
    bool anyOk = false, anyFailed = false;
    for (const auto& run : runs) (run.second.ok ? anyOk : anyFailed) = true;
    // The whole may succeed where a part fails only when the part's condition fails for
    // some row: that is no mismatch of partitioning.
    if (anyFailed && !runs[0].second.ok)
      return anyOk ? std::optional<std::string>("the whole fails, a part does not\n" + Texts(runs))
                   : std::nullopt;
    if (anyFailed) {
      bool partsOk = false, partsFailed = false;
      for (size_t n = 1; n < runs.size(); ++n) (runs[n].second.ok ? partsOk : partsFailed) = true;
      if (partsOk && partsFailed) return "parts disagree on failing\n" + Texts(runs);
      return std::nullopt;
    }
    TRowList whole0, combined;
    if (q.shape == TShape::Rows || q.shape == TShape::Distinct) {
      whole0 = SortRows(runs[0].second.rows);
      std::set<std::string> distinct;
      for (size_t n = 1; n < runs.size(); ++n)
        for (const std::string& r : runs[n].second.rows) {
          combined.push_back(r);
          distinct.insert(r);
        }
      if (q.shape == TShape::Distinct) combined.assign(distinct.begin(), distinct.end());
      combined = SortRows(combined);
    } else {
      whole0 = NormalizeAggregates(q.shape, runs[0].second.rows);
      std::vector<TRowList> parts;
      for (size_t n = 1; n < runs.size(); ++n) parts.push_back(runs[n].second.rows);
      combined = CombineParts(q.shape, parts);
      if (q.shape == TShape::Aggregates && combined.empty()) combined = whole0;
    }
    if (whole0 != combined) {
      std::string out = "the parts do not make the whole\n" + Texts(runs) + "    combined:";
      for (const std::string& r : combined) out += "\n      " + r;
      return out;
    }
    return std::nullopt;
  }

  std::optional<std::string> CheckCount(const TQuery& q) {
    TQuery count = q;
    count.selectList = {"COUNT(*)", ""};
    count.tail = {};
    const TText p = q.where.Render();
    TQuery sum = count;
    sum.selectList = {"SUM(CASE WHEN " + p.k + " THEN 1 ELSE 0 END)", ""};
    const std::string a = oracle::ResolveParams(count.Render().k);
    const std::string b = oracle::ResolveParams(sum.Render(TText{}).k);
    TOutcome oa = Exec(a), ob = Exec(b);
    if (ob.ok && ob.rows.size() == 1 && ob.rows[0] == kNull) ob.rows[0] = "0";
    return Disagree({{a, oa}, {b, ob}});
  }

  // The rows of the query under the variants of the engine's switches, against the first.
  std::optional<std::string> CheckSwitches(const TQuery& q, const std::string& reference,
                                           const TOutcome& expected) {
    const std::string text = oracle::ResolveParams(q.Render().k);
    std::vector<std::pair<std::string, TOutcome>> runs{{reference, expected}};
    for (const char* prefix : {"", "#I - ", "#S - "})
      runs.emplace_back(prefix + text, Exec(prefix + text));
    return Disagree(runs);
  }

  // The join methods: the nested loop ("#I -"), the plain form (a hash join where it serves)
  // and the join over a column of another type (a merge join for an outer join).
  std::optional<std::string> CheckJoins(const TQuery& q) {
    std::vector<std::pair<std::string, TOutcome>> runs;
    const std::string plain = oracle::ResolveParams(q.Render().k);
    runs.emplace_back("#I - " + plain, Exec("#I - " + plain));
    auto logged = [&](const std::string& text) {
      TOutcome o = Exec("#L + " + text);
      for (const std::string& line : o.log) {
        if (line == "Hash join") ++methods_["hash"];
        if (line == "Merge join") ++methods_["merge"];
        if (line == "Using standard join") ++methods_["nested loop"];
      }
      o.log.clear();
      runs.emplace_back(text, o);
    };
    logged(plain);
    if (q.from.items.size() >= 2 && q.from.items[1].eqRightColumn == "i") {
      const std::string other = oracle::ResolveParams(q.Render(q.where.Render(), "j").k);
      logged(other);
      runs.emplace_back("#I - " + other, Exec("#I - " + other));
    }
    return Disagree(runs);
  }

  std::optional<std::string> CheckPrepared(const TQuery& q, oracle::TRandom& random) {
    const std::string marked = q.Render().k;
    if (marked.find('\x01') == std::string::npos) return std::nullopt;
    std::vector<oracle::TParam> first, second;
    const std::string text = oracle::Parameterize(marked, first);
    const std::string again = oracle::ReplaceParamValues(marked, random);
    oracle::Parameterize(again, second);
    std::vector<TOutcome> outcomes;
    const TOutcome prepared = Prepared(text, {first, second}, outcomes);
    const std::string literal1 = oracle::ResolveParams(marked);
    const std::string literal2 = oracle::ResolveParams(again);
    const TOutcome fresh1 = Exec(literal1), fresh2 = Exec(literal2);
    if (!prepared.ok) {
      if (!fresh1.ok) return std::nullopt;
      return "the prepared text fails, the literal one does not\n    " + text + "\n      -> " +
             Describe(prepared) + "\n    " + literal1 + "\n      -> " + Describe(fresh1) + "\n";
    }
    std::string values1, values2;
    for (const auto& v : first) values1 += " [" + v.value + "]";
    for (const auto& v : second) values2 += " [" + v.value + "]";
    const std::string mismatch =
        Disagree({{"prepared: " + text + " with" + values1, outcomes[0]}, {literal1, fresh1}})
            .value_or("") +
        Disagree({{"prepared: " + text + " with" + values2, outcomes[1]}, {literal2, fresh2}})
            .value_or("");
    if (mismatch.empty()) return std::nullopt;
    return mismatch;
  }

  // The engine against SQLite; a query the engine refuses is no finding here.
  std::optional<std::string> CheckPeer(const TText& text) {
    const std::string k = oracle::ResolveParams(text.k);
    const std::string l = oracle::ResolveParams(text.l);
    TOutcome mine = Exec(k);
    TOutcome theirs = Peer(l);
    if (!mine.ok || !theirs.ok) {
      ++peerSkipped_;
      return std::nullopt;
    }
    for (std::string& r : mine.rows) r = NormalizeRow(r);
    for (std::string& r : theirs.rows) r = NormalizeRow(r);
    return Disagree({{k, mine}, {"SQLite: " + l, theirs}});
  }

  // ---- Reduction ----

  // Candidate conditions one step smaller: each AND, OR or NOT node replaced by one of its
  // parts, or one part of an AND or OR left out.
  static void Smaller(const TCond& c, std::vector<TCond>& out) {
    if (c.kind == TCond::Leaf) return;
    for (size_t n = 0; n < c.parts.size(); ++n) {
      out.push_back(c.parts[n]);
      if (c.parts.size() > 2) {
        TCond fewer = c;
        fewer.parts.erase(fewer.parts.begin() + long(n));
        out.push_back(fewer);
      }
    }
    for (size_t n = 0; n < c.parts.size(); ++n) {
      std::vector<TCond> inner;
      Smaller(c.parts[n], inner);
      for (TCond& s : inner) {
        TCond copy = c;
        copy.parts[n] = std::move(s);
        out.push_back(std::move(copy));
      }
    }
  }

  // The smallest case found where the check still fails, and its message.
  std::pair<TDatabase, TQuery> Reduce(TDatabase db, TQuery q, const TCheck& check,
                                      std::string& message) {
    const auto started = std::chrono::steady_clock::now();
    const auto inTime = [&] {
      return std::chrono::steady_clock::now() - started < std::chrono::seconds(60);
    };
    bool progress = true;
    while (progress && inTime()) {
      progress = false;
      // Conditions: WHERE first, then each ON.
      std::vector<TCond> smaller;
      Smaller(q.where, smaller);
      for (const TCond& s : smaller) {
        TQuery candidate = q;
        candidate.where = s;
        if (auto m = check(db, candidate)) {
          q = candidate, message = *m, progress = true;
          break;
        }
      }
      if (progress) continue;
      for (size_t i = 1; i < q.from.items.size() && !progress; ++i) {
        if (!q.from.items[i].hasOn) continue;
        std::vector<TCond> on;
        Smaller(q.from.items[i].on, on);
        for (const TCond& s : on) {
          TQuery candidate = q;
          candidate.from.items[i].on = s;
          if (auto m = check(db, candidate)) {
            q = candidate, message = *m, progress = true;
            break;
          }
        }
      }
      if (progress) continue;
      // Rows: halves first, then one at a time.
      for (size_t t = 0; t < db.tables.size() && inTime(); ++t) {
        auto& rows = db.tables[t].rows;
        for (size_t chunk = std::max<size_t>(rows.size() / 2, 1); chunk >= 1 && inTime();
             chunk /= 2) {
          for (size_t start = 0; start < rows.size() && inTime();) {
            TDatabase candidate = db;
            auto& r = candidate.tables[t].rows;
            r.erase(r.begin() + long(start), r.begin() + long(std::min(start + chunk, r.size())));
            if (auto m = check(candidate, q)) {
              db = candidate, message = *m, progress = true;
            } else {
              start += chunk;
            }
          }
          if (chunk == 1) break;
        }
      }
    }
    return {db, q};
  }

  static std::string Repro(const TDatabase& db, const std::vector<std::string>& indices) {
    std::string out;
    for (const std::string& s : db.Script(false)) out += "    " + s + ";\n";
    for (const std::string& s : indices) out += "    " + s + ";\n";
    return out;
  }

  void Found(const std::string& check, uint64_t seed, const TDatabase& db, const TQuery& q,
             const std::vector<std::string>& indices, const TCheck& run,
             const std::string& message) {
    std::string reduced = message;
    auto [smallDb, smallQuery] = Reduce(db, q, run, reduced);
    TFinding f;
    f.check = check;
    f.seed = seed;
    f.report = "Mismatch (" + check + "), seed " + std::to_string(seed) + ":\n" +
               Repro(smallDb, indices) + reduced;
    std::cout << f.report << std::endl;
    findings_.push_back(f);
    // The reduction left its last candidate behind: the seed goes on with its own tables.
    Load(db, indices);
    if (lite_) LoadPeer(db);
  }

  // ---- One seed ----

  void RunSeed(uint64_t seed, int queries) {
    TGenerator gen(seed, {});
    const TDatabase db = gen.Database();
    std::vector<TQuery> list;
    for (int n = 0; n < queries; ++n) list.push_back(gen.Query(db));
    Load(db, {});

    std::vector<TOutcome> reference;
    for (const TQuery& q : list) {
      ++checks_["partitions"];
      if (auto m = CheckPartitions(q))
        Found(
            "partitions", seed, db, q, {},
            [&](const TDatabase& d, const TQuery& c) {
              Load(d, {});
              return CheckPartitions(c);
            },
            *m);
      ++checks_["count"];
      if (auto m = CheckCount(q))
        Found(
            "count", seed, db, q, {},
            [&](const TDatabase& d, const TQuery& c) {
              Load(d, {});
              return CheckCount(c);
            },
            *m);
      if (q.from.items.size() >= 2 && q.from.items[1].join != ",") {
        ++checks_["joins"];
        if (auto m = CheckJoins(q))
          Found(
              "join methods", seed, db, q, {},
              [&](const TDatabase& d, const TQuery& c) {
                Load(d, {});
                return CheckJoins(c);
              },
              *m);
      }
      ++checks_["prepared"];
      if (auto m = CheckPrepared(q, gen.Random()))
        Found(
            "prepared", seed, db, q, {},
            [&](const TDatabase& d, const TQuery& c) {
              Load(d, {});
              oracle::TRandom again(seed);
              return CheckPrepared(c, again);
            },
            *m);
      reference.push_back(Exec(oracle::ResolveParams(q.Render().k)));
    }

    // Indices and switches.
    for (int config = 0; config < 3; ++config) {
      const std::vector<std::string> indices =
          config == 0 ? std::vector<std::string>{} : gen.Indices(db);
      if (config > 0) Load(db, indices);
      for (size_t n = 0; n < list.size(); ++n) {
        ++checks_["indices"];
        const std::string text = oracle::ResolveParams(list[n].Render().k);
        if (auto m = CheckSwitches(list[n], "no index: " + text, reference[n]))
          Found(
              "indices and switches", seed, db, list[n], indices,
              [&](const TDatabase& d, const TQuery& c) {
                Load(d, {});
                const std::string t = oracle::ResolveParams(c.Render().k);
                const TOutcome expected = Exec(t);
                Load(d, indices);
                return CheckSwitches(c, "no index: " + t, expected);
              },
              *m);
      }
    }

    // Set operations, against the rows of their operands.
    Load(db, {});
    for (int n = 0; n < 3; ++n) {
      std::string kind;
      const TText text = gen.SetOperation(db, kind);
      ++checks_["set operations"];
      if (auto m = CheckSetOperation(text.k, kind)) {
        TFinding f{
            "set operations", seed,
            "Mismatch (set operations), seed " + std::to_string(seed) + ":\n" + Repro(db, {}) + *m};
        std::cout << f.report << std::endl;
        findings_.push_back(f);
      }
    }

    // SQLite.
    TGenerator lite(seed ^ 0x5eedULL, {true});
    const TDatabase peerDb = lite.Database();
    Load(peerDb, {});
    LoadPeer(peerDb);
    for (int n = 0; n < queries; ++n) {
      const TQuery q = lite.Query(peerDb);
      if (q.shape != TShape::Rows && q.shape != TShape::Distinct) continue;
      ++checks_["sqlite"];
      if (auto m = CheckPeer(q.Render()))
        Found(
            "sqlite", seed, peerDb, q, {},
            [&](const TDatabase& d, const TQuery& c) {
              Load(d, {});
              LoadPeer(d);
              return CheckPeer(c.Render());
            },
            *m);
    }
    for (int n = 0; n < 2; ++n) {
      std::string kind;
      const TText text = lite.SetOperation(peerDb, kind);
      ++checks_["sqlite"];
      if (auto m = CheckPeer(text)) {
        TFinding f{"sqlite", seed,
                   "Mismatch (sqlite set operation), seed " + std::to_string(seed) + ":\n" +
                       Repro(peerDb, {}) + *m};
        std::cout << f.report << std::endl;
        findings_.push_back(f);
      }
    }
  }

  // A set operation's rows from its two operands' rows, by the engine's rules: UNION and
  // INTERSECT without ALL keep distinct rows, EXCEPT removes every left row that the right
  // side holds and keeps the left side's duplicates, EXCEPT ALL and INTERSECT ALL count.
  std::optional<std::string> CheckSetOperation(const std::string& marked, const std::string& kind) {
    const std::string text = oracle::ResolveParams(marked);
    const size_t at = text.find(" " + kind + " ");
    const std::string left = text.substr(0, at), right = text.substr(at + kind.size() + 2);
    const TOutcome whole = Exec(text), a = Exec(left), b = Exec(right);
    if (!a.ok || !b.ok) return std::nullopt;
    TOutcome expected;
    std::multiset<std::string> ra(a.rows.begin(), a.rows.end()), rb(b.rows.begin(), b.rows.end());
    if (kind == "UNION ALL") {
      expected.rows = a.rows;
      expected.rows.insert(expected.rows.end(), b.rows.begin(), b.rows.end());
    } else if (kind == "UNION") {
      std::set<std::string> all(a.rows.begin(), a.rows.end());
      all.insert(b.rows.begin(), b.rows.end());
      expected.rows.assign(all.begin(), all.end());
    } else if (kind == "EXCEPT") {
      for (const std::string& r : a.rows)
        if (!rb.count(r)) expected.rows.push_back(r);
    } else if (kind == "EXCEPT ALL") {
      for (const std::string& r : a.rows) {
        auto it = rb.find(r);
        if (it == rb.end())
          expected.rows.push_back(r);
        else
          rb.erase(it);
      }
    } else if (kind == "INTERSECT") {
      std::set<std::string> sa(a.rows.begin(), a.rows.end());
      for (const std::string& r : sa)
        if (rb.count(r)) expected.rows.push_back(r);
    } else {  // INTERSECT ALL
      for (const std::string& r : a.rows) {
        auto it = rb.find(r);
        if (it != rb.end()) {
          expected.rows.push_back(r);
          rb.erase(it);
        }
      }
    }
    return Disagree({{text, whole}, {"from the operands", expected}});
  }

  void Summary(int seeds, double seconds) {
    std::ostringstream out;
    out << "oracle: " << seeds << " seeds in " << seconds << " s;";
    for (const auto& [name, n] : checks_) out << " " << name << " " << n << ";";
    out << " sqlite skipped " << peerSkipped_ << "; join methods:";
    for (const auto& [name, n] : methods_) out << " " << name << " " << n;
    std::cout << out.str() << std::endl;
  }

  sqlite3* lite_ = nullptr;
  bool traceStatements_ = Env("KR_ORACLE_VERBOSE") == "2";
  std::map<std::string, int> checks_;
  std::map<std::string, int> methods_;
  int peerSkipped_ = 0;
  std::vector<TFinding> findings_;
};

// The fixed seeds (or those the environment asks for) find no mismatch and no crash.
TEST_F(SqlOracleTest, RandomQueriesAgreeAcrossPlansAndWithSQLite) {
  const bool shortForm = testmain::ShortForm();
  int seeds = shortForm ? 4 : 12;
  const int queries = 8;
  if (!Env("KR_ORACLE_SEEDS").empty()) seeds = std::stoi(Env("KR_ORACLE_SEEDS"));
  const double budget = Env("KR_ORACLE_SECONDS").empty() ? 0 : std::stod(Env("KR_ORACLE_SECONDS"));
  if (budget > 0 && Env("KR_ORACLE_SEEDS").empty()) seeds = 1 << 30;
  const uint64_t first =
      Env("KR_ORACLE_FIRST_SEED").empty() ? 1 : std::stoull(Env("KR_ORACLE_FIRST_SEED"));
  const bool verbose = !Env("KR_ORACLE_VERBOSE").empty();
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  int ran = 0;
  for (uint64_t seed = first; ran < seeds; ++seed, ++ran) {
    if (budget > 0 && elapsed() > budget) break;
    if (verbose) std::cerr << "oracle seed " << seed << std::endl;
    RunSeed(seed, queries);
    if (HasFatalFailure()) break;
  }
  Summary(ran, elapsed());
  for (const TFinding& f : findings_) ADD_FAILURE() << f.report;
}

}  // namespace

// Reduced cases of the mismatches the generator found, each kept as it was reduced.
class SqlOracleReducedCases : public sqltest::TSqlEngineFixture {
 protected:
  void SetUp() override {
    sqltest::TSqlEngineFixture::SetUp();
    Ok(u"CREATE TABLE t0 (id INT, i INT); CREATE TABLE t1 (id INT, i INT);"
       u"INSERT INTO t0 VALUES (1, 1), (2, 2); INSERT INTO t1 VALUES (1, 1), (3, 2)");
  }
};

// A sub-query in ON that refers to the joined tables: every row of a meets every row of b
// here, for each join kind and with the statement left unsimplified.
TEST_F(SqlOracleReducedCases, CorrelatedSubQueryInJoinOn) {
  const TRows all{"1|1", "1|2", "3|1", "3|2"};
  for (const char16_t* text : {u"SELECT a.id, b.id FROM t1 a LEFT JOIN t0 b ON EXISTS (SELECT * "
                               u"FROM t1 q WHERE q.i <> a.i)",
                               u"SELECT a.id, b.id FROM t1 a RIGHT JOIN t0 b ON EXISTS (SELECT * "
                               u"FROM t1 q WHERE q.i <> b.i)",
                               u"#S - SELECT a.id, b.id FROM t1 a JOIN t0 b ON EXISTS (SELECT * "
                               u"FROM t1 q WHERE q.i <> a.i)"}) {
    SCOPED_TRACE(rtl::WideToAnsi(text));
    EXPECT_EQ(SortedRows(text), all);
  }
  // Prepared and run twice under GROUP BY (it read freed memory).
  TkrAbstractStatement* s = nullptr;
  ASSERT_EQ(database->StatementAlloc(s, 0), 0);
  auto* statement = dynamic_cast<TkrSqlStatement*>(s);
  rtl::TMemoryStream errors;
  ASSERT_EQ(statement->Prepare(0,
                               u"SELECT b.i, COUNT(*) FROM t1 a LEFT JOIN t0 b ON EXISTS (SELECT * "
                               u"FROM t1 q WHERE q.i <> a.i) GROUP BY b.i",
                               &errors),
            0);
  for (int run = 0; run < 2; ++run) {
    TkrAbstractCursor* cursor = nullptr;
    rtl::TMemoryStream reply;
    EXPECT_EQ(statement->Execute(cursor, 0, &reply), 0);
    if (cursor) cursor->Free();
  }
  statement->Free();
}

// A CHAR column against a VARCHAR column: the CHAR value's trailing blanks do not count,
// whether or not the VARCHAR column has an index.
TEST_F(SqlOracleReducedCases, CharColumnAgainstIndexedText) {
  Ok(u"CREATE TABLE w0 (id INT, s VARCHAR(8)); CREATE TABLE w1 (id INT, c CHAR(4));"
     u"INSERT INTO w0 VALUES (7, 'A'); INSERT INTO w1 VALUES (8, 'A')");
  for (const char16_t* text : {u"SELECT a.id, b.id FROM w0 a, w1 b WHERE b.c = a.s",
                               u"SELECT a.id, b.id FROM w0 a JOIN w1 b ON a.s = b.c",
                               u"#S - SELECT a.id, b.id FROM w0 a JOIN w1 b ON a.s = b.c"}) {
    SCOPED_TRACE(rtl::WideToAnsi(text));
    EXPECT_EQ(Rows(text), TRows{"7|8"});
    Ok(u"CREATE INDEX bys ON w0 (s)");
    EXPECT_EQ(Rows(text), TRows{"7|8"});
    Ok(u"DROP INDEX w0.bys");
  }
}

// A sub-query inside a sub-query, in the argument of an aggregate.
TEST_F(SqlOracleReducedCases, NestedSubQueryOutsideWhere) {
  EXPECT_EQ(Rows(u"SELECT SUM(CASE WHEN EXISTS (SELECT * FROM t0 q1 WHERE EXISTS (SELECT * FROM "
                 u"t1 q2 WHERE q2.i = q1.i)) THEN 1 ELSE 0 END) FROM t0 a"),
            TRows{"2"});
}

// A correlated EXISTS over a join with a NOT BETWEEN bounded by the other table's column.
TEST_F(SqlOracleReducedCases, CorrelatedBetweenBoundInSubQuery) {
  Ok(u"CREATE TABLE u0 (id INT, i INT); CREATE TABLE u1 (id INT, i INT, j INT);"
     u"INSERT INTO u0 VALUES (14, 1); INSERT INTO u1 VALUES (105, 2, 2)");
  EXPECT_EQ(Rows(u"SELECT a.id FROM u0 a JOIN u0 b ON a.i = b.i WHERE EXISTS (SELECT * FROM u1 q "
                 u"WHERE q.j >= b.i AND (q.i NOT BETWEEN -3 AND a.i))"),
            TRows{"14"});
}

// BETWEEN with a Null bound is Unknown, simplified or not: NOT (...) gives no row and
// (...) IS NULL every row.
TEST_F(SqlOracleReducedCases, BetweenWithNullBound) {
  Ok(u"CREATE TABLE e (i INT)");
  EXPECT_EQ(SortedRows(u"SELECT id FROM t0 a LEFT JOIN e ON e.i = a.i WHERE "
                       u"(a.i BETWEEN -5 AND e.i) IS NULL"),
            (TRows{"1", "2"}));
  for (const char16_t* text :
       {u"SELECT id FROM t0 WHERE NOT ((i BETWEEN NULL AND -2) OR id = 9)",
        u"#S - SELECT id FROM t0 WHERE NOT ((i BETWEEN NULL AND -2) OR id = 9)"}) {
    SCOPED_TRACE(rtl::WideToAnsi(text));
    EXPECT_EQ(Rows(text), TRows{});
  }
}

// An OR served through an index that leaves out Null keys keeps the row that only its other
// part selects.
TEST_F(SqlOracleReducedCases, NullFilteringIndices) {
  Ok(u"INSERT INTO t0 VALUES (5, NULL)");
  for (const char16_t* index :
       {u"CREATE INDEX byi ON t0 (i NO NULLS)", u"CREATE INDEX byi ON t0 (i NULLS ONLY)"}) {
    SCOPED_TRACE(rtl::WideToAnsi(index));
    Ok(index);
    EXPECT_EQ(SortedRows(u"SELECT id FROM t0 WHERE i > 1 OR id = 5"), (TRows{"2", "5"}));
    EXPECT_EQ(SortedRows(u"SELECT id FROM t0 WHERE i IS NULL OR id = 1"), (TRows{"1", "5"}));
    Ok(u"DROP INDEX t0.byi");
  }
}

// A range over an IGNORE CASE index compares as the text does: binary, case and blanks kept.
TEST_F(SqlOracleReducedCases, IgnoreCaseIndexRanges) {
  Ok(u"CREATE TABLE w1 (id INT, s VARCHAR(8)); CREATE TABLE w2 (id INT, s VARCHAR(8));"
     u"INSERT INTO w1 VALUES (104, 'a'); INSERT INTO w2 VALUES (205, 'A  ')");
  const char16_t* query = u"SELECT a.id, b.id FROM w1 a JOIN w2 b ON a.s >= b.s";
  EXPECT_EQ(Rows(query), TRows{"104|205"});
  Ok(u"CREATE INDEX bys ON w2 (s IGNORE CASE)");
  EXPECT_EQ(Rows(query), TRows{"104|205"});
}

// An outer join with an OR in ON over an indexed join column writes its one match once.
TEST_F(SqlOracleReducedCases, OrInOuterJoinOn) {
  Ok(u"CREATE TABLE v0 (id INT, i INT, f REAL, d DATE); INSERT INTO v0 VALUES (3, 4, 3, NULL)");
  const char16_t* query =
      u"SELECT COUNT(*) FROM v0 a LEFT JOIN v0 b ON a.i = b.i AND (4 <> 2 OR "
      u"b.d >= DATE '1970-01-01')";
  EXPECT_EQ(Rows(query), TRows{"1"});
  Ok(u"CREATE INDEX byi ON v0 (i DESC, f)");
  EXPECT_EQ(Rows(query), TRows{"1"});
}

// An IN list takes its first item's type: a leading NULL has none, and the statement is refused
// alike whether it is simplified or not; a later Null item is skipped.
TEST_F(SqlOracleReducedCases, InListLedByNullIsRefusedInEveryPlan) {
  const TResult simplified = Run(u"SELECT id FROM t0 WHERE 'x' IN (NULL) OR id = 1");
  const TResult unsimplified = Run(u"#S - SELECT id FROM t0 WHERE 'x' IN (NULL) OR id = 1");
  EXPECT_NE(simplified.code, 0);
  EXPECT_EQ(simplified.code, unsimplified.code);
  EXPECT_EQ(simplified.message, unsimplified.message);
  for (const char16_t* directive : {u"", u"#S - "})
    EXPECT_EQ(
        Rows(std::u16string(directive) + u"SELECT id FROM t0 WHERE 'x' IN ('y', NULL) OR id = 1"),
        TRows{"1"});
}
