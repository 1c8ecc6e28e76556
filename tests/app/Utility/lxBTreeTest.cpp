/*
 * Checks a string-keyed binary tree and a list of cleaned strings that each carry a 64-bit value.
 * The tree tests read contents back through an in-order walk, so one comparison covers both the
 * key order and the parent links. Removal is run in bulk on shuffled keys, with a callback
 * recording the objects given up. The list tests follow indexes as entries are added, renamed and
 * deleted, because every deletion shifts the entries behind it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "app/Utility/lxBTree.h"
#include "app/Utility/lxRefStringList.h"
#include "platform/rtl/DateUtils.h"

namespace {

using namespace qx;

class Tag : public rtl::TObject {
 public:
  explicit Tag(std::string s) : name(std::move(s)) {}
  std::string name;
};

// Keys in order, walking the tree in order; checks the parent links on the way.
void InOrder(const TBtreeNode* n, std::vector<std::string>& out) {
  if (!n) return;
  if (n->left) {
    EXPECT_EQ(n->left->parent, n);
  }
  if (n->right) {
    EXPECT_EQ(n->right->parent, n);
  }
  InOrder(n->left, out);
  out.push_back(n->key);
  InOrder(n->right, out);
}

std::vector<std::string> Keys(const TBTree& t) {
  std::vector<std::string> r;
  InOrder(t.Root(), r);
  return r;
}

TEST(BTreeTest, InsertAndFind) {
  TBTree t;
  Tag m("m"), c("c"), x("x");
  EXPECT_EQ(t.Insert("M", &m), 1);
  EXPECT_EQ(t.Insert("C", &c), 1);
  EXPECT_EQ(t.Insert("X", &x), 1);
  EXPECT_EQ(t.Insert("", &x), 0);
  // The refusal also leaves the stored object alone: the lookup below still returns c, not x.
  EXPECT_EQ(t.Insert("C", &x), 0);  // equal key: refused, one node
  EXPECT_EQ(t.Count(), 3);
  EXPECT_EQ(t.FindObject("C"), &c);
  EXPECT_EQ(t.FindObject("Q"), nullptr);
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"C", "M", "X"}));
}

TEST(BTreeTest, LetterCaseFollowsTheOrdinalWalk) {
  TBTree t;
  Tag a("a");
  t.Insert("M", nullptr);
  t.Insert("b", &a);  // "b" > "M" by bytes: right of the root
  // "B" < "M" by bytes: the walk goes left and never meets "b".
  EXPECT_EQ(t.Find("B"), nullptr);
  // Stored "M" matches "m" because the match ignores case, while the direction at each node goes
  // by bytes. A key differing only in case is therefore found only if the walk happens to reach
  // it.
  EXPECT_NE(t.Find("m"), nullptr);       // the root is met first
  EXPECT_EQ(t.Insert("B", nullptr), 1);  // not met either, so it is a new node
  t.SetCaseSensitive(true);
  EXPECT_EQ(t.Find("m"), nullptr);
  EXPECT_EQ(t.FindObject("b"), &a);
}

TEST(BTreeTest, RemoveKeepsOrderAndReportsObjects) {
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) keys.push_back("k" + std::to_string(i));
  std::mt19937 rng(7);
  std::shuffle(keys.begin(), keys.end(), rng);
  std::vector<Tag> tags;
  // The tree is given the address of each tag, so the vector must not reallocate while it grows;
  // without this reserve the earlier pointers would dangle.
  tags.reserve(keys.size());
  TBTree t;
  std::vector<std::string> deleted;
  t.OnDelete = {
      &deleted, [](void* self, rtl::TObject* o) {
        // Recording the name when the callback runs captures the order of deletion as well as the
        // set.
        static_cast<std::vector<std::string>*>(self)->push_back(static_cast<Tag*>(o)->name);
      }};
  for (const std::string& k : keys) {
    tags.emplace_back(k);
    t.Insert(k, &tags.back());
  }
  std::vector<std::string> expected = keys;
  // Byte order is also the tree's order, so "k10" comes before "k2".
  std::sort(expected.begin(), expected.end());

  std::shuffle(keys.begin(), keys.end(), rng);
  for (size_t i = 0; i < 150; ++i) {
    TBtreeNode* n = t.Find(keys[i]);
    ASSERT_NE(n, nullptr);
    t.Remove(n);
    expected.erase(std::find(expected.begin(), expected.end(), keys[i]));
    // Comparing after every removal stops the test at the first key whose removal loses or
    // misplaces others.
    ASSERT_EQ(Keys(t), expected);
  }
  EXPECT_EQ(deleted, std::vector<std::string>(keys.begin(), keys.begin() + 150));
  EXPECT_EQ(t.Count(), 50);

  TBTree other;
  other.Insert("k1", nullptr);
  t.Remove(other.Root());  // a node of another tree is ignored
  EXPECT_EQ(other.Count(), 1);
  t.Remove(nullptr);

  // Emptied so that the size below counts just the objects reported by Clear: 200 inserted less
  // 150 removed.
  deleted.clear();
  t.Clear();
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.Root(), nullptr);
  EXPECT_EQ(deleted.size(), 50u);
}

TEST(RefStringListTest, AddCleansAndIndexes) {
  rtl::TManualClock clock(40000.5);
  rtl::TClockOverride over(clock);
  TRefStringList l;
  // A new list reports 1.0 although the clock already reads 40000.5; the clock's time shows up
  // only after a change.
  EXPECT_DOUBLE_EQ(l.LastChange(), 1.0);
  EXPECT_EQ(l.Add("  Apple\x01 ", 10), 0);
  EXPECT_EQ(l.Add("pear", 20), 1);
  EXPECT_EQ(l.Add("APPLE", 30), 0);  // same key: the existing entry
  // Nothing is left after cleaning, so no entry is made and the count stays at 2.
  EXPECT_EQ(l.Add(" \x7f ", 5), -1);
  EXPECT_EQ(l.Count(), 2);
  EXPECT_EQ(l.Items(0)->Text, "Apple");
  EXPECT_EQ(l.Items(0)->Key, "APPLE");
  EXPECT_EQ(l.Items(0)->Value(), 10);
  EXPECT_TRUE(l.Changed());
  EXPECT_DOUBLE_EQ(l.LastChange(), 40000.5);
  EXPECT_EQ(l.IndexOfText("pEaR"), 1);
  EXPECT_EQ(l.FindByValue(20), l.Items(1));
  EXPECT_EQ(l.FindByValue(30), nullptr);

  l.SetAllowDuplicates(1);
  EXPECT_EQ(l.Add("apple", 40), 2);
  EXPECT_EQ(l.FindByText("apple"), l.Items(0));  // the first of equal keys
  // Removes the entry with value 10; pear moves to index 0 and the entry with value 40 to index 1.
  EXPECT_TRUE(l.Delete("Apple"));
  EXPECT_EQ(l.FindByText("apple"), l.Items(1));  // the duplicate is found now
  EXPECT_EQ(l.FindByValue(40), l.Items(1));

  l.Clear();
  EXPECT_EQ(l.Count(), 0);
  EXPECT_DOUBLE_EQ(l.LastChange(), 1.0);
}

TEST(RefStringListTest, ValueOperations) {
  TRefStringList l;
  l.Add("a", 1);
  // Flags 1 and 6 share no bits, so the combined value is 7. The text matches "a" despite its
  // case.
  EXPECT_EQ(l.AddFlags("A", 6), 0);
  EXPECT_EQ(l.Items(0)->Value(), 7);
  EXPECT_EQ(l.FindByValue(7), l.Items(0));
  EXPECT_EQ(l.FindByValue(1), nullptr);
  EXPECT_EQ(l.AddFlags("b", 2), 1);
  EXPECT_EQ(l.SetValue("b", int64_t{1} << 40), 1);
  // Bit 40 is bit 8 of the high half, hence 256 there and 0 in the low half.
  EXPECT_EQ(l.Items(1)->ValueHi, 256u);
  EXPECT_EQ(l.Items(1)->ValueLo, 0u);
  EXPECT_EQ(l.FindByValue(int64_t{1} << 40), l.Items(1));
  EXPECT_EQ(l.RenameByValue("Bee", int64_t{1} << 40), 1);
  EXPECT_EQ(l.IndexOfText("b"), -1);
  EXPECT_EQ(l.IndexOfText("BEE"), 1);
  EXPECT_EQ(l.RenameByValue("c", 99), 2);  // no such value: added
  // Deleting "a" shifts "Bee" to 0 and "c" to 1, so "z" lands at 2.
  EXPECT_EQ(l.Replace("a", "z", 5), 2);    // a deleted, z appended
  EXPECT_EQ(l.Items(0)->Text, "Bee");
  EXPECT_EQ(l.FindByValue(5), l.Items(2));
  EXPECT_FALSE(l.Delete("nothing"));
}

}  // namespace
