#include "startup/Units.h"

#include <cstddef>

#include "app/Utility/lxAppInfo.h"
#include "app/Utility/lxAppTools.h"
#include "app/Utility/lxCMDline.h"
#include "app/Utility/lxClock.h"
#include "app/Utility/lxConsole.h"
#include "app/Utility/lxDialogs.h"
#include "app/Utility/lxGraphicsUtils.h"
#include "app/Utility/lxSpecialFolders.h"
#include "app/Utility/lxSysInfo.h"
#include "app/Utility/lxSystemInfo.h"
#include "app/Utility/lxUtils.h"
#include "app/Utility/teskLog.h"
#include "app/product/QX6_Splash.h"
#include "app/product/QX6classes.h"
#include "app/product/QX6color.h"
#include "app/product/QX6security.h"
#include "app/product/QX6svcmgr.h"
#include "app/product/QX6vars.h"
#include "app/product/QX6version.h"
#include "app/product/qxBaseFolders.h"
#include "app/product/qxLookupLists.h"
#include "app/product/qxRemnants.h"
#include "app/product/qxSvrInfo.h"
#include "app/product/qxSvrStatus.h"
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
#include "engine/foundation/krllBlowfishRC4.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllUtils.h"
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
#include "engine/storage/krseAutoIncEngineSimple.h"
#include "engine/storage/krseBlobEngineSimple.h"
#include "engine/storage/krseBlockHeapEngineNonfragmenting.h"
#include "engine/storage/krseEncryptionEngineBlowfishRC4.h"
#include "engine/storage/krseHeaderAccess.h"
#include "engine/storage/krseHeapEngineCached.h"
#include "engine/storage/krseJournalEngine.h"
#include "engine/storage/krseRecordCompressionEngineSmart.h"
#include "engine/storage/krseRecordEngineStatic.h"
#include "engine/storage/krseStreamEngineSimple.h"
#include "engine/storage/krseTemporaryStorageChunked.h"
#include "engine/storage/krsrAutoIncEngineBase.h"
#include "engine/storage/krsrBlobEngineBase.h"
#include "engine/storage/krsrBlockHeapEngineBase.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrFileImplWin32.h"
#include "engine/storage/krsrFulltextEngineBase.h"
#include "engine/storage/krsrHeapEngineBase.h"
#include "engine/storage/krsrRecordCompressionEngineBase.h"
#include "engine/storage/krsrRecordEngineBase.h"
#include "engine/storage/krsrRefIntEngineBase.h"
#include "engine/storage/krsrStreamEngineBase.h"
#include "engine/storage/krsrSubEngineBase.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/CodePages.h"
#include "platform/os/Collation.h"
#include "platform/ui/Forms.h"

namespace startup {

namespace {

// Keep in dependency order: a unit comes after every unit it uses.
const TUnitEntry kUnits[] = {
    {"System", nullptr, nullptr},
    {"CodePages", os::CodePages_Initialize, os::CodePages_Finalize},
    {"Collation", os::Collation_Initialize, os::Collation_Finalize},
    {"krllExceptions", kr::krllExceptions_Initialize, kr::krllExceptions_Finalize},
    {"krllUtils", kr::krllUtils_Initialize, kr::krllUtils_Finalize},
    {"krllBlowfishRC4", nullptr, kr::krllBlowfishRC4_Finalize},
    {"krsdDataDictionary", kr::krsdDataDictionary_Initialize, kr::krsdDataDictionary_Finalize},
    {"krsdDataDictionaryFulltext", kr::krsdDataDictionaryFulltext_Initialize,
     kr::krsdDataDictionaryFulltext_Finalize},
    {"krsdMapperDescriptorBase", kr::krsdMapperDescriptorBase_Initialize,
     kr::krsdMapperDescriptorBase_Finalize},
    {"krsdFilterEngineCallback", kr::krsdFilterEngineCallback_Initialize,
     kr::krsdFilterEngineCallback_Finalize},
    {"krsdFilterEngineSimpleExpr", kr::krsdFilterEngineSimpleExpr_Initialize,
     kr::krsdFilterEngineSimpleExpr_Finalize},
    {"krsdFilterEngineSql", kr::krsdFilterEngineSql_Initialize, kr::krsdFilterEngineSql_Finalize},
    {"krsdFilterEngineHub", kr::krsdFilterEngineHub_Initialize, kr::krsdFilterEngineHub_Finalize},
    {"krsdCompKeyFieldEngine", kr::krsdCompKeyFieldEngine_Initialize,
     kr::krsdCompKeyFieldEngine_Finalize},
    {"krsdKeyEngineComp", kr::krsdKeyEngineComp_Initialize, kr::krsdKeyEngineComp_Finalize},
    {"krsdKeyEngineRef", kr::krsdKeyEngineRef_Initialize, kr::krsdKeyEngineRef_Finalize},
    {"krsdKeyEngineToken", kr::krsdKeyEngineToken_Initialize, kr::krsdKeyEngineToken_Finalize},
    {"krsdBookmarkHandling", kr::krsdBookmarkHandling_Initialize,
     kr::krsdBookmarkHandling_Finalize},
    {"krsdRefIntegrityDescriptor", kr::krsdRefIntegrityDescriptor_Initialize,
     kr::krsdRefIntegrityDescriptor_Finalize},
    {"krsdDefaultValueEngine", kr::krsdDefaultValueEngine_Initialize,
     kr::krsdDefaultValueEngine_Finalize},
    {"krsdValidationEngine", kr::krsdValidationEngine_Initialize,
     kr::krsdValidationEngine_Finalize},
    {"krsrTimeoutHandling", kr::krsrTimeoutHandling_Initialize, kr::krsrTimeoutHandling_Finalize},
    {"krseTemporaryStorageChunked", kr::krseTemporaryStorageChunked_Initialize,
     kr::krseTemporaryStorageChunked_Finalize},
    {"krsrFileImplWin32", kr::krsrFileImplWin32_Initialize, kr::krsrFileImplWin32_Finalize},
    {"krsrBufferManager", kr::krsrBufferManager_Initialize, kr::krsrBufferManager_Finalize},
    {"krseJournalEngine", kr::krseJournalEngine_Initialize, kr::krseJournalEngine_Finalize},
    {"krsrBlockHeapEngineBase", kr::krsrBlockHeapEngineBase_Initialize,
     kr::krsrBlockHeapEngineBase_Finalize},
    {"krseBlockHeapEngineNonfragmenting", kr::krseBlockHeapEngineNonfragmenting_Initialize,
     kr::krseBlockHeapEngineNonfragmenting_Finalize},
    {"krsrHeapEngineBase", kr::krsrHeapEngineBase_Initialize, kr::krsrHeapEngineBase_Finalize},
    {"krseHeapEngineCached", kr::krseHeapEngineCached_Initialize,
     kr::krseHeapEngineCached_Finalize},
    {"krsrRecordCompressionEngineBase", kr::krsrRecordCompressionEngineBase_Initialize,
     kr::krsrRecordCompressionEngineBase_Finalize},
    {"krseRecordCompressionEngineSmart", kr::krseRecordCompressionEngineSmart_Initialize,
     kr::krseRecordCompressionEngineSmart_Finalize},
    {"krsrBlobEngineBase", kr::krsrBlobEngineBase_Initialize, kr::krsrBlobEngineBase_Finalize},
    {"krseBlobEngineSimple", kr::krseBlobEngineSimple_Initialize,
     kr::krseBlobEngineSimple_Finalize},
    {"krsrRefIntEngineBase", nullptr, kr::krsrRefIntEngineBase_Finalize},
    {"krsrFulltextEngineBase", nullptr, kr::krsrFulltextEngineBase_Finalize},
    {"krsrStreamEngineBase", kr::krsrStreamEngineBase_Initialize,
     kr::krsrStreamEngineBase_Finalize},
    {"krseStreamEngineSimple", kr::krseStreamEngineSimple_Initialize,
     kr::krseStreamEngineSimple_Finalize},
    {"krsrRecordEngineBase", kr::krsrRecordEngineBase_Initialize,
     kr::krsrRecordEngineBase_Finalize},
    {"krseRecordEngineStatic", kr::krseRecordEngineStatic_Initialize,
     kr::krseRecordEngineStatic_Finalize},
    {"krsrSubEngineBase", nullptr, kr::krsrSubEngineBase_Finalize},
    {"krseEncryptionEngineBlowfishRC4", kr::krseEncryptionEngineBlowfishRC4_Initialize,
     kr::krseEncryptionEngineBlowfishRC4_Finalize},
    {"krseHeaderAccess", kr::krseHeaderAccess_Initialize, kr::krseHeaderAccess_Finalize},
    {"krsrAutoIncEngineBase", kr::krsrAutoIncEngineBase_Initialize,
     kr::krsrAutoIncEngineBase_Finalize},
    {"krseAutoIncEngineSimple", kr::krseAutoIncEngineSimple_Initialize,
     kr::krseAutoIncEngineSimple_Finalize},
    {"krsdFieldMapperDescriptor", kr::krsdFieldMapperDescriptor_Initialize,
     kr::krsdFieldMapperDescriptor_Finalize},
    {"krsdFieldMapperBase", kr::krsdFieldMapperBase_Initialize, kr::krsdFieldMapperBase_Finalize},
    {"krsdFieldMapper", kr::krsdFieldMapper_Initialize, kr::krsdFieldMapper_Finalize},
    {"krsrFieldMapper", kr::krsrFieldMapper_Initialize, kr::krsrFieldMapper_Finalize},
    {"krsdRecordMapperDescriptor", kr::krsdRecordMapperDescriptor_Initialize,
     kr::krsdRecordMapperDescriptor_Finalize},
    {"krsdTableMapperDescriptor", kr::krsdTableMapperDescriptor_Initialize,
     kr::krsdTableMapperDescriptor_Finalize},
    {"krsdFieldMapperEngineBase", kr::krsdFieldMapperEngineBase_Initialize,
     kr::krsdFieldMapperEngineBase_Finalize},
    {"krsrFieldMapperEngine", kr::krsrFieldMapperEngine_Initialize,
     kr::krsrFieldMapperEngine_Finalize},
    {"krsrFieldMapperEngineAutoInc", kr::krsrFieldMapperEngineAutoInc_Initialize,
     kr::krsrFieldMapperEngineAutoInc_Finalize},
    {"krsdRecordMapperEngineBase", kr::krsdRecordMapperEngineBase_Initialize,
     kr::krsdRecordMapperEngineBase_Finalize},
    {"krsrRecordMapperEngine", kr::krsrRecordMapperEngine_Initialize,
     kr::krsrRecordMapperEngine_Finalize},
    // The window layer: the application object and the screen.
    {"Forms", vcl::Forms_Initialize, vcl::Forms_Finalize},
    // The application framework, in its own order of initialisation. First the program's
    // version block, as the linker put it into the program file.
    {"QX6version", qx::QX6version_Initialize, qx::QX6version_Finalize},
    {"lxSysInfo", qx::lxSysInfo_Initialize, qx::lxSysInfo_Finalize},
    {"lxConsole", qx::lxConsole_Initialize, qx::lxConsole_Finalize},
    {"teskLog", qx::teskLog_Initialize, qx::teskLog_Finalize},
    {"lxGraphicsUtils", qx::lxGraphicsUtils_Initialize, qx::lxGraphicsUtils_Finalize},
    {"lxUtils", qx::lxUtils_Initialize, qx::lxUtils_Finalize},
    {"lxClock", qx::lxClock_Initialize, qx::lxClock_Finalize},
    {"lxDialogs", qx::lxDialogs_Initialize, qx::lxDialogs_Finalize},
    {"qxBaseFolders", qx::InitBaseFolders, qx::qxBaseFolders_Finalize},
    {"lxAppTools", qx::InitAppTools, qx::lxAppTools_Finalize},
    {"lxSystemInfo", qx::lxSystemInfo_Initialize, qx::lxSystemInfo_Finalize},
    {"qxSvrInfo", qx::qxSvrInfo_Initialize, qx::qxSvrInfo_Finalize},
    {"qxLookupLists", qx::qxLookupLists_Initialize, qx::qxLookupLists_Finalize},
    {"qxSvrStatus", qx::qxSvrStatus_Initialize, qx::qxSvrStatus_Finalize},
    {"QX6color", qx::QX6color_Initialize, qx::QX6color_Finalize},
    {"QX6svcmgr", qx::QX6svcmgr_Initialize, qx::QX6svcmgr_Finalize},
    {"lxSpecialFolders", qx::lxSpecialFolders_Initialize, qx::lxSpecialFolders_Finalize},
    {"QX6security", qx::QX6security_Initialize, qx::QX6security_Finalize},
    {"qxRemnants", qx::qxRemnants_Initialize, qx::qxRemnants_Finalize},
    {"lxAppInfo", qx::InitAppInfo, qx::lxAppInfo_Finalize},
    {"QX6vars", qx::InitGlobals, qx::QX6vars_Finalize},
    {"qxBaseFoldersRecompute", qx::RecomputeBaseFolders, nullptr},
    {"QX6_Splash", qx::CreateSplash, qx::QX6_Splash_Finalize},
    {"lxCMDline", qx::lxCMDline_Initialize, qx::lxCMDline_Finalize},
    {"QX6classes", qx::QX6classes_Initialize, qx::QX6classes_Finalize},
};

std::size_t initializedCount = 0;
bool initialized = false;

void FinalizeFirst(std::size_t count) {
  while (count > 0) {
    --count;
    if (kUnits[count].finalize) {
      try {
        kUnits[count].finalize();
      } catch (...) {
        // A failing finalization must not keep the others from running.
      }
    }
  }
}

}  // namespace

std::span<const TUnitEntry> UnitList() {
  return kUnits;
}

void InitializeUnits() {
  if (initialized) return;
  initializedCount = 0;
  try {
    for (const TUnitEntry& u : kUnits) {
      if (u.initialize) u.initialize();
      ++initializedCount;
    }
  } catch (...) {
    FinalizeFirst(initializedCount);
    initializedCount = 0;
    throw;
  }
  initialized = true;
}

void FinalizeUnits() {
  if (!initialized) return;
  FinalizeFirst(initializedCount);
  initializedCount = 0;
  initialized = false;
}

bool UnitsInitialized() {
  return initialized;
}

}  // namespace startup
