// The program's start-up: the application framework's units above every layer of the
// engine and of the window.
#pragma once

#include "platform/rtl/Units.h"

namespace startup {

// The application framework's entries, over the mapping and window layers.
const rtl::TUnitLayer& AppUnits();

// Runs every unit's Initialize in dependency order (rtl::InitializeUnits of AppUnits()).
void InitializeUnits();
// Runs the Finalize of every initialised unit in reverse order.
void FinalizeUnits();

}  // namespace startup
