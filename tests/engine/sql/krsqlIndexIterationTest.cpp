// Results computed by walking an index instead of reading and sorting the rows: DISTINCT and
// grouped counts from the keys of an index led by the columns, MIN and MAX from the first
// key that holds a value. Each query runs over a table with indices and over the same rows
// without them, and the trace tells which way computed it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;
using sqltest::TRows;

class SqlIndexIterationTest : public sqltest::TSqlEngineFixture {
 protected:
  // Query with "@" standing for Table.
  static std::u16string Over(const std::string& query, const std::string& table) {
    std::string text;
    for (char ch : query)
      if (ch == '@')
        text += table;
      else
        text += ch;
    return std::u16string(text.begin(), text.end());
  }
  // The records a query read, as its log's "Rows read:" line tells.
  int32_t RowsRead(const std::u16string& text) {
    for (const std::string& line : Checked(u"#L +\n" + text).log)
      if (line.rfind("Rows read:", 0) == 0)
        return rtl::StrToInt(line.substr(10, line.find(' ', 10) - 10));
    ADD_FAILURE() << "no rows read in the log";
    return -1;
  }
  TResult Checked(const std::u16string& text) {
    TResult r = Run(text);
    EXPECT_EQ(r.code, 0) << rtl::WideToAnsi(text) << ": " << r.message;
    return r;
  }
};

// An index that leaves out the records with a Null key, or those without one, holds not every
// row: walking it would lose rows. A descending index gives its values from the largest.
TEST_F(SqlIndexIterationTest, IndicesThatDoNotHoldEveryRowOrOrderOtherwise) {
  const std::vector<std::vector<std::string>> rows = {{"1", "3"}, {"2", ""}, {"3", "1"},
                                                      {"4", "3"}, {"5", ""}, {"6", "2"}};
  const struct {
    const char* index;  // the column list of the index on T
    const char* query;
    TRows rows;  // in the cursor's order
  } cases[] = {
      {"A NO NULLS", "SELECT DISTINCT A FROM @ ORDER BY A", {"(null)", "1", "2", "3"}},
      {"A NULLS ONLY", "SELECT DISTINCT A FROM @ ORDER BY A", {"(null)", "1", "2", "3"}},
      {"A DESC", "SELECT DISTINCT A FROM @ ORDER BY A", {"(null)", "1", "2", "3"}},
      {"A NO NULLS",
       "SELECT A, COUNT(*) FROM @ GROUP BY A ORDER BY A",
       {"(null)|2", "1|1", "2|1", "3|2"}},
      {"A NULLS ONLY",
       "SELECT A, COUNT(*) FROM @ GROUP BY A ORDER BY A",
       {"(null)|2", "1|1", "2|1", "3|2"}},
      {"A DESC",
       "SELECT A, COUNT(*) FROM @ GROUP BY A ORDER BY A",
       {"(null)|2", "1|1", "2|1", "3|2"}},
      // A later key field that leaves records out drops them from the walk too.
      {"A, ID NULLS ONLY", "SELECT DISTINCT A FROM @ ORDER BY A", {"(null)", "1", "2", "3"}},
      {"A, ID NULLS ONLY",
       "SELECT A, COUNT(*) FROM @ GROUP BY A ORDER BY A",
       {"(null)|2", "1|1", "2|1", "3|2"}},
      {"A, ID NULLS ONLY", "SELECT MAX(A) FROM @", {"3"}},
      {"A NULLS ONLY", "SELECT MIN(A), MAX(A) FROM @", {"1|3"}},
      {"A NULLS ONLY", "SELECT MAX(A) FROM @", {"3"}},
      {"A NULLS ONLY", "SELECT MIN(A) FROM @", {"1"}},
      {"A DESC", "SELECT MIN(A) FROM @", {"1"}},
      {"A DESC", "SELECT MAX(A) FROM @", {"3"}},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.index) + ": " + c.query);
    const std::string table = "T" + std::to_string(++made);
    MakeIntTable(table, {"ID", "A"}, rows);
    Ok(Over(std::string("CREATE INDEX ByA ON @ (") + c.index + ")", table));
    EXPECT_EQ(Checked(Over(c.query, table)).rows, c.rows);
  }
}

// The same rows from the walk of an index as from the grouping table or a read of every row:
// T has the indices, U the same rows without any. The trace names the index walked.
TEST_F(SqlIndexIterationTest, SameRowsFromTheIndexAsFromEveryRow) {
  const std::vector<std::vector<std::string>> rows = {
      {"1", "1", "10"}, {"2", "2", "20"}, {"3", "", "10"},  {"4", "1", "20"}, {"5", "3", ""},
      {"6", "2", "10"}, {"7", "", "10"},  {"8", "1", "10"}, {"9", "3", "20"}};
  MakeIntTable("T", {"ID", "A", "B"}, rows, {{"!PK", {0}}, {"ByA", {1}}, {"ByBA", {2, 1}}});
  MakeIntTable("U", {"ID", "A", "B"}, rows);
  const char* iterate = "to iterate.";
  const char* extreme = "value.";
  const char* everyRow = nullptr;
  const struct {
    const char* query;  // "@" stands for the table
    TRows rows;         // over T in the cursor's order; over U the same rows in some order
    const char* way;    // the trace line over T, or null: no index walked
  } cases[] = {
      // Grouped counts: one row per run of equal keys, in the index's order, Nulls one group.
      {"SELECT A, COUNT(*) FROM @ GROUP BY A", {"(null)|2", "1|3", "2|2", "3|2"}, iterate},
      {"SELECT A, COUNT(A) FROM @ GROUP BY A", {"(null)|0", "1|3", "2|2", "3|2"}, iterate},
      {"SELECT COUNT(*), A, COUNT(*) FROM @ GROUP BY @.A",
       {"2|(null)|2", "3|1|3", "2|2|2", "2|3|2"},
       iterate},
      {"SELECT COUNT(*) FROM @ GROUP BY A", {"2", "3", "2", "2"}, iterate},
      {"SELECT B, A, COUNT(*) FROM @ GROUP BY A, B",
       {"(null)|3|1", "10|(null)|2", "10|1|2", "10|2|1", "20|1|1", "20|2|1", "20|3|1"},
       iterate},
      {"SELECT A, COUNT(*) AS N FROM @ GROUP BY A ORDER BY A",
       {"(null)|2", "1|3", "2|2", "3|2"},
       iterate},
      {"SELECT A, COUNT(*) FROM @ GROUP BY A ORDER BY 2 DESC, A DESC",
       {"1|3", "(null)|2", "3|2", "2|2"},
       iterate},
      {"SELECT TOP 2, 2 A, COUNT(*) FROM @ GROUP BY A ORDER BY A", {"1|3", "2|2"}, iterate},
      {"SELECT DISTINCT COUNT(*) FROM @ GROUP BY A ORDER BY 1", {"2", "3"}, iterate},
      {"SELECT DISTINCT TOP 1 COUNT(*) FROM @ GROUP BY A ORDER BY 1", {"2"}, iterate},
      // Anything else a count of keys cannot give goes through the grouping table.
      {"SELECT A, SUM(B) FROM @ GROUP BY A ORDER BY A",
       {"(null)|20", "1|40", "2|30", "3|20"},
       everyRow},
      {"SELECT A, COUNT(B) FROM @ GROUP BY A ORDER BY A",
       {"(null)|2", "1|3", "2|2", "3|1"},
       everyRow},
      {"SELECT A, COUNT(DISTINCT A) FROM @ GROUP BY A ORDER BY A",
       {"(null)|0", "1|1", "2|1", "3|1"},
       everyRow},
      {"SELECT A, COUNT(*) FROM @ WHERE B = 10 GROUP BY A ORDER BY A",
       {"(null)|2", "1|2", "2|1"},
       everyRow},
      {"SELECT A, COUNT(*) FROM @ GROUP BY A HAVING COUNT(*) > 2", {"1|3"}, everyRow},
      {"SELECT A + 1, COUNT(*) FROM @ GROUP BY A ORDER BY 1",
       {"(null)|2", "2|3", "3|2", "4|2"},
       everyRow},
      {"SELECT ID, COUNT(*) * 2 FROM @ WHERE ID < 3 GROUP BY ID", {"1|2", "2|2"}, everyRow},
      // MIN and MAX alone: the first value that is not Null from the matching end of an
      // index led by the column.
      {"SELECT MIN(A) FROM @", {"1"}, extreme},
      {"SELECT MAX(A) FROM @", {"3"}, extreme},
      {"SELECT MIN(B), 7 FROM @", {"10|7"}, extreme},
      {"SELECT MAX(B) + 1 AS M FROM @", {"21"}, extreme},
      {"SELECT MAX(DISTINCT ID) FROM @", {"9"}, extreme},
      {"SELECT MAX(A), 1 FROM @ HAVING MAX(A) > 5", {}, extreme},
      {"SELECT MAX(A), 1 FROM @ HAVING MAX(A) = 3", {"3|1"}, extreme},
      {"SELECT SUM(A), 1 FROM @ HAVING SUM(A) < 0", {}, everyRow},
      {"SELECT MIN(A), MAX(A), MAX(ID) - MIN(B) FROM @", {"1|3|-1"}, extreme},
      {"SELECT MIN(A), SUM(A) FROM @", {"1|13"}, everyRow},
      {"SELECT MIN(A) FROM @ WHERE B = 20", {"1"}, everyRow},
      {"SELECT MIN(A + 0) FROM @", {"1"}, everyRow},
      {"SELECT ID FROM @ WHERE B = (SELECT MAX(B) FROM @) AND A = (SELECT MIN(x.A) FROM @ x)",
       {"4"},
       extreme},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const TResult walked = Checked(u"#L +\n" + Over(c.query, "T"));
    EXPECT_EQ(walked.rows, c.rows);
    if (c.way)
      EXPECT_TRUE(sqltest::HasLogLine(walked.log, c.way));
    else
      EXPECT_FALSE(sqltest::HasLogLine(walked.log, "Using index \""));
    const TResult read = Checked(u"#L +\n" + Over(c.query, "U"));
    EXPECT_EQ(Sorted(read.rows), Sorted(c.rows));
    EXPECT_FALSE(sqltest::HasLogLine(read.log, "Using index \""));
  }
  // Over no rows, or only Nulls, MIN and MAX are Null and a grouped count has no row.
  MakeIntTable("E", {"A"}, {}, {{"ByA", {0}}});
  MakeIntTable("N", {"A"}, {{""}, {""}}, {{"ByA", {0}}});
  for (const char* table : {"E", "N"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Checked(Over("SELECT MAX(A) FROM @", table)).rows, TRows{"(null)"});
    EXPECT_EQ(Checked(Over("SELECT MIN(A) FROM @", table)).rows, TRows{"(null)"});
  }
  EXPECT_EQ(Checked(u"SELECT A, COUNT(*) FROM E GROUP BY A").rows, TRows{});
  EXPECT_EQ(Checked(u"SELECT A, COUNT(*), COUNT(A) FROM N GROUP BY A").rows, TRows{"(null)|2|0"});
}

// A single MIN or MAX under a condition asks for the rows from the field's smallest (largest)
// value on: where an index gives that order the first row with a value ends the read. T has
// the indices, D the same rows with descending ones, U none; all give the same answers, and
// over T and D the marked queries read a few records where U reads every one.
TEST_F(SqlIndexIterationTest, MinOrMaxUnderAConditionFromTheIndexEnd) {
  std::vector<std::vector<std::string>> rows;
  for (int id = 1; id <= 200; ++id)
    rows.push_back({std::to_string(id), id % 10 == 0 ? "" : std::to_string((id * 7) % 53),
                    std::to_string(id % 4)});
  MakeIntTable("T", {"ID", "A", "B"}, rows, {{"!PK", {0}}, {"ByA", {1}}});
  MakeIntTable("D", {"ID", "A", "B"}, rows);
  Ok(u"CREATE UNIQUE INDEX PK ON D (ID DESC)");
  Ok(u"CREATE INDEX ByA ON D (A DESC)");
  MakeIntTable("U", {"ID", "A", "B"}, rows);
  const struct {
    const char* query;  // "@" stands for the table
    bool few;           // reads a few records through an index
  } cases[] = {
      {"SELECT MAX(ID) FROM @ WHERE B = 1", true},
      {"SELECT MIN(ID) FROM @ WHERE B = 3", true},
      {"SELECT MAX(ID) + 1, 5 FROM @ WHERE B = 1", true},
      {"SELECT MAX(ID) FROM @ WHERE ID < 150", true},
      {"SELECT MIN(ID) FROM @ WHERE ID > 20 AND B = 0", true},
      // The Nulls of A come first from one end: they are passed over.
      {"SELECT MIN(A) FROM @ WHERE B = 2", true},
      {"SELECT MAX(A) FROM @ WHERE B = 2", true},
      {"SELECT MIN(DISTINCT A) FROM @ WHERE ID > 0", false},
      // No row, or only Nulls: Null, after reading every candidate.
      {"SELECT MAX(A) FROM @ WHERE B = 7", false},
      {"SELECT MIN(A) FROM @ WHERE A IS NULL", false},
      // HAVING's MAX is a second aggregate.
      {"SELECT MAX(A), 1 FROM @ WHERE B = 1 HAVING MAX(A) > 100", false},
      // Two OR-terms, another aggregate or a computed argument: every row.
      {"SELECT MAX(ID) FROM @ WHERE B = 1 OR A = 3", false},
      {"SELECT MAX(ID), MIN(ID) FROM @ WHERE B = 1", false},
      {"SELECT MAX(ID + 0) FROM @ WHERE B = 1", false},
      // Computed again for each outer row.
      {"SELECT ID FROM @ WHERE ID = (SELECT MAX(x.ID) FROM @ x WHERE x.A = @.A AND x.B = 1) "
       "ORDER BY ID",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const TResult all = Checked(Over(c.query, "U"));
    for (const char* table : {"T", "D"}) {
      SCOPED_TRACE(table);
      const TResult ordered = Checked(Over(c.query, table));
      EXPECT_EQ(ordered.rows, all.rows);
      if (c.few) {
        EXPECT_LT(RowsRead(Over(c.query, table)), 40);
        EXPECT_GE(RowsRead(Over(c.query, "U")), 200);
      }
    }
  }
}

}  // namespace
