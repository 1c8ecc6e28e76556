#include "engine/storage/krsrSubEngineBase.h"
