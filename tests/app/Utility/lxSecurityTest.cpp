/*
 * Checks how a security token is read from text: sixteen values of four hex digits, then up to 32
 * digits of rights, then the flags after a "-". A text may stop early or hold the flags alone, and
 * whatever it lacks reads as zero. Captions of rights are kept beside the bits and are lost on
 * loading.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/Utility/lxSecurity.h"

namespace {

using namespace qx;

const std::string kValues =
    "0001"
    "0002"
    "0003"
    "0004"
    "0005"
    "0006"
    "0007"
    "0008"
    "0009"
    "000A"
    "000B"
    "000C"
    "000D"
    "000E"
    "000F"
    "FFFF";

TEST(SecurityTokenTest, FullText) {
  TSecurityToken t;
  EXPECT_EQ(t.AllRightsText(), std::string(32, 'F'));
  t.SetRightName(3, "three");
  // "0A" is the first byte of the rights and sets bits 1 and 3, which are the right numbers.
  t.LoadFromText(kValues + "0A" + std::string(30, '0') + "-8000000000000001");
  for (int i = 0; i < 15; ++i) EXPECT_EQ(t.Values(i), i + 1);
  EXPECT_EQ(t.Values(15), 0xFFFF);
  EXPECT_TRUE(t.HasRight(1));
  EXPECT_TRUE(t.HasRight(3));
  EXPECT_FALSE(t.HasRight(2));
  EXPECT_TRUE(t.Flags().GetBit(7));
  // Bits count from the low end of each byte: 0x80 in byte 0 is bit 7, and 0x01 in byte 7 is bit 7
  // * 8 = 56.
  EXPECT_TRUE(t.Flags().GetBit(56));
  EXPECT_EQ(t.RightName(3), "");  // loading resets the captions
}

TEST(SecurityTokenTest, PartialTexts) {
  TSecurityToken t;
  // Shorter than the 64 digits of the values: only the leading values, no rights.
  t.LoadFromText("00100020003");
  // The eleven digits split into 0010, 0020 and a short 003.
  EXPECT_EQ(t.Values(0), 0x10);
  EXPECT_EQ(t.Values(1), 0x20);
  EXPECT_EQ(t.Values(2), 0x3);
  EXPECT_EQ(t.Values(3), 0);
  EXPECT_EQ(t.Rights().AsHex(), std::string(32, '0'));
  EXPECT_EQ(t.Flags().AsHex(), std::string(16, '0'));  // no "-": no flags

  t.LoadFromText("zz01" + kValues.substr(4) + "F");
  EXPECT_EQ(t.Values(0), 0);  // unreadable
  EXPECT_EQ(t.Rights().AsHex(), "F" + std::string(31, '0'));

  t.LoadFromText("-FF");  // flags only
  EXPECT_EQ(t.Flags().AsHex(), "FF" + std::string(14, '0'));
  EXPECT_EQ(t.Values(0), 0);

  t.SetValues(2, 9);
  t.Reset();
  EXPECT_EQ(t.Values(2), 0);
}

TEST(SecurityTokenTest, RightNumbers) {
  TSecurityToken t;
  t.SetRightName(1, "first");
  t.SetRightName(128, "last");
  // Captions go from 1 to 128; setting one outside that range raises nothing.
  t.SetRightName(0, "none");
  t.SetRightName(129, "none");
  EXPECT_EQ(t.RightName(1), "first");
  EXPECT_EQ(t.RightName(128), "last");
  EXPECT_EQ(t.RightName(0), "");
  t.LoadFromText(kValues + t.AllRightsText());
  EXPECT_TRUE(t.HasRight(127));
  EXPECT_FALSE(t.HasRight(128));  // beyond the 128 bits of the set
}

}  // namespace
