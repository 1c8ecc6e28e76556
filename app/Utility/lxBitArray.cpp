/*
 * Stores the bits in a byte vector sized once by the constructor. Reading outside the range is
 * tolerated, while writing there raises. The hexadecimal form covers whole bytes, so it includes
 * any spare bits of the last one.
 */
#include "app/Utility/lxBitArray.h"

#include <algorithm>

namespace qx {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

TBitArray::TBitArray(int32_t bits) : bits_(bits) {
  if (bits == 0) throw rtl::EAssertionFailed("a BitArray cannot have ZERO length (lxBitArray)");
  if (bits < 0 || bits > kMaxBits)
    throw rtl::EAssertionFailed("a BitArray cannot have more than 524288 bits (lxBitArray)");
  // Rounds up to whole bytes: 8 bits need 7 / 8 + 1 = 1 byte, 9 bits need 8 / 8 + 1 = 2.
  bytes_.assign(static_cast<size_t>((bits - 1) / 8 + 1), 0);
}

bool TBitArray::GetBit(int32_t n) const {
  if (n < 0 || n >= bits_) return false;
  return (bytes_[static_cast<size_t>(n / 8)] >> (n % 8)) & 1u;
}

void TBitArray::SetBit(int32_t n, bool value) {
  if (n < 0 || n >= bits_) throw rtl::ERangeError("Range check error");
  uint8_t& b = bytes_[static_cast<size_t>(n / 8)];
  // Bit 10 is in byte 1 under the mask 1 << 2 = 4.
  const auto mask = static_cast<uint8_t>(1u << (n % 8));
  b = value ? static_cast<uint8_t>(b | mask) : static_cast<uint8_t>(b & ~mask);
  modified_ = true;
}

void TBitArray::ClearAll() {
  std::fill(bytes_.begin(), bytes_.end(), uint8_t{0});
  modified_ = true;
}

void TBitArray::SetAll() {
  // Spare bits are set too, so a 9-bit array reads "FFFF" from AsHex.
  std::fill(bytes_.begin(), bytes_.end(), uint8_t{255});
  modified_ = true;
}

std::string TBitArray::AsHex() const {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string r;
  r.reserve(bytes_.size() * 2);
  for (uint8_t b : bytes_) {
    r += kDigits[b >> 4];
    r += kDigits[b & 15];
  }
  return r;
}

void TBitArray::FromHex(std::string_view text) {
  ClearAll();
  if (text.empty()) text = "0";
  size_t byte = 0;
  for (size_t i = 0; i < text.size() && byte < bytes_.size(); i += 2, ++byte) {
    const int hi = HexDigit(text[i]);
    const int lo = i + 1 < text.size() ? HexDigit(text[i + 1]) : 0;
    // One bad digit voids the whole pair: "4G" gives 0, while a lone "A" gives 10 * 16 + 0 = 160.
    bytes_[byte] = hi < 0 || lo < 0 ? 0 : static_cast<uint8_t>(hi * 16 + lo);
  }
  modified_ = true;
}

}  // namespace qx
