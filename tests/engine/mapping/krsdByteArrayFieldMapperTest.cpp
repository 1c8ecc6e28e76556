/*
 * Checks how byte arrays are converted to other byte arrays, GUIDs and texts. The first test asks
 * only whether a converter exists, because for plain copies the field sizes settle the fit before
 * a value is seen. The second runs values through Check, which builds both fields, looks up the
 * converter and compares the result code and the leading target bytes. Bytes left at kFill in an
 * expected value prove that the conversion did not write there.
 */
#include <gtest/gtest.h>

#include "engine/mapping/krsdFieldMapper.h"
#include "tests/engine/mapping/MapperTestSupport.h"

namespace {

using namespace maptest;

constexpr int32_t kMisfit = 10002;

// An empty string from Check means the case held, so a failure prints the reason and the index of
// the case in the list.
void RunCases(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Check(cases[i]), "") << "case " << i;
}

FieldSpec Bytes(int32_t units, uint16_t codePage = 0) {
  return FieldSpec{krtByteArray, units, 0, 0, codePage};
}

TEST(ByteArrayMapper, FittingIsDecidedWhenTheMapperIsMade) {
  // Pairs whose target may be too small have no converter under the check routines.
  EXPECT_FALSE(HasConverter(Bytes(10), Bytes(8), Act::Fail));
  EXPECT_FALSE(HasConverter(Bytes(10), Bytes(8), Act::None));
  // Here the source is the shorter side: 8 bytes cannot fill a 16-byte GUID. Best fit accepts the
  // pair and leaves the other 8 bytes untouched, as a conversion case below shows.
  EXPECT_FALSE(HasConverter(Bytes(8), {krtGuid}, Act::Null));
  EXPECT_FALSE(HasConverter(Bytes(11), {krtShortString, 10}, Act::Fail));
  // Each source byte becomes one wide character, so 6 bytes need 6 units and not 3.
  EXPECT_FALSE(HasConverter(Bytes(6), {krtWideString, 3}, Act::Fail));
  EXPECT_TRUE(HasConverter(Bytes(10), {krtShortString, 10}, Act::Fail));
  EXPECT_TRUE(HasConverter(Bytes(16), {krtGuid}, Act::Fail));
  EXPECT_FALSE(HasConverter(Bytes(4), {krtInt32}, Act::BestFit));
  // A mapper that assigns no converter is not handed out.
  FieldPair pair(Bytes(10), Bytes(8));
  EXPECT_EQ(Find(pair, Act::Fail).mapper.get(), nullptr);
}

TEST(ByteArrayMapper, Conversions) {
  const std::string ten = "0123456789";
  // With differing code pages the text length is known only per value, so a converter exists and
  // the misfit shows up when it runs. Byte 0x80 of code page 1252 is 0x88 in 1251; three
  // characters into 2 units give kMisfit and an empty text under Fail, and the first two
  // characters under best fit.
  RunCases({
      {Bytes(10), Bytes(8), Act::BestFit, ten, 0, "01234567"},
      {Bytes(10), Bytes(12), Act::Fail, ten, 0, ten + std::string(2, kFill)},
      {Bytes(8), {krtGuid}, Act::BestFit, "ABCDEFGH", 0, "ABCDEFGH" + std::string(8, kFill)},
      {Bytes(10), {krtShortString, 10}, Act::Fail, ten, 0, SS(ten)},
      {Bytes(11), {krtShortString, 10}, Act::BestFit, ten + "X", 0, SS(ten)},
      {Bytes(6), {krtWideString, 3}, Act::BestFit, "abcdef", 0, WS(u"abc")},
      {Bytes(3), {krtWideString, 4}, Act::Fail, "abc", 0, WS(u"abc")},
      // Zero bytes are characters on the direct road; a first zero byte empties the text on
      // the conversion road.
      {Bytes(3), {krtShortString, 5}, Act::Fail, std::string(3, '\0'), 0, SS(std::string(3, '\0'))},
      {Bytes(3, 1252), {krtShortString, 5, 0, 0, 1251}, Act::Fail, std::string(3, '\0'), 0, SS("")},
      {Bytes(3), {krtWideString, 5}, Act::Fail, std::string(3, '\0'), 0, WS(u"")},
      {Bytes(3, 1252),
       {krtNullString, 5, 0, 0, 1251},
       Act::Fail,
       "\x80"
       "ab",
       0,
       NS("\x88"
          "ab")},
      {Bytes(3, 1252),
       {krtNullString, 2, 0, 0, 1251},
       Act::Fail,
       "\x80"
       "ab",
       kMisfit,
       NS("")},
      {Bytes(3, 1252),
       {krtNullString, 2, 0, 0, 1251},
       Act::BestFit,
       "\x80"
       "ab",
       0,
       NS("\x88"
          "a")},
      {Bytes(2, 1251), {krtWideString, 4}, Act::Fail, "\xC0\xC1", 0, WS(u"\u0410\u0411")},
  });
}

}  // namespace
