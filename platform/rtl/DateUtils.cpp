/*
 * Converts between TDateTime values, calendar fields, time stamps and text, and supplies the
 * current time through a replaceable clock. Decoding goes through DateTimeToTimeStamp, which
 * rounds to whole milliseconds before splitting, so the date and time fields agree on the day.
 * Formatting walks a format string and decodes the fields when first needed; parsing runs a
 * scanner over the text and ends in TryEncodeDate and TryEncodeTime, which check the ranges. The
 * Try functions report failure by their result and leave the output alone, and the throwing ones
 * are built on them.
 */
#include "platform/rtl/DateUtils.h"

#include <time.h>

#include <array>
#include <charconv>
#include <cmath>

namespace rtl {

namespace {

// Cumulative days before each month, for common and leap years.
constexpr std::array<std::array<int, 13>, 2> kDaysBefore{{
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
}};

std::string Digits(int64_t v, int minDigits) {
  char buf[24];
  bool negative = v < 0;
  // Negated as unsigned, because the lowest int64_t has no positive counterpart.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  auto res = std::to_chars(buf, buf + sizeof buf, u);
  std::string text(buf, res.ptr);
  // Padding comes before the sign, so -5 with two digits gives -05.
  if (static_cast<int>(text.size()) < minDigits) text.insert(0, minDigits - text.size(), '0');
  if (negative) text.insert(0, 1, '-');
  return text;
}

std::string Quoted(std::string_view s) {
  std::string msg = "'";
  msg += s;
  msg += "'";
  return msg;
}

char UpAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// ASCII case-insensitive test that s at pos starts with symbol.
bool StartsWithText(std::string_view s, size_t pos, std::string_view symbol) {
  if (pos > s.size() || s.size() - pos < symbol.size()) return false;
  for (size_t i = 0; i < symbol.size(); ++i)
    if (UpAscii(s[pos + i]) != UpAscii(symbol[i])) return false;
  return true;
}

// Days of a time stamp's date into year, month, day; false before 0001-01-01.
bool DecodeDays(int32_t days, uint16_t& year, uint16_t& month, uint16_t& day) {
  if (days <= 0) {
    year = month = day = 0;
    return false;
  }
  constexpr int32_t D1 = 365;
  constexpr int32_t D4 = D1 * 4 + 1;
  // A century is 25 four-year cycles less one day, as its last year is usually not a leap year;
  // the 400-year cycle gets that day back.
  constexpr int32_t D100 = D4 * 25 - 1;
  constexpr int32_t D400 = D100 * 4 + 1;
  // Day 730180 gives t = 730179: four 400-year cycles leave 145791, three centuries leave 36219,
  // 24 four-year cycles leave 1155 and three years leave 60. The year is 1 + 1600 + 300 + 96 + 3 =
  // 2000, and index 60 of a leap year is 1 March.
  int32_t t = days - 1;
  int32_t y = 1;
  y += (t / D400) * 400;
  t %= D400;
  int32_t i = t / D100;
  int32_t d = t % D100;
  if (i == 4) {  // the last day of a 400-year cycle
    // A quotient of 4 would begin the next century one day early, so the day is put back at the
    // end of the fourth.
    i = 3;
    d += D100;
  }
  y += i * 100;
  i = d / D4;
  d %= D4;
  y += i * 4;
  i = d / D1;
  d %= D1;
  if (i == 4) {  // the last day of a 4-year cycle
    i = 3;
    d += D1;
  }
  y += i;
  const auto& table = kDaysBefore[IsLeapYear(y) ? 1 : 0];
  int m = 1;
  while (d >= table[m]) ++m;
  year = static_cast<uint16_t>(y);
  month = static_cast<uint16_t>(m);
  day = static_cast<uint16_t>(d - table[m - 1] + 1);
  return true;
}

// 1 is Sunday and 7 is Saturday: day 1, 0001-01-01, is a Monday and gives 2. Earlier days give 0.
int DayOfWeekOfStamp(int32_t days) {
  return days > 0 ? days % 7 + 1 : 0;
}

// ---- Formatting ------------------------------------------------------------------------

class DateTimeFormatter {
 public:
  // The settings are kept by reference and must outlive the formatter.
  DateTimeFormatter(TDateTime dt, const TFormatSettings& fs) : dt_(dt), fs_(fs) {}

  // Good for one call, as the text is moved out of the formatter. An empty format means C: the
  // short date, then the long time.
  std::string Run(std::string_view format) {
    if (format.empty()) format = "C";
    Append(format, 0);
    return std::move(out_);
  }

 private:
  void Date() {
    if (haveDate_) return;
    DecodeDate(dt_, year_, month_, day_);
    haveDate_ = true;
  }
  void Time() {
    if (haveTime_) return;
    DecodeTime(dt_, hour_, min_, sec_, msec_);
    haveTime_ = true;
  }
  void Number(int v, int digits) { out_ += Digits(v, digits); }
  void DayName(bool longName) {
    int dow = DayOfWeekOfStamp(DateTimeToTimeStamp(dt_).Date);
    if (dow < 1) return;  // before 0001-01-01: no name
    out_ += longName ? fs_.LongDayNames[dow - 1] : fs_.ShortDayNames[dow - 1];
  }

  // Writes dt_ as f says, calling itself for the formats that C, T and long runs of D stand for.
  // lastToken and use12Hour are local, so a nested format starts afresh.
  void Append(std::string_view f, int level) {
    // Levels 0 to 2 are written and deeper ones dropped, which ends the recursion of a
    // ShortDateFormat that itself contains ddddd.
    if (level > 2) return;  // settings whose formats refer to one another
    char lastToken = ' ';
    bool use12Hour = false;
    size_t p = 0;
    while (p < f.size()) {
      char starter = f[p++];
      char token = UpAscii(starter);
      if (token >= 'A' && token <= 'Z') {
        // M means minutes when the last letter token was an hour. Separators and quoted text leave
        // lastToken alone, so hh:mm works; in hh:mm mm the second mm is the month, because
        // lastToken is N by then.
        if (token == 'M' && lastToken == 'H') token = 'N';
        lastToken = token;
      }
      // Takes the rest of a run of the same character in the same case, so Mm is two runs of one.
      auto count = [&]() {
        size_t n = 1;
        while (p < f.size() && f[p] == starter) {
          ++p;
          ++n;
        }
        return static_cast<int>(n);
      };
      switch (token) {
        case 'Y': {
          int n = count();
          Date();
          if (n <= 2)
            Number(year_ % 100, 2);
          else
            Number(year_, 4);
          break;
        }
        case 'M': {
          int n = count();
          Date();
          // Month 0, from a date before 0001-01-01, has no name, so the longer forms write nothing
          // for it.
          if (n <= 2)
            Number(month_, n);
          else if (month_ >= 1 && month_ <= 12)
            out_ += n == 3 ? fs_.ShortMonthNames[month_ - 1] : fs_.LongMonthNames[month_ - 1];
          break;
        }
        case 'D': {
          int n = count();
          if (n <= 2) {
            Date();
            Number(day_, n);
          } else if (n <= 4) {
            DayName(n == 4);
          } else {
            // Five letters stand for the short date format, six or more for the long one.
            Append(n == 5 ? fs_.ShortDateFormat : fs_.LongDateFormat, level + 1);
          }
          break;
        }
        case 'H': {
          int n = count();
          Time();
          // 12-hour clock when the next 'a' or 'h' outside quotes begins an AM/PM token.
          bool inQuotes = false;
          // Another h ends the search, so an hour looks no further than the next one: in hh hh
          // am/pm the first hour stays on the 24-hour clock.
          for (size_t q = p; q < f.size(); ++q) {
            char c = f[q];
            if (c == '\'' || c == '"') {
              inQuotes = !inQuotes;
            } else if (!inQuotes && (c == 'a' || c == 'A')) {
              if (StartsWithText(f, q, "AM/PM") || StartsWithText(f, q, "A/P") ||
                  StartsWithText(f, q, "AMPM"))
                use12Hour = true;
              break;
            } else if (!inQuotes && (c == 'h' || c == 'H')) {
              break;
            }
          }
          int h = hour_;
          if (use12Hour) {
            // Hour 0 becomes 12 and 15 becomes 3, while 12 stays.
            if (h == 0)
              h = 12;
            else if (h > 12)
              h -= 12;
          }
          Number(h, n > 2 ? 2 : n);
          break;
        }
        case 'N': {
          int n = count();
          Time();
          Number(min_, n > 2 ? 2 : n);
          break;
        }
        case 'S': {
          int n = count();
          Time();
          Number(sec_, n > 2 ? 2 : n);
          break;
        }
        case 'Z': {
          int n = count();
          Time();
          Number(msec_, n > 3 ? 3 : n);
          break;
        }
        case 'T': {
          int n = count();
          Append(n == 1 ? fs_.ShortTimeFormat : fs_.LongTimeFormat, level + 1);
          break;
        }
        case 'C': {
          count();
          Append(fs_.ShortDateFormat, level + 1);
          Time();
          // Midnight shows the date alone; milliseconds by themselves do not bring the time in.
          if (hour_ != 0 || min_ != 0 || sec_ != 0) {
            out_ += ' ';
            Append(fs_.LongTimeFormat, level + 1);
          }
          break;
        }
        case 'A': {
          Time();
          // p is already past the letter, so the token starts one back. From 12:00 on, the text is
          // taken from the second half: at + 3 in am/pm, at + 2 in a/p.
          size_t at = p - 1;
          if (StartsWithText(f, at, "AM/PM")) {
            out_ += f.substr(hour_ >= 12 ? at + 3 : at, 2);  // the case of the format
            p = at + 5;
            use12Hour = true;
          } else if (StartsWithText(f, at, "A/P")) {
            out_ += f[hour_ >= 12 ? at + 2 : at];
            p = at + 3;
            use12Hour = true;
          } else if (StartsWithText(f, at, "AMPM")) {
            out_ += hour_ < 12 ? fs_.TimeAMString : fs_.TimePMString;
            p = at + 4;
            use12Hour = true;
          } else if (StartsWithText(f, at, "AAAA")) {
            // The four-letter form has to be tested first, since AAA also matches its beginning.
            DayName(true);
            p = at + 4;
          } else if (StartsWithText(f, at, "AAA")) {
            DayName(false);
            p = at + 3;
          } else {
            out_ += starter;
          }
          break;
        }
        case '/':
          if (fs_.DateSeparator != '\0') out_ += fs_.DateSeparator;
          break;
        case ':':
          if (fs_.TimeSeparator != '\0') out_ += fs_.TimeSeparator;
          break;
        case '\'':
        case '"': {
          // Text up to the same kind of quote is copied unchanged; without a closing quote it runs
          // to the end of the format.
          size_t end = f.find(starter, p);
          if (end == std::string_view::npos) end = f.size();
          out_ += f.substr(p, end - p);
          p = end < f.size() ? end + 1 : end;
          break;
        }
        default:
          out_ += starter;
          break;
      }
    }
  }

  TDateTime dt_;
  const TFormatSettings& fs_;
  std::string out_;
  bool haveDate_ = false;
  bool haveTime_ = false;
  uint16_t year_ = 0, month_ = 0, day_ = 0;
  uint16_t hour_ = 0, min_ = 0, sec_ = 0, msec_ = 0;
};

// ---- Parsing ---------------------------------------------------------------------------

enum class DateOrder { MDY, DMY, YMD };

// The first e, y, m or d decides: dd/mm/yyyy gives DMY. With none of them the order is MDY.
DateOrder GetDateOrder(std::string_view format) {
  for (char c : format) {
    switch (UpAscii(c)) {
      case 'E':
      case 'Y':
        return DateOrder::YMD;
      case 'M':
        return DateOrder::MDY;
      case 'D':
        return DateOrder::DMY;
      default:
        break;
    }
  }
  return DateOrder::MDY;
}

// A scanner over the text with Delphi's ScanDate / ScanTime rules; pos is 0-based.
class DateScanner {
 public:
  DateScanner(std::string_view s, const TFormatSettings& fs) : s_(s), fs_(fs) {}

  // Date and Time both read on from here, which lets a time follow a date. A failed read may leave
  // it moved, so another attempt needs a new scanner.
  size_t pos = 0;
  bool AtEnd() const { return pos >= s_.size(); }

  void Blanks() {
    while (pos < s_.size() && s_[pos] == ' ') ++pos;
  }
  // Every digit of the number is read, so that "20060" is never year 2006 followed by a
  // 0; the value saturates beyond any valid part.
  bool Number(int& value, int& digits) {
    Blanks();
    size_t i = pos;
    int n = 0;
    while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') {
      // Growth stops at 100000 or more, so the value stays below a million and cannot overflow.
      if (n < 100000) n = n * 10 + (s_[i] - '0');
      ++i;
    }
    if (i == pos) return false;
    // Leading zeros count, so 0020 is a four-digit year and gets no century added.
    digits = static_cast<int>(i - pos);
    pos = i;
    value = n;
    return true;
  }
  bool Char(char c) {
    Blanks();
    if (pos < s_.size() && s_[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool Text(std::string_view symbol) {
    // An empty symbol would match anywhere. Refusing it lets Time go on to the plain AM and PM
    // when the settings have no strings.
    if (symbol.empty()) return false;
    Blanks();
    if (!StartsWithText(s_, pos, symbol)) return false;
    pos += symbol.size();
    return true;
  }

  bool Date(TDateTime& date) {
    if (fs_.ShortDateFormat.empty()) return false;
    DateOrder order = GetDateOrder(fs_.ShortDateFormat);
    int n1 = 0, n2 = 0, n3 = 0, l1 = 0, l2 = 0, l3 = 0;
    int y = 0, m = 0, d = 0, yearLen = 0;
    if (!(Number(n1, l1) && Char(fs_.DateSeparator) && Number(n2, l2))) return false;
    if (Char(fs_.DateSeparator)) {
      if (!Number(n3, l3)) return false;
      switch (order) {
        case DateOrder::MDY:
          y = n3, yearLen = l3, m = n1, d = n2;
          break;
        case DateOrder::DMY:
          y = n3, yearLen = l3, m = n2, d = n1;
          break;
        case DateOrder::YMD:
          y = n1, yearLen = l1, m = n2, d = n3;
          break;
      }
      // With a window of 50 in 2024, centuryBase is 1974: 80 becomes 1980, while 30 becomes 1930
      // and then, lying before 1974, 2030. A window of 0 keeps the current century.
      if (yearLen <= 2) {
        int window = fs_.TwoDigitYearCenturyWindow;
        int centuryBase = CurrentYear() - window;
        y += centuryBase / 100 * 100;
        if (window > 0 && y < centuryBase) y += 100;
      }
    } else {
      // Two numbers alone are a day and a month of the current year; YMD order reads them as
      // month, then day.
      y = CurrentYear();
      if (order == DateOrder::DMY)
        d = n1, m = n2;
      else
        m = n1, d = n2;
    }
    // A separator after the third number is accepted. Skipping the blanks lets AtEnd hold after
    // trailing spaces.
    Char(fs_.DateSeparator);
    Blanks();
    return TryEncodeDate(y, m, d, date);
  }

  bool Time(TDateTime& time) {
    // -1 means that no AM or PM marker has been seen; one may stand before or after the numbers.
    int baseHour = -1;
    if (Text(fs_.TimeAMString) || Text("AM"))
      baseHour = 0;
    else if (Text(fs_.TimePMString) || Text("PM"))
      baseHour = 12;
    if (baseHour >= 0) Blanks();
    int hour = 0, min = 0, sec = 0, msec = 0, junk = 0;
    if (!Number(hour, junk)) return false;
    // The later parts are optional, so 7 alone is 07:00. The number after the decimal separator is
    // a count of milliseconds: .5 gives 5.
    if (Char(fs_.TimeSeparator)) {
      if (!Number(min, junk)) return false;
      if (Char(fs_.TimeSeparator)) {
        if (!Number(sec, junk)) return false;
        if (Char(fs_.DecimalSeparator))
          if (!Number(msec, junk)) return false;
      }
    }
    if (baseHour < 0) {
      if (Text(fs_.TimeAMString) || Text("AM"))
        baseHour = 0;
      else if (Text(fs_.TimePMString) || Text("PM"))
        baseHour = 12;
    }
    if (baseHour >= 0) {
      // With a marker the hour runs from 1 to 12: 12 AM gives 0, 12 PM gives 12 and 7 PM gives 19.
      if (hour == 0 || hour > 12) return false;
      if (hour == 12) hour = 0;
      hour += baseHour;
    }
    Blanks();
    return TryEncodeTime(hour, min, sec, msec, time);
  }

 private:
  std::string_view s_;
  const TFormatSettings& fs_;
};

// Delphi's Round on a value that must fit an Int64: half to even, EInvalidOp otherwise.
int64_t RoundToInt64(long double v) {
  // The upper bound, 2 to the power 63, is itself too large for int64_t, while the lower bound
  // still fits.
  if (!std::isfinite(v) || v >= 9223372036854775808.0L || v < -9223372036854775808.0L)
    throw EInvalidOp("Invalid floating point operation");
  return std::llrint(v);  // the default rounding mode rounds half to even
}

// Null stands for the default clock. The pointer is not owned: a clock set here must stay alive
// while it is in use.
std::atomic<TClock*> currentClock{nullptr};

class TSystemClock : public TClock {
 public:
  TDateTime Now() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The local calendar fields of the last second asked for on this thread: reads within
    // one second convert the time to local only once.
    thread_local time_t second = -1;
    thread_local tm local{};
    thread_local TDateTime date = 0;
    if (ts.tv_sec != second) {
      const time_t secs = ts.tv_sec;
      local = tm{};
      // Cleared first, because TryEncodeDate leaves it alone on failure and the date of an earlier
      // second would remain.
      date = 0;
      localtime_r(&secs, &local);
      TryEncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, date);
      second = secs;
    }
    TDateTime time = 0;
    // A leap second shows as the last second of its minute.
    TryEncodeTime(local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec,
                  static_cast<int>(ts.tv_nsec / 1000000), time);
    return date + time;
  }
  uint64_t TickCount64() override {
    timespec ts{};
    // Setting the wall clock does not make this one jump, so differences between readings are
    // usable as elapsed time.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  }
  // The coarse clock is the monotonic one as of the last timer tick: it is read without
  // asking the clock device (a tenth of the cost in a virtual machine), and trails by less
  // than one tick, which the added resolution more than makes up.
  uint64_t DeadlineTickCount64() override {
    timespec ts{};
    // With a 4 ms tick, a coarse reading of 1003.2 ms gives 1007. The result can therefore be
    // ahead of TickCount64 by about a tick.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec) +
            CoarseResolution()) /
           1000000u;
  }

 private:
  // Nanoseconds per tick of the coarse clock, rounded up to a whole millisecond.
  static uint64_t CoarseResolution() {
    static const uint64_t resolution = [] {
      timespec res{};
      // Used when clock_getres fails.
      uint64_t ns = 1000000u;
      if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0)
        ns = static_cast<uint64_t>(res.tv_sec) * 1000000000u + static_cast<uint64_t>(res.tv_nsec);
      // 3333334 ns rounds up to 4000000, and 4000000 stays.
      return (ns + 999999u) / 1000000u * 1000000u;
    }();
    return resolution;
  }
};

}  // namespace

// ---- Encoding and decoding -------------------------------------------------------------

bool IsLeapYear(int year) {
  // 2000 is a leap year and 1900 is not.
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInAMonth(int year, int month) {
  if (month < 1 || month > 12) return 0;
  const auto& t = kDaysBefore[IsLeapYear(year) ? 1 : 0];
  return t[month] - t[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& date) {
  if (year < 1 || year > 9999 || month < 1 || month > 12) return false;
  if (day < 1 || day > DaysInAMonth(year, month)) return false;
  int y = year - 1;
  // For 2000-03-01, 1999 * 365 + 499 - 19 + 4 is 730119; the 60 days before March and the day
  // itself make 730180, the number DecodeDays takes apart. Subtracting DateDelta turns it into the
  // TDateTime count, whose day 0 is 1899-12-30.
  int days = y * 365 + y / 4 - y / 100 + y / 400 +
             kDaysBefore[IsLeapYear(year) ? 1 : 0][month - 1] + day - DateDelta;
  date = days;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime d;
  if (!TryEncodeDate(year, month, day, d)) throw EConvertError("Invalid argument to date encode");
  return d;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& time) {
  // Hour 24 and second 60 are refused, so ms is at most 86399999 and fits an int32_t.
  if (hour < 0 || hour >= HoursPerDay || min < 0 || min >= MinsPerHour || sec < 0 ||
      sec >= SecsPerMin || msec < 0 || msec >= MSecsPerSec)
    return false;
  int32_t ms = hour * (MinsPerHour * SecsPerMin * MSecsPerSec) + min * (SecsPerMin * MSecsPerSec) +
               sec * MSecsPerSec + msec;
  time = static_cast<TDateTime>(static_cast<long double>(ms) / MSecsPerDay);
  return true;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  TDateTime t;
  if (!TryEncodeTime(hour, min, sec, msec, t))
    throw EConvertError("Invalid argument to time encode");
  return t;
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec,
                       TDateTime& value) {
  TDateTime date, time;
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, min, sec, msec, time))
    return false;
  // The fraction gives the time of day by its size, whatever the sign: day -1 at 06:00 is -1.25,
  // not -0.75.
  value = date >= 0 ? date + time : date - time;
  return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec) {
  TDateTime v;
  if (!TryEncodeDateTime(year, month, day, hour, min, sec, msec, v)) {
    const TFormatSettings& fs = FormatSettings();
    // The message shows the parts as given, in year, month, day order whatever the settings' date
    // format.
    std::string parts = Digits(year, 1) + fs.DateSeparator + Digits(month, 1) + fs.DateSeparator +
                        Digits(day, 1) + ' ' + Digits(hour, 1) + fs.TimeSeparator + Digits(min, 1) +
                        fs.TimeSeparator + Digits(sec, 1) + fs.DecimalSeparator + Digits(msec, 1);
    throw EConvertError(Quoted(parts) + " is not a valid date and time");
  }
  return v;
}

void DecodeDate(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day) {
  DecodeDays(DateTimeToTimeStamp(dt).Date, year, month, day);
}

// Answers whether the year is a leap year. False also comes back for a day before 0001-01-01, and
// then the four outputs are 0.
bool DecodeDateFully(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& dow) {
  int32_t days = DateTimeToTimeStamp(dt).Date;
  if (!DecodeDays(days, year, month, day)) {
    dow = 0;
    return false;
  }
  dow = static_cast<uint16_t>(DayOfWeekOfStamp(days));
  return IsLeapYear(year);
}

void DecodeTime(TDateTime dt, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec) {
  int32_t t = DateTimeToTimeStamp(dt).Time;
  // 45296789 ms is 754 minutes and 56789 ms, which gives 12:34:56.789.
  int32_t minutes = t / (SecsPerMin * MSecsPerSec);
  int32_t ms = t % (SecsPerMin * MSecsPerSec);
  hour = static_cast<uint16_t>(minutes / MinsPerHour);
  min = static_cast<uint16_t>(minutes % MinsPerHour);
  sec = static_cast<uint16_t>(ms / MSecsPerSec);
  msec = static_cast<uint16_t>(ms % MSecsPerSec);
}

void DecodeDateTime(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& hour,
                    uint16_t& min, uint16_t& sec, uint16_t& msec) {
  DecodeDate(dt, year, month, day);
  DecodeTime(dt, hour, min, sec, msec);
}

int DayOfWeek(TDateTime dt) {
  return DayOfWeekOfStamp(DateTimeToTimeStamp(dt).Date);
}

// ---- Time stamps -----------------------------------------------------------------------

TTimeStamp DateTimeToTimeStamp(TDateTime dt) {
  // Rounding comes before the split, so a value a hair below midnight becomes the next day at time
  // 0 instead of an hour of 24.
  int64_t ms = RoundToInt64(static_cast<long double>(dt) * MSecsPerDay);
  int64_t days = ms / MSecsPerDay + DateDelta;  // toward zero: the date part of the value
  // This check also keeps the negation below from overflowing, as the lowest int64_t is far
  // outside the day range.
  if (days > INT32_MAX || days < INT32_MIN) throw EInvalidOp("Invalid floating point operation");
  TTimeStamp ts;
  ts.Date = static_cast<int32_t>(days);
  // -1.25 is -108000000 ms: one day back, and 21600000 ms from the absolute value, which is 06:00.
  ts.Time = static_cast<int32_t>((ms < 0 ? -ms : ms) % MSecsPerDay);
  return ts;
}

TTimeStamp ValidateTimeStamp(const TTimeStamp& ts) {
  // Day 0 and earlier are refused here, although DateTimeToTimeStamp can produce such stamps.
  if (ts.Time < 0 || ts.Time >= MSecsPerDay || ts.Date <= 0)
    throw EConvertError(Quoted(Digits(ts.Date, 1) + "." + Digits(ts.Time, 1)) +
                        " is not a valid timestamp");
  return ts;
}

TDateTime TimeStampToDateTime(const TTimeStamp& ts) {
  ValidateTimeStamp(ts);
  long double date = static_cast<long double>(ts.Date) - DateDelta;
  long double time = static_cast<long double>(ts.Time) / MSecsPerDay;
  // Undoes DateTimeToTimeStamp, so before day 0 the time is subtracted here too.
  return static_cast<TDateTime>(date < 0 ? date - time : date + time);
}

double TimeStampToMSecs(const TTimeStamp& ts) {
  ValidateTimeStamp(ts);
  // Multiplied in 64 bits: 25 days of milliseconds already exceed an int32_t.
  return static_cast<double>(static_cast<int64_t>(ts.Date) * MSecsPerDay + ts.Time);
}

TTimeStamp MSecsToTimeStamp(double msecs) {
  // The milliseconds count from day 0 of the stamp, not of TDateTime, so DateDelta plays no part.
  // The result is not validated.
  int64_t ms = RoundToInt64(msecs);
  int64_t days = ms / MSecsPerDay;
  if (days > INT32_MAX || days < INT32_MIN) throw EInvalidOp("Invalid floating point operation");
  TTimeStamp ts;
  ts.Date = static_cast<int32_t>(days);
  ts.Time = static_cast<int32_t>(ms % MSecsPerDay);
  return ts;
}

// ---- Clock -----------------------------------------------------------------------------

TClock& DefaultClock() {
  // Constructed on the first call, and only once even when several threads arrive together.
  static TSystemClock clock;
  return clock;
}

TClock& Clock() {
  TClock* c = currentClock.load(std::memory_order_acquire);
  return c ? *c : DefaultClock();
}

TClock* SetClock(TClock* clock) {
  // The answer is never null, so it can be handed back later to restore the previous clock.
  // Passing null selects the default one.
  TClock* previous = currentClock.exchange(clock, std::memory_order_acq_rel);
  return previous ? previous : &DefaultClock();
}

void TManualClock::Advance(uint64_t ms) {
  TDateTime now = now_.load();
  // A failed exchange reloads now, so the step is added to the newest value and no concurrent
  // advance is lost. The ticks move in a separate operation: a reader may see the new time with
  // the old ticks.
  while (!now_.compare_exchange_weak(now, now + static_cast<double>(ms) / MSecsPerDay)) {
  }
  ticks_.fetch_add(ms);
}

TDateTime Now() {
  return Clock().Now();
}

TDateTime Date() {
  return std::trunc(Now());
}

TDateTime Time() {
  // One reading serves both terms; two could fall on either side of midnight.
  TDateTime now = Now();
  return now - std::trunc(now);
}

int CurrentYear() {
  uint16_t y, m, d;
  // Reads the clock chosen by SetClock, so two-digit years and dates without a year follow that
  // clock when parsed.
  DecodeDate(Now(), y, m, d);
  return y;
}

// ---- Text ------------------------------------------------------------------------------

std::string FormatDateTime(std::string_view format, TDateTime dt) {
  return FormatDateTime(format, dt, FormatSettings());
}

std::string FormatDateTime(std::string_view format, TDateTime dt, const TFormatSettings& fs) {
  return DateTimeFormatter(dt, fs).Run(format);
}

void DateTimeToString(std::string& result, std::string_view format, TDateTime dt) {
  // The text is complete before result changes, so format may point into result.
  result = FormatDateTime(format, dt);
}

void DateTimeToString(std::string& result, std::string_view format, TDateTime dt,
                      const TFormatSettings& fs) {
  result = FormatDateTime(format, dt, fs);
}

std::string DateToStr(TDateTime dt) {
  return DateToStr(dt, FormatSettings());
}
std::string DateToStr(TDateTime dt, const TFormatSettings& fs) {
  return FormatDateTime(fs.ShortDateFormat, dt, fs);
}
std::string TimeToStr(TDateTime dt) {
  return TimeToStr(dt, FormatSettings());
}
std::string TimeToStr(TDateTime dt, const TFormatSettings& fs) {
  return FormatDateTime(fs.LongTimeFormat, dt, fs);
}
std::string DateTimeToStr(TDateTime dt) {
  return DateTimeToStr(dt, FormatSettings());
}
std::string DateTimeToStr(TDateTime dt, const TFormatSettings& fs) {
  return FormatDateTime("", dt, fs);
}

bool TryStrToDate(std::string_view s, TDateTime& value) {
  return TryStrToDate(s, value, FormatSettings());
}

bool TryStrToDate(std::string_view s, TDateTime& value, const TFormatSettings& fs) {
  DateScanner scan(s, fs);
  TDateTime d;
  // The whole text must be used up: a time after the date makes this fail.
  if (!scan.Date(d) || !scan.AtEnd()) return false;
  value = d;
  return true;
}

bool TryStrToTime(std::string_view s, TDateTime& value) {
  return TryStrToTime(s, value, FormatSettings());
}

bool TryStrToTime(std::string_view s, TDateTime& value, const TFormatSettings& fs) {
  DateScanner scan(s, fs);
  TDateTime t;
  if (!scan.Time(t) || !scan.AtEnd()) return false;
  value = t;
  return true;
}

bool TryStrToDateTime(std::string_view s, TDateTime& value) {
  return TryStrToDateTime(s, value, FormatSettings());
}

bool TryStrToDateTime(std::string_view s, TDateTime& value, const TFormatSettings& fs) {
  DateScanner scan(s, fs);
  TDateTime date = 0, time = 0;
  // The time may be absent, which leaves it 0 and gives midnight.
  if (scan.Date(date) && (scan.AtEnd() || (scan.Time(time) && scan.AtEnd()))) {
    value = date >= 0 ? date + time : date - time;
    return true;
  }
  // Starts again from the beginning, because Date may already have taken the hour as its first
  // number: with / as date separator, 12:30 fails as a date after 12 and is then read as a time.
  return TryStrToTime(s, value, fs);
}

TDateTime StrToDate(std::string_view s) {
  return StrToDate(s, FormatSettings());
}
TDateTime StrToDate(std::string_view s, const TFormatSettings& fs) {
  TDateTime v;
  if (!TryStrToDate(s, v, fs)) throw EConvertError(Quoted(s) + " is not a valid date");
  return v;
}

TDateTime StrToTime(std::string_view s) {
  return StrToTime(s, FormatSettings());
}
TDateTime StrToTime(std::string_view s, const TFormatSettings& fs) {
  TDateTime v;
  if (!TryStrToTime(s, v, fs)) throw EConvertError(Quoted(s) + " is not a valid time");
  return v;
}

TDateTime StrToDateTime(std::string_view s) {
  return StrToDateTime(s, FormatSettings());
}
TDateTime StrToDateTime(std::string_view s, const TFormatSettings& fs) {
  TDateTime v;
  if (!TryStrToDateTime(s, v, fs)) throw EConvertError(Quoted(s) + " is not a valid date and time");
  return v;
}

}  // namespace rtl
