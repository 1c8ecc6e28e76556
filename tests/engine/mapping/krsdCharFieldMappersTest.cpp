/*
 * Checks conversions whose source is a single 8-bit or wide character. The tests take such a
 * character as a number or Boolean, as a text of one character, and across code pages, running
 * table rows through Check. Fail and best fit are set side by side on the same value, since the
 * action decides between kMisfit and a substitute. An empty expected string means that only the
 * result code is compared.
 */
#include <gtest/gtest.h>

#include "engine/mapping/krsdFieldMapper.h"
#include "tests/engine/mapping/MapperTestSupport.h"

namespace {

using namespace maptest;

// The result code expected when the value cannot be represented in the target and the action
// offers no substitute.
constexpr int32_t kMisfit = 10002;

void RunCases(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Check(cases[i]), "") << "case " << i;
}

// The code page becomes an override on the field's own locale descriptor. Fields given no code
// page get no such descriptor, and between two of them the byte is copied unconverted.
FieldSpec WithCodePage(TkrFieldType type, int32_t units, uint16_t codePage) {
  return FieldSpec{type, units, 0, 0, codePage};
}

TEST(CharMappers, DigitsAndLettersAsNumbers) {
  const FieldSpec c{krtChar}, w{krtWideChar};
  // For a Boolean the strict actions take the characters Y, N, 0 and 1, and case matters. Best fit
  // also reads other digits as numbers, so 7 is true, and turns remaining characters such as y or
  // T into false. Currency and BCD hold the value times 10000, so the digit 7 is stored as 70000.
  // A non-digit becomes zero under best fit and kMisfit otherwise.
  RunCases({
      {c, {krtBoolean}, Act::Fail, "Y", 0, U8(0xFF)},
      {c, {krtBoolean}, Act::BestFit, "Y", 0, U8(0xFF)},
      {c, {krtBoolean}, Act::Null, "N", 0, U8(0)},
      {c, {krtBoolean}, Act::BestFit, "y", 0, U8(0)},
      {c, {krtBoolean}, Act::Fail, "y", kMisfit, ""},
      {c, {krtBoolean}, Act::BestFit, "7", 0, U8(0xFF)},
      {c, {krtBoolean}, Act::Fail, "7", kMisfit, ""},
      {c, {krtBoolean}, Act::Fail, "1", 0, U8(0xFF)},
      {w, {krtBoolean}, Act::BestFit, WCh(u'T'), 0, U8(0)},
      {w, {krtBoolean}, Act::Fail, WCh(u'T'), kMisfit, ""},
      {w, {krtBoolean}, Act::Fail, WCh(u'0'), 0, U8(0)},
      {c, {krtCurrency}, Act::Fail, "7", 0, I64(70000)},
      {c, {krtBCD, 6, 2}, Act::Fail, "7", 0, I64(70000)},
      {c, {krtCurrency}, Act::BestFit, "x", 0, I64(0)},
      {c, {krtCurrency}, Act::Fail, "x", kMisfit, ""},
      {w, {krtInt16}, Act::Fail, WCh(u'5'), 0, I16(5)},
      {w, {krtInt64}, Act::None, WCh(u'\u0410'), kMisfit, ""},
      {c, {krtRecRev}, Act::Fail, "9", 0, U32(9)},
      {c, {krtExtended}, Act::Fail, "9", 0, Ext(9.0L)},
      {w, {krtSingle}, Act::BestFit, WCh(u'-'), 0, F32(0.0f)},
      {c, {krtByteArray, 2}, Act::Fail, "A", 0, "A" + std::string(1, kFill)},
      {w, {krtByteArray, 2}, Act::Fail, WCh(u'\u0410'), 0, WCh(u'\u0410')},
  });
  // The two bytes of a wide character do not fit an array of one.
  EXPECT_FALSE(HasConverter(w, {krtByteArray, 1}, Act::BestFit));
  // Even best fit gives no converter here: a character has no meaning as a GUID or, below, as a
  // date.
  EXPECT_FALSE(HasConverter(c, {krtGuid}, Act::BestFit));
  EXPECT_FALSE(HasConverter(c, {krtDate}, Act::BestFit));
}

TEST(CharMappers, CharactersAndTexts) {
  const FieldSpec latin = WithCodePage(krtChar, 1, 1252);
  // A character the target code page lacks becomes a question mark with result 0, even under Fail:
  // 0xE9 of 1252 has no place in 1251. A character that needs two bytes is a matter of room
  // instead. 0xD7 becomes 81 7E in code page 932, which fits 5 units but not one; a one-unit text
  // is then left empty rather than holding half a character.
  RunCases({
      {latin, WithCodePage(krtChar, 1, 1251), Act::Fail, "\xE9", 0, "?"},
      {latin, WithCodePage(krtChar, 1, 1251), Act::Fail, "\x80", 0, "\x88"},
      // The multiplication sign takes two bytes in code page 932.
      {latin, WithCodePage(krtChar, 1, 932), Act::BestFit, "\xD7", kMisfit, ""},
      {latin, WithCodePage(krtNullString, 5, 932), Act::Fail, "\xD7", 0, NS("\x81\x7E")},
      {latin, WithCodePage(krtShortString, 1, 932), Act::Fail, "\xD7", kMisfit, SS("")},
      {latin, WithCodePage(krtShortString, 1, 932), Act::BestFit, "\xD7", 0, SS("")},
      {WithCodePage(krtChar, 1, 1251), {krtWideChar}, Act::Fail, "\xC0", 0, WCh(u'\u0410')},
      {WithCodePage(krtChar, 1, 1251), {krtWideString, 3}, Act::Fail, "\xC0", 0, WS(u"\u0410")},
      // Without conversion the byte is taken as it is, zero included.
      {{krtChar},
       {krtShortString, 3},
       Act::Fail,
       std::string(1, '\0'),
       0,
       SS(std::string(1, '\0'))},
      {{krtChar}, {krtNullString, 3}, Act::Fail, std::string(1, '\0'), 0, NS("")},
      {latin, WithCodePage(krtShortString, 3, 1251), Act::Fail, std::string(1, '\0'), 0, SS("")},
      {{krtChar}, {krtChar}, Act::Fail, "\xE9", 0, "\xE9"},
      // A text field of no units holds no character.
      {{krtChar}, {krtNullString, 0}, Act::Fail, "a", kMisfit, ""},
      {{krtWideChar}, {krtWideString, 0}, Act::BestFit, WCh(u'a'), 0, WS(u"")},
  });
}

TEST(CharMappers, WideCharacterIntoEightBits) {
  const FieldSpec w{krtWideChar};
  // U+3042 is the two bytes 82 A0 in code page 932. A one-byte character field gets a zero byte
  // under best fit and kMisfit under Fail, while a null-terminated text of 2 units holds it whole.
  // Code page 1252 lacks the character, so there it is replaced and reported as a success.
  RunCases({
      {w, WithCodePage(krtChar, 1, 1252), Act::Fail, WCh(u'\u20AC'), 0, "\x80"},
      {w, WithCodePage(krtChar, 1, 1252), Act::Fail, WCh(u'\u3042'), 0, "?"},
      {w, WithCodePage(krtChar, 1, 932), Act::BestFit, WCh(u'\u3042'), 0, std::string(1, '\0')},
      {w, WithCodePage(krtChar, 1, 932), Act::Fail, WCh(u'\u3042'), kMisfit, ""},
      {w, WithCodePage(krtShortString, 1, 932), Act::Fail, WCh(u'\u3042'), kMisfit, SS("")},
      {w, WithCodePage(krtShortString, 1, 932), Act::BestFit, WCh(u'\u3042'), 0, SS("")},
      {w, WithCodePage(krtNullString, 2, 932), Act::Fail, WCh(u'\u3042'), 0, NS("\x82\xA0")},
      {w, {krtWideChar}, Act::Fail, WCh(u'\u3042'), 0, WCh(u'\u3042')},
      {w, {krtWideString, 2}, Act::Fail, WCh(u'\u3042'), 0, WS(u"\u3042")},
  });
}

}  // namespace
