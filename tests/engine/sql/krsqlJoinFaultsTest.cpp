// Joined tables and the conditions around them at their edges: unknown names inside chains of
// joins, outer joins whose ON condition the row builder reaches through an index, correlated
// sub-queries over the columns of an outer join, conditions read without simplification and
// the refusal of text that only looks like a joined table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using sqltest::TRows;

// t1 and t2 meet on a = c (1 matches twice, 2 and 3 not at all) and on b = d (20 matches
// twice); t2 holds a Null key, t1 a Null b. t2i is t2 with an index on c; t3 is read by
// sub-queries.
class SqlJoinFaultsTest : public sqltest::TSqlEngineFixture {
 protected:
  void SetUp() override {
    TSqlEngineFixture::SetUp();
    MakeIntTable("t1", {"a", "b"}, {{"1", "10"}, {"2", "20"}, {"3", ""}});
    const std::vector<std::vector<std::string>> t2Rows = {
        {"1", "99"}, {"5", "20"}, {"", "7"}, {"1", "20"}};
    MakeIntTable("t2", {"c", "d"}, t2Rows);
    MakeIntTable("t2i", {"c", "d"}, t2Rows, {{"t2c", {0}}});
    MakeIntTable("t3", {"b", "x"}, {{"10", "1"}, {"20", "2"}, {"", "3"}});
  }
};

// An unknown name in any ON of a chain of joins, nested or not, inner or outer, is refused
// with the name; the joins around it do not take the question for their own.
TEST_F(SqlJoinFaultsTest, UnknownNameInAChainOfJoinsIsRefused) {
  struct TCase {
    std::u16string query;
    std::string name;  // as the refusal quotes it
  };
  const TCase cases[] = {
      {u"SELECT t1.a FROM t1 LEFT JOIN t2 ON t1.b = zz LEFT JOIN t3 ON t1.b = t3.b", "\"zz\""},
      {u"SELECT t1.a FROM t1 JOIN t2 ON t1.b = zz JOIN t3 ON t1.b = t3.b", "\"zz\""},
      {u"#S -\nSELECT t1.a FROM t1 JOIN t2 ON t1.b = zz JOIN t3 ON t1.b = t3.b", "\"zz\""},
      {u"SELECT t1.a FROM t1 RIGHT JOIN t2 ON t1.b = zz FULL JOIN t3 ON t1.b = t3.b", "\"zz\""},
      {u"SELECT t1.a FROM t1 LEFT JOIN t2 ON t1.b = t2.zz LEFT JOIN t3 ON t1.b = t3.b",
       "\"t2\".\"zz\""},
      {u"SELECT t1.a FROM t1 JOIN t2 ON t1.b = zz.q JOIN t3 ON t1.b = t3.b", "\"zz\".\"q\""},
      {u"SELECT t1.a FROM t1 LEFT JOIN t2 ON t1.a = t2.c LEFT JOIN t3 ON t1.b = zz", "\"zz\""},
      {u"SELECT t1.a FROM t1 LEFT JOIN (t2 LEFT JOIN t3 ON t2.c = zz) ON t1.b = t3.b", "\"zz\""},
      // The other operand of the outer join is no name the nested join's ON may use.
      {u"SELECT * FROM t1 LEFT JOIN t2 ON t1.a = t3.x LEFT JOIN t3 ON t1.b = t3.b", "\"t3\".\"x\""},
      {u"SELECT * FROM t1 WHERE EXISTS (SELECT 1 FROM t2 LEFT JOIN t3 ON t2.c = t1.a "
       u"LEFT JOIN t1 q ON q.a = zz)",
       "\"zz\""},
  };
  for (const TCase& c : cases) {
    const TResult r = Run(c.query);
    EXPECT_NE(r.code, 0) << rtl::WideToAnsi(c.query);
    EXPECT_NE(r.message.find("Unable to resolve the identifier " + c.name), std::string::npos)
        << rtl::WideToAnsi(c.query) << ": " << r.message;
  }
  // A known name of an enclosing query still reaches a nested join's ON.
  EXPECT_EQ(SortedRows(u"SELECT a FROM t1 WHERE EXISTS (SELECT 1 FROM t2 JOIN t3 ON t2.d = t3.b "
                       u"LEFT JOIN t2 q ON q.c = t1.a WHERE t3.b = t1.b)"),
            (TRows{"2"}));
}

// An ON condition of several alternatives is read one alternative at a time when an index
// serves one of them: a preserved row is completed with Nulls only when no alternative
// matched it, and the rows agree with a read without indices.
TEST_F(SqlJoinFaultsTest, OuterJoinOnAlternativesCompletesOnlyUnmatchedRows) {
  struct TCase {
    std::u16string query;  // over the indexed t2i
    TRows rows;            // sorted
  };
  const TCase cases[] = {
      {u"SELECT * FROM t1 LEFT JOIN t2i ON t1.a = t2i.c OR t1.b = t2i.d",
       {"1|10|1|20", "1|10|1|99", "2|20|1|20", "2|20|5|20", "3|(null)|(null)|(null)"}},
      {u"SELECT * FROM t2i RIGHT JOIN t1 ON t1.a = t2i.c OR t1.b = t2i.d",
       {"(null)|(null)|3|(null)", "1|20|1|10", "1|20|2|20", "1|99|1|10", "5|20|2|20"}},
      // Three alternatives, the last matching a row the others leave alone.
      {u"SELECT * FROM t1 LEFT JOIN t2i ON t1.a = t2i.c OR t1.b = t2i.d OR t1.a = t2i.d - 96",
       {"1|10|1|20", "1|10|1|99", "2|20|1|20", "2|20|5|20", "3|(null)|1|99"}},
      // Both alternatives through the index.
      {u"SELECT * FROM t1 LEFT JOIN t2i ON t1.a = t2i.c OR t1.a + 4 = t2i.c",
       {"1|10|1|20", "1|10|1|99", "1|10|5|20", "2|20|(null)|(null)", "3|(null)|(null)|(null)"}},
      {u"SELECT * FROM t1 LEFT JOIN t2i ON (t1.a = t2i.c OR t1.b = t2i.d) AND t2i.d > 50",
       {"1|10|1|99", "2|20|(null)|(null)", "3|(null)|(null)|(null)"}},
      {u"SELECT t1.a FROM t1 LEFT JOIN t2i ON t1.a = t2i.c OR t1.b = t2i.d WHERE t2i.c IS NULL",
       {"3"}},
      {u"SELECT COUNT(*) FROM t1 LEFT JOIN t2i ON t1.a = t2i.c OR t1.b = t2i.d", {"5"}},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(SortedRows(c.query), c.rows) << rtl::WideToAnsi(c.query);
    EXPECT_EQ(SortedRows(u"#I -\n" + c.query), c.rows) << rtl::WideToAnsi(c.query);
  }
}

}  // namespace
