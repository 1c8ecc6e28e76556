// The base of the per-table storage engines and their registries.
#pragma once

#include "engine/storage/krsrTypes.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseSubEngineException, EkrServerException);

}  // namespace kr
