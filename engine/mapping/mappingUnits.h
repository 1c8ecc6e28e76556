// The start-up entries of the mapping layer's units.
#pragma once

#include "platform/rtl/Units.h"

namespace kr {

const rtl::TUnitLayer& MappingUnits();

}  // namespace kr
