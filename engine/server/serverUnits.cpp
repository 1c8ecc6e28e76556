/*
 * Describes the server layer to the unit start-up code as constant tables: its units with their
 * start and stop functions, and the mapping layer beneath it. ServerUnits hands out the one shared
 * description.
 */
#include "engine/server/serverUnits.h"

#include "engine/mapping/mappingUnits.h"
#include "engine/server/krseFulltextEngineCursor.h"
#include "engine/server/krseRefIntEngine.h"
#include "engine/server/krseSortEngineMerge.h"
#include "engine/server/krsrBlobHandlers.h"
#include "engine/server/krsrServerEngine.h"

namespace kr {

namespace {

// The last string names the units an entry depends on, separated by spaces; some belong to other
// tables. A null function means that step has nothing to run.
constexpr rtl::TUnitEntry kUnits[] = {
    {"krsrServerEngine", krsrServerEngine_Initialize, krsrServerEngine_Finalize,
     "krseJournalEngine krseTemporaryStorageChunked"},
    {"krsrBlobHandlers", nullptr, krsrBlobHandlers_Finalize, "krsrServerEngine"},
    {"krseSortEngineMerge", krseSortEngineMerge_Initialize, krseSortEngineMerge_Finalize,
     "krsrServerEngine"},
    {"krseRefIntEngine", krseRefIntEngine_Initialize, krseRefIntEngine_Finalize,
     "krsrServerEngine"},
    {"krseFulltextEngineCursor", krseFulltextEngineCursor_Initialize,
     krseFulltextEngineCursor_Finalize, "krsrServerEngine krseFulltextEngineTable"},
};

constexpr rtl::TUnitLayerFn kBelow[] = {MappingUnits};

constexpr rtl::TUnitLayer kLayer{"server", kUnits, kBelow};

}  // namespace

const rtl::TUnitLayer& ServerUnits() {
  return kLayer;
}

}  // namespace kr
