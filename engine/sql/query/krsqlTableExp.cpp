/*
 * Holds a table expression as a tree node: one leading part, which is a nested expression in
 * parentheses, a joined table or a non-join expression, followed by a list of UNION and EXCEPT
 * operands. The node owns its parts, and most operations visit the leading part first and then the
 * operands in order. SimpleSelect recognises the plain case of a single SELECT, which Execute then
 * runs directly, while set operations go through a computed result table. That table is released
 * by Unprepare and by the destructor. The setters do not check that just one leading part is set;
 * LoadFromPSM does.
 */
#include "engine/sql/query/krsqlTableExp.h"

#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSetOps.h"
#include "platform/rtl/System.h"

namespace kr {

namespace {

// Lets DoForEachNode pass its parts without testing them, as the leading parts that are not in use
// are null.
void Walk(TkrSqlNode* node, TkrSqlNodeCallback callback, void* userData, void* data,
          bool includeSubqueries) {
  if (node) node->ForEachNode(callback, userData, data, includeSubqueries);
}

}  // namespace

TkrSqlTableExp::TkrSqlTableExp(TkrSqlNode* parent) : TkrSqlRootNode(parent) {}

// The body runs before the members are destroyed, so the result table is released while the parts
// of the expression still exist.
TkrSqlTableExp::~TkrSqlTableExp() {
  FreeResultTable();
}

void TkrSqlTableExp::SetJoinedTable(rtl::Owned<TkrSqlJoinTableExp> join) {
  joinedTable_ = std::move(join);
}

void TkrSqlTableExp::SetNonJoinTableExp(rtl::Owned<TkrSqlNonJoinTableExp> exp) {
  nonJoinTableExp_ = std::move(exp);
}

void TkrSqlTableExp::SetNestedTableExp(rtl::Owned<TkrSqlTableExp> exp) {
  nestedTableExp_ = std::move(exp);
}

// How an operand combines with what stands before it is stored on the operand itself, not in this
// node; DoGetSqlText reads it back from there.
void TkrSqlTableExp::AddSetOperand(rtl::Owned<TkrSqlNonJoinTableTerm> operand, uint8_t kind,
                                   bool all) {
  operand->SetKind(kind);
  operand->SetAll(all);
  AddOperand(std::move(operand));
}

// The list is created with the first operand, so operands_ stays null for an expression without
// set operations. Null operands are refused because the loops over the operands dereference them
// unchecked.
void TkrSqlTableExp::AddOperand(rtl::Owned<TkrSqlNonJoinTableTerm> operand) {
  if (!operand) rtl::AssertFailed("krsqlTableExp", "a set operand that is null", __LINE__);
  if (!operands_) operands_ = std::make_unique<std::vector<rtl::Owned<TkrSqlNonJoinTableTerm>>>();
  operands_->push_back(std::move(operand));
}

// Valid indexes run from 0 to OperandCount() - 1: with two operands, 2 raises "List index out of
// bounds (2)". The pointer stays owned by this node.
TkrSqlNonJoinTableTerm* TkrSqlTableExp::GetOperand(int i) const {
  if (i < 0 || i >= OperandCount())
    throw rtl::EListError(rtl::Format("List index out of bounds (%d)", {i}));
  return (*operands_)[static_cast<size_t>(i)].get();
}

// Assign and LoadFromPSM start with this, so that an old leading part or old operands cannot
// remain beside the new ones.
void TkrSqlTableExp::Clear() {
  operands_.reset();
  nestedTableExp_.reset();
  joinedTable_.reset();
  nonJoinTableExp_.reset();
}

// Returns the SELECT when the expression is nothing but that SELECT, else null. A set operand, a
// nested expression, a join or a further primary after the first rules it out, so a SELECT in an
// extra pair of parentheses, held as a nested expression, gives null too. The SELECT remains owned
// by its primary.
TkrSqlSELECT* TkrSqlTableExp::SimpleSelect() const {
  if (OperandCount() > 0 || nestedTableExp_ || joinedTable_ || !nonJoinTableExp_) return nullptr;
  const TkrSqlNonJoinTableTerm* term = nonJoinTableExp_->Term();
  if (!term || term->PrimaryCount() > 0 || !term->FirstPrimary()) return nullptr;
  return term->FirstPrimary()->Query();
}

// ---- Node operations -----------------------------------------------------------------------

void TkrSqlTableExp::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlTableExp>(source);
  // The old parts go before the cloning starts, so source must be a different node and not a part
  // of this one. The clones get this node as their parent.
  Clear();
  nestedTableExp_ = krSqlCloneOf(s.nestedTableExp_, this);
  joinedTable_ = krSqlCloneOf(s.joinedTable_, this);
  nonJoinTableExp_ = krSqlCloneOf(s.nonJoinTableExp_, this);
  for (int i = 0; i < s.OperandCount(); ++i)
    AddOperand(krSqlCloneOf((*s.operands_)[static_cast<size_t>(i)], this));
}

// Each leading part is preceded by a flag telling whether it is there, and the operands by their
// count. LoadFromPSM reads in exactly this order: joined table, non-join expression, nested
// expression, operands. A change here needs the same change there.
void TkrSqlTableExp::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteBoolean(joinedTable_ != nullptr);
  if (joinedTable_) writer.WriteNode(*joinedTable_);
  writer.WriteBoolean(nonJoinTableExp_ != nullptr);
  if (nonJoinTableExp_) writer.WriteNode(*nonJoinTableExp_);
  writer.WriteBoolean(nestedTableExp_ != nullptr);
  if (nestedTableExp_) writer.WriteNode(*nestedTableExp_);
  writer.WriteInteger(OperandCount());
  for (int i = 0; i < OperandCount(); ++i) writer.WriteNode(*GetOperand(i));
}

void TkrSqlTableExp::LoadFromPSM(TkrSqlPSMReader& reader) {
  Clear();
  if (reader.ReadBoolean()) joinedTable_ = krSqlReadNodeAs<TkrSqlJoinTableExp>(reader, this, false);
  if (reader.ReadBoolean())
    nonJoinTableExp_ = krSqlReadNodeAs<TkrSqlNonJoinTableExp>(reader, this, false);
  if (reader.ReadBoolean()) nestedTableExp_ = krSqlReadNodeAs<TkrSqlTableExp>(reader, this, false);
  // The flags are added up: a stream with both a join and a nested expression gives 2, one with no
  // part gives 0, and both are reported as damaged before any operand is read.
  if ((joinedTable_ ? 1 : 0) + (nonJoinTableExp_ ? 1 : 0) + (nestedTableExp_ ? 1 : 0) != 1)
    reader.RaiseDamaged("a table expression that is not exactly one part");
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    AddOperand(krSqlReadNodeAs<TkrSqlNonJoinTableTerm>(reader, this, false));
}

bool TkrSqlTableExp::DoEquals(const TkrSqlNode& other) const {
  if (!other.Is<TkrSqlTableExp>()) return false;
  const auto& o = static_cast<const TkrSqlTableExp&>(other);
  // Parts are compared place by place, so A UNION B does not equal B UNION A. The operand counts
  // are compared first, which keeps GetOperand within range for both sides in the loop below.
  if (!krSqlNodesEqual(joinedTable_.get(), o.joinedTable_.get()) ||
      !krSqlNodesEqual(nonJoinTableExp_.get(), o.nonJoinTableExp_.get()) ||
      !krSqlNodesEqual(nestedTableExp_.get(), o.nestedTableExp_.get()) ||
      OperandCount() != o.OperandCount())
    return false;
  for (int i = 0; i < OperandCount(); ++i)
    if (!krSqlNodesEqual(GetOperand(i), o.GetOperand(i))) return false;
  return true;
}

std::u16string TkrSqlTableExp::DoGetSqlText() const {
  std::u16string text;
  if (nestedTableExp_)
    text = u" (" + nestedTableExp_->GetSqlText() + u")";
  else if (joinedTable_)
    text = joinedTable_->GetSqlText();
  else if (nonJoinTableExp_)
    text = nonJoinTableExp_->GetSqlText();
  for (int i = 0; i < OperandCount(); ++i) {
    const TkrSqlNonJoinTableTerm* operand = GetOperand(i);
    // Any kind other than EXCEPT is written as UNION. Both words bring their own blanks, so UNION
    // ALL comes out with two blanks between them; code comparing texts must expect that.
    text += operand->Kind() == kSqlSetExcept ? u" EXCEPT " : u" UNION ";
    if (operand->All()) text += u" ALL ";
    text += operand->GetSqlText();
  }
  return text;
}

void TkrSqlTableExp::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                   bool includeSubqueries) {
  // The node itself is reported before its parts, so a callback sees parents ahead of their
  // children.
  callback(userData, this, data);
  Walk(nestedTableExp_.get(), callback, userData, data, includeSubqueries);
  Walk(joinedTable_.get(), callback, userData, data, includeSubqueries);
  Walk(nonJoinTableExp_.get(), callback, userData, data, includeSubqueries);
  for (int i = 0; i < OperandCount(); ++i)
    Walk(GetOperand(i), callback, userData, data, includeSubqueries);
}

// ---- Root-node operations ------------------------------------------------------------------

void TkrSqlTableExp::Prepare(int, TkrSqlContext&) {}

// Tests the same conditions as FilterPart but answers false where that one throws, so it can be
// asked before PrepareFilter, EvaluateFilter or GetFilterValue is called.
bool TkrSqlTableExp::CanServeAsFilter() {
  if (OperandCount() > 0 || nestedTableExp_ || joinedTable_ || !nonJoinTableExp_) return false;
  return nonJoinTableExp_->CanServeAsFilter();
}

// The shared gate of the three filter methods below: it returns the one part that can act as a
// filter and otherwise throws a message naming the reason.
TkrSqlNonJoinTableExp& TkrSqlTableExp::FilterPart() const {
  if (OperandCount() > 0) throw rtl::Exception("Set operations are not supported in this context");
  if (nestedTableExp_ || joinedTable_)
    throw rtl::Exception("Only simple SELECTs are supported in SQL filters");
  if (!nonJoinTableExp_)
    rtl::AssertFailed("krsqlTableExp", "a table expression without its parts", __LINE__);
  return *nonJoinTableExp_;
}

void TkrSqlTableExp::PrepareFilter(TkrSqlContext& context) {
  FilterPart().PrepareFilter(context);
}

uint8_t TkrSqlTableExp::EvaluateFilter(TkrSqlContext& context) {
  return FilterPart().EvaluateFilter(context);
}

void TkrSqlTableExp::GetFilterValue(TkrSqlContext& context, rtl::Variant& value) {
  FilterPart().GetFilterValue(context, value);
}

int32_t TkrSqlTableExp::Execute(TkrSqlContext& context, uint8_t& liveResult,
                                TkrAbstractCursor*& cursor, int32_t& rowsRead,
                                int32_t& rowsAffected) {
  // A nested expression alone is just parentheses and runs as its content. With operands it is
  // merely the first input of a set operation, so it must not run by itself and the next test
  // takes over.
  if (nestedTableExp_ && OperandCount() == 0)
    return nestedTableExp_->Execute(context, liveResult, cursor, rowsRead, rowsAffected);
  if (HasSetOperations()) {
    TkrSqlTableProxy* result = ComputeSetResult(context);
    krSqlHandOutSetResult(result, liveResult, cursor);
    return 0;
  }
  if (joinedTable_ && OperandCount() == 0)
    return joinedTable_->Execute(context, liveResult, cursor, rowsRead);
  // What remains must be a single SELECT; another shape is refused here rather than run in part.
  TkrSqlSELECT* select = SimpleSelect();
  if (!select) RaiseNotImplemented(" running set operations as statements");
  return select->Execute(context, liveResult, cursor, rowsRead, rowsAffected);
}

// Stops at the first part that mentions the table. ReferencesColumn and UsesVariables search in
// the same order, so a new kind of part has to be added to all three.
bool TkrSqlTableExp::ReferencesTable(const std::string& tableName) {
  if ((joinedTable_ && joinedTable_->ReferencesTable(tableName)) ||
      (nonJoinTableExp_ && nonJoinTableExp_->ReferencesTable(tableName)) ||
      (nestedTableExp_ && nestedTableExp_->ReferencesTable(tableName)))
    return true;
  for (int i = 0; i < OperandCount(); ++i)
    if (GetOperand(i)->ReferencesTable(tableName)) return true;
  return false;
}

bool TkrSqlTableExp::ReferencesColumn(const std::string& tableName, const std::string& fieldName) {
  if ((joinedTable_ && joinedTable_->ReferencesColumn(tableName, fieldName)) ||
      (nonJoinTableExp_ && nonJoinTableExp_->ReferencesColumn(tableName, fieldName)) ||
      (nestedTableExp_ && nestedTableExp_->ReferencesColumn(tableName, fieldName)))
    return true;
  for (int i = 0; i < OperandCount(); ++i)
    if (GetOperand(i)->ReferencesColumn(tableName, fieldName)) return true;
  return false;
}

bool TkrSqlTableExp::UsesVariables(TkrSqlContext& context) {
  if ((joinedTable_ && joinedTable_->UsesVariables(context)) ||
      (nonJoinTableExp_ && nonJoinTableExp_->UsesVariables(context)) ||
      (nestedTableExp_ && nestedTableExp_->UsesVariables(context)))
    return true;
  for (int i = 0; i < OperandCount(); ++i)
    if (GetOperand(i)->UsesVariables(context)) return true;
  return false;
}

// Makes at most one step per call: once a part reports a change, the later parts are left alone
// and true is returned. A caller that wants the whole expression simplified repeats the call until
// it returns false.
bool TkrSqlTableExp::Simplify() {
  bool changed = nestedTableExp_ ? nestedTableExp_->Simplify()
                 : joinedTable_  ? joinedTable_->Simplify()
                                 : false;
  if (!changed && nonJoinTableExp_) changed = nonJoinTableExp_->Simplify();
  for (int i = 0; !changed && i < OperandCount(); ++i) changed = GetOperand(i)->Simplify();
  return changed;
}

// Releases the result of this node before the parts below are unprepared, and then passes the call
// down to the leading part and the operands.
void TkrSqlTableExp::Unprepare() {
  FreeResultTable();
  if (nestedTableExp_) nestedTableExp_->Unprepare();
  if (joinedTable_) joinedTable_->Unprepare();
  if (nonJoinTableExp_) nonJoinTableExp_->Unprepare();
  for (int i = 0; i < OperandCount(); ++i) GetOperand(i)->Unprepare();
}

// True just for a SELECT with a target standing directly in this expression; an INTO inside
// parentheses, a join or a set operation does not count.
bool TkrSqlTableExp::IsSelectInto() {
  return OperandCount() == 0 && !nestedTableExp_ && !joinedTable_ && nonJoinTableExp_ &&
         nonJoinTableExp_->HasIntoTarget();
}

// ---- Look-ups through a nested expression or a joined table ---------------------------------

TkrSqlFieldProxy* TkrSqlTableExp::FindColumn(TkrSqlContext& context, const std::string& tableName,
                                             const std::string& fieldName) {
  // With set operands the columns of the first input do not stand for the whole result, so nothing
  // is found. A plain non-join expression gives null as well: the look-up goes through nested
  // expressions and joins. FindTableProxy and FindFieldForRef follow the same path.
  if (OperandCount() > 0) return nullptr;
  if (nestedTableExp_) return nestedTableExp_->FindColumn(context, tableName, fieldName);
  return joinedTable_ ? joinedTable_->FindColumn(context, tableName, fieldName) : nullptr;
}

TkrSqlTableProxy* TkrSqlTableExp::FindTableProxy(TkrSqlContext& context, TkrSqlNode* statement,
                                                 const std::string& name) {
  if (OperandCount() > 0) return nullptr;
  if (nestedTableExp_) return nestedTableExp_->FindTableProxy(context, statement, name);
  return joinedTable_ ? joinedTable_->FindTableProxy(context, statement, name) : nullptr;
}

TkrSqlFieldProxy* TkrSqlTableExp::FindFieldForRef(TkrSqlContext& context, TkrSqlFieldProxy* field) {
  if (OperandCount() > 0) return nullptr;
  if (nestedTableExp_) return nestedTableExp_->FindFieldForRef(context, field);
  return joinedTable_ ? joinedTable_->FindFieldForRef(context, field) : nullptr;
}

// Without a bare join there is no join column to be ambiguous, so the answer is false.
bool TkrSqlTableExp::IsAmbiguousJoinColumn(std::string_view name) {
  TkrSqlJoinTableExp* join = BareJoin();
  return join && join->IsAmbiguousJoinColumn(name);
}

// Looks through any depth of parentheses: ((A JOIN B)) gives the join of A and B. A set operand at
// any level on the way ends the search with null.
TkrSqlJoinTableExp* TkrSqlTableExp::BareJoin() const {
  if (OperandCount() > 0) return nullptr;
  if (nestedTableExp_) return nestedTableExp_->BareJoin();
  return joinedTable_.get();
}

}  // namespace kr
