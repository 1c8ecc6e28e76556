// The exceptions of the engine binding: the proxies over databases, tables and fields raise
// them, most with the engine error code of the failed server operation.
#pragma once

#include "engine/sql/framework/krsqlNode.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrSqlProxyException, EkrSqlException);
KR_DECLARE_EXCEPTION(EkrSqlDatabaseProxyException, EkrSqlProxyException);
KR_DECLARE_EXCEPTION(EkrSqlTableProxyException, EkrSqlProxyException);
KR_DECLARE_EXCEPTION(EkrSqlFieldProxyException, EkrSqlProxyException);

}  // namespace kr
