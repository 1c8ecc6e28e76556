// The start-up entries of the foundation layer's units.
#pragma once

#include "platform/rtl/Units.h"

namespace kr {

const rtl::TUnitLayer& FoundationUnits();

}  // namespace kr
