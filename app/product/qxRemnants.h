// Globals of the product's framework that this program keeps but never reads: a date, a
// flag and two texts.
#pragma once

#include <string>

#include "platform/rtl/Types.h"

namespace qx {

extern rtl::TDateTime RemnantDate;  // 1 January 1950 after the initialization
extern bool RemnantFlag;            // True after the initialization
extern std::string RemnantText1;    // cleared by the finalization
extern std::string RemnantText2;

void qxRemnants_Initialize();
void qxRemnants_Finalize();

}  // namespace qx
