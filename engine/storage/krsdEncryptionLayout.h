// The layout of what the block encryption adds to a table file: the trailer at the end of
// every enciphered block and the key area of a "KR!2" header.
//
// Offsets are bytes from the start of the trailer or of the key area; every integer is
// little-endian (platform/rtl/ByteCoding.h). docs/formats/encryption.md describes the same
// layout.
#pragma once

#include <cstdint>

namespace kr {

// The block trailer: the random initial value of the block's cipher stream (two 32-bit
// halves) and the check value over the enciphered data. Everything before it is
// enciphered; its size is a multiple of 8.
inline constexpr uint32_t krebInitialValue = 0;  // low half
inline constexpr uint32_t krebInitialValueHigh = 4;
inline constexpr uint32_t krebCheckValue = 8;
inline constexpr uint32_t krebCheckValueSize = 8;
inline constexpr uint32_t krebSize = 16;

// The key area, right below the usable bytes of the header block (its size is the header's
// byte 17): a random salt, the random initial value, the data key enciphered under
// "salt + password" and the check value of that encipherment.
inline constexpr uint32_t krekSalt = 0;
inline constexpr uint32_t krekSaltSize = 16;
inline constexpr uint32_t krekInitialValue = 16;  // low half
inline constexpr uint32_t krekInitialValueHigh = 20;
inline constexpr uint32_t krekDataKey = 24;
inline constexpr uint32_t krekDataKeySize = 16;
inline constexpr uint32_t krekCheckValue = 40;
inline constexpr uint32_t krekCheckValueSize = 8;
inline constexpr uint32_t krekSize = 48;

}  // namespace kr
