/*
 * Describes the SQL engine's units as one constant table for the start-up code: a name, a start
 * function, a stop function and the names of the units it builds on. The table is wrapped in a
 * layer called "sql" that rests on the server's layer, and SqlUnits hands that layer out. Nothing
 * is started here; the data only says what there is to start and what depends on what.
 */
#include "engine/sql/sqlUnits.h"

#include "engine/server/serverUnits.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldList.h"
#include "engine/sql/binding/krsqlFilterStatements.h"
#include "engine/sql/binding/krsqlSystemTables.h"
#include "engine/sql/engine/krsqlEngine.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/expressions/krsqlSpecialForms.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlNode.h"
#include "engine/sql/parser/krsqlTokenizer.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/routines/krsqlAssertion.h"
#include "engine/sql/routines/krsqlBuiltinFuncs.h"
#include "engine/sql/routines/krsqlProcedural.h"
#include "engine/sql/routines/krsqlResolvers.h"
#include "engine/sql/routines/krsqlStoredFunctions.h"
#include "engine/sql/routines/krsqlStoredProcedures.h"
#include "engine/sql/routines/krsqlTriggers.h"
#include "engine/sql/statements/krsqlDML.h"
#include "engine/sql/statements/krsqlDataDefinition.h"
#include "engine/sql/statements/krsqlTransactions.h"
#include "engine/sql/statements/krsqlViews.h"

namespace kr {

namespace {

// The last string holds the needed units, separated by spaces; the tokenizer has none. Each name
// must match the first field of another entry, and each needed unit stands earlier in the table,
// an order to keep when adding one. For example, krsqlTriggers names krsqlProcedural and
// krsqlDataDefinition, and through them reaches krsqlConditions, krsqlBlock, krsqlQuery and
// krsqlDatabaseProxy. Where a list is split over several literals, the space at the end of a piece
// is needed, or two names would join into one.
constexpr rtl::TUnitEntry kUnits[] = {
    {"krsqlTokenizer", krsqlTokenizer_Initialize, krsqlTokenizer_Finalize},
    {"krsqlNode", krsqlNode_Initialize, krsqlNode_Finalize, "krsqlTokenizer"},
    {"krsqlBlock", krsqlBlock_Initialize, krsqlBlock_Finalize, "krsqlNode"},
    {"krsqlLiterals", krsqlLiterals_Initialize, krsqlLiterals_Finalize, "krsqlNode"},
    {"krsqlExprNodes", krsqlExprNodes_Initialize, krsqlExprNodes_Finalize, "krsqlLiterals"},
    {"krsqlSpecialForms", krsqlSpecialForms_Initialize, krsqlSpecialForms_Finalize,
     "krsqlExprNodes"},
    {"krsqlConditions", krsqlConditions_Initialize, krsqlConditions_Finalize, "krsqlExprNodes"},
    {"krsqlResolvers", krsqlResolvers_Initialize, krsqlResolvers_Finalize, "krsqlSpecialForms"},
    {"krsqlBuiltinFuncs", krsqlBuiltinFuncs_Initialize, krsqlBuiltinFuncs_Finalize,
     "krsqlResolvers"},
    {"krsqlBinding", krsqlBinding_Initialize, krsqlBinding_Finalize, "krsqlBuiltinFuncs"},
    {"krsqlDatabaseProxy", krsqlDatabaseProxy_Initialize, krsqlDatabaseProxy_Finalize,
     "krsqlBinding"},
    {"krsqlQuery", krsqlQuery_Initialize, krsqlQuery_Finalize, "krsqlConditions"},
    {"krsqlSystemTables", krsqlSystemTables_Initialize, krsqlSystemTables_Finalize,
     "krsqlDatabaseProxy krsqlQuery"},
    {"krsqlProcedural", krsqlProcedural_Initialize, krsqlProcedural_Finalize,
     "krsqlConditions krsqlBlock"},
    {"krsqlTransactions", krsqlTransactions_Initialize, krsqlTransactions_Finalize, "krsqlNode"},
    {"krsqlDML", krsqlDML_Initialize, krsqlDML_Finalize, "krsqlQuery krsqlDatabaseProxy"},
    {"krsqlDataDefinition", krsqlDataDefinition_Initialize, krsqlDataDefinition_Finalize,
     "krsqlQuery krsqlDatabaseProxy"},
    {"krsqlViews", krsqlViews_Initialize, krsqlViews_Finalize, "krsqlDataDefinition"},
    {"krsqlStoredProcedures", krsqlStoredProcedures_Initialize, krsqlStoredProcedures_Finalize,
     "krsqlProcedural krsqlDML krsqlDatabaseProxy"},
    {"krsqlStoredFunctions", krsqlStoredFunctions_Initialize, krsqlStoredFunctions_Finalize,
     "krsqlStoredProcedures"},
    {"krsqlTriggers", krsqlTriggers_Initialize, krsqlTriggers_Finalize,
     "krsqlProcedural krsqlDataDefinition"},
    {"krsqlAssertion", krsqlAssertion_Initialize, krsqlAssertion_Finalize,
     "krsqlProcedural krsqlDatabaseProxy"},
    {"krsqlFilterStatements", krsqlFilterStatements_Initialize, krsqlFilterStatements_Finalize,
     "krsqlDatabaseProxy krsqlQuery krsqlBlock"},
    {"krsqlEngine", krsqlEngine_Initialize, krsqlEngine_Finalize,
     "krsqlFilterStatements krsqlTransactions krsqlDML krsqlDataDefinition krsqlViews "
     "krsqlSystemTables krsqlProcedural krsqlStoredProcedures krsqlStoredFunctions "
     "krsqlTriggers krsqlAssertion"},
};

// The SQL engine stands on the embedded server.
constexpr rtl::TUnitLayerFn kBelow[] = {ServerUnits};

// Refers to the two arrays above instead of repeating their contents, so a new unit needs an entry
// in kUnits and no change here.
constexpr rtl::TUnitLayer kLayer{"sql", kUnits, kBelow};

}  // namespace

// The layer is a constant with static lifetime, so the reference stays valid for the whole run and
// callers need not copy it.
const rtl::TUnitLayer& SqlUnits() {
  return kLayer;
}

}  // namespace kr
