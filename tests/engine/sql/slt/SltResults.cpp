/*
 * Turns the rows an engine returned into the printed values that scripts list, and judges them
 * against a record. FormatResult prints each cell through FormatValue, sorts as asked and flattens
 * the rows into one list. CompareResult and TLabels::Check both take that list, so its order must
 * be settled before either runs. Long results are held as a count and an MD5, which HashValues
 * computes with the local TMd5. Only the labels carry state from one record to the next.
 */
#include "tests/engine/sql/slt/SltResults.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace slt {

namespace {

// The integer at the start of a text: blanks, a sign, digits; 0 when there is none, the
// nearest end of the range when it does not fit.
std::int64_t IntegerPrefix(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\f' || text[i] == '\v'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulated as a negative number, so that the smallest value fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int d = text[i] - '0';
    // The division rounds towards zero, which gives the smallest v that can still take the digit
    // d. With v = -922337203685477580, d = 8 just reaches the minimum and d = 9 overflows.
    if (v < (kMin + d) / 10) overflow = true;
    if (!overflow) v = v * 10 - d;
  }
  if (overflow) return negative ? kMin : std::numeric_limits<std::int64_t>::max();
  if (negative) return v;
  // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign becomes
  // the maximum instead of being negated.
  return v == kMin ? std::numeric_limits<std::int64_t>::max() : -v;
}

// The real number at the start of a text; 0 when there is none.
double RealPrefix(const std::string& text) {
  const char* s = text.c_str();
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r') ++s;
  // Only decimal forms: no hexadecimal, infinity or NaN spelled out.
  const char* p = s;
  if (*p == '+' || *p == '-') ++p;
  if (!(*p >= '0' && *p <= '9') && !(*p == '.' && p[1] >= '0' && p[1] <= '9')) return 0;
  // strtod would read "0x1F" as 31; as a decimal prefix it is only the leading 0.
  if (*p == '0' && (p[1] == 'x' || p[1] == 'X')) return 0;
  return std::strtod(s, nullptr);
}

// Cuts the fraction towards zero and clamps to the 64-bit range: -2.7 gives -2, 1e30 the maximum,
// NaN 0. The bounds come before the cast, which is undefined for values that do not fit. The upper
// test uses >= because 2^63 is exact as a double, while the largest integer, 2^63 - 1, is not.
std::int64_t Truncated(double r) {
  if (std::isnan(r)) return 0;
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(r);
}

// A real as text: fifteen significant digits, always with a decimal point.
std::string RealText(double r) {
  if (std::isnan(r)) return "NaN";
  if (std::isinf(r)) return r > 0 ? "Inf" : "-Inf";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15g", r);
  std::string s = buffer;
  // The ".0" goes before an exponent: 100 becomes "100.0" and 1e+20 becomes "1.0e+20".
  if (s.find('.') == std::string::npos) {
    std::size_t e = s.find('e');
    s.insert(e == std::string::npos ? s.size() : e, ".0");
  }
  return s;
}

std::string Quoted(const std::string& s) {
  return "\"" + s + "\"";
}

}  // namespace

std::string FormatValue(const TValue& value, char type) {
  using K = TValue::TKind;
  if (value.Kind == K::Null) return "NULL";
  switch (type) {
    case 'I': {
      std::int64_t v = value.Kind == K::Integer ? value.Int
                       : value.Kind == K::Real  ? Truncated(value.Real)
                                                : IntegerPrefix(value.Text);
      // Going through the unsigned type keeps the low 32 bits: 4294967297 prints as 1 and
      // 2147483648 as -2147483648.
      return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    }
    case 'R': {
      double v = value.Kind == K::Integer ? static_cast<double>(value.Int)
                 : value.Kind == K::Real  ? value.Real
                                          : RealPrefix(value.Text);
      // The largest double has 309 digits before the point; with sign, point, three decimals and
      // terminator that makes 315 characters.
      char buffer[400];
      std::snprintf(buffer, sizeof buffer, "%.3f", v);
      return buffer;
    }
    default: {
      std::string s = value.Kind == K::Integer ? std::to_string(value.Int)
                      : value.Kind == K::Real  ? RealText(value.Real)
                                               : value.Text;
      if (s.empty()) return "(empty)";
      // The test is unsigned so that bytes from 0x80 up, as in UTF-8, are kept rather than taken
      // for negative.
      for (char& c : s)
        if (static_cast<unsigned char>(c) < ' ') c = '@';
      return s;
    }
  }
}

std::vector<std::string> FormatResult(const std::vector<std::vector<TValue>>& rows,
                                      std::string_view types, TSortMode sort) {
  std::vector<std::vector<std::string>> printed;
  printed.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<std::string> p;
    p.reserve(row.size());
    for (std::size_t c = 0; c < row.size(); ++c)
      p.push_back(FormatValue(row[c], c < types.size() ? types[c] : 'T'));
    printed.push_back(std::move(p));
  }
  // Rows are sorted while still whole, and as text, so "10" comes before "9"; ValueSort has to
  // wait until the rows are flattened.
  if (sort == TSortMode::RowSort) std::sort(printed.begin(), printed.end());
  std::vector<std::string> values;
  for (auto& row : printed)
    for (auto& v : row) values.push_back(std::move(v));
  if (sort == TSortMode::ValueSort) std::sort(values.begin(), values.end());
  return values;
}

// ---- MD5 ----------------------------------------------------------------------------------

namespace {

// An incremental MD5: Add feeds bytes, Block digests each full 64, and Hex pads and finishes. Hex
// changes the state, so it must be called once, after the last Add.
class TMd5 {
 public:
  void Add(std::string_view data) {
    for (char c : data) {
      block_[fill_++] = static_cast<std::uint8_t>(c);
      // Block sets fill_ back to 0, so fill_ is below 64 whenever Add returns and Hex has room for
      // its marker byte.
      if (fill_ == 64) Block();
    }
    length_ += data.size();
  }
  std::string Hex() {
    std::uint64_t bits = length_ * 8;
    block_[fill_++] = 0x80;
    // The length takes the last 8 bytes of a block. After 55 data bytes the marker makes fill_ 56
    // and the length fits; after 56 it makes 57, so this block is filled with zeros and the length
    // goes into another.
    if (fill_ > 56) {
      while (fill_ < 64) block_[fill_++] = 0;
      Block();
    }
    while (fill_ < 56) block_[fill_++] = 0;
    for (int i = 0; i < 8; ++i) block_[fill_++] = static_cast<std::uint8_t>(bits >> (8 * i));
    Block();
    std::string hex;
    static const char kDigits[] = "0123456789abcdef";
    for (std::uint32_t word : state_)
      for (int i = 0; i < 4; ++i) {
        auto b = static_cast<std::uint8_t>(word >> (8 * i));
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
      }
    return hex;
  }

 private:
  // Needs c from 1 to 31, as the entries of kShift are; a shift by 32 would be undefined.
  static std::uint32_t Rotl(std::uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

  void Block() {
    static const std::uint32_t kK[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    static const int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                   5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                   4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                   6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    std::uint32_t m[16];
    // Built byte by byte, the words come out little-endian whatever the machine's own order.
    for (int i = 0; i < 16; ++i)
      m[i] = std::uint32_t(block_[4 * i]) | std::uint32_t(block_[4 * i + 1]) << 8 |
             std::uint32_t(block_[4 * i + 2]) << 16 | std::uint32_t(block_[4 * i + 3]) << 24;
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    // Each group of 16 steps has its own mixing function and word order. The factors 5, 3 and 7
    // are odd, so g still visits all 16 words once per group; step 17 takes g = (5 * 17 + 1) % 16
    // = 6.
    for (int i = 0; i < 64; ++i) {
      std::uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      std::uint32_t next = d;
      d = c;
      c = b;
      b = b + Rotl(a + f + kK[i] + m[g], kShift[i]);
      a = next;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    fill_ = 0;
  }

  std::array<std::uint32_t, 4> state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::array<std::uint8_t, 64> block_{};
  std::size_t fill_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace

std::string Md5Hex(std::string_view data) {
  TMd5 md5;
  md5.Add(data);
  return md5.Hex();
}

std::string HashValues(const std::vector<std::string>& values) {
  TMd5 md5;
  // The line feed marks where a value ends, so "ab", "c" and "a", "bc" hash differently.
  for (const std::string& v : values) {
    md5.Add(v);
    md5.Add("\n");
  }
  return md5.Hex();
}

// ---- Comparison ---------------------------------------------------------------------------

std::string CompareResult(const TRecord& record, const std::vector<std::string>& values) {
  if (record.Hashed) {
    if (values.size() != record.HashedCount)
      return std::to_string(values.size()) + " values where " + std::to_string(record.HashedCount) +
             " were expected";
    std::string hash = HashValues(values);
    if (hash != record.Hash) return "values hashing to " + hash + " where " + record.Hash;
    return {};
  }
  // At least 1, because the position of a difference is divided by it.
  const std::size_t columns = std::max<std::size_t>(1, record.Types.size());
  const std::size_t n = std::min(values.size(), record.Expected.size());
  for (std::size_t i = 0; i < n; ++i)
    if (values[i] != record.Expected[i]) {
      std::string where = "value " + std::to_string(i + 1);
      // Values run row by row: with 3 columns, i = 4 is value 5, at row 2, column 2. After a
      // ValueSort the position no longer tells the row, so it is left out.
      if (record.Sort != TSortMode::ValueSort && columns > 1)
        where += " (row " + std::to_string(i / columns + 1) + ", column " +
                 std::to_string(i % columns + 1) + ")";
      return where + ": " + Quoted(values[i]) + " where " + Quoted(record.Expected[i]);
    }
  // Here all shared positions agree, so the shorter list is the beginning of the longer one.
  if (values.size() != record.Expected.size())
    return std::to_string(values.size()) + " values where " +
           std::to_string(record.Expected.size()) + " were expected";
  return {};
}

std::string TLabels::Check(const TRecord& record, const std::vector<std::string>& values) {
  if (record.Label.empty()) return {};
  std::string hash = HashValues(values);
  // try_emplace leaves an existing entry alone, so the first hash and line stay the reference for
  // all later results under the label.
  auto [it, added] = seen_.try_emplace(record.Label, TSeen{hash, record.Line});
  if (added || it->second.Hash == hash) return {};
  return "label " + record.Label + " gave another result at line " +
         std::to_string(it->second.Line);
}

}  // namespace slt
