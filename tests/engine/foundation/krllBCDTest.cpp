/*
 * Pins down packed decimal handling: storing a value in a field image, reading it back, parsing
 * and printing text, and converting to and from currency and double. A field image is a precision
 * byte, a byte holding sign, special bit and scale, then two digits per byte with the high nibble
 * first. Packed builds records digit by digit without the parser, while Image and FieldOf write
 * into a buffer of the field's own size and return it for a byte comparison. Values that do not
 * fit are expected to raise the overflow error that ExpectOverflow checks, and digits that may be
 * dropped are reported as flags.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "engine/foundation/krllBCD.h"
#include "platform/rtl/SysUtils.h"

namespace {

using namespace kr;
using rtl::Currency;
using rtl::TBcd;
using Bytes = std::vector<uint8_t>;

// The buffer starts as 0xEE, so a byte the writer skips shows up in the comparison instead of
// passing as a zero. krBcdFieldSize gives two header bytes plus one byte per two digits, rounded
// up: precision 5 takes 5 bytes, precision 4 takes 4.
Bytes Image(const TBcd& bcd, int precision, int scale, TkrBcdLostDigits* lost = nullptr) {
  Bytes b(static_cast<size_t>(krBcdFieldSize(precision)), 0xEE);
  TkrBcdLostDigits l = krBcdToBcdField(bcd, b.data(), precision, scale);
  if (lost) *lost = l;
  return b;
}

// Goes through the variant path, which also takes the buffer size and raises overflow itself;
// Image uses the plain writer, which only reports lost digits.
Bytes FieldOf(const rtl::Variant& v, int precision, int scale) {
  Bytes b(static_cast<size_t>(krBcdFieldSize(precision)), 0xEE);
  krVariantToBcdField(v, precision, scale, b.data(), b.size());
  return b;
}

std::string StrOf(const TBcd& bcd) {
  return krBcdToStr(bcd);
}

// Digits are ORed into Fraction, so this relies on a new TBcd starting out zeroed. Leading and
// trailing zeros stay as given, which the parser would not guarantee. Packed({1, 5, 0}, 2) stores
// nibbles 1, 5, 0 with two places, meaning 1.50.
TBcd Packed(std::initializer_list<uint8_t> digits, int places, bool negative = false) {
  TBcd bcd;
  bcd.Precision = static_cast<uint8_t>(digits.size());
  bcd.SignSpecialPlaces = static_cast<uint8_t>(places | (negative ? 0x80 : 0));
  int i = 0;
  for (uint8_t d : digits) {
    // Even positions go to the high nibble and odd ones to the low nibble, so digits 1, 2, 3
    // become 0x12, 0x30.
    bcd.Fraction[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? d << 4 : d);
    ++i;
  }
  return bcd;
}

// An exception of another type is not caught here and fails the test by escaping. The number in
// the text is the code in hex and decimal: 9985 is $2701.
void ExpectOverflow(const std::function<void()>& fn) {
  try {
    fn();
    ADD_FAILURE() << "no overflow";
  } catch (const EkrBcdOverflow& e) {
    EXPECT_EQ(e.ErrorCode(), 9985);
    EXPECT_STREQ(e.what(), "KarviDB: BCD overflow [$2701/9985]");
  }
}

TEST(BcdFieldTest, StoredImages) {
  // Precision 5 with scale 2 leaves three integer digits, so 12.5 is padded to 012.50. The nibbles
  // are 0, 1, 2, 5, 0 and one spare zero at the end, because five digits need three bytes; 0x82 is
  // the sign bit plus scale 2.
  EXPECT_EQ(Image(krStrToBcd("-12.5"), 5, 2), (Bytes{5, 0x82, 0x01, 0x25, 0x00}));
  EXPECT_EQ(FieldOf(rtl::Variant(-12.5), 5, 2), (Bytes{5, 0x82, 0x01, 0x25, 0x00}));
  // 123.456 is written with three fraction digits; the third is dropped, not rounded.
  EXPECT_EQ(FieldOf(rtl::Variant(123.456), 5, 2), (Bytes{5, 0x02, 0x12, 0x34, 0x50}));
  // Cut, not rounded up to 1.00: the digits stored are 0, 9, 9.
  EXPECT_EQ(FieldOf(rtl::Variant(0.999), 3, 2), (Bytes{3, 0x02, 0x09, 0x90}));
  // Even precision: no spare nibble.
  EXPECT_EQ(FieldOf(rtl::Variant(7), 4, 0), (Bytes{4, 0x00, 0x00, 0x07}));
  // A decimal variant is taken as it is, special bit included.
  TBcd special = Packed({1, 2}, 1);
  // 0x40 lies between the sign bit 0x80 and the six bits for the places. It has to survive the
  // copy, so the second image byte is 0x40 + 1.
  special.SignSpecialPlaces |= 0x40;
  EXPECT_EQ(FieldOf(rtl::VarFMTBcdCreate(special), 3, 1), (Bytes{3, 0x41, 0x01, 0x20}));
  // Large values are written out in full rather than refused.
  Bytes big = FieldOf(rtl::Variant(1e20), 22, 0);
  // 1e20 has 21 digits and the field 22, so the first nibble is a padding zero and the 1 lands in
  // the low nibble of the first digit byte.
  EXPECT_EQ(big[2], 0x01);
  EXPECT_EQ(big[3], 0x00);
}

// Readers of stored images get the engine's 10019 for an image that is no packed decimal.
TEST(BcdFieldTest, DamagedStoredImages) {
  const Bytes twelve = {3, 0x01, 0x01, 0x20};  // 1.2 with precision 3, scale 1
  const Bytes five = {3, 0x00, 0x00, 0x50};
  EXPECT_EQ(krBcdCompareStored(twelve.data(), five.data(), 4), -1);
  EXPECT_EQ(krBcdCompareStored(five.data(), five.data(), 4), 0);
  EXPECT_DOUBLE_EQ(krBcdStoredToDouble(twelve.data(), 4), 1.2);
  const Bytes damaged[] = {
      {3, 0x01, 0x0A, 0x20},   // a digit above 9
      {3, 0x05, 0x01, 0x20},   // a scale above the precision
      {70, 0x00, 0x01, 0x20},  // a precision above 64
  };
  // Both argument positions of the comparison are tried, since each image has to be checked before
  // its digits are used. The third damaged image claims 70 digits while only 4 bytes are passed,
  // so its header must be refused before any digit is read.
  for (const Bytes& image : damaged) {
    for (const std::function<void()>& read : std::vector<std::function<void()>>{
             [&] { krBcdCompareStored(image.data(), twelve.data(), 4); },
             [&] { krBcdCompareStored(twelve.data(), image.data(), 4); },
             [&] { krBcdStoredToDouble(image.data(), 4); }}) {
      try {
        read();
        ADD_FAILURE() << "read " << int{image[0]} << " " << int{image[1]};
      } catch (const EkrBcdException& e) {
        EXPECT_EQ(e.ErrorCode(), krErrTranslateOutOfBounds);
      }
    }
  }
}

TEST(BcdFieldTest, LostDigitsAndOverflow) {
  TkrBcdLostDigits lost = 0;
  // Scale 1 leaves room for 123.4; the dropped 5 is a fraction digit.
  Image(krStrToBcd("123.45"), 4, 1, &lost);
  EXPECT_EQ(lost, krBcdLostFraction);
  // Precision 3 with scale 1 holds two integer digits, so the leading 1 of 123.4 is lost. Image
  // does not throw here: the plain writer reports the loss and leaves the decision to its caller.
  Image(krStrToBcd("123.4"), 3, 1, &lost);
  EXPECT_EQ(lost, krBcdLostInteger);
  Image(krStrToBcd("0012.30"), 3, 1, &lost);  // zeros outside the target do not count
  EXPECT_EQ(lost, 0);
  Bytes b(5);
  // The last argument is the set of losses the caller accepts. The 9 of 1.239 may go here, while
  // the same value with an empty set overflows further down.
  EXPECT_EQ(krBcdToBcdFieldChecked(krStrToBcd("1.239"), 5, 2, b.data(), krBcdLostFraction),
            krBcdLostFraction);

  // Four integer digits do not fit the three that precision 5 and scale 2 leave. The variant path
  // accepts a lost fraction, as 123.456 showed above, but not a lost integer digit.
  ExpectOverflow([] { FieldOf(rtl::Variant(1234.5), 5, 2); });
  ExpectOverflow([] {
    Bytes x(5);
    krBcdToBcdFieldChecked(krStrToBcd("1.239"), 5, 2, x.data(), 0);
  });
  ExpectOverflow([] { FieldOf(rtl::Variant(1e40), 64, 0); });  // beyond 32 integer digits
  ExpectOverflow([] { FieldOf(rtl::Variant(std::nan("")), 10, 2); });
  ExpectOverflow([] {
    Bytes x(40);
    krBcdToBcdField(krStrToBcd("1"), x.data(), 65, 0);
  });
  // A buffer too short for the precision fails before anything is written.
  Bytes shortBuf(4, 0xEE);
  ExpectOverflow([&] { krVariantToBcdField(rtl::Variant(1), 5, 2, shortBuf.data(), 4); });
  EXPECT_EQ(shortBuf, Bytes(4, 0xEE));
}

TEST(BcdFieldTest, CurrencyIntoField) {
  Bytes b(5, 0xEE);
  // Currency counts in ten-thousandths, so -123456 is -12.3456. Stored with two places it is
  // -012.34, and the dropped 56 is reported as a lost fraction.
  EXPECT_EQ(krCurrencyToBcdField(b.data(), 5, 2, Currency::FromScaled(-123456)), krBcdLostFraction);
  EXPECT_EQ(b, (Bytes{5, 0x82, 0x01, 0x23, 0x40}));
  ExpectOverflow([] {
    Bytes x(5);
    // 12345670 is 1234.567. Its lost fraction is allowed, but its four integer digits exceed the
    // three available, so it still overflows.
    krCurrencyToBcdFieldChecked(5, 2, krBcdLostFraction, x.data(), Currency::FromScaled(12345670));
  });
}

TEST(BcdFieldTest, ScaledBcd) {
  struct Case {
    rtl::Variant value;
    int precision, scale;
    // Expected value in ten-thousandths, whatever the scale: 12.34 is 123400. The marker -1 works
    // because no case expects that as a real result.
    int64_t scaled;  // -1: overflow
  };
  const Case cases[] = {
      {rtl::Variant(100), 4, 2, -1},
      {rtl::Variant(99.995), 4, 2, -1},  // rounds to 100.00
      {rtl::Variant(99.994), 4, 2, 999900},
      {rtl::Variant(12.345), 6, 2, 123400},  // ties to even
      {rtl::Variant(12.355), 6, 2, 123600},
      {rtl::Variant(-12.345), 6, 2, -123400},
      {rtl::Variant(2.5), 5, 0, 20000},
      {rtl::Variant(3.5), 5, 0, 40000},
      {rtl::Variant(1.23456), 10, 4, 12346},
      {rtl::Variant(1), 2, 2, -1},    // no integer digits
      {rtl::Variant(0.5), 2, 2, -1},  // nor here
      {rtl::Variant(0.5), 3, 2, 5000},
      {rtl::Variant("12.5"), 4, 1, 125000},
      {rtl::Variant(Currency::FromScaled(INT64_MAX)), 19, 4, INT64_MAX},
      {rtl::Variant(Currency::FromScaled(INT64_MIN)), 19, 4, -1},
  };
  // Here the value is rounded to the scale first, half to even, and the range is checked on the
  // result, unlike the field writers that cut. 12.345 gives 12.34 and 12.355 gives 12.36, while
  // 99.995 rounds to 100.00 and no longer fits two integer digits. INT64_MIN is refused although
  // krBcdToCurrency accepts it.
  for (const Case& c : cases) {
    SCOPED_TRACE(rtl::VarToStr(c.value));
    if (c.scaled == -1) {
      ExpectOverflow([&] { krVariantToScaledBcd(c.value, c.precision, c.scale); });
    } else {
      EXPECT_EQ(krVariantToScaledBcd(c.value, c.precision, c.scale).value, c.scaled);
    }
  }
}

TEST(BcdTextTest, TryStrToBcdCases) {
  struct Case {
    const char* text;
    bool ok;
    // Precision and places describe the record after parsing, not the text. Leading zeros are
    // dropped, so "-0.5" has precision 1, but trailing fraction zeros stay: "1.50" has precision 3
    // and only prints as 1.5. Texts without a nonzero digit get fixed shapes, 8/2 or 10/2, and
    // lose their sign.
    int precision, places;
    bool negative;
    const char* back;
  };
  const Case cases[] = {
      {"12.345", true, 5, 3, false, "12.345"},
      {"-0.5", true, 1, 1, true, "-0.5"},
      {"1,5", false, 0, 0, false, ""},
      {"", true, 8, 2, false, "0"},
      {"0", true, 8, 2, false, "0"},
      {"0000", true, 10, 2, false, "0"},
      {"-", true, 10, 2, false, "0"},
      {"007", true, 1, 0, false, "7"},
      {"100", true, 3, 0, false, "100"},
      {"1.50", true, 3, 2, false, "1.5"},
      {"5.", true, 1, 0, false, "5"},
      {" 1", false, 0, 0, false, ""},
      {"+1", false, 0, 0, false, ""},
      // Mended: one sign, in front, and one separator.
      {"1-2", false, 0, 0, false, ""},
      {"0-5", false, 0, 0, false, ""},
      {"--5", false, 0, 0, false, ""},
      {"1.2.3", false, 0, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TBcd bcd;
    // ASSERT leaves the test at the first mismatch, because the checks below would otherwise read
    // a record that was never filled.
    ASSERT_EQ(krTryStrToBcdSep(c.text, bcd, '.'), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(bcd.Precision, c.precision);
    EXPECT_EQ(bcd.SignSpecialPlaces & 0x3F, c.places);
    EXPECT_EQ((bcd.SignSpecialPlaces & 0x80) != 0, c.negative);
    EXPECT_EQ(StrOf(bcd), c.back);
  }
  TBcd bcd;
  // The separator is an argument of this parser, so a comma is valid here, while printing uses the
  // global format settings.
  EXPECT_TRUE(krTryStrToBcdSep("1,5", bcd, ','));
  EXPECT_EQ(StrOf(bcd), "1.5");
}

TEST(BcdTextTest, LongTextIsCutOrRefused) {
  TBcd bcd;
  // 64 integer digits fit exactly.
  std::string digits64(64, '9');
  ASSERT_TRUE(krTryStrToBcdSep(digits64, bcd, '.'));
  EXPECT_EQ(bcd.Precision, 64);
  // One more digit would overrun the record: refused.
  EXPECT_FALSE(krTryStrToBcdSep(digits64 + "9", bcd, '.'));
  EXPECT_FALSE(krTryStrToBcdSep(digits64 + "9.5", bcd, '.'));
  EXPECT_FALSE(krTryStrToBcdSep(std::string(100, '1'), bcd, '.'));
  // A separator within the first 64 characters: the fraction is cut.
  ASSERT_TRUE(krTryStrToBcdSep("12." + std::string(70, '3'), bcd, '.'));
  // Only 64 characters are taken: "12." uses three, which leaves 61 fraction digits and a
  // precision of 2 + 61 = 63.
  EXPECT_EQ(bcd.Precision, 63);
  EXPECT_EQ(bcd.SignSpecialPlaces, 61);
  try {
    krStrToBcd("1x");
    ADD_FAILURE();
  } catch (const rtl::EBcdException& e) {
    EXPECT_EQ(e.Message(), "1x is not a valid BCD value");
  }
}

TEST(BcdTextTest, BcdToStr) {
  // Trailing fraction zeros are trimmed once an integer digit exists, and the separator goes with
  // the last of them, so 10.0 prints as "10". Zero prints without a sign whatever the record says.
  EXPECT_EQ(StrOf(Packed({1, 5, 0}, 2)), "1.5");
  EXPECT_EQ(StrOf(Packed({1, 0}, 2)), "0.10");  // only fraction digits: zeros stay
  EXPECT_EQ(StrOf(Packed({0, 5}, 2)), "0.05");
  EXPECT_EQ(StrOf(Packed({0, 0, 0}, 1)), "0");
  EXPECT_EQ(StrOf(Packed({0}, 1, true)), "0");
  EXPECT_EQ(StrOf(Packed({0, 0}, 0, true)), "0");
  EXPECT_EQ(StrOf(Packed({1, 0, 0}, 0, true)), "-100");
  EXPECT_EQ(StrOf(Packed({1, 0, 0}, 1)), "10");
  EXPECT_EQ(StrOf(Packed({0, 0, 1, 2, 3}, 2, true)), "-1.23");
  // An unfilled record and a precision above 64 raise an error instead of printing something.
  EXPECT_THROW(StrOf(TBcd()), rtl::EBcdOverflowException);
  TBcd wide;
  wide.Precision = 65;
  EXPECT_THROW(StrOf(wide), rtl::EBcdOverflowException);

  // The format settings are global, so they are saved and put back; otherwise later tests would
  // print with a comma. The double conversion must not depend on them.
  rtl::TFormatSettings saved = rtl::FormatSettings();
  rtl::FormatSettings().DecimalSeparator = ',';
  EXPECT_EQ(StrOf(Packed({1, 5}, 1)), "1,5");
  EXPECT_EQ(StrOf(Packed({0}, 1)), "0");
  EXPECT_DOUBLE_EQ(krBcdToDouble(Packed({1, 5}, 1)), 1.5);
  rtl::FormatSettings() = saved;
}

TEST(BcdValueTest, Currency) {
  struct Case {
    // Expected results are in ten-thousandths with ties to even: 12.34565 is 123456.5 units and
    // goes down to 123456, 12.34575 goes up to 123458. The record ending in 0001 lies just above
    // the tie, so digits beyond the fifth place must count too.
    TBcd bcd;
    bool ok;
    int64_t scaled;
  };
  const Case cases[] = {
      {Packed({1, 2, 3, 4, 5, 6, 7}, 5), true, 123457},
      {Packed({1, 2, 3, 4, 5, 6, 5}, 5), true, 123456},  // ties to even
      {Packed({1, 2, 3, 4, 5, 7, 5}, 5), true, 123458},
      {Packed({1, 2, 3, 4, 5, 6, 5, 0, 0, 0, 1}, 9), true, 123457},
      {Packed({1, 2}, 0, true), true, -120000},
      {TBcd(), false, 0},
      {krStrToBcd("922337203685477.5807"), true, INT64_MAX},
      {krStrToBcd("922337203685477.5808"), false, 0},
      {krStrToBcd("-922337203685477.5808"), true, INT64_MIN},
  };
  for (const Case& c : cases) {
    // 42 is a marker: a failed conversion must leave the caller's value untouched.
    Currency v = Currency::FromScaled(42);
    EXPECT_EQ(krBcdToCurrency(c.bcd, v), c.ok);
    EXPECT_EQ(v.value, c.ok ? c.scaled : 42);
  }
  // An image of 12.34567 in a field of precision 7.
  Bytes image(static_cast<size_t>(krBcdFieldSize(7)));
  // Closes the loop from text to stored image to record to currency. 12.34567 is 123456.7 units
  // and rounds to 123457.
  krBcdToBcdField(krStrToBcd("12.34567"), image.data(), 7, 5);
  Currency v;
  ASSERT_TRUE(krBcdToCurrency(krBcdFromImage(image.data(), image.size()), v));
  EXPECT_EQ(v.value, 123457);
}

TEST(BcdValueTest, DoubleConversions) {
  struct Case {
    double value;
    const char* text;
  };
  // Values whose shortest text has an exponent are written out in fixed notation.
  const Case cases[] = {
      {12.5, "12.5"},         {-0.05, "-0.05"}, {1e15, "1000000000000000"},
      {1.5e-7, "0.00000015"}, {0, "0"},         {123456789012345678.0, "123456789012346000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StrOf(krDoubleToBcd(c.value)), c.text);
    // The expected double comes from the text, not from c.value, because only 15 significant
    // digits are kept: 123456789012345678 becomes 123456789012346000.
    EXPECT_DOUBLE_EQ(krBcdToDouble(krDoubleToBcd(c.value)), std::stod(c.text));
  }
  // A one and twenty zeros, each kept as a digit.
  EXPECT_EQ(krDoubleToBcd(1e20).Precision, 21);
  try {
    krDoubleToBcd(std::nan(""));
    ADD_FAILURE();
  } catch (const rtl::EBcdException& e) {
    EXPECT_EQ(e.Message(), "NAN is not a valid BCD value");
  }
  // 1e64 needs 65 digits, one more than a record holds.
  EXPECT_THROW(krDoubleToBcd(1e64), rtl::EBcdException);
  // Comparison is by value, so the extra stored zero of 1.50 makes no difference.
  EXPECT_EQ(gkrBcdCompare(krStrToBcd("1.50"), krDoubleToBcd(1.5)), 0);
  EXPECT_EQ(gkrBcdCompare(krStrToBcd("-2"), krDoubleToBcd(1.5)), -1);
}

}  // namespace
