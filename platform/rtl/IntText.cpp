// Integer and Boolean text with Delphi semantics (Val rules for parsing).
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/SysUtils.h"

namespace rtl {

namespace {

// Fills the buffer from its end, lowest digit first; 16 places hold any 64-bit value. The loop
// runs at least once, so zero gives "0". The digits argument is a minimum: 0x1AB gives "1AB" for 2
// and "0001AB" for 6.
std::string HexText(uint64_t v, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  char buf[16];
  int pos = 16;
  do {
    buf[--pos] = kHex[v & 15];
    v >>= 4;
  } while (v != 0);
  std::string out;
  int len = 16 - pos;
  if (digits > len) out.append(static_cast<size_t>(digits - len), '0');
  out.append(buf + pos, buf + 16);
  return out;
}

// Delphi's Val for integers: leading spaces, a sign, '$', 'x', 'X', '0x' or '0X' for
// hexadecimal, then digits up to the end. Decimal text must fit the signed range;
// hexadecimal text may use every bit (for 32 bits "$FFFFFFFF" is -1).
bool ValInteger(std::string_view s, bool wide, int64_t& out) {
  size_t i = 0;
  size_t n = s.size();
  while (i < n && s[i] == ' ') ++i;
  bool negative = false;
  // One sign is accepted, and it stands before the hexadecimal prefix: "-$10" is -16.
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  bool hex = false;
  if (i < n && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Empty text, a lone sign or a bare prefix such as "0x" ends here, since at least one digit is
  // required.
  if (i >= n) return false;

  // The largest magnitude allowed. A negative decimal may go one further, so "-2147483648" fits 32
  // bits while "2147483648" does not.
  uint64_t limit;
  if (hex)
    limit = wide ? UINT64_MAX : UINT32_MAX;
  else if (wide)
    limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  else
    limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  uint64_t base = hex ? 16 : 10;
  uint64_t acc = 0;
  for (; i < n; ++i) {
    char c = s[i];
    uint64_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint64_t>(c - '0');
    else if (hex && c >= 'A' && c <= 'F')
      d = static_cast<uint64_t>(c - 'A' + 10);
    else if (hex && c >= 'a' && c <= 'f')
      d = static_cast<uint64_t>(c - 'a' + 10);
    else
      return false;
    // Tests for overflow before multiplying. With limit 2147483647 and acc 214748364, a digit 7
    // passes because (limit - 7) / 10 equals acc, while 8 gives 214748363 and is refused.
    if (acc > (limit - d) / base) return false;
    acc = acc * base + d;
  }
  uint64_t bits = acc;
  // Bit 31 becomes the sign for 32-bit hexadecimal text, and a leading minus is applied after
  // that: "-$FFFFFFFF" is 1.
  if (hex && !wide) bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(acc)));
  // Unsigned negation wraps, so the magnitude 2^63 yields the lowest int64_t without signed
  // overflow.
  if (negative) bits = 0 - bits;
  out = static_cast<int64_t>(bits);
  return true;
}

[[noreturn]] void InvalidInteger(std::string_view s) {
  std::string msg = "'";
  msg += s;
  msg += "' is not a valid integer value";
  throw EConvertError(std::move(msg));
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string UIntToStr(uint64_t v) {
  // Twenty characters hold the longest value, 18446744073709551615.
  char buf[20];
  int pos = 20;
  do {
    buf[--pos] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return std::string(buf + pos, buf + 20);
}

std::string IntToStr(int64_t v) {
  if (v >= 0) return UIntToStr(static_cast<uint64_t>(v));
  // Negating after the cast to unsigned also covers the lowest int64_t.
  return "-" + UIntToStr(0 - static_cast<uint64_t>(v));
}

std::string IntToHex(int64_t v, int digits) {
  return HexText(static_cast<uint64_t>(v), digits);
}
std::string IntToHex(uint64_t v, int digits) {
  return HexText(v, digits);
}
std::string IntToHex(int32_t v, int digits) {
  // The cast to 32 bits stops sign extension, so -1 gives eight F digits and not sixteen.
  return HexText(static_cast<uint32_t>(v), digits);
}
std::string IntToHex(uint32_t v, int digits) {
  return HexText(v, digits);
}

bool TryStrToInt(std::string_view s, int32_t& v) {
  int64_t r = 0;
  // On failure v is left as it was; the parsed number goes to a local first.
  if (!ValInteger(s, false, r)) return false;
  v = static_cast<int32_t>(r);
  return true;
}

bool TryStrToInt64(std::string_view s, int64_t& v) {
  return ValInteger(s, true, v);
}

int32_t StrToInt(std::string_view s) {
  int32_t v = 0;
  if (!TryStrToInt(s, v)) InvalidInteger(s);
  return v;
}

int64_t StrToInt64(std::string_view s) {
  int64_t v = 0;
  if (!TryStrToInt64(s, v)) InvalidInteger(s);
  return v;
}

int32_t StrToIntDef(std::string_view s, int32_t def) {
  int32_t v = 0;
  // The default is returned for out-of-range text as well as for malformed text.
  return TryStrToInt(s, v) ? v : def;
}

int64_t StrToInt64Def(std::string_view s, int64_t def) {
  int64_t v = 0;
  return TryStrToInt64(s, v) ? v : def;
}

// A number (non-zero is True), else "True" or "False" in any case.
bool TryStrToBool(std::string_view s, bool& v) {
  Extended f = 0;
  // Numbers are tried first, so "0" is False and "2" is True. A NaN is refused outright, because
  // it would otherwise compare as non-zero.
  if (TryStrToFloat(s, f)) {
    if (std::isnan(f)) return false;
    v = f != 0;
    return true;
  }
  if (SameTextAscii(s, "True")) {
    v = true;
    return true;
  }
  if (SameTextAscii(s, "False")) {
    v = false;
    return true;
  }
  return false;
}

bool StrToBool(std::string_view s) {
  bool v = false;
  if (!TryStrToBool(s, v)) {
    std::string msg = "'";
    msg += s;
    msg += "' is not a valid boolean value";
    throw EConvertError(std::move(msg));
  }
  return v;
}

std::string BoolToStr(bool b, bool useBoolStrs) {
  if (useBoolStrs) return b ? "True" : "False";
  // True is written as -1, which TryStrToBool reads back as True because it is non-zero.
  return b ? "-1" : "0";
}

}  // namespace rtl
