/*
 * Gives four globals their start values and empties the two texts at the end; date and flag stay
 * set.
 */
#include "app/product/qxRemnants.h"

#include "platform/rtl/DateUtils.h"

namespace qx {

rtl::TDateTime RemnantDate = 0;
bool RemnantFlag = false;
std::string RemnantText1;
std::string RemnantText2;

void qxRemnants_Initialize() {
  RemnantDate = rtl::EncodeDate(1950, 1, 1);
  RemnantFlag = true;
}

void qxRemnants_Finalize() {
  RemnantText1.clear();
  RemnantText2.clear();
}

}  // namespace qx
