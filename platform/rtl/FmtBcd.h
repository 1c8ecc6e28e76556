// Packed binary-coded decimals (the 34-byte TBcd record) and their basic conversions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Types.h"

namespace rtl {

// Precision: the number of digits, 1 to 64 (0 only in NullBcd).
// SignSpecialPlaces: bit 7 negative, bit 6 special, bits 0-5 the number of fraction digits.
// Fraction: the Precision digits packed two per byte, most significant first, high nibble
// first; the last (SignSpecialPlaces & 63) digits are the fraction.
struct TBcd {
  uint8_t Precision = 0;
  uint8_t SignSpecialPlaces = 0;
  uint8_t Fraction[32] = {};
};
static_assert(sizeof(TBcd) == 34, "TBcd is the 34-byte record");

constexpr int MaxFMTBcdFractionSize = 64;
constexpr uint8_t BcdSignBit = 0x80;
constexpr uint8_t BcdSpecialBit = 0x40;
constexpr uint8_t BcdPlacesMask = 0x3F;

// All zero: the value 0 with no digits.
constexpr TBcd NullBcd{};

RTL_DECLARE_EXCEPTION(EBcdException, Exception);
RTL_DECLARE_EXCEPTION(EBcdOverflowException, EBcdException);

// Every routine below reads only the first Precision digits, so a record cut after its last
// digit byte (and zero beyond) serves. A record whose precision exceeds 64 raises
// EBcdOverflowException "BCD overflow"; one whose places exceed its precision or that holds
// a nibble above 9 raises EBcdException "Invalid BCD value".

// Three-way comparison of the values (-1, 0, 1): digits are aligned on the decimal point,
// leading and trailing zeros do not count, and -0 equals 0.
int BcdCompare(const TBcd& a, const TBcd& b);

bool IsBcdNegative(const TBcd& bcd);  // bit 7
int BcdScale(const TBcd& bcd);        // the number of fraction digits
// The significant digits: from the first non-zero integer digit to the last fraction digit
// (only the fraction digits for a value below 1).
int BcdPrecision(const TBcd& bcd);

// The shortest text: "-" for a negative non-zero value, the integer digits ("0" when none),
// then the decimal separator and the fraction without trailing zeros.
std::string BcdToStr(const TBcd& bcd);
std::string BcdToStr(const TBcd& bcd, const TFormatSettings& fs);

// Blanks around, an optional sign, digits with at most one decimal separator; no exponent.
// Precision is the number of digits without the leading zeros of the integer part, the
// places the number of digits after the separator, trailing zeros included. The empty text
// and "0" give zero with precision 8 and 2 places. More than 64 integer digits fail; fraction
// digits beyond the 64 digits (63 places) are dropped.
bool TryStrToBcd(std::string_view s, TBcd& bcd);
bool TryStrToBcd(std::string_view s, TBcd& bcd, const TFormatSettings& fs);
// EBcdException "%s is not a valid BCD value".
TBcd StrToBcd(std::string_view s);
TBcd StrToBcd(std::string_view s, const TFormatSettings& fs);

// The nearest double.
double BcdToDouble(const TBcd& bcd);
// The value's 15 significant digits (as its general text form shows them, written out
// without an exponent). NaN and infinities raise EBcdException "%s is not a valid BCD value";
// a value of 1E64 or more raises EBcdOverflowException; digits beyond 63 places are dropped.
TBcd DoubleToBcd(double value);
void DoubleToBcd(double value, TBcd& bcd);

TBcd IntegerToBcd(int32_t value);
// The integer part when truncate; otherwise a value with a non-zero fraction raises. Either
// way a value outside the 32-bit range raises. Errors: EConvertError
// "'%s' is not a valid integer value" with the value's text.
int32_t BcdToInteger(const TBcd& bcd, bool truncate = false);

// Currency into exactly `precision` digits with `decimals` places (fraction digits beyond
// them are dropped). False when the integer digits do not fit or the arguments are outside
// precision 1..64, decimals 0..63 and decimals <= precision.
bool CurrToBCD(Currency curr, TBcd& bcd, int precision = 32, int decimals = 4);
// Rounds to four places, half to even; false when the value does not fit a currency.
bool BCDToCurr(const TBcd& bcd, Currency& curr);

// The value with exactly `precision` digits and `places` places. Fraction digits beyond the
// places are dropped (truncated) and the answer is then False when any of them was not zero.
// Integer digits that do not fit raise EBcdOverflowException "BCD overflow"; precision
// outside 1..64, places outside 0..63 or above precision raise EBcdException.
bool NormalizeBcd(const TBcd& in, TBcd& out, int precision, int places);

}  // namespace rtl
