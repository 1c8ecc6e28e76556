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
#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdMapperDescriptorBase.h"
#include "engine/foundation/krllBlowfishRC4.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllUtils.h"
#include "engine/storage/krseEncryptionEngineBlowfishRC4.h"
#include "engine/storage/krseTemporaryStorageChunked.h"
#include "engine/storage/krsrFileImplWin32.h"
#include "engine/storage/krsrSubEngineBase.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/CodePages.h"
#include "platform/ui/Forms.h"

namespace startup {

namespace {

// Keep in dependency order: a unit comes after every unit it uses.
const TUnitEntry kUnits[] = {
    {"System", nullptr, nullptr},
    {"CodePages", os::CodePages_Initialize, os::CodePages_Finalize},
    {"krllExceptions", kr::krllExceptions_Initialize, kr::krllExceptions_Finalize},
    {"krllUtils", kr::krllUtils_Initialize, kr::krllUtils_Finalize},
    {"krllBlowfishRC4", nullptr, kr::krllBlowfishRC4_Finalize},
    {"krsdDataDictionary", kr::krsdDataDictionary_Initialize, kr::krsdDataDictionary_Finalize},
    {"krsdMapperDescriptorBase", kr::krsdMapperDescriptorBase_Initialize,
     kr::krsdMapperDescriptorBase_Finalize},
    {"krsrTimeoutHandling", kr::krsrTimeoutHandling_Initialize, kr::krsrTimeoutHandling_Finalize},
    {"krseTemporaryStorageChunked", kr::krseTemporaryStorageChunked_Initialize,
     kr::krseTemporaryStorageChunked_Finalize},
    {"krsrFileImplWin32", kr::krsrFileImplWin32_Initialize, kr::krsrFileImplWin32_Finalize},
    {"krsrSubEngineBase", nullptr, kr::krsrSubEngineBase_Finalize},
    {"krseEncryptionEngineBlowfishRC4", kr::krseEncryptionEngineBlowfishRC4_Initialize,
     kr::krseEncryptionEngineBlowfishRC4_Finalize},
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
