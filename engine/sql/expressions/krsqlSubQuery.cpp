/*
 * Evaluates a comparison with ANY or ALL over the rows of a sub-query. Rows go to Add one at a
 * time until it returns false, which means that later rows cannot change the outcome; Result then
 * turns the collected state into true, false or Null.
 */
#include "engine/sql/expressions/krsqlSubQuery.h"

#include "engine/sql/framework/krsqlNode.h"

namespace kr {

TkrSqlSubQuery& krSqlSubQueryOf(TkrSqlNode* node) {
  auto* query = dynamic_cast<TkrSqlSubQuery*>(node);
  if (!query) TkrSqlNode::RaiseNotImplemented(" a sub-query predicate without its query");
  return *query;
}

bool TkrSqlQuantifiedComparison::Add(const rtl::Variant& value) {
  if (settled_) return false;
  // A Null row settles nothing, because a later row may still decide the outcome.
  if (value.IsNull()) {
    sawNull_ = true;
    return true;
  }
  const int order = krSqlVariantOrder(tested_, value);
  bool holds;
  switch (op_) {
    case krSqlOpEqual:
      holds = order == 0;
      break;
    case krSqlOpLessEqual:
      holds = order <= 0;
      break;
    case krSqlOpLess:
      holds = order < 0;
      break;
    case krSqlOpGreater:
      holds = order > 0;
      break;
    case krSqlOpGreaterEqual:
      holds = order >= 0;
      break;
    default:
      holds = order != 0;
      break;
  }
  // ALL is settled by the first row that fails, ANY by the first that holds.
  settled_ = all_ ? !holds : holds;
  return !settled_;
}

// A settled ANY is true and a settled ALL false. Without any rows, ALL is true and ANY false.
void TkrSqlQuantifiedComparison::Result(rtl::Variant& result) const {
  if (settled_)
    result = rtl::Variant(!all_);
  else if (sawNull_)
    result = rtl::Variant::NullValue();
  else
    result = rtl::Variant(all_);
}

}  // namespace kr
