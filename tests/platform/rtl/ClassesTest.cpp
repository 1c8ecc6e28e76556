/*
 * Checks the string list's sorting, duplicate handling, name=value access, text formats, change
 * events, object ownership and file access. Small helpers fill a list, flatten it to one string
 * and turn a list error into its message, so a single comparison covers a whole list or failure.
 * Many tests run one list through a chain of changes, so each expected value depends on the steps
 * before it. Tables of cases cover the parsing rules and the events each operation raises.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace {

using namespace rtl;
using namespace std::string_literals;

// An empty list and a list holding one empty string both give "", so tests where this matters
// compare the count too.
std::string Joined(const TStringList& l) {
  std::string r;
  for (int i = 0; i < l.Count(); ++i) r += (i ? "|" : "") + l[i];
  return r;
}

void Fill(TStringList& l, std::initializer_list<const char*> items) {
  for (const char* s : items) l.Add(s);
}

// Only list errors are turned into text; an exception of another type passes through and fails the
// test.
template <class F>
std::string ErrorText(F&& f) {
  try {
    f();
  } catch (const EStringListError& e) {
    return e.Message();
  }
  return "no error";
}

TEST(StringList, SortedFindAnswersTheInsertPosition) {
  TStringList l;
  // Sorted before it is filled, so each Add has to find its own place. The default order ignores
  // case, which puts Bravo between alpha and charlie.
  l.SetSorted(true);
  Fill(l, {"delta", "Bravo", "alpha", "charlie"});
  EXPECT_EQ(Joined(l), "alpha|Bravo|charlie|delta");
  struct Case {
    const char* s;
    bool found;
    // The position of the match or, without one, the place where the string would be inserted.
    // "bz" sorts after Bravo and before charlie, giving 2; "zulu" goes behind the last item,
    // giving 4, the count.
    int index;
  } cases[] = {{"", false, 0},   {"ALPHA", true, 0}, {"b", false, 1},   {"bravo", true, 1},
               {"bz", false, 2}, {"d", false, 3},    {"zulu", false, 4}};
  for (const Case& c : cases) {
    int index = -1;
    EXPECT_EQ(l.Find(c.s, index), c.found) << c.s;
    EXPECT_EQ(index, c.index) << c.s;
  }
  EXPECT_EQ(l.IndexOf("CHARLIE"), 2);
  EXPECT_EQ(l.IndexOf("echo"), -1);
}

TEST(StringList, DuplicateModesOfSortedList) {
  TObject a, b;
  TStringList ignore;
  // No duplicate mode is chosen, so this shows the default.
  ignore.SetSorted(true);
  Fill(ignore, {"x", "y"});
  EXPECT_EQ(ignore.AddObject("X", &a), 0);  // answers the found index, stores nothing
  EXPECT_EQ(Joined(ignore), "x|y");
  EXPECT_EQ(ignore.Objects(0), nullptr);

  TStringList accept;
  accept.SetSorted(true);
  accept.SetDuplicates(TDuplicates::dupAccept);
  Fill(accept, {"a", "m", "z"});
  EXPECT_EQ(accept.AddObject("M", &a), 1);  // next to the equal one, before it
  // The list is a|M|m|z before this call, and the new string goes in front of both equal ones. Its
  // object is therefore at 1 and the earlier one moves to 2.
  EXPECT_EQ(accept.AddObject("m", &b), 1);
  EXPECT_EQ(Joined(accept), "a|m|M|m|z");
  EXPECT_EQ(accept.Objects(1), &b);
  EXPECT_EQ(accept.Objects(2), &a);
  int index = -1;
  EXPECT_TRUE(accept.Find("m", index));
  EXPECT_EQ(index, 1);  // the first of the equal strings

  TStringList error;
  error.SetSorted(true);
  error.SetDuplicates(TDuplicates::dupError);
  Fill(error, {"a"});
  EXPECT_EQ(ErrorText([&] { error.Add("A"); }), "String list does not allow duplicates");
  EXPECT_EQ(error.Count(), 1);

  // An unsorted list takes everything, in order.
  TStringList plain;
  // The duplicate mode has an effect only while the list is sorted.
  plain.SetDuplicates(TDuplicates::dupError);
  Fill(plain, {"b", "a", "b"});
  EXPECT_EQ(Joined(plain), "b|a|b");
}

TEST(StringList, InsertRechecksItsPlaceAfterTheChangingEvent) {
  struct Clearer {
    static void Changing(void* self, TObject*) {
      auto* l = static_cast<TStringList*>(self);
      // The handler removes itself first, because Clear raises the changing event too and would
      // call it again without end.
      l->OnChanging = {};  // once
      l->Clear();
    }
  };
  TStringList unsorted;
  Fill(unsorted, {"a", "b", "c"});
  unsorted.OnChanging = {&unsorted, &Clearer::Changing};
  // Index 3 equals the count and is valid when the call begins. The handler then empties the list,
  // so the index has to be checked again before anything is stored.
  EXPECT_EQ(ErrorText([&] { unsorted.Insert(3, "d"); }), "List index out of bounds (3)");
  EXPECT_EQ(unsorted.Count(), 0);

  TStringList sorted;
  sorted.SetSorted(true);
  Fill(sorted, {"a", "b", "c"});
  sorted.OnChanging = {&sorted, &Clearer::Changing};
  // Here the place comes from the search for "z", which answers 3 before the event; after the
  // clear it is as stale as an index given by the caller.
  EXPECT_EQ(ErrorText([&] { sorted.Add("z"); }), "List index out of bounds (3)");
  EXPECT_EQ(sorted.Count(), 0);
  sorted.Add("z");  // the handler is gone: an ordinary add
  EXPECT_EQ(Joined(sorted), "z");
}

TEST(StringList, SortedListRefusesPositionalChanges) {
  TStringList l;
  Fill(l, {"b", "a"});
  l.SetSorted(true);
  const std::string sortedText = "Operation not allowed on sorted list";
  // A caller's choice of position or replacement text could break the order that the binary search
  // depends on, so such calls are refused.
  EXPECT_EQ(ErrorText([&] { l.Insert(0, "c"); }), sortedText);
  EXPECT_EQ(ErrorText([&] { l.SetStrings(0, "c"); }), sortedText);
  EXPECT_EQ(ErrorText([&] { l.Move(0, 1); }), sortedText);
  EXPECT_EQ(ErrorText([&] { l.SetValues("k", "v"); }), sortedText);
  EXPECT_EQ(Joined(l), "a|b");  // nothing was lost or added on the way
}

TEST(StringList, IndexErrorsNameTheIndex) {
  TStringList l;
  Fill(l, {"a", "b"});
  EXPECT_EQ(ErrorText([&] { l.Strings(2); }), "List index out of bounds (2)");
  EXPECT_EQ(ErrorText([&] { l.Objects(-1); }), "List index out of bounds (-1)");
  EXPECT_EQ(ErrorText([&] { l.Delete(5); }), "List index out of bounds (5)");
  // Insert accepts 0 up to the count, while the other calls stop one below it. With two items, 3
  // is refused here and 2 is accepted further down.
  EXPECT_EQ(ErrorText([&] { l.Insert(3, "x"); }), "List index out of bounds (3)");
  // With two indexes, the message names the one that is out of range.
  EXPECT_EQ(ErrorText([&] { l.Exchange(0, 2); }), "List index out of bounds (2)");
  EXPECT_EQ(ErrorText([&] { l.Move(0, 2); }), "List index out of bounds (2)");
  EXPECT_EQ(ErrorText([&] { l.Names(7); }), "List index out of bounds (7)");
  l.Insert(2, "c");  // at Count is allowed
  EXPECT_EQ(Joined(l), "a|b|c");
}

TEST(StringList, InsertDeleteExchangeMove) {
  TStringList l;
  Fill(l, {"a", "b", "c", "d"});
  l.Insert(1, "x");
  EXPECT_EQ(Joined(l), "a|x|b|c|d");
  l.Delete(0);
  // Without its first item the list is x|b|c|d, and the exchange swaps the two ends.
  l.Exchange(0, 3);
  EXPECT_EQ(Joined(l), "d|b|c|x");
  // The item is taken out first and the rest close up, so the target is its index in the finished
  // list: d ends at 3.
  l.Move(0, 3);
  EXPECT_EQ(Joined(l), "b|c|x|d");
  l.Move(3, 0);
  EXPECT_EQ(Joined(l), "d|b|c|x");
}

// Counts destructions through a pointer, so the counter has to outlive every list that owns such
// an object.
struct Counted : TObject {
  int* frees;
  explicit Counted(int* f) : frees(f) {}
  void BeforeDestruction() override { ++*frees; }
};

TEST(StringList, OwnedObjectsAreFreedOnDeleteClearAndDestruction) {
  int frees = 0;
  {
    // The argument makes the list the owner of its objects: it frees them, and the test does not.
    TStringList l(true);
    l.AddObject("a", new Counted(&frees));
    l.AddObject("b", new Counted(&frees));
    l.AddObject("c", new Counted(&frees));
    l.AddObject("d", new Counted(&frees));
    l.Move(0, 3);  // moving keeps the object alive
    EXPECT_EQ(frees, 0);
    // The order is now b|c|d|a. The delete that follows frees b's object, and the clear frees the
    // other three, giving 4.
    EXPECT_EQ(l.IndexOfObject(l.Objects(3)), 3);
    l.Delete(0);
    EXPECT_EQ(frees, 1);
    l.Exchange(0, 1);
    l.Clear();
    EXPECT_EQ(frees, 4);
    // Left in the list on purpose: leaving the scope destroys the list, which frees this object as
    // the fifth.
    l.AddObject("e", new Counted(&frees));
  }
  EXPECT_EQ(frees, 5);

  TObject kept;
  TStringList notOwning;
  notOwning.AddObject("a", &kept);
  notOwning.Delete(0);  // would crash the test if it freed a stack object
}

TEST(StringList, NamesAndValues) {
  TStringList l;
  Fill(l, {"Host=example", "Port=80", "novalue", "Empty=", "a=b=c"});
  EXPECT_EQ(l.Names(0), "Host");
  // A line without the separator has neither a name nor a value, so "novalue" cannot be found by
  // name either.
  EXPECT_EQ(l.Names(2), "");
  EXPECT_EQ(l.ValueFromIndex(1), "80");
  EXPECT_EQ(l.ValueFromIndex(2), "");
  // Index -1 answers an empty string and not an error, so the result of a failed name search can
  // be passed straight on.
  EXPECT_EQ(l.ValueFromIndex(-1), "");
  EXPECT_EQ(l.Values("HOST"), "example");
  // Only the first separator splits the line; later ones belong to the value.
  EXPECT_EQ(l.Values("a"), "b=c");
  EXPECT_EQ(l.Values("missing"), "");
  EXPECT_EQ(l.IndexOfName("port"), 1);
  EXPECT_EQ(l.IndexOfName("novalue"), -1);
  EXPECT_EQ(l.IndexOfName("empty"), 3);

  l.SetValues("port", "8080");  // replaces the line under the name as given
  EXPECT_EQ(l[1], "port=8080");
  l.SetValues("User", "me");  // appends
  EXPECT_EQ(l[5], "User=me");
  l.SetValues("Host", "");  // deletes
  EXPECT_EQ(l.IndexOfName("Host"), -1);
  l.SetValues("absent", "");
  // Five lines, plus User, minus Host. Setting an absent name to an empty value adds nothing.
  EXPECT_EQ(l.Count(), 5);
  l.SetValueFromIndex(0, "443");
  EXPECT_EQ(l[0], "port=443");
  // With index -1 a new line is appended, and its name is empty.
  l.SetValueFromIndex(-1, "v");
  EXPECT_EQ(l[l.Count() - 1], "=v");

  TStringList colon;
  // With ':' as the separator, '=' is an ordinary character and stays in the value.
  colon.SetNameValueSeparator(':');
  Fill(colon, {"k:v=w"});
  EXPECT_EQ(colon.Values("K"), "v=w");
  colon.SetCaseSensitive(true);
  // Case sensitivity covers the search for names as well, so "K" no longer finds "k".
  EXPECT_EQ(colon.Values("K"), "");
}

TEST(StringList, CommaTextQuotesWhatWouldNotReadBack) {
  TStringList l;
  Fill(l, {"plain", "two words", "a,b", "say \"hi\"", "", "tab\there", "\xE4"});
  const std::string text = l.CommaText();
  // Blanks, tabs, commas and quotes force quoting, and inner quotes are doubled. An empty item
  // among others needs none, as the two commas already mark it.
  EXPECT_EQ(text, "plain,\"two words\",\"a,b\",\"say \"\"hi\"\"\",,\"tab\there\",\xE4");
  TStringList back;
  back.SetCommaText(text);
  EXPECT_TRUE(back.Equals(l)) << Joined(back);

  struct Case {
    const char* text;
    const char* items;
    int count;
  } cases[] = {
      {"a b,c", "a|b|c", 3},     // blanks separate items when not quoted
      {"  a ,  b  ", "a|b", 2},  // blanks around items are dropped
      {"a,,b", "a||b", 3},
      {"a,", "a|", 2},  // a final delimiter adds an empty item
      {",", "|", 2},
      {"\"\"", "", 1},
      {"", "", 0},
      {"\"x y\"z,w", "x y|z|w", 3},  // text after a closing quote is a new item
      {"\"open", "open", 1},         // an unclosed quote takes the rest
      {"\"a\"\"b\"", "a\"b", 1},
  };
  for (const Case& c : cases) {
    back.SetCommaText(c.text);
    EXPECT_EQ(back.Count(), c.count) << c.text;
    EXPECT_EQ(Joined(back), c.items) << c.text;
  }

  TStringList single;
  single.Add("");
  // A lone empty item has to be quoted, because the empty text reads back as a list with no items.
  EXPECT_EQ(single.CommaText(), "\"\"");
  single.Clear();
  EXPECT_EQ(single.CommaText(), "");

  TStringList semi;
  semi.SetDelimiter(';');
  semi.SetQuoteChar('\'');
  Fill(semi, {"a,b", "c;d", "it's"});
  // What needs quoting depends on the delimiter and quote character in use: the comma is harmless
  // here, the semicolon is not, and the apostrophe is doubled.
  EXPECT_EQ(semi.DelimitedText(), "a,b;'c;d';'it''s'");
  EXPECT_EQ(semi.CommaText(), "\"a,b\",c;d,it's");  // CommaText keeps its own characters
  TStringList semiBack;
  semiBack.SetDelimiter(';');
  semiBack.SetQuoteChar('\'');
  semiBack.SetDelimitedText(semi.DelimitedText());
  EXPECT_TRUE(semiBack.Equals(semi));
}

TEST(StringList, TextEndsEveryLineAndSplitsAtAnyLineBreak) {
  TStringList l;
  EXPECT_EQ(l.Text(), "");
  Fill(l, {"a", "", "b"});
  // The last line gets a line break too. Reading therefore treats a final break as the end of a
  // line and not as the start of another: "a\r\n" is one item.
  EXPECT_EQ(l.Text(), "a\r\n\r\nb\r\n");
  struct Case {
    // Full strings and not character pointers, because one case contains a zero byte that would
    // cut a pointer's text short.
    std::string text;
    std::string items;
    int count;
  } cases[] = {
      {"a\r\nb\nc\rd", "a|b|c|d", 4},
      {"a\r\n", "a", 1},
      {"a\n\n", "a|", 2},
      {"\r\n", "", 1},
      {"a\r\r\nb", "a||b", 3},
      {"a\n\rb", "a||b", 3},  // LF CR is two breaks
      {"", "", 0},
      {"x\0y\nz"s, "x\0y|z"s, 2},  // zero bytes stay in the line
  };
  for (const Case& c : cases) {
    l.SetText(c.text);
    EXPECT_EQ(l.Count(), c.count) << c.text;
    EXPECT_EQ(Joined(l), c.items) << c.text;
  }
}

// Records the order of events, "<" before a change and ">" after it. The handlers are static and
// reach the log through the self pointer stored next to them.
struct EventLog {
  std::string log;
  static void Changing(void* self, TObject*) { static_cast<EventLog*>(self)->log += "<"; }
  static void Change(void* self, TObject*) { static_cast<EventLog*>(self)->log += ">"; }
  void Attach(TStringList& l) {
    l.OnChanging = {this, &EventLog::Changing};
    l.OnChange = {this, &EventLog::Change};
  }
};

TEST(StringList, ChangeEventsFollowTheUpdateCount) {
  TStringList l;
  EventLog ev;
  ev.Attach(l);
  l.Add("b");
  l.Add("a");
  EXPECT_EQ(ev.log, "<><>");
  ev.log.clear();
  // Only the outermost pair counts: the first BeginUpdate raises "<", and ">" waits for the
  // EndUpdate that brings the count back to 0, however many changes lie between.
  l.BeginUpdate();
  l.BeginUpdate();
  l.Add("c");
  l.Delete(0);
  l.SetText("x\ny\nz");
  EXPECT_EQ(l.UpdateCount(), 2);
  l.EndUpdate();
  EXPECT_EQ(ev.log, "<");
  l.EndUpdate();
  EXPECT_EQ(ev.log, "<>");
  l.EndUpdate();  // unbalanced: ignored
  EXPECT_EQ(l.UpdateCount(), 0);

  struct Op {
    const char* name;
    void (*run)(TStringList&);
    // Most operations raise one pair, however many items they touch. Clearing an empty list raises
    // nothing, and setting a new name raises two pairs. A failed delete raises none, so its index
    // is checked before the changing event.
    const char* events;
  } ops[] = {
      {"SetText", [](TStringList& x) { x.SetText("1\n2\n3"); }, "<>"},
      {"CommaText", [](TStringList& x) { x.SetCommaText("1,2"); }, "<>"},
      {"Move", [](TStringList& x) { x.Move(0, 2); }, "<>"},
      {"Sort", [](TStringList& x) { x.Sort(); }, "<>"},
      {"Clear", [](TStringList& x) { x.Clear(); }, "<>"},
      {"Clear empty",
       [](TStringList& x) {
         x.Clear();
         x.Clear();
       },
       "<>"},
      {"Exchange", [](TStringList& x) { x.Exchange(0, 1); }, "<>"},
      {"SetObjects", [](TStringList& x) { x.SetObjects(0, nullptr); }, "<>"},
      {"SetValues new", [](TStringList& x) { x.SetValues("k", "v"); }, "<><>"},
      {"Failed Delete",
       [](TStringList& x) {
         try {
           x.Delete(9);
         } catch (const EStringListError&) {
         }
       },
       ""},
  };
  for (const Op& op : ops) {
    // Every operation starts from the same three items. This reset raises events of its own, so
    // the log is cleared after it.
    l.SetText("z\ny\nx");
    ev.log.clear();
    op.run(l);
    EXPECT_EQ(ev.log, op.events) << op.name;
  }

  // A failure inside an update still ends it.
  l.SetSorted(true);
  l.SetDuplicates(TDuplicates::dupError);
  TStringList src;
  // The list holds x, y and z at this point, so "q" is accepted and "x" then fails as a duplicate
  // in the middle of the update.
  Fill(src, {"q", "x"});
  ev.log.clear();
  EXPECT_THROW(l.AddStrings(src), EStringListError);
  EXPECT_EQ(l.UpdateCount(), 0);
  EXPECT_EQ(ev.log, "<>");
}

TEST(StringList, CustomSortAndSortedFlag) {
  TStringList l;
  Fill(l, {"ccc", "a", "bb", "dddd", "e"});
  // The callback gets two indexes into the list, not the strings. Subtracting the first length
  // from the second puts longer items first, and the casts keep the unsigned sizes from wrapping
  // below zero.
  l.CustomSort([](const TStringList& x, int i1, int i2) {
    return static_cast<int>(x[i2].size()) - static_cast<int>(x[i1].size());
  });
  EXPECT_EQ(l[0], "dddd");
  EXPECT_EQ(l[1], "ccc");
  EXPECT_EQ(l[2], "bb");
  // Switching the flag on sorts the list again by its own comparison, discarding the order by
  // length.
  l.SetSorted(true);
  EXPECT_EQ(Joined(l), "a|bb|ccc|dddd|e");
  l.Add("c");
  EXPECT_EQ(Joined(l), "a|bb|c|ccc|dddd|e");
  // A comparison that never answers "equal" must not run off the list.
  TStringList bad;
  for (int i = 0; i < 50; ++i) bad.Add(std::to_string(i));
  bad.CustomSort([](const TStringList&, int, int) { return -1; });
  bad.CustomSort([](const TStringList&, int, int) { return 1; });
  EXPECT_EQ(bad.Count(), 50);

  // A large list with many equal keys is fully ordered.
  TStringList big;
  // 101 is prime and does not divide 7919, so the products run through all 101 remainders and each
  // key comes up 19 or 20 times.
  for (int i = 0; i < 2000; ++i) big.Add(std::to_string((i * 7919) % 101));
  big.SetSorted(true);
  for (int i = 1; i < big.Count(); ++i) EXPECT_LE(big.CompareStrings(big[i - 1], big[i]), 0);
}

TEST(StringList, AssignAddStringsEquals) {
  TObject o;
  TStringList src;
  // Filled in this state the list is a|a|b, with the object at index 2.
  src.SetSorted(true);
  src.SetDuplicates(TDuplicates::dupAccept);
  src.SetNameValueSeparator(':');
  src.AddObject("b", &o);
  Fill(src, {"a", "a"});

  TStringList dst;
  Fill(dst, {"old"});
  // Replaces the old content and also takes over the sorted flag, duplicate mode, separator and
  // object pointers.
  dst.Assign(src);
  EXPECT_TRUE(dst.Equals(src));
  EXPECT_TRUE(dst.Sorted());
  EXPECT_EQ(dst.Duplicates(), TDuplicates::dupAccept);
  EXPECT_EQ(dst.NameValueSeparator(), ':');
  EXPECT_EQ(dst.Objects(2), &o);

  TStringList more;
  Fill(more, {"x", "y"});
  // The number of items to add has to be fixed before the first is appended, or the source would
  // keep growing and the loop would not end.
  more.AddStrings(more);  // adding itself doubles it
  EXPECT_EQ(Joined(more), "x|y|x|y");
  // The target is not sorted, so the items are appended in source order; "b" lands at 6 and brings
  // its object with it.
  more.AddStrings(src);
  EXPECT_EQ(Joined(more), "x|y|x|y|a|a|b");
  EXPECT_EQ(more.Objects(6), &o);

  TStringList upper;
  Fill(upper, {"A", "A", "B"});
  // The two lists match item for item apart from case, which their default comparison would
  // ignore.
  EXPECT_FALSE(upper.Equals(src));  // Equals compares bytes
  EXPECT_FALSE(upper.Equals(more));
}

// Makes a fresh directory and removes it with its contents on leaving the scope, even if a check
// ends the test early.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/rtl_classes_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(StringList, FilesKeepTheBytes) {
  TempDir dir;
  const std::string name = dir.File("list.txt");
  {
    std::ofstream f(name, std::ios::binary);
    // Uses all three kinds of line break, bytes above 127, and no break after the last line.
    f << "one\r\ntwo\nthr\xE9\xE9\rfour";
  }
  TStringList l;
  l.LoadFromFile(name);
  EXPECT_EQ(Joined(l), "one|two|thr\xE9\xE9|four");
  l.SaveToFile(name);
  std::ifstream in(name, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Saving writes each line with CR LF, the last one included, while the text bytes stay as they
  // were.
  EXPECT_EQ(bytes, "one\r\ntwo\r\nthr\xE9\xE9\r\nfour\r\n");

  try {
    l.LoadFromFile(dir.File("missing.txt"));
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + dir.File("missing.txt") +
                               "\". The system cannot find the file specified");
  }
  // The file is opened before the old lines are dropped.
  EXPECT_EQ(l.Count(), 4);  // a failed load leaves the list
  try {
    l.SaveToFile(dir.File("no/such/dir.txt"));
    FAIL();
  } catch (const EFCreateError& e) {
    // Searching backwards from position 0 tests for a prefix, so the system's own reason after it
    // can vary.
    EXPECT_EQ(e.Message().rfind("Cannot create file \"" + dir.File("no/such/dir.txt") + "\". ", 0),
              0u);
  }

  // From a stream: only from the stream's position.
  TMemoryStream ms;
  const std::string text = "skip\nx\ny";
  ms.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  // "skip" and its line break take five bytes, so reading starts at "x" and the first line is left
  // out.
  ms.SetPosition(5);
  l.LoadFromStream(ms);
  EXPECT_EQ(Joined(l), "x|y");
}

}  // namespace
