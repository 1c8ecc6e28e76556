/*
 * Converts packed decimals, two digits per byte behind a precision byte and a byte of sign,
 * special bit and places, to and from texts, doubles, currency, variants and field buffers. Text
 * is the common route: doubles and variants that hold no BCD are written in fixed notation and
 * parsed digit by digit, and a BCD becomes a double through its text. Conversions into a field
 * align the decimal points, cut what does not fit and report which side lost digits; the checked
 * forms raise unless that loss is allowed. The Try forms and krBcdToCurrency answer false where
 * the string and double conversions raise.
 */
#include "engine/foundation/krllBCD.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/SysUtils.h"

namespace kr {

// Conversions here call one another through these variables. krStrToBcd goes to gkrTryStrToBcd and
// that to gkrTryStrToBcdSep, so replacing the last one also changes krStrToBcd, krStrToBcdSep,
// krDoubleToBcd and krVariantToBcd.
TkrBcdCompareFunc gkrBcdCompare = &rtl::BcdCompare;
TkrBcdToDoubleFunc gkrBcdToDouble = &krBcdToDouble;
TkrStrToBcdFunc gkrStrToBcd = &krStrToBcd;
TkrStrToBcdSepFunc gkrStrToBcdSep = &krStrToBcdSep;
TkrDoubleToBcdFunc gkrDoubleToBcd = &krDoubleToBcd;
TkrTryStrToBcdFunc gkrTryStrToBcd = &krTryStrToBcd;
TkrTryStrToBcdSepFunc gkrTryStrToBcdSep = &krTryStrToBcdSep;
TkrBcdToCurrencyFunc gkrBcdToCurrency = &krBcdToCurrency;

namespace {

constexpr char kBcdOverflow[] = "BCD overflow";

[[noreturn]] void RaiseOverflow() {
  throw EkrBcdOverflow(krErrBcdOverflow, kBcdOverflow);
}

// Digit i counted from the most significant, high nibble first. There is no range check: callers
// must keep i within the 64 digits.
int Nibble(const rtl::TBcd& bcd, int i) {
  uint8_t b = bcd.Fraction[i / 2];
  return (i % 2 == 0) ? b >> 4 : b & 0x0F;
}

// A scale equal to the precision is allowed and leaves no integer digits. The scale must also fit
// the places bits, because it shares its byte with the sign and special bits.
void CheckLayout(int precision, int scale) {
  if (precision < 1 || precision > krMaxBcdPrecision || scale < 0 ||
      scale > std::min(precision, static_cast<int>(rtl::BcdPlacesMask)))
    RaiseOverflow();
}

// The settings of the engine's own number texts: "." whatever the locale.
const rtl::TFormatSettings& PointSettings() {
  static const rtl::TFormatSettings fs = [] {
    rtl::TFormatSettings s;
    s.DecimalSeparator = '.';
    s.ThousandSeparator = ',';
    return s;
  }();
  return fs;
}

// Writes a number text that may carry an exponent ("1.5E20", "-1E-7") in fixed notation.
std::string FixedNotation(std::string_view text, char separator) {
  size_t e = text.find_first_of("Ee");
  if (e == std::string_view::npos) return std::string(text);
  std::string_view mantissa = text.substr(0, e);
  int64_t exponent = 0;
  // The limit on the exponent bounds the zeros written below; a text outside it comes back
  // unchanged, and its E then makes the parser refuse it.
  if (!rtl::TryStrToInt64(text.substr(e + 1), exponent) || exponent > 1000 || exponent < -1000)
    return std::string(text);
  bool negative = !mantissa.empty() && (mantissa.front() == '-' || mantissa.front() == '+');
  negative = negative && mantissa.front() == '-';
  if (!mantissa.empty() && (mantissa.front() == '-' || mantissa.front() == '+'))
    mantissa.remove_prefix(1);
  size_t sep = mantissa.find(separator);
  std::string digits(mantissa.substr(0, sep));
  if (sep != std::string_view::npos) digits += mantissa.substr(sep + 1);
  // Position of the decimal point counted from the first digit. 1.5E20 has digits 15 and point 1 +
  // 20 = 21, so 19 zeros follow; -1E-7 has point 1 - 7 = -6, giving -0.0000001.
  int64_t point =
      static_cast<int64_t>(sep == std::string_view::npos ? mantissa.size() : sep) + exponent;
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += '0';
    out += separator;
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += separator;
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

rtl::TBcd ZeroBcd(uint8_t precision) {
  rtl::TBcd bcd;
  bcd.Precision = precision;
  bcd.SignSpecialPlaces = 2;
  return bcd;
}

void BcdText(const rtl::TBcd& bcd, char separator, std::string& text) {
  const int p = bcd.Precision;
  if (p == 0 || p > krMaxBcdPrecision) throw rtl::EBcdOverflowException(kBcdOverflow);
  const int s = bcd.SignSpecialPlaces & rtl::BcdPlacesMask;
  if (s > p) throw rtl::EBcdException("Invalid BCD value");
  // Integer digits; with no fraction digits one more than there are, so that no separator
  // is placed.
  const int n = s == 0 ? p + 1 : p - s;
  std::string out;
  for (int i = 0; i < p; ++i) {
    int d = Nibble(bcd, i);
    if (d > 9) throw rtl::EBcdException("Invalid BCD value");
    if ((n > 0 && i == n) || (i == 0 && p == s)) {
      if (out.empty()) out += '0';
      out += separator;
    }
    // Leading zeros are skipped until a digit or the separator has been written. Digits 0125 with
    // two places give 1.25, and 0005 gives 0.05 because the separator brings its own zero.
    if (d != 0 || !out.empty()) out += static_cast<char>('0' + d);
  }
  // Trailing zeros go only when the layout has integer digits: 12.50 becomes 12.5, while two
  // digits 50 with two places stay 0.50.
  if (n > 0 && s > 0)
    while (out.size() > 1 && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == separator) out.pop_back();
  if (out.empty())
    out = "0";
  else if (bcd.SignSpecialPlaces & rtl::BcdSignBit)
    out.insert(0, 1, '-');
  const std::string zeroFraction = std::string("0") + separator + "0";
  // A negative zero must not show its sign.
  if (out == "-0" || out == zeroFraction || out == "-" + zeroFraction) out = "0";
  text = std::move(out);
}

[[noreturn]] void NotValid(std::string_view text) {
  throw rtl::EBcdException(rtl::Format("%s is not a valid BCD value", {text}));
}

}  // namespace

// Copies bytewise, so the image needs no alignment and may be shorter than a TBcd; bytes beyond
// its size are ignored. Nothing is validated here, bad digits or places surface in the conversion
// that follows.
rtl::TBcd krBcdFromImage(const void* image, size_t length) {
  rtl::TBcd bcd;
  const auto* src = static_cast<const uint8_t*>(image);
  size_t n = std::min<size_t>(length, sizeof(rtl::TBcd));
  if (n >= 1) bcd.Precision = src[0];
  if (n >= 2) bcd.SignSpecialPlaces = src[1];
  if (n > 2) std::memcpy(bcd.Fraction, src + 2, n - 2);
  return bcd;
}

// ---- Stored values -------------------------------------------------------------------------

namespace {

// Runs a reading of stored images; the platform's BCD exception becomes the engine's.
template <class F>
auto ReadStored(F&& read) {
  try {
    return read();
  } catch (const rtl::EBcdException& e) {
    throw EkrBcdException(krErrTranslateOutOfBounds, e.Message());
  }
}

}  // namespace

int krBcdCompareStored(const void* imageA, const void* imageB, size_t length) {
  return ReadStored([&] {
    return gkrBcdCompare(krBcdFromImage(imageA, length), krBcdFromImage(imageB, length));
  });
}

double krBcdStoredToDouble(const void* image, size_t length) {
  return ReadStored([&] { return gkrBcdToDouble(krBcdFromImage(image, length)); });
}

// ---- Field conversions ---------------------------------------------------------------------

TkrBcdLostDigits krBcdToBcdField(const rtl::TBcd& bcd, void* buffer, int precision, int scale) {
  CheckLayout(precision, scale);
  const int p = bcd.Precision;
  const int s = bcd.SignSpecialPlaces & rtl::BcdPlacesMask;
  if (p > krMaxBcdPrecision || s > p) RaiseOverflow();
  auto* out = static_cast<uint8_t*>(buffer);
  // The digits are merged in with OR below, so the field has to start out as zeros.
  std::memset(out, 0, static_cast<size_t>(krBcdFieldSize(precision)));
  out[0] = static_cast<uint8_t>(precision);
  out[1] = static_cast<uint8_t>(scale |
                                (bcd.SignSpecialPlaces & (rtl::BcdSignBit | rtl::BcdSpecialBit)));
  TkrBcdLostDigits lost = 0;
  for (int i = 0; i < p; ++i) {
    int d = Nibble(bcd, i);
    if (d > 9) RaiseOverflow();
    // Target index of source digit i once the decimal points are aligned. For 123.45 (p 5, s 2)
    // into precision 6, scale 1, e is 2 + i: the final 5 lands on 6, outside the field, and counts
    // as lost fraction. Digits are cut, not rounded, and a zero outside the field is no loss.
    int e = precision - scale - p + s + i;
    if (e < 0) {
      if (d != 0) lost |= krBcdLostInteger;
    } else if (e >= precision) {
      if (d != 0) lost |= krBcdLostFraction;
    } else {
      out[2 + e / 2] |= static_cast<uint8_t>(e % 2 == 0 ? d << 4 : d);
    }
  }
  return lost;
}

TkrBcdLostDigits krBcdToBcdFieldChecked(const rtl::TBcd& bcd, int precision, int scale,
                                        void* buffer, TkrBcdLostDigits allowed) {
  TkrBcdLostDigits lost = krBcdToBcdField(bcd, buffer, precision, scale);
  // The buffer is already written when this raises, so a caller that must keep its old content has
  // to pass a work buffer.
  if (lost & ~allowed) RaiseOverflow();
  return lost;
}

TkrBcdLostDigits krCurrencyToBcdField(void* buffer, int precision, int scale, rtl::Currency value) {
  rtl::TBcd bcd;
  // Four places hold a currency amount exactly, so digits can only be lost in the step into the
  // field.
  if (!rtl::CurrToBCD(value, bcd, 32, 4)) RaiseOverflow();
  return krBcdToBcdField(bcd, buffer, precision, scale);
}

TkrBcdLostDigits krCurrencyToBcdFieldChecked(int precision, int scale, TkrBcdLostDigits allowed,
                                             void* buffer, rtl::Currency value) {
  TkrBcdLostDigits lost = krCurrencyToBcdField(buffer, precision, scale, value);
  if (lost & ~allowed) RaiseOverflow();
  return lost;
}

void krVariantToBcd(const rtl::Variant& value, int /*precision*/, int scale, rtl::TBcd& bcd) {
  if (rtl::VarIsFMTBcd(value)) {
    bcd = value.AsBcd();
    return;
  }
  double d = value.AsDouble();
  // One digit more than the scale is formatted, and krVariantToBcdField then cuts it. With scale
  // 2, 1.999 becomes the text 1.999 and ends up as 1.99 in the field.
  const int digits = std::max(scale, 0) + 1;
  std::string fmt = "%19." + rtl::IntToStr(digits) + "f";
  // Large values come out of the fixed format with an exponent; write them out in full.
  std::string text = FixedNotation(rtl::Trim(rtl::Format(fmt, {d}, PointSettings())), '.');
  rtl::TBcd parsed;
  if (!gkrTryStrToBcdSep(text, parsed, '.')) RaiseOverflow();
  try {
    rtl::NormalizeBcd(parsed, bcd, 64, 32);
  } catch (const rtl::EBcdException&) {
    RaiseOverflow();
  }
}

void krVariantToBcdField(const rtl::Variant& value, int precision, int scale, void* buffer,
                         size_t length) {
  if (length < static_cast<size_t>((precision + 1) / 2 + 2)) RaiseOverflow();
  CheckLayout(precision, scale);
  rtl::TBcd bcd;
  krVariantToBcd(value, precision, scale, bcd);
  // Converting into a local buffer leaves the caller's untouched when a conversion raises.
  uint8_t work[sizeof(rtl::TBcd)] = {};
  krBcdToBcdFieldChecked(bcd, precision, scale, work, krBcdLostFraction);
  size_t n = std::min(length, sizeof work);
  std::memcpy(buffer, work, n);
  if (length > n) std::memset(static_cast<uint8_t*>(buffer) + n, 0, length - n);
}

rtl::Currency krVariantToScaledBcd(const rtl::Variant& value, int precision, int scale) {
  // The amount counted in ten-thousandths; 128 bits leave room for rounding up past the 64-bit
  // range.
  __int128 v = value.AsCurrency().value;
  if (scale < 4) {
    int64_t unit = 1;
    for (int i = std::max(scale, 0); i < 4; ++i) unit *= 10;
    __int128 q = v / unit, r = v % unit;
    __int128 twice = r < 0 ? -2 * r : 2 * r;
    // Rounds half to even. With scale 2 the unit is 100: 12350 leaves 50 on an odd 123 and becomes
    // 12400, while 12450 leaves 50 on an even 124 and also becomes 12400.
    if (twice > unit || (twice == unit && (q & 1) != 0)) q += r < 0 ? -1 : 1;
    v = q * unit;
  }
  // Integer digits allowed, tested after rounding: with precision 5 and scale 2, 999.995 rounds to
  // 1000 and overflows. Beyond 14 digits the 64-bit range is the tighter limit, so only that is
  // tested.
  const int k = precision - scale;
  const __int128 magnitude = v < 0 ? -v : v;
  if (k <= 0) RaiseOverflow();
  if (k <= 14) {
    __int128 limit = 1;
    for (int i = 0; i < k; ++i) limit *= 10;
    if (magnitude / 10000 >= limit) RaiseOverflow();
  } else if (magnitude > INT64_MAX) {
    RaiseOverflow();
  }
  return rtl::Currency::FromScaled(static_cast<int64_t>(v));
}

// ---- Value conversions ---------------------------------------------------------------------

bool krBcdToCurrency(const rtl::TBcd& bcd, rtl::Currency& value) {
  if (bcd.Precision == 0) return false;
  // Exact decimal rounding, half to even, rather than accumulating in floating point.
  try {
    rtl::Currency c;
    if (!rtl::BCDToCurr(bcd, c)) return false;
    // The caller's value is written only on success.
    value = c;
    return true;
  } catch (const rtl::EBcdException&) {
    return false;
  }
}

void krBcdToStr(const rtl::TBcd& bcd, std::string& text) {
  BcdText(bcd, rtl::FormatSettings().DecimalSeparator, text);
}

std::string krBcdToStr(const rtl::TBcd& bcd) {
  std::string text;
  krBcdToStr(bcd, text);
  return text;
}

double krBcdToDouble(const rtl::TBcd& bcd) {
  std::string text;
  // The separator has to match PointSettings, so that the locale has no influence on the result.
  BcdText(bcd, '.', text);
  return static_cast<double>(rtl::StrToFloat(text, PointSettings()));
}

bool krTryStrToBcdSep(std::string_view text, rtl::TBcd& bcd, char separator) {
  // Such a separator could not be told apart from a digit or the sign.
  if ((separator >= '0' && separator <= '9') || separator == '-') return false;
  for (char c : text)
    if (!(c >= '0' && c <= '9') && c != '-' && c != separator) return false;
  if (text.empty() || text == "0") {
    bcd = ZeroBcd(8);
    return true;
  }
  // One sign, in front; one separator.
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.find('-') != std::string_view::npos) return false;
  size_t sep = text.find(separator);
  if (sep != std::string_view::npos && text.find(separator, sep + 1) != std::string_view::npos)
    return false;
  while (!text.empty() && text.front() == '0') text.remove_prefix(1);
  if (text.size() > static_cast<size_t>(krMaxBcdPrecision)) {
    // Fraction digits beyond the 64 characters are dropped; integer digits never are.
    size_t at = text.find(separator);
    if (at == std::string_view::npos || at >= static_cast<size_t>(krMaxBcdPrecision)) return false;
    // The separator counts among the 64 characters, so 63 digits remain.
    text = text.substr(0, krMaxBcdPrecision);
  }
  sep = text.find(separator);
  size_t digitCount = text.size() - (sep == std::string_view::npos ? 0 : 1);
  // Reached by texts such as 00, -0 or a lone separator; the sign is dropped, so zero is never
  // negative.
  if (digitCount == 0) {
    bcd = ZeroBcd(10);
    return true;
  }
  rtl::TBcd out;
  int i = 0;
  for (char c : text) {
    if (c == separator) continue;
    uint8_t d = static_cast<uint8_t>(c - '0');
    out.Fraction[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? d << 4 : d);
    ++i;
  }
  out.Precision = static_cast<uint8_t>(digitCount);
  // For -012.50 the text is now 12.50: precision 4, places 5 - 2 - 1 = 2, plus the sign bit.
  uint8_t places = sep == std::string_view::npos ? 0 : static_cast<uint8_t>(text.size() - sep - 1);
  out.SignSpecialPlaces = static_cast<uint8_t>(places | (negative ? rtl::BcdSignBit : 0));
  bcd = out;
  return true;
}

bool krTryStrToBcd(std::string_view text, rtl::TBcd& bcd) {
  return gkrTryStrToBcdSep(text, bcd, rtl::FormatSettings().DecimalSeparator);
}

rtl::TBcd krStrToBcdSep(std::string_view text, char separator) {
  rtl::TBcd bcd;
  if (!gkrTryStrToBcdSep(text, bcd, separator)) NotValid(text);
  return bcd;
}

rtl::TBcd krStrToBcd(std::string_view text) {
  rtl::TBcd bcd;
  if (!gkrTryStrToBcd(text, bcd)) NotValid(text);
  return bcd;
}

rtl::TBcd krDoubleToBcd(double value) {
  // The parser refuses an E, hence the fixed notation. A value like 1E70 needs 71 integer digits
  // and raises.
  std::string text = FixedNotation(rtl::FloatToStr(value, PointSettings()), '.');
  return gkrStrToBcdSep(text, '.');
}

}  // namespace kr
