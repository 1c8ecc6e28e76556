// The journal engine and the recovery of journals.
#pragma once

#include "engine/storage/krsrBufferManager.h"

namespace kr {

KR_DECLARE_EXCEPTION(Ekr1xJournalEngineException, EkrBaseJournalEngineException);

}  // namespace kr
