// String helpers, Format and number text with Delphi semantics.
// Strings are 8-bit (bytes in the process code page); positions are 1-based and clamp.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/System.h"
#include "platform/rtl/Types.h"

namespace rtl {

// ---- Format settings -------------------------------------------------------------------

struct TFormatSettings {
  std::string CurrencyString = "$";
  uint8_t CurrencyFormat = 0;
  uint8_t NegCurrFormat = 0;
  char ThousandSeparator = ',';
  char DecimalSeparator = '.';
  uint8_t CurrencyDecimals = 2;
  char DateSeparator = '/';
  char TimeSeparator = ':';
  char ListSeparator = ',';
  std::string ShortDateFormat = "M/d/yyyy";
  std::string LongDateFormat = "dddd, MMMM dd, yyyy";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string ShortTimeFormat = "h:mm AMPM";
  std::string LongTimeFormat = "h:mm:ss AMPM";
  std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames{"January",   "February", "March",    "April",
                                             "May",       "June",     "July",     "August",
                                             "September", "October",  "November", "December"};
  std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  // A two-digit year falls in the 100 years that begin this many years before the current
  // year (0: in the current century).
  uint16_t TwoDigitYearCenturyWindow = 50;
};

// The process-wide default settings (US English, as on the original platform).
TFormatSettings& FormatSettings();

// ---- Array of const --------------------------------------------------------------------

// One argument of Format: keeps the argument's kind so that a mismatch is an error.
struct TVarRec {
  enum class Kind : uint8_t {
    Integer,
    Int64,
    UInt64,
    Extended,
    Currency,
    String,
    WideString,
    Char,
    Boolean,
    Pointer
  };
  Kind kind = Kind::Integer;
  int64_t i = 0;            // Integer, Int64, UInt64 (bit pattern), Char, Boolean
  Extended e = 0;           // Extended
  const void* p = nullptr;  // Pointer
  std::string_view s;       // String
  std::u16string_view w;    // WideString

  TVarRec(int v) : kind(Kind::Integer), i(v) {}
  TVarRec(unsigned v) : kind(Kind::Int64), i(v) {}
  TVarRec(long v) : kind(Kind::Int64), i(v) {}
  TVarRec(long long v) : kind(Kind::Int64), i(v) {}
  TVarRec(unsigned long v) : kind(Kind::UInt64), i(static_cast<int64_t>(v)) {}
  TVarRec(unsigned long long v) : kind(Kind::UInt64), i(static_cast<int64_t>(v)) {}
  TVarRec(short v) : kind(Kind::Integer), i(v) {}
  TVarRec(unsigned short v) : kind(Kind::Integer), i(v) {}
  TVarRec(signed char v) : kind(Kind::Integer), i(v) {}
  TVarRec(unsigned char v) : kind(Kind::Integer), i(v) {}
  TVarRec(char v) : kind(Kind::Char), i(static_cast<uint8_t>(v)) {}
  TVarRec(bool v) : kind(Kind::Boolean), i(v) {}
  TVarRec(float v) : kind(Kind::Extended), e(v) {}
  TVarRec(double v) : kind(Kind::Extended), e(v) {}
  TVarRec(long double v) : kind(Kind::Extended), e(v) {}
  TVarRec(Currency v) : kind(Kind::Currency), i(v.value) {}
  TVarRec(const char* v) : kind(Kind::String), s(v ? v : "") {}
  TVarRec(std::string_view v) : kind(Kind::String), s(v) {}
  TVarRec(const std::string& v) : kind(Kind::String), s(v) {}
  TVarRec(std::u16string_view v) : kind(Kind::WideString), w(v) {}
  TVarRec(const std::u16string& v) : kind(Kind::WideString), w(v) {}
  TVarRec(const void* v) : kind(Kind::Pointer), p(v) {}
  TVarRec(std::nullptr_t) : kind(Kind::Pointer), p(nullptr) {}
};

// A view of an argument list; build it from a braced list: Format("%d", {1}).
// It refers to its arguments and must not outlive the full expression that made it.
class ArrayOfConst {
 public:
  ArrayOfConst() = default;
  // The list lives to the end of the full expression, as long as the view may be used.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
  ArrayOfConst(std::initializer_list<TVarRec> l) : data_(l.begin()), size_(l.size()) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  ArrayOfConst(const std::vector<TVarRec>& v) : data_(v.data()), size_(v.size()) {}
  ArrayOfConst(std::span<const TVarRec> v) : data_(v.data()), size_(v.size()) {}
  const TVarRec* begin() const {
    return data_;
  }
  const TVarRec* end() const {
    return data_ + size_;
  }
  size_t size() const {
    return size_;
  }
  const TVarRec& operator[](size_t i) const {
    return data_[i];
  }

 private:
  const TVarRec* data_ = nullptr;
  size_t size_ = 0;
};

// Delphi's Format: %[index:][-][width][.prec]type with d u x s f e g n m p, '*' for width
// or precision from the arguments, %% for a percent sign. A bad format (a width or
// precision above 1048576 included) or an argument of the wrong kind raises EConvertError
// "Format '%s' invalid or incompatible with argument"; a specifier without an argument left
// raises EConvertError "No argument for format '%s'". Both name the whole format.
std::string Format(std::string_view fmt, ArrayOfConst args);
std::string Format(std::string_view fmt, ArrayOfConst args, const TFormatSettings& fs);

// ---- 8-bit text and WideString --------------------------------------------------------

// The one conversion between 8-bit text in the process ANSI code page and WideString that
// the runtime uses everywhere: variants, Format's WideString arguments (%s) and the
// component-stream reader and writer. The default is Windows code page 1252 (the five bytes
// it leaves unassigned keep their number) with '?' for each UTF-16 unit it lacks; the
// platform layer installs the process code page's conversions at start-up.
struct TAnsiTextConverters {
  std::u16string (*toWide)(std::string_view) = nullptr;
  std::string (*toAnsi)(std::u16string_view) = nullptr;
};
// Installs converters (null members restore the defaults); returns the previous ones
// (null for a default).
TAnsiTextConverters SetAnsiTextConverters(TAnsiTextConverters converters);
std::u16string AnsiToWide(std::string_view s);
std::string WideToAnsi(std::u16string_view s);

// ---- The locale's comparison of 8-bit text ---------------------------------------------

// AnsiCompareStr and AnsiCompareText: the user's locale's comparison of 8-bit text in the
// process ANSI code page, with regard to case or without; <0, 0 or >0. The platform layer
// installs its collation service as the comparison at start-up; without it they compare by
// bytes (AnsiCompareStr) and with ASCII folding (AnsiCompareText).
using TAnsiCompare = int (*)(std::string_view a, std::string_view b, bool ignoreCase);
// Installs the comparison (null restores the default); returns the previous one.
TAnsiCompare SetAnsiCompare(TAnsiCompare compare);
int AnsiCompareStr(std::string_view a, std::string_view b);
int AnsiCompareText(std::string_view a, std::string_view b);

// ---- Strings -------------------------------------------------------------------------

// 1-based, clamping: Copy("abc", 0, 2) is "ab", Copy("abc", 5, 1) is "".
std::string Copy(std::string_view s, int64_t index, int64_t count);
std::string Copy(std::string_view s, int64_t index);  // to the end
// 1-based position of the first occurrence, 0 when absent.
int64_t Pos(std::string_view sub, std::string_view s, int64_t offset = 1);
void Delete(std::string& s, int64_t index, int64_t count);
void Insert(std::string_view src, std::string& s, int64_t index);

std::string Trim(std::string_view s);  // removes bytes up to $20 at both ends
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
std::string UpperCase(std::string_view s);  // ASCII letters only
std::string LowerCase(std::string_view s);
bool SameText(std::string_view a, std::string_view b);    // ASCII folding
int CompareText(std::string_view a, std::string_view b);  // ASCII folding, <0 / 0 / >0
int CompareStr(std::string_view a, std::string_view b);   // by bytes
std::string QuotedStr(std::string_view s);                // 'it''s'
std::string AnsiQuotedStr(std::string_view s, char quote);
std::string AnsiDequotedStr(std::string_view s, char quote);
std::string StringOfChar(char c, int64_t count);

// Reads the quoted item that starts at s[pos] (0-based; doubled quotes stand for one) and
// moves pos past the closing quote. An unclosed quote takes the rest of the text (closed
// is then false). Answers "" and leaves pos when s[pos] is not the quote.
std::string AnsiExtractQuotedStr(std::string_view s, size_t& pos, char quote,
                                 bool* closed = nullptr);

enum TReplaceFlag : uint8_t { rfReplaceAll = 1, rfIgnoreCase = 2 };
std::string StringReplace(std::string_view s, std::string_view oldPattern,
                          std::string_view newPattern, unsigned flags);

// ---- Integers ------------------------------------------------------------------------

std::string IntToStr(int64_t v);
std::string UIntToStr(uint64_t v);
std::string IntToHex(int64_t v, int digits);  // upper case, at least `digits` digits
// Val rules: leading blanks, sign, '$' / '0x' / 'x' hex. EConvertError
// "'%s' is not a valid integer value" on failure.
int32_t StrToInt(std::string_view s);
int64_t StrToInt64(std::string_view s);
bool TryStrToInt(std::string_view s, int32_t& v);
bool TryStrToInt64(std::string_view s, int64_t& v);
int32_t StrToIntDef(std::string_view s, int32_t def);
int64_t StrToInt64Def(std::string_view s, int64_t def);
bool StrToBool(std::string_view s);
bool TryStrToBool(std::string_view s, bool& v);
std::string BoolToStr(bool b, bool useBoolStrs = false);
// IntToHex of a 32-bit value shows its 32-bit pattern (-1 is FFFFFFFF), as Delphi's Integer
// overload does; the 64-bit overloads show 64 bits.
std::string IntToHex(int32_t v, int digits);
std::string IntToHex(uint32_t v, int digits);
std::string IntToHex(uint64_t v, int digits);

// ---- Floating point and currency -----------------------------------------------------

enum class TFloatFormat : uint8_t { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };

// General format, 15 significant digits.
std::string FloatToStr(Extended v);
std::string FloatToStr(Extended v, const TFormatSettings& fs);
std::string FloatToStrF(Extended v, TFloatFormat format, int precision, int digits);
std::string FloatToStrF(Extended v, TFloatFormat format, int precision, int digits,
                        const TFormatSettings& fs);
std::string FormatFloat(std::string_view format, Extended v);
std::string FormatFloat(std::string_view format, Extended v, const TFormatSettings& fs);
bool TryStrToFloat(std::string_view s, Extended& v);
bool TryStrToFloat(std::string_view s, Extended& v, const TFormatSettings& fs);
bool TryStrToFloat(std::string_view s, double& v);
bool TryStrToFloat(std::string_view s, double& v, const TFormatSettings& fs);
// EConvertError "'%s' is not a valid floating point value".
Extended StrToFloat(std::string_view s);
Extended StrToFloat(std::string_view s, const TFormatSettings& fs);

std::string CurrToStr(Currency v);
std::string CurrToStr(Currency v, const TFormatSettings& fs);
std::string CurrToStrF(Currency v, TFloatFormat format, int digits);
std::string CurrToStrF(Currency v, TFloatFormat format, int digits, const TFormatSettings& fs);
bool TryStrToCurr(std::string_view s, Currency& v);
bool TryStrToCurr(std::string_view s, Currency& v, const TFormatSettings& fs);
Currency StrToCurr(std::string_view s);
Currency StrToCurr(std::string_view s, const TFormatSettings& fs);
// Extended to Currency, rounding half to even; EOverflow when out of range.
Currency FloatToCurr(Extended v);
bool TryFloatToCurr(Extended v, Currency& c);
Extended CurrToFloat(Currency c);

// Round: half to even; EInvalidOp for NaN/infinity or out of the Int64 range.
int64_t Round(Extended v);
int64_t Trunc(Extended v);
Extended Frac(Extended v);
Extended Int(Extended v);

// FloatToStrF of a currency value from its exact scaled digits. The precision limits only
// the general and scientific formats (up to 19 digits; outside 1..19 it means all digits).
std::string FloatToStrF(Currency v, TFloatFormat format, int precision, int digits);
std::string FloatToStrF(Currency v, TFloatFormat format, int precision, int digits,
                        const TFormatSettings& fs);

}  // namespace rtl
