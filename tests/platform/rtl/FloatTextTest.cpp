/*
 * Checks the number-to-text routines against tables of exact expected strings, then parses text
 * back, and ends with the numeric rounding functions. Extended values leave through FloatToStr,
 * FloatToStrF and FormatFloat and return through the StrToFloat family, while Currency travels as
 * an int64 holding the amount times 10,000. Calls without a settings argument expect '.' and ','
 * as the process-wide separators, so a test elsewhere that changes them has to put them back. Two
 * rules for exact halves live side by side: decimal text rounds them away from zero, whereas Round
 * and FloatToCurr take them to the even neighbour.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "platform/rtl/SysUtils.h"

namespace {

using namespace rtl;

constexpr Extended kInf = std::numeric_limits<Extended>::infinity();
constexpr Extended kNaN = std::numeric_limits<Extended>::quiet_NaN();

// Plain notation holds while the integer part fits the 15 digits: 1e14 has 15 and is written out,
// 1e15 has 16 and becomes "1E15". At the small end 0.0001 stays plain and 1e-5 switches. The
// LDBL_TRUE_MIN row needs the 80-bit x87 long double.
TEST(FloatToStr, GeneralFormWithFifteenDigits) {
  const struct {
    Extended v;
    const char* expected;
  } cases[] = {
      {0.1, "0.1"},
      {1e15, "1E15"},
      {1e14, "100000000000000"},
      {1e-5, "1E-5"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {123456789012345678.0, "1.23456789012346E17"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {0.9999999999999999999L, "1"},  // rounding carries into a new digit
      {100, "100"},
      {-0.5, "-0.5"},
      {0, "0"},
      {-1.5e-10, "-1.5E-10"},
      {1234567890.123456789, "1234567890.12346"},
      {LDBL_MAX, "1.18973149535723E4932"},
      {LDBL_TRUE_MIN, "3.64519953188247E-4951"},
      {kNaN, "NAN"},
      {kInf, "INF"},
      {-kInf, "-INF"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStr(c.v), c.expected) << c.expected;
}

// Precision limits the significant digits before the decimals are laid out: 345.6789 at precision
// 5 becomes 345.68, and the third decimal is filled with a zero. Exact halves move away from zero
// (-2.5 gives "-3"), and a result that rounds to zero loses its minus sign.
TEST(FloatToStrF, Formats) {
  using F = TFloatFormat;
  const struct {
    Extended v;
    F format;
    // digits counts decimals for ffFixed, ffNumber and ffCurrency, but is the minimum number of
    // exponent digits for ffExponent and ffGeneral: 12345 at precision 3 gives "1.23E4" with 0 and
    // "1.23E04" with 2.
    int precision, digits;
    const char* expected;
  } cases[] = {
      {1234.5678, F::ffFixed, 15, 2, "1234.57"},
      {345.6789, F::ffFixed, 5, 3, "345.680"},  // digits beyond the precision are zeros
      {0.125L, F::ffFixed, 15, 2, "0.13"},
      {-2.5, F::ffFixed, 15, 0, "-3"},
      {-0.001, F::ffFixed, 15, 2, "0.00"},
      {1e20, F::ffFixed, 15, 2, "1E20"},  // integer part longer than the precision
      {1234567.891, F::ffNumber, 15, 2, "1,234,567.89"},
      {999.999, F::ffNumber, 15, 2, "1,000.00"},
      {-1234.5, F::ffCurrency, 15, 2, "($1,234.50)"},
      {1234.5, F::ffExponent, 4, 2, "1.235E+03"},
      {0, F::ffExponent, 3, 0, "0.00E+0"},
      {-1e-100, F::ffExponent, 2, 4, "-1.0E-0100"},
      {12345, F::ffGeneral, 3, 0, "1.23E4"},
      {12345, F::ffGeneral, 3, 2, "1.23E04"},
      {1.0 / 3, F::ffGeneral, 30, 0, "0.333333333333333315"},  // at most 18 digits
  };
  for (const auto& c : cases)
    EXPECT_EQ(FloatToStrF(c.v, c.format, c.precision, c.digits), c.expected) << c.expected;
}

// Sections split at ';' into positive, negative and zero, and the choice is made after rounding,
// so -0.4 under "0;(0)" uses the first one. '0' forces a digit and '#' shows it only when needed.
// The integer placeholders set the exponent: "00.0E+0" puts two digits before the point, turning
// 12345 into 12.3E+3. Quoted text is copied as it is, even a ';'.
TEST(FormatFloat, Sections) {
  const struct {
    const char* format;
    Extended v;
    const char* expected;
  } cases[] = {
      {"0.00", 1234.5, "1234.50"},
      {"#,##0.00", 1234.5, "1,234.50"},
      {"#,##0.00", -1234567.891, "-1,234,567.89"},
      {"#,##0", 999.5, "1,000"},
      {"#.##", 0.5, ".5"},
      {"#.##", 0, ""},
      {"0", 0.5, "1"},
      {"0.##", 1.0, "1"},
      {"0.0#", 1.25, "1.25"},
      {"000", 7, "007"},
      {".00", 12.5, "12.50"},
      {"#,##0.00;(#,##0.00)", -1234, "(1,234.00)"},
      {"#,##0.00;;Zero", 0, "Zero"},
      {"0;(0)", -0.4, "0"},  // rounds to zero: no sign
      {"0.000E+00", 1234, "1.234E+03"},
      {"0.000E+00", -1234, "-1.234E+03"},
      {"0.000E+00", 0.5, "5.000E-01"},
      {"0.000E+00", 0, "0.000E+00"},
      {"#.###E-0", 1234, "1.234E3"},
      {"#.###E-0", 0.5, "5E-1"},
      {"#.###E-0", 0, "0E0"},
      {"00.0E+0", 12345, "12.3E+3"},
      {"0.00E+00", 1e20, "1.00E+20"},
      {"'Total: '0.0' ;'", 5, "Total: 5.0 ;"},
      {"\"x\"#", 7, "x7"},
      {"", 1.5, "1.5"},
      {"#,##0", 1e20, "1E20"},  // too many integer digits for an Extended
      {"0.00", kNaN, "NAN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.format, c.v), c.expected) << c.format;
}

// Blanks around the number are accepted, thousand separators are not. Underflow and overflow
// differ: "1e-5000" succeeds as 0, "1e5000" is refused.
TEST(StrToFloat, ParsesPlainDecimalText) {
  const struct {
    const char* s;
    bool ok;
    // The L suffix on 0.01L and 0.1L matters: parsing by way of double would give a slightly
    // different Extended and fail the equality.
    Extended v;
  } cases[] = {
      {"1.5", true, 1.5},    {" -2.5e3 ", true, -2500}, {"+.5", true, 0.5},   {"1.", true, 1},
      {"1E-2", true, 0.01L}, {"0.1", true, 0.1L},       {"1e-5000", true, 0}, {"", false, 0},
      {"  ", false, 0},      {"1,000", false, 0},       {"1.2.3", false, 0},  {".", false, 0},
      {"1e", false, 0},      {"1e+", false, 0},         {"--1", false, 0},    {"1e5000", false, 0},
      {"12abc", false, 0},   {"-INF", true, -kInf},
  };
  for (const auto& c : cases) {
    // -99 is no expected result, so a parse that reports success without storing a value is
    // caught.
    Extended v = -99;
    EXPECT_EQ(TryStrToFloat(c.s, v), c.ok) << c.s;
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.s;
    }
  }
  Extended n = 0;
  EXPECT_TRUE(TryStrToFloat("nan", n));
  // NaN never equals itself, so this case can't sit in the table and needs isnan.
  EXPECT_TRUE(std::isnan(n));
  double d = 0;
  EXPECT_TRUE(TryStrToFloat("0.1", d));
  EXPECT_EQ(d, 0.1);
  // 1e400 would fit an Extended; the overload for double applies the narrower range, which ends
  // near 1.8e308.
  EXPECT_FALSE(TryStrToFloat("1e400", d));  // beyond double

  TFormatSettings fs;
  fs.DecimalSeparator = ',';
  EXPECT_EQ(StrToFloat("1,25", fs), 1.25L);
  // With ',' as the decimal separator the '.' isn't kept as an alternative.
  EXPECT_FALSE(TryStrToFloat("1.25", n, fs));
  try {
    StrToFloat("x1");
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'x1' is not a valid floating point value");
  }
}

// Seventeen significant digits identify any double, so eighteen must bring back the same value,
// down to 5e-324, the smallest subnormal.
TEST(StrToFloat, RoundTripsDoublesThroughEighteenDigits) {
  for (double v : {0.1, 1.0 / 3, 123456.789, 1e-300, -7.25e12, 5e-324}) {
    double back = 0;
    EXPECT_TRUE(TryStrToFloat(FloatToStrF(v, TFloatFormat::ffGeneral, 18, 0), back));
    EXPECT_EQ(back, v) << FloatToStrF(v, TFloatFormat::ffGeneral, 18, 0);
  }
}

TEST(Currency, TextBothWays) {
  const struct {
    // The amount times 10,000: 123456 stands for 12.3456. INT64_MIN is listed because its
    // magnitude has no positive int64, which breaks code that simply negates the value.
    int64_t scaled;
    const char* text;
  } shown[] = {
      {123456, "12.3456"},
      {125000, "12.5"},
      {-1, "-0.0001"},
      {0, "0"},
      {INT64_MAX, "922337203685477.5807"},
      {INT64_MIN, "-922337203685477.5808"},
  };
  for (const auto& c : shown) {
    EXPECT_EQ(CurrToStr(Currency::FromScaled(c.scaled)), c.text);
    EXPECT_EQ(StrToCurr(c.text).value, c.scaled) << c.text;
  }
  Currency c = Currency::FromScaled(123456);
  EXPECT_EQ(CurrToStrF(c, TFloatFormat::ffFixed, 2), "12.35");
  EXPECT_EQ(CurrToStrF(c, TFloatFormat::ffCurrency, 2), "$12.35");
  EXPECT_EQ(CurrToStrF(Currency::FromScaled(12345675000), TFloatFormat::ffNumber, 2),
            "1,234,567.50");

  // Digits after the fourth decimal decide the rounding: 1.23455 is 12345.5 units and gives 12346,
  // 1.23454999 stays at 12345. The text 922337203685477.5808 is one unit above INT64_MAX and is
  // refused.
  const struct {
    const char* s;
    bool ok;
    int64_t scaled;
  } parsed[] = {
      {"1.23455", true, 12346},  // beyond four decimals: half away from zero
      {"-1.23455", true, -12346}, {"1.23454999", true, 12345}, {"0.00005", true, 1},
      {"0.00004", true, 0},       {" 1e3 ", true, 10000000},   {"922337203685477.5808", false, 0},
      {"1e20", false, 0},         {"abc", false, 0},           {"", false, 0},
  };
  for (const auto& p : parsed) {
    Currency v;
    EXPECT_EQ(TryStrToCurr(p.s, v), p.ok) << p.s;
    if (p.ok) {
      EXPECT_EQ(v.value, p.scaled) << p.s;
    }
  }
  EXPECT_THROW(StrToCurr("1,5"), EConvertError);
}

TEST(Currency, FromAndToExtended) {
  // 0.03125 is 1/32, exact in binary, so scaling gives a true half: 312.5 goes to 312, while 937.5
  // on the next line goes to 938. StrToCurr would move both away from zero.
  EXPECT_EQ(FloatToCurr(0.03125).value, 312);  // exact halves go to even
  EXPECT_EQ(FloatToCurr(0.09375).value, 938);
  EXPECT_EQ(FloatToCurr(-0.03125).value, -312);
  EXPECT_EQ(FloatToCurr(1.23456789).value, 12346);
  EXPECT_EQ(FloatToCurr(-922337203685477.0L).value, -9223372036854770000);
  // Scaled, this is 9223372036854780000, just above INT64_MAX; the magnitude one lower, in the
  // line before, still fits.
  EXPECT_THROW(FloatToCurr(922337203685478.0L), EOverflow);
  EXPECT_THROW(FloatToCurr(kNaN), EOverflow);
  Currency c;
  EXPECT_FALSE(TryFloatToCurr(kInf, c));
  EXPECT_EQ(CurrToFloat(Currency::FromScaled(12345)), 1.2345L);
}

// Round takes halves to the even neighbour (2.5 to 2, 3.5 to 4), and Trunc cuts toward zero for
// both signs.
TEST(Rounding, RoundTruncFracInt) {
  const struct {
    Extended v;
    int64_t round, trunc;
  } cases[] = {
      {2.5, 2, 2},
      {3.5, 4, 3},
      {-2.5, -2, -2},
      {-3.5, -4, -3},
      {0.5, 0, 0},
      {1.5, 2, 1},
      {2.4999, 2, 2},
      {2.500001, 3, 2},
      {-2.9, -3, -2},
      {9223372036854775807.0L, INT64_MAX, INT64_MAX},
      {-9223372036854775808.0L, INT64_MIN, INT64_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Round(c.v), c.round) << static_cast<double>(c.v);
    EXPECT_EQ(Trunc(c.v), c.trunc) << static_cast<double>(c.v);
  }
  // The last two values are 2^63, one above INT64_MAX, and two below INT64_MIN. As doubles the
  // latter would collapse to INT64_MIN itself and be valid, hence the Extended literals.
  for (Extended bad : {kNaN, kInf, -kInf, 9223372036854775808.0L, -9223372036854775810.0L}) {
    EXPECT_THROW(Round(bad), EInvalidOp);
    EXPECT_THROW(Trunc(bad), EInvalidOp);
  }
  EXPECT_EQ(Frac(-1.25L), -0.25L);
  EXPECT_EQ(Int(-1.75L), -1.0L);
  // Int returns an Extended, so it has no int64 limit: 1e30 passes here but is far outside what
  // Trunc can return.
  EXPECT_EQ(Int(1e30L), 1e30L);
  EXPECT_THROW(Frac(kInf), EInvalidOp);
}

}  // namespace
