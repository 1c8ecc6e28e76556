#include "app/repair/repairUnits.h"

#include <span>

#include "engine/client/clientUnits.h"
#include "engine/sql/sqlUnits.h"
#include "startup/Units.h"

namespace qx {

namespace {

// The program's own units have nothing to initialise.
constexpr std::span<const rtl::TUnitEntry> kUnits{};

// The engine with its client components and its SQL layer first (the SQL layer serves the
// CHECK constraints and SQL filters of the tables the program rebuilds), then the
// application framework.
constexpr rtl::TUnitLayerFn kBelow[] = {kr::ClientUnits, kr::SqlUnits, startup::AppUnits};

constexpr rtl::TUnitLayer kLayer{"repair", kUnits, kBelow};

}  // namespace

const rtl::TUnitLayer& RepairUnits() {
  return kLayer;
}

}  // namespace qx
