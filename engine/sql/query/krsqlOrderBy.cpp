/*
 * Implements the nodes of an ORDER BY list and the lookup of result column names. An item holds
 * either a column node or a column number, together with its ordering options. Assign, DoEquals,
 * DoGetSqlText, SaveToPSM and LoadFromPSM each go through these options by hand, so a new option
 * has to be considered in all five. The scope is separate from the nodes: it keeps names sorted
 * for binary search, and each entry remembers the position at which its name was added.
 */
#include "engine/sql/query/krsqlOrderBy.h"

#include <algorithm>

#include "engine/foundation/krllUtils.h"
#include "engine/sql/expressions/krsqlCompareFlags.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlGroupBy.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

// ---- TkrSqlOrderColumn -------------------------------------------------------------------

std::string TkrSqlOrderColumn::QuotedFieldName() const {
  // A field named Order Date comes back as "Order Date" in double quotes, while a plain name that
  // is not reserved comes back unchanged.
  const std::string name = FieldName();
  if (name.find(' ') != std::string::npos || krSqlIsReservedWordA(name)) return "\"" + name + "\"";
  return name;
}

std::string TkrSqlOrderColumn::QualifiedName() const {
  // Only the field name is ever quoted here; the qualifier is put in front as it stands.
  const std::string table = TableName();
  return table.empty() ? QuotedFieldName() : table + "." + QuotedFieldName();
}

void TkrSqlOrderColumn::Assign(const TkrSqlNode& source) {
  const TkrSqlOrderColumn& column = AssignSource<TkrSqlOrderColumn>(source);
  SetTableName(column.TableName());
  SetFieldName(column.FieldName());
}

bool TkrSqlOrderColumn::DoEquals(const TkrSqlNode& other) const {
  // A node of another class gives a null pointer here and so compares as unequal.
  const auto* column = dynamic_cast<const TkrSqlOrderColumn*>(&other);
  return column && rtl::AnsiCompareText(TableName(), column->TableName()) == 0 &&
         rtl::AnsiCompareText(FieldName(), column->FieldName()) == 0;
}

std::u16string TkrSqlOrderColumn::DoGetSqlText() const {
  const std::string table = TableName();
  // The text starts with a blank, just as an item's column number does in its own text. Unlike in
  // QualifiedName, the qualifier goes through krSqlQuotedName too.
  std::string text = " ";
  if (!table.empty()) text += krSqlQuotedName(table) + ".";
  return rtl::AnsiToWide(text + krSqlQuotedName(FieldName()));
}

void TkrSqlOrderColumn::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                      bool) {
  // The column has no child nodes to pass on, so whether subqueries are included makes no
  // difference.
  callback(userData, this, data);
}

// ---- TkrSqlOrderItem ---------------------------------------------------------------------

TkrSqlOrderItem::~TkrSqlOrderItem() = default;

TkrSqlOrderColumn* TkrSqlOrderItem::Column() const {
  // The static cast relies on SetColumn and LoadFromPSM checking the class before a node is
  // stored, and on Assign cloning a node that was already checked.
  return static_cast<TkrSqlOrderColumn*>(column_.get());
}

void TkrSqlOrderItem::SetColumn(TkrSqlNodePtr column) {
  // Called for the type check alone, and before the move, because the argument is empty
  // afterwards.
  krSqlNodeAs<TkrSqlOrderColumn>(column.get());
  column_ = std::move(column);
}

TkrSqlCompareFlags* TkrSqlOrderItem::CompareFlags() const {
  return static_cast<TkrSqlCompareFlags*>(compareFlags_.get());
}

void TkrSqlOrderItem::SetCompareFlags(TkrSqlNodePtr flags) {
  krSqlNodeAs<TkrSqlCompareFlags>(flags.get());
  compareFlags_ = std::move(flags);
}

int32_t TkrSqlOrderItem::GetLocale() {
  // 0 stands for not resolved yet. A lookup that gives 0 is therefore not remembered and is
  // repeated at the next call, while any other id is kept and used from then on, even if the
  // collation name changes later.
  if (localeId_ == 0) localeId_ = krSqlCollationLocale(0, GetCollationName());
  return localeId_;
}

bool TkrSqlOrderItem::CollectColumnsOf(std::string_view tableName,
                                       std::vector<std::string>& names) const {
  // True does not mean that a name was added: for the item T1.A and the table T2 the result is
  // true and names stays as it was. False says that the item cannot be assigned to a table by its
  // qualifier.
  if (!column_) return false;
  const std::string table = Column()->TableName();
  if (table.empty()) return false;
  if (rtl::SameText(table, tableName)) names.push_back(Column()->FieldName());
  return true;
}

void TkrSqlOrderItem::Assign(const TkrSqlNode& source) {
  const TkrSqlOrderItem& item = AssignSource<TkrSqlOrderItem>(source);
  // Child nodes are cloned with this item as their parent, so the copy shares no nodes with its
  // source.
  column_ = item.column_ ? item.column_->Clone(this) : nullptr;
  columnNumber_ = item.columnNumber_;
  descending_ = item.descending_;
  ignoreCase_ = item.ignoreCase_;
  compareFlags_ = item.compareFlags_ ? item.compareFlags_->Clone(this) : nullptr;
  localeId_ = item.localeId_;
  nullOrder_ = item.nullOrder_;
  // The collation name goes with the copy: a copy made before the name was resolved would
  // otherwise sort without its collation.
  SetCollationName(item.GetCollationName());
}

bool TkrSqlOrderItem::DoEquals(const TkrSqlNode& other) const {
  const auto* item = dynamic_cast<const TkrSqlOrderItem*>(&other);
  return item && item->descending_ == descending_ && item->columnNumber_ == columnNumber_ &&
         krSqlNodesEqual(column_.get(), item->column_.get()) && item->ignoreCase_ == ignoreCase_ &&
         krSqlNodesEqual(compareFlags_.get(), item->compareFlags_.get()) &&
         item->localeId_ == localeId_ && item->nullOrder_ == nullOrder_;
}

std::u16string TkrSqlOrderItem::DoGetSqlText() const {
  // The options in the order the grammar reads them, so that the text parses back.
  std::u16string text =
      column_ ? column_->GetSqlText() : u" " + rtl::AnsiToWide(rtl::IntToStr(columnNumber_));
  // With column number 2, no collation text, IGNORE CASE, descending order and nbBottom, the
  // result is " 2 IGNORE CASE DESC NULLS LAST". The direction is written out even when it is the
  // default.
  text += krSqlCollationText(GetCollationName(), localeId_, compareFlags_.get());
  if (ignoreCase_) text += u" IGNORE CASE";
  text += descending_ ? u" DESC" : u" ASC";
  switch (nullOrder_) {
    case nbTop:
      text += u" NULLS FIRST";
      break;
    case nbBottom:
      text += u" NULLS LAST";
      break;
    case nbAsAscend:
      text += u" NULLS AS ASCEND";
      break;
    case nbFilterNull:
      text += u" NO NULLS";
      break;
    case nbFilterNonNull:
      text += u" NULLS ONLY";
      break;
  }
  return text;
}

void TkrSqlOrderItem::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                    bool includeSubqueries) {
  callback(userData, this, data);
  if (column_) column_->ForEachNode(callback, userData, data, includeSubqueries);
}

// The values carry no names, so LoadFromPSM has to read them in exactly this order and with the
// same types.
void TkrSqlOrderItem::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteOptionalNode(column_.get());
  writer.WriteBoolean(descending_);
  writer.WriteInteger(columnNumber_);
  writer.WriteBoolean(ignoreCase_);
  writer.WriteOptionalNode(compareFlags_.get());
  writer.WriteInteger(localeId_);
  writer.WriteInteger(nullOrder_);
  writer.WriteString(GetCollationName());
}

void TkrSqlOrderItem::LoadFromPSM(TkrSqlPSMReader& reader) {
  column_ = krSqlReadNodeAs<TkrSqlOrderColumn>(reader, this, true);
  descending_ = reader.ReadBoolean();
  columnNumber_ = reader.ReadInteger();
  ignoreCase_ = reader.ReadBoolean();
  compareFlags_ = krSqlReadNodeAs<TkrSqlCompareFlags>(reader, this, true);
  localeId_ = reader.ReadInteger();
  const int32_t nullOrder = reader.ReadInteger();
  // The stored integer is checked before the cast, so that a damaged value is reported and does
  // not become a null order that no case handles.
  if (nullOrder < nbTop || nullOrder > nbFilterNonNull)
    reader.RaiseDamaged(rtl::Format("null order %d", {nullOrder}));
  nullOrder_ = static_cast<TkrNullBehaviour>(nullOrder);
  SetCollationName(reader.ReadString());
}

// ---- TkrSqlOrderList ---------------------------------------------------------------------

bool TkrSqlOrderList::CollectColumnsOf(std::string_view tableName,
                                       std::vector<std::string>& names) const {
  // On false, names may already hold columns of earlier items, so a caller should use it only
  // after true. An empty list gives true and adds nothing.
  for (int i = 0; i < Count(); ++i)
    if (!GetOrderItem(i)->CollectColumnsOf(tableName, names)) return false;
  return true;
}

TkrSqlNodePtr TkrSqlOrderList::DoClone(TkrSqlNode* newParent) const {
  TkrSqlNodePtr copy(rtl::Create<TkrSqlOrderList>(newParent));
  copy->Assign(*this);
  return copy;
}

// ---- TkrSqlOrderByScope ------------------------------------------------------------------

namespace {

// Add and IndexOfColumn both search with this comparison. It must agree with the equality test
// after each search, or names already present would be missed.
bool NameBefore(const std::string& a, std::string_view b) {
  return rtl::AnsiCompareText(a, b) < 0;
}

}  // namespace

void TkrSqlOrderByScope::Add(std::string_view name) {
  // A direct Add makes the remembered list of AssignNames outdated. AssignNames itself calls Add
  // and sets the flag again only at its end.
  assigned_ = false;
  // The position is counted before the search for a duplicate. Adding A, B, a, C gives A = 0, B =
  // 1 and C = 3, and looking up a gives 0.
  const int position = added_++;
  auto at =
      std::lower_bound(names_.begin(), names_.end(), name,
                       [](const TEntry& e, std::string_view n) { return NameBefore(e.name, n); });
  if (at != names_.end() && rtl::AnsiCompareText(at->name, name) == 0) return;
  names_.insert(at, TEntry{std::string(name), position});
}

void TkrSqlOrderByScope::Clear() {
  // The names remembered from the last AssignNames may stay behind, since they are not looked at
  // while this flag is off.
  assigned_ = false;
  names_.clear();
  added_ = 0;
}

int TkrSqlOrderByScope::IndexOfColumn(std::string_view name, bool raiseIfMissing) const {
  auto at =
      std::lower_bound(names_.begin(), names_.end(), name,
                       [](const TEntry& e, std::string_view n) { return NameBefore(e.name, n); });
  // The search yields the first name that is not less than the one wanted, which may be a
  // different name or the end, so equality still has to be tested.
  if (at != names_.end() && rtl::AnsiCompareText(at->name, name) == 0) return at->position;
  if (raiseIfMissing)
    throw rtl::Exception(rtl::Format("Unknown column in ORDER BY clause:%s", {std::string(name)}));
  return -1;
}

}  // namespace kr
