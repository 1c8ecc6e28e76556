#include "engine/foundation/krllUtils.h"

#include <unistd.h>

#include <cmath>
#include <cstring>

#include "platform/os/OsError.h"

namespace kr {

namespace {

template <class F>
TkrCompareResult CompareFloat(F a, F b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a > b ? 1 : (a == b ? 0 : -1);
}

uint8_t UpAscii(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c; }

template <bool NoCase>
TkrCompareResult CompareShort(const uint8_t* a, const uint8_t* b, uint8_t maxLength) {
  const uint8_t la = a[0] < maxLength ? a[0] : maxLength;
  const uint8_t lb = b[0] < maxLength ? b[0] : maxLength;
  const uint8_t common = la < lb ? la : lb;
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
    case '"': case '*': case '.': case '/': case ':': case '<': case '>': case '?':
    case '\\': case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

TkrCompareResult krCompareSingle(float a, float b) { return CompareFloat(a, b); }
TkrCompareResult krCompareDouble(double a, double b) { return CompareFloat(a, b); }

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

bool krSameByteArrays(const rtl::TBytes& a, const rtl::TBytes& b) { return a == b; }

int krContainsText(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos ? 0 : -1;
}

// ---- Bit sets ---------------------------------------------------------------------------

void krBitsClearAll(uint32_t* bits, int32_t count) {
  if (count > 0) std::memset(bits, 0, (static_cast<size_t>(count) + 7) / 8);
}

void krBitsSetAll(uint32_t* bits, int32_t count) {
  if (count > 0) std::memset(bits, 0xFF, (static_cast<size_t>(count) + 7) / 8);
}

int32_t krBitsFirstClear(const uint32_t* bits, int32_t count) {
  if (count <= 0) return -1;
  const int32_t words = (count + 31) / 32;
  for (int32_t w = 0; w < words; ++w) {
    const uint32_t v = bits[w];
    if (v == 0xFFFFFFFFu) continue;
    const int32_t n = w * 32 + __builtin_ctz(~v);
    return n < count ? n : -1;
  }
  return -1;
}

void krBitsOr(uint32_t* target, const uint32_t* source, int32_t count) {
  if (count <= 0) return;
  const size_t bytes = (static_cast<size_t>(count) + 7) / 8;
  const size_t words = (static_cast<size_t>(count) + 7) / 32;
  for (size_t i = 0; i < words; ++i) target[i] |= source[i];
  auto* t = reinterpret_cast<uint8_t*>(target + words);
  auto* s = reinterpret_cast<const uint8_t*>(source + words);
  for (size_t i = 0; i < bytes % 4; ++i) t[i] |= s[i];
}

// ---- Text and memory ----------------------------------------------------------------------

void krSplitAtCharSet(std::string_view text, std::string_view set, std::string& before,
                      std::string& after) {
  const size_t at = text.find_first_of(set);
  if (at == std::string_view::npos) {
    before = std::string(text);
    after.clear();
    return;
  }
  before = std::string(text.substr(0, at));
  after = std::string(text.substr(at + 1));
}

void krAnsiToWideChars(const char* source, char16_t* target, size_t count) {
  for (size_t i = 0; i < count; ++i) target[i] = static_cast<uint8_t>(source[i]);
}

void krSwapWordBytes(uint16_t* words, size_t count) {
  for (size_t i = 0; i < count; ++i)
    words[i] = static_cast<uint16_t>((words[i] >> 8) | (words[i] << 8));
}

uint32_t krStringHash(const void* buffer, size_t length) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  uint32_t h = 0;
  for (size_t i = 0; i < length; ++i) {
    h = (h << 4) + p[i];
    const uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

void krMakeTimeStamp(int32_t date, int32_t time, TkrTimeStamp& stamp) {
  stamp.Date = date;
  stamp.Time = time;
}

// ---- Names --------------------------------------------------------------------------------

bool krIsIdentifierChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  switch (c) {
    case ' ': case '!': case '#': case '$': case '%': case '&': case '(': case ')': case '+':
    case '-': case '.': case '@': case '[': case ']': case '^': case '_': case '{': case '}':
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

bool krIsValidFileName(std::string_view name) { return krIsPlainName(name); }

int32_t krValidateIdentifier(std::string_view name, int32_t code, bool allowEmpty,
                             bool allowReserved) {
  const std::string& p = krStandardTextPlaceholder;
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

std::string krSanitizeIdentifier(std::string_view text) {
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

void krRaiseOSError(std::string_view action, int32_t code) {
  krOSErrorException(nullptr, code, action)->Raise();
}

void krRaiseLastOSError() { krRaiseOSError("[unknown]", krErrOSError); }

bool krCheckOS(bool result, std::string_view action) {
  if (!result) krRaiseOSError(action, krErrOSError);
  return result;
}

// ---- Handles ------------------------------------------------------------------------------

namespace {
void CloseOld(TkrHandle old) {
  if (old == 0 || old == krInvalidHandle) return;
  if (::close(static_cast<int>(old)) != 0) {
    os::SetLastErrorFromErrno(errno);
    krRaiseLastOSError();
  }
}
}  // namespace

void krCloseHandleAtomic(std::atomic<TkrHandle>& handle) { CloseOld(handle.exchange(0)); }

void krCloseFileHandleAtomic(std::atomic<TkrHandle>& handle) {
  CloseOld(handle.exchange(krInvalidHandle));
}

}  // namespace kr
