/*
 * Stateless helpers for comparing, hashing, naming and bit handling, along with a few process-wide
 * caches and the wrappers that turn OS failures into exceptions. The comparison functions reduce
 * their results to -1, 0 or 1, so callers can switch on the value. Locale and code page lookups
 * all go through two lists that are built under a lock on first use and read afterwards without
 * one. Finalizing frees those two lists, so references to them must be dropped by then, while
 * format settings stay alive until the process ends. Handle closing first swaps the handle out of
 * its atomic, then closes the old value and raises if the close fails.
 */
#include "engine/foundation/krllUtils.h"

#include <cmath>
#include <cstring>

#include <map>
#include <memory>
#include <mutex>

#include "platform/os/CodePages.h"
#include "platform/os/Collation.h"
#include "platform/os/Handles.h"
#include "platform/os/Locales.h"
#include "platform/os/OsError.h"
#include "platform/os/Threads.h"

namespace kr {

namespace {

// Without the NaN test, every comparison with NaN would fall through to -1 in both directions,
// which breaks sorting. With it, NaN against 1.0 gives 1, 1.0 against NaN gives -1, and two NaNs
// give 0. Zeros of either sign are equal.
template <class F>
TkrCompareResult CompareFloat(F a, F b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a > b ? 1 : (a == b ? 0 : -1);
}

// Folds only a to z, for example 97 to 65. Bytes from 0x80 up pass unchanged, so accented letters
// stay case-sensitive in any code page.
uint8_t UpAscii(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c;
}

// Byte 0 of each string is its length and the text starts at byte 1. The common part decides
// first; if it is the same, the shorter string sorts first, so "ab" comes before "abc".
template <bool NoCase>
TkrCompareResult CompareShort(const uint8_t* a, const uint8_t* b, uint8_t maxLength) {
  // Cutting the stored length keeps the comparison inside a field of maxLength characters. With
  // maxLength 3, a length byte of 5 counts as 3, so "abcde" and "abcxy" compare equal.
  const uint8_t la = a[0] < maxLength ? a[0] : maxLength;
  const uint8_t lb = b[0] < maxLength ? b[0] : maxLength;
  const uint8_t common = la < lb ? la : lb;
  if (!NoCase) {
    // Bytes compare as unsigned values, as memcmp compares them.
    const int c = std::memcmp(a + 1, b + 1, common);
    return c != 0 ? (c > 0 ? 1 : -1) : krCompareValues(la, lb);
  }
  for (uint8_t i = 1; i <= common; ++i) {
    uint8_t x = a[i], y = b[i];
    if (NoCase) {
      x = UpAscii(x);
      y = UpAscii(y);
    }
    if (x != y) return x > y ? 1 : -1;
  }
  return krCompareValues(la, lb);
}

// Characters refused in plain names.
bool IsRefusedInName(char c) {
  switch (c) {
    case '"':
    case '*':
    case '.':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

TkrCompareResult krCompareSingle(float a, float b) {
  return CompareFloat(a, b);
}
TkrCompareResult krCompareDouble(double a, double b) {
  return CompareFloat(a, b);
}

// The length test comes first so that an empty block never reaches memcmp, which may not be given
// null pointers even for zero bytes.
TkrCompareResult krCompareBytes(const void* a, const void* b, size_t length) {
  if (length == 0) return 0;
  const int r = std::memcmp(a, b, length);
  return r > 0 ? 1 : (r == 0 ? 0 : -1);
}

TkrCompareResult krCompareShortStrings(const uint8_t* a, const uint8_t* b, uint8_t maxLength) {
  return CompareShort<false>(a, b, maxLength);
}

TkrCompareResult krCompareShortStringsNoCase(const uint8_t* a, const uint8_t* b,
                                             uint8_t maxLength) {
  return CompareShort<true>(a, b, maxLength);
}

bool krSameByteArrays(const rtl::TBytes& a, const rtl::TBytes& b) {
  return a == b;
}

// The result reads like a comparison, not like a bool: a match is 0, which is false in a
// condition. An empty part is found in every text, including an empty one.
int krContainsText(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos ? 0 : -1;
}

// ---- Bit sets ---------------------------------------------------------------------------

void krBitsClearAll(uint32_t* bits, int32_t count) {
  if (count > 0) std::memset(bits, 0, (static_cast<size_t>(count) + 7) / 8);
}

// Works in whole bytes, so up to seven bits past count are set as well. A count of 10 gives 17 / 8
// = 2 bytes and sets bits 0 to 15. Code that reads the words directly must ignore the bits from
// count up.
void krBitsSetAll(uint32_t* bits, int32_t count) {
  if (count > 0) std::memset(bits, 0xFF, (static_cast<size_t>(count) + 7) / 8);
}

// Skips full words, then finds the lowest zero bit by counting the trailing zeros of the inverted
// word. The full-word test is also what keeps zero away from __builtin_ctz, whose result is
// undefined for it.
int32_t krBitsFirstClear(const uint32_t* bits, int32_t count) {
  if (count <= 0) return -1;
  const int32_t words = (count + 31) / 32;
  for (int32_t w = 0; w < words; ++w) {
    const uint32_t v = bits[w];
    if (v == 0xFFFFFFFFu) continue;
    // The last word can have clear bits beyond count, so the position is checked against it. With
    // count 33, a full word 0 and word 1 equal to 1, n is 32 + 1 = 33 and the answer is -1. No
    // later word could hold a lower position, so the search ends here either way.
    const int32_t n = w * 32 + __builtin_ctz(~v);
    return n < count ? n : -1;
  }
  return -1;
}

// Merges whole words first and the remaining one to three bytes singly, so neither array is
// touched past the last byte that holds a counted bit. Bits above count within that byte are
// merged too.
void krBitsOr(uint32_t* target, const uint32_t* source, int32_t count) {
  if (count <= 0) return;
  const size_t bytes = (static_cast<size_t>(count) + 7) / 8;
  // Equals bytes / 4, the number of complete words. A count of 24 gives 3 bytes and 0 words,
  // leaving three single bytes; a count of 25 gives 4 bytes and 1 word, leaving none.
  const size_t words = (static_cast<size_t>(count) + 7) / 32;
  for (size_t i = 0; i < words; ++i) target[i] |= source[i];
  auto* t = reinterpret_cast<uint8_t*>(target + words);
  auto* s = reinterpret_cast<const uint8_t*>(source + words);
  for (size_t i = 0; i < bytes % 4; ++i) t[i] |= s[i];
}

// ---- Text and memory ----------------------------------------------------------------------

void krSplitAtCharSet(std::string_view text, std::string_view set, std::string& before,
                      std::string& after) {
  // The separator itself goes into neither part, and later separators stay in the second: "a=b=c"
  // split at "=" gives "a" and "b=c". Without a separator the whole text goes to before and after
  // becomes empty. The text must not be a view into before, because before is overwritten while
  // text is still needed.
  const size_t at = text.find_first_of(set);
  if (at == std::string_view::npos) {
    before = std::string(text);
    after.clear();
    return;
  }
  before = std::string(text.substr(0, at));
  after = std::string(text.substr(at + 1));
}

// Widens each byte to the code unit of the same value, with no code page involved. The cast to
// uint8_t prevents sign extension: 0xE9 becomes 0x00E9, not 0xFFE9. The target needs room for
// count units, and no terminator is added.
void krAnsiToWideChars(const char* source, char16_t* target, size_t count) {
  for (size_t i = 0; i < count; ++i) target[i] = static_cast<uint8_t>(source[i]);
}

// Swaps in place, 0x1234 to 0x3412, so a second call restores the original words.
void krSwapWordBytes(uint16_t* words, size_t count) {
  for (size_t i = 0; i < count; ++i)
    words[i] = static_cast<uint16_t>((words[i] >> 8) | (words[i] << 8));
}

namespace {

// One byte into the hash: the top nibble folded back into bits 4..7 and cleared; without a
// top nibble the fold and the mask change nothing.
inline uint32_t HashStep(uint32_t h, uint8_t c) {
  // The incoming hash is below 2^28, so the shift by four loses no bits. As an example of the
  // fold, t = 0x12345678 has top nibble 1, which lands as 0x10: the xor gives 0x12345668 and the
  // mask leaves 0x02345668.
  const uint32_t t = (h << 4) + c;
  return (t ^ ((t & 0xF0000000u) >> 24)) & 0x0FFFFFFFu;
}

}  // namespace

uint32_t krStringHash(const void* buffer, size_t length) {
  return krStringHashOn(0, buffer, length);
}

// Start with 0 or with an earlier result, and the pieces chain: "a" hashes to 0x61, and going on
// with "b" gives 0x610 + 0x62 = 0x672, the same as hashing "ab" at once. A length of zero returns
// h unchanged. The unrolled rounds take the bytes in the same order as the single steps, so they
// don't affect the value.
uint32_t krStringHashOn(uint32_t h, const void* buffer, size_t length) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  const uint8_t* const end = p + length;
  // Eight bytes a round, then four: the steps depend on each other, the loop's own work
  // need not.
  for (; end - p >= 8; p += 8) {
    h = HashStep(HashStep(HashStep(HashStep(h, p[0]), p[1]), p[2]), p[3]);
    h = HashStep(HashStep(HashStep(HashStep(h, p[4]), p[5]), p[6]), p[7]);
  }
  if (end - p >= 4) {
    h = HashStep(HashStep(HashStep(HashStep(h, p[0]), p[1]), p[2]), p[3]);
    p += 4;
  }
  for (; p < end; ++p) h = HashStep(h, *p);
  return h;
}

// The arguments come date first while the struct declares Time first. Both are int32_t, so the
// compiler won't notice if they are exchanged.
void krMakeTimeStamp(int32_t date, int32_t time, TkrTimeStamp& stamp) {
  stamp.Date = date;
  stamp.Time = time;
}

// ---- Names --------------------------------------------------------------------------------

bool krIsIdentifierChar(char ch) {
  // Tests single bytes against ASCII ranges, so every byte of a multibyte UTF-8 character is
  // refused. A space is accepted here; its position at either end is checked by
  // krValidateIdentifier.
  const auto c = static_cast<unsigned char>(ch);
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  switch (c) {
    case ' ':
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '(':
    case ')':
    case '+':
    case '-':
    case '.':
    case '@':
    case '[':
    case ']':
    case '^':
    case '_':
    case '{':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

bool krIsPlainName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (IsRefusedInName(c)) return false;
  return true;
}

// Applies the plain-name rule, which refuses dots and path separators: "data" passes, while
// "data.txt" and "a/b" don't.
bool krIsValidFileName(std::string_view name) {
  return krIsPlainName(name);
}

// The checks run in order and the first failure decides the message. Pass a nonzero code, since 0
// is the answer for a valid name. The length limit counts bytes.
int32_t krValidateIdentifier(std::string_view name, int32_t code, bool allowEmpty,
                             bool allowReserved) {
  const std::string p(krStandardTextPlaceholder);
  // Has to come before the other checks, because front() and back() are undefined on an empty
  // view.
  if (name.empty()) {
    if (allowEmpty) return 0;
    return krSetThreadError(code, p + " Empty string is not allowed.");
  }
  if (name.front() == ' ' || name.back() == ' ')
    return krSetThreadError(code, p + " Leading/trailing spaces are not allowed.");
  if (name.size() > krMaxIdentifierLength)
    return krSetThreadError(code, p + " Maximum length of 128 characters has been exceeded.");
  for (char c : name)
    if (!krIsIdentifierChar(c))
      return krSetThreadError(code, p + " \"" + c + "\" is not a valid character.");
  if (name.front() == '$' && !allowReserved)
    return krSetThreadError(code, p + " Reserved Identifier not allowed.");
  return 0;
}

// Replaces offending characters with underscores one for one: "  a/b " becomes "__a_b_". An empty
// text stays empty and a leading "$" is kept, so krValidateIdentifier can still refuse the result
// unless its two allow flags are set.
std::string krSanitizeIdentifier(std::string_view text) {
  // The cut comes first so that the trailing pass sees the final last character; a space that ends
  // up at position 128 is replaced too.
  std::string s(text.substr(0, krMaxIdentifierLength));
  size_t i = 0;
  for (; i < s.size() && s[i] == ' '; ++i) s[i] = '_';
  for (; i < s.size(); ++i)
    if (!krIsIdentifierChar(s[i])) s[i] = '_';
  for (size_t j = s.size(); j > 0 && s[j - 1] == ' '; --j) s[j - 1] = '_';
  return s;
}

// ---- Operating-system errors --------------------------------------------------------------

void krWin32Check(bool succeeded, std::string_view action, int32_t code) {
  // Only the call's own result counts: a stale last error after a successful call is not
  // a failure.
  if (!succeeded) krRaiseOSError(action, code);
}

// Raise must not return. The statement after it promises the compiler that this point is never
// reached, so coming back from Raise would be undefined behaviour.
void krRaiseOSError(std::string_view action, int32_t code) {
  krOSErrorException(nullptr, code, action)->Raise();
  __builtin_unreachable();
}

void krRaiseLastOSError() {
  krRaiseOSError("[unknown]", krErrOSError);
}

// Returns only when result is true, so the returned value merely lets the check sit inside an
// expression.
bool krCheckOS(bool result, std::string_view action) {
  if (!result) krRaiseOSError(action, krErrOSError);
  return result;
}

// ---- Handles ------------------------------------------------------------------------------

namespace {
// Both 0 and -1 count as no handle, whichever of the two the caller's atomic uses as its empty
// value. A failed close raises, but the atomic has already been emptied by then, so a repeated
// call won't try the same handle again.
void CloseOld(TkrHandle old) {
  if (old == 0 || old == krInvalidHandle) return;
  if (!os::CloseHandle(static_cast<os::HANDLE>(old))) krRaiseLastOSError();
}
}  // namespace

// The exchange hands the old value to exactly one of several competing threads; the others receive
// 0 and do nothing.
void krCloseHandleAtomic(std::atomic<TkrHandle>& handle) {
  CloseOld(handle.exchange(0));
}

// Leaves -1 behind instead of 0, matching the invalid value that Windows uses for file handles.
void krCloseFileHandleAtomic(std::atomic<TkrHandle>& handle) {
  CloseOld(handle.exchange(krInvalidHandle));
}

void krSetEventAndCloseAtomic(std::atomic<TkrHandle>& handle) {
  // Taking the handle out before signalling keeps another thread that uses this atomic from
  // closing it between the signal and the close.
  const TkrHandle old = handle.exchange(0);
  if (old == 0 || old == krInvalidHandle) return;
  // A failed signal shows in the close, which fails for the same stale handle.
  os::SetEvent(static_cast<os::HANDLE>(old));
  CloseOld(old);
}

// ---- Locales, code pages and format settings ----------------------------------------------

namespace {

// Keys are full Windows locale ids: the low 16 bits name the language and the bits above them
// select a sort order. So 0x0407 and 0x10407 are both German (Germany) but have separate rows and
// names.
constexpr TkrLocaleNameMapping kLocaleNames[] = {
    {0x0436, "Afrikaans"},
    {0x041C, "Albanian"},
    {0x1401, "Arabic (Algeria)"},
    {0x3C01, "Arabic (Bahrain)"},
    {0x0C01, "Arabic (Egypt)"},
    {0x0801, "Arabic (Iraq)"},
    {0x2C01, "Arabic (Jordan)"},
    {0x3401, "Arabic (Kuwait)"},
    {0x3001, "Arabic (Lebanon)"},
    {0x1001, "Arabic (Libya)"},
    {0x1801, "Arabic (Morocco)"},
    {0x2001, "Arabic (Oman)"},
    {0x4001, "Arabic (Qatar)"},
    {0x0401, "Arabic (Saudi Arabia)"},
    {0x2801, "Arabic (Syria)"},
    {0x1C01, "Arabic (Tunisia)"},
    {0x3801, "Arabic (U.A.E.)"},
    {0x2401, "Arabic (Yemen)"},
    {0x042B, "Armenian"},
    {0x082C, "Azeri (Cyrillic)"},
    {0x042C, "Azeri (Latin)"},
    {0x042D, "Basque"},
    {0x0423, "Belarusian"},
    {0x0402, "Bulgarian"},
    {0x0403, "Catalan"},
    {0x0C04, "Chinese (Hong Kong S.A.R.) Stroke Count"},
    {0x1404, "Chinese (Macau S.A.R.) Pronunciation"},
    {0x21404, "Chinese (Macau S.A.R.) Stroke Count"},
    {0x0804, "Chinese (PRC) Pronunciation"},
    {0x20804, "Chinese (PRC) Stroke Count"},
    {0x1004, "Chinese (Singapore) Pronunciation"},
    {0x21004, "Chinese (Singapore) Stroke Count"},
    {0x30404, "Chinese (Taiwan) Bopomofo"},
    {0x0404, "Chinese (Taiwan) Stroke Count"},
    {0x041A, "Croatian"},
    {0x0405, "Czech"},
    {0x0406, "Danish"},
    {0x0465, "Divehi"},
    {0x0813, "Dutch (Belgium)"},
    {0x0413, "Dutch (Netherlands)"},
    {0x0C09, "English (Australia)"},
    {0x2809, "English (Belize)"},
    {0x1009, "English (Canada)"},
    {0x2409, "English (Caribbean)"},
    {0x1809, "English (Ireland)"},
    {0x2009, "English (Jamaica)"},
    {0x1409, "English (New Zealand)"},
    {0x3409, "English (Philippines)"},
    {0x1C09, "English (South Africa)"},
    {0x2C09, "English (Trinidad)"},
    {0x0809, "English (United Kingdom)"},
    {0x0409, "English (United States)"},
    {0x3009, "English (Zimbabwe)"},
    {0x0425, "Estonian"},
    {0x0438, "Faroese"},
    {0x0429, "Farsi"},
    {0x040B, "Finnish"},
    {0x080C, "French (Belgium)"},
    {0x0C0C, "French (Canada)"},
    {0x040C, "French (France)"},
    {0x140C, "French (Luxembourg)"},
    {0x180C, "French (Monaco)"},
    {0x100C, "French (Switzerland)"},
    {0x042F, "FYRO Macedonian"},
    {0x0456, "Galician"},
    {0x10437, "Georgian Modern"},
    {0x0437, "Georgian Traditional"},
    {0x0C07, "German (Austria)"},
    {0x0407, "German (Germany) Dictionary"},
    {0x10407, "German (Germany) Phone Book (DIN)"},
    {0x1407, "German (Liechtenstein)"},
    {0x1007, "German (Luxembourg)"},
    {0x0807, "German (Switzerland)"},
    {0x0408, "Greek"},
    {0x0447, "Gujarati"},
    {0x040D, "Hebrew"},
    {0x0439, "Hindi"},
    {0x040E, "Hungarian"},
    {0x1040E, "Hungarian Technical"},
    {0x040F, "Icelandic"},
    {0x0421, "Indonesian"},
    {0x0410, "Italian (Italy)"},
    {0x0810, "Italian (Switzerland)"},
    {0x0411, "Japanese XJIS"},
    {0x044B, "Kannada"},
    {0x043F, "Kazakh"},
    {0x0457, "Konkani"},
    {0x0412, "Korean Dictionary"},
    {0x0440, "Kyrgyz (Cyrillic)"},
    {0x0426, "Latvian"},
    {0x0427, "Lithuanian"},
    {0x083E, "Malay (Brunei Darussalam)"},
    {0x043E, "Malay (Malaysia)"},
    {0x044E, "Marathi"},
    {0x0450, "Mongolian (Cyrillic)"},
    {0x0414, "Norwegian (Bokmal)"},
    {0x0814, "Norwegian (Nynorsk)"},
    {0x0415, "Polish"},
    {0x0416, "Portuguese (Brazil)"},
    {0x0816, "Portuguese (Portugal)"},
    {0x0446, "Punjabi"},
    {0x0418, "Romanian"},
    {0x0419, "Russian"},
    {0x044F, "Sanskrit"},
    {0x0C1A, "Serbian (Cyrillic)"},
    {0x081A, "Serbian (Latin)"},
    {0x041B, "Slovak"},
    {0x0424, "Slovenian"},
    {0x2C0A, "Spanish (Argentina)"},
    {0x400A, "Spanish (Bolivia)"},
    {0x340A, "Spanish (Chile)"},
    {0x240A, "Spanish (Colombia)"},
    {0x140A, "Spanish (Costa Rica)"},
    {0x1C0A, "Spanish (Dominican Republic)"},
    {0x300A, "Spanish (Ecuador)"},
    {0x440A, "Spanish (El Salvador)"},
    {0x100A, "Spanish (Guatemala)"},
    {0x480A, "Spanish (Honduras)"},
    {0x0C0A, "Spanish (International Sort) International"},
    {0x080A, "Spanish (Mexico)"},
    {0x4C0A, "Spanish (Nicaragua)"},
    {0x180A, "Spanish (Panama)"},
    {0x3C0A, "Spanish (Paraguay)"},
    {0x280A, "Spanish (Peru)"},
    {0x500A, "Spanish (Puerto Rico)"},
    {0x040A, "Spanish (Traditional Sort) Traditional"},
    {0x380A, "Spanish (Uruguay)"},
    {0x200A, "Spanish (Venezuela)"},
    {0x0441, "Swahili"},
    {0x041D, "Swedish"},
    {0x081D, "Swedish (Finland)"},
    {0x045A, "Syriac"},
    {0x0449, "Tamil"},
    {0x0444, "Tatar"},
    {0x044A, "Telugu"},
    {0x041E, "Thai"},
    {0x041F, "Turkish"},
    {0x0422, "Ukrainian"},
    {0x0420, "Urdu"},
    {0x0843, "Uzbek (Cyrillic)"},
    {0x0443, "Uzbek (Latin)"},
    {0x042A, "Vietnamese"},
};

// A list keeps its numbers in the object slots.
rtl::TObject* AsObject(uint32_t v) {
  return reinterpret_cast<rtl::TObject*>(static_cast<uintptr_t>(v));
}
uint32_t FromObject(const rtl::TObject* o) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(o));
}

// Sorting is what makes lookup by name with Find possible. If two ids produce the same name, the
// list keeps the first one added and drops the other along with its id.
std::unique_ptr<rtl::TStringList> NewNameList() {
  auto list = std::make_unique<rtl::TStringList>();
  list->SetSorted(true);
  list->SetDuplicates(rtl::TDuplicates::dupIgnore);
  return list;
}

// Each cache has its own lock, so building one list doesn't hold up users of the others.
std::mutex gLocaleListLock, gCodePageListLock, gFormatSettingsLock;
std::unique_ptr<rtl::TStringList> gLocaleList, gCodePageList;
// A plain pointer that is never deleted, so the settings outlive static destruction and references
// to them stay usable during exit.
std::map<uint32_t, std::unique_ptr<rtl::TFormatSettings>>* gFormatSettings = nullptr;

const char* TableName(uint32_t id) {
  for (const TkrLocaleNameMapping& m : kLocaleNames)
    if (m.LocaleId == id) return m.Name;
  return nullptr;
}

// Prefers the fixed table's name and asks the system only for ids the table lacks.
std::unique_ptr<rtl::TStringList> BuildLocaleList() {
  auto list = NewNameList();
  std::vector<os::LCID> ids = os::EnumSystemLocales(os::LCID_INSTALLED | os::LCID_ALTERNATE_SORTS);
  // Falls back to the installed locales alone when the combined query yields nothing.
  if (ids.empty()) ids = os::EnumSystemLocales(os::LCID_INSTALLED);
  for (os::LCID id : ids) {
    std::string name;
    if (const char* t = TableName(id)) {
      name = t;
    } else {
      name = os::GetLocaleStr(id, os::LOCALE_SLANGUAGE, "");
      const std::string sortName = os::GetLocaleStr(id, os::LOCALE_SSORTNAME, "");
      // The sort name is added only when it tells something beyond the default order. Trim removes
      // the blank left over when either part is empty, and an id with no name at all is left out
      // of the list.
      if (sortName != "Default") name += " " + sortName;
      name = rtl::Trim(name);
    }
    if (!name.empty()) list->AddObject(name, AsObject(id));
  }
  return list;
}

// Takes the text between the parentheses of the system's name: "1252  (ANSI - Latin I)" has them
// at 6 and 21, so 14 characters from position 7 give "ANSI - Latin I". A name without parentheses
// is used whole, and an unclosed one runs to the end. Pages whose name can't be had are listed by
// number.
std::unique_ptr<rtl::TStringList> BuildCodePageList() {
  auto list = NewNameList();
  for (uint32_t page : os::EnumSystemCodePages(os::CP_INSTALLED)) {
    std::string name;
    os::CPINFOEX info;
    if (os::GetCPInfoEx(page, 0, info) && !info.CodePageName.empty()) {
      const std::string& full = info.CodePageName;
      const size_t open = full.find('(');
      const size_t close = open == std::string::npos ? open : full.find(')', open + 1);
      if (open == std::string::npos)
        name = full;
      else
        name = full.substr(open + 1, (close == std::string::npos ? full.size() : close) - open - 1);
    } else {
      name = rtl::UIntToStr(page);
    }
    list->AddObject(name, AsObject(page));
  }
  return list;
}

// Scans linearly because the lists are ordered by name, not by id.
int IndexOfValue(const rtl::TStringList& list, uint32_t v) {
  for (int i = 0; i < list.Count(); ++i)
    if (FromObject(list.Objects(i)) == v) return i;
  return -1;
}

}  // namespace

const TkrLocaleNameMapping* krLocaleNameTable(size_t& count) {
  count = std::size(kLocaleNames);
  return kLocaleNames;
}

// The lock covers only the check and the build. Callers read the returned list without it, which
// relies on nobody changing the list afterwards. If the build throws, the pointer stays null and
// the next call tries again.
const rtl::TStringList& krLocaleList() {
  std::lock_guard<std::mutex> lock(gLocaleListLock);
  if (!gLocaleList) gLocaleList = BuildLocaleList();
  return *gLocaleList;
}

const rtl::TStringList& krCodePageList() {
  std::lock_guard<std::mutex> lock(gCodePageListLock);
  if (!gCodePageList) gCodePageList = BuildCodePageList();
  return *gCodePageList;
}

// Valid means present in the built list, so the answer depends on what the system reported when
// the list was first needed.
bool krIsValidLocale(uint32_t id) {
  return IndexOfValue(krLocaleList(), id) >= 0;
}
bool krIsValidCodePage(uint32_t page) {
  return IndexOfValue(krCodePageList(), page) >= 0;
}

// The 64-bit result keeps -1 for "not found" apart from every possible 32-bit id.
int64_t krLocaleByName(std::string_view name) {
  const rtl::TStringList& list = krLocaleList();
  int i = 0;
  return list.Find(name, i) ? static_cast<int64_t>(FromObject(list.Objects(i))) : -1;
}

int64_t krCodePageByName(std::string_view name) {
  const rtl::TStringList& list = krCodePageList();
  int i = 0;
  return list.Find(name, i) ? static_cast<int64_t>(FromObject(list.Objects(i))) : -1;
}

// An id that isn't listed gives the text "<Unknown>" rather than an error; use krIsValidLocale to
// tell the cases apart.
std::u16string krLocaleName(uint32_t id) {
  const rtl::TStringList& list = krLocaleList();
  const int i = IndexOfValue(list, id);
  return os::ToWide(i >= 0 ? list.Strings(i) : std::string("<Unknown>"), 1252);
}

std::u16string krCodePageName(uint32_t page) {
  const rtl::TStringList& list = krCodePageList();
  const int i = IndexOfValue(list, page);
  return os::ToWide(i >= 0 ? list.Strings(i) : std::string("<Unknown>"), 1252);
}

const rtl::TFormatSettings& krFormatSettings(uint32_t localeId) {
  // Entries live for the process, so each thread may keep the one it used last and skip
  // the lock on the per-value path.
  thread_local uint32_t lastLocale = 0;
  thread_local const rtl::TFormatSettings* last = nullptr;
  // The pointer is tested as well because lastLocale starts at 0, which a caller may also pass as
  // an id before anything has been cached.
  if (last && lastLocale == localeId) return *last;
  std::lock_guard<std::mutex> lock(gFormatSettingsLock);
  if (!gFormatSettings)
    gFormatSettings = new std::map<uint32_t, std::unique_ptr<rtl::TFormatSettings>>();
  // The index operator adds a null entry for a new id, and null marks settings not loaded yet.
  // Loading happens under the lock, so other threads asking for the same locale wait for it. The
  // object sits behind a unique_ptr, so its address stays fixed as the map grows.
  auto& slot = (*gFormatSettings)[localeId];
  if (!slot) {
    slot = std::make_unique<rtl::TFormatSettings>();
    os::GetLocaleFormatSettings(localeId, *slot);
  }
  lastLocale = localeId;
  last = slot.get();
  return *slot;
}

// The system call reports its own constants, not a signed value, so they are mapped here. Any
// result other than less or greater becomes 0.
TkrCompareResult krCompareStringsLocale(std::string_view a, std::string_view b) {
  const int r = os::CompareStringA(os::GetSystemDefaultLCID(), 0, a, b);
  return r == os::CSTR_LESS_THAN ? -1 : (r == os::CSTR_GREATER_THAN ? 1 : 0);
}

// May be null, so load it once into a local, test that, and call through the local; a second load
// could see a different value.
std::atomic<TkrLoginPromptHook> krLoginPromptHook{nullptr};

// This is a Windows selector for the ANSI code page of the calling thread, not a fixed page
// number, so conversions on different threads may use different pages.
uint32_t gkrDefaultCodePage() {
  return os::CP_THREAD_ACP;
}

// On Windows this prefix places a named object in the namespace shared by all sessions, so
// processes in different sessions that use the same name reach the same object.
const std::string& gkrKernelObjectPrefix() {
  static const std::string prefix = "Global\\";
  return prefix;
}

// There is nothing to prepare, since the caches are built on first use.
void krllUtils_Initialize() {}

// References obtained from krLocaleList or krCodePageList dangle after this, so all their users
// must be done. A later call to either function builds its list anew. The two locks are taken one
// after the other, never together, so they impose no lock order.
void krllUtils_Finalize() {
  {
    std::lock_guard<std::mutex> lock(gLocaleListLock);
    gLocaleList.reset();
  }
  {
    std::lock_guard<std::mutex> lock(gCodePageListLock);
    gCodePageList.reset();
  }
  // The cached settings stay valid for the life of the process: callers keep references.
}

}  // namespace kr
