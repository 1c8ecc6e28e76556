// The two table-file header formats.
#pragma once

#include "engine/storage/krsrBufferManager.h"

namespace kr {

KR_DECLARE_EXCEPTION(Ekr1xFileHeaderAccessException, EkrFileHeaderAccessException);
KR_DECLARE_EXCEPTION(Ekr2xFileHeaderAccessException, EkrFileHeaderAccessException);

}  // namespace kr
