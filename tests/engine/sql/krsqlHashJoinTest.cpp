// The hash join of two-table queries: it gives the rows the nested loops give (the index
// switch off forces those), its trace names the method, and it steps aside where it cannot
// serve.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/sql/expressions/krsqlIntegerHash.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/query/krsqlHashJoin.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;
using sqltest::TRows;

class SqlHashJoinTest : public sqltest::TSqlEngineFixture {
 protected:
  void SetUp() override {
    TSqlEngineFixture::SetUp();
    // A: 6 rows, B: 9 rows, so A drives when both are read whole. Keys repeat on both sides
    // (1 twice in A, three times in B), some are Null, some match nothing.
    Ok(u"CREATE TABLE A (K INTEGER, J INTEGER, V INTEGER, T VARCHAR(10), F FLOAT)");
    Ok(u"CREATE TABLE B (K INTEGER, J INTEGER, W INTEGER, T VARCHAR(10), F FLOAT)");
    for (const char16_t* row :
         {u"1, 1, 10, 'x', 1.5", u"1, 2, 11, 'y', 2.5", u"2, 1, 20, 'Ab', 2.5",
          u"3, 1, 30, NULL, NULL", u"NULL, 1, 40, 'x', 9.5", u"7, NULL, 70, 'z', 1.5"})
      Ok(u"INSERT INTO A VALUES (" + std::u16string(row) + u")");
    for (const char16_t* row :
         {u"1, 1, 100, 'x', 1.5", u"1, 1, 101, 'w', 2.5", u"1, 2, 102, 'y', 3.5",
          u"2, 1, 200, 'Ab', 2.5", u"2, 2, 201, 'x', NULL", u"4, 1, 400, 'q', 1.5",
          u"NULL, 1, 500, NULL, 9.5", u"NULL, NULL, 600, 'z', 7.5", u"5, 1, 700, 'y', 1.5"})
      Ok(u"INSERT INTO B VALUES (" + std::u16string(row) + u")");
  }
  // The rows (sorted unless ordered) and whether the trace says the hash join made them.
  struct TOutcome {
    TRows rows;
    bool hashed = false;
    bool standard = false;
  };
  TOutcome Outcome(const std::u16string& directives, const std::u16string& query, bool ordered) {
    TResult r = Run(u"#L + " + directives + u"\n" + query);
    EXPECT_EQ(r.code, 0) << rtl::WideToAnsi(query) << ": " << r.message;
    return {ordered ? r.rows : Sorted(r.rows), sqltest::HasLogLine(r.log, "Driving table:"),
            sqltest::HasLogLine(r.log, "Using standard join")};
  }
};

// Every query joins by hashing with the indices on and through the nested loops with them
// off; the rows are the same.
TEST_F(SqlHashJoinTest, GivesTheRowsOfTheNestedLoops) {
  struct TCase {
    const char16_t* query;
    bool ordered = false;  // compare in the query's order
    bool hashes = true;    // the trace shows a hash join
  };
  const TCase cases[] = {
      // Repeated keys on both sides: every pair; Nulls never match.
      {u"SELECT A.V, B.W FROM A, B WHERE A.K = B.K"},
      // The other table first in FROM: the same pairs, the driver is still the smaller.
      {u"SELECT A.V, B.W FROM B, A WHERE B.K = A.K"},
      // Two join columns.
      {u"SELECT A.V, B.W FROM A, B WHERE A.K = B.K AND B.J = A.J"},
      // Filters of either table.
      {u"SELECT A.V, B.W FROM A, B WHERE A.K = B.K AND B.W > 100 AND A.V <= 20"},
      {u"SELECT A.V, B.W FROM A, B WHERE A.K = B.K AND B.W IN (100, 200, 201)"},
      // Text keys that are equal as stored, and floating-point keys.
      {u"SELECT A.V, B.W FROM A, B WHERE A.T = B.T"},
      {u"SELECT A.V, B.W FROM A, B WHERE A.F = B.F"},
      // A table joined with itself.
      {u"SELECT X.V, Y.V FROM A X, A Y WHERE X.K = Y.K"},
      // Expressions over both tables in the result.
      {u"SELECT A.V + B.W, A.T || B.T FROM A, B WHERE A.K = B.K"},
      // TOP and START hold, after the ordering when there is one.
      {u"SELECT TOP 3 A.V, B.W FROM A, B WHERE A.K = B.K ORDER BY B.W DESC", true},
      {u"SELECT TOP 2, 3 A.V, B.W FROM A, B WHERE A.K = B.K ORDER BY B.W", true},
      {u"SELECT DISTINCT A.K FROM A, B WHERE A.K = B.K ORDER BY A.K", true},
      // Grouping and aggregates over the joined rows.
      {u"SELECT A.K, COUNT(*), SUM(B.W) FROM A, B WHERE A.K = B.K GROUP BY A.K"},
      // Nothing matches.
      {u"SELECT A.V, B.W FROM A, B WHERE A.K = B.K AND B.W > 5000"},
      // Two tables inside a query of one: a derived table hashes, a correlated sub-query
      // (whose value reads the outer row) does not.
      {u"SELECT D.W FROM (SELECT A.V, B.W FROM A, B WHERE A.K = B.K) D WHERE D.V > 10"},
      {u"SELECT A.V FROM A WHERE EXISTS (SELECT * FROM B, A X WHERE B.K = X.K AND B.W > A.V)",
       false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    const TOutcome hashed = Outcome(u"", c.query, c.ordered);
    const TOutcome nested = Outcome(u"#I -", c.query, c.ordered);
    EXPECT_EQ(hashed.hashed, c.hashes);
    EXPECT_TRUE(nested.standard);
    EXPECT_EQ(hashed.rows, nested.rows);
  }
  // A sample of the pairs, so that both ways cannot be wrong alike.
  EXPECT_EQ(
      SortedRows(u"SELECT A.V, B.W FROM A, B WHERE A.K = B.K"),
      (TRows{"10|100", "10|101", "10|102", "11|100", "11|101", "11|102", "20|200", "20|201"}));
  EXPECT_EQ(
      SortedRows(u"SELECT A.V, B.W FROM A, B WHERE A.T = B.T"),
      (TRows{"10|100", "10|201", "11|102", "11|700", "20|200", "40|100", "40|201", "70|600"}));
  // TOP without ORDER BY: as many rows as asked for, all of them pairs of the join.
  const TRows top = Rows(u"SELECT TOP 3 A.V, B.W FROM A, B WHERE A.K = B.K");
  EXPECT_EQ(top.size(), 3u);
}

// Joined tables hash where their condition allows it, with the simplification on and off;
// NATURAL, USING and a filter of a preserved side leave them to the nested loops.
TEST_F(SqlHashJoinTest, JoinedTablesGiveTheRowsOfTheNestedLoops) {
  struct TCase {
    const char16_t* query;
    bool hashes = true;
  };
  const TCase cases[] = {
      {u"SELECT A.V, B.W FROM A INNER JOIN B ON A.K = B.K AND B.W > 100"},
      {u"SELECT A.V, B.W FROM A LEFT JOIN B ON A.K = B.K"},
      {u"SELECT A.V, B.W FROM A RIGHT JOIN B ON A.K = B.K AND A.V > 10"},
      {u"SELECT A.V, B.W FROM A FULL JOIN B ON A.K = B.K AND B.J = A.J"},
      // The query's WHERE over the completed rows, true and not true on the Nulls.
      {u"SELECT A.V, B.W FROM A LEFT JOIN B ON A.K = B.K WHERE B.W > 100"},
      {u"SELECT A.V, B.W FROM A LEFT JOIN B ON A.K = B.K WHERE B.W IS NULL"},
      {u"SELECT A.V, B.W FROM A RIGHT JOIN B ON A.K = B.K WHERE A.V IS NULL AND B.W < 600"},
      {u"SELECT A.V, B.W FROM A LEFT JOIN B ON A.K = B.K AND A.V > 10", false},
      {u"SELECT K, J, V, W FROM A NATURAL JOIN B", false},
      {u"SELECT K, V, W FROM A LEFT JOIN B USING (K)", false},
      {u"SELECT K, V, W FROM A FULL JOIN B USING (K, J)", false},
  };
  for (const TCase& c : cases)
    for (const char16_t* simplify : {u"#S -", u"#S +"}) {
      SCOPED_TRACE(rtl::WideToAnsi(c.query) + " " + rtl::WideToAnsi(simplify));
      const TOutcome joined = Outcome(simplify, c.query, false);
      const TOutcome nested = Outcome(std::u16string(simplify) + u" #I -", c.query, false);
      EXPECT_EQ(joined.hashed, c.hashes);
      EXPECT_EQ(joined.rows, nested.rows);
    }
}

// Keys that are equal although their stored forms differ still meet: a zero with and one
// without its sign.
TEST_F(SqlHashJoinTest, EqualKeysOfDifferentFormsMeet) {
  Ok(u"CREATE TABLE Z1 (N INTEGER, F FLOAT)");
  Ok(u"CREATE TABLE Z2 (N INTEGER, F FLOAT)");
  Ok(u"INSERT INTO Z1 VALUES (1, 0.0)");
  Ok(u"INSERT INTO Z1 VALUES (2, -1.5)");
  Ok(u"INSERT INTO Z2 VALUES (10, -0.0)");
  Ok(u"INSERT INTO Z2 VALUES (20, 0.0 * -1)");
  Ok(u"INSERT INTO Z2 VALUES (30, -1.5)");
  Ok(u"INSERT INTO Z2 VALUES (40, 0.0)");
  for (const char16_t* query : {u"SELECT Z1.N, Z2.N FROM Z1, Z2 WHERE Z1.F = Z2.F",
                                u"SELECT Z1.N, Z2.N FROM Z2, Z1 WHERE Z2.F = Z1.F"}) {
    SCOPED_TRACE(rtl::WideToAnsi(query));
    const TOutcome hashed = Outcome(u"", query, false);
    EXPECT_TRUE(hashed.hashed);
    EXPECT_EQ(hashed.rows, (TRows{"1|10", "1|20", "1|40", "2|30"}));
  }
  // The distinct values counted by hashing meet the same way.
  EXPECT_EQ(Rows(u"SELECT COUNT(DISTINCT F) FROM Z2"), (TRows{"2"}));
}

// Text keys meet as their comparison finds them equal: a fixed-length text (CHAR) without its
// trailing blanks, a variable-length one with them, leading blanks always counting. Hashed,
// merged, looked up through an index of the other table and read by nested loops, each join
// gives the same rows.
TEST_F(SqlHashJoinTest, TextKeysMeetAsTheirComparisonDoes) {
  struct TLimit {
    ~TLimit() { TkrSqlHashJoin::PoolItemLimit = -1; }
  } reset;
  Ok(u"CREATE TABLE TC (ID INTEGER, S VARCHAR(6), C CHAR(4));"
     u"CREATE TABLE TD (ID INTEGER, S VARCHAR(6), C CHAR(4));"
     u"INSERT INTO TC VALUES (1, 'A', 'A'), (2, 'A  ', 'B'), (3, ' A', ' A'), (4, 'b', 'b  ');"
     u"INSERT INTO TD VALUES (10, 'A', 'A'), (20, 'A ', 'A '), (30, ' A', 'B'), (40, NULL, NULL);"
     u"CREATE INDEX TCS ON TC (S); CREATE INDEX TCC ON TC (C)");
  struct TCase {
    const char* on;
    TRows rows;
  };
  const TCase cases[] = {
      {"TD.C = TC.S", {"10|1", "20|1"}}, {"TC.S = TD.C", {"10|1", "20|1"}},
      {"TD.S = TC.C", {"10|1", "30|3"}}, {"TD.C = TC.C", {"10|1", "20|1", "30|2"}},
      {"TD.S = TC.S", {"10|1", "30|3"}}, {"TD.C = TC.C AND TD.S = TC.S", {"10|1"}},
  };
  // The road each run must take, by its trace line.
  struct TRoad {
    const char* name;
    const char* directives;
    int64_t poolLimit;
    bool joinSyntax;
    const char* traced;
  };
  const TRoad roads[] = {
      {"hashed", "", -1, false, "Driving table:"},
      {"merged", "#S -", 0, true, "Prep-time:"},
      {"through the index", "", 0, false, "Index name:TC"},
      {"nested loops", "#I -", -1, false, "Using standard join"},
  };
  for (const TCase& c : cases)
    for (const TRoad& road : roads) {
      SCOPED_TRACE(std::string(c.on) + ", " + road.name);
      TkrSqlHashJoin::PoolItemLimit = road.poolLimit;
      const std::string query = road.joinSyntax
                                    ? std::string("SELECT TD.ID, TC.ID FROM TD JOIN TC ON ") + c.on
                                    : std::string("SELECT TD.ID, TC.ID FROM TD, TC WHERE ") + c.on;
      TResult r = Run(rtl::AnsiToWide(std::string("#L + ") + road.directives + "\n" + query));
      ASSERT_EQ(r.code, 0) << r.message;
      EXPECT_TRUE(sqltest::HasLogLine(r.log, road.traced));
      EXPECT_EQ(Sorted(r.rows), c.rows);
    }
}

// Integer join keys are read straight from the records. Of every width, they give the rows of
// the nested loops: Nulls never match (not even a zero, whose hash a Null shares), negative
// values and values differing only in their high bits stay apart, and an outer join keeps
// its unmatched rows on either side.
TEST_F(SqlHashJoinTest, IntegerKeysOfEveryWidth) {
  struct TType {
    const char16_t* name;
    std::vector<const char16_t*> keys;  // of the first table; the second adds its own
  };
  const TType types[] = {
      {u"BYTE", {u"0", u"1", u"255", u"NULL", u"1"}},
      {u"SHORTINT", {u"0", u"-1", u"127", u"-128", u"NULL"}},
      {u"WORD", {u"0", u"65535", u"1", u"NULL", u"65535"}},
      {u"SMALLINT", {u"0", u"-32768", u"32767", u"NULL", u"-1"}},
      {u"INTEGER", {u"0", u"-5", u"2147483647", u"-2147483648", u"NULL", u"-5"}},
      {u"BIGINT", {u"0", u"-5", u"4294967296", u"1", u"8589934592", u"-4294967296", u"NULL", u"1"}},
  };
  const char16_t* queries[] = {
      u"SELECT P.V, Q.W FROM P, Q WHERE P.K = Q.K",
      u"SELECT P.V, Q.W FROM Q, P WHERE Q.K = P.K AND P.V > 1",
      u"SELECT P.V, Q.W FROM P, Q WHERE P.K = Q.K AND P.V = Q.W",
      u"SELECT P.V, Q.W FROM P LEFT JOIN Q ON P.K = Q.K",
      u"SELECT P.V, Q.W FROM P FULL JOIN Q ON P.K = Q.K",
  };
  for (const TType& type : types) {
    const std::u16string t(type.name);
    Ok(u"CREATE TABLE P (K " + t + u", V INTEGER)");
    Ok(u"CREATE TABLE Q (K " + t + u", W INTEGER)");
    int v = 0;
    for (const char16_t* key : type.keys) {
      ++v;
      Ok(u"INSERT INTO P VALUES (" + std::u16string(key) + u", " +
         rtl::AnsiToWide(std::to_string(v)) + u")");
      // The second table holds each key twice, a Null and a zero among them.
      for (int copy = 0; copy < 2; ++copy)
        Ok(u"INSERT INTO Q VALUES (" + std::u16string(key) + u", " +
           rtl::AnsiToWide(std::to_string(v + 100 * copy)) + u")");
    }
    Ok(u"INSERT INTO Q VALUES (NULL, 999)");
    for (const char16_t* query : queries) {
      SCOPED_TRACE(rtl::WideToAnsi(t + u": " + query));
      const TOutcome hashed = Outcome(u"", query, false);
      const TOutcome nested = Outcome(u"#I -", query, false);
      EXPECT_TRUE(hashed.hashed);
      EXPECT_EQ(hashed.rows, nested.rows);
      EXPECT_FALSE(hashed.rows.empty());
    }
    Ok(u"DROP TABLE P");
    Ok(u"DROP TABLE Q");
  }
}

// The hash table's pools are sized for the driver; one that runs out part-way through the
// build ends the hash join before it has written anything, and another method makes the
// same rows.
TEST_F(SqlHashJoinTest, APoolRunningOutFallsBack) {
  struct TLimit {
    ~TLimit() { TkrSqlHashJoin::PoolItemLimit = -1; }
  } reset;
  const char16_t* queries[] = {
      u"SELECT A.V, B.W FROM A, B WHERE A.K = B.K",
      u"SELECT A.V, B.W FROM A, B WHERE A.K = B.K AND B.J = A.J",
      u"SELECT A.V, B.W FROM A LEFT JOIN B ON A.K = B.K",
      u"SELECT A.V, B.W FROM A FULL JOIN B ON A.K = B.K",
      u"SELECT A.K, COUNT(*), SUM(B.W) FROM A, B WHERE A.K = B.K GROUP BY A.K",
  };
  for (const char16_t* query : queries) {
    const TOutcome nested = Outcome(u"#I -", query, false);
    // Every query has at least 5 distinct keys.
    for (int64_t limit : {0, 1, 4, 100}) {
      SCOPED_TRACE(rtl::WideToAnsi(query) + " limit " + std::to_string(limit));
      TkrSqlHashJoin::PoolItemLimit = limit;
      TResult r = Run(std::u16string(u"#L +\n") + query);
      ASSERT_EQ(r.code, 0) << r.message;
      const bool ranOut = limit < 100;
      EXPECT_TRUE(sqltest::HasLogLine(r.log, "Driving table:A"));
      EXPECT_EQ(sqltest::HasLogLine(r.log, "Hash join failed - most likely due to a low-memory"),
                ranOut);
      EXPECT_EQ(Sorted(r.rows), nested.rows);
    }
  }
}

// Where the hash join cannot serve, the trace says why and the nested loops make the rows.
TEST_F(SqlHashJoinTest, StepsAsideWithItsReason) {
  struct TCase {
    const char16_t* query;
    const char* reason;
  };
  const TCase cases[] = {
      {u"SELECT * FROM A, B WHERE A.K = B.K OR A.V = B.W",
       "More than one logical term in join condition"},
      {u"SELECT * FROM A, B WHERE A.K < B.K", "is not a simple relation between"},
      {u"SELECT * FROM A, B WHERE A.K = B.K AND A.V < B.W", "is not a simple relation between"},
      {u"SELECT * FROM A, B WHERE A.K = B.F", "Join attribute types don't match"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    TResult hashed = Run(std::u16string(u"#L + #V +\n") + c.query);
    ASSERT_EQ(hashed.code, 0) << hashed.message;
    EXPECT_TRUE(sqltest::HasLogLine(hashed.log, c.reason));
    EXPECT_TRUE(sqltest::HasLogLine(hashed.log, "Using standard join"));
    EXPECT_FALSE(sqltest::HasLogLine(hashed.log, "Driving table:"));
    EXPECT_EQ(Sorted(hashed.rows), SortedRows(std::u16string(u"#I -\n") + c.query));
  }
}

// The smaller side drives (its filters count), and the run's figures are in the trace.
TEST_F(SqlHashJoinTest, TheSmallerSideDrives) {
  struct TCase {
    const char16_t* query;
    const char* driver;
    const char* secondary;
  };
  Ok(u"CREATE INDEX BW ON B (W)");
  const TCase cases[] = {
      {u"SELECT * FROM A, B WHERE A.K = B.K", "Driving table:A", "Rows matching filters on B:9"},
      {u"SELECT * FROM B, A WHERE A.K = B.K", "Driving table:A", "Rows matching filters on B:9"},
      // A filter leaves B with fewer records than A: B drives.
      {u"SELECT * FROM A, B WHERE A.K = B.K AND B.W = 100", "Driving table:B",
       "Rows matching filters on A:6"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.query));
    TResult r = Run(std::u16string(u"#L + #V +\n") + c.query);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_TRUE(sqltest::HasLogLine(r.log, c.driver));
    EXPECT_TRUE(sqltest::HasLogLine(r.log, c.secondary));
    EXPECT_TRUE(sqltest::HasLogLine(r.log, "Enough memory is available to perform hash join"));
  }
}

TEST(HashJoinSizing, BucketsAndTheMemoryFloor) {
  struct TBuckets {
    uint64_t records;
    uint32_t buckets;
  };
  for (const TBuckets& c : {TBuckets{0, 1021},
                            {1020, 1021},
                            {4092, 1021},
                            {4093, 4093},
                            {16380, 4093},
                            {16381, 16381},
                            {65479, 65479},
                            {100000, 65479}})
    EXPECT_EQ(TkrSqlHashJoin::BucketCountFor(c.records), c.buckets) << c.records;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  struct TMemory {
    uint64_t needed, available;
    bool enough;
  };
  for (const TMemory& c : {TMemory{64 * kMiB, 0, true},
                           {64 * kMiB + 1, 0, false},
                           {64 * kMiB + 1, 10 * kMiB, false},
                           {90 * kMiB, 100 * kMiB, true},
                           {101 * kMiB, 100 * kMiB, false}})
    EXPECT_EQ(TkrSqlHashJoin::EnoughMemory(c.needed, c.available), c.enough)
        << c.needed << " " << c.available;
  // 1,000 records of 100 bytes over two join columns.
  EXPECT_EQ(TkrSqlHashJoin::MemoryNeeded(1000, 2, 100),
            4u * 1021 + 12u * 1000 + (32u + 100 + 12) * 1000 + 104u * 1000);
}

}  // namespace

// The hash of a join key: equal keys of different forms share it, and the keys of a join
// spread over the hashes, so that the driver's buckets never hold long chains: codes that
// differ in a few characters, two columns holding the same value, and the same values in
// the other column order.
TEST(HashJoinKeyHash, EqualKeysMeetAndKeysSpread) {
  using TKey = std::vector<rtl::Variant>;
  const struct {
    TKey A, B;
  } equal[] = {
      {{rtl::Variant(u"tag-123456")}, {rtl::Variant("tag-123456")}},
      {{rtl::Variant(int16_t{7}), rtl::Variant(u"x")},
       {rtl::Variant(int32_t{7}), rtl::Variant("x")}},
      {{rtl::Variant(int64_t{-5}), rtl::Variant(-0.0)},
       {rtl::Variant(int64_t{-5}), rtl::Variant(0.0)}},
  };
  for (const auto& c : equal)
    EXPECT_EQ(TkrSqlHashJoin::KeyHash(c.A), TkrSqlHashJoin::KeyHash(c.B))
        << rtl::VarToStr(c.A.front());
  // An integer's hash without its variant is the variant's.
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-5}, int64_t{2147483647},
                    int64_t{-2147483647} - 1, int64_t{4294967296}, int64_t{-4294967296},
                    std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(v);
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
      EXPECT_EQ(krSqlInt32SetHash(static_cast<int32_t>(v)),
                krSqlVariantSetHash(rtl::Variant(static_cast<int32_t>(v)), nullptr, nullptr, 0));
    }
    EXPECT_EQ(krSqlInt64SetHash(v),
              krSqlVariantSetHash(rtl::Variant(static_cast<long long>(v)), nullptr, nullptr, 0));
  }

  struct TShape {
    const char* name;
    TKey (*key)(int32_t i);
  };
  const TShape shapes[] = {
      {"codes",
       [](int32_t i) { return TKey{rtl::Variant(u"tag-" + rtl::AnsiToWide(std::to_string(i)))}; }},
      {"equal columns",
       [](int32_t i) {
         return TKey{rtl::Variant(i), rtl::Variant(i)};
       }},
      {"both orders",
       [](int32_t i) {
         return i % 2 == 0 ? TKey{rtl::Variant(i / 2), rtl::Variant(i / 2 + 1)}
                           : TKey{rtl::Variant(i / 2 + 1), rtl::Variant(i / 2)};
       }},
  };
  constexpr int32_t kKeys = 100000;
  for (const TShape& shape : shapes) {
    std::unordered_set<uint32_t> hashes;
    for (int32_t i = 0; i < kKeys; ++i) hashes.insert(TkrSqlHashJoin::KeyHash(shape.key(i)));
    // 32 bits leave room for a chance collision or two among 100,000 keys.
    EXPECT_GE(hashes.size(), size_t{kKeys - 10}) << shape.name;
  }
}
