#include "engine/foundation/krllWideStringConv.h"

#include <span>

#include "engine/foundation/krllUtils.h"
#include "platform/os/CodePages.h"
#include "platform/os/Collation.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krllWideStringConv";

uint32_t EffectiveCodePage(uint32_t codePage) {
  return codePage == 0 ? gkrDefaultCodePage() : codePage;
}

// Measures, then fills out (a container of 16-bit units) from 8-bit text.
template <class Out>
void ToWide(std::string_view src, uint32_t codePage, Out& out, std::string_view measureAction,
            std::string_view convertAction) {
  out.clear();
  if (src.empty()) return;
  codePage = EffectiveCodePage(codePage);
  const int needed = os::MultiByteToWideChar(codePage, 0, src, {});
  if (needed <= 0) krRaiseOSError(measureAction);
  out.resize(static_cast<size_t>(needed));
  const int converted =
      os::MultiByteToWideChar(codePage, 0, src, std::span<char16_t>(out.data(), out.size()));
  if (converted <= 0) {
    out.clear();
    krRaiseOSError(convertAction);
  }
  RTL_ASSERT(kUnit, converted == needed);
}

// Measures, then fills out (a container of bytes) from UTF-16 units.
template <class Out>
void FromWide(std::u16string_view src, uint32_t codePage, Out& out, std::string_view measureAction,
              std::string_view convertAction) {
  out.clear();
  if (src.empty()) return;
  codePage = EffectiveCodePage(codePage);
  const int needed = os::WideCharToMultiByte(codePage, 0, src, {});
  if (needed <= 0) krRaiseOSError(measureAction);
  out.resize(static_cast<size_t>(needed));
  const int converted = os::WideCharToMultiByte(
      codePage, 0, src, std::span<char>(reinterpret_cast<char*>(out.data()), out.size()));
  if (converted <= 0) {
    out.clear();
    krRaiseOSError(convertAction);
  }
  RTL_ASSERT(kUnit, converted == needed);
}

}  // namespace

// ---- Conversions -----------------------------------------------------------------------

void krStringToWideString(std::string_view text, uint32_t codePage, TkrWideString& w) {
  ToWide(text, codePage, w, "krStringToWideString/MultiByteToWideChar/1",
         "krStringToWideString/MultiByteToWideChar/2");
}

void krStringToWideString(std::string_view text, uint32_t codePage, rtl::WideString& w) {
  ToWide(text, codePage, w, "krStringToWideString/MultiByteToWideChar/1",
         "krStringToWideString/MultiByteToWideChar/2");
}

void krWideStringToString(const TkrWideString& w, uint32_t codePage, std::string& text) {
  FromWide(krWideView(w), codePage, text, "krWideStringToString/WideCharToMultiByte/1",
           "krWideStringToString/WideCharToMultiByte/2");
}

void krWideStringToString(std::u16string_view w, uint32_t codePage, std::string& text) {
  FromWide(w, codePage, text, "krWideStringToString/WideCharToMultiByte/1",
           "krWideStringToString/WideCharToMultiByte/2");
}

void krWideStringToString(const TkrWideString& w, uint32_t codePage, TkrDynByteArray& bytes) {
  FromWide(krWideView(w), codePage, bytes, "krWideStringToString/WideCharToMultiByte/1",
           "krWideStringToString/WideCharToMultiByte/2");
}

void krBytesToWideString(const void* buffer, size_t byteCount, uint32_t codePage,
                         TkrWideString& w) {
  ToWide(std::string_view(static_cast<const char*>(buffer), byteCount), codePage, w,
         "krBytesToWideString/MultiByteToWideChar/1", "krBytesToWideString/MultiByteToWideChar/2");
}

void krWideStringBufferToBytes(const char16_t* chars, size_t count, uint32_t codePage,
                               TkrDynByteArray& bytes) {
  FromWide(std::u16string_view(chars, count), codePage, bytes,
           "krWideStringBufferToBytes/WideCharToMultiByte/1",
           "krWideStringBufferToBytes/WideCharToMultiByte/2");
}

void krWideStringBufferToString(const char16_t* chars, size_t count, uint32_t codePage,
                                std::string& text) {
  FromWide(std::u16string_view(chars, count), codePage, text,
           "krWideStringBufferToString/WideCharToMultiByte/1",
           "krWideStringBufferToString/WideCharToMultiByte/2");
}

void krWideStringToDynArray(std::u16string_view text, TkrWideString& w) {
  w.assign(text.begin(), text.end());
}

void krDynArrayToWideString(const TkrWideString& w, rtl::WideString& text) {
  text.assign(w.begin(), w.end());
}

// ---- Locales and zero-terminated wide text ---------------------------------------------

uint32_t krLocaleCodePage(os::LCID locale) {
  const std::string text = os::GetLocaleStr(locale, os::LOCALE_IDEFAULTANSICODEPAGE, "");
  int32_t page = 0;
  if (!text.empty() && rtl::TryStrToInt(text, page)) return static_cast<uint32_t>(page);
  return gkrDefaultCodePage();
}

const char16_t* krWideStrScan(const char16_t* chars, char16_t c) {
  for (;; ++chars) {
    if (*chars == c) return chars;
    if (*chars == 0) return nullptr;
  }
}

const char16_t* krWideStrEnd(const char16_t* chars) {
  while (*chars != 0) ++chars;
  return chars;
}

rtl::WideString krWideQuotedStr(std::u16string_view text, char16_t quote) {
  rtl::WideString result;
  result.reserve(text.size() + 2);
  result += quote;
  for (char16_t c : text) {
    result += c;
    if (c == quote) result += quote;
  }
  result += quote;
  return result;
}

// ---- Locale string mapping -------------------------------------------------------------

void krWideLCMapStringW(const TkrWideString& text, os::LCID locale, uint32_t flags,
                        TkrWideString& result) {
  TkrWideString mapped;
  if (!text.empty()) {
    const int needed = os::LCMapStringW(locale, flags, krWideView(text), {});
    if (needed <= 0) krRaiseOSError("krWideLCMapStringW/LCMapStringW/1");
    mapped.resize(static_cast<size_t>(needed));
    const int done = os::LCMapStringW(locale, flags, krWideView(text),
                                      std::span<char16_t>(mapped.data(), mapped.size()));
    if (done <= 0) krRaiseOSError("krWideLCMapStringW/LCMapStringW/2");
    RTL_ASSERT(kUnit, done == needed);
  }
  result = std::move(mapped);  // text and result may be one variable
}

void krWideLCMapStringA(const TkrWideString& text, os::LCID locale, uint32_t flags,
                        TkrWideString& result) {
  TkrWideString mapped;
  if (!text.empty()) {
    const uint32_t codePage = krLocaleCodePage(locale);
    std::string source;
    krWideStringToString(text, codePage, source);
    std::string target;
    const int needed = os::LCMapStringA(locale, flags, source, {});
    if (needed <= 0) krRaiseOSError("krWideLCMapStringA/LCMapStringA/1");
    target.resize(static_cast<size_t>(needed));
    const int done = os::LCMapStringA(locale, flags, source, target);
    if (done <= 0) krRaiseOSError("krWideLCMapStringA/LCMapStringA/2");
    RTL_ASSERT(kUnit, done == needed);
    krStringToWideString(target, codePage, mapped);
  }
  result = std::move(mapped);
}

TkrWideLCMapString gkrWideLCMapString = &krWideLCMapStringW;

}  // namespace kr
