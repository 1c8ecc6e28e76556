// Random tables and queries from a seed, for the oracle tests: every query is built twice, in
// the engine's dialect and in SQLite's, so that one generator serves the checks that compare
// the engine with itself and the checks against SQLite.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace oracle {

// What the generator may write.
struct TGenMode {
  // Only what the engine and SQLite both define alike (see OracleGen.cpp for the list).
  bool sqlite = false;
};

class TRandom {
 public:
  explicit TRandom(uint64_t seed) : engine_(seed) {}
  // A number in [0, n).
  int Below(int n) { return n <= 1 ? 0 : int(engine_() % uint64_t(n)); }
  int Between(int low, int high) { return low + Below(high - low + 1); }
  // True with the chance percent in 100.
  bool Chance(int percent) { return Below(100) < percent; }
  template <class T>
  const T& Pick(const std::vector<T>& items) {
    return items[size_t(Below(int(items.size())))];
  }

 private:
  std::mt19937_64 engine_;
};

// A text in both dialects.
struct TText {
  std::string k;  // the engine's
  std::string l;  // SQLite's
};

// A condition: AND, OR and NOT keep their parts so that a reducer can replace one by a part;
// everything else is a predicate whose text is final.
struct TCond {
  enum TKind { Leaf, And, Or, Not };
  TKind kind = Leaf;
  TText text;  // a leaf's
  std::vector<TCond> parts;

  TText Render() const;
  // The number of nodes, for reductions.
  int Size() const;
};

// A literal that a prepared statement may take as a parameter is written as a mark in the
// text: "\x01" kind value "\x02", kind 'i' for an integer, 's' for a text. Resolve writes
// the literal; Parameterize writes "?" and lists the values in text order.
struct TParam {
  char kind = 'i';
  std::string value;  // an integer's digits or a text's characters
};
std::string ResolveParams(const std::string& text);
std::string Parameterize(const std::string& text, std::vector<TParam>& params);
// The text with each parameter's value replaced by another of its kind.
std::string ReplaceParamValues(const std::string& text, TRandom& random);

// The columns every table has, in order: id INT (distinct per table), i INT, j SMALLINT (i's
// value again, so that a join over i and j compares two types), f REAL, s VARCHAR(8),
// c CHAR(4), d DATE.
inline constexpr int kColumnCount = 7;
extern const char* const kColumnNames[kColumnCount];

struct TTable {
  std::string name;
  // Each row's column values as literals of the engine's dialect ("NULL" for Null).
  std::vector<std::vector<std::string>> rows;
};

struct TDatabase {
  std::vector<TTable> tables;
  // The CREATE TABLE and INSERT statements, in the engine's dialect or in SQLite's.
  std::vector<std::string> Script(bool sqlite) const;
};

// One FROM clause: the first table, then each further one joined to what precedes it.
struct TFrom {
  struct TItem {
    std::string table;
    std::string alias;
    std::string join;  // "," for a comma, else "JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"
    // For a JOIN: the equality that leads the ON condition (empty for none), as the two
    // column names of the earlier table's alias and of this one, then the rest of ON.
    std::string eqLeftAlias, eqLeftColumn, eqRightColumn;
    bool hasOn = false;
    TCond on;
  };
  std::vector<TItem> items;

  // The ON equalities of the second table use the column Right instead of their own one
  // (a join over i to j instead of i to i). Empty keeps them.
  TText Render(const std::string& rightColumn = "") const;
  std::vector<std::string> Aliases() const;
};

// A SELECT's shape: what it selects and how its rows combine across the parts of a WHERE.
enum class TShape { Rows, Aggregates, Grouped, Distinct };

struct TQuery {
  TShape shape = TShape::Rows;
  TFrom from;
  TCond where;
  // The select list (with DISTINCT) and the text after WHERE (GROUP BY), in both dialects.
  TText selectList;
  TText tail;

  // SELECT <list> FROM <from> [WHERE <condition>] <tail>; the condition is written as
  // given (empty for none).
  TText Render(const TText& condition, const std::string& rightColumn = "") const;
  TText Render() const { return Render(where.Render()); }
};

class TGenerator {
 public:
  TGenerator(uint64_t seed, TGenMode mode) : random_(seed), mode_(mode) {}

  TDatabase Database();
  TQuery Query(const TDatabase& database);
  // A set operation over two queries of one column each.
  TText SetOperation(const TDatabase& database, std::string& kind);
  // Index definitions for the tables: "CREATE ... INDEX name ON table (...)" each.
  std::vector<std::string> Indices(const TDatabase& database);
  TRandom& Random() { return random_; }

  TCond Condition(const std::vector<std::string>& scope, int depth);

 private:
  TText IntExpr(const std::vector<std::string>& scope, int depth);
  TText RealExpr(const std::vector<std::string>& scope, int depth);
  TText TextExpr(const std::vector<std::string>& scope, int depth);
  TText DateExpr(const std::vector<std::string>& scope);
  TText IntLiteral(bool param);
  TText RealLiteral();
  TText TextLiteral(bool param);
  TText DateLiteral();
  TCond Predicate(const std::vector<std::string>& scope, int depth);
  TText SubQuery(const std::vector<std::string>& scope, int depth, const std::string& column,
                 bool exists);
  std::string Alias(const std::vector<std::string>& scope) { return random_.Pick(scope); }
  std::string NewAlias() { return "q" + std::to_string(++aliases_); }

  TRandom random_;
  TGenMode mode_;
  const TDatabase* database_ = nullptr;
  int aliases_ = 0;
};

}  // namespace oracle
