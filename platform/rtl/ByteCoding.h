// Little-endian fixed-width values in byte buffers: the one encoding of every stored format
// (file headers, blocks, journals, streams). Each accessor reads or writes exactly its width
// at the given address; callers check the bounds of the buffer before they call.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

namespace rtl {

inline uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t GetU64(const uint8_t* p) {
  return static_cast<uint64_t>(GetU32(p)) | static_cast<uint64_t>(GetU32(p + 4)) << 32;
}
inline int16_t GetI16(const uint8_t* p) {
  return static_cast<int16_t>(GetU16(p));
}
inline int32_t GetI32(const uint8_t* p) {
  return static_cast<int32_t>(GetU32(p));
}
inline int64_t GetI64(const uint8_t* p) {
  return static_cast<int64_t>(GetU64(p));
}

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void PutU64(uint8_t* p, uint64_t v) {
  PutU32(p, static_cast<uint32_t>(v));
  PutU32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void PutI16(uint8_t* p, int16_t v) {
  PutU16(p, static_cast<uint16_t>(v));
}
inline void PutI32(uint8_t* p, int32_t v) {
  PutU32(p, static_cast<uint32_t>(v));
}
inline void PutI64(uint8_t* p, int64_t v) {
  PutU64(p, static_cast<uint64_t>(v));
}

// A value of any integer, character or floating-point type (a float or double by its IEEE
// bits, a Boolean as one byte 0 or 1), for code that is generic over the value's type.
template <class T>
T GetValue(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  if constexpr (std::is_same_v<T, bool>) {
    return p[0] != 0;
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "no accessor for this floating-point type");
    if constexpr (sizeof(T) == 4)
      return std::bit_cast<T>(GetU32(p));
    else
      return std::bit_cast<T>(GetU64(p));
  } else {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
    if constexpr (sizeof(T) == 1)
      return static_cast<T>(p[0]);
    else if constexpr (sizeof(T) == 2)
      return static_cast<T>(GetU16(p));
    else if constexpr (sizeof(T) == 4)
      return static_cast<T>(GetU32(p));
    else
      return static_cast<T>(GetU64(p));
  }
}
template <class T>
void PutValue(void* at, T v) {
  auto* p = static_cast<uint8_t*>(at);
  if constexpr (std::is_same_v<T, bool>) {
    p[0] = v ? 1 : 0;
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "no accessor for this floating-point type");
    if constexpr (sizeof(T) == 4)
      PutU32(p, std::bit_cast<uint32_t>(v));
    else
      PutU64(p, std::bit_cast<uint64_t>(v));
  } else {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
    if constexpr (sizeof(T) == 1)
      p[0] = static_cast<uint8_t>(v);
    else if constexpr (sizeof(T) == 2)
      PutU16(p, static_cast<uint16_t>(v));
    else if constexpr (sizeof(T) == 4)
      PutU32(p, static_cast<uint32_t>(v));
    else
      PutU64(p, static_cast<uint64_t>(v));
  }
}

// The 10-byte extended format: a 64-bit mantissa with its explicit integer bit, then the
// sign and the 15-bit exponent; the long double's own layout.
inline constexpr size_t ExtendedBytes = 10;
inline long double GetExtended(const void* at) {
  static_assert(std::numeric_limits<long double>::digits == 64, "long double is not 80-bit");
  long double v = 0;
  std::memcpy(&v, at, ExtendedBytes);
  return v;
}
inline void PutExtended(void* at, long double v) {
  std::memcpy(at, &v, ExtendedBytes);
}

// The same over char buffers (streams and strings hold their bytes as char).
inline uint16_t GetU16(const char* p) {
  return GetU16(reinterpret_cast<const uint8_t*>(p));
}
inline uint32_t GetU32(const char* p) {
  return GetU32(reinterpret_cast<const uint8_t*>(p));
}
inline uint64_t GetU64(const char* p) {
  return GetU64(reinterpret_cast<const uint8_t*>(p));
}
inline void PutU16(char* p, uint16_t v) {
  PutU16(reinterpret_cast<uint8_t*>(p), v);
}
inline void PutU32(char* p, uint32_t v) {
  PutU32(reinterpret_cast<uint8_t*>(p), v);
}
inline void PutU64(char* p, uint64_t v) {
  PutU64(reinterpret_cast<uint8_t*>(p), v);
}

// A four-character tag ("KRJH", "FBMH") at p.
inline bool HasTag(const uint8_t* p, std::string_view tag) {
  return std::memcmp(p, tag.data(), tag.size()) == 0;
}
inline void PutTag(uint8_t* p, std::string_view tag) {
  std::memcpy(p, tag.data(), tag.size());
}

// A short string: a length byte and up to capacity - 1 characters in a field of capacity
// bytes. Reading clamps a stored length beyond the field.
inline std::string_view GetShortString(const uint8_t* p, uint32_t capacity) {
  uint32_t length = p[0];
  if (length > capacity - 1) length = capacity - 1;
  return std::string_view(reinterpret_cast<const char*>(p + 1), length);
}
// Writes text cut to capacity - 1 characters; the rest of the field is left as it is.
inline void PutShortString(uint8_t* p, uint32_t capacity, std::string_view text) {
  if (text.size() > capacity - 1) text = text.substr(0, capacity - 1);
  p[0] = static_cast<uint8_t>(text.size());
  std::memcpy(p + 1, text.data(), text.size());
}

}  // namespace rtl
