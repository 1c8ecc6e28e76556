// The grammar of names, literals, default values, data types and ordering options (pass 1).
#include <gtest/gtest.h>

#include "tests/engine/sql/GrammarTestSupport.h"

namespace kr {
namespace {

using P = TkrSQLParser;
using test::ExpectAccepts;
using test::ExpectRefusals;

// Non-reserved words, "#B" and "#I" serve as names; reserved words do not.
TEST(krsqlGrammarNamesTest, Names) {
  // One name has one part, so "a.b" fails. Quoting makes a reserved word usable, as "Select" in
  // double quotes shows. X must stay a name even though it also introduces literals such as X'0a',
  // so the decision depends on what follows it.
  ExpectAccepts(&P::ObjectName, {
                                    {"abc", true},
                                    {"NAME", true},
                                    {"#B", true},
                                    {"#I", true},
                                    {"X", true},
                                    {"\"Select\"", true},
                                    {"\"<tmp 1>\"", true},
                                    {"SELECT", false},
                                    {"'abc'", false},
                                    {"a.b", false},
                                });
  // A list needs a name after each comma and a comma between names. Non-reserved words and quoted
  // names mix freely with ordinary ones.
  ExpectAccepts(&P::NameList, {
                                  {"a", true},
                                  {"a, NAME, \"b c\"", true},
                                  {"a,", false},
                                  {"a b", false},
                              });
  // The expected list names only the three kinds of name token. The non-reserved words that would
  // also be accepted, such as NAME, do not appear in it.
  ExpectRefusals(&P::ObjectName,
                 {{"FROM", "FROM", "<identifier>, <quoted_name> or <quoted_temp_name>"}});
}

TEST(krsqlGrammarNamesTest, Literals) {
  // Adjacent strings form one literal, and UESCAPE comes after the last piece. A prefix letter
  // without its string is no literal, so "N" fails here although such words can be names. The sign
  // is not part of a number, hence "-1" is refused, but INTERVAL takes its own sign between the
  // word and the string. An interval also needs its unit, and a TO must be followed by a second
  // one.
  ExpectAccepts(&P::Literal, {
                                 {"'ab' 'cd' N'ef'", true},
                                 {"N'ab'", true},
                                 {"12", true},
                                 {"1.5e3", true},
                                 {"UNKNOWN", true},
                                 {"DATE '2020-01-31'", true},
                                 {"TIME '12:00'", true},
                                 {"TIMESTAMP '2020-01-31 12:00'", true},
                                 {"INTERVAL -'1' DAY TO HOUR", true},
                                 {"INTERVAL '1' YEAR", true},
                                 {"X'0a' '0b'", true},
                                 {"[0A1b]", true},
                                 {"GUID '{00000000-0000-0000-0000-000000000000}'", true},
                                 {"U&'a' 'b' UESCAPE '!'", true},
                                 {"NULL", true},
                                 {"N", false},
                                 {"-1", false},
                                 {"INTERVAL '1'", false},
                                 {"INTERVAL '1' DAY TO", false},
                                 {"U&'a' UESCAPE", false},
                             });
  // This rule supplies the sign that Literal leaves out, but for whole numbers only, so "-1.5" is
  // refused.
  ExpectAccepts(&P::SignedInteger, {{"-5", true}, {"5", true}, {"-1.5", false}});
  // The first text fails only at WEEK, which shows that the plus sign and the string before it
  // were taken. "U 'a'" stops at the string because the ampersand has to come between the letter
  // and the quote.
  ExpectRefusals(&P::Literal,
                 {
                     {"INTERVAL + '1' WEEK", "WEEK", "DAY, HOUR, MINUTE, MONTH, SECOND or YEAR"},
                     {"X", "<end>", "<character_string_literal>"},
                     {"U 'a'", "'a'", "'&'"},
                 });
}

TEST(krsqlGrammarNamesTest, DefaultValues) {
  // A sign goes with integers only: "-5" and "1.5" pass, "- 1.5" does not. A default is a literal
  // or one of the special words such as EMPTY, NEWGUID or CURRENT_USER. An ordinary name like abc
  // is refused, so a default cannot refer to a column.
  ExpectAccepts(&P::DefaultValue, {
                                      {"NULL", true},
                                      {"-5", true},
                                      {"1.5", true},
                                      {"'x' 'y'", true},
                                      {"DATE '2020-01-31'", true},
                                      {"INTERVAL '2' MINUTE", true},
                                      {"FALSE", true},
                                      {"X'00'", true},
                                      {"EMPTY", true},
                                      {"LOCALTIME", true},
                                      {"LOCALTIMESTAMP", true},
                                      {"NEWGUID", true},
                                      {"USER", true},
                                      {"SESSION_USER", true},
                                      {"CURRENT_USER", true},
                                      {"CURRENT_DATE", true},
                                      {"- 1.5", false},
                                      {"abc", false},
                                  });
}

// Every type word of the table, its optional and required parts, and what may follow.
TEST(krsqlGrammarNamesTest, DataTypes) {
  // Most sizes are optional, but BYTEARRAY must have one and DOUBLE must be followed by PRECISION.
  // AUTOINC takes up to two numbers, with none missing after the comma. After CHAR the words
  // VARYING and LARGE OBJECT exclude each other. The character set has to come before the
  // collation, so "VARCHAR COLLATE 'de' CODEPAGE 1252" is refused at CODEPAGE. LOCALE with a
  // number can stand where COLLATE with a string would, and several IGNORE options may follow
  // either.
  ExpectAccepts(
      &P::DataType,
      {
          {"TINYINT", true},
          {"BYTE", true},
          {"WORD", true},
          {"DWORD", true},
          {"INT", true},
          {"INTEGER", true},
          {"SMALLINT", true},
          {"SHORTINT", true},
          {"LARGEINT", true},
          {"BIGINT", true},
          {"AUTOINC", true},
          {"AUTOINC(100)", true},
          {"AUTOINC(100, 5)", true},
          {"FLOAT", true},
          {"FLOAT(3)", true},
          {"REAL", true},
          {"DOUBLE PRECISION", true},
          {"EXTENDED", true},
          {"MONEY", true},
          {"NUMERIC", true},
          {"DECIMAL(10)", true},
          {"DEC(10, 2)", true},
          {"TEXT", true},
          {"CLOB(100)", true},
          {"CHARACTER LARGE OBJECT", true},
          {"CHAR LARGE OBJECT(5)", true},
          {"SHORTSTRING(20)", true},
          {"CHAR", true},
          {"CHAR(10)", true},
          {"CHAR VARYING(10)", true},
          {"CHARACTER VARYING", true},
          {"VARCHAR(10)", true},
          {"SINGLECHAR", true},
          {"NULLSTRING(8)", true},
          {"NCHAR(10)", true},
          {"NCHAR VARYING(10)", true},
          {"NVARCHAR", true},
          {"NATIONAL CHAR(10)", true},
          {"NATIONAL CHARACTER VARYING(10)", true},
          {"NTEXT", true},
          {"NCLOB(9)", true},
          {"NSINGLECHAR", true},
          {"DATE", true},
          {"TIME", true},
          {"DATETIME", true},
          {"TIMESTAMP", true},
          {"BOOL", true},
          {"BOOLEAN", true},
          {"BLOB", true},
          {"BLOB(10)", true},
          {"BINARY LARGE OBJECT", true},
          {"IMAGE(1)", true},
          {"BYTEARRAY(16)", true},
          {"RECREV", true},
          {"GUID", true},
          // Character sets follow the non-national character types only.
          {"VARCHAR(10) CHARACTER SET 'latin1'", true},
          {"TEXT CODEPAGE 1252", true},
          {"SINGLECHAR CODEPAGE 1252", true},
          {"NVARCHAR(10) CODEPAGE 1252", false},
          // Collations follow every character type.
          {"NVARCHAR(10) COLLATE 'de' IGNORE KANA TYPE IGNORE WIDTH USE STRING SORT", true},
          {"CHAR(2) CODEPAGE 1252 LOCALE 1033 IGNORE NONSPACE IGNORE SYMBOLS", true},
          {"INTEGER COLLATE 'de'", false},
          {"VARCHAR COLLATE 'de' CODEPAGE 1252", false},
          {"DOUBLE", false},
          {"BYTEARRAY", false},
          {"AUTOINC(1,)", false},
          {"CHAR VARYING LARGE OBJECT", false},
      });
}

// The national large-object forms that the table names are types of their own: they are
// tried before the national strings, which would otherwise take their first word for good.
TEST(krsqlGrammarNamesTest, NationalLargeObjects) {
  // The last row shows the effect of that order. "NATIONAL CHAR LARGE OBJECT" is not among the
  // large-object forms, so NATIONAL CHAR is taken as a string type and LARGE is left over. Trying
  // the strings first would make "NCHAR LARGE OBJECT" fail in the same way.
  ExpectAccepts(&P::DataType, {
                                  {"NCHAR LARGE OBJECT", true},
                                  {"NATIONAL CHARACTER LARGE OBJECT(10)", true},
                                  {"NATIONAL CHAR LARGE OBJECT", false},
                              });
}

TEST(krsqlGrammarNamesTest, OrderingOptions) {
  // Every part is optional, so the empty text is valid. The collation comes first, then any IGNORE
  // options, then one direction and the treatment of nulls. A repeated IGNORE CASE is tolerated,
  // but a second direction is not, so "DESC ASC" fails. A part that has been started must be
  // finished, which is why "NULLS" and "IGNORE" alone are refused.
  ExpectAccepts(&P::OrderingOptions, {
                                         {"", true},
                                         {"DESC NULLS FIRST", true},
                                         {"ASC NULLS LAST", true},
                                         {"NULLS ONLY", true},
                                         {"NO NULLS", true},
                                         {"IGNORE CASE IGNORE CASE DESC", true},
                                         {"COLLATE 'de' IGNORE WIDTH IGNORE CASE ASC", true},
                                         {"LOCALE 1031 DESC", true},
                                         {"DESC ASC", false},
                                         {"NULLS", false},
                                         {"IGNORE", false},
                                     });
  // Once NULLS has been read, only its three endings fit. NO NULLS is a separate form that begins
  // with NO, so it adds nothing to this list.
  ExpectRefusals(&P::OrderingOptions, {{"NULLS NONE", "NONE", "FIRST, LAST or ONLY"}});
}

}  // namespace
}  // namespace kr
