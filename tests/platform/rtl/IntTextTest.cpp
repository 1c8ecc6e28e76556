/*
 * Checks integer and boolean conversion to text and back, with most weight on what the parsers
 * accept at the limits of 32 and 64 bits. The Try functions report failure through their result,
 * the Def functions return a fallback, and the plain ones raise EConvertError quoting the text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/rtl/SysUtils.h"

namespace {

using namespace rtl;

TEST(IntText, ToText) {
  EXPECT_EQ(IntToStr(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(UIntToStr(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(IntToHex(255, 4), "00FF");
  // The digit count is a minimum, so a longer value is never cut. A negative number shows all bits
  // of its type, which is why the next two checks spell out int32_t and int64_t.
  EXPECT_EQ(IntToHex(0x1234, 2), "1234");
  EXPECT_EQ(IntToHex(int32_t{-1}, 2), "FFFFFFFF");
  EXPECT_EQ(IntToHex(int64_t{-1}, 0), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(IntToHex(0, 0), "0");
  EXPECT_EQ(BoolToStr(true), "-1");
  EXPECT_EQ(BoolToStr(false), "0");
  EXPECT_EQ(BoolToStr(true, true), "True");
}

// Blanks may lead but not trail, and a sign may precede a hexadecimal prefix. Decimal text must
// fit the signed range, while hexadecimal may fill the sign bit: $FFFFFFFF is -1 in 32 bits but
// 4294967295 in 64.
TEST(IntText, ValRules) {
  // Text, then the 32-bit and the 64-bit outcome (nullopt: rejected).
  const struct {
    const char* s;
    std::optional<int32_t> v32;
    std::optional<int64_t> v64;
  } cases[] = {
      {"$1F", 31, 31},
      {"0x1f", 31, 31},
      {"X10", 16, 16},
      {"-$10", -16, -16},
      {"  -12", -12, -12},
      {"+7", 7, 7},
      {"007", 7, 7},
      {"2147483647", 2147483647, 2147483647},
      {"-2147483648", INT32_MIN, INT32_MIN},
      {"2147483648", {}, 2147483648LL},
      {"$FFFFFFFF", -1, 4294967295LL},  // hexadecimal may use every bit
      {"$100000000", {}, 4294967296LL},
      {"9223372036854775807", {}, INT64_MAX},
      {"-9223372036854775808", {}, INT64_MIN},
      {"9223372036854775808", {}, {}},
      {"$FFFFFFFFFFFFFFFF", {}, -1},
      {"$10000000000000000", {}, {}},
      {"12 ", {}, {}},
      {"", {}, {}},
      {"-", {}, {}},
      {"$", {}, {}},
      {"0x", {}, {}},
      {"1a", {}, {}},
      {"$G", {}, {}},
      {"1.0", {}, {}},
  };
  for (const auto& c : cases) {
    int32_t v32 = 0;
    int64_t v64 = 0;
    // Folding result and value into one optional lets a single comparison check both, and ignores
    // the output after a refusal.
    EXPECT_EQ(TryStrToInt(c.s, v32) ? std::optional<int32_t>(v32) : std::nullopt, c.v32) << c.s;
    EXPECT_EQ(TryStrToInt64(c.s, v64) ? std::optional<int64_t>(v64) : std::nullopt, c.v64) << c.s;
  }
  EXPECT_EQ(StrToInt("$1F"), 31);
  EXPECT_EQ(StrToIntDef("x", 7), 7);
  // The fallback 7 must not appear, because the text is valid.
  EXPECT_EQ(StrToInt64Def("-5", 7), -5);
  try {
    StrToInt("12 ");
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    // The trailing blank that caused the refusal is kept in the message.
    EXPECT_EQ(e.Message(), "'12 ' is not a valid integer value");
  }
  EXPECT_THROW(StrToInt64("9223372036854775808"), EConvertError);
}

// The words match in any case; other text must be a number, fractions included, and any nonzero
// value is true.
TEST(IntText, StrToBool) {
  const struct {
    const char* s;
    bool ok, v;
  } cases[] = {
      {"True", true, true}, {"false", true, false}, {"TRUE", true, true},  {"0", true, false},
      {"-1", true, true},   {"2.5", true, true},    {"yes", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a success that stores nothing fails the
    // check.
    bool v = !c.v;
    EXPECT_EQ(TryStrToBool(c.s, v), c.ok) << c.s;
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.s;
    }
  }
  try {
    StrToBool("yes");
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'yes' is not a valid boolean value");
  }
}

}  // namespace
