/*
 * Checks the conversion between Variants and the raw bytes of table fields, in both directions.
 * Writing goes through Native, which fills a buffer of fixed length, or BytesOf, where the
 * converter sizes its own result; ToVariant reads bytes back. Failure turns an expected exception
 * into text, so a case can compare class and message together. Expected bytes are mostly written
 * low byte first, so they presume a little-endian machine. The tests are independent of each other
 * except for the default locale, which one test changes and sets again on leaving.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/foundation/krllBCD.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllNativeValues.h"
#include "platform/os/Locales.h"
#include "platform/rtl/DateUtils.h"

namespace {

using namespace kr;
using rtl::Variant;
using Bytes = std::vector<uint8_t>;

const rtl::TFormatSettings kUS;

// The native bytes of a value in a buffer of `length` bytes.
Bytes Native(TkrFieldType type, const Variant& v, size_t length, int32_t decimals = 0,
             bool allowTruncate = false, uint16_t codePage = 0, int32_t units = 0,
             const rtl::TFormatSettings& fs = kUS) {
  // The filler makes untouched bytes visible: "ab" written into 5 bytes must compare equal to 'a',
  // 'b', 0, 0, 0, which fails if the converter leaves the tail alone.
  Bytes b(length, 0xEE);
  krVariantToNative(fs, type, codePage, units, decimals, v, b.data(), b.size(), allowTruncate);
  return b;
}

Bytes BytesOf(TkrFieldType type, const Variant& v, int32_t decimals = 0, uint16_t codePage = 0,
              int32_t units = 0) {
  // The vector starts with a stale byte, so the converter has to replace the content. For Null the
  // expected result is no bytes at all, and a converter that merely returned early would leave
  // 0xEE behind.
  rtl::TBytes b{0xEE};
  krVariantToBytes(kUS, type, codePage, units, decimals, v, b);
  return b;
}

// The length passed on is the size of the vector, so a test shortens the vector to play a damaged
// or unterminated field. Units are fixed at 0 because no reading case here depends on them.
Variant ToVariant(TkrFieldType type, const Bytes& b, int32_t decimals = 0, uint16_t codePage = 0) {
  Variant v;
  krNativeToVariant(type, codePage, 0, decimals, b.data(), b.size(), v);
  return v;
}

// Copies the value in the byte order of the machine, so the result is little-endian just where the
// machine is.
template <class T>
Bytes LE(T v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// The class name and message of what fn raises.
std::string Failure(const std::function<void()>& fn) {
  // Engine exceptions derive from rtl::Exception and are caught here too; any other type passes
  // through to the test framework.
  try {
    fn();
  } catch (const rtl::Exception& e) {
    return e.ClassName() + ": " + e.Message();
  }
  // Returned as ordinary text, so a call that unexpectedly succeeds fails the comparison and shows
  // up in its output.
  return "no failure";
}

TEST(NativeValuesTest, RangeChecks) {
  struct Case {
    // The flag decides how a value outside the range is reported: true raises an exception, false
    // just returns false.
    bool (*check)(bool, int64_t);
    int64_t inside, outsideBelow, outsideAbove;
  };
  // Each row takes one end of a range and the nearest values beyond both ends, such as 255 against
  // -1 and 256. The last row adds 1LL so that the sums are done in 64 bits; in 32 bits they would
  // overflow.
  const Case cases[] = {
      {krCheckRangeByte, 255, -1, 256},
      {krCheckRangeWord, 65535, -1, 65536},
      {krCheckRangeDWord, 4294967295LL, -1, 4294967296LL},
      {krCheckRangeShortInt, -128, -129, 128},
      {krCheckRangeSmallInt, 32767, -32769, 32768},
      {krCheckRangeInteger, INT32_MIN, INT32_MIN - 1LL, INT32_MAX + 1LL},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.check(true, c.inside));
    EXPECT_FALSE(c.check(false, c.outsideBelow));
    EXPECT_FALSE(c.check(false, c.outsideAbove));
    EXPECT_EQ(Failure([&] { c.check(true, c.outsideAbove); }),
              "Exception: Value out of range for the target column type: " +
                  std::to_string(c.outsideAbove));
  }
}

TEST(NativeValuesTest, IntegersTruncateAndCheckTheirRange) {
  struct Case {
    TkrFieldType type;
    Variant value;
    Bytes native;  // empty: out of range
  };
  // A fraction is cut toward zero and does not count against the range: 255.9 fits a byte as 255
  // and -0.5 as 0, and a currency of -2.9999 becomes -2. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so the row fails if an Int64 takes a detour through floating point.
  const Case cases[] = {
      {krtByte, Variant(255.9), {255}},
      {krtByte, Variant(-0.5), {0}},
      {krtByte, Variant(300), {}},
      {krtByte, Variant(true), {}},  // True is -1
      {krtInt8, Variant(true), {0xFF}},
      {krtInt8, Variant(-2.7), {0xFE}},
      {krtInt8, Variant("-128"), {0x80}},
      {krtInt16, Variant(-32768), {0x00, 0x80}},
      {krtWord16, Variant(65536), {}},
      {krtWord32, Variant(4294967295LL), LE<uint32_t>(4294967295u)},
      {krtWord32, Variant(4294967296LL), {}},
      {krtAutoInc, Variant(-1), {}},
      {krtRecRev, Variant(7.9), LE<uint32_t>(7)},
      {krtInt32, Variant(2147483647), LE<int32_t>(INT32_MAX)},
      {krtInt32, Variant(2147483648.5), {}},
      {krtInt32, Variant(-2.5), LE<int32_t>(-2)},
      {krtInt64, Variant(-2.7), LE<int64_t>(-2)},
      {krtInt64, Variant(rtl::Currency::FromScaled(-29999)), LE<int64_t>(-2)},
      {krtInt64, Variant(9007199254740993LL), LE<int64_t>(9007199254740993LL)},
      {krtInt64, Variant("2.5"), LE<int64_t>(2)},  // the platform's rounding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(krFieldTypeName(c.type) + " <- " + rtl::VarToStr(c.value));
    // Eight bytes are enough for every integer type in the table, so a failing case reaches the
    // range check instead of the assertion on short buffers.
    size_t width = c.native.empty() ? 8 : c.native.size();
    if (c.native.empty()) {
      EXPECT_NE(Failure([&] {
                  Native(c.type, c.value, width);
                }).find("Value out of range for the target column type: "),
                std::string::npos);
    } else {
      EXPECT_EQ(Native(c.type, c.value, width), c.native);
    }
  }
  // The loop looks only for the part of the message before the value; this compares one message in
  // full.
  EXPECT_EQ(Failure([] { Native(krtByte, Variant(300), 1); }),
            "Exception: Value out of range for the target column type: 300");
}

TEST(NativeValuesTest, IntegerBytesRoundButCheckTheRangeToo) {
  // The byte form takes the value as an integer (rounded, half to even) and refuses what the
  // type cannot hold instead of cutting it (300 would become 44).
  EXPECT_EQ(BytesOf(krtByte, Variant(2.5)), Bytes{2});
  // The two halves together pin the rounding: 2.5 giving 2 rules out rounding half up, and 3.5
  // giving 4 rules out cutting.
  EXPECT_EQ(BytesOf(krtByte, Variant(3.5)), Bytes{4});
  EXPECT_EQ(BytesOf(krtInt16, Variant(-7)), LE<int16_t>(-7));
  EXPECT_EQ(Failure([] { BytesOf(krtByte, Variant(300)); }),
            "Exception: Value out of range for the target column type: 300");
  EXPECT_EQ(Failure([] { BytesOf(krtInt8, Variant(200)); }),
            "Exception: Value out of range for the target column type: 200");
  // 4294967295 has the same 32 bits as -1, so copying them unchecked would store a different
  // number. The Word32 case below is the same trap in the other direction.
  EXPECT_EQ(Failure([] { BytesOf(krtInt32, Variant(4294967295u)); }),
            "Exception: Value out of range for the target column type: 4294967295");
  EXPECT_EQ(Failure([] { BytesOf(krtWord32, Variant(-1)); }),
            "Exception: Value out of range for the target column type: -1");
  // AutoInc is unsigned here: the largest 32-bit value is accepted, where a signed range would end
  // at 2147483647.
  EXPECT_EQ(BytesOf(krtAutoInc, Variant(4294967295LL)), LE<uint32_t>(4294967295u));
}

TEST(NativeValuesTest, NullAndEmpty) {
  EXPECT_TRUE(krVarIsEmptyOrNull(rtl::Null()));
  EXPECT_TRUE(krVarIsEmptyOrNull(Variant()));
  EXPECT_FALSE(krVarIsEmptyOrNull(Variant("")));
  // The byte form answers Null with no bytes, while the native form below raises, since a buffer
  // of fixed length has no way to say "nothing".
  EXPECT_EQ(BytesOf(krtInt32, rtl::Null()), Bytes{});
  EXPECT_EQ(BytesOf(krtNullString, rtl::Null()), Bytes{});

  struct Case {
    TkrFieldType type;
    size_t length;
    const char* nullFailure;  // what Null raises
    Bytes empty;              // what Empty stores; empty: see emptyFailure
    const char* emptyFailure;
  };
  // Completed by the type name of each case, which shows the conversion a field type asks of the
  // Variant: a byte goes through Double, a Double field through String.
  const char* kCast = "EVariantTypeCastError: Could not convert variant of type (Null) into type";
  // Empty converts like zero or an empty string, so numbers become 0 and text becomes zero bytes,
  // while GUID and Double parse the empty text and fail. For dates, zero is day 693594. The
  // date-time row stores that day in milliseconds, although an explicit 0 is refused for the same
  // type in DatesAndTimesBothWays.
  const Case cases[] = {
      {krtBoolean, 1, "(Boolean)", {0}, ""},
      {krtByte, 1, "(Double)", {0}, ""},
      {krtInt64, 8, "(Int64)", LE<int64_t>(0), ""},
      {krtCurrency, 8, "(Currency)", LE<int64_t>(0), ""},
      {krtBCD, 8, "(Currency)", LE<int64_t>(0), ""},
      {krtNullString, 4, "(String)", {0, 0, 0, 0}, ""},
      {krtWideString, 4, "(OleStr)", {0, 0, 0, 0}, ""},
      {krtGuid, 16, "(String)", {}, "EConvertError: '' is not a valid GUID value"},
      {krtDouble, 8, "(String)", {}, "EConvertError: '' is not a valid floating point value"},
      {krtDate, 4, "(Date)", LE<int32_t>(693594), ""},
      {krtDateTime, 8, "(Date)", LE<double>(693594.0 * 86400000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(krFieldTypeName(c.type));
    const int32_t units = 10;  // the precision of the BCD field
    EXPECT_EQ(Failure([&] { Native(c.type, rtl::Null(), c.length, 0, false, 0, units); }),
              std::string(kCast) + " " + c.nullFailure);
    if (c.empty.empty())
      EXPECT_EQ(Failure([&] { Native(c.type, Variant(), c.length, 0, false, 0, units); }),
                c.emptyFailure);
    else
      EXPECT_EQ(Native(c.type, Variant(), c.length, 0, false, 0, units), c.empty);
  }
  // Char without a code page takes only text and integers; anything else is no character.
  EXPECT_EQ(Failure([] { Native(krtChar, rtl::Null(), 1); }),
            "EkrBaseException: KarviDB: Invalid char format (length must be exactly 1) "
            "[no error code]");
}

TEST(NativeValuesTest, FloatsAndTextWithFormatSettings) {
  rtl::TFormatSettings german;
  german.DecimalSeparator = ',';
  german.ThousandSeparator = '.';
  EXPECT_EQ(Native(krtDouble, Variant("1,5"), 8, 0, false, 0, 0, german), LE<double>(1.5));
  EXPECT_EQ(Native(krtSingle, Variant(u"-2,25"), 4, 0, false, 0, 0, german), LE<float>(-2.25f));
  // With the point as thousand separator the text has to fail; skipping the separator would
  // quietly turn 1.5 into 15.
  EXPECT_EQ(Failure([&] { Native(krtDouble, Variant("1.5"), 8, 0, false, 0, 0, german); }),
            "EConvertError: '1.5' is not a valid floating point value");
  // Currency counts ten-thousandths, so the scaled 12345 is 1.2345.
  EXPECT_EQ(Native(krtDouble, Variant(rtl::Currency::FromScaled(12345)), 8), LE<double>(1.2345));
  EXPECT_EQ(Native(krtDouble, Variant(int8_t(-3)), 8), LE<double>(-3));
  // Boolean is not among the numeric sources: it goes through its text.
  EXPECT_EQ(Failure([] { Native(krtDouble, Variant(true), 8); }),
            "EConvertError: 'True' is not a valid floating point value");
  // A value too large for Single is an overflow, not an infinity.
  EXPECT_THROW(Native(krtSingle, Variant(1e300), 4), rtl::EOverflow);
  // The text of a BCD field is a number of the format settings.
  EXPECT_EQ(Native(krtBCD, Variant("12,345"), 8, 2, false, 0, 6, german), LE<int64_t>(123400));

  // The ten bytes are not compared themselves; the check is that -1.5 survives writing and
  // reading.
  Bytes ext = Native(krtExtended, Variant(-1.5), 10);
  EXPECT_DOUBLE_EQ(ToVariant(krtExtended, ext).AsDouble(), -1.5);
  EXPECT_EQ(ToVariant(krtSingle, LE<float>(0.5f)).VarType(), rtl::varDouble);
}

TEST(NativeValuesTest, LocalFormUsesTheThreadLocale) {
  ASSERT_TRUE(os::SetDefaultLocale(0x0407));  // German: decimal comma
  // The destructor runs on every way out of the test, an exception included, so later tests do not
  // inherit the German locale.
  struct Restore {
    ~Restore() { os::SetDefaultLocale(0x0409); }
  } restore;
  Bytes b(8);
  // This form takes neither format settings nor a truncation flag; the decimal comma is accepted
  // because of the locale set above.
  krVariantToNativeLocal(krtDouble, 0, 0, 0, Variant("1,5"), b.data(), b.size());
  EXPECT_EQ(b, LE<double>(1.5));
  EXPECT_THROW(krVariantToNativeLocal(krtDouble, 0, 0, 0, Variant("1.5"), b.data(), b.size()),
               rtl::EConvertError);
  // The local form never truncates.
  Bytes s(3);
  // Three characters and their terminator need 4 bytes, one more than the buffer has.
  EXPECT_THROW(krVariantToNativeLocal(krtNullString, 0, 0, 0, Variant("abc"), s.data(), s.size()),
               rtl::Exception);
}

TEST(NativeValuesTest, NativeToVariantTypes) {
  // A stored 2 must read as True, so comparing the byte with 1 would not do.
  EXPECT_TRUE(ToVariant(krtBoolean, {2}).AsBoolean());
  EXPECT_EQ(ToVariant(krtBoolean, {0}).VarType(), rtl::varBoolean);
  EXPECT_EQ(ToVariant(krtInt8, {0xFF}).AsInteger(), -1);
  EXPECT_EQ(ToVariant(krtByte, {0xFF}).VarType(), rtl::varInteger);
  // 0x80000000 is 2147483648, one more than a signed 32-bit integer holds, so it comes back as a
  // Double, which represents it exactly. Up to 0x7FFFFFFF the result stays an Integer, as the
  // AutoInc case shows; callers must expect both types from one field.
  Variant big = ToVariant(krtWord32, LE<uint32_t>(0x80000000u));
  EXPECT_EQ(big.VarType(), rtl::varDouble);
  EXPECT_EQ(big.AsDouble(), 2147483648.0);
  EXPECT_EQ(ToVariant(krtAutoInc, LE<uint32_t>(0x7FFFFFFFu)).VarType(), rtl::varInteger);
  EXPECT_EQ(ToVariant(krtInt64, LE<int64_t>(-5)).VarType(), rtl::varInt64);
  // The stored number is already in ten-thousandths and is taken over unscaled: 12345 means
  // 1.2345.
  EXPECT_EQ(ToVariant(krtBCD, LE<int64_t>(12345)).AsCurrency().value, 12345);
  // Types without a conversion and buffers that are too short assert, unlike bad values, which
  // raise range, cast or conversion errors.
  EXPECT_THROW(ToVariant(krtInterval, LE<double>(0)), rtl::EAssertionFailed);
  EXPECT_THROW(ToVariant(static_cast<TkrFieldType>(40), {0}), rtl::EAssertionFailed);
  EXPECT_THROW(Native(krtInterval, Variant(1), 8), rtl::EAssertionFailed);
  EXPECT_THROW(Native(krtBlob, Variant(1), 8), rtl::EAssertionFailed);
  EXPECT_THROW(Native(krtInt32, Variant(1), 2), rtl::EAssertionFailed);  // buffer too short
}

TEST(NativeValuesTest, DatesAndTimesBothWays) {
  struct Case {
    TkrFieldType type;
    rtl::TDateTime value;
    Bytes native;
  };
  // A date is a day number with 1 January of year 1 as day 1, and a time is milliseconds since
  // midnight: 12:30:45.250 is 43200000 + 1800000 + 45000 + 250 = 45045250. A date-time is the day
  // number times 86400000 plus the milliseconds, so the first millisecond after midnight of day 1
  // gives 86400001.
  const Case cases[] = {
      {krtDate, rtl::EncodeDate(1, 1, 1), LE<int32_t>(1)},
      {krtDate, 0, LE<int32_t>(693594)},
      {krtDate, rtl::EncodeDate(2006, 2, 28), LE<int32_t>(732370)},
      {krtTime, rtl::EncodeTime(12, 30, 45, 250), LE<int32_t>(45045250)},
      {krtTime, rtl::EncodeTime(23, 59, 59, 999), LE<int32_t>(86399999)},
      {krtDateTime, rtl::EncodeDateTime(1, 1, 1, 0, 0, 0, 1), LE<double>(86400001)},
      {krtDateTime, rtl::EncodeDateTime(2006, 2, 28, 12, 30, 45, 250),
       LE<double>(732370.0 * 86400000 + 45045250)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(krFieldTypeName(c.type) + " " + rtl::FloatToStr(c.value));
    EXPECT_EQ(Native(c.type, Variant::FromDateTime(c.value), c.native.size()), c.native);
    EXPECT_EQ(BytesOf(c.type, Variant::FromDateTime(c.value)), c.native);
    Variant back = ToVariant(c.type, c.native);
    EXPECT_EQ(back.VarType(), rtl::varDate);
    // 1e-9 of a day is about 0.09 ms: wide enough for floating-point error, yet too narrow to hide
    // a value that is off by a millisecond.
    EXPECT_NEAR(back.AsDateTime(), c.value, 1e-9);
  }
  // The day number of a date-time is its whole day part: a time never moves it.
  EXPECT_EQ(Native(krtDate, Variant::FromDateTime(0.9999999999), 4), LE<int32_t>(693594));
  // The fraction of a TDateTime counts forward from midnight even when the day is negative, so
  // -1.75 is 18:00 on day -1, which is 693594 - 1. Rounding down would give day -2 and the wrong
  // date.
  EXPECT_EQ(Native(krtDate, Variant::FromDateTime(-1.75), 4), LE<int32_t>(693593));
  // The time-stamp scale is taken to the nearest millisecond on reading.
  EXPECT_EQ(
      rtl::DateTimeToTimeStamp(ToVariant(krtDateTime, LE<double>(86400000.6)).AsDateTime()).Time,
      1);

  const std::string kZero = "Exception: 0 (zero) is not a valid timestamp";
  // An explicit zero is refused for a date-time whether it arrives as an integer, a date, a
  // Boolean or a float. The plain date and time types below accept it, as 693594 and 0.
  EXPECT_EQ(Failure([] { Native(krtDateTime, Variant(0), 8); }), kZero);
  EXPECT_EQ(Failure([] { Native(krtDateTime, Variant::FromDateTime(0), 8); }), kZero);
  EXPECT_EQ(Failure([] { Native(krtDateTime, Variant(false), 8); }), kZero);
  EXPECT_EQ(Failure([] { BytesOf(krtDateTime, Variant(0.0)); }), kZero);
  EXPECT_EQ(Native(krtDate, Variant(0), 4), LE<int32_t>(693594));
  EXPECT_EQ(Native(krtTime, Variant(0), 4), LE<int32_t>(0));
  // Stored bytes that are no time stamp are a damaged value: the engine's 10019, whatever
  // the platform's conversion refused.
  for (double stored : {0.0, -86400000.0, 1e300, std::nan("")}) {
    SCOPED_TRACE(stored);
    try {
      ToVariant(krtDateTime, LE<double>(stored));
      ADD_FAILURE() << "read";
    } catch (const EkrBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), krErrTranslateOutOfBounds);
    }
  }
}

TEST(NativeValuesTest, DateTextForms) {
  rtl::TFormatSettings german;
  german.DateSeparator = '.';
  german.ShortDateFormat = "dd.MM.yyyy";
  // The native form parses text with the format settings ...
  EXPECT_EQ(Native(krtDate, Variant("28.02.2006"), 4, 0, false, 0, 0, german), LE<int32_t>(732370));
  // Without a fraction the milliseconds are zero: 45045250 less the 250 of the earlier case.
  EXPECT_EQ(Native(krtTime, Variant(u"12:30:45"), 4, 0, false, 0, 0, german),
            LE<int32_t>(45045000));
  // The same text is accepted by the byte form below, so the two forms are not interchangeable for
  // text input.
  EXPECT_EQ(Failure([&] { Native(krtDate, Variant("2006-02-28"), 4, 0, false, 0, 0, german); }),
            "EConvertError: '2006-02-28' is not a valid date and time");
  // ... the byte form takes only the SQL literal forms.
  EXPECT_EQ(BytesOf(krtDate, Variant("2006-02-28")), LE<int32_t>(732370));
  // The quotes of the literal may be part of the text, and the fraction after the seconds is kept
  // as milliseconds.
  EXPECT_EQ(BytesOf(krtTime, Variant("'12:30:45.250'")), LE<int32_t>(45045250));
  EXPECT_EQ(BytesOf(krtDateTime, Variant("2006-02-28 00:00:00.001")),
            LE<double>(732370.0 * 86400000 + 1));
  EXPECT_EQ(Failure([] { BytesOf(krtDate, Variant("2/28/2006")); }),
            "Exception: Invalid date format 2/28/2006");
  // The seconds are required.
  EXPECT_EQ(Failure([] { BytesOf(krtTime, Variant("12:30")); }),
            "Exception: Invalid time format 12:30");
  // The text "0" fails as a malformed literal, not with the zero timestamp error that the number 0
  // gets.
  EXPECT_EQ(Failure([] { BytesOf(krtDateTime, Variant("0")); }),
            "Exception: Invalid date/time format 0");
}

TEST(NativeValuesTest, NullStringPaddingTrimmingAndWidth) {
  // Eleven characters into 10 bytes: room for 9 and the terminator.
  EXPECT_EQ(Failure([] { Native(krtNullString, Variant("abcdefghijk"), 10); }),
            "Exception: Source string data is too wide (11) for the target field (9)");
  // With truncation allowed the same text is cut to 9 characters, and the last byte still goes to
  // the terminator.
  EXPECT_EQ(Native(krtNullString, Variant("abcdefghijk"), 10, 0, true),
            (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0}));
  EXPECT_EQ(Native(krtNullString, Variant(u"ab"), 5), (Bytes{'a', 'b', 0, 0, 0}));

  // Fixed-width text: padded on reading, trailing blanks removed on writing.
  Variant padded = ToVariant(krtNullString, {'a', 'b', 0, 'x', 'y', 0}, 5);
  EXPECT_EQ(padded.VarType(), rtl::varOleStr);
  // For text types the decimals argument carries the fixed width. Reading stops at the zero, so
  // 'x' and 'y' are ignored, and "ab" is filled up with blanks to 5 characters.
  EXPECT_EQ(padded.RawWideString(), u"ab   ");
  EXPECT_EQ(Native(krtNullString, Variant("ab   "), 6, 5), (Bytes{'a', 'b', 0, 0, 0, 0}));
  // Width 0 means the field is not of fixed width, so trailing blanks are data and stay.
  EXPECT_EQ(Native(krtNullString, Variant("ab   "), 6, 0), (Bytes{'a', 'b', ' ', ' ', ' ', 0}));
  // The byte form has no field to fill: the result ends with the terminator.
  EXPECT_EQ(BytesOf(krtNullString, Variant("ab   "), 5), (Bytes{'a', 'b', 0}));
  EXPECT_EQ(BytesOf(krtBlobMemo, Variant(u"ab ")), (Bytes{'a', 'b', ' ', 0}));
  // Stored bytes without their terminator read no longer than a write can make them.
  EXPECT_EQ(ToVariant(krtNullString, {'a', 'b', 'c'}).RawWideString(), u"ab");
  EXPECT_EQ(ToVariant(krtBlobMemo, {'a', 'b', 'c'}).RawWideString(), u"abc");  // a memo's text
  EXPECT_EQ(ToVariant(krtNullString, {0, 0}).RawWideString(), u"");

  // Code page 0 reads and writes the system's code page (1252 unless changed).
  EXPECT_EQ(ToVariant(krtNullString, {0xE9, 0x80, 0}).RawWideString(), u"\u00E9\u20AC");
  // 0x80 is the byte that matters: in code page 1252 it is the euro sign, in Latin-1 a control
  // character.
  EXPECT_EQ(Native(krtNullString, Variant(u"\u00E9\u20AC"), 3), (Bytes{0xE9, 0x80, 0}));
  // A byte array is read as 8-bit text.
  uint8_t raw[] = {'h', 'i'};
  EXPECT_EQ(Native(krtNullString, rtl::VarByteArrayCreate(raw, 1), 3), (Bytes{'h', 'i', 0}));
}

TEST(NativeValuesTest, ShortStrings) {
  // The first byte holds the length, the text follows without needing a terminator, and the rest
  // of the buffer is cleared.
  EXPECT_EQ(Native(krtShortString, Variant("abc"), 5), (Bytes{3, 'a', 'b', 'c', 0}));
  EXPECT_EQ(ToVariant(krtShortString, {3, 'a', 'b', 'c', 0}).RawWideString(), u"abc");
  EXPECT_EQ(ToVariant(krtShortString, {9, 'a', 'b'}).RawWideString(), u"ab");  // clamped
  EXPECT_EQ(ToVariant(krtShortString, {1, 'a', 0}, 3).RawWideString(), u"a  ");
  EXPECT_EQ(Failure([] { Native(krtShortString, Variant("abcd"), 4); }),
            "Exception: Source string data is too wide (4) for the target field (3)");
  // Four bytes leave room for the length byte and 3 characters; the length byte must give the cut
  // length, not the original 4.
  EXPECT_EQ(Native(krtShortString, Variant("abcd"), 4, 0, true), (Bytes{3, 'a', 'b', 'c'}));
  // Wide text without fixed width always has to fit.
  EXPECT_EQ(Failure([] { Native(krtShortString, Variant(u"abcd"), 4, 0, true); }),
            "Exception: Source string data is too wide (4) for the target field (3)");
  // The length byte holds at most 255.
  Bytes big = Native(krtShortString, Variant(std::string(300, 'x')), 400, 0, true);
  EXPECT_EQ(big[0], 255);
  // The text fills bytes 1 to 255, so byte 256 is the first one after it and has to be cleared
  // although the source had 300 characters.
  EXPECT_EQ(big[256], 0);
  // A width of 4 marks the field as fixed, so the trailing blanks go and the length byte counts
  // only what is left.
  EXPECT_EQ(BytesOf(krtShortString, Variant("ab  "), 4), (Bytes{2, 'a', 'b'}));
  EXPECT_EQ(Failure([] { BytesOf(krtShortString, Variant(std::string(256, 'x'))); }),
            "Exception: Source string data is too wide (256) for the target field (255)");
}

TEST(NativeValuesTest, TextThroughACodePage) {
  const uint16_t kUtf8 = 65001, k1252 = 1252;
  EXPECT_EQ(Native(krtNullString, Variant(u"\u00E9t\u00E9"), 6, 0, false, kUtf8),
            (Bytes{0xC3, 0xA9, 't', 0xC3, 0xA9, 0}));
  EXPECT_EQ(ToVariant(krtNullString, {0xC3, 0xA9, 0}, 0, kUtf8).RawWideString(), u"\u00E9");
  // In UTF-8 the text takes 2 + 1 + 2 bytes and a terminator, 6 in all. The message gives no
  // source width here, unlike the one for text written without a code page.
  EXPECT_EQ(Failure([] { Native(krtNullString, Variant(u"\u00E9t\u00E9"), 5, 0, false, 65001); }),
            "Exception: Source string data is too wide for the target field (4)");
  // Truncation never splits a character of several bytes.
  EXPECT_EQ(Native(krtNullString, Variant(u"\u00E9t\u00E9"), 5, 0, true, kUtf8),
            (Bytes{0xC3, 0xA9, 't', 0, 0}));
  // With a code page, wide text may be truncated; with code page 0 and no fixed width the same
  // flag does not help, as ShortStrings shows.
  EXPECT_EQ(Native(krtShortString, Variant(u"abc"), 3, 0, true, k1252), (Bytes{2, 'a', 'b'}));
  // The length byte counts encoded bytes, not characters: one accented letter gives 2.
  EXPECT_EQ(BytesOf(krtShortString, Variant(u"\u00E9"), 0, kUtf8), (Bytes{2, 0xC3, 0xA9}));
  // An unknown code page is the engine's operating-system error with the routine named.
  try {
    Native(krtNullString, Variant(u"a"), 4, 0, false, 12345);
    ADD_FAILURE();
  } catch (const EkrBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 11047);
    // The text names the routine and the system call that failed, which tells writing apart from
    // reading in the case below.
    EXPECT_NE(e.ErrorString().find("NullStringToBuffer/WideCharToMultiByte"), std::string::npos);
  }
  try {
    ToVariant(krtNullString, {'a', 0}, 0, 12345);
    ADD_FAILURE();
  } catch (const EkrBaseException& e) {
    EXPECT_NE(e.ErrorString().find("VariantFromNullStringPtr/MultiByteToWideChar/1"),
              std::string::npos);
  }
}

TEST(NativeValuesTest, Characters) {
  Variant e = ToVariant(krtChar, {0xE9}, 0, 1252);
  EXPECT_EQ(e.VarType(), rtl::varOleStr);
  EXPECT_EQ(e.RawWideString(), u"\u00E9");
  // Without a code page the byte comes back as 8-bit text; with one, as above, it is converted to
  // wide text.
  EXPECT_EQ(ToVariant(krtChar, {'x'}).RawString(), "x");
  EXPECT_EQ(Native(krtChar, Variant(u"\u00E9"), 1, 0, false, 1252), Bytes{0xE9});
  // An integer is taken as the character's code, and so 300 below fails the range check instead of
  // the format check.
  EXPECT_EQ(Native(krtChar, Variant(65), 1), Bytes{'A'});
  EXPECT_EQ(Native(krtChar, Variant("z"), 1), Bytes{'z'});
  const std::string kBad =
      "EkrBaseException: KarviDB: Invalid char format (length must be exactly 1) [no error code]";
  EXPECT_EQ(Failure([] { Native(krtChar, Variant("ab"), 1); }), kBad);
  EXPECT_EQ(Failure([] { Native(krtChar, Variant(""), 1); }), kBad);
  // A floating-point value is refused even when it is whole; only an integer counts as a code.
  EXPECT_EQ(Failure([] { Native(krtChar, Variant(1.0), 1); }), kBad);
  // One character, but two bytes in UTF-8, so it cannot be stored in a field of one byte.
  EXPECT_EQ(Failure([] { Native(krtChar, Variant(u"\u00E9"), 1, 0, false, 65001); }), kBad);
  EXPECT_EQ(Failure([] { Native(krtChar, Variant(300), 1); }),
            "Exception: Value out of range for the target column type: 300");

  EXPECT_EQ(Native(krtWideChar, Variant(u"\u20AC"), 2), LE<char16_t>(0x20AC));
  EXPECT_EQ(ToVariant(krtWideChar, LE<char16_t>(0x20AC)).RawWideString(), u"\u20AC");
  // The wide type raises a plain Exception, without the engine's prefix and error code suffix that
  // kBad has.
  EXPECT_EQ(Failure([] { Native(krtWideChar, Variant(u"ab"), 2); }),
            "Exception: Invalid char format (length must be exactly 1)");
  EXPECT_EQ(BytesOf(krtWideChar, Variant("a")), LE<char16_t>('a'));
}

TEST(NativeValuesTest, WideStrings) {
  EXPECT_EQ(Native(krtWideString, Variant(u"ab"), 6), (Bytes{'a', 0, 'b', 0, 0, 0}));
  // Both widths in the message are bytes: three characters take 6, and 6 bytes less a two-byte
  // terminator leave 4.
  EXPECT_EQ(Failure([] { Native(krtWideString, Variant(u"abc"), 6); }),
            "Exception: Source string data is too wide (6) for the target field (4)");
  EXPECT_EQ(Native(krtWideString, Variant(u"abc"), 6, 0, true), (Bytes{'a', 0, 'b', 0, 0, 0}));
  // The blanks are removed before the width is checked; with them the text would need 10 bytes.
  EXPECT_EQ(Native(krtWideString, Variant(u"ab  "), 6, 4), (Bytes{'a', 0, 'b', 0, 0, 0}));
  // The fixed width counts characters, not bytes: "a" is padded to three characters, and 'z'
  // behind the terminator is ignored.
  EXPECT_EQ(ToVariant(krtWideString, {'a', 0, 0, 0, 'z', 0}, 3).RawWideString(), u"a  ");
  EXPECT_EQ(ToVariant(krtBlobWideMemo, {'a', 0, 'b', 0}).RawWideString(), u"ab");
  // A wide string keeps its last character for the terminator even if none is stored, whereas the
  // memo above is read to its end.
  EXPECT_EQ(ToVariant(krtWideString, {'a', 0, 'b', 0, 'c', 0}).RawWideString(), u"ab");
  EXPECT_EQ(BytesOf(krtWideString, Variant("ab ")), (Bytes{'a', 0, 'b', 0, ' ', 0, 0, 0}));
  EXPECT_EQ(BytesOf(krtWideString, Variant("ab "), 3), (Bytes{'a', 0, 'b', 0, 0, 0}));
}

TEST(NativeValuesTest, GuidsAndByteArrays) {
  const char* kText = "{F6E104CC-017F-458F-8398-4721FAE6D45F}";
  Bytes g = Native(krtGuid, Variant(kText), 16);
  // The first group F6E104CC is a 32-bit number, so its low byte comes first. The last eight bytes
  // are stored in the order of the text, which is why byte 8 is 0x83.
  EXPECT_EQ(g[0], 0xCC);  // D1 little-endian
  EXPECT_EQ(g[8], 0x83);
  EXPECT_EQ(ToVariant(krtGuid, g).AsString(), kText);
  // Hexadecimal digits are accepted in either case, but the braces are required, as the failure
  // below shows.
  EXPECT_EQ(BytesOf(krtGuid, Variant(u"{f6e104cc-017f-458f-8398-4721fae6d45f}")), g);
  // Fifteen bytes are one short of a GUID and read as Empty instead of raising.
  EXPECT_TRUE(ToVariant(krtGuid, Bytes(15)).IsEmpty());
  EXPECT_EQ(Failure([] { Native(krtGuid, Variant("F6E104CC-017F-458F-8398-4721FAE6D45F"), 16); }),
            "EConvertError: 'F6E104CC-017F-458F-8398-4721FAE6D45F' is not a valid GUID value");

  uint8_t raw[] = {1, 2, 3};
  Variant arr = rtl::VarByteArrayCreate(raw, 0);
  EXPECT_EQ(Native(krtByteArray, arr, 4), (Bytes{1, 2, 3, 0}));
  // A value of the wrong kind clears the field without an error, so a caller gets no sign that the
  // text was dropped.
  EXPECT_EQ(Native(krtByteArray, Variant("abc"), 2), (Bytes{0, 0}));  // not a byte array
  EXPECT_EQ(Failure([&] { Native(krtByteArray, arr, 2); }),
            "Exception: Source string data is too wide (3) for the target field (2)");
  EXPECT_EQ(Native(krtByteArray, arr, 2, 0, true), (Bytes{1, 2}));
  // An empty byte array (as an empty field reads back) clears the field.
  EXPECT_EQ(Native(krtByteArray, ToVariant(krtByteArray, {}), 2), (Bytes{0, 0}));
  EXPECT_EQ(BytesOf(krtByteArray, arr), (Bytes{1, 2, 3}));
  EXPECT_EQ(BytesOf(krtByteArray, Variant(5)), Bytes{});
  // For a blob the byte form yields nothing even from a byte array, and for BlobGraphic it
  // asserts.
  EXPECT_EQ(BytesOf(krtBlob, arr), Bytes{});
  EXPECT_THROW(BytesOf(krtBlobGraphic, arr), rtl::EAssertionFailed);

  Variant back = ToVariant(krtBlob, {9, 8});
  // Arrays read back are numbered from 1, so two bytes have the bounds 1 and 2.
  EXPECT_EQ(rtl::VarArrayLowBound(back, 1), 1);
  EXPECT_EQ(rtl::VarArrayHighBound(back, 1), 2);
  // Every element counts, whatever the bounds.
  std::string text;
  krVarArrayToString(arr, text);
  EXPECT_EQ(text, "\x01\x02\x03");
  krVarArrayToString(rtl::VarByteArrayCreate(raw, 5), text);
  EXPECT_EQ(text.size(), 3u);
}

TEST(NativeValuesTest, DecimalFields) {
  // For decimal types units is the precision and decimals the scale. The image begins with the
  // precision 5, then the 2 decimals with the sign in the top bit (0x82), then the digits 012.50
  // packed two to a byte: 01, 25, 0.
  Bytes image = Native(krtFmtBCD, Variant(-12.5), 5, 2, false, 0, 5);
  EXPECT_EQ(image, (Bytes{5, 0x82, 0x01, 0x25, 0x00}));
  Variant v = ToVariant(krtFmtBCD, image);
  EXPECT_TRUE(rtl::VarIsFMTBcd(v));
  EXPECT_EQ(Native(krtFmtBCD, v, 5, 2, false, 0, 5), image);
  EXPECT_EQ(BytesOf(krtFmtBCD, Variant(-12.5), 2, 0, 5), image);
  EXPECT_EQ(krBcdToStr(v.AsBcd()), "-12.5");
  // Five digits with 2 decimals leave 3 before the point, and 1234.5 needs 4.
  EXPECT_THROW(Native(krtFmtBCD, Variant(1234.5), 5, 2, false, 0, 5), EkrBcdOverflow);

  EXPECT_EQ(Native(krtBCD, Variant(12.345), 8, 2, false, 0, 6), LE<int64_t>(123400));
  EXPECT_EQ(BytesOf(krtBCD, Variant(12.5), 2, 0, 6), LE<int64_t>(125000));
  // Precision 4 with 2 decimals ends at 99.99, so 100 overflows although the 8 bytes could hold
  // it.
  EXPECT_THROW(Native(krtBCD, Variant(100), 8, 2, false, 0, 4), EkrBcdOverflow);
  EXPECT_EQ(ToVariant(krtCurrency, LE<int64_t>(-5)).AsCurrency().value, -5);
  // A currency field keeps four decimals and rounds the rest: 1.23456 becomes 1.2346, stored as
  // 12346.
  EXPECT_EQ(Native(krtCurrency, Variant(1.23456), 8), LE<int64_t>(12346));
}

}  // namespace
