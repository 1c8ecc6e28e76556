/*
 * Converts a variant to the target type of a CAST and does the text and date work of the other
 * special SQL forms. krSqlCastValue is the way in for casts: it sends whole-number and character
 * targets to helpers of their own and handles the remaining types in a switch, choosing the
 * conversion mostly by the variant kind of the source. A failed conversion raises an error before
 * result is assigned, so result then keeps its old value. The search, substring, trim and extract
 * routines work without the cast code. Apart from one constant set of format settings, nothing is
 * kept between calls.
 */
#include "engine/sql/expressions/krsqlSpecialValues.h"

#include <cmath>
#include <limits>
#include <vector>

#include "engine/foundation/krllBCD.h"
#include "engine/foundation/krllDateParser.h"
#include "engine/foundation/krllVariantKinds.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlNode.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlSpecialValues";

// The mask strips the array flag, so an array of bytes and a single byte have the same kind here.
// That is why the tests below also ask IsArray.
rtl::TVarType Kind(const rtl::Variant& v) {
  return v.VarType() & rtl::varTypeMask;
}

bool IsByteArray(const rtl::Variant& v) {
  return v.IsArray() && Kind(v) == rtl::varByte;
}

bool IsIntegerKind(const rtl::Variant& v) {
  return !v.IsArray() && krVarTypeIsInteger(Kind(v));
}

// Dates are left out although they are stored as doubles, so a caller that accepts them has to
// test varDate as well.
bool IsFloatKind(const rtl::Variant& v) {
  const rtl::TVarType k = Kind(v);
  return !v.IsArray() && (k == rtl::varSingle || k == rtl::varDouble || k == rtl::varCurrency);
}

bool IsTextKind(const rtl::Variant& v) {
  const rtl::TVarType k = Kind(v);
  return !v.IsArray() && (k == rtl::varOleStr || k == rtl::varString);
}

bool IsKind(const rtl::Variant& v, rtl::TVarType kind) {
  return !v.IsArray() && Kind(v) == kind;
}

// Built once on first use. The fixed separators keep number and time texts independent of the
// regional settings of the machine.
const rtl::TFormatSettings& PointSettings() {
  static const rtl::TFormatSettings fs = [] {
    rtl::TFormatSettings s;
    s.DecimalSeparator = '.';
    s.ThousandSeparator = ',';
    s.TimeSeparator = ':';
    return s;
  }();
  return fs;
}

// The statement errors of a cast.
[[noreturn]] void InvalidCast(std::string_view positionText) {
  TkrSqlNode::RaiseStatementError("Invalid cast" + std::string(positionText));
}

[[noreturn]] void Truncation(std::string_view positionText) {
  TkrSqlNode::RaiseStatementError("Invalid cast" + std::string(positionText) +
                                  " string data truncation");
}

[[noreturn]] void NotRepresenting(const std::string& text, std::string_view what) {
  TkrSqlNode::RaiseStatementError("Cast error: The string \"" + text +
                                  "\" does not represent a valid SQL " + std::string(what));
}

// A double toward zero as a 64-bit integer; a value outside the range (or not a number) is
// the platform's overflow rather than an undefined conversion.
int64_t TruncToInt64(double d, rtl::TVarType kind) {
  // The cut comes before the range test, and the test is written negated so that NaN, which fails
  // every comparison, also ends in the overflow. The upper bound is exclusive because 2^63 - 1 has
  // no exact double and would round up to 2^63.
  const double t = std::trunc(d);
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
    rtl::VarOverflowError(kind, rtl::varInt64);
  return static_cast<int64_t>(t);
}

// Fractions are dropped, not rounded: 2.9 gives 2 and -2.9 gives -2. A date gives its day number
// in the same way, losing the time of day.
int64_t ToInt64(const rtl::Variant& value, std::string_view positionText) {
  if (IsIntegerKind(value)) return value.AsInt64();
  if (IsFloatKind(value) || IsKind(value, rtl::varDate))
    return TruncToInt64(value.AsDouble(), Kind(value));
  if (IsTextKind(value)) return rtl::StrToInt64(value.AsString());
  if (IsKind(value, rtl::varBoolean)) return value.AsBoolean() ? 1 : 0;
  InvalidCast(positionText);
}

double ToDouble(const rtl::Variant& value, std::string_view positionText) {
  if (IsIntegerKind(value) || IsFloatKind(value) || IsKind(value, rtl::varDate))
    return value.AsDouble();
  if (IsTextKind(value))
    return static_cast<double>(rtl::StrToFloat(value.AsString(), PointSettings()));
  if (IsKind(value, rtl::varBoolean)) return value.AsBoolean() ? 1.0 : 0.0;
  InvalidCast(positionText);
}

// Each range is checked on the full 64-bit value before it is narrowed; without that, 300 cast to
// a byte would silently become 44. Types that are not listed keep all 64 bits.
void CastToInteger(int64_t v, TkrFieldType type, rtl::Variant& result) {
  auto check = [v](int64_t lo, int64_t hi, const char* what) {
    if (v < lo || v > hi)
      throw rtl::Exception(rtl::Format("Range error while casting: %s value out of range:%d",
                                       {std::string(what), v}));
  };
  switch (type) {
    case krtByte:
      check(0, 255, "byte");
      result = rtl::Variant(static_cast<uint8_t>(v));
      return;
    case krtWord16:
      check(0, 65535, "word");
      result = rtl::Variant(static_cast<uint16_t>(v));
      return;
    case krtWord32:
    case krtAutoInc:
    case krtRecRev:
      check(0, 4294967295LL, "dword");
      // The unsigned 32-bit types are delivered as a Double, which holds each value up to
      // 4294967295 exactly.
      result = rtl::Variant(static_cast<double>(v));
      return;
    case krtInt8:
      check(-128, 127, "shortint");
      result = rtl::Variant(static_cast<int8_t>(v));
      return;
    case krtInt16:
      check(-32768, 32767, "smallint");
      result = rtl::Variant(static_cast<int16_t>(v));
      return;
    case krtInt32:
      check(-2147483648LL, 2147483647LL, "integer");
      result = rtl::Variant(static_cast<int32_t>(v));
      return;
    default:
      result = rtl::Variant(static_cast<long long>(v));
  }
}

// Rounds to four decimals first, then passes the amount through a BCD image with the precision and
// scale of the target. The result is a Currency again, so it never carries more than four
// decimals: 1.23456 is scaled to 12346 and enters the BCD step as 1.2346.
void CastToDecimal(double d, const TkrSqlCastTarget& target, rtl::Variant& result) {
  // Ten-thousandths, ties to even; beyond the range of a money value is the overflow.
  const double scaled = std::nearbyint(d * 10000.0);
  // Negated so that NaN is refused too; it must come before the conversion to int64_t, which is
  // undefined outside this range.
  if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0))
    rtl::VarOverflowError(rtl::varDouble, rtl::varCurrency);
  const rtl::Currency money = rtl::Currency::FromScaled(static_cast<int64_t>(scaled));
  if (target.Units <= target.Decimals)
    throw rtl::Exception("DECIMAL precision must be greater than scale");
  // Together with the test above this leaves 0 <= Decimals < Units <= krMaxBcdPrecision, so the
  // image below is sized from a precision of at least 1.
  if (target.Units > krMaxBcdPrecision || target.Decimals < 0)
    throw EkrBcdOverflow(krNoCode, "BCD overflow");
  std::vector<uint8_t> image(static_cast<size_t>(krBcdFieldSize(target.Units)));
  krCurrencyToBcdFieldChecked(target.Units, target.Decimals, krBcdLostFraction, image.data(),
                              money);
  rtl::Currency back;
  if (!krBcdToCurrency(krBcdFromImage(image.data(), image.size()), back))
    rtl::VarOverflowError(rtl::varFMTBcd, rtl::varCurrency);
  result = rtl::Variant(back);
}

// The literal form follows from the two halves of the value: 0.5 gives TIME'12:00:00', 2.0 gives
// DATE'1900-01-01' and 1.5 gives TIMESTAMP'1899-12-31 12:00:00'. Day 0 stands for no date, so it
// is tested first and even a value of exactly 0 reads as a time. Milliseconds are not written.
std::string DateText(rtl::TDateTime d) {
  const rtl::TFormatSettings& fs = PointSettings();
  const double day = std::trunc(d);
  if (day == 0) return "TIME'" + rtl::FormatDateTime("hh:nn:ss", d, fs) + "'";
  if (d != day) return "TIMESTAMP'" + rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss", d, fs) + "'";
  return "DATE'" + rtl::FormatDateTime("yyyy-mm-dd", d, fs) + "'";
}

void CastToText(const rtl::Variant& value, TkrFieldType argumentType,
                const TkrSqlCastTarget& target, std::string_view positionText,
                rtl::Variant& result) {
  std::u16string text;
  // The operand type is asked before the variant kind, because a decimal operand keeps the zero
  // before the point: 0.5 becomes "0.5" here but ".5" in the float branch.
  if (argumentType == krtBCD || argumentType == krtFmtBCD) {
    text = rtl::AnsiToWide(rtl::FloatToStr(value.AsDouble(), PointSettings()));
  } else if (IsTextKind(value)) {
    text = value.AsWideString();
    // A text is cut to the size without an error.
    if (target.Units > 0 && text.size() > static_cast<size_t>(target.Units))
      text.resize(static_cast<size_t>(target.Units));
  } else if (IsIntegerKind(value)) {
    text = rtl::AnsiToWide(rtl::IntToStr(value.AsInt64()));
  } else if (IsFloatKind(value)) {
    text = rtl::AnsiToWide(krSqlCastFloatText(value.AsDouble()));
  } else if (IsKind(value, rtl::varDate)) {
    text = rtl::AnsiToWide(DateText(value.AsDateTime()));
  } else if (IsKind(value, rtl::varBoolean)) {
    text = value.AsBoolean() ? u"TRUE" : u"FALSE";
  } else {
    InvalidCast(positionText);
  }
  // Every kind but a text that does not fit is an error; a size of 0 sets no limit.
  if (target.Units > 0 && text.size() > static_cast<size_t>(target.Units)) Truncation(positionText);
  // Padding comes after the size check, so the subtraction cannot wrap for a positive size. With
  // size 5, "ab" gets three spaces; with size 0 nothing is added, as no text is shorter than that.
  if (target.Type == krtNullString && target.Decimals > 0 &&
      text.size() < static_cast<size_t>(target.Units))
    text.append(static_cast<size_t>(target.Units) - text.size(), u' ');
  result = rtl::Variant(std::move(text));
}

}  // namespace

// Searching backwards from position 0 makes rfind a pure prefix test, so "10.5" is untouched while
// "0.5" becomes ".5" and "-0.25" becomes "-.25". A plain "0" has no point and stays.
std::string krSqlCastFloatText(double value) {
  std::string text = rtl::FloatToStr(value, PointSettings());
  // Between -1 and 1 the fixed form begins with "0." or "-0.": only that zero goes.
  if (text.rfind("0.", 0) == 0)
    text.erase(0, 1);
  else if (text.rfind("-0.", 0) == 0)
    text.erase(1, 1);
  return text;
}

// The value must not be Null, since no branch here handles it. The integer and character families
// are dealt with first, so the switch sees only the other targets.
void krSqlCastValue(const rtl::Variant& value, TkrFieldType argumentType,
                    const TkrSqlCastTarget& target, std::string_view positionText,
                    rtl::TDateTime today, rtl::Variant& result) {
  const TkrFieldType type = target.Type;
  if (krSqlIsIntegerType(type)) {
    CastToInteger(ToInt64(value, positionText), type, result);
    return;
  }
  if (krSqlIsStringType(type)) {
    CastToText(value, argumentType, target, positionText, result);
    return;
  }
  switch (type) {
    case krtBoolean:
      // Any number other than zero is true, so 0.5 and -1 both are.
      if (IsIntegerKind(value) || IsFloatKind(value)) {
        result = rtl::Variant(value.AsDouble() != 0);
      } else if (IsTextKind(value)) {
        // Letter case is ignored but blanks are not removed, so " true" with a leading blank is an
        // invalid cast.
        const std::string upper = rtl::UpperCase(value.AsString());
        if (upper == "TRUE")
          result = rtl::Variant(true);
        else if (upper == "FALSE")
          result = rtl::Variant(false);
        else
          InvalidCast(positionText);
      } else if (IsKind(value, rtl::varBoolean)) {
        result = value;
      } else {
        InvalidCast(positionText);
      }
      return;

    case krtSingle:
    case krtDouble:
    case krtExtended:
    case krtCurrency:
    case krtBCD:
    case krtFmtBCD: {
      const double d = ToDouble(value, positionText);
      // The trip through float drops the digits a Single cannot hold, yet the variant remains a
      // Double: 0.1 comes out as about 0.10000000149. Currency takes the decimal path below, so
      // its Units and Decimals must pass the same checks as those of a DECIMAL.
      if (type == krtSingle)
        result = rtl::Variant(static_cast<double>(static_cast<float>(d)));
      else if (type == krtDouble || type == krtExtended)
        result = rtl::Variant(d);
      else
        CastToDecimal(d, target, result);
      return;
    }

    case krtDate:
      // A whole number is taken as a day number. Of the float kinds only Double is accepted;
      // Single and Currency end in the invalid cast.
      if (IsIntegerKind(value)) {
        result = rtl::Variant::FromDateTime(static_cast<double>(value.AsInt64()));
      } else if (IsKind(value, rtl::varDouble) || IsKind(value, rtl::varDate)) {
        // Removes the time of day: 2.75 becomes 2.
        result = rtl::Variant::FromDateTime(std::trunc(value.AsDouble()));
      } else if (IsTextKind(value)) {
        const std::string text = value.AsString();
        // The form is tested before converting, so that the error can quote the offending text.
        if (!krIsSqlDate(text)) NotRepresenting(text, "date");
        result = rtl::Variant(static_cast<double>(krSqlDateToDate(text)));
      } else {
        InvalidCast(positionText);
      }
      return;

    case krtTime:
      if (IsKind(value, rtl::varDouble) || IsKind(value, rtl::varDate)) {
        const double d = value.AsDouble();
        // In a date value before day 0 the fraction still counts forward from midnight, hence the
        // absolute value: -1.25 gives 0.25, which is 06:00. Whole numbers are not accepted for
        // this target.
        result = rtl::Variant::FromDateTime(std::fabs(d - std::trunc(d)));
      } else if (IsTextKind(value)) {
        const std::string text = value.AsString();
        if (!krIsSqlTime(text)) NotRepresenting(text, "time");
        result = rtl::Variant(static_cast<double>(krSqlTimeToTime(text)));
      } else {
        InvalidCast(positionText);
      }
      return;

    case krtDateTime:
      if (IsIntegerKind(value) || IsKind(value, rtl::varDouble)) {
        result = rtl::Variant::FromDateTime(value.AsDouble());
      } else if (IsKind(value, rtl::varDate)) {
        const double d = value.AsDouble();
        // A date variant with day part 0 is a bare time and is moved to the current day: 0.5 with
        // today at 45000.3 gives 45000.5. A Double of 0.5 took the branch above and stays on day
        // 0.
        result = rtl::Variant::FromDateTime(std::trunc(d) == 0 ? d + std::trunc(today) : d);
      } else if (IsTextKind(value)) {
        const std::string text = value.AsString();
        if (!krIsSqlTimestamp(text)) NotRepresenting(text, "timestamp");
        result = rtl::Variant::FromDateTime(krSqlTimestampToDateTime(text));
      } else {
        InvalidCast(positionText);
      }
      return;

    case krtBlob:
    case krtBlobGraphic:
      // The type of the operand decides, not the variant kind, so a text that comes from a
      // character operand is refused.
      if (argumentType != krtBlob && argumentType != krtBlobGraphic) InvalidCast(positionText);
      result = value;
      return;

    case krtGuid:
      // Only a wide string passes, and its content is not checked for the form of a GUID here.
      if (!IsKind(value, rtl::varOleStr)) InvalidCast(positionText);
      result = value;
      return;

    default:  // INTERVAL, BYTEARRAY
      InvalidCast(positionText);
  }
}

// ---- Wide-string search ------------------------------------------------------------------

int krSqlWideCharPos(char16_t ch, std::u16string_view text) {
  const size_t at = text.find(ch);
  return at == std::u16string_view::npos ? 0 : static_cast<int>(at) + 1;
}

// The search counts from 0 and the result from 1, which leaves 0 free for absence: "lo" in "hello"
// is found at 3 and reported as 4.
int krSqlWidePos(std::u16string_view sub, std::u16string_view text) {
  if (sub.empty()) return 1;
  if (sub.size() > text.size()) return 0;
  const size_t at = text.find(sub);
  return at == std::u16string_view::npos ? 0 : static_cast<int>(at) + 1;
}

bool krSqlMatchSegment(const char16_t* segment, const char16_t* mask, int length,
                       const char16_t* subject, int index, int available) {
  // Must precede the loop, which reads length characters of subject without further bounds checks.
  if (available < length) return false;
  // The mask alone marks wildcards. An underscore in segment under a different mask character is
  // therefore compared as an ordinary character.
  for (int i = 0; i < length; ++i)
    if (mask[i] != u'_' && segment[i] != subject[index + i]) return false;
  return true;
}

bool krSqlMatchSegmentExact(const char16_t* segment, int length, const char16_t* subject, int index,
                            int available) {
  if (available < length) return false;
  for (int i = 0; i < length; ++i)
    if (segment[i] != subject[index + i]) return false;
  return true;
}

// Scans from the left and returns the position after the first match, from which a search for a
// following segment can go on. For segment and mask "b_" in "abcbd", with start 0 and end 5, the
// match at 1 returns 3. The end is exclusive.
int krSqlFindSegment(const char16_t* segment, const char16_t* mask, int length,
                     const char16_t* subject, int start, int end) {
  RTL_ASSERT(kUnit, end - start >= length);
  for (int i = start; i <= end - length; ++i)
    if (krSqlMatchSegment(segment, mask, length, subject, i, end - i)) return i + length;
  return -1;
}

int krSqlFindSegmentExact(const char16_t* segment, int length, const char16_t* subject, int start,
                          int end) {
  RTL_ASSERT(kUnit, end - start >= length);
  // The last start tried is end - length, so the segment always fits and the availability test in
  // the matcher cannot fail.
  for (int i = start; i <= end - length; ++i)
    if (krSqlMatchSegmentExact(segment, length, subject, i, end - i)) return i + length;
  return -1;
}

// ---- Texts of the other forms --------------------------------------------------------------

std::u16string krSqlOperandText(const rtl::Variant& value) {
  // Byte arrays are caught first so that their bytes are read as characters instead of going
  // through the general variant conversion.
  if (IsByteArray(value)) {
    const rtl::TBytes bytes = rtl::VarByteArrayToBytes(value);
    return rtl::AnsiToWide(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return rtl::VarToWideStr(value);
}

std::u16string krSqlSubString(std::u16string_view text, int64_t start, int64_t length,
                              bool hasLength) {
  if (hasLength && length < 0) return {};
  // Only the start moves, the length stays: start -2 with length 3 on "abcdef" gives "abc".
  if (start < 1) start = 1;
  // Keeps substr from throwing on a start past the end; an empty text always returns here. A
  // length beyond the remaining text needs no check, as substr stops at the end.
  if (start > static_cast<int64_t>(text.size())) return {};
  const size_t from = static_cast<size_t>(start - 1);
  const size_t count = hasLength ? static_cast<size_t>(length) : std::u16string_view::npos;
  return std::u16string(text.substr(from, count));
}

// Narrows the half-open range from first to last. Each test excludes only the opposite kind, so
// tkBoth runs both loops. A text made up entirely of ch is used up by one loop, and the bounds
// then stop the other, leaving an empty text.
std::u16string krSqlTrimText(std::u16string_view text, char16_t ch, TkrSqlTrimKind kind) {
  size_t first = 0, last = text.size();
  if (kind != tkTrailing)
    while (first < last && text[first] == ch) ++first;
  if (kind != tkLeading)
    while (last > first && text[last - 1] == ch) --last;
  return std::u16string(text.substr(first, last - first));
}

void krSqlExtractField(rtl::TDateTime value, uint8_t field, rtl::Variant& result) {
  uint16_t y, mo, d, h, mi, s, ms;
  switch (field) {
    case 1:
    case 2:
    case 3:
      rtl::DecodeDate(value, y, mo, d);
      result = rtl::Variant(field == 1 ? y : field == 2 ? mo : d);
      return;
    case 4:
    case 5:
      rtl::DecodeTime(value, h, mi, s, ms);
      result = rtl::Variant(field == 4 ? h : mi);
      return;
    default:
      rtl::DecodeTime(value, h, mi, s, ms);
      // Dividing by 1000.0 makes the sum a Double: 7 seconds and 250 milliseconds give 7.25.
      result = rtl::Variant(s + ms / 1000.0);
  }
}

}  // namespace kr
