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
    MakeTable({"p", {"k", "s:text"}, {{"pk", {0}}}},
              {{"1", "apple"}, {"1", ""}, {"2", "berry"}, {"5", "cherry"}});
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

// A correlated sub-query whose condition reads the second table of the query through a
// predicate that no comparison types (LIKE, IS NULL, NOT BETWEEN, IN, a negated OR) is known
// to read that table: it is tested where both tables stand on a row, so every joined row is
// in exactly one of the EXISTS and NOT EXISTS forms.
TEST_F(SqlJoinFaultsTest, CorrelatedSubQueryOverBothTablesSplitsTheJoin) {
  struct TPredicate {
    std::u16string text;  // over p
    TRows exists;         // sorted a|s of the inner join that satisfy it
  };
  const TPredicate predicates[] = {
      {u"p.s LIKE 'a%'", {"1|apple"}},
      {u"p.s NOT LIKE 'b%'", {"1|apple"}},
      {u"p.s IS NULL", {"1|(null)"}},
      {u"p.s IS NOT NULL", {"1|apple", "2|berry"}},
      {u"p.k NOT BETWEEN 2 AND 6", {"1|(null)", "1|apple"}},
      {u"NOT (p.k = 2 OR p.k = 5)", {"1|(null)", "1|apple"}},
      {u"p.s IN ('berry', 'cherry')", {"2|berry"}},
  };
  const std::u16string innerForms[] = {
      u"SELECT t1.a, p.s FROM t1, p WHERE t1.a = p.k AND ",
      u"SELECT t1.a, p.s FROM t1 JOIN p ON t1.a = p.k WHERE ",
      u"#S -\nSELECT t1.a, p.s FROM t1 JOIN p ON t1.a = p.k WHERE ",
      u"#I -\nSELECT t1.a, p.s FROM t1, p WHERE t1.a = p.k AND ",
  };
  const TRows innerRows = {"1|(null)", "1|apple", "2|berry"};
  for (const TPredicate& predicate : predicates) {
    const std::u16string sub =
        u"EXISTS (SELECT 1 FROM t3 WHERE t3.x = t1.a AND " + predicate.text + u")";
    for (const std::u16string& form : innerForms) {
      const TRows exists = SortedRows(form + sub);
      const TRows notExists = SortedRows(form + u"NOT " + sub);
      EXPECT_EQ(exists, predicate.exists) << rtl::WideToAnsi(form + sub);
      EXPECT_EQ(Sorted([&] {
                  TRows all = exists;
                  all.insert(all.end(), notExists.begin(), notExists.end());
                  return all;
                }()),
                innerRows)
          << rtl::WideToAnsi(form + u"NOT " + sub);
    }
    // The outer join's result is one table to the sub-query: the split holds there too.
    const std::u16string outer = u"SELECT t1.a, p.s FROM t1 LEFT JOIN p ON t1.a = p.k WHERE ";
    TRows split = SortedRows(outer + sub);
    for (const std::string& row : SortedRows(outer + u"NOT " + sub)) split.push_back(row);
    EXPECT_EQ(Sorted(split), (TRows{"1|(null)", "1|apple", "2|berry", "3|(null)"}))
        << rtl::WideToAnsi(outer + sub);
  }
  // A scalar sub-query over both tables, typed before the query binds its sub-queries.
  EXPECT_EQ(SortedRows(u"SELECT t1.a, p.s FROM t1, p WHERE t1.a = p.k AND 1 = (SELECT COUNT(*) "
                       u"FROM t3 WHERE t3.x = t1.a AND p.s IS NOT NULL)"),
            (TRows{"1|apple", "2|berry"}));
}

// A sub-query in the ON condition of a join kept as written ("#S -") reads the operands
// through their names and correlation names, and the join gives the rows it gives when the
// condition is moved into the WHERE.
TEST_F(SqlJoinFaultsTest, SubQueryInOnConditionReadsTheOperands) {
  struct TCase {
    std::u16string query;
    TRows rows;  // sorted
  };
  const TCase cases[] = {
      {u"SELECT * FROM t1 JOIN t2 ON t1.a = t2.c AND EXISTS (SELECT 1 FROM t3 WHERE t3.x = t2.c)",
       {"1|10|1|20", "1|10|1|99"}},
      {u"SELECT * FROM t1 x JOIN t2 y ON x.a = y.c AND EXISTS (SELECT 1 FROM t3 WHERE t3.x = y.c)",
       {"1|10|1|20", "1|10|1|99"}},
      {u"SELECT * FROM t1 JOIN t2 ON EXISTS (SELECT 1 FROM t3 WHERE t3.b = t2.d)",
       {"1|10|1|20", "1|10|5|20", "2|20|1|20", "2|20|5|20", "3|(null)|1|20", "3|(null)|5|20"}},
      {u"SELECT * FROM t1 x JOIN t2 y ON NOT EXISTS (SELECT 1 FROM t3 WHERE t3.b = y.d) "
       u"AND x.a = y.c",
       {"1|10|1|99"}},
      {u"SELECT * FROM t1 x JOIN t2 y ON x.a = y.c AND 2 = (SELECT COUNT(*) FROM t2 q "
       u"WHERE q.c = x.a)",
       {"1|10|1|20", "1|10|1|99"}},
      {u"SELECT * FROM t1 LEFT JOIN t2 y ON t1.a = y.c AND EXISTS (SELECT 1 FROM t3 "
       u"WHERE t3.b = y.d)",
       {"1|10|1|20", "2|20|(null)|(null)", "3|(null)|(null)|(null)"}},
  };
  // Each over t2 and over t2i, whose index on c the row builder may reach t2i through.
  for (const TCase& c : cases)
    for (const std::u16string table : {u"t2", u"t2i"}) {
      std::u16string query = c.query;
      for (size_t at = query.find(u"t2"); at != std::u16string::npos;
           at = query.find(u"t2", at + table.size()))
        query.replace(at, 2, table);
      EXPECT_EQ(SortedRows(query), c.rows) << rtl::WideToAnsi(query);
      EXPECT_EQ(SortedRows(u"#S -\n" + query), c.rows) << "#S - " << rtl::WideToAnsi(query);
    }
}

// A NULL literal stands where a condition does, bare or in parentheses, whether or not the
// statement is simplified first: the outcome is the same either way.
TEST_F(SqlJoinFaultsTest, NullLiteralConditionDoesNotDependOnSimplification) {
  const std::u16string queries[] = {
      u"SELECT a FROM t1 WHERE (NULL)",
      u"SELECT a FROM t1 WHERE ((NULL))",
      u"SELECT a FROM t1 WHERE NOT (NULL)",
      u"SELECT a FROM t1 WHERE a = 1 AND (NULL)",
      u"SELECT a FROM t1 WHERE (NULL) IS NULL",
      u"SELECT a FROM t1 WHERE a IN ((NULL), 1)",
      u"SELECT t1.a, t2.c FROM t1 JOIN t2 ON NULL",
      u"SELECT t1.a, t2.c FROM t1 JOIN t2 ON (NULL)",
      u"SELECT t1.a, t2.c FROM t1 LEFT JOIN t2 ON NULL",
      u"SELECT t1.a, t2.c FROM t1 LEFT JOIN t2 ON (NULL)",
      u"SELECT a FROM t1 WHERE EXISTS (SELECT 1 FROM t3 WHERE (NULL))",
  };
  for (const std::u16string& query : queries) {
    const TResult simplified = Run(query);
    const TResult asWritten = Run(u"#S -\n" + query);
    EXPECT_EQ(simplified.code, 0) << rtl::WideToAnsi(query) << ": " << simplified.message;
    EXPECT_EQ(asWritten.code, 0) << "#S - " << rtl::WideToAnsi(query) << ": " << asWritten.message;
    EXPECT_EQ(Sorted(asWritten.rows), Sorted(simplified.rows)) << rtl::WideToAnsi(query);
  }
  // The outer join keeps every left row; the others find none.
  EXPECT_EQ(SortedRows(u"#S -\nSELECT t1.a, t2.c FROM t1 LEFT JOIN t2 ON (NULL)"),
            (TRows{"1|(null)", "2|(null)", "3|(null)"}));
  EXPECT_EQ(SortedRows(u"#S -\nSELECT a FROM t1 WHERE (NULL) IS NULL"), (TRows{"1", "2", "3"}));
}

}  // namespace
