/*
 * Cleans and splits text, and reads dates and amounts from loosely written input, handing back the
 * caller's default when no value can be made from it. The routines build on one another: date
 * parsing goes through SplitWords, and SplitDelimited through UnquoteSingle. They return new
 * strings or refill the caller's list, keeping no state between calls. The date limits, the
 * counter frequency and the integer stack are process-wide and get their working values in
 * lxUtils_Initialize.
 */
#include "app/Utility/lxUtils.h"

#include <cmath>
#include <memory>
#include <vector>

#include "app/Utility/lxClasses.h"
#include "platform/os/Threads.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

rtl::TDateTime MinDate = 18264;  // 1950-01-01
rtl::TDateTime MaxDate = 73415;  // 2099-12-31
rtl::TDateTime FirstDayOfYear = 0;
rtl::TDateTime LastDayOfYear = 0;
rtl::TDateTime LastDayOfNextYear = 0;
int64_t PerfFrequency = 1000;
bool HasPerfCounter = false;

namespace {

std::unique_ptr<TlxIntegerStack> integerStack;

bool IsPrintable(char c) {
  const auto b = static_cast<uint8_t>(c);
  return b >= 32 && b <= 126;
}

bool IsAsciiLetterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

TlxIntegerStack* IntegerStack() {
  return integerStack.get();
}

std::string CleanPrintable(std::string_view text) {
  std::string r;
  r.reserve(text.size() + 1);
  int quotes = 0;
  for (char c : text) {
    if (!IsPrintable(c)) continue;
    if (c == '"') ++quotes;
    r += c;
  }
  if (quotes % 2 != 0) r += '"';
  return rtl::Trim(r);
}

std::string FilterChars(std::string_view text, const TCharSet& allowed, char replacement) {
  std::string r;
  r.reserve(text.size());
  for (char c : text) {
    if (allowed.Contains(c))
      r += c;
    else if (replacement != kFilterDelete)
      r += replacement;
  }
  return rtl::Trim(r);
}

std::string TrimUpper(std::string_view text) {
  return rtl::UpperCase(rtl::Trim(text));
}

std::string UnquoteSingle(std::string_view text) {
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return std::string(text);
  return rtl::StringReplace(text.substr(1, text.size() - 2), "''", "'", rtl::rfReplaceAll);
}

std::string IntToText(int64_t n) {
  return rtl::IntToStr(n);
}

int32_t TextToIntDef(std::string_view text, int32_t def) {
  return rtl::StrToIntDef(text, def);
}

double TextToFloatDef(std::string_view text, double def) {
  double v = 0;
  return rtl::TryStrToFloat(text, v) ? v : def;
}

bool TextToBool(std::string_view text) {
  return !text.empty() && (text[0] == 'T' || text[0] == '1');
}

rtl::TDateTime ParseDateLoose(std::string_view text, rtl::TDateTime def) {
  if (text.empty()) return def;
  uint16_t y = 0, m = 0, d = 0, hh = 0, nn = 0, ss = 0, ms = 0;
  rtl::DecodeDate(def, y, m, d);
  rtl::DecodeTime(def, hh, nn, ss, ms);

  // SplitWords would keep "/" and "." inside a word and drop ":" and "," without splitting, so all
  // four become blanks first.
  std::string s(text);
  for (char& c : s)
    if (c == '/' || c == ':' || c == ',' || c == '.') c = ' ';
  rtl::TStringList words;
  SplitWords(s, words);

  const rtl::TFormatSettings& fs = rtl::FormatSettings();
  std::vector<int32_t> numbers;
  for (int i = 0; i < words.Count(); ++i) {
    const std::string word = rtl::UpperCase(words[i]);
    if (word.empty()) continue;
    const int32_t n = rtl::StrToIntDef(word, 0);
    if (n != 0) {
      numbers.push_back(n);
      continue;
    }
    // Three letters are enough, so "January" and "jan" both match a short name of "Jan" and give
    // 1.
    const std::string prefix = rtl::Copy(word, 1, 3);
    for (int month = 0; month < 12; ++month) {
      if (prefix == rtl::UpperCase(fs.ShortMonthNames[static_cast<size_t>(month)])) {
        numbers.push_back(month + 1);
        break;
      }
    }
  }

  // Numbers count by position as day, month, year, and missing ones come from def: "12 Jan 99"
  // gives 12, 1 and 1999, while "5" alone changes only the day. Anything past the third number is
  // ignored, a time of day included.
  int32_t day = d, month = m, year = y;
  if (numbers.size() > 0) day = numbers[0];
  if (numbers.size() > 1) month = numbers[1];
  if (numbers.size() > 2) {
    year = numbers[2];
    // Two-digit years turn at 30: 29 becomes 2029 and 30 becomes 1930.
    if (year > 0 && year < 100) year += year > 29 ? 1900 : 2000;
  }
  rtl::TDateTime result = 0;
  if (!rtl::TryEncodeDateTime(year, month, day, hh, nn, ss, ms, result)) return def;
  return result;
}

rtl::Currency ParseCurrency(std::string_view text, rtl::Currency def) {
  std::string kept;
  for (char c : text)
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') kept += c;
  rtl::Extended v = 0;
  if (!rtl::TryStrToFloat(kept, v)) return def;
  // Currency counts ten-thousandths, so "$1,234.50" is kept as "1234.50" and scales to 12345000.
  // The negated comparison below refuses a NaN as well as a value too large.
  const rtl::Extended scaled = v * 10000;
  // Beyond the range of Currency (about 9.2e14) the amount cannot be stored.
  if (!(std::fabs(scaled) < 9223372036854775807.0L)) return def;
  return rtl::Currency::FromScaled(rtl::Round(scaled));
}

std::string JoinStrings(std::string_view separator, const rtl::TStringList& list) {
  std::string r;
  for (int i = 0; i < list.Count(); ++i) {
    if (i > 0) r += separator;
    r += list[i];
  }
  return r;
}

void SplitDelimited(char delimiter, std::string_view text, rtl::TStringList& list) {
  list.Clear();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const size_t start = i;
    while (i < n && text[i] != delimiter) {
      // Jumps to the closing quote, which the step below then passes, so a delimiter in between is
      // not seen: a,"b,c",d gives three items. A quote left open runs to the end of the text.
      if (text[i] == '"') {
        ++i;
        while (i < n && text[i] != '"') ++i;
      }
      if (i < n) ++i;
    }
    list.Add(rtl::Trim(UnquoteSingle(text.substr(start, i - start))));
    if (i < n) ++i;  // the delimiter
  }
}

std::string TrimToCharSet(std::string_view text, const TCharSet& charSet) {
  size_t b = 0, e = text.size();
  while (b < e && !charSet.Contains(text[b])) ++b;
  while (e > b && !charSet.Contains(text[e - 1])) --e;
  return rtl::Trim(text.substr(b, e - b));
}

void SplitWords(std::string_view text, rtl::TStringList& list) {
  list.Clear();
  static const TCharSet kWordPunctuation("#$'-./[]_");
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (char c : text) {
    // Quotes toggle a state and do not end a word: ab"c d"e comes out as the one word abc de.
    // Outside quotes an unlisted character vanishes without splitting, so a,b gives ab.
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      word += c;
    } else if (c == ' ') {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is gathered.
      word.clear();
    } else if (IsAsciiLetterOrDigit(c) || kWordPunctuation.Contains(c)) {
      word += c;
    }
  }
  words.push_back(std::move(word));
  for (const std::string& w : words) {
    const std::string t = rtl::Trim(w);
    if (t.empty()) continue;
    if (t.find_first_not_of("-_/") == std::string::npos) continue;
    list.Add(t);
  }
}

void lxUtils_Initialize() {
  MinDate = rtl::EncodeDate(1950, 1, 1);
  MaxDate = rtl::EncodeDate(2099, 12, 31);
  const int year = rtl::CurrentYear();
  FirstDayOfYear = rtl::EncodeDate(year, 1, 1);
  LastDayOfYear = rtl::EncodeDate(year, 12, 31);
  LastDayOfNextYear = rtl::EncodeDate(year + 1, 12, 31);
  int64_t freq = 0;
  // Requiring a count above zero keeps PerfFrequency usable as a divisor.
  HasPerfCounter = os::QueryPerformanceFrequency(freq) && freq > 0;
  PerfFrequency = HasPerfCounter ? freq : 1000;
  integerStack = std::make_unique<TlxIntegerStack>();
}

void lxUtils_Finalize() {
  integerStack.reset();
}

}  // namespace qx
