/*
 * Implements the small nodes that statements carry as lists: the column names of USING, the values
 * and rows of VALUES, and call arguments. Questions and unbinding pass from the list of rows to
 * its rows, from a row to its items and from an item to its expression. The two value lists keep a
 * running flag telling whether their contents are constant. Copying and loading go through Add, so
 * the class check and that flag are worked out afresh for the new list.
 */
#include "engine/sql/query/krsqlValueLists.h"

#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlValueLists";

// Callers pass their own __LINE__, so the report points at the failed check and not at this
// helper.
[[noreturn]] void AssertionFailure(std::string_view what, int line) {
  rtl::AssertFailed(kUnit, what, line);
}

// The expression a node holds in a place that needs one: another class is refused.
TkrSqlNodePtr CheckedExpression(TkrSqlNodePtr expression) {
  // The result is dropped on purpose: the call is made for its class check alone.
  krSqlNodeAs<TkrSqlSimpleExpression>(expression.get());
  return expression;
}

}  // namespace

// ---- TkrSqlUsingItem ---------------------------------------------------------------------

void TkrSqlUsingItem::Assign(const TkrSqlNode& source) {
  name_ = AssignSource<TkrSqlUsingItem>(source).name_;
}

// A node of another class makes the cast null and so compares as unequal. Names match without
// regard to case, as they do in the list's Contains.
bool TkrSqlUsingItem::DoEquals(const TkrSqlNode& other) const {
  const auto* item = dynamic_cast<const TkrSqlUsingItem*>(&other);
  return item && rtl::SameText(Name(), item->Name());
}

// The leading space separates the name from whatever text stands before it.
std::u16string TkrSqlUsingItem::DoGetSqlText() const {
  return u" " + rtl::AnsiToWide(krSqlQuotedName(Name()));
}

void TkrSqlUsingItem::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

void TkrSqlUsingItem::SaveToPSM(TkrSqlPSMWriter& writer) const {
  name_.Save(writer);
}

void TkrSqlUsingItem::LoadFromPSM(TkrSqlPSMReader& reader) {
  name_.Load(reader);
}

bool TkrSqlUsingList::Contains(std::string_view name) const {
  for (int i = 0; i < Count(); ++i)
    if (rtl::SameText(GetUsingItem(i)->Name(), name)) return true;
  return false;
}

TkrSqlNodePtr TkrSqlUsingList::DoClone(TkrSqlNode* newParent) const {
  TkrSqlNodePtr copy(rtl::Create<TkrSqlUsingList>(newParent));
  copy->Assign(*this);
  return copy;
}

// ---- TkrSqlValueItem ---------------------------------------------------------------------

TkrSqlValueItem::~TkrSqlValueItem() = default;

TkrSqlSimpleExpression* TkrSqlValueItem::Expression() const {
  return static_cast<TkrSqlSimpleExpression*>(expression_.get());
}

void TkrSqlValueItem::SetExpression(TkrSqlNodePtr expression) {
  // The check runs before the assignment, so a refused node leaves the present expression in
  // place.
  expression_ = CheckedExpression(std::move(expression));
}

// DEFAULT and a missing expression (NULL) count as constant. The null test must come before the
// expression is asked.
bool TkrSqlValueItem::IsConstant(TkrSqlContext& context) {
  return isDefault_ || !expression_ || Expression()->IsDeterministic(context, false);
}

bool TkrSqlValueItem::ReferencesTable(const std::string& name) {
  return expression_ && Expression()->ReferencesTable(name);
}

bool TkrSqlValueItem::ReferencesColumn(const std::string& table, const std::string& field) {
  return expression_ && Expression()->ReferencesColumn(table, field);
}

void TkrSqlValueItem::Unbind() {
  if (expression_) Expression()->Unbind();
}

// An item without expression answers neutral values, 0 decimals here and 1 unit below, whereas
// asking for its data type raises an exception.
int32_t TkrSqlValueItem::GetDecimals(TkrSqlContext& context) {
  return expression_ ? Expression()->GetDecimals(context) : 0;
}

int32_t TkrSqlValueItem::GetUnits(TkrSqlContext& context) {
  return expression_ ? Expression()->GetUnits(context) : 1;
}

TkrFieldType TkrSqlValueItem::GetDataType(TkrSqlContext& context) {
  // DEFAULT and NULL carry no type of their own, so a caller must be ready for this exception or
  // make sure that there is an expression.
  if (!expression_) throw rtl::Exception("undefined");
  return Expression()->GetDataType(context);
}

void TkrSqlValueItem::Assign(const TkrSqlNode& source) {
  const TkrSqlValueItem& item = AssignSource<TkrSqlValueItem>(source);
  isDefault_ = item.isDefault_;
  // The copy is created under this item, so its parent chain leads to the new owner and not to the
  // source.
  expression_ = item.expression_ ? item.expression_->Clone(this) : nullptr;
}

bool TkrSqlValueItem::DoEquals(const TkrSqlNode& other) const {
  const auto* item = dynamic_cast<const TkrSqlValueItem*>(&other);
  // The flag has to be compared too: DEFAULT and NULL can both lack an expression and would
  // otherwise look equal.
  return item && item->isDefault_ == isDefault_ &&
         krSqlNodesEqual(expression_.get(), item->expression_.get());
}

std::u16string TkrSqlValueItem::DoGetSqlText() const {
  // The flag is tested first, so DEFAULT wins over a stored expression; NULL is what remains when
  // neither is there.
  if (isDefault_) return u"DEFAULT ";
  if (expression_) return expression_->GetSqlText();
  return u"NULL ";
}

void TkrSqlValueItem::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                    bool includeSubqueries) {
  // The item is reported before its expression, so a callback sees parents ahead of children.
  callback(userData, this, data);
  if (expression_) expression_->ForEachNode(callback, userData, data, includeSubqueries);
}

void TkrSqlValueItem::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // LoadFromPSM must read in this same order: first the flag, then the expression, which may be
  // absent.
  writer.WriteBoolean(isDefault_);
  writer.WriteOptionalNode(expression_.get());
}

void TkrSqlValueItem::LoadFromPSM(TkrSqlPSMReader& reader) {
  isDefault_ = reader.ReadBoolean();
  expression_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, true);
}

// ---- TkrSqlValueList ---------------------------------------------------------------------

TkrSqlNode* TkrSqlValueList::Add(TkrSqlNodePtr item) {
  if (!item || !item->Is<TkrSqlValueItem>()) AssertionFailure("Item is TkrSqlValueItem", __LINE__);
  // Constancy needs no statement run: a name that stands for no routine is a column.
  TkrSqlContext context(nullptr, 0);
  // The flag can only fall. With three items of which the second is not constant it goes true,
  // false, false, and the third is not even asked. This must precede the move below, which empties
  // the pointer.
  allConstant_ = allConstant_ && static_cast<TkrSqlValueItem*>(item.get())->IsConstant(context);
  return TkrSqlNodeList::Add(std::move(item));
}

bool TkrSqlValueList::ReferencesTable(const std::string& name) {
  for (int i = 0; i < Count(); ++i)
    if (GetValueItem(i)->ReferencesTable(name)) return true;
  return false;
}

bool TkrSqlValueList::ReferencesColumn(const std::string& table, const std::string& field) {
  for (int i = 0; i < Count(); ++i)
    if (GetValueItem(i)->ReferencesColumn(table, field)) return true;
  return false;
}

void TkrSqlValueList::Unbind() {
  for (int i = 0; i < Count(); ++i) GetValueItem(i)->Unbind();
}

void TkrSqlValueList::Assign(const TkrSqlNode& source) {
  const TkrSqlValueList& row = AssignSource<TkrSqlValueList>(source);
  Clear();
  // Add can lower the flag but never raise it, so it has to start at true again before the copies
  // go in.
  allConstant_ = true;
  for (int i = 0; i < row.Count(); ++i) Add(row.GetItem(i)->Clone(CreationParent()));
}

void TkrSqlValueList::LoadFromPSM(TkrSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  // The constancy flag is not read here; Add derives it again from the items.
  for (int32_t i = 0; i < count; ++i) Add(krSqlReadNodeAs<TkrSqlValueItem>(reader, this, false));
}

TkrSqlNodePtr TkrSqlValueList::DoClone(TkrSqlNode* newParent) const {
  TkrSqlNodePtr copy(rtl::Create<TkrSqlValueList>(newParent));
  copy->Assign(*this);
  return copy;
}

std::u16string TkrSqlValueList::DoGetSqlText() const {
  return u"(" + TkrSqlNodeList::DoGetSqlText() + u")";
}

// ---- TkrSqlValueListList -----------------------------------------------------------------

TkrSqlValueListList::~TkrSqlValueListList() = default;

TkrSqlNode* TkrSqlValueListList::Add(TkrSqlNodePtr row) {
  if (!row || !row->Is<TkrSqlValueList>()) AssertionFailure("Row is TkrSqlValueList", __LINE__);
  // The row's flag is taken at this moment, so a row must be filled before it is added: a value
  // put into it later does not change the flag of this list.
  allConstant_ = allConstant_ && static_cast<TkrSqlValueList*>(row.get())->IsAllConstant();
  return TkrSqlNodeList::Add(std::move(row));
}

void TkrSqlValueListList::TakeRowsFrom(TkrSqlNodeList& list) {
  // The rows move as copies under this list's statement: the other list's statement is
  // freed after the merge, and rows left under it would reach it through their parents.
  for (int i = 0; i < list.Count(); ++i)
    TkrSqlNodeList::Add(list.GetItem(i)->Clone(CreationParent()));
  list.Clear();
}

bool TkrSqlValueListList::ReferencesTable(const std::string& name) {
  for (int i = 0; i < Count(); ++i)
    if (GetRow(i)->ReferencesTable(name)) return true;
  return false;
}

bool TkrSqlValueListList::ReferencesColumn(const std::string& table, const std::string& field) {
  for (int i = 0; i < Count(); ++i)
    if (GetRow(i)->ReferencesColumn(table, field)) return true;
  return false;
}

void TkrSqlValueListList::Unprepare() {
  for (int i = 0; i < Count(); ++i) GetRow(i)->Unbind();
}

void TkrSqlValueListList::Assign(const TkrSqlNode& source) {
  const TkrSqlValueListList& rows = AssignSource<TkrSqlValueListList>(source);
  Clear();
  // Reset for the same reason as in a single row: each Add below can only lower it.
  allConstant_ = true;
  for (int i = 0; i < rows.Count(); ++i) Add(rows.GetItem(i)->Clone(CreationParent()));
}

void TkrSqlValueListList::LoadFromPSM(TkrSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) Add(krSqlReadNodeAs<TkrSqlValueList>(reader, this, false));
}

TkrSqlNodePtr TkrSqlValueListList::DoClone(TkrSqlNode* newParent) const {
  TkrSqlNodePtr copy(rtl::Create<TkrSqlValueListList>(newParent));
  copy->Assign(*this);
  return copy;
}

// Two rows give "VALUES ", the first row, a comma with a line break, then the second row. An empty
// list gives "VALUES " alone.
std::u16string TkrSqlValueListList::DoGetSqlText() const {
  std::u16string text = u"VALUES ";
  for (int i = 0; i < Count(); ++i) {
    if (i > 0) text += u",\r\n";
    text += GetItem(i)->GetSqlText();
  }
  return text;
}

// ---- TkrSqlExecParm ----------------------------------------------------------------------

TkrSqlExecParm::TkrSqlExecParm(TkrSqlNodePtr expression)
    : expression_(CheckedExpression(std::move(expression))) {
  // Tests the member because the parameter has already been moved from. Once this passes, the
  // methods below can use the expression without a null test, unlike those of a value item.
  if (!expression_) AssertionFailure("Expression <> nil", __LINE__);
}

TkrSqlExecParm::~TkrSqlExecParm() = default;

TkrSqlSimpleExpression* TkrSqlExecParm::Expression() const {
  return static_cast<TkrSqlSimpleExpression*>(expression_.get());
}

bool TkrSqlExecParm::ReferencesTable(const std::string& name) {
  return Expression()->ReferencesTable(name);
}

bool TkrSqlExecParm::ReferencesColumn(const std::string& table, const std::string& field) {
  return Expression()->ReferencesColumn(table, field);
}

std::u16string TkrSqlExecParm::GetSqlText() const {
  return expression_->GetSqlText();
}

void TkrSqlExecParm::Unbind() {
  Expression()->Unbind();
}

}  // namespace kr
