#include "engine/sql/sqlUnits.h"

#include "engine/server/serverUnits.h"

namespace kr {

namespace {

// The SQL engine stands on the embedded server.
constexpr rtl::TUnitLayerFn kBelow[] = {ServerUnits};

constexpr rtl::TUnitLayer kLayer{"sql", {}, kBelow};

}  // namespace

const rtl::TUnitLayer& SqlUnits() {
  return kLayer;
}

}  // namespace kr
