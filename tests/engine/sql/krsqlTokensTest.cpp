#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "engine/sql/parser/krsqlTokenizer.h"
#include "engine/sql/parser/krsqlTokens.h"
#include "platform/rtl/System.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace {

using kr::TToken;
using kr::TTokenList;

std::unique_ptr<TTokenList> Tokenize(const std::u16string& text, bool* ok = nullptr) {
  std::unique_ptr<TTokenList> list;
  bool done = kr::TkrSQLTokenizer().Tokenize(text.data(), text.size(), false, list);
  if (ok) *ok = done;
  return list;
}

// Where each token of a list starts, counted the plain way over the whole text: a line feed
// starts a line, every other character (a carriage return too) is one column.
struct TPosition {
  std::int32_t line, column;
};
TPosition PositionAt(const std::u16string& text, std::size_t offset) {
  TPosition p{1, 1};
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == u'\n') {
      ++p.line;
      p.column = 1;
    } else {
      ++p.column;
    }
  }
  return p;
}

// Tokens 8,189 and 8,190 lie on either side of a page boundary; the second page's base is
// the position of its first token, and positions on both pages agree with a plain count.
TEST(krsqlTokensTest, PositionsAcrossThePageBoundary) {
  std::u16string text;
  for (int i = 0; i < 8200; ++i) {
    text += i % 3 == 0 ? u"ab" : u"c";
    text += i % 7 == 0 ? u"\n" : i % 11 == 0 ? u"\r\n" : u"  ";
  }
  bool ok;
  auto list = Tokenize(text, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(list->Count(), 8201);  // and the end token

  const TToken* last = list->GetToken(8189);
  const TToken* first = list->GetToken(8190);
  EXPECT_NE(kr::TokenPage(last), kr::TokenPage(first));
  EXPECT_EQ(kr::TokenPage(first), kr::TokenPage(list->GetToken(8200)));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(kr::TokenPage(first)) % kr::kTokenPageSize, 0u);
  EXPECT_EQ(kr::TokenPage(first)->Owner, list.get());
  TPosition base = PositionAt(text, list->TokenStart(8190) - text.data());
  EXPECT_EQ(kr::TokenPage(first)->BaseLine, base.line);
  EXPECT_EQ(kr::TokenPage(first)->BaseColumn, base.column);

  for (std::int32_t i : {0, 1, 6, 7, 8, 11, 12, 8185, 8186, 8187, 8188, 8189, 8190, 8191, 8192,
                         8193, 8197, 8198, 8199}) {
    SCOPED_TRACE(i);
    std::size_t start = list->TokenStart(i) - text.data();
    std::size_t end = list->TokenEnd(i) - text.data();
    TPosition p = PositionAt(text, start);
    EXPECT_EQ(list->Line(i), p.line);
    EXPECT_EQ(list->Column(i), p.column);
    EXPECT_EQ(list->EndLine(i), PositionAt(text, end).line);
    // No token here holds a line feed: end column = column + length + 1.
    EXPECT_EQ(list->EndColumn(i), p.column + std::int32_t(end - start) + 1);
  }
  EXPECT_EQ(sqltest::RaisedMessage([&] { list->GetToken(2 * 8190); }), "Invalid token index");
}

TEST(krsqlTokensTest, TokenLengthLimit) {
  std::u16string text(kr::kTokenMaxLength + 1, u'a');
  TTokenList list(text.data());
  list.Add(text.data(), text.data() + kr::kTokenMaxLength, 1, 1, kr::kSymIdentifier);
  EXPECT_EQ(kr::TokenLength(list.GetToken(0)), kr::kTokenMaxLength);
  EXPECT_EQ(list.Symbol(0), kr::kSymIdentifier);
  EXPECT_EQ(sqltest::RaisedMessage(
                [&] { list.Add(text.data(), text.data() + kr::kTokenMaxLength + 1, 1, 1, 1); }),
            "Token too long");
  EXPECT_EQ(list.Count(), 1);

  // Through the tokenizer: the longer word fails the text.
  bool ok;
  auto stored = Tokenize(text.substr(0, kr::kTokenMaxLength), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(kr::TokenLength(stored->GetToken(0)), kr::kTokenMaxLength);
  auto refused = Tokenize(text, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(refused->Count(), 0);
}

// Hand-placed tokens: base positions, columns counted from the page's first token or from the
// last line feed, and end columns.
TEST(krsqlTokensTest, PositionsFromThePageBase) {
  const std::u16string text = u"abc\r\rdefg xyz\nuv w\r\nz";
  TTokenList list(text.data());
  auto at = [&](std::size_t from, std::size_t to, std::int32_t line, std::int32_t column) {
    list.Add(text.data() + from, text.data() + to, line, column, kr::kSymIdentifier);
  };
  at(0, 3, 4, 3);    // abc: the page's base, line 4 column 3
  at(5, 9, 0, 0);    // defg: after two carriage returns, same line
  at(10, 13, 0, 0);  // xyz
  at(14, 16, 0, 0);  // uv: first after a line feed
  at(17, 18, 0, 0);  // w
  at(20, 21, 0, 0);  // z: after CR LF
  at(3, 14, 0, 0);   // from the first CR through the line feed
  struct {
    std::int32_t line, column, endLine, endColumn;
  } expected[] = {{4, 3, 4, 7}, {4, 8, 4, 13}, {4, 13, 4, 17}, {5, 1, 5, 4},
                  {5, 4, 5, 6}, {6, 1, 6, 3},  {4, 6, 5, 3}};
  for (std::int32_t i = 0; i < list.Count(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list.Line(i), expected[i].line);
    EXPECT_EQ(list.Column(i), expected[i].column);
    EXPECT_EQ(list.EndLine(i), expected[i].endLine);
    EXPECT_EQ(list.EndColumn(i), expected[i].endColumn);
  }
  EXPECT_EQ(kr::TokenPositionText(list.GetToken(3)), " at line 5, pos 1");
  EXPECT_EQ(kr::TokenPositionText(nullptr), "");
  EXPECT_EQ(list.TextBetween(1, 2), u"defg xyz");
  EXPECT_EQ(list.TextBetween(2, 1), u"");
  EXPECT_EQ(list.TextBetween(0, 0), u"abc");
}

TEST(krsqlTokensTest, TokenText) {
  const std::u16string text =
      u"'it''s' \"A\" 'abc abc ABC 2147483648 \u0141 \u00e9\u20ac 12345678901 '' 'x\"";
  TTokenList list(text.data());
  std::size_t from = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == u' ') {
      list.Add(text.data() + from, text.data() + i, 1, int(from) + 1, kr::kSymIdentifier);
      from = i + 1;
    }
  }
  auto t = [&](int i) { return list.GetToken(i); };
  EXPECT_EQ(kr::TokenUnquotedWideString(t(0)), u"it''s");
  EXPECT_EQ(kr::TokenUnquotedWideString(t(1)), u"A");
  EXPECT_EQ(kr::TokenUnquotedWideString(t(2)), u"'abc");
  EXPECT_EQ(kr::TokenUnquotedWideString(t(9)), u"");
  EXPECT_EQ(kr::TokenUnquotedWideString(t(10)), u"'x\"");
  EXPECT_EQ(kr::TokenUnquotedAnsiString(t(0)), "it''s");
  EXPECT_EQ(kr::TokenUnquotedWideString(nullptr), u"");
  EXPECT_EQ(kr::TokenAsWideString(t(4)), u"ABC");
  EXPECT_EQ(kr::TokenAsWideString(nullptr), u"");
  EXPECT_EQ(kr::TokenAsAnsiString(nullptr), "");

  EXPECT_FALSE(kr::TokensEqual(t(3), t(4)));
  EXPECT_TRUE(kr::TokensEqual(t(3), t(3)));
  EXPECT_FALSE(kr::TokensEqual(t(3), nullptr));
  EXPECT_FALSE(kr::TokensEqual(nullptr, t(3)));
  EXPECT_TRUE(kr::TokensEqual(nullptr, nullptr));
  std::size_t again = text.find(u" abc ") + 1;
  list.Add(text.data() + again, text.data() + again + 3, 1, 1, kr::kSymIdentifier);
  EXPECT_TRUE(kr::TokensEqual(t(3), t(11)));

  EXPECT_EQ(kr::TokenAsInteger(t(5)), INT32_MIN);
  EXPECT_EQ(kr::TokenAsInt64(t(5)), 2147483648LL);
  EXPECT_EQ(list.AsInteger(5), INT32_MIN);
  EXPECT_EQ(list.AsInt64(8), 12345678901LL);
  EXPECT_EQ(list.AsInt64(3), ('a' - 48) * 100 + ('b' - 48) * 10 + ('c' - 48));
}

// A name outside Latin-1 goes through the code page (1252 by default): U+0141 has no place
// there and becomes '?', not the letter A that its low byte would make of it.
TEST(krsqlTokensTest, AnsiTextGoesThroughTheCodePage) {
  const std::u16string text = u"\u0141 \u00e9\u20ac A";
  bool ok;
  auto list = Tokenize(text, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(kr::TokenAsAnsiString(list->GetToken(0)), "?");
  EXPECT_NE(kr::TokenAsAnsiString(list->GetToken(0)), kr::TokenAsAnsiString(list->GetToken(2)));
  EXPECT_EQ(kr::TokenAsAnsiString(list->GetToken(1)), "\xE9\x80");
}

TEST(krsqlTokensTest, InvalidIndexes) {
  TTokenList empty;
  EXPECT_EQ(sqltest::RaisedMessage([&] { empty.GetToken(0); }), "Invalid token index");
  bool ok;
  auto list = Tokenize(u"a b", &ok);
  EXPECT_EQ(sqltest::RaisedMessage([&] { list->GetToken(-1); }), "Invalid token index");
  EXPECT_EQ(sqltest::RaisedMessage([&] { list->GetToken(8190); }), "Invalid token index");
  // A slot of the page past the list's count is no token.
  EXPECT_THROW(list->Line(5), rtl::EAssertionFailed);
}

// Lists made and freed one after another reuse their thread's spare page; the page kept by a
// thread is freed when the thread ends (the leak checker of the sanitizer build watches it).
TEST(krsqlTokensTest, PagesOfListsInAnotherThread) {
  std::thread([] {
    const std::u16string text = u"a b c";
    const kr::TTokenPage* first = nullptr;
    for (int i = 0; i < 3; ++i) {
      bool ok;
      auto list = Tokenize(text, &ok);
      ASSERT_TRUE(ok);
      const kr::TTokenPage* page = kr::TokenPage(list->GetToken(0));
      if (!first) first = page;
      EXPECT_EQ(page, first);
      EXPECT_EQ(page->Owner, list.get());
      EXPECT_EQ(list->Line(2), 1);
      EXPECT_EQ(list->Column(2), 5);
    }
  }).join();
}

}  // namespace
