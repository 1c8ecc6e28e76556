/*
 * Checks three small containers: a list of integer key and value pairs, a fixed-length bit array
 * with a hexadecimal form, and a list that owns its objects. The tests concentrate on the edges,
 * such as repeated keys, indexes outside the range, odd or invalid hexadecimal text and the moment
 * an object is destroyed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Utility/lxBitArray.h"
#include "app/Utility/lxIntegerList.h"
#include "app/Utility/lxLookupList.h"
#include "platform/rtl/SysUtils.h"

namespace {

using namespace qx;

std::vector<int> Keys(const TIntegerList& l) {
  std::vector<int> r;
  for (int i = 0; i < l.Count(); ++i) r.push_back(l.KeyAt(i));
  return r;
}

TEST(IntegerListTest, UniqueKeepsTheStoredValue) {
  TIntegerList l(true, false);
  EXPECT_EQ(l.AddPair(7, 70), 0);
  EXPECT_EQ(l.AddPair(3, 30), 1);
  EXPECT_EQ(l.AddPair(7, 99), 0);  // existing key: its index, value unchanged
  EXPECT_EQ(l.Count(), 2);
  EXPECT_EQ(l.ValueAt(0), 70);
  EXPECT_EQ(l.IndexOfKey(3), 1);
  EXPECT_EQ(l.IndexOfKey(4), -1);
}

TEST(IntegerListTest, AutoSortAndDuplicates) {
  TIntegerList l;  // duplicates allowed, insertion order
  l.AddPair(5, 1);
  l.AddPair(2, 2);
  l.AddPair(5, 3);
  EXPECT_EQ(Keys(l), (std::vector<int>{5, 2, 5}));
  // The pairs become (2,2), (5,1), (5,3); the values 1 and 3 show that the two fives were not
  // swapped.
  l.SetAutoSort(true);  // switching on sorts; equal keys keep their order
  EXPECT_EQ(Keys(l), (std::vector<int>{2, 5, 5}));
  EXPECT_EQ(l.ValueAt(1), 1);
  EXPECT_EQ(l.ValueAt(2), 3);
  // Key 1 sorts to the front; key 9 then becomes the last of five, at index 4.
  EXPECT_EQ(l.AddPair(1, 0), 0);  // the index after sorting
  EXPECT_EQ(l.AddKey(9), 4);
  EXPECT_THROW(l.KeyAt(5), rtl::EListError);
  try {
    l.KeyAt(-1);
    ADD_FAILURE();
  } catch (const rtl::EListError& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (-1)");
  }
}

TEST(BitArrayTest, HexForms) {
  TBitArray b(16);
  EXPECT_EQ(b.LastByte(), 1);
  // Digits are taken in pairs from the left. The lone "C" fills the high half of the second byte,
  // giving 0xC0.
  b.FromHex("ABC");
  EXPECT_EQ(b.Bytes(), (std::vector<uint8_t>{0xAB, 0xC0}));
  EXPECT_EQ(b.AsHex(), "ABC0");
  EXPECT_TRUE(b.Modified());
  b.FromHex("");  // reads as "0"
  EXPECT_EQ(b.AsHex(), "0000");
  b.FromHex("1234567890");  // more digits than bytes: the rest is ignored
  EXPECT_EQ(b.AsHex(), "1234");
  b.FromHex("zz01");  // a pair that is not hexadecimal reads as 0
  EXPECT_EQ(b.AsHex(), "0001");
  b.SetAll();
  EXPECT_EQ(b.AsHex(), "FFFF");
}

TEST(BitArrayTest, BitsAndLimits) {
  TBitArray b(12);
  // Twelve bits round up to two whole bytes.
  EXPECT_EQ(b.Bytes().size(), 2u);
  b.SetModified(false);
  b.SetBit(0, true);
  b.SetBit(9, true);
  EXPECT_TRUE(b.Modified());
  // Bit 0 gives 01 in byte 0; bit 9 is bit 1 of byte 1, giving 02.
  EXPECT_EQ(b.AsHex(), "0102");  // bit n in byte n div 8 under 1 shl (n mod 8)
  EXPECT_TRUE(b.GetBit(9));
  b.SetBit(9, false);
  EXPECT_FALSE(b.GetBit(9));
  // Bit 12 would fit in the second byte, but the limit is the length in bits. Reading past it
  // answers false, whereas writing throws.
  EXPECT_FALSE(b.GetBit(12));  // outside: never set
  EXPECT_THROW(b.SetBit(12, true), rtl::ERangeError);
  EXPECT_THROW(b.SetBit(-1, true), rtl::ERangeError);
  try {
    TBitArray zero(0);
    ADD_FAILURE();
  } catch (const rtl::EAssertionFailed& e) {
    EXPECT_EQ(std::string(e.what()).find("a BitArray cannot have ZERO length"), 0u);
  }
  EXPECT_THROW(TBitArray(-8), rtl::EAssertionFailed);
}

// Keeps a count of living instances in the caller's variable, which makes the list's deletions
// visible from outside.
class Counted : public rtl::TObject {
 public:
  explicit Counted(int& alive) : alive_(alive) { ++alive_; }
  ~Counted() override { --alive_; }

 private:
  int& alive_;
};

TEST(LookupListTest, OwnsItsObjects) {
  int alive = 0;
  {
    TLookupList l;
    l.Add(new Counted(alive));
    l.Add(new Counted(alive));
    l.Add(new Counted(alive));
    EXPECT_EQ(alive, 3);
    l.Delete(1);
    l.Delete(7);  // ignored
    EXPECT_EQ(alive, 2);
    l.BeginRead();
    EXPECT_EQ(l.Count(), 2);
    EXPECT_EQ(l.Items(2), nullptr);
    l.EndRead();
    l.Clear();
    EXPECT_EQ(alive, 0);
    // Left in the list on purpose: leaving the block must bring the count back to 0 through the
    // list's destructor.
    l.Add(new Counted(alive));
  }
  EXPECT_EQ(alive, 0);
}

}  // namespace
