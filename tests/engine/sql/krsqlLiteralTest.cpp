// Literals as nodes: decoding, typing, type checks, SQL text, stream form, copies, and the
// date-time moves of intervals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/expressions/krsqlCompareFlags.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlTokenizer.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace {

using namespace kr;
using rtl::Variant;
using sqltest::MessageOf;

// Makes a node without a parent that the test owns. Its fields are then set by hand, so neither
// the tokenizer nor the parser takes part, and errors carry no position.
template <class T>
rtl::Owned<T> Make() {
  return rtl::Owned<T>(rtl::Create<T>(nullptr));
}

std::string Narrow(const std::u16string& s) {
  return rtl::WideToAnsi(s);
}

// How an SQL exception without an engine error code reads.
std::string SqlError(const std::string& message) {
  // The prefix tells two families of errors apart: the Unicode decoder's come as EkrSqlException,
  // while type mismatches and malformed dates or intervals read "Exception: Error in statement:
  // ...".
  return "EkrSqlException: KarviDB: " + message + " [no error code]";
}

// Each test makes its own context, so a switch such as argumentTyping that one test turns on is
// off again in the next.
struct TFixture {
  TkrSqlContext context{nullptr, 0};
};

// ---- Integer and float ---------------------------------------------------------------------

TEST(SqlLiteralTest, IntegerTypesAndText) {
  TFixture f;
  // krtInt32 runs from -2147483647 to 2147483647. The value -2147483648 is already typed krtInt64,
  // although it would fit into 32 bits.
  struct Case {
    int64_t value;
    TkrFieldType type;
    const char* text;
  } cases[] = {{2147483647, krtInt32, " 2147483647"},
               {2147483648LL, krtInt64, " 2147483648"},
               {-2147483647, krtInt32, " -2147483647"},
               {-2147483648LL, krtInt64, " -2147483648"},
               {-7, krtInt32, " -7"},
               {INT64_MIN, krtInt64, " -9223372036854775808"}};
  for (const Case& c : cases) {
    auto lit = Make<TkrSqlIntegerLiteral>();
    lit->SetValue(c.value);
    EXPECT_EQ(lit->GetDataType(f.context), c.type) << c.value;
    EXPECT_EQ(Narrow(lit->GetSqlText()), c.text);
    Variant v;
    lit->GetValue(f.context, v);
    // The variant holds 64 bits whatever the type says: even -7, typed krtInt32, comes as
    // varInt64.
    EXPECT_EQ(v.VarType(), rtl::varInt64);
    EXPECT_EQ(v.AsInt64(), c.value);
  }
}

TEST(SqlLiteralTest, IntegerIntoBooleanNeedsTheOption) {
  auto lit = Make<TkrSqlIntegerLiteral>();
  lit->SetValue(1);
  // Boolean gets the long message that names the option; any other refused type, such as the date
  // below, gets the plain one.
  EXPECT_EQ(MessageOf([&] { lit->CheckTypeCompatibility(krtBoolean); }),
            "Exception: Error in statement: Type mismatch(Boolean is not compatible with integer. "
            "Use NONSTRICTASSIGNMENT option for query if needed.)");
  EXPECT_EQ(MessageOf([&] { lit->CheckTypeCompatibility(krtDate); }),
            "Exception: Error in statement: Type mismatch");
  for (TkrFieldType t : {krtByte, krtInt32, krtInt64, krtDouble, krtNullString, krtBCD})
    EXPECT_NO_THROW(lit->CheckTypeCompatibility(t)) << int(t);

  // Static, so that the function below can read it without a capture and the test can change the
  // answer between the checks.
  static std::string option;
  // A global hook that answers for statement options. False means that the option is not known
  // here, true that its value was filled in.
  gkrSqlStatementOption = [](const TkrSqlNode&, std::string_view name, std::string& value) {
    if (name != "NONSTRICTASSIGNMENT") return false;
    value = option;
    return true;
  };
  // An option that is present but "0" counts as off, so the integer is still refused; "1" lets it
  // pass.
  option = "0";
  EXPECT_ANY_THROW(lit->CheckTypeCompatibility(krtBoolean));
  option = "1";
  EXPECT_NO_THROW(lit->CheckTypeCompatibility(krtBoolean));
  // The hook is global and would otherwise go on answering in the tests that run after this one.
  gkrSqlStatementOption = nullptr;
}

// An integer beyond 64 bits is refused with its position instead of wrapping.
TEST(SqlLiteralTest, IntegerTokenBeyondSixtyFourBits) {
  const std::u16string text =
      u"SELECT 9223372036854775807, 9223372036854775808, "
      u"18446744073709551617";
  // Token 0 is SELECT and the commas are tokens too, so the three numbers are tokens 1, 3 and 5.
  // They start at positions 8, 29 and 50, which the messages below repeat.
  std::unique_ptr<TTokenList> tokens;
  ASSERT_TRUE(TkrSQLTokenizer().Tokenize(text.data(), text.size(), false, tokens));
  // The second argument says whether a minus sign stands before the number. Token 3,
  // 9223372036854775808, is INT64_MIN with the sign and out of range without it.
  EXPECT_EQ(krSqlIntegerTokenValue(tokens->GetToken(1), false), INT64_MAX);
  EXPECT_EQ(krSqlIntegerTokenValue(tokens->GetToken(3), true), INT64_MIN);
  EXPECT_EQ(MessageOf([&] { krSqlIntegerTokenValue(tokens->GetToken(3), false); }),
            "Exception: Integer literal out of range at line 1, pos 29");
  // The plain token value wraps this one to 1.
  EXPECT_EQ(TokenAsInt64(tokens->GetToken(5)), 1);
  // 2^64 + 1 is refused even with the sign, which makes room for just one value more.
  EXPECT_EQ(MessageOf([&] { krSqlIntegerTokenValue(tokens->GetToken(5), true); }),
            "Exception: Integer literal out of range at line 1, pos 50");
}

TEST(SqlLiteralTest, FloatsAreRealWhateverTheirForm) {
  TFixture f;
  // Four spellings of one thousand. None has a fractional value, yet each stays a krtDouble; the
  // way the number is written decides, not its value.
  for (const char* text : {"1E3", "1000.0", "1e+3", "10000E-1"}) {
    auto lit = Make<TkrSqlFloatLiteral>();
    lit->SetText(text);
    EXPECT_EQ(lit->GetDataType(f.context), krtDouble);
    EXPECT_EQ(lit->GetUnits(f.context), 4);
    EXPECT_EQ(lit->GetDecimals(f.context), 4);
    Variant v;
    lit->GetValue(f.context, v);
    EXPECT_EQ(v.VarType(), rtl::varDouble);
    EXPECT_EQ(v.AsDouble(), 1000.0) << text;
    // The text comes back as it was set, with no normal form and, unlike an integer, without a
    // leading blank.
    EXPECT_EQ(Narrow(lit->GetSqlText()), text);
  }
  auto lit = Make<TkrSqlFloatLiteral>();
  lit->SetText("1.5");
  // A float literal fits numeric types down to krtRecRev but no character type, whereas the
  // integer literal above also passes for krtNullString.
  EXPECT_NO_THROW(lit->CheckTypeCompatibility(krtRecRev));
  EXPECT_NO_THROW(lit->CheckTypeCompatibility(krtFmtBCD));
  EXPECT_ANY_THROW(lit->CheckTypeCompatibility(krtNullString));
}

// ---- Character strings ---------------------------------------------------------------------

TEST(SqlLiteralTest, StringQuotesAreReducedOnceAndTheTextStays) {
  TFixture f;
  auto lit = Make<TkrSqlStringLiteral>();
  // SetText takes what stands between the quotes, with inner quotes still doubled.
  lit->SetText(u"It''s");
  // Checking the type several times must not reduce the quotes again. The doubled quote becomes a
  // single one in the decoded value, while the text as written is kept apart from it.
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(lit->CheckTypeCompatibility(krtBlobMemo));
  Variant v;
  lit->GetValue(f.context, v);
  EXPECT_EQ(v.AsWideString(), u"It's");
  // Counts the decoded characters: It's has 4, although the text as written has 5.
  EXPECT_EQ(lit->GetUnits(f.context), 4);
  EXPECT_EQ(lit->GetDataType(f.context), krtNullString);
  EXPECT_EQ(lit->GetSqlText(), u"'It''s'");
  lit->CheckTypeCompatibility(krtBlobMemo);
  EXPECT_EQ(lit->GetSqlText(), u"'It''s'");
  EXPECT_EQ(lit->Text(), u"It''s");

  // The mark alone changes the type; the characters are the same as before.
  lit->SetNational(true);
  EXPECT_EQ(lit->GetDataType(f.context), krtWideString);
  // The national mark survives the text: read again, the literal keeps its type.
  EXPECT_EQ(lit->GetSqlText(), u" N'It''s'");

  for (TkrFieldType t : {krtChar, krtWideChar, krtBlob, krtBlobMemo, krtBlobGraphic, krtShortString,
                         krtNullString, krtWideString, krtBlobWideMemo})
    EXPECT_NO_THROW(lit->CheckTypeCompatibility(t)) << int(t);
  EXPECT_EQ(MessageOf([&] { lit->CheckTypeCompatibility(krtInt32); }),
            "Exception: Error in statement: Type mismatch");
}

// 'a' and 'A' are different constants, and so are two texts outside the ANSI code page.
TEST(SqlLiteralTest, StringLiteralsCompareExactly) {
  auto a = Make<TkrSqlStringLiteral>(), b = Make<TkrSqlStringLiteral>();
  a->SetText(u"abc");
  b->SetText(u"ABC");
  EXPECT_FALSE(a->Equals(b.get()));
  // Two Greek letters, alpha and beta. A comparison made through an ANSI page that lacks both
  // could turn them into the same replacement character and call them equal.
  a->SetText(u"\u03b1");
  b->SetText(u"\u03b2");
  EXPECT_FALSE(a->Equals(b.get()));
  b->SetText(u"\u03b1");
  EXPECT_TRUE(a->Equals(b.get()));
  // The national mark is part of equality, since it decides the data type.
  b->SetNational(true);
  EXPECT_FALSE(a->Equals(b.get()));

  // Unicode literals compare their plain characters by case as well: x and X differ before the
  // same escape.
  auto u1 = Make<TkrSqlUnicodeLiteral>(), u2 = Make<TkrSqlUnicodeLiteral>();
  u1->SetText(u"x\\0041");
  u2->SetText(u"X\\0041");
  EXPECT_FALSE(u1->Equals(u2.get()));
}

TEST(SqlLiteralTest, UnicodeEscapes) {
  struct Case {
    // The text between the quotes, the escape character, and the decoded value. The escape takes
    // four hexadecimal digits, or a plus sign and six; doubled, it stands for itself. So \+01F600
    // becomes the surrogate pair D83D DE00, and with é as the escape, éé0041 is one é followed by
    // the plain characters 0041. A lone surrogate such as \D800 passes through.
    std::u16string text, escape, value;
  } cases[] = {
      {u"\\0041\\+01F600", u"\\", u"A\xD83D\xDE00"},
      {u"a\\\\b", u"\\", u"a\\b"},
      {u"!0041!!", u"!", u"A!"},
      {u"It''s \\0041", u"\\", u"It's A"},
      {u"\\+10FFFF", u"\\", u"\xDBFF\xDFFF"},
      {u"\\D800", u"\\", u"\xD800"},
      {u"\u00e9\u00e90041", u"\u00e9",
       u"\u00e9"
       u"0041"},
      {u"\u0100"
       u"0041",
       u"\u0100", u"A"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(krSqlDecodeUnicodeText(c.text, c.escape), c.value) << Narrow(c.text);

  const std::string syntax = SqlError("Syntax error in Unicode escape sequence");
  const std::string invalid = SqlError("Invalid Unicode escape character specified");
  const std::string single = SqlError("A Unicode escape sequence must be a single character");
  // Code point zero is refused in both forms, as is an escape with too few digits or one cut off
  // by the end of the text.
  struct Bad {
    std::u16string text, escape;
    std::string message;
  } bad[] = {
      {u"\\00", u"\\", syntax},
      {u"\\0000", u"\\", syntax},
      {u"\\+000000", u"\\", syntax},
      {u"\\+01F60", u"\\", syntax},
      {u"\\00G1", u"\\", syntax},
      {u"abc\\", u"\\", syntax},
      // Six digits beyond the last code point have no UTF-16 form.
      {u"\\+110000", u"\\", syntax},
      {u"\\+FFFFFF", u"\\", syntax},
      {u"x", u"ab", single},
      {u"x", u"", single},
      {u"x", u"+", invalid},
      {u"x", u" ", invalid},
      {u"x", u"'", invalid},
      {u"x", u"\"", invalid},
      {u"x", u"a", invalid},
      {u"x", u"F", invalid},
      {u"x", u"7", invalid},
      {u"x", u"\t", invalid},
  };
  // The escape character is checked even when the text uses none, which is why x is enough here.
  // Hexadecimal digits, the plus sign, quotes and white space are refused as escapes, and so is
  // anything but exactly one character.
  for (const Bad& b : bad)
    EXPECT_EQ(MessageOf([&] { krSqlDecodeUnicodeText(b.text, b.escape); }), b.message)
        << Narrow(b.text) << " " << Narrow(b.escape);
}

TEST(SqlLiteralTest, UnicodeLiteralTypeTextAndFailedDecoding) {
  TFixture f;
  auto lit = Make<TkrSqlUnicodeLiteral>();
  lit->SetText(u"!0041''!+01F600");
  lit->SetEscapeCharacter(u"!");
  EXPECT_EQ(lit->GetDataType(f.context), krtWideString);
  // Counts UTF-16 units after decoding: A, the quote, and two for the surrogate pair.
  EXPECT_EQ(lit->GetUnits(f.context), 4);
  Variant v;
  lit->GetValue(f.context, v);
  EXPECT_EQ(v.AsWideString(), u"A'\xD83D\xDE00");
  // The text keeps the escapes as written, so that it reads again as this literal.
  EXPECT_EQ(lit->GetSqlText(), u" U&'!0041''!+01F600' UESCAPE '!'");

  // New text and a new escape must replace the value decoded above. If it were kept, the calls
  // below would return it instead of throwing.
  lit->SetEscapeCharacter(u"\\");
  lit->SetText(u"\\00");
  // A failed decoding is tried, and fails, again.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(MessageOf([&] { lit->GetValue(f.context, v); }),
              SqlError("Syntax error in Unicode escape sequence"));
  // A literal that cannot be decoded can still be written. The backslash is the default escape, so
  // no UESCAPE follows.
  EXPECT_EQ(lit->GetSqlText(), u" U&'\\00'");
  // The escape in this text is malformed too, yet the message is about the type: the wrong target
  // type is what gets reported.
  EXPECT_EQ(MessageOf([&] { lit->CheckTypeCompatibility(krtInt32); }),
            "Exception: Error in statement: Type mismatch");
}

// Four MiB of text and of escapes decode once, in time linear in the length.
TEST(SqlLiteralTest, LargeStringAndUnicodeLiterals) {
  TFixture f;
  // 4,194,304 characters, more than one token can hold between its quotes; setting the text
  // directly goes round the tokenizer and its limit.
  const size_t n = 4u << 20;
  auto s = Make<TkrSqlStringLiteral>();
  std::u16string text(n, u'x');
  // Puts a doubled quote at the start of each block of 1024 characters. That makes 4096 pairs,
  // each losing one character in decoding, so 4,194,304 becomes 4,190,208.
  for (size_t i = 0; i < n; i += 1024) text[i] = text[i + 1] = u'\'';
  s->SetText(text);
  EXPECT_EQ(s->GetUnits(f.context), static_cast<int32_t>(n - n / 1024));

  std::u16string escapes;
  escapes.reserve(n);
  while (escapes.size() + 5 <= n) escapes += u"\\00e9";
  auto u = Make<TkrSqlUnicodeLiteral>();
  u->SetText(escapes);
  Variant v;
  u->GetValue(f.context, v);
  // 838,860 escapes of five characters fit into n, and each gives one character.
  EXPECT_EQ(v.AsWideString().size(), escapes.size() / 5);
  EXPECT_EQ(v.AsWideString().front(), u'\u00e9');
}

// ---- Boolean, BLOB, GUID, NULL -------------------------------------------------------------

TEST(SqlLiteralTest, BooleansAndUnknown) {
  TFixture f;
  struct Case {
    // Truth 2 is UNKNOWN: its type is still krtBoolean, but its value is Null and not a third
    // Boolean.
    uint8_t truth;
    const char16_t* text;
  } cases[] = {{0, u" FALSE"}, {1, u" TRUE"}, {2, u" UNKNOWN"}};
  for (const Case& c : cases) {
    auto lit = Make<TkrSqlBooleanLiteral>();
    lit->SetTruth(c.truth);
    EXPECT_EQ(lit->GetSqlText(), c.text);
    EXPECT_EQ(lit->GetDataType(f.context), krtBoolean);
    Variant v;
    lit->GetValue(f.context, v);
    if (c.truth == 2)
      EXPECT_TRUE(v.IsNull());
    else
      EXPECT_EQ(v.AsBoolean(), c.truth == 1);
    EXPECT_ANY_THROW(lit->CheckTypeCompatibility(krtInt32));
  }
}

TEST(SqlLiteralTest, BlobsFromBracketsAndQuotes) {
  TFixture f;
  auto lit = Make<TkrSqlBlobLiteral>();
  // The text includes its brackets, as the one for SetQuotedText includes its quotes. Both forms
  // write back in brackets.
  lit->SetBracketText("[0A1b]");
  // Units are bytes here, so four digits give 2.
  EXPECT_EQ(lit->GetUnits(f.context), 2);
  EXPECT_EQ(lit->GetDataType(f.context), krtBlob);
  EXPECT_EQ(lit->GetSqlText(), u"[0A1B]");
  Variant v;
  lit->GetValue(f.context, v);
  // The value is a byte array that counts from 1 and not from 0, so two bytes have the bounds 1
  // and 2.
  EXPECT_EQ(rtl::VarArrayLowBound(v, 1), 1);
  EXPECT_EQ(rtl::VarArrayHighBound(v, 1), 2);
  EXPECT_EQ(rtl::VarByteArrayToBytes(v), (rtl::TBytes{0x0A, 0x1B}));
  // A BLOB literal passes the type check even for types unlike it, such as dates and integers.
  for (TkrFieldType t : {krtBoolean, krtDate, krtInt32, krtGuid})
    EXPECT_NO_THROW(lit->CheckTypeCompatibility(t));

  auto quoted = Make<TkrSqlBlobLiteral>();
  quoted->SetQuotedText("'FF001'");  // an odd digit at the end is ignored
  // The digits are taken in pairs: FF, then 00, and the last 1 has no partner.
  EXPECT_EQ(quoted->Bytes(), (std::vector<uint8_t>{0xFF, 0x00}));
  EXPECT_EQ(quoted->GetSqlText(), u"[FF00]");
  quoted->SetQuotedText("'0G'");
  // A bad digit shows when the bytes are asked for, not when the text is set. The message ends
  // with the character itself.
  EXPECT_EQ(MessageOf([&] { quoted->Bytes(); }), "Exception: Invalid character in BLOB literal:G");
  quoted->SetQuotedText("''");
  EXPECT_TRUE(quoted->Bytes().empty());
}

TEST(SqlLiteralTest, GuidsDecodeAtTheTypeCheck) {
  TFixture f;
  auto lit = Make<TkrSqlGuidLiteral>();
  lit->SetText("'{0000000a-0000-0000-0000-00000000000b}'");
  // A passing check also means that the text could be decoded; the malformed one further down
  // fails at this same call.
  EXPECT_NO_THROW(lit->CheckTypeCompatibility(krtGuid));
  EXPECT_EQ(lit->GetDataType(f.context), krtGuid);
  Variant v;
  lit->GetValue(f.context, v);
  // The value and the text use the upper-case form, whatever case the literal was written in.
  EXPECT_EQ(v.AsWideString(), u"{0000000A-0000-0000-0000-00000000000B}");
  EXPECT_EQ(lit->GetSqlText(), u" GUID '{0000000A-0000-0000-0000-00000000000B}'");
  EXPECT_EQ(MessageOf([&] { lit->CheckTypeCompatibility(krtNullString); }),
            "Exception: Error in statement: Type mismatch");

  // Setting a text again discards the GUID decoded before, so this check fails. The message shows
  // XYZ because the text is in upper case by the time it is converted.
  lit->SetText("'xyz'");
  EXPECT_EQ(MessageOf([&] { lit->CheckTypeCompatibility(krtGuid); }),
            "EConvertError: 'XYZ' is not a valid GUID value");
}

TEST(SqlLiteralTest, NullTypesOnlyWhereAllowed) {
  TFixture f;
  auto lit = Make<TkrSqlNullLiteral>();
  // A bare NULL has no type of its own, and a fresh context does not allow one to be assumed.
  EXPECT_EQ(MessageOf([&] { lit->GetDataType(f.context); }),
            "Exception: Literal NULL cannot be used in this context");
  // With this switch the literal calls itself krtBoolean, which stands in for a type; its value
  // stays Null.
  f.context.argumentTyping = true;
  EXPECT_EQ(lit->GetDataType(f.context), krtBoolean);
  EXPECT_TRUE(krSqlIsNullLiteral(lit.get()));
  EXPECT_EQ(lit->GetSqlText(), u"NULL");
  Variant v;
  lit->GetValue(f.context, v);
  EXPECT_TRUE(v.IsNull());
  // The literals of this kind move no date.
  EXPECT_EQ(MessageOf([&] { lit->AddToDateTime(1); }),
            "Exception: Error in statement: Internal error: Type Mismatch");
}

// ---- Date, time, time stamp ----------------------------------------------------------------

TEST(SqlLiteralTest, DateTimeLiteralsDecodeAndCheck) {
  TFixture f;
  struct Case {
    // The class reference lets one loop make three kinds of node, which are then used through
    // their common base.
    TkrSqlNodeClass cls;
    const char* text;
    // The format is strict. Month and day need two digits, so 2020-1-01 fails, and a time stamp
    // needs its seconds. The calendar counts as well: 29 February passes in 2020 and fails in
    // 2019.
    const char* error;  // null: valid
  } cases[] = {
      {TkrSqlDateLiteral::StaticClassInfo(), "'2020-02-29'", nullptr},
      {TkrSqlDateLiteral::StaticClassInfo(), "'2019-02-29'", "Syntax error in date literal"},
      {TkrSqlDateLiteral::StaticClassInfo(), "'2020-13-01'", "Syntax error in date literal"},
      {TkrSqlDateLiteral::StaticClassInfo(), "'2020-1-01'", "Syntax error in date literal"},
      {TkrSqlTimeLiteral::StaticClassInfo(), "'23:59:59.999'", nullptr},
      {TkrSqlTimeLiteral::StaticClassInfo(), "'24:00:00'", "Syntax error in time literal"},
      {TkrSqlTimestampLiteral::StaticClassInfo(), "'2020-01-01 00:00:00'", nullptr},
      {TkrSqlTimestampLiteral::StaticClassInfo(), "'2020-01-01 00:00'",
       "Syntax error in time stamp literal"},
  };
  for (const Case& c : cases) {
    TkrSqlNodePtr node = c.cls->Create(nullptr);
    auto* lit = static_cast<TkrSqlDateTimeLiteral*>(node.get());
    lit->SetText(c.text);
    Variant v;
    if (c.error) {
      EXPECT_EQ(MessageOf([&] { lit->GetValue(f.context, v); }),
                std::string("Exception: Error in statement: ") + c.error)
          << c.text;
    } else {
      lit->GetValue(f.context, v);
      // All three kinds give a varDate, a time of day included.
      EXPECT_EQ(v.VarType(), rtl::varDate);
    }
  }
  auto date = Make<TkrSqlDateLiteral>();
  date->SetText("'2020-01-01'");
  // A date literal fits krtDate and krtDateTime but not krtTime; the time stamp below fits krtTime
  // and krtDateTime but not krtDate.
  EXPECT_EQ(MessageOf([&] { date->CheckTypeCompatibility(krtTime); }),
            "Exception: Error in statement: Type mismatch");
  EXPECT_NO_THROW(date->CheckTypeCompatibility(krtDateTime));
  EXPECT_EQ(date->Value(), rtl::EncodeDate(2020, 1, 1));
  EXPECT_EQ(date->GetSqlText(), u" DATE '2020-01-01'");

  auto stamp = Make<TkrSqlTimestampLiteral>();
  stamp->SetText("'2020-01-01 00:00:00'");
  EXPECT_NO_THROW(stamp->CheckTypeCompatibility(krtTime));
  EXPECT_NO_THROW(stamp->CheckTypeCompatibility(krtDateTime));
  EXPECT_ANY_THROW(stamp->CheckTypeCompatibility(krtDate));
  EXPECT_EQ(stamp->GetSqlText(), u" TIMESTAMP '2020-01-01 00:00:00'");
  // A malformed literal fails when it is checked, that is when the statement is prepared.
  auto bad = Make<TkrSqlTimeLiteral>();
  bad->SetText("'25:00:00'");
  EXPECT_EQ(MessageOf([&] { bad->CheckTypeCompatibility(krtTime); }),
            "Exception: Error in statement: Syntax error in time literal");
}

// ---- Interval ------------------------------------------------------------------------------

rtl::Owned<TkrSqlIntervalLiteral> Interval(const char* text, uint8_t leading, uint8_t trailing = 0,
                                           bool negative = false) {
  // Builds an interval as the parser would leave it: the text with its quotes, the fields and the
  // sign set apart. Nothing is decoded here, so wrong combinations get through to the test that
  // wants them. A trailing field of 0 means that there is no TO part.
  auto lit = Make<TkrSqlIntervalLiteral>();
  lit->SetText(text);
  lit->SetLeadingField(leading);
  lit->SetTrailingField(trailing);
  lit->SetNegative(negative);
  return lit;
}

rtl::TDateTime Stamp(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return rtl::EncodeDateTime(y, mo, d, h, mi, s, 0);
}

TEST(SqlLiteralTest, IntervalsMoveDates) {
  struct Case {
    const char* text;
    uint8_t leading, trailing;
    // The sign and the direction combine: a negative day subtracted from 1 January moves forward
    // to 2 January. The sign covers every part, so -'1 2' DAY TO HOUR goes back one day and two
    // hours.
    bool negative, subtract;
    // Month and year moves keep the day where they can and otherwise take the last day of the
    // month: 31 January 2020 plus one month is 29 February, and 29 February 2020 plus one year is
    // 28 February 2021. With '1-2' from 31 January 2020 the result is 31 March 2021, the day being
    // untouched by the short month between.
    rtl::TDateTime from, to;
  } cases[] = {
      {"'1'", dtfMonth, 0, false, false, Stamp(2020, 1, 31), Stamp(2020, 2, 29)},
      {"'1'", dtfMonth, 0, false, true, Stamp(2020, 3, 31, 10), Stamp(2020, 2, 29, 10)},
      {"'1'", dtfMonth, 0, false, false, Stamp(2019, 1, 31), Stamp(2019, 2, 28)},
      {"'13'", dtfMonth, 0, false, true, Stamp(2020, 1, 15), Stamp(2018, 12, 15)},
      {"'1-2'", dtfYear, dtfMonth, false, false, Stamp(2020, 1, 31), Stamp(2021, 3, 31)},
      {"'1'", dtfYear, 0, false, false, Stamp(2020, 2, 29), Stamp(2021, 2, 28)},
      {"'1 1:30'", dtfDay, dtfMinute, false, false, Stamp(2020, 1, 1, 23, 30),
       Stamp(2020, 1, 3, 1, 0)},
      {"'45'", dtfMinute, 0, false, false, Stamp(2020, 1, 1, 23, 30), Stamp(2020, 1, 2, 0, 15)},
      {"'1'", dtfDay, 0, true, false, Stamp(2020, 1, 1), Stamp(2019, 12, 31)},
      {"'1'", dtfDay, 0, true, true, Stamp(2020, 1, 1), Stamp(2020, 1, 2)},
      {"'1 2'", dtfDay, dtfHour, true, false, Stamp(2020, 1, 2, 1), Stamp(2019, 12, 31, 23)},
      {"'100'", dtfHour, 0, false, false, Stamp(2020, 1, 1), Stamp(2020, 1, 5, 4)},
      {"'1:2:3'", dtfHour, dtfSecond, false, false, Stamp(2020, 1, 1), Stamp(2020, 1, 1, 1, 2, 3)},
      {"'2 3:4:5'", dtfDay, dtfSecond, false, true, Stamp(2020, 1, 3, 3, 4, 5), Stamp(2020, 1, 1)},
      {"'90:30'", dtfMinute, dtfSecond, false, false, Stamp(2020, 1, 1),
       Stamp(2020, 1, 1, 1, 30, 30)},
      // Seconds beyond an hour carry through minutes and hours into days.
      {"'7200'", dtfSecond, 0, false, false, Stamp(2020, 1, 1, 10), Stamp(2020, 1, 1, 12)},
      {"'86401'", dtfSecond, 0, false, true, Stamp(2020, 1, 2, 0, 0, 1), Stamp(2020, 1, 1)},
      {"'7200'", dtfSecond, 0, true, false, Stamp(2020, 1, 1, 1), Stamp(2019, 12, 31, 23)},
  };
  for (const Case& c : cases) {
    auto lit = Interval(c.text, c.leading, c.trailing, c.negative);
    const rtl::TDateTime got =
        c.subtract ? lit->SubtractFromDateTime(c.from) : lit->AddToDateTime(c.from);
    // The times are fractions of a day in floating point, so sums need not match to the last bit.
    // The tolerance of 1e-9 day is under a tenth of a millisecond.
    EXPECT_NEAR(got, c.to, 1e-9) << c.text << " " << int(c.leading) << " "
                                 << rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss", got);
  }
}

TEST(SqlLiteralTest, IntervalErrors) {
  const std::string syntax = "Exception: Error in statement: Syntax error in interval literal";
  struct Case {
    // The first four texts lack a separator that their fields require, and the message names it:
    // '1:2' as HOUR TO SECOND has one colon and needs two.
    const char* text;
    // The trailing field must be finer than the leading one and of the same family, so DAY TO DAY
    // and MONTH TO DAY fail, as do field 0 and the unknown field 9 in the leading place.
    uint8_t leading, trailing;
    std::string message;
  } cases[] = {
      {"'12'", dtfYear, dtfMonth, syntax + ": \"-\" expected"},
      {"'12'", dtfDay, dtfHour, syntax + ": \" \" expected"},
      {"'1 2'", dtfDay, dtfMinute, syntax + ": \":\" expected"},
      {"'1:2'", dtfHour, dtfSecond, syntax + ": \":\" expected"},
      {"'1'", dtfMonth, dtfDay, syntax},
      {"'1'", dtfYear, dtfDay, syntax},
      {"'1'", dtfDay, dtfDay, syntax},
      {"'1'", dtfSecond, dtfSecond, syntax},
      {"'1'", dtfNone, 0, syntax},
      {"'1'", 9, 0, syntax},
      {"'1.5'", dtfHour, 0, "Exception: Invalid character in interval literal:."},
      {"'1x'", dtfDay, 0, "Exception: Invalid character in interval literal:x"},
      // Amounts are 32-bit fields: a larger one is refused, not wrapped.
      {"'1000000000000000000'", dtfSecond, 0, syntax + ": amount out of range"},
      {"'2147483648'", dtfDay, 0, syntax + ": amount out of range"},
  };
  for (const Case& c : cases) {
    // If the first failure left a half-decoded value marked as ready, the second call would return
    // a date instead of the message.
    auto lit = Interval(c.text, c.leading, c.trailing);
    for (int i = 0; i < 2; ++i)  // a failed decoding fails again
      EXPECT_EQ(MessageOf([&] { lit->AddToDateTime(Stamp(2020, 1, 1)); }), c.message) << c.text;
  }
  // The largest amounts move without a crash; a year beyond 9999 is the platform's error.
  EXPECT_NO_THROW(Interval("'2147483647'", dtfSecond)->AddToDateTime(Stamp(2020, 1, 1)));
  EXPECT_EQ(MessageOf([&] { Interval("'2147483647'", dtfYear)->AddToDateTime(Stamp(2020, 1, 1)); }),
            "EConvertError: Invalid argument to date encode");
  // One month back from January of year 1 falls before the first year that can be encoded.
  EXPECT_EQ(MessageOf([&] { Interval("'1'", dtfMonth, 0, true)->AddToDateTime(Stamp(1, 1, 1)); }),
            "EConvertError: Invalid argument to date encode");
  // An interval of days is accepted for a date but not for a time alone.
  EXPECT_ANY_THROW(Interval("'1'", dtfDay)->CheckTypeCompatibility(krtTime));
  EXPECT_NO_THROW(Interval("'1'", dtfDay)->CheckTypeCompatibility(krtDate));
}

TEST(SqlLiteralTest, IntervalTextAndValue) {
  TFixture f;
  // The minus is written apart from the string, between INTERVAL and the quotes, in a form that
  // the parser reads back.
  EXPECT_EQ(Interval("'3'", dtfDay, 0, true)->GetSqlText(), u" INTERVAL - '3' DAY");
  EXPECT_EQ(Interval("'1:30'", dtfHour, dtfMinute)->GetSqlText(),
            u" INTERVAL '1:30' HOUR TO MINUTE");
  Variant v;
  Interval("'1'", dtfDay)->GetValue(f.context, v);
  // An interval has no value of its own as a variant: it gives an empty string, and its effect
  // comes through AddToDateTime and SubtractFromDateTime.
  EXPECT_EQ(v.VarType(), rtl::varOleStr);
  EXPECT_TRUE(v.AsWideString().empty());
}

// ---- Copies and the stream -----------------------------------------------------------------

std::vector<TkrSqlNodePtr> OneOfEach() {
  std::vector<TkrSqlNodePtr> all;
  // Takes the ownership out of the typed pointer and into the common node pointer. It is generic
  // because each literal class has its own Owned type.
  auto add = [&](auto lit) { all.push_back(TkrSqlNodePtr(lit.release())); };
  auto i = Make<TkrSqlIntegerLiteral>();
  i->SetValue(-123456789012LL);
  add(std::move(i));
  auto fl = Make<TkrSqlFloatLiteral>();
  fl->SetText("1.5E-3");
  add(std::move(fl));
  auto s = Make<TkrSqlStringLiteral>();
  // A doubled quote, an accented letter and a Chinese character: a stream that stored the text in
  // a narrow code page or without its doubled quotes would not give an equal literal back.
  s->SetText(u"a''\u00e9\u4e2d");
  s->SetNational(true);
  add(std::move(s));
  auto u = Make<TkrSqlUnicodeLiteral>();
  u->SetText(u"!0041");
  u->SetEscapeCharacter(u"!");
  add(std::move(u));
  // Adds three neighbours of one class, FALSE, TRUE and UNKNOWN, so the test that compares each
  // node with the next must allow for equal classes.
  for (uint8_t t = 0; t < 3; ++t) {
    auto b = Make<TkrSqlBooleanLiteral>();
    b->SetTruth(t);
    add(std::move(b));
  }
  auto blob = Make<TkrSqlBlobLiteral>();
  blob->SetBracketText("[00FF]");
  add(std::move(blob));
  auto g = Make<TkrSqlGuidLiteral>();
  g->SetText("'{00000000-0000-0000-0000-000000000001}'");
  add(std::move(g));
  add(Make<TkrSqlNullLiteral>());
  auto d = Make<TkrSqlDateLiteral>();
  d->SetText("'2020-01-01'");
  add(std::move(d));
  auto t = Make<TkrSqlTimeLiteral>();
  t->SetText("'10:00:00'");
  add(std::move(t));
  auto ts = Make<TkrSqlTimestampLiteral>();
  ts->SetText("'2020-01-01 10:00:00'");
  add(std::move(ts));
  add(Interval("'1 2'", dtfDay, dtfHour, true));
  // Not a literal, but a node that is streamed, copied and compared in the same way.
  auto flags = Make<TkrSqlCompareFlags>();
  flags->IgnoreWidth = flags->UseStringSort = true;
  add(std::move(flags));
  return all;
}

TEST(SqlLiteralTest, StreamCloneAndAssignKeepEveryKind) {
  std::vector<TkrSqlNodePtr> all = OneOfEach();
  for (size_t k = 0; k < all.size(); ++k) {
    const TkrSqlNode& node = *all[k];
    TkrSqlNodePtr loaded = krSqlLoadTree(krSqlSaveTree(node));
    EXPECT_TRUE(node.Equals(loaded.get())) << node.ClassName();
    // Compared as well as Equals, so that a field which affects the text but was left out of the
    // comparison would still be noticed.
    EXPECT_EQ(node.GetSqlText(), loaded->GetSqlText()) << node.ClassName();
    TkrSqlNodePtr copy = node.Clone(nullptr);
    EXPECT_TRUE(copy->Equals(&node)) << node.ClassName();
    // Every other kind is unequal and refused as a source.
    const TkrSqlNode& other = *all[(k + 1) % all.size()];
    // The other node is the next in the list, and the last one wraps round to the first.
    // Neighbours of one class, as among the three Booleans, are skipped, because there Assign is
    // allowed.
    if (other.NodeClass() != node.NodeClass()) {
      EXPECT_FALSE(node.Equals(&other));
      // The message names the source first and the target second.
      EXPECT_EQ(MessageOf([&] { copy->Assign(other); }),
                "Exception: " + other.ClassName() + " not compatible with " + node.ClassName());
    }
  }
}

TEST(SqlLiteralTest, CompareFlagsTextAndStream) {
  auto flags = Make<TkrSqlCompareFlags>();
  EXPECT_EQ(flags->GetSqlText(), u"");
  // The words come in a fixed order, not in the order in which the flags were set: width is
  // assigned here after symbols but would be written last either way.
  flags->IgnoreWidth = flags->IgnoreSymbols = true;
  EXPECT_EQ(flags->GetSqlText(), u" IGNORE SYMBOLS IGNORE WIDTH");
  flags->IgnoreKanaType = flags->IgnoreNonSpace = flags->UseStringSort = true;
  EXPECT_EQ(flags->GetSqlText(),
            u" IGNORE KANA TYPE IGNORE NONSPACE IGNORE SYMBOLS IGNORE WIDTH USE STRING SORT");
  // Each of the five flags has a bit of its own, so all of them together give the five bits joined
  // here.
  EXPECT_EQ(flags->AsCompareFlags(), 0x2u | 0x4u | 0x1000u | 0x10000u | 0x20000u);

  // Five Booleans in the order kana type, non-space, symbols, width, string sort.
  auto one = Make<TkrSqlCompareFlags>();
  one->IgnoreNonSpace = true;
  const std::string bytes = krSqlSaveTree(*one);
  // The flags are the last five bytes of the stream. The length is passed explicitly because the
  // expected bytes contain zeros, at which a plain C string would end; the 1 in second place is
  // the non-space flag.
  EXPECT_EQ(bytes.substr(bytes.size() - 5), std::string("\0\1\0\0\0", 5));
  int visited = 0;
  // The callback counts through its first argument, which is the address of visited. The node has
  // no children and is not reported itself, so the count stays 0.
  one->ForEachNode([](void* n, TkrSqlNode*, void*) { ++*static_cast<int*>(n); }, &visited, nullptr,
                   false);
  EXPECT_EQ(visited, 0);
}

}  // namespace
