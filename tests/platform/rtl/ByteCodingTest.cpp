#include "platform/rtl/ByteCoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the value at offset 1 of a buffer (unaligned) and answers the bytes written.
template <class T>
Bytes PutAt1(T v) {
  Bytes b(1 + sizeof(T) + 1, 0xEE);
  rtl::PutValue<T>(b.data() + 1, v);
  EXPECT_EQ(b.front(), 0xEE);
  EXPECT_EQ(b.back(), 0xEE);  // nothing beyond the value's width
  EXPECT_EQ(rtl::GetValue<T>(b.data() + 1), v);
  return Bytes(b.begin() + 1, b.end() - 1);
}

TEST(ByteCoding, EveryWidthIsLittleEndianAtAnyAddress) {
  EXPECT_EQ(PutAt1<uint16_t>(0x1234), (Bytes{0x34, 0x12}));
  EXPECT_EQ(PutAt1<int16_t>(-2), (Bytes{0xFE, 0xFF}));
  EXPECT_EQ(PutAt1<uint32_t>(0x12345678), (Bytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(PutAt1<int32_t>(-20803), (Bytes{0xBD, 0xAE, 0xFF, 0xFF}));
  EXPECT_EQ(PutAt1<uint64_t>(0x0102030405060708),
            (Bytes{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(PutAt1<int64_t>(-1), Bytes(8, 0xFF));
  EXPECT_EQ(PutAt1<char16_t>(u'\u20AC'), (Bytes{0xAC, 0x20}));
  EXPECT_EQ(PutAt1<int8_t>(-128), (Bytes{0x80}));
  EXPECT_EQ(PutAt1<bool>(true), (Bytes{0x01}));
  // Floating-point values by their IEEE bits.
  EXPECT_EQ(PutAt1<float>(1.0f), (Bytes{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(PutAt1<double>(-2.5), (Bytes{0, 0, 0, 0, 0, 0, 0x04, 0xC0}));

  // The fixed-width accessors read the same bytes; a Boolean is any byte other than 0.
  const uint8_t b[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x81};
  EXPECT_EQ(rtl::GetU16(b), 0x0708);
  EXPECT_EQ(rtl::GetU32(b), 0x05060708u);
  EXPECT_EQ(rtl::GetU64(b), 0x8102030405060708u);
  EXPECT_EQ(rtl::GetI64(b), static_cast<int64_t>(0x8102030405060708u));
  EXPECT_EQ(rtl::GetI16(b + 6), static_cast<int16_t>(0x8102));
  EXPECT_TRUE(rtl::GetValue<bool>(b + 7));
}

TEST(ByteCoding, ExtendedIsItsTenBytes) {
  uint8_t b[12];
  std::fill(std::begin(b), std::end(b), 0xEE);
  rtl::PutExtended(b + 1, -1.0L);
  const uint8_t minusOne[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xBF};
  EXPECT_TRUE(std::equal(minusOne, minusOne + 10, b + 1));
  EXPECT_EQ(b[11], 0xEE);
  EXPECT_EQ(rtl::GetExtended(b + 1), -1.0L);
}

TEST(ByteCoding, TagsAndShortStrings) {
  uint8_t b[8] = {};
  rtl::PutTag(b, "KRSH");
  EXPECT_TRUE(rtl::HasTag(b, "KRSH"));
  EXPECT_FALSE(rtl::HasTag(b, "KRSD"));

  uint8_t field[6];
  std::fill(std::begin(field), std::end(field), 0xEE);
  rtl::PutShortString(field, 6, "abcdefgh");  // cut to capacity - 1
  EXPECT_EQ(field[0], 5);
  EXPECT_EQ(rtl::GetShortString(field, 6), "abcde");
  field[0] = 200;  // a stored length beyond the field is clamped
  EXPECT_EQ(rtl::GetShortString(field, 6), "abcde");
  rtl::PutShortString(field, 6, "");
  EXPECT_EQ(rtl::GetShortString(field, 6), "");
}

}  // namespace
