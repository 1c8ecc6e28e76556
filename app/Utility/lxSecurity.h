// A user's security token: up to 128 numbered rights with captions, sixteen 16-bit values
// and 64 flags, loadable from one hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/Utility/lxBitArray.h"
#include "platform/rtl/System.h"

namespace qx {

// A token text is 64 hexadecimal digits for the 16 values, then 32 for the rights, then
// optionally "-" and 16 for the flags.
class TSecurityToken : public rtl::TObject {
  RTL_CLASS(TSecurityToken, rtl::TObject)
 public:
  static constexpr int kRightCount = 128;
  static constexpr int kValueCount = 16;
  static constexpr int kFlagCount = 64;

  TSecurityToken();
  TSecurityToken(const TSecurityToken&) = delete;
  TSecurityToken& operator=(const TSecurityToken&) = delete;

  // Right n is bit n of Rights; the set has bits 0 to 127, so right 128 is never held.
  TBitArray& Rights() { return rights_; }
  const TBitArray& Rights() const { return rights_; }
  TBitArray& Flags() { return flags_; }
  const TBitArray& Flags() const { return flags_; }
  bool HasRight(int n) const { return rights_.GetBit(n); }
  // Empty outside 1..128.
  std::string RightName(int n) const;
  // Ignored outside 1..128.
  void SetRightName(int n, std::string_view caption);
  // 0 outside 0..15.
  uint16_t Values(int index) const;
  void SetValues(int index, uint16_t value);
  // The rights text of a set with every bit set (32 "F" digits).
  const std::string& AllRightsText() const { return allRightsText_; }

  // Clears every caption, the rights, the values and the flags. Derived tokens add their
  // own state and captions; LoadFromText resets through the derived reset.
  virtual void Reset();
  virtual void LoadFromText(std::string_view text);

 private:
  TBitArray rights_{kRightCount};
  std::array<std::string, kRightCount> rightNames_;
  std::array<uint16_t, kValueCount> values_{};
  std::string allRightsText_;
  TBitArray flags_{kFlagCount};
};

}  // namespace qx
