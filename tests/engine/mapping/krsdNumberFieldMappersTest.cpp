/*
 * Runs tables of single conversions from boolean, integer and floating-point fields to the other
 * field types. Each row gives the source and target field, the data loss action, the stored source
 * bytes, the expected result code and the expected target bytes. The same value often appears
 * under several actions, because best fit stores the nearest value where the fail and null actions
 * report a misfit. Separate checks cover pairs of fields for which no converter exists at all.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/mapping/krsdFieldMapper.h"
#include "tests/engine/mapping/MapperTestSupport.h"

namespace {

using namespace maptest;

// Check answers with an empty text when a case holds, and otherwise its text shows up in the
// failure message. The expectation does not stop the loop, so one run reports every failing row;
// the index counts from 0 within its own table.
void RunCases(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(Check(c), "") << "case " << i << " (" << krFieldTypeName(c.source.type) << " to "
                            << krFieldTypeName(c.target.type) << ", " << ActName(c.action) << ")";
  }
}

// Result code of a converter whose value does not fit the target. In these tables it goes with the
// fail and null actions, while best fit returns 0 and an adjusted value.
constexpr int32_t kMisfit = 10002;

TEST(BooleanMapper, EveryTargetFromTrueStoredAsFF) {
  const FieldSpec b{krtBoolean};
  // What a stored true turns into depends on the target. From 0xFF, Int16 and Int32 get 255, Int64
  // and the floating types get -1, and Word16 and AutoInc get 1. One-byte integers take the byte
  // as it is, so 0x7F stays 0x7F, but a byte array gets 0xFF even from 0x02. Currency and BCD hold
  // the value times 10,000, so -1 is stored as -10000. Texts and characters show 1 or 0.
  RunCases({
      {b, {krtInt8}, Act::Fail, U8(0xFF), 0, I8(-1)},
      {b, {krtByte}, Act::Fail, U8(0x7F), 0, U8(0x7F)},
      {b, {krtInt16}, Act::Fail, U8(0xFF), 0, I16(255)},
      {b, {krtInt32}, Act::Fail, U8(0xFF), 0, I32(255)},
      {b, {krtInt64}, Act::Fail, U8(0xFF), 0, I64(-1)},
      {b, {krtWord16}, Act::Fail, U8(0xFF), 0, U16(1)},
      {b, {krtAutoInc}, Act::Fail, U8(0xFF), 0, U32(1)},
      {b, {krtDouble}, Act::Fail, U8(0xFF), 0, F64(-1.0)},
      {b, {krtExtended}, Act::Fail, U8(0xFF), 0, Ext(-1.0L)},
      {b, {krtCurrency}, Act::Fail, U8(0xFF), 0, I64(-10000)},
      {b, {krtBCD, 4, 2}, Act::Fail, U8(0xFF), 0, I64(-10000)},
      {b, {krtByteArray, 3}, Act::Fail, U8(0x02), 0, "\xFF\xCC\xCC"},
      {b, {krtChar}, Act::Fail, U8(0x00), 0, "0"},
      {b, {krtWideChar}, Act::Fail, U8(0x01), 0, WCh(u'1')},
      {b, {krtNullString, 5}, Act::Fail, U8(0xFF), 0, NS("1")},
      {b, {krtShortString, 5}, Act::Fail, U8(0xFF), 0, SS("1")},
      {b, {krtWideString, 5}, Act::Fail, U8(0xFF), 0, WS(u"1")},
  });
}

TEST(BooleanMapper, TextTargetWithoutRoom) {
  // A text field of no units holds no character: cut to nothing, or refused.
  RunCases({
      {{krtBoolean}, {krtShortString, 0}, Act::BestFit, U8(1), 0, SS("")},
      {{krtBoolean}, {krtNullString, 0}, Act::Fail, U8(1), kMisfit, ""},
  });
}

TEST(IntegerMappers, RangesUnderEachAction) {
  // Currency is a 64-bit count of ten-thousandths, so the largest whole number it takes is
  // 922337203685477, stored as 9223372036854770000. Best fit stops at that whole number, not at
  // INT64_MAX. Losing precision in a floating target is no misfit: 16777217 needs 25 bits, a
  // single has 24, and 16777216 is stored even under the fail action. The boolean row uses
  // 4294967296 because its low 32 bits are zero and would read as false. Byte arrays receive the
  // number low byte first.
  RunCases({
      // Narrowing: nearest end under best fit, 10002 otherwise.
      {{krtInt32}, {krtByte}, Act::BestFit, I32(300), 0, U8(255)},
      {{krtInt32}, {krtByte}, Act::Fail, I32(300), kMisfit, ""},
      {{krtInt32}, {krtByte}, Act::Null, I32(300), kMisfit, ""},
      {{krtInt32}, {krtByte}, Act::None, I32(255), 0, U8(255)},
      {{krtInt16}, {krtWord32}, Act::BestFit, I16(-1), 0, U32(0)},
      {{krtInt16}, {krtWord32}, Act::Fail, I16(-1), kMisfit, ""},
      {{krtWord32}, {krtInt32}, Act::BestFit, U32(4294967295u), 0, I32(2147483647)},
      {{krtAutoInc}, {krtInt32}, Act::Fail, U32(2147483648u), kMisfit, ""},
      {{krtRecRev}, {krtInt16}, Act::BestFit, U32(70000), 0, I16(32767)},
      {{krtByte}, {krtInt8}, Act::BestFit, U8(200), 0, I8(127)},
      {{krtInt8}, {krtByte}, Act::BestFit, I8(-128), 0, U8(0)},
      {{krtInt64}, {krtInt32}, Act::Fail, I64(INT64_MIN), kMisfit, ""},
      {{krtInt64}, {krtRecRev}, Act::BestFit, I64(-5), 0, U32(0)},
      // Widening never fails.
      {{krtInt8}, {krtInt64}, Act::Fail, I8(-128), 0, I64(-128)},
      {{krtWord32}, {krtInt64}, Act::Fail, U32(4294967295u), 0, I64(4294967295)},
      {{krtByte}, {krtWord16}, Act::Fail, U8(255), 0, U16(255)},
      // The whole 64-bit value decides, not its low half.
      {{krtInt64}, {krtBoolean}, Act::BestFit, I64(4294967296), 0, U8(0xFF)},
      {{krtInt64}, {krtBoolean}, Act::Fail, I64(4294967296), kMisfit, ""},
      {{krtInt32}, {krtBoolean}, Act::Fail, I32(1), 0, U8(0xFF)},
      {{krtInt64}, {krtWideChar}, Act::Fail, I64(4294967297), kMisfit, ""},
      {{krtInt32}, {krtDouble}, Act::Fail, I32(-7), 0, F64(-7.0)},
      {{krtInt64}, {krtSingle}, Act::Fail, I64(16777217), 0, F32(16777216.0f)},
      {{krtWord16}, {krtCurrency}, Act::Fail, U16(65535), 0, I64(655350000)},
      // Beyond the currency span: held at its end under best fit, refused otherwise.
      {{krtInt64}, {krtCurrency}, Act::Fail, I64(1000000000000000), kMisfit, ""},
      {{krtInt64}, {krtCurrency}, Act::Null, I64(-1000000000000000), kMisfit, ""},
      {{krtInt64}, {krtCurrency}, Act::Fail, I64(922337203685477), 0, I64(9223372036854770000)},
      {{krtInt64},
       {krtCurrency},
       Act::BestFit,
       I64(-1000000000000000),
       0,
       I64(-9223372036854770000)},
      {{krtInt16}, {krtByteArray, 3}, Act::Fail, I16(0x0102), 0, "\x02\x01\xCC"},
  });
  // An Int16 needs two bytes. An array that is too short is turned down when the converter is
  // looked up, not when a value arrives, and best fit does not change that.
  EXPECT_FALSE(HasConverter({krtInt16}, {krtByteArray, 1}, Act::BestFit));
  EXPECT_FALSE(HasConverter({krtInt32}, {krtDate}, Act::BestFit));
}

TEST(IntegerMappers, CharactersAndTexts) {
  // A character target takes the first character of the number's text under best fit, so -5 gives
  // the minus sign and 123 gives 1; otherwise the text must be one character long. For strings,
  // the width of the type does not rule a value out: an Int8 may need four characters, yet 7 goes
  // into a one-character field. The longest texts, 11 characters for INT32_MIN and 20 for
  // INT64_MIN, must fit exactly.
  RunCases({
      {{krtInt32}, {krtChar}, Act::BestFit, I32(-5), 0, "-"},
      {{krtInt32}, {krtChar}, Act::BestFit, I32(123), 0, "1"},
      {{krtInt32}, {krtChar}, Act::Fail, I32(9), 0, "9"},
      {{krtInt32}, {krtChar}, Act::Fail, I32(10), kMisfit, ""},
      {{krtInt8}, {krtWideChar}, Act::Null, I8(-1), kMisfit, ""},
      // The longest text (11 characters) decides the routine.
      {{krtInt32}, {krtShortString, 4}, Act::Fail, I32(12345), kMisfit, ""},
      {{krtInt32}, {krtShortString, 4}, Act::Fail, I32(1234), 0, SS("1234")},
      {{krtInt32}, {krtShortString, 4}, Act::BestFit, I32(12345), 0, SS("1234")},
      {{krtInt32}, {krtShortString, 11}, Act::Fail, I32(12345), 0, SS("12345")},
      {{krtInt32}, {krtNullString, 11}, Act::Fail, I32(INT32_MIN), 0, NS("-2147483648")},
      {{krtInt8}, {krtWideString, 1}, Act::Fail, I8(7), 0, WS(u"7")},
      {{krtInt16}, {krtWideString, 2}, Act::Fail, I16(123), kMisfit, ""},
      {{krtInt64}, {krtNullString, 20}, Act::Fail, I64(INT64_MIN), 0, NS("-9223372036854775808")},
      {{krtWord32}, {krtWideString, 10}, Act::Fail, U32(4294967295u), 0, WS(u"4294967295")},
  });
}

TEST(IntegerMappers, BcdTargetsKeepPrecisionAndScale) {
  // The stored number is scaled by 10,000 whatever the field's scale, so 1234 becomes 12340000
  // with two decimals. Best fit stops at the largest value the digits allow: 9999.99 for six
  // digits with two decimals, stored as 99999900. With 20 digits and four decimals the storage is
  // the tighter limit: 1000000000000000 has only 16 integer digits, but times 10,000 it exceeds
  // INT64_MAX and is refused.
  RunCases({
      // Six digits with two decimals: four integer places.
      {{krtInt32}, {krtBCD, 6, 2}, Act::Fail, I32(1234), 0, I64(12340000)},
      {{krtInt32}, {krtBCD, 6, 2}, Act::Fail, I32(12345), kMisfit, ""},
      {{krtInt32}, {krtBCD, 6, 2}, Act::BestFit, I32(12345), 0, I64(99999900)},
      {{krtInt32}, {krtBCD, 6, 2}, Act::BestFit, I32(-12345), 0, I64(-99999900)},
      // Enough integer places: stored directly.
      {{krtInt16}, {krtBCD, 7, 2}, Act::Fail, I16(-32768), 0, I64(-327680000)},
      {{krtInt32}, {krtBCD, 14, 4}, Act::Fail, I32(INT32_MAX), 0, I64(21474836470000)},
      // 64-bit values beyond the currency span go through their text.
      {{krtInt64}, {krtBCD, 20, 4}, Act::Fail, I64(10000000000000000), kMisfit, ""},
      {{krtInt64}, {krtBCD, 20, 4}, Act::BestFit, I64(10000000000000000), 0, I64(INT64_MAX)},
      {{krtInt64}, {krtBCD, 20, 4}, Act::Fail, I64(1000000000000000), kMisfit, ""},
      {{krtInt64}, {krtBCD, 20, 4}, Act::Fail, I64(-922337203685477), 0, I64(-9223372036854770000)},
  });
}

TEST(FloatMappers, IntegerTargetsRoundAndTest) {
  // NaN compares false with both ends of a range, so range tests alone cannot place it. It needs
  // its own rows: INT32_MIN under best fit and a misfit under fail.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Best fit rounds halves to the even neighbour, so 2.5 gives 2 and 3.5 gives 4, and then holds
  // the result in range: 127.7 would round to 128 but an Int8 gets 127. Currency follows the same
  // rule on its scaled value, where 25000 is 2.5 and gives 2. The fail action refuses any
  // fraction, even 3.0000000000000004. The Int64 limit is tested from an extended because a double
  // cannot hold 9223372036854775807 and would round it up past the end.
  RunCases({
      {{krtDouble}, {krtInt32}, Act::BestFit, F64(2.5), 0, I32(2)},
      {{krtDouble}, {krtInt32}, Act::BestFit, F64(3.5), 0, I32(4)},
      {{krtDouble}, {krtInt32}, Act::BestFit, F64(-2.5), 0, I32(-2)},
      {{krtDouble}, {krtInt32}, Act::Fail, F64(2.5), kMisfit, ""},
      {{krtDouble}, {krtInt16}, Act::Fail, F64(3.0), 0, I16(3)},
      {{krtDouble}, {krtInt16}, Act::Fail, F64(3.0000000000000004), kMisfit, ""},
      {{krtDouble}, {krtInt8}, Act::BestFit, F64(127.7), 0, I8(127)},
      {{krtDouble}, {krtInt8}, Act::BestFit, F64(-1e300), 0, I8(-128)},
      {{krtDouble}, {krtInt32}, Act::BestFit, F64(nan), 0, I32(INT32_MIN)},
      {{krtDouble}, {krtInt32}, Act::Fail, F64(nan), kMisfit, ""},
      {{krtSingle}, {krtWord16}, Act::Fail, F32(-0.0f), 0, U16(0)},
      {{krtExtended}, {krtInt64}, Act::Fail, Ext(9223372036854775807.0L), 0, I64(INT64_MAX)},
      {{krtExtended}, {krtInt64}, Act::BestFit, Ext(1e30L), 0, I64(INT64_MAX)},
      {{krtCurrency}, {krtInt32}, Act::BestFit, I64(15000), 0, I32(2)},
      {{krtCurrency}, {krtInt32}, Act::BestFit, I64(25000), 0, I32(2)},
      {{krtCurrency}, {krtInt32}, Act::BestFit, I64(-35000), 0, I32(-4)},
      {{krtCurrency}, {krtInt32}, Act::Fail, I64(15000), kMisfit, ""},
      {{krtCurrency}, {krtInt32}, Act::Fail, I64(25000), kMisfit, ""},
      {{krtCurrency}, {krtByte}, Act::BestFit, I64(2555000), 0, U8(255)},
      {{krtBCD}, {krtInt64}, Act::BestFit, I64(INT64_MAX), 0, I64(922337203685478)},
      {{krtCurrency}, {krtInt8}, Act::Fail, I64(1270000), 0, I8(127)},
  });
}

TEST(FloatMappers, BooleanCurrencyAndFloatTargets) {
  // Boolean targets allow a small tolerance for floating sources: 0.99999999999999 passes as true
  // and 0.00005 as false under the fail action. Currency sources get none, so 10001, which is
  // 1.0001, is refused. Too large a value is held at 3.4e38 for a single and 1.7e308 for a double.
  // A value too small for a single counts as a loss as well: 1e-46 is refused under fail, while a
  // true zero passes. INT64_MIN as currency becomes -INT64_MAX without an error.
  RunCases({
      {{krtDouble}, {krtBoolean}, Act::Fail, F64(0.99999999999999), 0, U8(0xFF)},
      {{krtDouble}, {krtBoolean}, Act::Fail, F64(0.5), kMisfit, ""},
      {{krtDouble}, {krtBoolean}, Act::BestFit, F64(0.5), 0, U8(0xFF)},
      {{krtSingle}, {krtBoolean}, Act::Fail, F32(0.00005f), 0, U8(0)},
      {{krtCurrency}, {krtBoolean}, Act::Fail, I64(10000), 0, U8(0xFF)},
      {{krtCurrency}, {krtBoolean}, Act::Fail, I64(10001), kMisfit, ""},
      // The single holds 0.100000001490116: times 10,000 it is not whole.
      {{krtSingle}, {krtCurrency}, Act::Fail, F32(0.1f), kMisfit, ""},
      {{krtSingle}, {krtCurrency}, Act::BestFit, F32(0.1f), 0, I64(1000)},
      {{krtDouble}, {krtCurrency}, Act::BestFit, F64(1e300), 0, I64(INT64_MAX)},
      {{krtDouble}, {krtCurrency}, Act::Fail, F64(1e300), kMisfit, ""},
      {{krtCurrency}, {krtCurrency}, Act::Fail, I64(INT64_MIN), 0, I64(-INT64_MAX)},
      {{krtBCD}, {krtCurrency}, Act::Fail, I64(123456789), 0, I64(123456789)},
      {{krtDouble}, {krtSingle}, Act::BestFit, F64(-1e39), 0, F32(-3.4e38f)},
      {{krtDouble}, {krtSingle}, Act::Fail, F64(-1e39), kMisfit, ""},
      {{krtDouble}, {krtSingle}, Act::Fail, F64(1e-46), kMisfit, ""},
      {{krtDouble}, {krtSingle}, Act::BestFit, F64(1e-46), 0, F32(0.0f)},
      {{krtDouble}, {krtSingle}, Act::Fail, F64(0.0), 0, F32(0.0f)},
      {{krtExtended}, {krtDouble}, Act::BestFit, Ext(1e400L), 0, F64(1.7e308)},
      {{krtExtended}, {krtDouble}, Act::Fail, Ext(1e400L), kMisfit, ""},
      {{krtSingle}, {krtExtended}, Act::Fail, F32(0.5f), 0, Ext(0.5L)},
      {{krtCurrency}, {krtDouble}, Act::Fail, I64(12345), 0, F64(1.2345)},
      {{krtExtended}, {krtByteArray, 10}, Act::Fail, Ext(1.0L), 0, Ext(1.0L)},
  });
  // An extended takes ten bytes here and a double eight, so eight bytes are too few for the one
  // and exactly enough for the other.
  EXPECT_FALSE(HasConverter({krtExtended}, {krtByteArray, 8}, Act::BestFit));
  EXPECT_TRUE(HasConverter({krtDouble}, {krtByteArray, 8}, Act::Fail));
}

TEST(FloatMappers, TextsAndCharacters) {
  // Best fit cuts the text and does not round it: 123.45 in five characters gives 123.4, and
  // 123456789 in eight gives 12345678, a different number. Currency text carries at most 15
  // significant digits in these rows, which is why INT64_MIN + 1 appears as -922337203685478 and
  // fits 16 characters, while -12345678901.2345 needs 17.
  RunCases({
      // Whether a text fits is decided by the value's own text: only best fit cuts it.
      {{krtCurrency}, {krtNullString, 5}, Act::Fail, I64(1234500), kMisfit, ""},
      {{krtCurrency}, {krtNullString, 5}, Act::BestFit, I64(1234500), 0, NS("123.4")},
      {{krtCurrency},
       {krtNullString, 16},
       Act::Fail,
       I64(INT64_MIN + 1),
       0,
       NS("-922337203685478")},
      {{krtCurrency}, {krtNullString, 16}, Act::Fail, I64(-123456789012345), kMisfit, ""},
      {{krtCurrency}, {krtNullString, 16}, Act::Null, I64(-123456789012345), kMisfit, ""},
      {{krtCurrency},
       {krtNullString, 16},
       Act::BestFit,
       I64(-123456789012345),
       0,
       NS("-12345678901.234")},
      {{krtCurrency},
       {krtNullString, 17},
       Act::Fail,
       I64(-123456789012345),
       0,
       NS("-12345678901.2345")},
      {{krtSingle}, {krtShortString, 7}, Act::Fail, F32(0.1f), kMisfit, ""},
      {{krtSingle}, {krtShortString, 7}, Act::BestFit, F32(0.1f), 0, SS("0.10000")},
      {{krtDouble}, {krtNullString, 8}, Act::Fail, F64(123456789.0), kMisfit, ""},
      {{krtDouble}, {krtNullString, 8}, Act::Null, F64(123456789.0), kMisfit, ""},
      {{krtDouble}, {krtNullString, 8}, Act::BestFit, F64(123456789.0), 0, NS("12345678")},
      {{krtDouble}, {krtShortString, 8}, Act::Fail, F64(-1.7e308), 0, SS("-1.7E308")},
      {{krtDouble}, {krtShortString, 5}, Act::Fail, F64(1e-5), 0, SS("1E-5")},
      {{krtDouble}, {krtShortString, 5}, Act::Fail, F64(123456.0), kMisfit, ""},
      {{krtDouble}, {krtWideString, 10}, Act::Fail, F64(2.5), 0, WS(u"2.5")},
      // The number format of the target's locale.
      {{krtDouble}, {krtNullString, 10, 0, 0x0407}, Act::Fail, F64(1.5), 0, NS("1,5")},
      {{krtDouble}, {krtChar}, Act::BestFit, F64(-0.5), 0, "-"},
      {{krtDouble}, {krtChar}, Act::Fail, F64(7.0), 0, "7"},
      {{krtDouble}, {krtChar}, Act::Fail, F64(7.5), kMisfit, ""},
      {{krtCurrency}, {krtWideChar}, Act::Fail, I64(90000), 0, WCh(u'9')},
      {{krtCurrency}, {krtWideChar}, Act::Fail, I64(100000), kMisfit, ""},
  });
}

TEST(FloatMappers, BcdTargets) {
  // Both limits of the field count. With two decimals 12.345 loses a digit, so fail refuses it and
  // best fit stores 12.34 as 123400; with four integer places -123456 is held at -9999.99.
  // Infinity ends at INT64_MAX under best fit. For five digits with one decimal, 9999.9 is the
  // largest value and passes unchanged, whereas 1.2345 has too many decimals and becomes 1.2 under
  // best fit only.
  RunCases({
      {{krtDouble}, {krtBCD, 6, 2}, Act::Fail, F64(12.5), 0, I64(125000)},
      {{krtDouble}, {krtBCD, 6, 2}, Act::Fail, F64(12.345), kMisfit, ""},
      {{krtDouble}, {krtBCD, 6, 2}, Act::BestFit, F64(12.345), 0, I64(123400)},
      {{krtDouble}, {krtBCD, 6, 2}, Act::BestFit, F64(-123456.0), 0, I64(-99999900)},
      {{krtDouble},
       {krtBCD, 20, 4},
       Act::BestFit,
       F64(std::numeric_limits<double>::infinity()),
       0,
       I64(INT64_MAX)},
      {{krtDouble}, {krtBCD, 20, 4}, Act::Fail, F64(1e70), kMisfit, ""},
      {{krtCurrency}, {krtBCD, 20, 4}, Act::Fail, I64(INT64_MIN), 0, I64(-INT64_MAX)},
      {{krtCurrency}, {krtBCD, 5, 1}, Act::Fail, I64(12345), kMisfit, ""},
      {{krtCurrency}, {krtBCD, 5, 1}, Act::BestFit, I64(12345), 0, I64(12000)},
      {{krtCurrency}, {krtBCD, 5, 1}, Act::Fail, I64(99999000), 0, I64(99999000)},
  });
}

}  // namespace
