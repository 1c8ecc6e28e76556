// The start-up entries of the window layer's units.
#pragma once

#include "platform/rtl/Units.h"

namespace vcl {

const rtl::TUnitLayer& UiUnits();

}  // namespace vcl
