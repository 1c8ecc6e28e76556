// The process-wide wrapper of the system graphics library.
#pragma once

#include "platform/os/GdiPlus.h"

namespace qx {

inline constexpr const char* kGdiPlusLibraryName = "gdiplus.dll";

// The wrapper made by the unit's initialization; null outside the unit's lifetime.
os::TGdiPlusLibrary* GdiPlus();

void lxGraphicsUtils_Initialize();
void lxGraphicsUtils_Finalize();

}  // namespace qx
