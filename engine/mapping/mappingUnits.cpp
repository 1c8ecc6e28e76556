/*
 * Describes the mapping layer's start-up as constant data: a table of units with their start and
 * finish functions, and the layer it is built on. Nothing is run here; whoever receives the layer
 * from MappingUnits calls the functions.
 */
#include "engine/mapping/mappingUnits.h"

#include "engine/mapping/krsdFieldMapper.h"
#include "engine/mapping/krsdFieldMapperBase.h"
#include "engine/mapping/krsdFieldMapperDescriptor.h"
#include "engine/mapping/krsdFieldMapperEngineBase.h"
#include "engine/mapping/krsdRecordMapperDescriptor.h"
#include "engine/mapping/krsdRecordMapperEngineBase.h"
#include "engine/mapping/krsdTableMapperDescriptor.h"
#include "engine/mapping/krsrFieldMapper.h"
#include "engine/mapping/krsrFieldMapperEngine.h"
#include "engine/mapping/krsrFieldMapperEngineAutoInc.h"
#include "engine/mapping/krsrRecordMapperEngine.h"
#include "engine/storage/storageUnits.h"

namespace kr {

namespace {

// Each entry holds a unit's name, its two functions and the names of the units it depends on,
// separated by spaces. For example, krsrFieldMapperEngineAutoInc depends on krsrFieldMapperEngine,
// which in turn names three units. Some names, such as krsdDataDictionary, are not entries of this
// table. The names are plain strings that the compiler does not check, so renaming a unit means
// changing each entry that mentions it.
constexpr rtl::TUnitEntry kUnits[] = {
    {"krsdFieldMapperDescriptor", krsdFieldMapperDescriptor_Initialize,
     krsdFieldMapperDescriptor_Finalize, "krsdDataDictionary"},
    {"krsdFieldMapperBase", krsdFieldMapperBase_Initialize, krsdFieldMapperBase_Finalize,
     "krsdFieldMapperDescriptor"},
    {"krsdFieldMapper", krsdFieldMapper_Initialize, krsdFieldMapper_Finalize,
     "krsdFieldMapperBase"},
    {"krsrFieldMapper", krsrFieldMapper_Initialize, krsrFieldMapper_Finalize,
     "krsdFieldMapperBase"},
    {"krsdRecordMapperDescriptor", krsdRecordMapperDescriptor_Initialize,
     krsdRecordMapperDescriptor_Finalize, "krsdMapperDescriptorBase krsdFieldMapperDescriptor"},
    {"krsdTableMapperDescriptor", krsdTableMapperDescriptor_Initialize,
     krsdTableMapperDescriptor_Finalize, "krsdRecordMapperDescriptor"},
    {"krsdFieldMapperEngineBase", krsdFieldMapperEngineBase_Initialize,
     krsdFieldMapperEngineBase_Finalize, "krsdFieldMapperDescriptor"},
    {"krsrFieldMapperEngine", krsrFieldMapperEngine_Initialize, krsrFieldMapperEngine_Finalize,
     "krsdDefaultValueEngine krsdFieldMapperBase krsdFieldMapperEngineBase"},
    {"krsrFieldMapperEngineAutoInc", krsrFieldMapperEngineAutoInc_Initialize,
     krsrFieldMapperEngineAutoInc_Finalize, "krsrFieldMapperEngine"},
    {"krsdRecordMapperEngineBase", krsdRecordMapperEngineBase_Initialize,
     krsdRecordMapperEngineBase_Finalize, "krsdMapperDescriptorBase"},
    {"krsrRecordMapperEngine", krsrRecordMapperEngine_Initialize, krsrRecordMapperEngine_Finalize,
     "krsdRecordMapperDescriptor krsdFieldMapperEngineBase krsdRecordMapperEngineBase"},
};

// The layer below is given as a function, not as an object, so this table stays a constant
// expression.
constexpr rtl::TUnitLayerFn kBelow[] = {StorageUnits};

constexpr rtl::TUnitLayer kLayer{"mapping", kUnits, kBelow};

}  // namespace

// The same constant object is returned on every call and lives for the whole run, so callers may
// keep the reference.
const rtl::TUnitLayer& MappingUnits() {
  return kLayer;
}

}  // namespace kr
