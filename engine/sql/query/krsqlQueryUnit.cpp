#include "engine/sql/query/krsqlQueryUnit.h"

#include <iterator>

#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlGroupBy.h"
#include "engine/sql/query/krsqlOrderBy.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "engine/sql/query/krsqlValueLists.h"

namespace kr {

namespace {

// In the order of their names; the query classes (joins, set operations, SELECT, selections,
// table expressions) take their places in it.
TkrSqlNodeClass const kClasses[] = {
    TkrSqlGroupColumn::StaticClassInfo(),  TkrSqlGroupColumnList::StaticClassInfo(),
    TkrSqlOrderColumn::StaticClassInfo(),  TkrSqlOrderItem::StaticClassInfo(),
    TkrSqlOrderList::StaticClassInfo(),    TkrSqlTableRef::StaticClassInfo(),
    TkrSqlTableRefList::StaticClassInfo(), TkrSqlUsingItem::StaticClassInfo(),
    TkrSqlUsingList::StaticClassInfo(),    TkrSqlValueItem::StaticClassInfo(),
    TkrSqlValueList::StaticClassInfo(),    TkrSqlValueListList::StaticClassInfo(),
};

}  // namespace

void krsqlQuery_Initialize() {
  for (TkrSqlNodeClass c : kClasses) krSqlRegisterPSMClass(c);
}

void krsqlQuery_Finalize() {
  for (auto c = std::rbegin(kClasses); c != std::rend(kClasses); ++c) krSqlUnregisterPSMClass(*c);
}

}  // namespace kr
