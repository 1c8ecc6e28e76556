// Results read off an index's order instead of from every row: the index to walk for a set of
// fields, and MIN or MAX of a field from the first key of an index led by it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/krllFieldTypes.h"

namespace kr {

class TkrSqlAggregate;
class TkrSqlContext;
class TkrSqlFieldProxy;
class TkrSqlNode;
class TkrSqlSimpleExpression;
class TkrSqlTableProxy;

// Key field types whose keys order as the values do and whose equal keys hold equal values: a
// walk of such an index meets the rows of one distinct value one after the other, from the
// smallest value or the largest. Text keys are left out: a key that ignores case or compares
// by a locale puts different texts side by side.
bool krSqlKeyOrdersValues(TkrFieldType type);

// The aggregate a result column is made of, alone and not negated; null otherwise.
TkrSqlAggregate* krSqlSoleAggregate(TkrSqlSimpleExpression* expression);

// An index whose walk meets equal values of its leading key fields one after the other.
struct TkrSqlWalkIndex {
  std::string Name;
  int32_t FirstField = -1;  // field number of the first key field
  uint8_t FirstNulls = 0;   // where the first key field puts its Nulls
  bool FirstAscending = true;
};
// Looks, among the table's unfiltered indices that hold a key for every record, for one whose
// leading key fields are exactly Fields (in any order), each of a type whose equal keys hold
// equal values. Node's script gets the trace. False when there is none.
bool krSqlFindWalkIndex(TkrSqlNode* node, TkrSqlTableProxy* table,
                        const std::vector<TkrSqlFieldProxy*>& fields, TkrSqlWalkIndex& found);

// The index whose walk meets the value of Aggregate (MIN or MAX of Field of Table) first: one
// led by Field. False when there is none.
bool krSqlExtremeIndex(TkrSqlNode* node, TkrSqlTableProxy* table, TkrSqlFieldProxy* field,
                       TkrSqlAggregate* aggregate, TkrSqlWalkIndex& index);
// Feeds Aggregate, prepared on Field, the first value of Field that is not Null in the walk of
// Index from the end that holds the smallest (MIN) or largest (MAX) value. RowsRead grows by
// the records read.
void krSqlReadExtreme(TkrSqlNode* node, TkrSqlContext& context, TkrSqlTableProxy* table,
                      TkrSqlFieldProxy* field, TkrSqlAggregate* aggregate,
                      const TkrSqlWalkIndex& index, int32_t& rowsRead);

}  // namespace kr
