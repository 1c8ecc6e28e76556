// The rewrite steps of a SELECT block: outer joins narrowed by WHERE, IN sub-queries flattened
// into joins, correlated EXISTS turned into IN; the texts the steps give, the shapes they
// leave alone, and the rows of rewritten queries against the same queries kept as written.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlPredicates.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "tests/engine/sql/krsqlQueryTestSupport.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;
using sqltest::TQueryFixture;

// The text with every run of blanks made one: the node texts space words freely.
std::string Squeezed(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string Text(const TkrSqlNode& node) {
  return Squeezed(rtl::WideToAnsi(node.GetSqlText()));
}

struct TRewriteCase {
  const char* query;
  const char* simplified;  // the text after every step, or null when the text stays
};

void CheckRewrites(const std::vector<TRewriteCase>& cases) {
  TQueryFixture f;
  for (const TRewriteCase& c : cases) {
    SCOPED_TRACE(c.query);
    TkrSqlTableExp& q = f.Query(c.query);
    const std::string before = Text(q);
    int steps = 0;
    while (q.Simplify()) ASSERT_LT(++steps, 50) << "the steps never end";
    EXPECT_EQ(Text(q), c.simplified ? Squeezed(c.simplified) : before);
    // The rewritten query is a query of its own: its text reads back, it streams.
    EXPECT_EQ(Text(f.Query(rtl::WideToAnsi(q.GetSqlText()))), Text(q));
    EXPECT_TRUE(krSqlLoadTree(krSqlSaveTree(q), f.statement.get())->Equals(&q));
  }
}

TEST(SqlSimplifyTest, OuterJoinsNarrowWhenWhereDropsTheirNullRows) {
  CheckRewrites({
      {"SELECT * FROM a LEFT JOIN b ON a.k = b.k WHERE b.x = 5",
       "SELECT * FROM a, b WHERE b.x = 5 AND a.k = b.k"},
      {"SELECT * FROM a RIGHT JOIN b ON a.k = b.k WHERE a.x < b.x",
       "SELECT * FROM a, b WHERE a.x < b.x AND a.k = b.k"},
      // A correlation name names the side.
      {"SELECT * FROM a LEFT JOIN b bb ON a.k = bb.k WHERE bb.x IN (1, 2)",
       "SELECT * FROM a, b AS bb WHERE bb.x IN ( 1, 2) AND a.k = bb.k"},
      {"SELECT * FROM a FULL JOIN b ON a.k = b.k WHERE a.x > 0",
       "SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k WHERE a.x > 0"},
      {"SELECT * FROM a FULL JOIN b ON a.k = b.k WHERE b.y = 1",
       "SELECT * FROM a RIGHT OUTER JOIN b ON a.k = b.k WHERE b.y = 1"},
      // Both sides rejected: FULL narrows to LEFT, then LEFT to INNER.
      {"SELECT * FROM a FULL JOIN b ON a.k = b.k WHERE a.x > 0 AND b.y = 1",
       "SELECT * FROM a, b WHERE a.x > 0 AND b.y = 1 AND a.k = b.k"},
      // Every OR-term must reject the Nulls; the inner join then joins the list.
      {"SELECT * FROM a LEFT JOIN b ON a.k = b.k WHERE b.x = 5 OR b.y = 6",
       "SELECT * FROM a, b WHERE b.x = 5 AND a.k = b.k OR b.y = 6 AND a.k = b.k"},
      {"SELECT * FROM a LEFT JOIN b ON a.k = b.k WHERE b.x = 5 OR a.y = 6", nullptr},
      // Conditions that hold for Null-extended rows keep the join outer.
      {"SELECT * FROM a LEFT JOIN b ON a.k = b.k WHERE b.x IS NULL", nullptr},
      {"SELECT * FROM a LEFT JOIN b ON a.k = b.k WHERE a.x = 5", nullptr},
      {"SELECT * FROM a LEFT JOIN b ON a.k = b.k WHERE b.x > ALL (SELECT y FROM c)", nullptr},
      {"SELECT * FROM a LEFT JOIN b ON a.k = b.k WHERE b.x NOT IN (SELECT y FROM c)", nullptr},
      {"SELECT * FROM a LEFT JOIN b ON a.k = b.k", nullptr},
  });
}

TEST(SqlSimplifyTest, InSubQueriesFlattenIntoJoins) {
  CheckRewrites({
      {"SELECT A.* FROM T1 A WHERE A.f IN (SELECT g FROM T2)",
       "SELECT A.* FROM T1 AS A, (SELECT DISTINCT g FROM T2) AS flattened_in_table_1 "
       "WHERE flattened_in_table_1.g = A.f"},
      {"SELECT A.f, A.v FROM T1 A WHERE A.v > 2 AND f IN (SELECT T2.g FROM T2)",
       "SELECT A.f, A.v FROM T1 AS A, (SELECT DISTINCT T2.g FROM T2) AS flattened_in_table_1 "
       "WHERE A.v > 2 AND flattened_in_table_1.g = A.f"},
      // The correlated form: the sub-query's equality goes with its WHERE.
      {"SELECT A.* FROM T1 A WHERE A.f IN (SELECT g FROM T2 WHERE A.f = g)",
       "SELECT A.* FROM T1 AS A, (SELECT DISTINCT g FROM T2) AS flattened_in_table_1 "
       "WHERE flattened_in_table_1.g = A.f"},
      {"SELECT A.* FROM T1 A WHERE A.f IN (SELECT g FROM T2 WHERE T2.g = A.f)",
       "SELECT A.* FROM T1 AS A, (SELECT DISTINCT g FROM T2) AS flattened_in_table_1 "
       "WHERE flattened_in_table_1.g = A.f"},
      // Only one sub-query is flattened: then the query reads two items.
      {"SELECT A.* FROM T1 A WHERE A.f IN (SELECT g FROM T2) AND A.v IN (SELECT h FROM T2)",
       "SELECT A.* FROM T1 AS A, (SELECT DISTINCT g FROM T2) AS flattened_in_table_1 "
       "WHERE flattened_in_table_1.g = A.f AND A.v IN (SELECT h FROM T2)"},
      // Shapes whose rows a join would not keep, or that are not sure to be of one table.
      {"SELECT * FROM T1 WHERE f IN (SELECT g FROM T2)", nullptr},
      {"SELECT f FROM T1 A WHERE A.f IN (SELECT g FROM T2)", nullptr},
      {"SELECT A.* FROM T1 A WHERE A.f NOT IN (SELECT g FROM T2)", nullptr},
      {"SELECT A.* FROM T1 A WHERE NOT A.f IN (SELECT g FROM T2)", nullptr},
      {"SELECT A.* FROM T1 A WHERE A.f IN (SELECT g FROM T2) OR A.v = 1", nullptr},
      {"SELECT A.* FROM T1 A, T3 WHERE A.f IN (SELECT g FROM T2)", nullptr},
      {"SELECT A.* FROM T1 A WHERE A.f IN (SELECT g FROM T2 WHERE h = 1)", nullptr},
      {"SELECT A.* FROM T1 A WHERE A.f IN (SELECT h FROM T2 WHERE A.f = T2.g)", nullptr},
      {"SELECT A.* FROM T1 A WHERE A.f IN (SELECT g FROM T2 WHERE A.v = T2.g)", nullptr},
      {"SELECT A.* FROM T1 A WHERE A.f IN (SELECT TOP 1 g FROM T2)", nullptr},
      {"SELECT A.* FROM T1 A WHERE A.f IN (SELECT MAX(g) FROM T2)", nullptr},
      {"SELECT A.* FROM T1 A WHERE A.f IN (SELECT g FROM T2 GROUP BY g)", nullptr},
      {"SELECT A.* FROM T1 A WHERE A.f IN (SELECT g + 1 FROM T2)", nullptr},
      {"SELECT A.* FROM T1 A WHERE A.f IN (SELECT g AS f FROM T2)", nullptr},
      {"SELECT A.* FROM T1 A WHERE A.f IN (SELECT g FROM T2, T3)", nullptr},
      {"SELECT A.* FROM T1 A WHERE A.f IN (SELECT g FROM T2 A)", nullptr},
      {"SELECT A.* FROM T1 A WHERE A.f + 1 IN (SELECT g FROM T2)", nullptr},
  });
}

TEST(SqlSimplifyTest, CorrelatedExistsBecomesIn) {
  CheckRewrites({
      {"SELECT * FROM T1 WHERE EXISTS (SELECT * FROM T2 WHERE T1.f = g)",
       "SELECT T1.* FROM T1 WHERE T1.f IN (SELECT DISTINCT g FROM T2)"},
      {"SELECT v FROM T1 WHERE EXISTS (SELECT * FROM T2 WHERE g = T1.f)",
       "SELECT T1.v FROM T1 WHERE T1.f IN (SELECT DISTINCT g FROM T2)"},
      // The EXISTS factor leaves its place; the IN factor comes last.
      {"SELECT T1.v FROM T1 WHERE EXISTS (SELECT h FROM T2 WHERE T1.f = T2.g) AND T1.v > 1",
       "SELECT T1.v FROM T1 WHERE T1.v > 1 AND T1.f IN (SELECT DISTINCT T2.g FROM T2)"},
      // With a correlation name the IN is flattened next.
      {"SELECT * FROM T1 x WHERE EXISTS (SELECT * FROM T2 WHERE x.f = T2.g)",
       "SELECT x.* FROM T1 AS x, (SELECT DISTINCT T2.g FROM T2) AS flattened_in_table_1 "
       "WHERE flattened_in_table_1.g = x.f"},
      // A routine call keeps its name; its arguments are qualified.
      {"SELECT UDF(v) FROM T1 WHERE EXISTS (SELECT * FROM T2 WHERE T1.f = g)",
       "SELECT UDF(T1.v) FROM T1 WHERE T1.f IN (SELECT DISTINCT g FROM T2)"},
      // Several FROM items: the selection keeps its names.
      {"SELECT v FROM T1, T3 WHERE EXISTS (SELECT * FROM T2 WHERE T1.f = g)",
       "SELECT v FROM T1, T3 WHERE T1.f IN (SELECT DISTINCT g FROM T2)"},
      {"SELECT * FROM T1 WHERE NOT EXISTS (SELECT * FROM T2 WHERE T1.f = g)", nullptr},
      {"SELECT * FROM T1 WHERE EXISTS (SELECT * FROM T2 WHERE NOT T1.f = g)",
       "SELECT * FROM T1 WHERE EXISTS (SELECT * FROM T2 WHERE T1.f <> g)"},
      {"SELECT * FROM T1 WHERE EXISTS (SELECT * FROM T2 WHERE T1.f <> g)", nullptr},
      {"SELECT * FROM T1 WHERE EXISTS (SELECT * FROM T2 WHERE T1.f = g) OR v = 1", nullptr},
      {"SELECT * FROM T1 WHERE EXISTS (SELECT * FROM T2 WHERE T1.f = g AND h = 1)", nullptr},
      {"SELECT * FROM T1 WHERE EXISTS (SELECT * FROM T2 WHERE f = g)", nullptr},
      {"SELECT * FROM T1 WHERE EXISTS (SELECT * FROM T2, T3 WHERE T1.f = g)", nullptr},
      // Rows a set of values would not keep: none with TOP 0, one row always with COUNT.
      {"SELECT * FROM T1 WHERE EXISTS (SELECT TOP 0 * FROM T2 WHERE T1.f = g)", nullptr},
      {"SELECT * FROM T1 WHERE EXISTS (SELECT COUNT(*) FROM T2 WHERE T1.f = g)", nullptr},
      // The inner table bears the outer name: the column is the inner table's.
      {"SELECT * FROM T1 WHERE EXISTS (SELECT * FROM T1 WHERE T1.f = v)", nullptr},
  });
}

// ---- The rows of rewritten queries ---------------------------------------------------------

class SqlSimplifyRunTest : public sqltest::TSqlEngineFixture {
 protected:
  void SetUp() override {
    TSqlEngineFixture::SetUp();
    // Duplicates, Nulls on both sides, values without partner.
    MakeIntTable("T1", {"F", "V"},
                 {{"1", "10"}, {"2", "20"}, {"2", "21"}, {"3", "30"}, {"", "40"}, {"5", ""}});
    MakeIntTable("T2", {"G", "H"},
                 {{"1", "1"}, {"1", "2"}, {"2", "3"}, {"", "4"}, {"4", "5"}, {"5", ""}},
                 {{"G", {0}}});
    MakeIntTable("T3", {"K"}, {{"1"}, {"2"}});
  }
};

TEST_F(SqlSimplifyRunTest, RewrittenQueriesGiveTheRowsOfTheWrittenOnes) {
  struct Case {
    const char16_t* query;
    sqltest::TRows rows;  // sorted
  };
  const Case cases[] = {
      {u"SELECT A.* FROM T1 A WHERE A.F IN (SELECT G FROM T2)",
       {"1|10", "2|20", "2|21", "5|(null)"}},
      {u"SELECT A.V FROM T1 A WHERE A.F IN (SELECT G FROM T2 WHERE A.F = G)",
       {"(null)", "10", "20", "21"}},
      {u"SELECT A.F, A.V FROM T1 A WHERE A.V > 15 AND A.F IN (SELECT T2.G FROM T2)",
       {"2|20", "2|21"}},
      {u"SELECT DISTINCT A.F FROM T1 A WHERE A.F IN (SELECT G FROM T2) ORDER BY A.F",
       {"1", "2", "5"}},
      {u"SELECT * FROM T1 WHERE EXISTS (SELECT * FROM T2 WHERE T1.F = G)",
       {"1|10", "2|20", "2|21", "5|(null)"}},
      {u"SELECT V FROM T1 WHERE EXISTS (SELECT H FROM T2 WHERE G = T1.F) AND V < 21", {"10", "20"}},
      {u"SELECT * FROM T1 X WHERE EXISTS (SELECT * FROM T2 WHERE X.F = T2.G)",
       {"1|10", "2|20", "2|21", "5|(null)"}},
      {u"SELECT V, K FROM T1, T3 WHERE EXISTS (SELECT * FROM T2 WHERE T1.F = G) AND K = 2",
       {"(null)|2", "10|2", "20|2", "21|2"}},
      {u"SELECT COUNT(*) FROM T1 WHERE EXISTS (SELECT * FROM T2 WHERE T1.F = G)", {"4"}},
      // Left as written: the same rows either way.
      {u"SELECT * FROM T1 WHERE NOT EXISTS (SELECT * FROM T2 WHERE T1.F = G)",
       {"(null)|40", "3|30"}},
      {u"SELECT A.* FROM T1 A WHERE A.F NOT IN (SELECT H FROM T2 WHERE H > 2)",
       {"1|10", "2|20", "2|21"}},
      {u"SELECT * FROM T1 WHERE EXISTS (SELECT COUNT(*) FROM T2 WHERE T1.F = G)",
       {"(null)|40", "1|10", "2|20", "2|21", "3|30", "5|(null)"}},
      {u"SELECT * FROM T1 WHERE EXISTS (SELECT TOP 0 * FROM T2 WHERE T1.F = G)", {}},
      {u"SELECT A.* FROM T1 A WHERE A.F IN (SELECT H FROM T2 WHERE A.F = T2.G)", {"1|10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    EXPECT_EQ(SortedRows(c.query), c.rows);
    EXPECT_EQ(SortedRows(std::u16string(u"#S -\n") + c.query), c.rows);
  }
}

// Conditions built from pieces the rewrites and the condition simplifier take apart
// (BETWEEN, NOT, parentheses over AND and OR, IN lists and sub-queries, EXISTS), joined at
// random: every query gives the same rows simplified and kept as written.
TEST_F(SqlSimplifyRunTest, RandomConditionsGiveTheSameRowsEitherWay) {
  const char* const atoms[] = {
      "A.F = 2",
      "A.V > 15",
      "A.F BETWEEN 1 AND 3",
      "NOT A.F = 2",
      "A.F NOT BETWEEN 2 AND 4",
      "A.F IN (1, 5)",
      "A.V IS NULL",
      "A.F <> A.V",
      "(A.F = 1 OR A.V = 30)",
      "NOT (A.F > 1 AND A.V < 25)",
      "A.F IN (SELECT G FROM T2)",
      "A.F IN (SELECT G FROM T2 WHERE A.F = G)",
      "A.F NOT IN (SELECT H FROM T2 WHERE H > 2)",
      "EXISTS (SELECT * FROM T2 WHERE A.F = T2.G)",
      "EXISTS (SELECT * FROM T2 WHERE T2.H = A.F)",
      "NOT EXISTS (SELECT * FROM T2 WHERE A.F = G)",
      "A.V IN (SELECT H * 10 FROM T2)",
  };
  const char* const heads[] = {"SELECT A.* FROM T1 A WHERE ", "SELECT * FROM T1 A WHERE ",
                               "SELECT A.V FROM T1 A WHERE ", "SELECT COUNT(*) FROM T1 A WHERE "};
  const size_t atomCount = sizeof(atoms) / sizeof(atoms[0]);
  uint32_t seed = 12345;
  auto next = [&seed](size_t n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<size_t>((seed >> 16) % n);
  };
  for (int i = 0; i < 120; ++i) {
    std::string condition = atoms[next(atomCount)];
    const size_t more = next(3);
    for (size_t k = 0; k < more; ++k) {
      const std::string atom = atoms[next(atomCount)];
      switch (next(4)) {
        case 0:
          condition += " AND " + atom;
          break;
        case 1:
          condition += " OR " + atom;
          break;
        case 2:
          condition = "(" + condition + ") AND " + atom;
          break;
        default:
          condition = atom + " AND (" + condition + ")";
          break;
      }
    }
    const std::u16string query = rtl::AnsiToWide(heads[next(4)] + condition);
    SCOPED_TRACE(rtl::WideToAnsi(query));
    EXPECT_EQ(SortedRows(query), SortedRows(u"#S -\n" + query));
  }
}

TEST_F(SqlSimplifyRunTest, TheScriptLogsTheFlattenedForm) {
  TResult r = Run(u"#V +\nSELECT A.* FROM T1 A WHERE A.F IN (SELECT G FROM T2)");
  ASSERT_EQ(r.code, 0) << r.message;
  bool flattened = false;
  for (const std::string& line : r.log)
    flattened = flattened || line.find("flattened_in_table_1") != std::string::npos;
  EXPECT_TRUE(flattened);
  // Kept as written, nothing is logged as a new form.
  r = Run(u"#V +\n#S -\nSELECT A.* FROM T1 A WHERE A.F IN (SELECT G FROM T2)");
  ASSERT_EQ(r.code, 0) << r.message;
  for (const std::string& line : r.log)
    EXPECT_EQ(line.find("flattened_in_table_1"), std::string::npos) << line;
}

}  // namespace
