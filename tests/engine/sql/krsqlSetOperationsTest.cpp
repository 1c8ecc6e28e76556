// UNION, EXCEPT and INTERSECT run through the engine: as statements, as derived tables and
// under UNIQUE, with their duplicate rules, Null matching, precedence and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using sqltest::TRows;

class SqlSetOperationsTest : public sqltest::TSqlEngineFixture {
 protected:
  void SetUp() override {
    TSqlEngineFixture::SetUp();
    MakeIntTable("a", {"x"}, {{"1"}, {"1"}, {"2"}});
    MakeIntTable("b", {"x"}, {{"2"}, {"3"}});
    MakeIntTable("c", {"x"}, {{"1"}, {"1"}, {"2"}, {"3"}});
    MakeIntTable("one", {"x"}, {{"1"}});
    MakeIntTable("twos", {"x"}, {{"2"}, {"2"}});
    MakeIntTable("three", {"x"}, {{"3"}});
    MakeIntTable("ones", {"x"}, {{"1"}, {"1"}, {"1"}});
    MakeIntTable("n1", {"x", "y"}, {{"1", ""}, {"", ""}, {"2", "3"}});
    MakeIntTable("n2", {"x", "y"}, {{"1", ""}, {"", ""}});
  }
};

TEST_F(SqlSetOperationsTest, DuplicatesNullsAndPrecedence) {
  struct TCase {
    std::u16string query;
    TRows rows;  // sorted
  };
  const TCase cases[] = {
      {u"SELECT x FROM a UNION SELECT x FROM b", {"1", "2", "3"}},
      {u"SELECT x FROM a UNION ALL SELECT x FROM b", {"1", "1", "2", "2", "3"}},
      // The UNION without ALL makes the whole result so far duplicate-free.
      {u"SELECT x FROM a UNION ALL SELECT x FROM b UNION SELECT x FROM three", {"1", "2", "3"}},
      {u"SELECT x FROM c EXCEPT SELECT x FROM one", {"2", "3"}},
      {u"SELECT x FROM c EXCEPT ALL SELECT x FROM one", {"1", "2", "3"}},
      // EXCEPT keeps the duplicates of rows it does not remove.
      {u"SELECT x FROM twos EXCEPT SELECT x FROM three", {"2", "2"}},
      {u"SELECT x FROM a EXCEPT SELECT x FROM c", {}},
      // EXCEPT ALL takes one row of the right for each row it removes, however many are left.
      {u"SELECT x FROM c EXCEPT ALL SELECT x FROM ones", {"2", "3"}},
      {u"SELECT x FROM ones EXCEPT ALL SELECT x FROM a", {"1"}},
      // EXCEPT after EXCEPT, and after a UNION ALL that left duplicates.
      {u"SELECT x FROM c EXCEPT SELECT x FROM one EXCEPT SELECT x FROM three", {"2"}},
      {u"SELECT x FROM a UNION ALL SELECT x FROM b EXCEPT ALL SELECT x FROM twos", {"1", "1", "3"}},
      {u"SELECT x FROM a INTERSECT ALL SELECT x FROM ones", {"1", "1"}},
      {u"SELECT x FROM a INTERSECT SELECT x FROM ones", {"1"}},
      {u"SELECT x FROM a INTERSECT SELECT x FROM three", {}},
      // INTERSECT binds more tightly: {1} UNION ({2, 3} INTERSECT {3}).
      {u"SELECT x FROM one UNION SELECT x FROM b INTERSECT SELECT x FROM three", {"1", "3"}},
      {u"(SELECT x FROM one UNION SELECT x FROM b) EXCEPT SELECT x FROM three", {"1", "2"}},
      // Rows with Nulls in the same columns match each other.
      {u"SELECT x, y FROM n1 EXCEPT SELECT x, y FROM n2", {"2|3"}},
      {u"SELECT x, y FROM n2 EXCEPT ALL SELECT x, y FROM n1", {}},
      {u"SELECT x, y FROM n2 UNION ALL SELECT x, y FROM n2 EXCEPT ALL SELECT x, y FROM n1",
       {"(null)|(null)", "1|(null)"}},
      {u"SELECT x, y FROM n1 INTERSECT SELECT x, y FROM n2", {"(null)|(null)", "1|(null)"}},
      {u"SELECT x, y FROM n1 UNION SELECT x, y FROM n2", {"(null)|(null)", "1|(null)", "2|3"}},
      // A set operation as a derived table and as the operand of UNIQUE.
      {u"SELECT u.x FROM (SELECT x FROM a UNION SELECT x FROM b) AS u WHERE u.x > 1", {"2", "3"}},
      {u"SELECT x FROM three WHERE UNIQUE (SELECT x FROM a UNION SELECT x FROM b)", {"3"}},
      {u"SELECT x FROM three WHERE UNIQUE (SELECT x FROM a UNION ALL SELECT x FROM b)", {}},
      // A correlated operand: the set operation is evaluated again for every outer row.
      {u"SELECT x FROM c WHERE UNIQUE (SELECT x FROM a WHERE a.x = c.x UNION ALL "
       u"SELECT x FROM b WHERE b.x = c.x)",
       {"3"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    EXPECT_EQ(SortedRows(c.query), c.rows);
  }
}

// Many distinct rows, each several times on both sides (g: 0..49 four times each, h: 0..69
// twice each, in interleaved order), so that matching finds every group among many.
TEST_F(SqlSetOperationsTest, RepeatedRowsAmongManyGroups) {
  std::vector<std::vector<std::string>> g, h;
  for (int i = 0; i < 200; ++i) g.push_back({std::to_string(i % 50), std::to_string(i % 50 % 3)});
  for (int i = 0; i < 140; ++i) h.push_back({std::to_string(i % 70), std::to_string(i % 70 % 3)});
  MakeIntTable("g", {"x", "y"}, g);
  MakeIntTable("h", {"x", "y"}, h);
  // The rows of values From..To - 1, each Times times, sorted as the results are.
  const auto rows = [](int from, int to, int times) {
    TRows r;
    for (int v = from; v < to; ++v)
      for (int t = 0; t < times; ++t) r.push_back(std::to_string(v) + "|" + std::to_string(v % 3));
    std::sort(r.begin(), r.end());
    return r;
  };
  struct TCase {
    std::u16string query;
    TRows rows;  // sorted
  };
  const TCase cases[] = {
      {u"SELECT x, y FROM g EXCEPT ALL SELECT x, y FROM h", rows(0, 50, 2)},
      {u"SELECT x, y FROM g EXCEPT SELECT x, y FROM h", {}},
      {u"SELECT x, y FROM h EXCEPT SELECT x, y FROM g", rows(50, 70, 2)},
      {u"SELECT x, y FROM h EXCEPT ALL SELECT x, y FROM g", rows(50, 70, 2)},
      {u"SELECT x, y FROM g INTERSECT ALL SELECT x, y FROM h", rows(0, 50, 2)},
      {u"SELECT x, y FROM h INTERSECT SELECT x, y FROM g", rows(0, 50, 1)},
      {u"SELECT x, y FROM g UNION SELECT x, y FROM h", rows(0, 70, 1)},
      {u"SELECT x, y FROM h UNION ALL SELECT x, y FROM g UNION SELECT x, y FROM g", rows(0, 70, 1)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    EXPECT_EQ(SortedRows(c.query), c.rows);
  }
}

// A plain query hands its rows on as it makes them; a query over a derived table fills its
// result table first. Both kinds of operand, on either side, give the same rows.
TEST_F(SqlSetOperationsTest, PlainAndStoredOperandsGiveTheSameRows) {
  const std::u16string plain[][2] = {{u"SELECT x FROM c", u"SELECT x FROM one"},
                                     {u"SELECT x, y FROM n1", u"SELECT x, y FROM n2"},
                                     {u"SELECT x FROM a", u"SELECT x FROM ones"},
                                     {u"SELECT x FROM twos", u"SELECT x FROM b"}};
  const std::u16string operators[] = {u" UNION ",      u" UNION ALL ", u" EXCEPT ",
                                      u" EXCEPT ALL ", u" INTERSECT ", u" INTERSECT ALL "};
  // The same rows through a derived table: never handed on.
  const auto stored = [](const std::u16string& query) {
    const size_t from = query.find(u" FROM ");
    return query.substr(0, from) + u" FROM (" + query + u") AS t";
  };
  for (const auto& pair : plain) {
    for (const std::u16string& op : operators) {
      const std::u16string query = pair[0] + op + pair[1];
      SCOPED_TRACE(rtl::WideToAnsi(query));
      const TRows expected = SortedRows(stored(pair[0]) + op + stored(pair[1]));
      EXPECT_EQ(SortedRows(query), expected);
      EXPECT_EQ(SortedRows(stored(pair[0]) + op + pair[1]), expected);
      EXPECT_EQ(SortedRows(pair[0] + op + stored(pair[1])), expected);
    }
  }
}

// EXCEPT and INTERSECT ALL keep the first operand's order; INTERSECT and UNION without ALL
// give their rows ordered. Rows of an INTEGER and a DOUBLE column compare as numbers, texts
// with their case.
TEST_F(SqlSetOperationsTest, ResultOrderAndValueKinds) {
  MakeIntTable("u", {"x"}, {{"3"}, {"1"}, {"2"}, {"1"}, {"3"}});
  MakeIntTable("signs", {"x", "y"}, {{"2", "-1"}, {"-7", "0"}, {"", "4"}, {"2", "-1"}});
  ASSERT_EQ(Run(u"CREATE TABLE d (v DOUBLE PRECISION)").code, 0);
  ASSERT_EQ(Run(u"INSERT INTO d VALUES (1.0)").code, 0);
  ASSERT_EQ(Run(u"INSERT INTO d VALUES (2.5)").code, 0);
  ASSERT_EQ(Run(u"CREATE TABLE s (t VARCHAR(10))").code, 0);
  for (const char16_t* t : {u"b", u"a", u"A", u"a"})
    ASSERT_EQ(Run(u"INSERT INTO s VALUES ('" + std::u16string(t) + u"')").code, 0);
  struct TCase {
    std::u16string query;
    TRows rows;  // in the result's order
  };
  const TCase cases[] = {
      {u"SELECT x FROM u EXCEPT SELECT x FROM b", {"1", "1"}},
      {u"SELECT x FROM u EXCEPT ALL SELECT x FROM c", {"3"}},
      {u"SELECT x FROM u INTERSECT ALL SELECT x FROM c", {"3", "1", "2", "1"}},
      {u"SELECT x FROM u INTERSECT SELECT x FROM c", {"1", "2", "3"}},
      // INTERSECT ALL, then INTERSECT of that with a third operand.
      {u"SELECT x FROM u INTERSECT ALL SELECT x FROM c INTERSECT SELECT x FROM twos", {"2"}},
      {u"SELECT x FROM u INTERSECT SELECT x FROM c INTERSECT ALL SELECT x FROM a", {"1", "2"}},
      {u"SELECT x FROM u EXCEPT SELECT v FROM d", {"3", "2", "3"}},
      {u"SELECT v FROM d INTERSECT SELECT x FROM u", {"1"}},
      {u"SELECT t FROM s EXCEPT SELECT t FROM s WHERE t = 'a'", {"b", "A"}},
      // UNION without ALL orders the rows on every column, Nulls first; rows that a later
      // UNION ALL brings follow in their order, and an EXCEPT keeps the order it finds.
      {u"SELECT x FROM u UNION SELECT x FROM b", {"1", "2", "3"}},
      {u"SELECT x FROM u UNION ALL SELECT x FROM b", {"3", "1", "2", "1", "3", "2", "3"}},
      {u"SELECT x FROM u UNION SELECT x FROM b UNION ALL SELECT x FROM a",
       {"1", "2", "3", "1", "1", "2"}},
      {u"SELECT x FROM u UNION ALL SELECT x FROM twos UNION SELECT x FROM one", {"1", "2", "3"}},
      {u"SELECT x FROM u UNION SELECT x FROM b EXCEPT SELECT x FROM one", {"2", "3"}},
      {u"SELECT x, y FROM n1 UNION SELECT y, x FROM n2 UNION SELECT x, y FROM signs",
       {"(null)|(null)", "(null)|1", "(null)|4", "-7|0", "1|(null)", "2|-1", "2|3"}},
      {u"SELECT x FROM u UNION SELECT v FROM d", {"1", "2", "2.5", "3"}},
      {u"SELECT t FROM s INTERSECT ALL SELECT t FROM s WHERE t <> 'b'", {"a", "A", "a"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    EXPECT_EQ(Rows(c.query), c.rows);
  }
}

// Whole numbers of every width, with rows that differ only where one holds Null and the other
// 0, in columns whose Null marks lie in the record's second byte of them.
TEST_F(SqlSetOperationsTest, IntegerWidthsAndNullsBeyondTheEighthColumn) {
  ASSERT_EQ(Run(u"CREATE TABLE w (c1 TINYINT, c2 SHORTINT, c3 WORD, c4 SMALLINT, c5 INTEGER, "
                u"c6 BIGINT, c7 INTEGER, c8 INTEGER, c9 INTEGER, c10 INTEGER)")
                .code,
            0);
  const char16_t* const values[] = {u"NULL, 0", u"0, 0", u"0, NULL", u"0, 0"};
  for (const char16_t* last : values)
    ASSERT_EQ(Run(u"INSERT INTO w VALUES (255, -128, 65535, -32768, -5, 9000000000, 0, 0, " +
                  std::u16string(last) + u")")
                  .code,
              0);
  const std::string same = "255|-128|65535|-32768|-5|9000000000|0|0|";
  struct TCase {
    std::u16string query;
    TRows rows;  // in the result's order
  };
  const TCase cases[] = {
      {u"SELECT * FROM w UNION SELECT * FROM w",
       {same + "(null)|0", same + "0|(null)", same + "0|0"}},
      {u"SELECT * FROM w WHERE c10 = 0 UNION SELECT * FROM w WHERE c9 = 0",
       {same + "(null)|0", same + "0|(null)", same + "0|0"}},
      {u"SELECT * FROM w EXCEPT SELECT * FROM w WHERE c10 IS NULL",
       {same + "(null)|0", same + "0|0", same + "0|0"}},
      {u"SELECT * FROM w INTERSECT SELECT * FROM w WHERE c9 IS NULL", {same + "(null)|0"}},
      {u"SELECT * FROM w INTERSECT ALL SELECT * FROM w WHERE c9 = 0 AND c10 = 0",
       {same + "0|0", same + "0|0"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    EXPECT_EQ(Rows(c.query), c.rows);
  }
}

TEST_F(SqlSetOperationsTest, ResultTakesTheFirstOperandsNamesAndTheWidestType) {
  ASSERT_EQ(Run(u"CREATE TABLE s5 (c5 CHAR(5))").code, 0);
  ASSERT_EQ(Run(u"CREATE TABLE s10 (c10 CHAR(10))").code, 0);
  ASSERT_EQ(Run(u"INSERT INTO s5 VALUES ('abcde')").code, 0);
  ASSERT_EQ(Run(u"INSERT INTO s10 VALUES ('abcdefghij')").code, 0);
  ASSERT_EQ(Run(u"INSERT INTO s10 VALUES ('abcde')").code, 0);
  TSqlEngineFixture::TResult r = Run(u"SELECT c5 FROM s5 UNION SELECT c10 FROM s10");
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.columns, std::vector<std::string>{"c5"});
  // The CHAR(5) value is padded to the CHAR(10) column of the result.
  EXPECT_EQ(Sorted(r.rows), (TRows{"abcde     ", "abcdefghij"}));
  EXPECT_TRUE(r.hasCursor);
  // EXCEPT and INTERSECT compare the rows as the result's columns hold them.
  EXPECT_EQ(SortedRows(u"SELECT c5 FROM s5 EXCEPT SELECT c10 FROM s10"), TRows{});
  EXPECT_EQ(SortedRows(u"SELECT c5 FROM s5 INTERSECT SELECT c10 FROM s10"), TRows{"abcde     "});
}

TEST_F(SqlSetOperationsTest, FailuresNameTheirCause) {
  ASSERT_EQ(Run(u"CREATE TABLE bl (k INTEGER, b BLOB)").code, 0);
  ASSERT_EQ(Run(u"INSERT INTO bl VALUES (1, NULL)").code, 0);
  struct TCase {
    std::u16string query;
    std::string message;
  };
  const TCase cases[] = {
      {u"SELECT x FROM a UNION SELECT x, y FROM n1",
       "Column number mismatch in UNION/EXCEPT/INTERCEPT statement:"},
      {u"SELECT x, y FROM n1 INTERSECT SELECT x FROM a",
       "Column number mismatch in UNION/EXCEPT/INTERCEPT statement:"},
      {u"SELECT x FROM a INTERSECT SELECT x, y FROM n1",
       "Column number mismatch in UNION/EXCEPT/INTERCEPT statement:"},
      {u"SELECT k, b FROM bl EXCEPT SELECT k, b FROM bl",
       "All columns participating in an EXCEPT statement must be sortable (b)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    TSqlEngineFixture::TResult r = Run(c.query);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
  }
  // The statement runs again after a failure of its own.
  EXPECT_EQ(SortedRows(u"SELECT x FROM a UNION SELECT x FROM b"), (TRows{"1", "2", "3"}));
}

}  // namespace
