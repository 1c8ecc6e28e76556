// The start-up entries of the operating-system layer's units.
#pragma once

#include "platform/rtl/Units.h"

namespace os {

const rtl::TUnitLayer& OsUnits();

}  // namespace os
