// Basic value types of the runtime: Extended, Currency, TDateTime, byte arrays.
#pragma once

#include <cfloat>
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace rtl {

// x86-64 long double: the 80-bit extended type, stored as its 10 bytes.
using Extended = long double;
static_assert(LDBL_MANT_DIG == 64, "Extended needs the 80-bit x87 format");

// Days since 1899-12-30; the fraction is the time of day.
using TDateTime = double;

using TBytes = std::vector<uint8_t>;
using WideString = std::u16string;
using WideChar = char16_t;

// Fixed-point number with four decimals, stored as a 64-bit integer times 10000.
struct Currency {
  int64_t value = 0;  // the scaled value

  constexpr Currency() = default;
  static constexpr Currency FromScaled(int64_t scaled) {
    Currency c;
    c.value = scaled;
    return c;
  }
  friend constexpr bool operator==(Currency a, Currency b) { return a.value == b.value; }
  friend constexpr auto operator<=>(Currency a, Currency b) { return a.value <=> b.value; }
};

}  // namespace rtl
