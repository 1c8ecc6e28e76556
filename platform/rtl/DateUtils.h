// Dates and times: TDateTime encoding, time stamps, the process clock, and date-time text
// with Delphi semantics.
//
// A TDateTime counts days since 1899-12-30; its fraction is the time of day. A negative
// value keeps its date and time parts apart: the integer part is the day and the absolute
// value of the fraction the time, so -1.25 is 1899-12-29 06:00 (not 1899-12-28 18:00).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Types.h"

namespace rtl {

// ---- Constants -------------------------------------------------------------------------

constexpr int32_t HoursPerDay = 24;
constexpr int32_t MinsPerHour = 60;
constexpr int32_t SecsPerMin = 60;
constexpr int32_t MSecsPerSec = 1000;
constexpr int32_t MinsPerDay = HoursPerDay * MinsPerHour;
constexpr int32_t SecsPerDay = MinsPerDay * SecsPerMin;
constexpr int32_t MSecsPerDay = SecsPerDay * MSecsPerSec;

// Time-stamp day of 1899-12-30 (TDateTime 0); 0001-01-01 is time-stamp day 1.
constexpr int32_t DateDelta = 693594;
// TDateTime of 1970-01-01.
constexpr int32_t UnixDateDelta = 25569;

// The encodable range: 0100-01-01 and the last millisecond of 9999-12-31.
constexpr TDateTime MinDateTime = -657434.0;
constexpr TDateTime MaxDateTime = 2958465.99999999;

// ---- Encoding and decoding -------------------------------------------------------------

bool IsLeapYear(int year);
// Days in the month of the year; 0 for a month outside 1..12.
int DaysInAMonth(int year, int month);

// Year 1..9999, month 1..12, day within the month. EncodeDate raises EConvertError
// "Invalid argument to date encode".
bool TryEncodeDate(int year, int month, int day, TDateTime& date);
TDateTime EncodeDate(int year, int month, int day);
// Hour 0..23, minute and second 0..59, milliseconds 0..999. EncodeTime raises
// EConvertError "Invalid argument to time encode".
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& time);
TDateTime EncodeTime(int hour, int min, int sec, int msec);
// Date and time together (for a date before 1899-12-30 the time is subtracted, see above).
// EncodeDateTime raises EConvertError "'%s' is not a valid date and time" naming the parts
// as "Y/M/D H:N:S.MS" with the separators of FormatSettings().
bool TryEncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec,
                       TDateTime& value);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec);

// The date part. Before 0001-01-01 every part is 0 and DecodeDateFully answers False;
// otherwise it answers whether the year is a leap year. DOW: 1 = Sunday .. 7 = Saturday.
void DecodeDate(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day);
bool DecodeDateFully(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& dow);
// The time part, rounded to the nearest millisecond (half to even).
void DecodeTime(TDateTime dt, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec);
void DecodeDateTime(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& hour,
                    uint16_t& min, uint16_t& sec, uint16_t& msec);
// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime dt);

// ---- Time stamps -----------------------------------------------------------------------

// Milliseconds of the day and days since 0000-12-31 (0001-01-01 is day 1).
struct TTimeStamp {
  int32_t Time = 0;
  int32_t Date = 0;
  friend bool operator==(const TTimeStamp&, const TTimeStamp&) = default;
};

// Rounds to the nearest millisecond (half to even); the time is that of the absolute
// fraction. A value too large for a time stamp raises EInvalidOp.
TTimeStamp DateTimeToTimeStamp(TDateTime dt);
// A stamp whose Date is not positive or whose Time is outside 0..86399999 raises
// EConvertError "'%d.%d' is not a valid timestamp" (date, time).
TTimeStamp ValidateTimeStamp(const TTimeStamp& ts);  // returns ts when valid
TDateTime TimeStampToDateTime(const TTimeStamp& ts);
// Date * 86400000 + Time, after the same validation.
double TimeStampToMSecs(const TTimeStamp& ts);
// The inverse of TimeStampToMSecs; msecs is first rounded to a whole millisecond (half to
// even). A value that is not finite or beyond the time-stamp range raises EInvalidOp.
TTimeStamp MSecsToTimeStamp(double msecs);

// ---- Clock -----------------------------------------------------------------------------

// The source of the current time. Every reading of the time in the program goes through
// the process-wide clock, so that tests can set it.
class TClock {
 public:
  virtual ~TClock() = default;
  // Local date and time.
  virtual TDateTime Now() = 0;
  // Milliseconds of a monotonic clock.
  virtual uint64_t TickCount64() = 0;
  // TickCount64 for deadlines, read where a few milliseconds do not matter: never below
  // TickCount64 read just before it, and above it by less than the system's timer tick
  // plus a millisecond. The system clock reads it at a fraction of TickCount64's cost.
  virtual uint64_t DeadlineTickCount64() { return TickCount64(); }
};

// The system clock: local time through localtime_r, ticks from CLOCK_MONOTONIC, deadline
// ticks from CLOCK_MONOTONIC_COARSE plus its resolution.
TClock& DefaultClock();
// The process-wide clock.
TClock& Clock();
// Installs a clock (nullptr restores the system clock) and returns the previous one. The
// clock must outlive its installation.
TClock* SetClock(TClock* clock);

// A clock that shows what it is told; for tests.
class TManualClock : public TClock {
 public:
  explicit TManualClock(TDateTime now = 0, uint64_t ticks = 0) : now_(now), ticks_(ticks) {}
  TDateTime Now() override { return now_.load(); }
  uint64_t TickCount64() override { return ticks_.load(); }
  void SetNow(TDateTime now) { now_.store(now); }
  void SetTicks(uint64_t ticks) { ticks_.store(ticks); }
  // Moves both the time and the ticks forward by ms milliseconds.
  void Advance(uint64_t ms);

 private:
  std::atomic<TDateTime> now_;
  std::atomic<uint64_t> ticks_;
};

// Installs a clock for the lifetime of the object, then restores the previous one.
class TClockOverride {
 public:
  explicit TClockOverride(TClock& clock) : previous_(SetClock(&clock)) {}
  ~TClockOverride() { SetClock(previous_); }
  TClockOverride(const TClockOverride&) = delete;
  TClockOverride& operator=(const TClockOverride&) = delete;

 private:
  TClock* previous_;
};

TDateTime Now();
TDateTime Date();  // today at midnight
TDateTime Time();  // the time of day
int CurrentYear();

// ---- Text ------------------------------------------------------------------------------

// Delphi's format tokens (letters in any case): c, d, dd, ddd, dddd, ddddd (short date),
// dddddd (long date), m, mm, mmm, mmmm (m whose previous letter token is an h is minutes), yy,
// yyyy, h, hh, n, nn, s, ss, z, zzz, t (short time), tt (long time), am/pm, a/p, ampm, aaa, aaaa,
// / (date separator), : (time separator), 'quoted' and "quoted" text. An h is on the
// 12-hour clock when the next of a or h that follows it, outside quotes, begins an AM/PM
// token. Any other character is copied. An empty format is "c".
std::string FormatDateTime(std::string_view format, TDateTime dt);
std::string FormatDateTime(std::string_view format, TDateTime dt, const TFormatSettings& fs);
void DateTimeToString(std::string& result, std::string_view format, TDateTime dt);
void DateTimeToString(std::string& result, std::string_view format, TDateTime dt,
                      const TFormatSettings& fs);

std::string DateToStr(TDateTime dt);  // ShortDateFormat
std::string DateToStr(TDateTime dt, const TFormatSettings& fs);
std::string TimeToStr(TDateTime dt);  // LongTimeFormat
std::string TimeToStr(TDateTime dt, const TFormatSettings& fs);
std::string DateTimeToStr(TDateTime dt);  // "c"
std::string DateTimeToStr(TDateTime dt, const TFormatSettings& fs);

// Parsing. A date is two or three numbers separated by DateSeparator, in the order of the
// first of y, m or d in ShortDateFormat, and may end with one more DateSeparator; without a
// year it is in the current year; a year of one or two digits is placed by
// TwoDigitYearCenturyWindow (0: the current century; otherwise the 100 years that begin that
// many years before the current year). A time is hours[:minutes[:seconds[.msecs]]] with
// TimeSeparator and DecimalSeparator (the number after the separator is the milliseconds as
// written: ".5" is 5 ms), with an AM/PM string (TimeAMString / TimePMString or AM / PM, any
// case) before or after it. Blanks may surround every part; nothing else may follow. A date
// and time is a date optionally followed by a time, or a time alone.
bool TryStrToDate(std::string_view s, TDateTime& value);
bool TryStrToDate(std::string_view s, TDateTime& value, const TFormatSettings& fs);
bool TryStrToTime(std::string_view s, TDateTime& value);
bool TryStrToTime(std::string_view s, TDateTime& value, const TFormatSettings& fs);
bool TryStrToDateTime(std::string_view s, TDateTime& value);
bool TryStrToDateTime(std::string_view s, TDateTime& value, const TFormatSettings& fs);
// EConvertError "'%s' is not a valid date" / "'%s' is not a valid time" /
// "'%s' is not a valid date and time".
TDateTime StrToDate(std::string_view s);
TDateTime StrToDate(std::string_view s, const TFormatSettings& fs);
TDateTime StrToTime(std::string_view s);
TDateTime StrToTime(std::string_view s, const TFormatSettings& fs);
TDateTime StrToDateTime(std::string_view s);
TDateTime StrToDateTime(std::string_view s, const TFormatSettings& fs);

}  // namespace rtl
