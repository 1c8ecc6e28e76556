// Test runner: each test program names the start-up layer it runs.
#pragma once

#include "platform/rtl/Units.h"

namespace testmain {

// The layer whose entries, and those of the layers below it, run around all tests.
// Defined for each test program by the build.
const rtl::TUnitLayer& TestedUnits();

// Whether a test whose size only repeats the same work takes its short form: in a build
// under a sanitizer (several times slower), unless KR_FULL_TESTS=1 asks for the long form.
// The optimised build always runs the long form.
bool ShortForm();

}  // namespace testmain
