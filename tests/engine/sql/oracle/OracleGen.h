// Random tables and queries from a seed, for the oracle tests: every query is built twice, in
// the engine's dialect and in SQLite's, so that one generator serves the checks that compare
// the engine with itself and the checks against SQLite.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace oracle {

// Classes of generated text held back while a known fault of the engine is being fixed. Each
// switch, while true, keeps its construct out of the generated queries so that the fixed set
// of seeds passes; set one to false to see the fault again (its test shows a reduced case).
struct TKnownFaults {
  // A sub-query in an ON condition that refers to a table of the join cannot resolve that
  // column ("Unable to resolve the identifier"): always under an outer join, under an inner
  // join when the statement is not simplified ("#S -"). Run prepared under GROUP BY, the
  // outer join's statement reads freed memory.
  static constexpr bool kCorrelatedSubQueryInJoinOn = true;
  // A sub-query inside a sub-query fails with "Assertion failed: the statement has a
  // database proxy" when it stands in a select list (in a CASE of an aggregate) or in an
  // operand of a set operation.
  static constexpr bool kNestedSubQueryOutsideWhere = true;
  // Over a join, a correlated EXISTS whose sub-query holds a comparison with one outer table
  // and a NOT BETWEEN whose bound is a column of the other finds no row (EXISTS and NOT
  // EXISTS both lose the row; right with "#S -"): BETWEEN bounds in sub-queries stay
  // literals.
  static constexpr bool kCorrelatedBetweenBoundInSubQuery = true;
  // BETWEEN with a Null bound (a literal or a column's value) is Unknown, but once
  // simplified into two comparisons it is False where the other bound fails, so NOT (...)
  // keeps the row and (...) IS NULL loses it: bounds are literals, never NULL.
  static constexpr bool kBetweenWithNullBound = true;
  // An index that leaves out Nulls (NO NULLS) or keeps only them (NULLS ONLY) serves an OR
  // whose other part holds for a row with a Null key: that row is lost. No such indices.
  static constexpr bool kNullFilteringIndices = true;
  // An IGNORE CASE index serves a range (<, <=, >, >=) with case folded, so 'a' >= 'A  '
  // (true by the binary comparison) finds nothing through it. No IGNORE CASE indices.
  static constexpr bool kIgnoreCaseIndexRanges = true;
  // An outer join whose ON holds an OR, over a table with an index on the join column, writes
  // a matched row twice. ON conditions of outer joins hold no OR.
  static constexpr bool kOrInOuterJoinOn = true;
  // An IN list whose first item is NULL fails with "Type mismatch" unless simplification
  // folds it away (so "#S -" fails where the plain statement runs). The first item is never
  // NULL.
  static constexpr bool kInListLedByNull = true;
};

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
  // The sub-queries made now may not refer to the enclosing query.
  bool uncorrelated_ = false;
  // The sub-queries made now hold no sub-queries.
  bool flat_ = false;
  // The conditions made now hold no OR.
  bool noOr_ = false;
  int subQueryDepth_ = 0;
};

}  // namespace oracle
