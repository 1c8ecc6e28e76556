// The one road of every SQL text of the engine: tokenize, recognize, build. The statement
// object prepares its text through it; the filter and check statements, the table proxy's
// CHECK examination and the column calculator wrap a condition first.
//
// The road raises exactly three errors, each a plain rtl::Exception with the text:
//   "Invalid token: error at line %d pos %d"   (the end of the last token scanned, or 1 1)
//   "Syntax error at line %d pos %d: %s expected"   (the farthest failure and what fits there)
// Positions count from the start of the text tokenized, the wrapper of a condition included.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlNode.h"
#include "engine/sql/parser/krsqlTokens.h"

namespace kr {

// A parsed text: the text, its tokens and its block, which must live together (nodes point at
// tokens, tokens into the text). Destroyed block first, text last.
struct TkrSqlParsedText {
  std::unique_ptr<const std::u16string> Text;
  std::unique_ptr<TTokenList> Tokens;
  rtl::Owned<TkrSqlBlock> Block;
};

// The statement that holds what is parsed on its own (a value expression of a caller that has
// no statement, or the nodes of a build that no statement builder takes): it runs nothing.
class TkrSqlFragmentRoot final : public TkrSqlRootNode {
  KR_SQL_NODE_CLASS(TkrSqlFragmentRoot, TkrSqlRootNode)
 public:
  using TkrSqlRootNode::TkrSqlRootNode;
  void Assign(const TkrSqlNode& source) override { RaiseIncompatible(source); }
  void Prepare(int, TkrSqlContext&) override {}
  int32_t Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*&, int32_t&, int32_t&) override {
    return 0;
  }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}

 protected:
  bool DoEquals(const TkrSqlNode& other) const override { return &other == this; }
  std::u16string DoGetSqlText() const override { return {}; }
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }
};

// A value expression parsed on its own, for the callers that keep a single expression (a
// computed value, a stored expression text). The node is made under the parent given and
// points into the tokens and the text: destroyed node first, text last.
struct TkrSqlParsedExpression {
  std::unique_ptr<const std::u16string> Text;
  std::unique_ptr<TTokenList> Tokens;
  TkrSqlNodePtr Node;  // a TkrSqlSimpleExpression (a TkrSqlCondExp for a condition)
};

// The condition wrapper of the filter and check statements: "SELECT * FROM x WHERE " + C + ";".
std::u16string krSqlConditionText(std::u16string_view condition);

// Tokenizes, recognizes and builds Text as a script; raises one of the three road errors.
TkrSqlParsedText krSqlParse(std::u16string text);
// The same for a condition, wrapped.
TkrSqlParsedText krSqlParseCondition(std::u16string_view condition);
// Tokenizes, recognizes and builds Text as one value expression under Parent (which must
// belong to a statement); raises one of the road errors or a builder's.
TkrSqlParsedExpression krSqlParseExpression(std::u16string text, TkrSqlNode* parent);
// The same for one search condition (the node is a TkrSqlCondExp).
TkrSqlParsedExpression krSqlParseSearchCondition(std::u16string text, TkrSqlNode* parent);

}  // namespace kr
