/*
 * Exercises a name registry that maps unique names to values, ignoring the case of ASCII letters.
 * The tests add entries, look them up in another spelling, then remove by name or by value and
 * check what is left through the ordered walk. Several names may lead to one value, so removal by
 * value has to find the aliases wherever they sort. The last two tests cover re-entrant use from a
 * callback and simultaneous use from four threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/rtl/Registry.h"

namespace {

using namespace rtl;

// Stand-ins for class-info objects of a family.
struct Meta {
  const char* name;
};
const Meta kTable{"Table"};
const Meta kQuery{"Query"};
const Meta kProc{"Proc"};

// The separator goes before a name only once the string has content, so an empty registry gives ""
// and no bar leads or trails.
std::string NamesInOrder(const TNameRegistry<const Meta*>& r) {
  std::string s;
  r.ForEach([&](const std::string& name, const Meta*) { s += (s.empty() ? "" : "|") + name; });
  return s;
}

TEST(NameRegistry, SortedCaseInsensitiveWithAliases) {
  TNameRegistry<const Meta*> r;
  EXPECT_TRUE(r.Empty());
  r.Add("Table", &kTable);
  r.Add("query", &kQuery);
  r.Add("TTable", &kTable);  // alias
  r.Add("_Proc", &kProc);
  r.Add("aTable", &kTable);
  EXPECT_EQ(r.Count(), 5);
  EXPECT_FALSE(r.Empty());
  // Name order folds letters to upper case, so '_' follows them; spelling is kept.
  EXPECT_EQ(NamesInOrder(r), "aTable|query|Table|TTable|_Proc");
  EXPECT_EQ(r.Find("TABLE"), &kTable);
  EXPECT_EQ(r.Find("ttable"), &kTable);
  EXPECT_EQ(r.Find("Querys"), nullptr);
  EXPECT_EQ(r.Find(""), nullptr);
  const Meta* m = nullptr;
  EXPECT_TRUE(r.TryFind("QUERY", m));
  EXPECT_EQ(m, &kQuery);
  EXPECT_TRUE(r.Contains("_proc"));
  EXPECT_EQ(r.NamesOf(&kTable), (std::vector<std::string>{"aTable", "Table", "TTable"}));
  const auto entries = r.Entries();
  ASSERT_EQ(entries.size(), 5u);
  // Entries follow the same folded order as the walk, so index 1 is "query", straight after
  // "aTable".
  EXPECT_EQ(entries[1].value, &kQuery);
}

TEST(NameRegistry, DuplicateNamesRefusedInAnyCase) {
  TNameRegistry<const Meta*> r;
  r.Add("Table", &kTable);
  for (const char* dup : {"Table", "TABLE", "table", "tAbLe"}) {
    try {
      r.Add(dup, &kQuery);
      // Reached only if Add accepted the duplicate; the refused Add must also leave the stored
      // value alone, which the lookup after the loop confirms.
      FAIL() << dup;
    } catch (const EStringListError& e) {
      EXPECT_EQ(e.Message(), "String list does not allow duplicates");
    }
  }
  EXPECT_EQ(r.Count(), 1);
  EXPECT_EQ(r.Find("table"), &kTable);
  // Names that differ beyond ASCII letters are distinct.
  r.Add("Table\xE4", &kQuery);
  // In Latin-1 these two bytes are the two cases of one letter, so folding beyond ASCII would make
  // this Add throw.
  r.Add("Table\xC4", &kProc);
  EXPECT_EQ(r.Count(), 3);
}

TEST(NameRegistry, RemoveAndRemoveValue) {
  TNameRegistry<const Meta*> r;
  r.Add("a", &kTable);
  r.Add("b", &kQuery);
  r.Add("c", &kTable);
  r.Add("d", &kProc);
  r.Add("e", &kTable);
  // With "b" gone, "a" and "c" are neighbours while "e" still lies behind "d", so the removal by
  // value below meets both layouts.
  EXPECT_TRUE(r.Remove("B"));
  EXPECT_FALSE(r.Remove("b"));
  EXPECT_EQ(r.RemoveValue(&kTable), 3);  // every alias, adjacent or not
  EXPECT_EQ(NamesInOrder(r), "d");
  EXPECT_EQ(r.RemoveValue(&kTable), 0);
  r.Add("A", &kTable);  // a removed name may come back
  EXPECT_EQ(r.Find("a"), &kTable);
  r.Clear();
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(r.Find("d"), nullptr);
}

TEST(NameRegistry, CallbacksMayUseTheRegistry) {
  TNameRegistry<int> r;
  r.Add("one", 1);
  r.Add("two", 2);
  int sum = 0;
  // ForEach runs over a copy, so removing inside it neither deadlocks nor skips.
  r.ForEach([&](const std::string& name, int v) {
    sum += v;
    r.Remove(name);
  });
  EXPECT_EQ(sum, 3);
  EXPECT_EQ(r.Count(), 0);
}

TEST(NameRegistry, ConcurrentAddsAndFinds) {
  TNameRegistry<int> r;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&r, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = "n" + std::to_string(t) + "_" + std::to_string(i);
        r.Add(name, t * kPerThread + i);
        // A thread looks up only the name it has just added, so the expected value doesn't depend
        // on how the threads interleave.
        EXPECT_EQ(r.Find(name), t * kPerThread + i);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(r.Count(), 4 * kPerThread);
  // Thread 3 stored 3 * 200 + 199 = 799 under "n3_199"; the capital N finds it.
  EXPECT_EQ(r.Find("N3_199"), 3 * kPerThread + 199);
}

}  // namespace
