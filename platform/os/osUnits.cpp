#include "platform/os/osUnits.h"

#include "platform/os/CodePages.h"
#include "platform/os/Collation.h"
#include "platform/rtl/rtlUnits.h"

namespace os {

namespace {

constexpr rtl::TUnitEntry kUnits[] = {
    {"CodePages", CodePages_Initialize, CodePages_Finalize},
    // The locale's comparison for the runtime's string lists.
    {"Collation", Collation_Initialize, Collation_Finalize},
};

constexpr rtl::TUnitLayerFn kBelow[] = {rtl::RtlUnits};

constexpr rtl::TUnitLayer kLayer{"os", kUnits, kBelow};

}  // namespace

const rtl::TUnitLayer& OsUnits() {
  return kLayer;
}

}  // namespace os
