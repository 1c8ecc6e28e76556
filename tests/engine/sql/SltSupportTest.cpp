/*
 * Checks the two steps a script passes before the engine sees it: the reader, which cuts the text
 * into records, and the translator, which rewrites each statement into the engine's dialect.
 * Reader tests pull records one after another with Next until it returns false or throws.
 * Translator tests compare the rewritten text exactly, spacing included, and look at the
 * per-category counts that tell which rewrite was applied. A translator also remembers indexes
 * from earlier statements, so most cases use a fresh one and only the DROP INDEX test keeps one
 * across calls.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/engine/sql/slt/SltReader.h"
#include "tests/engine/sql/slt/SltTranslate.h"

namespace {

// One script covers the forms a record can take. Calls to Next depend on each other, since the
// reader moves forward through the text and passes over records whose condition excludes this
// engine.
TEST(SltReaderTest, ReadsRecordsConditionsAndResults) {
  slt::TReader reader(
      "# a comment\n"
      "hash-threshold 8\n"
      "\n"
      "statement ok\n"
      "CREATE TABLE t1(a INTEGER,\r\n b INTEGER)\n"
      "\n"
      "onlyif mysql\n"
      "statement ok\n"
      "SELECT 1\n"
      "\n"
      "skipif mysql\n"
      "query IT rowsort label-1\n"
      "SELECT a, b\n"
      "FROM t1\n"
      "----\n"
      "1\n"
      "(empty)\n"
      "\n"
      "query I valuesort\n"
      "SELECT a FROM t1\n"
      "----\n"
      "30 values hashing to 0123456789abcdef0123456789abcdef\n"
      "\n"
      "statement error\n"
      "DROP TABLE nothing\n"
      "\n"
      "halt\n"
      "\n"
      "statement ok\n"
      "SELECT never\n");
  // The same record is filled again by each call, so Next also has to clear what the previous
  // record left in it.
  slt::TRecord r;
  ASSERT_TRUE(reader.Next(r));
  EXPECT_EQ(r.Kind, slt::TRecordKind::StatementOk);
  EXPECT_EQ(r.Line, 4);
  // The carriage return before the line feed is dropped, while the line break inside the statement
  // is kept.
  EXPECT_EQ(r.Sql, "CREATE TABLE t1(a INTEGER,\n b INTEGER)");
  // The threshold comes from the directive above the record, which is not returned as a record of
  // its own.
  EXPECT_EQ(r.HashThreshold, 8);

  // The "onlyif mysql" record in between is passed over; "skipif mysql" does not exclude this one.
  ASSERT_TRUE(reader.Next(r));
  EXPECT_EQ(r.Kind, slt::TRecordKind::Query);
  EXPECT_EQ(r.Line, 13);
  EXPECT_EQ(r.Types, "IT");
  EXPECT_EQ(r.Sort, slt::TSortMode::RowSort);
  EXPECT_EQ(r.Label, "label-1");
  EXPECT_EQ(r.Sql, "SELECT a, b\nFROM t1");
  // The reader keeps "(empty)" as written, because results are compared in their printed form.
  EXPECT_EQ(r.Expected, (std::vector<std::string>{"1", "(empty)"}));
  EXPECT_FALSE(r.Hashed);

  ASSERT_TRUE(reader.Next(r));
  EXPECT_EQ(r.Sort, slt::TSortMode::ValueSort);
  EXPECT_TRUE(r.Hashed);
  EXPECT_EQ(r.HashedCount, 30u);
  EXPECT_EQ(r.Hash, "0123456789abcdef0123456789abcdef");
  // The previous record left two values here, so this also shows that they were cleared. A digest
  // line is taken apart into count and hash and is not kept as a value.
  EXPECT_TRUE(r.Expected.empty());

  ASSERT_TRUE(reader.Next(r));
  EXPECT_EQ(r.Kind, slt::TRecordKind::StatementError);
  EXPECT_FALSE(reader.Next(r));  // halt
  // Only the "onlyif mysql" record counts as skipped; what follows halt is not read as a record.
  EXPECT_EQ(reader.Skipped(), 1);
}

TEST(SltReaderTest, MalformedRecordsNameTheirLine) {
  // The texts break in different places: an unknown statement outcome, a query without column
  // types, an unknown sort mode, an unknown first word, a condition cut off from its record by a
  // blank line, and a statement without SQL.
  for (const char* text :
       {"statement maybe\nSELECT 1\n", "query\nSELECT 1\n", "query I sideways\nSELECT 1\n",
        "frobnicate\n", "skipif mysql\n\nstatement ok\nSELECT 1\n", "statement ok\n\n"}) {
    // A new reader for each text, so the very first Next has to throw.
    slt::TReader reader(text);
    slt::TRecord r;
    EXPECT_THROW(reader.Next(r), std::runtime_error) << text;
  }
}

// Most rows stand for one rewrite, and the hard part is NULL, whose replacement depends on its
// place. As an operand of a comparison, BETWEEN or IN it becomes a typed CAST; as an operand of
// AND, OR or NOT it becomes UNKNOWN. What follows matters too: in "NOT NULL BETWEEN ..." the NULL
// is a value although NOT stands before it.
TEST(SltTranslateTest, RewritesEachCategory) {
  struct TCase {
    const char* In;
    // The untouched parts keep their spacing, so dropped signs leave their blanks behind: "- - 5"
    // becomes " 5", and in "- + - - 7" three minus signs fold to a single one.
    const char* Out;
    const char* Category;
  };
  // In the CASE rows the operand is copied into each WHEN, so "CASE a+1 WHEN b" becomes "WHEN (a+1
  // ) = ( b )". The parentheses keep operators inside either side from binding to the "=". With
  // "=", a NULL on either side is never a match.
  const TCase cases[] = {
      {"SELECT a FROM t WHERE a != 3", "SELECT a FROM t WHERE a <> 3",
       "comparison operator spelled as in the dialect"},
      {"SELECT - - 5 FROM t", "SELECT  5 FROM t", "unary signs folded"},
      {"SELECT a * + b FROM t", "SELECT a *  b FROM t", "unary signs folded"},
      {"SELECT - + - - 7 FROM t", "SELECT - 7 FROM t", "unary signs folded"},
      {"SELECT AVG ( DISTINCT col0 + 1 ) FROM t",
       "SELECT AVG ( DISTINCT CAST(col0 + 1  AS REAL)) FROM t", "AVG over REAL"},
      {"SELECT a FROM t WHERE a > NULL", "SELECT a FROM t WHERE a > CAST(NULL AS INTEGER)",
       "NULL given a type"},
      {"SELECT - NULL FROM t", "SELECT - CAST(NULL AS INTEGER) FROM t", "NULL given a type"},
      {"SELECT a FROM t WHERE NULL AND a = 1", "SELECT a FROM t WHERE UNKNOWN AND a = 1",
       "NULL as a truth value"},
      {"SELECT a FROM t WHERE NOT NULL", "SELECT a FROM t WHERE NOT UNKNOWN",
       "NULL as a truth value"},
      // BETWEEN's operands are values, also after its AND.
      {"SELECT a FROM t WHERE NOT NULL BETWEEN NULL AND - a",
       "SELECT a FROM t WHERE NOT CAST(NULL AS INTEGER) BETWEEN CAST(NULL AS INTEGER) AND - a",
       "NULL given a type"},
      {"SELECT a FROM t WHERE a NOT BETWEEN (b + 1) AND NULL",
       "SELECT a FROM t WHERE a NOT BETWEEN (b + 1) AND CAST(NULL AS INTEGER)",
       "NULL given a type"},
      // A parenthesized NULL has the place of the parentheses; a call's argument stays.
      {"SELECT a FROM t WHERE NOT ( ( NULL ) ) <> 74",
       "SELECT a FROM t WHERE NOT ( ( CAST(NULL AS INTEGER) ) ) <> 74", "NULL given a type"},
      {"SELECT a FROM t WHERE a > ( NULL ) AND b",
       "SELECT a FROM t WHERE a > ( CAST(NULL AS INTEGER) ) AND b", "NULL given a type"},
      {"SELECT a FROM t WHERE ( NULL ) NOT BETWEEN a AND 2",
       "SELECT a FROM t WHERE ( CAST(NULL AS INTEGER) ) NOT BETWEEN a AND 2", "NULL given a type"},
      {"SELECT a FROM t WHERE ( NULL ) IN ( - a )",
       "SELECT a FROM t WHERE ( CAST(NULL AS INTEGER) ) IN ( - a )", "NULL given a type"},
      {"SELECT a FROM t WHERE NULL NOT IN (1, 2)",
       "SELECT a FROM t WHERE CAST(NULL AS INTEGER) NOT IN (1, 2)", "NULL given a type"},
      {"SELECT a FROM t WHERE ( NULL ) OR a = 1", "SELECT a FROM t WHERE ( UNKNOWN ) OR a = 1",
       "NULL as a truth value"},
      {"SELECT a FROM t WHERE a BETWEEN 1 AND 2 AND NULL",
       "SELECT a FROM t WHERE a BETWEEN 1 AND 2 AND UNKNOWN", "NULL as a truth value"},
      // A simple CASE compares by "=": inner CASEs, parentheses and a NULL WHEN value.
      {"SELECT CASE a+1 WHEN b THEN 1 WHEN NULL THEN 2 ELSE 3 END FROM t",
       "SELECT CASE WHEN (a+1 ) = ( b ) THEN 1 WHEN (a+1 ) = ( CAST(NULL AS INTEGER) ) THEN 2 "
       "ELSE 3 END FROM t",
       "simple CASE as searched CASE"},
      // The inner CASE compares with a literal and stays simple.
      {"SELECT CASE CASE a WHEN 1 THEN b END WHEN f(c, (d)) THEN 0 END, CASE WHEN a THEN 1 END "
       "FROM t",
       "SELECT CASE WHEN (CASE a WHEN 1 THEN b END ) = ( f(c, (d)) ) THEN 0 END, CASE "
       "WHEN a THEN 1 END FROM t",
       "simple CASE as searched CASE"},
      {"SELECT CASE COUNT(*) + b WHEN 1 THEN 2 WHEN - c THEN 3 END FROM t",
       "SELECT CASE WHEN (COUNT(*) + b ) = ( 1 ) THEN 2 WHEN (COUNT(*) + b ) = ( - c ) THEN 3 END "
       "FROM t",
       "simple CASE as searched CASE"},
      // NULL meeting text is text.
      {"SELECT a FROM t WHERE NULL IN ('b', 'c')",
       "SELECT a FROM t WHERE CAST(NULL AS VARCHAR(255)) IN ('b', 'c')",
       "NULL given the type of text it meets"},
      {"SELECT a FROM t WHERE ( NULL ) NOT IN ( 'b' )",
       "SELECT a FROM t WHERE ( CAST(NULL AS VARCHAR(255)) ) NOT IN ( 'b' )",
       "NULL given the type of text it meets"},
      {"SELECT a FROM t WHERE 'x' <> NULL OR NULL = 'y'",
       "SELECT a FROM t WHERE 'x' <> CAST(NULL AS VARCHAR(255)) OR CAST(NULL AS VARCHAR(255)) = "
       "'y'",
       "NULL given the type of text it meets"},
      {"SELECT NULL || a FROM t", "SELECT CAST(NULL AS VARCHAR(255)) || a FROM t",
       "NULL given the type of text it meets"},
      {"SELECT a FROM t ORDER BY 1 DESC", "SELECT a FROM t ORDER BY 1 DESC NULLS LAST",
       "DESC NULLS LAST"},
      {"CREATE TABLE t(a TEXT, b FLOAT)", "CREATE TABLE t(a VARCHAR(255), b REAL)",
       "TEXT as VARCHAR(255)"},
      {"SELECT 1", "SELECT 1 FROM slt_one_row", "SELECT without FROM reads one row"},
      {"SELECT a FROM t WHERE a IN (SELECT 5)",
       "SELECT a FROM t WHERE a IN (SELECT 5 FROM slt_one_row)",
       "SELECT without FROM reads one row"},
  };
  for (const TCase& c : cases) {
    // A fresh translator, so that the counts below come from this statement alone.
    slt::TTranslator t;
    EXPECT_EQ(t.Translate(c.In), c.Out) << c.In;
    // A lookup by key gives 0 or 1, so this shows that the category was used, not how many times.
    EXPECT_EQ(t.Counts().count(c.Category), 1u) << c.In;
  }
}

// Guards against rewriting too much. NULL stays in VALUES, in IS NOT NULL and NOT NULL, as a
// call's argument, after THEN and inside a CAST; a single unary minus after a binary one stays;
// text in quotes is not searched for operators; and DESC in an index gets no NULLS LAST.
TEST(SltTranslateTest, LeavesWhatTheDialectAlreadySays) {
  for (const char* sql :
       {"SELECT a - -5 FROM t WHERE b IS NOT NULL", "INSERT INTO t VALUES(NULL, 'x''y', -1)",
        "CREATE TABLE t(a INTEGER NOT NULL, b VARCHAR(3))", "SELECT CAST(NULL AS INTEGER) FROM t",
        "SELECT COALESCE(NULL, a), CASE WHEN a THEN NULL END FROM t",
        "SELECT ABS ( NULL ) + 1 FROM t", "SELECT x FROM t WHERE y = 'it != that'",
        // A simple CASE whose operand, or every WHEN value, certainly is a value means what the
        // dialect's simple CASE means.
        "SELECT CASE 88 WHEN a THEN NULL WHEN b + 1 THEN 2 END FROM t",
        "SELECT CASE a WHEN - 18 THEN 'x' WHEN (3 * 2) THEN 'y' WHEN COUNT(b) THEN 'z' ELSE c END "
        "FROM t",
        "SELECT CASE CAST(2 AS REAL) WHEN CASE a WHEN 1 THEN b END THEN 1 END FROM t",
        "CREATE INDEX i ON t (a DESC)"}) {
    slt::TTranslator t;
    EXPECT_EQ(t.Translate(sql), sql);
    // Catches a rewrite that is counted although the text came out the same.
    EXPECT_TRUE(t.Counts().empty()) << sql;
  }
}

TEST(SltTranslateTest, DropIndexNamesTheTableOfAnEarlierCreate) {
  // One translator for all the calls below, because the table name for a DROP INDEX is known only
  // from a CREATE INDEX it has translated before.
  slt::TTranslator t;
  EXPECT_EQ(t.Translate("DROP INDEX i1"), "DROP INDEX i1");  // unknown: left alone
  // Called for what it leaves behind, the pair of i1 and tab1; the returned text is not needed.
  t.Translate("CREATE UNIQUE INDEX i1 ON tab1 (a)");
  // The index is found regardless of case, and the output keeps the spelling of the DROP: i1 was
  // created, I1 is written.
  EXPECT_EQ(t.Translate("DROP INDEX I1"), "DROP INDEX tab1.I1");
  // The first DROP was left as it stood and is not counted, so the total is 1 and not 2.
  EXPECT_EQ(t.Counts().at("DROP INDEX names its table"), 1);
}

}  // namespace
