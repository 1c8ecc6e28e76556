// The block encryption engine on the Blowfish and RC4 cipher.
#pragma once

#include "engine/storage/krsrEncryptionEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBlowfishRC4EncryptionEngineException, EkrBaseEncryptionEngineException);

}  // namespace kr
