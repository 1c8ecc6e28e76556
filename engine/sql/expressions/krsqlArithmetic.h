// The value arithmetic of value expressions: "+", "-", "*", "/" and the integer division on
// variant values, by the kinds of the two values, working in place on the left operand.
//
// - Smallint, Integer, ShortInt, Byte (with each other, Boolean or Empty): 32-bit, Integer; a
//   "+", "-" or "*" that overflows is computed again as a Double; "/" gives a Double.
// - Int64, Word, LongWord or UInt64 with an integer kind or Boolean: 64-bit, Int64; "+" and
//   "-" wrap around on overflow; a "*" that overflows gives a Double; "/" gives a Double.
// - Single or Double with a number, Boolean or text: Double.
// - Currency with a number, Boolean or text: fixed point with four decimals, Currency.
// - A decimal (FMTBcd) with a number: computed as a Double, given back as a decimal.
// - Date with any value: "+" and "-" give a Date (a Double when both are dates); "*" and "/"
//   a Double.
// - Two texts: "+" concatenates (a wide text when either is wide); the other operators read
//   both as numbers. A text with a number reads as a number.
// - Null with anything gives Null.
// The integer division truncates toward zero; the one quotient that does not fit 64 bits
// (the smallest Int64 divided by -1) gives a Double.
#pragma once

#include <cstdint>

#include "platform/rtl/Variants.h"

namespace kr {

enum class TkrSqlArithOp : uint8_t { Add, Subtract, Multiply, Divide, IntDivide };

// Left := Left op Right. A number and a value that reads as none raise the platform's
// conversion error. Numbers allocate nothing.
void krSqlVariantArith(rtl::Variant& left, const rtl::Variant& right, TkrSqlArithOp op);
// Value := -Value, keeping integer kinds integer and floating kinds floating (a negation that
// does not fit its kind moves to the next wider one; the smallest Int64 wraps). Null stays.
void krSqlVariantNegate(rtl::Variant& value);
// Smallint, Integer, ShortInt, Byte, Word, LongWord, Int64 or UInt64.
bool krSqlIsIntegerVariant(const rtl::Variant& value);
// The value equals the integer 0 by the variant equality: a zero of any numeric kind, False,
// or a text that reads as 0.
bool krSqlIsZeroVariant(const rtl::Variant& value);
// A := the byte array (bounds 1 to the count) of A's bytes followed by B's; an operand that
// is not a byte array gives its value as narrow text.
void krSqlConcatBytes(rtl::Variant& a, const rtl::Variant& b);

}  // namespace kr
