/*
 * Checks how the SQL engine compares, orders and hashes single values, how it picks a common type
 * or locale for two operands, and how it adds time to a date. The tests call free functions on
 * hand-built variants and need no fixture, database or order among themselves. Two agreements tie
 * the functions together: values that compare equal must hash alike, and the direct comparison of
 * stored numbers must answer as the variant comparison does. Two of the tests check these over
 * many generated or combined inputs and count the cases reached, so that they cannot pass without
 * having compared anything.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/foundation/krllNativeValues.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace {

using kr::TkrLocaleDescriptor;
using rtl::Variant;

// Compares without any locale, so texts go by their character codes. The trim flags drop trailing
// blanks from the left or the right text only. The last argument stays false, which leaves the
// check for conflicting locales on; with no locales given it has nothing to refuse here.
bool Cmp(kr::TkrSqlRelOp op, const Variant& l, const Variant& r, bool trimL = false,
         bool trimR = false) {
  return kr::krSqlCompareVariants(op, l, r, nullptr, nullptr, trimL, trimR, false);
}

TEST(SqlValuesTest, RelationalTestWithNullsAndTolerances) {
  const Variant null = rtl::Null();
  // A Null on either side makes every operator false, "<>" included, so a false "=" does not imply
  // a true "<>". The function below is the one that lets two Nulls count as equal.
  for (kr::TkrSqlRelOp op = 1; op <= 6; ++op) {
    EXPECT_FALSE(Cmp(op, null, null)) << int(op);
    EXPECT_FALSE(Cmp(op, null, Variant(1))) << int(op);
    EXPECT_FALSE(Cmp(op, Variant(1), null)) << int(op);
  }
  EXPECT_EQ(kr::krSqlCompareVariantValuesNullsEqual(null, null, 0, 0), kr::krSqlEqual);
  EXPECT_EQ(kr::krSqlCompareVariantValuesNullsEqual(null, Variant(1), 0, 0), kr::krSqlIncomparable);

  // Doubles within the tolerance are equal, and still ordered.
  EXPECT_TRUE(Cmp(kr::krSqlOpEqual, Variant(0.1 + 0.2), Variant(0.3)));
  EXPECT_TRUE(Cmp(kr::krSqlOpEqual, Variant(1.0), Variant(1.0 + 5e-11)));
  // Equality has a tolerance but "<" does not: 1.0 against 1.0 + 5e-11 is both equal and less, and
  // not unequal. Code that tests "<" first and "=" first can therefore take different branches for
  // the same pair.
  EXPECT_TRUE(Cmp(kr::krSqlOpLess, Variant(1.0), Variant(1.0 + 5e-11)));
  EXPECT_FALSE(Cmp(kr::krSqlOpNotEqual, Variant(1.0), Variant(1.0 + 5e-11)));
  // Codes above 5 are "<>".
  EXPECT_TRUE(Cmp(kr::krSqlOpNotIn, Variant(1.0), Variant(2.0)));

  const double day = 45000.25;
  // Date-times are counted in days, so half a millisecond is about 5.8e-9 and two are about
  // 2.3e-8. Near 45000 doubles lie about 7e-12 apart, so both offsets survive the addition and the
  // test really meets the date-time tolerance.
  const double halfMs = 0.5 / rtl::MSecsPerDay, twoMs = 2.0 / rtl::MSecsPerDay;
  EXPECT_TRUE(
      Cmp(kr::krSqlOpEqual, Variant::FromDateTime(day), Variant::FromDateTime(day + halfMs)));
  EXPECT_TRUE(
      Cmp(kr::krSqlOpNotEqual, Variant::FromDateTime(day), Variant::FromDateTime(day + twoMs)));

  // A Boolean against LARGEINT: true is 1.
  EXPECT_TRUE(Cmp(kr::krSqlOpEqual, Variant(true), Variant(int64_t{1})));
  EXPECT_FALSE(Cmp(kr::krSqlOpNotEqual, Variant(true), Variant(int64_t{1})));
  // The Boolean becomes a number and not the other way round: 2 is not taken as true, because 2
  // differs from 1.
  EXPECT_FALSE(Cmp(kr::krSqlOpEqual, Variant(int64_t{2}), Variant(true)));

  // Unsigned against signed by value, not by bits.
  EXPECT_TRUE(Cmp(kr::krSqlOpGreater, Variant(uint32_t{4294967295u}), Variant(int16_t{-1})));
  // Read by its bits, -1 would be 4294967295 and so greater than 1.
  EXPECT_TRUE(Cmp(kr::krSqlOpLess, Variant(int32_t{-1}), Variant(uint32_t{1})));
}

TEST(SqlValuesTest, TextsBinaryTrimmedAndByLocale) {
  EXPECT_FALSE(Cmp(kr::krSqlOpLess, Variant(u"a"), Variant(u"B")));  // 'B' is 66, 'a' 97
  EXPECT_TRUE(Cmp(kr::krSqlOpEqual, Variant(u""), Variant(std::u16string())));
  EXPECT_TRUE(Cmp(kr::krSqlOpLess, Variant(u"ab"), Variant(u"abc")));

  EXPECT_TRUE(Cmp(kr::krSqlOpEqual, Variant(u"ab"), Variant(u"ab   "), false, true));
  EXPECT_FALSE(Cmp(kr::krSqlOpEqual, Variant(u"ab"), Variant(u"ab   ")));
  // A text of blanks only trims down to the empty text.
  EXPECT_TRUE(Cmp(kr::krSqlOpEqual, Variant(u"   "), Variant(u""), true, false));
  // Only blanks are trimmed. A tab stays even with both flags set, and it also protects the blanks
  // before it, as the next check shows: of "a b  \t " only the last blank goes.
  EXPECT_FALSE(Cmp(kr::krSqlOpEqual, Variant(u"ab\t"), Variant(u"ab"), true, true));
  EXPECT_EQ(kr::krSqlTrimTrailingBlanks(u"a b  \t "), u"a b  \t");

  // With a locale the collation orders letters, not codes.
  TkrLocaleDescriptor en(nullptr);
  en.SetLocale(1033);
  // The same pair as in the first check of this test, with the opposite result: by code 'a' (97)
  // comes after 'B' (66), by collation before it.
  EXPECT_TRUE(kr::krSqlCompareVariants(kr::krSqlOpLess, Variant(u"a"), Variant(u"B"), &en, nullptr,
                                       false, false, false));
}

TEST(SqlValuesTest, LocalesMustAgreeUnlessOneIsTheLiteralDefault) {
  TkrLocaleDescriptor en(nullptr), ru(nullptr), literal(nullptr);
  en.SetLocale(1033);
  ru.SetLocale(1049);
  literal.SetLocale(1049);
  // This descriptor has the same locale number as ru, so the flag alone decides that it agrees
  // with en while ru does not.
  literal.SetIsLiteralDefaultLocale(true);
  EXPECT_TRUE(kr::krSqlLocalesCompatible(&en, nullptr));
  EXPECT_TRUE(kr::krSqlLocalesCompatible(&en, &literal));
  EXPECT_FALSE(kr::krSqlLocalesCompatible(&en, &ru));
  EXPECT_THROW(kr::krSqlCompareVariants(kr::krSqlOpEqual, Variant(u"x"), Variant(u"x"), &en, &ru,
                                        false, false, false),
               rtl::Exception);
  // The same two locales as above; the last argument set to true turns the locale check off, so
  // nothing is raised.
  EXPECT_NO_THROW(kr::krSqlCompareVariants(kr::krSqlOpEqual, Variant(u"x"), Variant(u"x"), &en, &ru,
                                           false, false, true));
  const TkrLocaleDescriptor* common = nullptr;
  // The literal's locale gives way even as the first operand, so the result is en and not simply
  // the first locale given.
  ASSERT_TRUE(kr::krSqlCommonLocale(&literal, &en, common));
  EXPECT_EQ(common, &en);
  uint32_t id, flags;
  // With no other locale to give way to, the literal default is used after all. Without any locale
  // the id is 0, which leaves the comparison by codes.
  kr::krSqlCompareLocaleOf(&literal, nullptr, id, flags);
  EXPECT_EQ(id, 1049u);
  kr::krSqlCompareLocaleOf(nullptr, nullptr, id, flags);
  EXPECT_EQ(id, 0u);
}

TEST(SqlValuesTest, CommonTypes) {
  struct TCase {
    kr::TkrFieldType A, B, Common;
  };
  // The order of the arguments matters: krtWideChar with krtBlobMemo gives a wide memo, the
  // reverse gives a wide string. Two equal types need not return themselves either: two krtInt32
  // widen to krtInt64 and two krtChar become krtNullString.
  const TCase cases[] = {
      {kr::krtInt32, kr::krtInt32, kr::krtInt64},
      {kr::krtDouble, kr::krtCurrency, kr::krtExtended},
      {kr::krtInt32, kr::krtBCD, kr::krtBCD},
      {kr::krtDouble, kr::krtDouble, kr::krtDouble},
      {kr::krtWideChar, kr::krtBlobMemo, kr::krtBlobWideMemo},
      {kr::krtBlobMemo, kr::krtWideChar, kr::krtWideString},
      {kr::krtChar, kr::krtChar, kr::krtNullString},
      {kr::krtShortString, kr::krtNullString, kr::krtNullString},
      {kr::krtNullString, kr::krtInt32, kr::krtNullString},  // no rule: the first
      {kr::krtDate, kr::krtInt32, kr::krtDate},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(kr::krSqlCommonType(c.A, c.B), c.Common)
        << kr::krSqlFieldTypeName(c.A) << " " << kr::krSqlFieldTypeName(c.B);
}

// This ordering returns a negative, zero or positive number and gives Null a place, before the
// number and the empty text tried here. That differs from the relational test, where a Null
// satisfies no operator, and from krSqlCompareVariantsGeneric, which reports Null against a value
// as incomparable.
TEST(SqlValuesTest, GeneralOrderingAcrossKinds) {
  const Variant null = rtl::Null();
  EXPECT_EQ(kr::krSqlVariantOrder(null, null), 0);
  EXPECT_LT(kr::krSqlVariantOrder(null, Variant(-5)), 0);
  EXPECT_GT(kr::krSqlVariantOrder(Variant(u""), null), 0);
  EXPECT_LT(kr::krSqlVariantOrder(Variant("B"), Variant(u"a")), 0);  // bytes, case matters
  EXPECT_LT(kr::krSqlVariantOrder(Variant(false), Variant(true)), 0);
  EXPECT_EQ(kr::krSqlVariantOrder(Variant(u"10"), Variant(10)), 0);  // text read as a number
  EXPECT_LT(kr::krSqlVariantOrder(Variant(true), Variant(0)), 0);    // true counts as -1
  EXPECT_EQ(kr::krSqlVariantOrder(Variant(), Variant(0)), 0);        // Empty is 0 ...
  EXPECT_EQ(kr::krSqlVariantOrder(Variant(), Variant(u"")), 0);      // ... or the empty text
  // A currency is scaled by 10000, so 25000 stands for 2.5.
  EXPECT_EQ(kr::krSqlVariantOrder(Variant(2.5), Variant(rtl::Currency::FromScaled(25000))), 0);
  // A text meets a number only by being read as one, so a text that is no number raises instead of
  // getting an arbitrary place.
  EXPECT_THROW(kr::krSqlVariantOrder(Variant(u"x"), Variant(1)), rtl::Exception);
  EXPECT_EQ(kr::krSqlCompareVariantsGeneric(null, Variant(1)), kr::krSqlIncomparable);
}

TEST(SqlValuesTest, EqualValuesHashAlike) {
  // Short signed integers are extended with their sign to 32 bits, so -1 fills all of them
  // whatever its width.
  EXPECT_EQ(kr::krSqlVariantHash(Variant(int16_t{-1}), nullptr, nullptr, 0), 0xFFFFFFFFu);
  EXPECT_EQ(kr::krSqlVariantHash(Variant(int8_t{-2}), nullptr, nullptr, 0), 0xFFFFFFFEu);
  // Both 32-bit halves of this value are 1, and folding them with exclusive or gives 0. Null
  // hashes to 0 as well, so equal hashes never prove equal values; a lookup still has to compare
  // them.
  EXPECT_EQ(kr::krSqlVariantHash(Variant(int64_t{0x100000001}), nullptr, nullptr, 0), 0u);
  EXPECT_EQ(kr::krSqlVariantHash(rtl::Null(), nullptr, nullptr, 0), 0u);
  // A zero with its sign equals the one without.
  EXPECT_EQ(kr::krSqlVariantHash(Variant(-0.0), nullptr, nullptr, 0),
            kr::krSqlVariantHash(Variant(0.0), nullptr, nullptr, 0));
  EXPECT_EQ(kr::krSqlVariantHash(Variant(-0.0f), nullptr, nullptr, 0),
            kr::krSqlVariantHash(Variant(0.0f), nullptr, nullptr, 0));

  // A text hashes by its sort key, with or without a scratch buffer, in either text kind.
  char16_t buffer[64];
  uint32_t wide = kr::krSqlVariantHash(Variant(u"Hello"), nullptr, nullptr, 0);
  EXPECT_EQ(kr::krSqlVariantHash(Variant(u"Hello"), nullptr, buffer, 64), wide);
  // The scratch buffer is an optimization only: a buffer of 2 characters cannot hold the key, and
  // the hash must still come out the same.
  EXPECT_EQ(kr::krSqlVariantHash(Variant(u"Hello"), nullptr, buffer, 2), wide);  // too small
  EXPECT_EQ(kr::krSqlVariantHash(Variant("Hello"), nullptr, nullptr, 0), wide);
  EXPECT_NE(kr::krSqlVariantHash(Variant(u"Hellp"), nullptr, nullptr, 0), wide);

  const uint8_t bytes[] = {1, 2, 0, 9};
  // Each step shifts the hash left by one and mixes in the next byte: 1, then (1 << 1) ^ 2 = 0.
  // Going on past the zero byte in the same way would end at 9, so the expected 0 shows that a
  // zero byte ends the input.
  EXPECT_EQ(kr::krSqlHashBytes(bytes, 4), (1u << 1) ^ 2u);
}

// The hash of a set of distinct values (COUNT(DISTINCT), SELECT DISTINCT): equal values share
// it as above, and codes that differ in a few digits do not, so that a set of a million of them
// never walks long chains of equal hashes.
TEST(SqlValuesTest, SetHashSeparatesCodes) {
  char16_t buffer[64];
  const struct {
    Variant A, B;
  } equal[] = {
      {Variant(u"tag-123456"), Variant("tag-123456")},
      {Variant(-0.0), Variant(0.0)},
      {Variant(int16_t{7}), Variant(int32_t{7})},
      {rtl::Null(), rtl::Null()},
  };
  // One side gets the scratch buffer and the other none, so each pair also shows that the buffer
  // does not influence the hash.
  for (const auto& c : equal)
    EXPECT_EQ(kr::krSqlVariantSetHash(c.A, nullptr, buffer, 64),
              kr::krSqlVariantSetHash(c.B, nullptr, nullptr, 0))
        << rtl::VarToStr(c.A);

  // The texts of a code column: every one its own hash.
  std::unordered_set<uint64_t> hashes;
  // The set keeps each hash once, so its size equals the number of texts only if no two collide.
  // Even a well-spread 32-bit hash would be expected to collide about once among 100000 texts
  // (100000 * 100000 / 2 / 2^32 is about 1.2), so this asks for more bits than that.
  for (int i = 0; i < 100000; ++i)
    hashes.insert(kr::krSqlVariantSetHash(Variant(u"tag-" + rtl::AnsiToWide(std::to_string(i))),
                                          nullptr, buffer, 64));
  EXPECT_EQ(hashes.size(), 100000u);
}

TEST(SqlValuesTest, AddingTimeCarriesIntoDays) {
  const double midnight = rtl::EncodeDate(2024, 3, 1);
  struct TCase {
    double From;
    int64_t H, M, S;
    double To;
  };
  // Hours, minutes and seconds may be negative or exceed their usual range. For example, -3000
  // minutes are -50 hours, which is three days back and 22 hours forward. The third case shows
  // that the milliseconds of the start survive.
  const TCase cases[] = {
      {midnight, 0, 0, -1, midnight - 1 + rtl::EncodeTime(23, 59, 59, 0)},
      {midnight, 25, 0, 0, midnight + 1 + rtl::EncodeTime(1, 0, 0, 0)},
      {midnight + rtl::EncodeTime(10, 30, 0, 250), 0, 0, 7200,
       midnight + rtl::EncodeTime(12, 30, 0, 250)},
      {midnight, 0, -3000, 0, midnight - 3 + rtl::EncodeTime(22, 0, 0, 0)},
  };
  // The tolerance of 1e-9 days is under a tenth of a millisecond, so a lost millisecond would
  // still fail.
  for (const TCase& c : cases)
    EXPECT_NEAR(kr::krSqlAddTimeToDateTime(c.From, c.H, c.M, c.S), c.To, 1e-9)
        << c.H << ":" << c.M << ":" << c.S;
}

}  // namespace

namespace {

TEST(SqlValuesTest, BytesAndTextsOutsideTheCodePageKeepTheirIdentity) {
  // Byte arrays compare by their bytes: a collation would find these two equal.
  const uint8_t a[] = {'a', 0x00, 'b'}, b[] = {'a', 0x01, 'b'};
  Variant va = rtl::VarByteArrayCreate(a, 1), vb = rtl::VarByteArrayCreate(b, 1);
  // The arrays share their first byte and part at the second, 0x00 against 0x01, so the zero byte
  // must count as data and not as an end.
  EXPECT_TRUE(Cmp(kr::krSqlOpLess, va, vb));
  EXPECT_TRUE(Cmp(kr::krSqlOpNotEqual, va, vb));
  EXPECT_TRUE(Cmp(kr::krSqlOpEqual, va, rtl::VarByteArrayCreate(a, 1)));

  // Two texts the ANSI code page cannot hold stay distinct in the general ordering; texts it
  // holds keep its byte order (0xE9 after 'z').
  EXPECT_NE(kr::krSqlVariantOrder(Variant(u"\u4e00"), Variant(u"\u4e01")), 0);
  EXPECT_LT(kr::krSqlVariantOrder(Variant(u"\u4e00"), Variant(u"\u4e01")), 0);
  EXPECT_GT(kr::krSqlVariantOrder(Variant(u"\u00e9"), Variant("z")), 0);
  EXPECT_EQ(kr::krSqlVariantOrder(Variant(u"\u00e9t\u00e9"), Variant("\xe9t\xe9")), 0);
}

// Values that the general equality finds equal hash alike, over generated values of one kind
// and texts of both kinds.
TEST(SqlValuesTest, GeneratedEqualValuesHashAlike) {
  // A fixed seed gives the same values on every run, so a failure can be repeated.
  uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator are poor: the multiplier and the increment are both odd, so
    // the lowest bit just alternates. The shift keeps the upper 31 bits, which makes the small
    // remainders taken below usable.
    return seed >> 33;
  };
  // Nine characters: both cases of a letter, a blank, accented letters and two outside Latin-1.
  // The remainder 9 used below must follow if this list changes.
  const char16_t alphabet[] = u"aAbZ \u00e9\u00c9\u4e00\u0141";
  int equalPairs = 0;
  // The ranges are kept tiny so that equal pairs turn up often: about one in seven, one in five
  // and one in three for the first three kinds.
  for (int i = 0; i < 20000; ++i) {
    Variant l, r;
    switch (i % 4) {
      case 0:
        l = Variant(static_cast<int32_t>(next() % 7) - 3);
        r = Variant(static_cast<int32_t>(next() % 7) - 3);
        break;
      case 1:
        l = Variant(static_cast<int64_t>(next() % 5) - 2);
        r = Variant(static_cast<int64_t>(next() % 5) - 2);
        break;
      case 2:
        // Quarters of a day are exact in a double, so equal pairs here are identical and never
        // rest on the date-time tolerance, within which two different values could hash
        // differently.
        l = Variant::FromDateTime(45000 + static_cast<double>(next() % 3) / 4);
        r = Variant::FromDateTime(45000 + static_cast<double>(next() % 3) / 4);
        break;
      default: {
        std::u16string s, t;
        for (uint64_t n = next() % 3; n > 0; --n) s += alphabet[next() % 9];
        for (uint64_t n = next() % 3; n > 0; --n) t += alphabet[next() % 9];
        l = Variant(s);
        // The same text as 8-bit when the code page holds it.
        std::string narrow = rtl::WideToAnsi(t);
        // Converting back shows whether the narrowing lost anything. A changed letter would make r
        // another text than t, so such a text stays wide.
        r = next() % 2 && rtl::AnsiToWide(narrow) == t ? Variant(narrow) : Variant(t);
      }
    }
    // Unequal values may share a hash or not, so only equal pairs say anything.
    if (!kr::krSqlVariantsEqual(l, r)) continue;
    ++equalPairs;
    ASSERT_EQ(kr::krSqlVariantHash(l, nullptr, nullptr, 0),
              kr::krSqlVariantHash(r, nullptr, nullptr, 0))
        << rtl::VarToStr(l) << " / " << rtl::VarToStr(r);
  }
  // Guards against a loop that skips everything. The three numeric kinds alone should give about
  // 3400 equal pairs (5000/7 + 5000/5 + 5000/3).
  EXPECT_GT(equalPairs, 2000);
}

// A number read from a stored field compares with a literal's value exactly as the variant
// read from the field does: every integer and float type, values at the edges of their
// ranges, unsigned values beyond the signed 32-bit range, doubles within the tolerance, NaN
// and the infinities, against integer and double literals, for every operator.
TEST(SqlValuesTest, StoredNumbersCompareAsTheirVariants) {
  // Every value is held as a double, whatever the field type, and is cast to the type's own form
  // when the field bytes are built.
  struct TStored {
    kr::TkrFieldType type;
    std::vector<double> values;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const TStored stored[] = {
      {kr::krtByte, {0, 1, 7, 255}},
      {kr::krtInt8, {-128, -1, 0, 7, 127}},
      {kr::krtWord16, {0, 7, 65535}},
      {kr::krtInt16, {-32768, -3, 0, 7, 32767}},
      {kr::krtInt32, {-2147483648.0, -3, 0, 7, 2147483647.0}},
      {kr::krtWord32, {0, 7, 2147483647.0, 2147483648.0, 4294967295.0}},
      {kr::krtAutoInc, {1, 7, 3000000000.0}},
      {kr::krtInt64, {-9007199254740993.0, -3, 0, 7, 9007199254740993.0, 3000000000.0}},
      {kr::krtSingle, {-2.5, 0, 0.1f, 7, 1e30f}},
      {kr::krtDouble, {-2.5, 0, 0.1 + 0.2, 0.3, 7, 7 + 5e-11, 3000000000.0, nan, inf, -inf}},
  };
  // Many literals have an equal partner among the stored values, often of another type: 3000000000
  // meets krtAutoInc, krtInt64 and krtDouble, and 2147483648.0 meets krtWord32. NaN and infinity
  // meet themselves too.
  const Variant literals[] = {Variant(int32_t{7}),
                              Variant(int32_t{-3}),
                              Variant(int16_t{0}),
                              Variant(int64_t{3000000000}),
                              Variant(int64_t{INT64_MAX}),
                              Variant(uint8_t{255}),
                              Variant(0.3),
                              Variant(7.0),
                              Variant(2147483648.0),
                              Variant(-2.5),
                              Variant(nan),
                              Variant(inf)};
  int compared = 0;
  for (const TStored& s : stored) {
    for (double value : s.values) {
      // Eight bytes hold the widest type here; narrower ones fill the front and leave the rest
      // zero.
      uint8_t data[8] = {};
      // Each value must lie within the range of its type, because C++ leaves an out-of-range cast
      // from double to integer undefined.
      switch (s.type) {
        case kr::krtByte:
          data[0] = static_cast<uint8_t>(value);
          break;
        case kr::krtInt8: {
          const auto v = static_cast<int8_t>(value);
          std::memcpy(data, &v, sizeof v);
          break;
        }
        case kr::krtWord16: {
          const auto v = static_cast<uint16_t>(value);
          std::memcpy(data, &v, sizeof v);
          break;
        }
        case kr::krtInt16: {
          const auto v = static_cast<int16_t>(value);
          std::memcpy(data, &v, sizeof v);
          break;
        }
        case kr::krtInt32: {
          const auto v = static_cast<int32_t>(value);
          std::memcpy(data, &v, sizeof v);
          break;
        }
        case kr::krtWord32:
        case kr::krtAutoInc: {
          const auto v = static_cast<uint32_t>(value);
          std::memcpy(data, &v, sizeof v);
          break;
        }
        case kr::krtInt64: {
          const auto v = static_cast<int64_t>(value);
          std::memcpy(data, &v, sizeof v);
          break;
        }
        case kr::krtSingle: {
          const auto v = static_cast<float>(value);
          std::memcpy(data, &v, sizeof v);
          break;
        }
        // Only krtDouble gets here with the list above. A type added there needs a case of its
        // own, or its field would receive the bytes of a double.
        default:
          std::memcpy(data, &value, sizeof value);
      }
      Variant read;
      // The same bytes now take two roads: into a variant for the general comparison, and into a
      // TkrSqlNumber for the direct one.
      kr::krNativeToVariant(s.type, 0, 0, 0, data, sizeof data, read);
      kr::TkrSqlNumber left;
      ASSERT_TRUE(kr::krSqlNumberOfField(s.type, data, left)) << int(s.type);
      for (const Variant& literal : literals) {
        kr::TkrSqlNumber right;
        ASSERT_TRUE(kr::krSqlNumberOfVariant(literal, right));
        // Counting through the operators relies on their codes being consecutive.
        for (kr::TkrSqlRelOp op = kr::krSqlOpEqual; op <= kr::krSqlOpNotEqual; ++op) {
          // The variant comparison is the reference. A change to its tolerance or its handling of
          // NaN has to be made in krSqlCompareNumbers as well, or this fails.
          ASSERT_EQ(
              kr::krSqlCompareNumbers(op, left, right),
              kr::krSqlCompareVariants(op, read, literal, nullptr, nullptr, false, false, true))
              << "type " << int(s.type) << " value " << value << " op " << int(op) << " literal "
              << rtl::VarToStr(literal);
          ++compared;
        }
      }
    }
  }
  // 51 stored values against 12 literals make 612 pairs, so passing 3000 takes at least five
  // operators for each pair.
  EXPECT_GT(compared, 3000);
  // Kinds a stored number never meets this way are left to the general comparison.
  kr::TkrSqlNumber n;
  // The kind decides and not the value: 1 would fit a signed number and u"7" reads as one, yet
  // both are refused. A caller must check the result before using the number.
  EXPECT_FALSE(kr::krSqlNumberOfVariant(Variant(uint64_t{1}), n));
  EXPECT_FALSE(kr::krSqlNumberOfVariant(Variant(u"7"), n));
  EXPECT_FALSE(kr::krSqlNumberOfVariant(Variant(true), n));
  EXPECT_FALSE(kr::krSqlNumberOfVariant(rtl::Null(), n));
  EXPECT_FALSE(kr::krSqlNumberOfVariant(Variant::FromDateTime(45000), n));
  const uint8_t bytes[8] = {};
  EXPECT_FALSE(kr::krSqlNumberOfField(kr::krtDate, bytes, n));
  EXPECT_FALSE(kr::krSqlNumberOfField(kr::krtCurrency, bytes, n));
  EXPECT_FALSE(kr::krSqlNumberOfField(kr::krtNullString, bytes, n));
}

}  // namespace
