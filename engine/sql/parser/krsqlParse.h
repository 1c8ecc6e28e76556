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

#include "engine/sql/framework/krsqlNode.h"
#include "engine/sql/parser/krsqlTokens.h"

namespace kr {

class TkrSqlRootNode;

// An "#OPT" directive: owner word, option name and value (null when none) as tokens.
struct TkrSqlCustomSwitch {
  const TToken* Owner;
  const TToken* Name;
  const TToken* Value;
};

// One statement of a script: its tokens, its switches and, once statement builders exist,
// its node.
struct TkrSqlScriptStatement {
  std::int32_t FirstToken;
  std::int32_t LastToken;
  bool DirectiveB = false;  // rows carry copies of BLOB values
  bool DirectiveI = true;   // the statement may use indexes
  bool DirectiveS = true;   // the simplification loop may simplify the statement
  TkrSqlRootNode* Node = nullptr;
};

// What pass 2 of a script builds: the script's settings and its statements in text order.
// This holds what the parser produces until the statement block of the execution layer takes
// its place (simplification, binding and execution are not here).
class TkrSqlBlock {
 public:
  bool Logging() const { return logging_; }
  void SetLogging(bool v) { logging_ = v; }
  bool Verbose() const { return verbose_; }
  void SetVerbose(bool v) { verbose_ = v; }
  // The "#T" integer token (null: none); its value in milliseconds arms the deadline, and a
  // value reading as -1 arms nothing.
  const TToken* Timeout() const { return timeout_; }
  void SetTimeout(const TToken* t) { timeout_ = t; }
  void AddOption(const TToken* owner, const TToken* name, const TToken* value) {
    options_.push_back({owner, name, value});
  }
  const std::vector<TkrSqlCustomSwitch>& Options() const { return options_; }
  void AddStatement(const TkrSqlScriptStatement& statement) { statements_.push_back(statement); }
  const std::vector<TkrSqlScriptStatement>& Statements() const { return statements_; }

 private:
  bool logging_ = false;
  bool verbose_ = false;
  const TToken* timeout_ = nullptr;
  std::vector<TkrSqlCustomSwitch> options_;
  std::vector<TkrSqlScriptStatement> statements_;
};

// Sets a built statement's switches: I and B on it and on every statement nested in it, S on
// it alone.
void krSqlApplySwitches(const TkrSqlScriptStatement& switches, TkrSqlRootNode& statement);

// A parsed text: the text, its tokens and its block, which must live together (nodes point at
// tokens, tokens into the text). Destroyed block first, text last.
struct TkrSqlParsedText {
  std::unique_ptr<const std::u16string> Text;
  std::unique_ptr<TTokenList> Tokens;
  std::unique_ptr<TkrSqlBlock> Block;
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
  TkrSqlNodePtr Node;  // a TkrSqlSimpleExpression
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

}  // namespace kr
