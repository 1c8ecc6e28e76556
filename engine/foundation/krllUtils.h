// Small routines shared by the whole engine: three-way comparisons, bit sets, the string
// hash, name and identifier checks, raising OS errors, atomic handle closing, and the
// installed locales, code pages and per-locale format settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/krllExceptions.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Types.h"

namespace kr {

// Three-way comparison result: -1, 0 or 1.
using TkrCompareResult = int8_t;

template <class T>
constexpr TkrCompareResult krCompareValues(T a, T b) {
  return a > b ? 1 : (a == b ? 0 : -1);
}

inline TkrCompareResult krCompareByte(uint8_t a, uint8_t b) {
  return krCompareValues(a, b);
}
inline TkrCompareResult krCompareWord(uint16_t a, uint16_t b) {
  return krCompareValues(a, b);
}
inline TkrCompareResult krCompareDWord(uint32_t a, uint32_t b) {
  return krCompareValues(a, b);
}
inline TkrCompareResult krCompareShortInt(int8_t a, int8_t b) {
  return krCompareValues(a, b);
}
inline TkrCompareResult krCompareSmallInt(int16_t a, int16_t b) {
  return krCompareValues(a, b);
}
inline TkrCompareResult krCompareInteger(int32_t a, int32_t b) {
  return krCompareValues(a, b);
}
inline TkrCompareResult krCompareInt64(int64_t a, int64_t b) {
  return krCompareValues(a, b);
}
inline TkrCompareResult krCompareInt64Ref(const int64_t& a, const int64_t& b) {
  return krCompareValues(a, b);
}
// Addresses compared as unsigned values.
inline TkrCompareResult krComparePointers(const void* a, const void* b) {
  return krCompareValues(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
}
// Floating-point values in a total order: NaN sorts after every number and equals NaN, so
// sorts and searches over these comparisons stay consistent.
TkrCompareResult krCompareSingle(float a, float b);
TkrCompareResult krCompareDouble(double a, double b);
// Memory blocks, bytes unsigned; 0 for length 0.
TkrCompareResult krCompareBytes(const void* a, const void* b, size_t length);
// Length-prefixed 8-bit strings, both cut to maxLength.
TkrCompareResult krCompareShortStrings(const uint8_t* a, const uint8_t* b, uint8_t maxLength);
TkrCompareResult krCompareShortStringsNoCase(const uint8_t* a, const uint8_t* b, uint8_t maxLength);
// The default locale's comparison without flags.
TkrCompareResult krCompareStringsLocale(std::string_view a, std::string_view b);
bool krSameByteArrays(const rtl::TBytes& a, const rtl::TBytes& b);
// 0 when part occurs in text, -1 when not.
int krContainsText(std::string_view text, std::string_view part);

inline uint16_t krMaxWord(uint16_t a, uint16_t b) {
  return a > b ? a : b;
}
inline uint32_t krMinDWord(uint32_t a, uint32_t b) {
  return a < b ? a : b;
}
inline uint32_t krMaxDWord(uint32_t a, uint32_t b) {
  return a > b ? a : b;
}
inline int32_t krMinInt(int32_t a, int32_t b) {
  return a < b ? a : b;
}
inline int32_t krMaxInt(int32_t a, int32_t b) {
  return a > b ? a : b;
}
inline int64_t krMinInt64(int64_t a, int64_t b) {
  return a < b ? a : b;
}
inline int64_t krMaxInt64(int64_t a, int64_t b) {
  return a > b ? a : b;
}

// ---- Bit sets: bit N is bit (N mod 32) of word (N div 32) -------------------------------

void krBitsClearAll(uint32_t* bits, int32_t count);
void krBitsSetAll(uint32_t* bits, int32_t count);
inline void krBitClear(uint32_t* bits, int32_t n) {
  bits[n >> 5] &= ~(1u << (n & 31));
}
inline void krBitSet(uint32_t* bits, int32_t n) {
  bits[n >> 5] |= 1u << (n & 31);
}
inline bool krBitTest(const uint32_t* bits, int32_t n) {
  return (bits[n >> 5] >> (n & 31)) & 1u;
}
// The lowest clear bit below count, -1 when there is none.
int32_t krBitsFirstClear(const uint32_t* bits, int32_t count);
void krBitsOr(uint32_t* target, const uint32_t* source, int32_t count);

// ---- Text and memory -----------------------------------------------------------------

// Splits at the first character of text that is in set.
void krSplitAtCharSet(std::string_view text, std::string_view set, std::string& before,
                      std::string& after);
void krAnsiToWideChars(const char* source, char16_t* target, size_t count);
void krSwapWordBytes(uint16_t* words, size_t count);
// The ELF hash of the bytes.
uint32_t krStringHash(const void* buffer, size_t length);
// The hash of bytes that follow others whose hash is h: krStringHash of the whole.
uint32_t krStringHashOn(uint32_t h, const void* buffer, size_t length);

struct TkrTimeStamp {
  int32_t Time;  // milliseconds since midnight
  int32_t Date;  // days since 0001-01-01 plus one
};
void krMakeTimeStamp(int32_t date, int32_t time, TkrTimeStamp& stamp);

// ---- Names ---------------------------------------------------------------------------

constexpr int krMaxIdentifierLength = 128;
bool krIsIdentifierChar(char c);
bool krIsPlainName(std::string_view name);
bool krIsValidFileName(std::string_view name);
// 0 for a valid identifier; otherwise stores code and message in the thread pair and
// returns code.
int32_t krValidateIdentifier(std::string_view name, int32_t code, bool allowEmpty,
                             bool allowReserved);
std::string krSanitizeIdentifier(std::string_view text);

// ---- Operating-system errors -----------------------------------------------------------

// Raises for the thread's last OS error when the call did not succeed.
void krWin32Check(bool succeeded, std::string_view action, int32_t code = 0);
[[noreturn]] void krRaiseOSError(std::string_view action, int32_t code = 0);
[[noreturn]] void krRaiseLastOSError();
bool krCheckOS(bool result, std::string_view action);
// Resource texts are plain strings here: the resource forms are the same routines.
[[noreturn]] inline void krRaiseOSErrorRes(std::string_view resource, int32_t code = 0) {
  krRaiseOSError(resource, code);
}
inline bool krCheckOSRes(bool result, std::string_view resource) {
  return krCheckOS(result, resource);
}

// ---- Handles: swapped atomically so that two threads never close one handle twice -----

// Handles of the operating-system layer (os::HANDLE).
using TkrHandle = intptr_t;
constexpr TkrHandle krInvalidHandle = -1;
void krCloseHandleAtomic(std::atomic<TkrHandle>& handle);
void krCloseFileHandleAtomic(std::atomic<TkrHandle>& handle);
// handle := 0; signals the old event, then closes it (unless it was 0 or -1).
void krSetEventAndCloseAtomic(std::atomic<TkrHandle>& handle);

// ---- Locales, code pages and format settings ------------------------------------------

struct TkrLocaleNameMapping {
  uint32_t LocaleId;
  const char* Name;
};
// The fixed table of locale display names.
const TkrLocaleNameMapping* krLocaleNameTable(size_t& count);

// Sorted display name -> id lists, built once on first use.
const rtl::TStringList& krLocaleList();
const rtl::TStringList& krCodePageList();
bool krIsValidLocale(uint32_t id);
bool krIsValidCodePage(uint32_t page);
int64_t krLocaleByName(std::string_view name);
int64_t krCodePageByName(std::string_view name);
std::u16string krLocaleName(uint32_t id);
std::u16string krCodePageName(uint32_t page);
// The cached settings of a locale; valid for the life of the process.
const rtl::TFormatSettings& krFormatSettings(uint32_t localeId);

// ---- Logins ----------------------------------------------------------------------------

// Asked by a session that has no login handler of its own when a login fails: may change
// the user name and the password and answers whether to try again. Null unless the program
// installs one (this program installs none).
using TkrLoginPromptHook = bool (*)(std::string& userName, std::string& password);
extern std::atomic<TkrLoginPromptHook> krLoginPromptHook;

// The code page that conversions use for code page 0.
uint32_t gkrDefaultCodePage();
// Put in front of the names of the engine's named kernel objects.
const std::string& gkrKernelObjectPrefix();

void krllUtils_Initialize();
void krllUtils_Finalize();

}  // namespace kr
