// The query unit's start: the stream classes of the query nodes, registered in one fixed
// order, and the query class the expression nodes look for.
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/sql/query/krsqlSetOps.h"
#include "engine/sql/query/krsqlTableExp.h"

namespace kr {

namespace {

TkrSqlNodeClass const* StreamClasses(size_t& count) {
  static const TkrSqlNodeClass kClasses[] = {
      TkrSqlTableExp::StaticClassInfo(),
      TkrSqlJoinTableExp::StaticClassInfo(),
      TkrSqlNonJoinTableExp::StaticClassInfo(),
      TkrSqlNonJoinTableTerm::StaticClassInfo(),
      TkrSqlNonJoinTablePrimary::StaticClassInfo(),
      TkrSqlSELECT::StaticClassInfo(),
      TkrSqlSelection::StaticClassInfo(),
      TkrSqlSelectionList::StaticClassInfo(),
  };
  count = std::size(kClasses);
  return kClasses;
}

}  // namespace

void krsqlQuery_Initialize() {
  size_t count = 0;
  TkrSqlNodeClass const* classes = StreamClasses(count);
  for (size_t i = 0; i < count; ++i) krSqlRegisterPSMClass(classes[i]);
  if (!gkrSqlSelectClass) gkrSqlSelectClass = TkrSqlSELECT::StaticClassInfo();
}

void krsqlQuery_Finalize() {
  if (gkrSqlSelectClass == TkrSqlSELECT::StaticClassInfo()) gkrSqlSelectClass = nullptr;
  size_t count = 0;
  TkrSqlNodeClass const* classes = StreamClasses(count);
  for (size_t i = count; i > 0; --i) krSqlUnregisterPSMClass(classes[i - 1]);
}

}  // namespace kr
