// The conversions of CAST as a matrix of value kind by target type, with the range, invalid
// cast and truncation messages; and the texts of the other special forms.
#include <gtest/gtest.h>

#include <string>

#include "engine/sql/expressions/krsqlSpecialValues.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace {

using namespace kr;
using rtl::Variant;
using sqltest::MessageOf;

// This text starts with a space because it is joined straight after "Invalid cast". The range and
// conversion messages below do not contain it.
constexpr const char* kPos = " at line 1, pos 8";
// A fixed day handed in as today, so that the DATETIME result for a bare time of day can be
// compared exactly, whatever day the test runs.
const rtl::TDateTime kToday = rtl::EncodeDate(2024, 5, 6);

// The declared type defaults to krtInt32 even where the variant holds something else. Cases where
// it decides the outcome pass it: 0.5 declared krtDouble becomes ".5", declared krtBCD "0.5". For
// DECIMAL, units and decimals are precision and scale; for character targets they are the length
// and a padding flag.
Variant Cast(const Variant& v, TkrFieldType type, int32_t units = 0, int32_t decimals = 0,
             TkrFieldType argType = krtInt32) {
  Variant r;
  krSqlCastValue(v, argType, {type, units, decimals}, kPos, kToday, r);
  return r;
}

// A cast that unexpectedly succeeds still fails the comparison, because the returned text is then
// no error message.
std::string CastError(const Variant& v, TkrFieldType type, int32_t units = 0, int32_t decimals = 0,
                      TkrFieldType argType = krtInt32) {
  return MessageOf([&] { Cast(v, type, units, decimals, argType); });
}

// What a cast gives, as "kind:text".
std::string Show(const Variant& v) {
  // The kind is part of the text so that a right value in the wrong variant kind fails too:
  // krtWord32 has to give "Double:4294967295", not an Int64 of the same value.
  return rtl::VarTypeAsText(v.VarType()) + ":" + rtl::VarToStr(v);
}

// Must stay above kTruncation, which copies it: strings at namespace scope are constructed in the
// order of their definitions.
const std::string kInvalid = std::string("Exception: Error in statement: Invalid cast") + kPos;
const std::string kTruncation = kInvalid + " string data truncation";

// Fractions are cut toward zero, not rounded: 2.9 gives 2, -2.9 gives -2, and -29000
// ten-thousandths, which is -2.9, gives -2. Text gets no such cut, so "1.5" is a conversion error.
// Ranges are tried next to their limits, such as 4294967295 and 4294967296 for the unsigned 32-bit
// types.
TEST(SqlLiteralCastTest, IntegerTargetsAndTheirRanges) {
  struct Case {
    Variant value;
    TkrFieldType type;
    std::string expect;  // "kind:text" or the message
  } cases[] = {
      {Variant(int32_t{255}), krtByte, "Byte:255"},
      {Variant(int32_t{300}), krtByte,
       "Exception: Range error while casting: byte value out of range:300"},
      {Variant(int32_t{-1}), krtWord16,
       "Exception: Range error while casting: word value out of range:-1"},
      {Variant(int32_t{65535}), krtWord16, "Word:65535"},
      {Variant(int64_t{4294967295LL}), krtWord32, "Double:4294967295"},
      {Variant(int64_t{4294967296LL}), krtAutoInc,
       "Exception: Range error while casting: dword value out of range:4294967296"},
      {Variant(int32_t{-129}), krtInt8,
       "Exception: Range error while casting: shortint value out of range:-129"},
      {Variant(int32_t{40000}), krtInt16,
       "Exception: Range error while casting: smallint value out of range:40000"},
      {Variant(int64_t{2147483648LL}), krtInt32,
       "Exception: Range error while casting: integer value out of range:2147483648"},
      {Variant(2.9), krtInt32, "Integer:2"},
      {Variant(-2.9), krtInt32, "Integer:-2"},
      {Variant(rtl::Currency::FromScaled(-29000)), krtInt16, "Smallint:-2"},
      {Variant::FromDateTime(45000.75), krtInt64, "Int64:45000"},
      {Variant("12"), krtInt32, "Integer:12"},
      {Variant(u"-12"), krtInt64, "Int64:-12"},
      {Variant(true), krtInt32, "Integer:1"},
      {Variant(false), krtByte, "Byte:0"},
      {Variant("1.5"), krtInt32, "EConvertError: '1.5' is not a valid integer value"},
      // A double beyond 64 bits is the platform's overflow, not an undefined conversion.
      {Variant(1e300), krtInt64,
       "EVariantOverflowError: Overflow while converting variant of type (Double) into type "
       "(Int64)"},
      {rtl::VarByteArrayCreate(rtl::TBytes{1}, 1), krtInt32, kInvalid},
  };
  // Values and failures end up in the same string, so one table holds both, and a row that should
  // have failed shows the value it gave instead.
  for (const Case& c : cases) {
    std::string got;
    try {
      got = Show(Cast(c.value, c.type));
    } catch (const rtl::Exception& e) {
      // The class name is compared as well, which keeps EConvertError and EVariantOverflowError
      // apart from the plain Exception of the range checks.
      got = e.ClassName() + ": " + e.Message();
    }
    EXPECT_EQ(got, c.expect) << Show(c.value) << " -> " << int(c.type);
  }
}

TEST(SqlLiteralCastTest, NumericTargetsAndDecimals) {
  EXPECT_EQ(Show(Cast(Variant(int32_t{7}), krtDouble)), "Double:7");
  // The value passes through a 32-bit float, so the expected side has to be 0.1f widened to
  // double; the double 0.1 is a different number.
  EXPECT_EQ(Cast(Variant(0.1), krtSingle).AsDouble(), static_cast<double>(0.1f));
  EXPECT_EQ(Show(Cast(Variant("2.5"), krtExtended)), "Double:2.5");
  EXPECT_EQ(Show(Cast(Variant(true), krtDouble)), "Double:1");
  EXPECT_EQ(CastError(Variant("x"), krtDouble),
            "EConvertError: 'x' is not a valid floating point value");

  // DECIMAL(5,2): the scale cuts the fraction, the integer digits must fit.
  EXPECT_EQ(Cast(Variant(1.2), krtBCD, 5, 2).AsCurrency(), rtl::Currency::FromScaled(12000));
  // FromScaled counts ten-thousandths. A scale of 2 cuts 1.239 to 1.23, which is 12300; rounding
  // would give 12400.
  EXPECT_EQ(Cast(Variant(1.239), krtBCD, 5, 2).AsCurrency(), rtl::Currency::FromScaled(12300));
  // The largest value of DECIMAL(5,2): three integer digits and two decimals.
  EXPECT_EQ(Cast(Variant(999.99), krtBCD, 5, 2).AsCurrency(), rtl::Currency::FromScaled(9999900));
  // Precision 5 less scale 2 leaves three integer digits, and 123456 needs six. Only the class
  // name is searched for, so the wording of the message is free.
  EXPECT_NE(CastError(Variant(int32_t{123456}), krtBCD, 5, 2).find("EkrBcdOverflow"),
            std::string::npos);
  EXPECT_EQ(CastError(Variant(1.0), krtBCD, 2, 2),
            "Exception: DECIMAL precision must be greater than scale");
  // MONEY: precision 16, scale 4; rounded to the nearest ten-thousandth.
  EXPECT_EQ(Cast(Variant(0.00016), krtCurrency, 16, 4).AsCurrency(), rtl::Currency::FromScaled(2));
  // -0.00014 is -1.4 ten-thousandths and rounds to -1, as 1.6 rounded to 2 above. DECIMAL(5,2)
  // would have cut instead.
  EXPECT_EQ(Cast(Variant(-0.00014), krtCurrency, 16, 4).AsCurrency(),
            rtl::Currency::FromScaled(-1));
  EXPECT_EQ(Show(Cast(Variant(int32_t{3}), krtFmtBCD, 10, 0)), "Currency:3");
  EXPECT_EQ(CastError(rtl::VarByteArrayCreate(rtl::TBytes{1}, 1), krtDouble), kInvalid);
}

// A number is true when it is not zero, and it is not cut to an integer first, so 0.5 is true.
// Text has to spell the truth value, with "True" accepted in mixed case; "yes" and a date are
// refused.
TEST(SqlLiteralCastTest, BooleanTarget) {
  EXPECT_EQ(Show(Cast(Variant(int32_t{0}), krtBoolean)), "Boolean:False");
  EXPECT_EQ(Show(Cast(Variant(0.5), krtBoolean)), "Boolean:True");
  EXPECT_EQ(Show(Cast(Variant("false"), krtBoolean)), "Boolean:False");
  EXPECT_EQ(Show(Cast(Variant(u"True"), krtBoolean)), "Boolean:True");
  EXPECT_EQ(CastError(Variant("yes"), krtBoolean), kInvalid);
  EXPECT_EQ(CastError(Variant::FromDateTime(1), krtBoolean), kInvalid);
}

TEST(SqlLiteralCastTest, DateAndTimeTargets) {
  const double day = rtl::EncodeDate(2024, 2, 29);
  // A date value counts days, with the time of day as the fraction, so adding 0.5 means noon.
  const double noon = day + 0.5;
  // Text cast to DATE gives a plain Double, while the integer below gives varDate. Code that reads
  // a DATE result cannot rely on one variant kind.
  EXPECT_EQ(Show(Cast(Variant("2024-02-29"), krtDate)), "Double:" + rtl::FloatToStr(day));
  EXPECT_EQ(CastError(Variant("2024-02-30"), krtDate),
            "Exception: Error in statement: Cast error: The string \"2024-02-30\" does not "
            "represent a valid SQL date");
  EXPECT_EQ(Cast(Variant(int32_t{45000}), krtDate).VarType(), rtl::varDate);
  // The time of day is dropped, for a plain double and for a date variant alike.
  EXPECT_EQ(Cast(Variant(noon), krtDate).AsDouble(), day);
  EXPECT_EQ(Cast(Variant::FromDateTime(noon), krtDate).AsDouble(), day);
  // A Double is accepted as a day number, but a Single, a Currency and a Boolean are not.
  for (const Variant& v : {Variant(1.5f), Variant(rtl::Currency::FromScaled(1)), Variant(true)})
    EXPECT_EQ(CastError(v, krtDate), kInvalid);

  EXPECT_EQ(Cast(Variant::FromDateTime(noon), krtTime).AsDouble(), 0.5);
  EXPECT_EQ(Cast(Variant("12:00:00"), krtTime).AsDouble(), 0.5);
  // The seconds are required in a time text.
  EXPECT_EQ(CastError(Variant("12:00"), krtTime),
            "Exception: Error in statement: Cast error: The string \"12:00\" does not represent "
            "a valid SQL time");
  EXPECT_EQ(CastError(Variant(int32_t{1}), krtTime), kInvalid);

  // A time of day without date gets today's date.
  EXPECT_EQ(Cast(Variant::FromDateTime(0.25), krtDateTime).AsDouble(), kToday + 0.25);
  // This value has a day part of its own, so kToday is not added.
  EXPECT_EQ(Cast(Variant::FromDateTime(noon), krtDateTime).AsDouble(), noon);
  EXPECT_EQ(Cast(Variant(int32_t{2}), krtDateTime).VarType(), rtl::varDate);
  EXPECT_EQ(Cast(Variant("2024-02-29 12:00:00"), krtDateTime).AsDouble(), noon);
  // A timestamp text needs its time part; a date alone is not completed with midnight.
  EXPECT_EQ(CastError(Variant("2024-02-29"), krtDateTime),
            "Exception: Error in statement: Cast error: The string \"2024-02-29\" does not "
            "represent a valid SQL timestamp");
  EXPECT_EQ(CastError(Variant(1.5f), krtDateTime), kInvalid);
}

TEST(SqlLiteralCastTest, OtherTargets) {
  const Variant bytes = rtl::VarByteArrayCreate(rtl::TBytes{1, 2}, 1);
  EXPECT_EQ(rtl::VarByteArrayToBytes(Cast(bytes, krtBlob, 0, 0, krtBlob)), (rtl::TBytes{1, 2}));
  EXPECT_EQ(CastError(bytes, krtBlobGraphic, 0, 0, krtByteArray), kInvalid);
  // A wide string passes to GUID unchanged and without a check of its format, while the 8-bit
  // string in the next case is refused.
  EXPECT_EQ(Show(Cast(Variant(u"not checked"), krtGuid)), "OleStr:not checked");
  EXPECT_EQ(CastError(Variant("ansi"), krtGuid), kInvalid);
  EXPECT_EQ(CastError(Variant(int32_t{1}), krtInterval), kInvalid);
  EXPECT_EQ(CastError(bytes, krtByteArray), kInvalid);
}

TEST(SqlLiteralCastTest, CharacterTargets) {
  struct Case {
    Variant value;
    // For character targets, units is the length and decimals 1 asks for padding: "ab" with 5 and
    // 1 becomes "ab" and three spaces, with 5 and 0 it stays "ab". Text that is too long is cut
    // silently, "abcdef" to "abc", but a number, truth value or date that does not fit raises the
    // truncation error. 0.125 prints as ".125", so 3 fails and 4 is enough.
    int32_t units, decimals;
    TkrFieldType argType;
    std::string expect;  // the text, or the message
  } cases[] = {
      {Variant(int32_t{12345}), 3, 0, krtInt32, kTruncation},
      {Variant(int32_t{-12}), 3, 0, krtInt32, "-12"},
      {Variant("abcdef"), 3, 0, krtNullString, "abc"},
      {Variant(u"ab"), 5, 1, krtNullString, "ab   "},
      {Variant(u"ab"), 5, 0, krtNullString, "ab"},
      {Variant(true), 10, 0, krtBoolean, "TRUE"},
      {Variant(true), 3, 0, krtBoolean, kTruncation},
      {Variant(0.5), 10, 0, krtDouble, ".5"},
      // Only the zero before the point goes: the sign stays, zero stays "0".
      {Variant(-0.5), 10, 0, krtDouble, "-.5"},
      {Variant(0.0), 10, 0, krtDouble, "0"},
      {Variant(1e-6), 10, 0, krtDouble, "1E-6"},
      {Variant(-1e-6), 10, 0, krtDouble, "-1E-6"},
      {Variant(rtl::Currency::FromScaled(-2500)), 10, 0, krtCurrency, "-.25"},
      {Variant(1.5), 10, 0, krtDouble, "1.5"},
      {Variant(-1.5), 10, 0, krtDouble, "-1.5"},
      // The truncation error holds for every number alike.
      {Variant(0.125), 3, 0, krtDouble, kTruncation},
      {Variant(0.125), 4, 0, krtDouble, ".125"},
      {Variant(1.25), 3, 0, krtDouble, kTruncation},
      {Variant(0.5), 10, 0, krtBCD, "0.5"},
      {Variant::FromDateTime(rtl::EncodeDate(2024, 1, 2)), 20, 0, krtDate, "DATE'2024-01-02'"},
      {Variant::FromDateTime(0.75), 20, 0, krtTime, "TIME'18:00:00'"},
      {Variant::FromDateTime(rtl::EncodeDate(2024, 1, 2) + 0.75), 30, 0, krtDateTime,
       "TIMESTAMP'2024-01-02 18:00:00'"},
      {Variant::FromDateTime(rtl::EncodeDate(2024, 1, 2)), 10, 0, krtDate, kTruncation},
      // A size of 0 (a large text type) sets no limit.
      {Variant(int64_t{1234567890123LL}), 0, 0, krtInt64, "1234567890123"},
      {rtl::VarByteArrayCreate(rtl::TBytes{1}, 1), 10, 0, krtByteArray, kInvalid},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      Variant r = Cast(c.value, krtNullString, c.units, c.decimals, c.argType);
      // The result is a wide string whatever the source was, an 8-bit string included.
      EXPECT_EQ(r.VarType(), rtl::varOleStr);
      got = rtl::VarToStr(r);
    } catch (const rtl::Exception& e) {
      got = e.ClassName() + ": " + e.Message();
    }
    EXPECT_EQ(got, c.expect) << Show(c.value) << " (" << c.units << ")";
  }
  // Decimals is 1 here, yet the number 7 stays one character long: the padding seen for "ab" in
  // the table is not applied to it.
  for (TkrFieldType t :
       {krtChar, krtWideChar, krtBlobMemo, krtShortString, krtWideString, krtBlobWideMemo})
    EXPECT_EQ(rtl::VarToStr(Cast(Variant(int32_t{7}), t, 5, 1)), "7") << int(t);
}

// ---- The other forms ---------------------------------------------------------------------

TEST(SqlLiteralCastTest, SearchRoutines) {
  // Positions count from 1 and 0 means not found, so an empty search text, found at the start,
  // gives 1.
  EXPECT_EQ(krSqlWidePos(u"", u"abc"), 1);
  EXPECT_EQ(krSqlWidePos(u"x", u"abc"), 0);
  EXPECT_EQ(krSqlWidePos(u"b", u"abc"), 2);
  EXPECT_EQ(krSqlWidePos(u"abcd", u"abc"), 0);
  EXPECT_EQ(krSqlWideCharPos(u'c', u"abc"), 3);
  EXPECT_EQ(krSqlWideCharPos(u'z', u"abc"), 0);

  // In this text "ab" starts at offsets 2 and 5, which the searches below rely on.
  const std::u16string subject = u"xxabcab";
  // The result is the offset just past the match, 2 + 2 = 4, so it can serve directly as the start
  // of the next search; -1 means not found.
  EXPECT_EQ(krSqlFindSegmentExact(u"ab", 2, subject.data(), 0, 7), 4);
  EXPECT_EQ(krSqlFindSegmentExact(u"ab", 2, subject.data(), 4, 7), 7);
  EXPECT_EQ(krSqlFindSegmentExact(u"ba", 2, subject.data(), 0, 7), -1);
  // The second text is a mask: where it has "_", any character matches, and the "?" at that place
  // is not compared. "abc" at offset 2 ends at 5.
  EXPECT_EQ(krSqlFindSegment(u"a?c", u"a_c", 3, subject.data(), 0, 7), 5);
  // The last argument is the number of characters left, not an end offset as in the searches. One
  // character cannot hold "ab", so the answer is false.
  EXPECT_FALSE(krSqlMatchSegmentExact(u"ab", 2, subject.data(), 6, 1));
  EXPECT_TRUE(krSqlMatchSegment(u"?b", u"_b", 2, subject.data(), 5, 2));
  // A search demands that the segment fits its range. Three characters in the range 5 to 7 trip
  // the assertion, where the match functions just answer false.
  EXPECT_NE(MessageOf([&] {
              krSqlFindSegmentExact(u"abc", 3, subject.data(), 5, 7);
            }).find("EAssertionFailed"),
            std::string::npos);
}

TEST(SqlLiteralCastTest, SubstringTrimAndExtract) {
  struct Sub {
    int64_t start, length;
    // Tells a missing FOR from a length of 0; when it is false, the length is ignored.
    bool hasLength;
    // A start below 1 counts as 1 without shortening the length, so 0 for 2 gives "ab". A negative
    // length gives an empty text. With INT64_MAX, start plus length does not fit 64 bits, so the
    // end must not be computed by a plain addition.
    const char16_t* expect;
  } subs[] = {{3, 0, false, u"cdef"}, {2, 3, true, u"bcd"},
              {0, 2, true, u"ab"},    {5, 0, false, u"ef"},
              {7, 1, true, u""},      {2, -1, true, u""},
              {-5, 2, true, u"ab"},   {1, INT64_MAX, true, u"abcdef"}};
  for (const Sub& s : subs)
    EXPECT_EQ(krSqlSubString(u"abcdef", s.start, s.length, s.hasLength), s.expect) << s.start;

  EXPECT_EQ(krSqlTrimText(u"  a  ", u' ', tkBoth), u"a");
  EXPECT_EQ(krSqlTrimText(u"xxaxx", u'x', tkLeading), u"axx");
  EXPECT_EQ(krSqlTrimText(u"a  ", u' ', tkTrailing), u"a");
  // When every character is trimmed, the scans from both ends meet and must leave an empty text.
  EXPECT_EQ(krSqlTrimText(u"xxxx", u'x', tkBoth), u"");

  Variant v;
  // The 250 milliseconds are there to show that field 6 returns seconds with their fraction, 5.25
  // as a Double, while fields 2 and 4 return whole Words.
  const double stamp = rtl::EncodeDateTime(2024, 1, 2, 3, 4, 5, 250);
  krSqlExtractField(stamp, 6, v);
  EXPECT_EQ(v.AsDouble(), 5.25);
  krSqlExtractField(stamp, 2, v);
  EXPECT_EQ(Show(v), "Word:1");
  krSqlExtractField(stamp, 4, v);
  EXPECT_EQ(Show(v), "Word:3");

  // Each byte is read as one character.
  EXPECT_EQ(krSqlOperandText(rtl::VarByteArrayCreate(rtl::TBytes{'h', 'i'}, 1)), u"hi");
}

}  // namespace
