/*
 * Gives the field mappers their shared work on text, code pages and numbers; no function here
 * keeps state between calls. A mapper gets a target's capacity from its field, converts text
 * within that limit and learns from the status whether the target was too small or the conversion
 * failed. The cutting variant builds on that difference by retrying with shorter text. Packed
 * decimal images are turned into a 64-bit integer scaled by 10,000, with the data loss choice
 * deciding between an error and the nearest value.
 */
#include "engine/mapping/krsdFieldMapperUtils.h"

#include <span>
#include <string>

#include "engine/foundation/krllBCD.h"
#include "engine/foundation/krllUtils.h"
#include "platform/os/CodePages.h"
#include "platform/os/OsError.h"

namespace kr {

namespace {

constexpr uint32_t kSystemDefaultLocale = 2048;

}  // namespace

int32_t krTextCapacity(const TkrFieldDescriptor* field) {
  int32_t capacity = 0;
  // One place is kept for the length byte or the end mark: a NullString of 11 bytes holds 10
  // characters, and a WideString of 22 bytes holds 22 / 2 - 1 = 10. A length of 0 would give -1,
  // which the return raises to 0.
  switch (field->fdType()) {
    case krtShortString:
    case krtNullString:
      capacity = field->fdLength() - 1;
      break;
    case krtWideString:
      capacity = field->fdLength() / 2 - 1;
      break;
    default:
      break;
  }
  return capacity > 0 ? capacity : 0;
}

uint16_t krFieldCodePage(const TkrFieldDescriptor* field) {
  return field->GetStorageCodePage();
}

const rtl::TFormatSettings& krFieldFormatSettings(const TkrFieldDescriptor* field) {
  const TkrLocaleDescriptor* locale = field->GetLocaleDescriptor();
  return krFormatSettings(locale ? static_cast<uint32_t>(locale->Locale()) : kSystemDefaultLocale);
}

bool krIsMultiByteCodePage(uint16_t codePage) {
  if (codePage == 0) return false;
  os::CPINFO info;
  if (!os::GetCPInfo(codePage, info)) krRaiseMapperOSError("GetCPInfo");
  return info.MaxCharSize > 1;
}

size_t krWideStringLength(const void* source, size_t maxChars) {
  const auto* p = static_cast<const uint8_t*>(source);
  // A unit ends the text only when both of its bytes are zero, since an ASCII character has a zero
  // high byte. Reading byte by byte avoids any need for alignment.
  size_t n = 0;
  while (n < maxChars && (p[2 * n] | p[2 * n + 1]) != 0) ++n;
  return n;
}

void krWriteAnsiText(TkrFieldType t, void* target, const char* chars, size_t n) {
  switch (t) {
    case krtShortString:
      krWriteShortString(target, chars, n);
      return;
    case krtNullString:
      krWriteNullString(target, chars, n);
      return;
    case krtWideString:
      break;
    default:
      RTL_ASSERT("krsdFieldMapperUtils", false);
  }
  bool ascii = true;
  for (size_t i = 0; i < n; ++i)
    if (static_cast<uint8_t>(chars[i]) >= 0x80) ascii = false;
  auto* p = static_cast<uint8_t*>(target);
  // Pure ASCII needs no code-page call: each byte becomes the low byte of a unit with a zero high
  // byte, low byte first.
  if (ascii) {
    for (size_t i = 0; i < n; ++i) {
      p[2 * i] = static_cast<uint8_t>(chars[i]);
      p[2 * i + 1] = 0;
    }
    p[2 * n] = p[2 * n + 1] = 0;
    return;
  }
  // Texts of numbers, dates and GUIDs are short; a separator or a name of the locale may
  // lie outside ASCII. Each byte gives at most one unit, so the text still fits.
  char16_t units[256];
  std::u16string longer;
  char16_t* buffer = units;
  // The stack buffer covers up to 256 units; longer text moves to the string, which must stay
  // alive until the write below.
  if (n > std::size(units)) {
    longer.resize(n);
    buffer = longer.data();
  }
  size_t count = 0;
  if (krConvertToWide(0, std::string_view(chars, n), buffer, n, count) != TkrConvertStatus::Ok)
    krRaiseMapperOSError("krWriteAnsiText/MultiByteToWideChar");
  krWriteWideString(target, buffer, count);
}

TkrConvertStatus krConvertToWide(uint32_t codePage, std::string_view text, char16_t* target,
                                 size_t capacity, size_t& count) {
  count = 0;
  if (text.empty()) return TkrConvertStatus::Ok;
  // With an empty target the system call returns the size needed instead of writing. Without this
  // branch that positive result would be taken for units written.
  if (capacity == 0) {
    // An empty target measures; any unit needed is one too many.
    const int need = os::MultiByteToWideChar(codePage, 0, text, {});
    if (need > 0) return TkrConvertStatus::TooSmall;
    return TkrConvertStatus::Failed;
  }
  const int written =
      os::MultiByteToWideChar(codePage, 0, text, std::span<char16_t>(target, capacity));
  if (written > 0) {
    count = static_cast<size_t>(written);
    return TkrConvertStatus::Ok;
  }
  // The last error must be read directly after the failed call, before another system call can
  // replace it.
  return os::GetLastError() == os::ERROR_INSUFFICIENT_BUFFER ? TkrConvertStatus::TooSmall
                                                             : TkrConvertStatus::Failed;
}

TkrConvertStatus krConvertToAnsi(uint32_t codePage, std::u16string_view text, char* target,
                                 size_t capacity, size_t& count) {
  count = 0;
  if (text.empty()) return TkrConvertStatus::Ok;
  // Measured separately for the same reason as in krConvertToWide: a positive result is a size
  // needed, not bytes written.
  if (capacity == 0) {
    const int need = os::WideCharToMultiByte(codePage, 0, text, {});
    if (need > 0) return TkrConvertStatus::TooSmall;
    return TkrConvertStatus::Failed;
  }
  const int written = os::WideCharToMultiByte(codePage, 0, text, std::span<char>(target, capacity));
  if (written > 0) {
    count = static_cast<size_t>(written);
    return TkrConvertStatus::Ok;
  }
  return os::GetLastError() == os::ERROR_INSUFFICIENT_BUFFER ? TkrConvertStatus::TooSmall
                                                             : TkrConvertStatus::Failed;
}

size_t krConvertToAnsiCut(uint32_t codePage, std::u16string_view text, char* target,
                          size_t capacity, std::string_view action) {
  size_t k = text.size();
  // Each round converts the first k units afresh, since the byte length of a character depends on
  // the code page. Three characters of two bytes each with a capacity of 5 need 6 bytes, so k
  // drops from 3 to 2 and 4 bytes are returned.
  for (;;) {
    size_t count = 0;
    switch (krConvertToAnsi(codePage, text.substr(0, k), target, capacity, count)) {
      case TkrConvertStatus::Ok:
        return count;
      case TkrConvertStatus::Failed:
        krRaiseMapperOSError(action);
      case TkrConvertStatus::TooSmall:
        // Stopping at one unit also ends the loop for a capacity of 0, where each non-empty text
        // is too small.
        if (k <= 1) return 0;
        --k;
        break;
    }
  }
}

void krRaiseMapperOSError(std::string_view action) {
  krRaiseOSError(action);
}

size_t krUIntToText(uint64_t v, char* buffer) {
  // 20 digits are enough for the largest 64-bit value, 18446744073709551615. They are produced
  // last digit first and reversed into the buffer; no end mark is written.
  char digits[20];
  size_t n = 0;
  // The body runs at least once, so 0 gives "0" and not an empty text.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) buffer[i] = digits[n - 1 - i];
  return n;
}

size_t krIntToText(int64_t v, char* buffer) {
  if (v >= 0) return krUIntToText(static_cast<uint64_t>(v), buffer);
  buffer[0] = '-';
  // Negating in unsigned arithmetic keeps the lowest value valid: -9223372036854775808 has no
  // positive int64_t counterpart, but its magnitude fits uint64_t.
  return 1 + krUIntToText(0 - static_cast<uint64_t>(v), buffer + 1);
}

int64_t krBcdFieldLimit(int32_t precision, int32_t scale) {
  // (10^precision - 1) x 10^(4 - scale): every digit a 9, in the currency form.
  if (precision < 1) return 0;
  if (scale < 0) scale = 0;
  if (scale > 4) scale = 4;
  // Precision 5 and scale 2 give 99999, then two more factors of 10 make 9999900, which stands for
  // 999.99. The 128-bit type holds the largest product, about 10^28, because the digit loop stops
  // at 24; results beyond 64 bits saturate.
  unsigned __int128 limit = 1;
  for (int32_t i = 0; i < precision && i < 24; ++i) limit *= 10;
  limit -= 1;
  for (int32_t i = scale; i < 4; ++i) limit *= 10;
  return limit > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX
                                                           : static_cast<int64_t>(limit);
}

int32_t krStoreBcdImage(const uint8_t* image, int32_t units, int32_t decimals, uint8_t lostDigits,
                        bool negative, bool bestFit, void* target) {
  if (lostDigits != 0 && !bestFit) return krErrInvalidFieldTransformation;
  // The image has lost leading digits and can't be used, so the limit replaces it: units 5,
  // decimals 2 and a negative sign store -9999900. Lost fraction digits alone go on to the normal
  // conversion.
  if (lostDigits & krBcdLostInteger) {
    const int64_t limit = krBcdFieldLimit(units, decimals);
    rtl::PutValue<int64_t>(target, negative ? -limit : limit);
    return 0;
  }
  rtl::Currency value;
  if (!krBcdToCurrency(krBcdFromImage(image, static_cast<size_t>(krBcdFieldSize(units))), value)) {
    // Beyond the currency form itself: 16 integer digits of a 64-bit source.
    if (!bestFit) return krErrInvalidFieldTransformation;
    // Uses -INT64_MAX, not INT64_MIN, so the bounds are symmetric, as with the negated limit
    // above.
    value.value = negative ? -INT64_MAX : INT64_MAX;
  }
  rtl::PutValue<int64_t>(target, value.value);
  return 0;
}

}  // namespace kr
