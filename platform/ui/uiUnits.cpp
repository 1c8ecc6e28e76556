#include "platform/ui/uiUnits.h"

#include "platform/os/osUnits.h"
#include "platform/ui/Forms.h"

namespace vcl {

namespace {

constexpr rtl::TUnitEntry kUnits[] = {
    // The application object and the screen.
    {"Forms", Forms_Initialize, Forms_Finalize},
};

constexpr rtl::TUnitLayerFn kBelow[] = {os::OsUnits};

constexpr rtl::TUnitLayer kLayer{"ui", kUnits, kBelow};

}  // namespace

const rtl::TUnitLayer& UiUnits() {
  return kLayer;
}

}  // namespace vcl
