// The exceptions of the SQL binding (database, table and field proxies, field copiers). Each
// carries the engine error code it was built from.
#pragma once

#include "engine/foundation/krllExceptions.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrSqlProxyException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrSqlDatabaseProxyException, EkrSqlProxyException);
KR_DECLARE_EXCEPTION(EkrSqlTableProxyException, EkrSqlProxyException);
KR_DECLARE_EXCEPTION(EkrSqlFieldProxyException, EkrSqlProxyException);

}  // namespace kr
