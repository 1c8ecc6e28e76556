// The start-up entries of the vendor library layer's units.
#pragma once

#include "platform/rtl/Units.h"

namespace kr {

const rtl::TUnitLayer& VendorUnits();

}  // namespace kr
