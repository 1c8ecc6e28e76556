/*
 * Turns a SQL joined table into a temporary table of rows. Bind opens the two operand tables, lays
 * out the output columns in columns_ and, for NATURAL and USING, derives an equality condition.
 * EnsureResult then creates the temporary table and, if rows are wanted, has BuildRows fill it
 * through a row builder. OpenResult lends that table to a reader, while Execute hands its cursor
 * to the caller and gives the table up. Lookups of columns and tables bind the join on demand, so
 * they can be the first call to arrive. The columns, the builder and the result all refer to the
 * operand tables, so those are let go after them.
 */
#include "engine/sql/query/krsqlJoin.h"

#include <utility>

#include "engine/server/krsrServerCursor.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlCaseForms.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/expressions/krsqlPredicates.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlGroupBy.h"
#include "engine/sql/query/krsqlQueryHelpers.h"
#include "engine/sql/query/krsqlRowBuilder.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "engine/sql/query/krsqlValueLists.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlJoin";

// Accepts null, so that DoForEachNode can pass optional children such as the ON condition without
// testing them first.
void Walk(TkrSqlNode* node, TkrSqlNodeCallback callback, void* userData, void* data,
          bool includeSubqueries) {
  if (node) node->ForEachNode(callback, userData, data, includeSubqueries);
}

// A copy of the same class as Node (a list's Clone would give a plain node list).
TkrSqlNodePtr CopyOf(const TkrSqlNodePtr& node, TkrSqlNode* parent) {
  if (!node) return nullptr;
  TkrSqlNodePtr copy = node->NodeClass()->Create(parent);
  copy->Assign(*node);
  return copy;
}

}  // namespace

TkrSqlJoinTableExp::TkrSqlJoinTableExp(TkrSqlNode* parent) : TkrSqlLockNode(parent) {}

TkrSqlJoinTableExp::~TkrSqlJoinTableExp() {
  // The result goes first because FreeResult still has to detach the builder from it.
  // ReleaseOperands has to run while left_ and right_ exist, since it may hand the opened tables
  // back to them.
  FreeResult();
  ReleaseOperands();
  columns_.clear();
  if (builder_) builder_->Free();
  builder_ = nullptr;
}

void TkrSqlJoinTableExp::SetLeftTable(TkrSqlNodePtr table) {
  left_ = krSqlOwnedAs<TkrSqlTableRef>(std::move(table));
}

void TkrSqlJoinTableExp::SetRightTable(TkrSqlNodePtr table) {
  right_ = krSqlOwnedAs<TkrSqlTableRef>(std::move(table));
}

void TkrSqlJoinTableExp::SetOnCondition(rtl::Owned<TkrSqlCondExp> condition) {
  onCondition_ = std::move(condition);
}

void TkrSqlJoinTableExp::SetUsingList(TkrSqlNodePtr list) {
  usingList_ = std::move(list);
}

// Drops the parsed parts and what was derived from them. The opened operand tables, the builder,
// the result, kind_ and natural_ stay as they are; Assign and LoadFromPSM set the last two
// themselves.
void TkrSqlJoinTableExp::Clear() {
  columns_.clear();
  derivedCondition_.reset();
  left_.reset();
  right_.reset();
  onCondition_.reset();
  usingList_.reset();
}

// Copies the parsed form only. Opened tables, laid-out columns, the derived condition and the
// result are not taken over, so the copy has to be bound on its own before use.
void TkrSqlJoinTableExp::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlJoinTableExp>(source);
  Clear();
  kind_ = s.kind_;
  natural_ = s.natural_;
  left_ = krSqlCloneOf(s.left_, this);
  right_ = krSqlCloneOf(s.right_, this);
  onCondition_ = krSqlCloneOf(s.onCondition_, this);
  usingList_ = CopyOf(s.usingList_, this);
}

void TkrSqlJoinTableExp::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // The operands are written without a presence flag, so a missing one could not be expressed in
  // the stream. The ON condition and the USING list are optional and each follow a boolean.
  // LoadFromPSM reads in exactly this order, and the two must change together.
  if (!left_ || !right_) rtl::AssertFailed(kUnit, "a joined table without its operands", __LINE__);
  writer.WriteInteger(kind_);
  writer.WriteBoolean(natural_);
  writer.WriteNode(*left_);
  writer.WriteNode(*right_);
  writer.WriteBoolean(onCondition_ != nullptr);
  if (onCondition_) writer.WriteNode(*onCondition_);
  writer.WriteBoolean(usingList_ != nullptr);
  if (usingList_) writer.WriteNode(*usingList_);
}

void TkrSqlJoinTableExp::LoadFromPSM(TkrSqlPSMReader& reader) {
  Clear();
  const int32_t kind = reader.ReadInteger();
  // Checked before the cast because the kind later indexes the text table in DoGetSqlText; a
  // damaged stream must not bring in a value outside the enumeration.
  if (kind < jkCross || kind > jkFullOuter)
    reader.RaiseDamaged("a join of kind " + std::to_string(kind));
  kind_ = static_cast<TkrSqlJoinKind>(kind);
  natural_ = reader.ReadBoolean();
  left_ = krSqlReadNodeAs<TkrSqlTableRef>(reader, this, false);
  right_ = krSqlReadNodeAs<TkrSqlTableRef>(reader, this, false);
  if (reader.ReadBoolean()) onCondition_ = krSqlReadNodeAs<TkrSqlCondExp>(reader, this, false);
  if (reader.ReadBoolean()) usingList_ = reader.ReadNode(this);
}

// Compares what was parsed and nothing that binding adds, so a bound join can equal an unbound
// one.
bool TkrSqlJoinTableExp::DoEquals(const TkrSqlNode& other) const {
  if (!other.Is<TkrSqlJoinTableExp>()) return false;
  const auto& o = static_cast<const TkrSqlJoinTableExp&>(other);
  return kind_ == o.kind_ && natural_ == o.natural_ &&
         krSqlNodesEqual(left_.get(), o.left_.get()) &&
         krSqlNodesEqual(right_.get(), o.right_.get()) &&
         krSqlNodesEqual(onCondition_.get(), o.onCondition_.get()) &&
         krSqlNodeListsEqual(usingList_.get(), o.usingList_.get());
}

std::u16string TkrSqlJoinTableExp::DoGetSqlText() const {
  // Indexed by kind_, so the entries must keep the order of TkrSqlJoinKind. A cross join takes its
  // own branch below and reads no entry. A natural left outer join, for instance, puts " NATURAL
  // LEFT OUTER JOIN" between the operands.
  static constexpr const char16_t* kKinds[] = {u"", u" INNER", u" LEFT OUTER", u" RIGHT OUTER",
                                               u" FULL OUTER"};
  std::u16string text = u" ";
  if (left_) text += left_->GetSqlText();
  if (kind_ == jkCross) {
    text += u" CROSS JOIN ";
  } else {
    if (natural_) text += u" NATURAL";
    text += kKinds[kind_];
    text += u" JOIN";
  }
  if (right_) text += right_->GetSqlText();
  if (onCondition_) text += u" ON" + onCondition_->GetSqlText();
  if (usingList_) text += u" USING (" + usingList_->GetSqlText() + u")";
  return text;
}

void TkrSqlJoinTableExp::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                       bool includeSubqueries) {
  // The join itself is visited before its children. The derived condition and the merged column
  // expressions are not visited, so a callback that must reach them needs another way in.
  callback(userData, this, data);
  Walk(left_.get(), callback, userData, data, includeSubqueries);
  Walk(right_.get(), callback, userData, data, includeSubqueries);
  Walk(onCondition_.get(), callback, userData, data, includeSubqueries);
  Walk(usingList_.get(), callback, userData, data, includeSubqueries);
}

bool TkrSqlJoinTableExp::ReferencesTable(const std::string& name) {
  return (left_ && left_->ReferencesTable(name)) || (right_ && right_->ReferencesTable(name)) ||
         (onCondition_ && onCondition_->ReferencesTable(name));
}

bool TkrSqlJoinTableExp::ReferencesColumn(const std::string& table, const std::string& field) {
  return (left_ && left_->ReferencesColumn(table, field)) ||
         (right_ && right_->ReferencesColumn(table, field)) ||
         (onCondition_ && onCondition_->ReferencesColumn(table, field));
}

bool TkrSqlJoinTableExp::UsesVariables(TkrSqlContext& context) {
  return onCondition_ && onCondition_->UsesVariables(context);
}

// Stops at the first part that reports true, so the remaining parts are not asked in that call. A
// caller that wants the whole join simplified has to call again until it returns false.
bool TkrSqlJoinTableExp::Simplify() {
  return (onCondition_ && onCondition_->Simplify()) || (left_ && left_->Simplify()) ||
         (right_ && right_->Simplify());
}

// ---- Binding -------------------------------------------------------------------------------

namespace {

// Holds the node's use count for a scope.
struct TUse {
  TkrSqlLockNode& Node;
  // While the count is above zero, OperandGone does not run Unprepare. Code inside the scope
  // therefore keeps its builder and columns even if an operand table goes away in the meantime.
  explicit TUse(TkrSqlLockNode& node) : Node(node) { Node.BeginUse(); }
  ~TUse() { Node.EndUse(); }
  TUse(const TUse&) = delete;
  TUse& operator=(const TUse&) = delete;
};

// The qualifier an operand is known by: its alias, else its table name.
std::string QualifierOf(const TkrSqlTableRef& ref) {
  const std::string alias = ref.GetAlias();
  return alias.empty() ? ref.GetTableName() : alias;
}

void UnbindReferences(TkrSqlNode& node) {
  // Sub-queries are left out by the last argument; Bind deals with those of the ON condition
  // separately, once the operands are open.
  node.ForEachNode(
      [](void*, TkrSqlNode* n, void*) {
        if (auto* ref = dynamic_cast<TkrSqlFieldRef*>(n)) ref->Unbind();
      },
      nullptr, nullptr, false);
}

}  // namespace

// The cast is unchecked and gives null when there is no USING list, so callers test usingList_
// first.
TkrSqlUsingList* TkrSqlJoinTableExp::Usings() const {
  return static_cast<TkrSqlUsingList*>(usingList_.get());
}

// Returns the first match, or -1. The layout methods take a negative answer to mean that the name
// is still free in the output.
int TkrSqlJoinTableExp::ColumnIndex(std::string_view name) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (rtl::SameText(columns_[i].Name, name)) return static_cast<int>(i);
  return -1;
}

// Called by an operand table that is going away, with the join registered in OpenOperand as the
// object. The pointer to that table is cleared before Unprepare runs, so ReleaseOperands skips it
// instead of calling into a dying table.
void TkrSqlJoinTableExp::OperandGone(void* object, TkrSqlTableProxy* proxy) {
  auto* self = static_cast<TkrSqlJoinTableExp*>(object);
  if (proxy != self->leftTable_ && proxy != self->rightTable_) return;
  // The builder and the columns point into the table: nothing of the binding stays usable.
  if (proxy == self->leftTable_) self->leftTable_ = nullptr;
  if (proxy == self->rightTable_) self->rightTable_ = nullptr;
  // If the join is in use, the teardown is put off and only prepared_ is cleared; the next
  // EnsureBound outside a running Bind then binds again.
  if (self->UseCount() == 0) self->Unprepare();
  self->prepared_ = false;
}

TkrSqlTableProxy* TkrSqlJoinTableExp::OpenOperand(TkrSqlContext& context, TkrSqlTableRef& ref) {
  TkrSqlTableProxy* table = ref.OpenTable(context, this, 0);
  if (!table) RaiseCannotOpenTable(ref.GetDisplayName());
  // Paired with RemoveNotifications in ReleaseOperands. Without that removal the table could later
  // call into a join that no longer exists.
  table->AddNotification({this, &TkrSqlJoinTableExp::OperandGone});
  return table;
}

void TkrSqlJoinTableExp::ReleaseOperands() {
  for (TkrSqlTableProxy** table : {&leftTable_, &rightTable_}) {
    // The member is emptied before the table is touched, which makes a second call harmless: it
    // finds null and moves on.
    TkrSqlTableProxy* proxy = std::exchange(*table, nullptr);
    if (!proxy) continue;
    proxy->RemoveNotifications({this, &TkrSqlJoinTableExp::OperandGone});
    // A base table this join opened goes back to its reference, which frees it.
    TkrSqlTableRef* ref = table == &leftTable_ ? left_.get() : right_.get();
    if (proxy->Owner() == this) proxy->SetOwner(ref);
  }
}

void TkrSqlJoinTableExp::FreeResult() {
  TkrSqlTableProxy* result = std::exchange(result_, nullptr);
  resultFilled_ = false;
  // Only a table this join still owns is freed. If the ownership has passed to someone else, the
  // join merely forgets the pointer.
  if (!result || result->Owner() != this) return;
  // The builder can outlive the result, and its output columns point at the result's fields, so
  // they are removed before the table is freed.
  if (builder_ && builder_->Target == result) {
    builder_->ClearOutputColumns();
    builder_->Target = nullptr;
  }
  result->SetOwner(nullptr);
  result->Free();
}

void TkrSqlJoinTableExp::Unprepare() {
  // Keeps the use count up so that a notification from an operand table during this teardown
  // cannot start a second Unprepare inside the first.
  TUse use(*this);
  FreeResult();
  if (builder_) builder_->Free();
  builder_ = nullptr;
  columns_.clear();
  if (onCondition_) onCondition_->Unbind();
  // The tables are released before the references are unprepared, so that a table owned by the
  // join is back with its reference by the time the reference cleans up.
  ReleaseOperands();
  if (left_) left_->Unprepare();
  if (right_) right_->Unprepare();
  prepared_ = false;
}

rtl::Owned<TkrSqlSimpleExpression> TkrSqlJoinTableExp::ColumnExpression(TkrSqlNode* parent,
                                                                        TkrSqlTableRef& side,
                                                                        TkrSqlFieldProxy* field) {
  // The reference is bound to its field here rather than left to ResolveColumn, which refuses a
  // qualified name for a merged column. The casts below rely on the expression being a single
  // column factor.
  auto expression = krSqlColumnExpression(parent, side.GetDisplayName(), field->Name());
  TkrSqlFieldRef* ref = static_cast<TkrSqlFacColumn*>(expression->SingleFactor())->FieldRef();
  ref->SetColumnOnly(true);
  ref->BindColumn(field);
  return expression;
}

// Builds COALESCE(left, right) wrapped in the factor, term and expression nodes that the tree
// requires. If the left value is NULL and the right one is 7, the column shows 7, so a row matched
// on one side only still has its key.
rtl::Owned<TkrSqlSimpleExpression> TkrSqlJoinTableExp::MergedExpression(TkrSqlFieldProxy* left,
                                                                        TkrSqlFieldProxy* right) {
  auto expression =
      krSqlOwnedAs<TkrSqlSimpleExpression>(TkrSqlSimpleExpression::StaticClassInfo()->Create(this));
  auto term = krSqlOwnedAs<TkrSqlTerm>(TkrSqlTerm::StaticClassInfo()->Create(expression.get()));
  auto factor = krSqlOwnedAs<TkrSqlFacFunc>(TkrSqlFacFunc::StaticClassInfo()->Create(term.get()));
  auto coalesce =
      krSqlOwnedAs<TkrSqlsfCoalesce>(TkrSqlsfCoalesce::StaticClassInfo()->Create(factor.get()));
  coalesce->AddOperand(ColumnExpression(coalesce.get(), *left_, left));
  coalesce->AddOperand(ColumnExpression(coalesce.get(), *right_, right));
  factor->SetChild(std::move(coalesce));
  term->AddFactor(std::move(factor));
  expression->AddTerm(std::move(term));
  return expression;
}

void TkrSqlJoinTableExp::AddEquality(TkrSqlNode& term, TkrSqlFieldProxy* left,
                                     TkrSqlFieldProxy* right) {
  // The caller must pass a condition term. Its factors are joined by AND, so USING (a, b) ends up
  // as left.a = right.a AND left.b = right.b in one term.
  auto& owner = static_cast<TkrSqlCondTerm&>(term);
  auto factor = krSqlOwnedAs<TkrSqlCondFactor>(TkrSqlCondFactor::StaticClassInfo()->Create(&owner));
  auto equal =
      krSqlOwnedAs<TkrSqlCPSimple>(TkrSqlCPSimple::StaticClassInfo()->Create(factor.get()));
  equal->SetLeft(ColumnExpression(equal.get(), *left_, left));
  equal->SetOperator(krSqlOpEqual);
  equal->SetRight(ColumnExpression(equal.get(), *right_, right));
  factor->SetPredicate(std::move(equal));
  owner.AddFactor(std::move(factor));
}

// Does nothing while Bind is running. Column lookups made during binding come back through here,
// and without the binding_ test they would start Bind again without end.
void TkrSqlJoinTableExp::EnsureBound(TkrSqlContext& context) {
  if (!prepared_ && !binding_) Bind(context);
}

void TkrSqlJoinTableExp::Bind(TkrSqlContext& context) {
  TUse use(*this);
  prepared_ = false;
  binding_ = true;
  // Clears the flag even when an error leaves Bind. As prepared_ is still false then, the next
  // call starts a fresh binding instead of being taken for a nested one.
  struct TBinding {
    bool& Flag;
    ~TBinding() { Flag = false; }
  } binding{binding_};
  // ResolveColumn sets this again when a name is found in an enclosing node, so it has to be
  // cleared before operands or conditions are bound.
  correlated_ = false;
  if (natural_ && onCondition_) RaiseStatementError("ON clause on natural joins not allowed");
  if (natural_ && usingList_) RaiseStatementError("USING clause on natural joins not allowed");
  if (!natural_ && kind_ != jkCross && !onCondition_ && !usingList_)
    RaiseStatementError("ON or USING clause expected");
  // References in the ON condition may still point at fields of tables opened by an earlier
  // binding; they are cut loose before those tables are released.
  if (onCondition_) UnbindReferences(*onCondition_);
  if (!left_ || !right_) rtl::AssertFailed(kUnit, "a joined table without its operands", __LINE__);
  // Two operands may not answer to the same qualifier: joining t with t is refused, while t a with
  // t b passes because the aliases differ. An operand without alias and table name has an empty
  // qualifier and is not compared.
  const std::string leftName = QualifierOf(*left_), rightName = QualifierOf(*right_);
  if (!rightName.empty() && rtl::SameText(leftName, rightName))
    RaiseStatementError("Ambiguous table reference:" + rightName +
                        (right_->GetAlias().empty() ? right_->TableNamePositionText()
                                                    : right_->AliasPositionText()));
  // A binding made before (operands reopened after a close) is given up first.
  FreeResult();
  ReleaseOperands();
  // If the right operand cannot be opened, the left one stays in leftTable_ and is released by the
  // next Bind, Unprepare or the destructor.
  leftTable_ = OpenOperand(context, *left_);
  rightTable_ = OpenOperand(context, *right_);
  columns_.clear();
  derivedCondition_.reset();
  if (natural_)
    LayOutNatural(context);
  else if (usingList_)
    LayOutUsing(context);
  else
    LayOutPlain(context);
  // The sub-queries of the ON condition are bound with the operands in place, as a query
  // binds those of its WHERE: the row builder then knows which operand each of them reads.
  if (onCondition_) krSqlBindSubQueries(context, *onCondition_);
  // Set last, so an error in any earlier step leaves the join unbound.
  prepared_ = true;
}

// Handles one pair of equally named columns: adds their equality to the term and decides where the
// output column gets its value. The test for a right outer join comes first, so even with USING it
// takes the right field, which is present in each row of such a join. Full outer joins and the
// other USING joins need the merged expression, because either side may be the missing one.
TkrSqlJoinTableExp::TColumn TkrSqlJoinTableExp::JoinPair(TkrSqlNode& term, TkrSqlFieldProxy* left,
                                                         TkrSqlFieldProxy* right, bool merge) {
  left->SetJoinColumn(true);
  right->SetJoinColumn(true);
  AddEquality(term, left, right);
  TColumn column;
  column.Name = left->Name();
  if (kind_ == jkRightOuter) {
    column.Field = right;
  } else if (merge || kind_ == jkFullOuter) {
    column.Merged = MergedExpression(left, right);
    column.LeftSource = left;
    column.RightSource = right;
  } else {
    const TkrFieldType common = krSqlCommonType(left->DataType(), right->DataType());
    // The right field is chosen only if its type is the common type and the left's is not; if both
    // or neither match, the left one is taken. In an inner join the values are equal, so the
    // choice settles only the type of the column.
    column.Field = left->DataType() == common || right->DataType() != common ? left : right;
  }
  return column;
}

// Each name is checked against the growing list, so names already there, above all the joined
// ones, are not output twice. The joined columns must therefore be laid out before this is called.
void TkrSqlJoinTableExp::AppendUnlisted(TkrSqlTableProxy* table) {
  for (int32_t i = 0; i < table->FieldCount(); ++i) {
    TkrSqlFieldProxy* field = table->GetField(i);
    if (!field->IsHidden() && ColumnIndex(field->Name()) < 0)
      columns_.push_back({field->Name(), field, nullptr, nullptr, nullptr});
  }
}

void TkrSqlJoinTableExp::LayOutNatural(TkrSqlContext& context) {
  auto condition = rtl::MakeOwned<TkrSqlCondExp>(this);
  auto term = rtl::MakeOwned<TkrSqlCondTerm>(condition.get());
  // Shared columns come first, in the order of the left table, then the rest of the left and the
  // rest of the right. For left (id, a, b) and right (b, c, id) the output is id, b, a, c.
  for (int32_t i = 0; i < leftTable_->FieldCount(); ++i) {
    TkrSqlFieldProxy* left = leftTable_->GetField(i);
    if (left->IsHidden()) continue;
    TkrSqlFieldProxy* right = rightTable_->FieldByName(left->Name());
    if (!right || right->IsHidden()) continue;
    columns_.push_back(JoinPair(*term, left, right, false));
  }
  // Without a shared column no condition is derived. An ON clause is not allowed on a natural join
  // either, so the builder then gets a null condition and pairs the rows without restriction.
  if (term->FactorCount() > 0) {
    condition->AddTerm(std::move(term));
    derivedCondition_ = std::move(condition);
    derivedCondition_->CheckTypeCompatibility(context, krtBoolean);
  }
  AppendUnlisted(leftTable_);
  AppendUnlisted(rightTable_);
}

void TkrSqlJoinTableExp::CheckUsingReferences(const std::string& name) {
  auto* select = dynamic_cast<TkrSqlSELECT*>(EnclosingSelect());
  // Only a join inside a SELECT has a selection list and grouping to check.
  if (!select) return;
  for (TkrSqlTableRef* side : {left_.get(), right_.get()}) {
    const std::string qualifier = QualifierOf(*side);
    if (qualifier.empty()) continue;
    for (int i = 0; select->SelectionList() && i < select->SelectionList()->Count(); ++i) {
      TkrSqlSimpleExpression* item = select->SelectionList()->GetSelection(i)->Expression();
      // A USING column belongs to neither side once merged, so SELECT a.id FROM a JOIN b USING
      // (id) is an error here, while a plain id is accepted.
      if (item && item->ReferencesTable(qualifier) && item->ReferencesColumn(qualifier, name))
        throw rtl::Exception(
            "Qualified selection reference of field used in using clause is not allowed (" +
            qualifier + "." + name + ")!");
    }
  }
  auto* groups = static_cast<TkrSqlGroupColumnList*>(select->GroupByList());
  for (int i = 0; groups && i < groups->Count(); ++i) {
    const std::string text = rtl::Trim(rtl::WideToAnsi(groups->GetItem(i)->GetSqlText()));
    for (TkrSqlTableRef* side : {left_.get(), right_.get()})
      if (!side->GetTableName().empty() && rtl::SameText(text, side->GetTableName() + "." + name))
        throw rtl::Exception(
            "Qualified grouping reference of field used in using clause is not allowed (" +
            side->GetTableName() + "." + name + ")!");
  }
}

// Puts the USING columns first, in the order of the list, then the remaining left columns, then
// the remaining right ones. A column missing from either table raises an error before a pair is
// formed.
void TkrSqlJoinTableExp::LayOutUsing(TkrSqlContext& context) {
  TkrSqlUsingList* usings = Usings();
  auto condition = rtl::MakeOwned<TkrSqlCondExp>(this);
  auto term = rtl::MakeOwned<TkrSqlCondTerm>(condition.get());
  for (int u = 0; u < usings->Count(); ++u) {
    const std::string name = usings->GetUsingItem(u)->Name();
    TkrSqlFieldProxy* left = leftTable_->FieldByName(name);
    if (!left) RaiseUnknownQualifiedColumn(left_->GetDisplayName(), name);
    TkrSqlFieldProxy* right = rightTable_->FieldByName(name);
    if (!right) RaiseUnknownQualifiedColumn(right_->GetDisplayName(), name);
    CheckUsingReferences(name);
    // In a right outer join the output column holds the right field alone. Through this link
    // FindFieldForRef still finds that column when it is asked about the left field.
    left->SetPartner(right);
    right->SetPartner(left);
    TColumn column = JoinPair(*term, left, right, true);
    // The same name twice in the list merges once.
    if (ColumnIndex(column.Name) < 0) columns_.push_back(std::move(column));
  }
  condition->AddTerm(std::move(term));
  derivedCondition_ = std::move(condition);
  derivedCondition_->CheckTypeCompatibility(context, krtBoolean);
  // Splits the list for the loop below: entries under this index are merged columns, and later
  // ones come from the left table. A right column matching the first kind is dropped, and one
  // matching the second is kept under a new name.
  const int merged = ColumnCount();
  AppendUnlisted(leftTable_);
  for (int32_t i = 0; i < rightTable_->FieldCount(); ++i) {
    TkrSqlFieldProxy* field = rightTable_->GetField(i);
    if (field->IsHidden() || usings->Contains(field->Name())) continue;
    std::string name = field->Name();
    const int at = ColumnIndex(name);
    if (at >= 0 && at < merged) continue;
    // With left (id, name) and right (id, name) joined USING (id), the output is id, name, name_2.
    // If name_2 were taken as well, the loop would go on to name_3.
    if (at >= 0)
      for (int n = 2; ColumnIndex(name) >= 0; ++n) name = field->Name() + "_" + rtl::IntToStr(n);
    columns_.push_back({name, field, nullptr, nullptr, nullptr});
  }
}

// Keeps the visible columns of both tables, left before right. Left names are used as they are;
// only right ones are changed on a clash.
void TkrSqlJoinTableExp::LayOutPlain(TkrSqlContext& context) {
  for (int32_t i = 0; i < leftTable_->FieldCount(); ++i) {
    TkrSqlFieldProxy* field = leftTable_->GetField(i);
    if (!field->IsHidden()) columns_.push_back({field->Name(), field, nullptr, nullptr, nullptr});
  }
  for (int32_t i = 0; i < rightTable_->FieldCount(); ++i) {
    TkrSqlFieldProxy* field = rightTable_->GetField(i);
    if (field->IsHidden()) continue;
    std::string name = field->Name();
    if (ColumnIndex(name) >= 0) {
      // A second id from table t2 becomes "t2.id", and "t2.id_2" if that is taken too. A table
      // without a name gives no prefix, so the column becomes "id_2".
      const std::string table = rightTable_->TableName();
      const std::string candidate = table.empty() ? name : table + "." + name;
      name = candidate;
      for (int n = 2; ColumnIndex(name) >= 0; ++n) name = candidate + "_" + rtl::IntToStr(n);
    }
    columns_.push_back({name, field, nullptr, nullptr, nullptr});
  }
  if (onCondition_) {
    // A bare NULL literal is a condition that is never true, as it is in a WHERE: it has no
    // type of its own to ask for.
    TkrSqlCP* single = onCondition_->SinglePredicate();
    TkrSqlSimpleExpression* bare = single && single->IsBareExpression()
                                       ? static_cast<TkrSqlCPSimple*>(single)->Left()
                                       : nullptr;
    const bool nullLiteral = bare && bare->IsNullLiteral();
    if (!nullLiteral && onCondition_->GetDataType(context) != krtBoolean)
      throw rtl::Exception(
          rtl::Format("An ON condition of a JOIN must be an expression of Boolean type: \"%s\"",
                      {rtl::Trim(rtl::WideToAnsi(onCondition_->GetSqlText()))}));
    onCondition_->CheckTypeCompatibility(context, krtBoolean);
  }
}

// ---- Column resolution ---------------------------------------------------------------------

TkrSqlFieldProxy* TkrSqlJoinTableExp::ResolveColumn(TkrSqlContext& context, uint8_t insideAggregate,
                                                    const std::string& tableName,
                                                    const std::string& fieldName,
                                                    const std::string& positionText,
                                                    TkrSqlNode* requestingNode, uint8_t flag,
                                                    uint8_t& outerReference, bool raiseIfUnknown) {
  // An unqualified name is looked for in the operands first and in the enclosing nodes afterwards.
  // A qualified one is first matched to an operand. The fields returned from here belong to the
  // operands or to an outer table, not to this join's result; FindFieldForRef does that
  // translation.
  EnsureBound(context);
  auto askParent = [&](bool raise) -> TkrSqlFieldProxy* {
    TkrSqlNode* parent = Parent();
    if (!parent) return nullptr;
    TkrSqlFieldProxy* field = nullptr;
    // With raise false this is just a probe, so an error from the enclosing nodes counts as not
    // found.
    try {
      field = parent->ResolveColumn(context, insideAggregate, tableName, fieldName, positionText,
                                    requestingNode, 2, outerReference, raise);
    } catch (const rtl::Exception&) {
      if (raise) throw;
      field = nullptr;
    }
    // The rows may now depend on a row outside this join, so EnsureResult must not reuse rows that
    // were computed earlier.
    if (field) correlated_ = true;
    return field;
  };
  // A reference from inside an operand (the ON condition of a nested join, a derived table's
  // query) cannot see the other operand or this join's columns: the question passes on to
  // the enclosing nodes. While this join binds, its operand tables are not open yet either.
  if (!leftTable_ || !rightTable_ || InsideOperand(requestingNode)) {
    // A derived table cannot reach the other operand by its correlation name.
    if (flag == 1 && !tableName.empty() &&
        (rtl::SameText(tableName, left_->GetAlias()) ||
         rtl::SameText(tableName, right_->GetAlias())))
      throw rtl::Exception("Invalid reference to table alias: " + tableName + "." + fieldName);
    if (TkrSqlFieldProxy* field = askParent(raiseIfUnknown)) return field;
    if (!raiseIfUnknown) return nullptr;
    if (!tableName.empty()) RaiseUnknownQualifiedColumn(tableName, fieldName + positionText);
    RaiseUnknownColumn(fieldName + positionText);
  }
  if (!tableName.empty()) {
    auto unknown = [&]() -> TkrSqlFieldProxy* {
      if (raiseIfUnknown) RaiseUnknownQualifiedColumn(tableName, fieldName + positionText);
      return nullptr;
    };
    // A merged column has no single owner, so asking for it through one operand's qualifier is
    // treated as an unknown column, for NATURAL and USING alike.
    if (natural_ && IsMergedName(fieldName)) return unknown();
    if (usingList_ && Usings()->Contains(fieldName)) return unknown();
    for (TkrSqlTableRef* side : {left_.get(), right_.get()}) {
      TkrSqlTableProxy* sideTable = side == left_.get() ? leftTable_ : rightTable_;
      TkrSqlTableProxy* found = side->FindTableProxy(context, this, tableName);
      if (!found) continue;
      if (found != sideTable) {
        // A table inside a nested operand: its column as the operand's result has it.
        TkrSqlFieldProxy* inner = found->FieldByName(fieldName);
        // In (a JOIN b) JOIN c, the name a.x finds table a, which is not an operand of the outer
        // join. MapField turns it into the x column of the nested join's result, which is what the
        // outer row builder reads.
        TkrSqlFieldProxy* mapped = inner ? side->MapField(context, inner) : nullptr;
        return mapped ? mapped : unknown();
      }
      if (TkrSqlFieldProxy* field = found->FieldByName(fieldName)) return field;
      // The qualifier matched but the field is missing. An enclosing query may use the same
      // qualifier, so it is asked without raising before the column is declared unknown. The other
      // operand is not tried.
      if (TkrSqlFieldProxy* field = askParent(false)) return field;
      return unknown();
    }
    if (TkrSqlFieldProxy* field = askParent(false)) return field;
    return unknown();
  }
  // As the operands are asked before the enclosing nodes, a column of this join hides one of the
  // same name in an outer query.
  TkrSqlFieldProxy* field = leftTable_->FieldByName(fieldName);
  if (TkrSqlFieldProxy* right = rightTable_->FieldByName(fieldName)) {
    if (field && !natural_ && !usingList_)
      throw rtl::Exception(
          rtl::Format("Ambiguous column reference: Field \"%s\" - member of (%s)",
                      {fieldName, left_->GetTableName() + "(" + left_->GetAlias() + ") / " +
                                      right_->GetTableName() + "(" + right_->GetAlias() + ")"}));
    field = right;
  }
  if (field) return field;
  if (Parent()) {
    field = askParent(raiseIfUnknown);
    if (field || !raiseIfUnknown) return field;
  }
  RaiseUnknownColumn(fieldName + positionText);
}

bool TkrSqlJoinTableExp::InsideOperand(const TkrSqlNode* node) const {
  // Climbs from the node towards this join. A node of the ON condition reaches the join without
  // passing an operand and gives false, as does a null node.
  for (; node && node != this; node = node->Parent())
    if (node == left_.get() || node == right_.get()) return true;
  return false;
}

bool TkrSqlJoinTableExp::IsMergedName(std::string_view name) {
  if (usingList_) return Usings()->Contains(name);
  // A natural join knows its shared names only from the open tables, so it answers false until
  // both are open. A USING list can be asked at any time.
  if (!natural_ || !leftTable_ || !rightTable_) return false;
  return leftTable_->FieldByName(name) && rightTable_->FieldByName(name);
}

bool TkrSqlJoinTableExp::IsAmbiguousJoinColumn(std::string_view name) {
  // Shared names in a natural join and names in the USING list stand for one merged column, so
  // they cannot be ambiguous.
  if (natural_ || (usingList_ && Usings()->Contains(name))) return false;
  return left_ && right_ && left_->HasColumn(name) && right_->HasColumn(name);
}

TkrSqlFieldProxy* TkrSqlJoinTableExp::FindColumn(TkrSqlContext& context,
                                                 const std::string& tableName,
                                                 const std::string& fieldName) {
  TUse use(*this);
  EnsureBound(context);
  // The two forms differ in their answer: an unqualified name gives the operand's own field, left
  // before right, or raises an error. A qualified name gives the matching field of this join's
  // result, or null.
  if (tableName.empty()) {
    TkrSqlFieldProxy* field = leftTable_->FieldByName(fieldName);
    if (!field) field = rightTable_->FieldByName(fieldName);
    if (!field) RaiseUnknownColumn(fieldName);
    return field;
  }
  if (usingList_ && Usings()->Contains(fieldName)) return nullptr;
  TkrSqlFieldProxy* field = left_->FindColumn(context, tableName, fieldName);
  if (!field) field = right_->FindColumn(context, tableName, fieldName);
  if (!field) return nullptr;
  return FindFieldForRef(context, field);
}

TkrSqlTableProxy* TkrSqlJoinTableExp::FindTableProxy(TkrSqlContext& context, TkrSqlNode* statement,
                                                     const std::string& name) {
  EnsureBound(context);
  if (TkrSqlTableProxy* table = left_->FindTableProxy(context, statement, name)) return table;
  return right_->FindTableProxy(context, statement, name);
}

// Translates a field of an operand into the field of the result that carries its value, or null if
// no output column does. It may create the result table but does not fill it.
TkrSqlFieldProxy* TkrSqlJoinTableExp::FindFieldForRef(TkrSqlContext& context,
                                                      TkrSqlFieldProxy* field) {
  EnsureBound(context);
  if (!field) return nullptr;
  auto entryOf = [&](TkrSqlFieldProxy* f) {
    for (size_t i = 0; i < columns_.size(); ++i) {
      const TColumn& c = columns_[i];
      // Columns copied from one field are searched before merged ones. Merged columns are found
      // from either of their two sources.
      if (c.Field && (c.Field == f || c.Field->Partner() == f)) return static_cast<int>(i);
    }
    for (size_t i = 0; i < columns_.size(); ++i) {
      const TColumn& c = columns_[i];
      if (c.Merged && (c.LeftSource == f || c.RightSource == f)) return static_cast<int>(i);
    }
    return -1;
  };
  int entry = entryOf(field);
  // The field may lie deeper, in a table inside a derived or nested operand. It is first mapped to
  // the operand's own result, and that field is then looked up again.
  if (entry < 0 && field->TableProxy() != leftTable_ && field->TableProxy() != rightTable_) {
    TkrSqlFieldProxy* mapped = left_->MapField(context, field);
    if (!mapped) mapped = right_->MapField(context, field);
    if (mapped) entry = entryOf(mapped);
  }
  if (entry < 0) return nullptr;
  EnsureResult(false, context);
  return result_->GetField(entry);
}

// ---- The result ----------------------------------------------------------------------------

TkrSqlTableProxy* TkrSqlJoinTableExp::CreateResultTable(TkrSqlContext& context) {
  // One definition is added for each entry of columns_, in the same order. Entry i is therefore
  // field i of the result, which FindFieldForRef and BuildRows rely on when they use the index
  // directly.
  TkrSqlFieldDefList defs;
  std::vector<std::string> names;
  for (const TColumn& column : columns_) {
    const std::string name = krSqlMadeColumnName(column.Name, "", "", defs);
    if (column.Field) {
      TkrSqlFieldProxy* f = column.Field;
      defs.Add(name, "", f->DataType(), f->GetUnits(), f->GetDecimals(), 1, 1, false, 0,
               rtl::Variant(), false, f->GetLocale());
    } else {
      TkrSqlSimpleExpression* e = column.Merged.get();
      defs.Add(name, "", e->GetDataType(context), e->GetUnits(context), e->GetDecimals(context), 1,
               1, false, 0, rtl::Variant(), false, nullptr);
    }
    // Kept because the name given to the result field is the one needed for the lookup at the end,
    // and it need not equal column.Name.
    names.push_back(name);
  }
  if (!Parent() || !Parent()->Is<TkrSqlTableExp>())
    rtl::AssertFailed(kUnit, "a joined table held by a table expression", __LINE__);
  TkrSqlDatabaseProxy* database = Owner() ? Owner()->Database() : nullptr;
  if (!database) RaiseStatementError("a query needs a database");
  TkrSqlTableProxy* table = database->CreateTempTable(this, defs);
  // Passes the join-column mark on to the result, so that readers of the temporary table can still
  // tell these columns from the others.
  for (size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].Merged || columns_[i].Field->IsJoinColumn())
      if (TkrSqlFieldProxy* field = table->FieldByName(names[i])) field->SetJoinColumn(true);
  return table;
}

void TkrSqlJoinTableExp::RefreshOperand(TkrSqlContext& context, TkrSqlTableRef& ref,
                                        TkrSqlTableProxy* table) {
  TkrSqlTableExp* expression = ref.TableExpression();
  if (!expression) return;
  // A derived operand is computed again, but it has to deliver the same table: columns_, the
  // condition and the builder hold fields of the one opened in Bind. EnsureResult keeps this
  // promise for nested joins by refilling its existing table.
  if (expression->OpenResult(context, true) != table)
    RaiseNotImplemented(" a joined operand whose result changed its table");
}

void TkrSqlJoinTableExp::BuildRows(TkrSqlContext& context, int32_t& rowsRead) {
  TkrSqlRootNode* statement = Owner();
  auto* select = dynamic_cast<TkrSqlSELECT*>(EnclosingSelect());
  // The builder is made once and kept for later executions. Only its output columns are set anew
  // each time, since the result may be a different table by then.
  if (!builder_) {
    TkrSqlCondExp* condition = derivedCondition_ ? derivedCondition_.get() : onCondition_.get();
    builder_ = rtl::Create<TkrSqlRowBuilder>(&context, select, this, statement->Database(),
                                             krSqlBlockOf(this), condition, statement->DirectiveB(),
                                             select && select->IsSubqueryOperand());
    builder_->AddTable(leftTable_);
    builder_->AddTable(rightTable_);
  }
  if (!natural_ && !usingList_ && select && select->SelectionList()) {
    TkrSqlSelectionList* items = select->SelectionList();
    for (int i = 0; i < items->Count(); ++i) {
      const std::string text = rtl::Trim(rtl::WideToAnsi(items->GetSelection(i)->GetSqlText()));
      // Compares the whole text of a selected item with the field names. A bare id raises an error
      // if both tables have an id, while an expression such as id + 1 is not judged here.
      if (leftTable_->FieldByName(text) && rightTable_->FieldByName(text))
        throw rtl::Exception(
            rtl::Format("Ambiguous column reference in selection list: Field \"%s\" in (%s)",
                        {text, rtl::Trim(rtl::WideToAnsi(items->GetSqlText()))}));
    }
  }
  builder_->ClearOutputColumns();
  for (size_t i = 0; i < columns_.size(); ++i) {
    TkrSqlFieldProxy* target = result_->GetField(static_cast<int32_t>(i));
    if (columns_[i].Field)
      builder_->AddCopyColumn(columns_[i].Field, target);
    else
      builder_->AddOutputColumn(columns_[i].Merged.get(), target);
  }
  builder_->Target = result_;
  const TkrSqlOuterJoinMode mode = kind_ == jkLeftOuter    ? krSqlOuterJoinLeft
                                   : kind_ == jkRightOuter ? krSqlOuterJoinRight
                                   : kind_ == jkFullOuter  ? krSqlOuterJoinFull
                                                           : krSqlOuterJoinNone;
  // The operands are brought up to date before the first row is read, so the builder does not join
  // rows left from an earlier execution.
  RefreshOperand(context, *left_, leftTable_);
  RefreshOperand(context, *right_, rightTable_);
  TkrSqlTableProxy* const proxies[] = {result_};
  krSqlFillInTransaction(
      *statement->Database(),
      [&] {
        // The bulk insert is closed on both paths, with true after a failure. The error is then
        // passed on, and MakeResult drops the partly filled table.
        result_->BeginBulkInsert();
        try {
          builder_->BuildRows(context, statement->DirectiveI(), TkrSqlBuilderRowCallback{}, mode,
                              nullptr, rowsRead);
        } catch (...) {
          result_->EndBulkInsert(true);
          throw;
        }
        result_->EndBulkInsert(false);
      },
      proxies);
}

void TkrSqlJoinTableExp::MakeResult(bool execute, TkrSqlContext& context, TkrSqlTableProxy* reuse) {
  EnsureBound(context);
  // A reused table is emptied rather than replaced. Either way result_ is set before the try
  // block, so FreeResult can find the table if filling it fails.
  if (reuse) {
    reuse->EmptyTable();
    result_ = reuse;
  } else {
    result_ = CreateResultTable(context);
  }
  try {
    if (execute) {
      int32_t rowsRead = 0;
      BuildRows(context, rowsRead);
      // The parent is the table expression, so the node above it shows what the join is used for.
      // Directly under an IN or MATCH predicate, the result takes over the cursor of a sorted copy
      // of its rows.
      const TkrSqlNode* parent = Parent() ? Parent()->Parent() : nullptr;
      if (parent && (parent->Is<TkrSqlInSub>() || parent->Is<TkrSqlCPMatch>()))
        result_->TakeOverCursor(result_->CreateSortedCopy(this));
    }
  } catch (...) {
    FreeResult();
    throw;
  }
}

void TkrSqlJoinTableExp::EnsureResult(bool execute, TkrSqlContext& context) {
  TUse use(*this);
  EnsureBound(context);
  // If only the table is wanted, an existing one is enough. If rows are wanted, they are reused
  // only when already filled, not marked stale, independent of outer rows and not subject to a
  // forced re-evaluation.
  if (result_ && (!execute || (resultFilled_ && !stale_ && !correlated_ && !context.reEvaluate)))
    return;
  // The rows are computed again into the same table: its readers keep their fields.
  TkrSqlTableProxy* reuse = execute ? std::exchange(result_, nullptr) : nullptr;
  // Stays false while the rows are built, so a failure cannot leave a result that passes for
  // filled.
  resultFilled_ = false;
  MakeResult(execute, context, reuse);
  resultFilled_ = execute;
  if (execute) stale_ = false;
}

// The table still belongs to the join, which may refill or free it later; the caller only borrows
// it.
TkrSqlTableProxy* TkrSqlJoinTableExp::OpenResult(TkrSqlContext& context, bool execute) {
  EnsureResult(execute, context);
  return result_;
}

int32_t TkrSqlJoinTableExp::Execute(TkrSqlContext& context, uint8_t& liveResult,
                                    TkrAbstractCursor*& cursor, int32_t& rowsRead) {
  TUse use(*this);
  EnsureBound(context);
  // Forces the rows to be computed again even if an earlier OpenResult has filled the table.
  stale_ = true;
  EnsureResult(true, context);
  (void)rowsRead;
  // The caller's old cursor is freed only after the new rows exist, so an error in EnsureResult
  // leaves it untouched.
  if (cursor) {
    cursor->Free();
    cursor = nullptr;
  }
  liveResult = 0;
  // From here the join has no result, and a later call creates a new table. The builder stays with
  // the join, so it must let go of this one.
  TkrSqlTableProxy* result = std::exchange(result_, nullptr);
  resultFilled_ = false;
  if (builder_ && builder_->Target == result) {
    builder_->ClearOutputColumns();
    builder_->Target = nullptr;
  }
  // Has to be set before the table is freed below: the caller keeps the cursor after its table is
  // gone.
  result->SetKeepCursor(true);
  cursor = result->GetCursor();
  if (result->Owner() == this) {
    result->SetOwner(nullptr);
    result->Free();
  }
  return 0;
}

}  // namespace kr
