/*
 * Holds a user's rights, values and flags and fills them from one hexadecimal text. LoadFromText
 * resets everything, cuts off the flags after the dash, takes the values four digits at a time and
 * leaves the rest to the rights. Numbers outside the ranges are ignored or answered with an empty
 * result.
 */
#include "app/Utility/lxSecurity.h"

#include <algorithm>

namespace qx {

namespace {

// The hexadecimal number of up to four digits; 0 when any character is not a digit.
uint16_t HexWord(std::string_view digits) {
  if (digits.empty()) return 0;
  uint32_t v = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    if (d < 0) return 0;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  // Callers pass at most four digits, so the number fits: "1A2F" gives 6703.
  return static_cast<uint16_t>(v);
}

}  // namespace

TSecurityToken::TSecurityToken() {
  // Every bit is set only to take the full text; the reset below clears them again.
  rights_.SetAll();
  allRightsText_ = rights_.AsHex();
  TSecurityToken::Reset();
}

std::string TSecurityToken::RightName(int n) const {
  if (n < 1 || n > kRightCount) return std::string();
  return rightNames_[static_cast<size_t>(n - 1)];
}

void TSecurityToken::SetRightName(int n, std::string_view caption) {
  if (n < 1 || n > kRightCount) return;
  rightNames_[static_cast<size_t>(n - 1)] = caption;
}

uint16_t TSecurityToken::Values(int index) const {
  if (index < 0 || index >= kValueCount) return 0;
  return values_[static_cast<size_t>(index)];
}

void TSecurityToken::SetValues(int index, uint16_t value) {
  if (index < 0 || index >= kValueCount) return;
  values_[static_cast<size_t>(index)] = value;
}

void TSecurityToken::Reset() {
  for (std::string& s : rightNames_) s.clear();
  rights_.ClearAll();
  values_.fill(0);
  flags_.ClearAll();
}

void TSecurityToken::LoadFromText(std::string_view text) {
  // A virtual call, so a derived token's own state is cleared before loading.
  Reset();
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    flags_.FromHex(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  // A short text leaves the remaining values 0: "0001000A12" gives 1, 10 and 18, and no rights.
  for (size_t i = 0; i < values_.size() && !text.empty(); ++i) {
    values_[i] = HexWord(text.substr(0, 4));
    text.remove_prefix(std::min<size_t>(4, text.size()));
  }
  rights_.FromHex(text);
}

}  // namespace qx
