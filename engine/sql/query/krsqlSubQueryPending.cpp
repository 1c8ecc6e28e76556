// PENDING: replaced by the execution of queries (krsqlSelectExec.cpp).
#include "engine/sql/query/krsqlSelect.h"

namespace kr {

TkrSqlTableProxy* TkrSqlSELECT::OpenResult(TkrSqlContext&, bool) {
  RaiseNotImplemented(" running a query");
}

void TkrSqlSELECT::EnsureResult(TkrSqlContext&, bool, bool) {
  RaiseNotImplemented(" running a query");
}

}  // namespace kr
