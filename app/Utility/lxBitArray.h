// A fixed-size set of bits with a hexadecimal text form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/System.h"

namespace qx {

// Bit n lives in byte n div 8 under the mask 1 shl (n mod 8). Every change sets Modified.
class TBitArray : public rtl::TObject {
  RTL_CLASS(TBitArray, rtl::TObject)
 public:
  // The largest size: the index of the last byte is a 16-bit number.
  static constexpr int32_t kMaxBits = 65536 * 8;

  // bits must lie in 1..kMaxBits: 0 fails the assertion "a BitArray cannot have ZERO
  // length", a negative or larger size "a BitArray cannot have more than 524288 bits".
  explicit TBitArray(int32_t bits);

  int32_t Bits() const { return bits_; }
  uint16_t LastByte() const { return static_cast<uint16_t>(bytes_.size() - 1); }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  bool Modified() const { return modified_; }
  void SetModified(bool v) { modified_ = v; }

  // False for a bit outside 0..Bits-1.
  bool GetBit(int32_t n) const;
  // A bit outside 0..Bits-1 raises ERangeError "Range check error".
  void SetBit(int32_t n, bool value);
  void ClearAll();
  void SetAll();  // every byte 255
  // Two upper-case hexadecimal digits per byte, byte 0 first.
  std::string AsHex() const;
  // Clears, then fills the bytes from pairs of hexadecimal digits ("0" for an empty text; a
  // single last digit is padded with "0") until the text or the bytes run out. A pair that
  // is not hexadecimal reads as 0.
  void FromHex(std::string_view text);

 private:
  int32_t bits_;
  bool modified_ = false;
  std::vector<uint8_t> bytes_;
};

}  // namespace qx
