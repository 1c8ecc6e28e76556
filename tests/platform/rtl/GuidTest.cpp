/*
 * Checks GUID conversion between text, the structure and 16 stored bytes, the refusal of malformed
 * text, and the creation of new GUIDs. Reading accepts exactly one shape, braces and four dashes
 * around hexadecimal digits of either case, so whatever GUIDToString writes can be read back to an
 * equal value.
 */
#include <gtest/gtest.h>

#include "platform/rtl/Guid.h"

namespace {

using namespace rtl;

TEST(Guid, TextAndBytesRoundTrip) {
  TGUID g = StringToGUID("{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(g.D1, 0x00112233u);
  EXPECT_EQ(g.D2, 0x4455u);
  EXPECT_EQ(g.D3, 0x6677u);
  EXPECT_EQ(g.D4, (std::array<uint8_t, 8>{0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  // D1..D3 are stored little-endian, D4 as it is.
  const std::array<uint8_t, 16> stored{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // The first three fields have their bytes reversed, so 0x00112233 is stored as 33 22 11 00.
  EXPECT_EQ(GUIDToBytes(g), stored);
  EXPECT_EQ(GUIDFromBytes(stored), g);
  EXPECT_EQ(GUIDToString(g), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  // Lower case reads; the text is always written in upper case.
  EXPECT_EQ(GUIDToString(StringToGUID("{00112233-4455-6677-8899-aabbccddeeff}")),
            "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(GUIDToString(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
}

TEST(Guid, MalformedTextIsRefused) {
  // The rows with a blank and a '+' guard against reading fields with strtoul-style functions,
  // which skip leading blanks and accept a sign.
  const char* bad[] = {
      "",
      "00112233-4455-6677-8899-AABBCCDDEEFF",     // no braces
      "{00112233-4455-6677-8899-AABBCCDDEEFF",    // no closing brace
      "{00112233-4455-6677-8899-AABBCCDDEEFF}x",  // trailing character
      "{0011223G-4455-6677-8899-AABBCCDDEEFF}",   // not hexadecimal
      "{00112233-4455-6677-88990AABBCCDDEEFF}",   // separator missing
      "{00112233-4455-6677-8899-AABBCCDD EEF}",   // blank in a field
      "{+0112233-4455-6677-8899-AABBCCDDEEFF}",
  };
  for (const char* text : bad) {
    // The preset D1 shows that a refused text leaves the output untouched.
    TGUID g{0x1234};
    EXPECT_FALSE(TryStringToGUID(text, g)) << text;
    EXPECT_EQ(g.D1, 0x1234u);
    try {
      StringToGUID(text);
      ADD_FAILURE() << text;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("'") + text + "' is not a valid GUID value");
    }
  }
}

TEST(Guid, CreatedGuidsAreRandomVersion4) {
  TGUID a, b;
  // Zero means success. ASSERT stops the test here, since the later checks would otherwise read
  // GUIDs that were never filled.
  ASSERT_EQ(CreateGUID(a), 0);
  ASSERT_EQ(CreateGUID(b), 0);
  EXPECT_FALSE(IsEqualGUID(a, b));
  EXPECT_TRUE(IsEqualGUID(a, a));
  for (const TGUID& g : {a, b, NewGUID()}) {
    // The top four bits of D3 hold the version, 4 for random GUIDs, and the top two bits of D4[0]
    // must be binary 10, giving a first byte from 0x80 to 0xBF.
    EXPECT_EQ(g.D3 >> 12, 4);
    EXPECT_EQ(g.D4[0] & 0xC0, 0x80);
    EXPECT_EQ(StringToGUID(GUIDToString(g)), g);
  }
}

}  // namespace
