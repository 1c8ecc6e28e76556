/*
 * Converts packed decimal records to and from text, doubles, 32-bit integers and currency, and
 * compares and resizes them. Reading goes through Unpack, which checks the record and yields a
 * Decimal of digit strings; the work is then done on those strings or on numbers built from them.
 * Results are written back through Pack, either directly when the caller fixes the digit count or
 * through PackValue when the shortest form is wanted. IsBcdNegative and BcdScale skip this path
 * and read the header byte unchecked. No state is kept between calls.
 */
#include "platform/rtl/FmtBcd.h"

#include <charconv>
#include <cmath>

namespace rtl {

namespace {

constexpr int kMaxDigits = MaxFMTBcdFractionSize;  // 64
constexpr int kMaxPlaces = BcdPlacesMask;          // 63

const char kOverflow[] = "BCD overflow";

[[noreturn]] void InvalidValue(std::string_view text) {
  std::string msg(text);
  msg += " is not a valid BCD value";
  throw EBcdException(std::move(msg));
}

// A value as digit texts: the integer digits without leading zeros and every fraction digit.
struct Decimal {
  // Kept even when every digit is zero, so code that cares about negative zero must also ask
  // IsZero.
  bool negative = false;
  std::string intDigits;
  std::string fracDigits;

  bool IsZero() const {
    // Empty strings count as zero too, so a record without digits is zero.
    return intDigits.find_first_not_of('0') == std::string::npos &&
           fracDigits.find_first_not_of('0') == std::string::npos;
  }
  // The fraction without trailing zeros.
  std::string_view SignificantFraction() const {
    // The result is a view into fracDigits and must not outlive this Decimal.
    size_t end = fracDigits.find_last_not_of('0');
    return end == std::string::npos ? std::string_view()
                                    : std::string_view(fracDigits).substr(0, end + 1);
  }
};

// Splits the digits at the decimal point: digits 01234 with 2 places give intDigits "12" and
// fracDigits "34". Callers rely on the leading zeros being gone, because they take the length of
// intDigits as the size of the number. The special bit is masked off and ignored.
Decimal Unpack(const TBcd& bcd) {
  int precision = bcd.Precision;
  int places = bcd.SignSpecialPlaces & BcdPlacesMask;
  if (precision > kMaxDigits) throw EBcdOverflowException(kOverflow);
  // Keeps precision - places from going negative in the substr calls below.
  if (places > precision) throw EBcdException("Invalid BCD value");
  std::string digits;
  digits.reserve(precision);
  for (int i = 0; i < precision; ++i) {
    uint8_t b = bcd.Fraction[i / 2];
    int nibble = (i % 2 == 0) ? b >> 4 : b & 0x0F;
    if (nibble > 9) throw EBcdException("Invalid BCD value");
    digits += static_cast<char>('0' + nibble);
  }
  Decimal d;
  d.negative = (bcd.SignSpecialPlaces & BcdSignBit) != 0;
  std::string_view intPart = std::string_view(digits).substr(0, precision - places);
  size_t first = intPart.find_first_not_of('0');
  if (first != std::string_view::npos) d.intDigits = intPart.substr(first);
  d.fracDigits = digits.substr(precision - places);
  return d;
}

// Packs exactly the given digits (the last `places` of them the fraction).
TBcd Pack(bool negative, std::string_view digits, int places) {
  TBcd bcd;
  bcd.Precision = static_cast<uint8_t>(digits.size());
  bcd.SignSpecialPlaces = static_cast<uint8_t>((negative ? BcdSignBit : 0) | places);
  for (size_t i = 0; i < digits.size(); ++i) {
    uint8_t nibble = static_cast<uint8_t>(digits[i] - '0');
    // The OR relies on Fraction starting as zeros; with an odd digit count the last low nibble
    // stays zero.
    bcd.Fraction[i / 2] |= (i % 2 == 0) ? static_cast<uint8_t>(nibble << 4) : nibble;
  }
  return bcd;
}

// The record for a value in the shortest digits: integer digits as given (no leading
// zeros), fraction digits as given, cut to fit 64 digits and 63 places. False when the
// integer digits alone do not fit.
bool PackValue(bool negative, std::string_view intDigits, std::string_view fracDigits, TBcd& bcd) {
  if (intDigits.size() > static_cast<size_t>(kMaxDigits)) return false;
  // Excess fraction digits are cut, not rounded: 60 integer digits leave room for 4 fraction
  // digits.
  size_t room = std::min<size_t>(kMaxDigits - intDigits.size(), kMaxPlaces);
  if (fracDigits.size() > room) fracDigits = fracDigits.substr(0, room);
  // Text such as "-00" arrives here with no digits left and becomes a single 0 digit with its sign
  // kept.
  if (intDigits.empty() && fracDigits.empty()) {
    bcd = Pack(negative, "0", 0);
    return true;
  }
  std::string all(intDigits);
  all += fracDigits;
  bcd = Pack(negative, all, static_cast<int>(fracDigits.size()));
  return true;
}

TBcd ZeroForText() {
  TBcd bcd;
  bcd.Precision = 8;
  bcd.SignSpecialPlaces = 2;
  return bcd;
}

bool IsBlank(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass as
  // blanks.
  return static_cast<unsigned char>(c) <= ' ';
}

// Decimal digits of an unsigned number.
std::string UnsignedDigits(uint64_t v) {
  // The largest 64-bit value has 20 digits. to_chars adds no terminator, so the end comes from
  // res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string SignedText(int64_t v) {
  // Negating in unsigned arithmetic keeps INT64_MIN from overflowing.
  std::string s = UnsignedDigits(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
  if (v < 0) s.insert(0, 1, '-');
  return s;
}

[[noreturn]] void NotAnInteger(const TBcd& bcd) {
  std::string msg = "'";
  msg += BcdToStr(bcd);
  msg += "' is not a valid integer value";
  throw EConvertError(std::move(msg));
}

}  // namespace

int BcdCompare(const TBcd& a, const TBcd& b) {
  Decimal x = Unpack(a), y = Unpack(b);
  bool xZero = x.IsZero(), yZero = y.IsZero();
  if (xZero && yZero) return 0;
  // A zero loses its sign here, so -0 ranks above -5 and below 5 as plain 0 does.
  bool xNeg = x.negative && !xZero, yNeg = y.negative && !yZero;
  if (xNeg != yNeg) return xNeg ? -1 : 1;
  int magnitude;
  // With no leading zeros, the longer integer part is the larger; at equal length, text order is
  // numeric order.
  if (x.intDigits.size() != y.intDigits.size()) {
    magnitude = x.intDigits.size() < y.intDigits.size() ? -1 : 1;
  } else {
    int c = x.intDigits.compare(y.intDigits);
    // Fractions line up at the point, so text order works for unequal lengths: "49" sorts before
    // "5".
    if (c == 0) c = x.SignificantFraction().compare(y.SignificantFraction());
    magnitude = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // The signs are equal here, so for negatives the order flips: -3 against -2 has magnitude 1 and
  // returns -1.
  return xNeg ? -magnitude : magnitude;
}

bool IsBcdNegative(const TBcd& bcd) {
  return (bcd.SignSpecialPlaces & BcdSignBit) != 0;
}

int BcdScale(const TBcd& bcd) {
  return bcd.SignSpecialPlaces & BcdPlacesMask;
}

int BcdPrecision(const TBcd& bcd) {
  Decimal d = Unpack(bcd);
  return static_cast<int>(d.intDigits.size() + d.fracDigits.size());
}

std::string BcdToStr(const TBcd& bcd) {
  return BcdToStr(bcd, FormatSettings());
}

std::string BcdToStr(const TBcd& bcd, const TFormatSettings& fs) {
  // Digits 0012500 with 3 places come out as 12.5.
  Decimal d = Unpack(bcd);
  if (d.IsZero()) return "0";
  std::string s = d.negative ? "-" : "";
  s += d.intDigits.empty() ? "0" : d.intDigits;
  std::string_view frac = d.SignificantFraction();
  if (!frac.empty()) {
    s += fs.DecimalSeparator;
    s += frac;
  }
  return s;
}

bool TryStrToBcd(std::string_view s, TBcd& bcd) {
  return TryStrToBcd(s, bcd, FormatSettings());
}

bool TryStrToBcd(std::string_view s, TBcd& bcd, const TFormatSettings& fs) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  // Only blank text and a bare "0" get the 8-digit zero; "00" or "+0" go on to PackValue and get
  // precision 1.
  if (s.empty() || s == "0") {
    bcd = ZeroForText();
    return true;
  }
  bool negative = false;
  if (s.front() == '-' || s.front() == '+') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::string intDigits, fracDigits;
  bool seenSeparator = false, seenDigit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      // Tracked apart from the strings because leading zeros are not stored: "0." is accepted,
      // while "." or "-" alone fails.
      seenDigit = true;
      if (seenSeparator)
        fracDigits += c;
      else if (!intDigits.empty() || c != '0')
        intDigits += c;
    } else if (c == fs.DecimalSeparator && !seenSeparator) {
      seenSeparator = true;
    } else {
      return false;
    }
  }
  if (!seenDigit) return false;
  // bcd is assigned only on success; every false return leaves it as it was.
  return PackValue(negative, intDigits, fracDigits, bcd);
}

TBcd StrToBcd(std::string_view s) {
  return StrToBcd(s, FormatSettings());
}

TBcd StrToBcd(std::string_view s, const TFormatSettings& fs) {
  TBcd bcd;
  if (!TryStrToBcd(s, bcd, fs)) InvalidValue(s);
  return bcd;
}

double BcdToDouble(const TBcd& bcd) {
  Decimal d = Unpack(bcd);
  if (d.IsZero()) return 0.0;
  // Builds an integer with a power of ten, so 12.50 becomes "1250e-2", and from_chars does the
  // rounding without depending on the locale.
  std::string text = d.intDigits + d.fracDigits;
  text += 'e';
  text += SignedText(-static_cast<int64_t>(d.fracDigits.size()));
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return d.negative ? -v : v;
}

TBcd DoubleToBcd(double value) {
  if (std::isnan(value)) InvalidValue("NAN");
  if (std::isinf(value)) InvalidValue(value > 0 ? "INF" : "-INF");
  if (value == 0) return ZeroForText();
  // 15 significant digits: d.dddddddddddddde[+-]x
  char buf[40];
  auto res =
      std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific, 14);
  std::string_view text(buf, res.ptr - buf);
  size_t e = text.find('e');
  std::string mantissa;
  for (char c : text.substr(0, e))
    if (c != '.') mantissa += c;
  int exponent = 0;
  std::string_view expText = text.substr(e + 1);
  // from_chars does not accept a leading plus sign.
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  size_t last = mantissa.find_last_not_of('0');
  mantissa.erase(last + 1);
  // The value is 0.mantissa * 10^(exponent + 1).
  int intCount = exponent + 1;
  // 1E64 has exponent 64 and needs 65 integer digits, so it raises. Past this check PackValue
  // cannot fail, which is why its result is ignored below.
  if (intCount > kMaxDigits) throw EBcdOverflowException(kOverflow);
  std::string intDigits, fracDigits;
  // Places the point by intCount: 0.00125 has mantissa "125" and intCount -2, giving fraction
  // "00125"; 1500000 has "15" and 7, so five zeros are appended; 1234.5 has "12345" and 4, so it
  // splits into "1234" and "5".
  if (intCount <= 0) {
    fracDigits.assign(static_cast<size_t>(-intCount), '0');
    fracDigits += mantissa;
  } else if (static_cast<size_t>(intCount) >= mantissa.size()) {
    intDigits = mantissa;
    intDigits.append(intCount - mantissa.size(), '0');
  } else {
    intDigits = mantissa.substr(0, intCount);
    fracDigits = mantissa.substr(intCount);
  }
  TBcd bcd;
  PackValue(value < 0, intDigits, fracDigits, bcd);
  return bcd;
}

void DoubleToBcd(double value, TBcd& bcd) {
  bcd = DoubleToBcd(value);
}

TBcd IntegerToBcd(int32_t value) {
  if (value == 0) return ZeroForText();
  // Widening to 64 bits before negating lets INT32_MIN give 2147483648.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(value))
                                 : static_cast<uint64_t>(value);
  TBcd bcd;
  PackValue(value < 0, UnsignedDigits(magnitude), "", bcd);
  return bcd;
}

int32_t BcdToInteger(const TBcd& bcd, bool truncate) {
  Decimal d = Unpack(bcd);
  // Trailing zeros do not count, so 3.00 passes even without truncate.
  if (!truncate && !d.SignificantFraction().empty()) NotAnInteger(bcd);
  // No 32-bit value has more than 10 digits, and the limit also keeps the sum below from
  // overflowing 64 bits.
  if (d.intDigits.size() > 10) NotAnInteger(bcd);
  int64_t v = 0;
  for (char c : d.intDigits) v = v * 10 + (c - '0');
  if (d.negative) v = -v;
  // Tested after the sign is applied, so -2147483648 passes while 2147483648 raises.
  if (v < INT32_MIN || v > INT32_MAX) NotAnInteger(bcd);
  return static_cast<int32_t>(v);
}

bool CurrToBCD(Currency curr, TBcd& bcd, int precision, int decimals) {
  if (precision < 1 || precision > kMaxDigits || decimals < 0 || decimals > kMaxPlaces ||
      decimals > precision)
    return false;
  bool negative = curr.value < 0;
  uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(curr.value) : static_cast<uint64_t>(curr.value);
  std::string digits = UnsignedDigits(magnitude);
  // The currency value counts ten-thousandths. Padding to five digits leaves at least one integer
  // digit to split off: 25 becomes "00025", then "0" and "0025".
  if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
  std::string intDigits = digits.substr(0, digits.size() - 4);
  std::string fracDigits = digits.substr(digits.size() - 4);
  size_t first = intDigits.find_first_not_of('0');
  intDigits = first == std::string::npos ? "" : intDigits.substr(first);
  int intRoom = precision - decimals;
  if (static_cast<int>(intDigits.size()) > intRoom) return false;
  fracDigits.resize(static_cast<size_t>(decimals), '0');  // drops or pads
  // Zeros on the left fill the requested width: 12.3456 with precision 8 and 2 decimals packs as
  // 00001234.
  std::string all(static_cast<size_t>(intRoom) - intDigits.size(), '0');
  all += intDigits;
  all += fracDigits;
  bcd = Pack(negative, all, decimals);
  return true;
}

bool BCDToCurr(const TBcd& bcd, Currency& curr) {
  Decimal d = Unpack(bcd);
  std::string frac = d.fracDigits;
  // A fifth digit must exist because rest[0] is read below.
  if (frac.size() < 5) frac.resize(5, '0');
  // Four places kept; the rest decides the rounding, half to even.
  std::string_view kept = std::string_view(frac).substr(0, 4);
  std::string_view rest = std::string_view(frac).substr(4);
  // 15 integer digits plus 4 places make 19 digits, which fit in 64 unsigned bits.
  if (d.intDigits.size() > 15) return false;
  uint64_t scaled = 0;
  for (char c : d.intDigits) scaled = scaled * 10 + static_cast<uint64_t>(c - '0');
  for (char c : kept) scaled = scaled * 10 + static_cast<uint64_t>(c - '0');
  bool roundUp = false;
  if (rest[0] > '5') {
    roundUp = true;
  } else if (rest[0] == '5') {
    bool beyond = rest.substr(1).find_first_not_of('0') != std::string_view::npos;
    // On an exact half the last kept digit decides: 1.23455 becomes 1.2346, and 1.23465 stays
    // 1.2346. Any non-zero digit after the 5 rounds up.
    roundUp = beyond || (scaled % 2 == 1);
  }
  if (roundUp) ++scaled;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  bool negative = d.negative && scaled != 0;
  // The negative side reaches one unit further, to INT64_MIN.
  if (scaled > kMax + (negative ? 1 : 0)) return false;
  curr = Currency::FromScaled(negative ? static_cast<int64_t>(0 - scaled)
                                       : static_cast<int64_t>(scaled));
  return true;
}

bool NormalizeBcd(const TBcd& in, TBcd& out, int precision, int places) {
  if (precision < 1 || precision > kMaxDigits || places < 0 || places > kMaxPlaces ||
      places > precision)
    throw EBcdException("Invalid BCD value");
  // The digits are copied out before out is written, so in and out may be the same record.
  Decimal d = Unpack(in);
  int intRoom = precision - places;
  if (static_cast<int>(d.intDigits.size()) > intRoom) throw EBcdOverflowException(kOverflow);
  bool exact = true;
  std::string frac = d.fracDigits;
  if (static_cast<int>(frac.size()) > places) {
    // Looks only at the dropped digits: cutting 1.250 to 2 places is exact, to 1 place is not and
    // leaves 1.2.
    exact = frac.find_first_not_of('0', static_cast<size_t>(places)) == std::string::npos;
    frac.resize(static_cast<size_t>(places));
  } else {
    frac.resize(static_cast<size_t>(places), '0');
  }
  std::string all(static_cast<size_t>(intRoom) - d.intDigits.size(), '0');
  all += d.intDigits;
  all += frac;
  out = Pack(d.negative, all, places);
  return exact;
}

}  // namespace rtl
