/*
 * Provides Windows-style code page functions on top of ICU converters. A conversion resolves
 * pseudo pages such as CP_ACP to a real number, finds its row in a sorted table, checks the flags
 * that row allows, and takes the calling thread's cached converter. It then installs callbacks
 * that either substitute or stop at bad input, converts into a growing string and delivers the
 * result to the caller's buffer. Failures return 0 or false and set the last error; ToWide and
 * FromWide turn them into exceptions. The process-wide ANSI and OEM pages are atomics, and
 * start-up hooks give the runtime library its ANSI conversions.
 */
#include "platform/os/CodePages.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "platform/os/OsError.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace os {

namespace {

// One supported page. A maxCharSize of exactly 2 marks the double-byte pages, the ones for which
// lead bytes are looked up. The unicodeDefault character replaces undecodable bytes and is also
// what GetCPInfoEx reports.
struct TCodePageDef {
  uint32_t codePage;
  const char* icuName;
  const char* description;  // the text after the number in CodePageName
  uint8_t maxCharSize;
  char16_t unicodeDefault;
};

// The supported pages, sorted by number. A page whose ICU table is missing is left out
// at run time.
constexpr TCodePageDef kPages[] = {
    {37, "ibm-37_P100-1995", "(IBM EBCDIC - U.S./Canada)", 1, u'?'},
    {437, "ibm-437_P100-1995", "(OEM - United States)", 1, u'?'},
    {500, "ibm-500_P100-1995", "(IBM EBCDIC - International)", 1, u'?'},
    {720, "ibm-720_P100-1997", "(OEM - Arabic)", 1, u'?'},
    {737, "ibm-737_P100-1997", "(OEM - Greek 437G)", 1, u'?'},
    {775, "ibm-775_P100-1996", "(OEM - Baltic)", 1, u'?'},
    {850, "ibm-850_P100-1995", "(OEM - Multilingual Latin I)", 1, u'?'},
    {852, "ibm-852_P100-1995", "(OEM - Latin II)", 1, u'?'},
    {855, "ibm-855_P100-1995", "(OEM - Cyrillic)", 1, u'?'},
    {857, "ibm-857_P100-1995", "(OEM - Turkish)", 1, u'?'},
    {858, "ibm-858_P100-1997", "(OEM - Multilingual Latin I + Euro)", 1, u'?'},
    {860, "ibm-860_P100-1995", "(OEM - Portuguese)", 1, u'?'},
    {861, "ibm-861_P100-1995", "(OEM - Icelandic)", 1, u'?'},
    {862, "ibm-862_P100-1995", "(OEM - Hebrew)", 1, u'?'},
    {863, "ibm-863_P100-1995", "(OEM - Canadian French)", 1, u'?'},
    {864, "ibm-864_X110-1999", "(OEM - Arabic 864)", 1, u'?'},
    {865, "ibm-865_P100-1995", "(OEM - Nordic)", 1, u'?'},
    {866, "ibm-866_P100-1995", "(OEM - Russian)", 1, u'?'},
    {869, "ibm-869_P100-1995", "(OEM - Modern Greek)", 1, u'?'},
    {874, "windows-874-2000", "(ANSI/OEM - Thai)", 1, u'?'},
    {875, "ibm-875_P100-1995", "(IBM EBCDIC - Modern Greek)", 1, u'?'},
    {932, "ibm-943_P15A-2003", "(ANSI/OEM - Japanese Shift-JIS)", 2, u'\u30FB'},
    {936, "windows-936-2000", "(ANSI/OEM - Simplified Chinese GBK)", 2, u'?'},
    {949, "windows-949-2000", "(ANSI/OEM - Korean)", 2, u'?'},
    {950, "windows-950-2000", "(ANSI/OEM - Traditional Chinese Big5)", 2, u'?'},
    {1026, "ibm-1026_P100-1995", "(IBM EBCDIC - Turkish Latin-5)", 1, u'?'},
    {1047, "ibm-1047_P100-1995", "(IBM EBCDIC - Latin-1/Open System)", 1, u'?'},
    {1140, "ibm-1140_P100-1997", "(IBM EBCDIC - U.S./Canada 37 + Euro)", 1, u'?'},
    {1141, "ibm-1141_P100-1997", "(IBM EBCDIC - Germany 273 + Euro)", 1, u'?'},
    {1142, "ibm-1142_P100-1997", "(IBM EBCDIC - Denmark/Norway 277 + Euro)", 1, u'?'},
    {1143, "ibm-1143_P100-1997", "(IBM EBCDIC - Finland/Sweden 278 + Euro)", 1, u'?'},
    {1144, "ibm-1144_P100-1997", "(IBM EBCDIC - Italy 280 + Euro)", 1, u'?'},
    {1145, "ibm-1145_P100-1997", "(IBM EBCDIC - Latin America/Spain 284 + Euro)", 1, u'?'},
    {1146, "ibm-1146_P100-1997", "(IBM EBCDIC - United Kingdom 285 + Euro)", 1, u'?'},
    {1147, "ibm-1147_P100-1997", "(IBM EBCDIC - France 297 + Euro)", 1, u'?'},
    {1148, "ibm-1148_P100-1997", "(IBM EBCDIC - International 500 + Euro)", 1, u'?'},
    {1149, "ibm-1149_P100-1997", "(IBM EBCDIC - Icelandic 871 + Euro)", 1, u'?'},
    {1250, "windows-1250", "(ANSI - Central Europe)", 1, u'?'},
    {1251, "windows-1251", "(ANSI - Cyrillic)", 1, u'?'},
    {1252, "windows-1252", "(ANSI - Latin I)", 1, u'?'},
    {1253, "windows-1253", "(ANSI - Greek)", 1, u'?'},
    {1254, "windows-1254", "(ANSI - Turkish)", 1, u'?'},
    {1255, "windows-1255", "(ANSI - Hebrew)", 1, u'?'},
    {1256, "windows-1256", "(ANSI - Arabic)", 1, u'?'},
    {1257, "windows-1257", "(ANSI - Baltic)", 1, u'?'},
    {1258, "windows-1258", "(ANSI/OEM - Viet Nam)", 1, u'?'},
    {10000, "macos-0_2-10.2", "(MAC - Roman)", 1, u'?'},
    {10006, "macos-6_2-10.4", "(MAC - Greek I)", 1, u'?'},
    {10007, "macos-7_3-10.2", "(MAC - Cyrillic)", 1, u'?'},
    {10029, "macos-29-10.2", "(MAC - Latin II)", 1, u'?'},
    {10081, "macos-35-10.2", "(MAC - Turkish)", 1, u'?'},
    {20127, "US-ASCII", "(US-ASCII)", 1, u'?'},
    {20866, "ibm-878_P100-1996", "(Russian - KOI8-R)", 1, u'?'},
    {21866, "ibm-1168_P100-2002", "(Ukrainian - KOI8-U)", 1, u'?'},
    {28591, "ISO-8859-1", "(ISO 8859-1 Latin I)", 1, u'?'},
    {28592, "ibm-912_P100-1995", "(ISO 8859-2 Central Europe)", 1, u'?'},
    {28593, "ibm-913_P100-2000", "(ISO 8859-3 Latin 3)", 1, u'?'},
    {28594, "ibm-914_P100-1995", "(ISO 8859-4 Baltic)", 1, u'?'},
    {28595, "ibm-915_P100-1995", "(ISO 8859-5 Cyrillic)", 1, u'?'},
    {28596, "ibm-1089_P100-1995", "(ISO 8859-6 Arabic)", 1, u'?'},
    {28597, "ibm-9005_X110-2007", "(ISO 8859-7 Greek)", 1, u'?'},
    {28598, "ibm-5012_P100-1999", "(ISO 8859-8 Hebrew: Visual Ordering)", 1, u'?'},
    {28599, "ibm-920_P100-1995", "(ISO 8859-9 Latin 5)", 1, u'?'},
    {28603, "ibm-921_P100-1995", "(ISO 8859-13 Latin 7)", 1, u'?'},
    {28605, "ibm-923_P100-1998", "(ISO 8859-15 Latin 9)", 1, u'?'},
    {54936, "gb18030", "(GB18030 Simplified Chinese)", 4, u'\uFFFD'},
    {65000, "UTF-7", "(UTF-7)", 5, u'\uFFFD'},
    {65001, "UTF-8", "(UTF-8)", 4, u'\uFFFD'},
};

// Equal neighbours fail as well as descending ones: FindPage uses a binary search, which would
// never reach the second of two rows with the same number.
constexpr bool SortedByPage() {
  for (size_t i = 1; i < std::size(kPages); ++i)
    if (kPages[i - 1].codePage >= kPages[i].codePage) return false;
  return true;
}
static_assert(SortedByPage(), "kPages must be sorted by number");

// Relaxed loads and stores are enough for these two, since each is a lone number and no other data
// is published through it.
std::atomic<uint32_t> ansiCodePage{1252};
std::atomic<uint32_t> oemCodePage{437};

// Which table entries ICU can open, found once.
const std::vector<bool>& PageAvailable() {
  // The first call opens and closes a converter for each row, which makes it the expensive one.
  // Initialization of a local static is thread-safe, and the vector is only read afterwards. Its
  // positions match those of kPages.
  static const std::vector<bool> available = [] {
    std::vector<bool> v(std::size(kPages));
    for (size_t i = 0; i < std::size(kPages); ++i) {
      UErrorCode status = U_ZERO_ERROR;
      UConverter* c = ucnv_open(kPages[i].icuName, &status);
      v[i] = U_SUCCESS(status) && c != nullptr;
      if (c) ucnv_close(c);
    }
    return v;
  }();
  return available;
}

// The table entry of a real page, null when unknown or unavailable.
const TCodePageDef* FindPage(uint32_t codePage) {
  // The search gives the first row not below the number, which need not be the page itself: 1000
  // lands on 1026 and is rejected by the comparison. Pseudo pages have no row, so callers that
  // accept them go through ResolveCodePage first.
  const auto it =
      std::lower_bound(std::begin(kPages), std::end(kPages), codePage,
                       [](const TCodePageDef& d, uint32_t cp) { return d.codePage < cp; });
  if (it == std::end(kPages) || it->codePage != codePage) return nullptr;
  if (!PageAvailable()[static_cast<size_t>(it - std::begin(kPages))]) return nullptr;
  return &*it;
}

// ICU converters are not thread-safe: each thread keeps its own, one per page.
struct TConverterCache {
  // The cache owns these converters and closes them when the thread ends; code that gets one from
  // ConverterFor must not close it.
  std::unordered_map<uint32_t, UConverter*> converters;
  ~TConverterCache() {
    for (auto& entry : converters) ucnv_close(entry.second);
  }
};
thread_local TConverterCache threadConverters;

UConverter* ConverterFor(const TCodePageDef& def) {
  auto& map = threadConverters.converters;
  const auto it = map.find(def.codePage);
  if (it != map.end()) {
    // Reset drops shift state or partial characters left by an earlier conversion. It does not
    // restore callbacks or the fallback setting, so each conversion has to set its own.
    ucnv_reset(it->second);
    return it->second;
  }
  UErrorCode status = U_ZERO_ERROR;
  UConverter* c = ucnv_open(def.icuName, &status);
  // A failed open is not cached, so the next call tries again.
  if (U_FAILURE(status) || !c) return nullptr;
  map.emplace(def.codePage, c);
  return c;
}

// These pages refuse a caller's default character and the used flag in WideCharToMultiByte.
// GB18030 is not among them, although it shares the flag rule of UTF-8 below.
bool IsUnicodePage(uint32_t codePage) {
  return codePage == CP_UTF8 || codePage == CP_UTF7;
}

// Pages that map every Unicode character: the only flag they take is the one that makes
// invalid input fail.
bool IsAllOrNothingPage(const TCodePageDef& def) {
  return def.codePage == CP_UTF8 || def.codePage == 54936;
}

// Lives on the stack of MultiByteToWideChar, while the cached converter keeps its address after
// that call returns.
struct TToUContext {
  bool failOnInvalid;
  char16_t substitute;
};

// Invalid or unassigned bytes: one substitute per reported sequence, or stop.
void U_CALLCONV ToUCallback(const void* context, UConverterToUnicodeArgs* args, const char*,
                            int32_t, UConverterCallbackReason reason, UErrorCode* err) {
  // A later ConverterFor resets the converter, and thread exit closes it; both invoke this
  // callback with the old context pointer, so the reason has to be tested before the context is
  // touched.
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: the context may be gone
  const auto* ctx = static_cast<const TToUContext*>(context);
  if (ctx->failOnInvalid) return;  // the error stays and ends the conversion
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &ctx->substitute, 1, 0, err);
}

// The view refers to a string in WideCharToMultiByte, which must stay unchanged while the
// conversion runs. The callback reports back through used.
struct TFromUContext {
  bool failOnInvalid;
  std::string_view substitute;  // written once per UTF-16 unit
  bool used;
};

void U_CALLCONV FromUCallback(const void* context, UConverterFromUnicodeArgs* args, const UChar*,
                              int32_t length, UChar32, UConverterCallbackReason reason,
                              UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;
  // Casting const away is allowed because the context object itself is not const; only ICU's
  // callback signature makes it so.
  auto* ctx = static_cast<TFromUContext*>(const_cast<void*>(context));
  if (ctx->failOnInvalid) return;
  *err = U_ZERO_ERROR;
  for (int32_t i = 0; i < length && U_SUCCESS(*err); ++i)
    ucnv_cbFromUWriteBytes(args, ctx->substitute.data(),
                           static_cast<int32_t>(ctx->substitute.size()), 0, err);
  ctx->used = true;
}

// Decodes src completely; false when the converter reports an error.
bool Decode(UConverter* conv, std::string_view src, std::u16string& out) {
  out.resize(src.size() + 16);
  const char* s = src.data();
  const char* sEnd = s + src.size();
  size_t used = 0;
  for (;;) {
    // The write position is rebuilt from used on each pass, because growing the string may move
    // its storage.
    char16_t* t = out.data() + used;
    UErrorCode status = U_ZERO_ERROR;
    // Passing true for flush says that no more input follows, so a character cut off at the end of
    // src is reported instead of being held back for a next call.
    ucnv_toUnicode(conv, &t, out.data() + out.size(), &s, sEnd, nullptr, true, &status);
    used = static_cast<size_t>(t - out.data());
    // A full buffer is no failure: ICU has advanced s and keeps its pending output, so the loop
    // doubles the space and continues where it stopped.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(out.size() * 2);
      continue;
    }
    if (U_FAILURE(status)) return false;
    break;
  }
  out.resize(used);
  return true;
}

bool Encode(UConverter* conv, std::u16string_view src, std::string& out) {
  // Two bytes per unit is a first guess, not a bound. With 100 units that take three bytes each in
  // UTF-8, the buffer starts at 216 bytes, fills, grows to 432, takes the other 84 bytes and is
  // cut to 300.
  out.resize(src.size() * 2 + 16);
  const char16_t* s = src.data();
  const char16_t* sEnd = s + src.size();
  size_t used = 0;
  for (;;) {
    char* t = out.data() + used;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_fromUnicode(conv, &t, out.data() + out.size(), &s, sEnd, nullptr, true, &status);
    used = static_cast<size_t>(t - out.data());
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(out.size() * 2);
      continue;
    }
    if (U_FAILURE(status)) return false;
    break;
  }
  out.resize(used);
  return true;
}

std::u16string Normalize(const icu::Normalizer2* n, std::u16string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // With false as its first argument this constructor refers to the caller's characters without
  // copying them; text has to stay alive until normalize returns.
  icu::UnicodeString in(false, text.data(), static_cast<int32_t>(text.size()));
  icu::UnicodeString out = n->normalize(in, status);
  // A failed normalization hands the text back unchanged instead of failing the conversion.
  if (U_FAILURE(status)) return std::u16string(text);
  return std::u16string(out.getBuffer(), static_cast<size_t>(out.length()));
}

template <class T>
int Deliver(const std::basic_string<T>& result, std::span<T> dst) {
  if (result.size() > static_cast<size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // An empty destination is a request for the length: nothing is copied and no error is set.
  if (dst.empty()) return static_cast<int>(result.size());
  // A short buffer still receives what fits. A result of 5 characters for a buffer of 3 copies the
  // first 3, sets ERROR_INSUFFICIENT_BUFFER and returns 0, so a caller must not take the buffer's
  // content as a sign of success.
  if (dst.size() < result.size()) {
    std::copy_n(result.begin(), dst.size(), dst.begin());
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(result.begin(), result.end(), dst.begin());
  return static_cast<int>(result.size());
}

[[noreturn]] void RaiseLastError() {
  // The code is fetched before the message is built, and both go into the exception.
  const uint32_t code = GetLastError();
  throw rtl::EOSError(SysErrorMessage(code), code);
}

}  // namespace

// ---- Settings ------------------------------------------------------------------------------

uint32_t GetACP() {
  return ansiCodePage.load(std::memory_order_relaxed);
}

bool SetAnsiCodePage(uint32_t codePage) {
  // The page is tested without resolving it, so pseudo pages such as CP_ACP are refused; otherwise
  // the setting could refer to itself. UTF-7 has a row but is excluded here. A refused page leaves
  // the old setting in place.
  if (!IsValidCodePage(codePage) || codePage == CP_UTF7) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  ansiCodePage.store(codePage, std::memory_order_relaxed);
  return true;
}

uint32_t GetOEMCP() {
  return oemCodePage.load(std::memory_order_relaxed);
}

bool SetOemCodePage(uint32_t codePage) {
  if (!IsValidCodePage(codePage) || codePage == CP_UTF7) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  oemCodePage.store(codePage, std::memory_order_relaxed);
  return true;
}

// Runs only one step, which is enough because the two setters store nothing but real pages.
// CP_THREAD_ACP has no value of its own and follows the process-wide ANSI page. Other numbers pass
// through unchecked, and FindPage then decides whether they exist.
uint32_t ResolveCodePage(uint32_t codePage) {
  switch (codePage) {
    case CP_ACP:
    case CP_THREAD_ACP:
      return GetACP();
    case CP_OEMCP:
      return GetOEMCP();
    case CP_MACCP:
      return 10000;
    default:
      return codePage;
  }
}

// ---- Information ---------------------------------------------------------------------------

bool IsValidCodePage(uint32_t codePage) {
  return FindPage(codePage) != nullptr;
}

bool GetCPInfo(uint32_t codePage, CPINFO& info) {
  const TCodePageDef* def = FindPage(ResolveCodePage(codePage));
  if (!def) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  info = CPINFO{};
  info.MaxCharSize = def->maxCharSize;
  info.DefaultChar[0] = '?';
  // Pages with longer characters, such as GB18030 and UTF-8, report no lead bytes. If the starters
  // cannot be obtained for a double-byte page, its list stays zero and the call still succeeds.
  if (def->maxCharSize == 2) {
    UConverter* conv = ConverterFor(*def);
    UBool starters[256] = {};
    UErrorCode status = U_ZERO_ERROR;
    if (conv) ucnv_getStarters(conv, starters, &status);
    if (conv && U_SUCCESS(status)) {
      // Ranges of lead bytes, at most five so that a (0, 0) pair always ends the list.
      size_t n = 0;
      // Collects runs of consecutive starters as inclusive pairs. Starters 0x81 to 0x9F and 0xE0
      // to 0xFC are stored as 81 9F E0 FC, followed by the zeros that end the list.
      for (int b = 0; b < 256 && n + 2 < MAX_LEADBYTES;) {
        if (!starters[b]) {
          ++b;
          continue;
        }
        int e = b;
        while (e + 1 < 256 && starters[e + 1]) ++e;
        info.LeadByte[n++] = static_cast<uint8_t>(b);
        info.LeadByte[n++] = static_cast<uint8_t>(e);
        b = e + 1;
      }
    }
  }
  return true;
}

bool GetCPInfoEx(uint32_t codePage, uint32_t flags, CPINFOEX& info) {
  if (flags != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return false;
  }
  CPINFO base;
  if (!GetCPInfo(codePage, base)) return false;
  // The row exists, since GetCPInfo has just succeeded; its number is reported below, so a caller
  // passing CP_ACP learns the real page.
  const TCodePageDef* def = FindPage(ResolveCodePage(codePage));
  info = CPINFOEX{};
  static_cast<CPINFO&>(info) = base;
  info.UnicodeDefaultChar = def->unicodeDefault;
  info.CodePage = def->codePage;
  std::string number = std::to_string(def->codePage);
  // Pads the number to six characters with at least one space, so the descriptions line up: 437
  // gets three spaces and 65001 gets one.
  number.resize(std::max<size_t>(number.size() + 1, 6), ' ');
  info.CodePageName = number + def->description;
  return true;
}

std::vector<uint32_t> EnumSystemCodePages(uint32_t flags) {
  std::vector<uint32_t> pages;
  // At least one of the two flags is required and no other bit is accepted. Both select the same
  // list, and an invalid combination returns an empty one with the last error set.
  if ((flags & (CP_INSTALLED | CP_SUPPORTED)) == 0 || (flags & ~(CP_INSTALLED | CP_SUPPORTED))) {
    SetLastError(ERROR_INVALID_FLAGS);
    return pages;
  }
  for (const TCodePageDef& d : kPages)
    if (FindPage(d.codePage)) pages.push_back(d.codePage);
  return pages;
}

// ---- Conversions ---------------------------------------------------------------------------

int MultiByteToWideChar(uint32_t codePage, uint32_t flags, std::string_view src,
                        std::span<char16_t> dst) {
  const TCodePageDef* def = FindPage(ResolveCodePage(codePage));
  // Empty input is an error here, not an empty result, so that a return of 0 can stand for
  // failure. The size limit keeps the later casts to 32-bit lengths in range.
  if (!def || src.empty() || src.size() > static_cast<size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const uint32_t known = MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
  // UTF-7 takes no flags at all, UTF-8 and GB18030 only the strict one, and the other pages the
  // full set. Asking for precomposed and composite output together is refused everywhere.
  const uint32_t allowed = def->codePage == CP_UTF7   ? 0
                           : IsAllOrNothingPage(*def) ? MB_ERR_INVALID_CHARS
                                                      : known;
  if ((flags & ~allowed) || ((flags & MB_PRECOMPOSED) && (flags & MB_COMPOSITE))) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  UConverter* conv = ConverterFor(*def);
  if (!conv) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  TToUContext ctx{(flags & MB_ERR_INVALID_CHARS) != 0, def->unicodeDefault};
  UErrorCode status = U_ZERO_ERROR;
  // Set on each call because the cached converter may still hold the callback context of an
  // earlier one.
  ucnv_setToUCallBack(conv, ToUCallback, &ctx, nullptr, nullptr, &status);
  std::u16string result;
  const bool ok = U_SUCCESS(status) && Decode(conv, src, result);
  // Resetting while ctx is still alive also clears the state of a conversion that stopped in the
  // middle.
  ucnv_reset(conv);
  if (!ok) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // Decomposing comes before delivery, so the reported length includes the added marks: byte 0xE9
  // in page 1252 decodes to U+00E9, which becomes U+0065 U+0301 and counts as 2.
  if (flags & MB_COMPOSITE) {
    status = U_ZERO_ERROR;
    result = Normalize(icu::Normalizer2::getNFDInstance(status), result);
  }
  return Deliver(result, dst);
}

int WideCharToMultiByte(uint32_t codePage, uint32_t flags, std::u16string_view src,
                        std::span<char> dst, const char* defaultChar, bool* usedDefaultChar) {
  const TCodePageDef* def = FindPage(ResolveCodePage(codePage));
  if (!def || src.empty() || src.size() > static_cast<size_t>(INT_MAX) ||
      (IsUnicodePage(def->codePage) && (defaultChar || usedDefaultChar))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const uint32_t composite = WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR;
  // The same three groups as for decoding. The composite and best-fit flags are left to the pages
  // that cannot hold every character.
  const uint32_t allowed = def->codePage == CP_UTF7   ? 0
                           : IsAllOrNothingPage(*def) ? WC_ERR_INVALID_CHARS
                                                      : composite | WC_NO_BEST_FIT_CHARS;
  if (flags & ~allowed) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  UConverter* conv = ConverterFor(*def);
  if (!conv) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }

  // The replacement: the caller's default character (two bytes when its first is a lead
  // byte of a double-byte page), else "?"; U+FFFD in UTF-8 for lone surrogates.
  std::string substitute = "?";
  if (def->codePage == CP_UTF8) {
    substitute = "\xEF\xBF\xBD";
  } else if (defaultChar) {
    substitute.assign(1, defaultChar[0]);
    // The second byte is read only for double-byte pages, so with other pages the caller may point
    // to a single character.
    if (def->maxCharSize == 2 && defaultChar[1] != '\0') {
      CPINFO info;
      // This fetches and resets the same cached converter that conv points to, so it has to come
      // before the callbacks are set and the conversion starts.
      GetCPInfo(def->codePage, info);
      const auto lead = static_cast<uint8_t>(defaultChar[0]);
      // Walks the inclusive pairs up to the closing zero. If the first byte lies in none of them,
      // the substitute stays one byte long and the second is ignored.
      for (size_t i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i] != 0; i += 2)
        if (lead >= info.LeadByte[i] && lead <= info.LeadByte[i + 1]) {
          substitute.push_back(defaultChar[1]);
          break;
        }
    }
  }

  // Declared outside the block because src may be redirected to it and is read until Encode has
  // finished.
  std::u16string prepared;
  if (flags & WC_COMPOSITECHECK) {
    UErrorCode nstatus = U_ZERO_ERROR;
    // Composing first lets a letter and its mark share one byte: U+0065 U+0301 becomes U+00E9,
    // which page 1252 stores as 0xE9.
    prepared = Normalize(icu::Normalizer2::getNFCInstance(nstatus), src);
    // If both flags are given, replacing wins over dropping. With neither, the remaining marks go
    // to the converter like other characters.
    if (flags & (WC_DISCARDNS | WC_DEFAULTCHAR)) {
      // Marks left over after composing are dropped or replaced, not converted apart.
      // U+FFFF is a noncharacter that no page maps: the substitute replaces it below.
      std::u16string kept;
      for (char16_t c : prepared) {
        if (u_charType(c) != U_NON_SPACING_MARK)
          kept.push_back(c);
        else if (flags & WC_DEFAULTCHAR)
          kept.push_back(u'\uFFFF');
      }
      prepared = std::move(kept);
    }
    src = prepared;
  }

  TFromUContext ctx{(flags & WC_ERR_INVALID_CHARS) != 0, substitute, false};
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setFromUCallBack(conv, FromUCallback, &ctx, nullptr, nullptr, &status);
  // Fallback mappings are ICU's counterpart of best fit. The setting stays with the cached
  // converter, so it is written in both directions on each call.
  ucnv_setFallback(conv, (flags & WC_NO_BEST_FIT_CHARS) == 0);
  std::string result;
  const bool ok = U_SUCCESS(status) && Encode(conv, src, result);
  ucnv_reset(conv);
  if (!ok) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // Written once encoding has succeeded, also when only the length was asked for or the buffer
  // then proves too small; on earlier failures the caller's variable is left alone.
  if (usedDefaultChar) *usedDefaultChar = ctx.used;
  return Deliver(result, dst);
}

// Converts twice, first to measure and then to fill a string of exactly that length. Empty text
// returns early because the conversion would reject it. With no flags set, undecodable bytes
// become the page's default character and raise nothing.
std::u16string ToWide(std::string_view text, uint32_t codePage) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(codePage, 0, text, {});
  if (n == 0) RaiseLastError();
  std::u16string result(static_cast<size_t>(n), u'\0');
  if (MultiByteToWideChar(codePage, 0, text, result) != n) RaiseLastError();
  return result;
}

// Works like ToWide in the other direction, and may lose text: with no flags, a character the page
// lacks is written as a best fit or as the substitute.
std::string FromWide(std::u16string_view text, uint32_t codePage) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(codePage, 0, text, {});
  if (n == 0) RaiseLastError();
  std::string result(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(codePage, 0, text, result) != n) RaiseLastError();
  return result;
}

// ---- Start-up ----------------------------------------------------------------------------

namespace {
// The hooks pass CP_ACP and not a fixed number, so the page is resolved at each call and a later
// SetAnsiCodePage takes effect without installing them again.
std::u16string AnsiToWideHook(std::string_view text) {
  return ToWide(text, CP_ACP);
}
std::string WideToAnsiHook(std::u16string_view text) {
  return FromWide(text, CP_ACP);
}
}  // namespace

void CodePages_Initialize() {
  rtl::SetAnsiTextConverters({&AnsiToWideHook, &WideToAnsiHook});
}

// Replaces the hooks with an empty set, so the runtime library no longer holds pointers to the two
// functions above.
void CodePages_Finalize() {
  rtl::SetAnsiTextConverters({});
}

}  // namespace os
