// The makers' general routines: text cleaning and splitting, loose parsing of dates and
// amounts, range checks, and the process-wide date limits and performance-counter
// frequency set by the unit's initialization.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Types.h"

namespace qx {

class TlxIntegerStack;

// A set of 8-bit characters (Delphi's set of Char).
class TCharSet {
 public:
  constexpr TCharSet() = default;
  // Every character of chars.
  explicit TCharSet(std::string_view chars) { Add(chars); }

  TCharSet& Add(char c) {
    const auto b = static_cast<uint8_t>(c);
    bits_[b >> 6] |= uint64_t{1} << (b & 63);
    return *this;
  }
  TCharSet& Add(std::string_view chars) {
    for (char c : chars) Add(c);
    return *this;
  }
  // lo to hi inclusive, as unsigned bytes.
  TCharSet& AddRange(char lo, char hi) {
    for (unsigned b = static_cast<uint8_t>(lo); b <= static_cast<uint8_t>(hi); ++b)
      Add(static_cast<char>(b));
    return *this;
  }
  bool Contains(char c) const {
    const auto b = static_cast<uint8_t>(c);
    return (bits_[b >> 6] >> (b & 63)) & 1u;
  }

 private:
  std::array<uint64_t, 4> bits_{};
};

// ---- Process-wide values (set by the unit's initialization) ------------------------------

extern rtl::TDateTime MinDate;            // 1 January 1950
extern rtl::TDateTime MaxDate;            // 31 December 2099
extern rtl::TDateTime FirstDayOfYear;     // 1 January of the current year
extern rtl::TDateTime LastDayOfYear;      // 31 December of the current year
extern rtl::TDateTime LastDayOfNextYear;  // 31 December of the next year
// Counts per second of the performance counter; 1000 when there is no high-resolution
// counter, which HasPerfCounter then records.
extern int64_t PerfFrequency;
extern bool HasPerfCounter;
// The global integer stack (null outside the unit's lifetime).
TlxIntegerStack* IntegerStack();

// ---- Text routines -------------------------------------------------------------------------

// Focuses the control when it is visible; any error is ignored.
template <class TControl>
void FocusIfVisible(TControl* control) noexcept {
  try {
    if (control && control->Visible()) control->SetFocus();
  } catch (...) {
  }
}

// Deletes every character below blank or above "~", closes an odd count of double quotes
// with one more at the end, then trims.
std::string CleanPrintable(std::string_view text);
// The character that makes FilterChars delete instead of replace.
inline constexpr char kFilterDelete = static_cast<char>(128);
// Every character outside allowed is deleted when replacement is kFilterDelete, else
// replaced by it; then trims.
std::string FilterChars(std::string_view text, const TCharSet& allowed, char replacement);
std::string TrimUpper(std::string_view text);
// When the text is enclosed in single quotes, removes them and makes each doubled single
// quote single.
std::string UnquoteSingle(std::string_view text);
std::string IntToText(int64_t n);
int32_t TextToIntDef(std::string_view text, int32_t def);
double TextToFloatDef(std::string_view text, double def);
// True when the first character is "T" or "1".
bool TextToBool(std::string_view text);
// Day, month and year from loose text ("1/1/2001", "12 Jan 99"), the other parts from def,
// with def's time of day; def when the text is empty or the date is invalid.
rtl::TDateTime ParseDateLoose(std::string_view text, rtl::TDateTime def);
// The amount in the text ("$1,234.50"), reading only digits, signs and the full stop; def
// when that is not a number or is beyond the range of Currency.
rtl::Currency ParseCurrency(std::string_view text, rtl::Currency def);
// The items joined by separator; empty for an empty list.
std::string JoinStrings(std::string_view separator, const rtl::TStringList& list);
// Splits at delimiter; double quotes protect delimiters (and stay in the item); each item
// is unquoted from single quotes and trimmed; a trailing delimiter adds no empty item.
void SplitDelimited(char delimiter, std::string_view text, rtl::TStringList& list);
// Removes leading and trailing characters outside charSet, then trims.
std::string TrimToCharSet(std::string_view text, const TCharSet& charSet);
// Splits at blanks into words (double-quoted text whole), keeping outside quotes only
// letters, digits and # $ ' - . / [ ] _; words made only of "-", "_" and "/" are dropped.
void SplitWords(std::string_view text, rtl::TStringList& list);
inline bool InRange(int64_t value, int64_t low, int64_t high) {
  return low <= value && value <= high;
}
inline bool InRangeFloat(double value, double low, double high) {
  return low <= value && value <= high;
}

void lxUtils_Initialize();
void lxUtils_Finalize();

}  // namespace qx
