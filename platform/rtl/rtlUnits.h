// The start-up entries of the runtime layer's units.
#pragma once

#include "platform/rtl/Units.h"

namespace rtl {

const rtl::TUnitLayer& RtlUnits();

}  // namespace rtl
