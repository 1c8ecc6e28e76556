#include "engine/sql/query/krsqlJoin.h"

#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "platform/rtl/System.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlJoin";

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

TkrSqlJoinTableExp::~TkrSqlJoinTableExp() = default;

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

void TkrSqlJoinTableExp::Clear() {
  left_.reset();
  right_.reset();
  onCondition_.reset();
  usingList_.reset();
}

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
  if (kind < jkCross || kind > jkFullOuter)
    reader.RaiseDamaged("a join of kind " + std::to_string(kind));
  kind_ = static_cast<TkrSqlJoinKind>(kind);
  natural_ = reader.ReadBoolean();
  left_ = krSqlReadNodeAs<TkrSqlTableRef>(reader, this, false);
  right_ = krSqlReadNodeAs<TkrSqlTableRef>(reader, this, false);
  if (reader.ReadBoolean()) onCondition_ = krSqlReadNodeAs<TkrSqlCondExp>(reader, this, false);
  if (reader.ReadBoolean()) usingList_ = reader.ReadNode(this);
}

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

bool TkrSqlJoinTableExp::Simplify() {
  return (left_ && left_->Simplify()) || (right_ && right_->Simplify());
}

void TkrSqlJoinTableExp::Unprepare() {
  if (left_) left_->Unprepare();
  if (right_) right_->Unprepare();
  if (onCondition_) onCondition_->Unbind();
}

}  // namespace kr
