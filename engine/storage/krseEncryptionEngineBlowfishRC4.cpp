#include "engine/storage/krseEncryptionEngineBlowfishRC4.h"
