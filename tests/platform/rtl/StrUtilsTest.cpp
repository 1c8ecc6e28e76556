/*
 * Pins down the edge behaviour of the Pascal-style string routines: slicing, searching, trimming,
 * case folding, quoting and replacing. Most tests run a table of inputs through one routine and
 * stream the inputs into the failure text, so a failing row can be identified. Two rules recur.
 * Positions in Copy, Pos, Delete and Insert count from 1, and case folding touches ASCII letters
 * alone. Literals with the s suffix carry their length, which lets zero bytes take part as data.
 */
#include <gtest/gtest.h>

#include "platform/rtl/SysUtils.h"

namespace {

using namespace rtl;
using namespace std::string_literals;

// An index below 1 is moved to 1 without shortening the count, so index -5 with count 1 still
// gives "a". The rows with INT64_MAX matter because adding index and count before clamping would
// overflow.
TEST(StrUtils, CopyClampsIndexAndCount) {
  struct Case {
    const char* s;
    int64_t index, count;
    const char* expected;
  } cases[] = {
      {"abc", 1, 2, "ab"},
      {"abc", 0, 2, "ab"},
      {"abc", -5, 1, "a"},
      {"abc", 2, 100, "bc"},
      {"abc", 3, 1, "c"},
      {"abc", 4, 1, ""},
      {"abc", 5, 1, ""},
      {"abc", 2, 0, ""},
      {"abc", 2, -1, ""},
      {"", 1, 1, ""},
      {"abc", 1, INT64_MAX, "abc"},
      {"abc", INT64_MAX, INT64_MAX, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Copy(c.s, c.index, c.count), c.expected) << c.s << " " << c.index << " " << c.count;
  EXPECT_EQ(Copy("abcdef", 4), "def");
  // The s suffix is needed here: built from a plain pointer, the string would end at the zero byte
  // and hold just "a".
  EXPECT_EQ(Copy("a\0b"s, 2, 2), "\0b"s);  // zero bytes are ordinary bytes
}

// The result counts from the start of the string, not from the offset: looking for "b" in "abcb"
// from 3 gives 4. Zero means not found, and it is also the answer for an empty pattern or an
// offset of 0.
TEST(StrUtils, PosFindsFirstOccurrenceFromOffset) {
  struct Case {
    const char* sub;
    const char* s;
    int64_t offset, expected;
  } cases[] = {
      {"b", "abcb", 1, 2}, {"b", "abcb", 3, 4}, {"b", "abcb", 5, 0},  {"", "abc", 1, 0},
      {"x", "abc", 1, 0},  {"abc", "ab", 1, 0}, {"b", "abcb", 0, 0},  {"cb", "abcb", 2, 3},
      {"B", "abcb", 1, 0}, {"a", "", 1, 0},     {"bc", "abcb", 4, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Pos(c.sub, c.s, c.offset), c.expected) << c.sub << " in " << c.s << " @" << c.offset;
}

// The two routines treat a low index differently. Delete does nothing at index 0, whereas Insert
// moves 0 or -3 up to the front. Past the end, Delete again does nothing and Insert appends.
TEST(StrUtils, DeleteAndInsertClamp) {
  struct DelCase {
    int64_t index, count;
    const char* expected;
  } dels[] = {{2, 2, "ade"},   {4, 10, "abc"},   {0, 2, "abcde"},   {6, 1, "abcde"},
              {1, 0, "abcde"}, {1, -1, "abcde"}, {1, INT64_MAX, ""}};
  for (const DelCase& c : dels) {
    std::string s = "abcde";
    Delete(s, c.index, c.count);
    EXPECT_EQ(s, c.expected) << c.index << " " << c.count;
  }
  struct InsCase {
    int64_t index;
    const char* expected;
  } ins[] = {{1, "XYabc"}, {2, "aXYbc"}, {4, "abcXY"}, {99, "abcXY"}, {0, "XYabc"}, {-3, "XYabc"}};
  for (const InsCase& c : ins) {
    std::string s = "abc";
    Insert("XY", s, c.index);
    EXPECT_EQ(s, c.expected) << c.index;
  }
}

TEST(StrUtils, TrimRemovesControlBytesAndBlanksOnly) {
  const std::string s = "\x01 \t a b \r\n\x20"s;
  EXPECT_EQ(Trim(s), "a b");
  // The one-sided trims leave the blanks at the other end in place, including the line break.
  EXPECT_EQ(TrimLeft(s), "a b \r\n ");
  EXPECT_EQ(TrimRight(s), "\x01 \t a b");
  EXPECT_EQ(Trim("\0x\0"s), "x");
  // Bytes from $80 up are characters of the code page, not blanks.
  EXPECT_EQ(Trim("\xA0x\xFF"), "\xA0x\xFF");
  EXPECT_EQ(Trim("  "), "");
  EXPECT_EQ(Trim(""), "");
}

TEST(StrUtils, CaseMappingAndComparisonFoldAsciiOnly) {
  // The punctuation consists of ASCII neighbours of the letter ranges: '[' follows 'Z', '`'
  // precedes 'a' and '{' follows 'z'. An off-by-one range check would change them.
  EXPECT_EQ(UpperCase("abz\xE4[`{"), "ABZ\xE4[`{");
  EXPECT_EQ(LowerCase("ABZ\xC4@[_"), "abz\xC4@[_");
  EXPECT_TRUE(SameText("Hello", "hELLO"));
  EXPECT_FALSE(SameText("\xE4", "\xC4"));
  EXPECT_FALSE(SameText("abc", "ab"));
  EXPECT_EQ(CompareText("abc", "ABC"), 0);
  EXPECT_LT(CompareText("ab", "abc"), 0);
  EXPECT_GT(CompareText("b", "A"), 0);
  // Letters fold to upper case: '_' ($5F) sorts after every letter.
  EXPECT_GT(CompareText("_", "a"), 0);
  // Without folding, 'B' ($42) sorts before 'a' ($61); CompareText would order the same letters
  // the other way round.
  EXPECT_LT(CompareStr("B", "a"), 0);
  EXPECT_GT(CompareStr("\x80", "a"), 0);  // bytes compare unsigned
  EXPECT_EQ(CompareStr("a\0b"s, "a\0b"s), 0);
  // The difference lies behind the zero byte, so a comparison that stopped there would call the
  // strings equal.
  EXPECT_LT(CompareStr("a\0a"s, "a\0b"s), 0);
}

TEST(StrUtils, QuotingRoundTrips) {
  // Quoting doubles the inner quotes and adds one at each end, so a lone quote becomes four.
  struct Case {
    const char* plain;
    const char* quoted;
  } cases[] = {{"it's", "'it''s'"}, {"", "''"}, {"'", "''''"}, {"a b", "'a b'"}};
  for (const Case& c : cases) {
    EXPECT_EQ(QuotedStr(c.plain), c.quoted);
    EXPECT_EQ(AnsiDequotedStr(c.quoted, '\''), c.plain);
  }
  EXPECT_EQ(AnsiQuotedStr("say \"hi\"", '"'), "\"say \"\"hi\"\"\"");

  struct Dequote {
    const char* in;
    const char* out;
  } dequotes[] = {
      {"abc", "abc"},      // not quoted: as it is
      {"'abc", "'abc"},    // not closed: as it is
      {"'ab''", "'ab''"},  // the last quote is a doubled one: not closed
      {"'a'b", "a"},       // the text after the closing quote is dropped
      {"''x", "''x"},      // nothing extracted and not ending with the quote
      {"\"x\"", "\"x\""},  // another quote character
  };
  for (const Dequote& d : dequotes) EXPECT_EQ(AnsiDequotedStr(d.in, '\''), d.out) << d.in;

  // Unlike the index of Pos and Copy, this position counts from 0. The opening quote is at 2 and
  // the closing one at 7, so the call leaves pos at 8, on the comma, and the doubled quote in
  // between comes out as one.
  size_t pos = 2;
  bool closed = false;
  EXPECT_EQ(AnsiExtractQuotedStr("x,\"a\"\"b\",y", pos, '"', &closed), "a\"b");
  EXPECT_TRUE(closed);
  EXPECT_EQ(pos, 8u);
  pos = 0;
  // Without a closing quote the rest of the text is still returned, pos ends at the length 5, and
  // closed is the only sign that the quote was left open.
  EXPECT_EQ(AnsiExtractQuotedStr("\"open", pos, '"', &closed), "open");
  EXPECT_FALSE(closed);
  EXPECT_EQ(pos, 5u);
}

TEST(StrUtils, StringOfChar) {
  EXPECT_EQ(StringOfChar('x', 3), "xxx");
  EXPECT_EQ(StringOfChar('x', 0), "");
  EXPECT_EQ(StringOfChar('x', -2), "");
}

// Without rfReplaceAll just the first match changes, and rfIgnoreCase can move which one is first:
// in "aXbxc" it is the 'X' instead of the 'x'. An empty pattern matches nothing, so the text comes
// back unchanged.
TEST(StrUtils, StringReplaceFlags) {
  struct Case {
    const char* s;
    const char* oldPattern;
    const char* newPattern;
    unsigned flags;
    const char* expected;
  } cases[] = {
      {"aXbxc", "x", "-", 0, "aXb-c"},
      {"aXbxc", "x", "-", rfIgnoreCase, "a-bxc"},
      {"aXbxc", "x", "-", rfReplaceAll, "aXb-c"},
      {"aXbxc", "x", "-", rfReplaceAll | rfIgnoreCase, "a-b-c"},
      {"aaaa", "aa", "a", rfReplaceAll, "aa"},  // no overlap, no rescanning of the output
      {"abc", "b", "bb", rfReplaceAll, "abbc"},
      {"abc", "", "x", rfReplaceAll, "abc"},
      {"abc", "abc", "", 0, ""},
      {"", "a", "b", rfReplaceAll, ""},
      {"\xE4\xC4", "\xC4", "o", rfReplaceAll | rfIgnoreCase, "\xE4o"},  // ASCII folding only
  };
  for (const Case& c : cases)
    EXPECT_EQ(StringReplace(c.s, c.oldPattern, c.newPattern, c.flags), c.expected)
        << c.s << " " << c.oldPattern << " " << c.flags;
}

}  // namespace
