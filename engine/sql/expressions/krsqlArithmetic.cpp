/*
 * Computes the arithmetic of value expressions on variants, choosing the method from the classes
 * of the two values. krSqlVariantArith classifies both sides, settles Null and refused kinds
 * first, then tries the classes in a fixed precedence: two texts, dates, currency, decimals,
 * floating point, wide integers, small integers. The first match computes the result and
 * overwrites the left operand, so the helpers rely on the classes already having been checked.
 * Negation goes by the exact variant type instead, because each integer type has its own limit at
 * which the result must move to a wider one. Nothing is kept between calls.
 */
#include "engine/sql/expressions/krsqlArithmetic.h"

#include <cmath>
#include <limits>

#include "platform/rtl/FmtBcd.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

using rtl::Variant;

// The order of the names carries no precedence; that lies in the order of the tests in
// krSqlVariantArith. Other marks the kinds that arithmetic refuses, such as arrays.
enum class TKindClass { Null, SmallInt, BigInt, Float, Currency, Date, Text, Bcd, Other };

// Empty and Boolean calculate as 32-bit integers. Word goes with the 64-bit kinds although its
// values would fit 32 bits, so Word plus Word gives an Int64.
TKindClass ClassOf(const Variant& v) {
  switch (v.VarType()) {
    case rtl::varNull:
      return TKindClass::Null;
    case rtl::varEmpty:
    case rtl::varBoolean:
    case rtl::varSmallint:
    case rtl::varInteger:
    case rtl::varShortInt:
    case rtl::varByte:
      return TKindClass::SmallInt;
    case rtl::varWord:
    case rtl::varLongWord:
    case rtl::varInt64:
    case rtl::varUInt64:
      return TKindClass::BigInt;
    case rtl::varSingle:
    case rtl::varDouble:
      return TKindClass::Float;
    case rtl::varCurrency:
      return TKindClass::Currency;
    case rtl::varDate:
      return TKindClass::Date;
    case rtl::varString:
    case rtl::varOleStr:
      return TKindClass::Text;
    default:
      return rtl::VarIsFMTBcd(v) ? TKindClass::Bcd : TKindClass::Other;
  }
}

[[noreturn]] void RaiseInvalidOp() {
  throw rtl::EVariantInvalidOpError("Invalid variant operation");
}

// The default branch serves Divide and would serve IntDivide alike, so nothing is truncated here.
double DoubleOp(double a, double b, TkrSqlArithOp op) {
  switch (op) {
    case TkrSqlArithOp::Add:
      return a + b;
    case TkrSqlArithOp::Subtract:
      return a - b;
    case TkrSqlArithOp::Multiply:
      return a * b;
    default:
      return a / b;
  }
}

// Currency: fixed point with four decimals; a quotient or product rounds half to even.
int64_t RoundScaled(__int128 numerator, __int128 denominator) {
  // The tie test below compares the denominator with an absolute remainder, so the sign has to sit
  // in the numerator.
  if (denominator < 0) {
    numerator = -numerator;
    denominator = -denominator;
  }
  // The quotient truncates toward zero, and twice the absolute remainder tells whether the rest is
  // below, at or above one half. 15000 / 10000 gives q = 1 and twice = 10000, a tie, and the odd q
  // moves to 2; 25000 / 10000 is also a tie, but the even q = 2 stays.
  __int128 q = numerator / denominator;
  const __int128 r = numerator % denominator;
  const __int128 twice = (r < 0 ? -r : r) * 2;
  // The direction comes from the numerator because q may be 0 and carry no sign: -7 / 10 has q = 0
  // and must become -1.
  if (twice > denominator || (twice == denominator && (q & 1) != 0)) q += numerator < 0 ? -1 : 1;
  if (q > std::numeric_limits<int64_t>::max() || q < std::numeric_limits<int64_t>::min())
    throw rtl::EVariantOverflowError("Arithmetic overflow");
  return static_cast<int64_t>(q);
}

// Calculates on the scaled integers. 128 bits hold the sums, the product and a * 10000 for any
// 64-bit operands, so the range needs checking only once, in RoundScaled.
void CurrencyOp(Variant& left, const Variant& right, TkrSqlArithOp op) {
  const __int128 a = left.AsCurrency().value;
  const __int128 b = right.AsCurrency().value;
  int64_t result = 0;
  switch (op) {
    case TkrSqlArithOp::Add:
      // With the denominator 1 there is nothing to round; the call serves for its range check.
      result = RoundScaled(a + b, 1);
      break;
    case TkrSqlArithOp::Subtract:
      result = RoundScaled(a - b, 1);
      break;
    case TkrSqlArithOp::Multiply:
      // The product carries the scale twice: 1.5 * 2 is 15000 * 20000 = 300000000, and dividing by
      // 10000 gives 30000, which reads as 3.
      result = RoundScaled(a * b, 10000);
      break;
    default:
      if (b == 0) throw rtl::EZeroDivide("Floating point division by zero");
      // The scales of a and b cancel out, so one is multiplied in beforehand: 1 / 3 is 10000 *
      // 10000 / 30000 = 3333, which reads as 0.3333.
      result = RoundScaled(a * 10000, b);
      break;
  }
  left = Variant(rtl::Currency::FromScaled(result));
}

void SmallIntOp(Variant& left, const Variant& right, TkrSqlArithOp op) {
  const int32_t a = left.AsInteger();
  const int32_t b = right.AsInteger();
  int32_t r = 0;
  bool overflow = false;
  switch (op) {
    case TkrSqlArithOp::Add:
      overflow = __builtin_add_overflow(a, b, &r);
      break;
    case TkrSqlArithOp::Subtract:
      overflow = __builtin_sub_overflow(a, b, &r);
      break;
    case TkrSqlArithOp::Multiply:
      overflow = __builtin_mul_overflow(a, b, &r);
      break;
    case TkrSqlArithOp::Divide:
      left = Variant(static_cast<double>(a) / static_cast<double>(b));
      return;
    case TkrSqlArithOp::IntDivide:
      // An integer division by zero is undefined in C++, so the test must come before a / b.
      if (b == 0) throw rtl::EDivByZero("Division by zero");
      // The one quotient beyond 32 bits.
      if (b == -1 && a == std::numeric_limits<int32_t>::min()) {
        // Widened before it is negated, since the negation itself would overflow 32 bits; the
        // result is the Int64 2147483648.
        left = Variant(-static_cast<int64_t>(a));
        return;
      }
      left = Variant(static_cast<int32_t>(a / b));
      return;
  }
  // After an overflow r is not usable, so the operation runs again from a and b: 2000000000 +
  // 2000000000 gives the Double 4000000000.
  if (overflow)
    left = Variant(DoubleOp(static_cast<double>(a), static_cast<double>(b), op));
  else
    left = Variant(r);
}

// Sums and differences go through unsigned values, where wrapping is defined; signed overflow is
// undefined in C++.
void BigIntOp(Variant& left, const Variant& right, TkrSqlArithOp op) {
  const int64_t a = left.AsInt64();
  const int64_t b = right.AsInt64();
  switch (op) {
    case TkrSqlArithOp::Add:
      // Wraps around by design.
      left = Variant(static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)));
      return;
    case TkrSqlArithOp::Subtract:
      left = Variant(static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)));
      return;
    case TkrSqlArithOp::Multiply: {
      int64_t r = 0;
      if (__builtin_mul_overflow(a, b, &r))
        left = Variant(static_cast<double>(a) * static_cast<double>(b));
      else
        left = Variant(r);
      return;
    }
    case TkrSqlArithOp::Divide:
      // Integers beyond 2^53 may already be rounded by the conversion to Double, before the
      // division.
      left = Variant(static_cast<double>(a) / static_cast<double>(b));
      return;
    case TkrSqlArithOp::IntDivide:
      if (b == 0) throw rtl::EDivByZero("Division by zero");
      // The hardware division traps on this one quotient; it does not fit 64 bits.
      if (b == -1 && a == std::numeric_limits<int64_t>::min()) {
        left = Variant(-static_cast<double>(a));
        return;
      }
      left = Variant(static_cast<int64_t>(a / b));
      return;
  }
}

bool IsWide(const Variant& v) {
  return v.VarType() == rtl::varOleStr;
}

}  // namespace

// VarIsOrdinal accepts Boolean as well, hence the exclusion.
bool krSqlIsIntegerVariant(const Variant& value) {
  return rtl::VarIsOrdinal(value) && value.VarType() != rtl::varBoolean;
}

// Null and the refused kinds end in the default branch and are not zero.
bool krSqlIsZeroVariant(const Variant& value) {
  switch (ClassOf(value)) {
    case TKindClass::SmallInt:
    case TKindClass::BigInt:
      return value.AsInt64() == 0;
    case TKindClass::Float:
    case TKindClass::Date:
      return value.AsDouble() == 0.0;
    case TKindClass::Currency:
      return value.AsCurrency().value == 0;
    case TKindClass::Bcd:
      return rtl::BcdToDouble(rtl::VarToBcd(value)) == 0.0;
    case TKindClass::Text:
      try {
        return value.AsDouble() == 0.0;
      } catch (const rtl::EVariantError&) {
        // The conversion error stops here, so a text that is no number answers false instead of
        // raising.
        return false;
      }
    default:
      return false;
  }
}

void krSqlVariantArith(Variant& left, const Variant& right, TkrSqlArithOp op) {
  const TKindClass a = ClassOf(left);
  const TKindClass b = ClassOf(right);
  // A Null on the left is already the result. Both Null tests stand before the refusal of Other,
  // so Null with an array gives Null and raises nothing.
  if (a == TKindClass::Null) return;
  if (b == TKindClass::Null) {
    left = Variant::NullValue();
    return;
  }
  if (a == TKindClass::Other || b == TKindClass::Other) RaiseInvalidOp();

  // Only two texts concatenate: '1' + '2' gives '12', while '1' + 2 falls through to the floating
  // branch and gives the Double 3.
  if (a == TKindClass::Text && b == TKindClass::Text) {
    if (op == TkrSqlArithOp::Add) {
      if (IsWide(left) || IsWide(right))
        left = Variant(left.AsWideString() + right.AsWideString());
      else
        left = Variant(left.RawString() + right.RawString());
      return;
    }
    left = Variant(DoubleOp(left.AsDouble(), right.AsDouble(),
                            op == TkrSqlArithOp::IntDivide ? TkrSqlArithOp::Divide : op));
    return;
  }
  if (a == TKindClass::Date || b == TKindClass::Date) {
    const double x =
        a == TKindClass::Date || a == TKindClass::Text ? left.AsDateTime() : left.AsDouble();
    const double y =
        b == TKindClass::Date || b == TKindClass::Text ? right.AsDateTime() : right.AsDouble();
    // The difference of two dates is a number of days. A text beside a date is read as a date-time
    // but is not of class Date, so a text minus a date still gives a Date.
    if (op == TkrSqlArithOp::Add)
      left = Variant::FromDateTime(x + y);
    else if (op == TkrSqlArithOp::Subtract && !(a == TKindClass::Date && b == TKindClass::Date))
      left = Variant::FromDateTime(x - y);
    else
      left = Variant(DoubleOp(x, y, op == TkrSqlArithOp::IntDivide ? TkrSqlArithOp::Divide : op));
    return;
  }
  // Tested before decimals and floating point, so Currency with either of them stays Currency.
  if (a == TKindClass::Currency || b == TKindClass::Currency) {
    CurrencyOp(left, right, op == TkrSqlArithOp::IntDivide ? TkrSqlArithOp::Divide : op);
    return;
  }
  if (a == TKindClass::Bcd || b == TKindClass::Bcd) {
    const double r = DoubleOp(left.AsDouble(), right.AsDouble(),
                              op == TkrSqlArithOp::IntDivide ? TkrSqlArithOp::Divide : op);
    left = rtl::VarFMTBcdCreate(Variant(r));
    return;
  }
  if (a == TKindClass::Float || b == TKindClass::Float || a == TKindClass::Text ||
      b == TKindClass::Text) {
    // Outside the integer kinds IntDivide is an ordinary division: 7.5 by 2 gives 3.75.
    left = Variant(DoubleOp(left.AsDouble(), right.AsDouble(),
                            op == TkrSqlArithOp::IntDivide ? TkrSqlArithOp::Divide : op));
    return;
  }
  if (a == TKindClass::BigInt || b == TKindClass::BigInt)
    BigIntOp(left, right, op);
  else
    SmallIntOp(left, right, op);
}

void krSqlVariantNegate(Variant& value) {
  switch (value.VarType()) {
    case rtl::varNull:
    case rtl::varEmpty:
      return;
    case rtl::varSmallint: {
      // Calculated in 32 bits, where -(-32768) = 32768 still fits; that value then becomes an
      // Integer.
      const int32_t v = -static_cast<int32_t>(value.AsSmallint());
      if (v >= std::numeric_limits<int16_t>::min() && v <= std::numeric_limits<int16_t>::max())
        value = Variant(static_cast<int16_t>(v));
      else
        value = Variant(v);
      return;
    }
    case rtl::varShortInt: {
      const int32_t v = -static_cast<int32_t>(value.AsShortInt());
      // Only the upper bound can be passed: -(-128) = 128 becomes a Smallint, while the lowest
      // result, -127, fits.
      if (v <= std::numeric_limits<int8_t>::max())
        value = Variant(static_cast<int8_t>(v));
      else
        value = Variant(static_cast<int16_t>(v));
      return;
    }
    case rtl::varBoolean:
    case rtl::varByte:
    case rtl::varWord:
    case rtl::varInteger: {
      const int64_t v = -static_cast<int64_t>(value.AsInteger());
      if (v <= std::numeric_limits<int32_t>::max())
        value = Variant(static_cast<int32_t>(v));
      else
        value = Variant(v);
      return;
    }
    case rtl::varLongWord:
      value = Variant(-static_cast<int64_t>(value.AsLongWord()));
      return;
    case rtl::varInt64:
    case rtl::varUInt64:
      // The smallest Int64 wraps, as "-" does.
      value = Variant(static_cast<int64_t>(0 - static_cast<uint64_t>(value.AsInt64())));
      return;
    case rtl::varSingle:
      value = Variant(-value.AsSingle());
      return;
    case rtl::varCurrency: {
      const int64_t v = value.AsCurrency().value;
      // The scaled value is a 64-bit integer with no wider currency kind to move to, so its
      // smallest value raises.
      if (v == std::numeric_limits<int64_t>::min())
        throw rtl::EVariantOverflowError("Arithmetic overflow");
      value = Variant(rtl::Currency::FromScaled(-v));
      return;
    }
    case rtl::varDate:
      value = Variant::FromDateTime(-value.AsDateTime());
      return;
    default:
      if (rtl::VarIsFMTBcd(value)) {
        value = rtl::VarFMTBcdCreate(Variant(-value.AsDouble()));
        return;
      }
      // Arrays are refused before the conversion to Double; a text reaches that conversion and
      // comes back as a Double.
      if (value.IsArray()) RaiseInvalidOp();
      value = Variant(-value.AsDouble());
      return;
  }
}

void krSqlConcatBytes(Variant& a, const Variant& b) {
  auto bytesOf = [](const Variant& v) -> rtl::TBytes {
    if (v.IsArray()) return rtl::VarByteArrayToBytes(v);
    const std::string text = v.AsString();
    return rtl::TBytes(text.begin(), text.end());
  };
  // Both operands are read out before a is overwritten, so the same variant may be passed for
  // both. The bytes 1, 2 followed by the text 'A' give 1, 2, 65.
  rtl::TBytes bytes = bytesOf(a);
  const rtl::TBytes tail = bytesOf(b);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  a = rtl::VarByteArrayCreate(bytes, 1);
}

}  // namespace kr
