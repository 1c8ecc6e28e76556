/*
 * Defines one constant layer that adds no units itself and pulls in the client and SQL layers
 * below it.
 */
#include "tests/engine/client/ClientSqlUnits.h"

#include "engine/client/clientUnits.h"
#include "engine/sql/sqlUnits.h"

namespace cltest {

namespace {

constexpr rtl::TUnitLayerFn kBelow[] = {kr::ClientUnits, kr::SqlUnits};

constexpr rtl::TUnitLayer kLayer{"clientsql", {}, kBelow};

}  // namespace

const rtl::TUnitLayer& ClientSqlUnits() {
  return kLayer;
}

}  // namespace cltest
