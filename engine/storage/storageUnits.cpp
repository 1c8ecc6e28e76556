/*
 * Describes the storage layer as constant data for the start-up code in platform/rtl: a table of
 * units with their start and stop functions, joined to the layer below. Nothing runs here. A
 * caller passes StorageUnits() to rtl::InitializeUnits, as the bit-array fuzzer does before it
 * creates a dictionary and its engines, and that call works from the table. The tables are
 * constant-initialized, so the layer can be asked for even while other static objects are still
 * being constructed.
 */
#include "engine/storage/storageUnits.h"

#include "engine/dictionary/dictionaryUnits.h"
#include "engine/storage/krseAutoIncEngineSimple.h"
#include "engine/storage/krseBlobEngineSegmented.h"
#include "engine/storage/krseBlobEngineSimple.h"
#include "engine/storage/krseBlockHeapEngineNonfragmenting.h"
#include "engine/storage/krseEncryptionEngineBlowfishRC4.h"
#include "engine/storage/krseFulltextEngineTable.h"
#include "engine/storage/krseHeaderAccess.h"
#include "engine/storage/krseHeapEngineCached.h"
#include "engine/storage/krseIndexEngineStaticKeyBstarTree.h"
#include "engine/storage/krseIndicesEngineSimple.h"
#include "engine/storage/krseJournalEngine.h"
#include "engine/storage/krseRecordCompressionEngineSmart.h"
#include "engine/storage/krseRecordEngineStatic.h"
#include "engine/storage/krseRecordEngineVariable.h"
#include "engine/storage/krseStreamEngineSimple.h"
#include "engine/storage/krseTemporaryStorageChunked.h"
#include "engine/storage/krsrAutoIncEngineBase.h"
#include "engine/storage/krsrBlobEngineBase.h"
#include "engine/storage/krsrBlockHeapEngineBase.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrFileImplWin32.h"
#include "engine/storage/krsrFulltextEngineBase.h"
#include "engine/storage/krsrHeapEngineBase.h"
#include "engine/storage/krsrIndexEngineBase.h"
#include "engine/storage/krsrRecordCompressionEngineBase.h"
#include "engine/storage/krsrRecordEngineBase.h"
#include "engine/storage/krsrRefIntEngineBase.h"
#include "engine/storage/krsrStreamEngineBase.h"
#include "engine/storage/krsrSubEngineBase.h"
#include "engine/storage/krsrTimeoutHandling.h"

namespace kr {

namespace {

// An entry holds the unit's name, its initialization, its finalization and the names of the units
// it needs, separated by spaces in one string. The names are plain text, so a misspelled one still
// compiles. A unit of this table stands above those that name it; keep that order when adding one.
// For example, krseFulltextEngineTable names krsrBlobEngineBase, which names krsrFileImplWin32,
// which names krsrBufferManager, and these stand earlier in that reverse order. Other names, such
// as krsdDataDictionary or krllUtils, have no entry here. A null initialization, as
// krsrSubEngineBase has, marks a unit with nothing to start but still something to finalize.
constexpr rtl::TUnitEntry kUnits[] = {
    {"krsrTimeoutHandling", krsrTimeoutHandling_Initialize, krsrTimeoutHandling_Finalize,
     "krllUtils"},
    {"krseTemporaryStorageChunked", krseTemporaryStorageChunked_Initialize,
     krseTemporaryStorageChunked_Finalize, "CodePages krllExceptions"},
    {"krsrBufferManager", krsrBufferManager_Initialize, krsrBufferManager_Finalize,
     "krsdDataDictionary"},
    {"krsrFileImplWin32", krsrFileImplWin32_Initialize, krsrFileImplWin32_Finalize,
     "krsrBufferManager"},
    {"krseJournalEngine", krseJournalEngine_Initialize, krseJournalEngine_Finalize,
     "krsrBufferManager"},
    {"krsrSubEngineBase", nullptr, krsrSubEngineBase_Finalize, "krsdDataDictionary"},
    {"krsrBlockHeapEngineBase", krsrBlockHeapEngineBase_Initialize,
     krsrBlockHeapEngineBase_Finalize, "krsrSubEngineBase"},
    {"krseBlockHeapEngineNonfragmenting", krseBlockHeapEngineNonfragmenting_Initialize,
     krseBlockHeapEngineNonfragmenting_Finalize, "krsrBlockHeapEngineBase"},
    {"krsrHeapEngineBase", krsrHeapEngineBase_Initialize, krsrHeapEngineBase_Finalize,
     "krsrBufferManager krsrBlockHeapEngineBase"},
    {"krseHeapEngineCached", krseHeapEngineCached_Initialize, krseHeapEngineCached_Finalize,
     "krsrHeapEngineBase"},
    {"krsrRecordCompressionEngineBase", krsrRecordCompressionEngineBase_Initialize,
     krsrRecordCompressionEngineBase_Finalize, "krsrSubEngineBase"},
    {"krseRecordCompressionEngineSmart", krseRecordCompressionEngineSmart_Initialize,
     krseRecordCompressionEngineSmart_Finalize, "krsrRecordCompressionEngineBase"},
    {"krsrBlobEngineBase", krsrBlobEngineBase_Initialize, krsrBlobEngineBase_Finalize,
     "krsrFileImplWin32 krsrSubEngineBase"},
    {"krseBlobEngineSimple", krseBlobEngineSimple_Initialize, krseBlobEngineSimple_Finalize,
     "krsrBlobEngineBase"},
    {"krseBlobEngineSegmented", krseBlobEngineSegmented_Initialize,
     krseBlobEngineSegmented_Finalize, "krsrBlobEngineBase krsrHeapEngineBase"},
    {"krsrRefIntEngineBase", nullptr, krsrRefIntEngineBase_Finalize, "krsdRefIntegrityDescriptor"},
    {"krsrFulltextEngineBase", nullptr, krsrFulltextEngineBase_Finalize,
     "krsdDataDictionaryFulltext"},
    {"krsrStreamEngineBase", krsrStreamEngineBase_Initialize, krsrStreamEngineBase_Finalize,
     "krsrBufferManager krsrSubEngineBase"},
    {"krseStreamEngineSimple", krseStreamEngineSimple_Initialize, krseStreamEngineSimple_Finalize,
     "krsrStreamEngineBase"},
    {"krsrRecordEngineBase", krsrRecordEngineBase_Initialize, krsrRecordEngineBase_Finalize,
     "krsrBufferManager krsrSubEngineBase"},
    {"krseRecordEngineStatic", krseRecordEngineStatic_Initialize, krseRecordEngineStatic_Finalize,
     "krsrTimeoutHandling krsrRecordEngineBase"},
    {"krseRecordEngineVariable", krseRecordEngineVariable_Initialize,
     krseRecordEngineVariable_Finalize,
     "krsrTimeoutHandling krsrRecordEngineBase krsrHeapEngineBase krsrRecordCompressionEngineBase"},
    {"krseEncryptionEngineBlowfishRC4", krseEncryptionEngineBlowfishRC4_Initialize,
     krseEncryptionEngineBlowfishRC4_Finalize, "krllBlowfishRC4 krsdDataDictionary"},
    {"krseHeaderAccess", krseHeaderAccess_Initialize, krseHeaderAccess_Finalize,
     "krsrBufferManager"},
    {"krsrAutoIncEngineBase", krsrAutoIncEngineBase_Initialize, krsrAutoIncEngineBase_Finalize,
     "krsrBufferManager krsrSubEngineBase"},
    {"krseAutoIncEngineSimple", krseAutoIncEngineSimple_Initialize,
     krseAutoIncEngineSimple_Finalize, "krseHeaderAccess krsrAutoIncEngineBase"},
    {"krsrIndexEngineBase", krsrIndexEngineBase_Initialize, krsrIndexEngineBase_Finalize,
     "krsrBufferManager krsrSubEngineBase krsdBookmarkHandling"},
    {"krseIndexEngineStaticKeyBstarTree", krseIndexEngineStaticKeyBstarTree_Initialize,
     krseIndexEngineStaticKeyBstarTree_Finalize, "krsrTimeoutHandling krsrIndexEngineBase"},
    {"krseIndicesEngineSimple", krseIndicesEngineSimple_Initialize,
     krseIndicesEngineSimple_Finalize, "krseHeaderAccess krsrIndexEngineBase"},
    {"krseFulltextEngineTable", krseFulltextEngineTable_Initialize,
     krseFulltextEngineTable_Finalize,
     "krsrFulltextEngineBase krsrIndexEngineBase krsrBlobEngineBase"},
};

// Holds the address of DictionaryUnits, not its result: a function's address is a constant
// expression, so this array can be constexpr without calling into the other layer. A further layer
// that storage comes to rest on would be added here.
constexpr rtl::TUnitLayerFn kBelow[] = {DictionaryUnits};

// Ties the layer's name to both tables. It has to come after them, and since they have static
// storage duration, whatever it keeps of their addresses stays valid until the program ends.
constexpr rtl::TUnitLayer kLayer{"storage", kUnits, kBelow};

}  // namespace

// Answers the same object on every call, by reference, so callers neither own nor free it. Its
// signature is that of the entries in kBelow, which lets a higher layer list this function in the
// same way.
const rtl::TUnitLayer& StorageUnits() {
  return kLayer;
}

}  // namespace kr
