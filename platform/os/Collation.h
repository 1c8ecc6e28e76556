// Comparison, sort keys, case mapping and folding of text by locale.
//
// Comparisons go through one ICU collator per locale ID and compare flags, built on first
// use and shared by all threads. LOCALE_NEUTRAL (0) and LOCALE_INVARIANT compare with ICU's
// root collation, never the machine's locale; LOCALE_USER_DEFAULT and LOCALE_SYSTEM_DEFAULT
// with the default locale (Locales.h). The flags map onto the collator:
//   - none: quaternary strength (case, accents, width and, in Japanese, kana type
//     distinguished);
//   - NORM_IGNORECASE: secondary strength, so width and kana-type differences are ignored
//     with case;
//   - NORM_IGNORENONSPACE: primary strength, with the case level on unless case is ignored
//     as well (accents ignored, case still distinguished);
//   - NORM_IGNOREWIDTH / NORM_IGNOREKANATYPE: the texts are folded (full-width and
//     half-width forms to their usual forms, hiragana to katakana) before comparing;
//   - NORM_IGNORESYMBOLS: blanks, punctuation and symbols (currency signs included) are
//     removed before comparing;
//   - SORT_DIGITSASNUMBERS: runs of digits compare by their numeric value;
//   - word sort (the default, without SORT_STRINGSORT): hyphen-minus and apostrophe are
//     ignored first, and only texts equal without them are ordered by the full texts, so
//     "coop" and "co-op" sort next to each other; SORT_STRINGSORT orders them as symbols.
//     (Windows' word sort gives these two characters a special weight; this two-pass order
//     has the same effect on grouping but not always the same tie order.)
// Windows' own sort tables cannot be reproduced: orders agree with Windows for letters,
// accents and case, and are always consistent (a total order, the same as the sort keys).
//
// Failures answer 0 and store the code as the thread's last error: ERROR_INVALID_PARAMETER
// for an invalid locale or, in the mapping, sort-key and folding services, an empty source
// (as on Windows: callers map empty text without a call); ERROR_INVALID_FLAGS for unknown
// or conflicting flags; ERROR_INSUFFICIENT_BUFFER for a too-small target.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/os/Locales.h"

namespace os {

// CompareString flags (also accepted by LCMapSortKey).
inline constexpr uint32_t NORM_IGNORECASE = 0x00000001;
inline constexpr uint32_t NORM_IGNORENONSPACE = 0x00000002;
inline constexpr uint32_t NORM_IGNORESYMBOLS = 0x00000004;
inline constexpr uint32_t SORT_DIGITSASNUMBERS = 0x00000008;
inline constexpr uint32_t LINGUISTIC_IGNORECASE = 0x00000010;       // as NORM_IGNORECASE
inline constexpr uint32_t LINGUISTIC_IGNOREDIACRITIC = 0x00000020;  // as NORM_IGNORENONSPACE
inline constexpr uint32_t SORT_STRINGSORT = 0x00001000;
inline constexpr uint32_t NORM_IGNOREKANATYPE = 0x00010000;
inline constexpr uint32_t NORM_IGNOREWIDTH = 0x00020000;
inline constexpr uint32_t NORM_LINGUISTIC_CASING = 0x08000000;  // accepted; ICU is linguistic

inline constexpr int CSTR_LESS_THAN = 1;
inline constexpr int CSTR_EQUAL = 2;
inline constexpr int CSTR_GREATER_THAN = 3;

// LCMapString flags.
inline constexpr uint32_t LCMAP_LOWERCASE = 0x00000100;
inline constexpr uint32_t LCMAP_UPPERCASE = 0x00000200;
inline constexpr uint32_t LCMAP_SORTKEY = 0x00000400;
inline constexpr uint32_t LCMAP_BYTEREV = 0x00000800;
inline constexpr uint32_t LCMAP_HIRAGANA = 0x00100000;
inline constexpr uint32_t LCMAP_KATAKANA = 0x00200000;
inline constexpr uint32_t LCMAP_HALFWIDTH = 0x00400000;
inline constexpr uint32_t LCMAP_FULLWIDTH = 0x00800000;
inline constexpr uint32_t LCMAP_LINGUISTIC_CASING = 0x01000000;
inline constexpr uint32_t LCMAP_SIMPLIFIED_CHINESE = 0x02000000;
inline constexpr uint32_t LCMAP_TRADITIONAL_CHINESE = 0x04000000;

// FoldString flags.
inline constexpr uint32_t MAP_FOLDCZONE = 0x0010;
inline constexpr uint32_t MAP_PRECOMPOSED = 0x0020;
inline constexpr uint32_t MAP_COMPOSITE = 0x0040;
inline constexpr uint32_t MAP_FOLDDIGITS = 0x0080;
inline constexpr uint32_t MAP_EXPAND_LIGATURES = 0x2000;

// ---- Comparison --------------------------------------------------------------------------

// CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN; 0 on failure.
int CompareStringW(LCID lcid, uint32_t flags, std::u16string_view a, std::u16string_view b);
// 8-bit texts, converted with the locale's ANSI code page (the process ANSI code page for a
// locale without one, or when flags hold LOCALE_USE_CP_ACP), then compared.
int CompareStringA(LCID lcid, uint32_t flags, std::string_view a, std::string_view b);
// 8-bit texts in a given code page (0 is the process ANSI code page).
int CompareStringInCodePage(uint32_t codePage, LCID lcid, uint32_t flags, std::string_view a,
                            std::string_view b);

// The sort key of a text: byte strings that compare (unsigned, byte by byte) as
// CompareStringW compares the texts with the same locale and flags; the count includes the
// terminating zero byte. Empty key: answers the size needed. flags: the CompareString
// flags, LCMAP_SORTKEY allowed.
int LCMapSortKey(LCID lcid, uint32_t flags, std::u16string_view src, std::span<uint8_t> key);

// ---- Mapping -----------------------------------------------------------------------------

// Maps a text (an empty target measures; the count has no terminating zero):
//   LCMAP_UPPERCASE / LCMAP_LOWERCASE: per code unit (a surrogate pair per code point), only
//     where the mapping keeps the length (so "ß" stays); with LCMAP_LINGUISTIC_CASING the
//     Turkish and Azeri dotted and dotless i are mapped as those languages do;
//   LCMAP_HIRAGANA / LCMAP_KATAKANA: the two kana sets into one another;
//   LCMAP_FULLWIDTH / LCMAP_HALFWIDTH: ASCII, the blank, a few signs, katakana and hangul
//     letters into their full-width or half-width forms (the length may change: a voiced
//     katakana becomes two half-width characters);
//   LCMAP_SIMPLIFIED_CHINESE / LCMAP_TRADITIONAL_CHINESE: ICU's script transforms;
//   NORM_IGNORENONSPACE: nonspacing marks removed (after decomposing);
//   NORM_IGNORESYMBOLS: blanks, punctuation and symbols removed;
//   LCMAP_BYTEREV: the two bytes of every unit swapped (last).
// LCMAP_SORTKEY is refused here with ERROR_INVALID_FLAGS: use LCMapSortKey.
int LCMapStringW(LCID lcid, uint32_t flags, std::u16string_view src, std::span<char16_t> dst);
// The same for 8-bit text in the locale's ANSI code page (see CompareStringA).
int LCMapStringA(LCID lcid, uint32_t flags, std::string_view src, std::span<char> dst);

// Maps each code unit in place to upper or lower case where the length stays (a surrogate
// pair as one code point), independent of locale; answers the number of units processed.
size_t CharUpperBuffW(std::span<char16_t> text);
size_t CharLowerBuffW(std::span<char16_t> text);

// Folds a text (an empty target measures):
//   MAP_FOLDCZONE: compatibility-zone characters (U+F900..U+FFEF) to their compatibility
//     decompositions (NFKC of each);
//   MAP_FOLDDIGITS: every decimal digit to "0".."9";
//   MAP_EXPAND_LIGATURES: ligatures to their letters ("æ" to "ae", "ﬁ" to "fi");
//   MAP_PRECOMPOSED: composed (NFC); MAP_COMPOSITE: decomposed (NFD).
// MAP_PRECOMPOSED with MAP_COMPOSITE, or either with MAP_EXPAND_LIGATURES, and no flag at
// all give ERROR_INVALID_FLAGS.
int FoldStringW(uint32_t mapFlags, std::u16string_view src, std::span<char16_t> dst);

// ---- Start-up ----------------------------------------------------------------------------

// Installs the user default locale's comparison of 8-bit text (CompareStringA with
// LOCALE_USER_DEFAULT, NORM_IGNORECASE for the case-insensitive one) as the runtime's
// AnsiCompareStr / AnsiCompareText (rtl::SetAnsiCompare), which string lists sort and search
// with. A comparison the service fails (it answers 0) falls back to the runtime's byte and
// ASCII-folding order. Finalize restores the runtime's default.
void Collation_Initialize();
void Collation_Finalize();

}  // namespace os
