/*
 * Checks how sqllogictest results are printed, sorted, hashed and compared, and then how a whole
 * script is run and reported. The first tests call the steps a query result passes through one at
 * a time: values become text by column type, rows are sorted as text, and the list is matched
 * against the expected values or their digest, and against earlier results under the same label.
 * The runner tests then drive RunScript with a fake engine that looks statements up by exact text,
 * so no database is needed. The last test feeds hand-made counts and failures to the report. Each
 * test builds its own engine or label store, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tests/engine/sql/slt/SltResults.h"
#include "tests/engine/sql/slt/SltRunner.h"

namespace {

using slt::TValue;

// The column type alone decides the conversion, whatever the value holds. For 'I' the value first
// becomes a 64-bit integer and then keeps its low 32 bits: 1e30 is held to the largest 64-bit
// integer, whose low half is all ones and prints -1, while -1e30 is held to the smallest, whose
// low half is zero and prints 0.
TEST(SltResultsTest, FormatsValuesAsTheScriptsPrintThem) {
  struct TCase {
    TValue Value;
    char Type;
    const char* Printed;
  };
  // All 64-bit patterns below the sign bit are set, so the low 32 bits read as -1.
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const TCase cases[] = {
      {TValue::Null(), 'I', "NULL"},
      {TValue::Null(), 'R', "NULL"},
      {TValue::Null(), 'T', "NULL"},
      {TValue::Of(std::int64_t{42}), 'I', "42"},
      {TValue::Of(std::int64_t{-7}), 'I', "-7"},
      // The low 32 bits, signed.
      {TValue::Of(std::int64_t{4294967296} + 5), 'I', "5"},
      {TValue::Of(std::int64_t{2147483648}), 'I', "-2147483648"},
      {TValue::Of(kMax), 'I', "-1"},
      // Reals truncated toward zero; beyond the range the nearest end.
      {TValue::Of(2.9), 'I', "2"},
      {TValue::Of(-2.9), 'I', "-2"},
      {TValue::Of(1e30), 'I', "-1"},
      {TValue::Of(-1e30), 'I', "0"},
      // Texts by their integer prefix.
      {TValue::Of(std::string("12abc")), 'I', "12"},
      {TValue::Of(std::string("  -3x")), 'I', "-3"},
      {TValue::Of(std::string("1.9")), 'I', "1"},
      {TValue::Of(std::string("abc")), 'I', "0"},
      {TValue::Of(std::string("")), 'I', "0"},
      {TValue::Of(std::string("99999999999999999999")), 'I', "-1"},
      {TValue::Of(std::int64_t{3}), 'R', "3.000"},
      {TValue::Of(2.0 / 3), 'R', "0.667"},
      {TValue::Of(-1.5), 'R', "-1.500"},
      {TValue::Of(1e20), 'R', "100000000000000000000.000"},
      {TValue::Of(std::string("2.5x")), 'R', "2.500"},
      {TValue::Of(std::string("x")), 'R', "0.000"},
      {TValue::Of(std::string("")), 'T', "(empty)"},
      {TValue::Of(std::string("a\tb\x01 c")), 'T', "a@b@ c"},
      {TValue::Of(std::string("NULL")), 'T', "NULL"},
      {TValue::Of(std::int64_t{-5}), 'T', "-5"},
      {TValue::Of(1.5), 'T', "1.5"},
      {TValue::Of(2.0), 'T', "2.0"},
      {TValue::Of(1e20), 'T', "1.0e+20"},
  };
  // Type and expected text go into the message because the rows of the table have no names of
  // their own.
  for (const TCase& c : cases)
    EXPECT_EQ(slt::FormatValue(c.Value, c.Type), c.Printed)
        << "type " << c.Type << ", expected " << c.Printed;
}

TEST(SltResultsTest, SortModesOrderPrintedValues) {
  // Printed values sort as texts: "10" before "2".
  const std::vector<std::vector<TValue>> rows = {
      {TValue::Of(std::int64_t{2}), TValue::Of(std::string("b"))},
      {TValue::Of(std::int64_t{10}), TValue::Of(std::string("a"))},
      {TValue::Of(std::int64_t{2}), TValue::Null()},
  };
  using V = std::vector<std::string>;
  // The values come out flattened row by row, and the sort modes differ in what they move:
  // nothing, whole rows, or single values regardless of their row.
  EXPECT_EQ(slt::FormatResult(rows, "IT", slt::TSortMode::NoSort),
            (V{"2", "b", "10", "a", "2", "NULL"}));
  // The two rows that start with "2" are ordered by their second value, and "NULL" comes before
  // "b" because capitals precede small letters in byte order.
  EXPECT_EQ(slt::FormatResult(rows, "IT", slt::TSortMode::RowSort),
            (V{"10", "a", "2", "NULL", "2", "b"}));
  // Values leave their rows here: both "2" stand together, and the texts of the second column
  // follow the digits.
  EXPECT_EQ(slt::FormatResult(rows, "IT", slt::TSortMode::ValueSort),
            (V{"10", "2", "2", "NULL", "a", "b"}));
  // Rows sort by their printed values, not the engine's: 2.9 and 2.1 both print as 2, so
  // the text column decides.
  const std::vector<std::vector<TValue>> reals = {
      {TValue::Of(2.1), TValue::Of(std::string("y"))},
      {TValue::Of(2.9), TValue::Of(std::string("x"))},
  };
  EXPECT_EQ(slt::FormatResult(reals, "IT", slt::TSortMode::RowSort), (V{"2", "x", "2", "y"}));
}

TEST(SltResultsTest, Md5OfKnownTexts) {
  // The reference digests, and texts that end on either side of a block's length field.
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a') + std::string(55, 'b'), "4ffdcfca868fc0e2402c64db27bc5b5a"},
  };
  // MD5 pads with one byte and an 8-byte length in 64-byte blocks, so 55 bytes are the most that
  // still fit the last block (55 + 1 + 8 = 64). The 56-byte text therefore needs a second block,
  // and the 119-byte one fills its second block exactly.
  for (const auto& [text, digest] : cases) EXPECT_EQ(slt::Md5Hex(text), digest) << text;
  // Values each followed by a line feed.
  EXPECT_EQ(slt::HashValues({"1", "2", "3"}), "c0710d6b4f15dfa88f600b0e6b624077");
}

// Builds a query record without going through the reader. Fields not set here keep their defaults,
// so a test that needs a digest, a label or a line sets it afterwards.
slt::TRecord Query(std::vector<std::string> expected, std::string types = "I") {
  slt::TRecord r;
  r.Kind = slt::TRecordKind::Query;
  r.Types = std::move(types);
  r.Expected = std::move(expected);
  return r;
}

TEST(SltResultsTest, ComparisonNamesTheFirstDifference) {
  using V = std::vector<std::string>;
  // Difference has three states: "" when the result matches, a text to be matched in full, and
  // nullptr when only the start of the message is checked. Positions count from 1; with two
  // columns the fourth value is row 2, column 2, while a single column gives no row and column.
  struct TCase {
    slt::TRecord Record;
    V Values;
    const char* Difference;  // "" when equal
  };
  // A hashed record lists no expected values, only their number and digest. The number is compared
  // first, so two values are reported as a wrong count and not as another digest.
  slt::TRecord hashed = Query({});
  hashed.Hashed = true;
  hashed.HashedCount = 3;
  hashed.Hash = "c0710d6b4f15dfa88f600b0e6b624077";
  const TCase cases[] = {
      {Query({"1", "2"}), {"1", "2"}, ""},
      {Query({}), {}, ""},
      {Query({"1", "2"}), {"1", "3"}, "value 2: \"3\" where \"2\""},
      {Query({"1", "x", "2", "y"}, "IT"),
       {"1", "x", "2", "z"},
       "value 4 (row 2, column 2): \"z\" where \"y\""},
      {Query({"1", "2"}), {"1"}, "1 values where 2 were expected"},
      {Query({"1"}), {"1", "2"}, "2 values where 1 were expected"},
      {hashed, {"1", "2", "3"}, ""},
      {hashed, {"1", "2"}, "2 values where 3 were expected"},
      {hashed, {"1", "2", "4"}, nullptr},  // another hash
  };
  for (const TCase& c : cases) {
    std::string d = slt::CompareResult(c.Record, c.Values);
    // A find result of 0 means that the message starts with this text; the rest of it is left
    // open.
    if (c.Difference)
      EXPECT_EQ(d, c.Difference);
    else
      EXPECT_EQ(d.find("values hashing to "), 0u) << d;
  }
}

// The first result seen under a label is kept with its line, and later ones must equal it, order
// included: {"2", "1"} differs from {"1", "2"}. The message names the line of the first record
// (10), not that of the record being checked (20).
TEST(SltResultsTest, ALabelGivesOneResultInAScript) {
  slt::TLabels labels;
  slt::TRecord a = Query({}), b = Query({}), plain = Query({});
  a.Label = b.Label = "label-1";
  a.Line = 10;
  b.Line = 20;
  EXPECT_EQ(labels.Check(a, {"1", "2"}), "");
  EXPECT_EQ(labels.Check(b, {"1", "2"}), "");
  EXPECT_EQ(labels.Check(b, {"2", "1"}), "label label-1 gave another result at line 10");
  EXPECT_EQ(labels.Check(plain, {"9"}), "");  // no label: nothing to keep
  // The values just refused under label-1 are accepted here, since a new label has nothing to
  // compare with yet.
  b.Label = "label-2";
  EXPECT_EQ(labels.Check(b, {"2", "1"}), "");
}

// An engine that answers known texts with fixed outcomes and fails any other.
class TFakeExecutor : public slt::TExecutor {
 public:
  // Keyed by the text the engine receives, which is the statement after translation; a key in the
  // script's own spelling would not be found when the translator changes it.
  std::map<std::string, slt::TOutcome> Answers;
  std::vector<std::string> Ran;
  int Scripts = 0;
  void StartScript() override { ++Scripts; }
  slt::TOutcome Execute(const std::string& sql) override {
    // Recorded before the lookup, so refused statements are listed too and a test can tell that a
    // statement was never sent.
    Ran.push_back(sql);
    auto it = Answers.find(sql);
    if (it != Answers.end()) return it->second;
    // Ok is left at its default, which has to mean failure for the "statement error" records to
    // pass.
    slt::TOutcome failed;
    failed.Message = "Unknown table";
    return failed;
  }
};

// The column count is passed separately and not taken from the rows, so it has to be given
// whenever it is not 1.
slt::TOutcome Rows(std::vector<std::vector<TValue>> rows, std::size_t columns = 1) {
  slt::TOutcome o;
  o.Ok = o.HasRows = true;
  o.Columns = columns;
  o.Rows = std::move(rows);
  return o;
}
std::vector<TValue> Ints(std::int64_t v) {
  return {TValue::Of(v)};
}

TEST(SltRunnerTest, RunsAScriptAndCountsEachOutcome) {
  TFakeExecutor engine;
  slt::TOutcome ok;
  ok.Ok = true;
  // The script writes TEXT for column b; the translator turns it into VARCHAR(255) before the
  // engine sees it.
  engine.Answers["CREATE TABLE t1(a INTEGER, b VARCHAR(255))"] = ok;
  // Rows come back as 2, 1. The rowsort record expects 1, 2 and passes; the nosort record matches
  // its own expected 2, 1 but differs from what label-1 already holds.
  engine.Answers["SELECT a FROM t1"] = Rows({Ints(2), Ints(1)});
  engine.Answers["SELECT a FROM t1 ORDER BY a DESC NULLS LAST"] = Rows({Ints(2), Ints(1)});
  engine.Answers["SELECT a, a FROM t1"] = Rows({Ints(1)});
  // The script's "SELECT 1" arrives with this table added. Three rows exceed the script's
  // hash-threshold of 2, and the record expects them as a digest.
  engine.Answers["SELECT 1 FROM slt_one_row"] = Rows({Ints(1), Ints(2), Ints(3)});
  engine.Answers["INSERT INTO t1 VALUES(1, 'x')"] = ok;
  const std::string script =
      "statement ok\nCREATE TABLE t1(a INTEGER, b TEXT)\n\n"       // translated, passes
      "statement error\nSELECT nothing FROM t1\n\n"                // fails as expected
      "statement error\nINSERT INTO t1 VALUES(1, 'x')\n\n"         // succeeds: a failure
      "query I rowsort label-1\nSELECT a FROM t1\n----\n1\n2\n\n"  // sorted: passes
      "query I nosort label-1\nSELECT a FROM t1\n----\n2\n1\n\n"   // label differs
      "skipif karvidb\nquery I nosort\nSELECT never\n----\n1\n\n"  // skipped
      "onlyif mysql\nstatement ok\nSELECT never\n\n"               // skipped
      "onlyif karvidb\nquery I nosort\nSELECT a FROM t1 ORDER BY a DESC\n----\n2\n1\n\n"
      "query II nosort\nSELECT a, a FROM t1\n----\n1\n1\n\n"  // one column only
      "hash-threshold 2\n\n"
      "query I nosort\nSELECT 1\n----\n3 values hashing to c0710d6b4f15dfa88f600b0e6b624077\n\n"
      "query I nosort\nSELECT b FROM nowhere\n----\n1\n\n"  // the engine refuses
      "halt\n\n"
      "statement ok\nSELECT never\n";
  slt::TFileResult r = slt::RunScript(engine, script);
  EXPECT_EQ(engine.Scripts, 1);
  EXPECT_TRUE(r.Error.empty()) << r.Error;
  // Nine run records are the five that pass and the four that fail. The two skipped ones are
  // counted apart, and the record after halt is not counted at all.
  EXPECT_EQ(r.Counts.Run, 9);
  EXPECT_EQ(r.Counts.Skipped, 2);
  // The three are TEXT in the CREATE, DESC in the ORDER BY, and the SELECT without FROM.
  EXPECT_EQ(r.Counts.Translated, 3);
  EXPECT_EQ(r.Counts.Passed, 5);
  EXPECT_EQ(r.Counts.Failed, 4);
  // Stops the test here on a mismatch, because the lines below index the failures, which are kept
  // in script order.
  ASSERT_EQ(r.Failures.size(), 4u);
  // The line of the record's header, counted from 1: the two records before it take three lines
  // each, blank line included.
  EXPECT_EQ(r.Failures[0].Line, 7);
  EXPECT_EQ(r.Failures[0].Reason, "succeeded where an error was expected");
  EXPECT_EQ(r.Failures[1].Reason, "label label-1 gave another result at line 10");
  // The engine's single value would also be one short of the two expected, but the column count is
  // what gets reported.
  EXPECT_EQ(r.Failures[2].Reason, "1 columns where 2 were expected");
  EXPECT_EQ(r.Failures[3].Sql, "SELECT b FROM nowhere");
  EXPECT_EQ(r.Failures[3].Reason, "Unknown table");
  for (const std::string& sql : engine.Ran) EXPECT_NE(sql, "SELECT never");
}

TEST(SltRunnerTest, AMalformedScriptStopsWhereItBreaks) {
  TFakeExecutor engine;
  slt::TFileResult r = slt::RunScript(engine, "statement error\nSELECT 1\n\nquery\nSELECT 1\n");
  EXPECT_EQ(r.Counts.Run, 1);
  EXPECT_EQ(r.Counts.Passed, 1);
  EXPECT_NE(r.Error.find("line 4"), std::string::npos) << r.Error;
}

TEST(SltRunnerTest, RecordsAfterTheDeadlineAreReadNotRun) {
  TFakeExecutor engine;
  // A steady clock does not go back, so a deadline of now has been reached when the first record
  // comes up. The script is still read to its end, which is why the skipped record is counted as
  // skipped and not as not run.
  slt::TFileResult r =
      slt::RunScript(engine, "statement ok\nSELECT 1\n\nskipif karvidb\nstatement ok\nX\n\n",
                     std::chrono::steady_clock::now());
  EXPECT_TRUE(engine.Ran.empty());
  EXPECT_EQ(r.Counts.NotRun, 1);
  EXPECT_EQ(r.Counts.Run, 0);
  EXPECT_EQ(r.Counts.Skipped, 1);
}

TEST(SltRunnerTest, FamiliesAndReport) {
  // A script directly under the root is grouped by its name without number and extension; one in a
  // subdirectory by its directories, leaving out a numbered one such as 10.
  EXPECT_EQ(slt::FamilyOf("/c", "/c/select3.test"), "select");
  EXPECT_EQ(slt::FamilyOf("/c", "/c/index/commute/10/slt_good_0.test"), "index/commute");
  EXPECT_EQ(slt::FamilyOf("/c", "/c/random/expr/slt_good_0.test"), "random/expr");
  EXPECT_EQ(slt::FamilyOf("/c", "/c/evidence/in1.test"), "evidence");

  slt::TFileResult a, b;
  a.Path = "select1.test";
  a.Family = b.Family = "select";
  b.Path = "select2.test";
  // In order: run, skipped, translated, passed, failed, not run. The family line adds both files
  // up, so run is 10 + 4 = 14 and failed is 1 + 2 = 3.
  a.Counts = {10, 1, 2, 9, 1, 0};
  b.Counts = {4, 0, 0, 2, 2, 5};
  a.Failures = {{5, "SELECT 1 / 0", "Division by zero at 12"}};
  // With the exception prefix dropped and numbers replaced by #, this reason becomes the same as
  // the one in the first file, so the report counts "Division by zero at #" twice.
  b.Failures = {{7, "SELECT x", "Unexpected exception: [EDivByZero] Division by zero at 3"},
                {9, "SELECT y", "1 values where 2"}};
  // The 1 limits how many failures are listed for each file, so the second failure of select2.test
  // stays out.
  std::string report = slt::Report({a, b}, 1);
  for (const char* part :
       {"select1.test: run 10, skipped 1, translated 2, passed 9, failed 1 (90.0% passed)",
        "select: run 14, skipped 1, translated 2, passed 11, failed 3, not run (time spent) 5",
        "  2  Division by zero at #", "  line 5: SELECT 1 / 0\n    Division by zero at 12"})
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  EXPECT_EQ(report.find("SELECT y"), std::string::npos);  // one failure a file
}

}  // namespace
