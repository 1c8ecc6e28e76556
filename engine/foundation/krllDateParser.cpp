/*
 * Checks and converts fixed-column date, time and timestamp text, optionally in single quotes, to
 * the platform's date-time value. Tests and conversions both strip the quotes and read digits at
 * set character positions, so they agree on the fields. A test also requires the length and
 * separators to fit and the platform to accept the values; a conversion skips the form check, so
 * callers run the matching test first, as the variant functions do before converting. No state is
 * kept between calls.
 */
#include "engine/foundation/krllDateParser.h"

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// Strips one pair of quotes, and only when both ends have one. The result is a view into the
// caller's text, which must outlive it.
std::string_view Unquote(std::string_view text) {
  if (!text.empty() && text.front() == '\'' && text.back() == '\'') {
    text.remove_prefix(1);
    // A lone quote is both front and back, so the view is already empty here and removing a suffix
    // would be undefined.
    if (!text.empty()) text.remove_suffix(1);
  }
  return text;
}

// 1-based character test.
bool CharAt(std::string_view text, size_t pos, char c) {
  return pos >= 1 && pos <= text.size() && text[pos - 1] == c;
}

struct DateFields {
  int year = 0, month = 0, day = 0;
};
struct TimeFields {
  int hour = 0, min = 0, sec = 0, msec = 0;
};

// Fields of a date starting at character 1.
DateFields ReadDate(std::string_view t) {
  return {krParseDigits(t, 1, 4), krParseDigits(t, 6, 2), krParseDigits(t, 9, 2)};
}

// Fields of a time starting at character `at`; the long form has `longLength` characters.
TimeFields ReadTime(std::string_view t, int at, size_t longLength) {
  TimeFields f{krParseDigits(t, at, 2), krParseDigits(t, at + 3, 2), krParseDigits(t, at + 6, 2)};
  // Milliseconds count only in the long form with a point: for a timestamp, at = 12 puts the point
  // at character 20 and the digits at 21 to 23. Otherwise msec stays 0.
  if (t.size() == longLength && CharAt(t, static_cast<size_t>(at + 8), '.'))
    f.msec = krParseDigits(t, at + 9, 3);
  return f;
}

bool IsDateForm(std::string_view t) {
  return t.size() == 10 && CharAt(t, 5, '-') && CharAt(t, 8, '-');
}
bool IsTimeForm(std::string_view t) {
  return (t.size() == 8 || t.size() == 12) && CharAt(t, 3, ':') && CharAt(t, 6, ':');
}
bool IsTimestampForm(std::string_view t) {
  return (t.size() == 19 || t.size() == 23) && CharAt(t, 5, '-') && CharAt(t, 8, '-') &&
         CharAt(t, 11, ' ') && CharAt(t, 14, ':') && CharAt(t, 17, ':');
}

// For example, 1899-12-29 06:00 is -1.25, while adding -1 and 0.25 would give -0.75, which is
// 18:00 on 1899-12-30.
rtl::TDateTime EncodeStamp(const DateFields& d, const TimeFields& t) {
  // The time of a date before 1899-12-30 counts backwards from it, so the parts are joined by
  // the platform's combined encoding rather than added.
  return rtl::EncodeDateTime(d.year, d.month, d.day, t.hour, t.min, t.sec, t.msec);
}

std::string VariantText(const rtl::Variant& value) {
  return value.AsString();
}

}  // namespace

// Positions outside the text and characters other than digits are skipped, not rejected, so "1a2"
// read from 1 for 3 gives 12, and a field without digits gives 0.
int32_t krParseDigits(std::string_view text, int start, int count) {
  uint32_t result = 0;  // wraps instead of overflowing on absurd counts
  for (int i = 0; i < count; ++i) {
    int64_t pos = static_cast<int64_t>(start) + i;
    if (pos < 1 || pos > static_cast<int64_t>(text.size())) continue;
    char c = text[static_cast<size_t>(pos - 1)];
    if (c >= '0' && c <= '9') result = result * 10 + static_cast<uint32_t>(c - '0');
  }
  return static_cast<int32_t>(result);
}

bool krIsSqlDate(std::string_view text) {
  std::string_view t = Unquote(text);
  if (!IsDateForm(t)) return false;
  DateFields d = ReadDate(t);
  rtl::TDateTime v;
  // Rejects impossible dates such as 2023-02-30, whose form is right; only the verdict is used,
  // not v.
  return rtl::TryEncodeDate(d.year, d.month, d.day, v);
}

bool krIsSqlTime(std::string_view text) {
  std::string_view t = Unquote(text);
  if (!IsTimeForm(t)) return false;
  TimeFields f = ReadTime(t, 1, 12);
  rtl::TDateTime v;
  return rtl::TryEncodeTime(f.hour, f.min, f.sec, f.msec, v);
}

bool krIsSqlTimestamp(std::string_view text) {
  std::string_view t = Unquote(text);
  if (!IsTimestampForm(t)) return false;
  DateFields d = ReadDate(t);
  TimeFields f = ReadTime(t, 12, 23);
  rtl::TDateTime v;
  return rtl::TryEncodeDateTime(d.year, d.month, d.day, f.hour, f.min, f.sec, f.msec, v);
}

rtl::TDateTime krSqlDateToDate(std::string_view text) {
  std::string_view t = Unquote(text);
  DateFields d = ReadDate(t);
  return rtl::EncodeDate(d.year, d.month, d.day);
}

rtl::TDateTime krSqlTimeToTime(std::string_view text) {
  std::string_view t = Unquote(text);
  TimeFields f = ReadTime(t, 1, 12);
  return rtl::EncodeTime(f.hour, f.min, f.sec, f.msec);
}

rtl::TDateTime krSqlTimestampToDateTime(std::string_view text) {
  std::string_view t = Unquote(text);
  return EncodeStamp(ReadDate(t), ReadTime(t, 12, 23));
}

rtl::TDateTime krVariantToDate(const rtl::Variant& value) {
  std::string text = VariantText(value);
  // The message shows the text as received, quotes included.
  if (!krIsSqlDate(text)) throw rtl::Exception(rtl::Format("Invalid date format %s", {text}));
  return krSqlDateToDate(text);
}

rtl::TDateTime krVariantToTime(const rtl::Variant& value) {
  std::string text = VariantText(value);
  if (!krIsSqlTime(text)) throw rtl::Exception(rtl::Format("Invalid time format %s", {text}));
  return krSqlTimeToTime(text);
}

rtl::TDateTime krVariantToDateTime(const rtl::Variant& value) {
  std::string text = VariantText(value);
  if (!krIsSqlTimestamp(text))
    throw rtl::Exception(rtl::Format("Invalid date/time format %s", {text}));
  return krSqlTimestampToDateTime(text);
}

}  // namespace kr
