// Text columns that carry a collation: comparisons, ordering, DISTINCT and grouping give the
// same rows whether a query reads the table through an index or without one ("#I -"), and
// come out in the collation's order, not in the order of the text's code units.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;
using sqltest::HasLogLine;
using sqltest::TRows;

class SqlCollationTest : public sqltest::TSqlEngineFixture {
 protected:
  // c: s sorts by locale 1033, p by code units; u is c without indices. Their texts order
  // differently both ways ('B' < 'a' by code units, 'a' < 'B' by the locale).
  void MakeTables() {
    for (const char16_t* table : {u"c", u"u"})
      Ok(u"CREATE TABLE " + std::u16string(table) +
         u" (k INTEGER, s VARCHAR(10) LOCALE 1033, p VARCHAR(10))");
    Ok(u"CREATE INDEX byS ON c (s)");
    Ok(u"CREATE INDEX byP ON c (p)");
    Ok(u"CREATE INDEX byPl ON c (p LOCALE 1033)");
    int k = 0;
    for (const char16_t* text : {u"a", u"B", u"b", u"A", u"ab", u"Ab", u"\u00e9", u"E", u"z"}) {
      const std::u16string key = rtl::AnsiToWide(std::to_string(++k));
      for (const char16_t* table : {u"c", u"u"})
        Ok(u"INSERT INTO " + std::u16string(table) + u" VALUES (" + key + u", '" + text + u"', '" +
           text + u"')");
    }
  }
  static TRows Sorted(TRows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

// Each query over the indexed table gives the rows the same query gives read without an
// index, and the rows of the table without indices; an ordered query also in its order.
TEST_F(SqlCollationTest, SameRowsWithAndWithoutAnIndex) {
  MakeTables();
  const struct {
    const char16_t* query;
    bool ordered;
  } cases[] = {
      {u"SELECT k FROM @ WHERE s < 'b'", false},
      {u"SELECT k FROM @ WHERE s >= 'B'", false},
      {u"SELECT k FROM @ WHERE s > 'a' AND s <= 'b'", false},
      {u"SELECT k FROM @ WHERE s BETWEEN 'A' AND 'b'", false},
      {u"SELECT k FROM @ WHERE s = 'b'", false},
      {u"SELECT k FROM @ WHERE p < 'b'", false},
      {u"SELECT k FROM @ WHERE p >= 'B'", false},
      {u"SELECT k FROM @ WHERE p = 'B'", false},
      {u"SELECT s FROM @ ORDER BY s", true},
      {u"SELECT s FROM @ ORDER BY s DESC", true},
      {u"SELECT s FROM @ WHERE s > 'a' ORDER BY s", true},
      {u"SELECT s FROM @ ORDER BY s LOCALE 1033", true},
      {u"SELECT p FROM @ ORDER BY p", true},
      {u"SELECT p FROM @ ORDER BY p DESC", true},
      {u"SELECT p FROM @ WHERE p > 'B' ORDER BY p", true},
      {u"SELECT p FROM @ ORDER BY p LOCALE 1033", true},
      {u"SELECT p FROM @ ORDER BY p LOCALE 1033 DESC", true},
      {u"SELECT s AS x FROM @ ORDER BY x", true},
      {u"SELECT k, s FROM @ ORDER BY s, k", true},
      {u"SELECT DISTINCT s FROM @ ORDER BY s", true},
      {u"SELECT s, COUNT(*) FROM @ GROUP BY s", true},
      {u"SELECT a.k, b.k FROM @ a, @ b WHERE a.s < b.s AND b.k = 3", false},
      {u"SELECT k FROM @ a WHERE EXISTS (SELECT * FROM @ b WHERE b.s > a.s AND b.k = 2)", false},
  };
  for (const auto& c : cases) {
    const std::u16string query = c.query;
    auto on = [&](const char16_t* table) {
      std::u16string text = query;
      for (size_t at; (at = text.find(u'@')) != std::u16string::npos;) text.replace(at, 1, table);
      return text;
    };
    SCOPED_TRACE(rtl::WideToAnsi(on(u"c")));
    const TRows indexed = Rows(on(u"c"));
    const TRows unindexed = Rows(u"#I -\n" + on(u"c"));
    const TRows plain = Rows(on(u"u"));
    EXPECT_FALSE(indexed.empty());
    if (c.ordered) {
      EXPECT_EQ(indexed, unindexed);
      EXPECT_EQ(indexed, plain);
    } else {
      EXPECT_EQ(Sorted(indexed), Sorted(unindexed));
      EXPECT_EQ(Sorted(indexed), Sorted(plain));
    }
  }
}

// The order itself: the column's collation, the ORDER BY's own, or the code units of a
// column without one; an index sorted otherwise is not taken for the order.
TEST_F(SqlCollationTest, OrderFollowsTheCollation) {
  MakeTables();
  const TRows byLocale = {"a", "A", "ab", "Ab", "b", "B", "E", "\xE9", "z"};
  const TRows byCodeUnits = {"A", "Ab", "B", "E", "a", "ab", "b", "z", "\xE9"};
  const struct {
    const char16_t* query;
    TRows rows;
    const char* logLine;  // a line the plan must show, or null
  } cases[] = {
      {u"SELECT s FROM c ORDER BY s", byLocale, "Match! :1: byS"},
      {u"SELECT p FROM c ORDER BY p", byCodeUnits, "Match! :2: byP"},
      {u"SELECT p FROM c ORDER BY p LOCALE 1033", byLocale, "Match! :3: byPl"},
      {u"SELECT s FROM u ORDER BY s", byLocale, nullptr},
      {u"SELECT p FROM u ORDER BY p", byCodeUnits, nullptr},
      {u"SELECT p FROM u ORDER BY p LOCALE 1033", byLocale, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    const TResult r = Run(u"#L + #V +\n" + std::u16string(c.query));
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.rows, c.rows);
    if (c.logLine) {
      std::string all;
      for (const auto& l : r.log) all += l + "\n";
      EXPECT_TRUE(HasLogLine(r.log, c.logLine)) << c.logLine << "\n" << all;
    }
  }
}

// IGNORE CASE orders case variants together: a key that sorts by code units ('B' before 'a')
// does not give that order, while a key of a locale (case only breaking ties) does.
TEST_F(SqlCollationTest, IgnoreCaseOrderIsNotTakenFromACodeUnitKey) {
  MakeTables();
  auto folded = [](TRows rows) {
    for (std::string& row : rows) row = rtl::UpperCase(row);
    return rows;
  };
  for (const char16_t* query :
       {u"SELECT p FROM c ORDER BY p IGNORE CASE", u"SELECT s FROM c ORDER BY s IGNORE CASE",
        u"SELECT p FROM c ORDER BY p LOCALE 1033 IGNORE CASE"}) {
    SCOPED_TRACE(rtl::WideToAnsi(query));
    const TRows rows = folded(Rows(query));
    EXPECT_EQ(rows, folded(Rows(u"#I -\n" + std::u16string(query))));
    EXPECT_EQ(rows.size(), 9u);
  }
  const TRows byCodeUnits = {"A", "A", "AB", "AB", "B", "B", "E", "Z", "\xE9"};
  EXPECT_EQ(folded(Rows(u"SELECT p FROM c ORDER BY p IGNORE CASE")), byCodeUnits);
}

}  // namespace
