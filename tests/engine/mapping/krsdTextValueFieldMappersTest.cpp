/*
 * Checks how texts become typed field values: first the two number parsers on their own, then the
 * converters from a text field to a number, date, GUID, byte or character field. The converter
 * tests are mostly tables. Each row gives the source and target field, the action for a value that
 * does not fit, the source bytes, the expected return code and the expected target bytes, and
 * RunCases hands the rows one by one to Check. The last test looks up its converter itself, since
 * its expected outcome is an exception and not a code.
 */
#include <gtest/gtest.h>

#include "engine/mapping/krsdFieldMapper.h"
#include "tests/engine/mapping/MapperTestSupport.h"

namespace {

using namespace maptest;

// The code a converter returns when the text does not fit the target and the action is Act::Fail.
// With Act::BestFit such a text gives 0 and a substitute value in the target.
constexpr int32_t kMisfit = 10002;

// Check answers with an empty string for a row that holds, so any other text is printed as the
// difference. EXPECT lets the remaining rows run after a failure, and the index, counted from 0,
// finds the row.
void RunCases(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Check(cases[i]), "") << "case " << i;
}

// The return value tells whether the whole text was a number; the value is set either way. Leading
// blanks are skipped, but a trailing one stops the parse, so "12 " gives 12 and false. A
// hexadecimal prefix may follow a sign: -$10 is -16. Hexadecimal digits fill the bit pattern, so
// $FFFFFFFF is -1 in 32 bits and 4294967295 in 64, while a decimal number out of range stops at
// the limit: 2147483648 gives 2147483647 and false.
TEST(TextParsers, IntegerTexts) {
  struct Row {
    const char* text;
    bool bits64;
    bool whole;
    int64_t value;
  } rows[] = {
      {"  -12", false, true, -12},
      {"+7", false, true, 7},
      {"x1f", false, true, 31},
      {"0X10", false, true, 16},
      {"$1F", false, true, 31},
      {"-$10", false, true, -16},
      {"$FFFFFFFF", false, true, -1},
      {"$FFFFFFFF", true, true, 4294967295},
      {"12a", false, false, 12},
      {"12 ", false, false, 12},
      {"", false, false, 0},
      {"-", false, false, 0},
      {"x", false, false, 0},
      {" ", false, false, 0},
      {"2147483647", false, true, 2147483647},
      {"-2147483648", false, true, INT32_MIN},
      {"2147483648", false, false, 2147483647},
      {"-9223372036854775808", true, true, INT64_MIN},
      {"99999999999999999999", true, false, INT64_MAX},
  };
  for (const Row& r : rows) {
    // Starts at a value other than 0, so the rows that expect 0 prove that the parser writes its
    // result even when it finds no digit.
    int64_t v = -1;
    EXPECT_EQ(krParseIntegerText(r.text, r.bits64, v), r.whole) << r.text;
    EXPECT_EQ(v, r.value) << r.text;
  }
}

// An exponent counts only when digits follow: 1.5e stops after 1.5 and is not whole. A comma ends
// the number, and INF is no number at all. The expected values are exact in binary, which is why
// plain equality works here.
TEST(TextParsers, FloatTexts) {
  struct Row {
    const char* text;
    bool whole;
    long double value;
  } rows[] = {
      {"1.5E3", true, 1500}, {" -0.25", true, -0.25}, {".5", true, 0.5},    {"7.", true, 7},
      {"1,5", false, 1},     {"1.5e", false, 1.5},    {"1e+2", true, 100},  {"", false, 0},
      {"-", false, 0},       {"INF", false, 0},       {"1.5 ", false, 1.5},
  };
  for (const Row& r : rows) {
    long double v = -1;
    EXPECT_EQ(krParseFloatText(r.text, v), r.whole) << r.text;
    EXPECT_EQ(v, r.value) << r.text;
  }
}

// Whether an empty text is a misfit depends on the target. Numbers, booleans and dates refuse it
// under Act::Fail, and best fit gives 0, or day 1 for a date. Byte arrays and characters accept it
// even under Act::Fail: the array keeps its kFill bytes because nothing is copied, while a
// character becomes zero.
TEST(TextValueMappers, EmptyText) {
  const FieldSpec s{krtShortString, 10};
  RunCases({
      {s, {krtInt32}, Act::BestFit, SS(""), 0, I32(0)},
      {s, {krtInt32}, Act::Fail, SS(""), kMisfit, ""},
      {s, {krtByte}, Act::BestFit, SS(""), 0, U8(0)},
      {s, {krtByte}, Act::Fail, SS(""), kMisfit, ""},
      {s, {krtDouble}, Act::Fail, SS(""), kMisfit, ""},
      {s, {krtBoolean}, Act::BestFit, SS(""), 0, U8(0)},
      {s, {krtBoolean}, Act::Fail, SS(""), kMisfit, ""},
      {s, {krtDate}, Act::BestFit, SS(""), 0, I32(1)},
      {s, {krtDate}, Act::Fail, SS(""), kMisfit, ""},
      {s, {krtByteArray, 3}, Act::Fail, SS(""), 0, std::string(3, kFill)},
      {s, {krtChar}, Act::Fail, SS(""), 0, std::string(1, '\0')},
      {s, {krtWideChar}, Act::Fail, SS(""), 0, WCh(0)},
  });
}

TEST(TextValueMappers, NumbersInFixedNotation) {
  const FieldSpec s{krtNullString, 30};
  // Currency and BCD targets hold the number times 10000. 922337203685477.5808 would become
  // INT64_MAX + 1, one unit too many. A fifth decimal is no misfit for Currency, where 12.34565
  // gives 123456, but BCD 6,2 refuses a third: 12.345 fails, or becomes 123400 by best fit. Six
  // digits with two decimals reach 9999.99, so -1234567 ends at -99999900.
  RunCases({
      {s, {krtBoolean}, Act::Fail, NS("yes"), 0, U8(0xFF)},
      {s, {krtBoolean}, Act::Fail, NS("TRUE"), 0, U8(0xFF)},
      {s, {krtBoolean}, Act::Fail, NS("f"), 0, U8(0)},
      {s, {krtBoolean}, Act::BestFit, NS(" yes"), 0, U8(0)},
      {s, {krtBoolean}, Act::Fail, NS(" yes"), kMisfit, ""},
      {s, {krtInt32}, Act::BestFit, NS("12a"), 0, I32(12)},
      {s, {krtInt32}, Act::Fail, NS("12a"), kMisfit, ""},
      {s, {krtInt32}, Act::Fail, NS("$1F"), 0, I32(31)},
      {s, {krtInt32}, Act::Fail, NS("2147483648"), kMisfit, ""},
      {s, {krtInt32}, Act::BestFit, NS("2147483648"), 0, I32(INT32_MAX)},
      // A number beyond the target's range does not fit; best fit takes the range's end.
      {s, {krtInt16}, Act::Fail, NS("70000"), kMisfit, ""},
      {s, {krtInt16}, Act::BestFit, NS("70000"), 0, I16(32767)},
      {s, {krtByte}, Act::Fail, NS("300"), kMisfit, ""},
      {s, {krtByte}, Act::BestFit, NS("300"), 0, U8(255)},
      {s, {krtByte}, Act::Fail, NS("255"), 0, U8(255)},
      {s, {krtInt8}, Act::BestFit, NS("-200"), 0, I8(-128)},
      {s, {krtWord32}, Act::Fail, NS("4294967295"), 0, U32(4294967295u)},
      {s, {krtAutoInc}, Act::Fail, NS("4294967296"), kMisfit, ""},
      {s, {krtRecRev}, Act::BestFit, NS("-1"), 0, U32(0)},
      {s, {krtInt64}, Act::Fail, NS("-9223372036854775808"), 0, I64(INT64_MIN)},
      {s, {krtDouble}, Act::Fail, NS("1.5E3"), 0, F64(1500)},
      {s, {krtDouble}, Act::Fail, NS("1,5"), kMisfit, ""},
      {s, {krtDouble}, Act::BestFit, NS("1,5"), 0, F64(1)},
      {s, {krtSingle}, Act::Fail, NS("1e39"), kMisfit, ""},
      {s, {krtSingle}, Act::BestFit, NS("-1e39"), 0, F32(-3.40282347e38f)},
      {s, {krtExtended}, Act::Fail, NS("0.1"), 0, Ext(0.1L)},
      {s, {krtCurrency}, Act::Fail, NS("922337203685477.5808"), kMisfit, ""},
      {s, {krtCurrency}, Act::BestFit, NS("922337203685477.5808"), 0, I64(INT64_MAX)},
      {s, {krtCurrency}, Act::Fail, NS("12.34565"), 0, I64(123456)},
      {s, {krtBCD, 6, 2}, Act::Fail, NS("12.34"), 0, I64(123400)},
      {s, {krtBCD, 6, 2}, Act::Fail, NS("12.345"), kMisfit, ""},
      {s, {krtBCD, 6, 2}, Act::BestFit, NS("12.345"), 0, I64(123400)},
      {s, {krtBCD, 6, 2}, Act::BestFit, NS("-1234567"), 0, I64(-99999900)},
      {s, {krtBCD, 6, 2}, Act::BestFit, NS("abc"), 0, I64(0)},
      {s, {krtBCD, 6, 2}, Act::Fail, NS("abc"), kMisfit, ""},
  });
}

TEST(TextValueMappers, DatesAndTimesInTheSourcesLocale) {
  // 0x0407 is the Windows locale id for German (Germany): day first, separated by points. The
  // other source sets no locale and is read month first, so 1/2/2020 is the second of January.
  const FieldSpec german{krtShortString, 30, 0, 0x0407};
  const FieldSpec us{krtShortString, 30};
  // Dates are day numbers with 1 for 1 January 0001, times are milliseconds since midnight, and a
  // date with time is the day number times 86400000 plus those milliseconds. 12:34:56 PM is 45296
  // seconds, hence 45296000. Best fit of an unusable text is day 1, midnight, or both together,
  // which is 86400000.
  RunCases({
      {german, {krtDate}, Act::Fail, SS("24.12.2020"), 0, I32(737783)},
      {german, {krtDate}, Act::Fail, SS("1.1.0001"), kMisfit, ""},
      {german, {krtDate}, Act::BestFit, SS("1.1.0001"), 0, I32(1)},
      {us, {krtDate}, Act::Fail, SS("12/24/2020"), 0, I32(737783)},
      {us, {krtTime}, Act::Fail, SS("12:34:56 PM"), 0, I32(45296000)},
      {us, {krtTime}, Act::Fail, SS("25:00"), kMisfit, ""},
      {us, {krtTime}, Act::BestFit, SS("25:00"), 0, I32(0)},
      {us,
       {krtDateTime},
       Act::Fail,
       SS("1/2/2020 12:00:00 PM"),
       0,
       F64(737426.0 * 86400000 + 43200000)},
      {us, {krtDateTime}, Act::Fail, SS("nonsense"), kMisfit, ""},
      {us, {krtDateTime}, Act::BestFit, SS("nonsense"), 0, F64(86400000.0)},
  });
}

TEST(TextValueMappers, GuidsBytesAndCharacters) {
  // The first three groups of a GUID are stored with the low byte first, so 01234567 becomes 67 45
  // 23 01; the last eight bytes keep the order of the text. The text below mixes upper and lower
  // case digits, and both are accepted.
  const std::string guid = "\x67\x45\x23\x01\xAB\x89\xEF\xCD\x01\x23\x45\x67\x89\xAB\xCD\xEF";
  const std::string text = "{01234567-89ab-cdef-0123-456789ABCDEF}";
  // A byte array takes the raw bytes of the text: two wide characters need four bytes, so three
  // are too few, and a shorter text leaves the rest at kFill. Single characters are converted
  // between code pages: the euro sign is 0x80 in 1252 and 0x88 in 1251.
  RunCases({
      {{krtShortString, 40}, {krtGuid}, Act::Fail, SS(text), 0, guid},
      {{krtWideString, 40},
       {krtGuid},
       Act::Fail,
       WS(u"{01234567-89AB-CDEF-0123-456789ABCDEF}"),
       0,
       guid},
      {{krtShortString, 40}, {krtGuid}, Act::Fail, SS("{0123}"), kMisfit, ""},
      {{krtShortString, 40}, {krtGuid}, Act::BestFit, SS("{0123}"), 0, std::string(16, '\0')},
      {{krtShortString, 10}, {krtByteArray, 2}, Act::Fail, SS("abc"), kMisfit, ""},
      {{krtShortString, 10}, {krtByteArray, 2}, Act::BestFit, SS("abc"), 0, "ab"},
      {{krtNullString, 10},
       {krtByteArray, 5},
       Act::Fail,
       NS("abc"),
       0,
       "abc" + std::string(2, kFill)},
      {{krtWideString, 10}, {krtByteArray, 4}, Act::Fail, WS(u"ab"), 0, std::string("a\0b\0", 4)},
      {{krtWideString, 10}, {krtByteArray, 3}, Act::Fail, WS(u"ab"), kMisfit, ""},
      {{krtShortString, 10}, {krtChar}, Act::Fail, SS("A"), 0, "A"},
      {{krtShortString, 10}, {krtChar}, Act::Fail, SS("AB"), kMisfit, ""},
      {{krtShortString, 10}, {krtChar}, Act::BestFit, SS("AB"), 0, "A"},
      {{krtShortString, 10, 0, 0, 1252},
       {krtChar, 1, 0, 0, 1251},
       Act::Fail,
       SS("\x80"),
       0,
       "\x88"},
      {{krtWideString, 10}, {krtChar, 1, 0, 0, 1251}, Act::Fail, WS(u"\u0410"), 0, "\xC0"},
      {{krtNullString, 10, 0, 0, 1251}, {krtWideChar}, Act::Fail, NS("\xC0"), 0, WCh(u'\u0410')},
      {{krtWideString, 10}, {krtWideChar}, Act::Fail, WS(u"ab"), kMisfit, ""},
      {{krtWideString, 10}, {krtWideChar}, Act::BestFit, WS(u"ab"), 0, WCh(u'a')},
      {{krtWideString, 10}, {krtInt32}, Act::Fail, WS(u"-42"), 0, I32(-42)},
  });
}

// This failure is thrown, not returned like kMisfit, so a caller that looks only at the return
// code would miss it. The field itself allows 400 characters; 300 digits are already too many for
// the conversion.
TEST(TextValueMappers, WideTextTooLongForTheReadBuffer) {
  FieldPair pair({krtWideString, 400}, {krtInt32});
  Lookup l = Find(pair, Act::Fail);
  ASSERT_TRUE(l.Assigned());
  std::string target;
  try {
    l.Run(WS(std::u16string(300, u'1')), pair.Target(), target);
    FAIL() << "no exception";
  } catch (const EkrBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 11047);
    // Has to be an ASSERT, because the next check dereferences the pointer.
    ASSERT_NE(e.ExtraInfo(), nullptr);
    EXPECT_EQ(e.ExtraInfo()->Values("Action"),
              "TkrWideStringMapper.ToInt32Check/WidecharToMultiByte");
  }
}

}  // namespace
