// The start-up entries of the storage layer's units.
#pragma once

#include "platform/rtl/Units.h"

namespace kr {

const rtl::TUnitLayer& StorageUnits();

}  // namespace kr
