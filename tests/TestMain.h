// Test runner: each test program names the start-up layer it runs.
#pragma once

#include "platform/rtl/Units.h"

namespace testmain {

// The layer whose entries, and those of the layers below it, run around all tests.
// Defined for each test program by the build.
const rtl::TUnitLayer& TestedUnits();

}  // namespace testmain
