/*
 * Specifies how a Variant converts, compares, copies and holds arrays, largely through tables that
 * pair a value with its expected type, text or error. Failures are compared as one string of class
 * and message, which keeps apart values that cannot be converted and values that don't fit the
 * target. Tests that depend on format settings or text converters replace that global state and
 * put it back. The array tests add the locking rules: a locked array refuses to be resized or
 * replaced until it is unlocked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Variants.h"

namespace {

using namespace rtl;

// The class and message of what f raises.
template <class F>
std::string Raised(F&& f) {
  // Only the runtime's own exceptions are turned into text; any other type passes through and
  // fails the calling test.
  try {
    f();
  } catch (const Exception& e) {
    return e.ClassName() + ": " + e.Message();
  }
  // A marker for success, so that a table can expect "no error" with the same string comparison.
  return "(nothing)";
}

// The runtime's default format settings for the life of the object: the program's start-up
// sets formats of its own.
class DefaultFormats {
 public:
  // The member is initialised before the body runs, so it holds the old settings by the time they
  // are reset.
  DefaultFormats() : saved_(FormatSettings()) { FormatSettings() = TFormatSettings(); }
  // Running in the destructor, the restore also happens when a test returns early or throws.
  ~DefaultFormats() { FormatSettings() = saved_; }

 private:
  TFormatSettings saved_;
};

TEST(Variants, ConstructorsGiveTheTypeCodes) {
  // The code follows the C++ type of the argument, not its value: 1 gives four different codes as
  // int, unsigned, int64_t and uint8_t. A single char counts as text, and dates need
  // VarFromDateTime because a bare double stays varDouble.
  const std::pair<Variant, TVarType> cases[] = {
      {Variant(), varEmpty},
      {Null(), varNull},
      {Variant(true), varBoolean},
      {Variant(int8_t(-1)), varShortInt},
      {Variant(uint8_t(1)), varByte},
      {Variant(int16_t(1)), varSmallint},
      {Variant(uint16_t(1)), varWord},
      {Variant(1), varInteger},
      {Variant(1u), varLongWord},
      {Variant(int64_t(1)), varInt64},
      {Variant(1LL), varInt64},
      {Variant(uint64_t(1)), varUInt64},
      {Variant(1.5f), varSingle},
      {Variant(1.5), varDouble},
      {Variant(Currency::FromScaled(15000)), varCurrency},
      {VarFromDateTime(1.5), varDate},
      {Variant("a"), varString},
      {Variant('a'), varString},
      {Variant(std::string("a")), varString},
      {Variant(u"a"), varOleStr},
      {VarFMTBcdCreate(StrToBcd("1")), varFMTBcd},
      {VarArrayCreate({0, 1}, varByte), varArray | varByte},
  };
  for (const auto& [v, type] : cases) EXPECT_EQ(VarType(v), type) << VarTypeAsText(type);
  EXPECT_EQ(VarFMTBcd(), varFMTBcd);
}

TEST(Variants, TypeNames) {
  // The array and by-reference flags become a prefix to the name of the element type. A code
  // without a name is shown in hexadecimal, as "$0F" or "$0123".
  const std::pair<TVarType, const char*> cases[] = {
      {varEmpty, "Empty"},
      {varNull, "Null"},
      {varSmallint, "Smallint"},
      {varInteger, "Integer"},
      {varSingle, "Single"},
      {varDouble, "Double"},
      {varCurrency, "Currency"},
      {varDate, "Date"},
      {varOleStr, "OleStr"},
      {varBoolean, "Boolean"},
      {varVariant, "Variant"},
      {varShortInt, "ShortInt"},
      {varByte, "Byte"},
      {varWord, "Word"},
      {varLongWord, "LongWord"},
      {varInt64, "Int64"},
      {varUInt64, "UInt64"},
      {varString, "String"},
      {varAny, "Any"},
      {0x0E, "Decimal"},
      {0x0F, "$0F"},
      {0x0123, "$0123"},
      {varFMTBcd, "FMTBcdVariantType"},
      {varArray | varByte, "Array Byte"},
      {varArray | varVariant, "Array Variant"},
      {varByRef | varInteger, "ByRef Integer"},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(VarTypeAsText(type), name);
}

// Pairs a conversion with the type name that its error message uses. The converted value is
// dropped, since only the raising of an error matters.
struct Target {
  const char* name;
  std::function<void(const Variant&)> convert;
};

// The names must match the runtime's wording exactly, because they are pasted into the expected
// message.
const Target kTargets[] = {
    {"Boolean", [](const Variant& v) { v.AsBoolean(); }},
    {"ShortInt", [](const Variant& v) { v.AsShortInt(); }},
    {"Byte", [](const Variant& v) { v.AsByte(); }},
    {"Smallint", [](const Variant& v) { v.AsSmallint(); }},
    {"Word", [](const Variant& v) { v.AsWord(); }},
    {"Integer", [](const Variant& v) { v.AsInteger(); }},
    {"LongWord", [](const Variant& v) { v.AsLongWord(); }},
    {"Int64", [](const Variant& v) { v.AsInt64(); }},
    {"UInt64", [](const Variant& v) { v.AsUInt64(); }},
    {"Single", [](const Variant& v) { v.AsSingle(); }},
    {"Double", [](const Variant& v) { v.AsDouble(); }},
    {"Currency", [](const Variant& v) { v.AsCurrency(); }},
    {"Date", [](const Variant& v) { v.AsDateTime(); }},
    {"String", [](const Variant& v) { v.AsString(); }},
    {"OleStr", [](const Variant& v) { v.AsWideString(); }},
    {"FMTBcdVariantType", [](const Variant& v) { v.AsBcd(); }},
};

TEST(Variants, NullConvertsToNothingAndEmptyToZero) {
  // Null and Empty part ways here: Null is refused by each target, while Empty converts to every
  // one of them without an error.
  for (const Target& t : kTargets) {
    EXPECT_EQ(
        Raised([&] { t.convert(Null()); }),
        std::string("EVariantTypeCastError: Could not convert variant of type (Null) into type (") +
            t.name + ")");
    EXPECT_EQ(Raised([&] { t.convert(Variant()); }), "(nothing)") << t.name;
  }
  Variant empty;
  EXPECT_FALSE(empty.AsBoolean());
  EXPECT_EQ(empty.AsInteger(), 0);
  EXPECT_EQ(empty.AsDouble(), 0.0);
  EXPECT_EQ(empty.AsCurrency(), Currency());
  EXPECT_EQ(empty.AsString(), "");
  EXPECT_EQ(empty.AsWideString(), u"");

  EXPECT_EQ(VarToStr(Null()), "");
  EXPECT_EQ(VarToStrDef(Null(), "n/a"), "n/a");
  // The default stands in for Null alone; an Empty variant is converted normally and gives "".
  EXPECT_EQ(VarToStrDef(Variant(), "n/a"), "");
  EXPECT_EQ(VarToWideStr(Null()), u"");
  EXPECT_TRUE(VarIsNull(Null()));
  EXPECT_FALSE(VarIsNull(Variant()));
  EXPECT_TRUE(VarIsEmpty(Variant()));
  EXPECT_TRUE(VarIsClear(Variant()));
  // A zero is a value, so it is not Empty even though Empty converts to 0.
  EXPECT_FALSE(VarIsEmpty(Variant(0)));
}

TEST(Variants, BooleanRules) {
  // True is -1 as a number, not 1 as in C++, so code that compares the result with 1 would go
  // wrong.
  EXPECT_EQ(Variant(true).AsInteger(), -1);
  EXPECT_EQ(Variant(true).AsDouble(), -1.0);
  EXPECT_EQ(Variant(true).AsString(), "True");
  EXPECT_EQ(Variant(false).AsString(), "False");
  EXPECT_EQ(Variant(true).AsWideString(), u"True");
  // Text may spell the truth value in any case or be a number, where non-zero is true. A scaled
  // value of 1 is 0.0001 and still counts as true, so the fraction must not be rounded away first.
  const std::pair<Variant, bool> cases[] = {
      {Variant("TRUE"), true},  {Variant("false"), false},
      {Variant(u"True"), true}, {Variant("0"), false},
      {Variant("2.5"), true},   {Variant(0.0), false},
      {Variant(-3), true},      {Variant(Currency::FromScaled(1)), true},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(v.AsBoolean(), expected) << VarToStr(v);
  EXPECT_EQ(
      Raised([] { Variant("yes").AsBoolean(); }),
      "EVariantTypeCastError: Could not convert variant of type (String) into type (Boolean)");
}

TEST(Variants, FloatsBecomeIntegersByBankersRounding) {
  // A tie goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4. Anything off the tie goes to
  // the nearest integer, so 2.4999 gives 2 and -0.6 gives -1.
  const std::pair<double, int32_t> cases[] = {{2.5, 2}, {3.5, 4},    {-2.5, -2}, {0.5, 0},
                                              {1.5, 2}, {2.4999, 2}, {-0.6, -1}};
  for (const auto& [f, i] : cases) {
    EXPECT_EQ(Variant(f).AsInteger(), i) << f;
    EXPECT_EQ(Variant(static_cast<float>(f)).AsInt64(), i) << f;
    EXPECT_EQ(VarFromDateTime(f).AsInteger(), i) << f;
  }
  EXPECT_EQ(Variant(Currency::FromScaled(25000)).AsInteger(), 2);
  EXPECT_EQ(Variant(Currency::FromScaled(35000)).AsInteger(), 4);
  // Currency counts ten-thousandths, so this is -2.5001, just past the tie, and gives -3 where
  // -2.5 would give -2.
  EXPECT_EQ(Variant(Currency::FromScaled(-25001)).AsInteger(), -3);
  // The value lies above the largest signed 64-bit integer, about 9.22e18, so a conversion by way
  // of int64_t would fail.
  EXPECT_EQ(Variant(1e19).AsUInt64(), 10000000000000000000ull);
}

TEST(Variants, ResultsOutOfRangeOverflow) {
  // These sources are all numbers or numeric text, so the error is overflow and not a failed cast.
  // For Currency the limit is met early: 2^62 fits in an Int64, but not after scaling by 10000. A
  // NaN has no integer value and is reported the same way.
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[] { Variant(3e9).AsInteger(); }, "(Double) into type (Integer)"},
      {[] { Variant(300).AsByte(); }, "(Integer) into type (Byte)"},
      {[] { Variant(-1).AsByte(); }, "(Integer) into type (Byte)"},
      {[] { Variant(int64_t(1) << 40).AsInteger(); }, "(Int64) into type (Integer)"},
      {[] { Variant(uint64_t(1) << 63).AsInt64(); }, "(UInt64) into type (Int64)"},
      {[] { Variant(-1).AsUInt64(); }, "(Integer) into type (UInt64)"},
      {[] { Variant(4294967296LL).AsLongWord(); }, "(Int64) into type (LongWord)"},
      {[] { Variant(1e300).AsSingle(); }, "(Double) into type (Single)"},
      {[] { Variant(1e300).AsCurrency(); }, "(Double) into type (Currency)"},
      {[] { Variant(int64_t(1) << 62).AsCurrency(); }, "(Int64) into type (Currency)"},
      {[] { Variant(std::nan("")).AsInt64(); }, "(Double) into type (Int64)"},
      {[] { Variant("99999999999999999999").AsInt64(); }, "(String) into type (Int64)"},
  };
  for (const auto& [f, types] : cases)
    EXPECT_EQ(
        Raised(f),
        std::string("EVariantOverflowError: Overflow while converting variant of type ") + types);
  // Both values sit exactly on a limit of their target type and must still be accepted.
  EXPECT_EQ(Variant(4294967295u).AsLongWord(), 4294967295u);
  EXPECT_EQ(Variant(-128).AsShortInt(), -128);
}

TEST(Variants, TextToNumbers) {
  // The decimal point and the order of the date parts come from the global format settings, so the
  // expectations below hold only under the defaults.
  DefaultFormats formats;
  EXPECT_EQ(Variant("42").AsInteger(), 42);
  EXPECT_EQ(Variant(" -7").AsInt64(), -7);
  EXPECT_EQ(Variant("$1F").AsInteger(), 31);
  // Fractional text goes through the same rounding as a float: "12.5" drops to 12 and "13.5" rises
  // to 14.
  EXPECT_EQ(Variant("12.5").AsInteger(), 12);
  EXPECT_EQ(Variant("13.5").AsInteger(), 14);
  EXPECT_EQ(Variant(u"42").AsWord(), 42);
  EXPECT_EQ(Variant("1.25").AsDouble(), 1.25);
  EXPECT_EQ(Variant("1.25").AsCurrency(), Currency::FromScaled(12500));
  // The default order puts the month first, so this is the fifth of February.
  EXPECT_EQ(Variant("2/5/2006").AsDateTime(), EncodeDate(2006, 2, 5));
  EXPECT_EQ(Variant("2/5/2006 1:30 PM").AsDateTime(), EncodeDateTime(2006, 2, 5, 13, 30, 0, 0));
  // Refused text names its own kind, String or OleStr, as the source. "2/30/2006" is well formed
  // but no such day exists, and an array has no scalar value, whatever its elements are.
  const std::pair<std::function<void()>, const char*> refused[] = {
      {[] { Variant("abc").AsInteger(); }, "(String) into type (Integer)"},
      {[] { Variant(u"abc").AsInteger(); }, "(OleStr) into type (Integer)"},
      {[] { Variant("").AsInt64(); }, "(String) into type (Int64)"},
      {[] { Variant("1.2.3").AsDouble(); }, "(String) into type (Double)"},
      {[] { Variant("x").AsCurrency(); }, "(String) into type (Currency)"},
      {[] { Variant("2/30/2006").AsDateTime(); }, "(String) into type (Date)"},
      {[] {
         VarArrayCreate({0, 1}, varByte).AsInteger();
       },
       "(Array Byte) into type (Integer)"},
      {[] { VarArrayOf({1}).AsString(); }, "(Array Variant) into type (String)"},
  };
  for (const auto& [f, types] : refused)
    EXPECT_EQ(Raised(f),
              std::string("EVariantTypeCastError: Could not convert variant of type ") + types);
}

TEST(Variants, ValuesToText) {
  DefaultFormats formats;
  // A date without a time of day prints the date alone; with one, the seconds are printed too. The
  // decimal 12.340 loses its trailing zero, and the two 64-bit limits must come out digit for
  // digit.
  const std::pair<Variant, const char*> cases[] = {
      {Variant(12.5), "12.5"},
      {Variant(-3), "-3"},
      {Variant(INT64_MIN), "-9223372036854775808"},
      {Variant(UINT64_MAX), "18446744073709551615"},
      {Variant(Currency::FromScaled(15000)), "1.5"},
      {VarFromDateTime(EncodeDate(2006, 2, 5)), "2/5/2006"},
      {VarFromDateTime(EncodeDateTime(2006, 2, 5, 13, 30, 0, 0)), "2/5/2006 1:30:00 PM"},
      {VarFMTBcdCreate(StrToBcd("12.340")), "12.34"},
      {Variant(u"wide"), "wide"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(v.AsString(), text);
    EXPECT_EQ(VarToStr(v), text);
  }
}

TEST(Variants, EightBitAndWideTextConvertThroughTheCodePage) {
  // The built-in default; the start-up list may have installed the platform's converters.
  const TAnsiTextConverters installed = SetAnsiTextConverters({});
  // Byte $80 becomes the euro sign, as in Windows-1252; under Latin-1 it would be a control
  // character. The next check takes the same text back.
  EXPECT_EQ(Variant("caf\xE9 \x80").AsWideString(), u"caf\u00E9 \u20AC");
  EXPECT_EQ(Variant(u"caf\u00E9 \u20AC").AsString(), "caf\xE9 \x80");
  // The first character is one unit and the second a surrogate pair of two, which makes three
  // question marks.
  EXPECT_EQ(Variant(u"\u4E2D\U0001F600").AsString(), "???");  // one '?' per UTF-16 unit
  // Windows-1252 assigns no character to this byte, so it passes through with its own value.
  EXPECT_EQ(Variant("\x81").AsWideString(), u"\u0081");

  TAnsiTextConverters upper{[](std::string_view s) { return WideString(s.size(), u'W'); },
                            [](std::u16string_view s) { return std::string(s.size(), 'A'); }};
  // The call returns the pair it replaces, here the built-in one, which is reinstated below before
  // the last conversion.
  TAnsiTextConverters previous = SetAnsiTextConverters(upper);
  EXPECT_EQ(Variant("xy").AsWideString(), u"WW");
  EXPECT_EQ(Variant(u"xyz").AsString(), "AAA");
  SetAnsiTextConverters(previous);
  EXPECT_EQ(Variant(u"xyz").AsString(), "xyz");
  // The converters are global, so the pair found at the start must go back last, or later tests
  // would run with the built-in one.
  SetAnsiTextConverters(installed);
}

TEST(Variants, VarAsType) {
  Variant i = VarAsType(Variant("12"), varInteger);
  EXPECT_EQ(VarType(i), varInteger);
  EXPECT_EQ(i.AsInteger(), 12);
  EXPECT_EQ(VarType(VarAsType(Variant(3), varOleStr)), varOleStr);
  EXPECT_EQ(VarAsType(Variant(3), varOleStr).AsWideString(), u"3");
  EXPECT_EQ(VarType(VarAsType(Variant(1.0), varDate)), varDate);
  EXPECT_EQ(VarType(VarAsType(Variant(2.5), varFMTBcd)), varFMTBcd);
  // As targets, Null and Empty discard the value instead of converting it, so the 5 is lost
  // without an error.
  EXPECT_TRUE(VarIsNull(VarAsType(Variant(5), varNull)));
  EXPECT_TRUE(VarIsEmpty(VarAsType(Variant(5), varEmpty)));
  // Asking for varVariant changes nothing: the text keeps its own type code.
  EXPECT_EQ(VarType(VarAsType(Variant("x"), varVariant)), varString);
  EXPECT_EQ(Raised([] { VarAsType(Null(), varString); }),
            "EVariantTypeCastError: Could not convert variant of type (Null) into type (String)");
  EXPECT_EQ(
      Raised([] { VarAsType(Variant(1), varDispatch); }),
      "EVariantTypeCastError: Could not convert variant of type (Integer) into type (Dispatch)");
  Variant dest;
  // The result goes into the first argument and takes the requested type, not the Integer type of
  // the source.
  VarCast(dest, Variant(300), varSmallint);
  EXPECT_EQ(VarType(dest), varSmallint);
}

TEST(Variants, ByteArrays) {
  // Both bounds are inclusive, so 1 to 4 makes four bytes. Dimensions are counted from 1 as well.
  Variant a = VarArrayCreate({1, 4}, varByte);
  EXPECT_TRUE(VarIsArray(a));
  EXPECT_EQ(VarArrayDimCount(a), 1);
  EXPECT_EQ(VarArrayLowBound(a, 1), 1);
  EXPECT_EQ(VarArrayHighBound(a, 1), 4);
  auto* p = static_cast<uint8_t*>(VarArrayLock(a));
  std::memcpy(p, "\x01\x02\x03\xFF", 4);
  // A resize could move the memory that p points to, so it is refused until the array is unlocked.
  EXPECT_EQ(Raised([&] { VarArrayRedim(a, 8); }),
            "EVariantArrayLockedError: Variant or safe array is locked");
  VarArrayUnlock(a);
  EXPECT_EQ(VarByteArrayToBytes(a), (TBytes{1, 2, 3, 0xFF}));
  // The index is relative to the low bound: in an array from 1 to 4, index 4 is the last byte,
  // $FF. The element comes out as a Variant of type Byte.
  Variant e = VarArrayGet(a, 4);
  EXPECT_EQ(VarType(e), varByte);
  EXPECT_EQ(e.AsInteger(), 255);

  Variant copy = a;  // copies are deep
  // The value comes before the index here, while VarArrayGet takes the index second; both are
  // numbers, so a mix-up would compile.
  VarArrayPut(copy, Variant(9), 1);
  EXPECT_EQ(VarArrayGet(a, 1).AsInteger(), 1);
  EXPECT_EQ(VarArrayGet(copy, 1).AsInteger(), 9);
  // An element written to a byte array is converted to Byte first, so 256 overflows before
  // anything is stored.
  EXPECT_EQ(Raised([&] { VarArrayPut(copy, Variant(256), 1); }),
            "EVariantOverflowError: Overflow while converting variant of type (Integer) into type "
            "(Byte)");
  // The two indexes just outside the bounds 1 to 4.
  for (int32_t bad : {0, 5}) {
    EXPECT_EQ(Raised([&] { VarArrayGet(a, bad); }),
              "EVariantBadIndexError: Variant or safe array index out of bounds");
  }
  // The second argument is the dimension, and this array has just one; a bad dimension raises the
  // same error as a bad index.
  EXPECT_EQ(Raised([&] { VarArrayHighBound(a, 2); }),
            "EVariantBadIndexError: Variant or safe array index out of bounds");
  EXPECT_EQ(Raised([] { VarArrayLowBound(Variant(5), 1); }),
            "EVariantNotAnArrayError: Variant is not an array");
  // Integer elements are refused with the same error as the reversed bounds in the next check, so
  // the message alone doesn't tell the two causes apart.
  EXPECT_EQ(Raised([] {
              VarArrayCreate({0, 1}, varInteger);
            }),
            "EVariantArrayCreateError: Error creating variant or safe array");
  EXPECT_EQ(Raised([] {
              VarArrayCreate({3, 1}, varByte);
            }),
            "EVariantArrayCreateError: Error creating variant or safe array");

  // The argument is the new high bound, not a length. The low bound stays 1, so the first two
  // bytes survive.
  VarArrayRedim(a, 2);
  EXPECT_EQ(VarByteArrayToBytes(a), (TBytes{1, 2}));
  // A 1-based array of n bytes has high bound n, also for none.
  const uint8_t bytes[] = {7, 8, 9};
  Variant b = VarByteArrayCreate(bytes, 1);
  EXPECT_EQ(VarArrayHighBound(b, 1), 3);
  // With no bytes the high bound is 0, one below the low bound, so a loop from low to high runs
  // zero times.
  EXPECT_EQ(VarArrayHighBound(VarByteArrayCreate({}, 1), 1), 0);
}

TEST(Variants, ArraysOfVariants) {
  Variant a = VarArrayOf({Variant(1), Variant("two"), Null()});
  EXPECT_EQ(VarType(a), varArray | varVariant);
  // The low bound is 0 here, so three elements end at index 2.
  EXPECT_EQ(VarArrayHighBound(a, 1), 2);
  EXPECT_EQ(VarArrayGet(a, 1).AsString(), "two");
  EXPECT_TRUE(VarIsNull(VarArrayGet(a, 2)));
  // Elements carry their own types, so the Integer in slot 0 is replaced by a Double without
  // conversion, unlike a write to a byte array.
  VarArrayPut(a, Variant(2.5), 0);
  EXPECT_EQ(VarType(VarArrayGet(a, 0)), varDouble);
  // For an array of variants the lock gives a pointer to Variant objects, which may be used
  // directly until the unlock.
  auto* items = static_cast<Variant*>(VarArrayLock(a));
  EXPECT_EQ(items[1].AsString(), "two");
  VarArrayUnlock(a);
  // Elements of type Variant are not bytes, so the array is refused as a whole instead of being
  // converted one by one.
  EXPECT_THROW(VarByteArrayToBytes(a), EVariantTypeCastError);
}

// A locked array's memory may be in use through the pointer the lock gave: clearing or
// assigning over the variant is refused and leaves it intact, and a variant destroyed while
// locked leaves the memory readable.
TEST(Variants, ALockedArrayIsNeverFreedUnderItsUser) {
  // The ways to lose an array's contents: clearing, assigning a temporary, assigning a named value
  // and casting into the variable. None of them ends with a byte array, which is what the check
  // after the unlock relies on.
  const std::function<void(Variant&)> drops[] = {
      [](Variant& v) { v.Clear(); },
      [](Variant& v) { VarClear(v); },
      [](Variant& v) { v = Variant(5); },
      [](Variant& v) { v = VarArrayOf({Variant(1)}); },
      [](Variant& v) {
        // A named constant forces copy assignment, whereas the temporaries in the entries above
        // take the move path.
        const Variant other("x");
        v = other;
      },
      [](Variant& v) { VarCast(v, Variant(1), varInteger); },
  };
  for (size_t i = 0; i < std::size(drops); ++i) {
    const uint8_t bytes[] = {1, 2, 3};
    Variant a = VarByteArrayCreate(bytes);
    auto* p = static_cast<uint8_t*>(VarArrayLock(a));
    EXPECT_EQ(Raised([&] { drops[i](a); }),
              "EVariantArrayLockedError: Variant or safe array is locked")
        << i;
    // Read through the pointer from the lock, after the refused operation, to show that the memory
    // is still there with its contents.
    EXPECT_EQ(p[2], 3) << i;
    EXPECT_EQ(VarType(a), varArray | varByte) << i;
    VarArrayUnlock(a);
    drops[i](a);  // unlocked, it goes
    EXPECT_NE(VarType(a), varArray | varByte) << i;
  }

  // The lock travels with a moved array; the moved-from variant is empty.
  Variant a = VarArrayOf({Variant("one"), Variant(2)});
  auto* items = static_cast<Variant*>(VarArrayLock(a));
  // The array changes owner without being copied, so the pointer taken from a stays valid and it
  // is now b that must be unlocked.
  Variant b = std::move(a);
  EXPECT_TRUE(VarIsEmpty(a));
  EXPECT_THROW(b.Clear(), EVariantArrayLockedError);
  VarArrayUnlock(b);

  // Destroyed while locked: the elements stay where the lock put them.
  const Variant* kept = nullptr;
  {
    Variant c = VarArrayOf({Variant("kept")});
    // The lock is still held when c goes out of scope. A destructor cannot usefully refuse, so the
    // memory outlives the variant instead.
    kept = static_cast<const Variant*>(VarArrayLock(c));
  }
  EXPECT_EQ(kept[0].AsString(), "kept");
  // The variant b still owns these elements: the refused Clear left them alone, and unlocking
  // doesn't free them.
  EXPECT_EQ(items[0].AsString(), "one");
}

TEST(Variants, Comparison) {
  using R = TVariantRelationship;
  struct Case {
    Variant a, b;
    R expected;
  };
  // Mixed types compare by value. "10" against 9 is numeric and greater, though as text it would
  // sort lower. The pairs near INT64_MAX need exact integers: as doubles, INT64_MAX and INT64_MAX
  // - 1 would be equal, and UINT64_MAX read as signed would be -1. Null and Empty equal their own
  // kind but not 0, and a NaN is neither less nor greater, just unequal.
  const Case cases[] = {
      {Variant(), Variant(), R::vrEqual},
      {Null(), Null(), R::vrEqual},
      {Null(), Variant(0), R::vrNotEqual},
      {Variant(0), Variant(), R::vrNotEqual},
      {Variant(1), Variant(1.0), R::vrEqual},
      {Variant(INT64_MAX), Variant(UINT64_MAX), R::vrLessThan},
      {Variant(INT64_MAX), Variant(INT64_MAX - 1), R::vrGreaterThan},
      {Variant("abc"), Variant("abd"), R::vrLessThan},
      {Variant("b"), Variant(u"a"), R::vrGreaterThan},
      {Variant("10"), Variant(9), R::vrGreaterThan},
      {Variant(Currency::FromScaled(15000)), Variant(1.5), R::vrEqual},
      {Variant(Currency::FromScaled(10001)), Variant(1), R::vrGreaterThan},
      {VarFMTBcdCreate(StrToBcd("1.50")), Variant(1.5), R::vrEqual},
      {VarFromDateTime(2), Variant(1), R::vrGreaterThan},
      {Variant(std::nan("")), Variant(1.0), R::vrNotEqual},
  };
  for (const Case& c : cases) EXPECT_EQ(VarCompareValue(c.a, c.b), c.expected) << VarToStr(c.a);
  EXPECT_TRUE(VarSameValue(Variant("x"), Variant("x")));
  // Against a number the text has to be converted, and text that is no number raises an error
  // instead of comparing as unequal.
  EXPECT_THROW(VarCompareValue(Variant("abc"), Variant(1)), EVariantTypeCastError);
}

TEST(Variants, DecimalVariants) {
  Variant v = VarFMTBcdCreate(StrToBcd("12.345"));
  EXPECT_TRUE(VarIsFMTBcd(v));
  EXPECT_EQ(v.AsString(), "12.345");
  EXPECT_EQ(v.AsDouble(), 12.345);
  EXPECT_EQ(v.AsCurrency(), Currency::FromScaled(123450));
  EXPECT_EQ(v.AsInteger(), 12);
  EXPECT_TRUE(v.AsBoolean());
  TBcd image = StrToBcd("-0.5");
  // Compared by value through BcdCompare, with a negative fraction to show that sign and scale
  // survive the trip through the variant.
  EXPECT_EQ(BcdCompare(VarToBcd(VarFMTBcdCreate(image)), image), 0);
  EXPECT_EQ(BcdToStr(VarToBcd(Variant(2.5))), "2.5");
  // The lowest Int64 has no positive counterpart in its type, so its digits cannot be had by
  // simply negating it.
  EXPECT_EQ(BcdToStr(VarToBcd(Variant(INT64_MIN))), "-9223372036854775808");
  // A scaled value of -15 is -15 / 10000, so the zeros after the point have to be filled in.
  EXPECT_EQ(BcdToStr(VarToBcd(Variant(Currency::FromScaled(-15)))), "-0.0015");
  EXPECT_EQ(BcdToStr(VarToBcd(Variant("7.25"))), "7.25");
  // Unreadable text raises the decimal type's own exception, while Null below fails as a variant
  // cast; a caller that handles both needs two handlers.
  EXPECT_THROW(VarToBcd(Variant("abc")), EBcdException);
  EXPECT_THROW(VarToBcd(Null()), EVariantTypeCastError);
  // Exponent notation is not accepted as decimal text, even where the value would be a plain 1.
  EXPECT_EQ(Raised([] { VarFMTBcdCreate(StrToBcd("1e0")); }),
            "EBcdException: 1e0 is not a valid BCD value");
  // The decimal itself is valid, but 10^15 scaled by 10000 is 10^19, beyond the signed 64-bit
  // range of Currency.
  EXPECT_EQ(Raised([] { VarFMTBcdCreate(StrToBcd("1000000000000000")).AsCurrency(); }),
            "EVariantOverflowError: Overflow while converting variant of type (FMTBcdVariantType) "
            "into type (Currency)");
}

TEST(Variants, CopyAndMoveKeepTheValue) {
  Variant a("text");
  Variant b = a;
  Variant c = std::move(a);
  EXPECT_TRUE(VarIsEmpty(a));  // NOLINT: a moved-from variant is Empty
  EXPECT_EQ(b.AsString(), "text");
  EXPECT_EQ(c.AsString(), "text");
  b = Variant(5);
  EXPECT_EQ(VarType(b), varInteger);
  // The variant held a text before, so this shows that the assignment of a number leaves no old
  // string behind.
  EXPECT_TRUE(b.RawString().empty());
  // Copying onto itself must not release the text before reading it.
  c = c;
  EXPECT_EQ(c.AsString(), "text");

  // Moves between plain values, and from and to a text.
  Variant p(7), q(2.5);
  p = std::move(q);
  EXPECT_EQ(VarType(p), varDouble);
  EXPECT_EQ(p.AsDouble(), 2.5);
  EXPECT_TRUE(VarIsEmpty(q));  // NOLINT: a moved-from variant is Empty
  p = std::move(p);            // NOLINT: a move onto itself keeps the value
  EXPECT_EQ(p.AsDouble(), 2.5);
  Variant t("word");
  // The target switches from a plain number to a text; the assignment of an Int64 below goes the
  // other way and must drop the string again.
  p = std::move(t);
  EXPECT_EQ(p.AsString(), "word");
  p = Variant(int64_t{-3});
  EXPECT_EQ(VarType(p), varInt64);
  EXPECT_TRUE(p.RawString().empty());
  EXPECT_EQ(p.AsInt64(), -3);
  p = Null();
  EXPECT_TRUE(VarIsNull(p));
}

}  // namespace
