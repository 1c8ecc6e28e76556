// Globally unique identifiers: the 16-byte record, text form and random creation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/rtl/System.h"

namespace rtl {

// D1..D3 are numbers; their stored form is little-endian, followed by the 8 bytes of D4.
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  std::array<uint8_t, 8> D4{};

  friend bool operator==(const TGUID&, const TGUID&) = default;
};

constexpr TGUID GUID_NULL{};
constexpr size_t GUIDByteCount = 16;

// A new random (version 4) GUID from the kernel's random source. Answers 0 (S_OK), or
// E_FAIL (0x80004005 as a signed value) when no random bytes could be read.
int32_t CreateGUID(TGUID& guid);
// The same, raising EOSError when no random bytes could be read.
TGUID NewGUID();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
std::string GUIDToString(const TGUID& guid);
// Exactly the form above, hexadecimal digits in either case. StringToGUID raises
// EConvertError "'%s' is not a valid GUID value".
bool TryStringToGUID(std::string_view s, TGUID& guid);
TGUID StringToGUID(std::string_view s);

bool IsEqualGUID(const TGUID& a, const TGUID& b);

// The 16-byte stored form.
std::array<uint8_t, GUIDByteCount> GUIDToBytes(const TGUID& guid);
void GUIDToBytes(const TGUID& guid, std::span<uint8_t, GUIDByteCount> out);
TGUID GUIDFromBytes(std::span<const uint8_t, GUIDByteCount> bytes);

}  // namespace rtl
