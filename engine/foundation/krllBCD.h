// Exact decimals of the engine: the stored image of krtFmtBCD fields, the scaled 64-bit form
// of krtBCD fields, and conversions between decimal records, currencies, floating values,
// text and variants.
//
// Stored image of a krtFmtBCD field with precision P (1..64 digits) and scale S (fraction
// digits), krBcdFieldSize(P) = 2 + (P + 1) div 2 bytes:
//   byte 0      P
//   byte 1      S in bits 0-5; bit 7 set for a negative value; bit 6 the source's special bit
//   byte 2 ...  the P digits packed two per byte, most significant first, high nibble first;
//               the last S digits are the fraction; the nibble after an odd last digit is 0
// The image is a decimal record cut after its last digit byte, with digit positions fixed by
// P and S; krBcdFromImage turns it back into a record for the routines below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/krllExceptions.h"
#include "platform/rtl/FmtBcd.h"
#include "platform/rtl/Types.h"
#include "platform/rtl/Variants.h"

namespace kr {

// Every overflow of the field conversions: code 9985, shown with "BCD overflow".
KR_DECLARE_EXCEPTION(EkrBcdException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrBcdOverflow, EkrBcdException);
// The text routines raise the platform's rtl::EBcdException and rtl::EBcdOverflowException.

// Lost-digit flags of the field conversions.
using TkrBcdLostDigits = uint8_t;
// Integer digits that do not fit were not zero.
constexpr TkrBcdLostDigits krBcdLostInteger = 1;
// Fraction digits beyond the scale were not zero (they are dropped, not rounded).
constexpr TkrBcdLostDigits krBcdLostFraction = 2;

constexpr int krMaxBcdPrecision = 64;
// The size of the stored image of precision p.
constexpr int krBcdFieldSize(int precision) {
  return 2 + (precision + 1) / 2;
}

// A record from an image of `length` bytes (at most 34 are read; the rest of the record is 0).
rtl::TBcd krBcdFromImage(const void* image, size_t length);

// ---- Stored values -----------------------------------------------------------------------
// Readers of stored images (key comparisons, filters): an image that is no packed decimal
// (a precision above 64, a scale above the precision, a digit above 9) raises
// EkrBcdException 10019 with the platform's text instead of the platform's exception.

// The three-way comparison of two images of length bytes each.
int krBcdCompareStored(const void* imageA, const void* imageB, size_t length);
// The value of an image of length bytes.
double krBcdStoredToDouble(const void* image, size_t length);

// ---- Field conversions -------------------------------------------------------------------
// Precision outside 1..64 or a scale outside 0..min(precision, 63) raises the overflow, as
// does a source record whose digit count exceeds 64 or is below its fraction count.

// Writes the image of bcd (krBcdFieldSize(precision) bytes, zeroed first) and answers the
// lost-digit flags. Source and target are lined up on the decimal point.
TkrBcdLostDigits krBcdToBcdField(const rtl::TBcd& bcd, void* buffer, int precision, int scale);
// The same; raises the overflow when a flag outside `allowed` is set.
TkrBcdLostDigits krBcdToBcdFieldChecked(const rtl::TBcd& bcd, int precision, int scale,
                                        void* buffer, TkrBcdLostDigits allowed);
// A currency through a record of 32 digits with 4 fraction digits.
TkrBcdLostDigits krCurrencyToBcdField(void* buffer, int precision, int scale, rtl::Currency value);
TkrBcdLostDigits krCurrencyToBcdFieldChecked(int precision, int scale, TkrBcdLostDigits allowed,
                                             void* buffer, rtl::Currency value);

// A decimal variant unchanged; any other variant read as a floating value, written in fixed
// notation with scale + 1 fraction digits and read back with precision 64 and scale 32.
// Values with more than 32 integer digits, and values that are not numbers, overflow.
void krVariantToBcd(const rtl::Variant& value, int precision, int scale, rtl::TBcd& bcd);
// The image of a variant into buffer (length bytes, at least krBcdFieldSize(precision),
// else the overflow). Dropped fraction digits are accepted; lost integer digits overflow.
void krVariantToBcdField(const rtl::Variant& value, int precision, int scale, void* buffer,
                         size_t length);
// The krtBCD form: the variant as a currency rounded to `scale` fraction digits (half to
// even; scale 4 and above leaves it unchanged), overflowing when its integer part needs more
// than precision - scale digits.
rtl::Currency krVariantToScaledBcd(const rtl::Variant& value, int precision, int scale);

// ---- Value conversions -------------------------------------------------------------------

// The value rounded to four fraction digits, half to even. False (value untouched) for
// precision 0, an invalid record, or a value that does not fit a currency.
bool krBcdToCurrency(const rtl::TBcd& bcd, rtl::Currency& value);

// The text of a record with the decimal separator of rtl::FormatSettings(): leading zeros
// dropped, trailing fraction zeros dropped unless every digit is a fraction digit, "0" for
// zero. Precision 0 or above 64 raises rtl::EBcdOverflowException "BCD overflow"; a record
// with more fraction digits than digits or a nibble above 9 raises rtl::EBcdException.
void krBcdToStr(const rtl::TBcd& bcd, std::string& text);
std::string krBcdToStr(const rtl::TBcd& bcd);
double krBcdToDouble(const rtl::TBcd& bcd);

// Text of digits with at most one separator and at most one "-", which must lead. "0" and
// the empty text give zero with precision 8 and 2 fraction digits; text without digits zero
// with precision 10 and 2. Leading zeros are dropped. Precision is the number of remaining
// digits, the scale the number after the separator. Text longer than 64 characters is cut to
// 64 when its separator lies within them (dropping fraction digits) and refused otherwise.
bool krTryStrToBcdSep(std::string_view text, rtl::TBcd& bcd, char separator);
// With the decimal separator of rtl::FormatSettings().
bool krTryStrToBcd(std::string_view text, rtl::TBcd& bcd);
// rtl::EBcdException "%s is not a valid BCD value" when the try form answers False.
rtl::TBcd krStrToBcdSep(std::string_view text, char separator);
rtl::TBcd krStrToBcd(std::string_view text);
// The value's shortest text of up to 15 significant digits, written out in fixed notation
// (no exponent), read as above. NaN, infinities and values of 1E64 or more raise
// rtl::EBcdException "%s is not a valid BCD value".
rtl::TBcd krDoubleToBcd(double value);

// ---- Published routines ------------------------------------------------------------------
// Every caller goes through these variables, which the unit sets to its routines.

using TkrBcdCompareFunc = int (*)(const rtl::TBcd&, const rtl::TBcd&);
using TkrBcdToDoubleFunc = double (*)(const rtl::TBcd&);
using TkrStrToBcdFunc = rtl::TBcd (*)(std::string_view);
using TkrStrToBcdSepFunc = rtl::TBcd (*)(std::string_view, char);
using TkrDoubleToBcdFunc = rtl::TBcd (*)(double);
using TkrTryStrToBcdFunc = bool (*)(std::string_view, rtl::TBcd&);
using TkrTryStrToBcdSepFunc = bool (*)(std::string_view, rtl::TBcd&, char);
using TkrBcdToCurrencyFunc = bool (*)(const rtl::TBcd&, rtl::Currency&);

extern TkrBcdCompareFunc gkrBcdCompare;  // rtl::BcdCompare
extern TkrBcdToDoubleFunc gkrBcdToDouble;
extern TkrStrToBcdFunc gkrStrToBcd;
extern TkrStrToBcdSepFunc gkrStrToBcdSep;
extern TkrDoubleToBcdFunc gkrDoubleToBcd;
extern TkrTryStrToBcdFunc gkrTryStrToBcd;
extern TkrTryStrToBcdSepFunc gkrTryStrToBcdSep;
extern TkrBcdToCurrencyFunc gkrBcdToCurrency;

}  // namespace kr
