// Aggregates, GROUP BY and HAVING run through the engine: the counters' values, the groups,
// the paths that compute them and their messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;
using sqltest::TRows;

class SqlGroupedTest : public sqltest::TSqlEngineFixture {
 protected:
  // Runs statements that must succeed (a table made and filled).
  void Script(const std::u16string& text) {
    TResult r = Run(text);
    ASSERT_EQ(r.code, 0) << rtl::WideToAnsi(text) << ": " << r.message;
  }
  // The rows of a query in the cursor's order.
  TRows Rows(const std::u16string& text) {
    TResult r = Run(text);
    EXPECT_EQ(r.code, 0) << rtl::WideToAnsi(text) << ": " << r.message;
    return r.rows;
  }
  // The failure's text of a query that must fail.
  std::string Failure(const std::u16string& text) {
    TResult r = Run(text);
    EXPECT_NE(r.code, 0) << rtl::WideToAnsi(text);
    return r.message;
  }
};

// The counters over the rows of a whole table: empty tables, Nulls, DISTINCT, the kinds'
// results and their types (AVG of an integer column truncates and gives 0 over no rows).
TEST_F(SqlGroupedTest, CountersOverWholeTables) {
  Script(u"CREATE TABLE N (I INTEGER, R FLOAT, D DECIMAL(10,2), S VARCHAR(20))");
  Script(u"CREATE TABLE E (I INTEGER, R FLOAT, S VARCHAR(20))");
  Script(u"CREATE TABLE Z (I INTEGER, R FLOAT, S VARCHAR(20))");
  Script(
      u"INSERT INTO N VALUES (1, 1, 1.25, 'b'), (2, 2, 2.5, 'A'), (2, NULL, NULL, 'a'), "
      u"(NULL, NULL, 3, ' c ')");
  Script(u"INSERT INTO Z VALUES (NULL, NULL, NULL), (NULL, NULL, NULL)");
  const struct {
    const char16_t* query;
    const char* row;
  } cases[] = {
      {u"SELECT COUNT(*), COUNT(I), COUNT(DISTINCT I), COUNT(R) FROM N", "4|3|2|2"},
      {u"SELECT COUNT(*), COUNT(I), SUM(I), AVG(R), MIN(I), MAX(S), MED(R), STD(R) FROM E",
       "0|0|(null)|(null)|(null)|(null)|(null)|(null)"},
      {u"SELECT COUNT(*), SUM(I), AVG(R), MIN(S) FROM Z", "2|(null)|(null)|(null)"},
      // AVG of an integer column is an integer: truncated, and 0 over no values.
      {u"SELECT AVG(I) FROM N WHERE I < 3", "1"},
      {u"SELECT AVG(I) FROM E", "0"},
      {u"SELECT AVG(I) FROM Z", "0"},
      {u"SELECT AVG(R) FROM N", "1.5"},
      {u"SELECT SUM(I), SUM(DISTINCT I), SUM(R) FROM N", "5|3|3"},
      // The SUM of integers is an integer inside expressions too.
      {u"SELECT SUM(I) / 2 * 2, SUM(R) / 2 * 2, -79 / COUNT(*) / SUM(I) FROM N", "4|3|-3"},
      // Decimal values are added like any other number.
      {u"SELECT SUM(D), MIN(D), MAX(D) FROM N", "6.75|1.25|3"},
      {u"SELECT MIN(DISTINCT I), MIN(I), MAX(DISTINCT I) FROM N", "1|1|2"},
      // Texts order by their bytes: upper case first.
      {u"SELECT MIN(S), MAX(S) FROM N WHERE S IN ('a', 'B', 'b')", "a|b"},
      {u"SELECT COUNT(DISTINCT S) FROM N", "4"},
      // Whole-table COUNT(*) with other items or conditions reads the rows.
      {u"SELECT COUNT(*) + 1 FROM N", "5"},
      // Products of aggregates read no column outside them.
      {u"SELECT COUNT(*) * 2, MIN(I) * MAX(I), - SUM(I) * 3 FROM N", "8|2|-15"},
      {u"SELECT COUNT(*) FROM N WHERE I = 2", "2"},
      {u"SELECT - COUNT(*), 7 FROM N", "-4|7"},
      {u"SELECT COUNT(*) FROM N WHERE 1 = 0", "0"},
      {u"SELECT COUNT(*) FROM N, E", "0"},
      {u"SELECT COUNT(*) FROM N a, N b WHERE a.I = b.I", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    EXPECT_EQ(Rows(c.query), TRows{c.row});
  }
}

// COUNT(*) of a whole table is its record count, in a column named after the item.
TEST_F(SqlGroupedTest, CountOfWholeTableNamesItsColumn) {
  MakeIntTable("T", {"A"}, {{"1"}, {"2"}, {""}});
  const struct {
    const char16_t* query;
    const char* column;
    const char* value;
  } cases[] = {
      {u"SELECT COUNT(*) FROM T", "COUNT()", "3"},
      {u"SELECT COUNT(*) AS Many FROM T", "Many", "3"},
      {u"SELECT COUNT(A) FROM T", "COUNT(A)", "2"},
      {u"SELECT COUNT(DISTINCT A) FROM T", "COUNT(DISTINCT A)", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    TResult r = Run(c.query);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.columns, std::vector<std::string>{c.column});
    EXPECT_EQ(r.rows, TRows{c.value});
  }
}

// A negated column is a computed value: neither a result column nor an aggregate's argument
// copies the column's value as it is.
TEST_F(SqlGroupedTest, NegatedColumnsKeepTheirSign) {
  MakeIntTable("T", {"A"}, {{"1"}, {"5"}});
  const struct {
    const char16_t* query;
    TRows rows;
  } cases[] = {
      {u"SELECT - A FROM T ORDER BY 1", {"-5", "-1"}},
      {u"SELECT SUM(- A), MAX(- A), MIN(DISTINCT - A) FROM T", {"-6|-1|-5"}},
      {u"SELECT A, MAX(- A) FROM T GROUP BY A", {"1|-1", "5|-5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    EXPECT_EQ(Rows(c.query), c.rows);
  }
}

// MED, STD and LIST, each on its own values (the table T(V) of a case holds them).
TEST_F(SqlGroupedTest, MedianDeviationAndList) {
  const struct {
    const char16_t* type;
    std::vector<std::u16string> values;
    const char16_t* aggregate;
    const char* value;
  } cases[] = {
      {u"INTEGER", {u"3", u"1", u"2"}, u"MED(V)", "2"},
      {u"FLOAT", {u"4", u"1", u"3", u"2"}, u"MED(V)", "2.5"},
      {u"FLOAT", {u"7"}, u"MED(V)", "7"},
      {u"FLOAT", {u"7"}, u"STD(V)", "0"},
      {u"REAL", {u"2", u"4"}, u"STD(V)", "1.4142135623731"},
      {u"REAL", {u"2", u"4", u"NULL"}, u"STD(V) * STD(V)", "2"},
      // One entry per text without regard to case, in that order, trimmed.
      {u"VARCHAR(10)", {u"'b'", u"'A'", u"'a'", u"' c '"}, u"LIST(V)", "A, b, c"},
      {u"VARCHAR(10)", {u"'x' || CHR(13) || CHR(10) || 'y'", u"'z'"}, u"LIST(V)", "x\r\ny, z"},
      {u"VARCHAR(10)", {u"NULL"}, u"LIST(V)", ""},
      {u"VARCHAR(10)", {u"'b'", u"'b'", u"'a'"}, u"LIST(DISTINCT V)", "a, b"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::u16string table = u"T" + rtl::AnsiToWide(std::to_string(n++));
    SCOPED_TRACE(rtl::WideToAnsi(table + u": " + c.aggregate));
    Script(u"CREATE TABLE " + table + u" (V " + c.type + u")");
    for (const std::u16string& v : c.values)
      Script(u"INSERT INTO " + table + u" VALUES (" + v + u")");
    EXPECT_EQ(Rows(u"SELECT " + std::u16string(c.aggregate) + u" FROM " + table), TRows{c.value});
  }
}

// Groups over one table and over two: Null keys form one group, HAVING filters on
// aggregates and on grouped columns, ORDER BY and TOP apply to the groups, a second group
// starts from reset counters.
TEST_F(SqlGroupedTest, GroupsAndHaving) {
  MakeIntTable("T", {"A", "B", "C"},
               {{"1", "10", "1"},
                {"2", "20", "1"},
                {"1", "30", "2"},
                {"", "5", "2"},
                {"", "7", "2"},
                {"3", "", "1"},
                {"2", "20", "2"}});
  MakeIntTable("U", {"K", "W"}, {{"1", "100"}, {"2", "200"}, {"2", "201"}});
  const struct {
    const char16_t* query;
    TRows rows;  // in the cursor's order
  } cases[] = {
      {u"SELECT A, COUNT(*), SUM(B), MIN(B), MAX(B) FROM T GROUP BY A",
       {"(null)|2|12|5|7", "1|2|40|10|30", "2|2|40|20|20", "3|1|(null)|(null)|(null)"}},
      {u"SELECT A, C, COUNT(B) FROM T GROUP BY A, C",
       {"(null)|2|2", "1|1|1", "1|2|1", "2|1|1", "2|2|1", "3|1|0"}},
      {u"SELECT COUNT(*) FROM T GROUP BY C", {"3", "4"}},
      {u"SELECT A + 1, SUM(B) * 2 FROM T WHERE A IS NOT NULL GROUP BY A",
       {"2|80", "3|80", "4|(null)"}},
      {u"SELECT C, COUNT(DISTINCT B) FROM T GROUP BY C", {"1|2", "2|4"}},
      {u"SELECT A FROM T GROUP BY A HAVING COUNT(*) > 1", {"(null)", "1", "2"}},
      {u"SELECT A, SUM(B) FROM T GROUP BY A HAVING A > 1", {"2|40", "3|(null)"}},
      {u"SELECT A FROM T GROUP BY A HAVING SUM(B) = 40 AND A < 2", {"1"}},
      {u"SELECT A, MAX(B) FROM T GROUP BY A ORDER BY 2 DESC",
       {"3|(null)", "1|30", "2|20", "(null)|7"}},
      {u"SELECT TOP 2 A, COUNT(*) FROM T GROUP BY A ORDER BY A DESC", {"(null)|2", "3|1"}},
      {u"SELECT T.A, COUNT(*) FROM T WHERE A > 5 GROUP BY T.A", {}},
      {u"SELECT DISTINCT COUNT(*) FROM T GROUP BY A ORDER BY 1", {"1", "2"}},
      {u"SELECT K, SUM(W), COUNT(*) FROM T, U WHERE T.A = U.K GROUP BY K", {"1|200|2", "2|802|4"}},
      {u"SELECT x.A, y.A FROM T x, T y WHERE x.A = y.A - 1 GROUP BY x.A, y.A", {"1|2", "2|3"}},
      // Without GROUP BY, HAVING decides whether the one row is written.
      {u"SELECT COUNT(*), 1 FROM T HAVING COUNT(*) > 100", {}},
      {u"SELECT COUNT(*), 1 FROM T HAVING 1 = 0", {}},
      {u"SELECT SUM(B) FROM T HAVING MIN(B) = 5", {"92"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    EXPECT_EQ(Rows(c.query), c.rows);
  }
}

// The grouping table names its columns after the grouping columns' full names and the
// aggregates' texts: long ones are cut to fit the identifier length and still stay apart.
TEST_F(SqlGroupedTest, LongAggregatesAndGroupingNamesStillGroup) {
  MakeIntTable("T", {"A", "B"}, {{"1", "1"}, {"1", "2"}, {"2", "5"}});
  std::u16string thirty = u"B";
  for (int i = 1; i < 30; ++i) thirty += u" + B";
  EXPECT_EQ(Rows(u"SELECT A, SUM(" + thirty + u") FROM T GROUP BY A"), (TRows{"1|90", "2|150"}));
  // Two long aggregates alike in their first 128 characters.
  EXPECT_EQ(Rows(u"SELECT A, SUM(" + thirty + u" + 1), SUM(" + thirty + u" + 2) FROM T GROUP BY A"),
            (TRows{"1|92|94", "2|151|152"}));

  // Grouping columns whose full names (table and column) are longer than an identifier and
  // agree in their first 128 characters.
  const std::string table(100, 'L');
  const std::string column(40, 'C');
  Script(rtl::AnsiToWide("CREATE TABLE " + table + " (" + column + "1 INT, " + column +
                         "2 INT, V INT)"));
  Script(rtl::AnsiToWide("INSERT INTO " + table + " VALUES (1, 1, 10)"));
  Script(rtl::AnsiToWide("INSERT INTO " + table + " VALUES (1, 2, 20)"));
  Script(rtl::AnsiToWide("INSERT INTO " + table + " VALUES (1, 2, 30)"));
  const std::string c1 = table + "." + column + "1", c2 = table + "." + column + "2";
  EXPECT_EQ(Rows(rtl::AnsiToWide("SELECT " + c1 + ", " + c2 + ", SUM(V) FROM " + table +
                                 " GROUP BY " + c1 + ", " + c2)),
            (TRows{"1|1|10", "1|2|50"}));
}

// Groups come in the grouping column's order: by the bytes of the texts, or by the locale
// of the collation the GROUP BY column names.
TEST_F(SqlGroupedTest, GroupByCollation) {
  Script(u"CREATE TABLE L (S VARCHAR(10))");
  Script(u"INSERT INTO L VALUES ('b'), ('B'), ('a'), ('A'), ('b')");
  EXPECT_EQ(Rows(u"SELECT S, COUNT(*) FROM L GROUP BY S"), (TRows{"A|1", "B|1", "a|1", "b|2"}));
  EXPECT_EQ(Rows(u"SELECT S, COUNT(*) FROM L GROUP BY S LOCALE 1033"),
            (TRows{"a|1", "A|1", "b|2", "B|1"}));
  EXPECT_NE(
      Failure(u"SELECT S FROM L GROUP BY S COLLATE 'nowhere'").find("Unknown collation:nowhere"),
      std::string::npos);
}

// Rows asked for in grouping order from one table: where an index of the table gives that
// order (led by the grouping columns, comparing as the grouping does, holding every row) the
// grouping table is not sorted again. Either way the groups and their order are those of the
// sorted grouping table: each case's table T<n> has the case's index, U the same rows without.
TEST_F(SqlGroupedTest, GroupsReadInAnIndexOrderAreTheSortedGroups) {
  const std::u16string rows =
      u"(1, 1, 10, 'b'), (2, 2, 20, 'B'), (3, NULL, 10, 'a'), (4, 1, 20, 'A'), "
      u"(5, 3, NULL, 'b'), (6, 2, 10, NULL), (7, NULL, 10, 'a'), (8, 1, 10, 'B'), "
      u"(9, 3, 20, 'b'), (10, 2, 20, 'a')";
  auto make = [&](const std::u16string& table) {
    Script(u"CREATE TABLE " + table + u" (ID INTEGER, A INTEGER, B INTEGER, S VARCHAR(10))");
    Script(u"INSERT INTO " + table + u" VALUES " + rows);
  };
  make(u"U");
  const struct {
    const char16_t* index;  // the column list of the index on T<n>
    const char16_t* query;  // "@" stands for the table
    bool fromIndex;         // the index gives the grouping order
  } cases[] = {
      {u"A", u"SELECT A, COUNT(*), SUM(B) FROM @ GROUP BY A", true},
      {u"A", u"SELECT A AS X, SUM(B), MIN(S) FROM @ GROUP BY A", true},
      {u"A", u"SELECT SUM(B) FROM @ GROUP BY A HAVING COUNT(*) > 1 ORDER BY 1", true},
      {u"A", u"SELECT A, MAX(ID) FROM @ WHERE A > 1 GROUP BY A", true},
      {u"A", u"SELECT A, MAX(ID) FROM @ WHERE ID > 100 GROUP BY A", true},
      {u"A, B", u"SELECT A, B, SUM(ID) FROM @ GROUP BY A, B", true},
      {u"A, B", u"SELECT A, SUM(B) FROM @ GROUP BY A", true},
      {u"S", u"SELECT S, COUNT(*), SUM(A) FROM @ GROUP BY S", true},
      {u"S LOCALE 1033", u"SELECT S, COUNT(*) FROM @ GROUP BY S LOCALE 1033", true},
      // Other orders, or an index that leaves rows out: the grouping table is sorted. (A
      // descending index read backwards would give the Null group last.)
      {u"A DESC", u"SELECT A, SUM(ID) FROM @ GROUP BY A", false},
      {u"A NULLS LAST", u"SELECT A, SUM(ID) FROM @ GROUP BY A", false},
      {u"A NO NULLS", u"SELECT A, COUNT(*), SUM(ID) FROM @ GROUP BY A", false},
      {u"B, A", u"SELECT A, B, MIN(ID) FROM @ GROUP BY A, B", false},
      {u"B", u"SELECT A, SUM(B) FROM @ WHERE B = 10 GROUP BY A", false},
      {u"S IGNORE CASE", u"SELECT S, COUNT(*) FROM @ GROUP BY S", false},
      {u"S LOCALE 1033", u"SELECT S, COUNT(*) FROM @ GROUP BY S", false},
      {u"S", u"SELECT S, COUNT(*) FROM @ GROUP BY S LOCALE 1033", false},
  };
  int made = 0;
  for (const auto& c : cases) {
    const std::u16string table = u"T" + rtl::AnsiToWide(std::to_string(++made));
    auto over = [&](const std::u16string& name) {
      std::u16string text;
      for (const char16_t* p = c.query; *p; ++p) text += *p == u'@' ? name : std::u16string(1, *p);
      return text;
    };
    SCOPED_TRACE(rtl::WideToAnsi(std::u16string(c.index) + u": " + over(table)));
    make(table);
    Script(u"CREATE INDEX I ON " + table + u" (" + c.index + u")");
    const TResult indexed = Run(u"#L + #V +\n" + over(table));
    ASSERT_EQ(indexed.code, 0) << indexed.message;
    EXPECT_EQ(indexed.rows, Rows(over(u"U")));
    EXPECT_EQ(sqltest::HasLogLine(indexed.log, "Intermediate result already sorted"), c.fromIndex);
  }
}

// Result columns computed from more than aggregates and literals (a product, a CAST, a nested
// query) hold their integers as 64-bit ones; the values are those of the columns computed from
// aggregates alone, and HAVING decides on the one row either way.
TEST_F(SqlGroupedTest, ColumnsComputedBeyondAggregates) {
  Script(u"CREATE TABLE S (V SMALLINT, I INTEGER)");
  Script(u"INSERT INTO S VALUES (30000, 2000000000), (20000, 1500000000), (NULL, NULL)");
  const struct {
    const char16_t* query;
    TRows rows;
  } cases[] = {
      {u"SELECT MAX(V) + MIN(V), MAX(I) + MAX(I) FROM S", {"50000|4000000000"}},
      {u"SELECT MAX(V) * 1000, MAX(I) * 2, 1 FROM S", {"30000000|4000000000|1"}},
      {u"SELECT CAST(MAX(I) AS INTEGER) + 1, SUM(V) * 3 FROM S", {"2000000001|150000"}},
      {u"SELECT (SELECT COUNT(*) FROM S), COUNT(I) FROM S WHERE V < 25000", {"3|1"}},
      {u"SELECT COUNT(*) * 2, 1 FROM S WHERE V > 90000", {"0|1"}},
      {u"SELECT MAX(V) * 2, MIN(I) FROM S WHERE V > 90000", {"(null)|(null)"}},
      // HAVING False: no row, on either path.
      {u"SELECT COUNT(*), 1 FROM S HAVING 1 = 0", {}},
      {u"SELECT COUNT(*) * 2, 1 FROM S HAVING 1 = 0", {}},
      {u"SELECT MAX(I) * 2 FROM S HAVING MAX(V) < 100", {}},
      {u"SELECT MAX(I) * 2 FROM S HAVING MAX(V) > 100", {"4000000000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    EXPECT_EQ(Rows(c.query), c.rows);
  }
}

// Aggregate and grouped queries nested in others: computed again for each outer row when
// correlated.
TEST_F(SqlGroupedTest, NestedAggregateQueries) {
  MakeIntTable("T", {"A", "B"}, {{"1", "10"}, {"2", "20"}, {"1", "30"}, {"3", "5"}});
  const struct {
    const char16_t* query;
    TRows rows;
  } cases[] = {
      {u"SELECT A FROM T WHERE B = (SELECT MAX(B) FROM T)", {"1"}},
      {u"SELECT A, (SELECT COUNT(*) FROM T x WHERE x.B < T.B) FROM T ORDER BY B",
       {"3|0", "1|1", "2|2", "1|3"}},
      {u"SELECT B FROM T WHERE A IN (SELECT A FROM T GROUP BY A HAVING COUNT(*) > 1) ORDER BY B",
       {"10", "30"}},
      {u"SELECT A FROM T WHERE B > (SELECT AVG(B) FROM T x WHERE x.A = T.A) ORDER BY A", {"1"}},
      // A nested query of a grouped one reads the group's value of a grouping column.
      {u"SELECT A, (SELECT SUM(B) FROM T x WHERE x.A = T.A) FROM T GROUP BY A ORDER BY A",
       {"1|40", "2|20", "3|5"}},
      {u"SELECT A, COUNT(*) FROM T GROUP BY A HAVING EXISTS (SELECT * FROM T x WHERE x.A = T.A "
       u"AND x.B > 15) ORDER BY A",
       {"1|2", "2|1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    EXPECT_EQ(Rows(c.query), c.rows);
  }
}

// A nested query evaluated per group (in the selection list, HAVING or ORDER BY) reads only
// the grouping columns of the grouped query around it: no one row of the group stands behind
// any other column. Nested queries in WHERE run per source row and read every column.
TEST_F(SqlGroupedTest, NestedQueriesReadOnlyGroupingColumnsPerGroup) {
  MakeIntTable("T", {"A", "B"}, {{"1", "10"}, {"2", "20"}, {"1", "30"}, {"3", "5"}});
  MakeIntTable("U", {"K"}, {{"5"}, {"10"}, {"30"}});
  const std::string refused = "Correlated column referenced must appear in the grouping list:";
  const struct {
    const char16_t* query;
    std::string message;  // empty when the query runs
    TRows rows;
  } cases[] = {
      {u"SELECT A, (SELECT COUNT(*) FROM T x WHERE x.B < T.B) FROM T GROUP BY A",
       refused + "T.B  at line 1, pos 51",
       {}},
      // An unqualified name is reported with the table that holds it.
      {u"SELECT A, (SELECT COUNT(*) FROM U WHERE K < B) FROM T GROUP BY A",
       refused + "T.B  at line 1, pos 45",
       {}},
      {u"SELECT x.A, (SELECT COUNT(*) FROM U WHERE K > x.B) FROM T x GROUP BY x.A",
       refused + "x.B",
       {}},
      // Inside an aggregate of the nested query the column is still not a grouping one.
      {u"SELECT A, (SELECT SUM(T.B) FROM U WHERE K = 5) FROM T GROUP BY A", refused + "T.B", {}},
      {u"SELECT A FROM T GROUP BY A HAVING EXISTS (SELECT * FROM U WHERE U.K = T.B)",
       refused + "T.B",
       {}},
      {u"SELECT A, (SELECT MAX(K) FROM U WHERE K IN (SELECT K FROM U WHERE K > T.B)) FROM T "
       u"GROUP BY A",
       refused + "T.B",
       {}},
      // Grouping columns, qualified or not.
      {u"SELECT A, (SELECT COUNT(*) FROM U WHERE K > T.A * 4) FROM T GROUP BY A ORDER BY A",
       "",
       {"1|3", "2|2", "3|1"}},
      {u"SELECT x.A, (SELECT COUNT(*) FROM U WHERE K > x.A * 4) FROM T x GROUP BY A ORDER BY A",
       "",
       {"1|3", "2|2", "3|1"}},
      {u"SELECT A, COUNT(*) FROM T GROUP BY A HAVING EXISTS (SELECT * FROM U WHERE K = A * 10) "
       u"ORDER BY A",
       "",
       {"1|2", "3|1"}},
      // WHERE is computed before the groups are.
      {u"SELECT A, COUNT(*) FROM T WHERE EXISTS (SELECT * FROM U WHERE U.K = T.B) GROUP BY A "
       u"ORDER BY A",
       "",
       {"1|2", "3|1"}},
      {u"SELECT A, COUNT(*) FROM T WHERE B IN (SELECT K FROM U WHERE K >= B) GROUP BY A "
       u"ORDER BY A",
       "",
       {"1|2", "3|1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    if (c.message.empty()) {
      EXPECT_EQ(Rows(c.query), c.rows);
    } else {
      const std::string message = Failure(c.query);
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
  }
}

// Bad queries get their message before a row is read.
TEST_F(SqlGroupedTest, Messages) {
  MakeIntTable("T", {"A", "B"}, {{"1", "2"}});
  Script(u"CREATE TABLE L (K INTEGER, S VARCHAR(10), P BLOB)");
  Script(u"INSERT INTO L (K, S) VALUES (1, 'x')");
  const struct {
    const char16_t* query;
    const char* message;
  } cases[] = {
      {u"SELECT A, B FROM T GROUP BY A",
       "The column reference \"B\" must either appear in the grouping list or in an aggregate "
       "expression"},
      {u"SELECT A, COUNT(*) FROM T GROUP BY A, B, A", "Duplicate Group by item: A"},
      {u"SELECT K, SUM(S) FROM L GROUP BY K",
       "The SUM aggregate function requires a numeric expression as its argument."},
      {u"SELECT COUNT(*) FROM T GROUP BY X.A",
       "Grouping field \"X.A\" references a table that is not valid in this context."},
      {u"SELECT COUNT(*) FROM T GROUP BY Nope", "Nope"},
      {u"SELECT COUNT(*) FROM T, L GROUP BY P",
       "Not all columns specified in GROUP BY clause are sortable"},
      // Refused also where no row would be read.
      {u"SELECT COUNT(DISTINCT P) FROM L WHERE K > 5",
       "The column P has a data type (BINARY LARGE OBJECT), which is not supported in "
       "DISTINCT operations"},
      {u"SELECT COUNT(DISTINCT COALESCE(P, P)) FROM L",
       "The expression \"COALESCE( P,  P)\" has a data type (BINARY LARGE OBJECT)"},
      {u"SELECT COUNT(DISTINCT P) FROM L",
       "The column P has a data type (BINARY LARGE OBJECT), which is not supported in "
       "DISTINCT operations"},
      {u"SELECT K, COUNT(DISTINCT P) FROM L GROUP BY K",
       "The column P has a data type (BINARY LARGE OBJECT), which is not supported in "
       "DISTINCT operations"},
      {u"SELECT LIST(K) FROM L",
       "The LIST aggregate function expects an argument of character "
       "type"},
      {u"SELECT A, COUNT(*) FROM T", "Column references must either be in aggregate functions"},
      {u"SELECT SUM(COUNT(*)) FROM T", "Aggregate functions may not be nested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    const std::string message = Failure(c.query);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

}  // namespace
