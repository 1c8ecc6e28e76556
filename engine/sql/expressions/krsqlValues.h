// SQL values: the type classes of the field types, the common type of two operands, the
// relational test and the three-way comparison of variant values (tolerances, locales,
// trailing blanks), the general ordering, the hash of a value, and date-time arithmetic.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/krllFieldTypes.h"
#include "platform/rtl/Variants.h"

namespace kr {

class TkrLocaleDescriptor;

// ---- Relational operators and three-way results --------------------------------------------

using TkrSqlRelOp = uint8_t;
constexpr TkrSqlRelOp krSqlOpNone = 0;
constexpr TkrSqlRelOp krSqlOpEqual = 1;
constexpr TkrSqlRelOp krSqlOpLessEqual = 2;
constexpr TkrSqlRelOp krSqlOpLess = 3;
constexpr TkrSqlRelOp krSqlOpGreater = 4;
constexpr TkrSqlRelOp krSqlOpGreaterEqual = 5;
constexpr TkrSqlRelOp krSqlOpNotEqual = 6;
constexpr TkrSqlRelOp krSqlOpPercent = 7;
constexpr TkrSqlRelOp krSqlOpPercent2 = 8;
constexpr TkrSqlRelOp krSqlOpIn = 9;
constexpr TkrSqlRelOp krSqlOpNotIn = 10;

// Results of the three-way comparison.
constexpr int krSqlLess = 0;
constexpr int krSqlEqual = 1;
constexpr int krSqlGreater = 2;
constexpr int krSqlIncomparable = 3;  // one side Null

// ---- Name tables -------------------------------------------------------------------------

extern const std::array<std::string_view, 8> gkrSqlAggregateNames;      // COUNT .. LIST
extern const std::array<std::string_view, 11> gkrSqlRelOpNames;         // "", "=" .. "NOTIN"
extern const std::array<std::string_view, 7> gkrSqlDateTimeFieldNames;  // Unspec .. SECOND
extern const std::array<std::string_view, 3> gkrSqlTrimKindNames;       // BOTH, LEADING, TRAILING
extern const std::array<std::string_view, 4> gkrSqlTruthNames;  // NULL, TRUE, FALSE, UNKNOWN
extern const std::array<std::string_view, 3> gkrSqlAddOpTexts;  // " + ", " - ", " || "
extern const std::array<std::string_view, 2> gkrSqlMulOpTexts;  // " * ", " / "
extern const std::array<std::string_view, 2> gkrSqlNoYes;       // "No", "Yes"

// ---- Tolerances --------------------------------------------------------------------------

// Doubles closer than this are equal.
extern const double gkrSqlFloatTolerance;
// Date-time values closer than one millisecond are equal.
extern const double gkrSqlDateTimeTolerance;

// ---- Type classes ------------------------------------------------------------------------

bool krSqlIsIntegerType(TkrFieldType t);
bool krSqlIsNumericType(TkrFieldType t);
bool krSqlIsStringType(TkrFieldType t);
bool krSqlIsStringOrBlobType(TkrFieldType t);
bool krSqlIsDateTimeType(TkrFieldType t);
// The first operand of + or -; a further operand (no date or time).
bool krSqlIsAdditiveType(TkrFieldType t);
bool krSqlIsAdditiveNonDateType(TkrFieldType t);

// The SQL name of a field type (BOOL, CHAR, ..., FMTBCD).
std::string_view krSqlFieldTypeName(TkrFieldType t);

// ---- Common types and locales --------------------------------------------------------------

TkrFieldType krSqlCommonNumericType(TkrFieldType a, TkrFieldType b);
TkrFieldType krSqlCommonStringType(TkrFieldType a, TkrFieldType b);
// Numeric rule for two numeric types, string rule for two character types, else a.
TkrFieldType krSqlCommonType(TkrFieldType a, TkrFieldType b);

// Absent descriptors, equal ones and the literal default are compatible with anything.
bool krSqlLocalesCompatible(const TkrLocaleDescriptor* l1, const TkrLocaleDescriptor* l2);
// False when not compatible; else l = l1 when it is there and not the literal default, else l2.
bool krSqlCommonLocale(const TkrLocaleDescriptor* l1, const TkrLocaleDescriptor* l2,
                       const TkrLocaleDescriptor*& l);
// The locale id and compare flags that govern a comparison (0 and 0 without a locale).
void krSqlCompareLocaleOf(const TkrLocaleDescriptor* l1, const TkrLocaleDescriptor* l2,
                          uint32_t& localeId, uint32_t& flags);

// ---- Comparison --------------------------------------------------------------------------

// Op applied to two values: False when either is Null; "=" and "<>" with the tolerances,
// the ordering operators without; every code above 5 is "<>". Trim asks that the trailing
// blanks of that operand be ignored when it is a wide text. Raises "Incompatible locale
// information in comparison" unless skipLocaleCheck.
bool krSqlCompareVariants(TkrSqlRelOp op, const rtl::Variant& left, const rtl::Variant& right,
                          const TkrLocaleDescriptor* leftLocale,
                          const TkrLocaleDescriptor* rightLocale, bool trimLeft, bool trimRight,
                          bool skipLocaleCheck);

// 0 less, 1 equal, 2 greater, 3 when either is Null. Same kinds compare on their stored
// values, wide texts by the locale's collation (code unit by code unit for locale 0); mixed
// kinds by the general ordering.
int krSqlCompareVariantValues(const rtl::Variant& left, const rtl::Variant& right,
                              uint32_t localeId, uint32_t flags);
// As above, except that two Nulls are equal.
int krSqlCompareVariantValuesNullsEqual(const rtl::Variant& left, const rtl::Variant& right,
                                        uint32_t localeId, uint32_t flags);
// The general ordering as a three-way result (3 when either is Null).
int krSqlCompareVariantsGeneric(const rtl::Variant& left, const rtl::Variant& right);

// The general ordering: exact, without locale; Null equals only Null and orders below
// everything; texts by their bytes in the ANSI code page. Negative, zero or positive.
// Conversions of one side (a text read as a number) raise the platform's conversion error.
int krSqlVariantOrder(const rtl::Variant& left, const rtl::Variant& right);
inline bool krSqlVariantsEqual(const rtl::Variant& left, const rtl::Variant& right) {
  return krSqlVariantOrder(left, right) == 0;
}

// A number as the variant of a stored integer or floating value holds it: an integer (the
// variant's integer kinds) or a double.
struct TkrSqlNumber {
  bool IsDouble = false;
  int64_t Int = 0;
  double Double = 0;
};
// The number of a variant of an integer kind (except the unsigned 64-bit one) or a double;
// false for every other kind.
bool krSqlNumberOfVariant(const rtl::Variant& value, TkrSqlNumber& number);
// The number stored at Data for a field of an integer type or a single or double float, as
// the variant read from it would hold it; false for every other type.
bool krSqlNumberOfField(TkrFieldType type, const uint8_t* data, TkrSqlNumber& number);
// krSqlCompareVariants for "=", "<>" and the ordering operators on two such numbers: the
// tolerance for "=" and "<>" of two doubles, exact otherwise.
bool krSqlCompareNumbers(TkrSqlRelOp op, const TkrSqlNumber& left, const TkrSqlNumber& right);

// Wide texts code unit by code unit; a proper prefix is less. Negative, zero or positive.
int krSqlCompareWideBinary(std::u16string_view a, std::u16string_view b);

// The text without its trailing characters 32.
std::u16string krSqlTrimTrailingBlanks(std::u16string_view text);

// ---- Hash --------------------------------------------------------------------------------

// A hash that equal values share: texts by their sort key under the locale. buffer (may be
// null) is scratch space of bufferLength wide characters for the key.
uint32_t krSqlVariantHash(const rtl::Variant& value, const TkrLocaleDescriptor* locale,
                          char16_t* buffer, int bufferLength);
// h = (h rotated left by 1) xor b, for each byte up to the first zero byte.
uint32_t krSqlHashBytes(const uint8_t* bytes, size_t length);
// The hash of a set of distinct values: equal values share it as krSqlVariantHash's, but a
// text's sort key is mixed into all 64 bits, so that texts differing in a few characters
// (codes, numbers written out) rarely share one.
uint64_t krSqlVariantSetHash(const rtl::Variant& value, const TkrLocaleDescriptor* locale,
                             char16_t* buffer, int bufferLength);

// ---- Date-time arithmetic ------------------------------------------------------------------

// The date-time moved by signed hours, minutes and seconds; any amount carries into the
// next field and into days.
rtl::TDateTime krSqlAddTimeToDateTime(rtl::TDateTime dateTime, int64_t hours, int64_t minutes,
                                      int64_t seconds);

}  // namespace kr
