/*
 * Implements the procedural statements of SQL scripts and routines as syntax tree nodes:
 * declarations, assignments, branches, loops, jumps, RETURN, LOG, SIGNAL and TRY with its
 * handlers. A node owns its parts and is copied, compared, turned back into text, stored to and
 * loaded from PSM, prepared and run through the same set of methods. Execute hands a code, a
 * cursor and row counts back to the caller, while variables, scopes and pending jumps live in the
 * shared context. Failures travel as exceptions, which TRY catches and offers to its handlers.
 * Some statements look up their parents at run time to find the script or routine around them, so
 * the parent links must be right. The classes have to be registered by krsqlProcedural_Initialize
 * before stored nodes of these kinds are loaded.
 */
#include "engine/sql/routines/krsqlProcedural.h"

#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlRoutineDictionary.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// Pops the innermost scope on every way out.
struct TScopeGuard {
  TkrSqlContext& context;
  TScopeGuard(TkrSqlContext& c, TkrSqlScopeKind kind) : context(c) {
    // If the push throws, the constructor has not completed and the destructor does not run, so no
    // pop happens without its push.
    context.PushScope(std::make_unique<TkrSqlExecScope>(kind));
  }
  ~TScopeGuard() { context.PopScope(); }
  // A copy would pop the context a second time and remove a scope that it did not push.
  TScopeGuard(const TScopeGuard&) = delete;
  TScopeGuard& operator=(const TScopeGuard&) = delete;
};

// Runs a block in a scope of the kind pushed for it.
int32_t RunInScope(TkrSqlStatementBlock& block, TkrSqlScopeKind kind, TkrSqlContext& context,
                   uint8_t& liveResult, TkrAbstractCursor*& cursor, int32_t& rowsRead,
                   int32_t& rowsAffected) {
  TScopeGuard scope(context, kind);
  // The block's result is taken before the guard pops the scope, so the whole run sees the scope,
  // and a cursor handed back through the parameter outlives it.
  return block.Execute(context, liveResult, cursor, rowsRead, rowsAffected);
}

// Only a definite True passes. A missing condition or another truth value counts as not met, so IF
// and WHILE skip their block on it, CATCH passes the error on to the next handler, and REPEAT goes
// round again.
bool IsTrue(TkrSqlCondExp* condition, TkrSqlContext& context) {
  return condition && condition->EvaluateTruth(context) == TkrSqlTruth::True;
}

// This helper and the ones below accept a null part, because optional parts such as an ELSE block
// may be absent. A null part references nothing, has empty text and needs no preparing or
// unbinding.
bool CondReferencesTable(TkrSqlCondExp* c, const std::string& table) {
  return c && c->ReferencesTable(table);
}

bool CondReferencesColumn(TkrSqlCondExp* c, const std::string& table, const std::string& field) {
  return c && c->ReferencesColumn(table, field);
}

bool BlockReferencesTable(TkrSqlStatementBlock* b, const std::string& table) {
  return b && b->ReferencesTable(table);
}

bool BlockReferencesColumn(TkrSqlStatementBlock* b, const std::string& table,
                           const std::string& field) {
  return b && b->ReferencesColumn(table, field);
}

void UnbindCond(TkrSqlCondExp* c) {
  if (c) c->Unbind();
}

void UnprepareBlock(TkrSqlStatementBlock* b) {
  if (b) b->Unprepare();
}

void PrepareBlock(TkrSqlStatementBlock* b, int phase, TkrSqlContext& context) {
  if (b) b->Prepare(phase, context);
}

// Passing the call to ForEachNode makes the part report itself and its own children; callers
// therefore report their own node first and then hand over each part once.
void VisitNode(TkrSqlNode* n, TkrSqlNodeCallback callback, void* userData, void* data,
               bool includeSubqueries) {
  if (n) n->ForEachNode(callback, userData, data, includeSubqueries);
}

// The script the node runs in, found up its parents; null outside one.
TkrSqlBlock* EnclosingScript(TkrSqlNode* node) {
  // The search starts at the node itself and takes the nearest match, so in nested scripts the
  // innermost one is returned.
  for (TkrSqlNode* n = node; n; n = n->Parent())
    if (auto* script = dynamic_cast<TkrSqlBlock*>(n)) return script;
  return nullptr;
}

std::u16string BlockText(const TkrSqlStatementBlock* block) {
  return block ? block->GetSqlText() : std::u16string();
}

std::u16string CondText(const TkrSqlCondExp* c) {
  return c ? c->GetSqlText() : std::u16string();
}

}  // namespace

// ---- DECLARE -------------------------------------------------------------------------------

void TkrSqlDECLAREStatement::AddVariable(std::unique_ptr<TkrSqlParmDef> definition) {
  variables_.push_back(std::move(definition));
}

// The definitions are cloned one by one, so later changes to the source statement do not reach
// this one.
void TkrSqlDECLAREStatement::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlDECLAREStatement>(source);
  variables_.clear();
  for (const auto& v : s.variables_) variables_.push_back(v->Clone());
}

// Variables are compared by position: DECLARE a INT, b INT against DECLARE b INT, a INT compares a
// with b first, so the same variables in another order are not equal.
bool TkrSqlDECLAREStatement::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlDECLAREStatement*>(&other);
  if (!o || o->variables_.size() != variables_.size()) return false;
  for (size_t i = 0; i < variables_.size(); ++i)
    if (!variables_[i]->SameAs(*o->variables_[i])) return false;
  return true;
}

std::u16string TkrSqlDECLAREStatement::DoGetSqlText() const {
  std::u16string text = u"DECLARE ";
  for (size_t i = 0; i < variables_.size(); ++i) {
    if (i) text += u", ";
    text += variables_[i]->GetSqlText();
  }
  return text;
}

// The order of the fields is the storage format. LoadFromPSM reads them back in exactly this
// order, so a field added, removed or moved here needs the same change there. The parameter mode
// is not written.
void TkrSqlDECLAREStatement::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlProceduralStatement::SaveToPSM(writer);
  writer.WriteInteger(static_cast<int32_t>(variables_.size()));
  for (const auto& v : variables_) {
    writer.WriteString(v->name);
    writer.WriteInteger(v->dataType);
    writer.WriteInteger(v->decimals);
    writer.WriteInteger(v->units);
    writer.WriteString(v->characterSetName);
    writer.WriteString(v->collationName);
    writer.WriteInteger(v->localeId);
    writer.WriteInteger(v->codePage);
    writer.WriteInteger(v->defaultKind);
    writer.WriteOptionalNode(v->defaultLiteral.get());
  }
}

// Mirrors SaveToPSM field by field. The smallest size of one variable, 4 * 9 + 1 = 37 bytes, is
// handed to ReadCount: three string lengths and six integers of four bytes each, plus one presence
// byte for the default literal. It has to follow the format when fields change.
void TkrSqlDECLAREStatement::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlProceduralStatement::LoadFromPSM(reader);
  variables_.clear();
  // A variable takes at least three string lengths, six integers and the presence byte.
  const int32_t count = reader.ReadCount(4 * 9 + 1);
  for (int32_t i = 0; i < count; ++i) {
    auto v = std::make_unique<TkrSqlParmDef>();
    v->name = reader.ReadString();
    v->dataType = static_cast<TkrFieldType>(reader.ReadInteger());
    v->decimals = reader.ReadInteger();
    v->units = reader.ReadInteger();
    v->characterSetName = reader.ReadString();
    v->collationName = reader.ReadString();
    v->localeId = reader.ReadInteger();
    v->codePage = reader.ReadInteger();
    v->defaultKind = static_cast<uint8_t>(reader.ReadInteger());
    v->defaultLiteral = krSqlReadNodeAs<TkrSqlLiteral>(reader, nullptr, true);
    // The mode is not part of the stored data, so a loaded variable gets it here.
    v->mode = pmInOut;
    variables_.push_back(std::move(v));
  }
}

// ---- SET -----------------------------------------------------------------------------------

TkrSqlSETStatement::TkrSqlSETStatement(TkrSqlNode* parent) : TkrSqlProceduralStatement(parent) {}

TkrSqlSETStatement::~TkrSqlSETStatement() = default;

// Takes ownership and drops an earlier value. The parent link is not set here, so the value should
// already have been created under this statement.
void TkrSqlSETStatement::SetValue(rtl::Owned<TkrSqlCondExp> value) {
  value_ = std::move(value);
}

void TkrSqlSETStatement::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlSETStatement>(source);
  target_.Set(s.TargetName());
  qualifier_.Set(s.Qualifier());
  isColumn_ = s.isColumn_;
  valueKind_ = s.valueKind_;
  // The clone is made with this statement as its parent, not the source's, so walks up the tree
  // from the copy stay inside the copied tree.
  value_ = krSqlCloneOf(s.value_, this);
}

bool TkrSqlSETStatement::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlSETStatement*>(&other);
  return o && rtl::SameText(TargetName(), o->TargetName()) &&
         rtl::SameText(Qualifier(), o->Qualifier()) && isColumn_ == o->isColumn_ &&
         valueKind_ == o->valueKind_ && krSqlNodesEqual(value_.get(), o->value_.get());
}

// A column target is written with its qualifier, a variable without one. An expression kind
// without an expression falls through to NULL, which matches Execute: it stores Null in that case
// too.
std::u16string TkrSqlSETStatement::DoGetSqlText() const {
  std::u16string text = u"SET ";
  if (isColumn_) text += rtl::AnsiToWide(krSqlQuotedName(Qualifier())) + u".";
  text += rtl::AnsiToWide(krSqlQuotedName(TargetName()));
  switch (valueKind_) {
    case vkDefault:
      return text + u" = DEFAULT";
    case vkExpression:
      if (value_) return text + u" = " + value_->GetSqlText();
      [[fallthrough]];
    default:
      return text + u" = NULL";
  }
}

void TkrSqlSETStatement::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                       bool includeSubqueries) {
  callback(userData, this, data);
  VisitNode(value_.get(), callback, userData, data, includeSubqueries);
}

// The storage order differs from the order of the members: target name, value kind, optional
// value, column flag, qualifier. LoadFromPSM depends on this sequence.
void TkrSqlSETStatement::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlProceduralStatement::SaveToPSM(writer);
  writer.WriteString(TargetName());
  writer.WriteInteger(valueKind_);
  writer.WriteOptionalNode(value_.get());
  writer.WriteBoolean(isColumn_);
  writer.WriteString(Qualifier());
}

void TkrSqlSETStatement::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlProceduralStatement::LoadFromPSM(reader);
  target_.Set(reader.ReadString());
  valueKind_ = static_cast<uint8_t>(reader.ReadInteger());
  // vkExpression is the highest kind accepted. A larger number means the stored data is damaged,
  // and it is refused before the value node is read.
  if (valueKind_ > vkExpression) reader.RaiseDamaged("an unknown kind of SET value");
  value_ = krSqlReadNodeAs<TkrSqlCondExp>(reader, this, true);
  isColumn_ = reader.ReadBoolean();
  qualifier_.Set(reader.ReadString());
}

// Refuses a TIME expression assigned to a TIMESTAMP variable. Column targets, DEFAULT and NULL
// pass without a look. A variable that the context does not find passes silently as well, so a
// pass at prepare time is not final, and Execute repeats the test just before it evaluates the
// value.
void TkrSqlSETStatement::CheckTimeIntoTimestamp(TkrSqlContext& context) {
  if (isColumn_ || valueKind_ != vkExpression || !value_) return;
  TkrSqlParmDef* definition = nullptr;
  if (!context.FindVariable(TargetName(), definition) || !definition) return;
  if (definition->dataType == krtDateTime && value_->GetDataType(context) == krtTime)
    throw EkrSqlPSMException(
        krNoCode,
        "You cannot directly assign an expression of type TIME to a variable of type "
        "TIMESTAMP");
}

void TkrSqlSETStatement::Prepare(int phase, TkrSqlContext& context) {
  // One test is enough while preparing, so the other phases skip it.
  if (phase == 0) CheckTimeIntoTimestamp(context);
}

// Runs in the order target, value, store. A column is resolved first, so an unknown column fails
// before the expression is evaluated. DEFAULT for a variable goes to InitVariable and returns
// without the common store at the end.
int32_t TkrSqlSETStatement::Execute(TkrSqlContext& context, uint8_t&, TkrAbstractCursor*& cursor,
                                    int32_t&, int32_t&) {
  cursor = nullptr;
  TkrSqlFieldProxy* field = nullptr;
  if (isColumn_) {
    // DEFAULT is handled by resetting a variable, which has no counterpart for a column, so the
    // combination is refused before the column is looked up.
    if (valueKind_ == vkDefault)
      throw EkrSqlPSMException(krNoCode, "DEFAULT cannot be used in this context");
    uint8_t outer = 0;
    TkrSqlNode* parent = Parent();
    if (parent)
      field = parent->ResolveColumn(context, 0, Qualifier(), TargetName(), target_.PositionText(),
                                    this, 0, outer, true);
    if (!field)
      throw EkrSqlPSMException(krNoCode, "Cannot bind field in " + rtl::WideToAnsi(GetSqlText()));
  }
  // Starting from Null covers the NULL kind and an expression kind without an expression: both
  // reach the store below with this value unchanged.
  rtl::Variant value = rtl::Null();
  switch (valueKind_) {
    case vkDefault:
      context.InitVariable(TargetName());
      return 0;
    case vkExpression:
      if (value_) {
        CheckTimeIntoTimestamp(context);
        value_->Evaluate(context, value);
      }
      break;
    default:
      break;
  }
  // The field is set only when the target is a column; a column that could not be resolved has
  // already raised an error, so a null field here means a variable.
  if (field)
    field->SetValue(value, false, true);
  else
    context.SetValue(TargetName(), value, nullptr);
  return 0;
}

bool TkrSqlSETStatement::ReferencesTable(const std::string& tableName) {
  return CondReferencesTable(value_.get(), tableName);
}

bool TkrSqlSETStatement::ReferencesColumn(const std::string& tableName,
                                          const std::string& fieldName) {
  // The assigned column counts as a reference too: SET t.x = 1 references t.x although the value
  // names no column. With a variable target this test is skipped, so a variable that shares a
  // column's name does not match.
  if (isColumn_ && rtl::SameText(Qualifier(), tableName) && rtl::SameText(TargetName(), fieldName))
    return true;
  return CondReferencesColumn(value_.get(), tableName, fieldName);
}

bool TkrSqlSETStatement::Simplify() {
  return value_ && value_->Simplify();
}

void TkrSqlSETStatement::Unprepare() {
  UnbindCond(value_.get());
}

// ---- ELSEIF --------------------------------------------------------------------------------

TkrSqlElseIfBlock::TkrSqlElseIfBlock(TkrSqlNode* parent) : TkrSqlNode(parent) {}

TkrSqlElseIfBlock::~TkrSqlElseIfBlock() = default;

void TkrSqlElseIfBlock::SetCondition(rtl::Owned<TkrSqlCondExp> c) {
  condition_ = std::move(c);
}

void TkrSqlElseIfBlock::SetBlock(rtl::Owned<TkrSqlStatementBlock> b) {
  block_ = std::move(b);
}

void TkrSqlElseIfBlock::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlElseIfBlock>(source);
  condition_ = krSqlCloneOf(s.condition_, this);
  block_ = krSqlCloneOf(s.block_, this);
}

bool TkrSqlElseIfBlock::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlElseIfBlock*>(&other);
  return o && krSqlNodesEqual(condition_.get(), o->condition_.get()) &&
         krSqlNodesEqual(block_.get(), o->block_.get());
}

// The text begins with a space because the IF statement appends its ELSEIF parts directly after
// the preceding block's text.
std::u16string TkrSqlElseIfBlock::DoGetSqlText() const {
  return u" ELSEIF " + CondText(condition_.get()) + u" THEN " + BlockText(block_.get());
}

void TkrSqlElseIfBlock::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                      bool includeSubqueries) {
  callback(userData, this, data);
  VisitNode(condition_.get(), callback, userData, data, includeSubqueries);
  VisitNode(block_.get(), callback, userData, data, includeSubqueries);
}

// Condition and block are written without a presence marker, so both must be set before saving.
// LoadFromPSM reads them as required nodes for the same reason.
void TkrSqlElseIfBlock::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlNode::SaveToPSM(writer);
  writer.WriteNode(*condition_);
  writer.WriteNode(*block_);
}

void TkrSqlElseIfBlock::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlNode::LoadFromPSM(reader);
  condition_ = krSqlReadNodeAs<TkrSqlCondExp>(reader, this, false);
  block_ = krSqlReadNodeAs<TkrSqlStatementBlock>(reader, this, false);
}

// ---- IF ------------------------------------------------------------------------------------

TkrSqlIfStatement::TkrSqlIfStatement(TkrSqlNode* parent) : TkrSqlProceduralStatement(parent) {}

TkrSqlIfStatement::~TkrSqlIfStatement() = default;

void TkrSqlIfStatement::SetCondition(rtl::Owned<TkrSqlCondExp> c) {
  condition_ = std::move(c);
}

void TkrSqlIfStatement::SetThenBlock(rtl::Owned<TkrSqlStatementBlock> b) {
  then_ = std::move(b);
}

void TkrSqlIfStatement::SetElseBlock(rtl::Owned<TkrSqlStatementBlock> b) {
  else_ = std::move(b);
}

void TkrSqlIfStatement::AddElseIf(rtl::Owned<TkrSqlElseIfBlock> b) {
  elseIfs_.push_back(std::move(b));
}

void TkrSqlIfStatement::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlIfStatement>(source);
  condition_ = krSqlCloneOf(s.condition_, this);
  then_ = krSqlCloneOf(s.then_, this);
  else_ = krSqlCloneOf(s.else_, this);
  // The old ELSEIF parts have to go first, as the loop below appends; otherwise an assignment to a
  // filled statement would leave them in front of the copied ones.
  elseIfs_.clear();
  for (const auto& e : s.elseIfs_) elseIfs_.push_back(krSqlCloneOf(e, this));
}

bool TkrSqlIfStatement::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlIfStatement*>(&other);
  if (!o || !krSqlNodesEqual(condition_.get(), o->condition_.get()) ||
      !krSqlNodesEqual(then_.get(), o->then_.get()) ||
      !krSqlNodesEqual(else_.get(), o->else_.get()) || elseIfs_.size() != o->elseIfs_.size())
    return false;
  for (size_t i = 0; i < elseIfs_.size(); ++i)
    if (!elseIfs_[i]->Equals(o->elseIfs_[i].get())) return false;
  return true;
}

// Puts the parts in source order, unlike the storage and the visiting order, where ELSE precedes
// the ELSEIF parts. With one ELSEIF and an ELSE the result has the form IF a THEN b ELSEIF c THEN
// d ELSE e END IF, where b, d and e stand for the blocks' own text.
std::u16string TkrSqlIfStatement::DoGetSqlText() const {
  std::u16string text = u"IF " + CondText(condition_.get()) + u" THEN " + BlockText(then_.get());
  for (const auto& e : elseIfs_) text += e->GetSqlText();
  if (else_) text += u" ELSE " + else_->GetSqlText();
  return text + u" END IF";
}

// The ELSE block is visited before the ELSEIF parts, so a callback must not take the order of its
// calls for the order of the source text.
void TkrSqlIfStatement::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                      bool includeSubqueries) {
  callback(userData, this, data);
  VisitNode(condition_.get(), callback, userData, data, includeSubqueries);
  VisitNode(then_.get(), callback, userData, data, includeSubqueries);
  VisitNode(else_.get(), callback, userData, data, includeSubqueries);
  for (const auto& e : elseIfs_) VisitNode(e.get(), callback, userData, data, includeSubqueries);
}

// The condition is required, the THEN and ELSE blocks are optional and carry a presence marker.
// ELSE is stored before the counted ELSEIF parts, and LoadFromPSM reads in the same order.
void TkrSqlIfStatement::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlProceduralStatement::SaveToPSM(writer);
  writer.WriteNode(*condition_);
  writer.WriteOptionalNode(then_.get());
  writer.WriteOptionalNode(else_.get());
  writer.WriteInteger(static_cast<int32_t>(elseIfs_.size()));
  for (const auto& e : elseIfs_) writer.WriteNode(*e);
}

void TkrSqlIfStatement::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlProceduralStatement::LoadFromPSM(reader);
  condition_ = krSqlReadNodeAs<TkrSqlCondExp>(reader, this, false);
  then_ = krSqlReadNodeAs<TkrSqlStatementBlock>(reader, this, true);
  else_ = krSqlReadNodeAs<TkrSqlStatementBlock>(reader, this, true);
  elseIfs_.clear();
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    elseIfs_.push_back(krSqlReadNodeAs<TkrSqlElseIfBlock>(reader, this, false));
}

// Passes the phase to the blocks of all branches, since the branch to run is not known until
// execution. The conditions take no part in it, though Unprepare does unbind them.
void TkrSqlIfStatement::Prepare(int phase, TkrSqlContext& context) {
  PrepareBlock(then_.get(), phase, context);
  PrepareBlock(else_.get(), phase, context);
  for (const auto& e : elseIfs_) PrepareBlock(e->Block(), phase, context);
}

// Picks at most one branch and runs it in its own block scope. Conditions are tested in order and
// the testing stops at the first that is true: with IF false, ELSEIF true, ELSEIF true, the first
// ELSEIF block runs and the last condition is not evaluated.
int32_t TkrSqlIfStatement::Execute(TkrSqlContext& context, uint8_t& liveResult,
                                   TkrAbstractCursor*& cursor, int32_t& rowsRead,
                                   int32_t& rowsAffected) {
  cursor = nullptr;
  TkrSqlStatementBlock* branch = nullptr;
  if (IsTrue(condition_.get(), context)) {
    // A true IF settles the choice even when its THEN block is missing: branch stays null, the
    // statement returns 0 and ELSE is not tried.
    branch = then_.get();
  } else {
    for (const auto& e : elseIfs_)
      if (IsTrue(e->Condition(), context)) {
        branch = e->Block();
        break;
      }
    if (!branch) branch = else_.get();
  }
  if (!branch) return 0;
  return RunInScope(*branch, skBlock, context, liveResult, cursor, rowsRead, rowsAffected);
}

bool TkrSqlIfStatement::ReferencesTable(const std::string& tableName) {
  if (CondReferencesTable(condition_.get(), tableName) ||
      BlockReferencesTable(then_.get(), tableName) || BlockReferencesTable(else_.get(), tableName))
    return true;
  for (const auto& e : elseIfs_)
    if (CondReferencesTable(e->Condition(), tableName) ||
        BlockReferencesTable(e->Block(), tableName))
      return true;
  return false;
}

bool TkrSqlIfStatement::ReferencesColumn(const std::string& tableName,
                                         const std::string& fieldName) {
  if (CondReferencesColumn(condition_.get(), tableName, fieldName) ||
      BlockReferencesColumn(then_.get(), tableName, fieldName) ||
      BlockReferencesColumn(else_.get(), tableName, fieldName))
    return true;
  for (const auto& e : elseIfs_)
    if (CondReferencesColumn(e->Condition(), tableName, fieldName) ||
        BlockReferencesColumn(e->Block(), tableName, fieldName))
      return true;
  return false;
}

bool TkrSqlIfStatement::Simplify() {
  return (condition_ && condition_->Simplify()) || (then_ && then_->Simplify()) ||
         (else_ && else_->Simplify());
}

void TkrSqlIfStatement::Unprepare() {
  UnbindCond(condition_.get());
  UnprepareBlock(then_.get());
  UnprepareBlock(else_.get());
  for (const auto& e : elseIfs_) {
    UnbindCond(e->Condition());
    UnprepareBlock(e->Block());
  }
}

// ---- Loops ---------------------------------------------------------------------------------

TkrPSMSqlStatementBlock::TkrPSMSqlStatementBlock(TkrSqlNode* parent)
    : TkrSqlStatementBlock(parent) {}

TkrPSMSqlStatementBlock::~TkrPSMSqlStatementBlock() = default;

void TkrPSMSqlStatementBlock::SetCondition(rtl::Owned<TkrSqlCondExp> c) {
  condition_ = std::move(c);
}

void TkrPSMSqlStatementBlock::SetBody(rtl::Owned<TkrSqlStatementBlock> b) {
  body_ = std::move(b);
}

void TkrPSMSqlStatementBlock::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrPSMSqlStatementBlock>(source);
  // WHILE and REPEAT share this base, so AssignSource accepts either. The exact class is compared
  // because the condition has opposite meanings: it keeps a WHILE going but ends a REPEAT.
  if (s.ClassType() != ClassType()) RaiseIncompatible(source);
  condition_ = krSqlCloneOf(s.condition_, this);
  body_ = krSqlCloneOf(s.body_, this);
}

bool TkrPSMSqlStatementBlock::DoEquals(const TkrSqlNode& other) const {
  // Comparing the exact class first keeps a WHILE and a REPEAT with the same parts unequal, and it
  // makes the static_cast below valid.
  if (other.ClassType() != ClassType()) return false;
  const auto& o = static_cast<const TkrPSMSqlStatementBlock&>(other);
  return krSqlNodesEqual(condition_.get(), o.condition_.get()) &&
         krSqlNodesEqual(body_.get(), o.body_.get());
}

void TkrPSMSqlStatementBlock::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                            bool includeSubqueries) {
  callback(userData, this, data);
  VisitNode(condition_.get(), callback, userData, data, includeSubqueries);
  VisitNode(body_.get(), callback, userData, data, includeSubqueries);
}

void TkrPSMSqlStatementBlock::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // The statement list of the block part is not stored: the loop has only its body.
  TkrSqlRootNode::SaveToPSM(writer);
  writer.WriteNode(*condition_);
  writer.WriteNode(*body_);
}

void TkrPSMSqlStatementBlock::LoadFromPSM(TkrSqlPSMReader& reader) {
  // Calls the root node's method rather than that of the statement block, as SaveToPSM does;
  // reading a statement list here would shift everything that follows. Condition and body are both
  // required.
  TkrSqlRootNode::LoadFromPSM(reader);
  condition_ = krSqlReadNodeAs<TkrSqlCondExp>(reader, this, false);
  body_ = krSqlReadNodeAs<TkrSqlStatementBlock>(reader, this, false);
}

void TkrPSMSqlStatementBlock::Prepare(int phase, TkrSqlContext& context) {
  PrepareBlock(body_.get(), phase, context);
}

bool TkrPSMSqlStatementBlock::ReferencesTable(const std::string& tableName) {
  return CondReferencesTable(condition_.get(), tableName) ||
         BlockReferencesTable(body_.get(), tableName);
}

bool TkrPSMSqlStatementBlock::ReferencesColumn(const std::string& tableName,
                                               const std::string& fieldName) {
  return CondReferencesColumn(condition_.get(), tableName, fieldName) ||
         BlockReferencesColumn(body_.get(), tableName, fieldName);
}

void TkrPSMSqlStatementBlock::Unprepare() {
  UnbindCond(condition_.get());
  UnprepareBlock(body_.get());
}

// Runs the body once in a loop scope of its own, so state kept in that scope does not carry over
// to the next pass. The caller gets the body's code and, in finished, whether the loop has to end;
// it must test both.
int32_t TkrPSMSqlStatementBlock::RunPass(TkrSqlContext& context, uint8_t& liveResult,
                                         TkrAbstractCursor*& cursor, int32_t& rowsRead,
                                         int32_t& rowsAffected, bool& finished) {
  TScopeGuard scope(context, skLoop);
  const int32_t code =
      body_ ? body_->Execute(context, liveResult, cursor, rowsRead, rowsAffected) : 0;
  // Must be asked before the return, while the scope of this pass is still on the context; the
  // guard pops it on the way out.
  finished = context.ScopeFinished();
  return code;
}

// Tests the condition before each pass, outside the scope of the pass. With n = 0, the condition n
// < 3 and a body that adds 1 to n, the body runs three times and the condition is evaluated four
// times. If it is not true at the start, the body does not run and the code is 0.
int32_t TkrSqlWHILE::Execute(TkrSqlContext& context, uint8_t& liveResult,
                             TkrAbstractCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected) {
  cursor = nullptr;
  while (IsTrue(condition_.get(), context)) {
    bool finished = false;
    const int32_t code = RunPass(context, liveResult, cursor, rowsRead, rowsAffected, finished);
    // A nonzero code or a finished scope ends the loop at once, without another evaluation of the
    // condition. After a jump out of the loop the code is still the one the body returned.
    if (code != 0 || finished) return code;
  }
  return 0;
}

bool TkrSqlWHILE::Simplify() {
  return condition_ && condition_->Simplify();
}

std::u16string TkrSqlWHILE::DoGetSqlText() const {
  return u"WHILE " + CondText(condition_.get()) + u" DO " + BlockText(body_.get()) + u" END WHILE";
}

// Tests the condition after the pass, so the body runs at least once. With n = 0, a body that adds
// 1 to n and UNTIL n >= 3, there are three passes and three tests. The loop has no limit of its
// own: an UNTIL condition that stays NULL is not true and keeps it running.
int32_t TkrSqlREPEAT::Execute(TkrSqlContext& context, uint8_t& liveResult,
                              TkrAbstractCursor*& cursor, int32_t& rowsRead,
                              int32_t& rowsAffected) {
  cursor = nullptr;
  for (bool first = true;; first = false) {
    if (!first && cursor) {
      // Only the last pass's result stays.
      TkrAbstractServerObject::SafeFree(cursor);
      cursor = nullptr;
    }
    bool finished = false;
    const int32_t code = RunPass(context, liveResult, cursor, rowsRead, rowsAffected, finished);
    // Comes before the UNTIL test, so a body that failed or left the loop does not have the
    // condition evaluated afterwards.
    if (code != 0 || finished) return code;
    if (IsTrue(condition_.get(), context)) return 0;
  }
}

bool TkrSqlREPEAT::Simplify() {
  return (condition_ && condition_->Simplify()) || (body_ && body_->Simplify());
}

std::u16string TkrSqlREPEAT::DoGetSqlText() const {
  return u" REPEAT" + BlockText(body_.get()) + u" UNTIL " + CondText(condition_.get()) +
         u" END REPEAT";
}

// ---- LEAVE, ITERATE ------------------------------------------------------------------------

int32_t TkrSqlBreakStatement::Execute(TkrSqlContext& context, uint8_t&, TkrAbstractCursor*& cursor,
                                      int32_t&, int32_t&) {
  cursor = nullptr;
  // The statement itself returns 0 like an ordinary one. The context carries the jump, and RunPass
  // asks it through ScopeFinished whether the loop is over.
  context.BreakLoop();
  return 0;
}

int32_t TkrSqlContinueStatement::Execute(TkrSqlContext& context, uint8_t&,
                                         TkrAbstractCursor*& cursor, int32_t&, int32_t&) {
  cursor = nullptr;
  // Works through the context like LEAVE and also returns 0, so the code alone does not tell a
  // caller that a jump is pending.
  context.ContinueLoop();
  return 0;
}

// ---- RETURN --------------------------------------------------------------------------------

TkrSqlRETURN::TkrSqlRETURN(TkrSqlNode* parent) : TkrSqlProceduralStatement(parent) {}

TkrSqlRETURN::~TkrSqlRETURN() = default;

void TkrSqlRETURN::SetExpression(rtl::Owned<TkrSqlCondExp> e) {
  expression_ = std::move(e);
}

void TkrSqlRETURN::SetQuery(rtl::Owned<TkrSqlRootNode> q) {
  query_ = std::move(q);
}

void TkrSqlRETURN::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlRETURN>(source);
  expression_ = krSqlCloneOf(s.expression_, this);
  query_ = krSqlCloneOf(s.query_, this);
}

bool TkrSqlRETURN::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlRETURN*>(&other);
  return o && krSqlNodesEqual(expression_.get(), o->expression_.get()) &&
         krSqlNodesEqual(query_.get(), o->query_.get());
}

std::u16string TkrSqlRETURN::DoGetSqlText() const {
  return u" RETURN " + (query_ ? query_->GetSqlText() : CondText(expression_.get()));
}

void TkrSqlRETURN::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                 bool includeSubqueries) {
  callback(userData, this, data);
  VisitNode(query_.get(), callback, userData, data, includeSubqueries);
  VisitNode(expression_.get(), callback, userData, data, includeSubqueries);
}

// Writes a kind before the node: 0 for an expression, 1 for a query, 2 for a bare RETURN. The
// expression takes precedence, so one node at most follows the kind.
void TkrSqlRETURN::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlProceduralStatement::SaveToPSM(writer);
  writer.WriteInteger(expression_ ? 0 : query_ ? 1 : 2);
  if (expression_) writer.WriteNode(*expression_);
  if (query_ && !expression_) writer.WriteNode(*query_);
}

void TkrSqlRETURN::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlProceduralStatement::LoadFromPSM(reader);
  // Both parts are cleared first because at most one of them is read back; a part left from
  // earlier use would otherwise stay beside the loaded one.
  expression_ = nullptr;
  query_ = nullptr;
  const int32_t kind = reader.ReadInteger();
  if (kind == 0)
    expression_ = krSqlReadNodeAs<TkrSqlCondExp>(reader, this, false);
  else if (kind == 1)
    query_ = krSqlReadNodeAs<TkrSqlRootNode>(reader, this, false);
  else if (kind != 2)
    reader.RaiseDamaged("an unknown kind of RETURN");
}

void TkrSqlRETURN::Prepare(int phase, TkrSqlContext& context) {
  if (query_) query_->Prepare(phase, context);
}

// Checks where the statement stands, stores the value of the expression in the result variable,
// tells the context that the routine returns, and then runs the query, if there is one, whose
// cursor and counts go straight to the caller. A bare RETURN sets no result value.
int32_t TkrSqlRETURN::Execute(TkrSqlContext& context, uint8_t& liveResult,
                              TkrAbstractCursor*& cursor, int32_t& rowsRead,
                              int32_t& rowsAffected) {
  cursor = nullptr;
  // The nearest enclosing node of interest decides. A TRY inside the function is met before the
  // function and raises an error, while a TRY around the code that calls the function is not
  // reached, because the walk stops at the function. Without a function or procedure above it, the
  // walk ends at the root and RETURN goes on.
  for (TkrSqlNode* n = Parent(); n; n = n->Parent()) {
    if (n->Is<TkrSqlTRY>())
      throw EkrSqlPSMException(
          krNoCode, "Calling RETURN from within a TRY..CATCH..END block is not supported");
    if (n->Is<TkrSqlAbstractFunc>()) break;
    if (krSqlIsProcedureNode(*n))
      throw EkrSqlPSMException(krNoCode, "Calling RETURN from a procedure is not allowed");
  }
  if (expression_) {
    rtl::Variant value;
    expression_->Evaluate(context, value);
    context.SetValue(kSqlResultVariable, value, nullptr);
  }
  // Outside a routine nothing is run for the result.
  context.ReturnFromRoutine();
  // The query's cursor is the routine's result.
  return query_ ? query_->Execute(context, liveResult, cursor, rowsRead, rowsAffected) : 0;
}

bool TkrSqlRETURN::ReferencesTable(const std::string& tableName) {
  return CondReferencesTable(expression_.get(), tableName) ||
         (query_ && query_->ReferencesTable(tableName));
}

bool TkrSqlRETURN::ReferencesColumn(const std::string& tableName, const std::string& fieldName) {
  return CondReferencesColumn(expression_.get(), tableName, fieldName) ||
         (query_ && query_->ReferencesColumn(tableName, fieldName));
}

void TkrSqlRETURN::Unprepare() {
  UnbindCond(expression_.get());
  if (query_) query_->Unprepare();
}

// ---- Argument statements -------------------------------------------------------------------

TkrSqlArgumentStatement::TkrSqlArgumentStatement(TkrSqlNode* parent)
    : TkrSqlProceduralStatement(parent) {}

TkrSqlArgumentStatement::~TkrSqlArgumentStatement() = default;

void TkrSqlArgumentStatement::AddArgument(rtl::Owned<TkrSqlSimpleExpression> argument) {
  // A null argument is dropped rather than stored, so the loops over arguments_ can dereference
  // the entries without a test. The positions of later arguments move up accordingly.
  if (argument) arguments_.push_back(std::move(argument));
}

void TkrSqlArgumentStatement::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlArgumentStatement>(source);
  // LOG and SIGNAL share this base and differ only in what they do with the arguments, so the
  // exact class is compared to keep one from being assigned to the other.
  if (s.ClassType() != ClassType()) RaiseIncompatible(source);
  arguments_.clear();
  for (const auto& a : s.arguments_) arguments_.push_back(krSqlCloneOf(a, this));
}

bool TkrSqlArgumentStatement::DoEquals(const TkrSqlNode& other) const {
  if (other.ClassType() != ClassType()) return false;
  const auto& o = static_cast<const TkrSqlArgumentStatement&>(other);
  if (o.arguments_.size() != arguments_.size()) return false;
  for (size_t i = 0; i < arguments_.size(); ++i)
    if (!arguments_[i]->Equals(o.arguments_[i].get())) return false;
  return true;
}

std::u16string TkrSqlArgumentStatement::ArgumentsText() const {
  std::u16string text;
  for (size_t i = 0; i < arguments_.size(); ++i) {
    if (i) text += u", ";
    text += arguments_[i]->GetSqlText();
  }
  return text;
}

void TkrSqlArgumentStatement::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                            bool includeSubqueries) {
  callback(userData, this, data);
  for (const auto& a : arguments_) VisitNode(a.get(), callback, userData, data, includeSubqueries);
}

void TkrSqlArgumentStatement::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlProceduralStatement::SaveToPSM(writer);
  writer.WriteInteger(static_cast<int32_t>(arguments_.size()));
  for (const auto& a : arguments_) writer.WriteNode(*a);
}

void TkrSqlArgumentStatement::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlProceduralStatement::LoadFromPSM(reader);
  arguments_.clear();
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    arguments_.push_back(krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, false));
}

bool TkrSqlArgumentStatement::ReferencesTable(const std::string& tableName) {
  for (const auto& a : arguments_)
    if (a->ReferencesTable(tableName)) return true;
  return false;
}

bool TkrSqlArgumentStatement::ReferencesColumn(const std::string& tableName,
                                               const std::string& fieldName) {
  for (const auto& a : arguments_)
    if (a->ReferencesColumn(tableName, fieldName)) return true;
  return false;
}

void TkrSqlArgumentStatement::Unprepare() {
  for (const auto& a : arguments_) a->Unbind();
}

std::u16string TkrSqlLogStatement::DoGetSqlText() const {
  return u"LOG(" + ArgumentsText() + u")";
}

// Writes one line to the log of the enclosing script, with the values joined by a comma and a
// space: the arguments 'a' and NULL give a, <null>. Without a script, or with its logging off, it
// returns before the arguments are evaluated, so errors or side effects in them do not show up
// then.
int32_t TkrSqlLogStatement::Execute(TkrSqlContext& context, uint8_t&, TkrAbstractCursor*& cursor,
                                    int32_t&, int32_t&) {
  cursor = nullptr;
  TkrSqlBlock* script = EnclosingScript(this);
  if (!script || !script->Logging()) return 0;
  std::string line;
  for (size_t i = 0; i < arguments_.size(); ++i) {
    if (i) line += ", ";
    rtl::Variant value;
    arguments_[i]->GetValue(context, value);
    line += value.IsNull() ? std::string("<null>") : value.AsString();
  }
  script->LogLine(line);
  return 0;
}

std::u16string TkrSqlTHROW::DoGetSqlText() const {
  return u"SIGNAL " + ArgumentsText();
}

// Ends in an exception on every path. The first argument gives the message and further ones are
// not evaluated; a missing or NULL argument gives an empty message. The error code marks the
// exception for TRY, which then passes on the bare text.
int32_t TkrSqlTHROW::Execute(TkrSqlContext& context, uint8_t&, TkrAbstractCursor*& cursor, int32_t&,
                             int32_t&) {
  cursor = nullptr;
  rtl::Variant value = rtl::Null();
  if (!arguments_.empty()) arguments_[0]->GetValue(context, value);
  throw EkrSqlSignalException(kSqlSignalErrorCode,
                              value.IsNull() ? std::string() : value.AsString());
}

// ---- CATCH ---------------------------------------------------------------------------------

TkrSqlCatchBlock::TkrSqlCatchBlock(TkrSqlNode* parent) : TkrSqlNode(parent) {}

TkrSqlCatchBlock::~TkrSqlCatchBlock() = default;

void TkrSqlCatchBlock::SetCondition(rtl::Owned<TkrSqlCondExp> c) {
  condition_ = std::move(c);
}

void TkrSqlCatchBlock::SetBlock(rtl::Owned<TkrSqlStatementBlock> b) {
  block_ = std::move(b);
}

void TkrSqlCatchBlock::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlCatchBlock>(source);
  // The TRY is the parent of what its handlers hold.
  TkrSqlNode* owner = Parent() ? Parent() : this;
  condition_ = krSqlCloneOf(s.condition_, owner);
  block_ = krSqlCloneOf(s.block_, owner);
}

bool TkrSqlCatchBlock::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlCatchBlock*>(&other);
  return o && krSqlNodesEqual(condition_.get(), o->condition_.get()) &&
         krSqlNodesEqual(block_.get(), o->block_.get());
}

void TkrSqlCatchBlock::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                     bool includeSubqueries) {
  callback(userData, this, data);
  VisitNode(condition_.get(), callback, userData, data, includeSubqueries);
  VisitNode(block_.get(), callback, userData, data, includeSubqueries);
}

// The condition is required, the block optional: a handler without a block is valid and simply
// swallows the error it matches.
void TkrSqlCatchBlock::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlNode::SaveToPSM(writer);
  writer.WriteNode(*condition_);
  writer.WriteOptionalNode(block_.get());
}

void TkrSqlCatchBlock::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlNode::LoadFromPSM(reader);
  // Follows the same rule as Assign: condition and block get the TRY as their parent, or this node
  // when there is none. A walk up from inside a handler thus reaches the TRY without passing the
  // handler node, and RETURN is refused there as it is in the main block.
  TkrSqlNode* owner = Parent() ? Parent() : this;
  condition_ = krSqlReadNodeAs<TkrSqlCondExp>(reader, owner, false);
  block_ = krSqlReadNodeAs<TkrSqlStatementBlock>(reader, owner, true);
}

// ---- TRY -----------------------------------------------------------------------------------

TkrSqlTRY::TkrSqlTRY(TkrSqlNode* parent) : TkrSqlProceduralStatement(parent) {}

TkrSqlTRY::~TkrSqlTRY() {
  // The handlers' parts hang under this node: they go before the block.
  catches_.clear();
}

void TkrSqlTRY::SetBlock(rtl::Owned<TkrSqlStatementBlock> b) {
  block_ = std::move(b);
}

void TkrSqlTRY::AddCatch(rtl::Owned<TkrSqlCatchBlock> c) {
  catches_.push_back(std::move(c));
}

void TkrSqlTRY::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlTRY>(source);
  // The old handlers go before the block is replaced, the same order as in the destructor.
  catches_.clear();
  block_ = krSqlCloneOf(s.block_, this);
  for (const auto& c : s.catches_) catches_.push_back(krSqlCloneOf(c, this));
}

bool TkrSqlTRY::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlTRY*>(&other);
  if (!o || !krSqlNodesEqual(block_.get(), o->block_.get()) ||
      catches_.size() != o->catches_.size())
    return false;
  for (size_t i = 0; i < catches_.size(); ++i)
    if (!catches_[i]->Equals(o->catches_[i].get())) return false;
  return true;
}

std::u16string TkrSqlTRY::DoGetSqlText() const {
  return u"TRY " + BlockText(block_.get()) + u"END";
}

void TkrSqlTRY::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                              bool includeSubqueries) {
  callback(userData, this, data);
  VisitNode(block_.get(), callback, userData, data, includeSubqueries);
  for (const auto& c : catches_) VisitNode(c.get(), callback, userData, data, includeSubqueries);
}

// The block is required here although Execute tolerates a missing one, so a TRY must have its
// block before it is saved.
void TkrSqlTRY::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlProceduralStatement::SaveToPSM(writer);
  writer.WriteNode(*block_);
  writer.WriteInteger(static_cast<int32_t>(catches_.size()));
  for (const auto& c : catches_) writer.WriteNode(*c);
}

void TkrSqlTRY::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlProceduralStatement::LoadFromPSM(reader);
  catches_.clear();
  block_ = krSqlReadNodeAs<TkrSqlStatementBlock>(reader, this, false);
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    catches_.push_back(krSqlReadNodeAs<TkrSqlCatchBlock>(reader, this, false));
}

// All handler conditions are checked before any block is prepared, so a non-Boolean or missing one
// fails with nothing prepared by this call. The check is repeated in each phase.
void TkrSqlTRY::Prepare(int phase, TkrSqlContext& context) {
  for (const auto& c : catches_)
    if (!c->Condition() || c->Condition()->GetDataType(context) != krtBoolean)
      throw EkrSqlTestException(krNoCode, "CATCH phrases must be Boolean expressions");
  PrepareBlock(block_.get(), phase, context);
  for (const auto& c : catches_) PrepareBlock(c->Block(), phase, context);
}

// Runs the block and, if it fails, the first handler whose condition is true. With three handlers
// whose conditions give false, true, true, only the second one runs, and its code and cursor
// become the result of the statement. If none matches, the caught exception is raised again.
int32_t TkrSqlTRY::Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                           int32_t& rowsRead, int32_t& rowsAffected) {
  cursor = nullptr;
  std::unique_ptr<rtl::Exception> caught;
  try {
    if (block_) {
      // The block takes over the database of the TRY just before it runs; the chosen handler's
      // block gets the same treatment below.
      block_->SetDatabase(Database());
      const int32_t code =
          RunInScope(*block_, skRoutine, context, liveResult, cursor, rowsRead, rowsAffected);
      // A nonzero code is thrown inside the try, so that a failure reported by code reaches the
      // handlers the same way as a thrown one.
      if (code != 0) throw EkrSqlTestException(code);
    }
    return 0;
  } catch (const rtl::Exception&) {
    // Takes ownership of the exception so that it outlives the catch clause. The handlers then run
    // as ordinary code after it, and the exception is still at hand if none of them matches. The
    // guard in RunInScope has already popped the block's scope by now.
    caught = rtl::AcquireCurrentException();
  }
  // The failed block may have left a cursor behind. It is freed and cleared before a handler runs,
  // since the handler writes its own result to the same place.
  if (cursor) {
    TkrAbstractServerObject::SafeFree(cursor);
    cursor = nullptr;
  }
  // A SIGNAL's handler sees the signalled text alone; any other failure its whole message.
  const auto* engineError = dynamic_cast<const EkrBaseException*>(caught.get());
  std::string message = engineError && engineError->ErrorCode() == kSqlSignalErrorCode
                            ? engineError->ErrorString()
                            : caught->Message();
  // The message is stored before the first condition is evaluated, so it is in place for the
  // conditions as well as for the handler's block.
  context.SetCaughtMessage(std::move(message));
  for (const auto& c : catches_) {
    if (!IsTrue(c->Condition(), context)) continue;
    // The handler matched but has nothing to run: the error counts as handled and the statement
    // succeeds with 0.
    if (!c->Block()) return 0;
    c->Block()->SetDatabase(Database());
    // This call stands outside the try above, so an exception from the handler's block is not
    // offered to the remaining handlers but leaves this statement for an enclosing TRY or the
    // caller.
    return RunInScope(*c->Block(), skRoutine, context, liveResult, cursor, rowsRead, rowsAffected);
  }
  caught->Raise();
  __builtin_unreachable();  // Raise throws; the call is virtual, so the compiler cannot see it
}

bool TkrSqlTRY::ReferencesTable(const std::string& tableName) {
  if (BlockReferencesTable(block_.get(), tableName)) return true;
  for (const auto& c : catches_)
    if (CondReferencesTable(c->Condition(), tableName) ||
        BlockReferencesTable(c->Block(), tableName))
      return true;
  return false;
}

bool TkrSqlTRY::ReferencesColumn(const std::string& tableName, const std::string& fieldName) {
  if (BlockReferencesColumn(block_.get(), tableName, fieldName)) return true;
  for (const auto& c : catches_)
    if (CondReferencesColumn(c->Condition(), tableName, fieldName) ||
        BlockReferencesColumn(c->Block(), tableName, fieldName))
      return true;
  return false;
}

// Stops at the first part that reports true, so parts after it are not touched in that call. The
// order is the block, then for each handler its condition before its block.
bool TkrSqlTRY::Simplify() {
  if (block_ && block_->Simplify()) return true;
  for (const auto& c : catches_)
    if ((c->Condition() && c->Condition()->Simplify()) || (c->Block() && c->Block()->Simplify()))
      return true;
  return false;
}

void TkrSqlTRY::Unprepare() {
  UnprepareBlock(block_.get());
  for (const auto& c : catches_) {
    UnbindCond(c->Condition());
    UnprepareBlock(c->Block());
  }
}

// The class whose nodes count as procedures, held in a variable so that this code does not depend
// on that class. While it is null, krSqlIsProcedureNode answers false for any node and RETURN does
// not recognise a procedure above it.
TkrSqlNodeClass gkrSqlProcedureClass = nullptr;

bool krSqlIsProcedureNode(const TkrSqlNode& node) {
  return gkrSqlProcedureClass && node.InheritsFrom(gkrSqlProcedureClass);
}

// ---- Variables -----------------------------------------------------------------------------

void krSqlCollectDeclarations(TkrSqlNode& root, rtl::TStringList& names) {
  // The callback is a plain function pointer, so the lambda captures nothing and gets the list
  // through userData. Subqueries are included in the walk.
  root.ForEachNode(
      [](void* userData, TkrSqlNode* node, void*) {
        // The class has no descendants: the class itself is compared.
        if (node->ClassType() != TkrSqlDECLAREStatement::StaticClassInfo()) return;
        auto* declare = static_cast<TkrSqlDECLAREStatement*>(node);
        auto& list = *static_cast<rtl::TStringList*>(userData);
        // Each variable becomes one entry, so DECLARE a INT, b INT adds two. The attached object
        // is a pointer into the DECLARE node and not a copy, so the tree must stay alive and
        // unchanged while the list is in use.
        for (int i = 0; i < declare->VariableCount(); ++i)
          list.AddObject(declare->Variable(i).name, &declare->Variable(i));
      },
      &names, nullptr, true);
}

// ---- Unit ----------------------------------------------------------------------------------

namespace {

// The classes this unit makes known to PSM; registering and unregistering both walk this table, so
// a new statement class needs one entry here. The shared bases of the loops and of LOG and SIGNAL
// are left out, as their concrete classes are listed instead.
const TkrSqlNodeClassInfo* const kClasses[] = {
    TkrSqlDECLAREStatement::StaticClassInfo(),
    TkrSqlSETStatement::StaticClassInfo(),
    TkrSqlElseIfBlock::StaticClassInfo(),
    TkrSqlIfStatement::StaticClassInfo(),
    TkrSqlWHILE::StaticClassInfo(),
    TkrSqlREPEAT::StaticClassInfo(),
    TkrSqlBreakStatement::StaticClassInfo(),
    TkrSqlContinueStatement::StaticClassInfo(),
    TkrSqlRETURN::StaticClassInfo(),
    TkrSqlLogStatement::StaticClassInfo(),
    TkrSqlTHROW::StaticClassInfo(),
    TkrSqlCatchBlock::StaticClassInfo(),
    TkrSqlTRY::StaticClassInfo(),
};

// Gathers the declarations of the whole tree and hands them to the context in one call. A tree
// without declarations returns false and leaves the context untouched.
bool DeclareScriptVariables(TkrSqlNode& root, TkrSqlContext& context) {
  rtl::TStringList names;
  krSqlCollectDeclarations(root, names);
  if (names.Count() == 0) return false;
  context.DeclareVariables(names);
  return true;
}

}  // namespace

void krsqlProcedural_Initialize() {
  for (const auto* c : kClasses) krSqlRegisterPSMClass(c);
  // The hook is set only when it is still empty, so one installed earlier stays in force.
  if (!gkrSqlDeclareScriptVariables) gkrSqlDeclareScriptVariables = DeclareScriptVariables;
}

void krsqlProcedural_Finalize() {
  // Clears the hook only if it is still this unit's function, so that another one installed in its
  // place survives the shutdown.
  if (gkrSqlDeclareScriptVariables == DeclareScriptVariables)
    gkrSqlDeclareScriptVariables = nullptr;
  for (const auto* c : kClasses) krSqlUnregisterPSMClass(c);
}

}  // namespace kr
