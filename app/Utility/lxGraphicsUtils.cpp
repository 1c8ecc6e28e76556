/*
 * Holds the one GDI+ wrapper between initialization and finalization; pointers from GdiPlus are
 * borrowed and die with it.
 */
#include "app/Utility/lxGraphicsUtils.h"

#include <memory>

namespace qx {

namespace {
std::unique_ptr<os::TGdiPlusLibrary> gdiPlus;
}  // namespace

os::TGdiPlusLibrary* GdiPlus() {
  return gdiPlus.get();
}

void lxGraphicsUtils_Initialize() {
  gdiPlus = std::make_unique<os::TGdiPlusLibrary>(kGdiPlusLibraryName);
}

void lxGraphicsUtils_Finalize() {
  gdiPlus.reset();
}

}  // namespace qx
