/*
 * Checks the conversions between a TDateTime, which counts days from 1899-12-30 and keeps the time
 * of day in the fraction, and calendar parts, time stamps, milliseconds and text. Several tables
 * run each row through a conversion and its inverse, so one row pins both directions. Functions
 * that need the present moment ask Clock(), which a TClockOverride replaces until its scope ends;
 * the parsing test depends on this because missing and two-digit years are completed from the
 * current one. Refusals are checked through the Try functions and through ErrorText, which
 * captures the message of the raising ones.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/rtl/DateUtils.h"

namespace {

using namespace rtl;

// Returns the message of the EConvertError that f raises. If f returns normally, the marker text
// comes back and the comparison fails with a readable value; an exception of another type passes
// through to the test.
template <class F>
std::string ErrorText(F&& f) {
  try {
    f();
  } catch (const EConvertError& e) {
    return e.Message();
  }
  return "(no EConvertError)";
}

struct DayCase {
  int y, m, d;
  TDateTime dt;
  int dow;  // 1 = Sunday
};

TEST(DateUtils, DayNumbersBothWays) {
  // dt is the day count from 1899-12-30, so 1899-12-29 is -1 and 1900-01-01 is 2. 1900-03-01 is 2
  // + 31 + 28 = 61, because 1900 is not a leap year.
  const DayCase cases[] = {
      {1, 1, 1, -693593, 2},    {100, 1, 1, MinDateTime, 6},    {1600, 2, 29, -109512, 3},
      {1899, 12, 29, -1, 6},    {1899, 12, 30, 0, 7},           {1900, 1, 1, 2, 2},
      {1900, 3, 1, 61, 5},      {1970, 1, 1, UnixDateDelta, 5}, {2000, 2, 29, 36585, 3},
      {2000, 12, 31, 36891, 1}, {9999, 12, 31, 2958465, 6},
  };
  for (const DayCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
    EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.dt);
    TTimeStamp ts = DateTimeToTimeStamp(c.dt);
    EXPECT_EQ(ts.Date, static_cast<int32_t>(c.dt) + DateDelta);
    EXPECT_EQ(ts.Time, 0);
    uint16_t y, m, d, dow;
    // The result tells whether the year is a leap year, not whether decoding worked. Failure shows
    // in the parts, which all come back as 0.
    EXPECT_EQ(DecodeDateFully(c.dt, y, m, d, dow), IsLeapYear(c.y));
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
    EXPECT_EQ(dow, c.dow);
    EXPECT_EQ(DayOfWeek(c.dt), c.dow);
  }
  // 0001-01-01 is time-stamp day 1; before it nothing decodes.
  EXPECT_EQ(DateTimeToTimeStamp(EncodeDate(1, 1, 1)).Date, 1);
  // Starting from 1 makes the zero sum below prove that the call cleared the parts; they are
  // unsigned, so the sum is 0 only if each one is.
  uint16_t y = 1, m = 1, d = 1, dow = 1;
  EXPECT_FALSE(DecodeDateFully(-693594, y, m, d, dow));
  EXPECT_EQ(y + m + d + dow, 0);
}

TEST(DateUtils, LeapYearsAndMonthLengths) {
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_FALSE(IsLeapYear(2023));
  EXPECT_EQ(DaysInAMonth(2024, 2), 29);
  EXPECT_EQ(DaysInAMonth(1900, 2), 28);
  EXPECT_EQ(DaysInAMonth(2023, 4), 30);
  // A month that does not exist gives 0 days rather than an exception.
  EXPECT_EQ(DaysInAMonth(2023, 13), 0);
}

TEST(DateUtils, EncodeRefusesPartsOutOfRange) {
  // Each row breaks one part: a year outside 1 to 9999, a month outside 1 to 12, or a day its
  // month does not have, such as 29 February 2001.
  const int badDates[][3] = {{0, 1, 1},    {10000, 1, 1}, {2001, 2, 29}, {2000, 13, 1},
                             {2000, 0, 1}, {2000, 4, 31}, {2000, 1, 0},  {-1, 1, 1}};
  for (const auto& b : badDates) {
    TDateTime dt = 7;
    EXPECT_FALSE(TryEncodeDate(b[0], b[1], b[2], dt));
    EXPECT_EQ(dt, 7);  // untouched
    EXPECT_EQ(ErrorText([&] { EncodeDate(b[0], b[1], b[2]); }), "Invalid argument to date encode");
  }
  const int badTimes[][4] = {
      {24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}, {-1, 0, 0, 0}};
  for (const auto& b : badTimes) {
    TDateTime t;
    EXPECT_FALSE(TryEncodeTime(b[0], b[1], b[2], b[3], t));
    EXPECT_EQ(ErrorText([&] { EncodeTime(b[0], b[1], b[2], b[3]); }),
              "Invalid argument to time encode");
  }
  // The combined function reports its own message, with the date and time parts as given and
  // without padding, instead of the one from the date encoder.
  EXPECT_EQ(ErrorText([] { EncodeDateTime(2006, 13, 1, 0, 0, 0, 0); }),
            "'2006/13/1 0:0:0.0' is not a valid date and time");
}

TEST(DateUtils, MillisecondsOfTheDayBothWays) {
  struct Case {
    int h, n, s, ms;
  };
  const Case cases[] = {{0, 0, 0, 0}, {0, 0, 0, 1}, {12, 30, 45, 250}, {23, 59, 59, 999}};
  TDateTime day = EncodeDate(2006, 2, 28);
  for (const Case& c : cases) {
    // For 12:30:45.250 this gives 750 minutes, then 45045 seconds, then 45045250 milliseconds.
    int32_t msOfDay = ((c.h * 60 + c.n) * 60 + c.s) * 1000 + c.ms;
    TDateTime dt = day + EncodeTime(c.h, c.n, c.s, c.ms);
    TTimeStamp ts = DateTimeToTimeStamp(dt);
    EXPECT_EQ(ts.Time, msOfDay);
    EXPECT_EQ(ts.Date, 38776 + DateDelta);
    double msecs = TimeStampToMSecs(ts);
    EXPECT_EQ(msecs, static_cast<double>(ts.Date) * MSecsPerDay + msOfDay);
    EXPECT_EQ(MSecsToTimeStamp(msecs), ts);
    EXPECT_EQ(TimeStampToDateTime(ts), dt);
    uint16_t h, n, s, ms;
    DecodeTime(dt, h, n, s, ms);
    // Packs the four parts into one number so that one comparison covers them: 12:30:45.250
    // becomes 123045250.
    EXPECT_EQ(h * 10000000 + n * 100000 + s * 1000 + ms,
              c.h * 10000000 + c.n * 100000 + c.s * 1000 + c.ms);
  }
  // The time rounds to the nearest millisecond, into the next day when it must.
  EXPECT_EQ(DateTimeToTimeStamp(0.9999999999), (TTimeStamp{0, DateDelta + 1}));
  // Halves go to the even neighbour, so 1.5 and 2.5 both give 2. The time is the first field of
  // TTimeStamp, and a date of 0 is accepted in this direction.
  EXPECT_EQ(MSecsToTimeStamp(1.5), (TTimeStamp{2, 0}));
  EXPECT_EQ(MSecsToTimeStamp(2.5), (TTimeStamp{2, 0}));
}

TEST(DateUtils, NegativeValuesKeepDateAndTimeApart) {
  // -1.25 is 1899-12-29 06:00, not 1899-12-28 18:00.
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
  // The whole part and the fraction are read separately, and the fraction counts forward even in a
  // negative value: -1.25 is day -1 plus 0.25 of a day, which is 6 hours or 21600000 ms.
  EXPECT_EQ(DateTimeToTimeStamp(-1.25), (TTimeStamp{6 * 3600000, DateDelta - 1}));
  EXPECT_EQ(TimeStampToDateTime(TTimeStamp{6 * 3600000, DateDelta - 1}), -1.25);
  uint16_t y, m, d, h, n, s, ms;
  DecodeDateTime(-1.25, y, m, d, h, n, s, ms);
  EXPECT_EQ(y * 10000 + m * 100 + d, 18991229);
  EXPECT_EQ(h, 6);
  // Between -1 and 0 the day is 1899-12-30 itself.
  DecodeDateTime(-0.25, y, m, d, h, n, s, ms);
  EXPECT_EQ(y * 10000 + m * 100 + d, 18991230);
  EXPECT_EQ(h, 6);
}

TEST(DateUtils, InvalidTimeStampsAreRefused) {
  // Day 1 is the first valid date of a time stamp, so day 0 is refused.
  EXPECT_EQ(ErrorText([] {
              TimeStampToDateTime(TTimeStamp{0, 0});
            }),
            "'0.0' is not a valid timestamp");
  // The message puts the date before the time, the reverse of the field order, so {-1, 5} reads
  // '5.-1'.
  EXPECT_EQ(ErrorText([] {
              TimeStampToMSecs(TTimeStamp{-1, 5});
            }),
            "'5.-1' is not a valid timestamp");
  // A time of a whole day or more would silently lose the extra day.
  EXPECT_EQ(ErrorText([] {
              TimeStampToDateTime(TTimeStamp{MSecsPerDay, 1});
            }),
            "'1.86400000' is not a valid timestamp");
  // Values that have no integer day or millisecond count raise EInvalidOp, not EConvertError.
  EXPECT_THROW(DateTimeToTimeStamp(1e300), EInvalidOp);
  EXPECT_THROW(MSecsToTimeStamp(std::nan("")), EInvalidOp);
}

TEST(DateUtils, TheClockCanBeReplaced) {
  // The second argument is the starting tick count, which is independent of the date.
  TManualClock manual(EncodeDateTime(2024, 5, 6, 7, 8, 9, 10), 1000);
  {
    TClockOverride use(manual);
    EXPECT_EQ(Now(), EncodeDateTime(2024, 5, 6, 7, 8, 9, 10));
    EXPECT_EQ(Date(), EncodeDate(2024, 5, 6));
    // Compared in whole milliseconds, because the fraction left after taking the days off a large
    // value may differ in its last bits from a time encoded on its own.
    EXPECT_EQ(DateTimeToTimeStamp(Time()).Time, DateTimeToTimeStamp(EncodeTime(7, 8, 9, 10)).Time);
    EXPECT_EQ(CurrentYear(), 2024);
    // One day in milliseconds; it moves the date and the tick count together.
    manual.Advance(86400000);
    EXPECT_EQ(Date(), EncodeDate(2024, 5, 7));
    EXPECT_EQ(Clock().TickCount64(), 1000u + 86400000u);
  }
  // The end of the block has put the default clock back.
  EXPECT_EQ(&Clock(), &DefaultClock());
  EXPECT_GE(CurrentYear(), 2020);
  uint64_t t1 = Clock().TickCount64();
  EXPECT_GE(Clock().TickCount64(), t1);
}

// A deadline's base is the precise ticks' clock: ahead of them by less than a timer tick
// (4 ms at the slowest common rate, plus rounding) and behind only when a tick comes late
// on a busy machine; a replaced clock gives its own ticks for both.
TEST(DateUtils, DeadlineTicksFollowThePreciseTicks) {
  for (int i = 0; i < 2000; ++i) {
    const uint64_t before = Clock().TickCount64();
    const uint64_t base = Clock().DeadlineTickCount64();
    const uint64_t after = Clock().TickCount64();
    // The allowance is added to base because the ticks are unsigned: before - 50 would wrap around
    // for a count below 50. ASSERT ends the test at the first bad reading instead of reporting up
    // to 2000 of them.
    ASSERT_GE(base + 50, before);
    ASSERT_LE(base, after + 5);
  }
  TManualClock manual(0, 777);
  TClockOverride use(manual);
  EXPECT_EQ(Clock().DeadlineTickCount64(), 777u);
}

TEST(DateUtils, FormatDateTimeTokens) {
  // Sunday 2006-02-05 14:07:09.045
  TDateTime dt = EncodeDateTime(2006, 2, 5, 14, 7, 9, 45);
  // Day, month, minute and second each have one digit in this moment, so padded and unpadded
  // tokens give different text.
  const std::pair<const char*, const char*> cases[] = {
      {"d", "5"},
      {"dd", "05"},
      {"ddd", "Sun"},
      {"dddd", "Sunday"},
      {"ddddd", "2/5/2006"},
      {"dddddd", "Sunday, February 05, 2006"},
      {"m", "2"},
      {"mm", "02"},
      {"mmm", "Feb"},
      {"mmmm", "February"},
      {"y", "06"},
      {"yy", "06"},
      {"yyyy", "2006"},
      {"h", "14"},
      {"hh", "14"},
      {"n", "7"},
      {"nn", "07"},
      {"s", "9"},
      {"ss", "09"},
      {"z", "45"},
      {"zzz", "045"},
      {"h:m", "14:7"},  // m right after h is minutes
      {"hh mm", "14 07"},
      {"hh:mm:ss.zzz", "14:07:09.045"},
      {"mm/dd/yy hh:nn", "02/05/06 14:07"},
      {"h:mm am/pm", "2:07 pm"},
      {"h:mm AM/PM", "2:07 PM"},
      {"h a/p", "2 p"},
      {"hh:nn ampm", "02:07 PM"},
      {"h 'am/pm'", "14 am/pm"},  // quoted: no 12-hour clock
      {"t", "2:07 PM"},
      {"tt", "2:07:09 PM"},
      {"c", "2/5/2006 2:07:09 PM"},
      {"", "2/5/2006 2:07:09 PM"},
      {"aaa aaaa", "Sun Sunday"},
      {"\"yyyy\"-'mm' yyyy", "yyyy-mm 2006"},
      {"dd.mm.yyyy x", "05.02.2006 x"},
      {"DD MMM YYYY", "05 Feb 2006"},
  };
  TFormatSettings fs;
  for (const auto& [format, expected] : cases)
    EXPECT_EQ(FormatDateTime(format, dt, fs), expected) << "format " << format;

  // Midnight is hour 12 on the 12-hour clock.
  EXPECT_EQ(FormatDateTime("h:nn AMPM", 0, fs), "12:00 AM");
  // The "c" format leaves the time out when it is midnight.
  EXPECT_EQ(FormatDateTime("c", EncodeDate(1899, 12, 30), fs), "12/30/1899");
  // The slash and colon in a format stand for the separators in the settings, so "yyyy/mm/dd
  // hh:nn" comes out with '-' and '.' below.
  fs.DateSeparator = '-';
  fs.TimeSeparator = '.';
  fs.TimeAMString = "vorm.";
  fs.TimePMString = "nachm.";
  EXPECT_EQ(FormatDateTime("yyyy/mm/dd hh:nn ampm", dt, fs), "2006-02-05 02.07 nachm.");
  EXPECT_EQ(DateToStr(dt, fs), "2-5-2006");
  EXPECT_EQ(TimeToStr(dt, fs), "2.07.09 nachm.");
  EXPECT_EQ(DateTimeToStr(dt, fs), "2-5-2006 2.07.09 nachm.");
}

TEST(DateUtils, StrToDateTimeFollowsTheSettings) {
  // Fixes the current year at 2024 for the rows that lack a full year. The default window for
  // two-digit years starts 50 years earlier, at 1974.
  TManualClock clock(EncodeDate(2024, 7, 1));
  TClockOverride use(clock);
  TFormatSettings us;
  TFormatSettings de;
  de.ShortDateFormat = "dd.mm.yyyy";
  de.DateSeparator = '.';
  de.DecimalSeparator = ',';
  TFormatSettings iso;
  iso.ShortDateFormat = "yyyy-mm-dd";
  iso.DateSeparator = '-';
  TFormatSettings century = us;
  century.TwoDigitYearCenturyWindow = 0;

  struct Case {
    const char* text;
    const TFormatSettings* fs;
    TDateTime expected;
  };
  // The order of the parts follows ShortDateFormat: us reads the month first, de the day, iso the
  // year. Blanks around separators and one trailing separator are accepted, and the PM marker may
  // stand before the time.
  const Case cases[] = {
      {"2/5/2006", &us, EncodeDate(2006, 2, 5)},
      {" 2 / 5 / 2006 ", &us, EncodeDate(2006, 2, 5)},
      {"2/5/2006/", &us, EncodeDate(2006, 2, 5)},
      {"2/5/2006 2:07:09 PM", &us, EncodeDateTime(2006, 2, 5, 14, 7, 9, 0)},
      {"2/5/2006 pm 2:07", &us, EncodeDateTime(2006, 2, 5, 14, 7, 0, 0)},
      {"2/5/2006 12:00 AM", &us, EncodeDate(2006, 2, 5)},
      {"2/5/2006 12:30 PM", &us, EncodeDateTime(2006, 2, 5, 12, 30, 0, 0)},
      {"05.02.2006 14:07:09,045", &de, EncodeDateTime(2006, 2, 5, 14, 7, 9, 45)},
      {"2006-02-05 14:07", &iso, EncodeDateTime(2006, 2, 5, 14, 7, 0, 0)},
      {"3/4", &us, EncodeDate(2024, 3, 4)},  // no year: this year
      {"04.03", &de, EncodeDate(2024, 3, 4)},
      {"1/2/99", &us, EncodeDate(1999, 1, 2)},  // the default window: 1974 to 2073
      {"1/2/74", &us, EncodeDate(1974, 1, 2)},
      {"1/2/73", &us, EncodeDate(2073, 1, 2)},
      {"1/2/30", &us, EncodeDate(2030, 1, 2)},
      {"1/2/99", &century, EncodeDate(2099, 1, 2)},  // no window: this century
      {"1/2/975", &us, EncodeDate(975, 1, 2)},       // three digits are taken as they are
      {"14:07", &us, EncodeTime(14, 7, 0, 0)},       // a time alone
      {"12/29/1899 6:00 AM", &us, -1.25},
  };
  for (const Case& c : cases) {
    // No row expects -99, so a value that was not stored would show.
    TDateTime v = -99;
    EXPECT_TRUE(TryStrToDateTime(c.text, v, *c.fs)) << c.text;
    EXPECT_EQ(v, c.expected) << c.text;
  }

  // With an AM or PM marker the hour must be 1 to 12, which rules out both 13 and 0. "2006-02-05"
  // fails because us separates with a slash, and "2/5/20060" because its year has five digits.
  const char* refused[] = {"",         "2/30/2006", "2/5/2006 junk", "2/5/2006 25:00",
                           "13:00 PM", "0:30 AM",   "2006-02-05",    "2/5/2006 10:00 x",
                           "2//2006",  "2/5/20060"};
  for (const char* text : refused) {
    TDateTime v = -99;
    EXPECT_FALSE(TryStrToDateTime(text, v, us)) << text;
    EXPECT_EQ(v, -99) << text;
  }

  TDateTime v;
  // The date and time functions want the whole text to be of their kind; a valid remainder of the
  // other kind is refused as well.
  EXPECT_FALSE(TryStrToDate("2/5/2006 10:00", v, us));
  EXPECT_FALSE(TryStrToDate("04.03.", v, de));  // a second separator wants a year
  EXPECT_FALSE(TryStrToTime("10:00 2/5/2006", v, us));
  EXPECT_TRUE(TryStrToTime("PM 1:02:03.5", v, us));
  EXPECT_EQ(v, EncodeTime(13, 2, 3, 5));  // the digits after the separator count milliseconds
  EXPECT_EQ(ErrorText([&] { StrToDate("2/30/2006", us); }), "'2/30/2006' is not a valid date");
  EXPECT_EQ(ErrorText([&] { StrToTime("25:00", us); }), "'25:00' is not a valid time");
  EXPECT_EQ(ErrorText([&] { StrToDateTime("2/5/2006 junk", us); }),
            "'2/5/2006 junk' is not a valid date and time");
}

TEST(DateUtils, FormattedTextReadsBack) {
  TFormatSettings fs;
  // The milliseconds are 0 because the default text stops at seconds; others would be lost on the
  // way back.
  TDateTime dt = EncodeDateTime(2031, 12, 31, 23, 59, 58, 0);
  EXPECT_EQ(StrToDateTime(DateTimeToStr(dt, fs), fs), dt);
  EXPECT_EQ(StrToDate(DateToStr(dt, fs), fs), EncodeDate(2031, 12, 31));
  EXPECT_EQ(StrToTime(TimeToStr(dt, fs), fs), EncodeTime(23, 59, 58, 0));
}

}  // namespace
