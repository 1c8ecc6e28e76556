/*
 * Checks locale-aware comparison, sort keys, and case, width and script mapping, by tables of
 * single cases and by rules that must hold for a whole word list. SortKey builds a binary key and
 * CompareKeys orders two of them with the same result values as CompareStringW, so the two ways of
 * ordering can be held against each other. Map, like SortKey, measures first, then fills and
 * expects equal lengths. Refused calls return 0 and are checked through the last error right
 * afterwards.
 */
#include "platform/os/Collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/os/OsError.h"

namespace {

using namespace os;

// The results are 1, 2 and 3, with 0 kept for failure, so a result must be compared with these
// names and not by its sign.
constexpr int LT = CSTR_LESS_THAN;
constexpr int EQ = CSTR_EQUAL;
constexpr int GT = CSTR_GREATER_THAN;

// Measures with an empty target, then fills a key of exactly that size. The text must not be
// empty, since a length of 0 counts as a failure here.
std::vector<uint8_t> SortKey(LCID lcid, uint32_t flags, std::u16string_view s) {
  const int n = LCMapSortKey(lcid, flags, s, {});
  EXPECT_GT(n, 0);
  std::vector<uint8_t> key(static_cast<size_t>(std::max(n, 0)));
  EXPECT_EQ(LCMapSortKey(lcid, flags, s, key), n);
  return key;
}

// Orders keys as unsigned bytes. Where one key is the beginning of the other, the shorter one is
// less: {5, 2} comes before {5, 2, 1}.
int CompareKeys(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c < 0 ? LT : GT;
  return a.size() < b.size() ? LT : a.size() > b.size() ? GT : EQ;
}

TEST(Collation, ComparesByLocaleAndFlags) {
  struct Case {
    LCID lcid;
    uint32_t flags;
    std::u16string a, b;
    int expected;
  };
  // Several rows repeat a pair of texts with another locale or flag, so the changed result comes
  // from that alone. "a10" against "a9" is less as text, because '1' sorts before '9', and greater
  // with SORT_DIGITSASNUMBERS, because 10 > 9.
  const Case cases[] = {
      {0x0409, 0, u"a", u"B", LT},
      {0x0409, 0, u"a", u"A", LT},  // lower case first
      {0x0409, NORM_IGNORECASE, u"abc", u"ABC", EQ},
      {0x0409, 0, u"résumé", u"resume", GT},
      {0x0409, NORM_IGNORENONSPACE, u"résumé", u"resume", EQ},
      {0x0409, NORM_IGNORENONSPACE, u"Resume", u"résumé", GT},  // case still counts
      {0x0409, NORM_IGNORENONSPACE | NORM_IGNORECASE, u"RÉSUMÉ", u"resume", EQ},
      {0x0409, 0, u"e\u0301", u"é", EQ},  // decomposed and precomposed
      {0x0409, NORM_IGNORESYMBOLS, u"a.b, c!", u"abc", EQ},
      {0x0409, NORM_IGNORESYMBOLS, u"$100+", u"100", EQ},
      {0x0409, 0, u"a.b", u"abc", LT},
      {0x0409, NORM_IGNOREWIDTH, u"ＡＢＣ", u"ABC", EQ},
      {0x0409, 0, u"ＡＢＣ", u"ABC", GT},
      {0x0411, NORM_IGNOREKANATYPE, u"あいう", u"アイウ", EQ},
      {0x0411, 0, u"あいう", u"アイウ", LT},
      {0x0409, SORT_DIGITSASNUMBERS, u"a10", u"a9", GT},
      {0x0409, 0, u"a10", u"a9", LT},
      {0x0409, 0, u"", u"a", LT},
      {0x0409, 0, u"", u"", EQ},
      {0x041D, 0, u"ö", u"z", GT},  // Swedish: ö after z
      {0x0407, 0, u"ö", u"z", LT},
      {0x0407, 0, u"Öl", u"Ofen", GT},   // German dictionary: Ö as O
      {0x10407, 0, u"Öl", u"Ofen", LT},  // German phone book: Ö as Oe
      {0x0C0A, 0, u"chico", u"czar", LT},
      {0x040A, 0, u"chico", u"czar", GT},         // traditional Spanish: ch after c
      {0x041F, NORM_IGNORECASE, u"ı", u"I", EQ},  // Turkish dotless i
      {0x0409, NORM_IGNORECASE, u"ı", u"I", GT},
      {LOCALE_NEUTRAL, 0, u"a", u"b", LT},
      {LOCALE_INVARIANT, NORM_IGNORECASE, u"STRASSE", u"strasse", EQ},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareStringW(c.lcid, c.flags, c.a, c.b), c.expected)
        << std::hex << c.lcid << " " << c.flags << " case " << (&c - cases);
    if (!c.a.empty() && !c.b.empty()) {  // an empty text has no sort key
      EXPECT_EQ(CompareKeys(SortKey(c.lcid, c.flags, c.a), SortKey(c.lcid, c.flags, c.b)),
                c.expected)
          << "sort keys, case " << (&c - cases);
    }
  }
}

TEST(Collation, WordSortKeepsHyphenatedWordsTogether) {
  std::vector<std::u16string> words = {u"cop", u"co-op", u"con", u"coop", u"co op"};
  // Sorts a copy of the list, so both orders start from the same input.
  auto sorted = [&](uint32_t flags) {
    std::vector<std::u16string> w = words;
    std::sort(w.begin(), w.end(), [&](const std::u16string& a, const std::u16string& b) {
      return CompareStringW(0x0409, flags, a, b) == CSTR_LESS_THAN;
    });
    return w;
  };
  // A word sort gives the hyphen little weight, so "co-op" must end up next to "coop". Which of
  // the two comes first is left open, hence the absolute distance.
  const auto word = sorted(0);
  const auto coop = std::find(word.begin(), word.end(), u"coop");
  const auto hyphen = std::find(word.begin(), word.end(), u"co-op");
  EXPECT_EQ(std::abs(coop - hyphen), 1);
  // As a string sort the hyphen is a symbol and comes before the letters.
  const auto str = sorted(SORT_STRINGSORT);
  // Both words begin with "co", so the third character decides, '-' against 'n'.
  EXPECT_LT(std::find(str.begin(), str.end(), u"co-op") - str.begin(),
            std::find(str.begin(), str.end(), u"con") - str.begin());
}

// Every comparison is antisymmetric, sorting and binary search agree, and sort keys
// order as the comparison does.
TEST(Collation, OrdersAreConsistent) {
  // Mixes case, accents, width, hyphens, digits, kana, digraphs, the Turkish i forms and an empty
  // text, where comparison rules tend to collide. The 35 words give 1225 ordered pairs for each
  // setting, including each word with itself.
  const std::vector<std::u16string> words = {
      u"apple",  u"Apple",   u"APPLE",  u"äpple", u"apple-pie", u"applepie", u"apple pie",
      u"éclair", u"eclair",  u"Eclair", u"zebra", u"Zürich",    u"zurich",   u"a1",
      u"a10",    u"a2",      u"$cash",  u"cash",  u"ｃａｓｈ",  u"ǆ",        u"dž",
      u"straße", u"strasse", u"co-op",  u"coop",  u"",          u"ß",        u"アイ",
      u"あい",   u"ı",       u"I",      u"i",     u"İ",         u"-",        u"'",
  };
  const std::pair<LCID, uint32_t> settings[] = {
      {0x0409, 0},
      {0x0409, NORM_IGNORECASE},
      {0x0409, NORM_IGNORENONSPACE},
      {0x0409, NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS},
      {0x0409, SORT_STRINGSORT | NORM_IGNOREWIDTH | NORM_IGNOREKANATYPE},
      {0x0409, SORT_DIGITSASNUMBERS},
      {0x041F, NORM_IGNORECASE},
      {0x041D, 0},
      {0x10407, NORM_IGNORECASE},
      {0x0411, NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH},
      {LOCALE_INVARIANT, 0},
  };
  for (const auto& [lcid, flags] : settings) {
    SCOPED_TRACE(testing::Message() << std::hex << lcid << " flags " << flags);
    for (const auto& a : words)
      for (const auto& b : words) {
        const int ab = CompareStringW(lcid, flags, a, b);
        // Failure must be ruled out first, because 0 is not an order and the mirror rule below
        // makes no sense for it.
        ASSERT_NE(ab, 0);
        // Swapping the arguments turns 1 into 3 and leaves 2 as it is, which is 4 minus the
        // result. A word compared with itself must therefore give 2.
        EXPECT_EQ(ab, 4 - CompareStringW(lcid, flags, b, a));
        if (!a.empty() && !b.empty()) {
          EXPECT_EQ(CompareKeys(SortKey(lcid, flags, a), SortKey(lcid, flags, b)), ab);
        }
      }
    // std::sort needs a strict weak order, so words that compare equal must give false both ways.
    // An inconsistent comparison would make the sort itself undefined.
    auto less = [&](const std::u16string& a, const std::u16string& b) {
      return CompareStringW(lcid, flags, a, b) == CSTR_LESS_THAN;
    };
    std::vector<std::u16string> sorted = words;
    std::sort(sorted.begin(), sorted.end(), less);
    for (size_t i = 1; i < sorted.size(); ++i)
      EXPECT_NE(CompareStringW(lcid, flags, sorted[i - 1], sorted[i]), CSTR_GREATER_THAN);
    for (const auto& w : words) {
      const auto it = std::lower_bound(sorted.begin(), sorted.end(), w, less);
      ASSERT_NE(it, sorted.end());
      // The search may stop at another word that counts as equal, such as "Apple" for "apple" when
      // case is ignored. The check therefore uses the comparison and not operator==.
      EXPECT_EQ(CompareStringW(lcid, flags, *it, w), CSTR_EQUAL);
    }
  }
}

TEST(Collation, EightBitComparisonsUseTheCodePage) {
  EXPECT_EQ(CompareStringA(0x0409, NORM_IGNORENONSPACE, "\xE9t\xE9", "ete"), EQ);
  EXPECT_EQ(CompareStringA(0x0419, NORM_IGNORECASE, "\xE0\xE1", "\xC0\xC1"), EQ);  // "аб" "АБ"
  EXPECT_EQ(CompareStringA(0x0419, 0, "\xE0", "\xE1"), LT);
  // Here the page is given outright, so Cyrillic bytes can be compared under an English locale. An
  // unknown page fails with 0.
  EXPECT_EQ(CompareStringInCodePage(1251, 0x0409, NORM_IGNORECASE, "\xE0", "\xC0"), EQ);
  EXPECT_EQ(CompareStringInCodePage(12345, 0x0409, 0, "a", "b"), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Collation, ComparisonErrors) {
  EXPECT_EQ(CompareStringW(0x1234, 0, u"a", u"b"), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A mapping flag has no meaning for a comparison and is refused rather than ignored.
  EXPECT_EQ(CompareStringW(0x0409, LCMAP_UPPERCASE, u"a", u"b"), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  uint8_t small[2];
  EXPECT_EQ(LCMapSortKey(0x0409, 0, u"abcdef", small), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  const auto key = SortKey(0x0409, LCMAP_SORTKEY, u"abc");
  // The key ends with a zero byte, which is part of the measured length.
  EXPECT_EQ(key.back(), 0);
}

TEST(Collation, ComparesOnSeveralThreads) {
  const std::vector<std::u16string> words = {u"b", u"A", u"á", u"a", u"B", u"ä", u"c"};
  // Results from a single thread serve as the reference. They are stored in the order of the
  // nested loops, and k in the threads walks the list the same way, so both loops must keep the
  // same order.
  std::vector<int> expected;
  for (const auto& a : words)
    for (const auto& b : words) expected.push_back(CompareStringW(0x0407, NORM_IGNORECASE, a, b));
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        size_t k = 0;
        for (const auto& a : words)
          for (const auto& b : words)
            if (CompareStringW(0x0407, NORM_IGNORECASE, a, b) != expected[k++]) ++mismatches[t];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Measuring matters because a mapping may change the length: half-width が becomes ｶﾞ, one unit
// turning into two.
std::u16string Map(LCID lcid, uint32_t flags, std::u16string_view s) {
  const int n = LCMapStringW(lcid, flags, s, {});
  EXPECT_GT(n, 0) << "error " << GetLastError();
  std::u16string r(static_cast<size_t>(std::max(n, 0)), u'\0');
  EXPECT_EQ(LCMapStringW(lcid, flags, s, r), n);
  return r;
}

TEST(Collation, LocaleMapping) {
  struct Case {
    LCID lcid;
    uint32_t flags;
    std::u16string src, expected;
  };
  const Case cases[] = {
      {0x0409, LCMAP_UPPERCASE, u"straße ǆ ÿ", u"STRAßE Ǆ Ÿ"},  // lengths stay
      {0x0409, LCMAP_LOWERCASE, u"ÀB İ", u"àb i"},
      {0x0409, LCMAP_UPPERCASE, u"\U00010428", u"\U00010400"},  // a surrogate pair
      {0x041F, LCMAP_UPPERCASE, u"i", u"I"},
      {0x041F, LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING, u"iı", u"İI"},
      {0x041F, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING, u"Iİ", u"ıi"},
      {0x0411, LCMAP_KATAKANA, u"ひらがな", u"ヒラガナ"},
      {0x0411, LCMAP_HIRAGANA, u"カタカナ", u"かたかな"},
      {0x0411, LCMAP_FULLWIDTH, u"A1 ｶﾞ", u"Ａ１\u3000ガ"},
      {0x0411, LCMAP_HALFWIDTH, u"Ａ１\u3000ガ", u"A1 ｶﾞ"},
      {0x0411, LCMAP_HALFWIDTH | LCMAP_KATAKANA, u"が", u"ｶﾞ"},
      {0x0409, LCMAP_BYTEREV, u"\u0102", u"\u0201"},
      {0x0409, NORM_IGNORENONSPACE, u"résumé", u"resume"},
      {0x0409, NORM_IGNORESYMBOLS, u"a-b.c!", u"abc"},
      {0x0804, LCMAP_SIMPLIFIED_CHINESE, u"漢語", u"汉语"},
      {0x0404, LCMAP_TRADITIONAL_CHINESE, u"汉语", u"漢語"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Map(c.lcid, c.flags, c.src), c.expected) << "case " << (&c - cases);

  char16_t small[2];
  EXPECT_EQ(LCMapStringW(0x0409, LCMAP_UPPERCASE, u"abc", small), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Refused are no flag at all, pairs that contradict each other, the sort key flag, which belongs
  // to LCMapSortKey, and linguistic casing without a direction. One unit fits the target, so its
  // size cannot be the cause.
  for (uint32_t bad : {0u, LCMAP_UPPERCASE | LCMAP_LOWERCASE, LCMAP_SORTKEY,
                       LCMAP_HIRAGANA | LCMAP_KATAKANA, LCMAP_LINGUISTIC_CASING}) {
    EXPECT_EQ(LCMapStringW(0x0409, bad, u"a", small), 0) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS) << bad;
  }

  char a[8];
  const int n = LCMapStringA(0x0419, LCMAP_UPPERCASE, "\xE0\xE1z", a);  // "абz" in 1251
  // The result is counted and not terminated, so the string is built from the returned length.
  EXPECT_EQ(std::string(a, static_cast<size_t>(n)), "\xC0\xC1Z");

  char16_t buf[] = u"aßǆ\U00010428";
  // Three letters and a surrogate pair make 5 units. The span leaves out the terminator, which the
  // string built from buf below still needs.
  EXPECT_EQ(CharUpperBuffW(std::span(buf, 5)), 5u);
  EXPECT_EQ(std::u16string(buf), u"AßǄ\U00010400");
  EXPECT_EQ(CharLowerBuffW(std::span(buf, 5)), 5u);
  EXPECT_EQ(std::u16string(buf), u"aßǆ\U00010428");
}

TEST(Collation, Folding) {
  struct Case {
    uint32_t flags;
    std::u16string src, expected;
  };
  // Folding can shrink or grow a text. The digits come from two scripts and both end up as ASCII;
  // three ligatures become six letters; half-width ka and its voicing mark join into one unit when
  // both flags are given.
  const Case cases[] = {
      {MAP_PRECOMPOSED, u"e\u0301a", u"éa"},
      {MAP_COMPOSITE, u"éa", u"e\u0301a"},
      {MAP_FOLDDIGITS, u"\u0661\u0662x3\u096A", u"12x34"},
      {MAP_FOLDCZONE, u"ＡＢ１ｶ", u"AB1カ"},
      {MAP_EXPAND_LIGATURES, u"æﬁŒ", u"aefiOE"},
      {MAP_FOLDCZONE | MAP_PRECOMPOSED, u"ｶﾞ", u"ガ"},
  };
  for (const Case& c : cases) {
    const int n = FoldStringW(c.flags, c.src, {});
    // Stops here on failure, because n becomes the size of the target.
    ASSERT_GT(n, 0) << c.flags;
    std::u16string r(static_cast<size_t>(n), u'\0');
    EXPECT_EQ(FoldStringW(c.flags, c.src, r), n);
    EXPECT_EQ(r, c.expected) << c.flags;
  }
  char16_t buf[4];
  // No flag, or flags that work against each other, must fail rather than have one of them win
  // silently.
  for (uint32_t bad :
       {0u, MAP_PRECOMPOSED | MAP_COMPOSITE, MAP_EXPAND_LIGATURES | MAP_COMPOSITE, 0x4000u}) {
    EXPECT_EQ(FoldStringW(bad, u"a", buf), 0) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS) << bad;
  }
}

}  // namespace
