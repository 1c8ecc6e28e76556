/*
 * Small helpers shared by query code: they find the block that encloses a node and log through it,
 * reduce an expression to the plain column or bound field behind it, strip quotes from a name, and
 * fill a result table inside a transaction. The column helpers build on each other and answer null
 * for anything more complex than a single column.
 */
#include "engine/sql/query/krsqlQueryHelpers.h"

#include <span>

#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/query/krsqlSelection.h"
#include "platform/rtl/ObjectAs.h"

namespace kr {

TkrSqlBlock* krSqlBlockOf(TkrSqlNode* node) {
  // The search starts with the node itself, so a block is its own result; a null node gives null.
  for (TkrSqlNode* n = node; n; n = n->Parent())
    if (auto* block = dynamic_cast<TkrSqlBlock*>(n)) return block;
  return nullptr;
}

void krSqlLogLine(TkrSqlNode* node, const std::string& text, bool verbose) {
  TkrSqlBlock* block = krSqlBlockOf(node);
  // Without an enclosing block the text is dropped silently.
  if (!block) return;
  if (verbose)
    block->LogVerbose(text);
  else
    block->LogLine(text);
}

TkrSqlSimpleExpression* krSqlResultColumnExpression(const TkrColumn* column) {
  return rtl::ObjectAs<TkrSqlSimpleExpression>(column->Object());
}

TkrSqlFieldRef* krSqlPlainColumnRef(TkrSqlSimpleExpression* expression) {
  expression = krSqlSelectionValue(expression);
  auto* factor = expression ? dynamic_cast<TkrSqlFacColumn*>(expression->SingleFactor()) : nullptr;
  // A negated column computes its value.
  TkrSqlFieldRef* ref = factor && !factor->Negated() ? factor->FieldRef() : nullptr;
  // A reference with an argument list is not a plain column and gives null.
  return ref && !ref->HasArgumentList() ? ref : nullptr;
}

TkrSqlFieldProxy* krSqlBoundField(TkrSqlContext& context, TkrSqlSimpleExpression* expression) {
  TkrSqlFieldRef* ref = krSqlPlainColumnRef(expression);
  if (!ref || ref->IsOuterReference()) return nullptr;
  TkrSqlFieldProxy* field = ref->GetField(context, false);
  // The kind is tested after GetField, and the field is handed out only when the reference is of
  // the kind Column.
  return ref->Kind() == TkrSqlRefKind::Column ? field : nullptr;
}

std::string krSqlUnquoted(const std::string& name) {
  // The length test keeps a lone quote as it is, since it would count as both first and last
  // character. Only the outer pair is removed; quotes inside the name stay.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
    return name.substr(1, name.size() - 2);
  return name;
}

void krSqlFillResult(TkrSqlDatabaseProxy* database, TkrSqlTableProxy* result,
                     const std::function<void()>& fill, bool emptyFirst) {
  TkrSqlTableProxy* const proxies[] = {result};
  krSqlFillInTransaction(
      *database,
      [&] {
        // Both branches open a bulk insert that EndBulkInsert closes below; emptyFirst only
        // chooses how it begins.
        if (emptyFirst)
          result->BeginRefill();
        else
          result->BeginBulkInsert();
        try {
          fill();
        } catch (...) {
          // The insert is closed with true on failure and false on success. The exception is
          // thrown on so that krSqlFillInTransaction also learns that the fill failed.
          result->EndBulkInsert(true);
          throw;
        }
        result->EndBulkInsert(false);
      },
      proxies);
  // Reached only when the fill and its transaction ended without an exception.
  result->NoteFilledRows();
}

}  // namespace kr
