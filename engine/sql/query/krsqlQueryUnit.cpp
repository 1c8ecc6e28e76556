// The query unit's start: the stream classes of the query nodes, registered in one fixed
// order, and the query class the expression nodes look for.
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlGroupBy.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlOrderBy.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/sql/query/krsqlSetOps.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "engine/sql/query/krsqlValueLists.h"

namespace kr {

namespace {

// Hands back the table and, through Count, its length. The static array is built on the first call
// and lives until the program ends, so the pointer stays valid and start and finish see the same
// classes in the same order.
TkrSqlNodeClass const* StreamClasses(size_t& count) {
  static const TkrSqlNodeClass kClasses[] = {
      TkrSqlGroupColumn::StaticClassInfo(),
      TkrSqlGroupColumnList::StaticClassInfo(),
      TkrSqlJoinTableExp::StaticClassInfo(),
      TkrSqlNonJoinTableExp::StaticClassInfo(),
      TkrSqlNonJoinTablePrimary::StaticClassInfo(),
      TkrSqlNonJoinTableTerm::StaticClassInfo(),
      TkrSqlOrderColumn::StaticClassInfo(),
      TkrSqlOrderItem::StaticClassInfo(),
      TkrSqlOrderList::StaticClassInfo(),
      TkrSqlSELECT::StaticClassInfo(),
      TkrSqlSelection::StaticClassInfo(),
      TkrSqlSelectionList::StaticClassInfo(),
      TkrSqlTableExp::StaticClassInfo(),
      TkrSqlTableRef::StaticClassInfo(),
      TkrSqlTableRefList::StaticClassInfo(),
      TkrSqlUsingItem::StaticClassInfo(),
      TkrSqlUsingList::StaticClassInfo(),
      TkrSqlValueItem::StaticClassInfo(),
      TkrSqlValueList::StaticClassInfo(),
      TkrSqlValueListList::StaticClassInfo(),
  };
  count = std::size(kClasses);
  return kClasses;
}

}  // namespace

// Registers the classes front to back. The select class goes in last and only when the variable is
// still null, so a class another unit has put there stays.
void krsqlQuery_Initialize() {
  size_t count = 0;
  TkrSqlNodeClass const* classes = StreamClasses(count);
  for (size_t i = 0; i < count; ++i) krSqlRegisterPSMClass(classes[i]);
  if (!gkrSqlSelectClass) gkrSqlSelectClass = TkrSqlSELECT::StaticClassInfo();
}

void krsqlQuery_Finalize() {
  // Clears the variable only when it holds this unit's own class; a different one set elsewhere is
  // left alone.
  if (gkrSqlSelectClass == TkrSqlSELECT::StaticClassInfo()) gkrSqlSelectClass = nullptr;
  size_t count = 0;
  TkrSqlNodeClass const* classes = StreamClasses(count);
  // Takes the classes back in the reverse order of registration. The index runs from count down to
  // 1 because an unsigned counter could never drop below zero.
  for (size_t i = count; i > 0; --i) krSqlUnregisterPSMClass(classes[i - 1]);
}

}  // namespace kr
