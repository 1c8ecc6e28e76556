// Query statements for the query tests: whole scripts parsed under a statement of the tests,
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
  struct TParsedScript {
    std::unique_ptr<const std::u16string> text;
    std::unique_ptr<kr::TTokenList> tokens;
    rtl::Owned<kr::TkrSqlBlock> block;
    std::vector<kr::TkrSqlRootNode*> statements;  // the block's, in text order
  };
  std::vector<std::unique_ptr<TParsedScript>> scripts;

  // The statements of a script; raises the road's errors and the builders'.
  std::vector<kr::TkrSqlRootNode*>& Script(std::u16string text) {
    auto s = std::make_unique<TParsedScript>();
    s->text = std::make_unique<const std::u16string>(std::move(text));
    if (!kr::TkrSQLTokenizer().Tokenize(s->text->data(), s->text->size(), false, s->tokens))
      throw rtl::Exception("Invalid token");
    kr::TkrSQLParser parser(s->tokens.get());
    if (!parser.Recognize())
      throw rtl::Exception("Syntax error: " + rtl::WideToAnsi(parser.ExpectedSymbolsText()) +
                           " expected");
    parser.Build();
    s->block = parser.TakeRoot();
    for (int i = 0; i < s->block->StatementCount(); ++i)
      s->statements.push_back(s->block->Statement(i));
    scripts.push_back(std::move(s));
    return scripts.back()->statements;
  }
  // The one query statement of Text.
  kr::TkrSqlTableExp& Query(std::string_view text) {
    std::vector<kr::TkrSqlRootNode*>& built = Script(rtl::AnsiToWide(text));
    if (built.size() != 1) throw rtl::Exception("not one statement: " + std::string(text));
    return *kr::krSqlNodeAs<kr::TkrSqlTableExp>(built[0]);
  }
  // A condition wrapped as the filter and check statements wrap it.
  kr::TkrSqlTableExp& Filter(std::string_view condition) {
    std::vector<kr::TkrSqlRootNode*>& built =
        Script(kr::krSqlConditionText(rtl::AnsiToWide(condition)));
    return *kr::krSqlNodeAs<kr::TkrSqlTableExp>(built.at(0));
  }
};

}  // namespace sqltest
