/*
 * Lists the start-up and shut-down routines of the dictionary layer's units in one constant table
 * and hands it out together with the layer beneath. An entry holds a unit name, its initialise and
 * finalise functions and the names of the units it relies on. DictionaryUnits returns the finished
 * layer, which is built from constants, so asking for it runs none of these routines.
 */
#include "engine/dictionary/dictionaryUnits.h"

#include "engine/dictionary/krsdBookmarkHandling.h"
#include "engine/dictionary/krsdCompKeyFieldEngine.h"
#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdDataDictionaryFulltext.h"
#include "engine/dictionary/krsdDefaultValueEngine.h"
#include "engine/dictionary/krsdFilterEngineCallback.h"
#include "engine/dictionary/krsdFilterEngineHub.h"
#include "engine/dictionary/krsdFilterEngineSimpleExpr.h"
#include "engine/dictionary/krsdFilterEngineSql.h"
#include "engine/dictionary/krsdKeyEngineComp.h"
#include "engine/dictionary/krsdKeyEngineRef.h"
#include "engine/dictionary/krsdKeyEngineToken.h"
#include "engine/dictionary/krsdMapperDescriptorBase.h"
#include "engine/dictionary/krsdRefIntegrityDescriptor.h"
#include "engine/dictionary/krsdValidationEngine.h"
#include "engine/foundation/foundationUnits.h"

namespace kr {

namespace {

// The last column names one or more units, separated by spaces, as krsdDefaultValueEngine shows
// with two. Each name there is either krllUtils or a unit listed higher up: krsdKeyEngineToken
// names krsdDataDictionaryFulltext, which stands second. Keep that order when adding an entry, and
// spell the names exactly, since the compiler does not check text.
constexpr rtl::TUnitEntry kUnits[] = {
    {"krsdDataDictionary", krsdDataDictionary_Initialize, krsdDataDictionary_Finalize, "krllUtils"},
    {"krsdDataDictionaryFulltext", krsdDataDictionaryFulltext_Initialize,
     krsdDataDictionaryFulltext_Finalize, "krsdDataDictionary"},
    {"krsdMapperDescriptorBase", krsdMapperDescriptorBase_Initialize,
     krsdMapperDescriptorBase_Finalize, "krsdDataDictionary"},
    {"krsdFilterEngineCallback", krsdFilterEngineCallback_Initialize,
     krsdFilterEngineCallback_Finalize, "krsdDataDictionary"},
    {"krsdFilterEngineSimpleExpr", krsdFilterEngineSimpleExpr_Initialize,
     krsdFilterEngineSimpleExpr_Finalize, "krsdDataDictionary"},
    {"krsdFilterEngineSql", krsdFilterEngineSql_Initialize, krsdFilterEngineSql_Finalize,
     "krsdDataDictionary"},
    {"krsdFilterEngineHub", krsdFilterEngineHub_Initialize, krsdFilterEngineHub_Finalize,
     "krsdDataDictionary"},
    {"krsdCompKeyFieldEngine", krsdCompKeyFieldEngine_Initialize, krsdCompKeyFieldEngine_Finalize,
     "krsdDataDictionary"},
    {"krsdKeyEngineComp", krsdKeyEngineComp_Initialize, krsdKeyEngineComp_Finalize,
     "krsdCompKeyFieldEngine"},
    {"krsdKeyEngineRef", krsdKeyEngineRef_Initialize, krsdKeyEngineRef_Finalize,
     "krsdDataDictionary"},
    {"krsdKeyEngineToken", krsdKeyEngineToken_Initialize, krsdKeyEngineToken_Finalize,
     "krsdDataDictionaryFulltext"},
    {"krsdBookmarkHandling", krsdBookmarkHandling_Initialize, krsdBookmarkHandling_Finalize,
     "krsdDataDictionary"},
    {"krsdRefIntegrityDescriptor", krsdRefIntegrityDescriptor_Initialize,
     krsdRefIntegrityDescriptor_Finalize, "krsdDataDictionary"},
    {"krsdDefaultValueEngine", krsdDefaultValueEngine_Initialize, krsdDefaultValueEngine_Finalize,
     "krsdFilterEngineCallback krsdFilterEngineSimpleExpr"},
    {"krsdValidationEngine", krsdValidationEngine_Initialize, krsdValidationEngine_Finalize,
     "krsdCompKeyFieldEngine"},
};

// The layer beneath is held as a function to call, not as its table.
constexpr rtl::TUnitLayerFn kBelow[] = {FoundationUnits};

constexpr rtl::TUnitLayer kLayer{"dictionary", kUnits, kBelow};

}  // namespace

// The reference stays valid for the whole run, as the layer has static storage.
const rtl::TUnitLayer& DictionaryUnits() {
  return kLayer;
}

}  // namespace kr
