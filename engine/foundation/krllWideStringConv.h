// The engine's wide text: arrays of UTF-16 code units, their conversion to and from 8-bit
// text in a code page, the locale's code page, wide quoting and the locale string mapping.
//
// Code page 0 in every conversion means the engine's default code page (gkrDefaultCodePage,
// the process ANSI code page). A conversion of empty input makes no system call and gives
// empty output; otherwise the size is measured with one call and filled with a second. A
// failed call raises the operating-system error exception (code 11047) whose action names
// the routine, the system call and "1" for measuring or "2" for converting, for example
// "krStringToWideString/MultiByteToWideChar/1". No default character is passed, so
// characters without a mapping follow the system's own replacement rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/Locales.h"
#include "platform/rtl/Types.h"

namespace kr {

// UTF-16 code units without a terminating zero; distinct from the platform's wide string
// (rtl::WideString), which the conversions accept or produce where an overload says so.
using TkrWideString = std::vector<char16_t>;
using TkrDynByteArray = std::vector<uint8_t>;

// A view of the units of a TkrWideString.
inline std::u16string_view krWideView(const TkrWideString& w) {
  return std::u16string_view(w.data(), w.size());
}

// ---- Conversions -----------------------------------------------------------------------

void krStringToWideString(std::string_view text, uint32_t codePage, TkrWideString& w);
void krStringToWideString(std::string_view text, uint32_t codePage, rtl::WideString& w);

void krWideStringToString(const TkrWideString& w, uint32_t codePage, std::string& text);
void krWideStringToString(std::u16string_view w, uint32_t codePage, std::string& text);
void krWideStringToString(const TkrWideString& w, uint32_t codePage, TkrDynByteArray& bytes);

void krBytesToWideString(const void* buffer, size_t byteCount, uint32_t codePage, TkrWideString& w);
void krWideStringBufferToBytes(const char16_t* chars, size_t count, uint32_t codePage,
                               TkrDynByteArray& bytes);
void krWideStringBufferToString(const char16_t* chars, size_t count, uint32_t codePage,
                                std::string& text);

// Copy the code units unchanged.
void krWideStringToDynArray(std::u16string_view text, TkrWideString& w);
void krDynArrayToWideString(const TkrWideString& w, rtl::WideString& text);

// ---- Locales and zero-terminated wide text ---------------------------------------------

// The locale's default ANSI code page read from its locale data as a number;
// gkrDefaultCodePage when that is not a number (an invalid locale).
uint32_t krLocaleCodePage(os::LCID locale);

// The first unit equal to c in zero-terminated text (searching for 0 finds the
// terminator); null when there is none.
const char16_t* krWideStrScan(const char16_t* chars, char16_t c);
// The terminating zero.
const char16_t* krWideStrEnd(const char16_t* chars);

// quote + text with every quote doubled + quote.
rtl::WideString krWideQuotedStr(std::u16string_view text, char16_t quote);

// ---- Locale string mapping -------------------------------------------------------------

// Maps text with the locale's string-mapping service and flags (case mapping and the
// like); empty text gives empty text. The sort-key flag is refused by the service.
using TkrWideLCMapString = void (*)(const TkrWideString& text, os::LCID locale, uint32_t flags,
                                    TkrWideString& result);
// The wide form maps the UTF-16 text directly. Failures raise the OS error with the actions
// "krWideLCMapStringW/LCMapStringW/1" and ".../2".
void krWideLCMapStringW(const TkrWideString& text, os::LCID locale, uint32_t flags,
                        TkrWideString& result);
// The 8-bit form converts the text to the locale's code page (krLocaleCodePage), maps it
// with the 8-bit service and converts the result back with the same page. Failures of the
// mapping raise with "krWideLCMapStringA/LCMapStringA/1" and ".../2".
void krWideLCMapStringA(const TkrWideString& text, os::LCID locale, uint32_t flags,
                        TkrWideString& result);
// The routine the engine maps with: the wide form, which this platform always offers.
extern TkrWideLCMapString gkrWideLCMapString;

// ---- Character categories --------------------------------------------------------------

// The Unicode character categories; the full-text descriptors store sets of them (the
// table that gives a character's categories belongs to the full-text engines).
enum class TkrCharacterCategory : uint8_t {
  ccLetterUppercase,
  ccLetterLowercase,
  ccLetterTitlecase,
  ccMarkNonSpacing,
  ccMarkSpacingCombining,
  ccMarkEnclosing,
  ccNumberDecimalDigit,
  ccNumberLetter,
  ccNumberOther,
  ccSeparatorSpace,
  ccSeparatorLine,
  ccSeparatorParagraph,
  ccOtherControl,
  ccOtherFormat,
  ccOtherSurrogate,
  ccOtherPrivate,
  ccOtherUnassigned,
  ccLetterModifier,
  ccLetterOther,
  ccPunctuationConnector,
  ccPunctuationDash,
  ccPunctuationOpen,
  ccPunctuationClose,
  ccPunctuationInitialQuote,
  ccPunctuationFinalQuote,
  ccPunctuationOther,
  ccSymbolMath,
  ccSymbolCurrency,
  ccSymbolModifier,
  ccSymbolOther,
  ccLeftToRight,
  ccLeftToRightEmbedding,
  ccLeftToRightOverride,
  ccRightToLeft,
  ccRightToLeftArabic,
  ccRightToLeftEmbedding,
  ccRightToLeftoverride,
  ccPopDirectionalFormat,
  ccEuropeanNumber,
  ccEuropeanNumberSeparator,
  ccEuropeanNumberTerminator,
  ccArabicNumber,
  ccCommonNumberSeparator,
  ccBoundaryNeutral,
  ccSegmentSeparator,
  ccWhiteSpace,
  ccOtherNeutrals,
  ccComposed,
  ccNonBreaking,
  ccSymmetric,
  ccHexDigit,
  ccQuotationMark,
  ccMirroring,
  ccSpaceOther,
  ccAssigned,
};
inline constexpr int krCharacterCategoryCount = 55;

// A set of categories as stored: the category of ordinal i is bit (i mod 8) of byte
// (i div 8), 7 bytes.
struct TkrCharacterCategories {
  std::array<uint8_t, 7> Bits{};

  bool Contains(TkrCharacterCategory c) const {
    const auto i = static_cast<unsigned>(c);
    return (Bits[i / 8] >> (i % 8)) & 1u;
  }
  void Include(TkrCharacterCategory c) {
    const auto i = static_cast<unsigned>(c);
    Bits[i / 8] = static_cast<uint8_t>(Bits[i / 8] | (1u << (i % 8)));
  }
  void Exclude(TkrCharacterCategory c) {
    const auto i = static_cast<unsigned>(c);
    Bits[i / 8] = static_cast<uint8_t>(Bits[i / 8] & ~(1u << (i % 8)));
  }
  friend bool operator==(const TkrCharacterCategories&, const TkrCharacterCategories&) = default;
};

}  // namespace kr
