#include "app/repair/repairUnits.h"

#include <span>

#include "engine/client/clientUnits.h"
#include "startup/Units.h"

namespace qx {

namespace {

// The program's own units have nothing to initialise.
constexpr std::span<const rtl::TUnitEntry> kUnits{};

// The engine with its client components first, then the application framework.
constexpr rtl::TUnitLayerFn kBelow[] = {kr::ClientUnits, startup::AppUnits};

constexpr rtl::TUnitLayer kLayer{"repair", kUnits, kBelow};

}  // namespace

const rtl::TUnitLayer& RepairUnits() {
  return kLayer;
}

}  // namespace qx
