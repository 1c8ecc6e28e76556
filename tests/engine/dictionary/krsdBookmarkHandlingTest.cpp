/*
 * Builds bookmarks byte by byte and checks how a handler sizes, verifies, compares and converts
 * them. Write lays a Mark out as bytes and puts the checksum in last, so a test can produce a
 * bookmark that is well formed but wrong in one field. A handler is made from an index number and
 * a key engine, which IndexFixture supplies for a key over one Int32. The calls return a code, 0
 * for success and 10021 for a refusal, and hand their result back through an output argument that
 * is checked separately.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/dictionary/krsdBookmarkHandling.h"
#include "engine/dictionary/krsdKeyEngineComp.h"
#include "engine/foundation/krllUtils.h"
#include "platform/rtl/DateUtils.h"
#include "tests/engine/dictionary/KeyFilterTestSupport.h"

namespace {

using namespace kr;
using keytest::Bytes;
using keytest::Cat;
using keytest::Le;
using keytest::Table;

struct Mark {
  int32_t indexID;
  uint8_t position;
  bool keyValid;
  int64_t refNr;
  Bytes key;
};

// A bookmark as an index engine writes it: the fields, then the checksum.
Bytes Write(const Mark& m) {
  // Offsets in the result: checksum 0, index 4, position 8, key-valid flag 9, two zero bytes,
  // reference 12, key length 20, key 24. The tests below that change single bytes rely on them.
  Bytes b = Cat({Le(0, 4),
                 Le(static_cast<uint32_t>(m.indexID), 4),
                 {m.position, static_cast<uint8_t>(m.keyValid ? 1 : 0), 0, 0},
                 Le(static_cast<uint64_t>(m.refNr), 8),
                 Le(m.key.size(), 4),
                 m.key});
  // The sum can be computed only once the rest is in place. It does not cover its own four bytes,
  // so the zeros standing there do not matter.
  const uint32_t sum = krBookmarkChecksum(b.data(), static_cast<int32_t>(m.key.size()));
  std::memcpy(b.data(), &sum, 4);
  return b;
}

TEST(Bookmarks, ImageOfAPositionWithoutIndex) {
  // Index -1, on key, deleted, reference $500000007, no key.
  const Bytes image = {0xB0, 0x50, 0x9F, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 1, 0,
                       7,    0,    0,    0,    5,    0,    0,    0,    0, 0, 0, 0};
  EXPECT_EQ(krBookmarkChecksum(image.data(), 0), 0x0F9F50B0u);
  const TkrBookmarkHandler* handler = gkrNoIndexBookmarkHandler();
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->GetBookmarkSize(), 24);
  EXPECT_EQ(handler->CheckBookmark(image.data(), 24), 0);
  rtl::Variant v;
  ASSERT_EQ(handler->BookmarkAsVariant(image.data(), 24, v), 0);
  EXPECT_EQ(v.VarType(), rtl::varInt64);
  // Without an index the reference itself is the value: the bytes 7 and 5 at offsets 12 and 16
  // give 5 * 2^32 + 7.
  EXPECT_EQ(v.AsInt64(), 0x500000007);
  // The same bookmark claiming index 3.
  EXPECT_EQ(handler->CheckBookmark(Write({3, 4, false, 0x500000007, {}}).data(), 24), 10021);
}

// A table with one Int32 field and the engine of a key over it. The engine is declared last, so it
// is destroyed before the table whose key descriptor it was made from.
struct IndexFixture {
  Table t;
  rtl::Owned<TkrBaseKeyEngine> engine;
  IndexFixture() {
    const int32_t n = t.Add("N", krtInt32);
    TkrCompKeyDescriptor* key = t.NewKey();
    key->AddKeyField(n);
    engine = keytest::EngineFor(key);
  }
  Bytes Key(int32_t n) { return keytest::KeyOf(*engine, t.Record({n})); }
};

// The checksum is the hash of every byte after it, whichever bookmark came before: runs of
// bookmarks that share their index, position and flags, and ones that differ only there.
TEST(Bookmarks, ChecksumFollowsEveryByteFromBookmarkToBookmark) {
  // The seventh mark repeats the first after others have come between, and the last one shortens
  // the key from five bytes to three, so nothing kept from an earlier bookmark may leak into a
  // later sum.
  const Mark marks[] = {
      {3, 4, true, 1, {1, 2, 3, 4, 5}},    {3, 4, true, 2, {1, 2, 3, 4, 6}},
      {3, 4, true, 2, {1, 2, 3, 4, 6}},    {3, 4, false, 2, {1, 2, 3, 4, 6}},
      {4, 4, false, 2, {1, 2, 3, 4, 6}},   {4, 2, false, 2, {1, 2, 3, 4, 6}},
      {3, 4, true, 1, {1, 2, 3, 4, 5}},    {-1, 4, true, 0x500000007, {}},
      {3, 4, true, 1, {0xF0, 0xF1, 0xF2}},
  };
  for (const Mark& m : marks) {
    const Bytes b = Write(m);
    uint32_t sum;
    std::memcpy(&sum, b.data(), 4);
    EXPECT_EQ(sum, krStringHash(b.data() + 4, b.size() - 4)) << m.indexID << " " << m.refNr;
    // Hashed on from any point, the hash of the bytes before gives the same.
    for (size_t split = 4; split <= b.size(); ++split)
      EXPECT_EQ(
          krStringHashOn(krStringHash(b.data() + 4, split - 4), b.data() + split, b.size() - split),
          sum);
  }
}

TEST(Bookmarks, DefectsAreRefused) {
  IndexFixture f;
  TkrBookmarkHandler handler(3, f.engine.get());
  // Five key bytes: one of null flags and four of the Int32.
  EXPECT_EQ(handler.GetBookmarkSize(), 24 + 5);
  EXPECT_EQ(handler.GetBookmarkSize(), f.t.Dictionary().GetBookmarkSize(1));
  const Bytes good = Write({3, krBookmarkPosOnKey, true, 9, f.Key(42)});
  EXPECT_EQ(handler.CheckBookmark(good.data(), 29), 0);
  // The size is an upper bound, not an exact match: 40 passes although the bookmark has 29 bytes,
  // while 28 in the cases below is too little.
  EXPECT_EQ(handler.CheckBookmark(good.data(), 40), 0);

  struct Case {
    const char* name;
    size_t byte;  // changed byte, or SIZE_MAX
    int32_t size;
  };
  const Case cases[] = {
      {"one byte short", SIZE_MAX, 28}, {"key altered", 26, 29},        {"checksum altered", 0, 29},
      {"reference altered", 12, 29},    {"key length altered", 20, 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good;
    // One flipped bit always changes the byte, so the stored sum no longer fits. The key length at
    // 20, for instance, goes from 5 to 21.
    if (c.byte != SIZE_MAX) bad[c.byte] ^= 0x10;
    EXPECT_EQ(handler.CheckBookmark(bad.data(), c.size), 10021);
  }
  EXPECT_EQ(handler.CheckBookmark(nullptr, 29), 10021);
  // Write gives this one a correct checksum, so the refusal comes from index 2 not being the
  // handler's 3.
  EXPECT_EQ(handler.CheckBookmark(Write({2, krBookmarkPosOnKey, true, 9, f.Key(42)}).data(), 29),
            10021);
  // A bookmark of the index without its key.
  EXPECT_EQ(handler.CheckBookmark(Write({3, krBookmarkPosOnKey, true, 9, {}}).data(), 29), 10021);
}

// The order is beginning, then keys, then end. Equal keys go by reference number, and with key and
// reference both equal, before comes ahead of on and on ahead of after.
TEST(Bookmarks, Ordering) {
  IndexFixture f;
  TkrBookmarkHandler handler(1, f.engine.get());
  auto mark = [&](uint8_t position, int32_t n, int64_t ref, bool valid = true) {
    return Write({1, position, valid, ref, f.Key(n)});
  };
  // Both ends have the key-valid flag off and still compare, since their position settles the
  // order without the key.
  const Bytes begin = mark(krBookmarkPosBeginning, 0, 0, false);
  const Bytes end = mark(krBookmarkPosEnd, 0, 0, false);
  const Bytes on5r1 = mark(krBookmarkPosOnKey, 5, 1);
  const Bytes on5r2 = mark(krBookmarkPosOnKey, 5, 2);
  const Bytes on7r1 = mark(krBookmarkPosOnKey, 7, 1);
  const Bytes before5r1 = mark(krBookmarkPosBeforeKey, 5, 1);
  const Bytes after5r1 = mark(krBookmarkPosAfterKey, 5, 1);
  const Bytes unknown = mark(krBookmarkPosNone, 5, 1);
  const Bytes invalidKey = mark(krBookmarkPosOnKey, 5, 1, false);
  struct Case {
    const char* name;
    const Bytes *a, *b;
    int32_t code;
    int expected;
  };
  const Case cases[] = {
      {"beginning, beginning", &begin, &begin, 0, 0},
      {"beginning, on key", &begin, &on5r1, 0, -1},
      {"beginning, end", &begin, &end, 0, -1},
      {"end, end", &end, &end, 0, 0},
      {"end, on key", &end, &on5r1, 0, 1},
      {"on key, beginning", &on5r1, &begin, 0, 1},
      {"on key, end", &on5r1, &end, 0, -1},
      {"keys decide", &on7r1, &on5r2, 0, 1},
      {"equal keys: references", &on5r1, &on5r2, 0, -1},
      {"before key, on key", &before5r1, &on5r1, 0, -1},
      {"on key, before key", &on5r1, &before5r1, 0, 1},
      {"after key, on key", &after5r1, &on5r1, 0, 1},
      {"on key, after key", &on5r1, &after5r1, 0, -1},
      {"before, before", &before5r1, &before5r1, 0, 0},
      {"on key, on key", &on5r1, &on5r1, 0, 0},
      {"no position", &unknown, &on5r1, 10021, 0},
      {"no position second", &on5r1, &unknown, 10021, 0},
      {"beginning beats no position", &begin, &unknown, 0, -1},
      {"invalid key", &on5r1, &invalidKey, 10021, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 99 is no comparison result, so finding it afterwards shows that a failed comparison left the
    // output alone.
    int8_t result = 99;
    EXPECT_EQ(handler.CompareBookmarks(c.a->data(), c.b->data(), 29, result), c.code);
    EXPECT_EQ(result, c.code == 0 ? c.expected : 99);
  }
  int8_t result = 0;
  // The flipped bit lies in the fourth byte of the key and the checksum is not renewed, so the
  // comparison has to verify its operands too.
  Bytes damaged = on5r1;
  damaged[27] ^= 1;
  EXPECT_EQ(handler.CompareBookmarks(on5r1.data(), damaged.data(), 29, result), 10021);
}

// A key holding a value that is no value of its type (a packed decimal with a digit above
// 9, a time stamp of day 0): the comparison raises the engine's 10019 and a bookmark with
// such a key is one the handler cannot use (10021).
TEST(Bookmarks, DamagedKeyValues) {
  Table t;
  const int32_t amount = t.Add("Amount", krtFmtBCD, 5, 2);
  const int32_t when = t.Add("When", krtDateTime);
  TkrCompKeyDescriptor* byAmount = t.NewKey();
  byAmount->AddKeyField(amount);
  TkrCompKeyDescriptor* byWhen = t.NewKey();
  byWhen->AddKeyField(when);
  auto amountEngine = keytest::EngineFor(byAmount);
  auto whenEngine = keytest::EngineFor(byWhen);
  const rtl::Variant noon = rtl::Variant::FromDateTime(rtl::EncodeDate(2020, 1, 2) + 0.5);
  const Bytes record = t.Record({1.5, noon});
  // Keys: one byte of null flags, then the field's image.
  const Bytes goodAmount = keytest::KeyOf(*amountEngine, record);
  Bytes badAmount = goodAmount;
  badAmount[3] = 0xAA;
  Bytes badWhen = keytest::KeyOf(*whenEngine, record);
  // Clears the eight bytes of the time stamp but keeps the null flags at byte 0, so the field
  // still counts as holding a value.
  std::memset(badWhen.data() + 1, 0, 8);

  try {
    amountEngine->CompareKeys(goodAmount.data(), badAmount.data(), 0, 0);
    ADD_FAILURE() << "compared";
  } catch (const EkrBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), krErrTranslateOutOfBounds);
  }
  TkrBookmarkHandler amounts(1, amountEngine.get());
  const Bytes good = Write({1, krBookmarkPosOnKey, true, 1, goodAmount});
  // Write sums the damaged key as it is, so the checksum matches and the refusal must come from
  // comparing the values.
  const Bytes bad = Write({1, krBookmarkPosOnKey, true, 2, badAmount});
  const int32_t size = amounts.GetBookmarkSize();
  int8_t result = 99;
  EXPECT_EQ(amounts.CompareBookmarks(good.data(), bad.data(), size, result), 10021);
  EXPECT_EQ(amounts.CompareBookmarks(bad.data(), good.data(), size, result), 10021);
  EXPECT_EQ(result, 99);
  EXPECT_EQ(amounts.CompareBookmarks(good.data(), good.data(), size, result), 0);
  EXPECT_EQ(result, 0);

  TkrBookmarkHandler times(2, whenEngine.get());
  rtl::Variant v;
  EXPECT_EQ(times.BookmarkAsVariant(Write({2, krBookmarkPosOnKey, true, 1, badWhen}).data(),
                                    times.GetBookmarkSize(), v),
            10021);
}

// A key position yields the key's value, the end position yields Null, and a bookmark that needs a
// key but has no valid one is refused.
TEST(Bookmarks, AsVariant) {
  IndexFixture f;
  TkrBookmarkHandler handler(1, f.engine.get());
  rtl::Variant v = 5;
  ASSERT_EQ(handler.BookmarkAsVariant(Write({1, krBookmarkPosAfterKey, true, 3, f.Key(42)}).data(),
                                      29, v),
            0);
  EXPECT_EQ(v.AsInteger(), 42);
  EXPECT_EQ(
      handler.BookmarkAsVariant(Write({1, krBookmarkPosEnd, false, 0, f.Key(0)}).data(), 29, v), 0);
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(
      handler.BookmarkAsVariant(Write({1, krBookmarkPosOnKey, false, 3, f.Key(42)}).data(), 29, v),
      10021);
  EXPECT_EQ(
      handler.BookmarkAsVariant(Write({1, krBookmarkPosNone, true, 3, f.Key(42)}).data(), 29, v),
      10021);
  // A value is put in first to show that this refusal clears the variant, unlike CompareBookmarks,
  // which leaves its result as it was.
  v = 5;
  EXPECT_EQ(handler.BookmarkAsVariant(nullptr, 29, v), 10021);
  EXPECT_TRUE(v.IsEmpty());
}

}  // namespace
