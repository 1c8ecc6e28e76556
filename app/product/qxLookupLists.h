// The product's shared lookup lists.
#pragma once

#include <mutex>

#include "app/Utility/lxIntegerList.h"
#include "app/Utility/lxLookupList.h"
#include "app/Utility/lxSubjectList.h"

namespace qx {

enum class TLookupKind : int { lkGMD, lkLibraries, lkLocations, lkCollections, lkGroups, lkLevels };
inline constexpr int kLookupListCount = 6;

// All null outside the unit's lifetime.
std::mutex* LookupSection();
TLookupList* LookupList(TLookupKind kind);
// The subject list named "scis".
TSubjectList* ScisSubjects();
// The codes 1 to 5, 301 to 312 and 314 to 317.
TIntegerList* LookupCodes();

void qxLookupLists_Initialize();
void qxLookupLists_Finalize();

}  // namespace qx
