// The value work of the special forms: the conversions of CAST, the wide-string search
// routines of POSITION and LIKE, and the texts of SUBSTRING, TRIM, the lengths and EXTRACT.
// The forms' nodes evaluate their operands and hand the values here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/krllFieldTypes.h"
#include "platform/rtl/Types.h"
#include "platform/rtl/Variants.h"

namespace kr {

// ---- CAST --------------------------------------------------------------------------------

// The target of a CAST: its type, size (the precision of a decimal target; 0: no limit for a
// character target) and decimals (the scale of a numeric target; for NULLSTRING 1 when the
// text is padded to its size).
struct TkrSqlCastTarget {
  TkrFieldType Type = krtInt32;
  int32_t Units = 0;
  int32_t Decimals = 0;
};

// Converts a value that is not Null to the target. argumentType is the type of the operand
// the value came from; positionText (" at line %d, pos %d" or empty) follows "Invalid cast"
// in the statement errors; today is the date a time of day without date gets for a DATETIME
// target.
void krSqlCastValue(const rtl::Variant& value, TkrFieldType argumentType,
                    const TkrSqlCastTarget& target, std::string_view positionText,
                    rtl::TDateTime today, rtl::Variant& result);

// The text a number of kind Single, Double or Currency reads as when cast to a character
// type: the general format with up to 15 significant digits and "." as decimal separator,
// without the "0" before the point of a value between -1 and 1 (".5", "-.5"; zero stays "0").
std::string krSqlCastFloatText(double value);

// ---- Wide-string search (positions count from 1) -------------------------------------------

// The first occurrence of ch in text; 0 when absent.
int krSqlWideCharPos(char16_t ch, std::u16string_view text);
// The first occurrence of sub in text; 1 for an empty sub; 0 when absent or longer than text.
int krSqlWidePos(std::u16string_view sub, std::u16string_view text);
// True when the length characters of subject from index (0-based) match segment, where a
// position whose mask character is "_" matches any character; false when fewer than length
// characters are available from index (available counts them).
bool krSqlMatchSegment(const char16_t* segment, const char16_t* mask, int length,
                       const char16_t* subject, int index, int available);
bool krSqlMatchSegmentExact(const char16_t* segment, int length, const char16_t* subject, int index,
                            int available);
// The first position from start (0-based) up to end - length where the segment matches; the
// position just after the match, or -1. Fewer than length characters between start and end
// is an assertion failure.
int krSqlFindSegment(const char16_t* segment, const char16_t* mask, int length,
                     const char16_t* subject, int start, int end);
int krSqlFindSegmentExact(const char16_t* segment, int length, const char16_t* subject, int start,
                          int end);

// ---- Texts of the other forms --------------------------------------------------------------

// The wide text of an operand value; an array of bytes is read as ANSI text of its bytes.
std::u16string krSqlOperandText(const rtl::Variant& value);
// The characters from start (below 1 counts as 1, without shortening the length) of at most
// length (none when negative; to the end when hasLength is false).
std::u16string krSqlSubString(std::u16string_view text, int64_t start, int64_t length,
                              bool hasLength);

// TRIM kinds.
enum TkrSqlTrimKind : uint8_t { tkBoth = 0, tkLeading = 1, tkTrailing = 2 };
std::u16string krSqlTrimText(std::u16string_view text, char16_t ch, TkrSqlTrimKind kind);

// The field of EXTRACT (the interval field codes; 0 reads as SECOND): YEAR to MINUTE as Word
// values, SECOND as a Double with the milliseconds as fraction.
void krSqlExtractField(rtl::TDateTime value, uint8_t field, rtl::Variant& result);

}  // namespace kr
