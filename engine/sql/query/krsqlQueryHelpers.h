// Small lookups that the ways of computing a query's result share: the script a node runs
// in, and what a result column's expression is made of.
#pragma once

namespace kr {

class TkrColumn;
class TkrSqlBlock;
class TkrSqlContext;
class TkrSqlFieldProxy;
class TkrSqlFieldRef;
class TkrSqlNode;
class TkrSqlSimpleExpression;

// The script a node runs in, or null.
TkrSqlBlock* krSqlBlockOf(TkrSqlNode* node);
// The result column's expression, as the column list keeps it.
TkrSqlSimpleExpression* krSqlResultColumnExpression(const TkrColumn* column);
// The column reference a result column's expression is made of, or null (also for a negated
// column).
TkrSqlFieldRef* krSqlPlainColumnRef(TkrSqlSimpleExpression* expression);
// The table field a result column copies: a column reference resolved to a field of one of
// the query's own tables.
TkrSqlFieldProxy* krSqlBoundField(TkrSqlContext& context, TkrSqlSimpleExpression* expression);

}  // namespace kr
