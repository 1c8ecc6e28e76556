// Recognizing a text as one production of the SQL grammar, for the grammar's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "engine/sql/parser/krsqlParser.h"
#include "engine/sql/parser/krsqlTokenizer.h"
#include "engine/sql/parser/krsqlTokens.h"
#include "platform/rtl/SysUtils.h"

namespace kr::test {

struct TRecognized {
  bool ok = false;
  // On failure: the farthest token reached, its text and the expected list.
  int32_t farthest = -1;
  std::string at;
  std::string expected;
  // On success: pass 2 replayed the choices to the same token and choice positions.
  bool replayed = false;
  // On success: the message of an exception a builder of pass 2 raised, else empty.
  std::string buildError;
};

// The texts pass 1 accepts and the builders of pass 2 refuse.
inline bool IsBuildRefusal(const std::string& message) {
  return message == "Invalid factor" || message == "Aggregate functions may not be nested" ||
         message.rfind("TRIM needs a text to trim", 0) == 0;
}

// Tokenizes Text (ASCII) and recognizes it as Production followed by the end of the text;
// a success is replayed by pass 2.
inline TRecognized RecognizeAs(std::string_view text, TkrSQLParser::TProduction production) {
  const std::u16string wide = rtl::AnsiToWide(text);
  std::unique_ptr<TTokenList> tokens;
  TkrSQLTokenizer tokenizer;
  TRecognized r;
  if (!tokenizer.Tokenize(wide.data(), wide.size(), false, tokens)) {
    ADD_FAILURE() << "tokenizing failed: " << text;
    return r;
  }
  TkrSQLParser parser(tokens.get());
  r.ok = parser.RecognizeAs(production);
  if (r.ok) {
    const int32_t tokenEnd = parser.TokenIndex();
    const int32_t choiceEnd = parser.ChoiceIndex();
    try {
      parser.BuildAs(production);
    } catch (const rtl::Exception& e) {
      r.buildError = e.Message();
      return r;
    }
    r.replayed = parser.TokenIndex() == tokenEnd && parser.ChoiceIndex() == choiceEnd &&
                 tokenEnd == tokens->Count();
  } else {
    r.farthest = parser.FarthestFailure();
    // The end token runs from the last item to the end of the text: shown by its name.
    r.at = tokens->Symbol(r.farthest) == kSymEof
               ? "<end>"
               : rtl::WideToAnsi(TokenAsWideString(tokens->GetToken(r.farthest)));
    r.expected = rtl::WideToAnsi(parser.ExpectedSymbolsText());
  }
  return r;
}

// A text and whether the production accepts it.
struct TAcceptCase {
  const char* text;
  bool accepted;
};

inline void ExpectAccepts(TkrSQLParser::TProduction production,
                          std::initializer_list<TAcceptCase> cases) {
  for (const TAcceptCase& c : cases) {
    const TRecognized r = RecognizeAs(c.text, production);
    EXPECT_EQ(r.ok, c.accepted) << c.text << (r.ok ? "" : " | at '" + r.at + "': " + r.expected);
    if (r.ok && r.buildError.empty()) {
      EXPECT_TRUE(r.replayed) << c.text;
    } else if (r.ok) {
      EXPECT_TRUE(IsBuildRefusal(r.buildError)) << c.text << ": " << r.buildError;
    }
  }
}

// A refused text: the token where it fails and what was expected there.
struct TRefusalCase {
  const char* text;
  const char* at;
  const char* expected;
};

inline void ExpectRefusals(TkrSQLParser::TProduction production,
                           std::initializer_list<TRefusalCase> cases) {
  for (const TRefusalCase& c : cases) {
    const TRecognized r = RecognizeAs(c.text, production);
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_EQ(r.at, c.at) << c.text;
    EXPECT_EQ(r.expected, c.expected) << c.text;
  }
}

}  // namespace kr::test
