// The start-up layer of the client tests: the client components and the SQL engine, which the
// statement dataset tests attach to their server engine.
#pragma once

#include "platform/rtl/Units.h"

namespace cltest {

const rtl::TUnitLayer& ClientSqlUnits();

}  // namespace cltest
