// The field mappers of the scalar, character, text and byte-array types, and the start-up
// that registers them in the field-mapper registry (463 cells, one class each).
#pragma once

#include "engine/mapping/krsdByteArrayFieldMapper.h"
#include "engine/mapping/krsdCharFieldMappers.h"
#include "engine/mapping/krsdFieldMapperBase.h"
#include "engine/mapping/krsdNumberFieldMappers.h"
#include "engine/mapping/krsdTemporalFieldMappers.h"
#include "engine/mapping/krsdTextFieldMappers.h"
#include "engine/mapping/krsdTextValueFieldMappers.h"

namespace kr {

// Registers the mappers once; the finalisation removes nothing (the registry itself is
// emptied by krsdFieldMapperBase_Finalize).
void krsdFieldMapper_Initialize();
void krsdFieldMapper_Finalize();

}  // namespace kr
