// DISTINCT over one table computed by walking an index whose leading key fields are the
// selected columns: the distinct rows in the index's order, TOP and START, ORDER BY of the
// index's first column in either direction, and the queries that go the usual way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;

class SqlDistinctWalkTest : public sqltest::TSqlEngineFixture {};

TEST_F(SqlDistinctWalkTest, DistinctRowsComeFromTheIndexWalk) {
  const std::vector<std::vector<std::string>> rows = {
      {"1", "3", "10"}, {"2", "1", "20"}, {"3", "", "10"},  {"4", "3", "10"}, {"5", "2", ""},
      {"6", "1", "20"}, {"7", "", "10"},  {"8", "2", "20"}, {"9", "1", "10"}};
  // T walks its indices (one on A, one on B then A); U, the same rows without indices, is
  // made distinct by copying.
  MakeIntTable("T", {"ID", "A", "B"}, rows, {{"!PK", {0}}, {"ByA", {1}}, {"ByBA", {2, 1}}});
  MakeIntTable("U", {"ID", "A", "B"}, rows);
  struct TCase {
    const char* query;  // "@" stands for T; over U the same rows must come in some order
    sqltest::TRows rows;
  };
  const TCase cases[] = {
      // Index order: Nulls first, one row per value.
      {"SELECT DISTINCT A FROM @", {"(null)", "1", "2", "3"}},
      // Both columns lead the second index: its order, B before A.
      {"SELECT DISTINCT A, B FROM @", {"2|(null)", "(null)|10", "1|10", "3|10", "1|20", "2|20"}},
      {"SELECT DISTINCT B, A FROM @", {"(null)|2", "10|(null)", "10|1", "10|3", "20|1", "20|2"}},
      // ORDER BY of the index's first column: the walk's order. Descending, the Nulls still
      // come first.
      {"SELECT DISTINCT A FROM @ ORDER BY A DESC", {"(null)", "3", "2", "1"}},
      {"SELECT DISTINCT @.A FROM @ ORDER BY @.A", {"(null)", "1", "2", "3"}},
      // ORDER BY another column than the first of the index: sorted afterwards.
      {"SELECT DISTINCT A, B FROM @ ORDER BY A DESC",
       {"(null)|10", "3|10", "2|(null)", "2|20", "1|10", "1|20"}},
      // TOP and START count distinct rows.
      {"SELECT DISTINCT TOP 2 A FROM @", {"(null)", "1"}},
      {"SELECT DISTINCT TOP 2, 2 A FROM @ ORDER BY A DESC", {"3", "2"}},
      {"SELECT DISTINCT TOP 2, 2 A FROM @ ORDER BY A", {"1", "2"}},
      {"SELECT DISTINCT TOP 0 A FROM @", {}},
      // No index leads with the selected columns, or a WHERE: the usual way.
      {"SELECT DISTINCT ID, A FROM @ WHERE A = 1 ORDER BY ID", {"2|1", "6|1", "9|1"}},
      {"SELECT DISTINCT B FROM @ WHERE A > 1 ORDER BY B", {"(null)", "10", "20"}},
      {"SELECT DISTINCT A + 0 FROM @ ORDER BY 1", {"(null)", "1", "2", "3"}},
      // As the operand of EXISTS only a first row is needed.
      {"SELECT ID FROM @ WHERE EXISTS (SELECT DISTINCT A FROM @) AND ID < 3 ORDER BY ID",
       {"1", "2"}},
  };
  auto over = [](std::string query, char table) {
    for (char& ch : query)
      if (ch == '@') ch = table;
    return std::u16string(query.begin(), query.end());
  };
  for (const TCase& c : cases) {
    TResult walked = Run(over(c.query, 'T'));
    ASSERT_EQ(walked.code, 0) << c.query << ": " << walked.message;
    EXPECT_EQ(walked.rows, c.rows) << c.query;
    sqltest::TRows sorted = c.rows;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(SortedRows(over(c.query, 'U')), sorted) << c.query;
  }
}

}  // namespace
