// The parser runtime driven by small grammars over token lists made of given symbols.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/sql/parser/krsqlParserBase.h"
#include "engine/sql/parser/krsqlSymbols.h"
#include "engine/sql/parser/krsqlTokens.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace kr {
namespace {

// A token list of the given symbols followed by the end token; each token is one character
// of a text kept alive with the list.
class TSymbolTokens {
 public:
  TSymbolTokens(std::initializer_list<int> symbols) : symbols_(symbols) {
    text_.assign(symbols_.size() * 2 + 1, u' ');
    list_ = std::make_unique<TTokenList>(text_.data());
    for (size_t i = 0; i < symbols_.size(); ++i) {
      const char16_t* start = text_.data() + 2 * i;
      list_->Add(start, start + 1, 1, int32_t(2 * i + 1), symbols_[i]);
    }
    const char16_t* end = text_.data() + 2 * symbols_.size();
    list_->Add(end, end, 1, int32_t(2 * symbols_.size() + 1), kSymEof);
  }
  TTokenList* List() const { return list_.get(); }

 private:
  std::vector<int> symbols_;
  std::u16string text_;
  std::unique_ptr<TTokenList> list_;
};

// A parser of a grammar given as one construct; the constructs are opened for the tests.
class TToyParser final : public TBaseParser {
 public:
  using TBaseParser::Alt;
  using TBaseParser::List;
  using TBaseParser::Opt;
  using TBaseParser::OptList;
  using TBaseParser::Repeat;
  using TBaseParser::RepeatOne;
  using TBaseParser::Seq;
  using TBaseParser::TBaseParser;

  bool Recognize() override { return RunRecognize(start); }
  void Build() override { RunBuild(start); }
  std::u16string SymbolName(int symbol) const override {
    if (symbol == kSymString) return u"'";  // a name made of the quote alone
    return std::u16string(gkrSqlSymbolNames[symbol]);
  }

  // The start production: the construct, then the end of the text.
  template <class X>
  void SetGrammar(X x) {
    start = Seq(x, kSymEof);
  }
  // A recursive production: identifier | "(" nested ")".
  bool Nested() { return Alt(kSymIdentifier, Seq(kSymLParen, &TToyParser::Nested, kSymRParen))(); }

  // The same with "(" tried first: deep text opens marks before any token test fails.
  bool Opening() {
    return Alt(Seq(kSymLParen, &TToyParser::Opening, kSymRParen), kSymIdentifier)();
  }

  std::vector<int32_t> Recorded() const {
    return {Choices().begin(), Choices().begin() + ChoiceIndex()};
  }

  std::function<bool()> start;
};

std::string Narrow(const std::u16string& s) {
  return rtl::WideToAnsi(s);
}

// What each construct records on success, and that pass 2 replays it to the same positions.
TEST(ParserRuntimeTest, ConstructsRecordTheirChoicesAndReplayThem) {
  constexpr auto a = kSymIdentifier;
  constexpr auto b = kSymInteger;
  constexpr auto c = kSymString;
  struct Case {
    const char* what;
    std::function<void(TToyParser&)> grammar;
    std::initializer_list<int> symbols;
    std::vector<int32_t> recorded;
  };
  const Case cases[] = {
      {"sequence", [](TToyParser& p) { p.SetGrammar(p.Seq(a, b)); }, {a, b}, {}},
      {"third alternative", [](TToyParser& p) { p.SetGrammar(p.Alt(a, b, c)); }, {c}, {2}},
      {"alternative of sequences sharing a start",
       [](TToyParser& p) { p.SetGrammar(p.Alt(p.Seq(a, b), p.Seq(a, c))); },
       {a, c},
       {1}},
      {"option present", [](TToyParser& p) { p.SetGrammar(p.Seq(p.Opt(a), b)); }, {a, b}, {1}},
      {"option absent", [](TToyParser& p) { p.SetGrammar(p.Seq(p.Opt(a), b)); }, {b}, {0}},
      {"repetition", [](TToyParser& p) { p.SetGrammar(p.Repeat(a)); }, {a, a}, {1, 1, 0}},
      {"empty repetition", [](TToyParser& p) { p.SetGrammar(p.Repeat(a)); }, {}, {0}},
      {"one or more", [](TToyParser& p) { p.SetGrammar(p.RepeatOne(a)); }, {a, a}, {1, 1, 0}},
      // An item that matched without taking a token would match for ever: it is the last.
      {"repetition of an item that may be empty",
       [](TToyParser& p) { p.SetGrammar(p.Repeat(p.Opt(a))); },
       {a, a},
       {1, 1, 1, 1, 1, 0, 0}},
      {"empty item of a repetition",
       [](TToyParser& p) { p.SetGrammar(p.Repeat(p.Opt(a))); },
       {},
       {1, 0, 0}},
      {"list of one", [](TToyParser& p) { p.SetGrammar(p.List(a, kSymComma)); }, {a}, {1, 0, 0}},
      {"list of two",
       [](TToyParser& p) { p.SetGrammar(p.List(a, kSymComma)); },
       {a, kSymComma, a},
       {1, 2, 1, 0, 0}},
      {"list with alternative separators",
       [](TToyParser& p) { p.SetGrammar(p.List(a, p.Alt(kSymComma, kSymSemicolon))); },
       {a, kSymSemicolon, a, kSymComma, a},
       {1, 2, 1, 1, 2, 0, 1, 0, 0}},
      {"list item with its own choice",
       [](TToyParser& p) { p.SetGrammar(p.List(p.Alt(a, b), kSymComma)); },
       {b, kSymComma, a},
       {1, 1, 2, 1, 0, 0, 0}},
      {"list leaving a trailing separator",
       [](TToyParser& p) { p.SetGrammar(p.Seq(p.List(a, kSymComma), kSymComma)); },
       {a, kSymComma},
       {1, 0, 0}},
      {"empty optional list",
       [](TToyParser& p) { p.SetGrammar(p.OptList(a, kSymComma)); },
       {},
       {0}},
      {"optional list of two",
       [](TToyParser& p) { p.SetGrammar(p.OptList(a, kSymComma)); },
       {a, kSymComma, a},
       {1, 2, 1, 0, 0}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    TSymbolTokens tokens(cs.symbols);
    TToyParser parser(tokens.List());
    cs.grammar(parser);
    ASSERT_TRUE(parser.Recognize());
    EXPECT_EQ(parser.Recorded(), cs.recorded);
    EXPECT_EQ(parser.MarkCount(), 0);
    const int32_t tokenEnd = parser.TokenIndex();
    const int32_t choiceEnd = parser.ChoiceIndex();
    EXPECT_EQ(tokenEnd, tokens.List()->Count());
    parser.Build();
    EXPECT_EQ(parser.TokenIndex(), tokenEnd);
    EXPECT_EQ(parser.ChoiceIndex(), choiceEnd);
    EXPECT_FALSE(parser.Building());
  }
}

// Pass 2 runs the branch pass 1 took, and a builder inside it sees the token it skipped.
TEST(ParserRuntimeTest, BuildRunsTheBranchTakenAndSeesItsTokens) {
  TSymbolTokens tokens({kSymIdentifier, kSymInteger});
  TToyParser parser(tokens.List());
  std::vector<std::string> built;
  auto note = [&](const char* what) {
    return [&parser, &built, what] {
      if (parser.Building())
        built.push_back(std::string(what) + "@" + std::to_string(parser.LastTokenIndex()));
      return true;
    };
  };
  parser.SetGrammar(parser.Seq(parser.Alt(parser.Seq(kSymIdentifier, kSymString, note("first")),
                                          parser.Seq(kSymIdentifier, note("second"))),
                               parser.Opt(parser.Seq(kSymInteger, note("integer")))));
  ASSERT_TRUE(parser.Recognize());
  EXPECT_TRUE(built.empty());
  parser.Build();
  EXPECT_EQ(built, (std::vector<std::string>{"second@0", "integer@1"}));
}

// The failure report: symbols noted at one farthest token gather; a farther token restarts
// the list; an earlier one changes nothing.
TEST(ParserRuntimeTest, ExpectedSymbolsGatherAtTheFarthestFailure) {
  constexpr auto a = kSymIdentifier;
  struct Case {
    const char* what;
    std::function<void(TToyParser&)> grammar;
    std::initializer_list<int> symbols;
    int32_t farthest;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"two failures at one token append",
       [](TToyParser& p) { p.SetGrammar(p.Alt(p.Seq(a, kSymFROM), p.Seq(a, kSymWHERE))); },
       {a, kSymAND},
       1,
       {kSymFROM, kSymWHERE}},
      {"a later failure restarts",
       [](TToyParser& p) { p.SetGrammar(p.Alt(p.Seq(a, kSymFROM), p.Seq(a, kSymWHERE, kSymAND))); },
       {a, kSymWHERE, kSymOR},
       2,
       {kSymAND}},
      {"an earlier failure changes nothing",
       [](TToyParser& p) { p.SetGrammar(p.Alt(p.Seq(a, kSymFROM), kSymSELECT)); },
       {a, kSymOR},
       1,
       {kSymFROM}},
      {"a symbol noted twice is held twice",
       [](TToyParser& p) { p.SetGrammar(p.Alt(p.Seq(a, kSymFROM), p.Seq(a, kSymFROM, a))); },
       {a, kSymOR},
       1,
       {kSymFROM, kSymFROM}},
      {"an option notes what it tried before what follows fails",
       [](TToyParser& p) { p.SetGrammar(p.Seq(a, p.Opt(kSymAS), kSymFROM)); },
       {a, kSymOR},
       1,
       {kSymAS, kSymFROM}},
      {"the end of the text is expected",
       [](TToyParser& p) { p.SetGrammar(p.Repeat(a)); },
       {a, kSymOR},
       1,
       {kSymIdentifier, kSymEof}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    TSymbolTokens tokens(cs.symbols);
    TToyParser parser(tokens.List());
    cs.grammar(parser);
    EXPECT_FALSE(parser.Recognize());
    EXPECT_EQ(parser.FarthestFailure(), cs.farthest);
    std::vector<int> expected;
    for (int i = 0; i < parser.ExpectedCount(); ++i) expected.push_back(parser.ExpectedSymbol(i));
    EXPECT_EQ(expected, cs.expected);
    EXPECT_EQ(parser.TokenIndex(), 0);
    EXPECT_EQ(parser.MarkCount(), 0);
  }
}

TEST(ParserRuntimeTest, ExpectedListHoldsAtMost312AndIndexesAreChecked) {
  TSymbolTokens tokens({});
  TToyParser parser(tokens.List());
  parser.SetGrammar(kSymSELECT);
  EXPECT_FALSE(parser.Recognize());
  ASSERT_EQ(parser.ExpectedCount(), 1);
  for (int i = 0; i < 400; ++i) parser.NoteExpected(kSymCOUNT + i % 100);
  EXPECT_EQ(parser.ExpectedCount(), TBaseParser::kMaxExpected);
  EXPECT_EQ(parser.ExpectedSymbol(TBaseParser::kMaxExpected - 1), kSymCOUNT + 310 % 100);
  for (int bad : {-1, TBaseParser::kMaxExpected}) {
    try {
      parser.ExpectedSymbol(bad);
      ADD_FAILURE() << bad;
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(e.Message(), "Invalid failed token index");
    }
  }
}

// The text of the expected list: one-character names quoted (the quote itself in double
// quotes), each name once, sorted as string lists sort, the last two joined by "or".
TEST(ParserRuntimeTest, ExpectedSymbolsText) {
  struct Case {
    std::vector<int> noted;
    const char* text;
  };
  const Case cases[] = {
      {{kSymSELECT}, "SELECT"},
      {{kSymLParen}, "'('"},
      {{kSymString}, "\"'\""},
      {{kSymWHERE, kSymAND}, "AND or WHERE"},
      {{kSymWHERE, kSymFROM, kSymAND}, "AND, FROM or WHERE"},
      {{kSymWHERE, kSymFROM, kSymWHERE, kSymAND, kSymFROM}, "AND, FROM or WHERE"},
      {{kSymORDER, kSymGROUP, kSymHAVING, kSymUNION}, "GROUP, HAVING, ORDER or UNION"},
  };
  for (const Case& cs : cases) {
    TSymbolTokens tokens({});
    TToyParser parser(tokens.List());
    for (int s : cs.noted) parser.NoteExpected(s);
    EXPECT_EQ(Narrow(parser.ExpectedSymbolsText()), cs.text);
  }
}

// Names with signs and brackets are ordered by the same comparison as every sorted list.
TEST(ParserRuntimeTest, ExpectedNamesSortLikeStringLists) {
  TSymbolTokens tokens({});
  TToyParser parser(tokens.List());
  for (int s : {kSymSELECT, kSymLParen, kSymIdentifier, kSymMinus, kSymNOT, kSymInteger,
                kSymQuestion, kSymCASE, kSymLessEqual})
    parser.NoteExpected(s);
  const std::string text = Narrow(parser.ExpectedSymbolsText());
  std::vector<std::string> names;
  size_t from = 0;
  for (;;) {
    size_t comma = text.find(", ", from);
    if (comma == std::string::npos) break;
    names.push_back(text.substr(from, comma - from));
    from = comma + 2;
  }
  const size_t orAt = text.find(" or ", from);
  ASSERT_NE(orAt, std::string::npos) << text;
  names.push_back(text.substr(from, orAt - from));
  names.push_back(text.substr(orAt + 4));
  ASSERT_EQ(names.size(), 9u) << text;
  for (size_t i = 1; i < names.size(); ++i)
    EXPECT_LT(rtl::AnsiCompareText(names[i - 1], names[i]), 0) << text;
}

// Nesting that needs more than 350 marks is a syntax error, and the parser stays usable.
TEST(ParserRuntimeTest, NestingBeyondTheMarksIsASyntaxError) {
  // Each level around the identifier holds two marks (its alternative and its sequence), the
  // innermost level one and the start one: 2 * depth + 2 marks.
  auto nested = [](int depth) {
    std::vector<int> symbols(depth, kSymLParen);
    symbols.push_back(kSymIdentifier);
    symbols.insert(symbols.end(), depth, kSymRParen);
    return symbols;
  };
  for (int depth : {174, 175, 5000}) {
    SCOPED_TRACE(depth);
    const std::vector<int> symbols = nested(depth);
    std::u16string text(symbols.size() + 1, u'x');
    TTokenList list(text.data());
    for (size_t i = 0; i < symbols.size(); ++i)
      list.Add(&text[i], &text[i] + 1, 1, int32_t(i + 1), symbols[i]);
    list.Add(&text[symbols.size()], &text[symbols.size()], 1, int32_t(symbols.size() + 1), kSymEof);
    TToyParser parser(&list);
    parser.SetGrammar(&TToyParser::Nested);
    const bool ok = parser.Recognize();
    EXPECT_EQ(ok, depth == 174);
    if (!ok) {
      // The last level that could open looked for the identifier at its "(".
      EXPECT_EQ(parser.FarthestFailure(), 174);
      EXPECT_EQ(Narrow(parser.ExpectedSymbolsText()), "<identifier>");
      EXPECT_TRUE(parser.Choices().empty());
    } else {
      parser.Build();
      EXPECT_EQ(parser.TokenIndex(), list.Count());
    }
  }
}

// When the marks run out before any token test failed, the failure still names a token of
// the list (the one reached), so that a caller can report its position.
TEST(ParserRuntimeTest, OverflowBeforeAnyFailureNamesTheTokenReached) {
  const int depth = 200;
  std::u16string text(2 * depth + 2, u'x');
  TTokenList list(text.data());
  for (int i = 0; i < 2 * depth + 1; ++i)
    list.Add(&text[i], &text[i] + 1, 1, i + 1,
             i < depth    ? kSymLParen
             : i == depth ? kSymIdentifier
                          : kSymRParen);
  list.Add(&text[2 * depth + 1], &text[2 * depth + 1], 1, 2 * depth + 2, kSymEof);
  TToyParser parser(&list);
  parser.SetGrammar(&TToyParser::Opening);
  EXPECT_FALSE(parser.Recognize());
  EXPECT_GE(parser.FarthestFailure(), 0);
  EXPECT_LT(parser.FarthestFailure(), list.Count());
}

// A second Recognize starts afresh, also after an overflow freed the choices.
TEST(ParserRuntimeTest, SecondRecognizeStartsAfresh) {
  TSymbolTokens deep({kSymLParen, kSymLParen, kSymIdentifier, kSymRParen, kSymRParen});
  TToyParser parser(deep.List());
  parser.SetGrammar(&TToyParser::Nested);
  ASSERT_TRUE(parser.Recognize());
  const std::vector<int32_t> first = parser.Recorded();
  EXPECT_GE(parser.FarthestFailure(), 0);  // the options that looked for more failed
  ASSERT_TRUE(parser.Recognize());
  EXPECT_EQ(parser.Recorded(), first);

  // A failure at an early token in the new run restarts the list although an earlier run
  // failed farther.
  TSymbolTokens tokens({kSymIdentifier, kSymIdentifier, kSymIdentifier, kSymOR});
  TToyParser other(tokens.List());
  other.SetGrammar(other.Seq(kSymIdentifier, kSymIdentifier, kSymIdentifier, kSymAND));
  EXPECT_FALSE(other.Recognize());
  EXPECT_EQ(other.FarthestFailure(), 3);
  other.SetGrammar(kSymSELECT);
  EXPECT_FALSE(other.Recognize());
  EXPECT_EQ(other.FarthestFailure(), 0);
  ASSERT_EQ(other.ExpectedCount(), 1);
  EXPECT_EQ(other.ExpectedSymbol(0), kSymSELECT);
  EXPECT_EQ(other.TokenIndex(), 0);
  EXPECT_EQ(other.ChoiceIndex(), 0);
}

// Marks used against their rules are programming errors, not syntax errors.
TEST(ParserRuntimeTest, MarkMisuseIsAnAssertionFailure) {
  TSymbolTokens tokens({});
  TToyParser parser(tokens.List());
  EXPECT_THROW(parser.RetryChoice(0), rtl::EAssertionFailed);
  EXPECT_THROW(parser.PopChoice(0), rtl::EAssertionFailed);
  EXPECT_THROW(parser.PopMark(true), rtl::EAssertionFailed);
  for (int i = 0; i < TBaseParser::kMaxMarks; ++i) parser.PushMark();
  EXPECT_THROW(parser.PushMark(), rtl::EAssertionFailed);
  try {
    parser.PushChoice(0);
    ADD_FAILURE();
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "Parse stack overflow");
  }
  EXPECT_EQ(parser.MarkCount(), TBaseParser::kMaxMarks);
}

// The choices of a failed recognition are not a parse: building them is refused, before
// and after a successful one.
TEST(ParserRuntimeTest, BuildAfterAFailedRecognizeIsRefused) {
  TSymbolTokens tokens({kSymIdentifier, kSymComma});
  TToyParser parser(tokens.List());
  parser.SetGrammar(parser.List(kSymIdentifier, kSymComma));
  EXPECT_THROW(parser.Build(), rtl::EAssertionFailed);
  ASSERT_FALSE(parser.Recognize());
  EXPECT_THROW(parser.Build(), rtl::EAssertionFailed);
  EXPECT_FALSE(parser.Building());
  parser.SetGrammar(parser.Seq(parser.List(kSymIdentifier, kSymComma), kSymComma));
  ASSERT_TRUE(parser.Recognize());
  parser.Build();
  EXPECT_EQ(parser.TokenIndex(), tokens.List()->Count());
  parser.SetGrammar(kSymSELECT);
  ASSERT_FALSE(parser.Recognize());
  EXPECT_THROW(parser.Build(), rtl::EAssertionFailed);
}

}  // namespace
}  // namespace kr
