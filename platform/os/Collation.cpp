/*
 * Compares, sorts and maps text by locale on top of ICU, with the Windows calling conventions.
 * Comparisons and sort keys get a collator from CollationFor, which checks the flags, and run
 * their text through TCollation::Prepare before ICU sees it. Mapping runs through MapText, a fixed
 * chain of string transformations, while FoldStringW has a chain of its own. The 8-bit services
 * widen their input, call the UTF-16 ones and narrow mapped text back; sort keys stay raw bytes.
 * Built collations are shared by all threads behind one mutex, with a per-thread lookup in front
 * of it. Collation_Initialize hands the runtime a comparison hook that ends in the same path.
 */
#include "platform/os/Collation.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/os/CodePages.h"
#include "platform/os/OsError.h"
#include "platform/rtl/SysUtils.h"

namespace os {

namespace {

// ---- Text helpers --------------------------------------------------------------------------

const icu::Normalizer2* Nfc() {
  // ICU owns the instance, a shared singleton, so callers must not delete it. The same holds for
  // Nfd and Nfkc.
  UErrorCode status = U_ZERO_ERROR;
  return icu::Normalizer2::getNFCInstance(status);
}
const icu::Normalizer2* Nfd() {
  UErrorCode status = U_ZERO_ERROR;
  return icu::Normalizer2::getNFDInstance(status);
}
const icu::Normalizer2* Nfkc() {
  UErrorCode status = U_ZERO_ERROR;
  return icu::Normalizer2::getNFKCInstance(status);
}

std::u16string Normalize(const icu::Normalizer2* n, std::u16string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // This constructor aliases the caller's characters instead of copying them; false says that they
  // need not be zero-terminated. The alias is only read and does not outlive the call. If ICU
  // fails, the text comes back unchanged, so callers cannot tell a failure from text that was
  // already normalized.
  const icu::UnicodeString in(false, text.data(), static_cast<int32_t>(text.size()));
  const icu::UnicodeString out = n->normalize(in, status);
  if (U_FAILURE(status)) return std::u16string(text);
  return std::u16string(out.getBuffer(), static_cast<size_t>(out.length()));
}

std::u16string NormalizeUnit(const icu::Normalizer2* n, char16_t c) {
  return Normalize(n, std::u16string_view(&c, 1));
}

// Calls f(codePoint, firstUnit, unitCount) for each code point; a lone surrogate is a
// code point of its own.
template <class F>
void ForEachCodePoint(std::u16string_view s, F f) {
  // The step is the number of units consumed, so the trail half of a pair is never visited by
  // itself. D83D DE00 gives one call with U+1F600 and a count of 2; D83D at the end of the text
  // gives one call with 0xD83D and a count of 1.
  for (size_t i = 0; i < s.size();) {
    UChar32 c = s[i];
    size_t n = 1;
    if (U16_IS_LEAD(s[i]) && i + 1 < s.size() && U16_IS_TRAIL(s[i + 1])) {
      c = U16_GET_SUPPLEMENTARY(s[i], s[i + 1]);
      n = 2;
    }
    f(c, i, n);
    i += n;
  }
}

// A lone surrogate is below U+10000 and takes the one-unit branch, so text taken apart by
// ForEachCodePoint and put together here keeps its unpaired units.
void AppendCodePoint(std::u16string& s, UChar32 c) {
  if (c <= 0xFFFF) {
    s.push_back(static_cast<char16_t>(c));
  } else {
    s.push_back(U16_LEAD(c));
    s.push_back(U16_TRAIL(c));
  }
}

// The two kana ranges lie exactly 0x60 apart, which the converters below rely on: U+3042 + 0x60 =
// U+30A2, and the iteration mark U+309D becomes U+30FD. Katakana U+30F7 to U+30FA have no hiragana
// at that distance, so IsKatakana stops at U+30F6.
bool IsHiragana(char16_t c) {
  return (c >= 0x3041 && c <= 0x3096) || c == 0x309D || c == 0x309E;
}
bool IsKatakana(char16_t c) {
  return (c >= 0x30A1 && c <= 0x30F6) || c == 0x30FD || c == 0x30FE;
}

std::u16string ToKatakana(std::u16string_view s) {
  std::u16string r(s);
  for (char16_t& c : r)
    if (IsHiragana(c)) c = static_cast<char16_t>(c + 0x60);
  return r;
}

std::u16string ToHiragana(std::u16string_view s) {
  std::u16string r(s);
  for (char16_t& c : r)
    if (IsKatakana(c)) c = static_cast<char16_t>(c - 0x60);
  return r;
}

// Width tables, built once from ICU's compatibility decompositions.
struct TWidthTables {
  std::unordered_map<char16_t, std::u16string> toHalf;  // to the narrow form
  std::unordered_map<char16_t, char16_t> toFull;        // to the wide form
  std::array<std::u16string, 0xF0> foldFF;              // U+FF00..U+FFEF to their usual forms
};

// Built on first use; initialization of a local static is thread-safe and the tables are constant
// afterwards. The order of the steps matters: the voiced katakana are composed from half-width
// letters already in toHalf, and the two sound-mark entries at the end of toFull must overwrite
// what the loop before them stored.
const TWidthTables& WidthTables() {
  static const TWidthTables tables = [] {
    TWidthTables t;
    static constexpr std::pair<char16_t, char16_t> kSigns[] = {
        {0xFFE0, 0x00A2}, {0xFFE1, 0x00A3}, {0xFFE2, 0x00AC}, {0xFFE3, 0x00AF},
        {0xFFE4, 0x00A6}, {0xFFE5, 0x00A5}, {0xFFE6, 0x20A9}};
    for (char16_t c = 0xFF01; c <= 0xFF5E; ++c)
      t.toFull[static_cast<char16_t>(c - 0xFEE0)] = c;  // ASCII to full width
    t.toFull[u' '] = 0x3000;
    for (const auto& [full, usual] : kSigns) t.toFull[usual] = full;
    // Half-width katakana, hangul and CJK punctuation (U+FF61..U+FFDC, U+FFE8..U+FFEE).
    auto addHalf = [&](char16_t half) {
      // NFKC turns U+FF71 into U+30A2, so toHalf gets the reverse pair. Unassigned units in the
      // ranges normalize to themselves and are left out by the second test; emplace keeps the
      // first half-width form found for a letter.
      const std::u16string usual = NormalizeUnit(Nfkc(), half);
      if (usual.size() == 1 && usual[0] != half) {
        t.toHalf.emplace(usual[0], std::u16string(1, half));
      }
    };
    for (char16_t c = 0xFF61; c <= 0xFFDC; ++c) addHalf(c);
    for (char16_t c = 0xFFE8; c <= 0xFFEE; ++c) addHalf(c);
    // NFKC gives the combining marks U+3099 and U+309A for the half-width marks, so the loops
    // above never enter the spacing marks; they need entries of their own.
    t.toHalf[0x309B] = u"\uFF9E";  // the spacing voiced sound marks
    t.toHalf[0x309C] = u"\uFF9F";
    // Voiced katakana become the half-width letter and a half-width sound mark.
    for (char16_t k = 0x30A1; k <= 0x30FA; ++k) {
      // Letters with a half-width form of their own are done. For the rest, U+30AC decomposes to
      // U+30AB U+3099 and so maps to the two units U+FF76 U+FF9E.
      if (t.toHalf.count(k)) continue;
      const std::u16string d = NormalizeUnit(Nfd(), k);
      if (d.size() == 2 && (d[1] == 0x3099 || d[1] == 0x309A) && t.toHalf.count(d[0]))
        t.toHalf[k] = t.toHalf[d[0]] + (d[1] == 0x3099 ? u"\uFF9E" : u"\uFF9F");
    }
    // The opposite of toFull for ASCII and the signs, for LCMAP_HALFWIDTH.
    for (const auto& [usual, full] : std::unordered_map<char16_t, char16_t>(t.toFull))
      t.toHalf[full] = std::u16string(1, usual);
    // The way back for the half-width forms, such as U+FF71 to U+30A2. Only one-unit results fit
    // the table's value type.
    for (char16_t c = 0xFF61; c <= 0xFFDC; ++c) {
      const std::u16string usual = NormalizeUnit(Nfkc(), c);
      if (usual.size() == 1) t.toFull[c] = usual[0];
    }
    for (char16_t c = 0xFFE8; c <= 0xFFEE; ++c) {
      const std::u16string usual = NormalizeUnit(Nfkc(), c);
      if (usual.size() == 1) t.toFull[c] = usual[0];
    }
    t.toFull[0xFF9E] = 0x309B;  // a sound mark on its own stays a spacing character
    t.toFull[0xFF9F] = 0x309C;
    // The index is the low byte: U+FF21 sits at 0x21 and folds to "A". Unlike toFull, this table
    // keeps the combining U+3099 for U+FF9E, so U+FF76 U+FF9E folds to U+30AB U+3099, which a
    // collator with normalization on treats as equal to U+30AC.
    for (size_t i = 0; i < t.foldFF.size(); ++i) {
      const auto c = static_cast<char16_t>(0xFF00 + i);
      t.foldFF[i] = (c >= 0xFF01 && c <= 0xFFEE) ? NormalizeUnit(Nfkc(), c) : std::u16string(1, c);
    }
    return t;
  }();
  return tables;
}

// Full-width and half-width forms to their usual forms (for comparisons).
std::u16string FoldWidth(std::u16string_view s) {
  const TWidthTables& t = WidthTables();
  std::u16string r;
  r.reserve(s.size());
  for (char16_t c : s) {
    if (c == 0x3000)
      r.push_back(u' ');
    else if (c >= 0xFF00 && c <= 0xFFEF)
      r += t.foldFF[c - 0xFF00];
    else
      r.push_back(c);
  }
  return r;
}

// The result can be longer than the input, since a voiced katakana becomes a letter and a sound
// mark.
std::u16string ToHalfWidth(std::u16string_view s) {
  const TWidthTables& t = WidthTables();
  std::u16string r;
  for (char16_t c : s) {
    const auto it = t.toHalf.find(c);
    if (it != t.toHalf.end())
      r += it->second;
    else
      r.push_back(c);
  }
  return r;
}

std::u16string ToFullWidth(std::u16string_view s) {
  const TWidthTables& t = WidthTables();
  std::u16string r;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto it = t.toFull.find(s[i]);
    if (it == t.toFull.end()) {
      r.push_back(s[i]);
      continue;
    }
    char16_t full = it->second;
    // A half-width letter and a half-width sound mark make one voiced letter.
    if (s[i] >= 0xFF66 && s[i] <= 0xFF9D && i + 1 < s.size() &&
        (s[i + 1] == 0xFF9E || s[i + 1] == 0xFF9F)) {
      // The mark is tried as a combining one, because only that composes: U+FF76 U+FF9E gives
      // U+30AB U+3099, then U+30AC, and the extra ++i skips the mark. U+FF71 U+FF9E has no
      // composed form, so the letter stands alone and the next round turns the mark into the
      // spacing U+309B.
      const char16_t pair[2] = {full, s[i + 1] == 0xFF9E ? u'\u3099' : u'\u309A'};
      const std::u16string composed = Normalize(Nfc(), std::u16string_view(pair, 2));
      if (composed.size() == 1) {
        full = composed[0];
        ++i;
      }
    }
    r.push_back(full);
  }
  return r;
}

// Case per code point where the length stays; Turkic dotted and dotless i on request.
void MapCase(std::span<char16_t> text, bool upper, bool turkic) {
  // The view shares its storage with the span being written. That works because each code point is
  // read before it is replaced, and a replacement has the same number of units, so positions
  // further on do not move.
  std::u16string_view view(text.data(), text.size());
  ForEachCodePoint(view, [&](UChar32 c, size_t at, size_t n) {
    UChar32 m;
    if (turkic && upper && c == u'i')
      m = 0x0130;
    else if (turkic && !upper && c == u'I')
      m = 0x0131;
    else
      m = upper ? u_toupper(c) : u_tolower(c);
    // These are simple one-to-one mappings, so U+00DF stays as it is in upper case instead of
    // becoming "SS". A mapping that would change the unit count is skipped, which keeps the text's
    // length fixed for callers that convert in place.
    if (m == c || static_cast<size_t>(U16_LENGTH(m)) != n) return;
    if (n == 1) {
      text[at] = static_cast<char16_t>(m);
    } else {
      text[at] = U16_LEAD(m);
      text[at + 1] = U16_TRAIL(m);
    }
  });
}

// Decomposing first splits U+00E9 into "e" and U+0301, and the mark is then dropped. The kana
// sound marks are nonspacing marks too, so U+30AC becomes U+30AB. The final NFC puts back together
// what was decomposed but not dropped, such as Hangul syllables.
std::u16string RemoveNonspacing(std::u16string_view s) {
  std::u16string r;
  ForEachCodePoint(Normalize(Nfd(), s), [&](UChar32 c, size_t, size_t) {
    if (!(U_GET_GC_MASK(c) & U_GC_MN_MASK)) AppendCodePoint(r, c);
  });
  return Normalize(Nfc(), r);
}

// Blanks, punctuation and symbols removed.
std::u16string RemoveSymbols(std::u16string_view s) {
  std::u16string r;
  ForEachCodePoint(s, [&](UChar32 c, size_t, size_t) {
    // Only space separators count as blanks here; a tab is a control character and stays. "a-b c"
    // becomes "abc".
    if (!(U_GET_GC_MASK(c) & (U_GC_P_MASK | U_GC_S_MASK | U_GC_ZS_MASK))) AppendCodePoint(r, c);
  });
  return r;
}

// The hyphen-minus and the apostrophe are the two characters that word sort passes over at first.
// This test and WithoutHyphens must name the same set, or CompareStringW would skip a pass that it
// needs.
bool HasHyphens(std::u16string_view s) {
  return s.find_first_of(u"-'") != std::u16string_view::npos;
}

std::u16string WithoutHyphens(std::u16string_view s) {
  std::u16string r;
  for (char16_t c : s)
    if (c != u'-' && c != u'\'') r.push_back(c);
  return r;
}

// ICU transliterators are not shared between threads.
bool TransformChinese(std::u16string& text, bool toSimplified) {
  // Each thread creates its transliterators on first use and keeps them. After a failed creation
  // the pointer stays null, so the next call tries again, and the text is left untouched.
  thread_local std::unique_ptr<icu::Transliterator> toSimple, toTraditional;
  std::unique_ptr<icu::Transliterator>& t = toSimplified ? toSimple : toTraditional;
  if (!t) {
    UErrorCode status = U_ZERO_ERROR;
    t.reset(icu::Transliterator::createInstance(
        toSimplified ? "Traditional-Simplified" : "Simplified-Traditional", UTRANS_FORWARD,
        status));
    if (U_FAILURE(status)) t.reset();
    if (!t) return false;
  }
  icu::UnicodeString u(text.data(), static_cast<int32_t>(text.size()));
  t->transliterate(u);
  text.assign(u.getBuffer(), static_cast<size_t>(u.length()));
  return true;
}

template <class C, class T>
int Deliver(const C& result, std::span<T> dst) {
  // The size check comes first because the answer is an int. An empty dst only measures; a dst
  // that is too small receives nothing, not even a part. No terminating zero is added or counted.
  // An empty result answers 0 without storing an error.
  if (result.size() > static_cast<size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dst.empty()) return static_cast<int>(result.size());
  if (dst.size() < result.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(result.begin(), result.end(), dst.begin());
  return static_cast<int>(result.size());
}

// ICU takes lengths as int32_t, so the public functions test the source with this before any cast.
bool Fits(std::u16string_view s) {
  return s.size() <= static_cast<size_t>(INT32_MAX);
}

// The ICU locale of a locale ID for the text services; empty for an invalid ID.
std::string TagFor(LCID lcid) {
  if (lcid == LOCALE_NEUTRAL || lcid == LOCALE_INVARIANT) return "und";
  return LocaleIcuTag(lcid);
}

// ---- Collators -----------------------------------------------------------------------------

constexpr uint32_t kCompareFlags = NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS |
                                   SORT_DIGITSASNUMBERS | LINGUISTIC_IGNORECASE |
                                   LINGUISTIC_IGNOREDIACRITIC | SORT_STRINGSORT |
                                   NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH | NORM_LINGUISTIC_CASING;

// The flags that make a difference, with the linguistic synonyms folded in.
uint32_t EffectiveFlags(uint32_t flags) {
  // Folding the synonyms makes equal requests share one cache key: LINGUISTIC_IGNORECASE and
  // NORM_IGNORECASE lead to the same collation. The result also decides wordSort, which is off
  // whenever SORT_STRINGSORT is set here.
  if (flags & LINGUISTIC_IGNORECASE) flags |= NORM_IGNORECASE;
  if (flags & LINGUISTIC_IGNOREDIACRITIC) flags |= NORM_IGNORENONSPACE;
  flags &= ~(LINGUISTIC_IGNORECASE | LINGUISTIC_IGNOREDIACRITIC | NORM_LINGUISTIC_CASING);
  if (flags & NORM_IGNORESYMBOLS) flags |= SORT_STRINGSORT;  // hyphens are ignored anyway
  return flags;
}

// An ICU collator plus the parts of the flags that are handled outside it. Both texts of a
// comparison, and the text of a sort key, must pass through Prepare of the same object, or keys
// and comparisons would disagree.
struct TCollation {
  std::unique_ptr<icu::Collator> collator;
  bool wordSort = false;
  bool foldWidth = false;
  bool foldKana = false;
  bool dropSymbols = false;

  bool NeedsPreparing() const { return dropSymbols || foldWidth || foldKana; }

  std::u16string Prepare(std::u16string_view s) const {
    std::u16string r(s);
    if (dropSymbols) r = RemoveSymbols(r);
    if (foldWidth) r = FoldWidth(r);
    if (foldKana) r = ToKatakana(r);
    return r;
  }

  UCollationResult Compare(std::u16string_view a, std::u16string_view b) const {
    UErrorCode status = U_ZERO_ERROR;
    return collator->compare(a.data(), static_cast<int32_t>(a.size()), b.data(),
                             static_cast<int32_t>(b.size()), status);
  }

  // The first getSortKey call only measures, and its count includes the key's final zero byte. The
  // write position is taken from key.data() after the resize, which may move the buffer.
  void AppendKey(std::u16string_view s, std::vector<uint8_t>& key) const {
    const auto len = static_cast<int32_t>(s.size());
    const int32_t n = collator->getSortKey(s.data(), len, nullptr, 0);
    const size_t at = key.size();
    key.resize(at + static_cast<size_t>(n));
    collator->getSortKey(s.data(), len, key.data() + at, n);
  }
};

std::unique_ptr<TCollation> BuildCollation(const std::string& tag, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
  if (U_FAILURE(status)) return nullptr;
  std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !c) return nullptr;
  // The attribute calls share one status, and ICU calls do nothing once it holds a failure, so the
  // single check after the last of them covers them all.
  c->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
  const bool ignoreCase = flags & NORM_IGNORECASE;
  if (flags & NORM_IGNORENONSPACE) {
    // Primary strength drops accents and case together; the separate case level brings case back
    // when it was not to be ignored. With NORM_IGNORENONSPACE alone, "résumé" equals "resume" but
    // "Resume" does not.
    c->setAttribute(UCOL_STRENGTH, UCOL_PRIMARY, status);
    c->setAttribute(UCOL_CASE_LEVEL, ignoreCase ? UCOL_OFF : UCOL_ON, status);
  } else {
    // The fourth level tells hiragana from katakana in the Japanese tailoring.
    const UColAttributeValue strength = ignoreCase                      ? UCOL_SECONDARY
                                        : (flags & NORM_IGNOREKANATYPE) ? UCOL_TERTIARY
                                                                        : UCOL_QUATERNARY;
    c->setAttribute(UCOL_STRENGTH, strength, status);
    c->setAttribute(UCOL_CASE_LEVEL, UCOL_OFF, status);
  }
  // Punctuation keeps its full weight inside ICU. Passing over hyphens or symbols is done by
  // WithoutHyphens and RemoveSymbols instead.
  c->setAttribute(UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, status);
  // With digits as numbers "file2" sorts before "file10"; otherwise "1" is compared with "2" and
  // the order is the reverse.
  c->setAttribute(UCOL_NUMERIC_COLLATION, (flags & SORT_DIGITSASNUMBERS) ? UCOL_ON : UCOL_OFF,
                  status);
  if (U_FAILURE(status)) return nullptr;
  auto result = std::make_unique<TCollation>();
  result->collator = std::move(c);
  result->wordSort = !(flags & SORT_STRINGSORT);
  result->foldWidth = flags & NORM_IGNOREWIDTH;
  result->foldKana = flags & NORM_IGNOREKANATYPE;
  result->dropSymbols = flags & NORM_IGNORESYMBOLS;
  return result;
}

// Guards the map below, including the building of a collation, so two threads asking for the same
// new key build it once.
std::mutex collationMutex;
std::unordered_map<uint64_t, std::unique_ptr<const TCollation>> collations;

// The shared collation of a locale and flags; null after storing the error. A collator is
// only read once built (ICU collators may compare on several threads at once).
const TCollation* CollationFor(LCID lcid, uint32_t flags) {
  // Unknown flags are refused, not ignored, so callers have to strip LCMAP_SORTKEY and
  // LOCALE_USE_CP_ACP before they come here.
  if (flags & ~kCompareFlags) {
    SetLastError(ERROR_INVALID_FLAGS);
    return nullptr;
  }
  flags = EffectiveFlags(flags);
  // The ID is converted before the key is made, so different IDs that convert to one locale share
  // a collation; neutral and invariant do so too. The ID fills the upper 32 bits of the key and
  // the effective flags the lower 32.
  const LCID id = (lcid == LOCALE_NEUTRAL || lcid == LOCALE_INVARIANT) ? LOCALE_INVARIANT
                                                                       : ConvertDefaultLocale(lcid);
  const uint64_t key = (static_cast<uint64_t>(id) << 32) | flags;
  // Each thread remembers the collations it used, so that comparing takes no lock.
  thread_local std::unordered_map<uint64_t, const TCollation*> known;
  const auto hit = known.find(key);
  if (hit != known.end()) return hit->second;

  const std::string tag = TagFor(id);
  if (tag.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(collationMutex);
  auto& slot = collations[key];
  if (!slot) slot = BuildCollation(tag, flags);
  if (!slot) {
    // Takes the empty slot out again, so the map holds only finished collations and a later call
    // can retry. Finished ones must never be erased, because the threads' maps keep plain pointers
    // to them.
    collations.erase(key);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  known.emplace(key, slot.get());  // built collations live until the process ends
  return slot.get();
}

bool Widen(uint32_t codePage, std::string_view text, std::u16string& out) {
  out.clear();
  // Empty text is answered here, since MultiByteToWideChar would report it as an error with 0.
  // After that a 0 can only mean failure. Narrow works the same way.
  if (text.empty()) return true;
  const int n = MultiByteToWideChar(codePage, 0, text, {});
  if (n == 0) return false;
  out.resize(static_cast<size_t>(n));
  return MultiByteToWideChar(codePage, 0, text, out) == n;
}

bool Narrow(uint32_t codePage, std::u16string_view text, std::string& out) {
  out.clear();
  if (text.empty()) return true;
  const int n = WideCharToMultiByte(codePage, 0, text, {});
  if (n == 0) return false;
  out.resize(static_cast<size_t>(n));
  return WideCharToMultiByte(codePage, 0, text, out) == n;
}

// The 8-bit code page of a locale for the ...A services.
uint32_t CodePageFor(LCID lcid, uint32_t flags) {
  // The flag wins over the locale's own page; a locale that reports page 0 gets the process ANSI
  // page.
  if (flags & LOCALE_USE_CP_ACP) return CP_ACP;
  const uint32_t own = LocaleAnsiCodePage(lcid);
  return own != 0 ? own : CP_ACP;
}

// The order of the steps is part of the result. Kana conversion precedes width: U+3042 with
// LCMAP_KATAKANA and LCMAP_HALFWIDTH becomes U+30A2 and then U+FF71, whereas the half-width table
// has no entry for hiragana. Byte reversal comes last because the other steps need readable units;
// it turns 0x0041 into 0x4100.
std::u16string MapText(uint32_t flags, const std::string& tag, std::u16string_view src, bool& ok) {
  ok = true;
  std::u16string t(src);
  if (flags & NORM_IGNORENONSPACE) t = RemoveNonspacing(t);
  if (flags & NORM_IGNORESYMBOLS) t = RemoveSymbols(t);
  if (flags & (LCMAP_SIMPLIFIED_CHINESE | LCMAP_TRADITIONAL_CHINESE)) {
    if (!TransformChinese(t, (flags & LCMAP_SIMPLIFIED_CHINESE) != 0)) {
      ok = false;
      return {};
    }
  }
  if (flags & LCMAP_HIRAGANA) t = ToHiragana(t);
  if (flags & LCMAP_KATAKANA) t = ToKatakana(t);
  if (flags & LCMAP_HALFWIDTH) t = ToHalfWidth(t);
  if (flags & LCMAP_FULLWIDTH) t = ToFullWidth(t);
  if (flags & (LCMAP_UPPERCASE | LCMAP_LOWERCASE)) {
    // Only the language part counts, so "tr-TR" gives "tr". Without LCMAP_LINGUISTIC_CASING even
    // Turkish maps "i" to a plain "I".
    const std::string lang = tag.substr(0, tag.find('-'));
    const bool turkic = (flags & LCMAP_LINGUISTIC_CASING) && (lang == "tr" || lang == "az");
    MapCase(t, (flags & LCMAP_UPPERCASE) != 0, turkic);
  }
  if (flags & LCMAP_BYTEREV)
    for (char16_t& c : t) c = static_cast<char16_t>((c >> 8) | (c << 8));
  return t;
}

}  // namespace

// ---- Comparison ----------------------------------------------------------------------------

int CompareStringW(LCID lcid, uint32_t flags, std::u16string_view a, std::u16string_view b) {
  const TCollation* c = CollationFor(lcid, flags);
  if (!c) return 0;
  if (!Fits(a) || !Fits(b)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // These own the prepared text that a and b are pointed at below, so they have to live until the
  // last comparison.
  std::u16string pa, pb;
  if (c->NeedsPreparing()) {
    pa = c->Prepare(a);
    pb = c->Prepare(b);
    a = pa;
    b = pb;
  }
  UCollationResult r = UCOL_EQUAL;
  // Without hyphens or apostrophes the first pass would equal the second.
  if (c->wordSort && (HasHyphens(a) || HasHyphens(b)))
    r = c->Compare(WithoutHyphens(a), WithoutHyphens(b));
  // The full texts decide only a tie. In word sort "co-op" is first compared as "coop" and comes
  // after "coat"; against "coop" the first pass is equal and the hyphen decides here. String sort
  // goes straight to this pass.
  if (r == UCOL_EQUAL) r = c->Compare(a, b);
  // 0 is kept for failure, so equal texts answer CSTR_EQUAL and not 0.
  return r == UCOL_LESS ? CSTR_LESS_THAN : r == UCOL_EQUAL ? CSTR_EQUAL : CSTR_GREATER_THAN;
}

int CompareStringInCodePage(uint32_t codePage, LCID lcid, uint32_t flags, std::string_view a,
                            std::string_view b) {
  std::u16string wa, wb;
  if (!Widen(codePage, a, wa) || !Widen(codePage, b, wb)) return 0;
  // The flag has done its work in choosing the code page, and CollationFor would reject it.
  return CompareStringW(lcid, flags & ~LOCALE_USE_CP_ACP, wa, wb);
}

int CompareStringA(LCID lcid, uint32_t flags, std::string_view a, std::string_view b) {
  return CompareStringInCodePage(CodePageFor(lcid, flags), lcid, flags, a, b);
}

int LCMapSortKey(LCID lcid, uint32_t flags, std::u16string_view src, std::span<uint8_t> key) {
  const TCollation* c = CollationFor(lcid, flags & ~LCMAP_SORTKEY);
  if (!c) return 0;
  if (src.empty() || !Fits(src)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Word sort compares without hyphens first: the key is that text's key, whose final
  // zero byte ends it, followed by the full text's key.
  const std::u16string prepared = c->Prepare(src);
  std::vector<uint8_t> bytes;
  // The stripped key is written even for text without hyphens. "coop" and "co-op" then share their
  // first part and differ in the second, so comparing keys byte by byte follows the two passes of
  // CompareStringW. Keys are comparable only when made with the same locale and flags.
  if (c->wordSort) c->AppendKey(WithoutHyphens(prepared), bytes);
  c->AppendKey(prepared, bytes);
  return Deliver(bytes, key);
}

// ---- Mapping -------------------------------------------------------------------------------

int LCMapStringW(LCID lcid, uint32_t flags, std::u16string_view src, std::span<char16_t> dst) {
  constexpr uint32_t kValid = LCMAP_LOWERCASE | LCMAP_UPPERCASE | LCMAP_BYTEREV | LCMAP_HIRAGANA |
                              LCMAP_KATAKANA | LCMAP_HALFWIDTH | LCMAP_FULLWIDTH |
                              LCMAP_LINGUISTIC_CASING | LCMAP_SIMPLIFIED_CHINESE |
                              LCMAP_TRADITIONAL_CHINESE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS;
  // True when both flags of an opposing pair are set; such requests have no single meaning and are
  // refused. LCMAP_LINGUISTIC_CASING only modifies a case mapping and is refused without one.
  // LCMAP_SORTKEY is not valid here, as its result is bytes: LCMapSortKey makes those.
  auto both = [flags](uint32_t x, uint32_t y) { return (flags & x) && (flags & y); };
  if (flags == 0 || (flags & ~kValid) || both(LCMAP_LOWERCASE, LCMAP_UPPERCASE) ||
      both(LCMAP_HIRAGANA, LCMAP_KATAKANA) || both(LCMAP_HALFWIDTH, LCMAP_FULLWIDTH) ||
      both(LCMAP_SIMPLIFIED_CHINESE, LCMAP_TRADITIONAL_CHINESE) ||
      ((flags & LCMAP_LINGUISTIC_CASING) && !(flags & (LCMAP_LOWERCASE | LCMAP_UPPERCASE)))) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const std::string tag = TagFor(lcid);
  if (tag.empty() || src.empty() || !Fits(src)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  bool ok = true;
  const std::u16string result = MapText(flags, tag, src, ok);
  if (!ok) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  return Deliver(result, dst);
}

int LCMapStringA(LCID lcid, uint32_t flags, std::string_view src, std::span<char> dst) {
  const uint32_t codePage = CodePageFor(lcid, flags);
  flags &= ~LOCALE_USE_CP_ACP;
  if (src.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string wide;
  if (!Widen(codePage, src, wide)) return 0;
  if (flags & LCMAP_SORTKEY) {
    // Measures, then fills a buffer of exactly that size. The key goes out as it is, because a
    // code-page conversion would destroy its byte order.
    const int n = LCMapSortKey(lcid, flags, wide, {});
    if (n == 0) return 0;
    std::vector<uint8_t> key(static_cast<size_t>(n), 0);
    LCMapSortKey(lcid, flags, wide, key);
    return Deliver(key, dst);
  }
  const int n = LCMapStringW(lcid, flags, wide, {});
  if (n == 0) return 0;
  std::u16string mapped(static_cast<size_t>(n), u'\0');
  LCMapStringW(lcid, flags, wide, mapped);
  // The answer counts bytes of the narrowed text, which can differ from the number of UTF-16 units
  // on a multi-byte page, so dst is checked against this text and not against n.
  std::string narrow;
  if (!Narrow(codePage, mapped, narrow)) return 0;
  return Deliver(narrow, dst);
}

// Works in place without a locale, so "i" becomes "I" everywhere; the length never changes.
size_t CharUpperBuffW(std::span<char16_t> text) {
  MapCase(text, true, false);
  return text.size();
}

size_t CharLowerBuffW(std::span<char16_t> text) {
  MapCase(text, false, false);
  return text.size();
}

int FoldStringW(uint32_t mapFlags, std::u16string_view src, std::span<char16_t> dst) {
  constexpr uint32_t kValid =
      MAP_FOLDCZONE | MAP_PRECOMPOSED | MAP_COMPOSITE | MAP_FOLDDIGITS | MAP_EXPAND_LIGATURES;
  const bool composing = mapFlags & (MAP_PRECOMPOSED | MAP_COMPOSITE);
  // Composing and decomposing exclude each other, and expanding ligatures cannot be combined with
  // either.
  if (mapFlags == 0 || (mapFlags & ~kValid) ||
      ((mapFlags & MAP_PRECOMPOSED) && (mapFlags & MAP_COMPOSITE)) ||
      ((mapFlags & MAP_EXPAND_LIGATURES) && composing)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (src.empty() || !Fits(src)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string t(src);
  if (mapFlags & MAP_FOLDCZONE) {
    std::u16string r;
    for (char16_t c : t) {
      // The range lies above the surrogates, so going unit by unit cannot split a pair. Full-width
      // "A", U+FF21, becomes "A", and U+FB01 becomes "fi".
      if (c >= 0xF900 && c <= 0xFFEF)
        r += NormalizeUnit(Nfkc(), c);
      else
        r.push_back(c);
    }
    t = std::move(r);
  }
  if (mapFlags & MAP_FOLDDIGITS) {
    std::u16string r;
    ForEachCodePoint(t, [&](UChar32 c, size_t, size_t) {
      // Decimal digits of any script become ASCII: U+0663 gives "3". A digit outside the BMP, such
      // as U+1D7D8, shrinks from two units to one. Superscript two is not a decimal digit and
      // stays.
      if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER)
        r.push_back(static_cast<char16_t>(u'0' + u_charDigitValue(c)));
      else
        AppendCodePoint(r, c);
    });
    t = std::move(r);
  }
  if (mapFlags & MAP_EXPAND_LIGATURES) {
    // Letters such as U+00C6, U+0152 and U+00DF have no compatibility decomposition in Unicode, so
    // NFKC would leave them alone. The ranges tested below do decompose that way.
    static const std::unordered_map<char16_t, std::u16string_view> kLigatures = {
        {0x00C6, u"AE"}, {0x00E6, u"ae"}, {0x0152, u"OE"}, {0x0153, u"oe"},
        {0x0132, u"IJ"}, {0x0133, u"ij"}, {0x00DF, u"ss"}};
    std::u16string r;
    for (char16_t c : t) {
      const auto it = kLigatures.find(c);
      if (it != kLigatures.end())
        r += it->second;
      else if ((c >= 0xFB00 && c <= 0xFB06) || (c >= 0x01C4 && c <= 0x01CC) ||
               (c >= 0x01F1 && c <= 0x01F3))
        r += NormalizeUnit(Nfkc(), c);
      else
        r.push_back(c);
    }
    t = std::move(r);
  }
  // Normalization comes last, so it also covers what the zone and digit steps produced.
  if (mapFlags & MAP_PRECOMPOSED) t = Normalize(Nfc(), t);
  if (mapFlags & MAP_COMPOSITE) t = Normalize(Nfd(), t);
  return Deliver(t, dst);
}

// ---- Start-up ----------------------------------------------------------------------------

namespace {
int AnsiCompareHook(std::string_view a, std::string_view b, bool ignoreCase) {
  // CompareStringA answers 1, 2 or 3, and subtracting CSTR_EQUAL gives the usual -1, 0 or 1. A 0
  // means that the comparison failed, for instance on an invalid code page; the runtime's own
  // comparison then supplies the order, so the failure is not mistaken for "less".
  const int r = CompareStringA(LOCALE_USER_DEFAULT, ignoreCase ? NORM_IGNORECASE : 0, a, b);
  if (r == 0) return ignoreCase ? rtl::CompareText(a, b) : rtl::CompareStr(a, b);
  return r - CSTR_EQUAL;
}
}  // namespace

void Collation_Initialize() {
  rtl::SetAnsiCompare(&AnsiCompareHook);
}

void Collation_Finalize() {
  // Only the hook is replaced, with null; collations already built stay in memory.
  rtl::SetAnsiCompare(nullptr);
}

}  // namespace os
