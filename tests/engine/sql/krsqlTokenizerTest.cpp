/*
 * Runs the SQL tokenizer over a table of texts and compares its verdict, token symbols and token
 * texts with the expected ones, then checks keyword lookup and token positions. Scan is the common
 * path: it tokenizes a text and copies the resulting list into plain symbol and text pairs that
 * can be compared as whole vectors. The keyword test looks up each name directly and also sends it
 * through Scan, so the tree and the tokenizer have to agree. The position test calls the tokenizer
 * itself, because the pairs from Scan carry no line or column.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/sql/parser/krsqlTokenizer.h"

namespace {

using namespace kr;

struct TTok {
  int symbol;
  std::u16string text;
  // Lets EXPECT_EQ compare whole token vectors, symbol and text together.
  bool operator==(const TTok&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print tokens when a comparison
// fails.
void PrintTo(const TTok& t, std::ostream* os) {
  *os << "{" << t.symbol << ", \"";
  for (char16_t c : t.text) {
    if (c >= 0x20 && c < 0x7F)
      *os << char(c);
    else
      *os << "\\u" << std::hex << int(c) << std::dec;
  }
  *os << "\"}";
}

struct TTokenized {
  // Kept apart from the tokens because a failed text still has the tokens scanned before the
  // failure.
  bool ok;
  std::vector<TTok> tokens;
};

TTokenized Scan(std::u16string_view text, bool keepLayout = false) {
  std::unique_ptr<TTokenList> list;
  TTokenized r;
  r.ok = TkrSQLTokenizer().Tokenize(text.data(), text.size(), keepLayout, list);
  // The list is read whether or not Tokenize succeeded, so this relies on it being set on failure
  // too. The texts are copied out because the tokens point into the caller's buffer.
  for (std::int32_t i = 0; i < list->Count(); ++i)
    r.tokens.push_back({list->Symbol(i), TokenAsWideString(list->GetToken(i))});
  return r;
}

constexpr int kId = kSymIdentifier;

struct TCase {
  // A view carries its own length, which the case with U+0000 needs: built from the bare literal
  // it would stop after three characters instead of covering all seven.
  std::u16string_view text;
  bool ok;
  std::vector<TTok> tokens;  // the end token included when the text was tokenized
  bool keepLayout = false;
};

// Every text's tokens, the end token included (it runs from the last item scanned to the end
// of the text). A failed text keeps the tokens before the failure.
const TCase kCases[] = {
    {u"", true, {{kSymEof, u""}}},
    {u"a<>b", true, {{kId, u"a"}, {kSymNotEqual, u"<>"}, {kId, u"b"}, {kSymEof, u"b"}}},
    {u"a!=b", true, {{kId, u"a!"}, {kSymEqual, u"="}, {kId, u"b"}, {kSymEof, u"b"}}},
    {u"1. ", true, {{kSymFloat, u"1."}, {kSymEof, u" "}}},
    {u".5", true, {{kSymFloat, u".5"}, {kSymEof, u".5"}}},
    {u"1e5 1.5E-3 2.e+7",
     true,
     {{kSymFloat, u"1e5"}, {kSymFloat, u"1.5E-3"}, {kSymFloat, u"2.e+7"}, {kSymEof, u"2.e+7"}}},
    {u"1e", true, {{kSymInteger, u"1"}, {kId, u"e"}, {kSymEof, u"e"}}},
    {u"1e+", true, {{kSymInteger, u"1"}, {kId, u"e"}, {kSymPlus, u"+"}, {kSymEof, u"+"}}},
    {u"1.5.3", true, {{kSymFloat, u"1.5"}, {kSymFloat, u".3"}, {kSymEof, u".3"}}},
    {u"t.a .", true, {{kId, u"t"}, {kSymDot, u"."}, {kId, u"a"}, {kSymDot, u"."}, {kSymEof, u"."}}},
    {u"'it''s'", true, {{kSymString, u"'it''s'"}, {kSymEof, u"'it''s'"}}},
    {u"'a\nb'", true, {{kSymString, u"'a\nb'"}, {kSymEof, u"'a\nb'"}}},
    {u"'abc", false, {}},
    {u"w 'abc''", false, {{kId, u"w"}}},
    {u"a --note",
     true,
     {{kId, u"a"}, {kSymMinus, u"-"}, {kSymMinus, u"-"}, {kId, u"note"}, {kSymEof, u"note"}}},
    {u"[0A1b]", true, {{kSymBinaryString, u"[0A1b]"}, {kSymEof, u"[0A1b]"}}},
    {u"[]", false, {}},
    {u"[0]", false, {}},
    {u"[0A1]", false, {}},
    {u"a ]", false, {{kId, u"a"}}},
    {u"a|b", false, {{kId, u"a"}}},
    {u"a||b", true, {{kId, u"a"}, {kSymConcat, u"||"}, {kId, u"b"}, {kSymEof, u"b"}}},
    {u"#TABLES #b #B",
     true,
     {{kId, u"#TABLES"}, {kSymHashB, u"#b"}, {kSymHashB, u"#B"}, {kSymEof, u"#B"}}},
    {u"select Select SELECT SELECTX quit",
     true,
     {{kSymSELECT, u"select"},
      {kSymSELECT, u"Select"},
      {kSymSELECT, u"SELECT"},
      {kId, u"SELECTX"},
      {kId, u"quit"},
      {kSymEof, u"quit"}}},
    {u"\"SELECT\" \"a b-c\" \"\" \"<t 1>\"",
     true,
     {{kSymQuotedName, u"\"SELECT\""},
      {kSymQuotedName, u"\"a b-c\""},
      {kSymQuotedName, u"\"\""},
      {kSymQuotedTempName, u"\"<t 1>\""},
      {kSymEof, u"\"<t 1>\""}}},
    {u"\"a*b\"", false, {}},
    {u"\"abc", false, {}},
    {u"\"it\"\"s\"",
     true,
     {{kSymQuotedName, u"\"it\""}, {kSymQuotedName, u"\"s\""}, {kSymEof, u"\"s\""}}},
    {u"\"\u00e9\"", false, {}},
    // A non-ASCII character starts a word, and one in a keyword's place makes an identifier.
    {u" \u00e9t\u00e9 SEL\u00c9CT",
     true,
     {{kId, u"\u00e9t\u00e9"}, {kId, u"SEL\u00c9CT"}, {kSymEof, u"SEL\u00c9CT"}}},
    {u"@v a@1 $x ~y Zed",
     true,
     {{kId, u"@v"}, {kId, u"a@1"}, {kId, u"$x"}, {kId, u"~y"}, {kId, u"Zed"}, {kSymEof, u"Zed"}}},
    {u"SYSTEM_ROW# #opt #L x N",
     true,
     {{kSymSYSTEM_ROWHash, u"SYSTEM_ROW#"},
      {kSymHashOPT, u"#opt"},
      {kSymHashL, u"#L"},
      {kSymX, u"x"},
      {kSymN, u"N"},
      {kSymEof, u"N"}}},
    {u"%% % :: : <= < >= > & ( ) * + , ; = ? -",
     true,
     {{kSymPercent2, u"%%"},
      {kSymPercent, u"%"},
      {kSymColon2, u"::"},
      {kSymColon, u":"},
      {kSymLessEqual, u"<="},
      {kSymLess, u"<"},
      {kSymGreaterEqual, u">="},
      {kSymGreater, u">"},
      {kSymAmpersand, u"&"},
      {kSymLParen, u"("},
      {kSymRParen, u")"},
      {kSymStar, u"*"},
      {kSymPlus, u"+"},
      {kSymComma, u","},
      {kSymSemicolon, u";"},
      {kSymEqual, u"="},
      {kSymQuestion, u"?"},
      {kSymMinus, u"-"},
      {kSymEof, u"-"}}},
    // A U+0000 ends the text: the end token is empty and sits where it stood.
    {std::u16string_view(u"a b\0c ]", 7), true, {{kId, u"a"}, {kId, u"b"}, {kSymEof, u""}}},
    {u"a \x01", false, {{kId, u"a"}}},
    {u"a \x1f", false, {{kId, u"a"}}},
    {u"a\x0b", false, {{kId, u"a"}}},
    // Comments end at a carriage return or at a line feed; what ends them belongs to them.
    {u"SELECT a --1\r\nFROM t",
     true,
     {{kSymSELECT, u"SELECT"}, {kId, u"a"}, {kSymFROM, u"FROM"}, {kId, u"t"}, {kSymEof, u"t"}}},
    {u"SELECT a --1\nFROM t",
     true,
     {{kSymSELECT, u"SELECT"}, {kId, u"a"}, {kSymFROM, u"FROM"}, {kId, u"t"}, {kSymEof, u"t"}}},
    {u"a //x\nb -- y\r", true, {{kId, u"a"}, {kId, u"b"}, {kSymEof, u"-- y\r"}}},
    {u"a //w",
     true,
     {{kId, u"a"}, {kSymSlash, u"/"}, {kSymSlash, u"/"}, {kId, u"w"}, {kSymEof, u"w"}}},
    {u"a /*x*/ b /**/", true, {{kId, u"a"}, {kId, u"b"}, {kSymEof, u"/**/"}}},
    {u"a /* w * / b",
     true,
     {{kId, u"a"},
      {kSymSlash, u"/"},
      {kSymStar, u"*"},
      {kId, u"w"},
      {kSymStar, u"*"},
      {kSymSlash, u"/"},
      {kId, u"b"},
      {kSymEof, u"b"}}},
    {u"a /*x*/ b",
     true,
     {{kId, u"a"},
      {kSymWhiteSpace, u" "},
      {kSymComment3, u"/*x*/"},
      {kSymWhiteSpace, u" "},
      {kId, u"b"},
      {kSymEof, u"b"}},
     true},
    {u"--a\r\n//b\n w",
     true,
     {{kSymComment2, u"--a\r"},
      {kSymWhiteSpace, u"\n"},
      {kSymComment1, u"//b\n"},
      {kSymWhiteSpace, u" "},
      {kId, u"w"},
      {kSymEof, u"w"}},
     true},
};

TEST(krsqlTokenizerTest, Cases) {
  for (const TCase& c : kCases) {
    // Names the failing text in the report. Each character is narrowed to a byte, so non-ASCII
    // ones do not print as themselves.
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    TTokenized r = Scan(c.text, c.keepLayout);
    // EXPECT rather than ASSERT, so the tokens are still compared after a wrong verdict and the
    // remaining cases still run.
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.tokens, c.tokens);
  }
}

// Every keyword is found by its name in any letter case; the reserved ones are 34 to 225.
TEST(krsqlTokenizerTest, KeywordTree) {
  // The symbol number is also the index into the name table, and both ends of the range are
  // included.
  for (int s = kSqlFirstKeyword; s <= kSqlLastSymbol; ++s) {
    std::u16string name(gkrSqlSymbolNames[s]);
    std::u16string lower = name;
    // Lowers A to Z only, by adding 32 (S, 83, becomes s, 115). Characters such as # and _ in
    // keyword names stay as they are.
    for (char16_t& c : lower)
      if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    EXPECT_EQ(gkrSqlKeywordTree.Lookup(name), s);
    TTokenized r = Scan(lower + u" " + name);
    // Two keywords and the end token. It must stop the test on failure, since the next lines index
    // the vector.
    ASSERT_EQ(r.tokens.size(), 3u);
    EXPECT_EQ(r.tokens[0].symbol, s);
    EXPECT_EQ(r.tokens[1].symbol, s);
    // Holds in both directions: a keyword is reserved exactly when its number is not above
    // kSqlLastReservedWord, so reserved keywords have to stay first in the numbering.
    EXPECT_EQ(krSqlIsReservedWord(lower), s <= kSqlLastReservedWord);
  }
  // 0 means not found. A mere prefix of a keyword, such as SELEC, is not a match.
  EXPECT_EQ(gkrSqlKeywordTree.Lookup(u""), 0);
  EXPECT_EQ(gkrSqlKeywordTree.Lookup(u"SELEC"), 0);
  // The view is seven characters long, so the trailing U+0000 counts as part of the name and
  // spoils the match.
  EXPECT_EQ(gkrSqlKeywordTree.Lookup(std::u16string_view(u"SELECT\0", 7)), 0);
  EXPECT_FALSE(krSqlIsReservedWord(u"name"));
  EXPECT_FALSE(krSqlIsReservedWord(u"#I "));

  TTernaryTree tree;
  // A is inserted after AB and ends on a path already there; both must keep values of their own.
  // The second insert of AB replaces 7 by 9.
  tree.Insert(u"AB", 7);
  tree.Insert(u"A", 8);
  tree.Insert(u"AB", 9);
  EXPECT_EQ(tree.Lookup(u"ab"), 9);
  EXPECT_EQ(tree.Lookup(u"a"), 8);
  EXPECT_EQ(tree.Lookup(u"ABC"), 0);
  // U+00C1 is an accented A and must not be taken for the plain letter.
  EXPECT_EQ(tree.Lookup(u"\u00c1B"), 0);
}

// Positions of the tokens: a carriage return is an ordinary column, a line feed starts a line.
TEST(krsqlTokenizerTest, Positions) {
  const std::u16string text = u"a\rb\r\n  cc\n\n d ";
  std::unique_ptr<TTokenList> list;
  ASSERT_TRUE(TkrSQLTokenizer().Tokenize(text.data(), text.size(), false, list));
  // Must stop the test on failure, because the loop indexes the five expected entries by the
  // list's count.
  ASSERT_EQ(list->Count(), 5);
  struct {
    std::int32_t line, column;
  } expected[] = {{1, 1}, {1, 3}, {2, 3}, {4, 2}, {4, 3}};
  for (std::int32_t i = 0; i < list->Count(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list->Line(i), expected[i].line);
    EXPECT_EQ(list->Column(i), expected[i].column);
  }
}

}  // namespace
