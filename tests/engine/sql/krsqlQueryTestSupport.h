// Query statements for the query tests: statements parsed under a statement of the tests,
// kept with their text and tokens, and a context whose column callbacks supply the columns of
// the current record, as a filter's or a check's context does.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/parser/krsqlParse.h"
#include "engine/sql/parser/krsqlParser.h"
#include "engine/sql/parser/krsqlTokenizer.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "tests/engine/sql/krsqlCondTestSupport.h"

namespace sqltest {

struct TQueryFixture : TCondFixture {
  struct TParsedStatement {
    std::unique_ptr<const std::u16string> text;
    std::unique_ptr<kr::TTokenList> tokens;
    kr::TkrSqlNodePtr node;
  };
  std::vector<std::unique_ptr<TParsedStatement>> built;

  // One statement, built under the fixture's statement; raises the road's errors and the
  // builders'.
  kr::TkrSqlNode& Script(std::u16string text) {
    auto s = std::make_unique<TParsedStatement>();
    s->text = std::make_unique<const std::u16string>(std::move(text));
    if (!kr::TkrSQLTokenizer().Tokenize(s->text->data(), s->text->size(), false, s->tokens))
      throw rtl::Exception("Invalid token");
    kr::TkrSQLParser parser(s->tokens.get());
    if (!parser.RecognizeAs(&kr::TkrSQLParser::Statement))
      throw rtl::Exception("Syntax error: " + rtl::WideToAnsi(parser.ExpectedSymbolsText()) +
                           " expected");
    parser.SetBuildParent(statement.get());
    parser.BuildAs(&kr::TkrSQLParser::Statement);
    s->node = parser.TakeBuilt();
    if (!s->node) throw rtl::Exception("no statement was built");
    built.push_back(std::move(s));
    return *built.back()->node;
  }
  // The query statement of Text.
  kr::TkrSqlTableExp& Query(std::string_view text) {
    return *kr::krSqlNodeAs<kr::TkrSqlTableExp>(&Script(rtl::AnsiToWide(text)));
  }
  // A condition wrapped as the filter and check statements wrap it (without the closing ";"
  // of the script, which moves no position).
  kr::TkrSqlTableExp& Filter(std::string_view condition) {
    std::u16string text = kr::krSqlConditionText(rtl::AnsiToWide(condition));
    text.pop_back();
    return *kr::krSqlNodeAs<kr::TkrSqlTableExp>(&Script(std::move(text)));
  }
};

}  // namespace sqltest
