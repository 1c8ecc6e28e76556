/*
 * Exercises the wide string list with the comparers and transformers plugged into it. A
 * transformer rewrites each value before it is stored or looked up, and the comparer then decides
 * order, equality and duplicates. The tests go from these policies alone to sorting,
 * notifications, line splitting, files and streams, assignment between list types and the streamed
 * property. Most expectations compare the whole content as standard strings, or an exception as
 * its class name and message. Results for 8-bit text without a given page depend on the process
 * ANSI page, which some tests change for the length of a scope.
 */
#include "engine/foundation/krllWideStrings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/krllStreams.h"
#include "platform/os/CodePages.h"
#include "platform/os/Collation.h"
#include "platform/os/OsError.h"
#include "platform/rtl/Filer.h"
#include "platform/rtl/Streams.h"

namespace {

using namespace kr;

// Copies by the view's length, so zero units inside a counted view are kept.
TkrWideString W(std::u16string_view s) {
  return TkrWideString(s.begin(), s.end());
}
std::u16string U(const TkrWideString& w) {
  return std::u16string(w.begin(), w.end());
}
std::vector<std::u16string> Lines(const TkrWideStrings& list) {
  std::vector<std::u16string> out;
  for (int32_t i = 0; i < list.GetCount(); ++i) out.push_back(U(list.Strings(i)));
  return out;
}
// Takes the stream's whole content from its start, wherever its position stands.
std::string StreamBytes(rtl::TMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}
// Turns an exception into "class: message" so that one comparison checks both. Exceptions outside
// rtl::Exception pass through to the test framework.
template <class F>
std::string Raised(F&& f) {
  try {
    f();
  } catch (const rtl::Exception& e) {
    return e.ClassName() + ": " + e.Message();
  }
  return "nothing raised";
}

class AnsiPage {
 public:
  // The former page is saved before the switch, because the destructor has to put it back for the
  // tests that expect 1252.
  explicit AnsiPage(uint32_t page) : old_(os::GetACP()) { EXPECT_TRUE(os::SetAnsiCodePage(page)); }
  ~AnsiPage() { os::SetAnsiCodePage(old_); }

 private:
  uint32_t old_;
};

// Counts the list's notifications.
struct Notifications {
  int changing = 0;
  int changed = 0;
  // The handlers are lambdas without captures and get this object's address back as self, so a
  // copy made after Attach would not receive the counts.
  void Attach(TkrWideStringList& list) {
    list.OnChanging = {
        this, [](void* self, rtl::TObject*) { ++static_cast<Notifications*>(self)->changing; }};
    list.OnChange = {
        this, [](void* self, rtl::TObject*) { ++static_cast<Notifications*>(self)->changed; }};
  }
};

// Lists take their policies as shared pointers, so one comparer can serve several lists at once.
const auto kByte = std::make_shared<TkrWideStringByteComparer>();
const auto kNoCase =
    std::make_shared<TkrWideStringCompareStringWComparer>(0x0409, os::NORM_IGNORECASE);

// ---- Comparers and transformers ----------------------------------------------------------

TEST(WideStringPolicies, ByteComparerComparesStoredBytes) {
  struct Case {
    std::u16string_view a, b;
    int expected;
  };
  // Units are compared in memory order, low byte first, so the result differs from code-unit
  // order. A value that is the beginning of the other comes first, and the result is exactly -1, 0
  // or 1, not just any number of that sign.
  const Case cases[] = {
      {u"\u0100", u"A", -1},  // low byte $00 decides before $41
      {u"A", u"\u0100", 1},  {u"ab", u"abc", -1},       {u"abc", u"ab", 1}, {u"", u"", 0},
      {u"", u"a", -1},       {u"\u00FF", u"\u0100", 1},  // $FF $00 against $00 $01
      {u"same", u"same", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kByte->Compare(W(c.a), W(c.b)), c.expected) << int(c.a.size());
}

TEST(WideStringPolicies, LocaleComparerUsesTheCollationAndLengthsForEmptyValues) {
  EXPECT_EQ(kNoCase->Compare(W(u"abc"), W(u"ABC")), 0);
  EXPECT_EQ(kNoCase->Compare(W(u"a"), W(u"B")), -1);
  EXPECT_EQ(kNoCase->Compare(W(u"\u00E9"), W(u"f")), -1);  // the locale's order, not the code's
  EXPECT_EQ(kNoCase->Compare(W(u""), W(u"a")), -1);
  EXPECT_EQ(kNoCase->Compare(W(u"a"), W(u"")), 1);
  EXPECT_EQ(kNoCase->Compare(W(u""), W(u"")), 0);

  const TkrWideStringCompareStringWComparer exact(0x0409, 0);
  // Without the ignore-case flag the locale puts the lower-case letter first; by code A (0x41)
  // would precede a (0x61).
  EXPECT_EQ(exact.Compare(W(u"a"), W(u"A")), -1);

  // A failing comparison is an error, never an order.
  const TkrWideStringCompareStringWComparer badLocale(0x7FFF, 0);
  // The constructor above the try block accepts the unknown locale; only Compare reports it.
  try {
    badLocale.Compare(W(u"a"), W(u"b"));
    ADD_FAILURE() << "nothing raised";
  } catch (const EkrBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), krErrOSError);
    EXPECT_EQ(e.ExtraInfo()->Values("Action"),
              "TkrWideStringCompareStringWComparer.Compare/CompareStringW");
  }
}

TEST(WideStringPolicies, Transformers) {
  struct Case {
    // A reference, so the transformers must outlive the table; they are locals declared before it.
    const IkrWideStringTransformer& t;
    std::u16string_view in, out;
  };
  const TkrWideStringNullTransformer none;
  const TkrWideStringPreComposeTransformer precompose;
  const TkrWideStringFoldStringTransformer digits(os::MAP_FOLDDIGITS);
  const TkrWideStringLowerCaseTransformer lower(0x0409);
  const TkrWideStringUpperCaseTransformer upper(0x0409);
  const TkrWideStringTruncateTransformer cut3(3);
  const TkrWideStringTruncateTransformer cut0(0);
  // The hub passes the value through both steps. Cutting to 2 and upper-casing give AB in either
  // order, so this case shows that both run but not which runs first.
  const TkrWideStringTransformerHub hub(
      {std::make_shared<TkrWideStringTruncateTransformer>(2),
       std::make_shared<TkrWideStringUpperCaseTransformer>(0x0409)});
  // The length limit counts UTF-16 units, but a cut does not split a pair. "ab" and a pair make 4
  // units; a cut at 3 would leave a lone high surrogate, so 2 remain. "a", a pair and "z" are cut
  // at 3, right after the whole pair.
  const Case cases[] = {
      {none, u"aB\u0301", u"aB\u0301"},
      {precompose, u"e\u0301x", u"\u00E9x"},
      {precompose, u"", u""},
      {digits, u"\u0661\u0662x", u"12x"},
      {lower, u"AbC\u00C9", u"abc\u00E9"},
      {upper, u"abc\u0436", u"ABC\u0416"},
      {upper, u"", u""},
      {cut3, u"abcd", u"abc"},
      {cut3, u"ab\xD83D\xDE00", u"ab"},  // the third unit is a high surrogate
      {cut3, u"a\xD83D\xDE00z", u"a\xD83D\xDE00"},
      {cut3, u"ab\xD83D", u"ab\xD83D"},  // not longer than MaxLength: unchanged
      {cut0, u"abc", u""},
      {hub, u"abc", u"AB"},
  };
  for (const Case& c : cases) {
    // The old content shows that Transform replaces the output and does not append to it.
    TkrWideString out = W(u"junk");
    c.t.Transform(W(c.in), out);
    EXPECT_EQ(U(out), c.out) << std::string(c.in.begin(), c.in.end());
    TkrWideString inPlace = W(c.in);
    // Input and output are the same object here, so a transformer must not empty its output before
    // it has read the input.
    c.t.Transform(inPlace, inPlace);
    EXPECT_EQ(U(inPlace), c.out);
  }
}

TEST(WideStringPolicies, FoldAndMappingFailuresAndTheSortKeyFlag) {
  try {
    // With LCMAP_SORTKEY the system returns a binary sort key instead of text, so the constructor
    // refuses the flag even next to a valid mapping flag.
    TkrWideStringLocaleMappingTransformer t(0x0409, os::LCMAP_SORTKEY | os::LCMAP_UPPERCASE);
    ADD_FAILURE() << "nothing raised";
  } catch (const EkrWideStringLocaleMappingTransformerException& e) {
    EXPECT_EQ(e.ErrorCode(), 12289);
    EXPECT_EQ(e.ErrorString(),
              "LCMAP_SORTKEY is not supported by TkrWideStringLocaleMappingTransformer");
  }

  // Unlike the sort-key flag, bad folding flags pass the constructor and are reported by the
  // system on the first Transform.
  const TkrWideStringFoldStringTransformer badFlags(0);  // folding needs a flag
  TkrWideString out;
  try {
    badFlags.Transform(W(u"abc"), out);
    ADD_FAILURE() << "nothing raised";
  } catch (const EkrBaseException& e) {
    EXPECT_EQ(e.OSError(), static_cast<int32_t>(os::ERROR_INVALID_FLAGS));
    EXPECT_EQ(e.ExtraInfo()->Values("Action"),
              "TkrWideStringFoldStringTransformer.Transform/FoldStringW/1");
  }
}

// ---- Lists -------------------------------------------------------------------------------

TEST(WideStringList, DefaultsAndTheTransformerOnEveryStore) {
  TkrWideStringList plain;
  ASSERT_NE(dynamic_cast<const TkrWideStringByteComparer*>(plain.Comparer().get()), nullptr);
  ASSERT_NE(dynamic_cast<const TkrWideStringNullTransformer*>(plain.Transformer().get()), nullptr);

  // A null comparer is accepted: the list still sorts and searches below.
  TkrWideStringList list(nullptr, std::make_shared<TkrWideStringUpperCaseTransformer>(0x0409));
  list.Add(W(u"abc"));
  list.Insert(0, W(u"first"));
  list.Put(1, W(u"abc"));
  EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"FIRST", u"ABC"}));
  // The value searched for is transformed too: aBc becomes ABC and then matches the stored text.
  EXPECT_EQ(list.IndexOf(W(u"aBc")), 1);
  EXPECT_EQ(list.IndexOf(W(u"abd")), -1);
  // Switching sorting on reorders the items already stored, not only later ones.
  list.SetSorted(true);
  EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"ABC", u"FIRST"}));
  EXPECT_EQ(list.IndexOf(W(u"fIrSt")), 1);
  int32_t at = -1;
  EXPECT_TRUE(list.Find(W(u"abc"), at));
  EXPECT_EQ(at, 0);
  // When nothing is found, the index is where the value would be inserted: B falls between ABC and
  // FIRST, so 1.
  EXPECT_FALSE(list.Find(W(u"b"), at));
  EXPECT_EQ(at, 1);
}

TEST(WideStringList, SortedListsAndDuplicates) {
  rtl::TObject o1, o2;
  TkrWideStringList list(kNoCase);
  // No duplicate mode has been set yet, so the first part runs under the default, which ignores
  // equal strings.
  list.SetSorted(true);
  EXPECT_EQ(list.AddObject(W(u"b"), &o1), 0);
  // Add returns the sorted position: a goes before b at 0, which moves b to 1, and C compares like
  // c and lands at 2.
  EXPECT_EQ(list.Add(W(u"a")), 0);
  EXPECT_EQ(list.Add(W(u"C")), 2);

  // Ignore: the index of the equal string, nothing stored, its object kept.
  EXPECT_EQ(list.AddObject(W(u"B"), &o2), 1);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(U(list.Strings(1)), u"b");
  EXPECT_EQ(list.GetObject(1), &o1);

  // Accept: inserted next to the one found.
  list.SetDuplicates(rtl::TDuplicates::dupAccept);
  // The equal string is found at 1 and the new one goes in there, so b moves to 2 together with
  // its object o1.
  EXPECT_EQ(list.AddObject(W(u"B"), &o2), 1);
  EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"a", u"B", u"b", u"C"}));
  EXPECT_EQ(list.GetObject(1), &o2);
  EXPECT_EQ(list.GetObject(2), &o1);

  list.SetDuplicates(rtl::TDuplicates::dupError);
  EXPECT_EQ(Raised([&] { list.Add(W(u"c")); }),
            "EStringListError: String list does not allow duplicates");
  // The refused c equals C under this comparer, and nothing was stored before the error.
  EXPECT_EQ(list.Count(), 4);

  // A sorted list takes no positions.
  EXPECT_EQ(Raised([&] { list.Insert(0, W(u"x")); }),
            "EStringListError: Operation not allowed on sorted list");
  EXPECT_EQ(Raised([&] { list.Put(0, W(u"x")); }),
            "EStringListError: Operation not allowed on sorted list");
  EXPECT_EQ(Raised([&] { list.Move(0, 3); }),
            "EStringListError: Operation not allowed on sorted list");
  // The refused Insert, Put and Move have changed nothing.
  EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"a", u"B", u"b", u"C"}));
}

TEST(WideStringList, SortOrdersByTheComparer) {
  // Many values with duplicates, checked against a reference sort under the same order.
  std::mt19937 rng(7);
  std::vector<std::u16string> values;
  // Lengths 0 to 3 over six letters allow at most 1 + 6 + 36 + 216 = 259 different strings, so 600
  // values are sure to contain duplicates. The fixed seed gives the same values on each run.
  for (int i = 0; i < 600; ++i) {
    std::u16string s;
    const int len = static_cast<int>(rng() % 4);
    for (int k = 0; k < len; ++k) s += static_cast<char16_t>(u"aAbB\u00E9\u0100"[rng() % 6]);
    values.push_back(s);
  }
  for (const auto& comparer :
       {TkrWideStringComparerRef(kByte), TkrWideStringComparerRef(kNoCase)}) {
    TkrWideStringList list(comparer);
    // Added while the list is unsorted, so equal values are all kept; a sorted list would drop
    // them in the default duplicate mode.
    for (const auto& v : values) list.Add(W(v));
    Notifications n;
    // Attached after the adds, so the counts cover the sorting alone: one notification before and
    // one after, however many items move.
    n.Attach(list);
    list.SetSorted(true);
    EXPECT_EQ(n.changing, 1);
    EXPECT_EQ(n.changed, 1);
    std::vector<std::u16string> sorted = Lines(list);
    std::vector<std::u16string> expected = values;
    // Both copies are put into plain code-unit order only to compare them as sets with
    // repetitions. The comparer's own order is checked on neighbours below, where equal values may
    // stand in either order.
    std::sort(expected.begin(), expected.end());
    std::vector<std::u16string> got = sorted;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);  // the same values
    for (size_t i = 1; i < sorted.size(); ++i)
      ASSERT_LE(comparer->Compare(W(sorted[i - 1]), W(sorted[i])), 0) << i;
    // Every value is found where it is.
    for (const auto& v : values) {
      int32_t at = -1;
      ASSERT_TRUE(list.Find(W(v), at));
      // Checks equality under the comparer and not the index, because among duplicates Find may
      // stop at any equal item.
      EXPECT_EQ(comparer->Compare(list.Strings(at), W(v)), 0);
    }
    list.Sort();  // already sorted: nothing happens
    EXPECT_EQ(n.changing, 1);
  }
}

TEST(WideStringList, IndexErrorsAndCapacity) {
  TkrWideStringList list;
  list.Add(W(u"a"));
  EXPECT_EQ(Raised([&] { list.Insert(2, W(u"x")); }),
            "EStringListError: List index out of bounds (2)");
  EXPECT_EQ(Raised([&] { list.Insert(-1, W(u"x")); }),
            "EStringListError: List index out of bounds (-1)");
  EXPECT_EQ(Raised([&] { list.Strings(1); }), "EStringListError: List index out of bounds (1)");
  EXPECT_EQ(Raised([&] { list.GetObject(-1); }), "EStringListError: List index out of bounds (-1)");
  EXPECT_EQ(Raised([&] { list.PutObject(1, nullptr); }),
            "EStringListError: List index out of bounds (1)");
  EXPECT_EQ(Raised([&] { list.Delete(1); }), "EStringListError: List index out of bounds (1)");
  // The message names the argument that is out of range: with one item 0 is valid, so 1 is
  // reported.
  EXPECT_EQ(Raised([&] { list.Exchange(0, 1); }), "EStringListError: List index out of bounds (1)");
  EXPECT_EQ(Raised([&] { list.Move(0, 1); }), "EStringListError: List index out of bounds (1)");
  EXPECT_EQ(list.Count(), 1);

  // Growth: by 4 up to 8, by 16 up to 64, then by a quarter.
  TkrWideStringList grow;
  std::vector<int32_t> capacities;
  for (int i = 0; i < 120; ++i) {
    grow.Add(W(u"x"));
    // Records a capacity only when it changes, which leaves the sequence of growth steps.
    if (capacities.empty() || capacities.back() != grow.GetCapacity())
      capacities.push_back(grow.GetCapacity());
  }
  // The step follows from the old capacity: 8 still grows by 4 to 12, then 16 is added up to 76.
  // From there a quarter is added, rounded down: 76 + 19 = 95, 95 + 23 = 118, 118 + 29 = 147,
  // which is enough for 120 items.
  EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118, 147}));
  // A capacity below the count cuts the list: 110 of the 120 items are dropped.
  grow.SetCapacity(10);
  EXPECT_EQ(grow.Count(), 10);
  EXPECT_EQ(Raised([&] { grow.SetCapacity(-1); }),
            "EStringListError: List capacity out of bounds (-1)");
  grow.Clear();
  // Clear gives up the capacity as well as the items.
  EXPECT_EQ(grow.GetCapacity(), 0);
}

TEST(WideStringList, ChangesAndObjects) {
  rtl::TObject o1, o2;
  TkrWideStringList list;
  Notifications n;
  n.Attach(list);
  list.AddObject(W(u"a"), &o1);  // one insert with its object
  EXPECT_EQ(n.changing, 1);
  EXPECT_EQ(n.changed, 1);
  // Updates nest. The whole block raises one changing and one changed notification, the latter
  // only when the outer EndUpdate brings the count back to zero.
  list.BeginUpdate();
  list.BeginUpdate();
  list.AddObject(W(u"b"), &o2);
  list.Add(W(u"c"));
  list.EndUpdate();
  EXPECT_EQ(n.changed, 1);
  list.EndUpdate();
  EXPECT_EQ(n.changing, 2);
  EXPECT_EQ(n.changed, 2);
  list.EndUpdate();  // unbalanced: ignored
  EXPECT_EQ(list.UpdateCount(), 0);

  // The second index is the item's place in the finished list, so a ends up last at 2, and its
  // object moves with it.
  list.Move(0, 2);
  EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"b", u"c", u"a"}));
  EXPECT_EQ(list.GetObject(2), &o1);
  EXPECT_EQ(n.changed, 3);  // one move, one notification
  list.Move(2, 0);
  EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"a", u"b", u"c"}));
  list.Exchange(0, 1);
  EXPECT_EQ(list.GetObject(0), &o2);
  EXPECT_EQ(list.GetObject(1), &o1);
  // After the exchange the order is b, a, c, so this removes b with o2 and the other items move
  // down with their own objects.
  list.Delete(0);
  EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"a", u"c"}));
  EXPECT_EQ(list.GetObject(0), &o1);
  EXPECT_EQ(list.GetObject(1), nullptr);

  // Both lists report to the same counters, so the count so far is kept for the comparison.
  const int before = n.changed;
  TkrWideStringList empty;
  n.Attach(empty);
  empty.Clear();  // nothing to clear: no notification
  EXPECT_EQ(n.changed, before);
}

TEST(WideStringList, SetTextSplitsAtEveryLineBreak) {
  struct Case {
    std::u16string_view text;
    std::vector<std::u16string> lines;
  };
  // A break ends a line instead of separating two, so a trailing one adds no empty line: CR LF
  // alone gives one empty line and empty text gives none. CR LF together is one break; the zero
  // unit, VT, FF, U+2028 and U+2029 each break on their own.
  const Case cases[] = {
      {u"a\r\nb\u2028c", {u"a", u"b", u"c"}},
      {u"a\r\n", {u"a"}},
      {u"a\n\nb", {u"a", u"", u"b"}},
      {u"a\r\rb", {u"a", u"", u"b"}},
      {u"a\n\rb", {u"a", u"", u"b"}},  // LF CR is two breaks
      {std::u16string_view(u"a\0b\vc\fd\u2029e", 9), {u"a", u"b", u"c", u"d", u"e"}},
      {u"", {}},
      {u"\r\n", {u""}},
      {u"x", {u"x"}},
  };
  TkrWideStringList list;
  list.Add(W(u"old"));
  for (const Case& c : cases) {
    list.SetText(W(c.text));
    EXPECT_EQ(Lines(list), c.lines) << std::string(c.text.begin(), c.text.end());
  }

  list.SetText(W(u"a\nb"));
  // Lines are joined with U+2028 whichever break was read, and none follows the last line.
  EXPECT_EQ(U(list.Text()), u"a\u2028b");
  TkrWideString d;
  list.GetDelimitedText(u", ", d);
  EXPECT_EQ(U(d), u"a, b");
  list.Clear();
  EXPECT_TRUE(list.Text().empty());
  list.GetDelimitedText(u",", d);
  EXPECT_TRUE(d.empty());

  // Text round trip, and a list's own text given back to it.
  list.SetText(W(u"x\ny\n\nz"));
  const TkrWideString text = list.Text();
  list.SetText(list.Text());
  EXPECT_EQ(list.Text(), text);
  // The empty third line survives the round trip as two separators in a row.
  EXPECT_EQ(list.Count(), 4);
}

TEST(WideStringList, SaveAndLoadStreams) {
  TkrWideStringList list;
  list.SetText(W(u"a\u00E9\n\u0436"));

  rtl::TMemoryStream s;
  list.SaveToStream(s, true, -1, true);
  // Ten bytes: the mark FF FE and four units with the low byte first, where 28 20 is the separator
  // U+2028. The explicit length is needed because the text contains zero bytes.
  EXPECT_EQ(StreamBytes(s), std::string("\xFF\xFE"
                                        "a\0\xE9\0\x28\x20\x36\x04",
                                        10));
  s.Clear();
  list.SaveToStream(s, true, -1, false);
  EXPECT_EQ(StreamBytes(s), std::string("a\0\xE9\0\x28\x20\x36\x04", 8));
  s.Clear();
  list.SaveToStream(s, false, 1251, true);  // the mark is for UTF-16 only
  // Page 1251 has no U+00E9, which becomes a question mark, while U+0436 is its byte E6.
  EXPECT_EQ(StreamBytes(s), "a?\r\n\xE6");  // 8-bit lines end with CR LF

  // An empty list writes nothing but the optional mark.
  TkrWideStringList empty;
  s.Clear();
  empty.SaveToStream(s, true, -1, true);
  EXPECT_EQ(StreamBytes(s), "\xFF\xFE");
  s.Clear();
  empty.SaveToStream(s, false, -1, true);
  EXPECT_EQ(s.Size(), 0);

  struct Case {
    std::string bytes;
    bool unicode;
    int32_t codePage;
    std::vector<std::u16string> lines;
  };
  // The first two cases ask for 8-bit text in 1252 but are read as UTF-16 because of the mark: FF
  // FE means low byte first, FE FF high byte first, so 04 36 is U+0436. Pages -1 and 0 both select
  // the default page.
  const Case cases[] = {
      {std::string("\xFF\xFE"
                   "a\0\n\0b\0",
                   8),
       false,
       1252,
       {u"a", u"b"}},  // mark wins
      {std::string("\xFE\xFF\x04\x36\0\r\0\n\0z", 10), false, 1252, {u"\u0436", u"z"}},
      {std::string("a\0\n\0\x36\x04", 6), true, 1252, {u"a", u"\u0436"}},
      {std::string("a\0b\0c", 5), true, 1252, {u"ab"}},  // the odd byte is no unit
      {"\xE6\r\n\xCF", false, 1251, {u"\u0436", u"\u041F"}},
      {"\xE6", false, -1, {u"\u00E6"}},  // the default page: 1252 here
      {"\xFF", false, 0, {u"\u00FF"}},
      {"", true, -1, {}},
  };
  for (const Case& c : cases) {
    rtl::TMemoryStream in;
    in.WriteBuffer("junk", 4);  // reading starts at the stream's position
    if (!c.bytes.empty()) in.WriteBuffer(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    in.SetPosition(4);
    TkrWideStringList loaded;
    // Loading replaces the old content, even when the stream has nothing left to read.
    loaded.Add(W(u"old"));
    loaded.LoadFromStream(in, c.unicode, c.codePage);
    EXPECT_EQ(Lines(loaded), c.lines) << c.bytes;
  }

  // Code page -1 follows the engine's default page.
  {
    // The byte E6 was U+00E6 in the table above; under page 1251 the same call must give U+0436.
    AnsiPage page(1251);
    rtl::TMemoryStream in;
    in.WriteBuffer("\xE6", 1);
    in.SetPosition(0);
    list.LoadFromStream(in, false, -1);
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"\u0436"}));
  }

  rtl::TMemoryStream in;
  in.WriteBuffer("abc", 3);
  in.SetPosition(0);
  EXPECT_THROW(list.LoadFromStream(in, false, 12345), EkrBaseException);
}

TEST(WideStringList, SaveAndLoadFiles) {
  const std::string name =
      (std::filesystem::temp_directory_path() / "krllWideStringsTest.txt").string();
  TkrWideStringList list;
  list.SetText(W(u"one\n\u0434\u0432\u0430\n"));
  list.SaveToFile(name, true, -1, true);
  // Two bytes of mark and seven units: three letters, one separator and three letters. The break
  // at the end of the text added no line and is not written back.
  EXPECT_EQ(std::filesystem::file_size(name), 2u + 2u * 7u);
  TkrWideStringList loaded;
  loaded.LoadFromFile(name, false, -1);  // the mark says UTF-16
  EXPECT_TRUE(loaded.Equals(list));
  list.SaveToFile(name, false, 1251, false);
  loaded.LoadFromFile(name, false, 1251);
  EXPECT_EQ(Lines(loaded), (std::vector<std::u16string>{u"one", u"\u0434\u0432\u0430"}));
  std::remove(name.c_str());
  // The file has just been removed, so the open fails; the next check shows that this happens
  // before the list is cleared.
  EXPECT_THROW(loaded.LoadFromFile(name, true, -1), rtl::EFOpenError);
  EXPECT_EQ(loaded.Count(), 2);
}

TEST(WideStringList, AssignAndEquals) {
  rtl::TObject o;
  rtl::TStringList ansi;
  ansi.AddObject("caf\xE9", &o);
  ansi.Add("x");

  TkrWideStringList list(nullptr, std::make_shared<TkrWideStringUpperCaseTransformer>(0x0409));
  list.Add(W(u"old"));
  // The 8-bit strings are converted in the default page and then pass through this list's
  // transformer, so E9 becomes U+00E9 and is stored as U+00C9.
  list.Assign(ansi);
  EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"CAF\u00C9", u"X"}));
  EXPECT_EQ(list.GetObject(0), &o);
  // Clearing the target before reading the source would empty the list here.
  list.Assign(&list);  // itself: unchanged
  EXPECT_EQ(list.Count(), 2);

  {
    AnsiPage page(1251);
    TkrWideStringList cyr;
    cyr.AddAnsiStrings(ansi, -1);
    EXPECT_EQ(U(cyr.Strings(0)), u"caf\u0439");
    cyr.AddAnsiStrings(ansi, 1252);
    // Index 2, because the second call appends to the two strings of the first.
    EXPECT_EQ(U(cyr.Strings(2)), u"caf\u00E9");
  }

  rtl::TStringList back;
  back.Add("old");
  list.AssignTo(back);
  // The old string in the target is gone, so AssignTo replaces the content. The check is fatal
  // because the next lines index into it.
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back[0], "CAF\xC9");
  EXPECT_EQ(back.Objects(0), &o);

  TkrWideStringList copy;  // byte comparer, no transformer
  copy.Assign(&list);
  EXPECT_TRUE(copy.Equals(list));
  TkrWideStringList other;
  other.Assign(&copy);
  EXPECT_TRUE(other.Equals(list));

  TkrWideStringList lower(kNoCase);
  lower.SetText(W(u"caf\u00E9\nx"));
  // Equals asks the comparer of the list it is called on, so the answer can depend on the side:
  // lower ignores case, while copy compares bytes.
  EXPECT_TRUE(lower.Equals(list));   // by lower's comparer
  EXPECT_FALSE(copy.Equals(lower));  // by bytes
  lower.Add(W(u"y"));
  EXPECT_FALSE(lower.Equals(list));

  TkrPersistent stranger;
  EXPECT_EQ(Raised([&] { list.Assign(&stranger); }),
            "EConvertError: Cannot assign a TkrPersistent to a TkrWideStringList");
  EXPECT_EQ(Raised([&] { list.Assign(nullptr); }),
            "EConvertError: Cannot assign a nil to a TkrWideStringList");
  // The message names the source first and the target second, here with the list as the source.
  EXPECT_EQ(Raised([&] { stranger.Assign(&list); }),
            "EConvertError: Cannot assign a TkrWideStringList to a TkrPersistent");
  EXPECT_EQ(list.Count(), 2);
}

TEST(WideStringList, WideStringsStreamProperty) {
  TkrWideStringList list;
  TkrWideStringList same;
  TkrPersistent stranger;
  EXPECT_FALSE(list.WideStringsStored(nullptr));  // empty, no ancestor
  // An ancestor that is not a wide string list cannot be compared with, so even an empty list is
  // stored.
  EXPECT_TRUE(list.WideStringsStored(&stranger));
  list.Add(W(u"a"));
  same.Add(W(u"a"));
  EXPECT_TRUE(list.WideStringsStored(nullptr));
  // Content equal to the ancestor's is not stored; the extra line added to the ancestor next makes
  // it differ again.
  EXPECT_FALSE(list.WideStringsStored(&same));
  same.Add(W(u"b"));
  EXPECT_TRUE(list.WideStringsStored(&same));

  // The platform writer's rule for wide strings, even through the engine's writer.
  struct Case {
    std::u16string_view text;
    uint8_t code;
  };
  // The shorter encoding wins. U+2028 takes 3 bytes in UTF-8, so the second text needs 5 bytes
  // against 6 in UTF-16; three Cyrillic letters need 6 in both, and the tie goes to the wide form.
  const Case cases[] = {
      {u"abc", rtl::vaString},                  // as short 8-bit text
      {u"a\nb", rtl::vaUTF8String},             // U+2028 has no 8-bit form
      {u"\u0436\u0436\u0436", rtl::vaWString},  // UTF-8 is no shorter
  };
  for (const Case& c : cases) {
    TkrWideStringList source;
    source.SetText(W(c.text));
    rtl::TMemoryStream stream;
    {
      // The inner block destroys the writer before the stream is examined, so nothing it may still
      // hold back is missed.
      TkrWriter writer(stream);
      source.WriteWideStrings(writer);
    }
    ASSERT_GT(stream.Size(), 0);
    // The first byte of a stored value is its type code, which shows the form the writer chose.
    EXPECT_EQ(static_cast<const uint8_t*>(stream.Memory())[0], c.code);
    stream.SetPosition(0);
    TkrWideStringList target;
    target.Add(W(u"old"));
    {
      TkrReader reader(stream);
      target.ReadWideStrings(reader);
    }
    EXPECT_TRUE(target.Equals(source)) << int(c.code);
    // The reader is already destroyed here, and the value must have been consumed to its last
    // byte.
    EXPECT_EQ(stream.Position(), stream.Size());
  }

  // Values the engine's writer puts down read back as well: 8-bit text in the default page.
  {
    AnsiPage page(1251);
    rtl::TMemoryStream stream;
    {
      TkrWriter writer(stream);
      writer.WriteString("\xE6\r\n\xCF");
      writer.WriteWideString(u"x\u2028y");
      writer.WriteInteger(5);
    }
    stream.SetPosition(0);
    // One reader serves all three calls, since the values lie one behind the other and each call
    // continues where the last one stopped.
    TkrReader reader(stream);
    list.ReadWideStrings(reader);
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"\u0436", u"\u041F"}));
    list.ReadWideStrings(reader);
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"x", u"y"}));
    // The integer is the third value; a value that is no string is refused with an error and not
    // converted.
    EXPECT_EQ(Raised([&] { list.ReadWideStrings(reader); }), "EReadError: Invalid property value");
  }
}

}  // namespace
