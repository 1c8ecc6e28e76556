// Which index serves a query: an index may narrow or order the rows only when it holds every
// row the query asks for and keeps them in the order and by the comparison the query uses.
// Each query runs with index use on, with it off ("#I -") and unsimplified ("#S -"): the rows
// must agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;
using sqltest::TRows;

class SqlIndexChoiceTest : public sqltest::TSqlEngineFixture {
 protected:
  static std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
  }
  // Text with every "@" replaced by Table.
  static std::string Over(const std::string& text, const std::string& table) {
    std::string out;
    for (char ch : text)
      if (ch == '@')
        out += table;
      else
        out += ch;
    return out;
  }
  // The rows of a query, with index use on and off; Ordered keeps the cursor's order.
  void ExpectRows(const std::string& query, const TRows& expected, bool ordered) {
    SCOPED_TRACE(query);
    for (const char* directive : {"", "#I -\n", "#S -\n"}) {
      SCOPED_TRACE(directive);
      const TRows rows = Rows(Wide(directive + query));
      EXPECT_EQ(ordered ? rows : Sorted(rows), ordered ? expected : Sorted(expected));
    }
  }
  // The SqlLog of a query that must succeed.
  std::vector<std::string> LogOf(const std::string& query) {
    const TResult r = Run(Wide("#L +\n" + query));
    EXPECT_EQ(r.code, 0) << query << ": " << r.message;
    return r.log;
  }
  // One table per case, named T1, T2, ...: made by Create (with "@" for its name), filled
  // by Fill and given the index on Columns.
  std::string NewTable(const std::string& create, const std::string& fill,
                       const std::string& columns) {
    const std::string table = "T" + std::to_string(++made_);
    Ok(Wide(Over(create, table)));
    Ok(Wide(Over(fill, table)));
    Ok(Wide(Over("CREATE INDEX ix ON @ (" + columns + ")", table)));
    return table;
  }

 private:
  int made_ = 0;
};

// An index that leaves out the rows with a Null key (NO NULLS), or those without one (NULLS
// ONLY), holds only the rows of the conditions it serves: any other read of the table, an
// OR-term's among them, must not go through it, and a later key field that leaves rows out
// loses rows of a search on the first.
TEST_F(SqlIndexChoiceTest, IndexThatLeavesRowsOutServesOnlyTheRowsItHolds) {
  const char* create = "CREATE TABLE @ (i INTEGER, j INTEGER, s VARCHAR(10))";
  const char* fill =
      "INSERT INTO @ VALUES (1, NULL, 'a'), (2, 5, NULL), (3, -1, 'b'), (4, NULL, NULL), "
      "(5, 5, 'c')";
  const struct {
    const char* index;  // the column list of the index
    const char* query;  // "@" stands for the table
    TRows rows;         // in any order
  } cases[] = {
      {"s NO NULLS", "SELECT i FROM @ WHERE s = 'a' OR i > 1", {"1", "2", "3", "4", "5"}},
      {"s NO NULLS", "SELECT i FROM @ WHERE i > 1 OR s = 'a'", {"1", "2", "3", "4", "5"}},
      {"s NO NULLS", "SELECT i FROM @ WHERE s > 'a' OR j = 5", {"2", "3", "5"}},
      {"s NO NULLS", "SELECT i FROM @ WHERE s IS NULL", {"2", "4"}},
      {"s NULLS ONLY", "SELECT i FROM @ WHERE s IS NULL OR i = 1", {"1", "2", "4"}},
      {"s NULLS ONLY", "SELECT i FROM @ WHERE s >= 'b'", {"3", "5"}},
      {"j NULLS ONLY", "SELECT i FROM @ WHERE j <= 5 AND i > 0", {"2", "3", "5"}},
      {"j, s NO NULLS", "SELECT i FROM @ WHERE j IS NULL", {"1", "4"}},
      {"j, s NO NULLS", "SELECT i FROM @ WHERE j = 5", {"2", "5"}},
      {"j, s NULLS ONLY", "SELECT i FROM @ WHERE j = 5", {"2", "5"}},
      {"j, s NULLS ONLY", "SELECT i FROM @ WHERE j IS NULL OR j = 5", {"1", "2", "4", "5"}},
      {"j NO NULLS, s", "SELECT i FROM @ WHERE j = 5 OR s = 'a'", {"1", "2", "5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const std::string table = NewTable(create, fill, c.index);
    ExpectRows(Over(c.query, table), c.rows, false);
  }
}

// The same for the tables of a join that no key reaches: a filter range on such a table
// must not be taken from an index that leaves out the rows the filter selects.
TEST_F(SqlIndexChoiceTest, JoinedTableReadWithoutKeySeesEveryRowItsFiltersSelect) {
  Ok(u"CREATE TABLE a (i INTEGER, j INTEGER)");
  Ok(u"INSERT INTO a VALUES (1, NULL), (2, 5), (3, -1), (4, 0)");
  Ok(u"CREATE INDEX aj ON a (j NULLS ONLY)");
  Ok(u"CREATE TABLE b (i INTEGER, k INTEGER)");
  Ok(u"INSERT INTO b VALUES (1, 10), (2, 20), (3, 30), (4, 40)");
  Ok(u"CREATE INDEX bi ON b (i)");
  Ok(u"CREATE TABLE c (k INTEGER)");
  Ok(u"INSERT INTO c VALUES (10), (20), (30), (40)");
  Ok(u"CREATE INDEX ck ON c (k)");
  ExpectRows("SELECT a.i FROM a, b, c WHERE a.i = b.i AND b.k = c.k AND a.j <= 5", {"2", "3", "4"},
             false);
  ExpectRows("SELECT a.i FROM a, b, c WHERE a.i = b.i AND b.k = c.k AND a.j IS NULL", {"1"}, false);
}

// An ORDER BY is served by reading an index only when the index holds every row; with index
// use off no index is read for the order at all, and the rows are sorted afterwards.
TEST_F(SqlIndexChoiceTest, OrderComesFromAnIndexOnlyWhenItHoldsEveryRow) {
  const char* create = "CREATE TABLE @ (i INTEGER, j INTEGER)";
  const char* fill = "INSERT INTO @ VALUES (1, NULL), (2, 5), (3, -1), (4, 0)";
  const struct {
    const char* index;
    const char* query;
    TRows rows;  // in this order
  } cases[] = {
      {"j NULLS ONLY", "SELECT i FROM @ ORDER BY j, i", {"1", "3", "4", "2"}},
      {"j NULLS ONLY", "SELECT i FROM @ WHERE j <= 5 ORDER BY j, i", {"3", "4", "2"}},
      {"j NULLS ONLY", "SELECT TOP 2 i FROM @ ORDER BY j DESC, i", {"1", "2"}},
      {"j NO NULLS", "SELECT i FROM @ ORDER BY j, i", {"1", "3", "4", "2"}},
      {"j NO NULLS", "SELECT i FROM @ ORDER BY j", {"1", "3", "4", "2"}},
      {"j DESC NO NULLS", "SELECT TOP 2 i FROM @ ORDER BY j DESC, i", {"1", "2"}},
      {"j NO NULLS, i", "SELECT i FROM @ ORDER BY j, i", {"1", "3", "4", "2"}},
      {"i, j NULLS ONLY", "SELECT i FROM @ ORDER BY i, j", {"1", "2", "3", "4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const std::string table = NewTable(create, fill, c.index);
    ExpectRows(Over(c.query, table), c.rows, true);
  }
  // A full index gives the order when indices may be used, and not otherwise.
  const std::string table = NewTable(create, fill, "j, i");
  const std::string query = Over("SELECT i FROM @ ORDER BY j, i", table);
  ExpectRows(query, {"1", "3", "4", "2"}, true);
  EXPECT_TRUE(sqltest::HasLogLine(LogOf(query), "Match! :"));
  const std::vector<std::string> unindexed = LogOf("#I -\n" + query);
  EXPECT_FALSE(sqltest::HasLogLine(unindexed, "Match! :"));
  EXPECT_TRUE(sqltest::HasLogLine(unindexed, "Applying manual ordering"));
}

// A text index bounds a range only when it sorts as the comparison compares: one that
// ignores case (or sorts by a locale) keeps 'Ab' and 'B' above 'a', where a comparison by
// code units puts them below. An equality, a prefix or an IN list may still be looked up in
// a key that tells fewer texts apart, the condition deciding each row found.
TEST_F(SqlIndexChoiceTest, TextIndexBoundsOnlyTheComparisonsItSortsBy) {
  const char* create = "CREATE TABLE @ (i INTEGER, s VARCHAR(10))";
  const char* fill =
      "INSERT INTO @ VALUES (1, 'Ab'), (2, 'b'), (3, 'B'), (4, 'a'), (5, 'ab'), (6, '_x'), "
      "(7, NULL)";
  const char* indices[] = {"s IGNORE CASE", "s LOCALE 1033 IGNORE CASE", "s LOCALE 1033",
                           "s IGNORE CASE DESC", "i, s IGNORE CASE"};
  const struct {
    const char* query;
    TRows rows;  // in any order
  } cases[] = {
      {"SELECT i FROM @ WHERE s < 'a'", {"1", "3", "6"}},
      {"SELECT i FROM @ WHERE s <= 'B'", {"1", "3"}},
      {"SELECT i FROM @ WHERE s > 'B'", {"2", "4", "5", "6"}},
      {"SELECT i FROM @ WHERE s >= 'Ab' AND s < 'a'", {"1", "3", "6"}},
      {"SELECT i FROM @ WHERE s > 'A' AND s < 'b'", {"1", "3", "4", "5", "6"}},
      {"SELECT i FROM @ WHERE s = 'b'", {"2"}},
      {"SELECT i FROM @ WHERE s = 'B' OR s = 'ab'", {"3", "5"}},
      {"SELECT i FROM @ WHERE s IN ('B', 'ab', 'AB')", {"3", "5"}},
      {"SELECT i FROM @ WHERE s IN (SELECT x.s FROM @ x WHERE x.i = 3)", {"3"}},
      {"SELECT i FROM @ WHERE s IN (SELECT x.s FROM @ x WHERE x.i = 3 OR @.i = 9)", {"3"}},
      {"SELECT i FROM @ WHERE s LIKE 'a%'", {"4", "5"}},
      {"SELECT i FROM @ WHERE s LIKE 'A%'", {"1"}},
      {"SELECT i FROM @ WHERE i = 1 AND s < 'a'", {"1"}},
      {"SELECT i FROM @ WHERE i = 3 AND s > 'A' AND s < 'a'", {"3"}},
      {"SELECT i FROM @ WHERE UPPER(s) = 'AB'", {"1", "5"}},
      {"SELECT i FROM @ WHERE s >= 'A' AND UPPER(s) < 'B'", {"1", "4", "5"}},
  };
  for (const char* index : indices) {
    SCOPED_TRACE(index);
    const std::string table = NewTable(create, fill, index);
    for (const auto& c : cases) ExpectRows(Over(c.query, table), c.rows, false);
  }
}

// The key values of an IN list are looked up in the index's order, each once, so that the
// rows come in the order an ORDER BY over the index asks for, descending too, and a TOP
// takes the first of that order.
TEST_F(SqlIndexChoiceTest, InListOverAnIndexKeepsTheIndexOrder) {
  const char* create = "CREATE TABLE @ (pk INTEGER PRIMARY KEY, a INTEGER, s VARCHAR(10))";
  const char* fill =
      "INSERT INTO @ VALUES (1, 20, 'b'), (2, 10, 'A'), (3, 30, 'c'), (4, 10, 'D'), "
      "(5, NULL, NULL)";
  const struct {
    const char* index;
    const char* query;
    TRows rows;  // in this order
  } cases[] = {
      {"a", "SELECT pk FROM @ WHERE a IN (30, 20) ORDER BY a", {"1", "3"}},
      {"a", "SELECT TOP 1 pk FROM @ WHERE a IN (30, 20) ORDER BY a", {"1"}},
      {"a", "SELECT pk FROM @ WHERE a IN (30, 20, 30, NULL, 20) ORDER BY a", {"1", "3"}},
      {"a", "SELECT pk FROM @ WHERE a IN (20, 30) ORDER BY a DESC", {"3", "1"}},
      {"a", "SELECT TOP 1 pk FROM @ WHERE a IN (20, 30) ORDER BY a DESC", {"3"}},
      {"a DESC", "SELECT pk FROM @ WHERE a IN (20, 30) ORDER BY a DESC", {"3", "1"}},
      {"a DESC", "SELECT TOP 1 pk FROM @ WHERE a IN (30, 20) ORDER BY a", {"1"}},
      {"a, pk", "SELECT pk FROM @ WHERE a IN (20, 10) ORDER BY a, pk", {"2", "4", "1"}},
      {"a, pk",
       "SELECT TOP 2 pk FROM @ WHERE a IN (20, 10, 30) ORDER BY a DESC, pk DESC",
       {"3", "1"}},
      {"a DESC, pk DESC", "SELECT pk FROM @ WHERE a IN (20, 10) ORDER BY a, pk", {"2", "4", "1"}},
      {"s", "SELECT pk FROM @ WHERE s IN ('c', 'D', 'A') ORDER BY s", {"2", "4", "3"}},
      {"s IGNORE CASE",
       "SELECT pk FROM @ WHERE s IN ('D', 'c', 'A') ORDER BY s IGNORE CASE",
       {"2", "3", "4"}},
      {"s LOCALE 1033",
       "SELECT pk FROM @ WHERE s IN ('D', 'c', 'A') ORDER BY s LOCALE 1033",
       {"2", "3", "4"}},
      {"a DESC, pk",
       "SELECT pk FROM @ WHERE a IN (SELECT a FROM @ WHERE pk < 3) ORDER BY a DESC, pk",
       {"1", "2", "4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const std::string table = NewTable(create, fill, c.index);
    ExpectRows(Over(c.query, table), c.rows, true);
  }
}

}  // namespace
