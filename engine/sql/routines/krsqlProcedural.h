// The procedural statements of scripts and routine bodies: DECLARE, SET, IF, WHILE, REPEAT,
// LEAVE, ITERATE, RETURN and LOGMESSAGE, and the error handling of SIGNAL and TRY ... CATCH.
// Control flow works on the scope stack of the context; variables live in the context's
// variable table, made once per call or script run from every DECLARE the body holds
// (krSqlDeclareVariables), without block scoping.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/routines/krsqlRoutineBase.h"

namespace kr {

class TkrSqlCondExp;
class TkrSqlSimpleExpression;
class TkrSqlLiteral;

KR_DECLARE_EXCEPTION(EkrSqlTestException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrSqlSignalException, EkrBaseException);

// The frame the procedural statements share: nothing bound at preparation, no table or
// column referenced unless a statement says otherwise.
class TkrSqlProceduralStatement : public TkrSqlRootNode {
  KR_SQL_NODE_CLASS(TkrSqlProceduralStatement, TkrSqlRootNode)
 public:
  using TkrSqlRootNode::TkrSqlRootNode;

  void Prepare(int, TkrSqlContext&) override {}
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}
};

// DECLARE name [, name ...] type [DEFAULT value]: one variable definition per name, each with
// its own copy of the default. Executing it does nothing: the variables exist from the start
// of the call.
class TkrSqlDECLAREStatement : public TkrSqlProceduralStatement {
  KR_SQL_NODE_CLASS(TkrSqlDECLAREStatement, TkrSqlProceduralStatement)
 public:
  using TkrSqlProceduralStatement::TkrSqlProceduralStatement;

  int VariableCount() const { return static_cast<int>(variables_.size()); }
  TkrSqlParmDef& Variable(int i) const { return *variables_.at(static_cast<size_t>(i)); }
  void AddVariable(std::unique_ptr<TkrSqlParmDef> definition);

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  int32_t Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*& cursor, int32_t&,
                  int32_t&) override {
    cursor = nullptr;
    return 0;
  }

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }

 private:
  std::vector<std::unique_ptr<TkrSqlParmDef>> variables_;
};

// SET [qualifier.]name = NULL | DEFAULT | value.
class TkrSqlSETStatement : public TkrSqlProceduralStatement {
  KR_SQL_NODE_CLASS(TkrSqlSETStatement, TkrSqlProceduralStatement)
 public:
  enum : uint8_t { vkNull = 0, vkDefault = 1, vkExpression = 2 };
  explicit TkrSqlSETStatement(TkrSqlNode* parent);
  ~TkrSqlSETStatement() override;

  std::string TargetName() const { return target_.Get(); }
  void SetTargetToken(const TToken* t) { target_.SetToken(t); }
  std::string Qualifier() const { return qualifier_.Get(); }
  void SetQualifierToken(const TToken* t) {
    qualifier_.SetToken(t);
    isColumn_ = t != nullptr;
  }
  bool IsColumn() const { return isColumn_; }
  uint8_t ValueKind() const { return valueKind_; }
  void SetValueKind(uint8_t kind) { valueKind_ = kind; }
  TkrSqlCondExp* Value() const { return value_.get(); }
  void SetValue(rtl::Owned<TkrSqlCondExp> value);

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  // Phase 0 refuses a TIME value for a TIMESTAMP variable.
  void Prepare(int phase, TkrSqlContext& context) override;
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& fieldName) override;
  bool Simplify() override;
  void Unprepare() override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  void CheckTimeIntoTimestamp(TkrSqlContext& context);

  TkrSqlName target_;
  TkrSqlName qualifier_;
  rtl::Owned<TkrSqlCondExp> value_;
  uint8_t valueKind_ = vkExpression;
  bool isColumn_ = false;
};

// ELSEIF condition THEN block, a branch of IF.
class TkrSqlElseIfBlock : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlElseIfBlock, TkrSqlNode)
 public:
  explicit TkrSqlElseIfBlock(TkrSqlNode* parent);
  ~TkrSqlElseIfBlock() override;

  TkrSqlCondExp* Condition() const { return condition_.get(); }
  void SetCondition(rtl::Owned<TkrSqlCondExp> c);
  TkrSqlStatementBlock* Block() const { return block_.get(); }
  void SetBlock(rtl::Owned<TkrSqlStatementBlock> b);

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  rtl::Owned<TkrSqlCondExp> condition_;
  rtl::Owned<TkrSqlStatementBlock> block_;
};

// IF condition THEN ... {ELSEIF condition THEN ...} [ELSE ...] END IF. Unknown counts as not
// True; the branch taken runs in a block scope of its own.
class TkrSqlIfStatement : public TkrSqlProceduralStatement {
  KR_SQL_NODE_CLASS(TkrSqlIfStatement, TkrSqlProceduralStatement)
 public:
  explicit TkrSqlIfStatement(TkrSqlNode* parent);
  ~TkrSqlIfStatement() override;

  TkrSqlCondExp* Condition() const { return condition_.get(); }
  void SetCondition(rtl::Owned<TkrSqlCondExp> c);
  TkrSqlStatementBlock* ThenBlock() const { return then_.get(); }
  void SetThenBlock(rtl::Owned<TkrSqlStatementBlock> b);
  TkrSqlStatementBlock* ElseBlock() const { return else_.get(); }
  void SetElseBlock(rtl::Owned<TkrSqlStatementBlock> b);
  int ElseIfCount() const { return static_cast<int>(elseIfs_.size()); }
  TkrSqlElseIfBlock* ElseIf(int i) const { return elseIfs_.at(static_cast<size_t>(i)).get(); }
  void AddElseIf(rtl::Owned<TkrSqlElseIfBlock> b);

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void Prepare(int phase, TkrSqlContext& context) override;
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& fieldName) override;
  bool Simplify() override;
  void Unprepare() override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  rtl::Owned<TkrSqlCondExp> condition_;
  rtl::Owned<TkrSqlStatementBlock> then_;
  rtl::Owned<TkrSqlStatementBlock> else_;
  std::vector<rtl::Owned<TkrSqlElseIfBlock>> elseIfs_;
};

// The base of the loops: a condition and a body run in a loop scope per pass.
class TkrPSMSqlStatementBlock : public TkrSqlStatementBlock {
  KR_SQL_NODE_CLASS(TkrPSMSqlStatementBlock, TkrSqlStatementBlock)
 public:
  explicit TkrPSMSqlStatementBlock(TkrSqlNode* parent);
  ~TkrPSMSqlStatementBlock() override;

  bool IsRoutineBlock() const override { return true; }
  TkrSqlCondExp* Condition() const { return condition_.get(); }
  void SetCondition(rtl::Owned<TkrSqlCondExp> c);
  TkrSqlStatementBlock* Body() const { return body_.get(); }
  void SetBody(rtl::Owned<TkrSqlStatementBlock> b);

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void Prepare(int phase, TkrSqlContext& context) override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& fieldName) override;
  void Unprepare() override;

 protected:
  // One pass of the body in a loop scope of its own; Finished tells whether the scope was
  // finished (LEAVE, RETURN).
  int32_t RunPass(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected, bool& finished);
  bool DoEquals(const TkrSqlNode& other) const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

  rtl::Owned<TkrSqlCondExp> condition_;
  rtl::Owned<TkrSqlStatementBlock> body_;
};

// WHILE condition DO ... END WHILE: no pass unless the condition is True.
class TkrSqlWHILE : public TkrPSMSqlStatementBlock {
  KR_SQL_NODE_CLASS(TkrSqlWHILE, TkrPSMSqlStatementBlock)
 public:
  using TkrPSMSqlStatementBlock::TkrPSMSqlStatementBlock;
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;
  bool Simplify() override;

 protected:
  std::u16string DoGetSqlText() const override;
};

// REPEAT ... UNTIL condition END REPEAT: at least one pass, more while the condition is not
// True.
class TkrSqlREPEAT : public TkrPSMSqlStatementBlock {
  KR_SQL_NODE_CLASS(TkrSqlREPEAT, TkrPSMSqlStatementBlock)
 public:
  using TkrPSMSqlStatementBlock::TkrPSMSqlStatementBlock;
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;
  bool Simplify() override;

 protected:
  std::u16string DoGetSqlText() const override;
};

// LEAVE: finishes the scopes up to and including the innermost loop.
class TkrSqlBreakStatement : public TkrSqlProceduralStatement {
  KR_SQL_NODE_CLASS(TkrSqlBreakStatement, TkrSqlProceduralStatement)
 public:
  using TkrSqlProceduralStatement::TkrSqlProceduralStatement;
  void Assign(const TkrSqlNode& source) override { AssignSource<TkrSqlBreakStatement>(source); }
  int32_t Execute(TkrSqlContext& context, uint8_t&, TkrAbstractCursor*& cursor, int32_t&,
                  int32_t&) override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override { return other.Is<TkrSqlBreakStatement>(); }
  std::u16string DoGetSqlText() const override { return u"BREAK"; }
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }
};

// ITERATE: ends the innermost loop's pass.
class TkrSqlContinueStatement : public TkrSqlProceduralStatement {
  KR_SQL_NODE_CLASS(TkrSqlContinueStatement, TkrSqlProceduralStatement)
 public:
  using TkrSqlProceduralStatement::TkrSqlProceduralStatement;
  void Assign(const TkrSqlNode& source) override { AssignSource<TkrSqlContinueStatement>(source); }
  int32_t Execute(TkrSqlContext& context, uint8_t&, TkrAbstractCursor*& cursor, int32_t&,
                  int32_t&) override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override {
    return other.Is<TkrSqlContinueStatement>();
  }
  std::u16string DoGetSqlText() const override { return u"CONTINUE"; }
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }
};

// The name of the variable that holds a function's result.
inline constexpr const char* kSqlResultVariable = "$$RESULT$$";

// RETURN [expression]: stores the value in the result variable and finishes the scopes up to
// the routine's. Refused outside functions (a procedure, a TRY block, a script).
class TkrSqlRETURN : public TkrSqlProceduralStatement {
  KR_SQL_NODE_CLASS(TkrSqlRETURN, TkrSqlProceduralStatement)
 public:
  explicit TkrSqlRETURN(TkrSqlNode* parent);
  ~TkrSqlRETURN() override;

  TkrSqlCondExp* Expression() const { return expression_.get(); }
  void SetExpression(rtl::Owned<TkrSqlCondExp> e);
  // RETURN of a table expression: its cursor becomes the routine's result.
  TkrSqlRootNode* Query() const { return query_.get(); }
  void SetQuery(rtl::Owned<TkrSqlRootNode> q);

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& fieldName) override;
  void Prepare(int phase, TkrSqlContext& context) override;
  void Unprepare() override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  rtl::Owned<TkrSqlRootNode> query_;
  rtl::Owned<TkrSqlCondExp> expression_;
};

// Statements whose arguments are a list of value expressions (LOGMESSAGE, SIGNAL).
class TkrSqlArgumentStatement : public TkrSqlProceduralStatement {
  KR_SQL_NODE_CLASS(TkrSqlArgumentStatement, TkrSqlProceduralStatement)
 public:
  explicit TkrSqlArgumentStatement(TkrSqlNode* parent);
  ~TkrSqlArgumentStatement() override;

  int ArgumentCount() const { return static_cast<int>(arguments_.size()); }
  TkrSqlSimpleExpression* Argument(int i) const {
    return arguments_.at(static_cast<size_t>(i)).get();
  }
  void AddArgument(rtl::Owned<TkrSqlSimpleExpression> argument);

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& fieldName) override;
  void Unprepare() override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  // The arguments' texts joined by ", ".
  std::u16string ArgumentsText() const;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

  std::vector<rtl::Owned<TkrSqlSimpleExpression>> arguments_;
};

// LOGMESSAGE(value, ...): one line in the script's SqlLog while logging is on; "<null>" for a
// Null value, ", " between values.
class TkrSqlLogStatement : public TkrSqlArgumentStatement {
  KR_SQL_NODE_CLASS(TkrSqlLogStatement, TkrSqlArgumentStatement)
 public:
  using TkrSqlArgumentStatement::TkrSqlArgumentStatement;
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;

 protected:
  std::u16string DoGetSqlText() const override;
};

// The error code SIGNAL raises with its text.
inline constexpr int32_t kSqlSignalErrorCode = 15507;

// SIGNAL value: raises EkrSqlSignalException with the value's text.
class TkrSqlTHROW : public TkrSqlArgumentStatement {
  KR_SQL_NODE_CLASS(TkrSqlTHROW, TkrSqlArgumentStatement)
 public:
  using TkrSqlArgumentStatement::TkrSqlArgumentStatement;
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;

 protected:
  std::u16string DoGetSqlText() const override;
};

// CATCH condition [statements], a handler of TRY.
class TkrSqlCatchBlock : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlCatchBlock, TkrSqlNode)
 public:
  explicit TkrSqlCatchBlock(TkrSqlNode* parent);
  ~TkrSqlCatchBlock() override;

  TkrSqlCondExp* Condition() const { return condition_.get(); }
  void SetCondition(rtl::Owned<TkrSqlCondExp> c);
  TkrSqlStatementBlock* Block() const { return block_.get(); }
  void SetBlock(rtl::Owned<TkrSqlStatementBlock> b);

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override { return u""; }
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  rtl::Owned<TkrSqlCondExp> condition_;
  rtl::Owned<TkrSqlStatementBlock> block_;
};

// TRY statements CATCH condition [statements] ... END: the first handler whose condition is
// True handles an exception of the block; without one the exception leaves unchanged. While
// the conditions and the handler run, ERROR_MESSAGE answers the exception's message.
class TkrSqlTRY : public TkrSqlProceduralStatement {
  KR_SQL_NODE_CLASS(TkrSqlTRY, TkrSqlProceduralStatement)
 public:
  explicit TkrSqlTRY(TkrSqlNode* parent);
  ~TkrSqlTRY() override;

  TkrSqlStatementBlock* Block() const { return block_.get(); }
  void SetBlock(rtl::Owned<TkrSqlStatementBlock> b);
  int CatchCount() const { return static_cast<int>(catches_.size()); }
  TkrSqlCatchBlock* Catch(int i) const { return catches_.at(static_cast<size_t>(i)).get(); }
  void AddCatch(rtl::Owned<TkrSqlCatchBlock> c);

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  // Every CATCH condition must be Boolean.
  void Prepare(int phase, TkrSqlContext& context) override;
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& fieldName) override;
  bool Simplify() override;
  void Unprepare() override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  rtl::Owned<TkrSqlStatementBlock> block_;
  std::vector<rtl::Owned<TkrSqlCatchBlock>> catches_;
};

// Adds the definition of every variable DECLAREd anywhere in the tree (nested blocks, loops
// and branches included) to names, by name.
void krSqlCollectDeclarations(TkrSqlNode& root, rtl::TStringList& names);

// The stored procedure's node class (installed by its unit; null until then), and whether a
// node is one: RETURN is refused inside procedures.
extern TkrSqlNodeClass gkrSqlProcedureClass;
bool krSqlIsProcedureNode(const TkrSqlNode& node);

void krsqlProcedural_Initialize();
void krsqlProcedural_Finalize();

}  // namespace kr
