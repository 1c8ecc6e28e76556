// The start-up entries of the client layer's units.
#pragma once

#include "platform/rtl/Units.h"

namespace kr {

const rtl::TUnitLayer& ClientUnits();

}  // namespace kr
