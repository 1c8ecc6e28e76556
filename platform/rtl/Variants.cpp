/*
 * Stores a value whose type is known only at run time, and converts, compares and indexes it. A
 * type tag says where the value lives: plain numbers sit in a union, while text, decimals and
 * arrays have members of their own. The As methods and VarAsType lead to a few shared converters
 * that switch on the tag and raise a cast error when there is no conversion, or an overflow error
 * when the result does not fit. Arrays have one dimension, hold bytes or variants, and carry a
 * lock count that blocks clearing and resizing while a caller holds a pointer to the elements.
 */
#include "platform/rtl/Variants.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <mutex>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace rtl {

// The array part of a variant. elementType picks which of the two vectors is in use, and the other
// stays empty. A caller's index minus low gives the position in that vector.
struct Variant::ArrayData {
  TVarType elementType = varByte;
  int32_t low = 0;
  TBytes bytes;                // varByte
  std::vector<Variant> items;  // varVariant
  // Mutable because VarArrayLock and VarArrayUnlock also work on a const Variant.
  mutable int lockCount = 0;

  int64_t Count() const {
    return elementType == varByte ? static_cast<int64_t>(bytes.size())
                                  : static_cast<int64_t>(items.size());
  }
  // An empty array has its high bound one below low: with low 0 and no elements this gives -1.
  int32_t High() const { return static_cast<int32_t>(low + Count() - 1); }
};

// Reaches the stored parts of a variant for the routines of this unit.
struct VariantAccess {
  // Setting the type through here leaves the stored value alone, so the caller must keep the two
  // in step.
  static TVarType& Type(Variant& v) { return v.type_; }
  static auto& Value(Variant& v) { return v.v_; }
  static const auto& Value(const Variant& v) { return v.v_; }
  static std::string& Str(Variant& v) { return v.str_; }
  static WideString& WStr(Variant& v) { return v.wstr_; }
  static TBcd& Bcd(Variant& v) { return v.bcd_; }
  static const TBcd& Bcd(const Variant& v) { return v.bcd_; }
  static std::unique_ptr<Variant::ArrayData>& Array(Variant& v) { return v.array_; }
  static const Variant::ArrayData* Array(const Variant& v) { return v.array_.get(); }
};

namespace {

using VA = VariantAccess;

// ---- Number text (the format routines of SysUtils) --------------------------------------
// Every conversion between numbers and text goes through these.

std::string FloatText(Extended v) {
  return FloatToStr(v);
}
std::string CurrText(Currency c) {
  return CurrToStr(c);
}
// The text parsers report failure by their result and do not choose an error, so each converter
// decides between a cast error and an overflow.
bool ParseInt64(std::string_view s, int64_t& v) {
  return TryStrToInt64(s, v);
}
bool ParseFloat(std::string_view s, Extended& v) {
  return TryStrToFloat(s, v, FormatSettings());
}
bool ParseCurr(std::string_view s, Currency& c) {
  return TryStrToCurr(s, c, FormatSettings());
}

// ---- Helpers ---------------------------------------------------------------------------

std::string IntText(int64_t v) {
  // 24 characters hold any 64-bit number, the longest being 20 characters, such as
  // -9223372036854775808. to_chars writes no terminator, so the length comes from res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}
std::string UIntText(uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// True for the integer types whose value sits in the signed member i. That includes the unsigned
// Byte, Word and LongWord, which fit there. varUInt64 sits in u and needs its own case wherever
// this test is used.
bool IsSignedIntType(TVarType t) {
  switch (t) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return true;
    default:
      return false;
  }
}
bool IsStrType(TVarType t) {
  return t == varString || t == varOleStr;
}

// Round half to even into an Int64; false when the value is not finite or out of range.
bool RoundToInt64(long double x, int64_t& out) {
  if (!std::isfinite(x)) return false;
  long double r = std::nearbyint(x);  // default rounding: half to even
  // The upper limit is 2 to the power 63, which itself does not fit, hence >=. The lower limit
  // does fit, hence <. On the rounding above, 2.5 gives 2 and 3.5 gives 4.
  if (r < -9223372036854775808.0L || r >= 9223372036854775808.0L) return false;
  out = static_cast<int64_t>(r);
  return true;
}

// Currency scaled value rounded to a whole number, half to even.
int64_t RoundCurrency(int64_t scaled) {
  // Division truncates toward zero, so r has the sign of scaled. 25000 gives q 2 and r 5000 and
  // stays 2, because q is even. 35000 gives q 3, which is odd, and becomes 4. -35000 becomes -4 by
  // the second test.
  int64_t q = scaled / 10000, r = scaled % 10000;
  if (r > 5000 || (r == 5000 && (q & 1))) ++q;
  if (r < -5000 || (r == -5000 && (q & 1))) --q;
  return q;
}

// Text of a text variant as 8-bit text.
std::string TextOf(const Variant& v) {
  // Anything but varString is read as wide text here, so callers must check for one of the two
  // text types first.
  return v.VarType() == varString ? v.RawString() : WideToAnsi(v.RawWideString());
}

// Ignores case for the letters a to z only, so the result does not depend on the locale.
bool SameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Integer value of text: integer syntax first, else a floating text rounded.
enum class ParseResult { Ok, NotNumber, Overflow };
ParseResult TextToInt64(std::string_view s, int64_t& out) {
  if (ParseInt64(s, out)) return ParseResult::Ok;
  Extended f;
  if (!ParseFloat(s, f)) return ParseResult::NotNumber;
  // A number that parses but does not fit is kept apart from text that is no number, so ToInt64
  // can raise the matching error. With a point as decimal separator, 12.5 is no integer, parses as
  // a float and rounds to 12.
  return RoundToInt64(f, out) ? ParseResult::Ok : ParseResult::Overflow;
}

// The value of any non-array variant as a signed 64-bit integer, for target `dest`.
int64_t ToInt64(const Variant& v, TVarType dest) {
  // dest appears only in the error text. Checking the range of a target narrower than 64 bits is
  // left to ToRangedInt.
  TVarType t = v.VarType();
  const auto& val = VA::Value(v);
  int64_t out = 0;
  switch (t) {
    case varEmpty:
      return 0;
    case varBoolean:
      // True counts as -1 here, in ToFloat, ToCurrency, ExactInteger and VarToBcd. They must
      // agree, or a comparison would contradict a conversion.
      return val.b ? -1 : 0;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return val.i;
    case varUInt64:
      // Without this test a value above INT64_MAX would turn negative in the cast.
      if (val.u > static_cast<uint64_t>(INT64_MAX)) VarOverflowError(t, dest);
      return static_cast<int64_t>(val.u);
    case varSingle:
      if (!RoundToInt64(val.f, out)) VarOverflowError(t, dest);
      return out;
    case varDouble:
    case varDate:
      if (!RoundToInt64(val.d, out)) VarOverflowError(t, dest);
      return out;
    case varCurrency:
      // Needs no range check: a 64-bit number divided by 10000 fits easily.
      return RoundCurrency(val.i);
    case varString:
    case varOleStr:
    case varFMTBcd: {
      // Decimals go through their text, so they share the parsing and rounding of text variants.
      std::string text = t == varFMTBcd ? BcdToStr(VA::Bcd(v)) : TextOf(v);
      switch (TextToInt64(text, out)) {
        case ParseResult::Ok:
          return out;
        case ParseResult::Overflow:
          // VarOverflowError throws, so control does not run on into the next case.
          VarOverflowError(t, dest);
        case ParseResult::NotNumber:
          break;
      }
      break;
    }
    default:
      break;
  }
  // Reached by Null, by arrays and by text that is no number. The call throws, which is why no
  // return follows.
  VarCastError(t, dest);
}

// Converts to 64 bits first and checks the range afterwards, so the narrowing cast in the caller
// keeps the value. For AsByte, 300 passes ToInt64 and is then refused here as an overflow, not as
// a cast error.
int64_t ToRangedInt(const Variant& v, TVarType dest, int64_t min, int64_t max) {
  int64_t i = ToInt64(v, dest);
  if (i < min || i > max) VarOverflowError(v.VarType(), dest);
  return i;
}

// Works in the 80-bit type, whose 64-bit mantissa holds each Int64 and UInt64 value exactly. The
// result is not checked against the target's range: AsSingle, AsDouble and ToDateTime do that
// before they narrow it.
long double ToFloat(const Variant& v, TVarType dest) {
  TVarType t = v.VarType();
  const auto& val = VA::Value(v);
  switch (t) {
    case varEmpty:
      return 0;
    case varBoolean:
      return val.b ? -1 : 0;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return static_cast<long double>(val.i);
    case varUInt64:
      return static_cast<long double>(val.u);
    case varSingle:
      return val.f;
    case varDouble:
    case varDate:
      return val.d;
    case varCurrency:
      // Undoes the Currency scaling: a stored 12345 becomes 1.2345.
      return static_cast<long double>(val.i) / 10000;
    case varString:
    case varOleStr: {
      Extended f;
      if (ParseFloat(TextOf(v), f)) return f;
      break;
    }
    case varFMTBcd:
      return BcdToDouble(VA::Bcd(v));
    default:
      break;
  }
  VarCastError(t, dest);
}

// Currency from a floating value: times 10000, rounded half to even, within the range.
bool FloatToScaled(long double x, int64_t& scaled) {
  // 1.5 gives 15000. NaN, infinity and products outside the Int64 range give false through
  // RoundToInt64.
  return RoundToInt64(x * 10000, scaled);
}

Currency ToCurrency(const Variant& v) {
  TVarType t = v.VarType();
  const auto& val = VA::Value(v);
  // The largest whole number whose scaled form still fits, 922337203685477. The integer cases
  // below test against it before multiplying, because signed overflow is undefined and could not
  // be detected afterwards.
  constexpr int64_t kMaxWhole = INT64_MAX / 10000;
  int64_t scaled = 0;
  switch (t) {
    case varEmpty:
      return Currency();
    case varBoolean:
      return Currency::FromScaled(val.b ? -10000 : 0);
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      if (val.i > kMaxWhole || val.i < -kMaxWhole) VarOverflowError(t, varCurrency);
      return Currency::FromScaled(val.i * 10000);
    case varUInt64:
      if (val.u > static_cast<uint64_t>(kMaxWhole)) VarOverflowError(t, varCurrency);
      return Currency::FromScaled(static_cast<int64_t>(val.u) * 10000);
    case varSingle:
    case varDouble:
    case varDate:
      // The type decides which union member is read: a Single is held in f, while Double and Date
      // share d.
      if (!FloatToScaled(t == varSingle ? val.f : val.d, scaled)) VarOverflowError(t, varCurrency);
      return Currency::FromScaled(scaled);
    case varCurrency:
      return Currency::FromScaled(val.i);
    case varString:
    case varOleStr: {
      Currency c;
      if (ParseCurr(TextOf(v), c)) return c;
      break;
    }
    case varFMTBcd: {
      Currency c;
      // A decimal that cannot be converted is reported as an overflow, whereas text that ParseCurr
      // refuses falls through to the cast error.
      if (!BCDToCurr(VA::Bcd(v), c)) VarOverflowError(t, varCurrency);
      return c;
    }
    default:
      break;
  }
  VarCastError(t, varCurrency);
}

// A nonzero number is true. Text is first matched with True and False in any letter case and then
// tried as a number, so 0 gives false and 2 gives true. Other text is a cast error, not false.
bool ToBoolean(const Variant& v) {
  TVarType t = v.VarType();
  const auto& val = VA::Value(v);
  switch (t) {
    case varEmpty:
      return false;
    case varBoolean:
      return val.b;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return val.i != 0;
    case varUInt64:
      return val.u != 0;
    case varSingle:
      return val.f != 0;
    case varDouble:
    case varDate:
      return val.d != 0;
    case varCurrency:
      return val.i != 0;
    case varString:
    case varOleStr: {
      std::string text = TextOf(v);
      if (SameAscii(text, "True")) return true;
      if (SameAscii(text, "False")) return false;
      Extended f;
      if (ParseFloat(text, f)) return f != 0;
      break;
    }
    case varFMTBcd:
      return BcdCompare(VA::Bcd(v), NullBcd) != 0;
    default:
      break;
  }
  VarCastError(t, varBoolean);
}

TDateTime ToDateTime(const Variant& v) {
  TVarType t = v.VarType();
  if (IsStrType(t)) {
    TDateTime d;
    // Text must parse as a date or time. There is no second attempt to read it as a plain number,
    // while numeric variants are taken directly as a day count below.
    if (TryStrToDateTime(TextOf(v), d, FormatSettings())) return d;
    VarCastError(t, varDate);
  }
  long double f = ToFloat(v, varDate);
  // NaN and infinity pass through. A finite value beyond the range of double is refused, since
  // converting it would be undefined.
  if (std::isfinite(f) && (f > DBL_MAX || f < -DBL_MAX)) VarOverflowError(t, varDate);
  return static_cast<TDateTime>(f);
}

// dest only names the target in the error text. The result is 8-bit text for both string targets,
// and AsWideString widens it afterwards.
std::string ToText(const Variant& v, TVarType dest) {
  TVarType t = v.VarType();
  const auto& val = VA::Value(v);
  switch (t) {
    case varEmpty:
      return std::string();
    case varBoolean:
      return val.b ? "True" : "False";
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return IntText(val.i);
    case varUInt64:
      return UIntText(val.u);
    case varSingle:
      return FloatText(val.f);
    case varDouble:
      return FloatText(val.d);
    case varCurrency:
      return CurrText(Currency::FromScaled(val.i));
    case varDate:
      return DateTimeToStr(val.d);
    case varString:
      return v.RawString();
    case varOleStr:
      return WideToAnsi(v.RawWideString());
    case varFMTBcd:
      return BcdToStr(VA::Bcd(v));
    default:
      break;
  }
  VarCastError(t, dest);
}

// ---- Arrays ----------------------------------------------------------------------------

const Variant::ArrayData& ArrayOf(const Variant& v) {
  const Variant::ArrayData* a = VA::Array(v);
  if (!v.IsArray() || !a) throw EVariantNotAnArrayError("Variant is not an array");
  return *a;
}

Variant::ArrayData& ArrayOf(Variant& v) {
  // The const overload does the checking. The cast only takes away the const that this line added.
  return const_cast<Variant::ArrayData&>(ArrayOf(static_cast<const Variant&>(v)));
}

// Callers number dimensions from 1, and arrays here have just that one.
void CheckDim(int dim) {
  if (dim != 1) throw EVariantBadIndexError("Variant or safe array index out of bounds");
}

size_t ElementIndex(const Variant::ArrayData& a, int32_t index) {
  // Computed in 64 bits because the difference can exceed 32 bits, as with index 2000000000 and
  // low -2000000000. With low 5 and three elements, index 7 gives position 2 and index 8 is
  // refused.
  int64_t i = static_cast<int64_t>(index) - a.low;
  if (i < 0 || i >= a.Count())
    throw EVariantBadIndexError("Variant or safe array index out of bounds");
  return static_cast<size_t>(i);
}

// Numbers compare exactly as 128-bit integers when both are whole.
bool ExactInteger(const Variant& v, __int128& out) {
  TVarType t = v.VarType();
  const auto& val = VA::Value(v);
  if (t == varBoolean) {
    out = val.b ? -1 : 0;
    return true;
  }
  if (IsSignedIntType(t)) {
    out = val.i;
    return true;
  }
  if (t == varUInt64) {
    out = val.u;
    return true;
  }
  // out is not written on this path, so callers may use it only after a true result.
  return false;
}

// Only the sign of c counts, so results of string compare and BcdCompare can be passed as they
// are.
TVariantRelationship Relation(int c) {
  return c < 0 ? TVariantRelationship::vrLessThan
               : (c > 0 ? TVariantRelationship::vrGreaterThan : TVariantRelationship::vrEqual);
}

}  // namespace

// ---- Errors ----------------------------------------------------------------------------

void VarCastError(TVarType source, TVarType dest) {
  // The converters rely on this call not returning, since they have no return statement after it.
  // The same holds for VarOverflowError.
  throw EVariantTypeCastError("Could not convert variant of type (" + VarTypeAsText(source) +
                              ") into type (" + VarTypeAsText(dest) + ")");
}

void VarOverflowError(TVarType source, TVarType dest) {
  throw EVariantOverflowError("Overflow while converting variant of type (" +
                              VarTypeAsText(source) + ") into type (" + VarTypeAsText(dest) + ")");
}

// ---- The variant -----------------------------------------------------------------------

Variant::Variant() noexcept : v_{.i = 0} {}
Variant::Variant(const Variant& other) : v_{.i = 0} {
  CopyFrom(other);
}
Variant::Variant(Variant&& other) noexcept : v_{.i = 0} {
  MoveFrom(other);
}

namespace {

// Arrays whose variant was destroyed while they were locked. Their elements may still be
// in use through the pointer VarArrayLock gave, and a destructor cannot refuse, so they are
// kept for the life of the process instead of freed under their user.
std::mutex gOrphanedArraysLock;
// Created on first use and not deleted, so no static destructor frees the kept arrays at program
// exit.
std::vector<std::unique_ptr<Variant::ArrayData>>* gOrphanedArrays = nullptr;

void KeepLockedArray(std::unique_ptr<Variant::ArrayData> array) noexcept {
  // Runs from a destructor, so no exception may leave it. A push_back that throws has no effect,
  // which means array still owns its object when the handler releases it.
  try {
    std::lock_guard<std::mutex> guard(gOrphanedArraysLock);
    if (!gOrphanedArrays) gOrphanedArrays = new std::vector<std::unique_ptr<Variant::ArrayData>>();
    gOrphanedArrays->push_back(std::move(array));
  } catch (...) {
    array.release();  // out of memory: the array stays allocated all the same
  }
}

// The types whose whole value is in the union. The members for text, wide text, arrays and
// decimals stay empty while the variant holds any other type (every setter starts from a
// cleared variant), so copying, moving and clearing such a value touches the union alone.
constexpr uint32_t kValueOnlyTypes = (1u << varEmpty) | (1u << varNull) | (1u << varSmallint) |
                                     (1u << varInteger) | (1u << varSingle) | (1u << varDouble) |
                                     (1u << varCurrency) | (1u << varDate) | (1u << varBoolean) |
                                     (1u << varShortInt) | (1u << varByte) | (1u << varWord) |
                                     (1u << varLongWord) | (1u << varInt64) | (1u << varUInt64);

// The size test must come first, because shifting a 32-bit value by 32 or more is undefined.
// Larger codes, such as those with the array flag, thus count as not held in the union alone.
constexpr bool HoldsValueOnly(TVarType type) {
  return type < 32 && ((kValueOnlyTypes >> type) & 1u) != 0;
}

[[noreturn]] void RaiseArrayLocked() {
  throw EVariantArrayLockedError("Variant or safe array is locked");
}

}  // namespace

Variant::~Variant() {
  // Only a locked array is handed over; otherwise the members free themselves. Clear would not do
  // here, because it throws on a locked array.
  if (array_ && array_->lockCount > 0) KeepLockedArray(std::move(array_));
}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    // The copy is made before the old value goes. A failed allocation therefore leaves the target
    // unchanged, and other may be an element of this variant's own array, which Clear destroys.
    // Clear may still refuse a locked array, and then the target is unchanged as well.
    Variant copy(other);
    Clear();
    MoveFrom(copy);
  }
  return *this;
}

// Not noexcept, because Clear raises an error when the array held here is locked.
Variant& Variant::operator=(Variant&& other) {
  // A plain value replacing a plain value: nothing else to clear or move.
  if (HoldsValueOnly(type_) && HoldsValueOnly(other.type_)) {
    type_ = other.type_;
    v_ = other.v_;
    // Without this test, moving a variant onto itself would wipe its value.
    if (this != &other) {
      other.type_ = varEmpty;
      other.v_.i = 0;
    }
    return *this;
  }
  if (this != &other) {
    Clear();
    MoveFrom(other);
  }
  return *this;
}

// Expects a target whose text, decimal and array members are empty, since the short path for plain
// values leaves them alone.
void Variant::CopyFrom(const Variant& other) {
  type_ = other.type_;
  v_ = other.v_;
  if (HoldsValueOnly(type_)) return;
  str_ = other.str_;
  wstr_ = other.wstr_;
  bcd_ = other.bcd_;
  if (other.array_) {
    array_ = std::make_unique<ArrayData>(*other.array_);
    // The elements are copied, nested arrays included, but the lock protects a pointer into the
    // source's elements. The copy starts unlocked.
    array_->lockCount = 0;
  }
}

void Variant::MoveFrom(Variant& other) noexcept {
  type_ = other.type_;
  v_ = other.v_;
  if (HoldsValueOnly(type_)) {
    other.type_ = varEmpty;
    other.v_.i = 0;
    return;
  }
  str_ = std::move(other.str_);
  wstr_ = std::move(other.wstr_);
  bcd_ = other.bcd_;
  // Only ownership changes hands: the elements keep their address, so a pointer from VarArrayLock
  // stays valid and the lock count travels with the array.
  array_ = std::move(other.array_);
  // A moved-from string has an unspecified value, so the source is cleared to keep its unused
  // members empty. Its type_ must still be the old one at this point, or ClearValue would take the
  // short path and skip them.
  other.ClearValue();
}

void Variant::Clear() {
  // Tested before anything changes, so a refused Clear leaves the value whole.
  if (array_ && array_->lockCount > 0) RaiseArrayLocked();
  ClearValue();
}

void Variant::ClearValue() noexcept {
  // Must be read before type_ is reset, because the old type decides whether the other members
  // need clearing.
  const bool valueOnly = HoldsValueOnly(type_);
  type_ = varEmpty;
  v_.i = 0;
  if (valueOnly) return;
  str_.clear();
  wstr_.clear();
  array_.reset();
  bcd_ = TBcd();
}

// Each value constructor sets the type together with the member that type uses. Later reads choose
// the member by type_ alone, so a mismatch would return the wrong bytes.
Variant::Variant(BooleanTag, bool v) : type_(varBoolean), v_{.b = v} {}
Variant::Variant(int8_t v) : type_(varShortInt), v_{.i = v} {}
Variant::Variant(uint8_t v) : type_(varByte), v_{.i = v} {}
Variant::Variant(int16_t v) : type_(varSmallint), v_{.i = v} {}
Variant::Variant(uint16_t v) : type_(varWord), v_{.i = v} {}
Variant::Variant(int32_t v) : type_(varInteger), v_{.i = v} {}
Variant::Variant(uint32_t v) : type_(varLongWord), v_{.i = v} {}
// long and long long are distinct types even where both have 64 bits, so each has its own
// overload. Both become varInt64.
Variant::Variant(long v) : type_(varInt64), v_{.i = v} {}
Variant::Variant(long long v) : type_(varInt64), v_{.i = v} {}
Variant::Variant(unsigned long v) : type_(varUInt64), v_{.u = v} {}
Variant::Variant(unsigned long long v) : type_(varUInt64), v_{.u = v} {}
Variant::Variant(float v) : type_(varSingle), v_{.i = 0} {
  v_.f = v;
}
Variant::Variant(double v) : type_(varDouble), v_{.d = v} {}
// There is no variant type for Extended, so the value is narrowed and keeps the precision of a
// double.
Variant::Variant(long double v) : type_(varDouble), v_{.d = static_cast<double>(v)} {}
Variant::Variant(Currency v) : type_(varCurrency), v_{.i = v.value} {}
Variant::Variant(char v) : type_(varString), v_{.i = 0}, str_(1, v) {}
// A null pointer gives empty text, still of type varString and not Empty. Passing null on to
// std::string would be undefined.
Variant::Variant(const char* v) : type_(varString), v_{.i = 0}, str_(v ? v : "") {}
Variant::Variant(std::string_view v) : type_(varString), v_{.i = 0}, str_(v) {}
Variant::Variant(const std::string& v) : type_(varString), v_{.i = 0}, str_(v) {}
Variant::Variant(std::string&& v) : type_(varString), v_{.i = 0}, str_(std::move(v)) {}
Variant::Variant(const char16_t* v) : type_(varOleStr), v_{.i = 0}, wstr_(v ? v : u"") {}
Variant::Variant(std::u16string_view v) : type_(varOleStr), v_{.i = 0}, wstr_(v) {}
Variant::Variant(const WideString& v) : type_(varOleStr), v_{.i = 0}, wstr_(v) {}
Variant::Variant(WideString&& v) : type_(varOleStr), v_{.i = 0}, wstr_(std::move(v)) {}
Variant::Variant(const TBcd& v) : type_(varFMTBcd), v_{.i = 0}, bcd_(v) {}

Variant Variant::FromDateTime(TDateTime v) {
  // A date uses the same union member as a double, so only the type needs changing.
  Variant r(v);
  r.type_ = varDate;
  return r;
}

// Null is not the same as Empty. Empty converts to 0, False or empty text, while Null raises a
// cast error in the converters.
Variant Variant::NullValue() {
  Variant r;
  r.type_ = varNull;
  return r;
}

bool Variant::AsBoolean() const {
  return ToBoolean(*this);
}
int8_t Variant::AsShortInt() const {
  return static_cast<int8_t>(ToRangedInt(*this, varShortInt, INT8_MIN, INT8_MAX));
}
uint8_t Variant::AsByte() const {
  return static_cast<uint8_t>(ToRangedInt(*this, varByte, 0, UINT8_MAX));
}
int16_t Variant::AsSmallint() const {
  return static_cast<int16_t>(ToRangedInt(*this, varSmallint, INT16_MIN, INT16_MAX));
}
uint16_t Variant::AsWord() const {
  return static_cast<uint16_t>(ToRangedInt(*this, varWord, 0, UINT16_MAX));
}
int32_t Variant::AsInteger() const {
  return static_cast<int32_t>(ToRangedInt(*this, varInteger, INT32_MIN, INT32_MAX));
}
uint32_t Variant::AsLongWord() const {
  return static_cast<uint32_t>(ToRangedInt(*this, varLongWord, 0, UINT32_MAX));
}
int64_t Variant::AsInt64() const {
  return ToInt64(*this, varInt64);
}

uint64_t Variant::AsUInt64() const {
  if (type_ == varUInt64) return v_.u;
  if (type_ == varSingle || type_ == varDouble || type_ == varDate) {
    // Values above the Int64 range still fit.
    long double x = type_ == varSingle ? v_.f : v_.d;
    // NaN and infinity are mapped to -1 so that the next line refuses them. -0.4 rounds to
    // negative zero, which is not below 0, and gives 0.
    long double r = std::isfinite(x) ? std::nearbyint(x) : -1;
    // The limit is 2 to the power 64, the first value that no longer fits.
    if (r < 0 || r >= 18446744073709551616.0L) VarOverflowError(type_, varUInt64);
    return static_cast<uint64_t>(r);
  }
  int64_t i = ToInt64(*this, varUInt64);
  // A negative number would wrap to a huge one in the cast, so it counts as an overflow.
  if (i < 0) VarOverflowError(type_, varUInt64);
  return static_cast<uint64_t>(i);
}

float Variant::AsSingle() const {
  long double f = ToFloat(*this, varSingle);
  // Only finite values are tested, so NaN and infinity pass unchanged. 1e39 lies above FLT_MAX,
  // about 3.4e38, and is refused.
  if (std::isfinite(f) && (f > FLT_MAX || f < -FLT_MAX)) VarOverflowError(type_, varSingle);
  return static_cast<float>(f);
}

double Variant::AsDouble() const {
  long double f = ToFloat(*this, varDouble);
  // Text can reach this limit because it is parsed as Extended, whose range is much wider: 1e400
  // parses but is refused here.
  if (std::isfinite(f) && (f > DBL_MAX || f < -DBL_MAX)) VarOverflowError(type_, varDouble);
  return static_cast<double>(f);
}

Currency Variant::AsCurrency() const {
  return ToCurrency(*this);
}
TDateTime Variant::AsDateTime() const {
  return ToDateTime(*this);
}
std::string Variant::AsString() const {
  return ToText(*this, varString);
}

WideString Variant::AsWideString() const {
  // Returned directly, because the route through ToText would convert to 8-bit text and lose
  // characters outside the code page.
  if (type_ == varOleStr) return wstr_;
  return AnsiToWide(ToText(*this, varOleStr));
}

TBcd Variant::AsBcd() const {
  return VarToBcd(*this);
}

// ---- Routines --------------------------------------------------------------------------

Variant Null() {
  return Variant::NullValue();
}
Variant Unassigned() {
  return Variant();
}

TVarType VarType(const Variant& v) {
  return v.VarType();
}
bool VarIsType(const Variant& v, TVarType type) {
  return v.VarType() == type;
}
bool VarIsNull(const Variant& v) {
  return v.IsNull();
}
bool VarIsEmpty(const Variant& v) {
  return v.IsEmpty();
}
// Null does not count as clear; only Empty does.
bool VarIsClear(const Variant& v) {
  return v.IsEmpty();
}
bool VarIsArray(const Variant& v) {
  return v.IsArray();
}
bool VarIsStr(const Variant& v) {
  return IsStrType(v.VarType());
}
bool VarIsOrdinal(const Variant& v) {
  TVarType t = v.VarType();
  // Boolean is included, so VarIsNumeric accepts it too.
  return t == varBoolean || t == varUInt64 || IsSignedIntType(t);
}
bool VarIsFloat(const Variant& v) {
  TVarType t = v.VarType();
  // Currency and decimals count as floating types here because they can have a fraction, although
  // neither is stored as binary floating point.
  return t == varSingle || t == varDouble || t == varCurrency || t == varDate || t == varFMTBcd;
}
bool VarIsNumeric(const Variant& v) {
  return VarIsOrdinal(v) || VarIsFloat(v);
}
void VarClear(Variant& v) {
  v.Clear();
}

std::string VarTypeAsText(TVarType type) {
  // Indexed by the type code, so the order is fixed. The entry $0F fills position 15 and keeps
  // ShortInt at 16.
  static const char* const kNames[] = {
      "Empty",    "Null",     "Smallint", "Integer",  "Single",  "Double",  "Currency", "Date",
      "OleStr",   "Dispatch", "Error",    "Boolean",  "Variant", "Unknown", "Decimal",  "$0F",
      "ShortInt", "Byte",     "Word",     "LongWord", "Int64",   "UInt64"};
  // Removes the array and by-reference flags, which come back as prefixes at the end.
  TVarType base = type & varTypeMask;
  std::string text;
  if (base <= varUInt64) {
    text = kNames[base];
  } else if (base == varString) {
    text = "String";
  } else if (base == varAny) {
    text = "Any";
  } else if (base == varFMTBcd) {
    text = "FMTBcdVariantType";
  } else {
    static constexpr char kHex[] = "0123456789ABCDEF";
    text = "$";
    // Writes four digits, highest first, so 0x0123 becomes $0123.
    for (int shift = 12; shift >= 0; shift -= 4) text += kHex[(base >> shift) & 0xF];
  }
  if (type & varArray) text = "Array " + text;
  // Added last and therefore first in the text, as in ByRef Array Byte.
  if (type & varByRef) text = "ByRef " + text;
  return text;
}

Variant VarAsType(const Variant& v, TVarType type) {
  TVarType t = v.VarType();
  // The order of these tests matters. The same type is just copied, which covers Null to Null and
  // an array to its own type. A cast to Empty or Null works from any source, and only after that
  // are Null and arrays refused.
  if (type == t || type == varVariant) return v;
  if (type == varEmpty) return Variant();
  if (type == varNull) return Null();
  if (t == varNull || v.IsArray()) VarCastError(t, type);
  switch (type) {
    case varSmallint:
      return Variant(v.AsSmallint());
    case varInteger:
      return Variant(v.AsInteger());
    case varSingle:
      return Variant(v.AsSingle());
    case varDouble:
      return Variant(v.AsDouble());
    case varCurrency:
      return Variant(v.AsCurrency());
    case varDate:
      return Variant::FromDateTime(v.AsDateTime());
    case varOleStr:
      return Variant(v.AsWideString());
    case varBoolean:
      return Variant(v.AsBoolean());
    case varShortInt:
      return Variant(v.AsShortInt());
    case varByte:
      return Variant(v.AsByte());
    case varWord:
      return Variant(v.AsWord());
    case varLongWord:
      return Variant(v.AsLongWord());
    case varInt64:
      return Variant(v.AsInt64());
    case varUInt64:
      return Variant(v.AsUInt64());
    case varString:
      return Variant(v.AsString());
    case varFMTBcd:
      return VarFMTBcdCreate(v);
    default:
      // Targets without a case, array types among them, cannot be produced by a cast.
      VarCastError(t, type);
  }
}

void VarCast(Variant& dest, const Variant& source, TVarType type) {
  // The result is complete before dest changes, so a failed cast leaves dest as it was, and dest
  // and source may be the same variant.
  dest = VarAsType(source, type);
}

std::string VarToStr(const Variant& v) {
  // AsString would raise a cast error for Null, so Null is handled first. Empty needs no such
  // test, since it already converts to empty text.
  return v.IsNull() ? std::string() : v.AsString();
}

std::string VarToStrDef(const Variant& v, std::string_view def) {
  // def replaces Null only. An Empty variant still gives empty text.
  return v.IsNull() ? std::string(def) : v.AsString();
}

WideString VarToWideStr(const Variant& v) {
  return v.IsNull() ? WideString() : v.AsWideString();
}

WideString VarToWideStrDef(const Variant& v, std::u16string_view def) {
  return v.IsNull() ? WideString(def) : v.AsWideString();
}

TDateTime VarToDateTime(const Variant& v) {
  return v.AsDateTime();
}
Variant VarFromDateTime(TDateTime v) {
  return Variant::FromDateTime(v);
}

// Takes the first route that fits the pair: text with text, then whole numbers, decimals, scaled
// Currency and at last long double. Empty and Null equal only themselves, so comparing Empty with
// 0 gives vrNotEqual, even though Empty converts to 0.
TVariantRelationship VarCompareValue(const Variant& a, const Variant& b) {
  using R = TVariantRelationship;
  TVarType ta = a.VarType(), tb = b.VarType();
  if (ta == varEmpty) return tb == varEmpty ? R::vrEqual : R::vrNotEqual;
  if (ta == varNull) return tb == varNull ? R::vrEqual : R::vrNotEqual;
  if (tb == varEmpty || tb == varNull) return R::vrNotEqual;
  if (a.IsArray() || b.IsArray()) throw EVariantInvalidOpError("Invalid variant operation");
  if (IsStrType(ta) && IsStrType(tb)) {
    // Two 8-bit texts compare byte by byte, with case and without conversion. As soon as one side
    // is wide, both are compared as wide text.
    if (ta == varString && tb == varString) return Relation(a.RawString().compare(b.RawString()));
    return Relation(a.AsWideString().compare(b.AsWideString()));
  }
  __int128 ia, ib;
  // 128 bits hold both Int64 and UInt64, so -1 stays below every unsigned value and does not wrap.
  if (ExactInteger(a, ia) && ExactInteger(b, ib)) return Relation(ia < ib ? -1 : (ia > ib ? 1 : 0));
  if (ta == varFMTBcd || tb == varFMTBcd) return Relation(BcdCompare(VarToBcd(a), VarToBcd(b)));
  // The && above may have skipped the call for b, so both are asked again. This also fills ia and
  // ib for the scaling below.
  bool currA = ta == varCurrency || ExactInteger(a, ia);
  bool currB = tb == varCurrency || ExactInteger(b, ib);
  if (currA && currB) {
    // Compares at the Currency scale without rounding: 2.5 is 25000 and the whole number 3 becomes
    // 30000. In 128 bits the multiplication cannot overflow.
    __int128 x = ta == varCurrency ? static_cast<__int128>(VA::Value(a).i) : ia * 10000;
    __int128 y = tb == varCurrency ? static_cast<__int128>(VA::Value(b).i) : ib * 10000;
    return Relation(x < y ? -1 : (x > y ? 1 : 0));
  }
  // Text compared with a number other than a decimal ends up here, and raises a cast error if it
  // does not parse.
  long double x = ToFloat(a, varDouble), y = ToFloat(b, varDouble);
  if (x < y) return R::vrLessThan;
  if (x > y) return R::vrGreaterThan;
  // NaN is neither less, greater nor equal, so it gives vrNotEqual even against itself.
  return x == y ? R::vrEqual : R::vrNotEqual;
}

bool VarSameValue(const Variant& a, const Variant& b) {
  return VarCompareValue(a, b) == TVariantRelationship::vrEqual;
}

// ---- Arrays ----------------------------------------------------------------------------

Variant VarArrayCreate(std::initializer_list<int32_t> bounds, TVarType elementType) {
  // bounds is a single pair of low and high, which limits arrays to one dimension.
  if (bounds.size() != 2 || (elementType != varByte && elementType != varVariant))
    throw EVariantArrayCreateError("Error creating variant or safe array");
  int32_t low = bounds.begin()[0], high = bounds.begin()[1];
  // Computed in 64 bits, since high minus low can exceed 32 bits. Bounds 0 and -1 give 0, a valid
  // empty array; 0 and -2 give -1 and are refused.
  int64_t count = static_cast<int64_t>(high) - low + 1;
  if (count < 0) throw EVariantArrayCreateError("Error creating variant or safe array");
  Variant v;
  auto data = std::make_unique<Variant::ArrayData>();
  data->elementType = elementType;
  data->low = low;
  if (elementType == varByte)
    data->bytes.assign(static_cast<size_t>(count), 0);
  else
    data->items.resize(static_cast<size_t>(count));
  VA::Array(v) = std::move(data);
  // Must match data->elementType: type tests and error texts read this tag, while the element
  // routines read the field.
  VA::Type(v) = varArray | elementType;
  return v;
}

Variant VarArrayOf(std::initializer_list<Variant> values) {
  // An empty list gives the bounds 0 and -1, hence an array without elements.
  Variant v = VarArrayCreate({0, static_cast<int32_t>(values.size()) - 1}, varVariant);
  VA::Array(v)->items.assign(values.begin(), values.end());
  return v;
}

Variant VarByteArrayCreate(std::span<const uint8_t> bytes, int32_t lowBound) {
  // The size is tested first, so that the casts and the sum after it stay within 64 bits. The sum
  // is the high bound, which must fit in 32 bits.
  if (bytes.size() > static_cast<size_t>(INT32_MAX) ||
      static_cast<int64_t>(lowBound) + static_cast<int64_t>(bytes.size()) - 1 > INT32_MAX)
    throw EVariantArrayCreateError("Error creating variant or safe array");
  Variant v = VarArrayCreate(
      {lowBound, static_cast<int32_t>(lowBound + static_cast<int64_t>(bytes.size()) - 1)}, varByte);
  VA::Array(v)->bytes.assign(bytes.begin(), bytes.end());
  return v;
}

TBytes VarByteArrayToBytes(const Variant& v) {
  const Variant::ArrayData& a = ArrayOf(v);
  // An array of variants is refused even if its elements could all convert to bytes.
  if (a.elementType != varByte) VarCastError(v.VarType(), varArray | varByte);
  return a.bytes;
}

// Gives 0 for a variant that is no array, whereas the bound routines raise an error.
int VarArrayDimCount(const Variant& v) {
  return v.IsArray() ? 1 : 0;
}

int32_t VarArrayLowBound(const Variant& v, int dim) {
  const Variant::ArrayData& a = ArrayOf(v);
  CheckDim(dim);
  return a.low;
}

int32_t VarArrayHighBound(const Variant& v, int dim) {
  const Variant::ArrayData& a = ArrayOf(v);
  CheckDim(dim);
  return a.High();
}

void* VarArrayLock(Variant& v) {
  return const_cast<void*>(VarArrayLock(static_cast<const Variant&>(v)));
}

const void* VarArrayLock(const Variant& v) {
  const Variant::ArrayData& a = ArrayOf(v);
  // Locks are counted, so each one needs its own VarArrayUnlock. While the count is above zero,
  // Clear and VarArrayRedim refuse, which keeps the returned pointer valid. VarArrayPut still
  // works, as it changes elements in place. For an empty array the pointer may be null.
  ++a.lockCount;
  if (a.elementType == varByte) return a.bytes.data();
  return a.items.data();
}

void VarArrayUnlock(const Variant& v) {
  const Variant::ArrayData& a = ArrayOf(v);
  // An extra unlock would make the count negative, and a later lock would then bring it only to
  // zero and protect nothing.
  if (a.lockCount <= 0) throw EVariantUnexpectedError("Unexpected variant error");
  --a.lockCount;
}

void VarArrayRedim(Variant& v, int32_t highBound) {
  Variant::ArrayData& a = ArrayOf(v);
  // Resizing can move the elements, which would leave a pointer from VarArrayLock dangling.
  if (a.lockCount > 0) RaiseArrayLocked();
  // The low bound stays fixed: with low 1, a high bound of 5 gives five elements and 0 gives none.
  // Shrinking drops elements from the end; growing adds zero bytes or Empty variants.
  int64_t count = static_cast<int64_t>(highBound) - a.low + 1;
  if (count < 0) throw EVariantInvalidArgError("Invalid argument");
  if (a.elementType == varByte)
    a.bytes.resize(static_cast<size_t>(count), 0);
  else
    a.items.resize(static_cast<size_t>(count));
}

Variant VarArrayGet(const Variant& v, int32_t index) {
  const Variant::ArrayData& a = ArrayOf(v);
  size_t i = ElementIndex(a, index);
  if (a.elementType == varByte) return Variant(a.bytes[i]);
  // Returns a copy, so a change to the result reaches the array only through VarArrayPut.
  return a.items[i];
}

void VarArrayPut(Variant& v, const Variant& value, int32_t index) {
  Variant::ArrayData& a = ArrayOf(v);
  size_t i = ElementIndex(a, index);
  // A byte array converts the value first, so 300 raises an overflow and the old element stays. A
  // variant array stores a copy of any value, another array included.
  if (a.elementType == varByte)
    a.bytes[i] = value.AsByte();
  else
    a.items[i] = value;
}

// ---- Decimal variants ------------------------------------------------------------------

Variant VarFMTBcdCreate(const TBcd& bcd) {
  return Variant(bcd);
}

Variant VarFMTBcdCreate(const Variant& value) {
  return Variant(VarToBcd(value));
}

TVarType VarFMTBcd() {
  return varFMTBcd;
}

bool VarIsFMTBcd(const Variant& v) {
  return v.VarType() == varFMTBcd;
}

TBcd VarToBcd(const Variant& v) {
  static const TFormatSettings kPlain;  // '.' as the decimal separator
  TVarType t = v.VarType();
  const auto& val = VA::Value(v);
  switch (t) {
    case varFMTBcd:
      return VA::Bcd(v);
    case varEmpty:
      return IntegerToBcd(0);
    case varBoolean:
      return IntegerToBcd(val.b ? -1 : 0);
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      // The decimal text of an integer is exact for all 64 bits, whereas a double would round
      // large values.
      return StrToBcd(IntText(val.i), kPlain);
    case varUInt64:
      return StrToBcd(UIntText(val.u), kPlain);
    case varSingle:
      return DoubleToBcd(val.f);
    case varDouble:
    case varDate:
      return DoubleToBcd(val.d);
    case varCurrency: {
      TBcd bcd;
      CurrToBCD(Currency::FromScaled(val.i), bcd);
      return bcd;
    }
    case varString:
    case varOleStr:
      // Unlike the integers above, text is parsed without kPlain and so follows the default
      // settings of StrToBcd.
      return StrToBcd(TextOf(v));
    default:
      break;
  }
  // Null and arrays end here, so comparing or creating decimals from them raises a cast error.
  VarCastError(t, varFMTBcd);
}

}  // namespace rtl
