// ASSERT TABLE: two tables compared by their columns, then row by row; the first difference
// fails the statement with a test error that TRY ... CATCH can handle.
#include <gtest/gtest.h>

#include <string>

#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace sqltest {
namespace {

// Each test starts with table a and variants that depart from it in one aspect of columns, rows or
// order, so a failing case points at one comparison.
class SqlAssertionTest : public TSqlEngineFixture {
 protected:
  void SetUp() override {
    TSqlEngineFixture::SetUp();
    // The tables upper, typed, sized and narrow stay empty while a holds three rows, so their
    // cases also show that column differences are reported ahead of the row count.
    Ok(u"CREATE TABLE a (n INTEGER, s CHAR(4));"
       u"INSERT INTO a VALUES (1, 'x'), (2, 'y'), (3, NULL);"
       u"CREATE TABLE same (n INTEGER, s CHAR(4));"
       u"INSERT INTO same VALUES (1, 'x'), (2, 'y'), (3, NULL);"
       u"CREATE TABLE reordered (n INTEGER, s CHAR(4));"
       u"INSERT INTO reordered VALUES (3, NULL), (1, 'x'), (2, 'y');"
       u"CREATE TABLE shorter (n INTEGER, s CHAR(4));"
       u"INSERT INTO shorter VALUES (1, 'x'), (2, 'y');"
       u"CREATE TABLE zero (n INTEGER, s CHAR(4));"
       u"INSERT INTO zero VALUES (1, 'x'), (2, 'y'), (3, '0');"
       u"CREATE TABLE upper (N INTEGER, s CHAR(4));"
       u"CREATE TABLE typed (n VARCHAR(4), s CHAR(4));"
       u"CREATE TABLE sized (n INTEGER, s CHAR(5));"
       u"CREATE TABLE narrow (n INTEGER);");
  }
};

TEST_F(SqlAssertionTest, TheFirstDifferenceFailsTheAssertion) {
  const struct {
    const char* script;
    // Matched as a substring, so an entry may stop early, as the one for zero does after "vs 0".
    // Fields count from 0 and rows from 1: a against reordered meets 1 and 3 in the first row,
    // giving field 0, row 1.
    const char* message;  // null: the tables are equal
  } cases[] = {
      {"ASSERT TABLE a = TABLE same;", nullptr},
      // Null against Null is equal, in order or not.
      {"ASSERT TABLE a = TABLE reordered IGNORE ORDER;", nullptr},
      {"ASSERT TABLE a = TABLE reordered;", "Value of field 0 (n) differs in row 1 (1 vs 3)"},
      {"ASSERT TABLE a = TABLE zero;", "Value of field 1 (s) differs in row 3 (<null> vs 0"},
      {"ASSERT TABLE a = TABLE shorter;",
       "Number of rows differ. Table a has 3 rows whereas table shorter has 2 rows"},
      {"ASSERT TABLE shorter = TABLE a;",
       "Number of rows differ. Table shorter has 2 rows whereas table a has 3 rows"},
      {"ASSERT TABLE upper = TABLE a;", "The names of column #0 differs (N <> n)"},
      {"ASSERT TABLE typed = TABLE a;", "The type of column #0 (n) differs"},
      {"ASSERT TABLE sized = TABLE a;", "The size of column #1 (s) differs"},
      {"ASSERT TABLE narrow = TABLE a;", "Column counts differ"},
      {"ASSERT TABLE a = TABLE nosuch;", "Unable to open table \"nosuch\""},
  };
  for (const auto& c : cases) {
    const TResult r = Run(rtl::AnsiToWide(c.script));
    // The continue below also keeps a null pointer from reaching find, which needs a real string.
    if (!c.message) {
      EXPECT_EQ(r.code, 0) << c.script << ": " << r.message;
      continue;
    }
    EXPECT_NE(r.code, 0) << c.script;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << c.script << " -> " << r.message;
  }
}

TEST_F(SqlAssertionTest, AFailedAssertionCanBeCaught) {
  // Table a has three rows and shorter two, so the assertion fails and the CATCH branch stores the
  // error text in a table that a later query can read.
  Ok(u"CREATE TABLE caught (m VARCHAR(100));"
     u"TRY ASSERT TABLE a = TABLE shorter; CATCH TRUE INSERT INTO caught VALUES "
     u"(ERROR_MESSAGE()); END;");
  const TRows rows = Rows(u"SELECT m FROM caught;");
  // No row would mean the CATCH branch never ran; stopping here keeps rows[0] from being read out
  // of range.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("Number of rows differ"), std::string::npos) << rows[0];
}

}  // namespace
}  // namespace sqltest
