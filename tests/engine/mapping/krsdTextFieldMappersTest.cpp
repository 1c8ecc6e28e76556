#include <gtest/gtest.h>

#include "engine/mapping/krsdFieldMapper.h"
#include "tests/engine/mapping/MapperTestSupport.h"

namespace {

using namespace maptest;

constexpr int32_t kMisfit = 10002;
const std::string kUntouched5(5, kFill);

void RunCases(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Check(cases[i]), "") << "case " << i;
}

// Field specs: units, fixed length (decimals) and a code page.
FieldSpec Text(TkrFieldType type, int32_t units, bool fixed = false, uint16_t codePage = 0) {
  return FieldSpec{type, units, fixed ? units : 0, 0, codePage};
}

TEST(TextMappers, DirectRoadCopiesCutsAndRefuses) {
  const FieldSpec ss10 = Text(krtShortString, 10), ss5 = Text(krtShortString, 5);
  RunCases({
      // The check routine leaves the target unwritten.
      {ss10, ss5, Act::Fail, SS("abcdef"), kMisfit, std::string(6, kFill)},
      {ss10, ss5, Act::None, SS("abcdef"), kMisfit, std::string(6, kFill)},
      {ss10, ss5, Act::Fail, SS("abcde"), 0, SS("abcde")},
      {ss10, ss5, Act::BestFit, SS("abcdefgh"), 0, SS("abcde")},
      {ss10, ss5, Act::Fail, SS(""), 0, SS("")},
      {ss5, ss10, Act::Fail, SS("abcde"), 0, SS("abcde")},
      // Only the value and its end mark are written.
      {ss5, ss10, Act::Fail, SS("ab"), 0, SS("ab") + std::string(8, kFill)},
      {Text(krtNullString, 10), Text(krtNullString, 3), Act::Null, NS("abcd"), kMisfit, ""},
      {Text(krtNullString, 10), Text(krtShortString, 3), Act::BestFit, NS("abcd"), 0, SS("abc")},
      {Text(krtShortString, 3), Text(krtNullString, 10), Act::Fail, SS("abc"), 0, NS("abc")},
      // A damaged ShortString whose length byte exceeds its units is read to its units.
      {ss5, ss10, Act::Fail, std::string("\x09") + "abcdefghi", 0, SS("abcde")},
  });
}

TEST(TextMappers, TrailingBlanksIntoFixedLengthTexts) {
  const FieldSpec variable5 = Text(krtShortString, 5);
  const FieldSpec fixed10 = Text(krtShortString, 10, true);
  const FieldSpec fixed3 = Text(krtNullString, 3, true);
  RunCases({
      {variable5, fixed10, Act::Fail, SS("ab   "), 0, SS("ab")},
      {variable5, fixed10, Act::Fail, SS("     "), 0, SS("")},
      // The blanks go before the length is tested.
      {variable5, fixed3, Act::Fail, SS("abc  "), 0, NS("abc")},
      {variable5, fixed3, Act::BestFit, SS("ab  c"), 0, NS("ab")},
      {Text(krtWideString, 5), Text(krtWideString, 3, true), Act::Fail, WS(u"ab   "), 0, WS(u"ab")},
      {Text(krtWideString, 5), Text(krtNullString, 3, true), Act::Fail, WS(u"     "), 0, NS("")},
      {Text(krtShortString, 5), Text(krtWideString, 3, true), Act::Fail, SS("     "), 0, WS(u"")},
      // Fixed into fixed keeps them.
      {Text(krtShortString, 5, true), fixed10, Act::Fail, SS("ab   "), 0, SS("ab   ")},
  });
}

TEST(TextMappers, ConversionRoadBetweenCodePages) {
  const FieldSpec latin = Text(krtNullString, 10, false, 1252);
  const FieldSpec cyrillic = Text(krtShortString, 10, false, 1251);
  RunCases({
      // A character the target lacks becomes its default character; the euro sign moves.
      {latin, cyrillic, Act::Fail, NS("a\xE9\x80"), 0, SS("a?\x88")},
      {latin, cyrillic, Act::BestFit, NS("abcdefghijk"), 0, SS("abcdefghij")},
      {latin, Text(krtShortString, 3, false, 1251), Act::Fail, NS("abcd"), kMisfit, SS("")},
      // Without a locale on one side the bytes are copied.
      {Text(krtNullString, 10), cyrillic, Act::Fail, NS("\xE9"), 0, SS("\xE9")},
      {latin, Text(krtShortString, 10), Act::Fail, NS("\xE9"), 0, SS("\xE9")},
  });
}

TEST(TextMappers, MultiByteTargetShorterThanSource) {
  // Equal code pages, but a double-byte character must not be cut in half.
  const FieldSpec source = Text(krtShortString, 10, false, 932);
  const FieldSpec target = Text(krtNullString, 2, false, 932);
  RunCases({
      {source, target, Act::BestFit, SS("a\x82\xA0"), 0, NS("a")},
      {source, target, Act::Fail, SS("a\x82\xA0"), kMisfit, NS("")},
      {source, target, Act::Fail, SS("\x82\xA0"), 0, NS("\x82\xA0")},
  });
}

TEST(TextMappers, WideTexts) {
  const FieldSpec wide20 = Text(krtWideString, 20), wide30 = Text(krtWideString, 30);
  const std::u16string chars21(21, u'x'), chars20(20, u'x');
  RunCases({
      {wide20, wide30, Act::Fail, WS(chars20), 0, WS(chars20)},
      {wide30, wide20, Act::Fail, WS(chars21), kMisfit, std::string(4, kFill)},
      {wide30, wide20, Act::Fail, WS(chars20), 0, WS(chars20)},
      {wide30, wide20, Act::BestFit, WS(chars21), 0, WS(chars20)},
      // 8-bit into wide: 10002 with the empty text, or the first characters.
      {Text(krtShortString, 10), Text(krtWideString, 5), Act::Fail, SS("abcdef"), kMisfit, WS(u"")},
      {Text(krtShortString, 10), Text(krtWideString, 5), Act::BestFit, SS("abcdef"), 0,
       WS(u"abcde")},
      {Text(krtNullString, 10, false, 1251), Text(krtWideString, 5), Act::Fail, NS("\xC0\x88"), 0,
       WS(u"\u0410\u20AC")},
      // Wide into 8-bit.
      {wide20, Text(krtNullString, 3, false, 1252), Act::Fail, WS(u"abcd"), kMisfit, NS("")},
      {wide20, Text(krtNullString, 3, false, 1252), Act::BestFit, WS(u"ab\u20AC\u0410"), 0,
       NS("ab\x80")},
      {wide20, Text(krtShortString, 4, false, 932), Act::BestFit, WS(u"ab\u3042\u3042"), 0,
       SS("ab\x82\xA0")},
  });
  // The copy of a longer-or-equal target still knows where the source ends.
  FieldPair pair(Text(krtWideString, 2), Text(krtWideString, 30));
  Lookup l = Find(pair, Act::Fail);
  ASSERT_TRUE(l.Assigned());
  std::string target;
  EXPECT_EQ(l.Run(std::string("a\0b\0c\0d\0", 8), pair.Target(), target), 0);
  EXPECT_EQ(target.substr(0, 6), WS(u"ab"));
}

TEST(TextMappers, FailedConversionRaisesWithItsAction) {
  // Code page 5 does not exist: converting from it fails for another reason than the value.
  FieldPair pair(Text(krtShortString, 10, false, 5), Text(krtShortString, 10, false, 1252));
  Lookup l = Find(pair, Act::BestFit);
  ASSERT_TRUE(l.Assigned());
  std::string target;
  try {
    l.Run(SS("abc"), pair.Target(), target);
    FAIL() << "no exception";
  } catch (const EkrBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 11047);
    ASSERT_NE(e.ExtraInfo(), nullptr);
    EXPECT_EQ(e.ExtraInfo()->Values("Action"),
              "TkrShortStringToShortStringMapper.ToShortStringConvert/MultiByteToWideChar");
  }
}

}  // namespace
