// Small lookups that the ways of computing a query's result share: the script a node runs
// in, and what a result column's expression is made of.
#pragma once

#include <functional>
#include <string>

namespace kr {

class TkrColumn;
class TkrSqlBlock;
class TkrSqlContext;
class TkrSqlDatabaseProxy;
class TkrSqlFieldProxy;
class TkrSqlFieldRef;
class TkrSqlNode;
class TkrSqlSimpleExpression;
class TkrSqlTableProxy;

// The script a node runs in, or null.
TkrSqlBlock* krSqlBlockOf(TkrSqlNode* node);
// A line of the trace of the script the node runs in (a verbose one: only in verbose traces).
void krSqlLogLine(TkrSqlNode* node, const std::string& text, bool verbose);
// The result column's expression, as the column list keeps it.
TkrSqlSimpleExpression* krSqlResultColumnExpression(const TkrColumn* column);
// The column reference a result column's expression is made of, or null (also for a negated
// column).
TkrSqlFieldRef* krSqlPlainColumnRef(TkrSqlSimpleExpression* expression);
// The table field a result column copies: a column reference resolved to a field of one of
// the query's own tables.
TkrSqlFieldProxy* krSqlBoundField(TkrSqlContext& context, TkrSqlSimpleExpression* expression);
// The text of a name without its surrounding double quotes.
std::string krSqlUnquoted(const std::string& name);
// Fill writes the result's rows inside a transaction and a bulk insert; a failure undoes both.
// emptyFirst: the result's rows go first, in the same transaction.
void krSqlFillResult(TkrSqlDatabaseProxy* database, TkrSqlTableProxy* result,
                     const std::function<void()>& fill, bool emptyFirst = false);

}  // namespace kr
