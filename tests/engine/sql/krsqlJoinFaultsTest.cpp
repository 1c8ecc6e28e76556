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

// t1 and t2 meet on a = c (1 matches, 2 and 3 do not) and on b = d (20 matches); t2 holds a
// Null key, t1 a Null b. t2i is t2 with an index on c; t3 is read by sub-queries.
class SqlJoinFaultsTest : public sqltest::TSqlEngineFixture {
 protected:
  void SetUp() override {
    TSqlEngineFixture::SetUp();
    MakeIntTable("t1", {"a", "b"}, {{"1", "10"}, {"2", "20"}, {"3", ""}});
    const std::vector<std::vector<std::string>> t2Rows = {{"1", "99"}, {"5", "20"}, {"", "7"}};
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

}  // namespace
