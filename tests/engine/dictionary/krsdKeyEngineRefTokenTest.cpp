/*
 * Exercises the engines that build and compare keys made from record references or from text
 * tokens. Each test configures a descriptor, lets EngineFor pick the matching engine, builds keys
 * into TkrScopedKey buffers and then checks bytes, order and the values read back. Key layouts
 * depend on descriptor settings, so a new engine is made after a setting changes, and keys are
 * compared by an engine of the layout they were built with. Reference keys take the reference
 * passed to BuildKey, while token keys are filled through BuildTokenKey. Misuse shows up either as
 * a returned code or as an exception, depending on the call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/dictionary/krsdFilterEngineCallback.h"
#include "engine/dictionary/krsdKeyEngineRef.h"
#include "engine/dictionary/krsdKeyEngineToken.h"
#include "platform/os/Collation.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"

namespace {

using namespace kr;
using dicttest::FailureOf;
using dicttest::NewDictionary;

using Engine = rtl::Owned<TkrBaseKeyEngine>;

// The descriptor's class decides which engine is created, and the caller owns the result. The
// tests declare the engine after its descriptor so that it is destroyed first.
Engine EngineFor(const TkrBaseKeyDescriptor* descriptor) {
  return Engine(TkrBaseKeyEngine::CreateForDescriptor(descriptor));
}

// Takes ints so that character literals and numbers can be mixed in one list; each value must fit
// in a byte.
std::vector<uint8_t> Hex(std::initializer_list<int> bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Copies the full key size, not just the used part, so comparisons also cover the zero bytes
// behind a short token.
std::vector<uint8_t> BytesOf(const TkrScopedKey& key, const TkrBaseKeyEngine& engine) {
  return std::vector<uint8_t>(key.Bytes(), key.Bytes() + engine.KeyByteCount());
}

// ---- Reference keys ---------------------------------------------------------------------

bool KeepEven(uint32_t, const void* record) {
  // Looks at the first byte of the record alone, so a record beginning with 3 is left out and one
  // beginning with 4 is kept.
  return static_cast<const uint8_t*>(record)[0] % 2 == 0;
}

TEST(RefKeyEngine, KeysAreTheReferences) {
  auto d = NewDictionary();
  TkrBaseKeyDescriptor* descriptor = d->IndicesDescriptor()->Index(0)->KeyDescriptor();
  Engine engine = EngineFor(descriptor);
  ASSERT_EQ(engine->ClassType(), TkrRefKeyEngine::StaticClassInfo());
  EXPECT_EQ(engine->KeyByteCount(), 8);
  EXPECT_TRUE(engine->SupportsRebuild());

  TkrScopedKey a(*engine), b(*engine);
  // A new scoped key starts out zeroed, which the token tests rely on for their empty keys.
  EXPECT_EQ(BytesOf(a, *engine), Hex({0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(engine->BuildKey(nullptr, a.Get(), 0x0102030405060708, false), krKeyBuilt);
  // The reference is stored with its low byte first.
  EXPECT_EQ(BytesOf(a, *engine), Hex({8, 7, 6, 5, 4, 3, 2, 1}));

  // Signed comparison, whatever the field count and partial length say.
  struct Case {
    int64_t a, b;
    int expected;
  };
  // The pair -1 and 0 would come out reversed in an unsigned comparison, and the two extremes
  // would overflow if the order were found by subtraction.
  const Case cases[] = {
      {5, 10, -1}, {-1, 0, -1}, {10, 5, 1}, {7, 7, 0}, {INT64_MIN, INT64_MAX, -1}};
  for (const Case& c : cases) {
    engine->BuildKey(nullptr, a.Get(), c.a, true);
    engine->BuildKey(nullptr, b.Get(), c.b, true);
    EXPECT_EQ(engine->CompareKeys(a.Get(), b.Get(), 3, 2), c.expected) << c.a << " " << c.b;
    EXPECT_EQ(engine->CompareKeysFull(a.Get(), b.Get()), c.expected);
    // Null records are fine here, because the order comes from the references passed beside them.
    EXPECT_EQ(engine->CompareRecords(nullptr, nullptr, c.a, c.b, 0, 0), c.expected);
    EXPECT_EQ(engine->CompareRecordsFull(nullptr, nullptr, c.a, c.b), c.expected);
    // The sort prefixes order the keys alone, equal only for equal references.
    const auto& ref = static_cast<const TkrRefKeyEngine&>(*engine);
    // The prefix type offers "less than", so the three-way result is rebuilt by asking in both
    // directions.
    const TkrKeySortPrefix pa = ref.SortPrefix(a.Get()), pb = ref.SortPrefix(b.Get());
    EXPECT_EQ(pa < pb ? -1 : pb < pa ? 1 : 0, c.expected) << c.a << " " << c.b;
  }
  // Without references there is nothing left to tell two records apart, so they count as equal.
  EXPECT_EQ(engine->CompareRecordsNoRef(nullptr, nullptr), 0);

  engine->BuildKey(nullptr, a.Get(), -42, false);
  rtl::Variant v;
  // Field -1 means the whole key and 0 its single field, which for a reference key give the same
  // value; 1 is out of range.
  engine->KeyToVariant(a.Get(), -1, v);
  EXPECT_EQ(rtl::VarToStr(v), "-42");
  engine->KeyToVariant(a.Get(), 0, v);
  EXPECT_EQ(rtl::VarToStr(v), "-42");
  const auto bad = FailureOf([&] { engine->KeyToVariant(a.Get(), 1, v); });
  EXPECT_EQ(bad.code, krErrInvalidDescriptorNumber);
  EXPECT_EQ(bad.className, "EkrRefKeyEngineException");
  std::string text;
  engine->KeyToText(a.Get(), text);
  EXPECT_EQ(text, "-42");
  EXPECT_FALSE(engine->KeyHasNull(a.Get()));
}

TEST(RefKeyEngine, FieldsSourceAndFilter) {
  auto d = NewDictionary();
  TkrBaseKeyDescriptor* descriptor = d->IndicesDescriptor()->Index(0)->KeyDescriptor();
  descriptor->SetFilter(rtl::Create<TkrCallbackFilterDescriptor>(0u, &KeepEven));
  Engine engine = EngineFor(descriptor);
  TkrScopedKey key(*engine);
  const uint8_t odd[] = {3}, even[] = {4};
  // With the last argument false the filter is applied and the odd record is left out; with true
  // the same record gets its key.
  EXPECT_EQ(engine->BuildKey(odd, key.Get(), 9, false), krKeyNotInIndex);
  EXPECT_EQ(engine->BuildKey(odd, key.Get(), 9, true), krKeyBuilt);
  EXPECT_EQ(engine->BuildKey(even, key.Get(), 9, false), krKeyBuilt);
  // The filter needs a record to look at, so a null one is an error here, although the unfiltered
  // engine above builds a key without any record.
  EXPECT_EQ(engine->BuildKey(nullptr, key.Get(), 9, false), krErrInvalidParameter);

  EXPECT_EQ(engine->FieldCount(), 1);
  EXPECT_EQ(engine->FieldIndexByName("refnr"), 0);
  EXPECT_EQ(engine->FieldIndexByName("Ref"), -1);
  uint16_t type = 0, units = 9;
  bool isNull = true;
  const void* data = nullptr;
  // A given name takes precedence over the number, so the invalid 5 does no harm. The data pointer
  // leads into the key itself, so it is good only as long as the key.
  EXPECT_TRUE(engine->GetFieldInfo(5, "REFNR", key.Get(), type, units, isNull, data));
  EXPECT_EQ(type, krtInt64);
  EXPECT_EQ(units, 0);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(data, key.Get());
  // An empty name makes the number count. Without a key the field is still found, but reported as
  // null.
  EXPECT_TRUE(engine->GetFieldInfo(0, "", nullptr, type, units, isNull, data));
  EXPECT_TRUE(isNull);
  EXPECT_FALSE(engine->GetFieldInfo(1, "", key.Get(), type, units, isNull, data));
  // A name that does not match fails even though the number 0 would be valid.
  EXPECT_FALSE(engine->GetFieldInfo(0, "ID", key.Get(), type, units, isNull, data));
  // The description comes back for number 3 as well, although the engine has one field.
  const IkrFieldDescription* description = engine->GetFieldDescription(3);
  ASSERT_NE(description, nullptr);
  EXPECT_EQ(description->FieldType(), krtInt64);
  EXPECT_EQ(description->LocaleDescriptor(), nullptr);

  // Only reference keys are served.
  auto comp = rtl::MakeOwned<TkrCompKeyDescriptor>(nullptr);
  const auto refused = FailureOf([&] { TkrRefKeyEngine::ValidateDescriptor(comp.get()); });
  EXPECT_EQ(refused.code, krErrInvalidDescriptor);
  EXPECT_EQ(refused.className, "EkrRefKeyEngineException");
}

// ---- Token keys -------------------------------------------------------------------------

TEST(TokenKeyEngines, TokensAreCutBetweenCodePoints) {
  const std::u16string plain(300, u'x');
  std::u16string pairAtEnd(300, u'x');
  // The pair sits at indexes 254 and 255, across a limit of 255. Cutting there would keep half a
  // character, so the cut moves back to 254, while a limit of 256 keeps the pair whole.
  pairAtEnd[254] = 0xD83D;  // unit 255 begins a surrogate pair
  pairAtEnd[255] = 0xDE00;
  struct Case {
    std::u16string token;
    int32_t limit, expected;
  };
  // A lone high surrogate at the end is dropped even when it fits the limit, so the fifth case
  // yields 0.
  const Case cases[] = {
      {plain, 255, 255},   {pairAtEnd, 255, 254}, {pairAtEnd, 256, 256},
      {u"abc", 255, 3},    {u"", 5, 0},           {std::u16string(1, 0xD800), 1, 0},
      {u"ab\xDC00", 3, 3},  // a lone low surrogate is kept
  };
  for (const Case& c : cases)
    EXPECT_EQ(krTokenCutLength(c.token, c.limit), c.expected) << c.limit << " " << c.token.size();

  // The engines cut the same way and store the cut length.
  auto descriptor = rtl::MakeOwned<TkrMainIndexTokenKeyDescriptor>(nullptr);
  descriptor->SetTokenSizeLimit(255);
  Engine engine = EngineFor(descriptor.get());
  TkrScopedKey key(*engine);
  static_cast<TkrMainIndexTokenKeyEngine&>(*engine).BuildTokenKey(pairAtEnd, 0, key.Get());
  // The first two bytes hold the length in units, low byte first, and must show the shortened cut
  // rather than the limit.
  EXPECT_EQ(key.Bytes()[0] | key.Bytes()[1] << 8, 254);
}

TEST(TokenKeyEngines, BitArrayKeyLayout) {
  auto descriptor = rtl::MakeOwned<TkrBitArrayTokenKeyDescriptor>(nullptr);
  descriptor->SetTokenSizeLimit(4);
  descriptor->SetIndexPerField(true);
  Engine engine = EngineFor(descriptor.get());
  ASSERT_EQ(engine->ClassType(), TkrBitArrayTokenKeyEngine::StaticClassInfo());
  const auto& bitArray = static_cast<const TkrBitArrayTokenKeyEngine&>(*engine);
  // Two bytes of segment, two of length, 4 * 2 for the token area and two for the field number
  // make 14.
  EXPECT_EQ(engine->KeyByteCount(), 14);
  TkrScopedKey key(*engine);
  bitArray.BuildTokenKey(0x1234, u"ab", -2, key.Get());
  // The area behind "ab" stays zero, and the field number -2 is stored as 0xFE 0xFF.
  EXPECT_EQ(BytesOf(key, *engine), Hex({0x34, 0x12, 2, 0, 'a', 0, 'b', 0, 0, 0, 0, 0, 0xFE, 0xFF}));

  // Reversed: single units swap places, a surrogate pair keeps its order.
  descriptor->SetIndexPerField(false);
  descriptor->SetReverse(true);
  Engine reverse = EngineFor(descriptor.get());
  TkrScopedKey reversed(*reverse);
  static_cast<const TkrBitArrayTokenKeyEngine&>(*reverse).BuildTokenKey(7, u"ab\xD83D\xDE00", 0,
                                                                        reversed.Get());
  // The pair moves to the front with its two units in order, followed by "b" and "a". The size is
  // 12 because the field number is gone.
  EXPECT_EQ(BytesOf(reversed, *reverse), Hex({7, 0, 4, 0, 0x3D, 0xD8, 0x00, 0xDE, 'b', 0, 'a', 0}));

  // Keys come from tokens only.
  EXPECT_EQ(engine->BuildKey(nullptr, key.Get(), 1, true), krErrCapabilityNotSupported);
  EXPECT_TRUE(engine->SupportsRebuild());
  // Comparing records throws, whereas BuildKey above returns the same code.
  const auto records = FailureOf([&] { engine->CompareRecordsNoRef(nullptr, nullptr); });
  EXPECT_EQ(records.code, krErrCapabilityNotSupported);
  EXPECT_EQ(records.className, "EkrBitArrayTokenKeyEngineException");
}

// Compares two bit-array keys built from (segment, token, field).
struct BitArrayKey {
  uint16_t segment;
  std::u16string token;
  int16_t field;
};

// Builds both keys with the given engine, which must be a bit-array one as the cast is unchecked.
// It also checks that a field count and partial length of 1 change nothing compared with the full
// comparison.
int CompareBitArray(const TkrBaseKeyEngine& engine, const BitArrayKey& a, const BitArrayKey& b) {
  const auto& e = static_cast<const TkrBitArrayTokenKeyEngine&>(engine);
  TkrScopedKey ka(engine), kb(engine);
  e.BuildTokenKey(a.segment, a.token, a.field, ka.Get());
  e.BuildTokenKey(b.segment, b.token, b.field, kb.Get());
  const int full = e.CompareKeysFull(ka.Get(), kb.Get());
  EXPECT_EQ(e.CompareKeys(ka.Get(), kb.Get(), 1, 1), full);
  return full;
}

TEST(TokenKeyEngines, BitArrayOrder) {
  auto descriptor = rtl::MakeOwned<TkrBitArrayTokenKeyDescriptor>(nullptr);
  descriptor->SetIndexPerField(true);
  Engine binary = EngineFor(descriptor.get());
  struct Case {
    BitArrayKey a, b;
    int expected;
  };
  // Covers the order of precedence: segment, then token, then field number. In the second case
  // segment 2 outweighs the smaller token.
  const Case cases[] = {
      {{0, u"zebra", 0}, {1, u"apple", 0}, -1},  // the segment first
      {{2, u"a", 0}, {1, u"b", 0}, 1},
      {{0, u"", 0}, {0, u"a", 0}, -1},           // an empty token before any other
      {{0, u"", 5}, {0, u"", 1}, 1},             // then the field
      {{0, u"ab", 0}, {0, u"abc", 0}, -1},       // a prefix first
      {{0, u"Apple", 0}, {0, u"apple", 0}, -1},  // binary: bytes decide
      {{0, u"same", -1}, {0, u"same", 1}, -1},   // field numbers are signed
      {{0, u"same", 3}, {0, u"same", 3}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CompareBitArray(*binary, c.a, c.b), c.expected)
        << c.a.segment << "/" << c.a.field << " " << c.b.segment << "/" << c.b.field;

  // With a locale the locale's comparison decides; its flags come from the descriptor.
  descriptor->SetLocale(1033);
  descriptor->SetCompareFlags(os::NORM_IGNORECASE);
  Engine localized = EngineFor(descriptor.get());
  EXPECT_EQ(CompareBitArray(*localized, {0, u"Apple", 0}, {0, u"apple", 0}), 0);
  // A binary comparison would give the opposite result, since the code of "B" is below that of
  // "a".
  EXPECT_EQ(CompareBitArray(*localized, {0, u"apple", 0}, {0, u"Banana", 0}), -1);
  // The tokens are equal when case is ignored, so the field numbers 2 and 1 decide.
  EXPECT_EQ(CompareBitArray(*localized, {0, u"APPLE", 2}, {0, u"apple", 1}), 1);
  descriptor->SetTokenSizeLimit(300);
  Engine longTokens = EngineFor(descriptor.get());
  // The tokens differ, apart from case, in their 200th unit alone, so a comparison that stopped
  // earlier would return 0.
  const std::u16string lower(199, u'x'), upper(199, u'X');
  EXPECT_EQ(CompareBitArray(*longTokens, {0, lower + u"b", 0}, {0, upper + u"a", 0}), 1);
}

TEST(TokenKeyEngines, BitArrayVariants) {
  auto descriptor = rtl::MakeOwned<TkrBitArrayTokenKeyDescriptor>(nullptr);
  descriptor->SetIndexPerField(true);
  Engine engine = EngineFor(descriptor.get());
  const auto& e = static_cast<const TkrBitArrayTokenKeyEngine&>(*engine);
  TkrScopedKey key(*engine);
  e.BuildTokenKey(3, u"word", -7, key.Get());
  std::string text;
  engine->KeyToText(key.Get(), text);
  EXPECT_EQ(text, "3, 'word', -7");
  rtl::Variant v;
  engine->KeyToVariant(key.Get(), 1, v);
  EXPECT_EQ(rtl::VarToStr(v), "word");
  engine->KeyToVariant(key.Get(), 2, v);
  EXPECT_EQ(rtl::VarToStr(v), "-7");
  EXPECT_EQ(FailureOf([&] { engine->KeyToVariant(key.Get(), 3, v); }).code,
            krErrInvalidDescriptorNumber);

  TkrScopedKey empty(*engine);
  // An untouched key has token length 0, which reads as NULL rather than as an empty string.
  engine->KeyToText(empty.Get(), text);
  EXPECT_EQ(text, "0, NULL, 0");

  // A stored length beyond the token area (a damaged key) reads as the whole area.
  empty.Bytes()[2] = 0xFF;
  empty.Bytes()[3] = 0xFF;
  engine->KeyToVariant(empty.Get(), 1, v);
  EXPECT_EQ(rtl::VarToWideStr(v).size(), 20u);
  EXPECT_EQ(engine->CompareKeysFull(empty.Get(), empty.Get()), 0);

  // Without ByField there are two elements.
  descriptor->SetIndexPerField(false);
  Engine two = EngineFor(descriptor.get());
  EXPECT_EQ(FailureOf([&] { two->KeyToVariant(key.Get(), 2, v); }).code,
            krErrInvalidDescriptorNumber);
}

TEST(TokenKeyEngines, MainIndexKeys) {
  auto descriptor = rtl::MakeOwned<TkrMainIndexTokenKeyDescriptor>(nullptr);
  descriptor->SetTokenSizeLimit(3);
  descriptor->SetWithLocation(true);
  Engine engine = EngineFor(descriptor.get());
  ASSERT_EQ(engine->ClassType(), TkrMainIndexTokenKeyEngine::StaticClassInfo());
  const auto& e = static_cast<const TkrMainIndexTokenKeyEngine&>(*engine);
  EXPECT_FALSE(engine->SupportsRebuild());
  // A main index key cannot be made from a record: the call reports that there is no key instead
  // of failing, even with null buffers.
  EXPECT_EQ(engine->BuildKey(nullptr, nullptr, 1, true), krKeyNotInIndex);
  EXPECT_EQ(e.LocaleDescriptor(), nullptr);

  TkrScopedKey hello(*engine), help(*engine), other(*engine);
  e.BuildTokenKey(u"hello", 0x01020304, hello.Get());
  // "hello" is cut to three units, giving 2 + 3 * 2 + 4 = 12 bytes, with the location at the end,
  // low byte first.
  EXPECT_EQ(BytesOf(hello, *engine), Hex({3, 0, 'h', 0, 'e', 0, 'l', 0, 4, 3, 2, 1}));
  e.BuildTokenKey(u"help", 9, help.Get());
  e.BuildTokenKey(u"hex", 1, other.Get());
  // Locations never decide; a partial length cuts both tokens.
  EXPECT_EQ(engine->CompareKeysFull(hello.Get(), help.Get()), 0);
  EXPECT_EQ(engine->CompareKeys(hello.Get(), other.Get(), 0, 0), -1);
  // A partial length of 2 reduces both tokens to "he"; the 0 in the check before it compares them
  // in full, where "l" sorts before "x".
  EXPECT_EQ(engine->CompareKeys(hello.Get(), other.Get(), 5, 2), 0);

  // The token alone for field -1, the location for field 1.
  rtl::Variant v;
  engine->KeyToVariant(hello.Get(), -1, v);
  EXPECT_EQ(rtl::VarToStr(v), "hel");
  engine->KeyToVariant(hello.Get(), 1, v);
  // This is 0x01020304 in decimal.
  EXPECT_EQ(rtl::VarToStr(v), "16909060");
  for (int32_t bad : {-2, 2})
    EXPECT_EQ(FailureOf([&] { engine->KeyToVariant(hello.Get(), bad, v); }).code,
              krErrInvalidDescriptorNumber);
  TkrScopedKey empty(*engine);
  // A token of length 0 gives a null variant.
  engine->KeyToVariant(empty.Get(), 0, v);
  EXPECT_TRUE(v.IsNull());

  // The fields source: Token and Location.
  EXPECT_EQ(engine->FieldCount(), 2);
  EXPECT_EQ(engine->FieldIndexByName("location"), 1);
  EXPECT_EQ(engine->GetFieldDescription(0)->FieldType(), krtWideString);
  // The description gives the declared limit of 3, while GetFieldInfo on a real key gives the
  // stored length, 2 for "hi".
  EXPECT_EQ(engine->GetFieldDescription(0)->Units(), 3);
  EXPECT_EQ(engine->GetFieldDescription(1)->FieldType(), krtAutoInc);
  EXPECT_EQ(engine->GetFieldDescription(2), nullptr);
  uint16_t type = 0, units = 0;
  bool isNull = true;
  const void* data = nullptr;
  e.BuildTokenKey(u"hi", 5, other.Get());
  ASSERT_TRUE(engine->GetFieldInfo(7, "TOKEN", other.Get(), type, units, isNull, data));
  EXPECT_EQ(type, krtWideString);
  EXPECT_EQ(units, 2);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(data, other.Bytes() + 2);
  ASSERT_TRUE(engine->GetFieldInfo(1, "", other.Get(), type, units, isNull, data));
  EXPECT_EQ(type, krtAutoInc);
  EXPECT_EQ(units, 4);
  // The location follows the whole token area, at 2 + 3 * 2 = 8, however short the token is.
  EXPECT_EQ(data, other.Bytes() + 8);
  ASSERT_TRUE(engine->GetFieldInfo(0, "", empty.Get(), type, units, isNull, data));
  EXPECT_TRUE(isNull);
  ASSERT_TRUE(engine->GetFieldInfo(0, "", nullptr, type, units, isNull, data));
  EXPECT_TRUE(isNull);
  // Without a key there is no stored length, so the declared limit is reported instead.
  EXPECT_EQ(units, 3);
  EXPECT_FALSE(engine->GetFieldInfo(0, "Other", other.Get(), type, units, isNull, data));

  // Without a location there is no Location field.
  descriptor->SetWithLocation(false);
  descriptor->SetLocale(1033);
  Engine plain = EngineFor(descriptor.get());
  // The four location bytes are gone, leaving 2 + 3 * 2.
  EXPECT_EQ(plain->KeyByteCount(), 8);
  EXPECT_EQ(plain->FieldCount(), 1);
  EXPECT_EQ(plain->FieldIndexByName("Location"), -1);
  EXPECT_FALSE(plain->GetFieldInfo(1, "", other.Get(), type, units, isNull, data));
  EXPECT_EQ(plain->GetFieldDescription(1), nullptr);
  const TkrLocaleDescriptor* locale =
      static_cast<const TkrMainIndexTokenKeyEngine&>(*plain).LocaleDescriptor();
  ASSERT_NE(locale, nullptr);
  EXPECT_EQ(locale->Locale(), 1033);
  // The token's field description hands out the engine's own locale object, not a second one.
  EXPECT_EQ(plain->GetFieldDescription(0)->LocaleDescriptor(), locale);

  // Each engine serves its own descriptor class only.
  EXPECT_EQ(FailureOf([&] { TkrMainIndexTokenKeyEngine::ValidateDescriptor(nullptr); }).code,
            krErrInvalidDescriptor);
  auto bitArray = rtl::MakeOwned<TkrBitArrayTokenKeyDescriptor>(nullptr);
  // The engine's constructor checks the descriptor itself, so creating it directly, without
  // CreateForDescriptor, does not get round the check.
  const auto wrong =
      FailureOf([&] { Engine(rtl::Create<TkrMainIndexTokenKeyEngine>(bitArray.get())); });
  EXPECT_EQ(wrong.code, krErrInvalidDescriptor);
  EXPECT_EQ(wrong.className, "EkrMainIndexTokenKeyEngineException");
}

}  // namespace
