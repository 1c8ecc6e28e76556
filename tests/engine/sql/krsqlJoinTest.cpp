// Joined tables run through the engine: every join kind over matching, unmatched and Null
// keys (with and without indices on the keys), the names of the result columns and the
// refusals, and joined tables as derived tables, set operands, sub-queries and statements.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using kr::TkrAbstractCursor;
using kr::TkrAbstractStatement;
using sqltest::TRows;

// a and b share the key k: 1 matches, 2 and 3 have no partner, Nulls match nothing. ai and
// bi hold the same rows with an index on k, so that the row builder reaches one table through
// the other.
class SqlJoinTest : public sqltest::TSqlEngineFixture {
 protected:
  void SetUp() override {
    TSqlEngineFixture::SetUp();
    const std::vector<std::vector<std::string>> aRows = {{"1", "10"}, {"2", "20"}, {"", "30"}};
    const std::vector<std::vector<std::string>> bRows = {{"1", "100"}, {"3", "300"}, {"", "400"}};
    MakeIntTable("a", {"k", "x"}, aRows);
    MakeIntTable("b", {"k", "y"}, bRows);
    MakeIntTable("ai", {"k", "x"}, aRows, {{"ak", {0}}});
    MakeIntTable("bi", {"k", "y"}, bRows, {{"bk", {0}}});
    MakeIntTable("c", {"k", "x", "z"}, {{"1", "11", "7"}, {"3", "33", "8"}});
  }

  // Query with "@a" and "@b" replaced by the table names.
  static std::u16string With(std::u16string query, const std::u16string& a,
                             const std::u16string& b) {
    for (size_t at; (at = query.find(u"@a")) != std::u16string::npos;) query.replace(at, 2, a);
    for (size_t at; (at = query.find(u"@b")) != std::u16string::npos;) query.replace(at, 2, b);
    return query;
  }

  TRows RunPrepared(TkrAbstractStatement* statement) {
    TkrAbstractCursor* cursor = nullptr;
    rtl::TMemoryStream reply;
    TResult result;
    EXPECT_EQ(statement->Execute(cursor, 0, &reply), 0);
    if (cursor) {
      ReadCursor(cursor, result);
      cursor->Free();
    }
    return Sorted(result.rows);
  }
};

TEST_F(SqlJoinTest, EveryKindOverMatchingUnmatchedAndNullKeys) {
  struct TCase {
    std::u16string query;  // "@a" and "@b" stand for the tables
    TRows rows;            // sorted
  };
  const TRows cross = {"(null)|30|(null)|400", "(null)|30|1|100", "(null)|30|3|300",
                       "1|10|(null)|400",      "1|10|1|100",      "1|10|3|300",
                       "2|20|(null)|400",      "2|20|1|100",      "2|20|3|300"};
  const TCase cases[] = {
      {u"SELECT * FROM @a CROSS JOIN @b", cross},
      {u"SELECT * FROM @a JOIN @b ON @a.k = @b.k", {"1|10|1|100"}},
      {u"SELECT * FROM @a INNER JOIN @b ON @a.k = @b.k", {"1|10|1|100"}},
      {u"SELECT * FROM @a LEFT JOIN @b ON @a.k = @b.k",
       {"(null)|30|(null)|(null)", "1|10|1|100", "2|20|(null)|(null)"}},
      {u"SELECT * FROM @a RIGHT OUTER JOIN @b ON @a.k = @b.k",
       {"(null)|(null)|(null)|400", "(null)|(null)|3|300", "1|10|1|100"}},
      {u"SELECT * FROM @a FULL JOIN @b ON @a.k = @b.k",
       {"(null)|(null)|(null)|400", "(null)|(null)|3|300", "(null)|30|(null)|(null)", "1|10|1|100",
        "2|20|(null)|(null)"}},
      // USING and NATURAL merge k: the left value, the right one where only it is there.
      {u"SELECT * FROM @a JOIN @b USING (k)", {"1|10|100"}},
      {u"SELECT * FROM @a LEFT JOIN @b USING (k)", {"(null)|30|(null)", "1|10|100", "2|20|(null)"}},
      {u"SELECT * FROM @a RIGHT JOIN @b USING (k)",
       {"(null)|(null)|400", "1|10|100", "3|(null)|300"}},
      {u"SELECT * FROM @a FULL JOIN @b USING (k)",
       {"(null)|(null)|400", "(null)|30|(null)", "1|10|100", "2|20|(null)", "3|(null)|300"}},
      {u"SELECT * FROM @a NATURAL JOIN @b", {"1|10|100"}},
      {u"SELECT * FROM @a NATURAL LEFT JOIN @b", {"(null)|30|(null)", "1|10|100", "2|20|(null)"}},
      {u"SELECT * FROM @a NATURAL RIGHT JOIN @b",
       {"(null)|(null)|400", "1|10|100", "3|(null)|300"}},
      {u"SELECT * FROM @a NATURAL FULL JOIN @b",
       {"(null)|(null)|400", "(null)|30|(null)", "1|10|100", "2|20|(null)", "3|(null)|300"}},
      // @a condition on the optional side decides the match, not the preserved rows.
      {u"SELECT @a.x, @b.y FROM @a LEFT JOIN @b ON @a.k = @b.k AND @b.y > 100",
       {"10|(null)", "20|(null)", "30|(null)"}},
      {u"SELECT @a.x, @b.y FROM @a LEFT JOIN @b ON 1 = 0", {"10|(null)", "20|(null)", "30|(null)"}},
      {u"SELECT @a.x, @b.y FROM @a RIGHT JOIN @b ON @a.k = @b.k AND @a.x > 10",
       {"(null)|100", "(null)|300", "(null)|400"}},
      // WHERE sees the Null-extended rows: IS NULL keeps exactly the unmatched ones.
      {u"SELECT @a.x FROM @a LEFT JOIN @b ON @a.k = @b.k WHERE @b.y IS NULL", {"20", "30"}},
      {u"SELECT @b.y FROM @a RIGHT JOIN @b ON @a.k = @b.k WHERE @a.x IS NULL", {"300", "400"}},
      {u"SELECT @a.x FROM @a LEFT JOIN @b ON @a.k = @b.k WHERE @b.y = 100", {"10"}},
      {u"SELECT COUNT(*), COUNT(@b.k) FROM @a FULL JOIN @b ON @a.k = @b.k", {"5|2"}},
  };
  const std::u16string pairs[][2] = {{u"a", u"b"}, {u"ai", u"bi"}, {u"a", u"bi"}, {u"ai", u"b"}};
  for (const auto& pair : pairs)
    for (const TCase& c : cases) {
      const std::u16string query = With(c.query, pair[0], pair[1]);
      SCOPED_TRACE(rtl::WideToAnsi(query));
      EXPECT_EQ(SortedRows(query), c.rows);
    }
}

TEST_F(SqlJoinTest, ResultColumnsAreNamedAfterTheirOperands) {
  struct TCase {
    std::u16string query;
    std::vector<std::string> columns;
  };
  const TCase cases[] = {
      // A joined table run as a statement shows its own result table: a right column whose
      // name the left side has is renamed after the right table, then numbered.
      {u"a CROSS JOIN b", {"k", "x", "b.k", "y"}},
      {u"a CROSS JOIN b CROSS JOIN b AS b2", {"k", "x", "b.k", "y", "b.k_2", "b.y"}},
      // After USING the merged column comes first, a clash of plain columns gets "_2".
      {u"a LEFT JOIN c USING (k)", {"k", "x", "x_2", "z"}},
      {u"a NATURAL JOIN c", {"k", "x", "z"}},
      // A NATURAL join without a common column joins every pair.
      {u"b NATURAL JOIN (SELECT z FROM c) AS d", {"k", "y", "z"}},
      // A query over a joined table: the wildcard lists each operand's columns (merged ones
      // once), the query numbers the repeated names.
      {u"SELECT * FROM a JOIN b ON a.k = b.k", {"k", "x", "k_2", "y"}},
      {u"SELECT * FROM a JOIN c USING (k)", {"k", "x", "x_2", "z"}},
      {u"SELECT b.*, a.* FROM a JOIN b ON a.k = b.k", {"k", "y", "k_2", "x"}},
      {u"SELECT c.* FROM a JOIN c USING (k)", {"x", "z"}},
      {u"SELECT * FROM a JOIN b ON a.k = b.k JOIN c ON c.k = b.k",
       {"k", "x", "k_2", "y", "k_3", "x_2", "z"}},
      {u"SELECT * FROM a JOIN b USING (k) JOIN c USING (k)", {"k", "x", "y", "x_2", "z"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    TResult r = Run(c.query);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.columns, c.columns);
  }
  // The rows behind the names of the three-way joins.
  EXPECT_EQ(Rows(u"SELECT * FROM a JOIN b ON a.k = b.k JOIN c ON c.k = b.k"),
            (TRows{"1|10|1|100|1|11|7"}));
  EXPECT_EQ(SortedRows(u"SELECT * FROM b LEFT JOIN c USING (k) JOIN a USING (k)"),
            (TRows{"1|100|11|7|10"}));
  // NATURAL compares every common column: a and c share k and x, b and c only k.
  EXPECT_EQ(SortedRows(u"a NATURAL JOIN c"), TRows{});
  EXPECT_EQ(SortedRows(u"b NATURAL JOIN c"), (TRows{"1|100|11|7", "3|300|33|8"}));
}

// Names the join makes from long table and column names stay within the column name length
// and apart from each other; the rows come through under them.
TEST_F(SqlJoinTest, LongNamesAreCutToTheColumnNameLength) {
  const std::string table(100, 'T');
  const std::string column(120, 'C');
  Ok(rtl::AnsiToWide("CREATE TABLE " + table + " (" + column + " INT, k INT); CREATE TABLE " +
                     table + "2 (" + column + " INT, k INT); INSERT INTO " + table +
                     " VALUES (5, 1); INSERT INTO " + table + "2 VALUES (6, 1)"));
  for (const std::string query :
       {table + " CROSS JOIN " + table + "2",
        table + " JOIN " + table + "2 ON " + table + ".k = " + table + "2.k",
        "SELECT * FROM " + table + " JOIN " + table + "2 USING (k)",
        table + " AS x CROSS JOIN " + table + "2 CROSS JOIN " + table + " AS " +
            std::string(90, 'Y')}) {
    SCOPED_TRACE(query);
    TResult r = Run(rtl::AnsiToWide(query));
    ASSERT_EQ(r.code, 0) << r.message;
    for (const std::string& name : r.columns) EXPECT_LE(name.size(), 128u) << name;
    std::vector<std::string> names = r.columns;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    ASSERT_FALSE(r.rows.empty());
    EXPECT_EQ(r.rows[0].substr(0, 2), "5|");
  }
}

TEST_F(SqlJoinTest, NamesThatAreAmbiguousOrMisplacedAreRefused) {
  struct TCase {
    std::u16string query;
    std::string message;  // a part of the failure's text; empty: the query runs
  };
  const TCase cases[] = {
      {u"SELECT * FROM a JOIN b", "ON or USING clause expected"},
      {u"SELECT * FROM a NATURAL JOIN b ON a.k = b.k", "ON clause on natural joins not allowed"},
      {u"SELECT * FROM a NATURAL JOIN b USING (k)", "USING clause on natural joins not allowed"},
      {u"SELECT * FROM a JOIN a ON a.k = a.k", "Ambiguous table reference:a at line 2, pos 22"},
      {u"SELECT * FROM a JOIN a AS a2 ON a.k = a2.k", ""},
      {u"SELECT * FROM a AS t JOIN b AS t ON t.k = t.k", "Ambiguous table reference:t"},
      // A column of both operands needs its qualifier unless NATURAL or USING merged it.
      {u"SELECT k FROM a JOIN b ON a.k = b.k", "Ambiguous column reference:\"k\""},
      {u"SELECT x FROM a JOIN b ON k = 1", "Ambiguous column reference: Field \"k\""},
      {u"SELECT k FROM a JOIN b USING (k)", ""},
      {u"SELECT k FROM a NATURAL JOIN b", ""},
      {u"SELECT a.k FROM a JOIN b USING (k)",
       "Qualified selection reference of field used in using clause is not allowed (a.k)!"},
      {u"SELECT * FROM a JOIN b USING (y)", "Unknown column: a.y"},
      {u"SELECT * FROM a JOIN b USING (x)", "Unknown column: b.x"},
      {u"SELECT q.x FROM a JOIN b ON a.k = b.k", "\"q\".\"x\""},
      {u"SELECT * FROM a JOIN b ON a.k = b.q", "\"b\".\"q\""},
      {u"SELECT * FROM a JOIN b ON a.k", "must be an expression of Boolean type"},
      {u"SELECT * FROM a JOIN c ON a.k = c.k", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    // The join's own messages come from its binding; simplified first, an inner join with
    // ON is read as two FROM items and a WHERE, and refused by the query's binding instead.
    TResult r = Run(u"#S -\n" + c.query);
    TResult simplified = Run(c.query);
    if (c.message.empty()) {
      EXPECT_EQ(r.code, 0) << r.message;
      EXPECT_EQ(simplified.code, 0) << simplified.message;
    } else {
      EXPECT_NE(r.code, 0);
      EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
      EXPECT_NE(simplified.code, 0) << "accepted once simplified";
    }
  }
  // A join without ON or USING is refused whether simplified or not.
  EXPECT_NE(Run(u"SELECT * FROM a JOIN b").message.find("ON or USING clause expected"),
            std::string::npos);
}

TEST_F(SqlJoinTest, JoinedTablesServeWhereverATableDoes) {
  struct TCase {
    std::u16string query;
    TRows rows;  // sorted
  };
  const TCase cases[] = {
      {u"SELECT d.x FROM (SELECT a.x FROM a JOIN b ON a.k = b.k) AS d", {"10"}},
      {u"SELECT a.x, d.y FROM a LEFT JOIN (SELECT k, y FROM b WHERE y > 100) AS d ON a.k = d.k",
       {"10|(null)", "20|(null)", "30|(null)"}},
      {u"SELECT a.x, c.z FROM a JOIN b ON a.k = b.k, c WHERE c.z > 7", {"10|8"}},
      {u"SELECT a.k FROM a JOIN b ON a.k = b.k UNION SELECT k FROM c", {"1", "3"}},
      {u"a JOIN b USING (k) UNION SELECT k, x, z FROM c", {"1|10|100", "1|11|7", "3|33|8"}},
      {u"SELECT x FROM a WHERE k IN (SELECT b.k FROM b JOIN c ON b.k = c.k)", {"10"}},
      // Correlated: the joined table is computed again for every row of a.
      {u"SELECT x FROM a WHERE EXISTS (SELECT * FROM b JOIN c ON b.k = c.k AND c.x = a.x + 1)",
       {"10"}},
      {u"SELECT x FROM a WHERE EXISTS (SELECT * FROM b JOIN c ON b.k = c.k WHERE c.k = a.k)",
       {"10"}},
      {u"SELECT a.x, COUNT(b.y) FROM a LEFT JOIN b ON a.k = b.k GROUP BY a.x",
       {"10|1", "20|0", "30|0"}},
      {u"SELECT DISTINCT b.k FROM a CROSS JOIN b WHERE b.k IS NOT NULL", {"1", "3"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    EXPECT_EQ(SortedRows(c.query), c.rows);
  }
  // ORDER BY names operand columns; descending order puts the Nulls first.
  EXPECT_EQ(Rows(u"SELECT a.x, b.y FROM a FULL JOIN b ON a.k = b.k ORDER BY b.y DESC, a.x"),
            (TRows{"20|(null)", "30|(null)", "(null)|400", "(null)|300", "10|100"}));
}

// A prepared statement run again joins the tables as they are then.
TEST_F(SqlJoinTest, RepeatedExecutionJoinsTheTablesAnew) {
  const std::u16string queries[] = {
      u"SELECT a.x, b.y FROM a JOIN b ON a.k = b.k",
      u"SELECT x FROM a WHERE k IN (SELECT k FROM a JOIN b USING (k))", u"a JOIN b USING (k)"};
  const TRows before[] = {{"10|100"}, {"10"}, {"1|10|100"}};
  const TRows after[] = {{"10|100", "20|200"}, {"10", "20"}, {"1|10|100", "2|20|200"}};
  std::vector<TkrAbstractStatement*> statements;
  for (const std::u16string& query : queries) {
    TkrAbstractStatement* statement = nullptr;
    ASSERT_EQ(database->StatementAlloc(statement, 0), 0);
    statements.push_back(statement);
    rtl::TMemoryStream errors;
    ASSERT_EQ(statement->Prepare(0, query, &errors), 0) << rtl::WideToAnsi(query);
  }
  for (size_t i = 0; i < statements.size(); ++i)
    EXPECT_EQ(RunPrepared(statements[i]), before[i]) << rtl::WideToAnsi(queries[i]);
  Ok(u"INSERT INTO b VALUES (2, 200)");
  for (size_t i = 0; i < statements.size(); ++i)
    EXPECT_EQ(RunPrepared(statements[i]), after[i]) << rtl::WideToAnsi(queries[i]);
  for (TkrAbstractStatement* statement : statements) statement->Free();
}

}  // namespace
