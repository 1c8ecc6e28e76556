#include "engine/storage/krseHeaderAccess.h"
