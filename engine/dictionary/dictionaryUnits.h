// The start-up entries of the dictionary layer's units.
#pragma once

#include "platform/rtl/Units.h"

namespace kr {

const rtl::TUnitLayer& DictionaryUnits();

}  // namespace kr
