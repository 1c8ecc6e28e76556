// Dates, times and time stamps as text in the fixed SQL literal forms, independent of the
// locale's formats:
//   date        YYYY-MM-DD                  (10 characters)
//   time        HH:NN:SS or HH:NN:SS.ZZZ    (8 or 12)
//   time stamp  YYYY-MM-DD HH:NN:SS[.ZZZ]   (19 or 23)
// One pair of enclosing single quotes is removed first. Milliseconds count only in the long
// form with a "." in its place; a long text with another character there reads 0 ms.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/rtl/Types.h"
#include "platform/rtl/Variants.h"

namespace kr {

// The decimal value of the digits among the count characters from start (1-based); other
// characters are skipped. Positions beyond the text read nothing.
int32_t krParseDigits(std::string_view text, int start, int count);

// True when the text has the form's length and fixed characters and its fields make a
// valid date and time.
bool krIsSqlDate(std::string_view text);
bool krIsSqlTime(std::string_view text);
bool krIsSqlTimestamp(std::string_view text);

// The value of a text of that form, without the tests; fields that make no valid date or
// time raise the platform's encoding error (EConvertError).
rtl::TDateTime krSqlDateToDate(std::string_view text);
rtl::TDateTime krSqlTimeToTime(std::string_view text);
rtl::TDateTime krSqlTimestampToDateTime(std::string_view text);

// The variant as text; its value when it passes the test, otherwise rtl::Exception
// "Invalid date format %s", "Invalid time format %s" or "Invalid date/time format %s".
rtl::TDateTime krVariantToDate(const rtl::Variant& value);
rtl::TDateTime krVariantToTime(const rtl::Variant& value);
rtl::TDateTime krVariantToDateTime(const rtl::Variant& value);

}  // namespace kr
