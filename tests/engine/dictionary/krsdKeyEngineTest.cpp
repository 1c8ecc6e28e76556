/*
 * Checks composite key engines from end to end: how a record becomes a key image, how two keys or
 * records compare, and how a key's fields are read back as variants, text or a source for filters.
 * On the usual path a Table takes the field definitions and hands out a key descriptor, EngineFor
 * turns the finished descriptor into an engine, and KeyOf builds a key from the bytes that
 * Table::Record lays out. Expected images are written byte by byte, while expected orders come
 * from tables of cases or from a comparison written separately from the engine. Errors are caught
 * through FailureOf, which gives their code, message and class name. A small descriptor and a
 * small engine defined here cover the failed engine lookup and the behaviour that the base engine
 * supplies itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/dictionary/krsdKeyEngineComp.h"
#include "tests/engine/dictionary/KeyFilterTestSupport.h"

namespace {

using namespace kr;
using dicttest::FailureOf;
using keytest::Bytes;
using keytest::Cat;
using keytest::EngineFor;
using keytest::KeyOf;
using keytest::Le;
using keytest::Table;

Bytes Zeros(size_t n) {
  return Bytes(n, 0);
}

// Builds the expected image of a short string: one length byte, the characters, then zeros up to
// the declared size. Short("hello", 5) gives 6 bytes, 5 and the five letters with no padding. The
// text must not be longer than units, as the copy has no check of its own, and its length must fit
// in one byte.
Bytes Short(std::string_view s, size_t units) {
  Bytes b(units + 1, 0);
  b[0] = static_cast<uint8_t>(s.size());
  std::memcpy(b.data() + 1, s.data(), s.size());
  return b;
}

TEST(CompKeyEngines, KeyImageLayout) {
  Table t;
  const int32_t a = t.Add("A", krtInt32);
  const int32_t b = t.Add("B", krtShortString, 5);
  const int32_t c = t.Add("C", krtWideString, 3);
  const int32_t d = t.Add("D", krtBoolean);
  TkrCompKeyDescriptor* key = t.NewKey();
  key->AddKeyField(a);
  key->AddKeyField(b)->SetAscending(false);  // the direction does not change the image
  key->AddKeyField(c);
  key->AddKeyField(d);
  auto engine = EngineFor(key);
  EXPECT_EQ(engine->ClassName(), "TkrCompKeyEngine");
  // One bitmap byte covers the four fields. The short string takes a length byte and 5 characters,
  // and the wide string takes 3 two-byte units and a zero unit, so 1 + 4 + 6 + 8 + 1 is 20 bytes.
  ASSERT_EQ(engine->KeyByteCount(), 1 + 4 + 6 + 8 + 1);

  // The 0xAA fill makes any byte that KeyInit fails to write show up in the comparison.
  Bytes fresh(engine->KeyByteCount(), 0xAA);
  // A set bit in the bitmap means null, so a fresh key has every field null and all its data bytes
  // zero.
  engine->KeyInit(fresh.data());
  EXPECT_EQ(fresh, Cat({{0xFF}, Zeros(19)}));
  EXPECT_TRUE(engine->KeyHasNull(fresh.data()));

  // Bit 2 stays set for the null field C; the bits after the last field stay set too.
  const Bytes withNull = KeyOf(*engine, t.Record({0x01020304, "xy", rtl::Null(), true}));
  // Fields A, B and D have values, so bits 0, 1 and 3 are cleared: 0xFF less 0x01, 0x02 and 0x08
  // leaves 0xF4. The null wide string still takes its 8 bytes, as zeros, so the fields after it
  // keep their offsets.
  EXPECT_EQ(withNull,
            Cat({{0xF4}, {0x04, 0x03, 0x02, 0x01}, {2, 'x', 'y', 0, 0, 0}, Zeros(8), {1}}));
  EXPECT_TRUE(engine->KeyHasNull(withNull.data()));
  const Bytes full = KeyOf(*engine, t.Record({-2, "hello", u"\u00E9t\u00E9", false}));
  // With all four fields filled the low four bits are clear, which leaves 0xF0. The number -2 is
  // stored as 0xFFFFFFFE with its low byte first, and the three wide characters are followed by
  // their zero unit.
  EXPECT_EQ(
      full,
      Cat({{0xF0}, Le(0xFFFFFFFE, 4), Short("hello", 5), {0xE9, 0, 't', 0, 0xE9, 0, 0, 0}, {0}}));
  EXPECT_FALSE(engine->KeyHasNull(full.data()));
  EXPECT_EQ(engine->KeyDataOffset(), 1);
}

TEST(CompKeyEngines, NullBitmapOfNineFields) {
  Table t;
  TkrCompKeyDescriptor* key = t.NewKey();
  for (int i = 0; i < 9; ++i) key->AddKeyField(t.Add("F" + std::to_string(i), krtByte));
  auto engine = EngineFor(key);
  // Nine fields need nine bits, so the bitmap grows to two bytes and the data starts one byte
  // later than it would with eight fields.
  ASSERT_EQ(engine->KeyByteCount(), 2 + 9);
  Bytes fresh(engine->KeyByteCount());
  engine->KeyInit(fresh.data());
  EXPECT_EQ(fresh, Cat({{0xFF, 0xFF}, Zeros(9)}));
  const Bytes key8 = KeyOf(*engine, t.Record({1, 2, 3, 4, 5, 6, 7, 8, rtl::Null()}));
  // Field 8 has its bit in the lowest place of the second byte. Null leaves that byte at 0xFF, and
  // a value turns it into 0xFE.
  EXPECT_EQ(key8, Cat({{0x00, 0xFF}, {1, 2, 3, 4, 5, 6, 7, 8, 0}}));
  const Bytes all = KeyOf(*engine, t.Record({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(all, Cat({{0x00, 0xFE}, {1, 2, 3, 4, 5, 6, 7, 8, 9}}));
  // The first eight fields are equal, so the ninth decides: with the default null behaviour, null
  // comes before 9.
  EXPECT_EQ(engine->CompareKeysFull(key8.data(), all.data()), -1);
}

TEST(CompKeyEngines, NoNullKeysHaveNoBitmap) {
  Table t;
  const int32_t n = t.Add("N", krtInt16, 0, 0, true);
  const int32_t s = t.Add("S", krtShortString, 3, 0, true);
  TkrCompKeyDescriptor* key = t.NewKey(TkrNoNullCompKeyDescriptor::StaticClassInfo());
  key->AddKeyField(n);
  key->AddKeyField(s);
  auto engine = EngineFor(key);
  EXPECT_EQ(engine->ClassName(), "TkrNoNullCompKeyEngine");
  ASSERT_EQ(engine->KeyByteCount(), 2 + 4);
  Bytes fresh(engine->KeyByteCount(), 0xAA);
  engine->KeyInit(fresh.data());
  // Without a bitmap an initialised key is zeros alone, the same image as a key holding 0 and an
  // empty text. That is why KeyHasNull is false for these keys and the data offset is 0.
  EXPECT_EQ(fresh, Zeros(6));
  const Bytes k = KeyOf(*engine, t.Record({-1, "ab"}));
  EXPECT_EQ(k, Bytes({0xFF, 0xFF, 2, 'a', 'b', 0}));
  EXPECT_FALSE(engine->KeyHasNull(k.data()));
  EXPECT_EQ(engine->KeyDataOffset(), 0);
  rtl::Variant v;
  engine->KeyToVariant(k.data(), 1, v);
  EXPECT_EQ(rtl::VarToStr(v), "ab");
  // N is equal in both keys, so the second character of S decides, 'b' against 'c'. The key made
  // inside the call lives until the whole expression ends, so its pointer stays valid during the
  // comparison.
  EXPECT_EQ(engine->CompareKeysFull(k.data(), KeyOf(*engine, t.Record({-1, "ac"})).data()), -1);
}

// Keys sorted by the engine are the records in the order the key describes, and a binary
// search with the same comparison finds every key.
TEST(CompKeyEngines, SortedKeysAreSearchable) {
  Table t;
  const int32_t n = t.Add("N", krtInt32);
  const int32_t s = t.Add("S", krtShortString, 6);
  const int32_t r = t.Add("R", krtDouble);
  TkrCompKeyDescriptor* key = t.NewKey();
  TkrKeyFieldDescriptor* kn = key->AddKeyField(n);
  kn->SetAscending(false);
  // nbBottom puts nulls last whatever the direction, so N can descend and still end with its
  // nulls. On R below, nbAsAscend lets nulls follow the direction, and in an ascending field that
  // puts them first.
  kn->SetNullBehaviour(nbBottom);
  key->AddKeyField(s);
  key->AddKeyField(r)->SetNullBehaviour(nbAsAscend);
  auto engine = EngineFor(key);

  struct Row {
    std::optional<int32_t> n;
    std::string s;
    std::optional<double> r;
    Bytes record, key;
  };
  // The order the key describes: N descending with nulls last, S by bytes, shorter first,
  // R ascending with nulls first.
  auto expected = [](const Row& x, const Row& y) -> int {
    // Two empty optionals are equal, so inside this branch either exactly one side is null or both
    // hold different numbers.
    if (x.n != y.n) {
      if (!x.n || !y.n) return !x.n ? 1 : -1;
      return *x.n > *y.n ? -1 : 1;
    }
    // std::string compares its characters as unsigned bytes, so 0xE9 comes after 'b' here, and a
    // text that begins another comes before it. The engine has to agree on both points.
    if (x.s != y.s) return x.s < y.s ? -1 : 1;
    if (x.r != y.r) {
      if (!x.r || !y.r) return !x.r ? -1 : 1;
      return *x.r < *y.r ? -1 : 1;
    }
    return 0;
  };
  // The fixed seed gives the same rows on every run, so a failure can be repeated.
  std::mt19937 random(20803);
  std::vector<Row> rows;
  for (int i = 0; i < 120; ++i) {
    Row row;
    // About one row in five has a null N and the others draw from -3 to 3. So narrow a range makes
    // many rows tie on N, which leaves the decision to S and R.
    if (random() % 5) row.n = static_cast<int32_t>(random() % 7) - 3;
    const int length = static_cast<int>(random() % 4);
    for (int j = 0; j < length; ++j) row.s += static_cast<char>("aAb\xE9"[random() % 4]);
    // The values run from -0.5 to 0.5 in steps of 0.25. A double holds these exactly, so equality
    // between two rows is never a matter of rounding.
    if (random() % 4) row.r = static_cast<double>(static_cast<int>(random() % 5) - 2) / 4;
    row.record = t.Record({row.n ? rtl::Variant(*row.n) : rtl::Null(), rtl::Variant(row.s),
                           row.r ? rtl::Variant(*row.r) : rtl::Null()});
    row.key = KeyOf(*engine, row.record);
    rows.push_back(row);
  }
  // Every ordered pair is tried, each row with itself included, so equality and both directions of
  // each comparison are covered. Comparing the records directly must give the same result as
  // comparing the keys built from them.
  for (const Row& x : rows)
    for (const Row& y : rows) {
      const int e = expected(x, y);
      ASSERT_EQ(engine->CompareKeysFull(x.key.data(), y.key.data()), e);
      ASSERT_EQ(engine->CompareRecordsNoRef(x.record.data(), y.record.data()), e);
    }

  std::vector<Bytes> keys;
  for (const Row& row : rows) keys.push_back(row.key);
  // Sorting and searching must share this one comparison, since std::lower_bound relies on the
  // range being ordered by the comparison it is given.
  auto less = [&](const Bytes& x, const Bytes& y) {
    return engine->CompareKeysFull(x.data(), y.data()) < 0;
  };
  std::sort(keys.begin(), keys.end(), less);
  for (const Row& row : rows) {
    const auto at = std::lower_bound(keys.begin(), keys.end(), row.key, less);
    // This has to stop the test on failure, because the next check dereferences the iterator.
    ASSERT_NE(at, keys.end());
    EXPECT_EQ(engine->CompareKeysFull(at->data(), row.key.data()), 0);
  }
}

TEST(CompKeyEngines, NullPlacement) {
  struct Case {
    TkrNullBehaviour behaviour;
    bool ascending;
    int nullAgainstValue;
  };
  // nbTop and nbBottom give the same answer in both directions; only nbAsAscend turns round with
  // the field, from -1 ascending to 1 descending.
  const Case cases[] = {
      {nbTop, true, -1},    {nbTop, false, -1},     {nbBottom, true, 1},
      {nbBottom, false, 1}, {nbAsAscend, true, -1}, {nbAsAscend, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(gkrNullBehaviourNames[c.behaviour]) + (c.ascending ? " up" : " down"));
    Table t;
    const int32_t f = t.Add("F", krtInt32);
    TkrCompKeyDescriptor* key = t.NewKey();
    TkrKeyFieldDescriptor* k = key->AddKeyField(f);
    k->SetNullBehaviour(c.behaviour);
    k->SetAscending(c.ascending);
    auto engine = EngineFor(key);
    const Bytes null1 = KeyOf(*engine, t.Record({rtl::Null()}));
    const Bytes null2 = KeyOf(*engine, t.Record({rtl::Null()}));
    // A negative value keeps the null test honest. The data bytes of a null are zeros, and read as
    // a number 0 is above -100, so an ascending nbTop field gives -1 only if the null bit is
    // looked at before the data.
    const Bytes value = KeyOf(*engine, t.Record({-100}));
    EXPECT_EQ(engine->CompareKeysFull(null1.data(), null2.data()), 0);
    EXPECT_EQ(engine->CompareKeysFull(null1.data(), value.data()), c.nullAgainstValue);
    EXPECT_EQ(engine->CompareKeysFull(value.data(), null1.data()), -c.nullAgainstValue);
  }
}

// A key's sort prefix never orders two keys against their key order: for every pair, a lower
// prefix means a lower key. Values at the ends of each integer type, texts equal for 16 bytes
// and longer, texts that begin others, bytes above 127, nulls at both ends, both directions.
TEST(CompKeyEngines, SortPrefixesAgreeWithTheKeyOrder) {
  struct Case {
    const char* name;
    TkrFieldType type;
    int32_t units;
    std::vector<rtl::Variant> values;
  };
  // The one-byte texts 0x7F, 0x80 and 0xFF catch a prefix that treats characters as signed, which
  // would put 0x80 before 0x7F. "a" and "a" followed by 0x01 catch one that loses the end of the
  // text.
  const std::vector<rtl::Variant> texts = {"",
                                           "a",
                                           "a\x01",
                                           "ab",
                                           "b",
                                           "\x7F",
                                           "\x80",
                                           "\xFF",
                                           "\xFF\xFF",
                                           "name-0000000000001",
                                           "name-0000000000002",
                                           "name-000000000000",
                                           "name-00000000000",
                                           "name-0000000000001x",
                                           "name-00000000000012"};
  const std::vector<Case> cases = {
      {"Int8", krtInt8, 0, {-128, -1, 0, 1, 127}},
      {"Int16", krtInt16, 0, {-32768, -1, 0, 1, 32767}},
      {"Int32", krtInt32, 0, {INT32_MIN, -1, 0, 1, INT32_MAX}},
      {"Int64", krtInt64, 0, {INT64_MIN, int64_t{-1}, int64_t{0}, int64_t{1}, INT64_MAX}},
      {"Byte", krtByte, 0, {0, 1, 127, 128, 255}},
      {"Word32",
       krtWord32,
       0,
       {int64_t{0}, int64_t{1}, int64_t{0x7FFFFFFF}, int64_t{0x80000000}, int64_t{0xFFFFFFFF}}},
      {"ShortString", krtShortString, 24, texts},
      {"NullString", krtNullString, 24, texts},
  };
  for (const Case& c : cases)
    for (const bool ascending : {true, false})
      for (const TkrNullBehaviour nulls : {nbTop, nbBottom}) {
        SCOPED_TRACE(std::string(c.name) + (ascending ? " up " : " down ") +
                     std::string(gkrNullBehaviourNames[nulls]));
        Table t;
        const int32_t f = t.Add("F", c.type, c.units);
        const int32_t g = t.Add("G", krtInt32);
        TkrCompKeyDescriptor* key = t.NewKey();
        TkrKeyFieldDescriptor* k = key->AddKeyField(f);
        k->SetAscending(ascending);
        k->SetNullBehaviour(nulls);
        // The second field makes pairs of keys that agree in F and differ only in G, so two
        // different keys may well share what the prefix takes from F.
        key->AddKeyField(g);
        auto engine = EngineFor(key);
        // A cast to a reference throws if the engine is of another class, so composite needs no
        // null check.
        const auto& composite = dynamic_cast<const TkrCompKeyEngine&>(*engine);
        ASSERT_TRUE(composite.HasSortPrefix());
        std::vector<Bytes> keys;
        for (const rtl::Variant& value : c.values)
          for (const int32_t second : {-1, 1})
            keys.push_back(KeyOf(*engine, t.Record({value, second})));
        keys.push_back(KeyOf(*engine, t.Record({rtl::Null(), 0})));
        for (const Bytes& x : keys)
          for (const Bytes& y : keys) {
            // Only a strictly lower prefix says anything. Equal prefixes leave the order open, and
            // the full comparison has to settle it. As CompareKeysFull already applies the
            // direction, a descending field must give its larger values the lower prefixes.
            if (composite.SortPrefix(x.data()) < composite.SortPrefix(y.data())) {
              ASSERT_EQ(engine->CompareKeysFull(x.data(), y.data()), -1);
            }
          }
      }
  // Orders a number pair cannot follow have none.
  for (const bool ignoreCase : {false, true}) {
    Table t;
    const int32_t d = t.Add("D", krtDouble);
    const int32_t s = t.Add("S", krtShortString, 10);
    TkrCompKeyDescriptor* byDouble = t.NewKey();
    byDouble->AddKeyField(d);
    EXPECT_FALSE(dynamic_cast<const TkrCompKeyEngine&>(*EngineFor(byDouble)).HasSortPrefix());
    TkrCompKeyDescriptor* byText = t.NewKey();
    static_cast<TkrTextKeyFieldDescriptor*>(
        byText->AddKeyField(s, TkrTextKeyFieldDescriptor::StaticClassInfo()))
        ->SetIgnoreCase(ignoreCase);
    // Ignoring case breaks the link between byte order and key order: 'B' is 0x42 and 'a' is 0x61,
    // so a prefix made of the plain bytes would put "B" before "a".
    EXPECT_EQ(dynamic_cast<const TkrCompKeyEngine&>(*EngineFor(byText)).HasSortPrefix(),
              !ignoreCase);
  }
}

// A text key's sort prefix stands for the text alone: bytes past it (a key built over a
// buffer not initialised may hold any) change nothing, whether the key holds 16 bytes from
// the text's start or fewer, and for texts ending before, at and after 8 and 16 bytes.
TEST(CompKeyEngines, SortPrefixesIgnoreBytesPastTheText) {
  for (const TkrFieldType type : {krtShortString, krtNullString})
    for (const int32_t units : {10, 24}) {
      SCOPED_TRACE(std::to_string(type) + " " + std::to_string(units));
      Table t;
      const int32_t f = t.Add("F", type, units);
      TkrCompKeyDescriptor* key = t.NewKey();
      key->AddKeyField(f);
      auto engine = EngineFor(key);
      const auto& composite = dynamic_cast<const TkrCompKeyEngine&>(*engine);
      for (const char* text : {"a", "abcdefg", "abcdefgh", "abcdefghi", "0123456789abcde",
                               "0123456789abcdef", "0123456789abcdefg", "name-000000000001"}) {
        SCOPED_TRACE(text);
        // The text is cut to the declared size. With 10 units "0123456789abcdef" becomes
        // "0123456789" and fills the field, while 24 units hold each of these texts whole.
        const std::string value = std::string(text).substr(0, static_cast<size_t>(units));
        const Bytes clean = KeyOf(*engine, t.Record({rtl::Variant(value)}));
        // The zeros after the text but the first (a NullString's end) made other bytes.
        Bytes dirty = clean;
        // Finds the end of the text by skipping trailing zeros, which works because none of the
        // texts contains a zero byte. For "a" in a 10-unit short string the key has 12 bytes:
        // bitmap, length, 'a' and nine zeros. The scan stops at 3, byte 3 stays zero, and bytes 4
        // to 11 become 0xEE. When the text reaches the end of the key, nothing is changed.
        size_t end = dirty.size();
        while (end > 0 && dirty[end - 1] == 0) --end;
        for (size_t i = end + 1; i < dirty.size(); ++i) dirty[i] = 0xEE;
        EXPECT_TRUE(composite.SortPrefix(dirty.data()) == composite.SortPrefix(clean.data()));
      }
    }
}

TEST(CompKeyEngines, RecordsWithoutKeys) {
  Table t;
  const int32_t n = t.Add("N", krtInt32);
  const int32_t m = t.Add("M", krtInt32);
  TkrCompKeyDescriptor* key = t.NewKey();
  // The two fields filter in opposite ways: a null N keeps a record out of the index, and so does
  // an M that is not null. A record gets a key without force only if both fields and the filter on
  // N accept it.
  key->AddKeyField(n)->SetNullBehaviour(nbFilterNull);
  key->AddKeyField(m)->SetNullBehaviour(nbFilterNonNull);
  // Only records with N > 5 belong to the index.
  key->SetFilter(rtl::Create<TkrSimpleExpressionFilterDescriptor>(
      keytest::FieldOpConst(krExprOpGreater, 1, krExprTypeInt32, Le(5, 4))));
  auto engine = EngineFor(key);
  ASSERT_NE(engine->Filter(), nullptr);
  EXPECT_TRUE(engine->Filter()->GetActive());

  Bytes k(engine->KeyByteCount());
  // BuildKey returns 0 when it built a key, 1 when the record has none, and a larger code for an
  // error such as the null record below. With force set, neither the filter nor the null rules
  // turn a record away.
  auto build = [&](const Bytes& record, bool force) {
    return engine->BuildKey(record.data(), k.data(), 0, force);
  };
  EXPECT_EQ(engine->BuildKey(nullptr, k.data(), 0, true), 9986);
  EXPECT_EQ(build(t.Record({7, rtl::Null()}), false), 0);
  EXPECT_EQ(build(t.Record({3, rtl::Null()}), false), 1);  // the key filter rejects it
  EXPECT_EQ(build(t.Record({3, rtl::Null()}), true), 0);
  EXPECT_EQ(build(t.Record({7, 1}), false), 1);  // M not null
  EXPECT_EQ(build(t.Record({rtl::Null(), rtl::Null()}), false), 1);
  EXPECT_EQ(build(t.Record({rtl::Null(), rtl::Null()}), true), 0);
  // The buffer k is shared by all the builds above, so the zeros also show that nothing of an
  // earlier key, such as the 3 in N, is left behind in a null field.
  EXPECT_EQ(k, Cat({{0xFF}, Zeros(8)}));
}

TEST(CompKeyEngines, PartialKeys) {
  Table t;
  const int32_t n = t.Add("N", krtInt32);
  const int32_t s = t.Add("S", krtShortString, 8);
  TkrCompKeyDescriptor* key = t.NewKey();
  key->AddKeyField(n);
  key->AddKeyField(s);
  auto engine = EngineFor(key);
  const Bytes a = KeyOf(*engine, t.Record({1, "abcX"}));
  const Bytes b = KeyOf(*engine, t.Record({1, "abcY"}));
  const Bytes c = KeyOf(*engine, t.Record({2, "abcX"}));
  struct Case {
    const Bytes *x, *y;
    int32_t fieldCount, partialLength;
    int expected;
  };
  // A field count of 0 with no partial length means the whole key. With a partial length it means
  // the first field alone, and a count above the number of fields is cut down to that number. The
  // partial length applies to the last field compared.
  const Case cases[] = {
      {&a, &b, 0, 0, -1},  // every field
      {&a, &b, 1, 0, 0},   // N only
      {&a, &b, 2, 3, 0},   // N whole, then three characters of S
      {&a, &b, 2, 4, -1},  // four characters
      {&a, &b, 9, 3, 0},   // more fields than the key: all but the last whole
      {&a, &c, 0, 3, -1},  // the first field only, compared whole (it has no partial form)
      {&a, &b, 0, 3, 0},  {&a, &b, 1, 3, 0},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::to_string(cs.fieldCount) + "/" + std::to_string(cs.partialLength));
    EXPECT_EQ(engine->CompareKeys(cs.x->data(), cs.y->data(), cs.fieldCount, cs.partialLength),
              cs.expected);
  }
  // The last two arguments are the field count and the partial length, with the same meaning as in
  // CompareKeys: N whole and "abc" of S, which are equal here.
  EXPECT_EQ(engine->CompareRecords(t.Record({1, "abcX"}).data(), t.Record({1, "abcY"}).data(), 0, 0,
                                   2, 3),
            0);

  // The partial field is the first one when FieldCount is 0.
  Table u;
  TkrCompKeyDescriptor* textFirst = u.NewKey();
  textFirst->AddKeyField(u.Add("S", krtShortString, 8));
  textFirst->AddKeyField(u.Add("N", krtInt32));
  auto e2 = EngineFor(textFirst);
  // N is 1 in x and 0 in y, so comparing it would give 1. The result 0 for three characters
  // therefore shows that the second field is left out. With four characters 'd' against 'x' gives
  // -1.
  const Bytes x = KeyOf(*e2, u.Record({"abcdef", 1})), y = KeyOf(*e2, u.Record({"abcxyz", 0}));
  EXPECT_EQ(e2->CompareKeys(x.data(), y.data(), 0, 3), 0);
  EXPECT_EQ(e2->CompareKeys(x.data(), y.data(), 0, 4), -1);
}

TEST(CompKeyEngines, KeysAsVariantsAndText) {
  Table t;
  const int32_t s = t.Add("S", krtShortString, 10);
  const int32_t n = t.Add("N", krtInt32);
  TkrCompKeyDescriptor* one = t.NewKey();
  one->AddKeyField(s);
  TkrCompKeyDescriptor* two = t.NewKey();
  two->AddKeyField(n);
  two->AddKeyField(s);
  auto e1 = EngineFor(one);
  auto e2 = EngineFor(two);

  const Bytes quote = KeyOf(*e1, t.Record({"it's"}));
  rtl::Variant v;
  // Index -1 asks for the whole key. A key of one field comes back as a plain value, and a key of
  // several fields as an array with one element for each field, counted from 0.
  e1->KeyToVariant(quote.data(), -1, v);
  EXPECT_FALSE(rtl::VarIsArray(v));
  EXPECT_EQ(rtl::VarToStr(v), "it's");
  std::string text;
  e1->KeyToText(quote.data(), text);
  // Text values are put in single quotes, and a quote inside the text is doubled.
  EXPECT_EQ(text, "'it''s'");
  e1->GetFieldValue(quote.data(), 0, v);
  EXPECT_EQ(v.VarType(), rtl::varOleStr);

  const Bytes withNull = KeyOf(*e2, t.Record({rtl::Null(), rtl::Null()}));
  // The record lists S before N, but this key was defined as N, then S. Its array and its text
  // follow the order of the key.
  const Bytes values = KeyOf(*e2, t.Record({"x", 42}));
  e2->KeyToText(withNull.data(), text);
  EXPECT_EQ(text, "NULL, NULL");
  e2->KeyToText(values.data(), text);
  EXPECT_EQ(text, "42, 'x'");
  e2->KeyToVariant(values.data(), -1, v);
  ASSERT_TRUE(rtl::VarIsArray(v));
  EXPECT_EQ(rtl::VarArrayHighBound(v, 1), 1);
  EXPECT_EQ(rtl::VarArrayGet(v, 0).AsInteger(), 42);
  e2->KeyToVariant(withNull.data(), 1, v);
  EXPECT_TRUE(v.IsNull());
  const auto failure = FailureOf([&] { e2->KeyToVariant(values.data(), 2, v); });
  EXPECT_EQ(failure.code, 9999);
  EXPECT_EQ(failure.className, "EkrCompKeyEngineException");
}

TEST(CompKeyEngines, KeyFieldsAsFieldsSource) {
  Table t;
  const int32_t s = t.Add("S", krtShortString, 10);
  const int32_t n = t.Add("N", krtInt32);
  TkrCompKeyDescriptor* key = t.NewKey();
  key->AddKeyField(s);
  key->AddKeyField(n);
  // A field with its own engine is named after the field and the engine, S_NumbersOnly here, so it
  // does not clash with the plain S. Names are matched without regard to case.
  key->AddKeyField(s)->SetKeyFieldEngineName("NumbersOnly");
  key->AddKeyField(n)->SetAscending(false);  // a second "N": the first one keeps the name
  auto engine = EngineFor(key);
  const IkrFieldsSource& source = *engine;
  EXPECT_EQ(source.FieldCount(), 4);
  EXPECT_EQ(source.FieldIndexByName("s"), 0);
  EXPECT_EQ(source.FieldIndexByName("n"), 1);
  EXPECT_EQ(source.FieldIndexByName("S_NumbersOnly"), 2);
  EXPECT_EQ(source.FieldIndexByName("X"), -1);
  EXPECT_FALSE(source.IsCursorSource());
  EXPECT_EQ(source.SourceCursor(), nullptr);

  const Bytes k = KeyOf(*engine, t.Record({"a1b2", rtl::Null()}));
  uint16_t type = 0, units = 0;
  bool isNull = false;
  const void* data = nullptr;
  ASSERT_TRUE(source.GetFieldInfo(0, {}, k.data(), type, units, isNull, data));
  EXPECT_EQ(type, krtShortString);
  EXPECT_EQ(units, 4);  // the stored length
  EXPECT_FALSE(isNull);
  EXPECT_EQ(std::string(static_cast<const char*>(data), 4), "a1b2");
  // With index -1 the field is found by its name. A name that is given also counts when the index
  // is valid, so index 0 with "Missing" fails further down.
  ASSERT_TRUE(source.GetFieldInfo(-1, "S_NumbersOnly", k.data(), type, units, isNull, data));
  // The engine of this field keeps only the digits, so "a1b2" is stored as "12" and units is 2.
  // The length has to be passed along because it is reported separately from the data pointer.
  EXPECT_EQ(std::string(static_cast<const char*>(data), units), "12");
  ASSERT_TRUE(source.GetFieldInfo(1, {}, k.data(), type, units, isNull, data));
  EXPECT_EQ(type, krtInt32);
  EXPECT_TRUE(isNull);
  // A null field is still found and still reports its type; only its data pointer is null. A false
  // result is kept for a field that does not exist.
  EXPECT_EQ(data, nullptr);
  EXPECT_FALSE(source.GetFieldInfo(4, {}, k.data(), type, units, isNull, data));
  EXPECT_FALSE(source.GetFieldInfo(0, "Missing", k.data(), type, units, isNull, data));
  EXPECT_EQ(source.GetFieldDescription(1)->FieldType(), krtInt32);
  EXPECT_EQ(source.GetFieldDescription(4), nullptr);

  // A filter evaluated over keys reads the key's fields.
  const auto descriptor = rtl::MakeOwned<TkrSimpleExpressionFilterDescriptor>(
      keytest::FieldOpConst(krExprOpEqual, 3, krExprTypeString, Bytes{'1', '2', 0}));
  // The filter is given plain pointers to the descriptor and the key engine. It is declared after
  // both, so it is destroyed before them.
  auto filter = rtl::MakeOwned<TkrSimpleExpressionFilterEngine>(descriptor.get(), engine.get());
  filter->SetActive(true);
  EXPECT_TRUE(filter->MatchRecord(k.data()));
  EXPECT_FALSE(filter->MatchRecord(KeyOf(*engine, t.Record({"a1b3", 1})).data()));
}

// A key descriptor that no key engine serves.
class TkrProbeKeyDescriptor : public TkrCompKeyDescriptor {
  KR_REGISTERABLE_CLASS(TkrProbeKeyDescriptor, TkrCompKeyDescriptor)
 public:
  using TkrCompKeyDescriptor::TkrCompKeyDescriptor;
};

TEST(CompKeyEngines, FindingTheEngine) {
  Table t;
  const int32_t n = t.Add("N", krtInt32);
  TkrCompKeyDescriptor* key = t.NewKey();
  key->AddKeyField(n);
  // This call stands outside FailureOf, so an exception from it would fail the test: the
  // descriptor must be valid before the unknown field engine is set.
  TkrBaseKeyEngine::ValidateDescriptorFor(key);
  key->GetKeyField(0)->SetKeyFieldEngineName("Nope");
  EXPECT_EQ(FailureOf([&] { TkrBaseKeyEngine::ValidateDescriptorFor(key); }).code, 15503);
  // The key descriptor of the table's first index is not a composite one, so the composite engine
  // must refuse it, and with a different code than an engine that cannot be found.
  const TkrBaseKeyDescriptor* refKey =
      t.Dictionary().IndicesDescriptor()->Index(0)->KeyDescriptor();
  EXPECT_EQ(FailureOf([&] { TkrCompKeyEngine::ValidateDescriptor(refKey); }).code, 10004);

  TkrCompKeyDescriptor* probe = t.NewKey(TkrProbeKeyDescriptor::StaticClassInfo());
  probe->AddKeyField(n);
  const auto failure = FailureOf([&] { EngineFor(probe); });
  EXPECT_EQ(failure.code, 15503);
  // The engine's name is derived from the descriptor's class name, with Descriptor replaced by
  // Engine. A new descriptor class therefore needs an engine registered under the matching name.
  EXPECT_EQ(failure.message, "Unknown Key engine: \"TkrProbeKeyEngine\"");
  EXPECT_EQ(failure.className, "EkrBaseKeyEngineException");
}

// An engine whose key is the first 8 bytes of the record; a record starting with $EE has
// no key.
class TkrEightByteKeyEngine : public TkrBaseKeyEngine {
  KR_REGISTERABLE_CLASS(TkrEightByteKeyEngine, TkrBaseKeyEngine)
 public:
  using TkrBaseKeyEngine::TkrBaseKeyEngine;
  void KeyInit(void* key) const override { std::memset(key, 0, KeyByteCount()); }
  int32_t BuildKey(const void* record, void* key, int64_t, bool) const override {
    // A result other than 0 tells the caller that no key was made. When the base class builds keys
    // to compare two records, it raises this code as an exception.
    if (static_cast<const uint8_t*>(record)[0] == 0xEE) return 10004;
    std::memcpy(key, record, 8);
    return 0;
  }
  TkrCompareResult CompareKeys(const void* a, const void* b, int32_t, int32_t) const override {
    // The bytes are copied into integers because a key pointer need not be aligned for int64_t.
    // The order is that of signed numbers, and the field count and partial length have no effect.
    int64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return krCompareInt64(x, y);
  }
};

TEST(BaseKeyEngines, RecordsComparedThroughScratchKeys) {
  Table t;
  TkrBaseKeyDescriptor* refKey =
      t.Dictionary().IndicesDescriptor()->Index(0)->KeyDescriptor();  // 8 bytes
  auto engine = rtl::MakeOwned<TkrEightByteKeyEngine>(refKey);
  // The memory in use is noted before any comparison. It must be the same after the failed one
  // too, so the scratch keys have to go back to the pool even when an exception leaves the call.
  const size_t inUse = engine->MemoryPool().InUse();
  const Bytes five = Le(5, 8), nine = Le(9, 8), bad = Cat({{0xEE}, Zeros(7)});
  EXPECT_EQ(engine->CompareRecordsNoRef(five.data(), nine.data()), -1);
  EXPECT_EQ(engine->CompareRecordsFull(nine.data(), five.data(), 0, 0), 1);
  const auto failure = FailureOf([&] { engine->CompareRecordsNoRef(five.data(), bad.data()); });
  EXPECT_EQ(failure.code, 10004);
  EXPECT_EQ(failure.className, "EkrBaseKeyEngineException");
  EXPECT_EQ(engine->MemoryPool().InUse(), inUse);

  // KeyAlloc hands out a key that KeyInit has already filled, hence the zeros. KeyFree takes the
  // pointer by reference and sets it to null, so the caller is not left holding a freed key.
  void* key = engine->KeyAlloc();
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(key), static_cast<uint8_t*>(key) + 8), Zeros(8));
  engine->KeyFree(key);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(engine->MemoryPool().InUse(), inUse);

  // What the engine does not provide is a programming error; KeyToText never raises.
  EXPECT_THROW(engine->FieldCount(), rtl::EAssertionFailed);
  std::string text = "x";
  engine->KeyToText(five.data(), text);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(engine->SupportsRebuild());
  EXPECT_FALSE(engine->KeyHasNull(five.data()));
}

TEST(CompKeyEngines, StartUpRegistersTheEngines) {
  // No engine is created here, so the classes must have been registered by start-up code. The name
  // in lower case shows that the lookup ignores case.
  for (const char* name : {"TkrCompKeyEngine", "tkrnonullcompkeyengine"})
    EXPECT_NE(TkrBaseKeyEngine::StaticClassInfo()->FindEngineClass(name), nullptr) << name;
  for (const char* name : {"TkrCallbackFilterEngine", "TkrSimpleExpressionFilterEngine",
                           "TkrSqlFilterEngine", "TkrFilterEngineHub"})
    EXPECT_NE(TkrBaseFilterEngine::StaticClassInfo()->FindEngineClass(name), nullptr) << name;
  for (const char* name : {"TkrCallbackFilterDescriptor", "TkrSimpleExpressionFilterDescriptor",
                           "TkrSqlFilterDescriptor", "TkrFilterDescriptorHub"})
    EXPECT_NE(TkrBaseFilterDescriptor::StaticClassInfo()->FindDescriptorClass(name), nullptr)
        << name;
}

}  // namespace
