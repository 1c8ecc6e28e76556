/*
 * Implements the scalar functions that SQL calls by name, such as ABS, LOWER or CURRENT_DATE.
 * Small family classes fix the argument count and the result type; the function classes derive
 * from them and add Evaluate, which turns the argument values into one result variant. A table
 * ties the SQL names to these classes, and registration creates an instance for each table row and
 * hands it to the server-wide resolver hub, which must exist by then. Many functions return Null
 * for a Null argument, but EQUIVALENT, TOSTRING and some others treat Null in their own way.
 * Session data such as the user name comes through hook functions that may be unset.
 */
#include "engine/sql/routines/krsqlBuiltinFuncs.h"

#include <cmath>
#include <mutex>
#include <random>

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/foundation/krllWideStrings.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/routines/krsqlResolvers.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

// Both hooks are null until some other unit sets them. Without them CURRENT_USER gives an empty
// string and IDENTITY gives Null.
TkrSqlSessionUserFn gkrSqlSessionUserName = nullptr;
TkrSqlLastAutoIncFn gkrSqlLastAutoInc = nullptr;

// ---- Families ----------------------------------------------------------------------------

namespace {

// The fields every family sets: argument count, where the result type comes from, and the
// fixed result type and size.
struct TFamily {
  // The family macro fills this struct by position, so the order of the fields must match the
  // order of the values in the KR_SQL_FAMILY lines.
  int32_t count;
  uint8_t source;
  TkrFieldType type;
  int32_t decimals;
  int32_t units;
};

}  // namespace

// Defines a family class whose constructor sets the five inherited fields. A family may derive
// from another one: the parent's constructor runs first and the derived one then overwrites all
// five. TsfOneFloat, for example, starts with the count 0 of TsfNoneFloat and ends with 1.
#define KR_SQL_FAMILY(Cls, Parent, ...)                 \
  class Cls : public Parent {                           \
    KR_SQL_NODE_CLASS(Cls, Parent)                      \
   public:                                              \
    explicit Cls(TkrSqlNode* parent) : Parent(parent) { \
      const TFamily f{__VA_ARGS__};                     \
      parameterCount_ = f.count;                        \
      resultTypeSource_ = f.source;                     \
      resultType_ = f.type;                             \
      resultDecimals_ = f.decimals;                     \
      resultUnits_ = f.units;                           \
    }                                                   \
  };

// The first two families take the result type from an argument, as their source value says, so ABS
// follows its first argument and MOD its second. The families with rtsDeclared use the type,
// decimals and units written in their line.
KR_SQL_FAMILY(TsfOneAsFirst, TkrSqlBuiltinFunc, 1, rtsFirstArgument, krtBoolean, 0, 0)
KR_SQL_FAMILY(TsfTwoAsSecond, TkrSqlBuiltinFunc, 2, rtsSecondArgument, krtBoolean, 0, 0)
KR_SQL_FAMILY(TsfNoneBoolean, TkrSqlBuiltinFunc, 0, rtsDeclared, krtBoolean, 0, 0)
KR_SQL_FAMILY(TsfOneBoolean, TsfNoneBoolean, 1, rtsDeclared, krtBoolean, 0, 0)
KR_SQL_FAMILY(TsfTwoBoolean, TsfNoneBoolean, 2, rtsDeclared, krtBoolean, 0, 0)
KR_SQL_FAMILY(TsfNoneGuid, TkrSqlBuiltinFunc, 0, rtsDeclared, krtGuid, 0, 0)
KR_SQL_FAMILY(TsfNoneFloat, TkrSqlBuiltinFunc, 0, rtsDeclared, krtDouble, 5, 0)
KR_SQL_FAMILY(TsfOneFloat, TsfNoneFloat, 1, rtsDeclared, krtDouble, 5, 0)
KR_SQL_FAMILY(TsfTwoFloat, TsfNoneFloat, 2, rtsDeclared, krtDouble, 5, 0)
KR_SQL_FAMILY(TsfNoneString, TkrSqlBuiltinFunc, 0, rtsDeclared, krtNullString, 0, 256)
KR_SQL_FAMILY(TsfOneString, TsfNoneString, 1, rtsDeclared, krtNullString, 0, 8192)
KR_SQL_FAMILY(TsfTwoString, TsfNoneString, 2, rtsDeclared, krtNullString, 0, 8192)
KR_SQL_FAMILY(TsfNoneWord32, TkrSqlBuiltinFunc, 0, rtsDeclared, krtWord32, 0, 0)
KR_SQL_FAMILY(TsfNoneInt32, TkrSqlBuiltinFunc, 0, rtsDeclared, krtInt32, 0, 0)
KR_SQL_FAMILY(TsfOneInt32, TsfNoneInt32, 1, rtsDeclared, krtInt32, 0, 0)
KR_SQL_FAMILY(TsfNoneInt64, TkrSqlBuiltinFunc, 0, rtsDeclared, krtInt64, 0, 0)
KR_SQL_FAMILY(TsfNoneChar, TkrSqlBuiltinFunc, 0, rtsDeclared, krtChar, 0, 1)
KR_SQL_FAMILY(TsfOneChar, TsfNoneChar, 1, rtsDeclared, krtChar, 0, 1)
KR_SQL_FAMILY(TsfNoneWChar, TkrSqlBuiltinFunc, 0, rtsDeclared, krtWideChar, 0, 2)
KR_SQL_FAMILY(TsfOneWChar, TsfNoneWChar, 1, rtsDeclared, krtWideChar, 0, 2)
KR_SQL_FAMILY(TsfNoneDate, TkrSqlBuiltinFunc, 0, rtsDeclared, krtDate, 0, 1)
KR_SQL_FAMILY(TsfNoneTime, TkrSqlBuiltinFunc, 0, rtsDeclared, krtTime, 0, 1)
KR_SQL_FAMILY(TsfNoneDateTime, TkrSqlBuiltinFunc, 0, rtsDeclared, krtDateTime, 0, 1)

#undef KR_SQL_FAMILY

// ---- Checks and conversions ----------------------------------------------------------------

namespace {

// The message must hold one %s, which receives the SQL name of the function.
[[noreturn]] void RaiseCheck(std::string_view message, std::string_view check) {
  throw rtl::Exception(rtl::Format(message, {std::string(check)}));
}

// Looks at the declared type of the argument and not at the value, so a text argument is refused
// even when it reads as a number.
void CheckNumeric(const TkrSqlArgValue& a, std::string_view check) {
  if (!krSqlIsNumericType(a.dataType))
    RaiseCheck("The %s function only accepts numeric argument values", check);
}

// Both limits are themselves accepted. CEILING relies on this check before it narrows its result
// to 32 bits.
void CheckIntegerRange(double v, std::string_view check) {
  if (v > 2147483647.0 || v < -2147483648.0)
    RaiseCheck("The %s function only accepts argument values in the INTEGER range", check);
}

void CheckWordRange(int64_t v, std::string_view check) {
  if (v > 65535 || v < 0)
    RaiseCheck("The %s function only accepts argument values in the WORD range", check);
}

// Refuses negative values too, not only the 0 that the message names.
void CheckPositive(int64_t v, std::string_view check) {
  if (v < 1) RaiseCheck("The %s function does not accept 0 as an argument.", check);
}

void CheckNotNegative(double v, std::string_view check) {
  if (v < 0)
    RaiseCheck("The %s function only accepts argument values greater or equal to zero", check);
}

// False for an empty argument list.
bool AnyNull(const TkrSqlArgValues& args) {
  for (const auto& a : args)
    if (a.value.IsNull()) return true;
  return false;
}

// The floating-point faults of the platform, raised as its exceptions: a function of finite
// arguments that gives no finite result never lets a NaN, an infinity or a trap through.
double Checked(double result, bool poleAtZero) {
  // Tested before infinity, as the two are separate faults: LN(-1) and POWER(-8, 0.5) have no real
  // result and end here.
  if (std::isnan(result)) throw rtl::EInvalidOp("Invalid floating point operation");
  if (std::isinf(result)) {
    // The caller knows whether an infinity comes from a pole. POWER(0, -1) passes true and raises
    // the division error; EXP(1000) passes false and raises the overflow.
    if (poleAtZero) throw rtl::EZeroDivide("Floating point division by zero");
    throw rtl::EOverflow("Floating point overflow");
  }
  return result;
}

// Upper and lower case ASCII letters lie 32 apart: 'a' is 97 and 'A' is 65. Each character is
// replaced in place, so the length stays the same, and a letter such as 'é' is left alone.
std::u16string MapAscii(std::u16string_view text, bool upper) {
  std::u16string out(text);
  for (char16_t& c : out) {
    if (upper && c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (!upper && c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return out;
}

}  // namespace

std::u16string krSqlAsciiLowerCase(std::u16string_view text) {
  return MapAscii(text, false);
}

std::u16string krSqlAsciiUpperCase(std::u16string_view text) {
  return MapAscii(text, true);
}

// Gives the text form behind TOSTRING and TOSTRINGLEN. The declared type matters for date values
// only; for others the variant itself decides.
std::u16string krSqlValueText(const rtl::Variant& value, TkrFieldType declaredType) {
  // Null becomes visible text here, which is why TOSTRING of Null is a string of six characters
  // and not Null.
  if (value.IsNull()) return u"<null>";
  if (value.IsArray()) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::u16string text = u"[";
    // Two hex digits for each byte, high half first: the bytes 10 and 255 give [0AFF], and an
    // empty array gives [].
    for (uint8_t b : rtl::VarByteArrayToBytes(value)) {
      text += static_cast<char16_t>(kHex[b >> 4]);
      text += static_cast<char16_t>(kHex[b & 15]);
    }
    return text + u"]";
  }
  if (value.VarType() == rtl::varDate) {
    const rtl::TDateTime dt = value.AsDateTime();
    // The variant holds dates, times and timestamps in the same form, so only the declared type
    // tells which part to print. Any other declared type gives an empty text.
    switch (declaredType) {
      case krtDate:
        return rtl::AnsiToWide(rtl::FormatDateTime("yyyy-mm-dd", dt));
      case krtTime:
        return rtl::AnsiToWide(rtl::FormatDateTime("hh:nn:ss.zzz", dt));
      case krtDateTime:
        return rtl::AnsiToWide(rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", dt));
      default:
        return u"";
    }
  }
  return rtl::VarToWideStr(value);
}

// ---- The function classes ------------------------------------------------------------------

#define KR_SQL_BUILTIN(Cls, Parent)                                                            \
  class Cls : public Parent {                                                                  \
    KR_SQL_NODE_CLASS(Cls, Parent)                                                             \
   public:                                                                                     \
    explicit Cls(TkrSqlNode* parent) : Parent(parent) {}                                       \
    void Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef* caller, TkrSqlContext& context, \
                  rtl::Variant& result) override;

// Closes the class that KR_SQL_BUILTIN leaves open. Further overrides, such as BindArguments, can
// be written between the two macros and become members of the class.
#define KR_SQL_BUILTIN_END \
  }                        \
  ;

// One floating function of one numeric argument.
#define KR_SQL_FLOAT1(Cls, Check, Expr, Pole)                                      \
  KR_SQL_BUILTIN(Cls, TsfOneFloat)                                                 \
  KR_SQL_BUILTIN_END                                                               \
  void Cls::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&, \
                     rtl::Variant& result) {                                       \
    if (AnyNull(args)) {                                                           \
      result = rtl::Null();                                                        \
      return;                                                                      \
    }                                                                              \
    CheckNumeric(args[0], Check);                                                  \
    const double x = args[0].value.AsDouble();                                     \
    result = rtl::Variant(Checked(Expr, Pole));                                    \
  }

// The expression and the pole flag are pasted in after x has been set, so both may use x, as LN
// does. Null is tested before the type, so a Null argument of any type gives Null and no error.
KR_SQL_FLOAT1(TsfARCTAN, "ARCTAN", std::atan(x), false)
KR_SQL_FLOAT1(TsfCOS, "COS", std::cos(x), false)
KR_SQL_FLOAT1(TsfSIN, "SIN", std::sin(x), false)
KR_SQL_FLOAT1(TsfEXP, "EXP", std::exp(x), false)
// The logarithm of 0 is the pole, of a negative value an invalid operation.
KR_SQL_FLOAT1(TsfLOG, "LN", x == 0 ? -HUGE_VAL : std::log(x), x == 0)

#undef KR_SQL_FLOAT1

KR_SQL_BUILTIN(TsfSQRT, TsfOneFloat)
KR_SQL_BUILTIN_END
void TsfSQRT::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                       rtl::Variant& result) {
  if (AnyNull(args)) {
    result = rtl::Null();
    return;
  }
  CheckNumeric(args[0], "SQRT");
  const double x = args[0].value.AsDouble();
  // With negative values refused here, the root of a finite argument is finite, so the result does
  // not go through Checked.
  CheckNotNegative(x, "SQRT");
  result = rtl::Variant(std::sqrt(x));
}

KR_SQL_BUILTIN(TsfARCTAN2, TsfTwoFloat)
KR_SQL_BUILTIN_END
void TsfARCTAN2::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                          rtl::Variant& result) {
  if (AnyNull(args)) {
    result = rtl::Null();
    return;
  }
  CheckNumeric(args[0], "ARCTAN2");
  CheckNumeric(args[1], "ARCTAN2");
  // The first argument is y and the second x. Their signs choose the quadrant: ATAN2(1, 1) is
  // about 0.785 and ATAN2(1, -1) about 2.356.
  result = rtl::Variant(std::atan2(args[0].value.AsDouble(), args[1].value.AsDouble()));
}

KR_SQL_BUILTIN(TsfPOWER, TsfTwoFloat)
KR_SQL_BUILTIN_END
void TsfPOWER::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                        rtl::Variant& result) {
  if (AnyNull(args)) {
    result = rtl::Null();
    return;
  }
  CheckNumeric(args[0], "POWER");
  CheckNumeric(args[1], "POWER");
  const double base = args[0].value.AsDouble();
  const double exponent = args[1].value.AsDouble();
  // Only a zero base with a negative exponent is a pole. Any other infinite result, such as that
  // of POWER(10, 400), is an overflow.
  result = rtl::Variant(Checked(std::pow(base, exponent), base == 0 && exponent < 0));
}

KR_SQL_BUILTIN(TsfPI, TsfNoneFloat)
KR_SQL_BUILTIN_END
void TsfPI::Evaluate(const TkrSqlArgValues&, TkrSqlFieldRef*, TkrSqlContext&,
                     rtl::Variant& result) {
  result = rtl::Variant(3.1415926535897932385);
}

KR_SQL_BUILTIN(TsfRAND, TsfNoneFloat)
KR_SQL_BUILTIN_END
void TsfRAND::Evaluate(const TkrSqlArgValues&, TkrSqlFieldRef*, TkrSqlContext&,
                       rtl::Variant& result) {
  // The process's generator, shared by every session.
  static std::mutex lock;
  // Seeded once, at the first call in the process.
  static std::mt19937_64 generator{std::random_device{}()};
  // Every draw changes the generator's state, and the generator does no locking of its own, so
  // sessions must take turns. The result may be 0 but stays below 1.
  std::lock_guard guard(lock);
  result = rtl::Variant(std::uniform_real_distribution<double>(0.0, 1.0)(generator));
}

KR_SQL_BUILTIN(TsfABS, TsfOneAsFirst)
KR_SQL_BUILTIN_END
void TsfABS::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                      rtl::Variant& result) {
  if (AnyNull(args)) {
    result = rtl::Null();
    return;
  }
  CheckNumeric(args[0], "ABS");
  // Worked out in floating point whatever the numeric type of the argument, so the variant holds a
  // double for an integer as well.
  result = rtl::Variant(std::fabs(args[0].value.AsDouble()));
}

KR_SQL_BUILTIN(TsfCEILING, TsfOneAsFirst)
KR_SQL_BUILTIN_END
void TsfCEILING::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                          rtl::Variant& result) {
  if (AnyNull(args)) {
    result = rtl::Null();
    return;
  }
  CheckNumeric(args[0], "CEILING");
  const double x = args[0].value.AsDouble();
  // Must precede the cast below, since converting a double outside the range of int32_t is
  // undefined. Rounding up cannot leave the range, because the upper limit is itself a whole
  // number.
  CheckIntegerRange(x, "CEILING");
  result = rtl::Variant(static_cast<int32_t>(std::ceil(x)));
}

KR_SQL_BUILTIN(TsfFLOOR, TsfOneAsFirst)
KR_SQL_BUILTIN_END
void TsfFLOOR::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                        rtl::Variant& result) {
  if (AnyNull(args)) {
    result = rtl::Null();
    return;
  }
  CheckNumeric(args[0], "FLOOR");
  const double x = args[0].value.AsDouble();
  CheckIntegerRange(x, "FLOOR");
  // Rounds toward minus infinity, so FLOOR(-1.5) is -2 where CEILING(-1.5) is -1. Unlike CEILING,
  // the result stays a double.
  result = rtl::Variant(std::floor(x));
}

KR_SQL_BUILTIN(TsfROUND, TsfOneAsFirst)
KR_SQL_BUILTIN_END
void TsfROUND::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                        rtl::Variant& result) {
  if (AnyNull(args)) {
    result = rtl::Null();
    return;
  }
  CheckNumeric(args[0], "ROUND");
  // Halves away from zero.
  const double x = args[0].value.AsDouble();
  // Each sign has its own branch because trunc cuts toward zero. 2.5 becomes trunc(3.0) = 3, and
  // -2.5 becomes -trunc(3.0) = -3.
  result = rtl::Variant(x >= 0 ? std::trunc(x + 0.5) : -std::trunc(0.5 - x));
}

KR_SQL_BUILTIN(TsfBROUND, TsfOneAsFirst)
KR_SQL_BUILTIN_END
void TsfBROUND::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                         rtl::Variant& result) {
  if (AnyNull(args)) {
    result = rtl::Null();
    return;
  }
  // Differs from ROUND at exact halves only: 2.5 gives 2 here and 3 there, while 3.5 gives 4 in
  // both. The result is a 64-bit integer.
  CheckNumeric(args[0], "BROUND");
  // Halves to the even neighbour.
  result = rtl::Variant(static_cast<long long>(rtl::Round(args[0].value.AsDouble())));
}

KR_SQL_BUILTIN(TsfMOD, TsfTwoAsSecond)
KR_SQL_BUILTIN_END
void TsfMOD::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                      rtl::Variant& result) {
  if (AnyNull(args)) {
    result = rtl::Null();
    return;
  }
  CheckNumeric(args[0], "MOD");
  CheckNumeric(args[1], "MOD");
  const rtl::Variant& first = args[0].value;
  const rtl::Variant& second = args[1].value;
  // Chooses the width of the result variant: 64 bits when either argument is a 64-bit integer or
  // the first is a double above the INTEGER range, otherwise 32 bits. The calculation itself is
  // done in 64 bits in both cases.
  const bool wide = first.VarType() == rtl::varInt64 || second.VarType() == rtl::varInt64 ||
                    (first.VarType() == rtl::varDouble && first.AsDouble() > 2147483647.0);
  const int64_t a = first.AsInt64();
  const int64_t b = second.AsInt64();
  // The integer modulus of the platform: a zero divisor is its division error, never a
  // trap; the one quotient that overflows has the remainder 0.
  if (b == 0) throw rtl::EDivByZero("Division by zero");
  // The remainder takes the sign of the first argument: MOD(7, 3) is 1 and MOD(-7, 3) is -1.
  const int64_t r = b == -1 ? 0 : a % b;
  if (wide)
    result = rtl::Variant(static_cast<long long>(r));
  else
    result = rtl::Variant(static_cast<int32_t>(r));
}

KR_SQL_BUILTIN(TsfCHR, TsfOneChar)
KR_SQL_BUILTIN_END
void TsfCHR::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                      rtl::Variant& result) {
  if (AnyNull(args)) {
    result = rtl::Null();
    return;
  }
  const int64_t code = args[0].value.AsInt64();
  CheckPositive(code, "CHR");
  // Only the low eight bits are kept: 321 is 0x141, which leaves 0x41, the letter A.
  result = rtl::Variant(static_cast<char>(code & 0xFF));
}

KR_SQL_BUILTIN(TsfNCHR, TsfOneWChar)
KR_SQL_BUILTIN_END
void TsfNCHR::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                       rtl::Variant& result) {
  if (AnyNull(args)) {
    result = rtl::Null();
    return;
  }
  const int64_t code = args[0].value.AsInt64();
  // The result is a single UTF-16 unit, so the code has to fit in 16 bits. Unlike CHR, 0 is
  // accepted.
  CheckWordRange(code, "NCHR");
  result = rtl::Variant(std::u16string(1, static_cast<char16_t>(code)));
}

KR_SQL_BUILTIN(TsfODD, TsfOneBoolean)
KR_SQL_BUILTIN_END
void TsfODD::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                      rtl::Variant& result) {
  if (AnyNull(args)) {
    result = rtl::Null();
    return;
  }
  // Tests the lowest bit instead of a remainder, so negative numbers work too: -3 has that bit set
  // and is odd.
  result = rtl::Variant((args[0].value.AsInt64() & 1) != 0);
}

KR_SQL_BUILTIN(TsfEQUIVALENT, TsfTwoBoolean)
KR_SQL_BUILTIN_END
void TsfEQUIVALENT::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                             rtl::Variant& result) {
  // Never returns Null: two Nulls are equivalent, and a Null and a value are not. This is what
  // sets the function apart from a plain comparison with =.
  const bool null0 = args[0].value.IsNull();
  const bool null1 = args[1].value.IsNull();
  if (null0 || null1) {
    result = rtl::Variant(null0 && null1);
    return;
  }
  result = rtl::Variant(krSqlCompareVariants(krSqlOpEqual, args[0].value, args[1].value,
                                             args[0].locale, args[1].locale, false, false, false));
}

KR_SQL_BUILTIN(TsfORD, TsfOneInt32)
KR_SQL_BUILTIN_END
void TsfORD::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                      rtl::Variant& result) {
  const rtl::Variant& v = args[0].value;
  if (v.IsNull()) {
    result = rtl::Null();
    return;
  }
  // The type is checked before the conversion below, so a number is refused and not read as its
  // digits.
  if (!rtl::VarIsStr(v))
    throw rtl::Exception("Error in argument to ORD standard function. String type expected");
  const std::string text = v.AsString();
  // An empty string is refused as well as a longer one.
  if (text.size() != 1)
    throw rtl::Exception(
        "Error in argument to ORD standard function. A string with length 1 expected");
  // The cast to an unsigned byte keeps codes above 127 positive, where a signed char would give a
  // negative number.
  result = rtl::Variant(static_cast<uint8_t>(text[0]));
}

// LOWER and UPPER: by the locale of the argument when it has one; without, the ASCII
// letters of the UTF-16 text, every other character kept as it is.
KR_SQL_BUILTIN(TsfLOWER, TsfOneAsFirst)
bool ResultUnitsFromArguments() override {
  return true;
}
// The result gets the units of the argument in place of the 0 that the family declares. UPPER does
// the same.
void BindArguments(const TkrSqlArgExpressions& args, TkrSqlContext& context,
                   int32_t& units) override {
  units = args.at(0)->GetUnits(context);
}
KR_SQL_BUILTIN_END

KR_SQL_BUILTIN(TsfUPPER, TsfOneAsFirst)
bool ResultUnitsFromArguments() override {
  return true;
}
void BindArguments(const TkrSqlArgExpressions& args, TkrSqlContext& context,
                   int32_t& units) override {
  units = args.at(0)->GetUnits(context);
}
KR_SQL_BUILTIN_END

namespace {

// Shared by LOWER and UPPER, which differ only in the flag.
void MapCase(const TkrSqlArgValue& a, bool upper, rtl::Variant& result) {
  if (a.value.IsNull()) {
    result = rtl::Null();
    return;
  }
  const std::u16string text = rtl::VarToWideStr(a.value);
  // The locale decides which letters are mapped. Without one, LOWER turns "ÀB" into "Àb", because
  // À is not an ASCII letter.
  if (a.locale) {
    // The transformers work on the engine's own wide string type, so the text is copied into it
    // first and the mapped text is viewed back from it.
    const TkrWideString source(text.begin(), text.end());
    TkrWideString mapped;
    if (upper)
      TkrWideStringUpperCaseTransformer(static_cast<os::LCID>(a.locale->Locale()))
          .Transform(source, mapped);
    else
      TkrWideStringLowerCaseTransformer(static_cast<os::LCID>(a.locale->Locale()))
          .Transform(source, mapped);
    result = rtl::Variant(krWideView(mapped));
    return;
  }
  result = rtl::Variant(MapAscii(text, upper));
}

}  // namespace

void TsfLOWER::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                        rtl::Variant& result) {
  MapCase(args[0], false, result);
}

void TsfUPPER::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                        rtl::Variant& result) {
  MapCase(args[0], true, result);
}

KR_SQL_BUILTIN(TsfTOSTRING, TsfOneString)
void BindArguments(const TkrSqlArgExpressions& args, TkrSqlContext& context,
                   int32_t& units) override;
KR_SQL_BUILTIN_END

void TsfTOSTRING::BindArguments(const TkrSqlArgExpressions& args, TkrSqlContext& context,
                                int32_t& units) {
  // Works out the result size while the call is bound. If none of the cases below applies, units
  // keeps the value it came in with.
  TkrSqlSimpleExpression* a = args.at(0);
  const TkrFieldType type = a->GetDataType(context);
  // A constant can be evaluated now, so its exact text length is used: the integer 1234 needs 4
  // units and a Null needs 6. This goes through the same krSqlValueText as Evaluate, so both see
  // the same text.
  if (a->IsConstant(context)) {
    rtl::Variant v;
    a->GetValue(context, v);
    units = static_cast<int32_t>(krSqlValueText(v, type).size());
  } else if (krSqlIsStringType(type)) {
    units = a->GetUnits(context);
  } else if (krSqlIsNumericType(type)) {
    units = 40;
  } else if (krSqlIsDateTimeType(type)) {
    // Enough for the longest date form of krSqlValueText, yyyy-mm-dd hh:nn:ss.zzz, which has 23
    // characters.
    units = 30;
  }
}

void TsfTOSTRING::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                           rtl::Variant& result) {
  // There is no Null check on purpose of the result: a Null argument comes back as the text
  // <null>.
  result = rtl::Variant(krSqlValueText(args[0].value, args[0].dataType));
}

KR_SQL_BUILTIN(TsfTOSTRINGLEN, TsfTwoString)
void BindArguments(const TkrSqlArgExpressions& args, TkrSqlContext& context,
                   int32_t& units) override {
  // The second argument is the wanted length. Its value is read here, during binding, and becomes
  // the declared size of the result; Evaluate reads it again to cut the text.
  rtl::Variant n;
  args.at(1)->GetValue(context, n);
  units = n.AsInteger();
}
KR_SQL_BUILTIN_END

void TsfTOSTRINGLEN::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                              rtl::Variant& result) {
  const int32_t n = args[1].value.AsInteger();
  std::u16string text = krSqlValueText(args[0].value, args[0].dataType);
  // Zero or a negative length gives an empty text. A longer text is cut, so 12345 with length 3
  // gives 123, and a shorter one is returned without padding.
  if (n <= 0)
    text.clear();
  else if (static_cast<size_t>(n) < text.size())
    text.resize(static_cast<size_t>(n));
  result = rtl::Variant(std::move(text));
}

KR_SQL_BUILTIN(TsfCURRENTDATE, TsfNoneDate)
KR_SQL_BUILTIN_END
void TsfCURRENTDATE::Evaluate(const TkrSqlArgValues&, TkrSqlFieldRef*, TkrSqlContext& context,
                              rtl::Variant& result) {
  // A date value counts whole days and holds the time of day as the fraction, so cutting the
  // fraction leaves midnight of that day: 45000.75 becomes 45000. The three clock functions all
  // start from the context's StatementTime.
  result = rtl::VarFromDateTime(std::trunc(context.StatementTime()));
}

KR_SQL_BUILTIN(TsfCURRENTTIME, TsfNoneTime)
KR_SQL_BUILTIN_END
void TsfCURRENTTIME::Evaluate(const TkrSqlArgValues&, TkrSqlFieldRef*, TkrSqlContext& context,
                              rtl::Variant& result) {
  const rtl::TDateTime t = context.StatementTime();
  // The fraction alone is the time of day: 45000.75 leaves 0.75, which is 18:00.
  result = rtl::VarFromDateTime(t - std::trunc(t));
}

KR_SQL_BUILTIN(TsfCURRENTDATETIME, TsfNoneDateTime)
KR_SQL_BUILTIN_END
void TsfCURRENTDATETIME::Evaluate(const TkrSqlArgValues&, TkrSqlFieldRef*, TkrSqlContext& context,
                                  rtl::Variant& result) {
  result = rtl::VarFromDateTime(context.StatementTime());
}

KR_SQL_BUILTIN(TsfCURRENTUSER, TsfNoneString)
KR_SQL_BUILTIN_END
void TsfCURRENTUSER::Evaluate(const TkrSqlArgValues&, TkrSqlFieldRef* caller, TkrSqlContext&,
                              rtl::Variant& result) {
  std::string user;
  // The hook finds the session through the calling node, so both are needed. If either is missing
  // the result is an empty string, not Null.
  if (gkrSqlSessionUserName && caller) user = gkrSqlSessionUserName(*caller);
  result = rtl::Variant(std::u16string_view(rtl::AnsiToWide(user)));
}

KR_SQL_BUILTIN(TsfEXCEPTIONMESSAGE, TsfNoneString)
KR_SQL_BUILTIN_END
void TsfEXCEPTIONMESSAGE::Evaluate(const TkrSqlArgValues&, TkrSqlFieldRef*, TkrSqlContext& context,
                                   rtl::Variant& result) {
  // The pointer is set only while an exception is being handled, and it is tested before the
  // message is read through it.
  if (!context.handledException)
    throw rtl::Exception(
        "The ERROR_MESSAGE function may only be called from within a CATCH phrase");
  result = rtl::Variant(std::u16string_view(rtl::AnsiToWide(context.handledException->Message())));
}

KR_SQL_BUILTIN(TsfIDENTITY, TsfNoneWord32)
KR_SQL_BUILTIN_END
void TsfIDENTITY::Evaluate(const TkrSqlArgValues&, TkrSqlFieldRef* caller, TkrSqlContext&,
                           rtl::Variant& result) {
  // 0 stands for "no value yet", also when the hook or the caller is missing, and is turned into
  // Null below.
  const uint32_t last = gkrSqlLastAutoInc && caller ? gkrSqlLastAutoInc(*caller) : 0;
  if (last == 0)
    result = rtl::Null();
  else
    result = rtl::Variant(last);
}

// Defines a function without arguments that compares the context's trigger event with one code.
// Outside these codes the answer is false, not Null.
#define KR_SQL_TRIGGER_EVENT(Cls, Event)                                              \
  KR_SQL_BUILTIN(Cls, TsfNoneBoolean)                                                 \
  KR_SQL_BUILTIN_END                                                                  \
  void Cls::Evaluate(const TkrSqlArgValues&, TkrSqlFieldRef*, TkrSqlContext& context, \
                     rtl::Variant& result) {                                          \
    result = rtl::Variant(context.triggerEvent == (Event));                           \
  }

// The codes must agree with the values that the code running a trigger stores in triggerEvent.
KR_SQL_TRIGGER_EVENT(TsfINSERTING, 1)
KR_SQL_TRIGGER_EVENT(TsfUPDATING, 2)
KR_SQL_TRIGGER_EVENT(TsfDELETING, 3)

#undef KR_SQL_TRIGGER_EVENT

KR_SQL_BUILTIN(TsfNEWGUID, TsfNoneGuid)
KR_SQL_BUILTIN_END
void TsfNEWGUID::Evaluate(const TkrSqlArgValues&, TkrSqlFieldRef*, TkrSqlContext&,
                          rtl::Variant& result) {
  rtl::TGUID guid;
  rtl::CreateGUID(guid);
  // The declared type is krtGuid, but the variant carries the GUID in its text form.
  result = rtl::Variant(std::u16string_view(rtl::AnsiToWide(rtl::GUIDToString(guid))));
}

KR_SQL_BUILTIN(TsfROWSAFFECTED, TsfNoneInt64)
bool IsDeterministic() override {
  // The counter changes as statements run, so two calls with the same (empty) argument list may
  // differ and the result must not be reused as a constant.
  return false;
}
KR_SQL_BUILTIN_END
void TsfROWSAFFECTED::Evaluate(const TkrSqlArgValues&, TkrSqlFieldRef*, TkrSqlContext& context,
                               rtl::Variant& result) {
  result = rtl::Variant(context.rowsAffected);
}

KR_SQL_BUILTIN(TsfROWSREAD, TsfNoneInt64)
bool IsDeterministic() override {
  // Not deterministic for the same reason as ROWSAFFECTED: the value comes from a running counter
  // in the context.
  return false;
}
KR_SQL_BUILTIN_END
void TsfROWSREAD::Evaluate(const TkrSqlArgValues&, TkrSqlFieldRef*, TkrSqlContext& context,
                           rtl::Variant& result) {
  result = rtl::Variant(context.rowsRead);
}

KR_SQL_BUILTIN(TsfOPTION, TsfOneString)
bool ResultUnitsFromArguments() override {
  return true;
}
KR_SQL_BUILTIN_END
void TsfOPTION::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef* caller, TkrSqlContext&,
                         rtl::Variant& result) {
  // A Null name is the platform's conversion error.
  const std::string name = args[0].value.AsString();
  // Stays empty when there is no hook or no caller, and the function then returns an empty string.
  std::string value;
  if (gkrSqlStatementOption && caller) gkrSqlStatementOption(*caller, name, value);
  result = rtl::Variant(std::u16string_view(rtl::AnsiToWide(value)));
}

#undef KR_SQL_BUILTIN
#undef KR_SQL_BUILTIN_END

// ---- Registration ------------------------------------------------------------------------

namespace {

// One row of the function table. The name is a view of a string literal, so it stays valid for the
// life of the process.
struct TBuiltinName {
  std::string_view name;
  TkrSqlNodeClass cls;
};

// The single list behind registration, removal and the list of names, so a new function needs a
// row here besides its class. Several names may share a class: ATAN2 and ATN2 do, and so do
// CURRENT_USER, SESSION_USER and USER. The list is built at the first call, which makes it
// independent of the order in which static objects are initialized.
const std::vector<TBuiltinName>& Builtins() {
  static const std::vector<TBuiltinName> kNames = {
      {"ABS", TsfABS::StaticClassInfo()},
      {"ATAN", TsfARCTAN::StaticClassInfo()},
      {"ATAN2", TsfARCTAN2::StaticClassInfo()},
      {"ATN2", TsfARCTAN2::StaticClassInfo()},
      {"CEILING", TsfCEILING::StaticClassInfo()},
      {"CHR", TsfCHR::StaticClassInfo()},
      {"CURRENT_DATE", TsfCURRENTDATE::StaticClassInfo()},
      {"CURRENT_TIME", TsfCURRENTTIME::StaticClassInfo()},
      {"LOCALTIME", TsfCURRENTTIME::StaticClassInfo()},
      {"CURRENT_TIMESTAMP", TsfCURRENTDATETIME::StaticClassInfo()},
      {"LOCALTIMESTAMP", TsfCURRENTDATETIME::StaticClassInfo()},
      {"CURRENT_USER", TsfCURRENTUSER::StaticClassInfo()},
      {"COS", TsfCOS::StaticClassInfo()},
      {"DELETING", TsfDELETING::StaticClassInfo()},
      {"EQUIVALENT", TsfEQUIVALENT::StaticClassInfo()},
      {"ERROR_MESSAGE", TsfEXCEPTIONMESSAGE::StaticClassInfo()},
      {"EXP", TsfEXP::StaticClassInfo()},
      {"FLOOR", TsfFLOOR::StaticClassInfo()},
      {"IDENTITY", TsfIDENTITY::StaticClassInfo()},
      {"LASTAUTOINC", TsfIDENTITY::StaticClassInfo()},
      {"INSERTING", TsfINSERTING::StaticClassInfo()},
      {"LN", TsfLOG::StaticClassInfo()},
      {"LOWER", TsfLOWER::StaticClassInfo()},
      {"MOD", TsfMOD::StaticClassInfo()},
      {"NCHR", TsfNCHR::StaticClassInfo()},
      {"NEWGUID", TsfNEWGUID::StaticClassInfo()},
      {"ODD", TsfODD::StaticClassInfo()},
      {"ORD", TsfORD::StaticClassInfo()},
      {"PI", TsfPI::StaticClassInfo()},
      {"POWER", TsfPOWER::StaticClassInfo()},
      {"RAND", TsfRAND::StaticClassInfo()},
      {"BROUND", TsfBROUND::StaticClassInfo()},
      {"ROUND", TsfROUND::StaticClassInfo()},
      {"ROWSAFFECTED", TsfROWSAFFECTED::StaticClassInfo()},
      {"ROWSREAD", TsfROWSREAD::StaticClassInfo()},
      {"SESSION_USER", TsfCURRENTUSER::StaticClassInfo()},
      {"SIN", TsfSIN::StaticClassInfo()},
      {"SQRT", TsfSQRT::StaticClassInfo()},
      {"TOSTRING", TsfTOSTRING::StaticClassInfo()},
      {"TOSTRINGLEN", TsfTOSTRINGLEN::StaticClassInfo()},
      {"UPPER", TsfUPPER::StaticClassInfo()},
      {"UPDATING", TsfUPDATING::StaticClassInfo()},
      {"USER", TsfCURRENTUSER::StaticClassInfo()},
      {"OPTION", TsfOPTION::StaticClassInfo()},
  };
  return kNames;
}

}  // namespace

// Built once, in table order and with the aliases included. The reference stays valid, as the
// vector is static.
const std::vector<std::string_view>& krSqlBuiltinFunctionNames() {
  static const std::vector<std::string_view> kNames = [] {
    std::vector<std::string_view> names;
    for (const TBuiltinName& b : Builtins()) names.push_back(b.name);
    return names;
  }();
  return kNames;
}

void krSqlRegisterBuiltinFunctions() {
  TkrServerWideResolverHub* hub = krSqlServerWideResolverHub();
  // Registering without a hub is a start-up order error, so it stops with an assertion, whereas
  // removal simply returns.
  if (!hub) rtl::AssertFailed("krsqlBuiltinFuncs", "the server-wide hub", __LINE__);
  // Creates a separate instance for every name, aliases included, without a parent node, and
  // passes it to the hub's built-in resolver.
  for (const TBuiltinName& b : Builtins())
    hub->Builtins().AddFunction(b.name, krSqlOwnedAs<TkrSqlAbstractFunc>(b.cls->Create(nullptr)));
}

void krSqlUnregisterBuiltinFunctions() {
  TkrServerWideResolverHub* hub = krSqlServerWideResolverHub();
  // Without a hub there is nothing to remove the names from.
  if (!hub) return;
  for (const TBuiltinName& b : Builtins()) hub->Builtins().RemoveFunction(b.name);
}

// Call this after the server-wide hub has been set up, because registration asserts that it
// exists.
void krsqlBuiltinFuncs_Initialize() {
  krSqlRegisterBuiltinFunctions();
}

void krsqlBuiltinFuncs_Finalize() {
  krSqlUnregisterBuiltinFunctions();
}

}  // namespace kr
