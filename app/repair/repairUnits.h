// The start-up entries of the repair program: the client components over the engine, and
// the application framework with the window.
#pragma once

#include "platform/rtl/Units.h"

namespace qx {

const rtl::TUnitLayer& RepairUnits();

}  // namespace qx
