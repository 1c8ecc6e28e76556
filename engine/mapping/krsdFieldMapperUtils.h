// What the field mappers share: reading and writing storage forms in record buffers (which
// keep fields at any byte offset, so every multi-byte value moves through the accessors of
// platform/rtl/ByteCoding.h), texts in their three storage forms, code-page conversions that
// tell a too-small target from a failure, and the per-field settings the mappers copy at
// creation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/foundation/krllFieldTypes.h"
#include "engine/mapping/krsdFieldMapperDescriptor.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Types.h"

namespace kr {

// ---- Field properties --------------------------------------------------------------------

// The most characters a text target holds: the storage length minus 1 for ShortString and
// NullString, the storage length div 2 minus 1 for WideString; 0 for any other type.
int32_t krTextCapacity(const TkrFieldDescriptor* field);
// True for krtShortString, krtNullString and krtWideString.
inline bool krIsTextType(TkrFieldType t) {
  return t == krtShortString || t == krtNullString || t == krtWideString;
}
// A text field whose values read as padded with blanks to its full length.
inline bool krIsFixedText(const TkrFieldDescriptor* field) {
  return field->fdDecPl() > 0;
}
// The storage code page of the field's effective locale; 0 without locale.
uint16_t krFieldCodePage(const TkrFieldDescriptor* field);
// The number format settings of the field's locale; those of the system default locale
// (2048) when it has none. Valid for the life of the process.
const rtl::TFormatSettings& krFieldFormatSettings(const TkrFieldDescriptor* field);
// True when the code page is not 0 and a character may take more than one byte in it.
// Raises the operating-system error when the system knows no such code page.
bool krIsMultiByteCodePage(uint16_t codePage);

// ---- Texts in their storage forms ------------------------------------------------------

// The text of a ShortString (length byte, then the bytes), never longer than maxChars.
inline std::string_view krShortStringText(const void* source, size_t maxChars) {
  const auto* p = static_cast<const uint8_t*>(source);
  size_t n = p[0];
  if (n > maxChars) n = maxChars;
  return std::string_view(reinterpret_cast<const char*>(p + 1), n);
}
// The text of a NullString up to its first zero byte, never longer than maxChars.
inline std::string_view krNullStringText(const void* source, size_t maxChars) {
  const char* p = static_cast<const char*>(source);
  const void* end = std::memchr(p, 0, maxChars);
  return std::string_view(p,
                          end ? static_cast<size_t>(static_cast<const char*>(end) - p) : maxChars);
}
// The number of UTF-16 units of a WideString up to its first zero unit, never more than
// maxChars. The bytes need no alignment.
size_t krWideStringLength(const void* source, size_t maxChars);

// Writes a text in a target's form; only the text and its end mark are written.
inline void krWriteShortString(void* target, const char* chars, size_t n) {
  auto* p = static_cast<uint8_t*>(target);
  p[0] = static_cast<uint8_t>(n);
  if (n) std::memcpy(p + 1, chars, n);
}
inline void krWriteNullString(void* target, const char* chars, size_t n) {
  auto* p = static_cast<char*>(target);
  if (n) std::memcpy(p, chars, n);
  p[n] = 0;
}
inline void krWriteWideString(void* target, const char16_t* chars, size_t n) {
  auto* p = static_cast<uint8_t*>(target);
  if (n) std::memcpy(p, chars, n * 2);
  p[n * 2] = 0;
  p[n * 2 + 1] = 0;
}
// 8-bit text in the process ANSI code page into a text target of type t (ShortString,
// NullString or WideString), widened for a WideString. n must fit the target.
void krWriteAnsiText(TkrFieldType t, void* target, const char* chars, size_t n);

// Drops trailing blanks.
inline size_t krTrimBlanks(const char* chars, size_t n) {
  while (n > 0 && chars[n - 1] == ' ') --n;
  return n;
}
inline size_t krTrimBlanks(const char16_t* chars, size_t n) {
  while (n > 0 && chars[n - 1] == u' ') --n;
  return n;
}

// ---- Code-page conversions ---------------------------------------------------------------

enum class TkrConvertStatus : uint8_t { Ok, TooSmall, Failed };

// 8-bit text in codePage (0: the system ANSI code page) to UTF-16 into at most capacity
// units; count receives the units written. Empty text converts to nothing without a call.
TkrConvertStatus krConvertToWide(uint32_t codePage, std::string_view text, char16_t* target,
                                 size_t capacity, size_t& count);
// UTF-16 to 8-bit text in codePage into at most capacity bytes; characters the page lacks
// become its default character.
TkrConvertStatus krConvertToAnsi(uint32_t codePage, std::u16string_view text, char* target,
                                 size_t capacity, size_t& count);
// The longest leading part of text whose 8-bit form fits capacity bytes, dropping one
// character at a time from the end while the target is too small (none left: the empty
// text). Any other failure raises the operating-system error with the action. Answers the
// bytes written.
size_t krConvertToAnsiCut(uint32_t codePage, std::u16string_view text, char* target,
                          size_t capacity, std::string_view action);

// Raises the engine's operating-system error (11047) for the thread's last OS error.
[[noreturn]] void krRaiseMapperOSError(std::string_view action);

// ---- Numbers ---------------------------------------------------------------------------

// The decimal text of v into buffer (at least 21 bytes); answers its length.
size_t krIntToText(int64_t v, char* buffer);
size_t krUIntToText(uint64_t v, char* buffer);
// Rounds to the nearest integer, an exact half to the even neighbour (no range check).
inline rtl::Extended krRoundHalfEven(rtl::Extended v) {
  return __builtin_nearbyintl(v);
}
// Saturating conversion of a value already rounded: NaN counts as below lo.
inline int64_t krClampToInt64(rtl::Extended v, int64_t lo, int64_t hi) {
  if (!(v >= static_cast<rtl::Extended>(lo))) return lo;
  if (v >= static_cast<rtl::Extended>(hi)) return hi;
  return static_cast<int64_t>(v);
}

// The largest scaled krtBCD value (value x 10,000) a field of the precision and scale holds.
int64_t krBcdFieldLimit(int32_t precision, int32_t scale);

// Stores the image of a krtBCD field (built for units and decimals with the lost-digit
// flags) in its currency form at target. Under the check routine any lost digit gives
// 10002; under best fit dropped fraction digits are accepted and a value whose integer
// digits do not fit is brought to the nearest value the precision and scale hold (negative
// marks the sign). Answers 0 or 10002.
int32_t krStoreBcdImage(const uint8_t* image, int32_t units, int32_t decimals, uint8_t lostDigits,
                        bool negative, bool bestFit, void* target);

}  // namespace kr
