/*
 * Checks a packed decimal record, TBcd, both as raw bytes and as a value. Byte 0 holds the digit
 * count, byte 1 the sign in its top bit with the number of decimal places below it, and the digits
 * follow two to a byte, high half first. The helpers Bcd and Str convert text with fixed settings,
 * and Image exposes the bytes in use, so tests can tell records apart that compare as equal, such
 * as 1.5 and 1.50. The conversions to and from double, integer and Currency each have their own
 * rounding and range rules.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/rtl/FmtBcd.h"

namespace {

using namespace rtl;

// Passed explicitly by Bcd and Str, because the literals in these tests need '.' as the decimal
// separator.
TFormatSettings Dot() {
  return TFormatSettings();
}

TBcd Bcd(const char* text) {
  return StrToBcd(text, Dot());
}
std::string Str(const TBcd& b) {
  return BcdToStr(b, Dot());
}

// Copies the two header bytes and the digit bytes in use. The +1 rounds an odd count up: 5 digits
// take 3 bytes, so the image has 5. Precision must not exceed 64, or the read would run past the
// 34-byte record.
std::vector<uint8_t> Image(const TBcd& b) {
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&b),
                              reinterpret_cast<const uint8_t*>(&b) + 2 + (b.Precision + 1) / 2);
}

TEST(FmtBcd, RecordLayout) {
  // Two header bytes plus 32 bytes of packed digits, room for 64 digits.
  EXPECT_EQ(sizeof(TBcd), 34u);
  EXPECT_EQ(offsetof(TBcd, Precision), 0u);
  EXPECT_EQ(offsetof(TBcd, SignSpecialPlaces), 1u);
  EXPECT_EQ(offsetof(TBcd, Fraction), 2u);
}

TEST(FmtBcd, TextToRecord) {
  struct Case {
    const char* text;
    // Leading zeros go and trailing ones stay: "+007" keeps one digit, "1.50" keeps three. An odd
    // count leaves the last low half zero, as in 0x50. Zero and empty text share a special form
    // with 8 digits and 2 places.
    std::vector<uint8_t> image;  // precision, sign and places, digits
  };
  const Case cases[] = {
      {"12.345", {5, 3, 0x12, 0x34, 0x50}},
      {"-0.5", {1, 0x81, 0x50}},
      {"1.50", {3, 2, 0x15, 0x00}},
      {"+007", {1, 0, 0x70}},
      {" 42 ", {2, 0, 0x42}},
      {".25", {2, 2, 0x25}},
      {"100", {3, 0, 0x10, 0x00}},
      {"0", {8, 2, 0, 0, 0, 0}},
      {"", {8, 2, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(Image(Bcd(c.text)), c.image) << c.text;

  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  EXPECT_EQ(Image(StrToBcd("1,5", comma)), (std::vector<uint8_t>{2, 1, 0x15}));
  EXPECT_EQ(BcdToStr(StrToBcd("-1,5", comma), comma), "-1,5");

  for (const char* bad : {"1,5", "abc", "1.2.3", "-", ".", "1e5", "--1", "1 2"}) {
    TBcd b;
    EXPECT_FALSE(TryStrToBcd(bad, b, Dot())) << bad;
    try {
      StrToBcd(bad, Dot());
      ADD_FAILURE() << bad;
    } catch (const EBcdException& e) {
      // Unlike the EConvertError messages, this one puts no quotes around the text.
      EXPECT_EQ(e.Message(), std::string(bad) + " is not a valid BCD value");
    }
  }
  // 64 integer digits fit, 65 do not; fraction digits beyond 64 in all are dropped.
  std::string digits(64, '9');
  EXPECT_EQ(Bcd(digits.c_str()).Precision, 64);
  TBcd b;
  EXPECT_FALSE(TryStrToBcd(digits + "9", b, Dot()));
  // The extra fraction digit is cut, not rounded; rounding 64 nines up would need a 65th digit.
  EXPECT_EQ(Str(Bcd((digits + ".5").c_str())), digits);
}

// Trailing zeros vanish only after the decimal point, so "120" keeps its zero, and a negative zero
// prints without its sign.
TEST(FmtBcd, RecordToText) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.50", "1.5"}, {"-0.5", "-0.5"}, {"0.10", "0.1"},    {"-0", "0"},
      {"-0.00", "0"},  {"120", "120"},   {"0.007", "0.007"}, {"-12.345", "-12.345"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Str(Bcd(in)), out) << in;
  EXPECT_EQ(Str(NullBcd), "0");

  TBcd bad = Bcd("1");
  // One digit more than the record can hold raises the overflow exception, while the malformed
  // digit and the impossible scale below raise EBcdException.
  bad.Precision = 65;
  EXPECT_THROW(Str(bad), EBcdOverflowException);
  bad = Bcd("12");
  // The low half becomes 0xA, which is no decimal digit.
  bad.Fraction[0] = 0x1A;
  EXPECT_THROW(Str(bad), EBcdException);
  bad = Bcd("12");
  bad.SignSpecialPlaces = 3;  // more places than digits
  EXPECT_THROW(Str(bad), EBcdException);
}

TEST(FmtBcd, CompareAlignsOnTheDecimalPoint) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1.5", "1.50", 0},  {"-1", "1", -1},         {"0", "-0.0", 0}, {"10", "9.99", 1},
      {"0.05", "0.5", -1}, {"-2", "-10", 1},        {"007", "7", 0},  {"0.1", "0.09", 1},
      {"-0.1", "0", -1},   {"123.4", "123.41", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BcdCompare(Bcd(c.a), Bcd(c.b)), c.expected) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign exactly, so the result has to be -1, 0 or 1 and not
    // just any negative or positive number.
    EXPECT_EQ(BcdCompare(Bcd(c.b), Bcd(c.a)), -c.expected) << c.b << " vs " << c.a;
  }
  // A record with leading zeros (fixed precision and scale) compares by value.
  TBcd wide;
  EXPECT_TRUE(NormalizeBcd(Bcd("1.5"), wide, 10, 4));
  EXPECT_EQ(wide.Precision, 10);
  EXPECT_EQ(BcdCompare(wide, Bcd("1.5")), 0);
}

// A double is converted through 15 significant digits: 123456789012345678 becomes 123456789012346
// followed by three zeros.
TEST(FmtBcd, DoubleConversions) {
  const std::pair<double, const char*> cases[] = {
      {12.5, "12.5"},
      {0.1, "0.1"},
      {-1.5e-10, "-0.00000000015"},
      {1e20, "100000000000000000000"},
      {123456789012345678.0, "123456789012346000"},
      {2.0 / 3.0, "0.666666666666667"},
  };
  for (const auto& [value, text] : cases) {
    TBcd b = DoubleToBcd(value);
    EXPECT_EQ(Str(b), text) << value;
    // Compared with the parsed text rather than with value, since the digits lost in DoubleToBcd
    // can't come back.
    EXPECT_EQ(BcdToDouble(Bcd(text)), std::stod(text)) << text;
  }
  EXPECT_EQ(Image(DoubleToBcd(0)), Image(Bcd("0")));
  EXPECT_EQ(BcdToDouble(Bcd("-0.5")), -0.5);
  EXPECT_THROW(DoubleToBcd(std::nan("")), EBcdException);
  EXPECT_THROW(DoubleToBcd(INFINITY), EBcdException);
  // 1e70 needs 71 integer digits, over the limit of 64.
  EXPECT_THROW(DoubleToBcd(1e70), EBcdOverflowException);
}

TEST(FmtBcd, IntegerConversions) {
  // Written as a subtraction because 2147483648 is not an int literal, and negating it would not
  // give an int.
  EXPECT_EQ(Str(IntegerToBcd(-2147483647 - 1)), "-2147483648");
  EXPECT_EQ(BcdToInteger(Bcd("42")), 42);
  EXPECT_EQ(BcdToInteger(Bcd("-2147483648")), -2147483647 - 1);
  EXPECT_EQ(BcdToInteger(Bcd("12.00")), 12);
  // Passing true cuts the fraction toward zero. Without it a nonzero fraction raises, though
  // "12.00" passes. The flag doesn't relax the range, as the last check shows.
  EXPECT_EQ(BcdToInteger(Bcd("12.5"), true), 12);
  EXPECT_EQ(BcdToInteger(Bcd("-12.9"), true), -12);
  try {
    BcdToInteger(Bcd("12.5"));
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'12.5' is not a valid integer value");
  }
  EXPECT_THROW(BcdToInteger(Bcd("2147483648"), true), EConvertError);
}

TEST(FmtBcd, CurrencyConversions) {
  TBcd b;
  ASSERT_TRUE(CurrToBCD(Currency::FromScaled(123456), b));  // 12.3456
  EXPECT_EQ(b.Precision, 32);
  EXPECT_EQ(BcdScale(b), 4);
  EXPECT_EQ(Str(b), "12.3456");
  // Precision 5 with 2 places leaves three integer digits, so 12.34 is stored as 01234, and 0x82
  // is the sign bit plus 2 places.
  ASSERT_TRUE(CurrToBCD(Currency::FromScaled(-123456), b, 5, 2));
  EXPECT_EQ(Image(b), (std::vector<uint8_t>{5, 0x82, 0x01, 0x23, 0x40}));  // 012.34: digits dropped
  EXPECT_FALSE(CurrToBCD(Currency::FromScaled(10000000), b, 3, 0));        // 1000: four digits
  EXPECT_FALSE(CurrToBCD(Currency::FromScaled(1), b, 2, 3));               // places > precision

  // Halves go to the even unit here, unlike in StrToCurr: 12.34565 is 123456.5 units and gives
  // 123456, 12.34575 gives 123458. Anything above the half, as in 12.345651, rounds up.
  struct Case {
    const char* text;
    bool ok;
    int64_t scaled;
  };
  const Case cases[] = {
      {"12.34565", true, 123456},
      {"12.34575", true, 123458},
      {"12.345651", true, 123457},
      {"-12.34565", true, -123456},
      {"-0.00005", true, 0},
      {"7", true, 70000},
      {"922337203685477.5807", true, INT64_MAX},
      {"-922337203685477.5808", true, INT64_MIN},
      {"922337203685477.5808", false, 0},
      {"1000000000000000", false, 0},
  };
  for (const Case& c : cases) {
    Currency cur = Currency::FromScaled(99);
    EXPECT_EQ(BCDToCurr(Bcd(c.text), cur), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(cur.value, c.scaled) << c.text;
    }
  }
}

TEST(FmtBcd, NormalizeTruncates) {
  TBcd out;
  // False means that nonzero decimals were cut, yet out still receives the shortened value. In the
  // next call the dropped digit is a zero, so nothing is lost and the result is true.
  EXPECT_FALSE(NormalizeBcd(Bcd("123.456"), out, 5, 2));
  EXPECT_EQ(Image(out), (std::vector<uint8_t>{5, 2, 0x12, 0x34, 0x50}));
  EXPECT_TRUE(NormalizeBcd(Bcd("-12.500"), out, 5, 2));
  EXPECT_EQ(Image(out), (std::vector<uint8_t>{5, 0x82, 0x01, 0x25, 0x00}));
  // Leading zeros don't count here: the record stores 01250, five digits, of which four are
  // significant.
  EXPECT_EQ(BcdPrecision(out), 4);
  EXPECT_TRUE(IsBcdNegative(out));
  // Three integer places can't hold 1234. Losing integer digits raises instead of returning false.
  EXPECT_THROW(NormalizeBcd(Bcd("1234.5"), out, 5, 2), EBcdOverflowException);
  EXPECT_THROW(NormalizeBcd(Bcd("1"), out, 65, 0), EBcdException);
}

}  // namespace
