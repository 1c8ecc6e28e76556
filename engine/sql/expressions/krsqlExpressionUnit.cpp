// The expression unit's start: the stream classes of the expression nodes, registered in one
// fixed order.
#include "engine/sql/expressions/krsqlAggregate.h"
#include "engine/sql/expressions/krsqlCaseForms.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/framework/krsqlPSM.h"

namespace kr {

namespace {

// The classes in the order of registration. The literal, condition, predicate and other
// special-form classes take their places in this list as they are built.
TkrSqlNodeClass const* StreamClasses(size_t& count) {
  static const TkrSqlNodeClass kClasses[] = {
      TkrSqlAggregate::StaticClassInfo(),
      TkrSqlFacAgg::StaticClassInfo(),
      TkrSqlFacColumn::StaticClassInfo(),
      TkrSqlFacCond::StaticClassInfo(),
      TkrSqlFacFunc::StaticClassInfo(),
      TkrSqlFacLit::StaticClassInfo(),
      TkrSqlFacParm::StaticClassInfo(),
      TkrSqlFacSub::StaticClassInfo(),
      TkrSqlsfCase::StaticClassInfo(),
      TkrSqlsfCoalesce::StaticClassInfo(),
      TkrSqlsfNullIf::StaticClassInfo(),
      TkrSqlSimpleExpression::StaticClassInfo(),
      TkrSqlSimpleExpressionList::StaticClassInfo(),
      TkrSqlSimpleFunc::StaticClassInfo(),
      TkrSqlSimpleWhenClause::StaticClassInfo(),
      TkrSqlSimpleWhenClauseList::StaticClassInfo(),
      TkrSqlTerm::StaticClassInfo(),
      TkrSqlWhenClause::StaticClassInfo(),
      TkrSqlWhenClauseList::StaticClassInfo(),
      // The reference node of columns, variables and routine calls.
      TkrSqlFieldRef::StaticClassInfo(),
  };
  count = std::size(kClasses);
  return kClasses;
}

}  // namespace

void krsqlExprNodes_Initialize() {
  size_t count = 0;
  TkrSqlNodeClass const* classes = StreamClasses(count);
  for (size_t i = 0; i < count; ++i) krSqlRegisterPSMClass(classes[i]);
}

void krsqlExprNodes_Finalize() {
  size_t count = 0;
  TkrSqlNodeClass const* classes = StreamClasses(count);
  for (size_t i = count; i > 0; --i) krSqlUnregisterPSMClass(classes[i - 1]);
}

}  // namespace kr
