// Variants: self-describing values with Delphi's type codes and conversion rules, held by
// value (no COM). Arrays are one-dimensional arrays of bytes or of variants.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/rtl/FmtBcd.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Types.h"

namespace rtl {

// ---- Type codes ------------------------------------------------------------------------

using TVarType = uint16_t;

constexpr TVarType varEmpty = 0x0000;
constexpr TVarType varNull = 0x0001;
constexpr TVarType varSmallint = 0x0002;
constexpr TVarType varInteger = 0x0003;
constexpr TVarType varSingle = 0x0004;
constexpr TVarType varDouble = 0x0005;
constexpr TVarType varCurrency = 0x0006;
constexpr TVarType varDate = 0x0007;
constexpr TVarType varOleStr = 0x0008;
constexpr TVarType varDispatch = 0x0009;
constexpr TVarType varError = 0x000A;
constexpr TVarType varBoolean = 0x000B;
constexpr TVarType varVariant = 0x000C;
constexpr TVarType varUnknown = 0x000D;
constexpr TVarType varShortInt = 0x0010;
constexpr TVarType varByte = 0x0011;
constexpr TVarType varWord = 0x0012;
constexpr TVarType varLongWord = 0x0013;
constexpr TVarType varInt64 = 0x0014;
constexpr TVarType varUInt64 = 0x0015;
constexpr TVarType varStrArg = 0x0048;
constexpr TVarType varString = 0x0100;
constexpr TVarType varAny = 0x0101;
constexpr TVarType varTypeMask = 0x0FFF;
constexpr TVarType varArray = 0x2000;
constexpr TVarType varByRef = 0x4000;

// The first code of the custom variant types; the decimal (TBcd) variant has it here.
constexpr TVarType CFirstUserType = 0x010F;
constexpr TVarType varFMTBcd = CFirstUserType;

// ---- Errors ----------------------------------------------------------------------------

RTL_DECLARE_EXCEPTION(EVariantInvalidOpError, EVariantError);
RTL_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError);
RTL_DECLARE_EXCEPTION(EVariantOverflowError, EVariantError);
RTL_DECLARE_EXCEPTION(EVariantInvalidArgError, EVariantError);
RTL_DECLARE_EXCEPTION(EVariantBadVarTypeError, EVariantError);
RTL_DECLARE_EXCEPTION(EVariantBadIndexError, EVariantError);
RTL_DECLARE_EXCEPTION(EVariantArrayLockedError, EVariantError);
RTL_DECLARE_EXCEPTION(EVariantNotAnArrayError, EVariantError);
RTL_DECLARE_EXCEPTION(EVariantArrayCreateError, EVariantError);
RTL_DECLARE_EXCEPTION(EVariantNotImplError, EVariantError);
RTL_DECLARE_EXCEPTION(EVariantOutOfMemoryError, EVariantError);
RTL_DECLARE_EXCEPTION(EVariantUnexpectedError, EVariantError);
RTL_DECLARE_EXCEPTION(EVariantDispatchError, EVariantError);
RTL_DECLARE_EXCEPTION(EVariantRangeCheckError, EVariantOverflowError);
RTL_DECLARE_EXCEPTION(EVariantInvalidNullOpError, EVariantInvalidOpError);

// EVariantTypeCastError "Could not convert variant of type (%s) into type (%s)".
[[noreturn]] void VarCastError(TVarType source, TVarType dest);
// EVariantOverflowError "Overflow while converting variant of type (%s) into type (%s)".
[[noreturn]] void VarOverflowError(TVarType source, TVarType dest);

// ---- The variant -----------------------------------------------------------------------

// The conversions (As...) follow Delphi:
// - Empty is 0, False, an empty text, date 0. Null raises EVariantTypeCastError
//   "Could not convert variant of type (Null) into type (X)" for every target (VarToStr
//   gives "" for it instead).
// - Boolean True is -1 as a number; numbers are True when not zero.
// - Floating values, currencies and dates become integers by Round (half to even).
// - Text becomes a number by the integer rules (decimal, or '$' / '0x' hexadecimal), else as
//   a floating text with FormatSettings() then rounded; a Boolean from "True" / "False" (any
//   case) or a number; a date from the date-time text of FormatSettings(). Text that reads
//   as none of these raises EVariantTypeCastError.
// - A result outside the target's range raises EVariantOverflowError.
// - Text from a floating value is FloatToStr, from a currency CurrToStr, from a date
//   DateTimeToStr, from a Boolean "True" / "False".
// - 8-bit text and wide text convert through the variant text converters (see below).
// - An array converts to nothing but itself.
class Variant {
 public:
  Variant() noexcept;
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  // Clear and both assignments refuse to drop a locked array (EVariantArrayLockedError
  // "Variant or safe array is locked") and leave the variant as it was. A variant destroyed
  // while its array is locked cannot refuse: the array then stays allocated for the life
  // of the process, so the pointer VarArrayLock gave stays valid.
  Variant& operator=(Variant&& other);
  ~Variant();

  // varBoolean; only from a bool itself, so that a pointer never becomes a Boolean.
  template <class B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
  Variant(B v) : Variant(BooleanTag{}, v) {}
  Variant(int8_t v);                // varShortInt
  Variant(uint8_t v);               // varByte
  Variant(int16_t v);               // varSmallint
  Variant(uint16_t v);              // varWord
  Variant(int32_t v);               // varInteger
  Variant(uint32_t v);              // varLongWord
  Variant(long v);                  // varInt64
  Variant(long long v);             // varInt64
  Variant(unsigned long v);         // varUInt64
  Variant(unsigned long long v);    // varUInt64
  Variant(float v);                 // varSingle
  Variant(double v);                // varDouble (dates: VarFromDateTime)
  Variant(long double v);           // varDouble
  Variant(Currency v);              // varCurrency
  Variant(char v);                  // varString of one character
  Variant(const char* v);           // varString
  Variant(std::string_view v);      // varString
  Variant(const std::string& v);    // varString
  Variant(std::string&& v);         // varString
  Variant(const char16_t* v);       // varOleStr
  Variant(std::u16string_view v);   // varOleStr
  Variant(const WideString& v);     // varOleStr
  Variant(WideString&& v);          // varOleStr
  explicit Variant(const TBcd& v);  // varFMTBcd

  static Variant FromDateTime(TDateTime v);  // varDate
  static Variant NullValue();                // varNull

  TVarType VarType() const { return type_; }
  bool IsEmpty() const { return type_ == varEmpty; }
  bool IsNull() const { return type_ == varNull; }
  bool IsArray() const { return (type_ & varArray) != 0; }
  void Clear();  // back to Empty; refused for a locked array (see above)

  bool AsBoolean() const;
  int8_t AsShortInt() const;
  uint8_t AsByte() const;
  int16_t AsSmallint() const;
  uint16_t AsWord() const;
  int32_t AsInteger() const;
  uint32_t AsLongWord() const;
  int64_t AsInt64() const;
  uint64_t AsUInt64() const;
  float AsSingle() const;
  double AsDouble() const;
  Currency AsCurrency() const;
  TDateTime AsDateTime() const;
  std::string AsString() const;
  WideString AsWideString() const;
  TBcd AsBcd() const;

  // The stored value without conversion; valid only for the matching type.
  const std::string& RawString() const { return str_; }
  const WideString& RawWideString() const { return wstr_; }

  struct ArrayData;  // the elements of an array (opaque)

 private:
  friend struct VariantAccess;
  struct BooleanTag {};
  Variant(BooleanTag, bool v);

  void CopyFrom(const Variant& other);
  void MoveFrom(Variant& other) noexcept;
  void ClearValue() noexcept;  // Clear without the lock check

  TVarType type_ = varEmpty;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    float f;
  } v_;
  std::string str_;                   // varString
  WideString wstr_;                   // varOleStr
  std::unique_ptr<ArrayData> array_;  // varArray
  TBcd bcd_;                          // varFMTBcd
};

// ---- Routines --------------------------------------------------------------------------

Variant Null();
Variant Unassigned();

TVarType VarType(const Variant& v);
bool VarIsType(const Variant& v, TVarType type);
bool VarIsNull(const Variant& v);
bool VarIsEmpty(const Variant& v);
bool VarIsClear(const Variant& v);  // Empty
bool VarIsArray(const Variant& v);
bool VarIsStr(const Variant& v);      // varString or varOleStr
bool VarIsOrdinal(const Variant& v);  // Boolean and the integer types
bool VarIsFloat(const Variant& v);    // Single, Double, Currency, Date
bool VarIsNumeric(const Variant& v);  // ordinal or float
void VarClear(Variant& v);

// "Empty", "Null", "Smallint", "Integer", "Single", "Double", "Currency", "Date", "OleStr",
// "Dispatch", "Error", "Boolean", "Variant", "Unknown", "Decimal", "$0F", "ShortInt", "Byte",
// "Word", "LongWord", "Int64", "UInt64", "String", "Any", "FMTBcdVariantType", otherwise "$"
// and four hexadecimal digits; "Array " and "ByRef " in front for those flags.
std::string VarTypeAsText(TVarType type);

// The value converted to a variant of the type (varNull gives Null, varVariant a copy).
// Errors as the conversions above; a target that is not a value type raises
// EVariantTypeCastError.
Variant VarAsType(const Variant& v, TVarType type);
void VarCast(Variant& dest, const Variant& source, TVarType type);

// Text of any value; Null gives "" (or the default).
std::string VarToStr(const Variant& v);
std::string VarToStrDef(const Variant& v, std::string_view def);
WideString VarToWideStr(const Variant& v);
WideString VarToWideStrDef(const Variant& v, std::u16string_view def);
TDateTime VarToDateTime(const Variant& v);
Variant VarFromDateTime(TDateTime v);

// Comparison with Delphi's rules: Empty equals only Empty and Null only Null (otherwise
// vrNotEqual); two texts compare by their bytes (or code units); a text and a number compare
// as numbers; numbers compare exactly when both are integers, otherwise as doubles.
enum class TVariantRelationship : uint8_t { vrEqual, vrLessThan, vrGreaterThan, vrNotEqual };
TVariantRelationship VarCompareValue(const Variant& a, const Variant& b);
bool VarSameValue(const Variant& a, const Variant& b);  // vrEqual

// ---- Arrays ----------------------------------------------------------------------------

// A one-dimensional array; bounds is {low, high} (high = low - 1 for an empty array).
// Element types varByte and varVariant; another type or a bad bound raises
// EVariantArrayCreateError "Error creating variant or safe array".
Variant VarArrayCreate(std::initializer_list<int32_t> bounds, TVarType elementType);
// An array of variants with low bound 0.
Variant VarArrayOf(std::initializer_list<Variant> values);
// A byte array holding the bytes, first index lowBound.
Variant VarByteArrayCreate(std::span<const uint8_t> bytes, int32_t lowBound = 0);
// The bytes of a byte array (EVariantNotAnArrayError for any other variant,
// EVariantTypeCastError for an array of another element type).
TBytes VarByteArrayToBytes(const Variant& v);

// A variant that is not an array raises EVariantNotAnArrayError "Variant is not an array";
// a dimension other than 1 raises EVariantBadIndexError "Variant or safe array index out of
// bounds".
int VarArrayDimCount(const Variant& v);  // 0 for a non-array
int32_t VarArrayLowBound(const Variant& v, int dim);
int32_t VarArrayHighBound(const Variant& v, int dim);
// The elements in memory: uint8_t for a byte array, Variant for an array of variants. Valid
// until the matching unlock; a locked array cannot be resized, cleared or assigned over
// (EVariantArrayLockedError "Variant or safe array is locked").
void* VarArrayLock(Variant& v);
const void* VarArrayLock(const Variant& v);
void VarArrayUnlock(const Variant& v);
// New high bound, keeping the elements that stay.
void VarArrayRedim(Variant& v, int32_t highBound);
// Element access; an index outside the bounds raises EVariantBadIndexError.
Variant VarArrayGet(const Variant& v, int32_t index);
void VarArrayPut(Variant& v, const Variant& value, int32_t index);

// ---- Decimal (TBcd) variants -----------------------------------------------------------

// A variant holding the record as it is. Conversions from it: text by BcdToStr, floating
// by BcdToDouble, currency by BCDToCurr (EVariantOverflowError when it does not fit),
// integers and Booleans from its text.
Variant VarFMTBcdCreate(const TBcd& bcd);
// A decimal variant from any value (text by StrToBcd, numbers by DoubleToBcd).
Variant VarFMTBcdCreate(const Variant& value);
TVarType VarFMTBcd();
bool VarIsFMTBcd(const Variant& v);
// The record of a decimal variant; any other variant is converted (text by StrToBcd,
// integers exactly, other numbers by DoubleToBcd).
TBcd VarToBcd(const Variant& v);

}  // namespace rtl
