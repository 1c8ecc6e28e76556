/*
 * Converts Boolean, integer, floating-point and currency values, as they lie in a source field, to
 * the form of a target field. A TryCreate function first tests the source type, then picks one
 * routine for the target type and for best fit or checking, so the choice is made once and not per
 * value. Targets that depend on field settings get a mapper object whose constructor enters the
 * routine and itself into the converter; for the others the converter gets a class routine and no
 * object is made. A null return therefore does not mean failure: the caller has to look at the
 * converter, which stays untouched when there is no mapping. Best-fit routines round, cut or
 * saturate, while checking routines report a value that does not fit.
 */
#include "engine/mapping/krsdNumberFieldMappers.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "engine/foundation/krllBCD.h"
#include "engine/mapping/krsdFieldMapperUtils.h"
#include "platform/os/CodePages.h"

namespace kr {

namespace {

// Result of a checking routine for a value the target cannot hold. The class routines return it
// before they write anything, so the target bytes keep their old content on a misfit.
constexpr int32_t kMisfit = krErrInvalidFieldTransformation;
using Code = TkrFieldConverter::Code;
using Extended = rtl::Extended;

// The largest magnitude of the currency form in every saturation: -2^63 has no positive
// counterpart and is never written.
constexpr int64_t kCurrencyMax = INT64_MAX;

// Extended goes through its own accessor because its stored size is rtl::ExtendedBytes, which need
// not equal sizeof(Extended); the other types are stored as they are.
template <class F>
inline void StoreFloat(void* target, F v) {
  if constexpr (std::is_same_v<F, Extended>)
    rtl::PutExtended(target, v);
  else
    rtl::PutValue<F>(target, v);
}

// The ends of T as int64_t, so that every range test runs in one signed type. T must not be an
// unsigned 64-bit type: its maximum would turn into -1 and each test against it would be wrong.
template <class T>
constexpr int64_t Lo() {
  return static_cast<int64_t>(std::numeric_limits<T>::min());
}
template <class T>
constexpr int64_t Hi() {
  return static_cast<int64_t>(std::numeric_limits<T>::max());
}

// Writes a character to a krtChar or krtWideChar target.
inline void StoreChar(TkrFieldType type, void* target, char c) {
  if (type == krtChar) {
    *static_cast<char*>(target) = c;
    return;
  }
  // The step through uint8_t keeps a char of 0x80 and above from being sign-extended; where char
  // is signed, 0xE4 would otherwise become 0xFFE4.
  char16_t w = static_cast<uint8_t>(c);
  // Below 0x80 the byte value and the UTF-16 unit are the same. Above it the code page decides,
  // and if the conversion fails or does not give exactly one unit, the plain byte value set before
  // is stored.
  if (static_cast<uint8_t>(c) >= 0x80) {
    size_t count = 0;
    char16_t units[2];
    if (krConvertToWide(0, std::string_view(&c, 1), units, 2, count) == TkrConvertStatus::Ok &&
        count == 1)
      w = units[0];
  }
  rtl::PutValue<char16_t>(target, w);
}

// A text target under the check routine (10002 when the text is longer than the capacity)
// or the truncating routine (the first capacity characters). The truncating routine serves
// best fit only: whether a value is cut is decided by its own text.
inline int32_t StoreText(TkrFieldType type, int32_t capacity, bool check, void* target,
                         const char* chars, size_t n) {
  // The comparison is unsigned, so the capacity has to be 0 or more; a negative one would become a
  // huge length and let any text through.
  const auto cap = static_cast<size_t>(capacity);
  // With capacity 3 the text 12345 is a misfit under check and becomes 123 under best fit. A text
  // of exactly the capacity passes both.
  if (n > cap) {
    if (check) return kMisfit;
    n = cap;
  }
  krWriteAnsiText(type, target, chars, n);
  return 0;
}

// ==== Boolean ============================================================================

inline uint8_t B(const void* s) {
  // The raw byte is returned and not a bool, because the routines below treat its bits
  // differently: zero-extended, sign-extended or as a plain test for non-zero.
  return *static_cast<const uint8_t*>(s);
}

// Zero-extends the byte, so a true stored as 0xFF arrives as 255 in a 16-bit or 32-bit signed
// target. In a one-byte target the bit pattern is unchanged.
template <class T>
int32_t BoolToUnsigned(const void*, const void* s, void* t) {
  rtl::PutValue<T>(t, static_cast<T>(B(s)));
  return 0;
}
// Sign-extends the byte: 0xFF arrives as -1, 0x01 as 1.
template <class T>
int32_t BoolToSigned(const void*, const void* s, void* t) {
  rtl::PutValue<T>(t, static_cast<T>(static_cast<int8_t>(B(s))));
  return 0;
}
// Takes the magnitude of the signed byte, so that 0xFF gives 1 in a wide unsigned target and not
// the largest value of its type.
template <class T>
int32_t BoolToAbs(const void*, const void* s, void* t) {
  // Held in 32 bits so that the negation below is exact for -128 too, which gives 128.
  const int32_t v = static_cast<int8_t>(B(s));
  rtl::PutValue<T>(t, static_cast<T>(v < 0 ? -v : v));
  return 0;
}
// Reads the byte as signed, as the Int64 target does: 0xFF becomes -1.0.
template <class F>
int32_t BoolToFloat(const void*, const void* s, void* t) {
  StoreFloat<F>(t, static_cast<F>(static_cast<int8_t>(B(s))));
  return 0;
}
// Currency is an integer scaled by 10,000, so the signed byte 0xFF is stored as -10000, which
// stands for -1.0000.
int32_t BoolToCurrency(const void*, const void* s, void* t) {
  rtl::PutValue<int64_t>(t, static_cast<int64_t>(static_cast<int8_t>(B(s))) * 10000);
  return 0;
}
// Writes the first byte of the array and leaves the rest as it is. TryCreate has already refused a
// target shorter than one byte.
int32_t BoolToByteArray(const void*, const void* s, void* t) {
  *static_cast<uint8_t*>(t) = B(s) ? 0xFF : 0;
  return 0;
}
// Any non-zero byte counts as true, not just 0xFF or 1.
inline char BoolChar(const void* s) {
  return B(s) ? '1' : '0';
}
int32_t BoolToChar(const void*, const void* s, void* t) {
  *static_cast<char*>(t) = BoolChar(s);
  return 0;
}
// The character is an ASCII digit, so widening it needs no code page, unlike the general path in
// StoreChar.
int32_t BoolToWideChar(const void*, const void* s, void* t) {
  rtl::PutValue<char16_t>(t, static_cast<char16_t>(BoolChar(s)));
  return 0;
}
// The text is one character for either value, so no capacity test is needed here; TextRoutine has
// settled that before this routine is chosen.
template <TkrFieldType TT>
int32_t BoolToText(const void*, const void* s, void* t) {
  const char c = BoolChar(s);
  krWriteAnsiText(TT, t, &c, 1);
  return 0;
}
// A text target of no capacity: the empty text under best fit, 10002 otherwise.
template <TkrFieldType TT>
int32_t EmptyText(const void*, const void*, void* t) {
  krWriteAnsiText(TT, t, "", 0);
  return 0;
}
// Has the signature of a conversion routine, so a target that can hold no value at all still gets
// a mapping, and each conversion then reports the misfit.
int32_t AlwaysMisfit(const void*, const void*, void*) {
  return kMisfit;
}

// Since a Boolean's text has a known length of 1, the capacity can be judged at creation. Best fit
// with no room stores the empty text instead of failing.
template <TkrFieldType TT>
Code TextRoutine(int32_t capacity, bool bestFit, Code fits) {
  if (capacity >= 1) return fits;
  return bestFit ? &EmptyText<TT> : &AlwaysMisfit;
}

// Character and text targets are served here without a mapper object, because the one digit needs
// no units, decimals or format settings. A null result means that the target type has no mapping.
Code BooleanRoutine(const TkrFieldDescriptor* target, bool bestFit) {
  const int32_t capacity = krTextCapacity(target);
  switch (target->fdType()) {
    case krtBoolean:
    case krtByte:
    case krtInt8:
      return &BoolToUnsigned<uint8_t>;
    case krtInt16:
      return &BoolToUnsigned<int16_t>;
    case krtInt32:
      return &BoolToUnsigned<int32_t>;
    case krtInt64:
      return &BoolToSigned<int64_t>;
    case krtWord16:
      return &BoolToAbs<uint16_t>;
    case krtWord32:
    case krtAutoInc:
    case krtRecRev:
      return &BoolToAbs<uint32_t>;
    case krtSingle:
      return &BoolToFloat<float>;
    case krtDouble:
      return &BoolToFloat<double>;
    case krtExtended:
      return &BoolToFloat<Extended>;
    case krtCurrency:
    // A BCD target takes the same int64_t scaled by 10,000 as a Currency target, here and in the
    // integer and float routines below.
    case krtBCD:
      return &BoolToCurrency;
    case krtByteArray:
      return &BoolToByteArray;
    case krtChar:
      return &BoolToChar;
    case krtWideChar:
      return &BoolToWideChar;
    case krtShortString:
      return TextRoutine<krtShortString>(capacity, bestFit, &BoolToText<krtShortString>);
    case krtNullString:
      return TextRoutine<krtNullString>(capacity, bestFit, &BoolToText<krtNullString>);
    case krtWideString:
      return TextRoutine<krtWideString>(capacity, bestFit, &BoolToText<krtWideString>);
    default:
      return nullptr;
  }
}

// ==== Integers ===========================================================================

template <class S>
inline int64_t IV(const void* s) {
  // Each source type of the family, uint32_t included, fits int64_t, so later comparisons need no
  // care for mixed signedness.
  return static_cast<int64_t>(rtl::GetValue<S>(s));
}

// True is written as 0xFF, which the signed Boolean routines above read back as -1.
template <class S>
int32_t IntToBoolBest(const void*, const void* s, void* t) {
  *static_cast<uint8_t*>(t) = IV<S>(s) != 0 ? 0xFF : 0;
  return 0;
}
// Accepts just the two values a Boolean can give back; 2 and also -1 are misfits here, though best
// fit takes both as true.
template <class S>
int32_t IntToBoolCheck(const void*, const void* s, void* t) {
  const int64_t v = IV<S>(s);
  if (v != 0 && v != 1) return kMisfit;
  *static_cast<uint8_t*>(t) = v ? 0xFF : 0;
  return 0;
}
// Does no range test. IntToInt selects it solely for pairs where the target holds the whole range
// of the source.
template <class S, class T>
int32_t IntWiden(const void*, const void* s, void* t) {
  rtl::PutValue<T>(t, static_cast<T>(rtl::GetValue<S>(s)));
  return 0;
}
// Saturates at the nearer end: for a uint8_t target, 300 becomes 255 and -5 becomes 0.
template <class S, class T>
int32_t IntClamp(const void*, const void* s, void* t) {
  int64_t v = IV<S>(s);
  if (v < Lo<T>()) v = Lo<T>();
  if (v > Hi<T>()) v = Hi<T>();
  rtl::PutValue<T>(t, static_cast<T>(v));
  return 0;
}
// Counterpart of IntClamp for checking: 300 for a uint8_t target is a misfit and 255 is stored.
template <class S, class T>
int32_t IntCheck(const void*, const void* s, void* t) {
  const int64_t v = IV<S>(s);
  if (v < Lo<T>() || v > Hi<T>()) return kMisfit;
  rtl::PutValue<T>(t, static_cast<T>(v));
  return 0;
}
// Serves best fit and checking alike, so a loss of precision is not reported: 16777217 stored as a
// Single becomes 16777216.
template <class S, class F>
int32_t IntToFloat(const void*, const void* s, void* t) {
  StoreFloat<F>(t, static_cast<F>(rtl::GetValue<S>(s)));
  return 0;
}
// The currency span of whole units.
constexpr int64_t kCurrencyUnits = 922337203685477;
// Beyond Currency's span a best fit saturates; otherwise the value does not fit.
template <class S, bool BestFit>
int32_t IntToCurrency(const void*, const void* s, void* t) {
  int64_t v = IV<S>(s);
  // The test has to come before the multiplication below, which would overflow int64_t for
  // anything larger.
  if (v > kCurrencyUnits || v < -kCurrencyUnits) {
    if (!BestFit) return kMisfit;
    // Saturates to whole units, so the stored value is 9223372036854770000 and not INT64_MAX; the
    // four decimals stay 0.
    v = v > 0 ? kCurrencyUnits : -kCurrencyUnits;
  }
  rtl::PutValue<int64_t>(t, v * 10000);
  return 0;
}
// Copies the stored image byte for byte, without regard to alignment. The caller must have made
// sure that the target has at least N bytes; bytes beyond N are not touched.
template <size_t N>
int32_t CopyBytes(const void*, const void* s, void* t) {
  std::memcpy(t, s, N);
  return 0;
}

template <class S, class T>
Code IntToInt(bool bestFit) {
  // The std::cmp functions compare by mathematical value. With a plain comparison the Int32
  // minimum would be converted to unsigned, uint32_t would seem to contain int32_t, and -1 would
  // be stored as 4294967295 with no test.
  constexpr bool contains =
      std::cmp_less_equal(std::numeric_limits<T>::min(), std::numeric_limits<S>::min()) &&
      std::cmp_greater_equal(std::numeric_limits<T>::max(), std::numeric_limits<S>::max());
  if constexpr (contains)
    return &IntWiden<S, T>;
  else
    return bestFit ? &IntClamp<S, T> : &IntCheck<S, T>;
}

// The class routine of an integer source for a target that needs no instance; nullptr
// when there is none.
template <class S>
Code IntegerClassRoutine(const TkrFieldDescriptor* target, bool bestFit) {
  switch (target->fdType()) {
    case krtBoolean:
      return bestFit ? &IntToBoolBest<S> : &IntToBoolCheck<S>;
    case krtByte:
      return IntToInt<S, uint8_t>(bestFit);
    case krtInt8:
      return IntToInt<S, int8_t>(bestFit);
    case krtWord16:
      return IntToInt<S, uint16_t>(bestFit);
    case krtInt16:
      return IntToInt<S, int16_t>(bestFit);
    case krtWord32:
    case krtAutoInc:
    case krtRecRev:
      return IntToInt<S, uint32_t>(bestFit);
    case krtInt32:
      return IntToInt<S, int32_t>(bestFit);
    case krtInt64:
      // Int64 contains every source of the family, so this comes out as IntWiden whatever the fit
      // mode.
      return IntToInt<S, int64_t>(bestFit);
    case krtSingle:
      return &IntToFloat<S, float>;
    case krtDouble:
      return &IntToFloat<S, double>;
    case krtExtended:
      return &IntToFloat<S, Extended>;
    case krtCurrency:
      // Only a 64-bit source reaches beyond the currency span.
      return bestFit ? &IntToCurrency<S, true> : &IntToCurrency<S, false>;
    case krtByteArray:
      // An array too short for the whole image has no mapping at all, even under best fit, since a
      // part of the bytes would not be a usable number.
      return target->fdLength() >= static_cast<int32_t>(sizeof(S)) ? &CopyBytes<sizeof(S)>
                                                                   : nullptr;
    default:
      return nullptr;
  }
}

// These targets need settings of the single field at conversion time: the capacity of a text, the
// units and decimals of a BCD, or which of the two character types to write. They must be sorted
// out before a class routine is looked up, which would answer null for them.
inline bool NeedsInstance(TkrFieldType t) {
  return t == krtChar || t == krtWideChar || krIsTextType(t) || t == krtBCD;
}

// Instance routines of the integer family.
inline const TkrIntegerMapperBase* IM(const void* self) {
  // The cast from void* adjusts nothing, so the pointer in the converter must have been a
  // TkrIntegerMapperBase pointer when it was stored. The mapper constructors convert this to the
  // base for that reason.
  return static_cast<const TkrIntegerMapperBase*>(self);
}

// Keeps the first character of the decimal text: 42 gives 4, and -5 gives the minus sign.
template <class S>
int32_t IntCharBest(const void* self, const void* s, void* t) {
  // The longest int64_t text is -9223372036854775808 with 20 characters, so 24 are enough.
  char text[24];
  krIntToText(IV<S>(s), text);
  StoreChar(IM(self)->TargetType(), t, text[0]);
  return 0;
}
// A single character holds just 0 to 9 without loss; any other value, negative ones included, is a
// misfit.
template <class S>
int32_t IntCharCheck(const void* self, const void* s, void* t) {
  const int64_t v = IV<S>(s);
  if (v < 0 || v > 9) return kMisfit;
  StoreChar(IM(self)->TargetType(), t, static_cast<char>('0' + v));
  return 0;
}
// The text type and the fit mode are template arguments, while the capacity is read from the
// mapper on each call because it belongs to the field.
template <class S, TkrFieldType TT, bool Check>
int32_t IntText(const void* self, const void* s, void* t) {
  char text[24];
  const size_t n = krIntToText(IV<S>(s), text);
  return StoreText(TT, IM(self)->Capacity(), Check, t, text, n);
}
// Multiplies without a test. It is chosen for sources of at most 32 bits, where even 4294967295
// gives 42949672950000, and for fields with room for all their digits.
template <class S>
int32_t IntBcdDirect(const void*, const void* s, void* t) {
  rtl::PutValue<int64_t>(t, IV<S>(s) * 10000);
  return 0;
}
// Goes through a digit image cut to the field's units and decimals, for fields that may be too
// small for some values of the source.
template <class S, bool BestFit>
int32_t IntBcdBuilt(const void* self, const void* s, void* t) {
  const int64_t v = IV<S>(s);
  const int32_t units = IM(self)->TargetUnits();
  const int32_t decimals = IM(self)->TargetDecimals();
  uint8_t image[40] = {};
  TkrBcdLostDigits lost;
  // Scaling by 10,000 would overflow here, so the digits are taken from the text instead of the
  // currency form.
  if (v < -kCurrencyUnits || v > kCurrencyUnits) {
    // Beyond the currency span: through the value's text.
    char text[24];
    const size_t n = krIntToText(v, text);
    rtl::TBcd bcd;
    // The separator is fixed and not taken from the field's settings; an integer's text contains
    // none anyway.
    krTryStrToBcdSep(std::string_view(text, n), bcd, '.');
    lost = krBcdToBcdField(bcd, image, units, decimals);
  } else {
    lost = krCurrencyToBcdField(image, units, decimals, rtl::Currency::FromScaled(v * 10000));
  }
  // The lost digits, the sign and the fit mode are handed on together, and the code that comes
  // back is the result of the whole conversion.
  return krStoreBcdImage(image, units, decimals, lost, v < 0, BestFit, t);
}

// The default branch stands for krtWideString, so this may be called for the three text types
// alone.
template <class S>
Code TextRoutineFor(TkrFieldType t, bool check) {
  switch (t) {
    case krtShortString:
      return check ? &IntText<S, krtShortString, true> : &IntText<S, krtShortString, false>;
    case krtNullString:
      return check ? &IntText<S, krtNullString, true> : &IntText<S, krtNullString, false>;
    default:
      return check ? &IntText<S, krtWideString, true> : &IntText<S, krtWideString, false>;
  }
}

// bcdDirect: the units - decimals of a BCD target from which the value stores directly; 0
// for never.
template <class S>
Code IntegerInstanceRoutine(const TkrIntegerMapperBase* mapper, int32_t bcdDirect, bool bestFit) {
  switch (mapper->TargetType()) {
    case krtChar:
    case krtWideChar:
      return bestFit ? &IntCharBest<S> : &IntCharCheck<S>;
    case krtShortString:
    case krtNullString:
    case krtWideString:
      return TextRoutineFor<S>(mapper->TargetType(), !bestFit);
    case krtBCD:
      // Compares the digits before the decimal point with the most the source can need. For an
      // Int32 source with bcdDirect 10, a field of 20 units and 4 decimals has 16 and stores
      // directly; one of 12 and 4 has 8 and takes the built path.
      if (bcdDirect > 0 && mapper->TargetUnits() - mapper->TargetDecimals() >= bcdDirect)
        return &IntBcdDirect<S>;
      return bestFit ? &IntBcdBuilt<S, true> : &IntBcdBuilt<S, false>;
    default:
      return nullptr;
  }
}

// Common body of the TryCreate functions; S is the C++ type in which all the accepted field types
// of the mapper are stored.
template <class Cls, class S>
rtl::Owned<TkrBaseFieldMapper> IntegerTryCreate(TkrFieldMapperClass cls,
                                                const TkrFieldDescriptor* sourceField,
                                                const TkrFieldDescriptor* targetField,
                                                const TkrFieldMapperDescriptor* descriptor,
                                                TkrFieldConverter& converter,
                                                std::initializer_list<TkrFieldType> sources) {
  bool accepted = false;
  for (TkrFieldType t : sources) accepted = accepted || sourceField->fdType() == t;
  if (!accepted) return nullptr;
  // The constructor fills the converter, which then refers to the new object. The returned owner
  // must be kept for as long as the converter is used.
  if (NeedsInstance(targetField->fdType()))
    return rtl::Owned<TkrBaseFieldMapper>(new Cls(sourceField, targetField, descriptor, converter));
  // Sets the converter only if a routine was found, so an unsupported target leaves it as the
  // caller passed it.
  if (Code code = IntegerClassRoutine<S>(targetField, krIsBestFit(descriptor)))
    converter = TkrFieldConverter::OfClass(cls, code);
  return nullptr;
}

// ==== Floating point and currency ======================================================

struct SingleK {
  using F = float;
  // Tolerance for the comparisons with 0 and 1 in the Boolean routines, and not used elsewhere. It
  // is coarser for the less precise source types.
  static constexpr Extended R = 1E-4L;
};
struct DoubleK {
  using F = double;
  static constexpr Extended R = 1E-12L;
};
struct ExtendedK {
  using F = Extended;
  static constexpr Extended R = 1E-16L;
};

// Widens every source to Extended, so one set of routines serves all three types. The step is
// exact, and rounding is left to the final store.
template <class K>
inline Extended FV(const void* s) {
  if constexpr (std::is_same_v<typename K::F, Extended>)
    return rtl::GetExtended(s);
  else
    return static_cast<Extended>(rtl::GetValue<typename K::F>(s));
}

// The tolerance is the smaller of r and r times the lesser magnitude. With r 1E-4, 1.00005 equals
// 1, since the difference of 5E-5 is within 1E-4. If one side is 0 the tolerance is 0 too, so the
// comparison with 0 is exact. Not a number equals nothing.
inline bool NearlyEqual(Extended a, Extended b, Extended r) {
  const Extended fa = std::fabs(a), fb = std::fabs(b);
  const Extended m = r * (fa < fb ? fa : fb);
  return std::fabs(a - b) <= (r > m ? r : m);
}
// The fractional part (toward zero) nearly 0.
inline bool IsWhole(Extended x) {
  // The tolerance is absolute. A value slightly below an integer has a fraction near 1 and does
  // not count as whole.
  return std::fabs(x - std::trunc(x)) <= 1E-16L;
}

// Everything that differs from 0 is true, however small; not a number also gives 0xFF because it
// equals nothing.
template <class K>
int32_t FloatToBoolBest(const void*, const void* s, void* t) {
  *static_cast<uint8_t*>(t) = NearlyEqual(FV<K>(s), 0, K::R) ? 0 : 0xFF;
  return 0;
}
// Takes 0 and values near 1; 0.5, -1 and not a number are misfits.
template <class K>
int32_t FloatToBoolCheck(const void*, const void* s, void* t) {
  const Extended v = FV<K>(s);
  if (NearlyEqual(v, 0, K::R)) {
    *static_cast<uint8_t*>(t) = 0;
  } else if (NearlyEqual(v, 1, K::R)) {
    *static_cast<uint8_t*>(t) = 0xFF;
  } else {
    return kMisfit;
  }
  return 0;
}
template <class K, class T>
int32_t FloatToIntBest(const void*, const void* s, void* t) {
  // Out of range (or not a number) gives the nearer end; rounding may still step over it.
  rtl::PutValue<T>(t, static_cast<T>(krClampToInt64(krRoundHalfEven(FV<K>(s)), Lo<T>(), Hi<T>())));
  return 0;
}
template <class K, class T>
int32_t FloatToIntCheck(const void*, const void* s, void* t) {
  const Extended v = FV<K>(s);
  // Written as a negated conjunction so that not a number, for which both comparisons are false,
  // ends as a misfit. For a uint8_t target 255.4 fails the range and 3.5 fails IsWhole.
  if (!(v >= static_cast<Extended>(Lo<T>()) && v <= static_cast<Extended>(Hi<T>())) || !IsWhole(v))
    return kMisfit;
  rtl::PutValue<T>(t, static_cast<T>(krClampToInt64(krRoundHalfEven(v), Lo<T>(), Hi<T>())));
  return 0;
}
// Used where the target is wider than the source, so the value is exact and no range test is
// needed.
template <class K, class F>
int32_t FloatToFloat(const void*, const void* s, void* t) {
  StoreFloat<F>(t, static_cast<F>(FV<K>(s)));
  return 0;
}
// Both limits lie a little below the largest finite value of their type. The conversions measure
// against these rounded figures, so they are also the values that best fit saturates to.
constexpr Extended kSingleLimit = 3.4E38L;
constexpr Extended kDoubleLimit = 1.7E308L;
template <class K>
int32_t FloatToSingleBest(const void*, const void* s, void* t) {
  const Extended v = FV<K>(s);
  // Infinity and not a number fail this test as well and end at the limit, with the sign they
  // carry.
  if (std::fabs(v) <= kSingleLimit)
    rtl::PutValue<float>(t, static_cast<float>(v));
  else
    rtl::PutValue<float>(t, std::copysign(static_cast<float>(kSingleLimit), static_cast<float>(v)));
  return 0;
}
template <class K>
int32_t FloatToSingleCheck(const void*, const void* s, void* t) {
  const Extended v = FV<K>(s);
  const Extended a = std::fabs(v);
  // A non-zero value too small for a Single would turn into 0, so 1E-50 is a misfit while a true 0
  // passes. Plain loss of digits is accepted.
  if ((v != 0 && a < 1.5E-45L) || a > kSingleLimit) return kMisfit;
  rtl::PutValue<float>(t, static_cast<float>(v));
  return 0;
}
int32_t ExtendedToDoubleBest(const void*, const void* s, void* t) {
  const Extended v = rtl::GetExtended(s);
  if (std::fabs(v) <= kDoubleLimit)
    rtl::PutValue<double>(t, static_cast<double>(v));
  else
    rtl::PutValue<double>(t,
                          std::copysign(static_cast<double>(kDoubleLimit), static_cast<double>(v)));
  return 0;
}
// Same rules as FloatToSingleCheck with the bounds of a Double. Only an Extended source can go
// beyond them.
int32_t ExtendedToDoubleCheck(const void*, const void* s, void* t) {
  const Extended v = rtl::GetExtended(s);
  const Extended a = std::fabs(v);
  if ((v != 0 && a < 5E-324L) || a > kDoubleLimit) return kMisfit;
  rtl::PutValue<double>(t, static_cast<double>(v));
  return 0;
}
template <class K>
int32_t FloatToCurrencyBest(const void*, const void* s, void* t) {
  rtl::PutValue<int64_t>(
      t, krClampToInt64(krRoundHalfEven(FV<K>(s) * 10000), -kCurrencyMax, kCurrencyMax));
  return 0;
}
// The value must have no more than four decimals in its binary form. 0.25 scales to 2500 and fits;
// a Single holding 0.1 scales to about 1000.000015 and does not.
template <class K>
int32_t FloatToCurrencyCheck(const void*, const void* s, void* t) {
  const Extended d = FV<K>(s) * 10000;
  if (!(d >= -static_cast<Extended>(kCurrencyMax) && d <= static_cast<Extended>(kCurrencyMax)) ||
      !IsWhole(d))
    return kMisfit;
  rtl::PutValue<int64_t>(t, krClampToInt64(krRoundHalfEven(d), -kCurrencyMax, kCurrencyMax));
  return 0;
}

template <class K, class T>
Code FloatToInt(bool bestFit) {
  return bestFit ? &FloatToIntBest<K, T> : &FloatToIntCheck<K, T>;
}

template <class K>
Code FloatToFloatTarget(TkrFieldType t, bool bestFit) {
  using F = typename K::F;
  switch (t) {
    case krtSingle:
      // For equal source and target types the bytes are copied, so special values and values
      // beyond the limits above pass unchanged in both fit modes.
      if constexpr (std::is_same_v<F, float>) return &CopyBytes<4>;
      return bestFit ? &FloatToSingleBest<K> : &FloatToSingleCheck<K>;
    case krtDouble:
      if constexpr (std::is_same_v<F, double>) return &CopyBytes<8>;
      // Extended is the one source that can exceed a Double and so needs a fit mode; a Single
      // widens exactly.
      if constexpr (std::is_same_v<F, Extended>)
        return bestFit ? &ExtendedToDoubleBest : &ExtendedToDoubleCheck;
      return &FloatToFloat<K, double>;
    default:
      if constexpr (std::is_same_v<F, Extended>) return &CopyBytes<rtl::ExtendedBytes>;
      return &FloatToFloat<K, Extended>;
  }
}

template <class K>
Code FloatClassRoutine(const TkrFieldDescriptor* target, bool bestFit) {
  // The size in the record, not in memory; for Extended the two may differ, and CopyBytes must not
  // read past the field.
  constexpr int32_t size = std::is_same_v<typename K::F, Extended>
                               ? static_cast<int32_t>(rtl::ExtendedBytes)
                               : static_cast<int32_t>(sizeof(typename K::F));
  switch (target->fdType()) {
    case krtBoolean:
      return bestFit ? &FloatToBoolBest<K> : &FloatToBoolCheck<K>;
    case krtByte:
      return FloatToInt<K, uint8_t>(bestFit);
    case krtInt8:
      return FloatToInt<K, int8_t>(bestFit);
    case krtWord16:
      return FloatToInt<K, uint16_t>(bestFit);
    case krtInt16:
      return FloatToInt<K, int16_t>(bestFit);
    case krtWord32:
    case krtAutoInc:
    case krtRecRev:
      return FloatToInt<K, uint32_t>(bestFit);
    case krtInt32:
      return FloatToInt<K, int32_t>(bestFit);
    case krtInt64:
      return FloatToInt<K, int64_t>(bestFit);
    case krtSingle:
    case krtDouble:
    case krtExtended:
      return FloatToFloatTarget<K>(target->fdType(), bestFit);
    case krtCurrency:
      return bestFit ? &FloatToCurrencyBest<K> : &FloatToCurrencyCheck<K>;
    case krtByteArray:
      return target->fdLength() >= size ? &CopyBytes<static_cast<size_t>(size)> : nullptr;
    default:
      return nullptr;
  }
}

// Instance routines of the floating-point members.
inline const TkrFloatMapperBase* FM(const void* self) {
  // As with IM, the converter must hold a pointer to the base TkrFloatMapperBase itself.
  return static_cast<const TkrFloatMapperBase*>(self);
}

// Formats the whole value with the field's settings and keeps the first character, so -2.5 gives
// the minus sign. An empty text gives the zero character.
template <class K>
int32_t FloatCharBest(const void* self, const void* s, void* t) {
  const std::string text = rtl::FloatToStr(FV<K>(s), FM(self)->FormatSettings());
  StoreChar(FM(self)->TargetType(), t, text.empty() ? '\0' : text[0]);
  return 0;
}
template <class K>
int32_t FloatCharCheck(const void* self, const void* s, void* t) {
  const Extended v = FV<K>(s);
  // No tolerance here, unlike in the integer targets: the value must be exactly a digit. Not a
  // number fails the range test, and negative zero passes as 0.
  if (!(v >= 0 && v <= 9) || v != std::trunc(v)) return kMisfit;
  StoreChar(FM(self)->TargetType(), t, static_cast<char>('0' + static_cast<int>(v)));
  return 0;
}
// Best fit cuts the text by characters and does not round: with a capacity of 3 and a point as
// separator, 1.2345 becomes 1.2.
template <class K, TkrFieldType TT, bool Check>
int32_t FloatText(const void* self, const void* s, void* t) {
  const std::string text = rtl::FloatToStr(FV<K>(s), FM(self)->FormatSettings());
  return StoreText(TT, FM(self)->Capacity(), Check, t, text.data(), text.size());
}
// A value without a decimal image (not a number, infinite, or of 64 integer digits and
// more) has integer digits no field holds; not a number counts as below every value.
template <bool BestFit>
int32_t StoreBcdOutOfRange(const TkrFloatMapperBase* m, bool negative, void* t) {
  if (!BestFit) return kMisfit;
  const int64_t limit = krBcdFieldLimit(m->TargetUnits(), m->TargetDecimals());
  rtl::PutValue<int64_t>(t, negative ? -limit : limit);
  return 0;
}
template <class K, bool BestFit>
int32_t FloatBcd(const void* self, const void* s, void* t) {
  // The BCD is built from a Double, so digits of an Extended beyond that precision are dropped. An
  // Extended beyond the Double range becomes infinite here and is caught by the next test.
  const double v = static_cast<double>(FV<K>(s));
  const TkrFloatMapperBase* m = FM(self);
  if (!std::isfinite(v) || std::fabs(v) >= 1E64)
    return StoreBcdOutOfRange<BestFit>(m, !(v >= 0), t);
  const rtl::TBcd bcd = krDoubleToBcd(v);
  uint8_t image[40] = {};
  const TkrBcdLostDigits lost = krBcdToBcdField(bcd, image, m->TargetUnits(), m->TargetDecimals());
  return krStoreBcdImage(image, m->TargetUnits(), m->TargetDecimals(), lost, v < 0, BestFit, t);
}

template <class K>
Code FloatTextRoutine(TkrFieldType t, bool check) {
  switch (t) {
    case krtShortString:
      return check ? &FloatText<K, krtShortString, true> : &FloatText<K, krtShortString, false>;
    case krtNullString:
      return check ? &FloatText<K, krtNullString, true> : &FloatText<K, krtNullString, false>;
    default:
      return check ? &FloatText<K, krtWideString, true> : &FloatText<K, krtWideString, false>;
  }
}

template <class K>
Code FloatInstanceRoutine(const TkrFloatMapperBase* mapper, bool bestFit) {
  switch (mapper->TargetType()) {
    case krtChar:
    case krtWideChar:
      return bestFit ? &FloatCharBest<K> : &FloatCharCheck<K>;
    case krtShortString:
    case krtNullString:
    case krtWideString:
      return FloatTextRoutine<K>(mapper->TargetType(), !bestFit);
    case krtBCD:
      return bestFit ? &FloatBcd<K, true> : &FloatBcd<K, false>;
    default:
      return nullptr;
  }
}

// ---- Currency ------------------------------------------------------------------------------

inline int64_t CV(const void* s) {
  return rtl::GetValue<int64_t>(s);
}
// c / 10,000 rounded to an integer, an exact half to the even neighbour.
inline int64_t CurrencyRound(int64_t c) {
  int64_t q = c / 10000;
  const int64_t r = c % 10000;
  const int64_t a = r < 0 ? -r : r;
  // The direction comes from c because the quotient may be 0: -7000 has q 0 and must give -1. For
  // exact halves, 25000 has the even q 2 and stays 2, while 35000 has q 3 and gives 4.
  if (a > 5000 || (a == 5000 && (q & 1) != 0)) q += c < 0 ? -1 : 1;
  return q;
}
// Replaces the one value without a positive counterpart by its neighbour, a change of 0.0001.
// Other values pass unchanged.
inline int64_t CurrencyCopy(int64_t c) {
  return c == INT64_MIN ? -kCurrencyMax : c;
}

int32_t CurrencyToBoolBest(const void*, const void* s, void* t) {
  *static_cast<uint8_t*>(t) = CV(s) != 0 ? 0xFF : 0;
  return 0;
}
int32_t CurrencyToBoolCheck(const void*, const void* s, void* t) {
  const int64_t c = CV(s);
  // The scaled 10000 is the currency value 1, so the accepted inputs are exactly 0 and 1.
  if (c != 0 && c != 10000) return kMisfit;
  *static_cast<uint8_t*>(t) = c ? 0xFF : 0;
  return 0;
}
template <class T>
int32_t CurrencyToIntBest(const void*, const void* s, void* t) {
  const int64_t c = CV(s);
  int64_t v;
  // The rounded quotient fits an Int64 for every currency value. The branch must be left out at
  // compile time for this type, because its ends times 10,000 would overflow.
  if constexpr (std::is_same_v<T, int64_t>) {
    v = CurrencyRound(c);
  } else {
    // The ends are compared in scaled form, before rounding. For uint8_t the upper end is 2550000:
    // 2549999 rounds to 255, and anything above 2550000 is set to 255, so rounding cannot leave
    // the range.
    if (c < Lo<T>() * 10000)
      v = Lo<T>();
    else if (c > Hi<T>() * 10000)
      v = Hi<T>();
    else
      v = CurrencyRound(c);
  }
  rtl::PutValue<T>(t, static_cast<T>(v));
  return 0;
}
template <class T>
int32_t CurrencyToIntCheck(const void*, const void* s, void* t) {
  const int64_t c = CV(s);
  // Exact in integers, so no tolerance is involved: 15000, that is 1.5, is a misfit and 30000
  // gives 3.
  if (c % 10000 != 0) return kMisfit;
  const int64_t v = c / 10000;
  if (v < Lo<T>() || v > Hi<T>()) return kMisfit;
  rtl::PutValue<T>(t, static_cast<T>(v));
  return 0;
}
// The division is done in Extended and the result narrowed once at the end, which keeps the
// rounding error of a narrower target small.
template <class F>
int32_t CurrencyToFloat(const void*, const void* s, void* t) {
  StoreFloat<F>(t, static_cast<F>(static_cast<Extended>(CV(s)) / 10000));
  return 0;
}
int32_t CurrencyToCurrency(const void*, const void* s, void* t) {
  rtl::PutValue<int64_t>(t, CurrencyCopy(CV(s)));
  return 0;
}

template <class T>
Code CurrencyToInt(bool bestFit) {
  return bestFit ? &CurrencyToIntBest<T> : &CurrencyToIntCheck<T>;
}

Code CurrencyClassRoutine(const TkrFieldDescriptor* target, bool bestFit) {
  switch (target->fdType()) {
    case krtBoolean:
      return bestFit ? &CurrencyToBoolBest : &CurrencyToBoolCheck;
    case krtByte:
      return CurrencyToInt<uint8_t>(bestFit);
    case krtInt8:
      return CurrencyToInt<int8_t>(bestFit);
    case krtWord16:
      return CurrencyToInt<uint16_t>(bestFit);
    case krtInt16:
      return CurrencyToInt<int16_t>(bestFit);
    case krtWord32:
    case krtAutoInc:
    case krtRecRev:
      return CurrencyToInt<uint32_t>(bestFit);
    case krtInt32:
      return CurrencyToInt<int32_t>(bestFit);
    case krtInt64:
      return CurrencyToInt<int64_t>(bestFit);
    case krtSingle:
      return &CurrencyToFloat<float>;
    case krtDouble:
      return &CurrencyToFloat<double>;
    case krtExtended:
      return &CurrencyToFloat<Extended>;
    case krtCurrency:
      return &CurrencyToCurrency;
    case krtByteArray:
      return target->fdLength() >= 8 ? &CopyBytes<8> : nullptr;
    default:
      return nullptr;
  }
}

// The float text of c / 10,000, from its exact digits.
inline std::string CurrencyText(int64_t c, const rtl::TFormatSettings& fs) {
  return rtl::FloatToStrF(rtl::Currency::FromScaled(c), rtl::TFloatFormat::ffGeneral, 15, 0, fs);
}
int32_t CurrencyCharBest(const void* self, const void* s, void* t) {
  const std::string text = CurrencyText(CV(s), FM(self)->FormatSettings());
  StoreChar(FM(self)->TargetType(), t, text.empty() ? '\0' : text[0]);
  return 0;
}
int32_t CurrencyCharCheck(const void* self, const void* s, void* t) {
  const int64_t c = CV(s);
  // The bounds are in scaled units: 70000 gives 7, while 75000 has decimals and is a misfit.
  if (c < 0 || c > 90000 || c % 10000 != 0) return kMisfit;
  StoreChar(FM(self)->TargetType(), t, static_cast<char>('0' + c / 10000));
  return 0;
}
template <TkrFieldType TT, bool Check>
int32_t CurrencyTextRoutine(const void* self, const void* s, void* t) {
  const std::string text = CurrencyText(CV(s), FM(self)->FormatSettings());
  return StoreText(TT, FM(self)->Capacity(), Check, t, text.data(), text.size());
}
template <bool BestFit>
int32_t CurrencyBcd(const void* self, const void* s, void* t) {
  // Brought into the symmetric range first, so that the magnitude of a negative value always
  // exists.
  const int64_t c = CurrencyCopy(CV(s));
  const TkrFloatMapperBase* m = FM(self);
  uint8_t image[40] = {};
  const TkrBcdLostDigits lost = krCurrencyToBcdField(image, m->TargetUnits(), m->TargetDecimals(),
                                                     rtl::Currency::FromScaled(c));
  return krStoreBcdImage(image, m->TargetUnits(), m->TargetDecimals(), lost, c < 0, BestFit, t);
}

// The mapper's base part must be complete when this is called, as the target type and units are
// read from it.
Code CurrencyInstanceRoutine(const TkrFloatMapperBase* mapper, bool bestFit) {
  switch (mapper->TargetType()) {
    case krtChar:
    case krtWideChar:
      return bestFit ? &CurrencyCharBest : &CurrencyCharCheck;
    case krtShortString:
    case krtNullString:
    case krtWideString: {
      const bool check = !bestFit;
      switch (mapper->TargetType()) {
        case krtShortString:
          return check ? &CurrencyTextRoutine<krtShortString, true>
                       : &CurrencyTextRoutine<krtShortString, false>;
        case krtNullString:
          return check ? &CurrencyTextRoutine<krtNullString, true>
                       : &CurrencyTextRoutine<krtNullString, false>;
        default:
          return check ? &CurrencyTextRoutine<krtWideString, true>
                       : &CurrencyTextRoutine<krtWideString, false>;
      }
    }
    case krtBCD:
      // Twenty digits hold every currency value.
      if (mapper->TargetUnits() == 20) return &CurrencyToCurrency;
      return bestFit ? &CurrencyBcd<true> : &CurrencyBcd<false>;
    default:
      return nullptr;
  }
}

// Follows the same path as IntegerTryCreate, but takes the class routine selector as an argument,
// because currency has a selector of its own beside the one shared by the floating-point types.
template <class Cls>
rtl::Owned<TkrBaseFieldMapper> FloatTryCreate(
    TkrFieldMapperClass cls, const TkrFieldDescriptor* sourceField,
    const TkrFieldDescriptor* targetField, const TkrFieldMapperDescriptor* descriptor,
    TkrFieldConverter& converter, std::initializer_list<TkrFieldType> sources,
    Code (*classRoutine)(const TkrFieldDescriptor*, bool)) {
  bool accepted = false;
  for (TkrFieldType t : sources) accepted = accepted || sourceField->fdType() == t;
  if (!accepted) return nullptr;
  if (NeedsInstance(targetField->fdType()))
    return rtl::Owned<TkrBaseFieldMapper>(new Cls(sourceField, targetField, descriptor, converter));
  if (Code code = classRoutine(targetField, krIsBestFit(descriptor)))
    converter = TkrFieldConverter::OfClass(cls, code);
  return nullptr;
}

}  // namespace

// ---- TkrBooleanMapper ------------------------------------------------------------------

rtl::Owned<TkrBaseFieldMapper> TkrBooleanMapper::TryCreate(
    TkrFieldMapperClass cls, const TkrFieldDescriptor* sourceField, IkrMappingCursor*,
    const TkrFieldDescriptor* targetField, IkrMappingCursor*,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter) {
  // The length test makes the first byte of every target available to the routines. This function
  // returns null in all cases; a mapping shows in the converter alone.
  if (sourceField->fdType() != krtBoolean || targetField->fdLength() < 1) return nullptr;
  if (Code code = BooleanRoutine(targetField, krIsBestFit(mapperDescriptor)))
    converter = TkrFieldConverter::OfClass(cls, code);
  return nullptr;
}

// ---- The integer family ------------------------------------------------------------------

TkrIntegerMapperBase::TkrIntegerMapperBase(const TkrFieldDescriptor* targetField)
    : targetLength_(targetField->fdLength()),
      targetUnits_(targetField->fdUnits()),
      targetDecimals_(targetField->fdDecPl()),
      targetType_(targetField->fdType()),
      capacity_(krTextCapacity(targetField)) {}

// Defines TryCreate and the constructor of one integer mapper; the trailing arguments are the
// source types it accepts. The base constructor runs first because the choice of the routine reads
// the target settings from it. The converter gets a plain pointer to the object and does not own
// it.
#define KR_INTEGER_MAPPER_BODY(Cls, S, bcdDirect, ...)                                          \
  rtl::Owned<TkrBaseFieldMapper> Cls::TryCreate(                                                \
      TkrFieldMapperClass cls, const TkrFieldDescriptor* sourceField, IkrMappingCursor*,        \
      const TkrFieldDescriptor* targetField, IkrMappingCursor*,                                 \
      const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter) {         \
    return IntegerTryCreate<Cls, S>(cls, sourceField, targetField, mapperDescriptor, converter, \
                                    {__VA_ARGS__});                                             \
  }                                                                                             \
  Cls::Cls(const TkrFieldDescriptor*, const TkrFieldDescriptor* targetField,                    \
           const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter)      \
      : TkrIntegerMapperBase(targetField) {                                                     \
    const TkrIntegerMapperBase* self = this;                                                    \
    if (Code code = IntegerInstanceRoutine<S>(self, bcdDirect, krIsBestFit(mapperDescriptor)))  \
      converter = TkrFieldConverter{code, self};                                                \
  }

// The third argument is the largest number of digits the source can have: 3 for 255, 5 for 65535
// and 10 for 4294967295. Int64 passes 0 and so takes the built path for every BCD target. AutoInc
// and RecRev sources are read as uint32_t.
KR_INTEGER_MAPPER_BODY(TkrInt8Mapper, int8_t, 3, krtInt8)
KR_INTEGER_MAPPER_BODY(TkrInt16Mapper, int16_t, 5, krtInt16)
KR_INTEGER_MAPPER_BODY(TkrInt32Mapper, int32_t, 10, krtInt32)
KR_INTEGER_MAPPER_BODY(TkrInt64Mapper, int64_t, 0, krtInt64)
KR_INTEGER_MAPPER_BODY(TkrByte8Mapper, uint8_t, 3, krtByte)
KR_INTEGER_MAPPER_BODY(TkrWord16Mapper, uint16_t, 5, krtWord16)
KR_INTEGER_MAPPER_BODY(TkrWord32Mapper, uint32_t, 10, krtWord32, krtAutoInc, krtRecRev)

#undef KR_INTEGER_MAPPER_BODY

// ---- Floating point and currency -------------------------------------------------------

TkrFloatMapperBase::TkrFloatMapperBase(const TkrFieldDescriptor* targetField)
    : targetLength_(targetField->fdLength()),
      formatSettings_(&krFieldFormatSettings(targetField)),
      targetUnits_(targetField->fdUnits()),
      targetDecimals_(targetField->fdDecPl()),
      targetType_(targetField->fdType()),
      capacity_(krTextCapacity(targetField)) {}

// Float counterpart of the integer macro, with the two selectors passed in. The base keeps a
// pointer to the format settings and no copy, so these must live as long as the mapper.
#define KR_FLOAT_MAPPER_BODY(Cls, classRoutine, instanceRoutine, ...)                      \
  rtl::Owned<TkrBaseFieldMapper> Cls::TryCreate(                                           \
      TkrFieldMapperClass cls, const TkrFieldDescriptor* sourceField, IkrMappingCursor*,   \
      const TkrFieldDescriptor* targetField, IkrMappingCursor*,                            \
      const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter) {    \
    return FloatTryCreate<Cls>(cls, sourceField, targetField, mapperDescriptor, converter, \
                               {__VA_ARGS__}, classRoutine);                               \
  }                                                                                        \
  Cls::Cls(const TkrFieldDescriptor*, const TkrFieldDescriptor* targetField,               \
           const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter) \
      : TkrFloatMapperBase(targetField) {                                                  \
    const TkrFloatMapperBase* self = this;                                                 \
    if (Code code = instanceRoutine(self, krIsBestFit(mapperDescriptor)))                  \
      converter = TkrFieldConverter{code, self};                                           \
  }

// Each type pairs its class and instance selectors for the same source form; mixing them would
// read the field with the wrong type. The currency mapper also accepts BCD sources, whose value is
// read as an int64_t scaled by 10,000.
KR_FLOAT_MAPPER_BODY(TkrSingleMapper, &FloatClassRoutine<SingleK>, FloatInstanceRoutine<SingleK>,
                     krtSingle)
KR_FLOAT_MAPPER_BODY(TkrDoubleMapper, &FloatClassRoutine<DoubleK>, FloatInstanceRoutine<DoubleK>,
                     krtDouble)
KR_FLOAT_MAPPER_BODY(TkrExtendedMapper, &FloatClassRoutine<ExtendedK>,
                     FloatInstanceRoutine<ExtendedK>, krtExtended)
KR_FLOAT_MAPPER_BODY(TkrCurrencyMapper, &CurrencyClassRoutine, CurrencyInstanceRoutine, krtCurrency,
                     krtBCD)

#undef KR_FLOAT_MAPPER_BODY

}  // namespace kr
