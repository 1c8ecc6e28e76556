// Floating-point and currency text with Delphi semantics.
//
// Every conversion to text starts from the exact decimal expansion of the value (an Extended
// has a finite one) and rounds it once, half away from zero, to the digits the format asks
// for; no binary-to-decimal library routine decides the digits.
#include <locale.h>  // newlocale
#include <stdlib.h>  // strtold_l, strtod_l

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/SysUtils.h"

namespace rtl {

namespace {

// A decimal value 0.d1d2d3... x 10^exponent. The digits have no leading or trailing zeros;
// zero has no digits and exponent 0.
struct TDecimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;

  bool IsZero() const { return digits.empty(); }
};

constexpr int kMaxExtendedPrecision = 18;
constexpr int kMaxCurrencyPrecision = 19;  // every digit of the scaled 64-bit value
constexpr uint32_t kLimbBase = 1000000000;

std::string UnsignedDigits(uint64_t v) {
  char buf[20];
  int pos = 20;
  do {
    buf[--pos] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return std::string(buf + pos, buf + 20);
}

void StripTrailingZeros(TDecimal& d) {
  size_t end = d.digits.find_last_not_of('0');
  d.digits.resize(end == std::string::npos ? 0 : end + 1);
  if (d.digits.empty()) d.exponent = 0;
}

// Multiplies a little-endian number in base 10^9 by m (m <= 2^32).
void MulSmall(std::vector<uint32_t>& limbs, uint64_t m) {
  uint64_t carry = 0;
  for (uint32_t& limb : limbs) {
    uint64_t p = static_cast<uint64_t>(limb) * m + carry;
    limb = static_cast<uint32_t>(p % kLimbBase);
    carry = p / kLimbBase;
  }
  while (carry != 0) {
    limbs.push_back(static_cast<uint32_t>(carry % kLimbBase));
    carry /= kLimbBase;
  }
}

// The exact decimal expansion of a finite Extended.
TDecimal ExactDecimal(Extended v) {
  TDecimal r;
  r.negative = std::signbit(v);
  Extended a = std::fabs(v);
  if (a == 0) return r;
  int e2 = 0;
  Extended f = std::frexp(a, &e2);                        // a = f * 2^e2, 0.5 <= f < 1
  uint64_t m = static_cast<uint64_t>(std::ldexp(f, 64));  // all 64 mantissa bits, exact
  e2 -= 64;
  int tz = std::countr_zero(m);
  m >>= tz;
  e2 += tz;

  std::vector<uint32_t> limbs;
  for (uint64_t t = m; t != 0; t /= kLimbBase)
    limbs.push_back(static_cast<uint32_t>(t % kLimbBase));
  int decimalShift = 0;
  if (e2 > 0) {
    for (; e2 >= 32; e2 -= 32) MulSmall(limbs, uint64_t{1} << 32);
    if (e2 > 0) MulSmall(limbs, uint64_t{1} << e2);
  } else if (e2 < 0) {
    // m / 2^k = m * 5^k / 10^k
    int k = -e2;
    decimalShift = k;
    constexpr uint64_t kPow5_13 = 1220703125;
    for (; k >= 13; k -= 13) MulSmall(limbs, kPow5_13);
    uint64_t p = 1;
    for (; k > 0; --k) p *= 5;
    if (p != 1) MulSmall(limbs, p);
  }

  std::string& s = r.digits;
  s = UnsignedDigits(limbs.back());
  for (size_t i = limbs.size() - 1; i-- > 0;) {
    char buf[9];
    uint32_t limb = limbs[i];
    for (int k = 8; k >= 0; --k) {
      buf[k] = static_cast<char>('0' + limb % 10);
      limb /= 10;
    }
    s.append(buf, 9);
  }
  r.exponent = static_cast<int>(s.size()) - decimalShift;
  StripTrailingZeros(r);
  return r;
}

TDecimal CurrencyDecimal(Currency c) {
  TDecimal r;
  r.negative = c.value < 0;
  uint64_t mag = r.negative ? 0 - static_cast<uint64_t>(c.value) : static_cast<uint64_t>(c.value);
  if (mag == 0) {
    r.negative = false;
    return r;
  }
  r.digits = UnsignedDigits(mag);
  r.exponent = static_cast<int>(r.digits.size()) - 4;
  StripTrailingZeros(r);
  return r;
}

// Keeps the first n significant digits, rounding half away from zero. A value that rounds
// to zero loses its sign.
void RoundDigits(TDecimal& d, int n) {
  if (static_cast<int>(d.digits.size()) > n) {
    if (n < 0) {
      d.digits.clear();
    } else {
      bool up = d.digits[n] >= '5';
      d.digits.resize(n);
      if (up) {
        int i = n - 1;
        while (i >= 0 && d.digits[i] == '9') d.digits[i--] = '0';
        if (i < 0) {
          d.digits.insert(d.digits.begin(), '1');
          ++d.exponent;
        } else {
          ++d.digits[i];
        }
      }
    }
    StripTrailingZeros(d);
  }
  if (d.IsZero()) d.negative = false;
}

// Rounds to `precision` significant digits and at most `decimals` places after the point.
void RoundFixed(TDecimal& d, int precision, int decimals) {
  if (d.IsZero()) return;
  RoundDigits(d, std::min(precision, d.exponent + decimals));
}

char DigitAt(const TDecimal& d, int index) {
  return index >= 0 && index < static_cast<int>(d.digits.size()) ? d.digits[index] : '0';
}

void AppendExponent(std::string& out, int exp, bool forceSign, int minDigits) {
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else if (forceSign) {
    out += '+';
  }
  std::string e = UnsignedDigits(static_cast<uint64_t>(exp));
  if (static_cast<int>(e.size()) < minDigits) out.append(minDigits - e.size(), '0');
  out += e;
}

// Digits already rounded. Fixed notation when the integer part fits the precision and the
// value is at least 0.0001, else d.dddE[-]x with no sign for a positive exponent.
std::string GeneralText(const TDecimal& d, int precision, int expDigits,
                        const TFormatSettings& fs) {
  if (d.IsZero()) return "0";
  std::string out;
  if (d.negative) out += '-';
  const std::string& s = d.digits;
  if (d.exponent > precision || d.exponent < -3) {
    out += s[0];
    if (s.size() > 1) {
      out += fs.DecimalSeparator;
      out.append(s, 1);
    }
    out += 'E';
    AppendExponent(out, d.exponent - 1, false, expDigits);
  } else if (d.exponent <= 0) {
    out += '0';
    out += fs.DecimalSeparator;
    out.append(-d.exponent, '0');
    out += s;
  } else {
    int n = static_cast<int>(s.size());
    out.append(s, 0, std::min(n, d.exponent));
    if (n < d.exponent) out.append(d.exponent - n, '0');
    if (n > d.exponent) {
      out += fs.DecimalSeparator;
      out.append(s, d.exponent);
    }
  }
  return out;
}

// Digits already rounded to `precision`: d.ddd...E+xxx with exactly `precision` digits.
std::string ExponentText(const TDecimal& d, int precision, int expDigits,
                         const TFormatSettings& fs) {
  std::string out;
  if (d.negative) out += '-';
  out += DigitAt(d, 0);
  if (precision > 1) {
    out += fs.DecimalSeparator;
    for (int i = 1; i < precision; ++i) out += DigitAt(d, i);
  }
  out += 'E';
  AppendExponent(out, d.IsZero() ? 0 : d.exponent - 1, true, expDigits);
  return out;
}

void AppendGrouped(std::string& out, std::string_view intDigits, char thousandSep) {
  size_t n = intDigits.size();
  for (size_t i = 0; i < n; ++i) {
    out += intDigits[i];
    size_t left = n - 1 - i;
    if (thousandSep != '\0' && left > 0 && left % 3 == 0) out += thousandSep;
  }
}

// The unsigned ddd.ddd part of the fixed formats, with `decimals` places.
std::string FixedText(const TDecimal& d, int decimals, bool grouped, const TFormatSettings& fs) {
  std::string intDigits;
  if (d.exponent <= 0) {
    intDigits = "0";
  } else {
    for (int i = 0; i < d.exponent; ++i) intDigits += DigitAt(d, i);
  }
  std::string out;
  if (grouped)
    AppendGrouped(out, intDigits, fs.ThousandSeparator);
  else
    out = intDigits;
  if (decimals > 0) {
    out += fs.DecimalSeparator;
    for (int i = 0; i < decimals; ++i) out += DigitAt(d, d.exponent + i);
  }
  return out;
}

std::string CurrencyText(const std::string& num, bool negative, const TFormatSettings& fs) {
  const std::string& c = fs.CurrencyString;
  if (!negative) {
    switch (fs.CurrencyFormat) {
      case 1:
        return num + c;
      case 2:
        return c + " " + num;
      case 3:
        return num + " " + c;
      default:
        return c + num;
    }
  }
  switch (fs.NegCurrFormat) {
    case 1:
      return "-" + c + num;
    case 2:
      return c + "-" + num;
    case 3:
      return c + num + "-";
    case 4:
      return "(" + num + c + ")";
    case 5:
      return "-" + num + c;
    case 6:
      return num + "-" + c;
    case 7:
      return num + c + "-";
    case 8:
      return "-" + num + " " + c;
    case 9:
      return "-" + c + " " + num;
    case 10:
      return num + " " + c + "-";
    case 11:
      return c + " " + num + "-";
    case 12:
      return c + " " + "-" + num;
    case 13:
      return num + "- " + c;
    case 14:
      return "(" + c + " " + num + ")";
    case 15:
      return "(" + num + " " + c + ")";
    default:
      return "(" + c + num + ")";
  }
}

std::string DecimalToText(TDecimal d, TFloatFormat format, int precision, int digits,
                          const TFormatSettings& fs) {
  switch (format) {
    case TFloatFormat::ffGeneral:
      RoundDigits(d, precision);
      return GeneralText(d, precision, std::clamp(digits, 0, 4), fs);
    case TFloatFormat::ffExponent:
      RoundDigits(d, precision);
      return ExponentText(d, precision, std::clamp(digits, 0, 4), fs);
    case TFloatFormat::ffFixed:
    case TFloatFormat::ffNumber:
    case TFloatFormat::ffCurrency:
      break;
  }
  digits = std::clamp(digits, 0, 18);
  RoundFixed(d, precision, digits);
  // An integer part longer than the precision cannot be shown in fixed notation.
  if (d.exponent > precision) return GeneralText(d, precision, 0, fs);
  std::string num = FixedText(d, digits, format != TFloatFormat::ffFixed, fs);
  if (format == TFloatFormat::ffCurrency) return CurrencyText(num, d.negative, fs);
  return d.negative ? "-" + num : num;
}

// NAN, INF and -INF; empty for a finite value.
std::string SpecialText(Extended v) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  return {};
}

// ---- FormatFloat ----------------------------------------------------------------------

// Splits a FormatFloat format into its sections at ';' outside quoted text.
std::vector<std::string_view> SplitSections(std::string_view format) {
  std::vector<std::string_view> sections;
  size_t start = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '\'' || c == '"') {
      size_t close = format.find(c, i + 1);
      i = close == std::string_view::npos ? format.size() - 1 : close;
    } else if (c == ';') {
      sections.push_back(format.substr(start, i - start));
      start = i + 1;
      if (sections.size() == 2) break;  // the third section runs to the end
    }
  }
  sections.push_back(format.substr(start));
  return sections;
}

// What a section asks for: placeholders ('0' and '#'), where the point sits among them,
// which of them are forced by a '0', grouping and scientific notation.
struct TSection {
  int digitCount = 0;     // placeholders before the exponent
  int decimalIndex = -1;  // placeholders before the decimal point
  int firstZero = -1;     // placeholders before the first '0' of the integer part
  int lastZero = -1;      // placeholders up to and including the last '0' of the fraction
  bool grouped = false;
  bool scientific = false;
};

// Length of an exponent marker at i ("E+00", "e-0" ...): 0 when there is none.
size_t ExponentMarker(std::string_view s, size_t i) {
  if ((s[i] != 'E' && s[i] != 'e') || i + 1 >= s.size() || (s[i + 1] != '+' && s[i + 1] != '-'))
    return 0;
  size_t j = i + 2;
  while (j < s.size() && j - (i + 2) < 4 && s[j] == '0') ++j;
  return j - i;
}

TSection ScanSection(std::string_view s) {
  TSection r;
  int firstZero = -1;
  int lastZero = -1;
  for (size_t i = 0; i < s.size() && !r.scientific; ++i) {
    char c = s[i];
    if (c == '\'' || c == '"') {
      size_t close = s.find(c, i + 1);
      i = close == std::string_view::npos ? s.size() - 1 : close;
    } else if (c == '0' || c == '#') {
      if (c == '0') {
        if (firstZero < 0) firstZero = r.digitCount;
        lastZero = r.digitCount + 1;
      }
      ++r.digitCount;
    } else if (c == '.') {
      if (r.decimalIndex < 0) r.decimalIndex = r.digitCount;
    } else if (c == ',') {
      r.grouped = true;
    } else if (ExponentMarker(s, i) != 0) {
      r.scientific = true;
    }
  }
  if (r.decimalIndex < 0) r.decimalIndex = r.digitCount;
  r.firstZero = (firstZero < 0 || firstZero > r.decimalIndex) ? r.decimalIndex : firstZero;
  r.lastZero = (lastZero < r.decimalIndex) ? r.decimalIndex : lastZero;
  return r;
}

// Rounds the exact value as the section asks. For scientific notation, returns the
// exponent to print and sets the digits so that `decimalIndex` of them form the integer part.
TDecimal RoundForSection(const TDecimal& exact, const TSection& sec, int& printedExponent) {
  TDecimal d = exact;
  printedExponent = 0;
  if (sec.scientific) {
    RoundDigits(d, std::clamp(sec.digitCount, 1, kMaxExtendedPrecision));
    if (!d.IsZero()) printedExponent = d.exponent - sec.decimalIndex;
    d.exponent = sec.decimalIndex;
  } else {
    RoundFixed(d, kMaxExtendedPrecision, sec.digitCount - sec.decimalIndex);
  }
  return d;
}

// Lays the rounded digits out over one section.
std::string ApplySection(std::string_view s, const TSection& sec, const TDecimal& d,
                         int printedExponent, const TFormatSettings& fs) {
  std::string out;
  int intDigits = std::max(d.exponent, 0);  // digits of the integer part of the value
  int placeholder = 0;
  bool integerDone = false;  // leading digits beyond the placeholders were written
  bool decimalPending = false;
  auto writeIntDigit = [&](int power) {  // the digit at 10^power, power >= 0
    out += DigitAt(d, d.exponent - 1 - power);
    if (sec.grouped && fs.ThousandSeparator != '\0' && power > 0 && power % 3 == 0)
      out += fs.ThousandSeparator;
  };
  auto finishInteger = [&]() {
    if (integerDone) return;
    integerDone = true;
    for (int power = intDigits - 1; power >= sec.decimalIndex; --power) writeIntDigit(power);
  };

  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'' || c == '"') {
      size_t close = s.find(c, i + 1);
      size_t end = close == std::string_view::npos ? s.size() : close;
      out.append(s.substr(i + 1, end - i - 1));
      i = close == std::string_view::npos ? s.size() - 1 : close;
    } else if ((c == '0' || c == '#') && placeholder < sec.digitCount) {
      finishInteger();
      if (placeholder < sec.decimalIndex) {
        int power = sec.decimalIndex - 1 - placeholder;
        if (power < intDigits || placeholder >= sec.firstZero) writeIntDigit(power);
      } else {
        int place = placeholder - sec.decimalIndex;  // 0 for tenths
        int index = d.exponent + place;
        if (index < static_cast<int>(d.digits.size()) || placeholder < sec.lastZero) {
          if (decimalPending) {
            out += fs.DecimalSeparator;
            decimalPending = false;
          }
          out += DigitAt(d, index);
        }
      }
      ++placeholder;
    } else if (c == '.') {
      finishInteger();
      if (placeholder == sec.decimalIndex && !decimalPending && placeholder < sec.digitCount)
        decimalPending = true;
    } else if (c == ',') {
      // grouping is decided by the scan
    } else if (size_t len = sec.scientific ? ExponentMarker(s, i) : 0; len != 0) {
      finishInteger();
      out += c;
      AppendExponent(out, printedExponent, s[i + 1] == '+', static_cast<int>(len) - 2);
      i += len - 1;
    } else {
      out += c;
    }
  }
  finishInteger();
  return out;
}

// ---- Parsing --------------------------------------------------------------------------

locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// A number in text split up: mantissa digits (point removed), how many of them precede the
// point, and the exponent. Spaces may surround it; no thousands separators.
struct TScannedNumber {
  bool negative = false;
  std::string digits;
  int pointPos = 0;
  int64_t exponent = 0;
  bool special = false;  // INF or NAN
  Extended specialValue = 0;
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

bool ScanNumber(std::string_view s, char decimalSep, TScannedNumber& r) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  size_t i = b;
  if (i < e && (s[i] == '+' || s[i] == '-')) r.negative = s[i++] == '-';
  std::string_view rest = s.substr(i, e - i);
  if (EqualsNoCase(rest, "INF")) {
    r.special = true;
    r.specialValue = r.negative ? -HUGE_VALL : HUGE_VALL;
    return true;
  }
  if (EqualsNoCase(rest, "NAN")) {
    r.special = true;
    r.specialValue = std::nanl("");
    return true;
  }
  bool anyDigit = false;
  bool point = false;
  for (; i < e; ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      r.digits += c;
      if (!point) ++r.pointPos;
      anyDigit = true;
    } else if (c == decimalSep && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!anyDigit) return false;
  if (i < e && (s[i] == 'E' || s[i] == 'e')) {
    ++i;
    bool expNegative = false;
    if (i < e && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    if (i >= e) return false;
    for (; i < e && s[i] >= '0' && s[i] <= '9'; ++i)
      if (r.exponent < 100000000) r.exponent = r.exponent * 10 + (s[i] - '0');
    if (expNegative) r.exponent = -r.exponent;
  }
  return i == e;
}

// The scanned number in C syntax, for the C library's correctly rounded conversion.
std::string CText(const TScannedNumber& n) {
  std::string t;
  if (n.negative) t += '-';
  t.append(n.digits, 0, n.pointPos);
  if (n.pointPos == 0) t += '0';
  t += '.';
  t.append(n.digits, n.pointPos);
  t += 'e';
  if (n.exponent < 0) t += '-';
  t += UnsignedDigits(static_cast<uint64_t>(n.exponent < 0 ? -n.exponent : n.exponent));
  return t;
}

[[noreturn]] void InvalidFloat(std::string_view s) {
  std::string msg = "'";
  msg += s;
  msg += "' is not a valid floating point value";
  throw EConvertError(std::move(msg));
}

[[noreturn]] void InvalidOp() {
  throw EInvalidOp("Invalid floating point operation");
}

}  // namespace

// ---- Text from values -----------------------------------------------------------------

std::string FloatToStr(Extended v) {
  return FloatToStr(v, FormatSettings());
}

std::string FloatToStr(Extended v, const TFormatSettings& fs) {
  return FloatToStrF(v, TFloatFormat::ffGeneral, 15, 0, fs);
}

std::string FloatToStrF(Extended v, TFloatFormat format, int precision, int digits) {
  return FloatToStrF(v, format, precision, digits, FormatSettings());
}

std::string FloatToStrF(Extended v, TFloatFormat format, int precision, int digits,
                        const TFormatSettings& fs) {
  std::string special = SpecialText(v);
  if (!special.empty()) return special;
  return DecimalToText(ExactDecimal(v), format, std::clamp(precision, 2, kMaxExtendedPrecision),
                       digits, fs);
}

std::string FloatToStrF(Currency v, TFloatFormat format, int precision, int digits) {
  return FloatToStrF(v, format, precision, digits, FormatSettings());
}

std::string FloatToStrF(Currency v, TFloatFormat format, int precision, int digits,
                        const TFormatSettings& fs) {
  // The integer part has at most 15 digits, so only the general and scientific formats
  // limit the significant digits.
  bool limited = format == TFloatFormat::ffGeneral || format == TFloatFormat::ffExponent;
  if (!limited || precision < 1 || precision > kMaxCurrencyPrecision)
    precision = kMaxCurrencyPrecision;
  return DecimalToText(CurrencyDecimal(v), format, precision, digits, fs);
}

std::string FormatFloat(std::string_view format, Extended v) {
  return FormatFloat(format, v, FormatSettings());
}

std::string FormatFloat(std::string_view format, Extended v, const TFormatSettings& fs) {
  std::string special = SpecialText(v);
  if (!special.empty()) return special;
  if (format.empty()) return FloatToStr(v, fs);
  TDecimal exact = ExactDecimal(v);

  std::vector<std::string_view> sections = SplitSections(format);
  size_t chosen = 0;
  TSection sec = ScanSection(sections[0]);
  int printedExponent = 0;
  TDecimal d = RoundForSection(exact, sec, printedExponent);
  bool minus = false;
  if (d.IsZero()) {
    // Zero, or rounded to zero: the third section, else the first without a sign.
    if (sections.size() >= 3 && !sections[2].empty()) chosen = 2;
  } else if (exact.negative) {
    if (sections.size() >= 2 && !sections[1].empty())
      chosen = 1;  // the section writes its own sign
    else
      minus = true;
  }
  if (chosen != 0) {
    sec = ScanSection(sections[chosen]);
    d = RoundForSection(chosen == 2 ? TDecimal{} : exact, sec, printedExponent);
  }
  d.negative = false;
  // An empty section, or an integer part longer than an Extended's digits: general format.
  if (sections[chosen].empty() || (!sec.scientific && exact.exponent > kMaxExtendedPrecision)) {
    return DecimalToText(exact, TFloatFormat::ffGeneral, 15, 0, fs);
  }
  std::string out = ApplySection(sections[chosen], sec, d, printedExponent, fs);
  return minus ? "-" + out : out;
}

std::string CurrToStr(Currency v) {
  return CurrToStr(v, FormatSettings());
}

std::string CurrToStr(Currency v, const TFormatSettings& fs) {
  return FloatToStrF(v, TFloatFormat::ffGeneral, kMaxCurrencyPrecision, 0, fs);
}

std::string CurrToStrF(Currency v, TFloatFormat format, int digits) {
  return CurrToStrF(v, format, digits, FormatSettings());
}

std::string CurrToStrF(Currency v, TFloatFormat format, int digits, const TFormatSettings& fs) {
  return FloatToStrF(v, format, kMaxCurrencyPrecision, digits, fs);
}

// ---- Values from text -----------------------------------------------------------------

bool TryStrToFloat(std::string_view s, Extended& v) {
  return TryStrToFloat(s, v, FormatSettings());
}

bool TryStrToFloat(std::string_view s, Extended& v, const TFormatSettings& fs) {
  TScannedNumber n;
  if (!ScanNumber(s, fs.DecimalSeparator, n)) return false;
  if (n.special) {
    v = n.specialValue;
    return true;
  }
  std::string t = CText(n);
  errno = 0;
  Extended r = strtold_l(t.c_str(), nullptr, CLocale());
  if (errno == ERANGE && std::isinf(r)) return false;
  v = r;
  return true;
}

bool TryStrToFloat(std::string_view s, double& v) {
  return TryStrToFloat(s, v, FormatSettings());
}

bool TryStrToFloat(std::string_view s, double& v, const TFormatSettings& fs) {
  TScannedNumber n;
  if (!ScanNumber(s, fs.DecimalSeparator, n)) return false;
  if (n.special) {
    v = static_cast<double>(n.specialValue);
    return true;
  }
  std::string t = CText(n);
  errno = 0;
  double r = strtod_l(t.c_str(), nullptr, CLocale());
  if (errno == ERANGE && std::isinf(r)) return false;
  v = r;
  return true;
}

Extended StrToFloat(std::string_view s) {
  return StrToFloat(s, FormatSettings());
}

Extended StrToFloat(std::string_view s, const TFormatSettings& fs) {
  Extended v = 0;
  if (!TryStrToFloat(s, v, fs)) InvalidFloat(s);
  return v;
}

bool TryStrToCurr(std::string_view s, Currency& v) {
  return TryStrToCurr(s, v, FormatSettings());
}

bool TryStrToCurr(std::string_view s, Currency& v, const TFormatSettings& fs) {
  TScannedNumber n;
  if (!ScanNumber(s, fs.DecimalSeparator, n) || n.special) return false;
  // Exact: the digits scaled by 10^4, rounded half away from zero at the fourth decimal.
  TDecimal d;
  size_t lead = n.digits.find_first_not_of('0');
  if (lead != std::string::npos) {
    d.digits = n.digits.substr(lead);
    int64_t exp = static_cast<int64_t>(n.pointPos) - static_cast<int64_t>(lead) + n.exponent;
    if (exp > 20) return false;
    if (exp < -20) exp = -20;  // rounds to zero below
    d.exponent = static_cast<int>(exp);
  }
  StripTrailingZeros(d);
  RoundFixed(d, 30, 4);
  uint64_t mag = 0;
  int intCount = d.exponent + 4;
  if (!d.IsZero()) {
    if (intCount > 19) return false;
    for (int i = 0; i < intCount; ++i) {
      uint64_t digit = static_cast<uint64_t>(DigitAt(d, i) - '0');
      if (mag > (UINT64_MAX - digit) / 10) return false;
      mag = mag * 10 + digit;
    }
  }
  uint64_t limit = n.negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (mag > limit) return false;
  v = Currency::FromScaled(n.negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag));
  return true;
}

Currency StrToCurr(std::string_view s) {
  return StrToCurr(s, FormatSettings());
}

Currency StrToCurr(std::string_view s, const TFormatSettings& fs) {
  Currency c;
  if (!TryStrToCurr(s, c, fs)) InvalidFloat(s);
  return c;
}

// ---- Currency and rounding ------------------------------------------------------------

bool TryFloatToCurr(Extended v, Currency& c) {
  // The largest currency value is below 10^15; the scaled value then fits 64 bits.
  if (!std::isfinite(v) || std::fabs(v) >= 1e15L) return false;
  TDecimal d = ExactDecimal(v);
  uint64_t mag = 0;
  if (!d.IsZero()) {
    // The scaled value has exponent + 4 integer digits; round the rest half to even.
    int intCount = d.exponent + 4;
    for (int i = 0; i < intCount; ++i) mag = mag * 10 + static_cast<uint64_t>(DigitAt(d, i) - '0');
    int rest = std::max(intCount, 0);
    if (rest < static_cast<int>(d.digits.size()) && intCount >= 0) {
      char first = d.digits[rest];
      bool more = static_cast<int>(d.digits.size()) > rest + 1;
      if (first > '5' || (first == '5' && (more || (mag & 1) != 0))) ++mag;
    }
  }
  uint64_t limit = d.negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (mag > limit) return false;
  c = Currency::FromScaled(d.negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag));
  return true;
}

Currency FloatToCurr(Extended v) {
  Currency c;
  if (!TryFloatToCurr(v, c)) throw EOverflow("Floating point overflow");
  return c;
}

Extended CurrToFloat(Currency c) {
  return static_cast<Extended>(c.value) / 10000;
}

namespace {
int64_t ToInt64(Extended t) {
  // t is integral; the Int64 range is [-2^63, 2^63).
  if (!(t >= -9223372036854775808.0L && t < 9223372036854775808.0L)) InvalidOp();
  return static_cast<int64_t>(t);
}
}  // namespace

int64_t Round(Extended v) {
  if (!std::isfinite(v)) InvalidOp();
  Extended t = std::trunc(v);
  Extended diff = std::fabs(v - t);  // exact
  Extended step = v < 0 ? -1 : 1;
  if (diff > 0.5L || (diff == 0.5L && std::fmod(t, 2.0L) != 0)) t += step;
  return ToInt64(t);
}

int64_t Trunc(Extended v) {
  if (!std::isfinite(v)) InvalidOp();
  return ToInt64(std::trunc(v));
}

Extended Frac(Extended v) {
  if (std::isinf(v)) InvalidOp();
  return v - std::trunc(v);
}

Extended Int(Extended v) {
  return std::trunc(v);
}

}  // namespace rtl
