// Sorted string lists compare with the locale's comparison, which the operating-system
// layer installs at start-up: these tests run with that layer.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace {

using namespace rtl;
using namespace std::string_literals;

std::string Joined(const TStringList& l) {
  std::string r;
  for (int i = 0; i < l.Count(); ++i) r += (i ? "|" : "") + l[i];
  return r;
}

template <class F>
std::string ErrorText(F&& f) {
  try {
    f();
  } catch (const EStringListError& e) {
    return e.Message();
  }
  return "no error";
}

void Fill(TStringList& l, std::initializer_list<const char*> items) {
  for (const char* s : items) l.Add(s);
}

TEST(StringList, CaseSensitivitySwitchResorts) {
  TStringList l;
  Fill(l, {"b", "B", "a", "A", "_"});
  l.SetSorted(true);
  // The locale's order: punctuation before letters, case apart only when it matters.
  EXPECT_EQ(l[0], "_");
  EXPECT_EQ(AnsiCompareText(l[1], "a"), 0);
  l.SetCaseSensitive(true);
  EXPECT_EQ(Joined(l), "_|a|A|b|B");
  int index = -1;
  EXPECT_FALSE(l.Find("c", index));
  EXPECT_EQ(index, 5);
  EXPECT_EQ(l.IndexOf("B"), 4);
  l.SetCaseSensitive(false);
  EXPECT_EQ(l.IndexOf("_"), 0);
  EXPECT_EQ(l.IndexOf("B"), l.IndexOf("b"));
}

// Sorting, Find, IndexOf and the duplicate check use the locale's comparison of the 8-bit
// text (code page 1252 here), while CompareText and SameText stay ASCII.
TEST(StringList, ComparesWithTheLocalesComparison) {
  const std::string ete = "\xE9t\xE9", Ete = "\xC9t\xE9", ETE = "\xC9T\xC9";
  TStringList l;
  l.SetSorted(true);
  l.SetDuplicates(TDuplicates::dupError);
  for (const std::string& s : {"b"s, ete, "a"s, "_x"s, "Z"s, "e"s, "f"s}) l.Add(s);
  EXPECT_EQ(Joined(l), "_x|a|b|e|" + ete + "|f|Z");
  EXPECT_EQ(ErrorText([&] { l.Add(Ete); }), "String list does not allow duplicates");
  EXPECT_EQ(l.Count(), 7);
  int index = -1;
  EXPECT_TRUE(l.Find(ETE, index));
  EXPECT_EQ(index, 4);
  EXPECT_EQ(l.IndexOf(ETE), 4);

  // Case-sensitive: the accented words are told apart, the lower case first.
  l.SetCaseSensitive(true);
  l.Add(Ete);
  EXPECT_EQ(Joined(l), "_x|a|b|e|" + ete + "|" + Ete + "|f|Z");
  EXPECT_EQ(l.IndexOf(ETE), -1);

  // An unsorted list searches with the same comparison.
  TStringList plain;
  Fill(plain, {"x", "na\xEFve"});
  EXPECT_EQ(plain.IndexOf("NA\xCFVE"), 1);
  plain.Add("k=\xE9");
  plain.Add("\xC9l\xE8ve=1");
  EXPECT_EQ(plain.Values("\xE9L\xC8VE"), "1");

  EXPECT_LT(AnsiCompareStr("a", "A"), 0);
  EXPECT_LT(AnsiCompareStr("_x", "a"), 0);
  EXPECT_EQ(AnsiCompareText(ete, ETE), 0);
  EXPECT_GT(CompareText("_x", "a"), 0);  // ASCII: '_' after the letters
  EXPECT_NE(CompareText(ete, ETE), 0);
  EXPECT_FALSE(SameText(ete, ETE));
}

}  // namespace
