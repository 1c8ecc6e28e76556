// The start-up entries of the server layer's units.
#pragma once

#include "platform/rtl/Units.h"

namespace kr {

const rtl::TUnitLayer& ServerUnits();

}  // namespace kr
