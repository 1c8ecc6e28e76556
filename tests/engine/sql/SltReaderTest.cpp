/*
 * Checks the script reader and the SQL translation on literal texts, with no engine or files
 * involved. The first test parses one script that mixes conditions, a threshold, halts and both
 * record kinds, then a broken one. The second sends a table of statements through a single
 * translator and compares both the resulting text and the change in each category's count.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/sql/SltReader.h"

namespace {

using krslt::TRecord;

TEST(SltReaderTest, Records) {
  // Two records are meant for other engines and get skipped: the DROP TABLE and the mysql query.
  // The "halt" under "skipif karvidb" is passed over without being counted, so reading goes on to
  // the plain "halt", and the last statement stays unread.
  const std::string text =
      "# a comment\n"
      "statement ok\n"
      "CREATE TABLE t1(a INTEGER, b TEXT)\n"
      "\n"
      "hash-threshold 8\n"
      "\n"
      "skipif karvidb\n"
      "statement ok\n"
      "DROP TABLE t1\n"
      "\n"
      "onlyif mysql\n"
      "query I nosort\n"
      "SELECT 1\n"
      "----\n"
      "1\n"
      "\n"
      "onlyif karvidb\n"
      "statement error\n"
      "SELECT\r\n"
      "  x FROM t1\n"
      "\n"
      "query IT rowsort lbl-1\n"
      "SELECT a, b\n"
      "FROM t1\n"
      "----\n"
      "1\n"
      "x\n"
      "\n"
      "skipif karvidb\n"
      "halt\n"
      "\n"
      "query I\n"
      "SELECT 2\n"
      "----\n"
      "6 values hashing to 0123\n"
      "\n"
      "halt\n"
      "\n"
      "statement ok\n"
      "never read\n";
  krslt::TFile file;
  std::string error;
  ASSERT_TRUE(krslt::ParseText(text, file, error)) << error;
  EXPECT_EQ(file.skipped, 2);
  ASSERT_EQ(file.records.size(), 4u);
  EXPECT_EQ(file.records[0].kind, TRecord::TKind::Statement);
  EXPECT_EQ(file.records[0].sql, "CREATE TABLE t1(a INTEGER, b TEXT)");
  EXPECT_EQ(file.records[0].hashThreshold, 0);
  EXPECT_EQ(file.records[0].line, 2);
  EXPECT_TRUE(file.records[1].expectError);
  // The carriage return after SELECT is gone, while the indentation of the next line is kept.
  EXPECT_EQ(file.records[1].sql, "SELECT\n  x FROM t1");
  // The threshold line stands after the first record, which therefore has 0, and before this one.
  EXPECT_EQ(file.records[1].hashThreshold, 8);
  const TRecord& q = file.records[2];
  EXPECT_EQ(q.kind, TRecord::TKind::Query);
  EXPECT_EQ(q.types, "IT");
  EXPECT_EQ(q.sortMode, "rowsort");
  EXPECT_EQ(q.label, "lbl-1");
  EXPECT_EQ(q.sql, "SELECT a, b\nFROM t1");
  EXPECT_EQ(q.expected, (std::vector<std::string>{"1", "x"}));
  EXPECT_EQ(file.records[3].sortMode, "nosort");
  // A hash line is stored like any other expected value; the reader does not interpret it.
  EXPECT_EQ(file.records[3].expected, (std::vector<std::string>{"6 values hashing to 0123"}));

  krslt::TFile bad;
  EXPECT_FALSE(krslt::ParseText("statement ok\nSELECT 1\n\nfrobnicate\n", bad, error));
  EXPECT_EQ(error, "line 4: unknown record \"frobnicate\"");
}

TEST(SltReaderTest, Translation) {
  // The expected texts are exact, blanks included: "b + 1  AS REAL" has two because the blank
  // before the closing parenthesis stays and the replacement brings its own. The order of the rows
  // matters for the index cases: i1 is created earlier in the list and gets its table, i2 never is
  // and stays as written.
  struct {
    const char* in;
    const char* out;
    int category;  // the category counted (-1: none)
  } cases[] = {
      {"SELECT a FROM t WHERE a != 1", "SELECT a FROM t WHERE a <> 1",
       krslt::TTranslator::kNotEqual},
      {"SELECT - - 5 FROM t", "SELECT 5 FROM t", krslt::TTranslator::kUnarySigns},
      {"SELECT + 67 * - - ( + 25 ) FROM t", "SELECT 67 * ( 25 ) FROM t",
       krslt::TTranslator::kUnarySigns},
      {"SELECT a - - + - 30 FROM t", "SELECT a - 30 FROM t", krslt::TTranslator::kUnarySigns},
      {"SELECT a - 3, -b FROM t", "SELECT a - 3, -b FROM t", -1},
      {"SELECT 1", "SELECT 1 FROM slt_one_row", krslt::TTranslator::kOneRowFrom},
      {"SELECT 1 WHERE 1 = 1", "SELECT 1 FROM slt_one_row WHERE 1 = 1",
       krslt::TTranslator::kOneRowFrom},
      {"SELECT a FROM t WHERE a IN (SELECT 2)",
       "SELECT a FROM t WHERE a IN (SELECT 2 FROM slt_one_row)", krslt::TTranslator::kOneRowFrom},
      {"SELECT (SELECT a FROM t) FROM u", "SELECT (SELECT a FROM t) FROM u", -1},
      {"SELECT a FROM t WHERE NULL", "SELECT a FROM t WHERE UNKNOWN",
       krslt::TTranslator::kTruthNull},
      {"SELECT a FROM t WHERE NOT NULL AND b > 1", "SELECT a FROM t WHERE NOT UNKNOWN AND b > 1",
       krslt::TTranslator::kTruthNull},
      {"SELECT a FROM t WHERE a BETWEEN 1 AND NULL", "SELECT a FROM t WHERE a BETWEEN 1 AND NULL",
       -1},
      {"SELECT CASE WHEN NULL THEN 1 END, CASE a WHEN NULL THEN 2 END FROM t",
       "SELECT CASE WHEN UNKNOWN THEN 1 END, CASE a WHEN NULL THEN 2 END FROM t",
       krslt::TTranslator::kTruthNull},
      {"SELECT AVG(a), AVG ( DISTINCT b + 1 ) FROM t",
       "SELECT AVG(CAST(a AS REAL)), AVG ( DISTINCT CAST(b + 1  AS REAL)) FROM t",
       krslt::TTranslator::kAvgReal},
      {"SELECT a FROM t ORDER BY 1 DESC, 2", "SELECT a FROM t ORDER BY 1 DESC NULLS LAST, 2",
       krslt::TTranslator::kNullsLast},
      {"CREATE INDEX i1 ON t (a DESC)", "CREATE INDEX i1 ON t (a DESC)", -1},
      {"CREATE TABLE t(a TEXT, b FLOAT, c INTEGER)",
       "CREATE TABLE t(a VARCHAR(255), b REAL, c INTEGER)", krslt::TTranslator::kColumnTypes},
      {"DROP INDEX i1", "DROP INDEX t.i1", krslt::TTranslator::kDropIndexTable},
      {"DROP INDEX i2", "DROP INDEX i2", -1},
      {"SELECT 'a != b -- - 1' FROM t", "SELECT 'a != b -- - 1' FROM t", -1},
  };
  krslt::TTranslator translator;  // one for the whole list: DROP INDEX needs CREATE INDEX
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::int64_t before[krslt::TTranslator::kCategoryCount];
    // Counts() points at the translator's live totals, which grow over the whole list, so a copy
    // is needed to see what one text adds.
    std::copy_n(translator.Counts(), krslt::TTranslator::kCategoryCount, before);
    EXPECT_EQ(translator.Translate(c.in), c.out);
    // Goes through all categories, so a pass that fires where it should not fails the case too.
    // With -1 no index matches and every difference must be 0.
    for (int k = 0; k < krslt::TTranslator::kCategoryCount; ++k)
      EXPECT_EQ(translator.Counts()[k] - before[k], k == c.category ? 1 : 0)
          << krslt::TTranslator::CategoryName(k);
  }
}

}  // namespace
