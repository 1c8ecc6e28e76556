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

TEST_F(SqlGroupedTest, Smoke) {
  MakeIntTable("T", {"A", "B"}, {{"1", "10"}, {"2", "20"}, {"1", "30"}, {"", "5"}});
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM T"), TRows{"4"});
  EXPECT_EQ(Rows(u"SELECT COUNT(A), SUM(B), MIN(B), MAX(B) FROM T WHERE B > 0"),
            TRows{"3|65|5|30"});
  EXPECT_EQ(Rows(u"SELECT A, COUNT(*), SUM(B) FROM T GROUP BY A"),
            (TRows{"(null)|1|5", "1|2|40", "2|1|20"}));
}

}  // namespace
