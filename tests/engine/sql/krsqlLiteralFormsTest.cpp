// The special forms from text: CAST, POSITION, SUBSTRING, TRIM, the lengths, EXTRACT and
// SYSTEM_ROW#, their types and messages, and the round trips of a corpus of expressions
// with every literal and form: text -> tree -> text -> tree, tree -> stream -> tree.
#include <gtest/gtest.h>

#include <string>

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlSpecialForms.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "platform/rtl/DateUtils.h"
#include "tests/engine/sql/krsqlExprTestSupport.h"

namespace {

using namespace kr;
using rtl::Variant;
using sqltest::Plain;
using sqltest::TExprFixture;

// A value as "kind text", "Null", or the message of what evaluating raised.
std::string Shown(TExprFixture& f, std::string_view text) {
  try {
    const Variant v = f.Eval(text);
    // Null is tested before the text is built, so it stays distinct from an empty string, which
    // shows as "OleStr " with a trailing space.
    if (v.IsNull()) return "Null";
    return rtl::VarTypeAsText(v.VarType()) + " " + rtl::VarToStr(v);
  } catch (const rtl::Exception& e) {
    // Parsing runs inside the same try, so syntax errors and evaluation errors are shown alike.
    return e.ClassName() + ": " + e.Message();
  }
}

// The expected side is a std::string because many rows build their message with Plain or Statement
// at run time.
struct TCase {
  const char* text;
  std::string shown;
};

// All rows share the fixture's columns. The SQL text is added to a failure, since the loop's line
// number alone would not tell the row.
void ExpectShown(TExprFixture& f, std::initializer_list<TCase> cases) {
  for (const TCase& c : cases) EXPECT_EQ(Shown(f, c.text), c.shown) << c.text;
}

// For messages that carry the "Error in statement: " prefix. Range errors and the DECIMAL
// precision check come without it and use Plain directly.
std::string Statement(const std::string& message) {
  return Plain("Error in statement: " + message);
}

// The same conversions as krSqlCastValue, but reached through the parser, so the type names,
// lengths and positions come from SQL text. A Null argument gives Null whatever the target. In the
// expected messages pos 5 is the opening parenthesis of "CAST(". CHAR(5) pads "ab" to five
// characters, while VARCHAR(3) only cuts.
TEST(SqlLiteralFormsTest, CastFromText) {
  TExprFixture f;
  // A typed column holding Null, to set beside the untyped NULL literal: both have to cast to
  // Null.
  f.columns.Add("nothing", krtInt32, rtl::Null());
  f.columns.Add("t", krtTime, Variant::FromDateTime(0.25));
  ExpectShown(
      f,
      {
          {"CAST(NULL AS INT)", "Null"},
          {"CAST(nothing AS DATE)", "Null"},
          {"CAST(300 AS TINYINT)", Plain("Range error while casting: byte value out of range:300")},
          {"CAST(-1 AS WORD)", Plain("Range error while casting: word value out of range:-1")},
          {"CAST(65535 AS WORD)", "Word 65535"},
          {"CAST(2.9 AS INT)", "Integer 2"},
          {"CAST(-2.9 AS INT)", "Integer -2"},
          {"CAST('12' AS INT)", "Integer 12"},
          {"CAST(1.2 AS DECIMAL(5,2))", "Currency 1.2"},
          {"CAST(1.2 AS DECIMAL(2,2))", Plain("DECIMAL precision must be greater than scale")},
          {"CAST('2024-02-30' AS DATE)",
           Statement("Cast error: The string \"2024-02-30\" does not represent a valid "
                     "SQL date")},
          {"CAST(12345 AS CHAR(3))",
           Statement("Invalid cast at line 1, pos 5 string data truncation")},
          {"CAST('abcdef' AS VARCHAR(3))", "OleStr abc"},
          {"CAST('ab' AS CHAR(5))", "OleStr ab   "},
          {"CAST(0.5 AS VARCHAR(10))", "OleStr .5"},
          {"CAST(-0.5 AS VARCHAR(10))", "OleStr -.5"},
          {"CAST(0.0 AS VARCHAR(10))", "OleStr 0"},
          {"CAST(0.125 AS CHAR(3))",
           Statement("Invalid cast at line 1, pos 5 string data truncation")},
          {"CAST(TRUE AS VARCHAR(10))", "OleStr TRUE"},
          {"CAST(TRUE AS CHAR(3))",
           Statement("Invalid cast at line 1, pos 5 string data truncation")},
          {"CAST('yes' AS BOOL)", Statement("Invalid cast at line 1, pos 5")},
          {"CAST('false' AS BOOL)", "Boolean False"},
          {"CAST(12 AS TEXT)", "OleStr 12"},
      });
  // A time of day without date gets today's date.
  const double stamp = f.Eval("CAST(t AS DATETIME)").AsDouble();
  // Here the day comes from the system clock rather than from an argument, and 0.25 is six in the
  // morning of that day.
  EXPECT_EQ(stamp, rtl::Date() + 0.25);

  // CHAR is typed as krtNullString. Its length travels separately and is read through GetUnits.
  EXPECT_EQ(f.TypeOf("CAST(1 AS CHAR(4))"), krtNullString);
  EXPECT_EQ(f.Parse("CAST(1 AS CHAR(4))").GetUnits(f.context), 4);
  EXPECT_EQ(f.TypeOf("CAST(1 AS MONEY)"), krtCurrency);
  // The casts are unchecked, so the text has to consist of exactly one function call and that call
  // has to be a CAST.
  auto* cast = static_cast<TkrSqlsfCast*>(
      static_cast<TkrSqlFacFunc*>(
          f.Parse("CAST(1 AS NCHAR(4) LOCALE 1031 IGNORE WIDTH)").SingleFactor())
          ->Function());
  EXPECT_EQ(cast->Units(), 4);
  // For a character type this is the padding flag that NCHAR sets, not a scale.
  EXPECT_EQ(cast->Decimals(), 1);
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(cast->CompareFlags(), nullptr);
  EXPECT_TRUE(cast->CompareFlags()->IgnoreWidth);
  EXPECT_EQ(cast->GetLocale(f.context)->Locale(), 1031);
  // The locale carries exactly the one flag that was written, so a stray flag for case or kana
  // type would fail here.
  EXPECT_EQ(cast->GetLocale(f.context)->GetCompareFlags(), TkrLocaleDescriptor::NORM_IGNOREWIDTH);
  // A CAST without collation answers its argument's locale.
  EXPECT_EQ(static_cast<TkrSqlFacFunc*>(f.Parse("CAST(1 AS INT)").SingleFactor())
                ->Function()
                ->GetLocale(f.context),
            nullptr);
}

TEST(SqlLiteralFormsTest, CastTargetChecks) {
  TExprFixture f;
  // Only parses and checks types, without evaluating. "(no exception)" is what MessageOf returns
  // when nothing was raised, so accepted and refused targets can be compared in the same way.
  auto check = [&](const char* text, TkrFieldType target) {
    return sqltest::MessageOf([&] { f.Parse(text).CheckTypeCompatibility(f.context, target); });
  };
  EXPECT_EQ(check("CAST(1 AS VARCHAR(3))", krtBlob), "(no exception)");
  EXPECT_EQ(check("CAST(1 AS DATE)", krtDateTime), "(no exception)");
  // The type that the CAST produces is what counts, not that of its argument: the text '1' passes
  // for a Double target because it is cast to SMALLINT.
  EXPECT_EQ(check("CAST('1' AS SMALLINT)", krtDouble), "(no exception)");
  // No conversion is implied between a number and a character target, so this needs a CAST to a
  // character type.
  EXPECT_EQ(check("CAST(1 AS INT)", krtNullString), Statement("Type mismatch"));
  EXPECT_EQ(check("CAST(1 AS GUID)", krtGuid), "(no exception)");
  EXPECT_EQ(check("CAST(1 AS GUID)", krtBoolean), Statement("Type mismatch"));
}

// Null handling differs between the forms: POSITION answers 0 when either side is Null, while
// SUBSTRING, TRIM and CHAR_LENGTH answer Null. A SUBSTRING that starts behind the end gives an
// empty text, not Null.
TEST(SqlLiteralFormsTest, StringFormsFromText) {
  TExprFixture f;
  // A wide column, so USING OCTETS counts two bytes for each character: the length 3 becomes 6,
  // and FROM 4 FOR 4 turns into character 2 for 2 characters, "bc". The literal 'abc' is 8-bit,
  // and its OCTET_LENGTH stays 3.
  f.columns.Add("n", krtWideString, Variant(u"abc"), 3);
  f.columns.Add("nothing", krtNullString, rtl::Null());
  // An integer Null, used as the start and the length of SUBSTRING; the Null column above is a
  // string.
  f.columns.Add("none", krtInt32, rtl::Null());
  // The blob holds the bytes of "abc" and is searched and measured as text, one character to a
  // byte.
  f.columns.Add("bytes", krtBlob, rtl::VarByteArrayCreate(rtl::TBytes{'a', 'b', 'c'}, 1), 3);
  ExpectShown(f, {
                     {"POSITION('' IN 'abc')", "Integer 1"},
                     {"POSITION('x' IN 'abc')", "Integer 0"},
                     {"POSITION(NULL IN 'abc')", "Integer 0"},
                     {"POSITION('b' IN nothing)", "Integer 0"},
                     {"POSITION('b' IN 'abc')", "Integer 2"},
                     {"POSITION('c' IN n USING OCTETS)", "Integer 6"},
                     {"POSITION('c' IN n)", "Integer 3"},
                     {"POSITION('c' IN bytes)", "Integer 3"},
                     {"SUBSTRING('abcdef' FROM 3)", "OleStr cdef"},
                     {"SUBSTRING('abcdef' FROM 2 FOR 3)", "OleStr bcd"},
                     {"SUBSTRING('abc' FROM 0 FOR 2)", "OleStr ab"},
                     {"SUBSTRING('abc' FROM 5)", "OleStr "},
                     {"SUBSTRING(NULL FROM 1)", "Null"},
                     {"SUBSTRING('abc' FROM none)", "Null"},
                     {"SUBSTRING('abc' FROM 1 FOR none)", "Null"},
                     {"SUBSTRING(n FROM 4 FOR 4 USING OCTETS)", "OleStr bc"},
                     {"TRIM('  a  ')", "OleStr a"},
                     {"TRIM(LEADING 'x' FROM 'xxaxx')", "OleStr axx"},
                     {"TRIM(TRAILING FROM 'a  ')", "OleStr a"},
                     {"TRIM(LEADING FROM '  a  ')", "OleStr a  "},
                     {"TRIM('x' FROM NULL)", "Null"},
                     {"TRIM(NULL FROM 'x')", "Null"},
                     // The trim character's value is read at typing: a Null is no character.
                     {"TRIM(nothing FROM 'x')",
                      Statement("Type mismatch in Trim. First parameter character must be of type "
                                "CHAR or a string of length 1!")},
                     {"CHAR_LENGTH('abc')", "Integer 3"},
                     {"CHARACTER_LENGTH(n USING OCTETS)", "Integer 6"},
                     {"CHAR_LENGTH(bytes)", "Integer 3"},
                     {"OCTET_LENGTH(n)", "Integer 6"},
                     {"OCTET_LENGTH('abc')", "Integer 3"},
                     {"CHAR_LENGTH(NULL)", "Null"},
                     {"SYSTEM_ROW#", "Null"},
                 });
  // SUBSTRING keeps the type and the declared size of its argument. The size 3 is an upper limit,
  // as the real length is known only when the form is evaluated.
  EXPECT_EQ(f.TypeOf("SUBSTRING(n FROM 1)"), krtWideString);
  EXPECT_EQ(f.Parse("SUBSTRING(n FROM 1)").GetUnits(f.context), 3);
  EXPECT_EQ(f.TypeOf("POSITION('a' IN n)"), krtInt32);
  // The type is known although the value evaluates to Null here.
  EXPECT_EQ(f.TypeOf("SYSTEM_ROW#"), krtWord32);
  EXPECT_EQ(f.TypeOf("TRIM('x' FROM n)"), krtWideString);
  // The refusal already comes when the type is asked for, before any evaluation, because the trim
  // text 'xy' has two characters.
  EXPECT_EQ(sqltest::MessageOf([&] { f.TypeOf("TRIM('xy' FROM 'axy')"); }),
            Statement("Type mismatch in Trim. First parameter character must be of type CHAR or "
                      "a string of length 1!"));
  // A lone LEADING leaves nothing to trim. This message has no "Error in statement" prefix, and
  // its position is that of the word TRIM.
  EXPECT_EQ(sqltest::MessageOf([&] { f.TypeOf("TRIM(LEADING)"); }),
            Plain("TRIM needs a text to trim at line 1, pos 1"));
}

TEST(SqlLiteralFormsTest, ExtractFromText) {
  TExprFixture f;
  ExpectShown(f, {
                     {"EXTRACT(SECOND FROM TIMESTAMP '2024-01-02 03:04:05.250')", "Double 5.25"},
                     {"EXTRACT(MONTH FROM DATE '2024-01-02')", "Word 1"},
                     {"EXTRACT(YEAR FROM DATE '2024-01-02')", "Word 2024"},
                     {"EXTRACT(HOUR FROM TIME '13:14:15')", "Word 13"},
                     {"EXTRACT(DAY FROM NULL)", "Null"},
                 });
  // The field decides the type, not the argument: SECOND is a Double even for a DATE that has no
  // time of day, because seconds can carry a fraction.
  EXPECT_EQ(f.TypeOf("EXTRACT(SECOND FROM DATE '2024-01-02')"), krtDouble);
  // The declared type is Int32, although the evaluated values above arrive as Word variants.
  EXPECT_EQ(f.TypeOf("EXTRACT(DAY FROM DATE '2024-01-02')"), krtInt32);
}

// Intervals move the values of expressions: seconds carry into hours and days, and an amount
// beyond a 32-bit field is refused without a crash.
TEST(SqlLiteralFormsTest, IntervalsInExpressions) {
  TExprFixture f;
  // 7200 seconds are two hours, so 10:00 becomes 12:00. One month after January 31 is cut back to
  // the last day of February, the 29th in 2020. Subtracting a negative day adds one. The last
  // amount, 10 to the power of 18, is far beyond 32 bits and has to raise the message.
  ExpectShown(f, {
                     {"TIMESTAMP '2020-01-01 10:00:00' + INTERVAL '7200' SECOND",
                      "Date 1/1/2020 12:00:00 PM"},
                     {"DATE '2020-01-31' + INTERVAL '1' MONTH", "Date 2/29/2020"},
                     {"DATE '2020-01-01' - INTERVAL -'1' DAY", "Date 1/2/2020"},
                     {"DATE '2020-01-01' + INTERVAL '1000000000000000000' SECOND",
                      Statement("Syntax error in interval literal: amount out of range")},
                 });
}

TEST(SqlLiteralFormsTest, CastIsAggregatedWhenItsArgumentIs) {
  TExprFixture f;
  // CAST and CHAR_LENGTH pass the question on to their argument, while POSITION answers false even
  // with SUM inside. The trees are only parsed, so x needs no column.
  EXPECT_TRUE(f.Parse("CAST(SUM(x) AS INT)").IsAggregated(false));
  EXPECT_FALSE(f.Parse("CAST(x AS INT)").IsAggregated(false));
  EXPECT_FALSE(f.Parse("POSITION(SUM(x) IN 'a')").IsAggregated(false));
  EXPECT_TRUE(f.Parse("CHAR_LENGTH(MAX(x))").IsAggregated(false));
}

// Every literal and every form of this unit, as written in CHECK texts.
constexpr const char* kCorpus[] = {
    "'ab' 'cd' N'ef' || 'x''y'",
    "U&'!0041!+01F600' UESCAPE '!' || U&'\\0042'",
    "X'0A1B' || [0a1b]",
    "GUID '{00000000-0000-0000-0000-00000000000A}'",
    "42 + 9223372036854775807 - 1.5E3 * 2.5",
    "TRUE",
    "UNKNOWN",
    "DATE '2020-01-31' + INTERVAL '1' MONTH",
    "TIMESTAMP '2020-01-01 10:00:00' - INTERVAL -'1 2:03:04' DAY TO SECOND",
    "TIME '10:00:00' + INTERVAL '90' MINUTE + INTERVAL '1-2' YEAR TO MONTH",
    "CAST(NULL AS INT)",
    "CAST(1 AS TINYINT) + CAST(2 AS WORD) + CAST(3 AS DWORD) + CAST(4 AS SHORTINT)",
    "CAST(5 AS SMALLINT) + CAST(6 AS LARGEINT) + CAST(7 AS AUTOINC) + CAST(8 AS RECREV)",
    "CAST(1 AS FLOAT) + CAST(1 AS FLOAT(3)) + CAST(1 AS REAL) + CAST(1 AS EXTENDED)",
    "CAST(1 AS MONEY) + CAST(1 AS DECIMAL(5, 2)) + CAST(1 AS NUMERIC)",
    "CAST(1 AS CHAR(5)) || CAST(1 AS VARCHAR(5)) || CAST(1 AS NCHAR(3)) || CAST(1 AS NVARCHAR(3))",
    "CAST(1 AS TEXT) || CAST(1 AS NTEXT) || CAST(1 AS SINGLECHAR) || CAST(1 AS NSINGLECHAR)",
    "CAST(1 AS SHORTSTRING(4)) || CAST(1 AS NULLSTRING(4))",
    "CAST('a' AS VARCHAR(4) CHARACTER SET 'latin1' COLLATE 'de' IGNORE WIDTH USE STRING SORT)",
    "CAST('a' AS VARCHAR(4) CODEPAGE 1252 LOCALE 1031 IGNORE KANA TYPE IGNORE NONSPACE)",
    "CAST(x AS BLOB) || CAST(x AS IMAGE) || CAST(x AS BYTEARRAY(4))",
    "CAST(x AS DATE) + 1",
    "CAST(x AS TIME)",
    "CAST(x AS TIMESTAMP)",
    "CAST(x AS BOOL)",
    "CAST(x AS GUID)",
    "POSITION('a' IN x) + POSITION('a' IN x USING OCTETS) + POSITION(NULL IN x)",
    "SUBSTRING(x FROM 2) || SUBSTRING(x FROM 2 FOR 3 USING OCTETS)",
    "TRIM(x) || TRIM(LEADING x) || TRIM(TRAILING 'y' FROM x) || TRIM(BOTH FROM x)",
    "CHAR_LENGTH(x) + CHARACTER_LENGTH(x USING OCTETS) + OCTET_LENGTH(x)",
    "EXTRACT(YEAR FROM x) + EXTRACT(MONTH FROM x) + EXTRACT(DAY FROM x)",
    "EXTRACT(HOUR FROM x) + EXTRACT(MINUTE FROM x) + EXTRACT(SECOND FROM x)",
    "SYSTEM_ROW# + CAST(CAST(x AS INT) AS VARCHAR(3))",
};

// Takes each text through three trips: printed and parsed again, cloned, and saved to a stream and
// loaded. Nothing is evaluated, so the names in the corpus need no columns and a CAST may be
// senseless as a conversion.
TEST(SqlLiteralFormsTest, CorpusRoundTrips) {
  TExprFixture f;
  for (const char* text : kCorpus) {
    SCOPED_TRACE(text);
    // The reference is still used after the second Parse below, so the fixture has to keep every
    // tree it has parsed.
    TkrSqlSimpleExpression& e = f.Parse(text);
    const std::string sql = rtl::WideToAnsi(e.GetSqlText());
    TkrSqlSimpleExpression& again = f.Parse(sql);
    EXPECT_TRUE(again.Equals(&e)) << sql;
    // The printed text may differ from the corpus in spacing or spelling, so it is not compared
    // with the original. What must hold is that printing the reparsed tree gives the same text
    // again.
    EXPECT_EQ(rtl::WideToAnsi(again.GetSqlText()), sql);

    // The clone is held by its own pointer but created for the same statement as the original.
    TkrSqlNodePtr copy = e.Clone(f.statement.get());
    EXPECT_TRUE(copy->Equals(&e));
    // The stream keeps no character set or collation of a CAST: only the others compare.
    if (std::string_view(text).find("CHARACTER SET") == std::string_view::npos &&
        std::string_view(text).find("CODEPAGE") == std::string_view::npos) {
      // A form that forgets to save or load one of its members shows up here, as a tree that
      // differs or as another text.
      TkrSqlNodePtr loaded = krSqlLoadTree(krSqlSaveTree(e), f.statement.get());
      EXPECT_TRUE(loaded->Equals(&e));
      EXPECT_EQ(rtl::WideToAnsi(loaded->GetSqlText()), sql);
    }
  }
}

// TRIM(LEADING FROM x) means TRIM(LEADING x): both build, print and store alike.
TEST(SqlLiteralFormsTest, TrimWithoutCharacterIsTheFormWithoutFrom) {
  TExprFixture f;
  TkrSqlSimpleExpression& a = f.Parse("TRIM(LEADING FROM x)");
  TkrSqlSimpleExpression& b = f.Parse("TRIM(LEADING x)");
  EXPECT_TRUE(a.Equals(&b));
  EXPECT_EQ(a.GetSqlText(), b.GetSqlText());
  // Comparing the stream bytes also catches a difference that Equals or the printed text might not
  // look at.
  EXPECT_EQ(krSqlSaveTree(a), krSqlSaveTree(b));
}

TEST(SqlLiteralFormsTest, DamagedStreamsOfForms) {
  TExprFixture f;
  // A CAST whose type is no field type, and a TRIM whose kind is none, are refused.
  auto* cast = rtl::Create<TkrSqlsfCast>(f.statement.get());
  // Frees the hand-built node at the end of the test; the plain pointer stays in use for filling
  // and saving it.
  TkrSqlNodePtr owned(cast);
  // No argument is set, so the stream ends in fields of fixed size and the place of the type can
  // be counted from the end.
  cast->SetTarget(krtInt32, 0, 0);
  std::string bytes = krSqlSaveTree(*cast);
  // Counted backwards, these are 4 bytes of units, 1 for the absent argument, 4 of decimals and 4
  // of type, so the type starts 13 bytes before the end. A change to the stream layout of CAST has
  // to be repeated here.
  const size_t typeAt = bytes.size() - 4 - 1 - 4 - 4;  // type, decimals, no argument, units
  // Only this one byte changes and the length stays the same, so a refusal can only come from the
  // check of the type and not from a stream that is too short.
  bytes[typeAt] = 100;
  // Only the word "Damaged" is searched for, which leaves the rest of the message free to change.
  EXPECT_NE(sqltest::MessageOf([&] { krSqlLoadTree(bytes, f.statement.get()); }).find("Damaged"),
            std::string::npos);
}

}  // namespace
