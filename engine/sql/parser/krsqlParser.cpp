/*
 * Starts the two parser passes and keeps the built stack on which productions hand nodes to their
 * callers. Building replays a recognition, so it must follow a successful one of the same
 * production. In pass 2 a guard makes its node the build parent and notes the stack height;
 * sub-productions push their nodes above that height, the guard takes them, and Finish restores
 * the parent and pushes the guard's own node.
 */
#include "engine/sql/parser/krsqlParser.h"

#include "engine/sql/parser/krsqlSymbols.h"

namespace kr {

bool TkrSQLParser::Recognize() {
  return RunRecognize(&TkrSQLParser::Script);
}

void TkrSQLParser::Build() {
  RunBuildWithParent(&TkrSQLParser::Script);
}

std::u16string TkrSQLParser::SymbolName(int symbol) const {
  if (symbol < 0 || symbol >= kSqlSymbolCount) return {};
  return std::u16string(gkrSqlSymbolNames[symbol]);
}

// The end symbol makes text left over after the production a failure.
bool TkrSQLParser::RecognizeAs(TProduction production) {
  return RunRecognize(Seq(production, kSymEof));
}

void TkrSQLParser::BuildAs(TProduction production) {
  RunBuildWithParent(Seq(production, kSymEof));
}

// ---- Pass 2: the nodes built ----------------------------------------------------------------

template <class P>
void TkrSQLParser::RunBuildWithParent(P&& production) {
  DropBuilt(0);
  paramCount_ = 0;
  TkrSqlNode* const given = buildParent_;
  std::unique_ptr<TkrSqlFragmentRoot> ownRoot;
  if (!given) {
    ownRoot = std::make_unique<TkrSqlFragmentRoot>(nullptr);
    buildParent_ = ownRoot.get();
  }
  // Declared after ownRoot and so destroyed before it: the nodes are dropped while the parent they
  // were made under still exists. An exception leaves keep false, which empties the stack even
  // under a caller's parent.
  struct Restore {
    TkrSQLParser& parser;
    TkrSqlNode* given;
    bool keep = false;
    ~Restore() {
      // Without a parent of the caller's, nothing built may outlive the parser's statement.
      if (!keep || !given) parser.DropBuilt(0);
      parser.buildParent_ = given;
    }
  } restore{*this, given};
  RunBuild(production);
  restore.keep = true;
}

TkrSqlNodePtr TkrSQLParser::TakeBuilt() {
  if (built_.empty()) return nullptr;
  TkrSqlNodePtr node = std::move(built_.back().Node);
  built_.pop_back();
  return node;
}

void TkrSQLParser::PushBuilt(TkrSqlNodePtr node, int32_t firstToken) {
  built_.push_back({std::move(node), firstToken});
}

void TkrSQLParser::BeginStatementAt(int32_t keyword) {
  // With CREATE at token 4 the inner node began at 5 and is moved back to 4; ScriptStatementBuilt
  // accepts a node only if it began at the statement's first token.
  if (Building() && !built_.empty() && built_.back().FirstToken == keyword + 1)
    built_.back().FirstToken = keyword;
}

void TkrSQLParser::DropBuilt(size_t height) {
  while (built_.size() > height) built_.pop_back();
}

TkrSQLParser::TBuildBase::~TBuildBase() {
  if (!active_) return;
  // Ended without handing the node over: what its sub-productions left goes first, then the
  // node itself.
  parser_->DropBuilt(height_);
  parser_->buildParent_ = savedParent_;
  node_.reset();
}

void TkrSQLParser::TBuildBase::Begin(TkrSqlNodePtr node) {
  height_ = parser_->built_.size();
  firstToken_ = parser_->TokenIndex();
  savedParent_ = parser_->buildParent_;
  node_ = std::move(node);
  parser_->buildParent_ = node_.get();
  active_ = true;
}

TkrSqlNodePtr TkrSQLParser::TBuildBase::TakeIf(TkrSqlNodeClass cls) {
  // Nodes at or below height_ belong to enclosing productions and must not be taken here.
  if (!active_ || !cls || parser_->built_.size() <= height_) return nullptr;
  TkrSqlNodePtr& top = parser_->built_.back().Node;
  if (!top || !top->InheritsFrom(cls)) return nullptr;
  TkrSqlNodePtr node = std::move(top);
  parser_->built_.pop_back();
  return node;
}

void TkrSQLParser::TBuildBase::DropLeftovers() {
  if (active_) parser_->DropBuilt(height_);
}

size_t TkrSQLParser::TBuildBase::LeftCount() const {
  return active_ && parser_->built_.size() > height_ ? parser_->built_.size() - height_ : 0;
}

void TkrSQLParser::TBuildBase::Finish() {
  if (!active_) return;
  // Parts not taken go first, so the caller finds exactly one new node above the old height.
  parser_->DropBuilt(height_);
  parser_->buildParent_ = savedParent_;
  active_ = false;
  parser_->PushBuilt(std::move(node_), firstToken_);
}

}  // namespace kr
