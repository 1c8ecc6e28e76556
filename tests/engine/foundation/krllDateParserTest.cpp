/*
 * Exercises the reading of SQL date, time and timestamp text, from single digits up to variants.
 * The format checks are tested first, then the conversions of text in those formats, and last the
 * variant entry points with the exceptions they raise. The tests share no state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "engine/foundation/krllDateParser.h"
#include "platform/rtl/DateUtils.h"

namespace {

using namespace kr;

TEST(DateParserTest, ParseDigitsSkipsOtherCharacters) {
  // Positions count from 1. A character that is not a digit is passed over without shifting the
  // value, so "1x" gives 1 and not 10.
  EXPECT_EQ(krParseDigits("2006-02-28", 1, 4), 2006);
  EXPECT_EQ(krParseDigits("1x", 1, 2), 1);
  EXPECT_EQ(krParseDigits("x1", 1, 2), 1);
  EXPECT_EQ(krParseDigits("0x", 1, 2), 0);
  EXPECT_EQ(krParseDigits("12", 2, 5), 2);  // beyond the end reads nothing
  EXPECT_EQ(krParseDigits("12", 0, 2), 1);
}

TEST(DateParserTest, FormTests) {
  struct Case {
    const char* text;
    bool date, time, stamp;
  };
  // At most one form holds per row. Milliseconds need three digits, so ".250" passes and ".25"
  // does not, and a timestamp needs a space where "T" is refused.
  const Case cases[] = {
      {"2006-02-28", true, false, false},
      {"'2006-02-28'", true, false, false},
      {"2006-02-29", false, false, false},
      {"2004-02-29", true, false, false},
      {"0000-01-01", false, false, false},
      {"2006-0x-28", false, false, false},  // month 0
      {"2006-x1-28", true, false, false},   // month 1
      {"2006/02/28", false, false, false},
      {"'", false, false, false},
      {"", false, false, false},
      {"12:30:45", false, true, false},
      {"12:30:45.250", false, true, false},
      {"12:30:45,250", false, true, false},
      {"12:30:45.25", false, false, false},
      {"24:00:00", false, false, false},
      {"12:60:00", false, false, false},
      {"2006-02-28 12:30:45", false, false, true},
      {"'2006-02-28 12:30:45.999'", false, false, true},
      {"2006-02-28T12:30:45", false, false, false},
      {"2006-02-29 12:30:45", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(krIsSqlDate(c.text), c.date);
    EXPECT_EQ(krIsSqlTime(c.text), c.time);
    EXPECT_EQ(krIsSqlTimestamp(c.text), c.stamp);
  }
}

TEST(DateParserTest, Conversions) {
  EXPECT_EQ(krSqlDateToDate("'2006-02-28'"), rtl::EncodeDate(2006, 2, 28));
  EXPECT_EQ(krSqlTimeToTime("12:30:45.250"), rtl::EncodeTime(12, 30, 45, 250));
  EXPECT_EQ(krSqlTimeToTime("12:30:45,250"), rtl::EncodeTime(12, 30, 45, 0));
  EXPECT_EQ(krSqlTimestampToDateTime("2006-02-28 12:30:45.250"),
            rtl::EncodeDateTime(2006, 2, 28, 12, 30, 45, 250));
  EXPECT_THROW(krSqlDateToDate("2006-02-29"), rtl::EConvertError);

  // Before 1899-12-30 the time must not move the date (adding it would give 1800-01-02).
  uint16_t y, m, d, h, n, s, ms;
  // The whole part of a TDateTime is the day and the size of its fraction is the time. 1800-01-01
  // is day -36522, so 06:00 has to give -36522.25; adding 0.25 would give -36521.75, which reads
  // as the next day.
  rtl::DecodeDateTime(krSqlTimestampToDateTime("1800-01-01 06:00:00"), y, m, d, h, n, s, ms);
  EXPECT_EQ(y, 1800);
  EXPECT_EQ(m, 1);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(h, 6);
  EXPECT_EQ(rtl::DateTimeToTimeStamp(krSqlTimestampToDateTime("1800-01-01 06:00:00")).Time,
            6 * 3600000);
}

TEST(DateParserTest, VariantsAndTheirErrors) {
  EXPECT_EQ(krVariantToDate(rtl::Variant("2006-02-28")), rtl::EncodeDate(2006, 2, 28));
  EXPECT_EQ(krVariantToTime(rtl::Variant(u"12:30:45")), rtl::EncodeTime(12, 30, 45, 0));
  EXPECT_EQ(krVariantToDateTime(rtl::Variant("2006-02-28 00:00:01")),
            rtl::EncodeDateTime(2006, 2, 28, 0, 0, 1, 0));
  struct Case {
    rtl::TDateTime (*fn)(const rtl::Variant&);
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {krVariantToDate, "28.02.2006", "Invalid date format 28.02.2006"},
      {krVariantToTime, "12.30", "Invalid time format 12.30"},
      {krVariantToDateTime, "2006-02-28T12:30:45", "Invalid date/time format 2006-02-28T12:30:45"},
  };
  for (const Case& c : cases) {
    try {
      c.fn(rtl::Variant(c.text));
      ADD_FAILURE() << c.text;
    } catch (const rtl::Exception& e) {
      // The handler also catches descendants, so the class name is compared to prove that plain
      // Exception was raised.
      EXPECT_EQ(e.ClassName(), "Exception");
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // A null variant ends in the cast error, not in an "Invalid date format" message.
  EXPECT_THROW(krVariantToDate(rtl::Null()), rtl::EVariantTypeCastError);
}

}  // namespace
