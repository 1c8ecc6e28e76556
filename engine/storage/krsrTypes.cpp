#include "engine/storage/krsrTypes.h"
