// Truth values kept through the condition simplifier and one rule for trailing blanks in
// every comparison: each query runs as written ("#S -") and simplified, over rows holding
// Nulls and texts with blanks, with and without indices, with literals and parameters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;
using sqltest::TRows;

class SqlTruthValuesTest : public sqltest::TSqlEngineFixture {
 protected:
  // A text parameter (zero-terminated 8-bit text).
  static TkrSqlParamDesc TextParam(const std::string& value) {
    TkrSqlParamDesc p;
    p.ParamType = krSqlParamIn;
    p.DataType = krtNullString;
    p.Data.assign(value.begin(), value.end());
    p.Data.push_back(0);
    return p;
  }
  // The sorted rows of a query run with parameters; must succeed.
  TRows RowsWith(const std::u16string& text, TkrSqlParamList params) {
    rtl::TMemoryStream errors, reply;
    TkrAbstractCursor* cursor = nullptr;
    uint8_t stage = 0;
    const int32_t code = database->SqlExecDirect(60000, 0, text, &errors, params, nullptr, cursor,
                                                 0, &reply, nullptr, stage);
    TResult result;
    EXPECT_EQ(code, 0) << rtl::WideToAnsi(text);
    if (cursor) {
      ReadCursor(cursor, result);
      cursor->Free();
    }
    return Sorted(result.rows);
  }
};

// Each condition's truth for every row, as one letter per row (T, F or U), read through the
// three WHERE clauses p, NOT (p) and (p) IS UNKNOWN: every row lands in exactly one of them,
// and the simplified query puts it where the query as written does.
TEST_F(SqlTruthValuesTest, SimplifiedConditionsKeepTheirThreeValuedTruth) {
  MakeIntTable("N", {"R", "I", "J", "K"},
               {{"1", "1", "", "3"},
                {"2", "5", "", "3"},
                {"3", "", "2", "3"},
                {"4", "2", "2", ""},
                {"5", "3", "1", "5"},
                {"6", "", "", ""},
                {"7", "4", "4", "4"},
                {"8", "3", "", "5"}});
  const char* const conditions[] = {
      "I BETWEEN NULL AND 3",
      "I BETWEEN 2 AND NULL",
      "I BETWEEN J AND K",
      "I BETWEEN 2 AND K",
      "NOT (I NOT BETWEEN J AND 3)",
      "I NOT BETWEEN J AND K",
      "NOT I BETWEEN 1 AND 3",
      "NOT I = J",
      "NOT (I < J)",
      "NOT (NOT I >= K)",
      "I IN (1, NULL)",
      "I NOT IN (1, NULL)",
      "I IN (J, K)",
      "NOT I IN (J, 3)",
      "I = J AND J = 5",
      "I = J AND J < K",
      "I = J AND J = K",
      "J = I AND K = 3 AND I > 2",
      "NOT (I = J AND J = 2)",
      "NOT (I = 1 OR J = 2)",
      "I = 1 OR I = 1 AND J = 2",
      "I > 1 AND (J = 2 OR K = 3)",
      "NOT (I > 1 AND (J = 2 OR K = 3))",
      "I = 1 OR J = 2 OR I = 1",
      "(I = J) IS UNKNOWN",
      "(I BETWEEN J AND 4) IS NOT UNKNOWN",
      "I BETWEEN 1 AND 3 OR J BETWEEN K AND 4",
      "1 = CAST(NULL AS INTEGER) OR I = 1",
      "NOT (1 = CAST(NULL AS INTEGER)) AND I > 0",
      "I + CAST(NULL AS INTEGER) > 0 OR J = 2",
  };
  for (const char* condition : conditions) {
    SCOPED_TRACE(condition);
    const std::string p(condition);
    const std::string whereClauses[] = {p, "NOT (" + p + ")", "(" + p + ") IS UNKNOWN"};
    std::string written, simplified;
    std::vector<int> seen(9, 0);
    for (const std::string& where : whereClauses) {
      const std::u16string query = rtl::AnsiToWide("SELECT R FROM N WHERE " + where);
      const TRows rows = SortedRows(query);
      EXPECT_EQ(rows, SortedRows(u"#S -\n" + query)) << where;
      for (const std::string& r : rows) ++seen[size_t(rtl::StrToInt(r))];
    }
    for (int r = 1; r <= 8; ++r) EXPECT_EQ(seen[size_t(r)], 1) << "row " << r;
    // The condition as a value of every row.
    const std::u16string value = rtl::AnsiToWide(
        "SELECT R, CASE WHEN " + p + " THEN 'T' WHEN NOT (" + p + ") THEN 'F' ELSE 'U' END FROM N");
    EXPECT_EQ(SortedRows(value), SortedRows(u"#S -\n" + value));
  }
}

// UPPER(S) LIKE p gives the rows as written, whatever letters p holds, also for texts whose
// letters only a locale's case mapping knows (the dotless i, the long s, an accented e).
TEST_F(SqlTruthValuesTest, UpperLikeGivesTheRowsAsWritten) {
  Ok(u"CREATE TABLE W (K INT, S NVARCHAR(10))");
  Ok(u"INSERT INTO W VALUES (1, 'xa'), (2, 'XA'), (3, '\u0131x'), (4, 'ix'), (5, '\u017Fa'),"
     u" (6, 'sa'), (7, '\u00E9'), (8, 'Ab')");
  const struct {
    const char16_t* condition;
    TRows rows;  // sorted
  } cases[] = {
      {u"UPPER(S) LIKE '%a'", {}},
      {u"UPPER(S) LIKE '%A'", {"1", "2", "5", "6"}},
      {u"UPPER(S) NOT LIKE 'a%'", {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {u"UPPER(S) LIKE 'I%'", {"4"}},
      {u"UPPER(S) LIKE 'S%'", {"6"}},
      {u"UPPER(S) LIKE '_A'", {"1", "2", "5", "6"}},
      {u"UPPER(S) LIKE 'AB'", {"8"}},
      {u"UPPER(S) LIKE 'Ab'", {}},
      {u"LOWER(S) LIKE 'a%'", {"8"}},
      {u"LOWER(S) LIKE 'A%'", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.condition));
    const std::u16string query = u"SELECT K FROM W WHERE " + std::u16string(c.condition);
    EXPECT_EQ(SortedRows(query), c.rows);
    EXPECT_EQ(SortedRows(u"#S -\n" + query), c.rows);
  }
}

// Trailing blanks count in a variable-length text and not in a fixed-length one; a text of
// the statement itself (a literal, a parameter, or a value computed from them only) has no
// length kind of its own and follows the column it is compared with. So every road gives the
// rows 'A ' = S and C = 'A ' give: literals, folded constants, parameters, BETWEEN, IN,
// column against column, with and without an index on the column.
TEST_F(SqlTruthValuesTest, TrailingBlanksFollowOneRuleOnEveryRoad) {
  for (const char* table : {"B", "BI"}) {
    Ok(rtl::AnsiToWide(std::string("CREATE TABLE ") + table + " (K INT, S VARCHAR(5), C CHAR(5))"));
    Ok(rtl::AnsiToWide(std::string("INSERT INTO ") + table +
                       " VALUES (1, 'A', 'A'), (2, 'A ', 'B'), (3, ' A', ' A'), (4, 'B', 'A '),"
                       " (5, 'a ', 'a')"));
  }
  Ok(u"CREATE INDEX BIS ON BI (S)");
  Ok(u"CREATE INDEX BIC ON BI (C)");
  Ok(u"CREATE TABLE Q (S VARCHAR(5), C CHAR(5)); INSERT INTO Q VALUES ('A ', 'A'), (' A', 'a')");
  const struct {
    const char* condition;
    std::vector<std::string> params;
    TRows rows;  // sorted
  } cases[] = {
      {"S = 'A '", {}, {"2"}},
      {"'A ' = S", {}, {"2"}},
      {"S = 'A'", {}, {"1"}},
      {"S = UPPER('a ')", {}, {"2"}},
      {"S = 'A' || ' '", {}, {"2"}},
      {"S = ?", {"A "}, {"2"}},
      {"S = UPPER(?)", {"a "}, {"2"}},
      {"S > 'A' AND S < 'B'", {}, {"2"}},
      {"S BETWEEN 'A ' AND 'A '", {}, {"2"}},
      {"S BETWEEN UPPER('a ') AND 'A '", {}, {"2"}},
      // BETWEEN orders texts as the comparisons it stands for do.
      {"S BETWEEN 'a' AND 'c'", {}, {"5"}},
      {"NOT (S NOT BETWEEN 'a' AND 'c')", {}, {"5"}},
      {"S IN ('A ', 'X')", {}, {"2"}},
      {"S IN (UPPER('a '), 'X')", {}, {"2"}},
      {"C = 'A '", {}, {"1", "4"}},
      {"'A ' = C", {}, {"1", "4"}},
      {"C = 'A'", {}, {"1", "4"}},
      {"C = UPPER('a ')", {}, {"1", "4"}},
      {"C = ?", {"A "}, {"1", "4"}},
      {"C = ?", {"A"}, {"1", "4"}},
      {"C = UPPER(?)", {"a  "}, {"1", "4"}},
      {"C BETWEEN 'A ' AND 'A '", {}, {"1", "4"}},
      {"C BETWEEN UPPER('a ') AND ?", {"A  "}, {"1", "4"}},
      {"C IN ('A ', 'X')", {}, {"1", "4"}},
      {"C IN (UPPER('a '), 'X')", {}, {"1", "4"}},
      {"C >= 'A ' AND C <= 'A'", {}, {"1", "4"}},
      // A parameter takes the column's length kind in an ordering too.
      {"C < 'A '", {}, {"3"}},
      {"C < ?", {"A "}, {"3"}},
      {"C <= ?", {"A  "}, {"1", "3", "4"}},
      {"C > ? AND C < 'a'", {"A "}, {"2"}},
      // Column against column: the fixed-length side loses its blanks, the other keeps them.
      {"S = C", {}, {"1", "3"}},
      {"C = S", {}, {"1", "3"}},
      {"UPPER(S) = UPPER(C)", {}, {"1", "3"}},
      // IN over a sub-query is x = y for some row y: each side keeps or loses its trailing
      // blanks by its own length kind, and leading blanks always count.
      {"S IN (SELECT S FROM Q)", {}, {"2", "3"}},
      {"S NOT IN (SELECT S FROM Q)", {}, {"1", "4", "5"}},
      {"S IN (SELECT C FROM Q)", {}, {"1"}},
      {"C IN (SELECT S FROM Q)", {}, {"3"}},
      {"C IN (SELECT C FROM Q)", {}, {"1", "4", "5"}},
      {"S IN (SELECT UPPER(S) FROM Q)", {}, {"2", "3"}},
      {"'A ' IN (SELECT S FROM Q) AND K = 1", {}, {"1"}},
      {"'A' IN (SELECT S FROM Q) AND K = 1", {}, {}},
      {"? IN (SELECT C FROM Q) AND K = 1", {"A  "}, {"1"}},
      // LIKE matches a fixed-length text without its padding; leading blanks count.
      {"C LIKE 'A'", {}, {"1", "4"}},
      {"C LIKE ' A'", {}, {"3"}},
      {"C LIKE 'A%'", {}, {"1", "4"}},
      {"C LIKE '_A'", {}, {"3"}},
      {"S LIKE 'A'", {}, {"1"}},
      {"S LIKE 'A_'", {}, {"2"}},
      // Two texts of the statement: as between two literals, blanks do not count.
      {"'A ' = 'A' AND K = 1", {}, {"1"}},
      {"UPPER('a ') = 'A' AND K = 1", {}, {"1"}},
      {"? = 'A' AND K = 1", {"A "}, {"1"}},
  };
  for (const char* table : {"B", "BI"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(table) + ": " + c.condition);
      TkrSqlParamList params;
      for (const std::string& p : c.params) params.push_back(TextParam(p));
      const std::u16string query =
          rtl::AnsiToWide(std::string("SELECT K FROM ") + table + " WHERE " + c.condition);
      EXPECT_EQ(RowsWith(query, params), c.rows);
      EXPECT_EQ(RowsWith(u"#S -\n" + query, params), c.rows);
    }
  }
}

// The index a join makes for itself over a table finds a fixed-length text as the comparison
// does: without its trailing blanks.
TEST_F(SqlTruthValuesTest, JoinIndexFindsFixedLengthTextsAsTheyCompare) {
  Ok(u"CREATE TABLE t0 (id INT, i INT, c CHAR(4)); CREATE TABLE t1 (id INT, i INT, c CHAR(4));"
     u"INSERT INTO t0 VALUES (8, 5, 'ab '); INSERT INTO t1 VALUES (107, 4, 'ab '), (108, 5, 'A')");
  for (const char16_t* directive : {u"", u"#I -\n", u"#S -\n"}) {
    for (const char16_t* literal : {u"'ab'", u"'ab '"}) {
      const std::u16string query =
          std::u16string(directive) +
          u"SELECT COUNT(*) FROM t0 a, t1 b JOIN t1 c ON b.i = c.i WHERE b.c = " + literal;
      EXPECT_EQ(Rows(query), TRows{"1"}) << rtl::WideToAnsi(query);
    }
  }
}

}  // namespace
