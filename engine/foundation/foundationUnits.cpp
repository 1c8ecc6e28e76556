/*
 * Describes the foundation layer's units as constant tables of names with start and stop
 * functions, together with the layer beneath, and hands out one and the same static layer object
 * on each call.
 */
#include "engine/foundation/foundationUnits.h"

#include "engine/foundation/krllBlowfishRC4.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllUtils.h"
#include "engine/foundation/krllWideStringCategories.h"
#include "platform/vendor/vendorUnits.h"

namespace kr {

namespace {

// The krllUtils entry repeats the name krllExceptions in its last string, so the two must be
// renamed together.
constexpr rtl::TUnitEntry kUnits[] = {
    {"krllExceptions", krllExceptions_Initialize, krllExceptions_Finalize},
    {"krllUtils", krllUtils_Initialize, krllUtils_Finalize, "CodePages krllExceptions"},
    {"krllBlowfishRC4", nullptr, krllBlowfishRC4_Finalize},
    {"krllWideStringCategories", krllWideStringCategories_Initialize,
     krllWideStringCategories_Finalize},
};

constexpr rtl::TUnitLayerFn kBelow[] = {VendorUnits};

constexpr rtl::TUnitLayer kLayer{"foundation", kUnits, kBelow};

}  // namespace

const rtl::TUnitLayer& FoundationUnits() {
  return kLayer;
}

}  // namespace kr
