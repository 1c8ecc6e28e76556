/*
 * Lists the application framework's start-up entries and stacks them on the engine's mapping layer
 * and the window layer. An entry holds a name, a start-up routine, a shutdown routine and, for
 * some, a space-separated list of the units it relies on. Forms is named in such lists though it
 * has no entry in this table, so the dependencies reach beyond it. The base folders are worked on
 * twice: qxBaseFolders sets them up early, and qxBaseFoldersRecompute, which has no shutdown
 * routine, comes after QX6vars.
 */
#include "startup/Units.h"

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
#include "engine/mapping/mappingUnits.h"
#include "platform/ui/uiUnits.h"

namespace startup {

namespace {

// The application framework, in its own order of initialisation. First the program's
// version block, as the linker put it into the program file.
constexpr rtl::TUnitEntry kUnits[] = {
    {"QX6version", qx::QX6version_Initialize, qx::QX6version_Finalize},
    {"lxSysInfo", qx::lxSysInfo_Initialize, qx::lxSysInfo_Finalize},
    {"lxConsole", qx::lxConsole_Initialize, qx::lxConsole_Finalize},
    {"teskLog", qx::teskLog_Initialize, qx::teskLog_Finalize, "lxConsole"},
    {"lxGraphicsUtils", qx::lxGraphicsUtils_Initialize, qx::lxGraphicsUtils_Finalize},
    {"lxUtils", qx::lxUtils_Initialize, qx::lxUtils_Finalize},
    {"lxClock", qx::lxClock_Initialize, qx::lxClock_Finalize, "Forms"},
    {"lxDialogs", qx::lxDialogs_Initialize, qx::lxDialogs_Finalize, "Forms"},
    {"qxBaseFolders", qx::InitBaseFolders, qx::qxBaseFolders_Finalize},
    {"lxAppTools", qx::InitAppTools, qx::lxAppTools_Finalize, "QX6version lxDialogs"},
    {"lxSystemInfo", qx::lxSystemInfo_Initialize, qx::lxSystemInfo_Finalize},
    {"qxSvrInfo", qx::qxSvrInfo_Initialize, qx::qxSvrInfo_Finalize, "Forms"},
    {"qxLookupLists", qx::qxLookupLists_Initialize, qx::qxLookupLists_Finalize},
    {"qxSvrStatus", qx::qxSvrStatus_Initialize, qx::qxSvrStatus_Finalize},
    {"QX6color", qx::QX6color_Initialize, qx::QX6color_Finalize},
    {"QX6svcmgr", qx::QX6svcmgr_Initialize, qx::QX6svcmgr_Finalize},
    {"lxSpecialFolders", qx::lxSpecialFolders_Initialize, qx::lxSpecialFolders_Finalize},
    {"QX6security", qx::QX6security_Initialize, qx::QX6security_Finalize},
    {"qxRemnants", qx::qxRemnants_Initialize, qx::qxRemnants_Finalize},
    {"lxAppInfo", qx::InitAppInfo, qx::lxAppInfo_Finalize, "QX6version"},
    {"QX6vars", qx::InitGlobals, qx::QX6vars_Finalize, "teskLog qxBaseFolders lxAppTools"},
    {"qxBaseFoldersRecompute", qx::RecomputeBaseFolders, nullptr, "qxBaseFolders"},
    {"QX6_Splash", qx::CreateSplash, qx::QX6_Splash_Finalize, "Forms lxDialogs QX6color"},
    {"lxCMDline", qx::lxCMDline_Initialize, qx::lxCMDline_Finalize},
    {"QX6classes", qx::QX6classes_Initialize, qx::QX6classes_Finalize},
};

// The engine first, then the window.
constexpr rtl::TUnitLayerFn kBelow[] = {kr::MappingUnits, vcl::UiUnits};

// A constant expression, so the layer exists before the first Initialize runs. kBelow holds
// functions, and the lower layers are reached by calling them.
constexpr rtl::TUnitLayer kLayer{"app", kUnits, kBelow};

}  // namespace

// The reference is to a constant with static storage, so it stays valid for the whole run; asking
// for it starts no unit.
const rtl::TUnitLayer& AppUnits() {
  return kLayer;
}

// Passing the top layer is enough, since the layers beneath hang from its kBelow list.
void InitializeUnits() {
  rtl::InitializeUnits(kLayer);
}

// Takes no layer, as the units to finalise are those already initialised. Going backwards keeps a
// unit's dependencies alive for its shutdown: teskLog names lxConsole, so it is finalised before
// it.
void FinalizeUnits() {
  rtl::FinalizeUnits();
}

}  // namespace startup
