// The start-up entries of the SQL engine's units.
#pragma once

#include "platform/rtl/Units.h"

namespace kr {

const rtl::TUnitLayer& SqlUnits();

}  // namespace kr
