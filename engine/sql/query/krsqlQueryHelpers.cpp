#include "engine/sql/query/krsqlQueryHelpers.h"

#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/query/krsqlSelection.h"

namespace kr {

TkrSqlBlock* krSqlBlockOf(TkrSqlNode* node) {
  for (TkrSqlNode* n = node; n; n = n->Parent())
    if (auto* block = dynamic_cast<TkrSqlBlock*>(n)) return block;
  return nullptr;
}

TkrSqlSimpleExpression* krSqlResultColumnExpression(const TkrColumn* column) {
  return dynamic_cast<TkrSqlSimpleExpression*>(column->Object());
}

TkrSqlFieldRef* krSqlPlainColumnRef(TkrSqlSimpleExpression* expression) {
  expression = krSqlSelectionValue(expression);
  auto* factor = expression ? dynamic_cast<TkrSqlFacColumn*>(expression->SingleFactor()) : nullptr;
  // A negated column computes its value.
  TkrSqlFieldRef* ref = factor && !factor->Negated() ? factor->FieldRef() : nullptr;
  return ref && !ref->HasArgumentList() ? ref : nullptr;
}

TkrSqlFieldProxy* krSqlBoundField(TkrSqlContext& context, TkrSqlSimpleExpression* expression) {
  TkrSqlFieldRef* ref = krSqlPlainColumnRef(expression);
  if (!ref || ref->IsOuterReference()) return nullptr;
  TkrSqlFieldProxy* field = ref->GetField(context, false);
  return ref->Kind() == TkrSqlRefKind::Column ? field : nullptr;
}

}  // namespace kr
