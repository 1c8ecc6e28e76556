// The merge join of joined tables: it gives the rows of the nested loops and of the hash join
// for every inner and outer kind, its trace names the method, and it steps aside where it
// cannot serve. The hash join refuses join columns of different types, so S (a SMALLINT key)
// brings the merge join in while H (the same rows, an INTEGER key) is hash-joined.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;
using sqltest::TRows;

std::u16string Replace(std::u16string text, const std::u16string& from, const std::u16string& to) {
  for (size_t at = text.find(from); at != std::u16string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

enum class TMethod { Merge, Hash, Standard };

class SqlMergeJoinTest : public sqltest::TSqlEngineFixture {
 protected:
  void SetUp() override {
    TSqlEngineFixture::SetUp();
    // Key 1: three rows in A, four in S (a group of 12 pairs); 2 on both sides once; 3 and
    // 0 only in A, 4 and 9 only in S (unmatched at the start, in the middle and at the end
    // of either side); Nulls on both sides.
    Ok(u"CREATE TABLE A (K INTEGER, J INTEGER, V INTEGER)");
    for (const char16_t* row : {u"1, 1, 10", u"1, 2, 11", u"1, 1, 12", u"2, 1, 20", u"3, 1, 30",
                                u"0, 1, 5", u"NULL, 1, 40", u"NULL, NULL, 41"})
      Ok(u"INSERT INTO A VALUES (" + std::u16string(row) + u")");
    for (const char16_t* table : {u"S", u"H"}) {
      const std::u16string type = std::u16string(table) == u"S" ? u"SMALLINT" : u"INTEGER";
      Ok(u"CREATE TABLE " + std::u16string(table) + u" (K " + type + u", J INTEGER, W INTEGER)");
      for (const char16_t* row :
           {u"1, 1, 100", u"1, 2, 101", u"1, 1, 102", u"1, 3, 103", u"2, 1, 200", u"4, 1, 400",
            u"9, 2, 900", u"NULL, 1, 500", u"NULL, NULL, 501"})
        Ok(u"INSERT INTO " + std::u16string(table) + u" VALUES (" + std::u16string(row) + u")");
    }
  }
  struct TOutcome {
    TRows rows;
    TMethod method = TMethod::Standard;
  };
  TOutcome Outcome(const std::u16string& directives, const std::u16string& query) {
    TResult r = Run(u"#L + " + directives + u"\n" + query);
    EXPECT_EQ(r.code, 0) << rtl::WideToAnsi(query) << ": " << r.message;
    TMethod method = TMethod::Standard;
    if (sqltest::HasLogLine(r.log, "Prep-time:"))
      method = TMethod::Merge;
    else if (sqltest::HasLogLine(r.log, "Driving table:"))
      method = TMethod::Hash;
    return {Sorted(r.rows), method};
  }
  // The query over A and S merges; over A and H it hashes; with the indices off it loops.
  // The simplification stays off: it would turn inner joined tables into FROM lists, which
  // the merge join does not serve.
  void ExpectSameRowsThreeWays(const std::u16string& query) {
    SCOPED_TRACE(rtl::WideToAnsi(query));
    const TOutcome merged = Outcome(u"#S -", query);
    const TOutcome hashed = Outcome(u"#S -", Replace(Replace(query, u"S.", u"H."), u" S ", u" H "));
    const TOutcome nested = Outcome(u"#S - #I -", query);
    EXPECT_EQ(merged.method, TMethod::Merge);
    EXPECT_EQ(hashed.method, TMethod::Hash);
    EXPECT_EQ(nested.method, TMethod::Standard);
    EXPECT_EQ(merged.rows, nested.rows);
    EXPECT_EQ(hashed.rows, nested.rows);
  }
};

TEST_F(SqlMergeJoinTest, GivesTheRowsOfTheHashJoinAndTheNestedLoops) {
  const char16_t* const queries[] = {
      u"SELECT A.V, S.W FROM A INNER JOIN S ON A.K = S.K",
      u"SELECT A.V, S.W FROM A LEFT JOIN S ON A.K = S.K",
      u"SELECT A.V, S.W FROM A RIGHT JOIN S ON A.K = S.K",
      u"SELECT A.V, S.W FROM A FULL JOIN S ON A.K = S.K",
      // The tables the other way round.
      u"SELECT A.V, S.W FROM S LEFT JOIN A ON S.K = A.K",
      u"SELECT A.V, S.W FROM S FULL JOIN A ON A.K = S.K",
      // Two join columns.
      u"SELECT A.V, S.W FROM A INNER JOIN S ON A.K = S.K AND S.J = A.J",
      u"SELECT A.V, S.W FROM A FULL JOIN S ON A.K = S.K AND S.J = A.J",
      // Filters of the optional side in ON; WHERE over the completed rows.
      u"SELECT A.V, S.W FROM A LEFT JOIN S ON A.K = S.K AND S.W > 100",
      u"SELECT A.V, S.W FROM A RIGHT JOIN S ON A.K = S.K AND A.V < 12",
      u"SELECT A.V, S.W FROM A INNER JOIN S ON A.K = S.K AND S.W <> 101 AND A.V >= 11",
      u"SELECT A.V, S.W FROM A LEFT JOIN S ON A.K = S.K WHERE S.W IS NULL",
      u"SELECT A.V, S.W FROM A LEFT JOIN S ON A.K = S.K WHERE S.W > 100",
      u"SELECT A.V, S.W FROM A FULL JOIN S ON A.K = S.K WHERE A.V IS NULL OR S.W IS NULL",
      // Nothing matches.
      u"SELECT A.V, S.W FROM A LEFT JOIN S ON A.K = S.K AND S.W > 5000",
      // Aggregates over the joined rows.
      u"SELECT COUNT(*), COUNT(S.W), SUM(A.V) FROM A FULL JOIN S ON A.K = S.K",
  };
  for (const char16_t* query : queries) ExpectSameRowsThreeWays(query);
  // A sample, so that all three cannot be wrong alike: the group of 3 x 4, the Null keys
  // and the unmatched keys.
  EXPECT_EQ(SortedRows(u"SELECT A.V, S.W FROM A INNER JOIN S ON A.K = S.K"),
            (TRows{"10|100", "10|101", "10|102", "10|103", "11|100", "11|101", "11|102", "11|103",
                   "12|100", "12|101", "12|102", "12|103", "20|200"}));
  EXPECT_EQ(SortedRows(u"SELECT A.V, S.W FROM A FULL JOIN S ON A.K = S.K AND S.J = A.J"),
            (TRows{"(null)|103", "(null)|400", "(null)|500", "(null)|501", "(null)|900", "10|100",
                   "10|102", "11|101", "12|100", "12|102", "20|200", "30|(null)", "40|(null)",
                   "41|(null)", "5|(null)"}));
}

// A side with an ascending index on its join column is read along it; the rows stay the same.
TEST_F(SqlMergeJoinTest, ReadsAlongAJoinIndex) {
  Ok(u"CREATE INDEX S_K ON S (K)");
  Ok(u"CREATE INDEX A_K ON A (K, V)");
  ExpectSameRowsThreeWays(u"SELECT A.V, S.W FROM A FULL JOIN S ON A.K = S.K");
  ExpectSameRowsThreeWays(u"SELECT A.V, S.W FROM A LEFT JOIN S ON A.K = S.K AND S.J = A.J");
}

// Where the merge join does not serve, the standard join gives the rows.
TEST_F(SqlMergeJoinTest, StepsAsideWhereItCannotServe) {
  // A table more than 50 times the size of the other.
  Ok(u"CREATE TABLE T1 (K SMALLINT, W INTEGER)");
  Ok(u"INSERT INTO T1 VALUES (1, 1)");
  for (int i = 0; i < 6; ++i) Ok(u"INSERT INTO A SELECT * FROM A");  // 8 x 64 rows
  const TOutcome large = Outcome(u"", u"SELECT A.V, T1.W FROM A LEFT JOIN T1 ON A.K = T1.K");
  EXPECT_EQ(large.method, TMethod::Standard);
  EXPECT_EQ(large.rows.size(), 512u);
  // NATURAL and USING joins.
  Ok(u"CREATE TABLE N1 (K SMALLINT, X INTEGER)");
  Ok(u"INSERT INTO N1 VALUES (1, 7)");
  Ok(u"INSERT INTO N1 VALUES (3, 8)");
  for (const char16_t* query :
       {u"SELECT K, X FROM H NATURAL JOIN N1", u"SELECT K, X FROM H LEFT JOIN N1 USING (K)"}) {
    SCOPED_TRACE(rtl::WideToAnsi(query));
    const TOutcome joined = Outcome(u"", query);
    EXPECT_EQ(joined.method, TMethod::Standard);
    EXPECT_EQ(joined.rows, Outcome(u"#I -", query).rows);
  }
  // A filter of a side the outer join preserves.
  const TOutcome preserved =
      Outcome(u"", u"SELECT A.V, S.W FROM A FULL JOIN S ON A.K = S.K AND S.W > 100");
  EXPECT_EQ(preserved.method, TMethod::Standard);
  // A condition that is not a plain equality of the two tables.
  const TOutcome theta = Outcome(u"", u"SELECT A.V, S.W FROM A INNER JOIN S ON A.K < S.K");
  EXPECT_EQ(theta.method, TMethod::Standard);
}

}  // namespace
