// The start-up entries of the dataset framework's units.
#pragma once

#include "platform/rtl/Units.h"

namespace vcl {

const rtl::TUnitLayer& DbUnits();

}  // namespace vcl
