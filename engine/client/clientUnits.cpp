#include "engine/client/clientUnits.h"

#include "engine/client/krdbBase.h"
#include "engine/client/krdbConversion.h"
#include "engine/server/serverUnits.h"
#include "platform/db/dbUnits.h"

namespace kr {

namespace {

constexpr rtl::TUnitEntry kUnits[] = {
    {"krdbBase", krdbBase_Initialize, krdbBase_Finalize},
    {"krdbConversion", krdbConversion_Initialize, krdbConversion_Finalize},
};

// The client components stand on the embedded server and on the dataset framework.
constexpr rtl::TUnitLayerFn kBelow[] = {ServerUnits, vcl::DbUnits};

constexpr rtl::TUnitLayer kLayer{"client", kUnits, kBelow};

}  // namespace

const rtl::TUnitLayer& ClientUnits() {
  return kLayer;
}

}  // namespace kr
