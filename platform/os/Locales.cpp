/*
 * Answers Windows-style locale queries with data from ICU. A sorted table maps numeric locale IDs
 * to ICU tags and code pages; the first query for an ID makes BuildValues collect its data as a
 * map from LCTYPE to UTF-16 text, which is then kept for the life of the process. GetLocaleInfoW
 * and GetLocaleInfoA look a text up and deliver it as characters or as a number, and the string,
 * character and format-settings helpers build on the same lookup. The process-wide default locale
 * is a single atomic, and ConvertDefaultLocale resolves neutral and default IDs before a lookup.
 */
#include "platform/os/Locales.h"

#include <unicode/calendar.h>
#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/ucurr.h>
#include <unicode/ulocdata.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/os/CodePages.h"
#include "platform/os/OsError.h"
#include "platform/rtl/ByteCoding.h"

// SysUtils.h trips -Winit-list-lifetime in ArrayOfConst (a view of its braced list, by design).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#include "platform/rtl/SysUtils.h"
#pragma GCC diagnostic pop

namespace os {

namespace {

// One row of the locale table. The collation is used by LocaleIcuTag alone; the data that
// BuildValues collects comes from the tag, so an alternate sort shares the names and formats of
// its main locale.
struct TLocaleDef {
  LCID lcid;
  const char* tag;        // ICU locale as a BCP 47 tag
  const char* collation;  // ICU collation keyword of an alternate sort, else empty
  uint16_t ansiCodePage;  // 0 for locales that have none (Unicode only)
  uint16_t oemCodePage;   // 1 for locales that have none
  const char* sortName;
};

// The supported locales, sorted by ID.
constexpr TLocaleDef kLocales[] = {
    {0x00401, "ar-SA", "", 1256, 720, "Default"},
    {0x00402, "bg-BG", "", 1251, 866, "Default"},
    {0x00403, "ca-ES", "", 1252, 850, "Default"},
    {0x00404, "zh-Hant-TW", "", 950, 950, "Stroke Count"},
    {0x00405, "cs-CZ", "", 1250, 852, "Default"},
    {0x00406, "da-DK", "", 1252, 850, "Default"},
    {0x00407, "de-DE", "", 1252, 850, "Dictionary"},
    {0x00408, "el-GR", "", 1253, 737, "Default"},
    {0x00409, "en-US", "", 1252, 437, "Default"},
    {0x0040A, "es-ES", "trad", 1252, 850, "Traditional"},
    {0x0040B, "fi-FI", "", 1252, 850, "Default"},
    {0x0040C, "fr-FR", "", 1252, 850, "Default"},
    {0x0040D, "he-IL", "", 1255, 862, "Default"},
    {0x0040E, "hu-HU", "", 1250, 852, "Default"},
    {0x0040F, "is-IS", "", 1252, 850, "Default"},
    {0x00410, "it-IT", "", 1252, 850, "Default"},
    {0x00411, "ja-JP", "", 932, 932, "XJIS"},
    {0x00412, "ko-KR", "", 949, 949, "Dictionary"},
    {0x00413, "nl-NL", "", 1252, 850, "Default"},
    {0x00414, "nb-NO", "", 1252, 850, "Default"},
    {0x00415, "pl-PL", "", 1250, 852, "Default"},
    {0x00416, "pt-BR", "", 1252, 850, "Default"},
    {0x00418, "ro-RO", "", 1250, 852, "Default"},
    {0x00419, "ru-RU", "", 1251, 866, "Default"},
    {0x0041A, "hr-HR", "", 1250, 852, "Default"},
    {0x0041B, "sk-SK", "", 1250, 852, "Default"},
    {0x0041C, "sq-AL", "", 1250, 852, "Default"},
    {0x0041D, "sv-SE", "", 1252, 850, "Default"},
    {0x0041E, "th-TH", "", 874, 874, "Default"},
    {0x0041F, "tr-TR", "", 1254, 857, "Default"},
    {0x00420, "ur-PK", "", 1256, 720, "Default"},
    {0x00421, "id-ID", "", 1252, 850, "Default"},
    {0x00422, "uk-UA", "", 1251, 866, "Default"},
    {0x00423, "be-BY", "", 1251, 866, "Default"},
    {0x00424, "sl-SI", "", 1250, 852, "Default"},
    {0x00425, "et-EE", "", 1257, 775, "Default"},
    {0x00426, "lv-LV", "", 1257, 775, "Default"},
    {0x00427, "lt-LT", "", 1257, 775, "Default"},
    {0x00429, "fa-IR", "", 1256, 720, "Default"},
    {0x0042A, "vi-VN", "", 1258, 1258, "Default"},
    {0x0042B, "hy-AM", "", 0, 1, "Default"},
    {0x0042C, "az-Latn-AZ", "", 1254, 857, "Default"},
    {0x0042D, "eu-ES", "", 1252, 850, "Default"},
    {0x0042F, "mk-MK", "", 1251, 866, "Default"},
    {0x00436, "af-ZA", "", 1252, 850, "Default"},
    {0x00437, "ka-GE", "", 0, 1, "Traditional"},
    {0x00438, "fo-FO", "", 1252, 850, "Default"},
    {0x00439, "hi-IN", "", 0, 1, "Default"},
    {0x0043E, "ms-MY", "", 1252, 850, "Default"},
    {0x0043F, "kk-KZ", "", 1251, 866, "Default"},
    {0x00440, "ky-KG", "", 1251, 866, "Default"},
    {0x00441, "sw-KE", "", 1252, 437, "Default"},
    {0x00443, "uz-Latn-UZ", "", 1254, 857, "Default"},
    {0x00444, "tt-RU", "", 1251, 866, "Default"},
    {0x00446, "pa-IN", "", 0, 1, "Default"},
    {0x00447, "gu-IN", "", 0, 1, "Default"},
    {0x00449, "ta-IN", "", 0, 1, "Default"},
    {0x0044A, "te-IN", "", 0, 1, "Default"},
    {0x0044B, "kn-IN", "", 0, 1, "Default"},
    {0x0044E, "mr-IN", "", 0, 1, "Default"},
    {0x0044F, "sa-IN", "", 0, 1, "Default"},
    {0x00450, "mn-MN", "", 1251, 866, "Default"},
    {0x00456, "gl-ES", "", 1252, 850, "Default"},
    {0x00457, "kok-IN", "", 0, 1, "Default"},
    {0x0045A, "syr-SY", "", 0, 1, "Default"},
    {0x00465, "dv-MV", "", 0, 1, "Default"},
    {0x00801, "ar-IQ", "", 1256, 720, "Default"},
    {0x00804, "zh-Hans-CN", "", 936, 936, "Pronunciation"},
    {0x00807, "de-CH", "", 1252, 850, "Default"},
    {0x00809, "en-GB", "", 1252, 850, "Default"},
    {0x0080A, "es-MX", "", 1252, 850, "Default"},
    {0x0080C, "fr-BE", "", 1252, 850, "Default"},
    {0x00810, "it-CH", "", 1252, 850, "Default"},
    {0x00813, "nl-BE", "", 1252, 850, "Default"},
    {0x00814, "nn-NO", "", 1252, 850, "Default"},
    {0x00816, "pt-PT", "", 1252, 850, "Default"},
    {0x0081A, "sr-Latn-RS", "", 1250, 852, "Default"},
    {0x0081D, "sv-FI", "", 1252, 850, "Default"},
    {0x0082C, "az-Cyrl-AZ", "", 1251, 866, "Default"},
    {0x0083E, "ms-BN", "", 1252, 850, "Default"},
    {0x00843, "uz-Cyrl-UZ", "", 1251, 866, "Default"},
    {0x00C01, "ar-EG", "", 1256, 720, "Default"},
    {0x00C04, "zh-Hant-HK", "", 950, 950, "Stroke Count"},
    {0x00C07, "de-AT", "", 1252, 850, "Default"},
    {0x00C09, "en-AU", "", 1252, 850, "Default"},
    {0x00C0A, "es-ES", "", 1252, 850, "International"},
    {0x00C0C, "fr-CA", "", 1252, 850, "Default"},
    {0x00C1A, "sr-Cyrl-RS", "", 1251, 855, "Default"},
    {0x01001, "ar-LY", "", 1256, 720, "Default"},
    {0x01004, "zh-Hans-SG", "", 936, 936, "Pronunciation"},
    {0x01007, "de-LU", "", 1252, 850, "Default"},
    {0x01009, "en-CA", "", 1252, 850, "Default"},
    {0x0100A, "es-GT", "", 1252, 850, "Default"},
    {0x0100C, "fr-CH", "", 1252, 850, "Default"},
    {0x01401, "ar-DZ", "", 1256, 720, "Default"},
    {0x01404, "zh-Hant-MO", "pinyin", 950, 950, "Pronunciation"},
    {0x01407, "de-LI", "", 1252, 850, "Default"},
    {0x01409, "en-NZ", "", 1252, 850, "Default"},
    {0x0140A, "es-CR", "", 1252, 850, "Default"},
    {0x0140C, "fr-LU", "", 1252, 850, "Default"},
    {0x01801, "ar-MA", "", 1256, 720, "Default"},
    {0x01809, "en-IE", "", 1252, 850, "Default"},
    {0x0180A, "es-PA", "", 1252, 850, "Default"},
    {0x0180C, "fr-MC", "", 1252, 850, "Default"},
    {0x01C01, "ar-TN", "", 1256, 720, "Default"},
    {0x01C09, "en-ZA", "", 1252, 437, "Default"},
    {0x01C0A, "es-DO", "", 1252, 850, "Default"},
    {0x02001, "ar-OM", "", 1256, 720, "Default"},
    {0x02009, "en-JM", "", 1252, 850, "Default"},
    {0x0200A, "es-VE", "", 1252, 850, "Default"},
    {0x02401, "ar-YE", "", 1256, 720, "Default"},
    {0x02409, "en-029", "", 1252, 850, "Default"},
    {0x0240A, "es-CO", "", 1252, 850, "Default"},
    {0x02801, "ar-SY", "", 1256, 720, "Default"},
    {0x02809, "en-BZ", "", 1252, 850, "Default"},
    {0x0280A, "es-PE", "", 1252, 850, "Default"},
    {0x02C01, "ar-JO", "", 1256, 720, "Default"},
    {0x02C09, "en-TT", "", 1252, 850, "Default"},
    {0x02C0A, "es-AR", "", 1252, 850, "Default"},
    {0x03001, "ar-LB", "", 1256, 720, "Default"},
    {0x03009, "en-ZW", "", 1252, 437, "Default"},
    {0x0300A, "es-EC", "", 1252, 850, "Default"},
    {0x03401, "ar-KW", "", 1256, 720, "Default"},
    {0x03409, "en-PH", "", 1252, 437, "Default"},
    {0x0340A, "es-CL", "", 1252, 850, "Default"},
    {0x03801, "ar-AE", "", 1256, 720, "Default"},
    {0x0380A, "es-UY", "", 1252, 850, "Default"},
    {0x03C01, "ar-BH", "", 1256, 720, "Default"},
    {0x03C0A, "es-PY", "", 1252, 850, "Default"},
    {0x04001, "ar-QA", "", 1256, 720, "Default"},
    {0x0400A, "es-BO", "", 1252, 850, "Default"},
    {0x0440A, "es-SV", "", 1252, 850, "Default"},
    {0x0480A, "es-HN", "", 1252, 850, "Default"},
    {0x04C0A, "es-NI", "", 1252, 850, "Default"},
    {0x0500A, "es-PR", "", 1252, 850, "Default"},
    {0x10407, "de-DE", "phonebk", 1252, 850, "Phone Book (DIN)"},
    {0x1040E, "hu-HU", "", 1250, 852, "Technical"},
    {0x10437, "ka-GE", "", 0, 1, "Modern"},
    {0x20804, "zh-Hans-CN", "stroke", 936, 936, "Stroke Count"},
    {0x21004, "zh-Hans-SG", "stroke", 936, 936, "Stroke Count"},
    {0x21404, "zh-Hant-MO", "", 950, 950, "Stroke Count"},
    {0x30404, "zh-Hant-TW", "zhuyin", 950, 950, "Bopomofo"},
};

// The comparison is >=, so a duplicate ID fails as well as a misplaced one. FindLocale's binary
// search depends on this order.
constexpr bool SortedById() {
  for (size_t i = 1; i < std::size(kLocales); ++i)
    if (kLocales[i - 1].lcid >= kLocales[i].lcid) return false;
  return true;
}
// A row added in the wrong place stops the build here, where at run time it would make the search
// miss locales that are in the table.
static_assert(SortedById(), "kLocales must be sorted by ID");

// The invariant locale: US-English data with the overrides below; root collation.
constexpr TLocaleDef kInvariant = {LOCALE_INVARIANT, "en-US", "", 1252, 437, "Default"};

// The one default behind the user, system and thread getters. Relaxed access is enough because the
// ID is a single number and no other data is published with it.
std::atomic<LCID> defaultLocale{0x0409};

// Finds exact IDs; callers that accept neutral or default IDs convert them first. lower_bound
// stops at the first ID not below the wanted one, so 0x0417 lands on 0x0418 and the comparison
// after it turns that into null. The result points into a constant table and stays valid.
const TLocaleDef* FindLocale(LCID lcid) {
  if (lcid == LOCALE_INVARIANT) return &kInvariant;
  const auto it = std::lower_bound(std::begin(kLocales), std::end(kLocales), lcid,
                                   [](const TLocaleDef& d, LCID id) { return d.lcid < id; });
  if (it == std::end(kLocales) || it->lcid != lcid) return nullptr;
  return &*it;
}

// ---- Text helpers ------------------------------------------------------------------------

std::u16string U16(const icu::UnicodeString& s) {
  // The length is given explicitly because getBuffer does not promise a terminating zero.
  return std::u16string(s.getBuffer(), static_cast<size_t>(s.length()));
}

// Widens byte by byte, which is right for ASCII text alone: tags, ISO codes, sort names and
// digits.
std::u16string Ascii(std::string_view s) {
  return std::u16string(s.begin(), s.end());
}

// The left-to-right mark, the right-to-left mark and the Arabic letter mark. ICU puts them into
// symbols and patterns of right-to-left locales.
bool IsBidiMark(char16_t c) {
  return c == 0x200E || c == 0x200F || c == 0x061C;
}

// A separator or symbol as Windows shows it: bidi marks removed, the narrow no-break space
// as a no-break space, the minus sign as a hyphen-minus.
std::u16string CleanSymbol(const icu::UnicodeString& s) {
  std::u16string r;
  for (char16_t c : U16(s)) {
    if (IsBidiMark(c)) continue;
    // The narrow no-break space and the true minus sign have no place in code pages such as 1252,
    // while their replacements do, so the ANSI calls can deliver them.
    if (c == 0x202F) c = 0x00A0;
    if (c == 0x2212) c = u'-';
    r.push_back(c);
  }
  return r;
}

// Four lower-case digits filled from the right: 0x409 gives "0409". Bits above the lower 16 are
// dropped.
std::u16string Hex4(uint32_t v) {
  static const char digits[] = "0123456789abcdef";
  std::u16string r(4, u'0');
  for (int i = 3; i >= 0; --i, v >>= 4) r[static_cast<size_t>(i)] = digits[v & 0xF];
  return r;
}

std::u16string Dec(int64_t v) {
  return Ascii(std::to_string(v));
}

bool IsAsciiLetter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// An ICU date or time pattern as a Windows picture: years always with four digits, eras,
// zones and other fields Windows has no picture for left out, day periods as "tt".
std::u16string WindowsPattern(const icu::UnicodeString& icuPattern) {
  // Walks the pattern in three kinds of pieces: quoted text, characters that are no letters, and
  // runs of one letter. "EEEE, MMMM d, y" becomes "dddd, MMMM d, yyyy", and "h:mm a" becomes "h:mm
  // tt".
  const std::u16string p = U16(icuPattern);
  std::u16string out;
  size_t i = 0;
  while (i < p.size()) {
    const char16_t c = p[i];
    if (c == u'\'') {  // quoted text (or '' for a quote) is copied as it is
      // j looks for the closing quote and steps over a doubled one inside the text. The quotes are
      // copied along, as a Windows picture uses the same quoting. If the closing quote is missing,
      // min keeps the copy within the pattern and the loop ends.
      size_t j = i + 1;
      while (j < p.size()) {
        if (p[j] == u'\'') {
          if (j + 1 < p.size() && p[j + 1] == u'\'') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      out.append(p, i, std::min(j + 1, p.size()) - i);
      i = j + 1;
      continue;
    }
    if (!IsAsciiLetter(c)) {
      // A mark falls into this empty branch and so leaves nothing in the picture.
      if (IsBidiMark(c)) {
      } else if (c == 0x00A0 || c == 0x202F) {
        out.push_back(u' ');
      } else {
        out.push_back(c);
      }
      ++i;
      continue;
    }
    // The length of the run carries the meaning in both notations, so a run is translated as a
    // whole.
    size_t n = 1;
    while (i + n < p.size() && p[i + n] == c) ++n;
    i += n;
    switch (c) {
      case u'y':
      case u'Y':
      case u'u':
      case u'U':
      case u'r':
        out += u"yyyy";
        break;
      case u'M':
      case u'L':
        // Windows has no narrow month name, so five letters are cut to four, the full name. The
        // standalone form "L" has no picture of its own and is treated like "M".
        out.append(std::min<size_t>(n, 4), u'M');
        break;
      case u'd':
        out.append(std::min<size_t>(n, 2), u'd');
        break;
      case u'E':
        out += n >= 4 ? u"dddd" : u"ddd";
        break;
      case u'c':
      case u'e':
        // One or two of these letters mean the weekday as a number, which has no picture and is
        // left out.
        if (n >= 3) out += n >= 4 ? u"dddd" : u"ddd";
        break;
      case u'h':
      case u'K':
        // Windows has one 12-hour and one 24-hour letter. The ICU hours that start at 0 or at 1
        // are folded into the nearer of them.
        out.append(std::min<size_t>(n, 2), u'h');
        break;
      case u'H':
      case u'k':
        out.append(std::min<size_t>(n, 2), u'H');
        break;
      case u'm':
      case u's':
        out.append(std::min<size_t>(n, 2), c);
        break;
      case u'a':
      case u'b':
      case u'B':
        out += u"tt";
        break;
      default:  // era, zone, quarter, week and the like
        break;
    }
  }
  // Leaving fields out can leave doubled or outer blanks.
  std::u16string tidy;
  // A blank is dropped at the start or after another blank. "d MMMM y G" has become "d MMMM yyyy "
  // once the era is gone, and the last loop takes the trailing blank.
  for (char16_t c : out)
    if (!(c == u' ' && (tidy.empty() || tidy.back() == u' '))) tidy.push_back(c);
  while (!tidy.empty() && tidy.back() == u' ') tidy.pop_back();
  return tidy;
}

// One run of a picture letter. begin and end are offsets into the pattern given to Fields, with
// end just past the run, so the text between two fields runs from one's end to the next one's
// begin.
struct TField {
  char16_t letter;
  size_t count;
  size_t begin;
  size_t end;
};

// The picture letters of a Windows pattern, quoted text skipped.
std::vector<TField> Fields(std::u16string_view p) {
  // "d/M/yyyy" gives d at 0 to 1, M at 2 to 3 and y at 4 to 8 with a count of 4.
  std::vector<TField> fields;
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == u'\'') {
      const size_t close = p.find(u'\'', i + 1);
      // With no closing quote the rest of the pattern counts as quoted, which also ends the loop.
      i = close == std::u16string_view::npos ? p.size() : close + 1;
      continue;
    }
    if (std::u16string_view(u"dMyghHmst").find(p[i]) == std::u16string_view::npos) {
      ++i;
      continue;
    }
    size_t n = 1;
    while (i + n < p.size() && p[i + n] == p[i]) ++n;
    fields.push_back({p[i], n, i, i + n});
    i += n;
  }
  return fields;
}

// The text between the first field of one of `letters` and the field after it.
std::u16string SeparatorAfter(std::u16string_view p, std::u16string_view letters,
                              std::u16string_view def) {
  // "dd.MM.yyyy" gives "." and "yyyy. MM. dd" gives ". ". The condition k + 1 < size also covers a
  // pattern without fields, which gives def.
  const auto f = Fields(p);
  for (size_t k = 0; k + 1 < f.size(); ++k) {
    if (letters.find(f[k].letter) == std::u16string_view::npos) continue;
    std::u16string sep(p.substr(f[k].end, f[k + 1].begin - f[k].end));
    // Only the first matching field is considered. If nothing or quoted text follows it, as in
    // "H'h'mm", the default is taken and later fields are not tried.
    if (sep.empty() || sep.find(u'\'') != std::u16string::npos) break;
    return sep;
  }
  return std::u16string(def);
}

// 0 month-day-year, 1 day-month-year, 2 year-month-day.
int DateOrder(std::u16string_view p) {
  // Three or four d are a weekday name and say nothing about the order, hence the count test.
  // "dddd, MMMM d, yyyy" collects M, d, y and gives 0; "dddd, d MMMM yyyy" starts with d and gives
  // 1. Just the first collected letter decides.
  std::u16string order;
  for (const TField& f : Fields(p))
    if ((f.letter == u'd' && f.count <= 2) || f.letter == u'M' || f.letter == u'y')
      if (order.find(f.letter) == std::u16string::npos) order.push_back(f.letter);
  if (!order.empty() && order[0] == u'y') return 2;
  if (!order.empty() && order[0] == u'd') return 1;
  return 0;
}

// The result points into the caller's vector, so the vector must be a named variable that outlives
// it, and not the temporary result of Fields.
const TField* FirstField(const std::vector<TField>& fields, std::u16string_view letters) {
  for (const TField& f : fields)
    if (letters.find(f.letter) != std::u16string_view::npos) return &f;
  return nullptr;
}

// The shape of one currency subpattern: S symbol, N number, blank, "-", "(" and ")".
std::string CurrencyShape(std::u16string_view sub) {
  // Runs of the same sign shrink to one letter, so "¤#,##0.00" becomes "SN" and "#,##0.00 ¤"
  // becomes "N S". Characters of no listed kind are ignored. A minus sign is kept each time it
  // occurs.
  std::string shape;
  auto put = [&](char c) {
    if (shape.empty() || shape.back() != c || c == '-') shape.push_back(c);
  };
  for (char16_t c : sub) {
    if (c == 0x00A4)
      put('S');
    else if ((c >= u'0' && c <= u'9') || c == u'#' || c == u',' || c == u'.' || c == u'@')
      put('N');
    else if (c == u' ' || c == 0x00A0 || c == 0x202F)
      put(' ');
    else if (c == u'-' || c == u'(' || c == u')')
      put(static_cast<char>(c));
  }
  return shape;
}

// The positive and negative currency formats of Windows from an ICU currency pattern.
std::pair<int, int> CurrencyFormats(const std::u16string& pattern) {
  // The position in this table is the number stored for LOCALE_INEGCURR, so the order must not
  // change.
  static constexpr const char* kNegative[] = {"(SN)", "-SN",  "S-N",   "SN-",  "(NS)", "-NS",
                                              "N-S",  "NS-",  "-N S",  "-S N", "N S-", "S N-",
                                              "S -N", "N- S", "(S N)", "(N S)"};
  const size_t semi = pattern.find(u';');
  const std::string pos = CurrencyShape(std::u16string_view(pattern).substr(0, semi));
  // An ICU pattern without a second part means a leading minus sign. "#,##0.00 ¤" therefore has
  // the positive shape "N S", format 3, and the negative shape "-N S", format 8.
  const std::string neg = semi == std::u16string::npos
                              ? "-" + pos
                              : CurrencyShape(std::u16string_view(pattern).substr(semi + 1));
  int p = pos == "SN" ? 0 : pos == "NS" ? 1 : pos == "S N" ? 2 : pos == "N S" ? 3 : 0;
  // Used when the negative shape is not in the table: a leading minus sign with the symbol on the
  // same side as in the positive format.
  int n = (p == 0 || p == 2) ? 1 : 5;
  for (int k = 0; k < 16; ++k)
    if (neg == kNegative[k]) n = k;
  return {p, n};
}

// ---- Locale data -------------------------------------------------------------------------

using TValues = std::unordered_map<LCTYPE, std::u16string>;

// The types that may be asked for with LOCALE_RETURN_NUMBER. Lookup refuses the flag for others,
// such as LOCALE_SGROUPING, whose text "3;0" is not one number.
constexpr LCTYPE kNumericTypes[] = {LOCALE_ILANGUAGE,        LOCALE_IDEFAULTLANGUAGE,
                                    LOCALE_IDEFAULTCODEPAGE, LOCALE_IDEFAULTANSICODEPAGE,
                                    LOCALE_IMEASURE,         LOCALE_IDIGITS,
                                    LOCALE_ILZERO,           LOCALE_ICURRDIGITS,
                                    LOCALE_IINTLCURRDIGITS,  LOCALE_ICURRENCY,
                                    LOCALE_INEGCURR,         LOCALE_IDATE,
                                    LOCALE_ILDATE,           LOCALE_ITIME,
                                    LOCALE_ICENTURY,         LOCALE_ITLZERO,
                                    LOCALE_IDAYLZERO,        LOCALE_IMONLZERO,
                                    LOCALE_ITIMEMARKPOSN,    LOCALE_ICALENDARTYPE,
                                    LOCALE_IPAPERSIZE,       LOCALE_IOPTIONALCALENDAR,
                                    LOCALE_IFIRSTDAYOFWEEK,  LOCALE_IFIRSTWEEKOFYEAR,
                                    LOCALE_INEGNUMBER};

bool IsNumericType(LCTYPE t) {
  return std::find(std::begin(kNumericTypes), std::end(kNumericTypes), t) !=
         std::end(kNumericTypes);
}
// AddNames stores these two as hexadecimal text, so NumberOf has to read them back with radix 16.
bool IsHexType(LCTYPE t) {
  return t == LOCALE_ILANGUAGE || t == LOCALE_IDEFAULTLANGUAGE;
}

// Takes ownership of f, which the ICU factory methods leave to the caller. A null f passes through
// both the cast and the delete and gives an empty pattern, for which AddDates has a default.
std::u16string PatternOf(icu::DateFormat* f) {
  std::u16string r;
  if (auto* s = dynamic_cast<icu::SimpleDateFormat*>(f)) {
    icu::UnicodeString p;
    s->toPattern(p);
    r = WindowsPattern(p);
  }
  delete f;
  return r;
}

void AddNames(const TLocaleDef& def, const icu::Locale& base, TValues& v) {
  // One buffer serves all the display names: each call overwrites it, and U16 copies the text out
  // before the next.
  icu::UnicodeString s;
  v[LOCALE_SLANGUAGE] = U16(base.getDisplayName(icu::Locale::getEnglish(), s));
  v[LOCALE_SENGLANGUAGE] = U16(base.getDisplayLanguage(icu::Locale::getEnglish(), s));
  v[LOCALE_SNATIVELANGNAME] = U16(base.getDisplayLanguage(base, s));
  v[LOCALE_SENGCOUNTRY] = U16(base.getDisplayCountry(icu::Locale::getEnglish(), s));
  v[LOCALE_SCOUNTRY] = v[LOCALE_SENGCOUNTRY];
  v[LOCALE_SNATIVECTRYNAME] = U16(base.getDisplayCountry(base, s));
  v[LOCALE_SISO639LANGNAME] = Ascii(base.getLanguage());
  v[LOCALE_SISO3166CTRYNAME] = Ascii(base.getCountry());
  v[LOCALE_SNAME] = Ascii(def.tag);
  // The sort part of the ID is cut off, so the phone-book order 0x10407 reports "0407" like plain
  // German.
  v[LOCALE_ILANGUAGE] = Hex4(LANGIDFROMLCID(def.lcid));
  v[LOCALE_IDEFAULTLANGUAGE] = v[LOCALE_ILANGUAGE];
  v[LOCALE_IDEFAULTANSICODEPAGE] = Dec(def.ansiCodePage);
  v[LOCALE_IDEFAULTCODEPAGE] = Dec(def.oemCodePage);
  v[LOCALE_SSORTNAME] = Ascii(def.sortName);
}

// Expects the locale with Latin digits forced, so separators and currency data are those used with
// Latin digits. The digits of the locale's own numbering system are fetched separately below.
void AddNumbers(const icu::Locale& latn, TValues& v) {
  UErrorCode status = U_ZERO_ERROR;
  icu::DecimalFormatSymbols sym(latn, status);
  using S = icu::DecimalFormatSymbols;
  v[LOCALE_SDECIMAL] = CleanSymbol(sym.getSymbol(S::kDecimalSeparatorSymbol));
  v[LOCALE_STHOUSAND] = CleanSymbol(sym.getSymbol(S::kGroupingSeparatorSymbol));
  v[LOCALE_SMONDECIMALSEP] = CleanSymbol(sym.getSymbol(S::kMonetarySeparatorSymbol));
  v[LOCALE_SMONTHOUSANDSEP] = CleanSymbol(sym.getSymbol(S::kMonetaryGroupingSeparatorSymbol));
  v[LOCALE_SCURRENCY] = CleanSymbol(sym.getSymbol(S::kCurrencySymbol));
  v[LOCALE_SINTLSYMBOL] = CleanSymbol(sym.getSymbol(S::kIntlCurrencySymbol));
  v[LOCALE_SPOSITIVESIGN] = u"";
  v[LOCALE_SNEGATIVESIGN] = CleanSymbol(sym.getSymbol(S::kMinusSignSymbol));
  // Where the comma is the decimal separator, a comma between list items would be ambiguous, so
  // the semicolon is used.
  v[LOCALE_SLIST] = v[LOCALE_SDECIMAL] == u"," ? u";" : u",";
  v[LOCALE_IDIGITS] = u"2";
  v[LOCALE_ILZERO] = u"1";
  v[LOCALE_INEGNUMBER] = u"1";

  // The native digits come from the locale's own numbering system.
  icu::Locale native(latn);
  // A null value removes the keyword, and the locale falls back to its default numbering system.
  native.setKeywordValue("numbers", nullptr, status);
  UErrorCode nstatus = U_ZERO_ERROR;
  icu::DecimalFormatSymbols nativeSym(native, nstatus);
  std::u16string digits = U16(nativeSym.getSymbol(S::kZeroDigitSymbol));
  for (auto d : {S::kOneDigitSymbol, S::kTwoDigitSymbol, S::kThreeDigitSymbol, S::kFourDigitSymbol,
                 S::kFiveDigitSymbol, S::kSixDigitSymbol, S::kSevenDigitSymbol,
                 S::kEightDigitSymbol, S::kNineDigitSymbol})
    digits += U16(nativeSym.getSymbol(d));
  v[LOCALE_SNATIVEDIGITS] = digits;

  // Writes group sizes from the right, with a final 0 for "repeat the last one". Sizes 3 and 3
  // give "3;0"; Hindi, with 3 and then 2, gives "3;2;0". A missing format or one without grouping
  // gives "3;0".
  auto grouping = [](const icu::NumberFormat* f) -> std::u16string {
    const auto* d = dynamic_cast<const icu::DecimalFormat*>(f);
    if (!d || d->getGroupingSize() <= 0) return u"3;0";
    std::u16string g = Dec(d->getGroupingSize());
    if (d->getSecondaryGroupingSize() > 0 && d->getSecondaryGroupingSize() != d->getGroupingSize())
      g += u";" + Dec(d->getSecondaryGroupingSize());
    return g + u";0";
  };
  // ICU functions do nothing when the status they are given already holds an error, so it is reset
  // before each independent request. One failure then costs one value and not the rest.
  status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> plain(icu::NumberFormat::createInstance(latn, status));
  v[LOCALE_SGROUPING] = U_SUCCESS(status) ? grouping(plain.get()) : u"3;0";
  status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> money(icu::NumberFormat::createCurrencyInstance(latn, status));
  v[LOCALE_SMONGROUPING] = U_SUCCESS(status) ? grouping(money.get()) : u"3;0";
  // These stand when ICU yields no currency format: two decimals, symbol in front, minus sign
  // before the symbol.
  int digitsAfter = 2;
  std::pair<int, int> formats{0, 1};
  if (U_SUCCESS(status)) {
    // The number of decimals depends on the currency: the yen has none, so Japanese gives "0".
    digitsAfter = money->getMinimumFractionDigits();
    if (const auto* d = dynamic_cast<const icu::DecimalFormat*>(money.get())) {
      icu::UnicodeString p;
      d->toPattern(p);
      formats = CurrencyFormats(U16(p));
    }
  }
  v[LOCALE_ICURRDIGITS] = Dec(digitsAfter);
  v[LOCALE_IINTLCURRDIGITS] = Dec(digitsAfter);
  v[LOCALE_ICURRENCY] = Dec(formats.first);
  v[LOCALE_INEGCURR] = Dec(formats.second);

  // Currency names by ISO code.
  const std::u16string iso = v[LOCALE_SINTLSYMBOL];
  auto currencyName = [&](const char* locale) -> std::u16string {
    if (iso.size() != 3) return u"";
    UErrorCode s = U_ZERO_ERROR;
    UBool isChoice = false;
    int32_t len = 0;
    // The name belongs to ICU and is copied at once. The length check before it matters because
    // ucurr_getName expects a code of three letters.
    const UChar* name = ucurr_getName(iso.c_str(), locale, UCURR_LONG_NAME, &isChoice, &len, &s);
    return U_SUCCESS(s) && name ? std::u16string(name, static_cast<size_t>(len)) : u"";
  };
  v[LOCALE_SENGCURRNAME] = currencyName("en");
  v[LOCALE_SNATIVECURRNAME] = currencyName(latn.getBaseName());

  status = U_ZERO_ERROR;
  const UMeasurementSystem ms = ulocdata_getMeasurementSystem(latn.getBaseName(), &status);
  v[LOCALE_IMEASURE] = U_SUCCESS(status) && ms == UMS_US ? u"1" : u"0";
  status = U_ZERO_ERROR;
  int32_t height = 0, width = 0;
  ulocdata_getPaperSize(latn.getBaseName(), &height, &width, &status);
  // ICU gives the size in millimetres. A height of 279 is US Letter, paper number 1; other sizes
  // and a failure give 9, A4.
  v[LOCALE_IPAPERSIZE] = U_SUCCESS(status) && height == 279 ? u"1" : u"9";
}

// Expects the locale with the Gregorian calendar and Latin digits forced; Thai, for one, would
// otherwise bring patterns of the Buddhist calendar. The patterns are stored first, and
// separators, orders and leading-zero flags are then derived from them, so the values agree with
// each other.
void AddDates(const icu::Locale& greg, TValues& v) {
  using DF = icu::DateFormat;
  const std::u16string shortDate = PatternOf(DF::createDateInstance(DF::kShort, greg));
  // The full style is taken for the long date because it carries the weekday name, and the medium
  // style for the time because it carries the seconds.
  const std::u16string longDate = PatternOf(DF::createDateInstance(DF::kFull, greg));
  const std::u16string longTime = PatternOf(DF::createTimeInstance(DF::kMedium, greg));
  const std::u16string shortTime = PatternOf(DF::createTimeInstance(DF::kShort, greg));
  v[LOCALE_SSHORTDATE] = shortDate.empty() ? u"M/d/yyyy" : shortDate;
  v[LOCALE_SLONGDATE] = longDate.empty() ? u"dddd, MMMM dd, yyyy" : longDate;
  v[LOCALE_STIMEFORMAT] = longTime.empty() ? u"h:mm:ss tt" : longTime;
  v[LOCALE_SSHORTTIME] = shortTime.empty() ? u"h:mm tt" : shortTime;

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> gen(
      icu::DateTimePatternGenerator::createInstance(greg, status));
  if (U_SUCCESS(status)) {
    const icu::UnicodeString ym = gen->getBestPattern(u"yMMMM", status);
    if (U_SUCCESS(status)) v[LOCALE_SYEARMONTH] = WindowsPattern(ym);
  }
  // Covers both failures above, no generator and no pattern: the index operator creates an empty
  // entry if none was stored.
  if (v[LOCALE_SYEARMONTH].empty()) v[LOCALE_SYEARMONTH] = u"MMMM yyyy";

  // These references stay valid while more values are added, since an unordered_map does not move
  // its elements. A container that does would leave them dangling.
  const std::u16string& sd = v[LOCALE_SSHORTDATE];
  const std::u16string& tf = v[LOCALE_STIMEFORMAT];
  v[LOCALE_SDATE] = SeparatorAfter(sd, u"dMy", u"/");
  v[LOCALE_STIME] = SeparatorAfter(tf, u"hH", u":");
  v[LOCALE_IDATE] = Dec(DateOrder(sd));
  v[LOCALE_ILDATE] = Dec(DateOrder(v[LOCALE_SLONGDATE]));
  // Kept in a variable because the field pointers below point into it.
  const auto sdFields = Fields(sd);
  const TField* year = FirstField(sdFields, u"y");
  const TField* day = FirstField(sdFields, u"d");
  const TField* month = FirstField(sdFields, u"M");
  v[LOCALE_ICENTURY] = year && year->count >= 4 ? u"1" : u"0";
  v[LOCALE_IDAYLZERO] = day && day->count == 2 ? u"1" : u"0";
  v[LOCALE_IMONLZERO] = month && month->count == 2 ? u"1" : u"0";
  const auto tfFields = Fields(tf);
  const TField* hour = FirstField(tfFields, u"hH");
  const TField* mark = FirstField(tfFields, u"t");
  v[LOCALE_ITIME] = hour && hour->letter == u'H' ? u"1" : u"0";
  v[LOCALE_ITLZERO] = hour && hour->count == 2 ? u"1" : u"0";
  // "1" when the day mark stands before the hour, as in the Korean "tt h:mm:ss". Without a mark or
  // an hour it is "0".
  v[LOCALE_ITIMEMARKPOSN] = mark && hour && mark->begin < hour->begin ? u"1" : u"0";

  status = U_ZERO_ERROR;
  icu::DateFormatSymbols sym(greg, status);
  if (U_SUCCESS(status)) {
    using S = icu::DateFormatSymbols;
    int32_t n = 0;
    const icu::UnicodeString* days = sym.getWeekdays(n, S::STANDALONE, S::WIDE);
    const icu::UnicodeString* shortDays = sym.getWeekdays(n, S::STANDALONE, S::ABBREVIATED);
    // ICU counts from 1 = Sunday; Windows from 1 = Monday.
    for (LCTYPE k = 0; k < 7 && n >= 8; ++k) {
      // ICU leaves index 0 unused and has Sunday at 1. For k = 0 the index is 1 % 7 + 1 = 2,
      // Monday; for k = 6 it is 7 % 7 + 1 = 1, Sunday. The types of the seven names are
      // consecutive numbers.
      v[LOCALE_SDAYNAME1 + k] = U16(days[(k + 1) % 7 + 1]);
      v[LOCALE_SABBREVDAYNAME1 + k] = U16(shortDays[(k + 1) % 7 + 1]);
    }
    const icu::UnicodeString* months = sym.getMonths(n, S::STANDALONE, S::WIDE);
    const icu::UnicodeString* shortMonths = sym.getMonths(n, S::STANDALONE, S::ABBREVIATED);
    for (LCTYPE k = 0; k < 12 && n >= 12; ++k) {
      v[LOCALE_SMONTHNAME1 + k] = U16(months[k]);
      v[LOCALE_SABBREVMONTHNAME1 + k] = U16(shortMonths[k]);
    }
    const icu::UnicodeString* ampm = sym.getAmPmStrings(n);
    if (n >= 2) {
      v[LOCALE_S1159] = CleanSymbol(ampm[0]);
      v[LOCALE_S2359] = CleanSymbol(ampm[1]);
    }
  }
  // The Gregorian calendar has no thirteenth month. The entries exist all the same, so asking for
  // them gives an empty text and no error.
  v[LOCALE_SMONTHNAME13] = u"";
  v[LOCALE_SABBREVMONTHNAME13] = u"";
  v[LOCALE_ICALENDARTYPE] = u"1";
  v[LOCALE_IOPTIONALCALENDAR] = u"0";

  status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(greg, status));
  if (U_SUCCESS(status)) {
    const int first = cal->getFirstDayOfWeek(status);  // 1 Sunday ... 7 Saturday
    // Windows counts from 0 for Monday. Sunday, 1 in ICU, gives 6 % 7 = 6, and Monday, 2, gives 7
    // % 7 = 0.
    v[LOCALE_IFIRSTDAYOFWEEK] = Dec((first + 5) % 7);
    const int minimal = cal->getMinimalDaysInFirstWeek();
    // ICU says how many days of the new year the first week needs: 7 means the first full week, 4
    // to 6 the first week with four days, and fewer the week that holds January 1.
    v[LOCALE_IFIRSTWEEKOFYEAR] = minimal == 7 ? u"1" : minimal >= 4 ? u"2" : u"0";
  }
}

// Builds the whole map for one locale. The overrides must come after the three Add functions and
// use insert_or_assign, because a plain insert would keep the value that ICU gave.
std::unique_ptr<TValues> BuildValues(const TLocaleDef& def) {
  auto v = std::make_unique<TValues>();
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale base = icu::Locale::forLanguageTag(def.tag, status);
  // Two variants of the locale are made: one with Latin digits for numbers, one that also forces
  // the Gregorian calendar for dates. The base stays plain, as AddNames takes display names in the
  // locale's own language from it.
  icu::Locale latn(base), greg(base);
  latn.setKeywordValue("numbers", "latn", status);
  greg.setKeywordValue("calendar", "gregorian", status);
  greg.setKeywordValue("numbers", "latn", status);
  AddNames(def, base, *v);
  AddNumbers(latn, *v);
  AddDates(greg, *v);

  // The ID is tested and not the tag, because the invariant locale is built from "en-US" too and
  // must not get these values. LOCALE_ILDATE is set along with the long date it describes, as
  // AddDates derived it from the ICU pattern. Negative format 0 is the one in parentheses.
  if (LANGIDFROMLCID(def.lcid) == 0x0409) {
    v->insert_or_assign(LOCALE_SLONGDATE, u"dddd, MMMM dd, yyyy");
    v->insert_or_assign(LOCALE_ILDATE, u"0");
    v->insert_or_assign(LOCALE_INEGCURR, u"0");
  } else if (def.lcid == LOCALE_INVARIANT) {
    static const std::pair<LCTYPE, const char16_t*> kInvariantValues[] = {
        {LOCALE_SLANGUAGE, u"Invariant Language (Invariant Country)"},
        {LOCALE_SENGLANGUAGE, u"Invariant Language"},
        {LOCALE_SNATIVELANGNAME, u"Invariant Language"},
        {LOCALE_SENGCOUNTRY, u"Invariant Country"},
        {LOCALE_SCOUNTRY, u"Invariant Country"},
        {LOCALE_SNATIVECTRYNAME, u"Invariant Country"},
        {LOCALE_SISO639LANGNAME, u"iv"},
        {LOCALE_SISO3166CTRYNAME, u"IV"},
        {LOCALE_SNAME, u""},
        {LOCALE_ILANGUAGE, u"007f"},
        {LOCALE_IDEFAULTLANGUAGE, u"007f"},
        {LOCALE_SCURRENCY, u"\u00A4"},
        {LOCALE_SINTLSYMBOL, u"XDR"},
        {LOCALE_SENGCURRNAME, u"International Monetary Fund"},
        {LOCALE_SNATIVECURRNAME, u"International Monetary Fund"},
        {LOCALE_ICURRENCY, u"0"},
        {LOCALE_INEGCURR, u"0"},
        {LOCALE_IMEASURE, u"0"},
        {LOCALE_IPAPERSIZE, u"9"},
        {LOCALE_SSHORTDATE, u"MM/dd/yyyy"},
        {LOCALE_SLONGDATE, u"dddd, dd MMMM yyyy"},
        {LOCALE_SYEARMONTH, u"yyyy MMMM"},
        {LOCALE_STIMEFORMAT, u"HH:mm:ss"},
        {LOCALE_SSHORTTIME, u"HH:mm"},
        {LOCALE_IDATE, u"0"},
        {LOCALE_ILDATE, u"1"},
        {LOCALE_ITIME, u"1"},
        {LOCALE_ITLZERO, u"1"},
        {LOCALE_IDAYLZERO, u"1"},
        {LOCALE_IMONLZERO, u"1"},
        {LOCALE_ICENTURY, u"1"},
        {LOCALE_IFIRSTDAYOFWEEK, u"6"},
        {LOCALE_IFIRSTWEEKOFYEAR, u"0"},
    };
    // Types without a row in this table, such as the separators, month names and day names, keep
    // the US-English data.
    for (const auto& [type, value] : kInvariantValues) v->insert_or_assign(type, value);
  }
  return v;
}

// Guards the cache map. A stored entry is neither changed nor removed afterwards, so its values
// can be read without the lock once ValuesFor has returned.
std::mutex valuesMutex;
std::map<LCID, std::unique_ptr<const TValues>> valuesCache;

// The data of a locale (default IDs converted); null with ERROR_INVALID_PARAMETER.
const TValues* ValuesFor(LCID lcid) {
  // Converting first means that 0x0007 and 0x0407 share one cache entry, and that a change of the
  // default locale takes effect with the next query.
  const TLocaleDef* def = FindLocale(ConvertDefaultLocale(lcid));
  if (!def) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(valuesMutex);
  // The index operator makes an empty slot on first use. The data is built under the lock, so two
  // threads cannot build the same locale twice, though a first query makes other callers wait.
  auto& slot = valuesCache[def->lcid];
  if (!slot) slot = BuildValues(*def);
  return slot.get();
}

// Modifiers that may be joined to a type and are removed before the search. LOCALE_NOUSEROVERRIDE
// is accepted but changes nothing, as there are no user overrides here.
constexpr LCTYPE kTypeFlags = LOCALE_NOUSEROVERRIDE | LOCALE_USE_CP_ACP | LOCALE_RETURN_NUMBER;

// The value of a type, or null with ERROR_INVALID_FLAGS / ERROR_INVALID_PARAMETER.
const std::u16string* Lookup(LCID lcid, LCTYPE type) {
  const TValues* values = ValuesFor(lcid);
  if (!values) return nullptr;
  const LCTYPE base = type & ~kTypeFlags;
  const auto it = values->find(base);
  // A type ICU gave no value for has no entry and fails here like an unknown one.
  if (it == values->end() || ((type & LOCALE_RETURN_NUMBER) && !IsNumericType(base))) {
    SetLastError(ERROR_INVALID_FLAGS);
    return nullptr;
  }
  return &it->second;
}

// Reads digits up to the first character that is none in the radix. "0409" of LOCALE_ILANGUAGE
// gives 0x409, and "1252" of a code page gives decimal 1252. An empty text gives 0.
uint32_t NumberOf(LCTYPE type, const std::u16string& text) {
  uint32_t n = 0;
  const uint32_t radix = IsHexType(type & ~kTypeFlags) ? 16 : 10;
  for (char16_t c : text) {
    uint32_t d;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (c >= u'a' && c <= u'f')
      d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else
      break;
    if (d >= radix) break;
    n = n * radix + d;
  }
  return n;
}

// Copies a text and a terminating zero, and answers the number of units with the zero counted. An
// empty buffer asks for that size: for "," it is 2. A buffer of 1 then fails with 0, and nothing
// is written.
template <class T>
int Deliver(std::basic_string_view<T> value, std::span<T> data) {
  const size_t need = value.size() + 1;
  if (data.empty()) return static_cast<int>(need);
  if (data.size() < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(value.begin(), value.end(), data.begin());
  data[value.size()] = T{};
  return static_cast<int>(need);
}

}  // namespace

// ---- Defaults ------------------------------------------------------------------------------

LCID GetUserDefaultLCID() {
  return defaultLocale.load(std::memory_order_relaxed);
}
LCID GetSystemDefaultLCID() {
  return defaultLocale.load(std::memory_order_relaxed);
}
LCID GetThreadLocale() {
  return defaultLocale.load(std::memory_order_relaxed);
}

bool SetDefaultLocale(LCID lcid) {
  // The ID is checked as given, without conversion. A neutral ID such as 0x0400, which itself
  // means "the default", is therefore refused, and the stored default is an ID that FindLocale
  // knows.
  if (!IsValidLocale(lcid, LCID_SUPPORTED)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  defaultLocale.store(lcid, std::memory_order_relaxed);
  return true;
}

// Turns IDs that stand for another locale into the one meant: 0x0400 into the current default and
// the bare language 0x0009 into 0x0409. The result is not checked, so it may still be missing from
// the table.
LCID ConvertDefaultLocale(LCID lcid) {
  const LANGID lang = LANGIDFROMLCID(lcid);
  if (PRIMARYLANGID(lang) == 0) {
    // Neutral language: neutral, user default, system default and the custom defaults.
    return SORTIDFROMLCID(lcid) == 0 ? GetUserDefaultLCID() : lcid;
  }
  // The invariant ID has no sublanguage either and would become 0x047F without the exception. The
  // sort part is carried over.
  if (SUBLANGID(lang) == 0 && lcid != LOCALE_INVARIANT)
    return MAKELCID(MAKELANGID(PRIMARYLANGID(lang), 1), SORTIDFROMLCID(lcid));
  return lcid;
}

// ---- Validity and enumeration --------------------------------------------------------------

bool IsValidLocale(LCID lcid, uint32_t flags) {
  // Exactly one of the two flags is accepted, and both get the same answer, since a locale in the
  // table counts as supported and as installed. The last error is not set here.
  if (flags != LCID_INSTALLED && flags != LCID_SUPPORTED) return false;
  return FindLocale(lcid) != nullptr;
}

std::vector<LCID> EnumSystemLocales(uint32_t flags) {
  std::vector<LCID> result;
  const bool main = (flags & (LCID_INSTALLED | LCID_SUPPORTED)) != 0;
  const bool alternate = (flags & LCID_ALTERNATE_SORTS) != 0;
  // Unknown bits are refused, and so are flags that choose no group at all.
  if (flags & ~(LCID_INSTALLED | LCID_SUPPORTED | LCID_ALTERNATE_SORTS) || !(main || alternate)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return result;
  }
  for (const TLocaleDef& d : kLocales) {
    // A sort part other than 0 marks an alternate sort such as 0x10407, which is listed when
    // LCID_ALTERNATE_SORTS is given. The result is in ascending order of ID, and the invariant
    // locale, which is not in the table, is not listed.
    const bool isAlternate = SORTIDFROMLCID(d.lcid) != 0;
    if (isAlternate ? alternate : main) result.push_back(d.lcid);
  }
  return result;
}

// ---- Locale data ---------------------------------------------------------------------------

int GetLocaleInfoW(LCID lcid, LCTYPE type, std::span<char16_t> data) {
  const std::u16string* value = Lookup(lcid, type);
  if (!value) return 0;
  if (type & LOCALE_RETURN_NUMBER) {
    // A number is delivered as 32 raw bits, which take two UTF-16 units and no terminating zero.
    if (data.empty()) return 2;
    if (data.size() < 2) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    const uint32_t n = NumberOf(type, *value);
    rtl::PutValue(data.data(), n);
    return 2;
  }
  return Deliver<char16_t>(*value, data);
}

int GetLocaleInfoA(LCID lcid, LCTYPE type, std::span<char> data) {
  const std::u16string* value = Lookup(lcid, type);
  if (!value) return 0;
  if (type & LOCALE_RETURN_NUMBER) {
    // The same 32-bit number counted in bytes.
    if (data.empty()) return 4;
    if (data.size() < 4) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    const uint32_t n = NumberOf(type, *value);
    rtl::PutValue(data.data(), n);
    return 4;
  }
  uint32_t codePage = CP_ACP;
  // The text goes out in the locale's own ANSI code page unless the caller asks for the system's.
  // A locale without one, such as Hindi, reports 0 and falls back to CP_ACP.
  if (!(type & LOCALE_USE_CP_ACP)) {
    const uint32_t own = LocaleAnsiCodePage(lcid);
    if (own != 0) codePage = own;
  }
  std::string text;
  // An empty text, for instance the positive sign, must bypass the conversion, where a result of 0
  // is taken as a failure. Deliver then answers 1 for the terminating zero.
  if (!value->empty()) {
    // The first call has no output buffer and measures; the second fills the text, now resized to
    // that length.
    const int n = WideCharToMultiByte(codePage, 0, *value, {});
    if (n == 0) return 0;
    text.resize(static_cast<size_t>(n));
    WideCharToMultiByte(codePage, 0, *value, text);
  }
  return Deliver<char>(text, data);
}

std::u16string GetLocaleStrW(LCID lcid, LCTYPE type, std::u16string_view def) {
  // The number flag is removed, so numeric types come back as text and a textual type is not
  // refused. The default is for a failed lookup; a value that exists but is empty is returned as
  // it is.
  const std::u16string* value = Lookup(lcid, type & ~LOCALE_RETURN_NUMBER);
  return value ? *value : std::u16string(def);
}

std::string GetLocaleStr(LCID lcid, LCTYPE type, std::string_view def) {
  type = (type & ~LOCALE_RETURN_NUMBER) | LOCALE_USE_CP_ACP;
  // Asks for the size first and then fetches. The size counts the terminating zero, so an existing
  // but empty value gives 1 and an empty result, and def is left to real failures.
  const int n = GetLocaleInfoA(lcid, type, {});
  if (n <= 0) return std::string(def);
  std::string text(static_cast<size_t>(n), '\0');
  if (GetLocaleInfoA(lcid, type, text) != n) return std::string(def);
  text.pop_back();  // the terminating zero
  return text;
}

char GetLocaleChar(LCID lcid, LCTYPE type, char def) {
  const std::string s = GetLocaleStr(lcid, type, "");
  // Takes the first byte of the converted text; a longer separator such as ". " is cut to ".".
  return s.empty() ? def : s[0];
}

uint32_t LocaleAnsiCodePage(LCID lcid) {
  const TLocaleDef* def = FindLocale(ConvertDefaultLocale(lcid));
  // The answer 0 has two causes: an unknown ID, or a locale that has no ANSI code page. The last
  // error is not set.
  return def ? def->ansiCodePage : 0;
}

std::string LocaleIcuTag(LCID lcid) {
  const TLocaleDef* def = FindLocale(ConvertDefaultLocale(lcid));
  if (!def) return {};
  // The invariant row borrows the "en-US" tag for its data, so it is recognised by its address and
  // answered with the root locale before that tag is used.
  if (def == &kInvariant) return "und";
  std::string tag = def->tag;
  if (def->collation[0] != '\0') {
    // The sort order is added as a Unicode extension: 0x10407 gives "de-DE-u-co-phonebk".
    tag += "-u-co-";
    tag += def->collation;
  }
  return tag;
}

void GetLocaleFormatSettings(LCID lcid, rtl::TFormatSettings& fs) {
  // An unsupported ID is replaced by the default locale, so the settings are still filled from
  // real data.
  if (!IsValidLocale(ConvertDefaultLocale(lcid), LCID_SUPPORTED)) lcid = GetThreadLocale();
  for (int i = 0; i < 12; ++i) {
    const auto k = static_cast<LCTYPE>(i);
    // The name already in fs serves as the default, so a failed lookup leaves it unchanged.
    fs.ShortMonthNames[i] = GetLocaleStr(lcid, LOCALE_SABBREVMONTHNAME1 + k, fs.ShortMonthNames[i]);
    fs.LongMonthNames[i] = GetLocaleStr(lcid, LOCALE_SMONTHNAME1 + k, fs.LongMonthNames[i]);
  }
  // The runtime counts days from Sunday, the locale data from Monday.
  for (int i = 0; i < 7; ++i) {
    // For i = 0, Sunday, k is 6 and picks the seventh day name; for i = 1, Monday, k is 0.
    const auto k = static_cast<LCTYPE>((i + 6) % 7);
    fs.ShortDayNames[i] = GetLocaleStr(lcid, LOCALE_SABBREVDAYNAME1 + k, fs.ShortDayNames[i]);
    fs.LongDayNames[i] = GetLocaleStr(lcid, LOCALE_SDAYNAME1 + k, fs.LongDayNames[i]);
  }
  // Reads a numeric type through its text. The whole text has to be digits; an empty one or a
  // stray character gives def.
  auto number = [&](LCTYPE type, int def) {
    const std::string s = GetLocaleStr(lcid, type, "");
    int n = 0;
    if (s.empty()) return def;
    for (char c : s) {
      if (c < '0' || c > '9') return def;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  fs.CurrencyString = GetLocaleStr(lcid, LOCALE_SCURRENCY, "");
  fs.CurrencyFormat = static_cast<uint8_t>(number(LOCALE_ICURRENCY, 0));
  fs.NegCurrFormat = static_cast<uint8_t>(number(LOCALE_INEGCURR, 0));
  fs.ThousandSeparator = GetLocaleChar(lcid, LOCALE_STHOUSAND, ',');
  fs.DecimalSeparator = GetLocaleChar(lcid, LOCALE_SDECIMAL, '.');
  fs.CurrencyDecimals = static_cast<uint8_t>(number(LOCALE_ICURRDIGITS, 0));
  fs.DateSeparator = GetLocaleChar(lcid, LOCALE_SDATE, '/');
  fs.ShortDateFormat = GetLocaleStr(lcid, LOCALE_SSHORTDATE, "m/d/yy");
  fs.LongDateFormat = GetLocaleStr(lcid, LOCALE_SLONGDATE, "mmmm d, yyyy");
  fs.TimeSeparator = GetLocaleChar(lcid, LOCALE_STIME, ':');
  fs.TimeAMString = GetLocaleStr(lcid, LOCALE_S1159, "am");
  fs.TimePMString = GetLocaleStr(lcid, LOCALE_S2359, "pm");
  // The time formats are put together from three flags and not taken from the locale's time
  // picture. US English has no leading zero, a 12-hour clock and the mark behind, which gives
  // "h:mm AMPM" and "h:mm:ss AMPM".
  const std::string hour = number(LOCALE_ITLZERO, 0) == 0 ? "h" : "hh";
  std::string prefix, postfix;
  // A 24-hour locale gets neither prefix nor postfix: the runtime reads "h" as a 24-hour value
  // when the format holds no AMPM.
  if (number(LOCALE_ITIME, 0) == 0) {
    if (number(LOCALE_ITIMEMARKPOSN, 0) == 0)
      postfix = " AMPM";
    else
      prefix = "AMPM ";
  }
  fs.ShortTimeFormat = prefix + hour + ":mm" + postfix;
  fs.LongTimeFormat = prefix + hour + ":mm:ss" + postfix;
  fs.ListSeparator = GetLocaleChar(lcid, LOCALE_SLIST, ',');
}

}  // namespace os
