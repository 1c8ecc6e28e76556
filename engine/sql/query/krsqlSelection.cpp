/*
 * Holds the items of a SELECT list, each a value expression with an optional column that names it,
 * and answers what an item selects, which result column it makes and what it refers to. The
 * grammar may wrap an item's value in a condition, so questions about a bare column unwrap the
 * expression first, while storing, comparing and walking take the tree as it stands. The list asks
 * its items in turn and stops at the first that settles the answer. One item object may fill
 * several slots, so the list frees its items itself, each once.
 */
#include "engine/sql/query/krsqlSelection.h"

#include <algorithm>
#include <vector>

#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "platform/rtl/ObjectAs.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace kr {

// Builds a name that Defs does not hold yet by counting up until one is free. With text "Total",
// suffix "X" and separator "_" the candidates are "TotalX", "Total_2X", "Total_3X" and so on; the
// first try carries no number.
std::string krSqlMadeColumnName(const std::string& text, const std::string& suffix,
                                const std::string& separator, const TkrSqlFieldDefList& defs) {
  for (int n = 1;; ++n) {
    const std::string tail = (n == 1 ? std::string() : separator + std::to_string(n)) + suffix;
    // The text gives way, never the tail: cutting the number or suffix could make successive
    // candidates equal, and the loop would not end. A tail that fills the whole length leaves no
    // room for text.
    const size_t room =
        tail.size() < kSqlMaxColumnNameLength ? kSqlMaxColumnNameLength - tail.size() : 0;
    std::string name = krSqlSanitizeName(text.substr(0, room) + tail);
    // Blanks at either end become underscores before the lookup, so the name tested against Defs
    // is exactly the one returned. " A " turns into "_A_", while blanks between other characters
    // stay.
    for (size_t i = 0; i < name.size() && name[i] == ' '; ++i) name[i] = '_';
    for (size_t i = name.size(); i > 0 && name[i - 1] == ' '; --i) name[i - 1] = '_';
    if (!name.empty() && !defs.Contains(name)) return name;
  }
}

namespace {

// The column reference of an expression of one column factor, else null.
TkrSqlFieldRef* SingleColumnRef(const TkrSqlSimpleExpression* e) {
  TkrSqlFac* f = e ? e->SingleFactor() : nullptr;
  auto* column = dynamic_cast<TkrSqlFacColumn*>(f);
  return column ? column->FieldRef() : nullptr;
}

// The condition an item made by the grammar holds: the expression is one condition factor.
TkrSqlCondExp* HeldCondition(const TkrSqlSimpleExpression* e) {
  auto* f = rtl::ObjectAs<TkrSqlFacCond>(e ? e->SingleFactor() : nullptr);
  // A negated factor does not count as a held condition, since unwrapping it would lose the
  // negation.
  return f && !f->Negated() ? rtl::ObjectAs<TkrSqlCondExp>(f->Child()) : nullptr;
}

// The value an item stands for: the bare value inside its condition, else its expression.
const TkrSqlSimpleExpression* ItemValue(const TkrSqlSimpleExpression* e) {
  if (!HeldCondition(e)) return e;
  return static_cast<TkrSqlFacCond*>(e->SingleFactor())->ValueExpression();
}

// Whether the trimmed, upper-cased text of the item begins with Prefix (upper case).
bool TextBeginsWith(const TkrSqlNode& item, const std::string& prefix) {
  // Trimming matters because the text of an item can start with a blank, as " *" does.
  const std::string text = rtl::UpperCase(rtl::Trim(rtl::WideToAnsi(item.GetSqlText())));
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// The result points into the tree passed in and is not a copy, so it lives only as long as that
// expression and must not be freed by the caller.
TkrSqlSimpleExpression* krSqlSelectionValue(const TkrSqlSimpleExpression* expression) {
  return const_cast<TkrSqlSimpleExpression*>(ItemValue(expression));
}

// ---- Item ----------------------------------------------------------------------------------

TkrSqlSelection::TkrSqlSelection(TkrSqlNode* parent) : TkrSqlColumnDefiner(parent) {}

TkrSqlSelection::~TkrSqlSelection() = default;

void TkrSqlSelection::SetColumn(rtl::Owned<TkrSqlColumn> column) {
  column_ = std::move(column);
}

void TkrSqlSelection::SetExpression(rtl::Owned<TkrSqlSimpleExpression> expression) {
  expression_ = std::move(expression);
}

// Both "*" and "T.*" qualify: an empty field name counts as a wildcard as well as the reference's
// own flag. A reference with arguments is a call and does not.
bool TkrSqlSelection::IsWildcard() const {
  const TkrSqlFieldRef* ref = SingleColumnRef(ItemValue(expression_.get()));
  return ref && ref->ArgumentCount() == 0 && (ref->Wildcard() || ref->FieldName().empty());
}

// The sign is not looked at here, so a negated column still yields its name; CopiedColumnName is
// the stricter question. An item that is no single column yields an empty string.
std::string TkrSqlSelection::BareColumnName() const {
  const TkrSqlFieldRef* ref = SingleColumnRef(ItemValue(expression_.get()));
  return ref && ref->ArgumentCount() == 0 ? ref->FieldName() : std::string();
}

// Yields a name only when the item passes the column's value on unchanged: for A it is "A", for -A
// it is empty, because the negated factor makes a new value.
std::string TkrSqlSelection::CopiedColumnName() const {
  const TkrSqlSimpleExpression* value = ItemValue(expression_.get());
  const TkrSqlFac* f = value ? value->SingleFactor() : nullptr;
  return f && !f->Negated() ? BareColumnName() : std::string();
}

// Does not test for a wildcard itself: an item T.A answers "T" just as T.* does, so ask IsWildcard
// first. An unqualified "*" gives an empty string.
std::string TkrSqlSelection::WildcardTable() const {
  const TkrSqlFieldRef* ref = SingleColumnRef(ItemValue(expression_.get()));
  return ref ? ref->TableName() : std::string();
}

TkrFieldType TkrSqlSelection::GetDataType(TkrSqlContext& context) {
  if (!expression_) RaiseNotImplemented(" a selection without its expression");
  return expression_->GetDataType(context);
}

void TkrSqlSelection::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlSelection>(source);
  expression_ = krSqlCloneOf(s.expression_, this);
  column_ = krSqlCloneOf(s.column_, this);
}

// The expression is mandatory and the column optional, and LoadFromPSM reads them back in this
// same order. A change to one method needs the same change in the other.
void TkrSqlSelection::SaveToPSM(TkrSqlPSMWriter& writer) const {
  if (!expression_) RaiseNotImplemented(" storing a selection without its expression");
  writer.WriteNode(*expression_);
  writer.WriteOptionalNode(column_.get());
}

void TkrSqlSelection::LoadFromPSM(TkrSqlPSMReader& reader) {
  expression_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, false);
  column_ = krSqlReadNodeAs<TkrSqlColumn>(reader, this, true);
}

bool TkrSqlSelection::DoEquals(const TkrSqlNode& other) const {
  if (!other.Is<TkrSqlSelection>()) return false;
  const auto& o = static_cast<const TkrSqlSelection&>(other);
  return krSqlNodesEqual(expression_.get(), o.expression_.get()) &&
         krSqlNodesEqual(column_.get(), o.column_.get());
}

// An item's condition reads back without the parentheses of its factor, and "*" (a column
// reference without names, which has no text of its own) as "*".
std::u16string TkrSqlSelection::DoGetSqlText() const {
  std::u16string text;
  const TkrSqlFieldRef* ref = SingleColumnRef(expression_.get());
  if (const TkrSqlCondExp* c = HeldCondition(expression_.get()))
    text = c->GetSqlText();
  else if (ref && ref->ArgumentCount() == 0 && ref->FieldName().empty() && ref->TableName().empty())
    text = u" *";
  else if (expression_)
    text = expression_->GetSqlText();
  if (column_) text += u" AS" + column_->GetSqlText();
  return text;
}

void TkrSqlSelection::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                    bool includeSubqueries) {
  // The item itself is reported before its parts, then the expression, then the naming column.
  callback(userData, this, data);
  if (expression_) expression_->ForEachNode(callback, userData, data, includeSubqueries);
  if (column_) column_->ForEachNode(callback, userData, data, includeSubqueries);
}

// Adds the item's result column under its given name, or under one derived from the expression. A
// name already in Columns gets a number, so two items A and A become A and A_2.
void TkrSqlSelection::DefineColumn(TkrColumnList& columns) {
  std::string name;
  if (column_) {
    name = column_->Name();
  } else {
    if (!expression_) RaiseNotImplemented(" a selection without its expression");
    name = expression_->GetColumnName(false);
    if (name.size() > kSqlMaxColumnNameLength) name.resize(kSqlMaxColumnNameLength);
    // Blanks are identifier characters, but not at the ends of a name.
    name = krSqlSanitizeName(name);
    for (size_t i = 0; i < name.size() && name[i] == ' '; ++i) name[i] = '_';
    for (size_t i = name.size(); i > 0 && name[i - 1] == ' '; --i) name[i - 1] = '_';
  }
  if (!columns.Contains(name)) {
    columns.Add(name, expression_.get());
    return;
  }
  for (int n = 2;; ++n) {
    const std::string suffix = "_" + std::to_string(n);
    // The base is shortened so that the number still fits. Were the limit 8, a taken ABCDEFGH
    // would become ABCDEF_2, and ABCDE_10 once the number has two digits.
    const size_t keep = std::min(name.size(), kSqlMaxColumnNameLength - suffix.size());
    const std::string candidate = name.substr(0, keep) + suffix;
    if (!columns.Contains(candidate)) {
      columns.Add(candidate, expression_.get());
      return;
    }
  }
}

bool TkrSqlSelection::ContainsAggregate(bool strict) {
  return expression_ && expression_->ContainsAggregate(strict);
}

// Any column reference of the item, however deep in its conditions and routine arguments
// (sub-queries are their own), that resolved to a table column.
bool TkrSqlSelection::ReferencesColumns() {
  bool found = false;
  if (expression_)
    expression_->ForEachNode(
        [](void* userData, TkrSqlNode* node, void*) {
          auto* ref = dynamic_cast<TkrSqlFieldRef*>(node);
          // The flag is only ever set, never cleared, because the walk goes on over the remaining
          // nodes after a hit.
          if (ref && ref->ReferencesColumns()) *static_cast<bool*>(userData) = true;
        },
        &found, nullptr, false);
  return found;
}

bool TkrSqlSelection::ReferencesTable(const std::string& name) {
  return expression_ && expression_->ReferencesTable(name);
}

bool TkrSqlSelection::ReferencesColumn(const std::string& table, const std::string& field) {
  return expression_ && expression_->ReferencesColumn(table, field);
}

bool TkrSqlSelection::UsesVariables(TkrSqlContext& context) {
  return expression_ && expression_->UsesVariables(context);
}

bool TkrSqlSelection::Simplify() {
  return expression_ && expression_->Simplify();
}

// ---- List ----------------------------------------------------------------------------------

TkrSqlSelectionList::TkrSqlSelectionList(TkrSqlNode* parent) : TkrSqlNodeList(parent) {
  // The list frees its items itself (FreeItems), each distinct object once.
  SetOwnsItems(false);
}

TkrSqlSelectionList::~TkrSqlSelectionList() {
  FreeItems();
}

// Collects each distinct object before the slots are emptied, because an item entered through
// AddAgain sits in more than one slot and would otherwise be freed twice.
void TkrSqlSelectionList::FreeItems() {
  std::vector<TkrSqlNode*> distinct;
  for (int i = 0; i < Count(); ++i)
    if (std::find(distinct.begin(), distinct.end(), GetItem(i)) == distinct.end())
      distinct.push_back(GetItem(i));
  Clear();
  for (TkrSqlNode* item : distinct) {
    // Taking ownership for the length of this block is what destroys the item.
    TkrSqlNodePtr owned(item);
  }
}

void TkrSqlSelectionList::AddAgain(TkrSqlSelection* item) {
  // Only an item already present may be entered again; the new slot shares the object and makes no
  // copy.
  if (IndexOf(item) < 0) rtl::AssertFailed("krsqlSelection", "an item not in the list", __LINE__);
  Add(TkrSqlNodePtr(item));
}

// Removes one slot and hands the item to the caller only when no other slot holds it. From A, B,
// A, deleting slot 0 leaves B, A and returns null, since A is still in use; deleting slot 0 of
// that list then returns B.
rtl::Owned<TkrSqlSelection> TkrSqlSelectionList::Delete(int i) {
  if (i < 0 || i >= Count())
    throw rtl::EListError(rtl::Format("List index out of bounds (%d)", {i}));
  auto* item = static_cast<TkrSqlSelection*>(GetItem(i));
  // Rebuilt without slot I: the list holds its items released.
  std::vector<TkrSqlNodePtr> rest;
  for (int j = 0; j < Count(); ++j)
    if (j != i) rest.emplace_back(GetItem(j));
  // Emptying the list destroys nothing, as it does not own its items, so the pointers gathered in
  // Rest stay valid to be added back.
  Clear();
  for (TkrSqlNodePtr& p : rest) Add(std::move(p));
  if (IndexOf(item) >= 0) return nullptr;
  return rtl::Owned<TkrSqlSelection>(item);
}

// The present items are freed before the base class copies, since the base does not own them. The
// source must therefore be a different list.
void TkrSqlSelectionList::Assign(const TkrSqlNode& source) {
  AssignSource<TkrSqlNodeList>(source);
  FreeItems();
  TkrSqlNodeList::Assign(source);
}

void TkrSqlSelectionList::LoadFromPSM(TkrSqlPSMReader& reader) {
  FreeItems();
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) Add(krSqlReadNodeAs<TkrSqlSelection>(reader, this, false));
}

TkrSqlNodePtr TkrSqlSelectionList::DoClone(TkrSqlNode* newParent) const {
  TkrSqlNodePtr copy(rtl::Create<TkrSqlSelectionList>(newParent));
  copy->Assign(*this);
  return copy;
}

// Stops at the first item that reports a change and leaves the later ones untouched, so a caller
// wanting the whole list simplified has to repeat the call until it returns false.
bool TkrSqlSelectionList::Simplify() {
  for (int i = 0; i < Count(); ++i)
    if (GetSelection(i)->Simplify()) return true;
  return false;
}

bool TkrSqlSelectionList::ReferencesTable(const std::string& name) {
  for (int i = 0; i < Count(); ++i)
    if (GetSelection(i)->ReferencesTable(name)) return true;
  return false;
}

bool TkrSqlSelectionList::ReferencesColumn(const std::string& table, const std::string& field) {
  for (int i = 0; i < Count(); ++i)
    if (GetSelection(i)->ReferencesColumn(table, field)) return true;
  return false;
}

bool TkrSqlSelectionList::UsesVariables(TkrSqlContext& context) {
  for (int i = 0; i < Count(); ++i)
    if (GetSelection(i)->UsesVariables(context)) return true;
  return false;
}

// Compares the items' text, not their resolved references: for "t" each item must begin with "T."
// in any letter case. An empty name gives false, while an empty list gives true.
bool TkrSqlSelectionList::AllQualifiedBy(const std::string& name) const {
  if (name.empty()) return false;
  const std::string prefix = rtl::UpperCase(name) + ".";
  for (int i = 0; i < Count(); ++i)
    if (!TextBeginsWith(*GetItem(i), prefix)) return false;
  return true;
}

// Puts the table name on references that have none, leaving sub-queries alone. With "T", the item
// A + B becomes T.A + T.B, and a lone "*" takes the table too. An item whose text already begins
// with "T." is passed over.
void TkrSqlSelectionList::QualifyColumns(const std::string& name) {
  if (name.empty() || name == ".") return;
  const std::string prefix = rtl::UpperCase(name) + ".";
  struct TQualify {
    static void Visit(void* userData, TkrSqlNode* node, void*) {
      auto* ref = dynamic_cast<TkrSqlFieldRef*>(node);
      // A routine call names no column: only its arguments are qualified.
      if (ref && ref->TableName().empty() && !ref->HasArgumentList())
        ref->SetTableName(*static_cast<const std::string*>(userData));
    }
  };
  std::string table = name;
  for (int i = 0; i < Count(); ++i)
    if (!TextBeginsWith(*GetItem(i), prefix))
      GetItem(i)->ForEachNode(&TQualify::Visit, &table, nullptr, false);
}

}  // namespace kr
