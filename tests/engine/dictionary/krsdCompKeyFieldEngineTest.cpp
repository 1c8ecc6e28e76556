/*
 * Checks the engines that turn one field value into its part of an index key and compare such
 * parts. OneField joins a fresh one-field table to a key field; a test adjusts the key field,
 * calls Make, and then feeds values through Record, Value and KeyOf. Compare runs a pair twice, on
 * the stored values and on the built keys, and both must agree, so whatever BuildKey cuts off,
 * recodes or drops must also be ignored by CompareValue. A test that changes settings after Make
 * builds a second engine.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dictionary/krsdCompKeyFieldEngine.h"
#include "platform/os/CodePages.h"
#include "platform/os/Collation.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FmtBcd.h"
#include "tests/engine/dictionary/KeyFilterTestSupport.h"

namespace {

using namespace kr;
using dicttest::FailureOf;
using keytest::Bytes;
using keytest::Table;

using Engine = rtl::Owned<TkrCompositeKeyFieldEngine>;

// One key field over one field of a fresh table.
struct OneField {
  Table table;
  int32_t field = 0;
  TkrKeyFieldDescriptor* keyField = nullptr;

  OneField(TkrFieldType type, int32_t units = 0, int32_t decimals = 0,
           TkrKeyFieldDescriptorClass cls = nullptr) {
    field = table.Add("F", type, units, decimals);
    keyField = table.NewKey()->AddKeyField(field, cls);
  }
  // Builds an engine from the key field as it stands now. Callers that change the key field
  // afterwards call this again.
  Engine Make() { return Engine(krCreateKeyFieldEngine(keyField)); }
  // A record holding the value; Value() points at the field in it.
  Bytes Record(const rtl::Variant& v) {
    Bytes r = table.NewRecord();
    table.Fields()->SetFieldValue(r.data(), field, v);
    return r;
  }
  // The pointer reaches into the caller's record, which must be a named variable that outlives it.
  const uint8_t* Value(const Bytes& record) {
    return record.data() + table.Fields()->Field(field)->fdOffset();
  }
  Bytes KeyOf(const TkrCompositeKeyFieldEngine& e, const rtl::Variant& v) {
    const Bytes r = Record(v);
    // Zero-filled, so that bytes BuildKey does not write match the zeros at the end of the
    // expected keys.
    Bytes key(static_cast<size_t>(e.KeyLengthBytes()), 0);
    e.BuildKey(Value(r), key.data());
    return key;
  }
  // CompareValue of two values, checked against CompareKey of their built keys.
  int Compare(const TkrCompositeKeyFieldEngine& e, const rtl::Variant& a, const rtl::Variant& b) {
    const Bytes ra = Record(a), rb = Record(b);
    const int byValue = e.CompareValue(Value(ra), Value(rb));
    // Both must give the same number, not just the same sign.
    EXPECT_EQ(byValue, e.CompareKey(KeyOf(e, a).data(), KeyOf(e, b).data()));
    return byValue;
  }
};

// Text as 16-bit units, low byte first, padded with zeros to the given number of units. The text
// must not be longer than that: "123" in 9 units gives 6 bytes of text and 12 zeros.
Bytes Wide(std::u16string_view s, size_t units) {
  Bytes b(2 * units, 0);
  for (size_t i = 0; i < s.size(); ++i) {
    b[2 * i] = static_cast<uint8_t>(s[i]);
    b[2 * i + 1] = static_cast<uint8_t>(s[i] >> 8);
  }
  return b;
}

// Each pair is compared as given, swapped, and under a descending key field. The last two must
// give the negated result, and an equal pair stays 0.
TEST(CompKeyFieldEngines, ValuesOrderAsTheirKeys) {
  struct Case {
    const char* name;
    TkrFieldType type;
    int32_t units, decimals;
    rtl::Variant a, b;
    int expected;
  };
  const rtl::TBcd small = rtl::StrToBcd("-12.5"), large = rtl::StrToBcd("3.25");
  // Several values would show up a wrong width or sign: 40000 is negative when read as a signed
  // 16-bit number, 4000000000 as a signed 32-bit one, and the two Int64 values have the same low
  // 32 bits. "B" before "a" is byte order, $42 against $61.
  const Case cases[] = {
      {"Boolean", krtBoolean, 0, 0, false, true, -1},
      {"Char", krtChar, 0, 0, "B", "a", -1},
      {"Byte", krtByte, 0, 0, 200, 7, 1},
      {"Int8", krtInt8, 0, 0, -5, 3, -1},
      {"Word16", krtWord16, 0, 0, 40000, 300, 1},
      {"Int16", krtInt16, 0, 0, -300, 200, -1},
      {"Word32", krtWord32, 0, 0, 4000000000u, 5u, 1},
      {"Int32", krtInt32, 0, 0, -70000, 70000, -1},
      {"Int64", krtInt64, 0, 0, int64_t{-1} << 40, int64_t{1} << 40, -1},
      {"Single", krtSingle, 0, 0, -1.5, 0.25, -1},
      {"Double", krtDouble, 0, 0, 1e300, -1e300, 1},
      {"Extended", krtExtended, 0, 0, 2.5, 2.5, 0},
      {"Currency", krtCurrency, 0, 0, -0.0001, 0.0, -1},
      {"FmtBCD", krtFmtBCD, 10, 2, rtl::VarFMTBcdCreate(small), rtl::VarFMTBcdCreate(large), -1},
      {"Date", krtDate, 0, 0, rtl::Variant::FromDateTime(rtl::EncodeDate(2020, 5, 1)),
       rtl::Variant::FromDateTime(rtl::EncodeDate(1999, 12, 31)), 1},
      {"DateTime", krtDateTime, 0, 0, rtl::Variant::FromDateTime(36526.25),
       rtl::Variant::FromDateTime(36526.5), -1},
      {"Guid", krtGuid, 0, 0, "{00000002-0000-0000-0000-000000000000}",
       "{00000001-0000-0000-0000-000000000001}", 1},
      {"ShortString", krtShortString, 10, 0, "ab", "abc", -1},
      {"NullString", krtNullString, 10, 0, "b", "abc", 1},
      {"WideString", krtWideString, 10, 0, u"same", u"same", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneField f(c.type, c.units, c.decimals);
    Engine e = f.Make();
    EXPECT_EQ(f.Compare(*e, c.a, c.b), c.expected);
    EXPECT_EQ(f.Compare(*e, c.b, c.a), -c.expected);
    f.keyField->SetAscending(false);
    Engine down = f.Make();
    EXPECT_EQ(f.Compare(*down, c.a, c.b), -c.expected);
  }
}

TEST(CompKeyFieldEngines, NullBehaviourFlags) {
  struct Case {
    TkrNullBehaviour behaviour;
    bool ascending, nullsLast, skipNull, skipNotNull;
  };
  // nbTop puts nulls first in either direction, while nbAsAscend follows the direction and puts
  // them last once the field is descending. The two filter behaviours leave nulls in front here
  // and instead mark null or non-null values to be skipped.
  const Case cases[] = {
      {nbTop, true, false, false, false},          {nbTop, false, false, false, false},
      {nbBottom, true, true, false, false},        {nbAsAscend, true, false, false, false},
      {nbAsAscend, false, true, false, false},     {nbFilterNull, true, false, true, false},
      {nbFilterNonNull, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(gkrNullBehaviourNames[c.behaviour]);
    OneField f(krtInt32);
    f.keyField->SetNullBehaviour(c.behaviour);
    f.keyField->SetAscending(c.ascending);
    Engine e = f.Make();
    EXPECT_EQ(e->NullsLast(), c.nullsLast);
    EXPECT_EQ(e->SkipWhenNull(), c.skipNull);
    EXPECT_EQ(e->SkipWhenNotNull(), c.skipNotNull);
  }
}

TEST(CompKeyFieldEngines, ShortenedTextKeys) {
  {
    OneField f(krtShortString, 30);
    f.keyField->SetCharsInKey(10);
    Engine e = f.Make();
    // Ten characters and the length byte in front make 11.
    EXPECT_EQ(e->KeyLengthBytes(), 11);
    EXPECT_EQ(e->Units(), 10);
    EXPECT_FALSE(e->KeyIsValue());
    EXPECT_EQ(f.KeyOf(*e, "abcdefghijKLM"),
              Bytes({10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}));
    EXPECT_EQ(f.KeyOf(*e, "abc"), Bytes({3, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0}));
    // These texts differ only after the tenth character, outside the key, so they tie. In the next
    // pair the tenth character itself differs.
    EXPECT_EQ(f.Compare(*e, "abcdefghij-one", "abcdefghij-two"), 0);
    EXPECT_EQ(f.Compare(*e, "abcdefghi1", "abcdefghi2"), -1);
  }
  {
    OneField f(krtNullString, 20);
    f.keyField->SetCharsInKey(4);
    Engine e = f.Make();
    EXPECT_EQ(f.KeyOf(*e, "abcdefg"), Bytes({'a', 'b', 'c', 'd', 0}));
    EXPECT_EQ(f.Compare(*e, "abcdX", "abcdY"), 0);
  }
  {
    OneField f(krtWideString, 20);
    f.keyField->SetCharsInKey(3);
    Engine e = f.Make();
    // Three units and a closing zero unit, two bytes each.
    EXPECT_EQ(e->KeyLengthBytes(), 8);
    EXPECT_EQ(f.KeyOf(*e, u"abcdef"), Wide(u"abc", 4));
    EXPECT_EQ(f.Compare(*e, u"abcX", u"abcY"), 0);
  }
  {
    // A byte length override longer than the text keeps the whole value.
    OneField f(krtShortString, 5);
    // Nine bytes leave room for eight characters, more than the field's five, so the last three
    // bytes stay zero.
    f.keyField->SetBytesInKey(9);
    Engine e = f.Make();
    EXPECT_EQ(e->KeyLengthBytes(), 9);
    EXPECT_EQ(f.KeyOf(*e, "hello"), Bytes({5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0}));
    EXPECT_EQ(f.Compare(*e, "hello", "help"), -1);
  }
}

TEST(CompKeyFieldEngines, TextOptions) {
  // Ignore case without a locale: ASCII letters only.
  for (TkrFieldType type : {krtShortString, krtNullString}) {
    OneField f(type, 10, 0, TkrTextKeyFieldDescriptor::StaticClassInfo());
    static_cast<TkrTextKeyFieldDescriptor*>(f.keyField)->SetIgnoreCase(true);
    Engine e = f.Make();
    EXPECT_EQ(e->CompareFlags(), os::NORM_IGNORECASE);
    EXPECT_EQ(f.Compare(*e, "abc", "ABC"), 0);
    EXPECT_EQ(f.Compare(*e, "abd", "ABC"), 1);
  }
  {
    OneField f(krtChar, 0, 0, TkrTextKeyFieldDescriptor::StaticClassInfo());
    static_cast<TkrTextKeyFieldDescriptor*>(f.keyField)->SetIgnoreCase(true);
    Engine e = f.Make();
    EXPECT_EQ(f.Compare(*e, "q", "Q"), 0);
  }
  // GUIDs compare by their stored bytes, or as text for a text key field.
  {
    // The first group is stored low byte first, so a begins 00 01 and b begins 01 00, and a is the
    // smaller by bytes. As text a has its 1 further left and is the greater.
    const char* a = "{00000100-0000-0000-0000-000000000000}";
    const char* b = "{00000001-0000-0000-0000-000000000000}";
    OneField bytes(krtGuid);
    EXPECT_EQ(bytes.Compare(*bytes.Make(), a, b), -1);
    OneField text(krtGuid, 0, 0, TkrTextKeyFieldDescriptor::StaticClassInfo());
    EXPECT_EQ(text.Compare(*text.Make(), a, b), 1);
  }
  // Without a locale text compares by bytes; with one by the locale's order.
  OneField binary(krtShortString, 10);
  Engine b = binary.Make();
  EXPECT_EQ(binary.Compare(*b, "a", "B"), 1);
  for (TkrFieldType type : {krtShortString, krtNullString, krtWideString}) {
    SCOPED_TRACE(krFieldTypeName(type));
    OneField f(type, 10, 0, TkrTextKeyFieldDescriptor::StaticClassInfo());
    f.keyField->AddLocaleDescriptor()->SetLocale(1033);
    Engine e = f.Make();
    EXPECT_EQ(e->Locale(), 1033u);
    const bool wide = type == krtWideString;
    auto v = [wide](const char* s) {
      return wide ? rtl::Variant(rtl::AnsiToWide(s)) : rtl::Variant(s);
    };
    EXPECT_EQ(f.Compare(*e, v("a"), v("B")), -1);
    // The locale puts small letters before capitals when nothing else differs; by bytes "ABC"
    // would come first.
    EXPECT_EQ(f.Compare(*e, v("abc"), v("ABC")), -1);
    // Set after e was made, so the check uses a new engine built with the option.
    static_cast<TkrTextKeyFieldDescriptor*>(f.keyField)->SetIgnoreCase(true);
    Engine noCase = f.Make();
    EXPECT_EQ(f.Compare(*noCase, v("abc"), v("ABC")), 0);
  }
}

TEST(CompKeyFieldEngines, NumbersOnlyKeepsDigits) {
  struct Case {
    TkrFieldType type;
    const char* value;
    Bytes key;
  };
  // A field of 8 units gives a key of 9: the short string spends the extra byte on the length, the
  // others spend the extra unit on a closing zero. Eight digits fill the key with the zero still
  // in place, and a text without digits leaves it empty.
  const Case cases[] = {
      {krtShortString, "A1-2b3", {3, '1', '2', '3', 0, 0, 0, 0, 0}},
      {krtShortString, "none", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {krtNullString, "A1-2b3", {'1', '2', '3', 0, 0, 0, 0, 0, 0}},
      {krtNullString, "12345678", {'1', '2', '3', '4', '5', '6', '7', '8', 0}},
      {krtWideString, "A1-2b3", Wide(u"123", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(krFieldTypeName(c.type)) + " " + c.value);
    OneField f(c.type, 8);
    // The lower-case spelling finds the engine too: names are matched without regard to case.
    f.keyField->SetKeyFieldEngineName("numbersonly");
    Engine e = f.Make();
    EXPECT_EQ(e->ClassName(), "TkrNumbersOnlyCKFE");
    EXPECT_FALSE(e->KeyIsValue());
    const rtl::Variant v =
        c.type == krtWideString ? rtl::Variant(rtl::AnsiToWide(c.value)) : rtl::Variant(c.value);
    EXPECT_EQ(f.KeyOf(*e, v), c.key);
  }
  OneField f(krtNullString, 12);
  f.keyField->SetKeyFieldEngineName("NumbersOnly");
  Engine e = f.Make();
  // Both reduce to 0301234.
  EXPECT_EQ(f.Compare(*e, "(030) 12-34", "03012 34"), 0);
}

TEST(CompKeyFieldEngines, PartialComparison) {
  struct Case {
    TkrFieldType type;
    rtl::Variant a, b;
    int32_t length;
    int expected;
  };
  // A positive length limits the characters or bytes compared, and the two constants take the
  // limit from one operand. With "ab" and "abc" the second is 3 long, so the missing character
  // counts and gives -1, while the first is 2 long and gives 0. Length 0 compares nothing, so the
  // operands are equal.
  const Case cases[] = {
      {krtShortString, "ab", "abc", 2, 0},
      {krtShortString, "ab", "abc", krPartialLengthOfSecond, -1},
      {krtShortString, "ab", "abc", krPartialLengthOfFirst, 0},
      {krtShortString, "abX", "abY", 0, 0},
      {krtNullString, "abcd", "abzz", 2, 0},
      {krtNullString, "abcd", "abzz", 3, -1},
      {krtWideString, u"xyz1", u"xyz2", 3, 0},
      {krtWideString, u"xyz1", u"xyz2", krPartialLengthOfSecond, -1},
      {krtByteArray, rtl::VarByteArrayCreate(Bytes{1, 2, 3, 4}),
       rtl::VarByteArrayCreate(Bytes{1, 2, 9, 9}), 2, 0},
      {krtByteArray, rtl::VarByteArrayCreate(Bytes{1, 2, 3, 4}),
       rtl::VarByteArrayCreate(Bytes{1, 2, 9, 9}), 3, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(krFieldTypeName(c.type)) + " " + std::to_string(c.length));
    for (bool ascending : {true, false}) {
      OneField f(c.type, 4);
      f.keyField->SetAscending(ascending);
      Engine e = f.Make();
      ASSERT_TRUE(e->HasPartialCompare());
      const Bytes ka = f.KeyOf(*e, c.a), kb = f.KeyOf(*e, c.b);
      const int expected = ascending ? c.expected : -c.expected;
      EXPECT_EQ(e->PartialCompareKey(ka.data(), kb.data(), c.length), expected);
      const Bytes ra = f.Record(c.a), rb = f.Record(c.b);
      EXPECT_EQ(e->PartialCompareValue(f.Value(ra), f.Value(rb), c.length), expected);
    }
  }
  // Support depends on the field type, so HasPartialCompare has to be asked first.
  OneField number(krtInt32);
  EXPECT_FALSE(number.Make()->HasPartialCompare());
}

TEST(CompKeyFieldEngines, TextRecodedIntoTheKeyCodePage) {
  if (!os::IsValidCodePage(1251) || !os::IsValidCodePage(866)) GTEST_SKIP();
  OneField f(krtShortString, 10);
  // Two locales are in play: the one on the field says how the record stores text, the one on the
  // key field how the key does.
  TkrLocaleDescriptor* storage = f.table.Fields()->Field(f.field)->AddLocaleDescriptor();
  storage->SetLocale(1049);
  storage->SetCodePageOverride(1251);
  TkrLocaleDescriptor* key = f.keyField->AddLocaleDescriptor();
  key->SetLocale(1049);
  key->SetCodePageOverride(866);
  Engine e = f.Make();
  EXPECT_EQ(e->StorageCodePage(), 1251);
  EXPECT_EQ(e->KeyCodePage(), 866);
  // The text keeps its length but not its bytes, so the bytes in the record cannot stand in for
  // the key.
  EXPECT_FALSE(e->KeyIsValue());
  // Cyrillic A, B in code page 1251 are $C0 $C1, in code page 866 $80 $81.
  const Bytes raw = f.Record(u"\u0410\u0411z");
  EXPECT_EQ(Bytes(f.Value(raw), f.Value(raw) + 4), Bytes({3, 0xC0, 0xC1, 'z'}));
  EXPECT_EQ(f.KeyOf(*e, u"\u0410\u0411z"), Bytes({3, 0x80, 0x81, 'z', 0, 0, 0, 0, 0, 0, 0}));
  rtl::Variant back;
  // Reading back must decode with the key's code page, 866, to give the original text.
  e->ToVariant(f.KeyOf(*e, u"\u0410\u0411z").data(), back);
  EXPECT_EQ(rtl::VarToWideStr(back), u"\u0410\u0411z");
}

TEST(CompKeyFieldEngines, MultiByteKeysNeverSplitACharacter) {
  if (!os::IsValidCodePage(932)) GTEST_SKIP();
  for (TkrFieldType type : {krtShortString, krtNullString}) {
    SCOPED_TRACE(krFieldTypeName(type));
    OneField f(type, 10);
    f.table.Fields()->Field(f.field)->AddLocaleDescriptor()->SetCodePageOverride(932);
    // For this code page the limit counts bytes: three of text plus the length byte or closing
    // zero make 4.
    f.keyField->SetCharsInKey(3);
    Engine e = f.Make();
    EXPECT_EQ(e->KeyLengthBytes(), 4);
    // Hiragana a, i, u take two bytes each: only one fits in three key bytes.
    const Bytes key = f.KeyOf(*e, u"\u3042\u3044\u3046");
    if (type == krtShortString)
      EXPECT_EQ(key, Bytes({2, 0x82, 0xA0, 0}));
    else
      EXPECT_EQ(key, Bytes({0x82, 0xA0, 0, 0}));
    // After a and b one byte is left, too few for the two-byte character, which is dropped whole.
    // The length byte therefore says 2.
    EXPECT_EQ(f.KeyOf(*e, u"ab\u3042"),
              type == krtShortString ? Bytes({2, 'a', 'b', 0}) : Bytes({'a', 'b', 0, 0}));
  }
}

TEST(CompKeyFieldEngines, Registry) {
  OneField f(krtInt32);
  f.keyField->SetKeyFieldEngineName("Soundex");
  // SetKeyFieldEngineName accepted the unknown name; the failure comes when the engine is made or
  // the descriptor is checked.
  const auto failure = FailureOf([&] { f.Make(); });
  EXPECT_EQ(failure.code, 15503);
  EXPECT_EQ(failure.message, "CompositeKeyFieldEngine \"Soundex\" is not registered");
  EXPECT_EQ(failure.className, "EkrCompositeKeyFieldEngineException");
  EXPECT_EQ(FailureOf([&] { krCheckKeyFieldDescriptor(f.keyField); }).code, 15503);
  EXPECT_EQ(krFindKeyFieldEngine(""), TkrCompositeKeyFieldEngine::StaticClassInfo());
  EXPECT_EQ(krFindKeyFieldEngine("NUMBERSONLY"), TkrNumbersOnlyCKFE::StaticClassInfo());

  // A derived class goes with its base.
  krRegisterKeyFieldEngine(TkrNumbersOnlyCKFE::StaticClassInfo(), "Digits");
  krUnregisterKeyFieldEngine(TkrCompositeKeyFieldEngine::StaticClassInfo());
  EXPECT_EQ(krFindKeyFieldEngine("Digits"), nullptr);
  EXPECT_EQ(krFindKeyFieldEngine("NumbersOnly"), nullptr);
  // Puts the standard engines back. The registry is shared by the tests of this program, and
  // without this call NumbersOnly would stay missing for those that run later.
  krsdCompKeyFieldEngine_Initialize();
  EXPECT_NE(krFindKeyFieldEngine("NumbersOnly"), nullptr);

  OneField blob(krtBlob);
  const auto noKey = FailureOf([&] { blob.Make(); });
  EXPECT_EQ(noKey.code, 12289);
  EXPECT_EQ(noKey.className, "EkrCompositeKeyFieldEngineException");
}

TEST(CompKeyFieldEngines, DescribesTheKeyField) {
  OneField f(krtNullString, 40);
  f.keyField->SetCharsInKey(12);
  Engine e = f.Make();
  // The engine describes the key part and not the table field: 12 units of the field's 40.
  const IkrFieldDescription& d = *e;
  EXPECT_EQ(d.FieldType(), krtNullString);
  EXPECT_EQ(d.Units(), 12);
  EXPECT_EQ(d.Decimals(), 0);
  EXPECT_EQ(d.LocaleDescriptor(), nullptr);
  rtl::Variant v;
  e->ToVariant(f.KeyOf(*e, "a long text value").data(), v);
  EXPECT_EQ(rtl::VarToStr(v), "a long text ");
}

}  // namespace
