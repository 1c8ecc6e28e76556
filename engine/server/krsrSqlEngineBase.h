// The abstract SQL engine component: what the server engine and its databases ask of the
// SQL engine attached to them.
#pragma once

#include <cstdint>

#include "engine/foundation/krllComponents.h"

namespace kr {

class TkrServerDatabase;
class TkrAbstractStatement;

class TkrBaseSqlEngine : public TkrStateComponent {
  KR_COMPONENT_CLASS(TkrBaseSqlEngine, TkrStateComponent)
 public:
  explicit TkrBaseSqlEngine(rtl::TComponent* owner) : TkrStateComponent(owner) {}

  // ---- Virtual operations, in slot order ----

  // Called first when the server engine stops.
  virtual void ReleaseStatementLog() = 0;
  // A new statement of the database; an engine error code.
  virtual int32_t StatementAlloc(TkrServerDatabase* database, TkrAbstractStatement*& statement,
                                 uint32_t timeout) = 0;
};

}  // namespace kr
