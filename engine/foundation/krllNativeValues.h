// Field values between their native bytes in a record and variants.
//
// Native forms: Boolean one byte (0 = False); Char one byte; WideChar one UTF-16 unit; the
// integer types little-endian of their width; AutoInc and RecRev unsigned 32-bit; Single,
// Double, Extended the 4-, 8- and 10-byte floating formats; Currency and BCD a 64-bit integer
// with four implied decimals; Date a 32-bit day number (0001-01-01 is day 1); Time 32-bit
// milliseconds since midnight; DateTime a double of day number * 86,400,000 + milliseconds
// of the day; NullString and BlobMemo zero-terminated 8-bit text; ShortString a length byte
// and 8-bit text; WideString and BlobWideMemo zero-terminated UTF-16; ByteArray and the
// BLOB types raw bytes; Guid 16 bytes; FmtBCD the stored image of krllBCD.
//
// A variant date-time D is day number Trunc(D) + 693594 and the time of day of its fraction.
//
// Units and Decimals are the field's declared size and decimals: precision and scale of BCD
// and FmtBCD; for the text types other than Char a Decimals above 0 marks fixed-width text
// (reading pads with blanks to Decimals characters, writing removes trailing blanks).
// Code page 0 means the system's code page; text read from a NullString, BlobMemo or
// ShortString without fixed width uses the engine's default code page (gkrDefaultCodePage).
//
// Failures raise rtl::Exception with the texts below unless stated otherwise:
//   "Value out of range for the target column type: %d"
//   "Invalid char format (length must be exactly 1)"
//   "Source string data is too wide (%d) for the target field (%d)"
//   "Source string data is too wide for the target field (%d)"
//   "0 (zero) is not a valid timestamp"
// A stored DateTime that is no time stamp raises EkrBaseException 10019 with the platform's
// text. Interval, types outside the enumeration and buffers shorter than the native width are
// programming errors (assertion failures).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/foundation/krllFieldTypes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Types.h"
#include "platform/rtl/Variants.h"

namespace kr {

// The native bytes (buffer, length) of a field as a variant. Units is not used.
void krNativeToVariant(TkrFieldType fieldType, uint16_t codePage, int32_t units, int32_t decimals,
                       const void* buffer, size_t length, rtl::Variant& value);

// A variant into the native bytes of a field (buffer of length bytes). Over-long text and
// byte arrays are cut when allowTruncate, refused otherwise. Text is parsed as numbers, dates
// and times with formatSettings.
void krVariantToNative(const rtl::TFormatSettings& formatSettings, TkrFieldType fieldType,
                       uint16_t codePage, int32_t units, int32_t decimals,
                       const rtl::Variant& value, void* buffer, size_t length, bool allowTruncate);
// With the calling thread's locale settings; never truncates.
void krVariantToNativeLocal(TkrFieldType fieldType, uint16_t codePage, int32_t units,
                            int32_t decimals, const rtl::Variant& value, void* buffer,
                            size_t length);

// A variant as a new byte array in the type's native form (text as long as it needs, with
// its terminator or length byte); Null gives an empty array. Dates and times given as text
// must use the SQL literal forms; numbers take the variant's own conversions (integers
// rounded, then range-checked like the native form), so formatSettings is not consulted.
void krVariantToBytes(const rtl::TFormatSettings& formatSettings, TkrFieldType fieldType,
                      uint16_t codePage, int32_t units, int32_t decimals, const rtl::Variant& value,
                      rtl::TBytes& bytes);
void krVariantToBytesLocal(TkrFieldType fieldType, uint16_t codePage, int32_t units,
                           int32_t decimals, const rtl::Variant& value, rtl::TBytes& bytes);

bool krVarIsEmptyOrNull(const rtl::Variant& value);
// Every byte of a byte-array variant as 8-bit text (whatever its bounds); other variants
// raise the platform's array errors.
void krVarArrayToString(const rtl::Variant& value, std::string& text);

// True when the value lies in the type's range; otherwise False, or when raiseOnFail
// rtl::Exception "Value out of range for the target column type: %d".
bool krCheckRangeByte(bool raiseOnFail, int64_t value);      // 0..255
bool krCheckRangeWord(bool raiseOnFail, int64_t value);      // 0..65535
bool krCheckRangeDWord(bool raiseOnFail, int64_t value);     // 0..4294967295
bool krCheckRangeShortInt(bool raiseOnFail, int64_t value);  // -128..127
bool krCheckRangeSmallInt(bool raiseOnFail, int64_t value);  // -32768..32767
bool krCheckRangeInteger(bool raiseOnFail, int64_t value);   // -2147483648..2147483647

}  // namespace kr
