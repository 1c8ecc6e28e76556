/*
 * Each of the three folder calls ends in a failed assertion that gives this unit's name and the
 * line, so no folder is looked up or closed.
 */
#include "engine/server/krsrServerFolderLink.h"

namespace kr {

namespace {
constexpr const char* kUnit = "krsrServerFolderLink";
}

TkrServerFolder* krServerFolderOf(rtl::TObject*) {
  rtl::AssertFailed(kUnit, "no folders yet", __LINE__);
}

bool krFolderCanClose(TkrServerFolder&, bool, bool) {
  rtl::AssertFailed(kUnit, "no folders yet", __LINE__);
}

int32_t krFolderCloseInactiveTables(TkrServerFolder&) {
  rtl::AssertFailed(kUnit, "no folders yet", __LINE__);
}

}  // namespace kr
