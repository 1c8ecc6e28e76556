// Writes the character-category data ("UNICODEDATA" "CATEGORIES") from the Unicode data of
// the ICU library it is linked with, as a C++ source that holds the bytes:
//
//   MakeCharacterCategories engine/foundation/krllCharacterCategoriesData.cpp
//
// The format is in docs/formats/character-categories.md: per category that has code
// points, in category order, the ordinal (1 byte), the number of ranges (32-bit
// little-endian) and the ranges (first and last code point, 32-bit little-endian each),
// ascending and merged.
//
// What each category holds:
//   - the 29 general categories (all but ccOtherUnassigned): the code points of that
//     general category;
//   - the 17 bidirectional classes of the list: the assigned code points of that class; the
//     class B (paragraph separator) goes to ccSeparatorParagraph and NSM (non-spacing mark)
//     to ccMarkNonSpacing, the categories of the list that stand for them; the isolate
//     classes have no category;
//   - ccComposed: the code points with a canonical decomposition;
//   - ccAssigned: every code point of a general category other than unassigned;
//   - ccOtherUnassigned and ccNonBreaking to ccSpaceOther: no data.
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/foundation/krllWideStringConv.h"
#include "platform/rtl/ByteCoding.h"

namespace {

using kr::TkrCharacterCategory;
using enum kr::TkrCharacterCategory;
using TCategory = std::optional<TkrCharacterCategory>;

TCategory GeneralCategory(int8_t type) {
  switch (type) {
    case U_UPPERCASE_LETTER:
      return ccLetterUppercase;
    case U_LOWERCASE_LETTER:
      return ccLetterLowercase;
    case U_TITLECASE_LETTER:
      return ccLetterTitlecase;
    case U_NON_SPACING_MARK:
      return ccMarkNonSpacing;
    case U_COMBINING_SPACING_MARK:
      return ccMarkSpacingCombining;
    case U_ENCLOSING_MARK:
      return ccMarkEnclosing;
    case U_DECIMAL_DIGIT_NUMBER:
      return ccNumberDecimalDigit;
    case U_LETTER_NUMBER:
      return ccNumberLetter;
    case U_OTHER_NUMBER:
      return ccNumberOther;
    case U_SPACE_SEPARATOR:
      return ccSeparatorSpace;
    case U_LINE_SEPARATOR:
      return ccSeparatorLine;
    case U_PARAGRAPH_SEPARATOR:
      return ccSeparatorParagraph;
    case U_CONTROL_CHAR:
      return ccOtherControl;
    case U_FORMAT_CHAR:
      return ccOtherFormat;
    case U_SURROGATE:
      return ccOtherSurrogate;
    case U_PRIVATE_USE_CHAR:
      return ccOtherPrivate;
    case U_MODIFIER_LETTER:
      return ccLetterModifier;
    case U_OTHER_LETTER:
      return ccLetterOther;
    case U_CONNECTOR_PUNCTUATION:
      return ccPunctuationConnector;
    case U_DASH_PUNCTUATION:
      return ccPunctuationDash;
    case U_START_PUNCTUATION:
      return ccPunctuationOpen;
    case U_END_PUNCTUATION:
      return ccPunctuationClose;
    case U_INITIAL_PUNCTUATION:
      return ccPunctuationInitialQuote;
    case U_FINAL_PUNCTUATION:
      return ccPunctuationFinalQuote;
    case U_OTHER_PUNCTUATION:
      return ccPunctuationOther;
    case U_MATH_SYMBOL:
      return ccSymbolMath;
    case U_CURRENCY_SYMBOL:
      return ccSymbolCurrency;
    case U_MODIFIER_SYMBOL:
      return ccSymbolModifier;
    case U_OTHER_SYMBOL:
      return ccSymbolOther;
    default:
      return std::nullopt;  // unassigned
  }
}

TCategory BidiCategory(UCharDirection direction) {
  switch (direction) {
    case U_LEFT_TO_RIGHT:
      return ccLeftToRight;
    case U_LEFT_TO_RIGHT_EMBEDDING:
      return ccLeftToRightEmbedding;
    case U_LEFT_TO_RIGHT_OVERRIDE:
      return ccLeftToRightOverride;
    case U_RIGHT_TO_LEFT:
      return ccRightToLeft;
    case U_RIGHT_TO_LEFT_ARABIC:
      return ccRightToLeftArabic;
    case U_RIGHT_TO_LEFT_EMBEDDING:
      return ccRightToLeftEmbedding;
    case U_RIGHT_TO_LEFT_OVERRIDE:
      return ccRightToLeftoverride;
    case U_POP_DIRECTIONAL_FORMAT:
      return ccPopDirectionalFormat;
    case U_EUROPEAN_NUMBER:
      return ccEuropeanNumber;
    case U_EUROPEAN_NUMBER_SEPARATOR:
      return ccEuropeanNumberSeparator;
    case U_EUROPEAN_NUMBER_TERMINATOR:
      return ccEuropeanNumberTerminator;
    case U_ARABIC_NUMBER:
      return ccArabicNumber;
    case U_COMMON_NUMBER_SEPARATOR:
      return ccCommonNumberSeparator;
    case U_BOUNDARY_NEUTRAL:
      return ccBoundaryNeutral;
    case U_SEGMENT_SEPARATOR:
      return ccSegmentSeparator;
    case U_WHITE_SPACE_NEUTRAL:
      return ccWhiteSpace;
    case U_OTHER_NEUTRAL:
      return ccOtherNeutrals;
    case U_BLOCK_SEPARATOR:
      return ccSeparatorParagraph;
    case U_DIR_NON_SPACING_MARK:
      return ccMarkNonSpacing;
    default:
      return std::nullopt;  // the isolates
  }
}

struct Range {
  uint32_t first, last;
};

void Add(std::vector<Range>& ranges, uint32_t c) {
  if (!ranges.empty() && ranges.back().last + 1 == c)
    ranges.back().last = c;
  else if (ranges.empty() || ranges.back().last < c)
    ranges.push_back({c, c});
}

// Appends v to the bytes, little-endian.
void AppendU32(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + 4);
  rtl::PutU32(out.data() + out.size() - 4, v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: MakeCharacterCategories <output .cpp>\n");
    return 2;
  }
  std::array<std::vector<Range>, kr::krCharacterCategoryCount> ranges;
  const auto of = [&](TkrCharacterCategory c) -> std::vector<Range>& {
    return ranges[static_cast<size_t>(c)];
  };
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const auto cp = static_cast<uint32_t>(c);
    const TCategory general = GeneralCategory(u_charType(c));
    if (!general) continue;  // unassigned: in no category
    Add(of(*general), cp);
    Add(of(ccAssigned), cp);
    if (const TCategory bidi = BidiCategory(u_charDirection(c))) Add(of(*bidi), cp);
    if (u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE) == U_DT_CANONICAL)
      Add(of(ccComposed), cp);
  }
  std::vector<uint8_t> bytes;
  int records = 0;
  for (int category = 0; category < kr::krCharacterCategoryCount; ++category) {
    if (ranges[category].empty()) continue;
    ++records;
    bytes.push_back(static_cast<uint8_t>(category));
    AppendU32(bytes, static_cast<uint32_t>(ranges[category].size()));
    for (const Range& r : ranges[category]) {
      AppendU32(bytes, r.first);
      AppendU32(bytes, r.last);
    }
  }

  FILE* f = std::fopen(argv[1], "w");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(f,
               "// The character-category data (docs/formats/character-categories.md): %d "
               "records,\n// %zu bytes, from the Unicode %s data of ICU %s. Written by\n// "
               "tools/MakeCharacterCategories; do not edit.\n",
               records, bytes.size(), U_UNICODE_VERSION, U_ICU_VERSION);
  std::fprintf(f,
               "#include \"engine/foundation/krllWideStringCategories.h\"\n\n"
               "namespace kr {\n\nnamespace {\n\n// clang-format off\n"
               "constexpr uint8_t kCategories[%zu] = {\n",
               bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i)
    std::fprintf(f, "%s0x%02x,%s", i % 16 == 0 ? "  " : "", bytes[i],
                 i % 16 == 15 || i + 1 == bytes.size() ? "\n" : " ");
  std::fprintf(f,
               "};\n// clang-format on\n\n}  // namespace\n\n"
               "std::span<const uint8_t> krCharacterCategoriesResourceBytes() {\n"
               "  return kCategories;\n}\n\n}  // namespace kr\n");
  if (std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::printf("%d records, %zu bytes\n", records, bytes.size());
  return 0;
}
