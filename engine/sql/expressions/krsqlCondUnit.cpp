// The condition unit's start: the stream classes of the condition and predicate nodes,
// registered in one fixed order.
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlContains.h"
#include "engine/sql/expressions/krsqlLike.h"
#include "engine/sql/expressions/krsqlPredicates.h"
#include "engine/sql/framework/krsqlPSM.h"

namespace kr {

namespace {

TkrSqlNodeClass const* StreamClasses(size_t& count) {
  // The table is a function-local static, so StaticClassInfo runs on the first call and not during
  // program start, and both callers walk the same fourteen entries.
  static const TkrSqlNodeClass kClasses[] = {
      TkrSqlCondExp::StaticClassInfo(),        TkrSqlCondTerm::StaticClassInfo(),
      TkrSqlCondFactor::StaticClassInfo(),     TkrSqlCPSimple::StaticClassInfo(),
      TkrSqlAllOrAnyClause::StaticClassInfo(), TkrSqlCPBetween::StaticClassInfo(),
      TkrSqlCPIs::StaticClassInfo(),           TkrSqlInSimple::StaticClassInfo(),
      TkrSqlInSub::StaticClassInfo(),          TkrSqlCPIn::StaticClassInfo(),
      TkrSqlCPExists::StaticClassInfo(),       TkrSqlCPUnique::StaticClassInfo(),
      TkrSqlCPMatch::StaticClassInfo(),        TkrSqlCPLike::StaticClassInfo(),
  };
  count = std::size(kClasses);
  return kClasses;
}

}  // namespace

void krsqlConditions_Initialize() {
  size_t count = 0;
  TkrSqlNodeClass const* classes = StreamClasses(count);
  for (size_t i = 0; i < count; ++i) krSqlRegisterPSMClass(classes[i]);
  // CONTAINS comes last, with its own table; krsqlConditions_Finalize takes it out first.
  krsqlContains_Initialize();
}

void krsqlConditions_Finalize() {
  krsqlContains_Finalize();
  size_t count = 0;
  TkrSqlNodeClass const* classes = StreamClasses(count);
  // Runs backwards to undo the registrations in reverse order. The index is i - 1 because an
  // unsigned counter cannot drop below zero: with 14 entries it visits 13 down to 0.
  for (size_t i = count; i > 0; --i) krSqlUnregisterPSMClass(classes[i - 1]);
}

}  // namespace kr
