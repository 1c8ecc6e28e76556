#include "engine/server/serverUnits.h"

#include "engine/mapping/mappingUnits.h"

namespace kr {

namespace {

constexpr rtl::TUnitLayerFn kBelow[] = {MappingUnits};

constexpr rtl::TUnitLayer kLayer{"server", {}, kBelow};

}  // namespace

const rtl::TUnitLayer& ServerUnits() {
  return kLayer;
}

}  // namespace kr
