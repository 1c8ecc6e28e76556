#include "platform/vendor/vendorUnits.h"

#include "platform/os/osUnits.h"

namespace kr {

namespace {

// The vendor library's units need no initialisation.
constexpr rtl::TUnitLayerFn kBelow[] = {os::OsUnits};

constexpr rtl::TUnitLayer kLayer{"vendor", {}, kBelow};

}  // namespace

const rtl::TUnitLayer& VendorUnits() {
  return kLayer;
}

}  // namespace kr
